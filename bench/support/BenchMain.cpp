// The one main of every benchmark executable: a quiet sink is installed
// first, so an error report never waits for a key; a benchmark that reads
// reports installs its own sink.
//
// After every benchmark the process's thread pools are compared with those
// it started with: a cap a benchmark leaves alive (a oneTBB global_control
// or an OpenCV thread count kept in a fixture) would be the pool of every
// later benchmark that sets none. Such a benchmark is named on the error
// stream with the pools it left, and the run ends with a failure.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/Pools.h"
#include "data_abstraction/ErrorReport.h"

namespace {

using halvern_sdk::bench::PoolSizes;

// Forwards everything to the reporter the flags chose and checks the pools
// between benchmarks.
class PoolCheckingReporter : public benchmark::BenchmarkReporter {
public:
    PoolCheckingReporter(benchmark::BenchmarkReporter& display, PoolSizes start) : m_display(display), m_start(start)
    {
    }

    bool ReportContext(const Context& context) override
    {
        m_display.GetErrorStream() << "Thread pools: " << m_start.text() << "\n";
        return m_display.ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        m_display.ReportRuns(runs);
        const PoolSizes now = PoolSizes::current();
        if (now == m_last) return;
        const std::string name = runs.empty() ? std::string("a benchmark") : runs.front().benchmark_name();
        m_display.GetErrorStream() << "Thread pools: " << name << " left " << now.text() << " (the run started with "
                                   << m_start.text() << "); every later benchmark without pools of its own gets them\n";
        m_last = now;
        m_failed = true;
    }

    void Finalize() override { m_display.Finalize(); }

    bool failed() const { return m_failed; }

private:
    benchmark::BenchmarkReporter& m_display;
    const PoolSizes m_start;
    PoolSizes m_last = m_start;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv)
{
    halvern_sdk::data_abstraction::setLogSink([](const char*, const char*, int) {});
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The library keeps the display reporter it makes for the flags for the
    // whole process; it is borrowed here.
    PoolCheckingReporter reporter(*benchmark::CreateDefaultDisplayReporter(), PoolSizes::current());
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return reporter.failed() ? 1 : 0;
}
