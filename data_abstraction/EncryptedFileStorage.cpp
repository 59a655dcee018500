#include "data_abstraction/EncryptedFileStorage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>

#include <opencv2/core.hpp>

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

// The library's readers recurse once per nesting level and overflow the
// stack some ten thousand levels down; the data files nest a handful deep.
constexpr size_t MAX_NESTING = 512;

// An upper bound of the text's nesting depth, counting XML elements and
// YAML or JSON flow sequences and mappings alike. Brackets inside strings or
// in another format count too, which can only overstate the depth.
size_t nestingDepth(const std::string& text)
{
    size_t elements = 0, flows = 0, deepest = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (c == '<' && (std::isalpha(static_cast<unsigned char>(next)) || next == '_')) {
            deepest = std::max(deepest, ++elements);
        } else if (((c == '<' && next == '/') || (c == '/' && next == '>')) && elements > 0) {
            --elements;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++flows);
        } else if ((c == ']' || c == '}') && flows > 0) {
            --flows;
        }
    }
    return deepest;
}

// Parses `text` into `storage` through the library's own reader. A
// malformed text leaves with the library's exception and the storage released.
void openText(EncryptedFileStorage& storage, const std::string& text, int flags)
{
    if (nestingDepth(text) > MAX_NESTING) {
        storage.release();
        throw cv::Exception(cv::Error::StsParseError, "malformed storage: nested too deeply", __func__,
                            __FILE__, __LINE__);
    }
    try {
        storage.cv::FileStorage::open(text, flags);
    } catch (const cv::Exception&) {
        storage.release();
        throw;
    } catch (const std::exception& e) {
        // The YAML reader fails on some malformed texts (a mapping key
        // without a name) with a standard-library exception; callers handle
        // a malformed storage through the library's own exception only.
        storage.release();
        throw cv::Exception(cv::Error::StsParseError, std::string("malformed storage: ") + e.what(),
                            __func__, __FILE__, __LINE__);
    } catch (...) {
        storage.release();
        throw;
    }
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
        openText(*this, filename, READ | MEMORY);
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
    openText(*this, text, READ | MEMORY | format);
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

bool EncryptedFileStorage::openPlainFile(const std::string& path)
{
    release();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return false;
    const std::string text = content.str();
    return !text.empty() && open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);
}

} // namespace halvern_sdk::data_abstraction
