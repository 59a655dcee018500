/*
 * Runs submitted jobs on a fixed set of worker threads. A job enqueued from one of this pool's own
 * workers goes to that worker's queue; any other caller's job goes to the global queue. Each
 * enqueue raises a bounded semaphore by one. An idle worker tries its own queue (oldest first),
 * then the global queue, then steals the newest task of the other workers, and only then sleeps on
 * the semaphore. Shutdown sets a flag and raises the semaphore so that every sleeper wakes, sees
 * the flag and leaves its loop.
 */
#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"

#include <algorithm>
#include <exception>
#include <string>

namespace halvern_sdk::zarun {

namespace {

// The worker identity of the current thread: the pool it serves (null on
// threads that are not workers), its index and its own queue.
thread_local const ThreadPool* tlsPool = nullptr;
thread_local uint32_t tlsIndex = 0;
thread_local ThreadSafeQueue* tlsQueue = nullptr;

} // namespace

void ThreadSafeQueue::push(FunctionWrapper task)
{
    // Boxing the task lets the deque hold a pointer. The callable is moved out after the lock is
    // released, so its move never runs under the mutex.
    auto shared = std::make_shared<FunctionWrapper>(std::move(task));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(std::move(shared));
}

bool ThreadSafeQueue::tryPop(FunctionWrapper& task)
{
    std::shared_ptr<FunctionWrapper> front;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) return false;
        front = std::move(m_queue.front());
        m_queue.pop_front();
    }
    task = std::move(*front);
    return true;
}

bool ThreadSafeQueue::trySteal(FunctionWrapper& task)
{
    std::shared_ptr<FunctionWrapper> back;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queue.empty()) return false;
        // Stealing takes the back, the end the owner does not pop, so an owner and a thief only
        // compete for the same entry when one task is left.
        back = std::move(m_queue.back());
        m_queue.pop_back();
    }
    task = std::move(*back);
    return true;
}

bool ThreadSafeQueue::empty() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.empty();
}

// An initial count above the maximum is cut to the maximum.
BoundedSemaphore::BoundedSemaphore(uint32_t initial, uint32_t maximum)
    : m_count(std::min(initial, maximum)), m_maximum(maximum)
{
}

void BoundedSemaphore::release(uint32_t count)
{
    uint32_t added = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The sum is formed in 64 bits so that a large count cannot wrap. Example: count 3,
        // maximum 4, release(4) gives raised 7, clamped 4, added 1, so only one sleeper is woken.
        // At the maximum added is 0 and nobody is woken.
        const uint64_t raised = static_cast<uint64_t>(m_count) + count;
        const uint32_t clamped = static_cast<uint32_t>(std::min<uint64_t>(raised, m_maximum));
        added = clamped - m_count;
        m_count = clamped;
    }
    // Wake only as many sleepers as there are new counts: waking every
    // worker for each single submission costs more than small jobs take.
    if (added == 1) {
        m_cv.notify_one();
    } else if (added > 1) {
        m_cv.notify_all();
    }
}

void BoundedSemaphore::acquire()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate guards against spurious wake-ups; each acquire consumes exactly one count.
    m_cv.wait(lock, [this] { return m_count > 0; });
    --m_count;
}

uint32_t BoundedSemaphore::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

ThreadPool::Joiner::~Joiner()
{
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
}

// hardware_concurrency may return 0; start then raises it to the minimum of two workers.
ThreadPool::ThreadPool() { start(std::thread::hardware_concurrency()); }

ThreadPool::ThreadPool(uint32_t threadCount) { start(threadCount); }

void ThreadPool::start(uint32_t threadCount)
{
    m_threadCount = std::max<uint32_t>(2, threadCount);
    m_wakeCount = m_threadCount;
    // The count starts at 1, so the first worker to wait passes through at once. The maximum
    // equals the worker count, so a release of m_wakeCount can free every worker.
    m_wakeSemaphore = std::make_unique<BoundedSemaphore>(1, m_threadCount);
    try {
        for (uint32_t i = 0; i < m_threadCount; ++i) {
            // All queues exist before any thread starts, because a worker reads m_queues[index] as
            // soon as it runs.
            m_queues.push_back(std::make_unique<ThreadSafeQueue>());
        }
        for (uint32_t i = 0; i < m_threadCount; ++i) {
            m_threads.emplace_back(&ThreadPool::workerThread, this, i);
        }
    } catch (...) {
        // The workers already started must see the flag and leave their wait
        // before the joiner joins them.
        m_done = true;
        // A throw here leaves the constructor; the already-built m_joiner member is then destroyed
        // and joins the started threads.
        m_wakeSemaphore->release(m_wakeCount);
        throw;
    }
}

ThreadPool::~ThreadPool()
{
    m_done = true;
    // Raising by the worker count lets each sleeping worker take one count, return from acquire
    // and see m_done on its next loop check.
    m_wakeSemaphore->release(m_wakeCount);
    for (std::thread& thread : m_threads) {
        if (thread.joinable()) thread.join();
    }
    // The queues go with the members; tasks still queued then break their
    // promises.
}

ThreadPool& ThreadPool::instance()
{
    // A function-local static is built once, even under concurrent first calls, and destroyed at
    // normal exit.
    static ThreadPool pool;
    return pool;
}

void ThreadPool::enqueue(FunctionWrapper task)
{
    // Only this pool's workers use their own queue. Threads of another pool, or non-workers, fall
    // through to the global queue.
    if (tlsPool == this && tlsQueue != nullptr) {
        tlsQueue->push(std::move(task));
    } else {
        m_globalQueue.push(std::move(task));
    }
    // If the count is already at its maximum this wakes nobody, but then no worker can sleep until
    // the count drains, so the task is still found.
    m_wakeSemaphore->release(1);
}

void ThreadPool::workerThread(uint32_t index)
{
    try {
        tlsPool = this;
        tlsIndex = index;
        tlsQueue = m_queues[index].get();
        // A worker whose task throws leaves this loop for good; it reports the error and no longer
        // serves any queue.
        while (!m_done) {
            runPendingTask();
        }
    } catch (const std::exception& e) {
        ZARUN_REPORT_ERROR(std::string("Thread pool worker failed: ") + e.what());
    } catch (...) {
        ZARUN_REPORT_ERROR("Thread pool worker failed with an unknown exception");
    }
    // Clearing the identity keeps later code on this thread from pushing into a queue of a pool it
    // no longer serves.
    tlsPool = nullptr;
    tlsQueue = nullptr;
    tlsIndex = 0;
}

void ThreadPool::runPendingTask()
{
    FunctionWrapper task;
    ThreadSafeQueue* own = (tlsPool == this) ? tlsQueue : nullptr;
    // Order matters: own work first keeps a worker's subtasks local, the global queue serves
    // outside callers, and stealing comes last.
    if ((own != nullptr && own->tryPop(task)) || m_globalQueue.tryPop(task) || stealTask(task)) {
        task();
        return;
    }
    // Returns after one wait without running anything; the caller's loop re-checks m_done before
    // trying the queues again.
    m_wakeSemaphore->acquire();
}

bool ThreadPool::stealTask(FunctionWrapper& task)
{
    const size_t queueCount = m_queues.size();
    if (queueCount == 0) return false;
    const uint32_t index = (tlsPool == this) ? tlsIndex : 0;
    for (size_t i = 0; i < queueCount; ++i) {
        // Victims start after the worker's own index and wrap, ending with its own queue. Example:
        // 4 queues, index 2 gives 3, 0, 1, 2.
        const size_t victim = (index + 1 + i) % queueCount;
        if (m_queues[victim]->trySteal(task)) return true;
    }
    return false;
}

} // namespace halvern_sdk::zarun
