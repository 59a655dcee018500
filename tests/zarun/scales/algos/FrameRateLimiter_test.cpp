/*
 * Checks FrameRateLimiter: init turns a frame rate into a minimum period in milliseconds and
 * resets the last accepted stamp to 0, and processThisFrame accepts a frame only when its master
 * stamp is at least that period after the last accepted one, or older than it. Rates with no
 * usable period are refused without touching the state, and use before init is reported.
 * CapturingSink collects the reports, so a count of 0 means none were sent.
 */
#include "zarun/scales/algos/FrameRateLimiter.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

using algos::FrameRateLimiter;

// Only the first stamp is judged: at 5 fps, 193 is refused even though its second stamp, 194,
// would be a full period after 0.
video_capture::CameraFrame stamped(uint64_t masterMs)
{
    video_capture::CameraFrame frame;
    frame.timeStamp = {masterMs, masterMs + 1};
    return frame;
}

// Each period is 97 % of 1000 / fps in ms. For example, 5 fps gives 200 ms, and 97 % of that is
// 194; 15 fps gives 66.67, whose 97 % of 64.67 is kept as 64.
TEST(FrameRateLimiter, PeriodIsNinetySevenPercentOfTheNominalOne)
{
    CapturingSink sink;
    const struct {
        float fps;
        uint64_t period;
    } cases[] = {{5.0f, 194}, {10.0f, 97}, {15.0f, 64}, {30.0f, 32}, {1.0f, 970}, {60.0f, 16}, {1000.0f, 1}};
    for (const auto& c : cases) {
        FrameRateLimiter limiter;
        EXPECT_EQ(limiter.init(c.fps), RESULT_OK) << c.fps;
        EXPECT_EQ(limiter.getMinimumPeriod(), c.period) << c.fps;
        EXPECT_EQ(limiter.getLastAccepted(), 0u);
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(FrameRateLimiter, RefusesRatesWithoutAUsablePeriodAndKeepsItsState)
{
    CapturingSink sink;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 0 as before; the rest used to wrap (negative), give an undefined period
    // (NaN) or a period of 0 that then refused every frame (above 1000 fps).
    for (float fps : {0.0f, -0.0f, -5.0f, -1000.0f, nan, inf, 1001.0f, 5000.0f, 1e-30f}) {
        FrameRateLimiter limiter;
        ASSERT_EQ(limiter.init(10.0f), RESULT_OK);
        ASSERT_TRUE(limiter.processThisFrame(stamped(500)));
        // A refused rate leaves the earlier 10 fps period of 97 and the accepted stamp 500
        // unchanged.
        EXPECT_EQ(limiter.init(fps), RESULT_BAD_PARAMETER) << fps;
        EXPECT_EQ(limiter.getMinimumPeriod(), 97u) << fps;
        EXPECT_EQ(limiter.getLastAccepted(), 500u) << fps;
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(FrameRateLimiter, AcceptsAPairOnceThePeriodHasPassed)
{
    CapturingSink sink;
    const struct {
        const char* what;
        float fps;
        std::vector<uint64_t> stamps;
        std::vector<bool> accepted;
    } cases[] = {
        {"first pair needs a period after 0", 5.0f, {0, 100, 193, 194}, {false, false, false, true}},
        {"examples of 5 fps", 5.0f, {1000, 1100, 1194, 1300}, {true, false, true, false}},
        {"30 fps camera at 15 fps", 15.0f, {33, 66, 100, 133, 166, 200}, {false, true, false, true, false, true}},
        {"an older stamp restarts the reference", 10.0f, {5000, 20, 60, 117}, {true, true, false, true}},
        {"equal stamps", 1000.0f, {7, 7, 8}, {true, false, true}},
    };
    for (const auto& c : cases) {
        FrameRateLimiter limiter;
        ASSERT_EQ(limiter.init(c.fps), RESULT_OK);
        for (size_t i = 0; i < c.stamps.size(); ++i) {
            // At 15 fps (period 64), 33 - 0 < 64 is refused, 66 is accepted and 100 is only 34
            // later. At 10 fps, 20 after 5000 is older, so it is accepted and becomes the
            // reference, and 117 is then 97 after it.
            EXPECT_EQ(limiter.processThisFrame(stamped(c.stamps[i])), c.accepted[i]) << c.what << " #" << i;
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(FrameRateLimiter, ReinitRestartsAndUseWithoutInitIsReported)
{
    CapturingSink sink;
    FrameRateLimiter limiter;
    EXPECT_FALSE(limiter.processThisFrame(stamped(1000)));
    EXPECT_FALSE(limiter.processThisFrame(stamped(5000)));
    EXPECT_EQ(sink.count(), 2u);
    EXPECT_TRUE(sink.has("called without init!", 2));

    ASSERT_EQ(limiter.init(5.0f), RESULT_OK);
    EXPECT_TRUE(limiter.processThisFrame(stamped(1000)));
    ASSERT_EQ(limiter.init(5.0f), RESULT_OK);
    EXPECT_EQ(limiter.getLastAccepted(), 0u);
    // Re-init moved the reference back to 0, so 300 is accepted: it is 300 >= 194 after 0, even
    // though it is earlier than the 1000 accepted before.
    EXPECT_TRUE(limiter.processThisFrame(stamped(300)));
}

} // namespace
} // namespace halvern_sdk::test
