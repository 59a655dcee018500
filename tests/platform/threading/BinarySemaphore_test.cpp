/*
 * Tests a semaphore whose count never exceeds one. Extra releases are lost, a timed acquire either
 * gives up or wakes when another thread releases, and waitForBoth takes both signals or leaves
 * both untouched.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/threading/BinarySemaphore.h"

using namespace std::chrono_literals;
using halvern_sdk::platform::BinarySemaphore;

TEST(BinarySemaphore, ReleaseBeyondMaximumCountsOnce)
{
    BinarySemaphore s;
    EXPECT_FALSE(s.tryAcquire());
    s.release();
    s.release();
    EXPECT_TRUE(s.tryAcquire());
    EXPECT_FALSE(s.tryAcquire());
}

TEST(BinarySemaphore, TimedWaitGivesUpAndWakesOnRelease)
{
    BinarySemaphore s;
    EXPECT_FALSE(s.tryAcquireFor(5ms));
    std::thread t([&] { s.release(); });
    EXPECT_TRUE(s.tryAcquireFor(5s));
    t.join();
}

TEST(BinarySemaphore, WaitForBothTakesBothOrNeither)
{
    BinarySemaphore a, b;
    a.release();
    EXPECT_FALSE(halvern_sdk::platform::waitForBoth(a, b, 5ms));
    EXPECT_TRUE(a.tryAcquire()) << "a lone signal must survive a failed wait for both";
    a.release();
    std::thread t([&] { b.release(); });
    // b is released from another thread during the wait, so this succeeds and consumes both
    // signals, leaving nothing to acquire afterwards.
    EXPECT_TRUE(halvern_sdk::platform::waitForBoth(a, b, 5s));
    t.join();
    EXPECT_FALSE(a.tryAcquire());
    EXPECT_FALSE(b.tryAcquire());
}
