// Rectification of a 640 x 480 pair in both handler states against its
// floor, plain cv::remap with the same tables on the same threads, and one
// zone move of a pipeline cache.

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <tbb/parallel_invoke.h>
#include <unistd.h>

#include "data_abstraction/HeaderConstants.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halv_rectification_bench {

namespace fs = std::filesystem;
using namespace halvern_sdk;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::ZarunFrame;

constexpr int kRows = 480;
constexpr int kCols = 640;

BoundingBox3D zoneBox(float x0, float x1)
{
    BoundingBox3D b;
    b.xRange = {x0, x1};
    b.yRange = {-50.0f, 50.0f};
    b.zRange = {350.0f, 450.0f};
    return b;
}

// A loaded rectification and an initialised cache, built once.
struct Setup {
    fs::path folder;
    std::shared_ptr<zarun::HalvRectification> rectification;
    std::shared_ptr<zarun::ZarunCache> cache;
    ZarunFrame raw;
    // Every rectification gets a new time stamp: a frame the rings hold
    // already would be skipped, whatever the handler's state.
    uint64_t nextStamp = 1;
    bool ok = false;

    Setup()
    {
        data_abstraction::setLogSink([](const char* context, const char* message, int level) {
            std::cerr << "report (" << level << ") " << message << "\n  " << context << "\n";
        });
        folder = fs::temp_directory_path() / ("zarun_rectification_bench_" + std::to_string(getpid()));
        if (fixtures::writeStereoCalibration(folder) != RESULT_OK) {
            return;
        }
        rectification = std::make_shared<zarun::HalvRectification>(kRows, kCols);
        if (rectification->LoadGeomCalib((folder / data_abstraction::CALIBRATION_FILE_NAME).string()) != RESULT_OK) {
            return;
        }
        cache = std::make_shared<zarun::ZarunCache>(
            std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
            std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
            std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
            std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());

        const ParameterSet handler =
            fixtures::handlerParameters(rectification->getCalibData(), rectification->getCalibDataHalf(), kRows, kCols);
        std::map<std::string, data_abstraction::PIPELINE_MODULE_PARAMS> modules;
        modules["color_model"] = {"color_model", "BACKPROJECT", fixtures::backProjectParameters()};
        modules["interaction_zone_handler"] = {"interaction_zone_handler", "", handler};
        ParameterSet params;
        params.set("remapped_frame_buffer_size", 3);
        params.set("remapped_frame_buffer_history", 3);
        if (cache->init(rectification, params, modules) != RESULT_OK) {
            return;
        }

        raw.allocate(kRows, kCols, static_cast<size_t>(kRows) * kCols * 3);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            raw.getImage(image, camera);
            cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
            cv::GaussianBlur(image, image, cv::Size(7, 7), 0.0);
        }
        ok = true;
    }
    ~Setup()
    {
        raw.release();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    bool enter(bool window)
    {
        PhysicalROI zone;
        if (!window) {
            return cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WHOLE_FRAME) == RESULT_OK;
        }
        zone.box3D = zoneBox(-60.0f, 60.0f);
        return cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW) == RESULT_OK;
    }
};

Setup& setup()
{
    static Setup instance;
    return instance;
}

// state.range(0): 0 whole frame at half resolution, 1 interaction-zone window.
void rectifyPair(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok || !s.enter(state.range(0) == 1)) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        ZarunFrame frame = s.raw;
        frame.timeStamp = {s.nextStamp, s.nextStamp};
        ++s.nextStamp;
        if (s.rectification->getRectifiedFrames(*s.cache, frame) != RESULT_OK) {
            state.SkipWithError("rectification failed");
            break;
        }
        benchmark::DoNotOptimize(s.cache->m_remappedFrameBuffer->buffer.front().image[0]);
    }
}
// Wall time (both spread their work over threads), the process's CPU time
// beside it.
BENCHMARK(rectifyPair)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// The same remaps alone, on the same threads: the two cameras in parallel
// as the rectification runs them, through the tables it chose, into images
// kept between iterations. What the rectification adds to this is the cost
// of its rings, its window cut and its checks.
void BM_Floor_PlainRemapPair(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok || !s.enter(state.range(0) == 1)) {
        state.SkipWithError("set-up failed");
        return;
    }
    ZarunFrame frame = s.raw;
    frame.timeStamp = {s.nextStamp, s.nextStamp};
    ++s.nextStamp;
    if (s.rectification->getRectifiedFrames(*s.cache, frame) != RESULT_OK) {
        state.SkipWithError("rectification failed");
        return;
    }
    const std::array<cv::Mat, 4> maps = s.rectification->getWindowMaps();
    cv::Mat src[2];
    s.raw.getImage(src[0], 0);
    s.raw.getImage(src[1], 1);
    cv::Mat dst[2];
    const auto remap = [&](int camera) {
        cv::remap(src[camera], dst[camera], maps[2 * camera], maps[2 * camera + 1], cv::INTER_LINEAR,
                  cv::BORDER_CONSTANT, cv::Scalar());
    };
    for (auto _ : state) {
        tbb::parallel_invoke([&] { remap(0); }, [&] { remap(1); });
        benchmark::DoNotOptimize(dst[0].data);
        benchmark::DoNotOptimize(dst[1].data);
    }
}
BENCHMARK(BM_Floor_PlainRemapPair)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One zone move of the cache (handler, descriptor builders, feedback),
// alternating between two zones.
void cacheUpdate(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    PhysicalROI zones[2];
    zones[0].box3D = zoneBox(-60.0f, 60.0f);
    zones[1].box3D = zoneBox(-40.0f, 80.0f);
    int i = 0;
    for (auto _ : state) {
        if (s.cache->update(zones[i]) != RESULT_OK) {
            state.SkipWithError("update failed");
            break;
        }
        i ^= 1;
    }
}
BENCHMARK(cacheUpdate)->Unit(benchmark::kMicrosecond);

} // namespace halv_rectification_bench
