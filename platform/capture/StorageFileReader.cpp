/*
 * Reads a storage file into memory under a size limit and screens its text with the storage guard.
 * Only then does it open the in-memory copy with cv::FileStorage. Each failing step returns false
 * with an error built from `what` and the path, and leaves `fs` released.
 */
#include "platform/capture/StorageFileReader.h"

#include <exception>

#include "platform/storage/GuardedStorageText.h"

namespace halvern_sdk::platform {

bool openStorageFile(const std::string& path, const std::string& what, cv::FileStorage& fs, std::string& error)
{
    // Releasing first drops anything `fs` held before, even when this call then fails.
    fs.release();
    std::string text;
    const FileReadStatus status = readBoundedFile(path, STORAGE_FILE_SIZE_LIMIT, text);
    if (status == FileReadStatus::Missing) {
        error = what + " not found: " + path;
        return false;
    }
    if (status != FileReadStatus::Ok) {
        error = what + " cannot be read: " + path + ": " + describe(status);
        return false;
    }
    if (text.empty()) {
        error = what + " cannot be read: " + path + ": the file is empty";
        return false;
    }
    std::string why;
    // XML or YAML checking is chosen by whether the first non-blank character is '<'.
    if (checkStorageText(text, looksLikeXml(text), why) != StorageTextStatus::Ok) {
        error = what + " cannot be parsed: " + path + ": " + why;
        return false;
    }
    try {
        if (!fs.open(text, cv::FileStorage::READ | cv::FileStorage::MEMORY)) {
            error = what + " cannot be parsed: " + path;
            fs.release();
            return false;
        }
    } catch (const std::exception& e) {
        // cv::Exception, and the standard exceptions the YAML reader throws
        // on some malformed texts.
        error = what + " cannot be parsed: " + path + ": " + e.what();
        fs.release();
        return false;
    }
    return true;
}

} // namespace halvern_sdk::platform
