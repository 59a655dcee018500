/*
 * Tests for the FAST corner element. Its mask on the third colour plane must match OpenCV's
 * 9-of-16 FAST without non-maximum suppression. Its vectorised path must mark what its per-pixel
 * path marks, and hand-made 7×7 images pin the circle order and arc length. libraryCorners builds
 * the reference mask from OpenCV's keypoints.
 */
#include <gtest/gtest.h>

#include <opencv2/features2d.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "zarun/object_detection/segmentor/FastFGC.h"

namespace halvern_sdk::test {
namespace {

using zarun::FastFGC;

cv::Mat libraryCorners(const cv::Mat& plane, int t)
{
    std::vector<cv::KeyPoint> points;
    // Without non-maximum suppression, every pixel that passes the test is reported, not only
    // local maxima.
    cv::FAST(plane, points, t, false, cv::FastFeatureDetector::TYPE_9_16);
    cv::Mat out(plane.size(), CV_8UC1, cv::Scalar(0));
    // Keypoint coordinates are rounded back to whole pixels to mark the reference mask.
    for (const cv::KeyPoint& p : points) out.at<uint8_t>(cvRound(p.pt.y), cvRound(p.pt.x)) = 255;
    return out;
}

TEST(FastFGC, MarksExactlyTheLibrarysCornersOnTheThirdPlane)
{
    CapturingSink sink;
    const auto samples = sampleFrames();
    ASSERT_GE(samples.size(), 2u);
    for (const auto& [name, picture] : samples) {
        // 255 may leave no corners at all, and -5 is compared against a reference built with
        // threshold 0.
        for (const int t : {0, 20, 255, -5}) {
            // The plane selection is ignored: "000" still works on plane 2.
            for (const std::string selection : {"111", "000"}) {
                SCOPED_TRACE(name + " t " + std::to_string(t) + " " + selection);
                data_abstraction::ParameterSet p;
                p.set("write_mask_result", false);
                p.set("binary_thresh", t);
                ElementRig rig("FASTFGC", p, kWorkRows, kWorkCols, data_abstraction::VC_MASTER, selection);
                const cv::Mat mask = rig.runOn(picture);
                std::vector<cv::Mat> source;
                cv::split(picture, source);
                // Plane 2 of the split picture is always the reference, whatever selection string
                // was used.
                const cv::Mat expected = libraryCorners(source[2], std::max(t, 0));
                // An infinity norm of zero means the two masks are identical pixel for pixel.
                EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
                if (t < 255) {
                    EXPECT_GT(cv::countNonZero(expected), 0);
                }
            }
        }
    }
}

TEST(FastFGC, SixteenPixelPathMarksWhatThePixelPathMarks)
{
    // A fixed seed makes the random image the same on every run.
    cv::RNG rng(11);
    // Every width from 7 to 40 and the thresholds below are swept, so the two paths must agree for
    // each combination.
    for (int width = 7; width <= 40; ++width) {
        cv::Mat image(12, width, CV_8UC1);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
        // Flat stretches and values near both ends, where the saturated
        // bounds matter.
        image.col(width / 2).setTo(255);
        image.row(5).setTo(0);
        // Blurring the top four rows in place adds smooth stretches next to the random ones.
        cv::GaussianBlur(image(cv::Rect(0, 0, width, 4)), image(cv::Rect(0, 0, width, 4)), cv::Size(3, 3), 0);
        for (const int t : {0, 1, 20, 80, 254, 255}) {
            cv::Mat fast, plain;
            // The fourth argument chooses the vectorised path (true) or the per-pixel one (false).
            FastFGC::fastCornerMask(image, fast, t, true);
            FastFGC::fastCornerMask(image, plain, t, false);
            EXPECT_EQ(cv::norm(fast, plain, cv::NORM_INF), 0.0) << "width " << width << " t " << t;
        }
    }
}

TEST(FastFGC, AnArcOfNineAcrossTheFirstPositionIsACorner)
{
    // Circle positions in the element's order (column, row offsets).
    const int circle[16][2] = {{0, 3},  {1, 3},   {2, 2},   {3, 1},   {3, 0},  {3, -1}, {2, -2}, {1, -3},
                               {0, -3}, {-1, -3}, {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3}};
    struct Case {
        std::vector<int> brighter;
        uint8_t centre;
        bool corner;
    };
    // With the centre at 100, brighter pixels at 200 and threshold 20, positions 12 through 4 form
    // a contiguous arc of nine that wraps past position 0, making a corner. The eight-position arc
    // does not, and all sixteen do.
    for (const Case& c : {Case{{12, 13, 14, 15, 0, 1, 2, 3, 4}, 100, true}, Case{{12, 13, 14, 15, 0, 1, 2, 3}, 100, false},
                          Case{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 100, true},
                          // A dark pixel alone on a bright background.
                          Case{{}, 0, true}}) {
        // Unlisted positions keep the centre's value of 100, so they count as neither brighter nor
        // darker.
        cv::Mat image(7, 7, CV_8UC1, cv::Scalar(c.brighter.empty() ? 200 : 100));
        image.at<uint8_t>(3, 3) = c.centre;
        for (int k : c.brighter) image.at<uint8_t>(3 + circle[k][1], 3 + circle[k][0]) = 200;
        for (const bool vectorised : {true, false}) {
            cv::Mat mask;
            FastFGC::fastCornerMask(image, mask, 20, vectorised);
            EXPECT_EQ(mask.at<uint8_t>(3, 3) == 255, c.corner) << c.brighter.size() << " brighter";
            // Only the centre can be a corner; no other pixel of the 7×7 image has its whole
            // circle inside.
            EXPECT_EQ(cv::countNonZero(mask), c.corner ? 1 : 0);
        }
    }
    cv::Mat mask;
    // A radius-3 circle needs 3 rows above and below, which no row of a 6-row image has.
    FastFGC::fastCornerMask(cv::Mat(6, 30, CV_8UC1, cv::Scalar(0)), mask, 0);
    EXPECT_EQ(mask.size(), cv::Size(30, 6));
    EXPECT_EQ(cv::countNonZero(mask), 0) << "no pixel of an image below 7 rows has a whole circle";
}

} // namespace
} // namespace halvern_sdk::test
