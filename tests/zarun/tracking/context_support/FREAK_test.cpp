/*
 * Tests the FREAK binary descriptor: its 64-byte Hamming descriptor built from 512 distinct point
 * pairs over a fixed sampling pattern, and its constructor checks. Keypoints too close to the
 * border are dropped from the list. Scaling and offsetting the intensities leaves every bit
 * unchanged, and negating a ramp flips every bit except on tied pairs. bitOf reads a descriptor
 * bit the way these tests assume it is packed.
 */
#include "zarun/tracking/context_support/FREAK.h"

#include <bitset>
#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

using zarun::FREAK;

bool bitOf(const cv::Mat& descriptors, int row, size_t bit)
{
    // Bit k lives in byte k / 8 at position k % 8, counted from the least significant bit; bit 13
    // is byte 1, shift 5.
    return (descriptors.at<uint8_t>(row, static_cast<int>(bit / 8)) >> (bit % 8)) & 1u;
}

TEST(FREAK, PatternAndPairs)
{
    CapturingSink sink;
    const FREAK freak(false, false, 12.0f, 1);
    EXPECT_EQ(freak.descriptorSize(), 64);
    EXPECT_EQ(freak.descriptorType(), CV_8U);
    EXPECT_EQ(freak.defaultNorm(), cv::NORM_HAMMING);
    // 512 bits fill the 64 bytes reported above.
    ASSERT_EQ(freak.pairs().size(), 512u);
    std::set<std::pair<int, int>> distinct;
    for (const auto& [i, j] : freak.pairs()) {
        // Each pair is ordered i < j and lies within the kPoints pattern points, and the set below
        // shows none repeats.
        EXPECT_TRUE(i >= 0 && i < j && j < FREAK::kPoints);
        distinct.insert({i, j});
    }
    EXPECT_EQ(distinct.size(), 512u);
    // The outer ring spans 8 pixels at pattern scale 12, the centre is the
    // keypoint itself.
    EXPECT_EQ(freak.pattern()[0].dx, 8);
    EXPECT_EQ(freak.pattern()[0].dy, 0);
    EXPECT_EQ(freak.pattern()[42].dx, 0);
    EXPECT_EQ(freak.pattern()[42].dy, 0);
    // Setting the first flag throws, and so does an explicit list of three values.
    EXPECT_THROW(FREAK(true, false, 12.0f, 1), cv::Exception);
    EXPECT_THROW(FREAK(false, false, 12.0f, 1, {1, 2, 3}), cv::Exception);
}

TEST(FREAK, KeypointsTooNearTheBorderAreDropped)
{
    CapturingSink sink;
    FREAK freak(false, false, 12.0f, 1);
    cv::Mat image(60, 80, CV_8UC1);
    cv::randu(image, 0, 256);
    const int b = freak.border();
    // The four keypoints probe both sides of the border: b and cols - b - 1 are kept, while b - 1
    // and rows - b are dropped. So a kept coordinate lies in [b, size - b - 1].
    std::vector<cv::KeyPoint> keypoints{cv::KeyPoint(static_cast<float>(b), static_cast<float>(b), 7),
                                        cv::KeyPoint(static_cast<float>(b - 1), 30, 7),
                                        cv::KeyPoint(40, static_cast<float>(image.rows - b), 7),
                                        cv::KeyPoint(static_cast<float>(image.cols - b - 1),
                                                     static_cast<float>(image.rows - b - 1), 7)};
    cv::Mat descriptors;
    freak.compute(image, keypoints, descriptors);
    ASSERT_EQ(keypoints.size(), 2u);
    // Dropped keypoints are removed from the list itself, and the survivors keep their order.
    EXPECT_EQ(keypoints[0].pt, cv::Point2f(static_cast<float>(b), static_cast<float>(b)));
    EXPECT_EQ(keypoints[1].pt.x, static_cast<float>(image.cols - b - 1));
    EXPECT_EQ(descriptors.rows, 2);
    EXPECT_EQ(descriptors.cols, 64);
    EXPECT_EQ(descriptors.type(), CV_8UC1);

    std::vector<cv::KeyPoint> none;
    freak.compute(image, none, descriptors);
    // An empty keypoint list gives an empty descriptor matrix.
    EXPECT_TRUE(descriptors.empty());
}

TEST(FREAK, GainAndOffsetChangeNoBit)
{
    CapturingSink sink;
    FREAK freak(false, false, 12.0f, 1);
    cv::Mat image(64, 64, CV_8UC1);
    cv::randu(image, 0, 120);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 1.5);
    // Values start below 120 and stay there after the blur, so 2 * 119 + 10 = 248 stays under 255
    // and no pixel saturates.
    const cv::Mat brighter = image * 2 + 10; // exact: no value saturates
    std::vector<cv::KeyPoint> a{cv::KeyPoint(20, 20, 7), cv::KeyPoint(32, 40, 7), cv::KeyPoint(44, 30, 7)};
    std::vector<cv::KeyPoint> b = a;
    cv::Mat da, db;
    freak.compute(image, a, da);
    freak.compute(brighter, b, db);
    ASSERT_EQ(da.rows, 3);
    EXPECT_EQ(cv::norm(da, db, cv::NORM_HAMMING), 0.0);
    // Checks that the descriptors are not all zero, since an all-zero result would also pass the
    // equality above.
    EXPECT_GT(cv::countNonZero(da), 0);
}

TEST(FREAK, RampAndItsNegationGiveComplementaryBits)
{
    CapturingSink sink;
    FREAK freak(false, false, 12.0f, 1);
    for (const bool horizontal : {true, false}) {
        cv::Mat ramp(64, 64, CV_8UC1);
        for (int y = 0; y < ramp.rows; ++y)
            for (int x = 0; x < ramp.cols; ++x) ramp.at<uint8_t>(y, x) = static_cast<uint8_t>(2 * (horizontal ? x : y) + 30);
        const cv::Mat negation = 255 - ramp;
        std::vector<cv::KeyPoint> a{cv::KeyPoint(32, 32, 7)}, b = a;
        cv::Mat da, db;
        freak.compute(ramp, a, da);
        freak.compute(negation, b, db);
        ASSERT_EQ(da.rows, 1);
        int ties = 0;
        for (size_t k = 0; k < freak.pairs().size(); ++k) {
            const auto& p = freak.pattern();
            const auto [i, j] = freak.pairs()[k];
            // On a ramp a pair ties when its two boxes sit at one column (row).
            const bool tie = horizontal ? p[i].dx == p[j].dx : p[i].dy == p[j].dy;
            ties += tie ? 1 : 0;
            if (tie)
                EXPECT_FALSE(bitOf(da, 0, k) || bitOf(db, 0, k)) << k;
            else
                EXPECT_NE(bitOf(da, 0, k), bitOf(db, 0, k)) << k;
        }
        // Fewer than 100 of the 512 pairs may tie, so most bits are tested for flipping.
        EXPECT_LT(ties, 100);
    }
}

} // namespace
} // namespace halvern_sdk::test
