// Back-projection of one 640 x 480 frame, and one interaction-zone update.

#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

namespace shared_modules_bench {

using namespace halvern_sdk;

// Drops every report; failures surface only through SkipWithError.
void quietReports()
{
    data_abstraction::setLogSink([](const char*, const char*, int) {});
}

void BM_BackProjectFrame(benchmark::State& state)
{
    quietReports();
    std::vector<cv::Mat> images, masks;
    fixtures::makeSkinPatches({}, images, masks);
    zarun::BackProjectCM model;
    if (model.init(fixtures::backProjectParameters()) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    // Training stops at the first patch after which the model reports CM_TRAINED, or when the
    // patches run out.
    for (size_t i = 0; i < images.size() && model.getTrainingState() != zarun::CM_TRAINED; ++i) {
        model.train(images[i], masks[i]);
    }
    std::vector<cv::Mat> frames, truth;
    fixtures::makeSkinPatches({640, 480, 1, 3}, frames, truth);
    cv::Mat mask;
    for (auto _ : state) {
        // The same frame each iteration, with mask reused as the output.
        if (model.process(frames[0], mask, data_abstraction::VC_MASTER) != RESULT_OK) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(BM_BackProjectFrame)->Unit(benchmark::kMillisecond);

void BM_HandlerUpdate(benchmark::State& state)
{
    quietReports();
    fixtures::HandlerCalibrations calib;
    if (fixtures::makeHandlerCalibrations(calib) != RESULT_OK) {
        state.SkipWithError("no calibration");
        return;
    }
    fixtures::HandlerZoneOptions fixedZone;
    fixedZone.roiWidthXyz = {200.0f, 200.0f, 200.0f};
    // A fixed zone 200 mm wide on each axis with no growth. The zone below spans 200 mm on each
    // axis: x -100 to 100, y -80 to 120, z 350 to 550.
    fixedZone.roiIncreaseXyz = {0.0f, 0.0f, 0.0f};
    zarun::PhysicalROIHandler handler;
    if (handler.init(fixtures::handlerParameters(calib.full, calib.half, 480u, 640u, fixedZone)) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    data_abstraction::PhysicalROI zone;
    zone.box3D.xRange = {-100.0f, 100.0f};
    zone.box3D.yRange = {-80.0f, 120.0f};
    zone.box3D.zRange = {350.0f, 550.0f};
    const zarun::ROI_HANDLER_STATE tracking = zarun::ROI_HANDLER_WINDOW;
    for (auto _ : state) {
        // The same zone goes in every iteration, so each update sees an unchanged zone.
        if (handler.update(zone, tracking) != RESULT_OK) {
            state.SkipWithError("update failed");
            break;
        }
        // Reading the ROI size keeps the update's result observable.
        benchmark::DoNotOptimize(handler.getRoiSize());
    }
}
BENCHMARK(BM_HandlerUpdate)->Unit(benchmark::kMicrosecond);

} // namespace shared_modules_bench
