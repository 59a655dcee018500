#pragma once
// Encodes a sensor image as the camera's MJPEG sample: a JPEG stream whose
// first segment after the start-of-image marker is an application segment
// carrying the frame counter, so the counter sits at bytes 6 and 7
// (16-bit little-endian) and the image still decodes.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace halvern_sdk::platform {

// Byte offset of the frame counter inside a sample.
inline constexpr std::size_t SAMPLE_COUNTER_OFFSET = 6;

class MjpegEncoder {
public:
    // Encodes a BGR 8-bit image into `out` (resized to the JPEG length; its
    // capacity is kept for the next frame). False (error set) when the image
    // is not 8-bit BGR or the library fails.
    bool encode(const cv::Mat& bgr, std::uint16_t counter, int quality, std::vector<std::uint8_t>& out,
                std::string& error);
};

// The counter stamped in a sample, or -1 when the sample is too short.
int sampleCounter(const std::uint8_t* data, std::size_t size);

} // namespace halvern_sdk::platform
