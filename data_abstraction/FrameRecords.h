#pragma once
// The records that carry the camera pair's images and capture settings
// through the camera layer and the engine.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>

#include <opencv2/core.hpp>

namespace halvern_sdk::video_capture {

// Index of a camera of the stereo pair. VC_UNKNOWN stands for both cameras,
// or for no particular camera, where an operation accepts it.
enum VC_CAMERA : int32_t {
    VC_MASTER = 0,
    VC_SLAVE = 1,
    VC_UNKNOWN = 2,
};

// A frame pair as the camera layer hands it over: per camera either the MJPEG
// sample as received or the decoded 8-bit 3-channel image. Copies share the
// bytes; the last holder frees them.
struct CameraFrame {
    std::array<std::shared_ptr<uint8_t[]>, 2> buffer{};
    std::array<uint64_t, 2> size{};       // valid bytes in the buffer
    std::array<uint64_t, 2> timeStamp{};  // milliseconds
    int32_t rows = 0;
    int32_t cols = 0;
};

// A sensor window: first row, last row, first column, last column; all -1
// when no window is set.
struct CameraROI {
    int32_t firstRow = -1;
    int32_t lastRow = -1;
    int32_t firstCol = -1;
    int32_t lastCol = -1;
};

// The capture settings of the pair. Exchanged byte for byte (44 bytes,
// little-endian) through the capture-setting property and the event that
// announces new settings, so its layout must not change.
struct CAPTURE_SETTING {
    uint32_t frameHeight = 0;
    uint32_t frameWidth = 0;
    uint16_t frameRate = 0;
    uint16_t unused = 0;  // readers ignore these two bytes
    CameraROI cameraROI[2]{};  // master, slave
};

static_assert(sizeof(CameraROI) == 16);
static_assert(offsetof(CameraROI, firstRow) == 0);
static_assert(offsetof(CameraROI, lastRow) == 4);
static_assert(offsetof(CameraROI, firstCol) == 8);
static_assert(offsetof(CameraROI, lastCol) == 12);
static_assert(sizeof(CAPTURE_SETTING) == 44);
static_assert(offsetof(CAPTURE_SETTING, frameHeight) == 0);
static_assert(offsetof(CAPTURE_SETTING, frameWidth) == 4);
static_assert(offsetof(CAPTURE_SETTING, frameRate) == 8);
static_assert(offsetof(CAPTURE_SETTING, unused) == 10);
static_assert(offsetof(CAPTURE_SETTING, cameraROI) == 12);
static_assert(std::is_standard_layout_v<CAPTURE_SETTING>);
static_assert(std::is_trivially_copyable_v<CAPTURE_SETTING>);

} // namespace halvern_sdk::video_capture

namespace halvern_sdk::data_abstraction {

using video_capture::VC_CAMERA;
using video_capture::VC_MASTER;
using video_capture::VC_SLAVE;
using video_capture::VC_UNKNOWN;

// The frame every pipeline stage works on: per camera an 8-bit 3-channel
// image of rows x cols pixels, rows packed without gaps.
//
// The buffers belong to whoever made them with allocate() and are freed only
// by release(): the record has no destructor that frees them, and copying it
// copies the pointers (a view that must not outlive the owner's next
// allocate() or release()).
struct ZarunFrame {
    std::array<uint8_t*, 2> image{};
    std::array<uint64_t, 2> size{};       // byte size of each buffer
    std::array<uint64_t, 2> timeStamp{};  // milliseconds
    int32_t rows = 0;
    int32_t cols = 0;
    std::array<cv::Rect, 2> rect{};       // x, y, width, height per camera
    float scale = 1.0f;

    // Frees both buffers, then gives each camera a new buffer of `bytes`
    // (contents undefined) with time stamp 0 and rectangle (0, 0, cols, rows).
    // The caller passes rows x cols x 3 as the byte count.
    void allocate(int rows, int cols, size_t bytes);

    // Frees both buffers; pointers, sizes, time stamps, rows and cols become
    // 0 and the scale 1.0. The rectangles stay.
    void release();

    // Makes `out` a rows x cols CV_8UC3 header over the camera's buffer,
    // without copying. `out` is left empty when the camera has no buffer,
    // the buffer is smaller than rows x cols x 3, or the camera is not 0 or 1.
    cv::Mat& getImage(cv::Mat& out, int camera) const;

    // Copies the pixels into `target`, replacing a target buffer whose byte
    // size differs, and copies sizes, time stamps, rectangles, rows, cols and
    // scale. The target owns its buffers afterwards as if allocated.
    void cloneTo(ZarunFrame& target) const;
};

} // namespace halvern_sdk::data_abstraction
