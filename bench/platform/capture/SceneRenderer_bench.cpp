// One view's frame of the default scene, as a sensor streaming thread
// renders it: through neutral registers (the image copied) and through an
// exposure and white balance that scale the light, the path a camera under
// the engine's exposure control takes. Then the MJPEG encoding of a frame,
// the camera's other per-frame cost.

#include <benchmark/benchmark.h>

#include "platform/capture/MjpegEncoder.h"
#include "platform/capture/SceneRenderer.h"

namespace scene_renderer_bench {

using namespace halvern_sdk::platform;

SensorResponse responseFor(bool scaled)
{
    SensorResponse r;
    if (scaled) {
        r.brightness = 0.83;
        r.whiteBalance = {1.1, 1.0, 0.92};
    }
    return r;
}

// range(0): frame width, range(1): height, range(2): 1 for the scaled path.
void renderView(benchmark::State& state)
{
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const SensorResponse response = responseFor(state.range(2) != 0);
    SceneRenderer renderer(defaultScene(), StereoCalibration::builtIn());
    renderer.prepare(0, size);
    cv::Mat out;
    int frame = 0;
    for (auto _ : state) {
        // Through the default scene's first seconds: the wave and the
        // pointing hand, at the poses a 30 fps stream sees.
        renderer.render(0, (frame % 240) / 30.0, size, response, static_cast<std::uint32_t>(frame & 3), out);
        benchmark::DoNotOptimize(out.data);
        ++frame;
    }
}
BENCHMARK(renderView)
    ->ArgNames({"w", "h", "scaled"})
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1280, 800, 1})
    ->Unit(benchmark::kMillisecond);

void encodeView(benchmark::State& state)
{
    const cv::Size size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    SceneRenderer renderer(defaultScene(), StereoCalibration::builtIn());
    cv::Mat image;
    renderer.render(0, 1.0, size, responseFor(true), 0, image);
    std::vector<std::uint8_t> jpeg;
    std::string error;
    std::uint16_t counter = 0;
    for (auto _ : state) {
        if (!MjpegEncoder().encode(image, counter++, 85, jpeg, error))
            state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(encodeView)->ArgNames({"w", "h"})->Args({640, 480})->Unit(benchmark::kMillisecond);

} // namespace scene_renderer_bench
