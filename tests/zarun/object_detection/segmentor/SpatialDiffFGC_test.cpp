/*
 * Checks the SpatialDifference element against a pixel-by-pixel rebuild of its rule.
 * orientedStructure recomputes, on one median-filtered plane, absolute differences along four
 * directions at distances s0, 2 s0 and 3 s0, and erodeInside applies a 3 x 3 erosion in which
 * neighbours beyond the image edge do not count. The first test compares the element's mask and
 * planes with that rebuild on sample pictures, for two distances and two colour selections. The
 * second checks directionalDifferences and the element on windows too small for the distance.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/segmentor/SpatialDiffFGC.h"

namespace halvern_sdk::test {
namespace {

using zarun::SpatialDiffFGC;

// Clamps to 0..255 as 8-bit saturation does: 300 becomes 255 and -4 becomes 0.
uint8_t sat8(int v)
{
    return static_cast<uint8_t>(std::clamp(v, 0, 255));
}

// The element's rule, pixel by pixel, on one median-filtered plane: 255 where
// some direction dominates its perpendicular and is strong at 3 s0.
cv::Mat orientedStructure(const cv::Mat& plane, int s0, int minDiff)
{
    const int rows = plane.rows, cols = plane.cols;
    // Directions: horizontal, vertical, diagonal, anti-diagonal; the pair
    // compared at distance s is (p + s a, p - s a).
    const int dirs[4][2] = {{1, 0}, {0, -1}, {-1, -1}, {1, -1}};
    // sum adds up the saturated differences over the three distances for each direction. last
    // keeps only those of the final distance, 3 s0, which the strength test uses.
    std::vector<cv::Mat> sum(4), last(4);
    for (int i = 0; i < 4; ++i) sum[i] = cv::Mat(plane.size(), CV_8UC1, cv::Scalar(0));
    for (int s = s0; s <= 3 * s0; s += s0) {
        // Each difference is scaled by 1 / (2 s), the span between its two partners. At s = 2,
        // |200 - 7| = 193 becomes 48.25, which rounds to 48.
        const float f = 1.0f / static_cast<float>(2 * s);
        for (int i = 0; i < 4; ++i) {
            last[i] = cv::Mat(plane.size(), CV_8UC1, cv::Scalar(0));
            // Only pixels whose two partners both lie inside the image are computed; a border s
            // pixels wide stays 0.
            for (int r = s; r <= rows - s - 1; ++r) {
                for (int c = s; c <= cols - s - 1; ++c) {
                    const int a = plane.at<uint8_t>(r + s * dirs[i][1], c + s * dirs[i][0]);
                    const int b = plane.at<uint8_t>(r - s * dirs[i][1], c - s * dirs[i][0]);
                    last[i].at<uint8_t>(r, c) = sat8(static_cast<int>(std::nearbyint(static_cast<float>(std::abs(a - b)) * f)));
                }
            }
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    sum[i].at<uint8_t>(r, c) = sat8(sum[i].at<uint8_t>(r, c) + last[i].at<uint8_t>(r, c));
                }
            }
        }
    }
    cv::Mat out(plane.size(), CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            bool kept = false;
            for (int i = 0; i < 4; ++i) {
                // i ^ 1 pairs direction 0 with 1 and direction 2 with 3, so horizontal is set
                // against vertical and diagonal against anti-diagonal. The doubled perpendicular
                // sum saturates like the sums do, so a perpendicular sum of 128 or more gives 255,
                // which no sum can exceed.
                const int twice = sat8(2 * sum[i ^ 1].at<uint8_t>(r, c));
                kept = kept || (sum[i].at<uint8_t>(r, c) > twice && last[i].at<uint8_t>(r, c) > minDiff);
            }
            out.at<uint8_t>(r, c) = kept ? 255 : 0;
        }
    }
    return out;
}

// A pixel stays set only if it and every neighbour of its 3 x 3 square inside the image are
// non-zero. Positions beyond the edge never clear it.
cv::Mat erodeInside(const cv::Mat& mask)
{
    cv::Mat out = mask.clone();
    for (int r = 0; r < mask.rows; ++r) {
        for (int c = 0; c < mask.cols; ++c) {
            for (int dr = -1; dr <= 1; ++dr) {
                for (int dc = -1; dc <= 1; ++dc) {
                    const int rr = r + dr, cc = c + dc;
                    if (rr >= 0 && cc >= 0 && rr < mask.rows && cc < mask.cols && mask.at<uint8_t>(rr, cc) == 0) {
                        out.at<uint8_t>(r, c) = 0;
                    }
                }
            }
        }
    }
    return out;
}

TEST(SpatialDiffFGC, KeepsOrientedStructureAsTheRuleSaysPixelByPixel)
{
    CapturingSink sink;
    const auto samples = sampleFrames(cv::Size(160, 120));
    // sampleFrames leaves out missing files, so at least two pictures must have been found for the
    // test to mean anything.
    ASSERT_GE(samples.size(), 2u);
    for (const auto& [name, picture] : samples) {
        for (const int s0 : {1, 2}) {
            // A '1' at position k means plane k is filtered and tested; a plane marked '0' must
            // come back untouched. With "001", only the third plane is used.
            for (const std::string selection : {"111", "001"}) {
                SCOPED_TRACE(name + " s0 " + std::to_string(s0) + " " + selection);
                data_abstraction::ParameterSet p;
                p.set("write_mask_result", false);
                p.set("min_diff", 3);
                p.set("magnitude_kernel", s0);
                ElementRig rig("SpatialDifference", p, 120, 160, data_abstraction::VC_MASTER, selection);
                putImage(rig.owned.frame, 0, picture);
                cv::Mat mask(picture.size(), CV_8UC1, cv::Scalar(255));
                // The left 40 columns start cleared. Since the expected result is ANDed with the
                // incoming mask, those columns must stay cleared.
                mask(cv::Rect(0, 0, 40, 120)).setTo(0);
                const cv::Mat before = mask.clone();
                std::vector<cv::Mat> planes;
                ASSERT_EQ(rig.run(mask, &planes), RESULT_OK);

                std::vector<cv::Mat> source;
                cv::split(picture, source);
                cv::Mat expected(picture.size(), CV_8UC1, cv::Scalar(255));
                for (int k = 0; k < 3; ++k) {
                    if (selection[k] == '0') {
                        EXPECT_EQ(cv::norm(planes[k], source[k], cv::NORM_INF), 0.0);
                        continue;
                    }
                    cv::Mat filtered;
                    cv::medianBlur(source[k], filtered, 3);
                    EXPECT_EQ(cv::norm(planes[k], filtered, cv::NORM_INF), 0.0) << "the plane goes on filtered";
                    // The selected planes' results are ANDed, so a pixel survives only if every
                    // selected plane keeps it. The 3 matches the min_diff given to the rig.
                    expected &= orientedStructure(filtered, s0, 3);
                }
                expected = erodeInside(expected) & before;
                EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
                // Guards against a pass in which both masks are empty.
                EXPECT_GT(cv::countNonZero(expected), 0);
            }
        }
    }
}

TEST(SpatialDiffFGC, AWindowNarrowerThanTheDistancesHasNoDifferences)
{
    cv::Mat h, v, d, a;
    const cv::Mat tiny(10, 30, CV_8UC1, cv::Scalar(7));
    cv::Mat stripes = tiny.clone();
    stripes.colRange(15, 30).setTo(200);
    // A distance of 0 is refused with -1, and the outputs are left empty.
    EXPECT_EQ(SpatialDiffFGC::directionalDifferences(stripes, 0, h, v, d, a), -1);
    EXPECT_TRUE(h.empty());
    // Rows 10 < 2 x 6: no pixel has both partners; nothing is read outside.
    ASSERT_EQ(SpatialDiffFGC::directionalDifferences(stripes, 6, h, v, d, a), 0);
    for (const cv::Mat* out : {&h, &v, &d, &a}) {
        EXPECT_EQ(out->size(), stripes.size());
        EXPECT_EQ(cv::countNonZero(*out), 0);
    }
    // Every column is constant, so each vertical pair is equal and v stays zero. The horizontal
    // pair of (5, 15) at s = 2 is columns 17 and 13, which hold 200 and 7.
    ASSERT_EQ(SpatialDiffFGC::directionalDifferences(stripes, 2, h, v, d, a), 0);
    EXPECT_EQ(h.at<uint8_t>(5, 15), 48) << "|200 - 7| / 4, rounded";
    EXPECT_EQ(cv::countNonZero(v), 0);

    CapturingSink sink;
    data_abstraction::ParameterSet p;
    p.set("write_mask_result", false);
    // With 10 rows and magnitude_kernel 2, the final distance is 6, and 10 < 12. So last is 0
    // everywhere, no pixel passes last > 0, and runOn's all-255 mask comes back fully cleared.
    p.set("min_diff", 0);
    p.set("magnitude_kernel", 2);
    ElementRig rig("SpatialDifference", p, 10, 30);
    cv::Mat picture;
    cv::merge(std::vector<cv::Mat>{stripes, stripes, stripes}, picture);
    const cv::Mat mask = rig.runOn(picture);
    EXPECT_EQ(cv::countNonZero(mask), 0);
}

} // namespace
} // namespace halvern_sdk::test
