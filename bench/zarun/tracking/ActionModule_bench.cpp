// The price of handing a frame to an action module: one copy of both images,
// the candidates and the intermediate results into its mailbox, against its
// floor, a plain copy of the same two images into kept buffers. The "allocs" counter
// is the number of heap allocations per enqueue once the size is steady.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "bench/support/AllocationCounter.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/ActionModule.h"

namespace action_module_bench {

using namespace halvern_sdk;

struct Input {
    data_abstraction::ZarunFrame frame;
    data_abstraction::ListTrackerCandidates candidates;
    Input()
    {
        frame.allocate(480, 640, 480 * 640 * 3);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            frame.getImage(image, camera);
            cv::randu(image, 0, 255);
            frame.timeStamp[camera] = 1000;
        }
        for (int i = 0; i < 20; ++i) {
            candidates.add(data_abstraction::TrackerCandidate(float(i), 2.0f * i, 400.0f, 320.0f, 240.0f, 30.0f,
                                                              0.5f, 0.0f));
        }
    }
    ~Input() { frame.release(); }
};

zarun::ZarunCache& emptyCache()
{
    static zarun::ZarunCache cache(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return cache;
}

void BM_Floor_CopyToKeptBuffers(benchmark::State& state)
{
    Input input;
    cv::Mat master, slave, keptMaster, keptSlave;
    input.frame.getImage(master, 0);
    input.frame.getImage(slave, 1);
    master.copyTo(keptMaster);
    slave.copyTo(keptSlave);
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        master.copyTo(keptMaster);
        slave.copyTo(keptSlave);
        benchmark::DoNotOptimize(keptMaster.data);
        benchmark::DoNotOptimize(keptSlave.data);
    }
    state.counters["allocs"] = benchmark::Counter(double(bench::allocationCount() - before) / double(state.iterations()));
}
BENCHMARK(BM_Floor_CopyToKeptBuffers)->Unit(benchmark::kMicrosecond);

void BM_Enqueue(benchmark::State& state)
{
    Input input;
    // Not started: the worker would take the mailbox's other input, which
    // the copy fills just the same.
    auto module = zarun::ActionModule::create("EMPTY_FLICK_DETECTOR", zarun::TRACKING, emptyCache());
    module->enqueue(input.frame, input.candidates, nullptr);
    const uint64_t before = bench::allocationCount();
    for (auto _ : state) {
        module->enqueue(input.frame, input.candidates, nullptr);
    }
    state.counters["allocs"] = benchmark::Counter(double(bench::allocationCount() - before) / double(state.iterations()));
}
BENCHMARK(BM_Enqueue)->Unit(benchmark::kMicrosecond);

} // namespace action_module_bench
