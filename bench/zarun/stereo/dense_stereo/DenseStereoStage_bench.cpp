// The dense-stereo stage per frame of the simulated camera's 640 x 480 pair
// (a pointing hand at 400 mm, through the MJPEG round trip), rectified by the
// cache in the whole-frame state and in the tracking window around the hand,
// with the default parameter file's section; beside it OpenCV's semi-global
// and block matchers on the same working pair and disparity count. Two
// threads.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tbb/global_control.h>

#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/MjpegEncoder.h"
#include "platform/capture/SceneRenderer.h"
#include "platform/capture/SceneScript.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/DenseStereoSectionFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"

namespace {

using namespace halvern_sdk;
using data_abstraction::ParameterSet;

constexpr double kHandDepth = 400.0;

// A cache over a generated 640 x 480 calibration, the stage built from the
// default section, and one rendered frame pair rectified in the chosen state.
struct Rig {
    std::shared_ptr<zarun::HalvRectification> rectification;
    std::shared_ptr<zarun::ZarunCache> cache;
    std::unique_ptr<zarun::DenseStereo> stage;
    data_abstraction::ZarunFrame raw;
    data_abstraction::ZarunFrame rectified;
    cv::Mat master, slave, greyMaster, greySlave;
    int numDisparities = 0;
    std::string error;

    explicit Rig(bool window)
    {
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        const auto folder = std::filesystem::temp_directory_path() / "zarun_bench_dense_stereo";
        fixtures::StereoCalibrationOptions options;
        data_abstraction::GEOMETRICAL_CALIB_DATA written;
        if (fixtures::writeStereoCalibration(folder, options, &written) != RESULT_OK) {
            error = "the calibration could not be written";
            return;
        }
        const std::string calibFile = (folder / data_abstraction::CALIBRATION_FILE_NAME).string();
        rectification = std::make_shared<zarun::HalvRectification>(options.height, options.width);
        if (rectification->LoadGeomCalib(calibFile) != RESULT_OK) {
            error = "the calibration could not be loaded";
            return;
        }
        cache = std::make_shared<zarun::ZarunCache>(
            std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
            std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
            std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
            std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
        ParameterSet rings;
        rings.set("remapped_frame_buffer_size", 2);
        rings.set("remapped_frame_buffer_history", 2);
        data_abstraction::PIPELINE_MODULE_PARAMS colour, zone;
        colour.name = "color_model";
        colour.type = "BACKPROJECT";
        colour.params = fixtures::backProjectParameters();
        zone.name = "interaction_zone_handler";
        zone.params = fixtures::handlerParameters(rectification->getCalibData(), rectification->getCalibDataHalf());
        std::map<std::string, data_abstraction::PIPELINE_MODULE_PARAMS> modules{{"color_model", colour},
                                                                              {"interaction_zone_handler", zone}};
        if (cache->init(rectification, rings, modules) != RESULT_OK) {
            error = "the cache could not be initialised";
            return;
        }

        // The default scene's pointing hand, held at 400 mm.
        platform::StereoCalibration calibration;
        if (!platform::StereoCalibration::load(calibFile, calibration, error)) return;
        platform::SceneScript scene = platform::defaultScene();
        platform::HandKeyframe key = scene.path.size() > 4 ? scene.path[4] : platform::HandKeyframe{};
        key.time = 0.0;
        key.tip = cv::Vec3d(0.0, 0.0, kHandDepth);
        key.pointing = 1.0;
        scene.path = {key};
        platform::SceneRenderer renderer(scene, calibration);
        platform::MjpegEncoder encoder;
        const cv::Size size(options.width, options.height);
        raw.allocate(size.height, size.width, static_cast<size_t>(size.area()) * 3);
        for (int view = 0; view < 2; ++view) {
            cv::Mat rendered, image;
            std::vector<uint8_t> sample;
            renderer.render(view, 0.0, size, platform::SensorResponse{}, 0, rendered);
            if (!encoder.encode(rendered, 0, 85, sample, error)) return;
            raw.getImage(image, view);
            cv::imdecode(sample, cv::IMREAD_COLOR).copyTo(image);
            raw.timeStamp[view] = 1000;
        }

        zarun::PhysicalROIHandler& handler = *cache->m_physicalRoiHandler;
        data_abstraction::PhysicalROI roi;
        if (window) {
            roi.box3D.xRange = {-60.0f, 60.0f};
            roi.box3D.yRange = {-50.0f, 50.0f};
            roi.box3D.zRange = {static_cast<float>(kHandDepth - 50.0), static_cast<float>(kHandDepth + 50.0)};
        }
        if (handler.update(roi, window ? zarun::ROI_HANDLER_WINDOW : zarun::ROI_HANDLER_WHOLE_FRAME) != RESULT_OK) {
            error = "the handler refused the zone";
            return;
        }
        data_abstraction::ZarunFrame frame = raw;
        if (rectification->getRectifiedFrames(*cache, frame) != RESULT_OK) {
            error = "the pair could not be rectified";
            return;
        }
        rectified = cache->m_remappedFrameBuffer->buffer.front();
        cache->m_frameCache->setFrame(rectified);
        rectified.getImage(master, 0);
        rectified.getImage(slave, 1);
        cv::cvtColor(master, greyMaster, cv::COLOR_BGR2GRAY);
        cv::cvtColor(slave, greySlave, cv::COLOR_BGR2GRAY);

        data_abstraction::PIPELINE_MODULE_PARAMS section = fixtures::denseStereoSection();
        ParameterSet params = section.params;
        params.set("calibration_data", written);
        params.set("min_blob_distance", 250);
        params.set("max_blob_distance", 650);
        stage = zarun::DenseStereo::create(section.type, 0, *cache);
        if (!stage || stage->init(params) != RESULT_OK || stage->process(rectified) != RESULT_OK) {
            error = "the stage could not be set up";
            return;
        }
        numDisparities = (stage->matcher()->numDisparities() + 15) / 16 * 16;
    }
    ~Rig() { raw.release(); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
};

Rig& rig(bool window)
{
    static Rig whole(false);
    static Rig tracking(true);
    return window ? tracking : whole;
}

const char* stateName(bool window)
{
    return window ? "window" : "whole frame";
}

void BM_DenseStereoProcess(benchmark::State& state)
{
    // The stage's own loops run on oneTBB, OpenCV's inside them on OpenCV's pool.
    const tbb::global_control pool(tbb::global_control::max_allowed_parallelism, 2);
    cv::setNumThreads(2);
    const bool window = state.range(0) != 0;
    Rig& r = rig(window);
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.SetLabel(std::string(stateName(window)) + ", " + std::to_string(r.master.cols) + " x " +
                   std::to_string(r.master.rows) + ", D " + std::to_string(r.numDisparities));
    for (auto _ : state) {
        if (r.stage->process(r.rectified) != RESULT_OK) {
            state.SkipWithError("process failed");
            break;
        }
    }
}
BENCHMARK(BM_DenseStereoProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCVSGBM(benchmark::State& state)
{
    cv::setNumThreads(2);
    const bool window = state.range(0) != 0;
    Rig& r = rig(window);
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.SetLabel(stateName(window));
    auto sgbm = cv::StereoSGBM::create(0, r.numDisparities, 3, 216, 864, 0, 31, 10, 100, 2, cv::StereoSGBM::MODE_HH);
    cv::Mat d;
    for (auto _ : state) {
        sgbm->compute(r.master, r.slave, d);
        benchmark::DoNotOptimize(d.data);
    }
}
BENCHMARK(BM_OpenCVSGBM)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenCVBM(benchmark::State& state)
{
    cv::setNumThreads(2);
    const bool window = state.range(0) != 0;
    Rig& r = rig(window);
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.SetLabel(stateName(window));
    auto bm = cv::StereoBM::create(r.numDisparities, 9);
    bm->setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
    bm->setPreFilterCap(31);
    bm->setUniquenessRatio(10);
    bm->setSpeckleRange(32);
    bm->setSpeckleWindowSize(100);
    cv::Mat d;
    for (auto _ : state) {
        bm->compute(r.greyMaster, r.greySlave, d);
        benchmark::DoNotOptimize(d.data);
    }
}
BENCHMARK(BM_OpenCVBM)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
