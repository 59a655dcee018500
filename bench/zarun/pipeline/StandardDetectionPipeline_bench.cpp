// The whole per-frame road of the tracking pipeline at 640 x 480 on two
// threads (the process pinned to two cores, TBB and OpenCV pools of two):
// both MJPEG samples of the default scene's pointing segment decoded whole,
// then processImpl with the default configuration in the tracking zone of the
// first tip. Counters give milliseconds per frame: decoding, the pipeline's
// stage times, and what processImpl spends outside them (rectification,
// frame cache, descriptors, hand-over between workers).
//
// Baselines in the same run: decoding plus rectification alone, and the road
// with pass-through doubles for every stage (the framework's own cost).
// Goals: the default road under 8 ms per pair, the framework under 1 ms above
// decoding plus rectification.
//
// And the road with the constant-acceleration prediction: its counters split
// processImpl's time between the frames whose prediction replaced detection
// and those detected; a predicted frame should take under 0.3 times a
// detected one.

#include <benchmark/benchmark.h>

#include <sched.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <tbb/global_control.h>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/HeaderConstants.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "tools/fixtures/zarun/PointingSegmentFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"

namespace {

using namespace halvern_sdk;
using data_abstraction::PIPELINE_PARAMS;
using fixtures::PointingSegment;

// The data folders, the pointing segment's samples and the calibration, made
// once per process (the engine reads the folders once).
struct Data {
    std::filesystem::path root;
    std::vector<std::array<std::vector<uint8_t>, 2>> samples;
    std::vector<int64_t> frames;
    std::vector<cv::Point3d> tips; // engine frame
    std::shared_ptr<zarun::HalvRectification> rectification;
    std::string error;

    Data()
    {
        char pattern[] = "/tmp/zarun_pipeline_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error = "no temporary folder";
            return;
        }
        root = pattern;
        const std::filesystem::path zarun = root / "zarun", calib = root / "calib";
        std::filesystem::create_directories(zarun);
        std::filesystem::create_directories(calib);
        setenv("ZARUN_DATA", (zarun.string() + "/").c_str(), 1);
        setenv("CALIB_DATA", (calib.string() + "/").c_str(), 1);
        if (fixtures::writeStereoCalibration(calib) != RESULT_OK ||
            fixtures::writeDefaultTemplates(zarun, false) != RESULT_OK ||
            fixtures::writeBackProjectColorModel(calib / fixtures::kBackProjectColorModelFileName) != RESULT_OK) {
            error = "no data";
            return;
        }
        const std::string calibrationFile = (calib / data_abstraction::CALIBRATION_FILE_NAME).string();
        rectification = std::make_shared<zarun::HalvRectification>(PointingSegment::kRows, PointingSegment::kCols);
        PointingSegment segment;
        if (rectification->LoadGeomCalib(calibrationFile) != RESULT_OK || segment.open(calibrationFile) != RESULT_OK) {
            error = "no calibration";
            return;
        }
        const cv::Mat& R = rectification->getCalibData().R_master;
        for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
            std::array<std::vector<uint8_t>, 2> jpeg;
            if (segment.samples(f, jpeg) != RESULT_OK) {
                error = "no samples";
                return;
            }
            samples.push_back(std::move(jpeg));
            frames.push_back(f);
            const platform::GroundTruthRecord g = segment.truth(f);
            const cv::Mat r = R * (cv::Mat_<double>(3, 1) << g.tip.x, g.tip.y, g.tip.z);
            tips.emplace_back(-r.at<double>(0), -r.at<double>(1), r.at<double>(2));
        }
    }
    ~Data()
    {
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
    }
};

Data& data()
{
    static Data d;
    return d;
}

// The rectification of the pipeline's own cache, reachable for the baseline.
class BenchPipeline : public zarun::StandardDetectionPipeline {
public:
    using StandardDetectionPipeline::StandardDetectionPipeline;
    RESULT rectify(data_abstraction::ZarunFrame& frame) { return m_rectification->getRectifiedFrames(m_cache, frame); }
};

PIPELINE_PARAMS configuration(bool passThrough, bool predict = false)
{
    PIPELINE_PARAMS params = fixtures::trackingPipelineSection();
    if (predict) {
        const data_abstraction::PIPELINE_MODULE_PARAMS validator = fixtures::constAccelerationValidatorSection();
        params.modules[validator.name] = validator;
        params.sharedModules["appearance_descriptor"].params.set("of_flow_from_previous_frame", true);
    }
    params.params.set("pipeline_mode", zarun::PIPELINE_MODE_ONLINE);
    params.calibData = data().rectification->getCalibData();
    params.calibDataHalf = data().rectification->getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    if (passThrough) {
        for (auto& [key, module] : params.modules) {
            if (key != "cache" && key != "visualization_param") module.type = "FAKE";
        }
    }
    return params;
}

// Initialises the pipeline and moves it to the tracking zone around the
// segment's first tip, as the switch to tracking does.
bool start(BenchPipeline& pipeline, data_abstraction::PhysicalROI& zone)
{
    if (pipeline.init() != RESULT_OK || pipeline.reset(data_abstraction::PhysicalROI()) != RESULT_OK) return false;
    std::vector<float> width;
    fixtures::trackingSharedModules()["interaction_zone_handler"].params["roi_width_xyz"] >> width;
    const cv::Point3d& tip = data().tips.front();
    BoundingBox3D around;
    around.xRange = {static_cast<float>(tip.x - width[0] / 2), static_cast<float>(tip.x + width[0] / 2)};
    around.yRange = {static_cast<float>(tip.y - width[1] / 2), static_cast<float>(tip.y + width[1] / 2)};
    around.zRange = {static_cast<float>(tip.z - width[2] / 2), static_cast<float>(tip.z + width[2] / 2)};
    utils::boundingBox3D2PhysicalROI(*pipeline.getCache().m_physicalRoiHandler, around, zone);
    int side = 0;
    if (utils::shiftPhysicalROIToAdmissible(*pipeline.getCache().m_physicalRoiHandler, zone, side, {200.0f, 700.0f},
                                            false, {}) != RESULT_OK) {
        return false;
    }
    return pipeline.reset(zone) == RESULT_OK;
}

double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The road: decode, processImpl, per-stage counters. The segment starts again
// (with a fresh reset, not timed) when it ends.
void road(benchmark::State& state, bool passThrough, bool predict = false)
{
    Data& d = data();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    test::Script script;
    std::unique_ptr<test::DoubleFactories> doubles;
    if (passThrough) doubles = std::make_unique<test::DoubleFactories>(script);
    BenchPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, configuration(passThrough, predict), zarun::TRACKING);
    data_abstraction::PhysicalROI zone;
    if (!start(pipeline, zone)) {
        state.SkipWithError("pipeline not started");
        return;
    }
    data_abstraction::ZarunFrame raw;
    std::unique_ptr<data_abstraction::ICandidates3D> output;
    std::map<std::string, double> stageMs;
    double decodeMs = 0.0, processMs = 0.0, outsideMs = 0.0;
    double predictedMs = 0.0, detectedMs = 0.0;
    int64_t predictedFrames = 0;
    size_t next = 0;
    int64_t frames = 0;
    for (auto _ : state) {
        if (next == d.samples.size()) {
            state.PauseTiming();
            next = 0;
            pipeline.reset(zone);
            state.ResumeTiming();
        }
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
        if (result != RESULT_OK) {
            state.SkipWithError("processImpl failed");
            break;
        }
        decodeMs += t1 - t0;
        processMs += t2 - t1;
        double inStages = 0.0;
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
    state.counters["outside_stages_ms"] = perFrame(outsideMs);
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
void BM_PassThroughRoad(benchmark::State& state) { road(state, true); }
void BM_PredictingRoad(benchmark::State& state) { road(state, false, true); }

// Baseline: the two decodes and the rectification into the same window.
void BM_DecodeAndRectify(benchmark::State& state)
{
    Data& d = data();
    if (!d.error.empty()) {
        state.SkipWithError(d.error.c_str());
        return;
    }
    test::Script script;
    test::DoubleFactories doubles(script);
    BenchPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, configuration(true), zarun::TRACKING);
    data_abstraction::PhysicalROI zone;
    if (!start(pipeline, zone)) {
        state.SkipWithError("pipeline not started");
        return;
    }
    data_abstraction::ZarunFrame raw;
    double decodeMs = 0.0, rectifyMs = 0.0;
    size_t next = 0;
    int64_t frames = 0;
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

BENCHMARK(BM_DecodeAndRectify)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PassThroughRoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DefaultRoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PredictingRoad)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    // Two cores, pools of two: the machine the goals are set for.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    CPU_SET(0, &cores);
    CPU_SET(1, &cores);
    if (sched_setaffinity(0, sizeof cores, &cores) != 0) std::fprintf(stderr, "could not pin to two cores\n");
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 2);
    cv::setNumThreads(2);
    halvern_sdk::data_abstraction::setLogSink([](const char*, const char*, int) {});

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
