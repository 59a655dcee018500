#pragma once
// Result codes, property ids and the log handler of the camera layer. The
// camera layer's results are never mixed with the engine's RESULT.

#include <cstdint>
#include <functional>

namespace halvern_sdk::video_capture {

enum VC_RESULT : int32_t {
    VC_OK = 0,
    VC_FAILURE = -1,           // general failure
    VC_NOT_SUPPORTED = -2,
    VC_NO_CAMERA = -3,
    VC_WRONG_SIZE = -6,        // payload of the wrong size
    VC_UNKNOWN_PROPERTY = -7,
    VC_DEVICE_FAILURE = -8,    // device or capture-graph failure
    VC_NOT_INITIALISED = -9,   // camera missing or not initialised
    VC_NOT_DECODABLE = -10,    // JPEG sample not decodable
    VC_NO_PAIR_IN_TIME = -11,  // no new frame pair within the wait limit
};

enum CAPTURE_PROPERTY : int32_t {
    CAPTURE_SETTINGS = 0,
    CAPTURE_RESERVED = 1,
    CAPTURE_GAIN = 2,
    CAPTURE_EXPOSURE = 3,
    CAPTURE_AUTO_EXPOSURE = 4,
    CAPTURE_AUTO_GAIN = 5,
    CAPTURE_WHITE_BALANCE = 6,
    CAPTURE_RESERVED_7 = 7,
    CAPTURE_LOGGER = 8,
};

// Same shape as the engine's LogSink: (location, message, level), level 0
// information, 1 warning, 2 error. Both texts live only until it returns.
using CameraLogHandler = std::function<void(const char* location, const char* message, int level)>;

} // namespace halvern_sdk::video_capture
