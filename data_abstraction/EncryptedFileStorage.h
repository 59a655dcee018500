#pragma once
// A read-only OpenCV storage that opens plain and enciphered files alike.
//
// Data files (template databases, classifier models...) are XML or YAML
// storages, shipped either as text or enciphered as a whole. A file that
// begins with "%YAML" or "<?xml" is read as it is; any other file is
// deciphered in memory first. Callers cannot tell which form a file had.

#include <string>

#include <opencv2/core/persistence.hpp>

namespace halvern_sdk::data_abstraction {

class EncryptedFileStorage : public cv::FileStorage {
public:
    EncryptedFileStorage() = default;
    ~EncryptedFileStorage() override;
    EncryptedFileStorage(const EncryptedFileStorage&) = delete;
    EncryptedFileStorage& operator=(const EncryptedFileStorage&) = delete;

    // Releases what the storage held, then opens `filename` for reading.
    // Write and append modes are refused. With the memory flag `filename` is
    // the storage text itself and is parsed as plain text. `encoding` is
    // ignored. A file that is not a regular file (a device, a pipe) or
    // larger than a gigabyte is refused like a missing one. A text that looks
    // like a storage but is malformed leaves with the storage library's own
    // exception; that includes XML that is not well-formed and texts nested
    // too deeply for the library's recursive readers (XML beyond a hundred
    // elements, YAML or JSON beyond 512 collections).
    bool open(const std::string& filename, int flags,
              const std::string& encoding = std::string()) override;
    bool isOpened() const override;
    void release() override;

    // The top-level node of that name, or an empty node (also when the top
    // level is not a map).
    cv::FileNode operator[](const char* nodename) const;
    cv::FileNode operator[](const std::string& nodename) const;

    // Opens a plain-text storage file (never deciphered) through the same
    // guarded reader as memory text: the storage library's own file reader
    // overflows the stack on a text nested some ten thousand levels deep.
    // False when the file cannot be read, is not a regular file, is too
    // large or is empty; a malformed text
    // leaves with the storage library's own exception, as open() does.
    bool openPlainFile(const std::string& path);
};

} // namespace halvern_sdk::data_abstraction
