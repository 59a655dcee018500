// The light check on a 640 x 480 master image against its floor in the
// same run: OpenCV's grey conversion and 128-bin histogram under the same
// mask, which the check makes before it judges. The checker runs offline,
// so it judges every frame (no once-a-second gate); "PipelineMask" hands it
// the coarse pipeline's three-channel mask, which it reduces to one channel
// first. One thread for all (OpenCV's conversion would otherwise run beside
// the calling thread), timed by the process's CPU time.

#include <benchmark/benchmark.h>

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "bench/support/Pools.h"
#include "data_abstraction/ErrorReport.h"
#include "platform/capture/SceneRenderer.h"
#include "tools/fixtures/capture/LightScenes.h"
#include "tools/fixtures/zarun/CamControllerSectionFixture.h"
#include "zarun/scales/light_conditions_checker/LightConditionsChecker.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace light_conditions_checker_bench {

using namespace halvern_sdk;

struct Input {
    cv::Mat image;
    cv::Mat mask1;  // one channel
    cv::Mat mask3;  // the pipeline's: per channel, 255 above 0
    data_abstraction::ZarunFrame frame;

    Input()
    {
        platform::SceneRenderer renderer(fixtures::buildDimLightScene(3), platform::StereoCalibration::builtIn());
        platform::SensorResponse response;
        response.brightness = 4.0;
        renderer.render(0, 1.0, cv::Size(640, 480), response, 0, image);
        cv::compare(image, cv::Scalar::all(0), mask3, cv::CMP_GT);
        cv::cvtColor(mask3, mask1, cv::COLOR_BGR2GRAY);
        cv::compare(mask1, 0, mask1, cv::CMP_GT);
        const size_t bytes = image.total() * 3;
        frame.allocate(image.rows, image.cols, bytes);
        for (int c = 0; c < 2; ++c) std::memcpy(frame.image[c], image.data, bytes);
    }
    ~Input() { frame.release(); }
};

Input& input()
{
    static Input in;
    return in;
}

zarun::ZarunCache& emptyCache()
{
    static zarun::ZarunCache cache(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return cache;
}

void BM_Floor_CvtColorCalcHist(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Input& in = input();
    cv::Mat grey, hist;
    const int channels[] = {0}, sizes[] = {128};
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    for (auto _ : state) {
        cv::cvtColor(in.image, grey, cv::COLOR_BGR2GRAY);
        cv::calcHist(&grey, 1, channels, in.mask1, hist, 1, sizes, ranges);
        benchmark::DoNotOptimize(hist.data);
    }
}

void runChecker(benchmark::State& state, const cv::Mat& mask)
{
    const bench::ScopedPools pools(1);
    data_abstraction::setLogSink([](const char*, const char*, int) {});
    Input& in = input();
    zarun::LightConditionsChecker checker("GRAY_HIST_LIGHT_CHECK", zarun::LISTENING_COARSE, emptyCache());
    data_abstraction::ParameterSet p = fixtures::lightCheckerSetup().params;
    p.set("light_check_offline", true);
    p.set("reset_exposure_every_ms", 30000);
    p.merge(fixtures::camControllerSetupParams("HISTOGRAM_TRAINER"));
    if (checker.init(p) != RESULT_OK) state.SkipWithError("init failed");
    zarun::LIGHT_CONDITION_ID light = zarun::LIGHT_CONDITION_UNKNOWN;
    bool changed = false;
    uint64_t t = 1;
    for (auto _ : state) {
        in.frame.timeStamp[0] = t += 33;
        checker.process(in.frame, mask, 400.0f, 1.0f, light, changed);
        benchmark::DoNotOptimize(light);
    }
}

void BM_LightCheck_SameMask(benchmark::State& state) { runChecker(state, input().mask1); }
void BM_LightCheck_PipelineMask(benchmark::State& state) { runChecker(state, input().mask3); }

BENCHMARK(BM_Floor_CvtColorCalcHist)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LightCheck_SameMask)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LightCheck_PipelineMask)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

} // namespace light_conditions_checker_bench
