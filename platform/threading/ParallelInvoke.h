#pragma once
// Runs a few independent jobs side by side on oneTBB's workers and returns
// when all have ended (the engine's two-camera steps).
//
// oneTBB is not built for the thread sanitizer, so the order its task
// hand-off creates (the caller's writes before a job, a job's writes before
// the return) is invisible to it, and every such hand-off would look like a
// race. Under the sanitizer the hand-off is announced explicitly, with one
// token into the jobs and one out of them, so that a real race between two
// jobs, or between a job and code outside the call, is still reported.

#include <tbb/parallel_invoke.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace halvern_sdk::platform {

template <typename... Jobs>
void parallelInvoke(Jobs&&... jobs)
{
#if defined(__SANITIZE_THREAD__)
    char into = 0;
    char outOf = 0;
    __tsan_release(&into);
    tbb::parallel_invoke([&] {
        __tsan_acquire(&into);
        jobs();
        __tsan_release(&outOf);
    }...);
    __tsan_acquire(&outOf);
#else
    tbb::parallel_invoke(std::forward<Jobs>(jobs)...);
#endif
}

} // namespace halvern_sdk::platform
