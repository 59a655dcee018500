#pragma once
// The process-wide work-stealing pool that runs the matcher's per-template
// jobs. Every worker has a queue of its own (served oldest first), tasks from
// outside land in a global queue, and an idle worker steals the newest task of
// another worker before it sleeps on a bounded counting semaphore.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::zarun {

// A type-erased, move-only callable without arguments.
class FunctionWrapper {
public:
    FunctionWrapper() = default;

    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionWrapper>>>
    FunctionWrapper(F&& f) // NOLINT: implicit on purpose, like std::function
        : m_impl(std::make_unique<ImplType<std::decay_t<F>>>(std::forward<F>(f)))
    {
    }

    FunctionWrapper(FunctionWrapper&& other) noexcept = default;
    FunctionWrapper& operator=(FunctionWrapper&& other) noexcept = default;
    FunctionWrapper(const FunctionWrapper&) = delete;
    FunctionWrapper& operator=(const FunctionWrapper&) = delete;

    void operator()() { m_impl->call(); }
    explicit operator bool() const { return static_cast<bool>(m_impl); }

private:
    struct ImplBase {
        virtual void call() = 0;
        virtual ~ImplBase() = default;
    };
    template <typename F>
    struct ImplType : ImplBase {
        explicit ImplType(F&& f) : m_f(std::move(f)) {}
        void call() override { m_f(); }
        F m_f;
    };

    std::unique_ptr<ImplBase> m_impl;
};

// A locked double-ended queue of tasks.
class ThreadSafeQueue {
public:
    void push(FunctionWrapper task);
    // The oldest task.
    bool tryPop(FunctionWrapper& task);
    // The newest task.
    bool trySteal(FunctionWrapper& task);
    bool empty() const;

private:
    mutable std::mutex m_mutex;
    std::deque<std::shared_ptr<FunctionWrapper>> m_queue;
};

// A counting semaphore whose count never rises above its maximum: a release
// at the maximum changes nothing.
class BoundedSemaphore {
public:
    BoundedSemaphore(uint32_t initial, uint32_t maximum);
    // Raises the count by `count`, clamped to the maximum.
    void release(uint32_t count = 1);
    void acquire();
    uint32_t count() const;
    uint32_t maximum() const { return m_maximum; }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    uint32_t m_count;
    const uint32_t m_maximum;
};

class ThreadPool {
public:
    // max(2, hardware threads) workers.
    ThreadPool();
    // max(2, threadCount) workers: pools of a chosen size for tests and
    // benchmarks; the engine uses instance().
    explicit ThreadPool(uint32_t threadCount);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The pool of the process, made on first use, destroyed at exit.
    static ThreadPool& instance();

    template <typename F>
    std::future<RESULT> submit(F f)
    {
        std::packaged_task<RESULT()> task(std::move(f));
        std::future<RESULT> result = task.get_future();
        enqueue(FunctionWrapper(std::move(task)));
        return result;
    }

    uint32_t threadCount() const { return m_threadCount; }
    // True once destruction has begun.
    bool stopping() const { return m_done.load(); }
    const BoundedSemaphore& wakeSemaphore() const { return *m_wakeSemaphore; }

private:
    class Joiner {
    public:
        explicit Joiner(std::vector<std::thread>& threads) : m_threads(threads) {}
        ~Joiner();

    private:
        std::vector<std::thread>& m_threads;
    };

    void start(uint32_t threadCount);
    void enqueue(FunctionWrapper task);
    void workerThread(uint32_t index);
    // One round of a worker's loop: run one task, or sleep once.
    void runPendingTask();
    bool stealTask(FunctionWrapper& task);

    // Declared so that the workers are joined (by the destructor, or by the
    // joiner when construction fails) before the queues and the semaphore
    // they use go away.
    std::atomic<bool> m_done{false};
    uint32_t m_threadCount = 0;
    uint32_t m_wakeCount = 0;
    std::unique_ptr<BoundedSemaphore> m_wakeSemaphore;
    ThreadSafeQueue m_globalQueue;
    std::vector<std::unique_ptr<ThreadSafeQueue>> m_queues;
    std::vector<std::thread> m_threads;
    Joiner m_joiner{m_threads};
};

} // namespace halvern_sdk::zarun
