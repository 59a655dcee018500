// The multi-resolution camera's and its recorder's per-pair work.
//
// - A 1280 x 800 capture pair made into the 640 x 480 working pair (both
//   cameras' nearest-neighbour resize side by side, each with the copy the
//   caller gets) against the same resizes and copies side by side into
//   buffers kept between pairs. Goal: within 1.1 times.
// - 60 pairs of the simulated camera's 640 x 480 samples recorded by the
//   frame recorder (the encoded samples copied and written as they came,
//   with a camera log) against the video recorder (the samples decoded as
//   the camera does, turned, queued and written): a reference of another
//   kind, the recording the frame recorder replaces. Goal: at most 0.3
//   times the time.
// All by wall time, the process's CPU time beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "platform/threading/ParallelInvoke.h"
#include "video_capture/CamOVWrapper.h"
#include "video_capture/JpegDecoder.h"
#include "video_capture/recorder/CVRecorder.h"
#include "video_capture/recorder/MultiresRecorder.h"

namespace multires_bench {

using namespace halvern_sdk;
using video_capture::CameraFrame;
using video_capture::CAPTURE_SETTING;
using video_capture::VC_RESULT;

// ---------------------------------------------------------------- downscale

class DownscalingCamera : public video_capture::CamOVWrapper {
public:
    // Output of 640 x 480 in DOWNSCALE mode, with ownOutputBuffers turned off before any
    // transform.
    DownscalingCamera()
    {
        m_outputWidth = 640;
        m_outputHeight = 480;
        m_mode = DOWNSCALE;
        ownOutputBuffers(false);
    }
    // Passes one capture pair through the inherited transform into out, with VC_OK as the incoming
    // status.
    VC_RESULT run(CameraFrame& out, const CameraFrame& capture) { return transform(out, capture, video_capture::VC_OK); }
};

// Two random width x height three-byte images, each in its own shared buffer with its size and a
// timestamp of 1000. The frame's rows and columns are set to match.
CameraFrame capturePair(int width, int height)
{
    CameraFrame frame;
    const uint64_t bytes = static_cast<uint64_t>(width) * height * 3;
    for (int camera = 0; camera < 2; ++camera) {
        frame.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
        cv::Mat image(height, width, CV_8UC3, frame.buffer[camera].get());
        cv::randu(image, 0, 255);
        frame.size[camera] = bytes;
        frame.timeStamp[camera] = 1000;
    }
    frame.rows = height;
    frame.cols = width;
    return frame;
}

void BM_Downscale1280x800_Camera(benchmark::State& state)
{
    DownscalingCamera camera;
    const CameraFrame capture = capturePair(1280, 800);
    CameraFrame out;
    for (auto _ : state) {
        // Any status other than VC_OK ends the run as an error.
        if (camera.run(out, capture) != video_capture::VC_OK) {
            state.SkipWithError("not transformed");
            break;
        }
        benchmark::DoNotOptimize(out.buffer[0].get());
    }
}

void BM_Downscale1280x800_PlainResizesAndCopies(benchmark::State& state)
{
    const CameraFrame capture = capturePair(1280, 800);
    // The output and copy buffers are made once, before timing, and reused for every pair.
    cv::Mat out[2] = {cv::Mat(480, 640, CV_8UC3), cv::Mat(480, 640, CV_8UC3)};
    cv::Mat copy[2] = {cv::Mat(480, 640, CV_8UC3), cv::Mat(480, 640, CV_8UC3)};
    const auto resize = [&](int camera) {
        const cv::Mat in(800, 1280, CV_8UC3, capture.buffer[camera].get());
        cv::resize(in, out[camera], out[camera].size(), 0, 0, cv::INTER_NEAREST);
        // The copy matches the one the caller gets from the camera; total() * 3 is 640 * 480 * 3 =
        // 921600 bytes.
        std::memcpy(copy[camera].data, out[camera].data, out[camera].total() * 3);
    };
    for (auto _ : state) {
        platform::parallelInvoke([&] { resize(0); }, [&] { resize(1); });
        benchmark::DoNotOptimize(copy[0].data);
        benchmark::DoNotOptimize(copy[1].data);
    }
}

// Both downscale benchmarks take wall time as the figure, with the process's CPU time beside it.
BENCHMARK(BM_Downscale1280x800_PlainResizesAndCopies)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Downscale1280x800_Camera)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->UseRealTime();

// ---------------------------------------------------------------- recorders

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kPairs = 60;
// Eight distinct sample pairs are cycled through the 61 pairs one recording hands out.
constexpr int kDistinct = 8;

CAPTURE_SETTING captureSettings()
{
    CAPTURE_SETTING settings;
    settings.frameWidth = kWidth;
    settings.frameHeight = kHeight;
    settings.frameRate = 30;
    return settings;
}

const std::vector<std::vector<uint8_t>>& samples(int sensor)
{
    // Made once for both sensors together, at frames 40, 45 and so on up to 75, so the poses
    // repeat every 8 pairs.
    static const std::array<std::vector<std::vector<uint8_t>>, 2> made = [] {
        std::array<std::vector<std::vector<uint8_t>>, 2> s;
        auto camera = platform::SimulatedStereoCamera::create(platform::SimulatedCameraConfig());
        cv::Mat scratch;
        std::string error;
        for (int frame = 0; frame < kDistinct; ++frame) {
            for (int c = 0; c < 2; ++c) {
                std::vector<uint8_t> jpeg;
                camera->makeSample(c, 40 + frame * 5, cv::Size(kWidth, kHeight), jpeg, scratch, error);
                s[c].push_back(std::move(jpeg));
            }
        }
        return s;
    }();
    return made[static_cast<size_t>(sensor)];
}

// Hands out kPairs + 1 pairs as fast as they are asked for, decoded (as the
// camera decodes them for the video recorder) or still encoded, then nothing.
class SampleSource : public video_capture::Camera {
public:
    SampleSource() : Camera("bench")
    {
        // init and getCameraInfo do nothing, so the capture settings and the initialised flag are
        // set here instead.
        storeSettings(captureSettings());
        m_initialised.store(true);
    }
    VC_RESULT init(CAPTURE_SETTING&) override { return video_capture::VC_OK; }
    VC_RESULT getCameraInfo(video_capture::CAMERA_INFO&) override { return video_capture::VC_OK; }
    // getFrames gives decoded pairs for the video recorder; encoded gives the samples as they are
    // for the frame recorder.
    VC_RESULT getFrames(CameraFrame& out, const CameraFrame*) override { return next(out, true); }
    VC_RESULT encoded(CameraFrame& out) { return next(out, false); }
    // True once m_next passes kPairs, that is after pairs 0 to 60 (kPairs + 1 in all) have been
    // handed out.
    bool done() const { return m_next.load() > kPairs; }
    void rewind() { m_next = 0; }

private:
    VC_RESULT next(CameraFrame& out, bool decode)
    {
        // After the last pair, each call pauses up to 5 ms and then reports no pair in time, so a
        // recorder that keeps polling keeps getting that status.
        if (done()) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_idle.wait_for(lock, std::chrono::milliseconds(5));
            return video_capture::VC_NO_PAIR_IN_TIME;
        }
        const int index = m_next % kDistinct;
        const auto fill = [&](int camera) {
            const std::vector<uint8_t>& jpeg = samples(camera)[static_cast<size_t>(index)];
            // A decoded pair needs 640 * 480 * 3 = 921600 bytes per camera, while an encoded one
            // needs only the sample's own size.
            const uint64_t bytes = decode ? uint64_t{kWidth} * kHeight * 3 : jpeg.size();
            if (!out.buffer[camera] || out.size[camera] < bytes)
                out.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[std::max<uint64_t>(bytes, 1 << 20)]);
            // decodeInto reports the bytes it produced through written; for the plain copy it
            // stays the sample's size.
            uint64_t written = jpeg.size();
            if (decode) {
                video_capture::JpegDecoder::decodeInto(captureSettings(), static_cast<video_capture::VC_CAMERA>(camera),
                                                       jpeg.data(), jpeg.size(), out.buffer[camera].get(), bytes,
                                                       written);
            } else {
                std::memcpy(out.buffer[camera].get(), jpeg.data(), jpeg.size());
            }
            out.size[camera] = written;
            // (m_next + 1) * 1000 / 30 in integers gives 33, 66 and 100 for the first three pairs,
            // the same for both cameras.
            out.timeStamp[camera] = static_cast<uint64_t>((m_next + 1) * 1000 / 30);
        };
        platform::parallelInvoke([&] { fill(0); }, [&] { fill(1); });
        out.rows = kHeight;
        out.cols = kWidth;
        // Counted only after both buffers are filled, so done() turns true only once the last pair
        // is complete.
        ++m_next;
        return video_capture::VC_OK;
    }

    std::atomic<int> m_next{0};
    std::mutex m_mutex;
    std::condition_variable m_idle;
};

class SampleFrameRecorder : public video_capture::MultiresRecorder {
public:
    explicit SampleFrameRecorder(SampleSource& source) : MultiresRecorder(&source, ".wmv"), m_source(source) {}
    // Stops a recording that is still running when the recorder goes away.
    ~SampleFrameRecorder() override
    {
        if (isRecording()) stop();
    }

protected:
    // Marks the recorder's source as encoded; fetchEncoded then reads the samples through the
    // source's encoded().
    bool hasEncodedSource() const override { return true; }
    VC_RESULT fetchEncoded(CameraFrame& out, const CameraFrame*) override { return m_source.encoded(out); }

private:
    SampleSource& m_source;
};

// A fixed folder under the temporary directory, returned with a trailing slash so the master and
// slave stems can be appended.
std::string benchFolder(const char* name)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(folder);
    return folder.string() + "/";
}

template <typename Recorder>
void recordPairs(benchmark::State& state, SampleSource& source, Recorder& recorder, const std::string& folder)
{
    // Each iteration is one whole recording: rewind the source, start, poll every 200 µs until
    // every pair has been handed out, then stop.
    for (auto _ : state) {
        source.rewind();
        if (recorder.start(folder + "master", folder + "slave", 0, 0) != video_capture::VC_OK) {
            state.SkipWithError("not started");
            break;
        }
        while (!source.done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        recorder.stop();
    }
    // kIsRate divides the 60 pairs of each iteration by the run's time.
    state.counters["pairs_per_s"] =
        benchmark::Counter(static_cast<double>(kPairs) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Reference_PairsThroughVideoRecorder(benchmark::State& state)
{
    // Renders both sensors' samples before the source exists, outside the timed loop.
    samples(0);
    SampleSource source;
    video_capture::CVRecorder recorder(&source, ".avi");
    recordPairs(state, source, recorder, benchFolder("multires_bench_video"));
}

void BM_PairsThroughFrameRecorder(benchmark::State& state)
{
    samples(0);
    SampleSource source;
    SampleFrameRecorder recorder(source);
    // Both cameras' accepted settings are the 640 x 480 capture settings at 30 frames per second.
    recorder.setAcceptedSettings(captureSettings(), captureSettings());
    recordPairs(state, source, recorder, benchFolder("multires_bench_frames"));
}

// Each run lasts at least three seconds, and its figure is taken over whole recordings.
BENCHMARK(BM_Reference_PairsThroughVideoRecorder)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);
BENCHMARK(BM_PairsThroughFrameRecorder)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->MinTime(3.0);

} // namespace multires_bench
