#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/SampleRing.h"

namespace halvern_sdk::video_capture {
namespace {

using namespace std::chrono_literals;

// A buffer of `n` bytes starting with the JPEG start marker and the counter,
// non-zero everywhere except the 8-byte words listed.
std::vector<uint8_t> paddedSample(size_t n, uint16_t counter, std::vector<size_t> zeroWords = {})
{
    std::vector<uint8_t> bytes(n, 0x5A);
    if (n >= 8) {
        bytes[0] = 0xFF;
        bytes[1] = 0xD8;
        bytes[6] = static_cast<uint8_t>(counter & 0xFF);
        bytes[7] = static_cast<uint8_t>(counter >> 8);
    }
    for (size_t offset : zeroWords)
        std::memset(bytes.data() + offset, 0, std::min<size_t>(8, n - offset));
    return bytes;
}

struct Feeder {
    SampleRing ring;
    SampleSignals signals;
    MJPEGCameraCallback callback{0, ring, signals};

    void feed(std::vector<uint8_t> bytes)
    {
        uint8_t* data = bytes.empty() ? nullptr : bytes.data();
        callback.onSample(data, static_cast<int32_t>(bytes.size()), 0);
    }
    const RawFrame& newest() { return ring.slots[ring.newest()]; }
};

TEST(SampleRing, StoredLengthEndsAtTheFirstZeroWordPlusTheEndMarker)
{
    struct Case {
        size_t n;
        std::vector<size_t> zeroWords;
        uint64_t expected;
    };
    const Case cases[] = {
        {64, {24, 32, 40, 48, 56}, 26},  // zero word at 24
        {40, {}, 34},                    // none: stops at the word that would reach the end
        {24, {8, 16}, 10},
        {9, {}, 9},                      // never more than the buffer
        {16, {8}, 10},                   // the last whole word is not examined
    };
    for (const Case& c : cases) {
        const auto bytes = paddedSample(c.n, 1, c.zeroWords);
        EXPECT_EQ(MJPEGCameraCallback::sampleLength(bytes.data(), bytes.size()), c.expected)
            << "n = " << c.n;
    }
}

TEST(SampleRing, OnlySamplesWithTheStartMarkerAreAccepted)
{
    Feeder f;
    std::vector<uint8_t> endMarker = paddedSample(32, 4);
    endMarker[1] = 0xD9;
    const std::vector<std::vector<uint8_t>> refused = {
        {}, {0xFF, 0xD8, 0, 0, 0, 0, 9}, endMarker};
    for (const auto& sample : refused) f.feed(sample);
    for (const RawFrame& slot : f.ring.slots) EXPECT_EQ(slot.sequence, -1);
    EXPECT_EQ(f.ring.next, 0);
    EXPECT_EQ(f.signals.acquireEither(0ms), -1);

    f.feed(paddedSample(32, 4));
    EXPECT_EQ(f.newest().sequence, 4);
    EXPECT_EQ(f.signals.acquireEither(0ms), 0);
}

TEST(SampleRing, CounterWrapRaisesTheSequenceBeyondSixteenBits)
{
    Feeder f;
    f.feed(paddedSample(32, 0xFFFF));
    EXPECT_EQ(f.newest().sequence, 0xFFFF);
    f.feed(paddedSample(32, 0));
    EXPECT_EQ(f.newest().sequence, 0x10000);
    f.feed(paddedSample(32, 1));
    EXPECT_EQ(f.newest().sequence, 0x10001);
    EXPECT_EQ(f.callback.wrapCount(), 1);

    // A first sample with counter 0 already counts as a wrap.
    f.callback.resetSequence();
    f.feed(paddedSample(32, 0));
    EXPECT_EQ(f.newest().sequence, 0x10000);
    EXPECT_EQ(f.callback.lastSequence(), 0x10000u);
}

TEST(SampleRing, SlotsAreOverwrittenInTurnAndKeepTheirAllocation)
{
    Feeder f;
    for (uint16_t counter = 1; counter <= 4; ++counter) f.feed(paddedSample(64, counter, {40}));
    EXPECT_EQ(f.ring.slots[0].sequence, 4);  // the fourth sample took the first slot again
    EXPECT_EQ(f.ring.slots[1].sequence, 2);
    EXPECT_EQ(f.ring.slots[2].sequence, 3);
    EXPECT_EQ(f.ring.next, 1);
    EXPECT_EQ(f.ring.slots[0].size, 42u);

    const uint8_t* before = f.ring.slots[0].data.get();
    f.feed(paddedSample(64, 5, {16}));
    f.feed(paddedSample(64, 6, {16}));
    f.feed(paddedSample(64, 7, {16}));  // shorter sample into the same slot
    EXPECT_EQ(f.ring.slots[0].size, 18u);
    EXPECT_EQ(f.ring.slots[0].data.get(), before);
}

TEST(SampleRing, SignalsCountOnePendingReleaseEachAndWatchDeliveriesApart)
{
    SampleSignals signals;
    signals.release(1);
    signals.release(1);
    signals.release(0);
    EXPECT_EQ(signals.acquireEither(0ms), 0);  // the master first
    EXPECT_EQ(signals.acquireEither(0ms), 1);
    EXPECT_EQ(signals.acquireEither(0ms), -1);  // two releases of one camera count once

    // Deliveries before arming do not count; taking releases does not hide them.
    signals.armDelivery();
    EXPECT_FALSE(signals.waitBothDelivered(0ms));
    signals.release(0);
    EXPECT_EQ(signals.acquireEither(0ms), 0);
    signals.release(1);
    EXPECT_TRUE(signals.waitBothDelivered(0ms));

    signals.armDelivery();
    signals.cancelDeliveryWait();
    EXPECT_FALSE(signals.waitBothDelivered(10s));  // returns at once when cancelled
}

TEST(SampleRing, CameraBuffersKnowTheirAllocatedSize)
{
    CameraFrame frame;
    allocateCameraFrame(frame, 480, 640, 921600);
    EXPECT_EQ(frame.rows, 480);
    EXPECT_EQ(frame.cols, 640);
    for (int camera = 0; camera < 2; ++camera) {
        EXPECT_EQ(frame.size[camera], 921600u);
        EXPECT_EQ(frame.timeStamp[camera], 0u);
        EXPECT_EQ(cameraBufferCapacity(frame.buffer[camera]), 921600u);
    }
    std::shared_ptr<uint8_t[]> foreign(new uint8_t[16]);
    EXPECT_EQ(cameraBufferCapacity(foreign), 0u);
    EXPECT_EQ(cameraBufferCapacity(nullptr), 0u);
}

} // namespace
} // namespace halvern_sdk::video_capture
