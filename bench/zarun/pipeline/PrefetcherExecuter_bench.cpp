// Pipelines that run stages side by side, against the same stages run in
// turn, on the default scene's pointing segment at 640 x 480 with pools of
// two threads (run on two cores: taskset -c 0,1). Each iteration is one pair
// as the caller handles it: decode the next pair, then processImpl; the
// first pairs after the start are not timed (kWarmUpPairs).
//
// - The prefetcher/executer pipeline against the standard pipeline, both
//   with the stages they run alike (no dense disparity: the empty depth
//   element), started in the tracking zone of the segment's first tip. Goal:
//   at least 1.2 times the standard pipeline's pairs per second.
// - The multiple pipeline with two standard sub-pipelines of the default
//   configuration against the same two pipelines run one after the other on
//   each pair, all in the whole-frame zone. The two in turn are made as the
//   multiple pipeline makes its sub-pipelines: by the pipeline factory from
//   the same configuration, in no state of their own (a standard pipeline
//   made for tracking would also validate a prediction on every pair).
//   Goal: at most 0.9 times the time.
// Wall time, the process's CPU time beside it.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/support/Pools.h"
#include "bench/zarun/pipeline/RoadSetup.h"
#include "data_abstraction/CandidateContainers.h"
#include "tools/fixtures/zarun/PointingSegmentFixture.h"
#include "zarun/pipeline/MultiplePipeline.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/pipeline/PrefetcherExecuterPipeline.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"

namespace prefetcher_executer_bench {

using namespace halvern_sdk;
using bench::roadData;
using bench::RoadData;
using fixtures::PointingSegment;

// Decodes the next pair of the segment (from the start again after its end,
// with `restart` run untimed) and hands it to `process`, after the untimed
// warm-up pairs.
template <typename Restart, typename Process>
void runPairs(benchmark::State& state, Restart&& restart, Process&& process)
{
    RoadData& d = roadData();
    data_abstraction::ZarunFrame raw;
    size_t next = 0;
    for (; next < bench::kWarmUpPairs && next < d.samples.size(); ++next) {
        if (PointingSegment::decode(d.samples[next], d.frames[next], raw) != RESULT_OK || process(raw) != RESULT_OK) {
            state.SkipWithError("warm-up pair failed");
            raw.release();
            return;
        }
    }
    for (auto _ : state) {
        if (next == d.samples.size()) {
            state.PauseTiming();
            next = 0;
            restart();
            state.ResumeTiming();
        }
        if (PointingSegment::decode(d.samples[next], d.frames[next], raw) != RESULT_OK) {
            state.SkipWithError("not decoded");
            break;
        }
        if (process(raw) != RESULT_OK) {
            state.SkipWithError("frame failed");
            break;
        }
        ++next;
    }
    raw.release();
    state.counters["pairs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void sharedStages(benchmark::State& state, bool prefetcherExecuter)
{
    const bench::ScopedPools pools(2);
    if (!roadData().error.empty()) {
        state.SkipWithError(roadData().error.c_str());
        return;
    }
    const data_abstraction::PIPELINE_PARAMS params = bench::roadConfigurationWithoutDisparity();
    std::unique_ptr<zarun::ManagedPipeline> pipeline;
    if (prefetcherExecuter) {
        pipeline = std::make_unique<zarun::PrefetcherExecuterPipeline>(zarun::PIPELINE_MODE_ONLINE, params,
                                                                       zarun::TRACKING);
    } else {
        pipeline = std::make_unique<zarun::StandardDetectionPipeline>(zarun::PIPELINE_MODE_ONLINE, params,
                                                                      zarun::TRACKING);
    }
    data_abstraction::PhysicalROI zone;
    if (!bench::startRoad(*pipeline, zone)) {
        state.SkipWithError("pipeline not started");
        return;
    }
    std::unique_ptr<data_abstraction::ICandidates3D> output;
    runPairs(
        state, [&] { pipeline->reset(zone); },
        [&](data_abstraction::ZarunFrame& raw) {
            data_abstraction::ICandidates3D* out = output.get();
            const RESULT r = pipeline->processImpl(raw, &out, nullptr);
            if (!output) output.reset(out);
            return r;
        });
}

void BM_SharedStages_Standard(benchmark::State& state) { sharedStages(state, false); }
void BM_SharedStages_PrefetcherExecuter(benchmark::State& state) { sharedStages(state, true); }
BENCHMARK(BM_SharedStages_Standard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SharedStages_PrefetcherExecuter)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_TwoStandardPipelinesInTurn(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    if (!roadData().error.empty()) {
        state.SkipWithError(roadData().error.c_str());
        return;
    }
    const data_abstraction::PIPELINE_PARAMS params = bench::roadConfiguration(false);
    std::vector<std::unique_ptr<zarun::ManagedPipeline>> pipelines;
    std::vector<std::unique_ptr<data_abstraction::ICandidates3D>> outputs(2);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<zarun::DetectionPipeline> made(zarun::CreatePipelineByMode(
            params.name, zarun::PIPELINE_MODE_ONLINE, params, zarun::PIPELINE_STATE_NONE));
        auto* managed = dynamic_cast<zarun::ManagedPipeline*>(made.get());
        if (managed == nullptr) {
            state.SkipWithError("not a managed pipeline");
            return;
        }
        made.release();
        pipelines.emplace_back(managed);
        if (managed->init() != RESULT_OK || managed->reset(data_abstraction::PhysicalROI()) != RESULT_OK) {
            state.SkipWithError("pipeline not started");
            return;
        }
    }
    runPairs(
        state,
        [&] {
            for (auto& p : pipelines) p->reset(data_abstraction::PhysicalROI());
        },
        [&](data_abstraction::ZarunFrame& raw) {
            for (size_t i = 0; i < 2; ++i) {
                // Each on a plain copy of the record (the images shared), as
                // each sub-pipeline of the multiple pipeline gets one: the
                // rectification writes the record's regions and scale.
                data_abstraction::ZarunFrame frame = raw;
                data_abstraction::ICandidates3D* out = outputs[i].get();
                const RESULT r = pipelines[i]->processImpl(frame, &out, nullptr);
                if (!outputs[i]) outputs[i].reset(out);
                if (r != RESULT_OK) return r;
            }
            return RESULT_OK;
        });
}

void BM_MultiplePipelineOfTwo(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    if (!roadData().error.empty()) {
        state.SkipWithError(roadData().error.c_str());
        return;
    }
    const data_abstraction::PIPELINE_PARAMS sub = bench::roadConfiguration(false);
    data_abstraction::PIPELINE_PARAMS params = sub;
    params.name = "MULTIPLE_PIPELINE";
    params.modules.clear();
    for (int i = 1; i <= 2; ++i) {
        data_abstraction::PIPELINE_MODULE_PARAMS entry;
        entry.name = "additional_pipeline_" + std::to_string(i);
        entry.type = "ADDITIONAL_PIPELINE";
        entry.params.set("pipeline_params", sub);
        params.modules[entry.name] = entry;
    }
    zarun::MultiplePipeline pipeline(zarun::PIPELINE_MODE_ONLINE, params);
    if (pipeline.initImpl() != RESULT_OK || pipeline.resetImpl() != RESULT_OK) {
        state.SkipWithError("pipeline not started");
        return;
    }
    data_abstraction::ICandidates3D* out = nullptr; // the pipeline's own list
    runPairs(
        state, [&] { pipeline.resetImpl(); },
        [&](data_abstraction::ZarunFrame& raw) { return pipeline.processImpl(raw, &out, nullptr); });
}

BENCHMARK(BM_TwoStandardPipelinesInTurn)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_MultiplePipelineOfTwo)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace prefetcher_executer_bench
