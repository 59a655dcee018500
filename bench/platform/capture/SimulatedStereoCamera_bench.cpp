// Rendering and encoding what the simulated camera delivers per frame.

#include <benchmark/benchmark.h>

#include "platform/capture/SimulatedStereoCamera.h"

namespace simulated_stereo_camera_bench {

using namespace halvern_sdk::platform;

void renderAndEncodePair(benchmark::State& state)
{
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto camera = SimulatedStereoCamera::create({});
    std::vector<std::uint8_t> jpeg[2];
    cv::Mat scratch[2];
    std::string error;
    std::int64_t frame = 0;
    // The first call builds the per-size caches; keep it out of the figures.
    camera->makeSample(0, 0, size, jpeg[0], scratch[0], error);
    camera->makeSample(1, 0, size, jpeg[1], scratch[1], error);
    for (auto _ : state) {
        for (int sensor = 0; sensor < 2; ++sensor) {
            if (!camera->makeSample(sensor, frame, size, jpeg[sensor], scratch[sensor], error))
                state.SkipWithError(error.c_str());
        }
        benchmark::DoNotOptimize(jpeg[0].data());
        benchmark::DoNotOptimize(jpeg[1].data());
        frame += 7;  // different hand poses
    }
    state.counters["bytes_per_pair"] = static_cast<double>(jpeg[0].size() + jpeg[1].size());
}
BENCHMARK(renderAndEncodePair)->Args({640, 480})->Args({1280, 800})->Unit(benchmark::kMillisecond);

} // namespace simulated_stereo_camera_bench
