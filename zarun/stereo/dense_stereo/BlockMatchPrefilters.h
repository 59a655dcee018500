#pragma once
// The two prefilters of OpenCV's block matcher, which OpenCV keeps internal:
// the normalised response (a weighted 3x3 cross against the window mean) and
// the horizontal Sobel derivative, both clipped to [-cap, cap] and shifted by
// cap into 0 .. 2 cap. Single-channel 8-bit in and out; stateless.

#include <opencv2/core.hpp>

namespace halvern_sdk::zarun {

// window: odd, at least 3. cap: 1 .. 63 as the block matcher accepts.
void prefilterNormalisedResponse(const cv::Mat& src, cv::Mat& dst, int window, int cap);
void prefilterXSobel(const cv::Mat& src, cv::Mat& dst, int cap);

} // namespace halvern_sdk::zarun
