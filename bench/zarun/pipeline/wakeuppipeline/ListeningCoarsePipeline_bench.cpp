// One frame of the coarse listening pipeline (640 x 480 input, offline mode,
// the tuned section: rectification, descriptors, dense stereo, the "NONE"
// controller and the light check, segmentation, blobs, association and
// testing) against its floor, the dense-stereo stage alone on the same
// rectified frames, both over the same 32 rendered frames of a waving hand,
// on pools of two threads and by wall time (both run their work on oneTBB's
// and OpenCV's threads beside the calling one).

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/DataFolders.h"
#include "bench/support/Pools.h"
#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/SceneRenderer.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/capture/ListeningScenes.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/CoarseListeningSectionFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "zarun/pipeline/wakeuppipeline/ListeningCoarsePipeline.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"

namespace listening_coarse_pipeline_bench {

using namespace halvern_sdk;

constexpr int kFrames = 32;

// Builds one module section from a name, a type and optional parameters; the shared modules below
// that get an empty type go through here with no parameters.
data_abstraction::PIPELINE_MODULE_PARAMS entry(const std::string& name, const std::string& type,
                                               const data_abstraction::ParameterSet& params = {})
{
    data_abstraction::PIPELINE_MODULE_PARAMS e;
    e.name = name;
    e.type = type;
    e.params = params;
    return e;
}

// Built once, by the first call to setup(); `ok` is set only as the last step, so any failed step
// leaves it false and both benchmarks skip.
struct Setup {
    std::unique_ptr<zarun::ListeningCoarsePipeline> pipeline;
    std::vector<data_abstraction::ZarunFrame> raw;      // owned buffers
    // cloneTo gives each entry its own buffers, so the copies stay valid after the cache's
    // three-slot banded ring reuses its frames.
    std::vector<data_abstraction::ZarunFrame> banded;   // owned copies of the rectified banded frames
    std::unique_ptr<zarun::DenseStereo> stereo;
    bool ok = false;

    Setup()
    {
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        if (!bench::dataFolders().ok) return;
        const std::filesystem::path& calib = bench::dataFolders().calib;
        if (fixtures::writeStereoCalibration(calib) != RESULT_OK) return;
        zarun::HalvRectification rectification(480, 640);
        const std::string calibFile = (calib / data_abstraction::CALIBRATION_FILE_NAME).string();
        if (rectification.LoadGeomCalib(calibFile) != RESULT_OK) return;

        data_abstraction::PIPELINE_PARAMS params = fixtures::coarseListeningPipelineSection();
        params.cameraParams.set("frame_height", 480u);
        params.cameraParams.set("frame_width", 640u);
        params.cameraParams.set("frame_rate", 30);
        params.calibData = rectification.getCalibData();
        params.calibDataHalf = rectification.getCalibDataHalf();
        params.params.set("calibration_data", params.calibData);
        params.params.set("calibration_data_half_resolution", params.calibDataHalf);
        params.sharedModules["color_model"] = entry("color_model", "BACKPROJECT", fixtures::backProjectParameters());
        params.sharedModules["frame_cache"] = entry("frame_cache", "");
        params.sharedModules["feedback_cand"] = entry("feedback_cand", "");
        params.sharedModules["interaction_zone_handler"] =
            entry("interaction_zone_handler", "",
                  fixtures::handlerParameters(rectification.getCalibData(), rectification.getCalibDataHalf()));
        data_abstraction::ParameterSet rings;
        rings.set("remapped_frame_buffer_size", 3);
        rings.set("remapped_frame_buffer_history", 2);
        params.modules["cache"] = entry("cache", "", rings);
        // The dense-stereo section is copied before the pipeline is built, so the stand-alone
        // stage later gets the same type and parameters as the pipeline's own stage.
        const data_abstraction::PIPELINE_MODULE_PARAMS denseSection = params.modules["dense_stereo"];

        pipeline = std::make_unique<zarun::ListeningCoarsePipeline>(zarun::PIPELINE_MODE_OFFLINE, params);
        if (pipeline->init() != RESULT_OK || pipeline->reset(data_abstraction::PhysicalROI()) != RESULT_OK) return;

        platform::StereoCalibration calibration;
        std::string error;
        if (!platform::StereoCalibration::load(calibFile, calibration, error)) return;
        platform::SceneRenderer renderer(fixtures::buildListeningWaveScene(3), calibration);
        raw.resize(kFrames);
        for (int k = 0; k < kFrames; ++k) {
            raw[k].allocate(480, 640, 640u * 480u * 3u);
            for (int view = 0; view < 2; ++view) {
                cv::Mat image;
                // Frame k is rendered at 0.8 + k / 15 s and stamped 1000 + k * 1000 / 15 in
                // integer arithmetic: k = 1 gives 1066, k = 2 gives 1133.
                renderer.render(view, 0.8 + k / 15.0, {640, 480}, platform::SensorResponse{},
                                static_cast<uint32_t>(k % 4), image);
                image.copyTo(cv::Mat(480, 640, CV_8UC3, raw[k].image[view]));
                raw[k].timeStamp[view] = 1000 + static_cast<uint64_t>(k * 1000 / 15);
            }
        }

        // The stage alone: its own instance on the pipeline's cache, fed the
        // banded frames the pipeline rectified.
        data_abstraction::ParameterSet stereoParams = denseSection.params;
        // The pipeline-wide parameters, including both calibration data entries, are merged into
        // the stage's section, as the stage alone would otherwise lack them.
        stereoParams.merge(params.params);
        stereo = zarun::DenseStereo::create(denseSection.type, 0, pipeline->getCache());
        if (!stereo || stereo->init(stereoParams) != RESULT_OK) return;
        banded.resize(kFrames);
        data_abstraction::ICandidates3D* out = nullptr;
        for (int k = 0; k < kFrames; ++k) {
            // Every raw frame goes through the pipeline once here, which warms it; after each call
            // the front of the banded ring is cloned as that frame's rectified input for the floor
            // benchmark.
            if (pipeline->processImpl(raw[k], &out, nullptr) != RESULT_OK) return;
            pipeline->getCache().m_remappedBandedFrameBuffer->buffer.front().cloneTo(banded[k]);
        }
        // The same `out` pointer is handed to every processImpl call and deleted only once, after
        // the last of them.
        delete out;
        ok = true;
    }

    // The frame buffers are released by hand, since they were filled through allocate, and then
    // the pipeline goes.
    ~Setup()
    {
        for (auto& f : raw) f.release();
        for (auto& f : banded) f.release();
        pipeline.reset();
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// The pipeline keeps its state across calls, so each timed frame follows the 32 already run in
// set-up, cycling in order.
void BM_ListeningCoarseProcessImpl(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    data_abstraction::ICandidates3D* out = nullptr;
    int k = 0;
    for (auto _ : state) {
        if (s.pipeline->processImpl(s.raw[k], &out, nullptr) != RESULT_OK) {
            state.SkipWithError("frame failed");
            break;
        }
        k = (k + 1) % kFrames;
    }
    delete out;
}
BENCHMARK(BM_ListeningCoarseProcessImpl)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The floor: the dense-stereo stage on the same frames.
void BM_Floor_DenseStereoStageAlone(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    int k = 0;
    for (auto _ : state) {
        // Only the stage's process call is timed, on the clones kept in set-up, so the
        // rectification and every later stage are left out.
        if (s.stereo->process(s.banded[k]) != RESULT_OK) {
            state.SkipWithError("frame failed");
            break;
        }
        k = (k + 1) % kFrames;
    }
}
BENCHMARK(BM_Floor_DenseStereoStageAlone)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace listening_coarse_pipeline_bench
