#include "data_abstraction/EncryptedFileStorage.h"

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <sstream>

#include <opencv2/core.hpp>

#include "data_abstraction/Encryption.h"
#include "data_abstraction/ErrorReport.h"
#include "platform/storage/GuardedStorageText.h"

namespace halvern_sdk::data_abstraction {

namespace {

constexpr const char* kInvalidFile = "Invalid XML/YML file";
constexpr const char* kWriteRefused = "Write mode not supported.";

bool looksLikeStorage(const std::string& text)
{
    return text.compare(0, 5, "%YAML") == 0 || text.compare(0, 5, "<?xml") == 0;
}

// Data files are megabytes at most; a larger file is damage, and a device
// that never ends must not be read until memory runs out.
constexpr uint64_t MAX_STORAGE_BYTES = uint64_t{1} << 30;

bool isXml(const std::string& text, int flags)
{
    const int format = flags & cv::FileStorage::FORMAT_MASK;
    if (format != cv::FileStorage::FORMAT_AUTO) return format == cv::FileStorage::FORMAT_XML;
    return platform::looksLikeXml(text);
}

[[noreturn]] void refuseText(EncryptedFileStorage& storage, const std::string& source, const std::string& why)
{
    storage.release();
    const std::string named = source.empty() ? std::string() : " " + source;
    throw cv::Exception(cv::Error::StsParseError, "malformed storage" + named + ": " + why, "openText",
                        __FILE__, __LINE__);
}

// Parses `text` into `storage` through the library's own reader. A
// malformed text leaves with the library's exception and the storage
// released; a text the guard refuses, with the file's name (`source`, empty
// for a text given in memory) and the reason.
void openText(EncryptedFileStorage& storage, const std::string& text, int flags, const std::string& source)
{
    std::string why;
    if (platform::checkStorageText(text, isXml(text, flags), why) != platform::StorageTextStatus::Ok)
        refuseText(storage, source, why);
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
        openText(*this, filename, READ | MEMORY, std::string());
        if (!cv::FileStorage::isOpened()) release();
        return isOpened();
    }

    if (filename.empty()) {
        // The storage library's own null-argument error, as a plain storage gives it.
        cv::FileStorage::open(filename, READ);
        release();
        return false;
    }

    if (writing) {
        // A file that cannot be read is reported first, as a read would.
        std::error_code error;
        if (!std::filesystem::exists(filename, error)) ZARUN_REPORT_ERROR(kInvalidFile);
        ZARUN_REPORT_ERROR(kWriteRefused);
        return false;
    }
    std::string content;
    if (platform::readBoundedFile(filename, MAX_STORAGE_BYTES, content) != platform::FileReadStatus::Ok) {
        ZARUN_REPORT_ERROR(kInvalidFile);
        return false;
    }

    std::string text;
    if (looksLikeStorage(content)) {
        text = std::move(content);
    } else {
        std::istringstream cipher(content);
        content.clear();
        std::ostringstream plain;
        if (Encryption::decrypt(cipher, plain) != RESULT_OK) {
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
    openText(*this, text, READ | MEMORY | format, filename);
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
    try {
        return cv::FileStorage::operator[](nodename);
    } catch (const cv::Exception&) {
        // The library asserts when a top-level node is not a map (a file
        // that is one sequence, or one number): such a file has no named node.
        return cv::FileNode();
    }
}

cv::FileNode EncryptedFileStorage::operator[](const std::string& nodename) const
{
    return operator[](nodename.c_str());
}

bool EncryptedFileStorage::openPlainFile(const std::string& path)
{
    release();
    std::string text;
    if (platform::readBoundedFile(path, MAX_STORAGE_BYTES, text) != platform::FileReadStatus::Ok) return false;
    if (text.empty()) return false;
    // As open() with the memory flag, with the file's name in a refusal.
    openText(*this, text, READ | MEMORY, path);
    if (!cv::FileStorage::isOpened()) release();
    return isOpened();
}

} // namespace halvern_sdk::data_abstraction
