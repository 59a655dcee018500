/*
 * drawStereoMatches places the master and slave side by side in one image and draws a line for
 * each candidate. The line runs from its point in the master to the point shifted left by its
 * disparity in the slave half. Colours cycle through eight values, and a missing slave, a missing
 * list, or a slave of another size or type leaves the output untouched.
 */
#include "zarun/scales/utils/ImageOperations.h"

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ListCandidates3D;

TEST(DrawStereoMatches, LinesJoinTheTwoViewsInEightCyclingColours)
{
    CapturingSink sink;
    const cv::Mat master(60, 40, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat slave(60, 40, CV_8UC3, cv::Scalar(40, 50, 60));
    ListCandidates3D list;
    // Nine candidates one per row pair, disparity 5: the ninth is drawn in
    // colour 0 again. Values are truncated.
    for (int k = 0; k < 9; ++k) {
        Candidate3D c;
        c.u = 20.7f;
        // The rows 5k + 2.9 truncate to 5k + 2, so each line lies on its own row.
        c.v = 5.0f * k + 2.9f;
        c.d = 5.6f;
        list.add(c);
    }
    cv::Mat out;
    utils::drawStereoMatches(master, slave, &list, out);
    // The output is the two 40-column views side by side, 80 columns wide.
    ASSERT_EQ(out.size(), cv::Size(80, 60));
    ASSERT_EQ(out.type(), CV_8UC3);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(out.at<cv::Vec3b>(0, 79), cv::Vec3b(40, 50, 60));
    const cv::Vec3b colours[8] = {{0, 0, 255}, {0, 102, 255}, {0, 204, 255},   {0, 255, 0},
                                  {255, 0, 0}, {0, 0, 0},     {255, 255, 255}, {128, 128, 128}};
    for (int k = 0; k < 9; ++k) {
        const int v = 5 * k + 2;
        // From (20, v) to (20 - 5 + 40, v).
        EXPECT_EQ(out.at<cv::Vec3b>(v, 20), colours[k % 8]) << k;
        // u = 20.7 and d = 5.6 truncate to 20 and 5, so the line ends at 20 - 5 + 40 = 55 in the
        // combined image; column 56 must still show the slave's colour.
        EXPECT_EQ(out.at<cv::Vec3b>(v, 55), colours[k % 8]) << k;
        EXPECT_EQ(out.at<cv::Vec3b>(v, 56), cv::Vec3b(40, 50, 60)) << k;
    }
}

TEST(DrawStereoMatches, NothingIsDrawnWithoutASlaveAListOrAMatchingPair)
{
    CapturingSink sink;
    const cv::Mat master(10, 10, CV_8UC3, cv::Scalar::all(1));
    const cv::Mat smaller(10, 8, CV_8UC3, cv::Scalar::all(1));
    const cv::Mat grey(10, 10, CV_8UC1, cv::Scalar::all(1));
    ListCandidates3D list;
    const cv::Mat untouched(3, 3, CV_8UC1, cv::Scalar::all(7));
    // Four cases: an empty slave, no list, a narrower slave and a one-channel slave.
    for (const auto& [slave, withList] : std::vector<std::pair<cv::Mat, bool>>{
             {cv::Mat(), true}, {master, false}, {smaller, true}, {grey, true}}) {
        cv::Mat out = untouched.clone();
        utils::drawStereoMatches(master, slave, withList ? &list : nullptr, out);
        // The 3 x 3 output of 7s must come back unchanged, neither resized nor overwritten.
        EXPECT_EQ(cv::countNonZero(out != untouched), 0);
    }
}

} // namespace
} // namespace halvern_sdk::test
