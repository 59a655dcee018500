#pragma once
// The engine's fork-join work: a few independent jobs side by side
// (parallelInvoke, the two-camera steps), or one body over disjoint parts of a
// range of indices (parallelFor, the row and band loops). Both run on oneTBB's
// workers and return when all the work has ended; the first exception thrown
// by the work is passed on to the caller.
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
// between a job and another call's caller. All the project's parallel work
// goes through these (parallelForOnOpenCV for the loops that keep OpenCV's
// scheduling), so that all of it is seen the same way.

#include <opencv2/core/utility.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
// The sanitizer's run-time annotations (not declared by its headers).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace halvern_sdk::platform {

#if defined(__SANITIZE_THREAD__)
namespace detail {

inline char handOffIntoJobs;

// Releases the token out of the jobs when a job ends, thrown or not.
struct HandOffOut {
    void* outOf;
    ~HandOffOut() { __tsan_release(outOf); }
};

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
        const HandOffOut out{outOf};
        job();
    }
};

// oneTBB copies a loop's body wrapper and its part of the range into every
// task it splits off, on whichever thread splits it, and hands the task on
// inside oneTBB. The wrapper holds nothing but two addresses; its and the
// part's reads here are left unchecked (the copies are oneTBB's business),
// while everything the body reads and writes is checked.
template <typename Body>
struct AnnouncedPart {
    const Body* body;
    void* outOf;
    __attribute__((noinline)) void operator()(const tbb::blocked_range<int>& part) const
    {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        const Body* const called = body;
        void* const out = outOf;
        const int begin = part.begin(), end = part.end();
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
        __tsan_acquire(&handOffIntoJobs);
        const HandOffOut handOff{out};
        (*called)(begin, end);
    }
};

// The same for OpenCV's loop, which hands its parts to oneTBB's workers
// too (or to another thread of its arena when the caller cannot join it). Its
// read of the loop object's table happens inside OpenCV, unchecked.
template <typename Body>
class AnnouncedStripe final : public cv::ParallelLoopBody {
public:
    AnnouncedStripe(const Body* body, void* outOf) : m_body(body), m_outOf(outOf) {}
    __attribute__((noinline)) void operator()(const cv::Range& part) const override
    {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        const Body* const called = m_body;
        void* const out = m_outOf;
        const int begin = part.start, end = part.end;
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
        __tsan_acquire(&handOffIntoJobs);
        const HandOffOut handOff{out};
        (*called)(begin, end);
    }

private:
    const Body* m_body;
    void* m_outOf;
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
    try {
        std::apply([](const auto&... job) { tbb::parallel_invoke(job...); }, announced);
    } catch (...) {
        __tsan_acquire(&outOf);
        throw;
    }
    __tsan_acquire(&outOf);
#else
    tbb::parallel_invoke(std::forward<Jobs>(jobs)...);
#endif
}

// Calls body(begin, end) on disjoint parts [begin, end) that together cover
// [first, last), side by side.
template <typename Body>
void parallelFor(int first, int last, const Body& body)
{
    if (first >= last) return;
    const tbb::blocked_range<int> range(first, last);
#if defined(__SANITIZE_THREAD__)
    char outOf = 0;
    const detail::AnnouncedPart<Body> announced{&body, &outOf};
    __tsan_release(&detail::handOffIntoJobs);
    try {
        tbb::parallel_for(range, announced);
    } catch (...) {
        __tsan_acquire(&outOf);
        throw;
    }
    __tsan_acquire(&outOf);
#else
    tbb::parallel_for(range, [&body](const tbb::blocked_range<int>& part) { body(part.begin(), part.end()); });
#endif
}

// Calls body(begin, end) on parts of [first, last) through OpenCV's loop,
// split as `cv::parallel_for_` splits for `stripes` (-1: its default). For
// the loops that keep OpenCV's scheduling: inside another of its loops, or
// while one runs elsewhere, it runs the parts one after another. An
// exception thrown by the body is passed on as OpenCV passes it.
template <typename Body>
void parallelForOnOpenCV(int first, int last, const Body& body, double stripes = -1.0)
{
    if (first >= last) return;
    const cv::Range range(first, last);
#if defined(__SANITIZE_THREAD__)
    char outOf = 0;
    const detail::AnnouncedStripe<Body> announced(&body, &outOf);
    __tsan_release(&detail::handOffIntoJobs);
    try {
        cv::parallel_for_(range, announced, stripes);
    } catch (...) {
        __tsan_acquire(&outOf);
        throw;
    }
    __tsan_acquire(&outOf);
#else
    cv::parallel_for_(range, [&body](const cv::Range& part) { body(part.start, part.end); }, stripes);
#endif
}

} // namespace halvern_sdk::platform
