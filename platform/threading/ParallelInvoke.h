#pragma once
// The engine's fork-join work: a few independent jobs side by side
// (parallelInvoke, the two-camera steps), or one body over disjoint parts of a
// range of indices (parallelFor, the row and band loops). Both return when all
// the work has ended; the first exception thrown by the work is passed on to
// the caller. All the project's parallel work goes through these
// (parallelForOnOpenCV for the loops that keep OpenCV's scheduling), so that
// all of it is seen the same way.
//
// They run on oneTBB's workers. oneTBB is not built for the thread sanitizer:
// its scheduler hands a job over and drops the job's completion on the
// caller's stack with atomics the sanitizer cannot see, while the task
// objects it touches are instantiated in our code, so that the hand-off looks
// like a race whenever a worker happened to take a job. Under the sanitizer
// the work therefore runs on a few plain threads of platform/threading's own
// (SanitizedPool.cpp), which hand jobs over under a mutex: the sanitizer sees
// every hand-off as it is, and a race between two jobs, or between a job and
// code outside the call, is reported with nothing to suppress.

#include <opencv2/core/utility.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <thread>
#include <vector>
// The sanitizer's run-time annotations (not declared by its headers).
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace halvern_sdk::platform {

#if defined(__SANITIZE_THREAD__)
namespace detail {

// A job of any type behind one call, so that the jobs of one parallelInvoke
// share one runner.
class AnyJob {
public:
    template <typename Job>
    explicit AnyJob(Job& job)
        : m_job(const_cast<void*>(static_cast<const void*>(&job))),
          m_call([](void* j) { (*static_cast<Job*>(j))(); })
    {
    }
    void operator()() const { m_call(m_job); }

private:
    void* m_job;
    void (*m_call)(void*);
};

// Runs the first job on the caller and the others on a few threads of
// platform/threading's own, and returns once every job has ended. A job that
// no thread has taken by the time the caller is free is run by the caller,
// so that a job may itself run jobs side by side without waiting for a free
// thread. The first exception a job threw (in time) is passed on once all
// have ended; the others are dropped, as oneTBB drops them.
void runSideBySide(const AnyJob* const* jobs, size_t count);

// Parts of a loop run side by side under the sanitizer: as many as the
// threads that can take them, so that parts race as they would on oneTBB's
// workers.
inline int sanitizedLoopParts(int count)
{
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, std::min({count, std::clamp(cores, 2, 4)}));
}

// Releases the token out of the loop when a part ends, thrown or not.
struct HandOffOut {
    void* outOf;
    ~HandOffOut() { __tsan_release(outOf); }
};

// OpenCV's loop hands its parts to oneTBB's workers (or to another thread of
// its arena when the caller cannot join it), inside OpenCV, where the
// sanitizer sees nothing. The hand-off is announced on the loop object
// itself: the caller releases its address before the loop starts, and a part
// acquires it before it reads anything, with the address it was called on.
// The part's range is written inside OpenCV on whichever thread split it:
// its read is left unchecked, while everything the body reads and writes is
// checked.
template <typename Body>
class AnnouncedStripe final : public cv::ParallelLoopBody {
public:
    AnnouncedStripe(const Body* body, void* outOf) : m_body(body), m_outOf(outOf) {}
    __attribute__((noinline)) void operator()(const cv::Range& part) const override
    {
        __tsan_acquire(const_cast<AnnouncedStripe*>(this));
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        const int begin = part.start, end = part.end;
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
        const HandOffOut handOff{m_outOf};
        (*m_body)(begin, end);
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
    const std::array<detail::AnyJob, sizeof...(Jobs)> any{detail::AnyJob(jobs)...};
    std::array<const detail::AnyJob*, sizeof...(Jobs)> each{};
    for (size_t i = 0; i < any.size(); ++i) each[i] = &any[i];
    detail::runSideBySide(each.data(), each.size());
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
#if defined(__SANITIZE_THREAD__)
    // The count in 64 bits: a range of more than INT_MAX indices.
    const long long count = static_cast<long long>(last) - first;
    const int parts = detail::sanitizedLoopParts(static_cast<int>(std::min<long long>(count, 1 << 30)));
    struct Part {
        const Body* body;
        int begin, end;
        void operator()() const { (*body)(begin, end); }
    };
    std::vector<Part> each;
    std::vector<detail::AnyJob> any;
    std::vector<const detail::AnyJob*> jobs;
    each.reserve(static_cast<size_t>(parts));
    any.reserve(static_cast<size_t>(parts));
    for (int p = 0; p < parts; ++p) {
        const int begin = static_cast<int>(first + count * p / parts);
        const int end = static_cast<int>(first + count * (p + 1) / parts);
        each.push_back(Part{&body, begin, end});
        any.emplace_back(each.back());
    }
    for (const detail::AnyJob& part : any) jobs.push_back(&part);
    detail::runSideBySide(jobs.data(), jobs.size());
#else
    const tbb::blocked_range<int> range(first, last);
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
    __tsan_release(const_cast<detail::AnnouncedStripe<Body>*>(&announced));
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
