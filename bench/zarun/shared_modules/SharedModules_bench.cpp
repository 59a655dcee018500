// Back-projection of one 640 x 480 frame, and one interaction-zone update.

#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

namespace {

using namespace halvern_sdk;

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
    for (size_t i = 0; i < images.size() && model.getTrainingState() != zarun::CM_TRAINED; ++i) {
        model.train(images[i], masks[i]);
    }
    std::vector<cv::Mat> frames, truth;
    fixtures::makeSkinPatches({640, 480, 1, 3}, frames, truth);
    cv::Mat mask;
    for (auto _ : state) {
        if (model.process(frames[0], mask, data_abstraction::VC_MASTER) != RESULT_OK) {
            state.SkipWithError("process failed");
            break;
        }
        benchmark::DoNotOptimize(mask.data);
    }
}
BENCHMARK(BM_BackProjectFrame)->Unit(benchmark::kMillisecond);

// Full and half-resolution records with the parts the rectification derives.
void completeCalibration(data_abstraction::GEOMETRICAL_CALIB_DATA& calib, const cv::Size& size, int divisor)
{
    calib.Reprojection = calib.K_master.inv() * calib.P_slave.at<double>(0, 3);
    calib.Mask_master = cv::Mat(size, CV_8UC1, cv::Scalar(255));
    calib.Mask_slave = cv::Mat(size, CV_8UC1, cv::Scalar(255));
    const int valid[8] = {8, 471, 10, 629, 8, 471, 4, 623};
    for (int i = 0; i < 8; ++i) {
        calib.ValidBox[i] = valid[i] / divisor;
    }
}

void BM_HandlerUpdate(benchmark::State& state)
{
    quietReports();
    data_abstraction::GEOMETRICAL_CALIB_DATA full;
    if (fixtures::makeStereoCalibration({}, full) != RESULT_OK) {
        state.SkipWithError("no calibration");
        return;
    }
    completeCalibration(full, cv::Size(640, 480), 1);
    data_abstraction::GEOMETRICAL_CALIB_DATA half = full;
    for (cv::Mat* m : {&half.K_master, &half.K_slave, &half.P_master, &half.P_slave}) {
        m->row(0) *= 0.5;
        m->row(1) *= 0.5;
    }
    completeCalibration(half, cv::Size(320, 240), 2);

    data_abstraction::ParameterSet p;
    p.set("calibration_data", full);
    p.set("calibration_data_half_resolution", half);
    p.set("output_height_iz_height_ratio", 1.0f);
    p.set("finger_height_mm", 20.0f);
    p.set("interpolation_method", 1);
    p.set("block_size", 16);
    p.set("min_blob_distance", 250);
    p.set("max_blob_distance", 650);
    p.set("supported_distance_tracking_slack", 50);
    p.set("input_frame_size_row_col", std::vector<unsigned int>{480u, 640u});
    p.set("dense_stereo_disp_resolution", 2.0f);
    p.set("roi_width_xyz", std::vector<float>{200.0f, 200.0f, 200.0f});
    p.set("roi_increase_x", 0.0f);
    p.set("roi_increase_y", 0.0f);
    p.set("roi_increase_z", 0.0f);
    zarun::PhysicalROIHandler handler;
    if (handler.init(p) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    data_abstraction::PhysicalROI zone;
    zone.box3D.xRange = {-100.0f, 100.0f};
    zone.box3D.yRange = {-80.0f, 120.0f};
    zone.box3D.zRange = {350.0f, 550.0f};
    const zarun::ROI_HANDLER_STATE tracking = zarun::ROI_HANDLER_WINDOW;
    for (auto _ : state) {
        if (handler.update(zone, tracking) != RESULT_OK) {
            state.SkipWithError("update failed");
            break;
        }
        benchmark::DoNotOptimize(handler.getRoiSize());
    }
}
BENCHMARK(BM_HandlerUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
