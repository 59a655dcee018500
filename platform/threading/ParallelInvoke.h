#pragma once
// Runs a few independent jobs side by side on oneTBB's workers and returns
// when all have ended (the engine's two-camera steps).
//
// oneTBB is not built for the thread sanitizer, so the order its task
// hand-off creates (the caller's writes before a job, a job's writes before
// the return) is invisible to it, and every such hand-off would look like a
// race. Under the sanitizer the hand-off is announced explicitly, with a
// token into the jobs and one out of them, so that a real race between two
// jobs, or between a job and code outside the call, is still reported. The
// token into the jobs is one address for every call, because a worker cannot
// read a token of the caller's before it has acquired it; it orders every
// caller's earlier writes before every later job, which hides only races
// between a job and another call's caller.

#include <tbb/parallel_invoke.h>

#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace halvern_sdk::platform {

#if defined(__SANITIZE_THREAD__)
namespace detail {

inline char handOffIntoJobs;

template <typename Job>
struct AnnouncedJob {
    Job& job;
    void* outOf;
    // Kept out of oneTBB's task wrapper, so that a race inside a job is
    // reported in a frame of its own and not in the wrapper's, whose first
    // read of the job is the one suppressed.
    __attribute__((noinline)) void operator()() const
    {
        __tsan_acquire(&handOffIntoJobs);
        job();
        __tsan_release(outOf);
    }
};

} // namespace detail
#endif

template <typename... Jobs>
void parallelInvoke(Jobs&&... jobs)
{
#if defined(__SANITIZE_THREAD__)
    char outOf = 0;
    // Everything the workers read, the wrappers included, is written before
    // the token is released.
    std::tuple<detail::AnnouncedJob<std::remove_reference_t<Jobs>>...> announced{
        detail::AnnouncedJob<std::remove_reference_t<Jobs>>{jobs, &outOf}...};
    __tsan_release(&detail::handOffIntoJobs);
    std::apply([](const auto&... job) { tbb::parallel_invoke(job...); }, announced);
    __tsan_acquire(&outOf);
#else
    tbb::parallel_invoke(std::forward<Jobs>(jobs)...);
#endif
}

} // namespace halvern_sdk::platform
