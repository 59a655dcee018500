#pragma once
// Stands in for the Win32 semaphore the engine uses as a signal: initial count
// 0, maximum 1, a release beyond the maximum changes nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvern_sdk::platform {

class BinarySemaphore {
public:
    BinarySemaphore() = default;
    BinarySemaphore(const BinarySemaphore&) = delete;
    BinarySemaphore& operator=(const BinarySemaphore&) = delete;

    void release();
    void acquire();
    // Returns false when the time ran out without a release.
    bool tryAcquireFor(std::chrono::milliseconds timeout);
    bool tryAcquire();

private:
    friend bool waitForBoth(BinarySemaphore&, BinarySemaphore&, std::chrono::milliseconds);
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled = false;
};

// "Wait for all" over two semaphores: takes both at once or neither, so a
// consumer never holds one signal while it waits for the other.
bool waitForBoth(BinarySemaphore& a, BinarySemaphore& b, std::chrono::milliseconds timeout);

} // namespace halvern_sdk::platform
