// Under the thread sanitizer (scripts/tsan.sh) these cases also show that the
// hand-off into and out of the work is seen: the caller writes before the work
// and reads what the work wrote, with no lock of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "platform/threading/ParallelInvoke.h"
#include "tests/support/TestSink.h"

using halvern_sdk::platform::parallelFor;
using halvern_sdk::platform::parallelForOnOpenCV;
using halvern_sdk::platform::parallelInvoke;

TEST(ParallelFor, EveryIndexOnceInPartsInsideTheRange)
{
    struct Case {
        int first, last;
    };
    for (const Case c : {Case{0, 0}, Case{5, 3}, Case{0, 1}, Case{0, 2}, Case{-7, 480}, Case{3, 1000}}) {
        const int size = c.last > c.first ? c.last - c.first : 0;
        std::vector<int> seen(static_cast<size_t>(size), 0);
        std::atomic<bool> outside{false};
        parallelFor(c.first, c.last, [&](int begin, int end) {
            if (begin < c.first || end > c.last || begin >= end) outside = true;
            for (int i = begin; i < end; ++i) ++seen[static_cast<size_t>(i - c.first)];
        });
        const std::string at = std::to_string(c.first) + ".." + std::to_string(c.last);
        EXPECT_FALSE(outside) << at;
        for (int i = 0; i < size; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << at << " index " << i;
    }
}

TEST(ParallelFor, LoopsInsideJobsSeeTheCallersDataAndHandTheirsBack)
{
    std::vector<int> input(512), left(512, 0), right(512, 0);
    for (int i = 0; i < 512; ++i) input[static_cast<size_t>(i)] = i;
    const auto twice = [&](std::vector<int>& out) {
        parallelFor(0, 512, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) out[static_cast<size_t>(i)] = 2 * input[static_cast<size_t>(i)];
        });
    };
    parallelInvoke([&] { twice(left); }, [&] { twice(right); });
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(left[static_cast<size_t>(i)], 2 * i);
        EXPECT_EQ(right[static_cast<size_t>(i)], 2 * i);
    }
}

TEST(ParallelFor, AThrownErrorReachesTheCaller)
{
    EXPECT_THROW(parallelFor(0, 100,
                             [](int begin, int end) {
                                 for (int i = begin; i < end; ++i)
                                     if (i == 42) throw std::runtime_error("part failed");
                             }),
                 std::runtime_error);
    EXPECT_THROW(parallelInvoke([] {}, [] { throw std::runtime_error("job failed"); }), std::runtime_error);
    // The pool is usable after a failure.
    int a = 0, b = 0;
    parallelInvoke([&] { a = 1; }, [&] { b = 2; });
    EXPECT_EQ(a + b, 3);
}

// The work's threads are the call's: no job or part is still running when the
// call returns, nor when it passes an error on (a job still running then would
// write into the caller's frame after it has gone).
TEST(ParallelInvoke, NoWorkIsStillRunningWhenTheCallReturnsOrThrows)
{
    std::atomic<int> running{0};
    const auto slowly = [&] {
        ++running;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --running;
    };
    parallelInvoke(slowly, slowly, slowly);
    EXPECT_EQ(running.load(), 0);
    EXPECT_THROW(parallelInvoke([] { throw std::runtime_error("first job failed"); }, slowly, slowly),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
    EXPECT_THROW(parallelFor(0, 16,
                             [&](int begin, int end) {
                                 if (begin == 0) throw std::runtime_error("first part failed");
                                 for (int i = begin; i < end; ++i) slowly();
                             }),
                 std::runtime_error);
    EXPECT_EQ(running.load(), 0);
}

// OpenCV's loop runs its parts on oneTBB's workers as well (with more than
// one thread, as the engine runs it); the same hand-off both ways, from the
// caller and from inside paired jobs, and its errors.
TEST(ParallelForOnOpenCV, CoversTheRangeSeesTheCallersDataAndHandsItsBack)
{
    halvern_sdk::test::CapturingSink sink;
    const int threads = cv::getNumThreads();
    cv::setNumThreads(4);
    for (const int size : {0, 1, 2, 7, 480}) {
        std::vector<int> input(static_cast<size_t>(size)), out(static_cast<size_t>(size), 0);
        for (int i = 0; i < size; ++i) input[static_cast<size_t>(i)] = i;
        std::atomic<bool> outside{false};
        parallelForOnOpenCV(0, size, [&](int begin, int end) {
            if (begin < 0 || end > size || begin >= end) outside = true;
            for (int i = begin; i < end; ++i) out[static_cast<size_t>(i)] += 2 * input[static_cast<size_t>(i)] + 1;
        });
        EXPECT_FALSE(outside) << size;
        for (int i = 0; i < size; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], 2 * i + 1) << size << " index " << i;
    }

    std::vector<int> input(512), left(512, 0), right(512, 0);
    for (int i = 0; i < 512; ++i) input[static_cast<size_t>(i)] = i;
    const auto twice = [&](std::vector<int>& out) {
        parallelForOnOpenCV(0, 512, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) out[static_cast<size_t>(i)] = 2 * input[static_cast<size_t>(i)];
        });
    };
    parallelInvoke([&] { twice(left); }, [&] { twice(right); });
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(left[static_cast<size_t>(i)], 2 * i);
        EXPECT_EQ(right[static_cast<size_t>(i)], 2 * i);
    }

    EXPECT_ANY_THROW(parallelForOnOpenCV(0, 100, [](int begin, int end) {
        for (int i = begin; i < end; ++i)
            if (i == 42) throw std::runtime_error("part failed");
    }));
    cv::setNumThreads(threads);
}
