/*
 * Exercises ThreadPool, its BoundedSemaphore wake counter and the move-only FunctionWrapper task
 * holder. Tasks go in through submit and come back as std::future<RESULT>, so both results and
 * thrown exceptions reach the caller through get. The pool tests cover the worker floor, once-only
 * execution under load, tasks submitted from inside tasks or from several threads at once, and
 * destruction dropping queued work with broken promises. The semaphore tests pin down clamping at
 * the maximum and that no single release is lost; the wrapper tests pin down move semantics and
 * one-shot packaged tasks.
 */
#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::zarun {
namespace {

TEST(ThreadPool, HasAtLeastTwoWorkers)
{
    test::CapturingSink sink;
    // A request for one worker is raised to two; four is kept as asked.
    ThreadPool one(1);
    EXPECT_EQ(one.threadCount(), 2u);
    ThreadPool four(4);
    EXPECT_EQ(four.threadCount(), 4u);
    // instance() hands out one shared pool: both calls give the same address.
    EXPECT_GE(ThreadPool::instance().threadCount(), 2u);
    EXPECT_EQ(&ThreadPool::instance(), &ThreadPool::instance());
}

TEST(ThreadPool, EveryTaskRunsExactlyOnce)
{
    test::CapturingSink sink;
    ThreadPool pool(4);
    constexpr int kTasks = 1000;
    // One atomic counter per task index, so a task run twice or never shows up in the per-index
    // check below.
    std::vector<std::atomic<int>> runs(kTasks);
    std::vector<std::future<RESULT>> futures;
    for (int i = 0; i < kTasks; ++i) {
        futures.push_back(pool.submit([&runs, i] {
            runs[i].fetch_add(1);
            return RESULT_OK;
        }));
        // The wake semaphore's count is checked after every submit: it must stay within the worker
        // count however many tasks pile up.
        EXPECT_LE(pool.wakeSemaphore().count(), pool.threadCount());
    }
    // Every future is drained before the counters are read, so all 1000 tasks have finished by
    // then.
    for (auto& f : futures) EXPECT_EQ(f.get(), RESULT_OK);
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(runs[i].load(), 1) << "task " << i;
    EXPECT_LE(pool.wakeSemaphore().count(), pool.threadCount());
}

TEST(ThreadPool, ThrowingTaskStoresItsExceptionAndTheWorkerGoesOn)
{
    test::CapturingSink sink;
    ThreadPool pool(2);
    // The exception leaves the task body through its future instead of ending the worker thread.
    auto failing = pool.submit([]() -> RESULT { throw std::runtime_error("job failed"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    std::vector<std::future<RESULT>> after;
    // Ten more tasks on the same two workers show the pool still runs work after the throw.
    for (int i = 0; i < 10; ++i) after.push_back(pool.submit([] { return RESULT_FAILURE; }));
    for (auto& f : after) EXPECT_EQ(f.get(), RESULT_FAILURE);
    // No log entry is written for the thrown exception; it only reaches whoever calls get.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ThreadPool, TasksSubmittedFromTasksRun)
{
    test::CapturingSink sink;
    ThreadPool pool(3);
    std::atomic<int> inner{0};
    // Outer tasks run on several workers at once and all push into nested, so the vector needs a
    // lock.
    std::mutex nestedMutex;
    std::vector<std::future<RESULT>> nested;
    std::vector<std::future<RESULT>> outer;
    for (int i = 0; i < 20; ++i) {
        outer.push_back(pool.submit([&] {
            // These land on the submitting worker's own queue.
            for (int j = 0; j < 5; ++j) {
                auto f = pool.submit([&inner] {
                    inner.fetch_add(1);
                    return RESULT_OK;
                });
                std::lock_guard<std::mutex> lock(nestedMutex);
                nested.push_back(std::move(f));
            }
            return RESULT_OK;
        }));
    }
    // Waiting for every outer future first means all nested futures are in the vector before it is
    // read without the lock.
    for (auto& f : outer) EXPECT_EQ(f.get(), RESULT_OK);
    for (auto& f : nested) EXPECT_EQ(f.get(), RESULT_OK);
    // 20 outer tasks times 5 nested submits give 100 increments.
    EXPECT_EQ(inner.load(), 100);
}

TEST(ThreadPool, DestructionBreaksThePromisesOfQueuedTasks)
{
    test::CapturingSink sink;
    std::vector<std::future<RESULT>> queued;
    // Two spinning tasks, one per worker, so no queued task can start while they run.
    std::future<RESULT> running[2];
    std::atomic<int> ranQueued{0};
    {
        ThreadPool pool(2);
        std::latch bothRunning(2);
        for (auto& r : running) {
            // Each keeps a worker busy until the pool is being destroyed.
            r = pool.submit([&pool, &bothRunning] {
                // Marks this worker as occupied; the main thread waits for both before queuing
                // more.
                bothRunning.count_down();
                while (!pool.stopping()) std::this_thread::yield();
                return RESULT_OK;
            });
        }
        // Only once both workers are stuck in their loops are the five tasks queued, so none can
        // be picked up before the pool starts stopping.
        bothRunning.wait();
        for (int i = 0; i < 5; ++i) {
            queued.push_back(pool.submit([&ranQueued] {
                ranQueued.fetch_add(1);
                return RESULT_OK;
            }));
        }
    }
    // Leaving the block destroyed the pool: stopping() turned true, the spinners returned
    // normally, and their results still arrived.
    for (auto& r : running) EXPECT_EQ(r.get(), RESULT_OK);
    EXPECT_EQ(ranQueued.load(), 0);
    // The five queued tasks were dropped unrun, so their promises were never met and get throws
    // broken_promise.
    for (auto& f : queued) {
        try {
            f.get();
            ADD_FAILURE() << "a queued task ran";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
}

TEST(ThreadPool, ConcurrentSubmittersAreAllServed)
{
    test::CapturingSink sink;
    ThreadPool pool(4);
    std::atomic<int> total{0};
    std::vector<std::thread> submitters;
    for (int s = 0; s < 4; ++s) {
        // Four threads submit 200 tasks each at the same time, each waiting on its own futures
        // before being joined.
        submitters.emplace_back([&] {
            std::vector<std::future<RESULT>> futures;
            for (int i = 0; i < 200; ++i) {
                futures.push_back(pool.submit([&total] {
                    total.fetch_add(1);
                    return RESULT_OK;
                }));
            }
            for (auto& f : futures) f.get();
        });
    }
    for (auto& t : submitters) t.join();
    // 4 submitters times 200 tasks.
    EXPECT_EQ(total.load(), 800);
}

TEST(BoundedSemaphore, ReleaseBeyondTheMaximumChangesNothing)
{
    // Starts at 1 with a maximum of 4; a release of 10 stops at the maximum.
    BoundedSemaphore semaphore(1, 4);
    semaphore.release(10);
    EXPECT_EQ(semaphore.count(), 4u);
    semaphore.acquire();
    EXPECT_EQ(semaphore.count(), 3u);
    // An initial count above the maximum is clamped down to it as well.
    BoundedSemaphore clamped(9, 2);
    EXPECT_EQ(clamped.count(), 2u);
}

TEST(BoundedSemaphore, EverySingleReleaseLetsOneSleeperThrough)
{
    // Releases wake one sleeper each: none may be lost, or a worker would
    // sleep on beside queued work.
    BoundedSemaphore semaphore(0, 4);
    // The latch only ensures all four threads are running; a release that comes before a sleeper
    // reaches acquire is held in the count for it.
    std::latch started(4);
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 4; ++i) {
        sleepers.emplace_back([&] {
            started.count_down();
            semaphore.acquire();
        });
    }
    started.wait();
    // Four single releases for four sleepers: the joins hang if any release is lost, and the final
    // count of 0 shows none was left over.
    for (int i = 0; i < 4; ++i) semaphore.release(1);
    for (std::thread& t : sleepers) t.join();
    EXPECT_EQ(semaphore.count(), 0u);
}

TEST(FunctionWrapper, MovesTakeTheTaskOver)
{
    int calls = 0;
    FunctionWrapper a([&calls] { ++calls; });
    // Move construction leaves the source empty, which converts to false.
    FunctionWrapper b(std::move(a));
    EXPECT_FALSE(static_cast<bool>(a));
    b();
    // A default-constructed wrapper takes a task by move assignment; the one lambda ends up called
    // twice, through b and then c.
    FunctionWrapper c;
    c = std::move(b);
    c();
    EXPECT_EQ(calls, 2);

    std::packaged_task<RESULT()> task([] { return RESULT_OK; });
    auto future = task.get_future();
    // The wrapper holds the move-only packaged_task, which std::function cannot.
    FunctionWrapper wrapped(std::move(task));
    wrapped();
    EXPECT_EQ(future.get(), RESULT_OK);
    try {
        // Calling again runs the packaged task a second time, whose promise is already set, and
        // that error comes out of the wrapper.
        wrapped();
        ADD_FAILURE() << "a second call must fail";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::promise_already_satisfied);
    }
}

} // namespace
} // namespace halvern_sdk::zarun
