// The block matcher's two prefilters against their definitions written with
// OpenCV's filters.

#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "zarun/stereo/dense_stereo/BlockMatchPrefilters.h"

namespace halvern_sdk::zarun {
namespace {

// Clamps v to -cap..cap and shifts it up by cap, giving 0..2*cap. With cap 31, -40 gives 0, 0
// gives 31 and 10 gives 41; the result fits a byte only while cap is at most 127.
uint8_t clipShift(int v, int cap)
{
    return static_cast<uint8_t>(std::clamp(v, -cap, cap) + cap);
}

TEST(BlockMatchPrefilters, XSobelIsTheClippedHorizontalDerivative)
{
    test::CapturingSink sink;
    for (int cap : {31, 63, 5}) {
        cv::Mat src(23, 37, CV_8UC1);
        cv::randu(src, 0, 256);
        cv::Mat out;
        prefilterXSobel(src, out, cap);
        cv::Mat sobel;
        // Reference derivative: a 3 x 3 kernel with a reflect-101 border.
        cv::Sobel(src, sobel, CV_16S, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
        for (int y = 0; y < src.rows; ++y)
            for (int x = 0; x < src.cols; ++x) {
                // The first and last columns are expected at cap, the shifted value of a zero
                // derivative, not the border-reflected response.
                const uint8_t expected = (x == 0 || x == src.cols - 1) ? cap : clipShift(sobel.at<int16_t>(y, x), cap);
                ASSERT_EQ(out.at<uint8_t>(y, x), expected) << y << "," << x << " cap " << cap;
            }
    }
}

TEST(BlockMatchPrefilters, NormalisedResponseIsTheCrossAgainstTheWindowSum)
{
    test::CapturingSink sink;
    const int window = 7, cap = 31;
    cv::Mat src(29, 41, CV_8UC1);
    cv::randu(src, 0, 256);
    cv::Mat out;
    prefilterNormalisedResponse(src, out, window, cap);
    // Fixed-point weights of the 7 x 7 window: 510 for the cross, 85 for the box.
    cv::Mat box, cross;
    // Unnormalised sum over the 7 x 7 window, with replicated borders.
    cv::boxFilter(src, box, CV_32S, cv::Size(window, window), cv::Point(-1, -1), false, cv::BORDER_REPLICATE);
    const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 0, 1, 0, 1, 4, 1, 0, 1, 0);
    cv::filter2D(src, cross, CV_32F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    for (int y = 0; y < src.rows; ++y)
        for (int x = 0; x < src.cols; ++x) {
            // The shift floors negative values. On a flat image of 100, cross 800 and box 4900
            // give (408000 - 416500) >> 10 = -9, which clipShift with cap 31 turns into 22.
            const int v = (static_cast<int>(cross.at<float>(y, x)) * 510 - box.at<int>(y, x) * 85) >> 10;
            ASSERT_EQ(out.at<uint8_t>(y, x), clipShift(v, cap)) << y << "," << x;
        }
}

} // namespace
} // namespace halvern_sdk::zarun
