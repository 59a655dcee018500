/*
 * A one-slot signal built on a mutex, a condition variable and one flag: release sets the flag,
 * and each acquire form waits for it and then clears it, so several releases before an acquire
 * count as one. waitForBoth reads and clears the private flags of two semaphores together, under
 * both their mutexes.
 */
#include "platform/threading/BinarySemaphore.h"

#include <thread>

namespace halvern_sdk::platform {

void BinarySemaphore::release()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
    }
    // Only threads waiting in acquire or tryAcquireFor are woken here; waitForBoth sees the flag
    // at its next poll.
    m_cond.notify_all();
}

void BinarySemaphore::acquire()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
}

bool BinarySemaphore::tryAcquireFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // At the timeout, wait_for returns the predicate's own value, so a release that lands just
    // then still counts as taken.
    if (!m_cond.wait_for(lock, timeout, [this] { return m_signalled; })) return false;
    m_signalled = false;
    return true;
}

bool BinarySemaphore::tryAcquire()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_signalled) return false;
    m_signalled = false;
    return true;
}

bool waitForBoth(BinarySemaphore& a, BinarySemaphore& b, std::chrono::milliseconds timeout)
{
    if (&a == &b) return a.tryAcquireFor(timeout);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Poll both under their locks in a fixed order; the signals are rare
    // (one per frame) so a short sleep between looks costs nothing.
    BinarySemaphore* first = &a < &b ? &a : &b;
    BinarySemaphore* second = &a < &b ? &b : &a;
    for (;;) {
        {
            std::scoped_lock lock(first->m_mutex, second->m_mutex);
            if (first->m_signalled && second->m_signalled) {
                first->m_signalled = false;
                second->m_signalled = false;
                return true;
            }
        }
        // The deadline is checked only after a look, so a zero timeout still checks both flags
        // once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

} // namespace halvern_sdk::platform
