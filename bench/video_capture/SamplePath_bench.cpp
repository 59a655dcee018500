// The sample callback's copy and length search, and the latency from the
// second sample of a pair to the pair in the consumer's hands. Reports the
// allocations per frame, which should be zero after the first pairs.
#include <benchmark/benchmark.h>

#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench/support/AllocationCounter.h"
#include "platform/capture/MjpegEncoder.h"
#include "tests/video_capture/FedCamera.h"
#include "video_capture/MJPEGCamera.h"

namespace sample_path_bench {

using namespace halvern_sdk;
using namespace halvern_sdk::video_capture;

// A 640 x 480 sample as the camera delivers it: JPEG data zero-padded to the
// sample buffer of two bytes per pixel.
std::vector<uint8_t> paddedSample(uint16_t counter)
{
    cv::Mat image(480, 640, CV_8UC3);
    cv::randu(image, 0, 255);
    cv::GaussianBlur(image, image, {9, 9}, 3);
    std::vector<uint8_t> jpeg;
    std::string error;
    platform::MjpegEncoder().encode(image, counter, 85, jpeg, error);
    jpeg.resize(640 * 480 * 2, 0);
    return jpeg;
}

void SampleLengthSearch(benchmark::State& state)
{
    const std::vector<uint8_t> sample = paddedSample(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(MJPEGCameraCallback::sampleLength(sample.data(), sample.size()));
}
BENCHMARK(SampleLengthSearch);

void SampleCallbackCopy(benchmark::State& state)
{
    SampleRing ring;
    SampleSignals signals;
    MJPEGCameraCallback callback(0, ring, signals);
    std::vector<uint8_t> sample = paddedSample(1);
    uint16_t counter = 1;
    for (int warm = 0; warm < 3; ++warm) {  // every slot has its buffer
        uint8_t* data = sample.data();
        callback.onSample(data, static_cast<int32_t>(sample.size()), 0);
    }
    const uint64_t before = halvern_sdk::bench::allocationCount();
    for (auto _ : state) {
        sample[6] = static_cast<uint8_t>(++counter);
        uint8_t* data = sample.data();
        callback.onSample(data, static_cast<int32_t>(sample.size()), 0);
        signals.acquireEither(std::chrono::milliseconds(0));
    }
    state.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(halvern_sdk::bench::allocationCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SampleCallbackCopy);

class FedCamera : public halvern_sdk::test::FedCamera {
public:
    FedCamera() : halvern_sdk::test::FedCamera("bench") {}
    VC_RESULT initImpl(CAPTURE_SETTING& settings) override
    {
        m_deliveryWaitLimit = std::chrono::milliseconds(1);
        return halvern_sdk::test::FedCamera::initImpl(settings);
    }
};

// From the slave's sample (the second of the pair) to the pair in the
// consumer's frame, encoded (range 0) or decoded (range 1).
void SampleToPairLatency(benchmark::State& state)
{
    const bool decode = state.range(0) != 0;
    FedCamera camera;
    CAPTURE_SETTING settings;
    settings.frameWidth = 640;
    settings.frameHeight = 480;
    settings.frameRate = 60;
    camera.init(settings);
    std::vector<uint8_t> samples[2] = {paddedSample(1), paddedSample(1)};
    CameraFrame frame;
    uint16_t counter = 0;
    auto once = [&] {
        ++counter;
        if (counter == 0) ++counter;
        for (auto& s : samples) {
            s[6] = static_cast<uint8_t>(counter & 0xFF);
            s[7] = static_cast<uint8_t>(counter >> 8);
        }
        camera.feed(0, samples[0]);
        camera.feed(1, samples[1]);
        return decode ? camera.getFrames(frame, &frame) : camera.getRawFrames(frame, &frame);
    };
    for (int warm = 0; warm < 3; ++warm) once();
    const uint64_t before = halvern_sdk::bench::allocationCount();
    for (auto _ : state) benchmark::DoNotOptimize(once());
    state.counters["allocs_per_frame"] = benchmark::Counter(
        static_cast<double>(halvern_sdk::bench::allocationCount() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(SampleToPairLatency)->Arg(0)->Arg(1)->UseRealTime();

} // namespace sample_path_bench
