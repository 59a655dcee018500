// The path-shape steady detector's frame (a maximum weight of 10 and a 1 s
// window at 30 fps) against rebuilding its data matrix from the window's
// positions and weights, which the kept-in-step matrix saves on every frame:
// a reference of another kind (a part of the work the detector no longer
// does).
// The argument is the finger's jitter in micrometres: a millimetre (samples
// of weight about 5, some 150 rows) or the tremor of a finger held still, a
// quarter of one (weight 9 to 10, some 300 rows).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/action_module/steady_detector/SVDSteadyDetector.h"

namespace steady_detectors_bench {

using namespace halvern_sdk;

zarun::ZarunCache& emptyCache()
{
    static zarun::ZarunCache cache(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return cache;
}

// A finger jittering and drifting slowly, with bounds no window meets, so
// the window stays full.
struct Walk {
    zarun::SVDSteadyDetector detector{zarun::TRACKING, emptyCache()};
    // The inputs, made before timing: 64 lists of one candidate.
    std::vector<data_abstraction::ListTrackerCandidates> lists;
    data_abstraction::ZarunFrame frame;
    size_t next = 0;
    uint64_t t = 0;
    bool ok = false;

    explicit Walk(double jitterMm)
    {
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        data_abstraction::ParameterSet p;
        p.set("max_time_history", 1000);
        p.set("max_position_weight", 10);
        p.set("min_velocity_th", 3.0f);
        p.set("svd_eigenvalues_th", std::vector<float>{0.0f, 0.0f});
        p.set("svd_eigenvalues_ratio_th", 0.3f);
        p.set("mean_velocity_th", std::vector<double>{1.0, 1.0});
        p.set("std_dev_velocity_th", std::vector<double>{2.0, 2.0});
        p.set("toggle_steady_timeout", 300);
        p.set("z_distance_th", 15.0f);
        ok = detector.initImpl(p) == RESULT_OK;
        std::mt19937 rng{5};
        std::normal_distribution<float> jitter{0.0f, static_cast<float>(jitterMm)};
        for (int k = 0; k < 64; ++k) {
            data_abstraction::TrackerCandidate c;
            c.x = 0.2f * static_cast<float>(k % 32) + jitter(rng);
            c.y = jitter(rng);
            c.z = 400.0f;
            lists.emplace_back();
            lists.back().add(c);
        }
        for (int k = 0; k < 60; ++k) step();
    }
    RESULT step()
    {
        t += 33;
        frame.timeStamp = {t, t};
        const RESULT result = detector.processImpl(frame, lists[next], nullptr);
        next = (next + 1) % lists.size();
        return result;
    }
};

void BM_SvdSteadyFrame(benchmark::State& state)
{
    Walk walk(static_cast<double>(state.range(0)) / 1000.0);
    if (!walk.ok) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(walk.step());
    state.counters["rows"] = walk.detector.totalWeight();
}

void BM_Reference_SvdSteadyRebuildDataMatrix(benchmark::State& state)
{
    Walk walk(static_cast<double>(state.range(0)) / 1000.0);
    if (!walk.ok) {
        state.SkipWithError("init failed");
        return;
    }
    for (auto _ : state) {
        cv::Mat rows = walk.detector.rebuiltDataMatrix();
        benchmark::DoNotOptimize(rows.data);
    }
    state.counters["rows"] = walk.detector.totalWeight();
}

BENCHMARK(BM_Reference_SvdSteadyRebuildDataMatrix)->Arg(1000)->Arg(250);
BENCHMARK(BM_SvdSteadyFrame)->Arg(1000)->Arg(250);

} // namespace steady_detectors_bench
