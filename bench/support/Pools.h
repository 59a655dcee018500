#pragma once
// oneTBB's and OpenCV's thread pools at one size for the life of a benchmark
// run, OpenCV's earlier size restored after: benchmarks that share an
// executable must not inherit each other's pools. The cores the process may
// use are the caller's choice (taskset), never set here.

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

} // namespace halvern_sdk::bench
