// Joining the two masked views of a stereo pair into one training image.

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::test {
namespace {

TEST(JoinMaskedImgs, MovesEachBoxToItsEdgeKeepingTheRows)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        cv::Rect a;
        cv::Rect b;
    };
    // In the second case a moves to columns 0 to 69 and b to 40 to 99, so both cover columns 40 to
    // 69 on rows 12 to 14.
    const Case cases[] = {
        {"apart", {30, 10, 8, 5}, {50, 20, 6, 4}},
        {"overlapping after the move", {30, 10, 70, 5}, {10, 12, 60, 4}},
        {"touching the edges already", {0, 0, 3, 3}, {97, 37, 3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a = cv::Mat::zeros(40, 100, CV_8UC3), b = cv::Mat::zeros(40, 100, CV_8UC3);
        a(c.a).setTo(cv::Scalar(10, 20, 30));
        b(c.b).setTo(cv::Scalar(0, 0, 200));  // only one channel set still counts
        cv::Mat out;
        ASSERT_EQ(utils::joinMaskedImgs(a, b, out), RESULT_OK);
        ASSERT_EQ(out.size(), a.size());
        ASSERT_EQ(out.type(), a.type());
        cv::Mat expected = cv::Mat::zeros(40, 100, CV_8UC3);
        // The expected image puts a's box at column 0 and b's at 100 minus its width, keeping both
        // rows. b is copied last, so it wins where the moved boxes overlap.
        a(c.a).copyTo(expected(cv::Rect(0, c.a.y, c.a.width, c.a.height)));
        b(c.b).copyTo(expected(cv::Rect(100 - c.b.width, c.b.y, c.b.width, c.b.height)));
        EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
    }
    // Single-channel masks join the same way.
    cv::Mat ma = cv::Mat::zeros(40, 100, CV_8U), mb = cv::Mat::zeros(40, 100, CV_8U), joined;
    cv::circle(ma, {50, 20}, 5, cv::Scalar(255), cv::FILLED);
    cv::circle(mb, {30, 25}, 3, cv::Scalar(255), cv::FILLED);
    ASSERT_EQ(utils::joinMaskedImgs(ma, mb, joined), RESULT_OK);
    // The moved circles do not meet, so the set pixels of both inputs add up.
    EXPECT_EQ(cv::countNonZero(joined), cv::countNonZero(ma) + cv::countNonZero(mb));
    // The circle around column 50 with radius 5 is moved so its left edge, 45, reaches 0, putting
    // its centre at 5. The circle around 30 with radius 3 ends at 33, which moves to 99, centring
    // it at 96.
    EXPECT_EQ(joined.at<uint8_t>(20, 5), 255);
    EXPECT_EQ(joined.at<uint8_t>(25, 96), 255);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(JoinMaskedImgs, RefusesWhatItCannotJoinAndKeepsTheOutput)
{
    CapturingSink sink;
    const cv::Mat some = [] {
        cv::Mat m = cv::Mat::zeros(20, 30, CV_8UC3);
        m(cv::Rect(5, 5, 4, 4)).setTo(cv::Scalar::all(99));
        return m;
    }();
    struct Case {
        const char* name;
        cv::Mat a;
        cv::Mat b;
        bool reported;
    };
    const Case cases[] = {
        {"first has no pixel", cv::Mat::zeros(20, 30, CV_8UC3), some, false},
        {"second has no pixel", some, cv::Mat::zeros(20, 30, CV_8UC3), false},
        {"empty input", cv::Mat(), some, true},
        {"sizes differ", some, cv::Mat::ones(21, 30, CV_8UC3), true},
        {"types differ", some, cv::Mat::ones(20, 30, CV_8UC1), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        // A 3 x 3 output of 7s shows whether a failed join writes anything.
        cv::Mat out(3, 3, CV_8U, cv::Scalar(7));
        EXPECT_EQ(utils::joinMaskedImgs(c.a, c.b, out), RESULT_FAILURE);
        EXPECT_EQ(out.rows, 3);
        EXPECT_EQ(out.at<uint8_t>(0, 0), 7);
        EXPECT_EQ(sink.count() > 0, c.reported);
    }
}

} // namespace
} // namespace halvern_sdk::test
