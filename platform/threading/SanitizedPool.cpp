// The threads that run the parallel helpers' jobs under the thread sanitizer
// (see ParallelInvoke.h); nothing of it exists in any other build.
#include "platform/threading/ParallelInvoke.h"
#include "platform/threading/SanitizedOpenCvLoops.h"

#if defined(__SANITIZE_THREAD__)

#include <opencv2/core/parallel/parallel_backend.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halvern_sdk::platform::detail {

namespace {

// The first exception the jobs of one call threw, in time.
class FirstError {
public:
    void run(const AnyJob& job) noexcept
    {
        try {
            job();
        } catch (...) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_error) m_error = std::current_exception();
        }
    }
    // Called once every job has ended.
    void rethrow() const
    {
        if (m_error) std::rethrow_exception(m_error);
    }

private:
    std::mutex m_mutex;
    std::exception_ptr m_error;
};

struct Task {
    const AnyJob* job = nullptr;
    FirstError* error = nullptr;
    enum class State { Queued, Running, Done } state = State::Queued;
};

// A few threads that take the jobs a caller offers. A task's state and the
// queue change only under the one mutex, so a task is run exactly once, by a
// worker or by its caller, and the caller's frame that holds it is left only
// once it is done. Starting threads per call would cost the sanitizer
// milliseconds each time.
class Pool {
public:
    Pool()
    {
        const int count = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
        try {
            for (int i = 0; i < count; ++i) m_workers.emplace_back([this] { work(); });
        } catch (...) {
            // Fewer workers: the callers run what none takes.
        }
    }

    ~Pool()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        for (std::thread& worker : m_workers) worker.join();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void run(const AnyJob* const* jobs, size_t count)
    {
        FirstError error;
        std::vector<Task> tasks(count > 1 ? count - 1 : 0);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < tasks.size(); ++i) {
                tasks[i].job = jobs[i + 1];
                tasks[i].error = &error;
                m_queue.push_back(&tasks[i]);
            }
        }
        m_wake.notify_all();
        if (count > 0) error.run(*jobs[0]);

        std::unique_lock<std::mutex> lock(m_mutex);
        for (Task& task : tasks) {
            if (task.state != Task::State::Queued) continue;
            m_queue.erase(std::find(m_queue.begin(), m_queue.end(), &task));
            task.state = Task::State::Running;
            lock.unlock();
            error.run(*task.job);
            lock.lock();
            task.state = Task::State::Done;
        }
        m_done.wait(lock, [&] {
            return std::all_of(tasks.begin(), tasks.end(),
                               [](const Task& t) { return t.state == Task::State::Done; });
        });
        lock.unlock();
        error.rethrow();
    }

private:
    void work() noexcept
    {
        try {
            std::unique_lock<std::mutex> lock(m_mutex);
            for (;;) {
                m_wake.wait(lock, [&] { return m_stopping || !m_queue.empty(); });
                if (m_queue.empty()) return;
                Task* const task = m_queue.front();
                m_queue.pop_front();
                task->state = Task::State::Running;
                lock.unlock();
                task->error->run(*task->job);
                lock.lock();
                task->state = Task::State::Done;
                m_done.notify_all();
            }
        } catch (...) {
            // Only the mutex could throw here; the callers then run what is
            // left in the queue themselves.
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::deque<Task*> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

// Set once the pool has been destroyed at the process's end: a caller still
// running then (a detached thread) runs its jobs itself.
std::atomic<bool> g_poolGone{false};

struct PoolHolder {
    Pool pool;
    ~PoolHolder() { g_poolGone = true; }
};

Pool* pool()
{
    static PoolHolder holder;
    return g_poolGone ? nullptr : &holder.pool;
}

} // namespace

void runSideBySide(const AnyJob* const* jobs, size_t count)
{
    if (Pool* const workers = pool()) {
        workers->run(jobs, count);
        return;
    }
    FirstError error;
    for (size_t i = 0; i < count; ++i) error.run(*jobs[i]);
    error.rethrow();
}

} // namespace halvern_sdk::platform::detail

namespace halvern_sdk::platform {

namespace {

// OpenCV's loops on the pool: the stripes OpenCV asks for, split as the
// helpers' own loops are (parallelFor). A loop started inside another runs
// its parts the same way (OpenCV itself runs most nested loops in turn before
// they get here).
class SanitizedOpenCvBackend final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override
    {
        if (tasks <= 0) return;
        if (m_threads.load() <= 1) {
            body(0, tasks, data);
            return;
        }
        parallelFor(0, tasks, [body, data](int begin, int end) { body(begin, end, data); });
    }
    // OpenCV keeps per-thread data by its own thread ids; this index is only
    // what cv::getThreadNum() answers.
    int getThreadNum() const override { return 0; }
    int getNumThreads() const override { return m_threads.load(); }
    int setNumThreads(int threads) override { return m_threads.exchange(threads <= 0 ? 1 : threads); }
    const char* getName() const override { return "sanitized"; }

private:
    std::atomic<int> m_threads{4};
};

} // namespace

void runOpenCvLoopsWhereTheSanitizerSees()
{
    cv::parallel::setParallelForBackend(std::make_shared<SanitizedOpenCvBackend>());
}

} // namespace halvern_sdk::platform

#endif
