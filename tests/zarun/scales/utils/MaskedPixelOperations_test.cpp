// Binarising a mask and collecting the bytes under a mask.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::utils {
namespace {

TEST(MakeSingleChannel, ThreeChannelsBecomeA255MaskOtherImagesAreCopied)
{
    test::CapturingSink sink;
    cv::Mat colour(2, 3, CV_8UC3, cv::Scalar(0, 0, 0));
    colour.at<cv::Vec3b>(0, 1) = {0, 0, 3};   // grey 1 after rounding: kept
    // Blue 200 and green 10 give a nonzero grey, so this pixel is kept.
    colour.at<cv::Vec3b>(1, 2) = {200, 10, 0};
    colour.at<cv::Vec3b>(1, 0) = {1, 0, 0};   // grey 0: dropped
    cv::Mat mask;
    makeSingleChannel(colour, mask);
    ASSERT_EQ(mask.type(), CV_8UC1);
    // Only the pixels at (0, 1) and (1, 2) have a nonzero grey, so only they are 255.
    const cv::Mat expected = (cv::Mat_<uchar>(2, 3) << 0, 255, 0, 0, 0, 255);
    EXPECT_EQ(cv::countNonZero(mask != expected), 0) << mask;

    // A one-channel image is a copy, not binarised, and not shared.
    cv::Mat grey = (cv::Mat_<uchar>(1, 3) << 0, 7, 200);
    cv::Mat copy;
    makeSingleChannel(grey, copy);
    EXPECT_EQ(cv::countNonZero(copy != grey), 0);
    // Writing to the copy must not reach grey, so the result has its own buffer.
    copy.at<uchar>(0, 1) = 9;
    EXPECT_EQ(grey.at<uchar>(0, 1), 7);

    try {
        makeSingleChannel(cv::Mat(), copy);
        FAIL() << "an empty image must raise";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "!src.empty()");
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MatToVector, TakesTheBytesUnderTheMaskInOrderAndAnEmptyMaskTakesAll)
{
    test::CapturingSink sink;
    const cv::Mat src = (cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(1, 2, 3), cv::Vec3b(4, 5, 6));
    // The mask is matched byte by byte: its nonzero bytes at flat positions 1, 3 and 5 select
    // source bytes 2, 4 and 6, and a mask byte of 1 counts as set.
    cv::Mat mask = (cv::Mat_<cv::Vec3b>(1, 2) << cv::Vec3b(0, 255, 0), cv::Vec3b(1, 0, 1));
    std::vector<uchar> values{42};
    ASSERT_EQ(matToVector(src, values, mask), RESULT_OK);
    // The 42 already in the list is gone, so the list is replaced, not appended to.
    EXPECT_EQ(values, (std::vector<uchar>{2, 4, 6}));

    cv::Mat none;
    // An empty mask selects every byte and is filled in with the source's size and type.
    ASSERT_EQ(matToVector(src, values, none), RESULT_OK);
    EXPECT_EQ(values, (std::vector<uchar>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(none.size(), src.size());
    EXPECT_EQ(none.type(), src.type());

    // A mask of another type or size raises; the list is left alone.
    cv::Mat oneChannel(1, 2, CV_8UC1, cv::Scalar(255));
    values = {42};
    try {
        matToVector(src, values, oneChannel);
        FAIL() << "a mismatched mask must raise";
    } catch (const cv::Exception& e) {
        EXPECT_EQ(e.err, "mask.size()==src.size() && mask.type() == src.type()");
    }
    // The raise happens before the list is touched, so it still holds 42.
    EXPECT_EQ(values, std::vector<uchar>{42});
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::utils
