#include "data_abstraction/EncryptedFileStorage.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "data_abstraction/Encryption.h"
#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

namespace {

constexpr const char* kInvalidFile = "Invalid XML/YML file";
constexpr const char* kWriteRefused = "Write mode not supported.";

bool looksLikeStorage(const std::string& text)
{
    return text.compare(0, 5, "%YAML") == 0 || text.compare(0, 5, "<?xml") == 0;
}

} // namespace

EncryptedFileStorage::~EncryptedFileStorage()
{
    release();
}

bool EncryptedFileStorage::open(const std::string& filename, int flags,
                                const std::string& /*encoding*/)
{
    release();
    const bool writing = (flags & (WRITE | APPEND)) != 0;

    if ((flags & MEMORY) != 0) {
        if (writing) {
            ZARUN_REPORT_ERROR(kWriteRefused);
            return false;
        }
        // The name is the storage text itself: plain, never enciphered.
        try {
            cv::FileStorage::open(filename, READ | MEMORY);
        } catch (...) {
            release();
            throw;
        }
        if (!cv::FileStorage::isOpened()) release();
        return isOpened();
    }

    if (filename.empty()) {
        // The storage library's own null-argument error, as a plain storage gives it.
        cv::FileStorage::open(filename, READ);
        release();
        return false;
    }

    std::ifstream file(filename, std::ios::binary);
    if (!file) {
        ZARUN_REPORT_ERROR(kInvalidFile);
        if (writing) ZARUN_REPORT_ERROR(kWriteRefused);
        return false;
    }
    if (writing) {
        ZARUN_REPORT_ERROR(kWriteRefused);
        return false;
    }
    char head[5] = {};
    file.read(head, sizeof(head));
    const bool plainText = looksLikeStorage(std::string(head, static_cast<size_t>(file.gcount())));
    file.clear();
    file.seekg(0);

    std::string text;
    if (plainText) {
        std::ostringstream content;
        content << file.rdbuf();
        if (!file && !file.eof()) {
            ZARUN_REPORT_ERROR(kInvalidFile);
            return false;
        }
        text = content.str();
    } else {
        std::ostringstream plain;
        if (Encryption::decrypt(file, plain) != RESULT_OK) {
            ZARUN_REPORT_ERROR(kInvalidFile);
            return false;
        }
        text = plain.str();
        if (!looksLikeStorage(text)) {
            ZARUN_REPORT_ERROR(kInvalidFile);
            return false;
        }
    }

    // The text decides the reader: OpenCV 2.4 wrote "%YAML:1.0" headers.
    const int format = text.compare(0, 6, "%YAML:") == 0 ? FORMAT_YAML : FORMAT_XML;
    try {
        cv::FileStorage::open(text, READ | MEMORY | format);
    } catch (...) {
        release();
        throw;
    }
    if (!cv::FileStorage::isOpened()) release();
    return isOpened();
}

bool EncryptedFileStorage::isOpened() const
{
    return cv::FileStorage::isOpened();
}

void EncryptedFileStorage::release()
{
    cv::FileStorage::release();
    // The base leaves its state as it was; a closed storage is undefined.
    state = UNDEFINED;
    elname.clear();
}

cv::FileNode EncryptedFileStorage::operator[](const char* nodename) const
{
    if (nodename == nullptr || !isOpened()) return cv::FileNode();
    return cv::FileStorage::operator[](nodename);
}

cv::FileNode EncryptedFileStorage::operator[](const std::string& nodename) const
{
    return operator[](nodename.c_str());
}

} // namespace halvern_sdk::data_abstraction
