// The image and drawing operations over their edge cases: what each keeps,
// what it raises, what it catches and reports.

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "tests/support/TestSink.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::test {
namespace {

using namespace halvern_sdk::utils;

// The assertion text an operation raises, or "" when it raised nothing.
std::string raised(const std::function<void()>& call)
{
    // Runs the call and returns the err field of any cv::Exception it throws; other exception
    // types propagate, and a call that throws nothing gives an empty string.
    try {
        call();
    } catch (const cv::Exception& e) {
        return e.err;
    }
    return {};
}

TEST(ImageOperationsTable, ConditionsRaiseOrAreCaughtAndReported)
{
    CapturingSink sink;
    // colour is 4 x 4 with three channels and wrongSize is 3 x 4 with one, so each check comparing
    // the two fails on both size and channel count.
    const cv::Mat colour(4, 4, CV_8UC3, cv::Scalar(200, 100, 40));
    const cv::Mat wrongSize(3, 4, CV_8UC1, cv::Scalar(255));
    cv::Mat out;
    std::vector<uchar> values;

    // Raised to the caller.
    EXPECT_EQ(raised([&] { overlayShade(colour, wrongSize, out); }),
              "src.depth() == CV_8U && src.channels()==3 && src.size() == mask.size()");
    EXPECT_EQ(raised([&] { makeSingleChannel(cv::Mat(), out); }), "!src.empty()");
    // The mask is a clone so that matToVector gets a mutable Mat; it differs from colour in rows
    // and type, which fails the raised condition.
    EXPECT_EQ(raised([&] {
                  cv::Mat mask = wrongSize.clone();
                  matToVector(colour, values, mask);
              }),
              "mask.size()==src.size() && mask.type() == src.type()");

    // Caught: reported with the condition, -1.
    EXPECT_EQ(overlayMask(colour, wrongSize, out), RESULT_FAILURE);
    // overlayMask catches its own assertion and returns RESULT_FAILURE, so the condition text is
    // looked for among the captured reports.
    EXPECT_TRUE(sink.has("src.depth() == CV_8U && src.size() == mask.size() && !src.empty()", 2));
    // Unlike makeSingleChannel, these two calls turn bad input into RESULT_FAILURE: an empty
    // source here, and a one-channel image for the gradients, whose passing case below uses three
    // channels.
    EXPECT_EQ(rectifyRotatedRect(cv::Mat(), cv::RotatedRect({2, 2}, {2, 2}, 0), out, 1.0f), RESULT_FAILURE);
    EXPECT_EQ(computeScharrGradients(cv::Mat(4, 4, CV_8UC1), out), RESULT_FAILURE);
}

TEST(ImageOperationsTable, OverlaysAndSingleChannel)
{
    cv::Mat image(2, 2, CV_8UC3, cv::Scalar(200, 200, 200));
    cv::Mat mask(2, 2, CV_8UC1, cv::Scalar(0));
    mask.at<uchar>(0, 0) = 255;
    cv::Mat out;
    // overlayMask keeps the source pixel under a nonzero mask byte and writes 0 elsewhere: (0, 0)
    // stays 200 and (1, 1) becomes black.
    ASSERT_EQ(overlayMask(image, mask, out), RESULT_OK);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 200, 200));
    EXPECT_EQ(out.at<cv::Vec3b>(1, 1), cv::Vec3b(0, 0, 0));
    // overlayShade keeps masked pixels but dims the rest rather than clearing them: 200 becomes
    // 50.
    ASSERT_EQ(overlayShade(image, mask, out), RESULT_OK);
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 200, 200));
    EXPECT_EQ(out.at<cv::Vec3b>(1, 1), cv::Vec3b(50, 50, 50));
    EXPECT_EQ(image.at<cv::Vec3b>(1, 1), cv::Vec3b(200, 200, 200)) << "the source stays";

    cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(7));
    makeSingleChannel(grey, out);
    EXPECT_EQ(out.at<uchar>(1, 1), 7) << "one channel is copied, not binarised";
    cv::Mat dark(2, 2, CV_8UC3, cv::Scalar(0, 0, 0));
    // The pixel is stored in BGR order, so the 3 is red; its grey value is nonzero, so it becomes
    // 255 while black pixels stay 0.
    dark.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 3);
    makeSingleChannel(dark, out);
    EXPECT_EQ(out.at<uchar>(0, 1), 255);
    EXPECT_EQ(out.at<uchar>(0, 0), 0);
}

TEST(ImageOperationsTable, JoinPutsTheSquaresAtBothEdges)
{
    CapturingSink sink;
    cv::Mat a(100, 100, CV_8UC1, cv::Scalar(0));
    cv::Mat b = a.clone();
    // a's 10 x 10 square spans columns 40 to 49 on rows 10 to 19, and b's spans the same columns
    // on rows 60 to 69.
    a(cv::Rect(40, 10, 10, 10)).setTo(255);
    b(cv::Rect(40, 60, 10, 10)).setTo(255);
    cv::Mat out;
    ASSERT_EQ(joinMaskedImgs(a, b, out), RESULT_OK);
    // After the join, a's square starts at column 0 and b's ends at column 99 (100 - 10 = 90);
    // both keep their rows.
    EXPECT_EQ(cv::countNonZero(out(cv::Rect(0, 10, 10, 10))), 100);
    EXPECT_EQ(cv::countNonZero(out(cv::Rect(90, 60, 10, 10))), 100);
    // 200 set pixels are exactly the two squares, so nothing else is written.
    EXPECT_EQ(cv::countNonZero(out), 200);
    cv::Mat kept = out.clone();
    // A second input with no set pixel makes the join fail.
    EXPECT_EQ(joinMaskedImgs(a, cv::Mat(100, 100, CV_8UC1, cv::Scalar(0)), out), RESULT_FAILURE);
}

TEST(ImageOperationsTable, GreedyAssignmentTakesTheSmallestFirst)
{
    // Rows are [1, 2], [0.5, 3] and [1e10, 2e10]. 0.5 is the smallest, so row 1 takes column 0.
    // Row 0 is left with column 1 at cost 2. Row 2 has only costs of 1e10 or more and stays -1.
    cv::Mat cost = (cv::Mat_<float>(3, 2) << 1, 2, 0.5f, 3, 1e10f, 2e10f);
    cv::Mat assignment;
    ASSERT_EQ(greedyAssignment(cost, assignment), RESULT_OK);
    ASSERT_EQ(assignment.rows, 3);
    EXPECT_EQ(assignment.at<float>(1), 0.0f) << "0.5 first";
    EXPECT_EQ(assignment.at<float>(0), 1.0f);
    EXPECT_EQ(assignment.at<float>(2), -1.0f) << "costs of 1e10 and more are never taken";
    // A matrix with no rows gives an assignment with no rows, not a failure.
    cv::Mat none(0, 3, CV_32F);
    ASSERT_EQ(greedyAssignment(none, assignment), RESULT_OK);
    EXPECT_EQ(assignment.rows, 0);

    // Equal costs go in row-major order, as a search for the first smallest
    // entry of the whole matrix, repeated, takes them.
    cv::RNG rng(4);
    for (int trial = 0; trial < 20; ++trial) {
        cv::Mat matrix(rng.uniform(1, 12), rng.uniform(1, 12), CV_32F);
        for (int r = 0; r < matrix.rows; ++r)
            for (int c = 0; c < matrix.cols; ++c)
                matrix.at<float>(r, c) = rng.uniform(0, 4) == 0 ? 1e10f : static_cast<float>(rng.uniform(0, 4));
        cv::Mat expected(matrix.rows, 1, CV_32F, cv::Scalar(-1.0f));
        cv::Mat search = matrix.clone();
        while (true) {
            cv::Point at(-1, -1);
            // Starting at 1e10 with a strict comparison means 1e10 entries are never chosen, and
            // among equal costs the first in row-major order wins.
            float best = 1e10f;
            for (int r = 0; r < search.rows; ++r)
                for (int c = 0; c < search.cols; ++c)
                    if (search.at<float>(r, c) < best) best = search.at<float>(r, c), at = cv::Point(c, r);
            // No entry below 1e10 is left, so every remaining row keeps -1.
            if (at.x < 0) break;
            expected.at<float>(at.y) = static_cast<float>(at.x);
            // Filling the chosen row and column with 1e10 keeps each row and each column assigned
            // at most once.
            search.row(at.y).setTo(1e10f);
            search.col(at.x).setTo(1e10f);
        }
        // The call gets a clone, so matrix stays as generated whether or not the call writes to
        // its input.
        cv::Mat consumed = matrix.clone();
        ASSERT_EQ(greedyAssignment(consumed, assignment), RESULT_OK);
        EXPECT_EQ(cv::norm(assignment, expected, cv::NORM_INF), 0.0) << trial;
    }
}

TEST(ImageOperationsTable, RectifyKernelAndGradients)
{
    cv::Mat source(60, 80, CV_8UC1, cv::Scalar(9));
    cv::Mat out;
    // The rectangle is 41 x 20; the scale of 0.5 gives 20.5 x 10.
    ASSERT_EQ(rectifyRotatedRect(source, cv::RotatedRect({40, 30}, {41, 20}, 30), out, 0.5f), RESULT_OK);
    EXPECT_EQ(out.size(), cv::Size(20, 10)) << "20.5 rounds half to even";

    const cv::Mat kernel = rotateAndCrop({9, 3}, 90);
    EXPECT_GT(kernel.rows, kernel.cols) << "a wide ellipse turned upright";
    EXPECT_EQ(kernel.at<uchar>(0, 0), 0) << "grown by one pixel";

    cv::Mat image(40, 50, CV_8UC3);
    cv::randu(image, 0, 255);
    // The reference takes the red channel, index 2 in BGR, and applies Scharr in x and y at scale
    // 0.1 with replicated borders. It then takes absolute values saturated to 8 bits and forms
    // their saturating sum; the output must match exactly.
    ASSERT_EQ(computeScharrGradients(image, out), RESULT_OK);
    cv::Mat red, gx, gy, ax, ay, expected;
    cv::extractChannel(image, red, 2);
    cv::Scharr(red, gx, CV_16S, 1, 0, 0.1, 0, cv::BORDER_REPLICATE);
    cv::Scharr(red, gy, CV_16S, 0, 1, 0.1, 0, cv::BORDER_REPLICATE);
    cv::convertScaleAbs(gx, ax);
    cv::convertScaleAbs(gy, ay);
    cv::add(ax, ay, expected);
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0.0);
}

TEST(ImageOperationsTable, DrawingsAndFrameImages)
{
    data_abstraction::ListCandidates3D points;
    points.add(data_abstraction::Candidate3D(0, 0, 0, 10.6f, 5.4f, 0, 1, 0));
    cv::Mat image(20, 20, CV_8UC3, cv::Scalar::all(0));
    drawCandidatePoints(image, &points, cv::Scalar(0, 0, 255), 2);
    // Row 5 and column 11 are where 5.4 and 10.6 round to.
    EXPECT_EQ(image.at<cv::Vec3b>(5, 11), cv::Vec3b(0, 0, 255)) << "centre rounded";
    cv::Mat before = image.clone();
    // Drawing with radius 0 or a null list must leave every pixel as it was.
    drawCandidatePoints(image, &points, cv::Scalar(255, 0, 0), 0);
    drawCandidatePoints(image, nullptr, cv::Scalar(255, 0, 0), 3);
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0) << "radius below 1 or no list: nothing";

    data_abstraction::ListTrackerCandidates trackers;
    data_abstraction::TrackerCandidate chosen;
    // 3.9 truncates to pixel (3, 3); the unselected candidate at column 15 must stay undrawn.
    chosen.u = 3.9f;
    chosen.v = 3.9f;
    chosen.selected = true;
    data_abstraction::TrackerCandidate other = chosen;
    other.u = 15.0f;
    other.selected = false;
    trackers.add(chosen);
    trackers.add(other);
    cv::Mat marks(20, 20, CV_8UC3, cv::Scalar::all(0));
    drawSelectedTrackerCandidates(marks, &trackers, cv::Scalar(0, 255, 0));
    EXPECT_EQ(marks.at<cv::Vec3b>(3, 3), cv::Vec3b(0, 255, 0)) << "truncated centre";
    EXPECT_EQ(marks.at<cv::Vec3b>(3, 15), cv::Vec3b(0, 0, 0)) << "not selected";

    data_abstraction::ZarunFrame frame;
    // 12 bytes hold one 2 x 2 three-channel image per camera; both are zeroed so later writes
    // show.
    frame.allocate(2, 2, 12);
    for (int k = 0; k < 2; ++k)
        std::fill(frame.image[k], frame.image[k] + 12, uint8_t{0});
    cv::Mat master, slave;
    ASSERT_EQ(getFrameImages(frame, master, slave, false), RESULT_OK);
    master.at<cv::Vec3b>(0, 0) = cv::Vec3b(1, 2, 3);
    // Pixel (0, 0) occupies bytes 0 to 2 of camera 0's buffer, so its third channel, 3, appears at
    // byte 2 only if the Mat shares that buffer.
    EXPECT_EQ(frame.image[0][2], 3) << "without the copy flag the frame's pixels are shared";
    ASSERT_EQ(getFrameImages(frame, master, slave, true), RESULT_OK);
    master.at<cv::Vec3b>(1, 1) = cv::Vec3b(9, 9, 9);
    // Pixel (1, 1) starts at byte (1 * 2 + 1) * 3 = 9; with the copy flag the write lands in a
    // separate buffer, so the frame keeps 0.
    EXPECT_EQ(frame.image[0][9], 0);
}

} // namespace
} // namespace halvern_sdk::test
