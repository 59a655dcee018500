#pragma once
// Opens the simulated camera's own storage files (scene scripts and stereo
// calibrations, XML or YAML through cv::FileStorage) without the data layer,
// through the guard every outside storage file passes
// (platform/storage/GuardedStorageText.h). Any failure, the storage
// library's exceptions included, comes back as false with a text naming the
// file.
//
// Thread-safe: no shared state.

#include <cstddef>
#include <string>

#include <opencv2/core/persistence.hpp>

namespace halvern_sdk::platform {

// Largest file accepted; the scene and calibration files are a few KB to
// a few hundred KB.
inline constexpr std::size_t STORAGE_FILE_SIZE_LIMIT = 16u * 1024u * 1024u;

// Opens `path` for reading into `fs`. `what` names the file's kind in the
// error texts ("scene file", "calibration file"): "<what> not found: ...",
// "<what> cannot be read: ..." or "<what> cannot be parsed: ...".
bool openStorageFile(const std::string& path, const std::string& what, cv::FileStorage& fs,
                     std::string& error);

} // namespace halvern_sdk::platform
