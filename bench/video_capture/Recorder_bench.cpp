// A recording of the simulated camera's 640 x 480 pairs through the video
// recorder (decode, compare with the last pair, channel swap, queue, write,
// with the recorder's two threads) against the same work done inline on the
// calling thread, pair after pair (the decodes and the two files' writes
// side by side, as the camera and the recorder do them), and against its
// floor, plain writes of the same decoded images into two files. The
// recorder should stay within 1.3 times the plain writes and keep 30 pairs
// per second. All by wall time, the process's CPU time beside it.
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "platform/threading/ParallelInvoke.h"
#include "video_capture/JpegDecoder.h"
#include "video_capture/recorder/CVRecorder.h"

namespace recorder_bench {

using namespace halvern_sdk;
using video_capture::CameraFrame;
using video_capture::CAPTURE_SETTING;
using video_capture::VC_RESULT;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kPairs = 60;  // two seconds of the camera
constexpr int kDistinct = 8;

struct Samples {
    std::vector<std::vector<uint8_t>> jpeg[2];
    std::vector<cv::Mat> image[2];  // decoded
};

CAPTURE_SETTING captureSettings()
{
    CAPTURE_SETTING settings;
    settings.frameWidth = kWidth;
    settings.frameHeight = kHeight;
    settings.frameRate = 30;
    return settings;
}

const Samples& samples()
{
    static Samples s = [] {
        Samples made;
        auto camera = platform::SimulatedStereoCamera::create(platform::SimulatedCameraConfig());
        cv::Mat scratch;
        std::string error;
        for (int frame = 0; frame < kDistinct; ++frame)
            for (int sensor = 0; sensor < 2; ++sensor) {
                std::vector<uint8_t> jpeg;
                camera->makeSample(sensor, 40 + frame * 5, cv::Size(kWidth, kHeight), jpeg, scratch, error);
                cv::Mat image(kHeight, kWidth, CV_8UC3);
                uint64_t written = 0;
                video_capture::JpegDecoder::decodeInto(captureSettings(), static_cast<video_capture::VC_CAMERA>(sensor),
                                                       jpeg.data(), jpeg.size(), image.data,
                                                       image.total() * 3, written);
                made.jpeg[sensor].push_back(std::move(jpeg));
                made.image[sensor].push_back(image);
            }
        return made;
    }();
    return s;
}

// Hands out kPairs + 1 pairs as fast as they are asked for, each decoded
// from its samples as the camera does, then nothing.
class SampleCamera : public video_capture::Camera {
public:
    SampleCamera() : Camera("bench")
    {
        storeSettings(captureSettings());
        m_initialised.store(true);
    }
    VC_RESULT init(CAPTURE_SETTING&) override { return video_capture::VC_OK; }
    VC_RESULT getFrames(CameraFrame& out, const CameraFrame*) override
    {
        if (m_next > kPairs) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_idle.wait_for(lock, std::chrono::milliseconds(5));
            return video_capture::VC_NO_PAIR_IN_TIME;
        }
        const Samples& s = samples();
        const int index = m_next % kDistinct;
        const uint64_t bytes = static_cast<uint64_t>(kWidth) * kHeight * 3;
        // One decoding task per camera, as the camera runs them.
        const auto decode = [&](int camera) {
            if (!out.buffer[camera]) out.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
            uint64_t written = 0;
            const std::vector<uint8_t>& jpeg = s.jpeg[camera][index];
            video_capture::JpegDecoder::decodeInto(captureSettings(), static_cast<video_capture::VC_CAMERA>(camera),
                                                   jpeg.data(), jpeg.size(), out.buffer[camera].get(), bytes,
                                                   written);
            out.size[camera] = written;
            out.timeStamp[camera] = static_cast<uint64_t>((m_next + 1) * 1000 / 30);
        };
        platform::parallelInvoke([&] { decode(0); }, [&] { decode(1); });
        out.rows = kHeight;
        out.cols = kWidth;
        ++m_next;
        return video_capture::VC_OK;
    }
    bool done() const { return m_next > kPairs; }
    void rewind() { m_next = 0; }

private:
    int m_next = 0;
    std::mutex m_mutex;
    std::condition_variable m_idle;
};

std::string benchFolder()
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "recorder_bench";
    std::filesystem::create_directories(folder);
    return folder.string() + "/";
}

void BM_RecorderPairs(benchmark::State& state)
{
    samples();
    const std::string folder = benchFolder();
    SampleCamera camera;
    video_capture::CVRecorder recorder(&camera, ".avi");
    for (auto _ : state) {
        camera.rewind();
        recorder.start(folder + "master", folder + "slave", 0, 0);
        while (!camera.done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        recorder.stop();
    }
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(kPairs) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Floor_PlainWrites(benchmark::State& state)
{
    const Samples& s = samples();
    const std::string folder = benchFolder();
    for (auto _ : state) {
        std::array<cv::VideoWriter, 2> writers;
        for (int camera = 0; camera < 2; ++camera)
            writers[camera].open(folder + (camera ? "plain_slave.avi" : "plain_master.avi"),
                                 video_capture::CVRecorder::fourcc(), 30, cv::Size(kWidth, kHeight), true);
        for (int k = 1; k <= kPairs; ++k)
            for (int camera = 0; camera < 2; ++camera) writers[camera].write(s.image[camera][k % kDistinct]);
        for (cv::VideoWriter& writer : writers) writer.release();
    }
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(kPairs) * state.iterations(), benchmark::Counter::kIsRate);
}

// The recorder's work on the same pairs without its threads and queue: each
// pair fetched from the camera (decoded there), compared with the last one,
// turned into the writer's channel order and written; the first pair of a
// recording is not written, as the recorder skips it.
void BM_InlineRecording(benchmark::State& state)
{
    samples();
    const std::string folder = benchFolder();
    SampleCamera source;
    CameraFrame fetched, last;
    std::array<cv::Mat, 2> turned = {cv::Mat(kHeight, kWidth, CV_8UC3), cv::Mat(kHeight, kWidth, CV_8UC3)};
    const size_t bytes = static_cast<size_t>(kWidth) * kHeight * 3;
    int64_t written = 0;
    for (auto _ : state) {
        std::array<cv::VideoWriter, 2> writers;
        for (int camera = 0; camera < 2; ++camera)
            writers[camera].open(folder + (camera ? "inline_slave.avi" : "inline_master.avi"),
                                 video_capture::CVRecorder::fourcc(), 30, cv::Size(kWidth, kHeight), true);
        source.rewind();
        bool first = true;
        while (!source.done()) {
            if (source.getFrames(fetched, nullptr) != video_capture::VC_OK) {
                state.SkipWithError("no pair");
                return;
            }
            bool differs = first;
            for (int c = 0; c < 2 && !differs; ++c)
                differs = std::memcmp(fetched.buffer[c].get(), last.buffer[c].get(), bytes) != 0;
            if (!first && differs) {
                for (int c = 0; c < 2; ++c)
                    cv::cvtColor(cv::Mat(kHeight, kWidth, CV_8UC3, fetched.buffer[c].get()), turned[c],
                                 cv::COLOR_RGB2BGR);
                platform::parallelInvoke([&] { writers[0].write(turned[0]); }, [&] { writers[1].write(turned[1]); });
                ++written;
            }
            first = false;
            std::swap(fetched, last);
        }
        for (cv::VideoWriter& writer : writers) writer.release();
    }
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(written), benchmark::Counter::kIsRate);
}

// The parts of one pair, for reading the figures above.
void BM_DecodePair(benchmark::State& state)
{
    samples();
    SampleCamera camera;
    CameraFrame frame;
    for (auto _ : state) {
        if (camera.done()) camera.rewind();
        camera.getFrames(frame, nullptr);
    }
}

void BM_SwapChannelsAndComparePair(benchmark::State& state)
{
    const Samples& s = samples();
    std::array<cv::Mat, 2> out = {cv::Mat(kHeight, kWidth, CV_8UC3), cv::Mat(kHeight, kWidth, CV_8UC3)};
    for (auto _ : state) {
        for (int camera = 0; camera < 2; ++camera) {
            cv::cvtColor(s.image[camera][0], out[camera], cv::COLOR_RGB2BGR);
            benchmark::DoNotOptimize(std::memcmp(s.image[camera][0].data, s.image[camera][1].data,
                                                 s.image[camera][0].total() * 3));
        }
    }
}

BENCHMARK(BM_DecodePair)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SwapChannelsAndComparePair)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Floor_PlainWrites)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_InlineRecording)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RecorderPairs)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3.0);

} // namespace recorder_bench
