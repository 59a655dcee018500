// The whole per-frame road of the tracking pipeline at 640 x 480 on pools
// of two threads (run it on two cores: taskset -c 0,1): both MJPEG samples of
// the default scene's pointing segment decoded whole, then processImpl with
// the default configuration in the tracking zone of the first tip. Counters
// give milliseconds per frame: decoding, the pipeline's stage times, the wait
// for the context support (with the track prediction), and what processImpl
// spends outside them (rectification, frame cache, descriptors, hand-over
// between workers), and cpu_ms the CPU time of all the process's threads
// per frame (decoding included), which a loaded machine disturbs far less
// than the wall time.
//
// Floors in the same run: decoding plus rectification alone, and the road
// with pass-through doubles for every stage (the framework's own cost), each
// a part of the default road's work on the same pools and clock. Goals: the
// default road under 8 ms per pair, the framework under 1 ms above decoding
// plus rectification.
//
// The first pairs after the start are not timed (kWarmUpPairs).
//
// And the road with the constant-acceleration prediction: its counters split
// processImpl's time between the frames whose prediction replaced detection
// and those detected; a predicted frame should take under 0.3 times a
// detected one.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "bench/support/Pools.h"
#include "bench/zarun/pipeline/RoadSetup.h"
#include "data_abstraction/CandidateContainers.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tools/fixtures/zarun/PointingSegmentFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"

namespace standard_detection_pipeline_bench {

using namespace halvern_sdk;
using bench::roadData;
using bench::RoadData;
using bench::RoadPipeline;
using fixtures::PointingSegment;

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The CPU time of every thread of the process: on a loaded machine the wall
// time of a frame mostly measures the other processes, its CPU time much
// less so.
double processCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
}

// The road: decode, processImpl, per-stage counters, after the untimed
// warm-up pairs. The segment starts again (with a fresh reset, not timed)
// when it ends.
void road(benchmark::State& state, bool passThrough, bool predict = false, bool keypointContext = false,
          bool depthOnlySegmentor = false)
{
    const bench::ScopedPools pools(2);
    RoadData& d = roadData();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    test::Script script;
    std::unique_ptr<test::DoubleFactories> doubles;
    if (passThrough) doubles = std::make_unique<test::DoubleFactories>(script);
    data_abstraction::PIPELINE_PARAMS configuration = bench::roadConfiguration(passThrough, predict);
    if (keypointContext) configuration.modules["context_support"] = fixtures::keypointContextSupportSection();
    if (depthOnlySegmentor) {
        const data_abstraction::PIPELINE_MODULE_PARAMS segmentor = fixtures::segmentorChainSection({});
        configuration.modules[segmentor.name] = segmentor;
    }
    RoadPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, configuration, zarun::TRACKING);
    data_abstraction::PhysicalROI zone;
    if (!bench::startRoad(pipeline, zone)) {
        state.SkipWithError("pipeline not started");
        return;
    }
    data_abstraction::ZarunFrame raw;
    std::unique_ptr<data_abstraction::ICandidates3D> output;
    std::map<std::string, double> stageMs;
    double decodeMs = 0.0, processMs = 0.0, outsideMs = 0.0, contextWaitMs = 0.0, cpuMs = 0.0;
    double predictedMs = 0.0, detectedMs = 0.0;
    int64_t predictedFrames = 0;
    size_t next = 0;
    int64_t frames = 0;
    for (; next < bench::kWarmUpPairs && next < d.samples.size(); ++next) {
        data_abstraction::ICandidates3D* out = output.get();
        if (PointingSegment::decode(d.samples[next], d.frames[next], raw) != RESULT_OK ||
            pipeline.processImpl(raw, &out, nullptr) != RESULT_OK) {
            state.SkipWithError("warm-up pair failed");
            raw.release();
            return;
        }
        if (!output) output.reset(out);
    }
    for (auto _ : state) {
        if (next == d.samples.size()) {
            state.PauseTiming();
            next = 0;
            pipeline.reset(zone);
            state.ResumeTiming();
        }
        const double c0 = processCpuMs();
        const double t0 = nowMs();
        if (PointingSegment::decode(d.samples[next], d.frames[next], raw) != RESULT_OK) {
            state.SkipWithError("not decoded");
            break;
        }
        const double t1 = nowMs();
        data_abstraction::ICandidates3D* out = output.get();
        const RESULT result = pipeline.processImpl(raw, &out, nullptr);
        if (!output) output.reset(out);
        const double t2 = nowMs();
        cpuMs += processCpuMs() - c0;
        if (result != RESULT_OK) {
            state.SkipWithError("processImpl failed");
            break;
        }
        decodeMs += t1 - t0;
        processMs += t2 - t1;
        double inStages = pipeline.getContextWaitMs();
        contextWaitMs += pipeline.getContextWaitMs();
        bool detected = false;
        for (const auto& [name, ms] : pipeline.getStageTimes()) {
            stageMs[name] += ms;
            inStages += ms;
            detected = detected || name == "dense_stereo";
        }
        (detected ? detectedMs : predictedMs) += t2 - t1;
        predictedFrames += detected ? 0 : 1;
        outsideMs += (t2 - t1) - inStages;
        ++next;
        ++frames;
    }
    raw.release();
    if (frames == 0) return;
    const auto perFrame = [&](double ms) { return benchmark::Counter(ms / static_cast<double>(frames)); };
    state.counters["decode_ms"] = perFrame(decodeMs);
    state.counters["process_ms"] = perFrame(processMs);
    state.counters["cpu_ms"] = perFrame(cpuMs);
    state.counters["outside_stages_ms"] = perFrame(outsideMs);
    state.counters["context_wait_ms"] = perFrame(contextWaitMs);
    if (predict) {
        state.counters["predicted_frames"] = benchmark::Counter(static_cast<double>(predictedFrames));
        state.counters["predicted_frame_ms"] =
            benchmark::Counter(predictedFrames > 0 ? predictedMs / static_cast<double>(predictedFrames) : 0.0);
        state.counters["detected_frame_ms"] = benchmark::Counter(
            frames > predictedFrames ? detectedMs / static_cast<double>(frames - predictedFrames) : 0.0);
    }
    for (const auto& [name, ms] : stageMs) {
        std::string key = name;
        for (char& c : key) {
            if (c == ' ') c = '_';
        }
        state.counters["stage_" + key + "_ms"] = perFrame(ms);
    }
}

void BM_DefaultRoad(benchmark::State& state) { road(state, false); }
void BM_Floor_PassThroughRoad(benchmark::State& state) { road(state, true); }
// The default road as it was before the gradient magnitude joined the depth
// element in the segmentor: what the extra mask element costs.
void BM_DepthOnlySegmentorRoad(benchmark::State& state) { road(state, false, false, false, true); }
void BM_PredictingRoad(benchmark::State& state) { road(state, false, true); }
// The default road with the keypoint context support on instead of the
// empty one: it runs beside dense stereo, so it should cost little wall time.
void BM_KeypointContextRoad(benchmark::State& state) { road(state, false, false, true); }

// The floor: the two decodes and the rectification into the same window.
void BM_Floor_DecodeAndRectify(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    RoadData& d = roadData();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    test::Script script;
    test::DoubleFactories doubles(script);
    RoadPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, bench::roadConfiguration(true), zarun::TRACKING);
    data_abstraction::PhysicalROI zone;
    if (!bench::startRoad(pipeline, zone)) {
        state.SkipWithError("pipeline not started");
        return;
    }
    data_abstraction::ZarunFrame raw;
    double decodeMs = 0.0, rectifyMs = 0.0;
    size_t next = 0;
    int64_t frames = 0;
    for (; next < bench::kWarmUpPairs && next < d.samples.size(); ++next) {
        if (PointingSegment::decode(d.samples[next], d.frames[next], raw) != RESULT_OK ||
            pipeline.rectify(raw) != RESULT_OK) {
            state.SkipWithError("warm-up pair failed");
            raw.release();
            return;
        }
    }
    for (auto _ : state) {
        if (next == d.samples.size()) next = 0;
        const double t0 = nowMs();
        if (PointingSegment::decode(d.samples[next], d.frames[next], raw) != RESULT_OK) {
            state.SkipWithError("not decoded");
            break;
        }
        const double t1 = nowMs();
        if (pipeline.rectify(raw) != RESULT_OK) {
            state.SkipWithError("not rectified");
            break;
        }
        const double t2 = nowMs();
        decodeMs += t1 - t0;
        rectifyMs += t2 - t1;
        ++next;
        ++frames;
    }
    raw.release();
    if (frames == 0) return;
    state.counters["decode_ms"] = benchmark::Counter(decodeMs / static_cast<double>(frames));
    state.counters["rectify_ms"] = benchmark::Counter(rectifyMs / static_cast<double>(frames));
}

BENCHMARK(BM_Floor_DecodeAndRectify)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Floor_PassThroughRoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DefaultRoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DepthOnlySegmentorRoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_PredictingRoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_KeypointContextRoad)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace standard_detection_pipeline_bench
