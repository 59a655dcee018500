#pragma once
// oneTBB's and OpenCV's thread pools at one size for the life of a benchmark
// run, OpenCV's earlier size restored after: benchmarks that share an
// executable must not inherit each other's pools. The cores the process may
// use are the caller's choice (taskset), never set here.
//
// A benchmark and its baseline run on the same pools and are timed by the
// same clock:
// - on one thread (ScopedPools(1), made in the benchmark function, never in
//   a fixture that outlives it) by the process's CPU time
//   (MeasureProcessCPUTime), which is then each side's whole CPU time and
//   little disturbed by a loaded machine;
// - on more threads, or where the engine runs threads of its own, by wall
//   time (UseRealTime), with the process's CPU time beside it.
// A baseline that does only a part of the benchmark's work carries "Floor"
// in its name; one that does other work to set beside it, "Reference".
// bench/ratios.sh pairs every benchmark with its baseline.

#include <string>

#include <opencv2/core/utility.hpp>
#include <tbb/global_control.h>

namespace halvern_sdk::bench {

class ScopedPools {
public:
    explicit ScopedPools(int threads)
        : m_tbb(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads)),
          m_previousCv(cv::getNumThreads())
    {
        cv::setNumThreads(threads);
    }
    ~ScopedPools() { cv::setNumThreads(m_previousCv); }
    ScopedPools(const ScopedPools&) = delete;
    ScopedPools& operator=(const ScopedPools&) = delete;

private:
    tbb::global_control m_tbb;
    int m_previousCv;
};

// The pools a benchmark gets when it sets none: oneTBB applies the smallest
// cap still alive anywhere in the process, OpenCV the last size set.
struct PoolSizes {
    size_t tbb = 0;
    int openCv = 0;

    static PoolSizes current()
    {
        return {tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), cv::getNumThreads()};
    }
    bool operator==(const PoolSizes&) const = default;
    std::string text() const
    {
        return "oneTBB " + std::to_string(tbb) + ", OpenCV " + std::to_string(openCv) + " threads";
    }
};

} // namespace halvern_sdk::bench
