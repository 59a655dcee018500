/*
 * Tests a fixed-capacity buffer that keeps master images, slave images, time-stamp pairs and
 * pipeline records of stereo frames in parallel lists. configure sets the frame size and capacity
 * and empties the buffer; push copies one frame and its record in, drops the oldest entry once the
 * capacity is reached, and refuses frames of another size with a skipped result. NumberedFrame
 * marks every part of a frame with one number, so each list can be checked for which push its
 * entries came from.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "data_abstraction/FrameRecords.h"
#include "tests/support/TestSink.h"
#include "zarun/scales/utils/CircularFramesBuffer.h"

using namespace halvern_sdk;
using data_abstraction::ZarunFrame;
using utils::CircularFramesBuffer;
using zarun::PIPELINE_INFO;

namespace {

constexpr uint32_t kWidth = 4;
constexpr uint32_t kHeight = 2;
// One 4x2 image at three bytes per pixel: 24 bytes.
constexpr size_t kBytes = kWidth * kHeight * 3;

// A frame whose pixels, time stamps and record all carry `n`.
struct NumberedFrame {
    // Camera 0 is filled with n and camera 1 with n + 1, both cut to 8 bits, and the stamps become
    // n * 10 and n * 10 + 1; n = 2 gives pixels 2 and 3 and stamps (20, 21).
    explicit NumberedFrame(uint64_t n, size_t bytes = kBytes)
    {
        frame.allocate(static_cast<int>(kHeight), static_cast<int>(kWidth), bytes);
        for (int camera = 0; camera < 2; ++camera) {
            for (size_t i = 0; i < bytes; ++i)
                frame.image[camera][i] = static_cast<uint8_t>(n + static_cast<uint64_t>(camera));
        }
        frame.timeStamp = {n * 10, n * 10 + 1};
        info.timeStamp = n;
    }
    // The pixels allocated in the constructor are freed when the NumberedFrame leaves scope.
    ~NumberedFrame() { frame.release(); }

    ZarunFrame frame;
    PIPELINE_INFO info;
};

TEST(CircularFramesBuffer, KeepsTheNewestCapacityEntriesInStep)
{
    CircularFramesBuffer buffer;
    buffer.configure(kWidth, kHeight, 100);
    // With capacity 100, the 101st push forces out exactly the first frame.
    for (uint64_t n = 1; n <= 101; ++n) {
        NumberedFrame pair(n);
        ASSERT_EQ(buffer.push(pair.frame, pair.info), RESULT_OK);
    }
    ASSERT_EQ(buffer.size(), 100u);
    ASSERT_EQ(buffer.masterImages().size(), 100u);
    ASSERT_EQ(buffer.slaveImages().size(), 100u);
    ASSERT_EQ(buffer.timeStamps().size(), 100u);
    // The first pair is gone; the second is now the oldest, in every list.
    EXPECT_EQ(buffer.records().front().timeStamp, 2u);
    EXPECT_EQ(buffer.timeStamps().front(), std::make_pair(uint64_t{20}, uint64_t{21}));
    EXPECT_EQ(buffer.masterImages().front().at<cv::Vec3b>(0, 0)[0], 2);
    // The slave of frame 2 holds 2 + 1 = 3; (1, 3) is the last pixel and channel 2 its last byte,
    // so the whole image was copied.
    EXPECT_EQ(buffer.slaveImages().front().at<cv::Vec3b>(1, 3)[2], 3);
    EXPECT_EQ(buffer.records().back().timeStamp, 101u);
}

TEST(CircularFramesBuffer, KeepsCopiesNotViewsOfTheFrame)
{
    CircularFramesBuffer buffer;
    buffer.configure(kWidth, kHeight, 3);
    NumberedFrame pair(7);
    ASSERT_EQ(buffer.push(pair.frame, pair.info), RESULT_OK);
    // Changing and then freeing the source after the push must not reach the buffer, which still
    // reads 7 below.
    pair.frame.image[0][0] = 99;
    pair.frame.release();  // the buffered image must outlive the frame's pixels
    const cv::Mat& master = buffer.masterImages().front();
    EXPECT_EQ(master.rows, static_cast<int>(kHeight));
    EXPECT_EQ(master.cols, static_cast<int>(kWidth));
    EXPECT_EQ(master.type(), CV_8UC3);
    EXPECT_EQ(master.at<cv::Vec3b>(0, 0)[0], 7);
}

TEST(CircularFramesBuffer, RefusesAFrameOfAnotherSizeAndKeepsWhatItHolds)
{
    struct Case {
        const char* name;
        size_t masterBytes;
        size_t slaveBytes;
        bool slaveMissing;
    };
    // Three cases give master or slave byte counts that differ from 4 * 2 * 3, and one takes the
    // slave pixels away.
    const Case cases[] = {
        {"master smaller", kBytes - 3, kBytes, false},
        {"slave larger", kBytes, kBytes + 3, false},
        {"both of another frame size", 6 * 4 * 3, 6 * 4 * 3, false},
        {"slave without pixels", kBytes, kBytes, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingSink sink;
        CircularFramesBuffer buffer;
        buffer.configure(kWidth, kHeight, 5);
        NumberedFrame good(1);
        ASSERT_EQ(buffer.push(good.frame, good.info), RESULT_OK);

        // Allocated at the larger size so both images have room, then the size pair is set to the
        // case's values.
        NumberedFrame bad(2, std::max(c.masterBytes, c.slaveBytes));
        bad.frame.size = {c.masterBytes, c.slaveBytes};
        uint8_t* slave = bad.frame.image[1];
        if (c.slaveMissing) bad.frame.image[1] = nullptr;
        // Refused without ending the caller: a positive "skipped" result.
        EXPECT_EQ(buffer.push(bad.frame, bad.info), RESULT_FRAME_SKIPPED);
        // Pointer and sizes are put back before the NumberedFrame is destroyed, so release sees
        // the frame as it was allocated.
        bad.frame.image[1] = slave;
        bad.frame.size = {std::max(c.masterBytes, c.slaveBytes), std::max(c.masterBytes, c.slaveBytes)};

        // Nothing was added or removed: every list still holds only frame 1.
        EXPECT_EQ(buffer.size(), 1u);
        EXPECT_EQ(buffer.masterImages().size(), 1u);
        EXPECT_EQ(buffer.slaveImages().size(), 1u);
        EXPECT_EQ(buffer.timeStamps().size(), 1u);
        EXPECT_EQ(buffer.records().front().timeStamp, 1u);
        EXPECT_TRUE(sink.contains("Frame not buffered"));
    }
}

TEST(CircularFramesBuffer, WithoutCapacityEveryPushIsDroppedAgain)
{
    CircularFramesBuffer buffer;
    // Before the engine sets it up the buffer has no size either.
    {
        test::CapturingSink sink;
        NumberedFrame pair(1);
        EXPECT_EQ(buffer.push(pair.frame, pair.info), RESULT_FRAME_SKIPPED);
    }
    // A capacity of 0 is accepted: pushes then succeed but keep nothing, unlike the unconfigured
    // buffer above, which skips them.
    buffer.configure(kWidth, kHeight, 0);
    NumberedFrame pair(1);
    EXPECT_EQ(buffer.push(pair.frame, pair.info), RESULT_OK);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.masterImages().empty());
}

TEST(CircularFramesBuffer, ConfigureEmptiesTheBuffer)
{
    CircularFramesBuffer buffer;
    buffer.configure(kWidth, kHeight, 10);
    NumberedFrame pair(1);
    ASSERT_EQ(buffer.push(pair.frame, pair.info), RESULT_OK);
    // Configuring again, even with the same size and capacity, drops what was held while the
    // capacity stays.
    buffer.configure(kWidth, kHeight, 10);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_TRUE(buffer.timeStamps().empty());
    EXPECT_EQ(buffer.capacity(), 10u);
}

} // namespace
