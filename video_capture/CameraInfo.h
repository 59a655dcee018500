#pragma once
// The camera's state at one frame pair, one entry of a camera log. The
// camera fills bytes 0 to 39; whoever logs the pair fills the rest.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace halvern_sdk::video_capture {

// Sensor readout window: row start, column start, rows, columns.
struct SensorWindow {
    uint16_t rowStart = 0;
    uint16_t colStart = 0;
    uint16_t rows = 0;
    uint16_t cols = 0;
};

struct CAMERA_INFO {
    float gain = 0.0f;
    float whiteBalance[3] = {0.0f, 0.0f, 0.0f};  // red, green, blue
    uint32_t exposure = 0;
    SensorWindow windows[2]{};  // master, slave
    uint32_t unused1 = 0;
    uint64_t timeStamp[2] = {0, 0};  // master, slave; filled by the logger
    uint32_t resolutionIndex = 0;   // filled by the logger
    uint32_t unused2 = 0;
};

static_assert(sizeof(SensorWindow) == 8);
static_assert(sizeof(CAMERA_INFO) == 64);
static_assert(offsetof(CAMERA_INFO, gain) == 0);
static_assert(offsetof(CAMERA_INFO, whiteBalance) == 4);
static_assert(offsetof(CAMERA_INFO, exposure) == 16);
static_assert(offsetof(CAMERA_INFO, windows) == 20);
static_assert(offsetof(CAMERA_INFO, unused1) == 36);
static_assert(offsetof(CAMERA_INFO, timeStamp) == 40);
static_assert(offsetof(CAMERA_INFO, resolutionIndex) == 56);
static_assert(std::is_trivially_copyable_v<CAMERA_INFO>);

} // namespace halvern_sdk::video_capture
