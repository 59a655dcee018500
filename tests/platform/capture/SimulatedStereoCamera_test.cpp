/*
 * Drives SimulatedStereoCamera end to end. Samples are pulled through a FilterGraph with one
 * PassThroughStage per sensor, and the bytes, counters and media times that reach the stages are
 * compared with what the camera renders directly for a frame through makeSample. The tests cover
 * the stamped and padded JPEG format, frame timing from the format and the frame-length registers,
 * the shared frame clock when one consumer stalls, the exposure, gain and white-balance registers,
 * scripted faults, ground-truth records in memory and in CSV, configuration from environment
 * variables, refused calibration files, and destroying a running device. Capture is the shared
 * harness: construct it with a config, call setFormat if needed, then call collect, which runs the
 * graph until enough samples arrived and stops it.
 */
#include "platform/capture/SimulatedStereoCamera.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "platform/capture/MjpegEncoder.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/CalibrationFileEdit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/capture/SceneFixture.h"

namespace halvern_sdk::platform {
namespace {

using namespace std::chrono_literals;

// A default config whose scene uses free pacing instead of realtime pacing; most stream tests
// start from it.
SimulatedCameraConfig freeRunning()
{
    SimulatedCameraConfig c;
    c.scene.pacing = Pacing::Free;
    return c;
}

// The two sensor streams of a camera through two stages, keeping the first
// `keep` samples of each sensor whole.
struct Capture {
    // One delivered sample: the 16-bit counter read little-endian from bytes 6 and 7, the media
    // end time in 100 ns units, and a copy of the whole delivered buffer.
    struct Sample {
        int counter;
        std::int64_t end;
        std::vector<std::uint8_t> bytes;
    };
    std::shared_ptr<SimulatedStereoCamera> camera;
    FilterGraph graph;
    std::array<std::shared_ptr<PassThroughStage>, 2> stages{std::make_shared<PassThroughStage>(),
                                                            std::make_shared<PassThroughStage>()};
    // Guards samples. The stage callbacks append to it while collect polls it from the test
    // thread.
    std::mutex mutex;
    std::array<std::vector<Sample>, 2> samples;
    // Per-sensor cap on stored samples. Later samples are still delivered to the stage but not
    // kept. A cap of 0 stores nothing.
    std::size_t keep;

    // Adds the camera and one stage per sensor to the graph, connects and renders each sensor pin
    // into its stage, and installs a callback that copies up to keep samples. A failing connect or
    // render is reported but does not stop construction.
    explicit Capture(SimulatedCameraConfig config, std::size_t keepSamples = 24)
        : camera(SimulatedStereoCamera::create(std::move(config))), keep(keepSamples)
    {
        graph.addFilter(camera, "Camera");
        for (int s = 0; s < 2; ++s) {
            graph.addFilter(stages[s], "");
            EXPECT_EQ(graph.connect(camera->sensorPin(s), stages[s]->inputPin()), CAP_S_OK);
            EXPECT_EQ(graph.render(camera->sensorPin(s)), CAP_S_OK);
            // The callback copies size bytes starting at data. The stored buffer is therefore the
            // full delivered buffer, padding included, which the format test relies on.
            stages[s]->setSampleCallback([this, s](std::uint8_t*& data, std::int32_t size, std::int64_t end) {
                std::lock_guard<std::mutex> lock(mutex);
                if (samples[s].size() < keep)
                    samples[s].push_back({data[6] | (data[7] << 8), end, std::vector<std::uint8_t>(data, data + size)});
            });
        }
    }
    // Stops the graph on destruction. The lifecycle test checks that destroying a Capture whose
    // graph is running returns.
    ~Capture() { graph.stop(); }

    // Sets the same MJPG format on both sensors' stream configs. The timing test calls it before
    // collect starts the graph.
    void setFormat(int w, int h, std::uint32_t fps)
    {
        for (int s = 0; s < 2; ++s)
            EXPECT_EQ(camera->streamConfig(camera->sensorPin(s))->setFormat(MediaType::mjpg(w, h, fps)), CAP_S_OK);
    }

    // Runs until both sensors have `keep` samples (bounded), then stops.
    bool collect()
    {
        EXPECT_EQ(graph.run(), CAP_S_OK);
        bool done = false;
        // Polls every 5 ms for at most 3000 rounds, about 15 s, then stops the graph whether or
        // not both sensors filled up; the result says which happened.
        for (int i = 0; i < 3000 && !done; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                done = samples[0].size() >= keep && samples[1].size() >= keep;
            }
            if (!done)
                std::this_thread::sleep_for(5ms);
        }
        graph.stop();
        return done;
    }
};

// Length of the JPEG data: up to the last non-zero byte.
std::size_t dataLength(const std::vector<std::uint8_t>& b)
{
    // The JPEG data ends with the nonzero FF D9 marker, so trailing zeros can only be padding. An
    // all-zero buffer gives 0.
    std::size_t n = b.size();
    while (n > 0 && b[n - 1] == 0)
        --n;
    return n;
}

// Renders one frame directly from the camera, outside the graph. This is the reference the
// streamed bytes are compared with, and the corrupt and truncate checks expect it to carry no
// fault.
std::vector<std::uint8_t> cleanSample(SimulatedStereoCamera& cam, int sensor, std::int64_t frame, cv::Size size)
{
    std::vector<std::uint8_t> jpeg;
    cv::Mat scratch;
    std::string error;
    EXPECT_TRUE(cam.makeSample(sensor, frame, size, jpeg, scratch, error)) << error;
    return jpeg;
}

TEST(SimulatedCameraSamples, FormatIsStampedJpegPaddedToTheBuffer)
{
    SimulatedCameraConfig config = freeRunning();
    config.scene.counterStart = 0xFFFE;  // the counter wraps inside the run
    Capture cap(config, 5);
    ASSERT_TRUE(cap.collect());
    const std::uint32_t bufferSize = cap.camera->currentFormat(cap.camera->sensorPin(0)).video.imageSize;
    // Counters start at 0xFFFE and wrap from 0xFFFF to 0, so the five samples carry FFFE, FFFF, 0,
    // 1, 2.
    const int expectedCounters[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001, 0x0002};
    for (int s = 0; s < 2; ++s) {
        for (std::size_t i = 0; i < cap.samples[s].size(); ++i) {
            const auto& b = cap.samples[s][i].bytes;
            // Every sample fills exactly the buffer size the format states, with the JPEG followed
            // by zeros up to that size.
            ASSERT_EQ(b.size(), bufferSize);
            EXPECT_EQ(b[0], 0xFF);
            EXPECT_EQ(b[1], 0xD8);
            EXPECT_EQ(b[2], 0xFF);  // the counter lives in an application segment
            EXPECT_GE(b[3], 0xE0);
            EXPECT_LE(b[3], 0xEF);
            EXPECT_EQ(sampleCounter(b.data(), b.size()), expectedCounters[i]);
            const std::size_t n = dataLength(b);
            ASSERT_GE(n, 2u);
            EXPECT_EQ(b[n - 2], 0xFF);  // end-of-image right before the zero padding
            EXPECT_EQ(b[n - 1], 0xD9);
            const cv::Mat img = cv::imdecode(b, cv::IMREAD_COLOR);
            ASSERT_FALSE(img.empty());
            EXPECT_EQ(img.cols, 640);
            EXPECT_EQ(img.rows, 480);
            // What the stream delivers is what the renderer makes for that frame.
            const auto clean = cleanSample(*cap.camera, s, static_cast<std::int64_t>(i), cv::Size(640, 480));
            EXPECT_TRUE(std::equal(clean.begin(), clean.end(), b.begin()));
            EXPECT_EQ(clean.size(), n);
        }
    }
}

TEST(SimulatedCameraSamples, FormatChoiceSetsSizeAndFrameTime)
{
    struct Case {
        int width, height;
        std::uint32_t fps;
        std::uint32_t frameLength;  // 0: as the format sets it
        std::int64_t period;        // 100 ns units
    };
    // Periods are in 100 ns units, 10,000,000 per second: 60 fps gives 166666 and 30 fps gives
    // 333333, both truncated. 364285 is 333333 × 918 / 840, where 840 is the frame length that
    // also caps exposure at 30 fps in the register test. A frame length of 420 is below 840 and
    // leaves the period unchanged.
    const Case cases[] = {
        {640, 480, 60, 0, 166666},
        {320, 240, 30, 0, 333333},
        // A frame longer than the format's period slows the stream down.
        {640, 480, 30, 918, 364285},
        // A shorter one does not speed it up beyond the format's rate.
        {640, 480, 30, 420, 333333},
    };
    for (const Case& c : cases) {
        Capture cap(freeRunning(), 4);
        cap.setFormat(c.width, c.height, c.fps);
        if (c.frameLength) {
            // Both sensor devices get the frame length, split into its high and low bytes.
            for (std::uint8_t dev : {std::uint8_t(0xC1), std::uint8_t(0xC2)}) {
                cap.camera->registers().poke(dev, REG_FRAME_LENGTH_HIGH, static_cast<std::uint8_t>(c.frameLength >> 8));
                cap.camera->registers().poke(dev, REG_FRAME_LENGTH_LOW, static_cast<std::uint8_t>(c.frameLength & 0xFF));
            }
        }
        ASSERT_TRUE(cap.collect());
        for (int s = 0; s < 2; ++s) {
            const auto& v = cap.samples[s];
            const cv::Mat img = cv::imdecode(v[0].bytes, cv::IMREAD_COLOR);
            EXPECT_EQ(img.cols, c.width);
            EXPECT_EQ(img.rows, c.height);
            // The end times of consecutive samples must differ by exactly one period.
            for (std::size_t i = 1; i < v.size(); ++i)
                EXPECT_EQ(v[i].end - v[i - 1].end, c.period) << c.width << "@" << c.fps << " L=" << c.frameLength;
        }
    }
}

TEST(SimulatedCameraSamples, RealtimeStreamDeliversBothSensors)
{
    SimulatedCameraConfig config;
    config.scene.pacing = Pacing::Realtime;
    config.capabilities = {{320, 240, 60}};
    Capture cap(config, 6);
    ASSERT_TRUE(cap.collect());
    // One frame period at 60 fps, in the same units as the sample end times.
    const std::int64_t period = REFERENCE_TIME_PER_SECOND / 60;
    for (int s = 0; s < 2; ++s) {
        // A loaded machine may make a sensor skip frames, never go back; the
        // media time always belongs to the counter's frame.
        int previous = 0;
        // Counters must strictly increase from above 0, and each end time must be the counter
        // times the period. Counter 1, for example, ends at one period.
        for (const auto& sample : cap.samples[s]) {
            EXPECT_GT(sample.counter, previous) << "sensor " << s;
            previous = sample.counter;
            EXPECT_EQ(sample.end, sample.counter * period) << "sensor " << s;
        }
    }
    EXPECT_GE(cap.camera->samplesDelivered(0), 6u);
}

// Both sensors run off one clock: a sensor whose consumer stalls comes back
// at the current frame (with the counter of the other sensor's samples of
// that moment), not where it stopped.
TEST(SimulatedCameraSamples, StalledSensorRejoinsTheSharedFrameClock)
{
    SimulatedCameraConfig config;
    config.scene.pacing = Pacing::Realtime;
    config.capabilities = {{320, 240, 60}};
    auto camera = SimulatedStereoCamera::create(config);
    FilterGraph graph;
    std::array<std::shared_ptr<PassThroughStage>, 2> stages{std::make_shared<PassThroughStage>(),
                                                            std::make_shared<PassThroughStage>()};
    graph.addFilter(camera, "Camera");
    std::mutex mutex;
    std::condition_variable cond;
    // For each sensor, the counter and end time of every sample received, in arrival order.
    std::array<std::vector<std::pair<int, std::int64_t>>, 2> seen;  // counter, end time
    bool stalled = false, released = false;
    // How many master samples must arrive while the slave is held before the test releases it.
    constexpr std::size_t MASTER_WHILE_STALLED = 12;
    for (int s = 0; s < 2; ++s) {
        graph.addFilter(stages[s], "");
        ASSERT_EQ(graph.connect(camera->sensorPin(s), stages[s]->inputPin()), CAP_S_OK);
        ASSERT_EQ(graph.render(camera->sensorPin(s)), CAP_S_OK);
        // Runs on the camera's delivery threads. The mutex guards seen, stalled and released,
        // which are shared with the test thread.
        stages[s]->setSampleCallback([&, s](std::uint8_t*& data, std::int32_t, std::int64_t end) {
            std::unique_lock<std::mutex> lock(mutex);
            seen[s].push_back({data[6] | (data[7] << 8), end});
            // Only the slave's first sample blocks, for up to 30 s. wait_for releases the mutex
            // while waiting, so the master's callback and the test thread can go on.
            if (s == 1 && !stalled) {
                // The slave's consumer holds its first sample until the test lets go.
                stalled = true;
                cond.notify_all();
                cond.wait_for(lock, 30s, [&] { return released; });
            }
            // Wakes the test thread after each sample so that its wait predicates are rechecked.
            cond.notify_all();
        });
    }
    ASSERT_EQ(graph.run(), CAP_S_OK);
    int masterAtRelease = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The master runs on while the slave is held.
        ASSERT_TRUE(cond.wait_for(lock, 30s, [&] { return stalled && seen[0].size() >= MASTER_WHILE_STALLED; }));
        masterAtRelease = seen[0].back().first;
        released = true;
        cond.notify_all();
        // After the release, waits for four slave samples and four more master samples, so the
        // slave's rejoin can be seen.
        ASSERT_TRUE(cond.wait_for(lock, 30s, [&] { return seen[1].size() >= 4 && seen[0].size() >= MASTER_WHILE_STALLED + 4; }));
    }
    graph.stop();
    // The slave's first sample is the held one; its second is the first one made after the
    // release.
    const int stalledAt = seen[1][0].first;
    const int rejoined = seen[1][1].first;
    // The master's frames while the slave was held went by on the slave too.
    EXPECT_GE(rejoined, masterAtRelease) << "stalled at " << stalledAt;
    // The skipped frames cover at least the gap. Stalled at counter 3 with the master at 15 on
    // release, the frames carrying 4..14, 11 of them, went by on the slave.
    EXPECT_GE(camera->framesSkipped(1), static_cast<std::uint64_t>(masterAtRelease - stalledAt - 1));
    // Frame n carries counter n + 1: the held frame came late, the next one never.
    using Fate = SimulatedStereoCamera::SampleFate;
    // Since frame n carries counter n+1, the held sample with counter stalledAt is frame
    // stalledAt-1 and is reported Late. Frame stalledAt never came, and a frame far past the run
    // has no fate yet.
    EXPECT_EQ(camera->sampleFate(1, stalledAt - 1), Fate::Late);
    EXPECT_EQ(camera->sampleFate(1, stalledAt), Fate::Missing);
    EXPECT_EQ(camera->sampleFate(1, rejoined + 1000), Fate::Unknown);
    // Equal counters mean the same moment on both sensors.
    std::map<int, std::int64_t> masterEnd(seen[0].begin(), seen[0].end());
    for (const auto& [counter, end] : seen[1]) {
        auto it = masterEnd.find(counter);
        if (it != masterEnd.end()) {
            EXPECT_EQ(it->second, end) << "counter " << counter;
        }
    }
    // On either sensor, counters never repeat or go back.
    for (int s = 0; s < 2; ++s) {
        for (std::size_t i = 1; i < seen[s].size(); ++i)
            EXPECT_GT(seen[s][i].first, seen[s][i - 1].first) << "sensor " << s;
    }
}

// Mean of the decoded image: over all three channels when channel is negative, otherwise of one
// channel in OpenCV's BGR order, where 0 is blue and 2 is red.
double meanOf(const std::vector<std::uint8_t>& jpeg, int channel = -1)
{
    const cv::Mat img = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    const cv::Scalar m = cv::mean(img);
    return channel < 0 ? (m[0] + m[1] + m[2]) / 3.0 : m[channel];
}

TEST(SimulatedCameraRegisters, ExposureAndGainScaleBrightness)
{
    auto cam = SimulatedStereoCamera::create(freeRunning());
    const cv::Size size(640, 480);
    // Reference brightness of sensor 0's frame 0 under the camera's initial register state.
    const double base = meanOf(cleanSample(*cam, 0, 0, size));
    struct Case {
        const char* what;
        std::uint32_t exposure;
        std::uint8_t gainCode;
        double factor;
    };
    // Exposure 400 with gain code 0 is taken as the reference. Brightness should scale with
    // exposure and with the gain the code selects, and 4000 is cut to the frame's 840 at 30 fps,
    // so the factor is 840/400 = 2.1.
    const Case cases[] = {
        {"reference exposure", 400, 0, 1.0},
        {"double exposure", 800, 0, 2.0},
        {"half exposure", 200, 0, 0.5},
        {"gain 2", 400, 16, 2.0},
        {"gain 1.5", 400, 8, 1.5},
        {"exposure capped by the frame", 4000, 0, 840.0 / 400.0},
    };
    RegisterBank& bank = cam->registers();
    // Fixes 30 fps so that the frame length that caps exposure is known for the capped case.
    bank.setFrameRate(30);
    for (const Case& c : cases) {
        // Both devices get the same AEC control value, exposure and gain, so both sensors should
        // scale alike.
        for (std::uint8_t dev : {std::uint8_t(0xC1), std::uint8_t(0xC2)}) {
            bank.write(REG_AEC_CONTROL, 0x17, dev);
            bank.write(REG_EXPOSURE_HIGH, c.exposure >> 8, dev);
            bank.write(REG_EXPOSURE_LOW, c.exposure & 0xFF, dev);
            bank.write(REG_GAIN, c.gainCode, dev);
        }
        for (int sensor = 0; sensor < 2; ++sensor) {
            const double mean = meanOf(cleanSample(*cam, sensor, 0, size));
            // The tolerance is 12 % of the expected factor, so it widens as the factor grows.
            EXPECT_NEAR(mean / base, c.factor, 0.12 * c.factor) << c.what << " sensor " << sensor;
        }
    }
    // Only the sensor whose registers changed is affected.
    bank.write(REG_GAIN, 0, 0xC2);
    bank.write(REG_GAIN, 16, 0xC1);
    // Device 0xC2 goes back to exposure 400 and gain 0 while 0xC1 keeps gain 16. Sensor 1 is
    // expected at the reference, so its brightness follows 0xC2's registers alone.
    bank.write(REG_EXPOSURE_HIGH, 400 >> 8, 0xC2);
    bank.write(REG_EXPOSURE_LOW, 400 & 0xFF, 0xC2);
    EXPECT_NEAR(meanOf(cleanSample(*cam, 1, 0, size)) / base, 1.0, 0.12);
    // Back to automatic exposure: the reference brightness again.
    bank.write(REG_AEC_CONTROL, 0x10, 0xC1);
    // Sensor 0 returns to within 5 % of the reference even though gain 16 is still written to its
    // device.
    EXPECT_NEAR(meanOf(cleanSample(*cam, 0, 0, size)) / base, 1.0, 0.05);
}

TEST(SimulatedCameraRegisters, WhiteBalanceGainsShiftColour)
{
    auto cam = SimulatedStereoCamera::create(freeRunning());
    const cv::Size size(640, 480);
    const auto before = cleanSample(*cam, 0, 0, size);
    RegisterBank& bank = cam->registers();
    // Red 1.5 (0x00C0), green 1.0, blue 0.5 (0x0040), but automatic: no change.
    const std::uint8_t gains[6] = {0x00, 0xC0, 0x00, 0x80, 0x00, 0x40};
    // Writes six consecutive registers starting at REG_WB_RED_HIGH, high byte then low byte for
    // red, green and blue, on device 0xC1 only.
    for (int i = 0; i < 6; ++i)
        bank.write(REG_WB_RED_HIGH + static_cast<std::uint32_t>(i), gains[i], 0xC1);
    // While white balance is still automatic, the written gains leave red unchanged.
    EXPECT_NEAR(meanOf(cleanSample(*cam, 0, 0, size), 2), meanOf(before, 2), 0.5);
    // Enabling WB control applies the written gains to sensor 0's next render.
    bank.write(REG_WB_CONTROL, 0x01, 0xC1);
    const auto after = cleanSample(*cam, 0, 0, size);
    EXPECT_NEAR(meanOf(after, 2) / meanOf(before, 2), 1.5, 0.1);  // red
    EXPECT_NEAR(meanOf(after, 1) / meanOf(before, 1), 1.0, 0.05);  // green
    EXPECT_NEAR(meanOf(after, 0) / meanOf(before, 0), 0.5, 0.05);  // blue
}

TEST(SimulatedCameraFaults, EachFaultActsOnItsSampleOnly)
{
    SimulatedCameraConfig config = freeRunning();
    // Sensor -1 applies a fault to both sensors, as the counter jump on both counters at frame 15
    // shows. The others each hit one sensor at one frame.
    config.scene.faults = {
        {FaultKind::Drop, 1, 5, 0, 0.5, 0},
        {FaultKind::Delay, 0, 8, 60, 0.5, 0},
        {FaultKind::Corrupt, 0, 10, 0, 0.5, 0},
        {FaultKind::Truncate, 1, 12, 0, 0.4, 0},
        {FaultKind::CounterJump, -1, 15, 0, 0.5, 100},
    };
    // Collects log output during the run; it is checked at the end for a stopped stream.
    test::CapturingSink sink;
    Capture cap(config, 20);
    ASSERT_TRUE(cap.collect());
    const cv::Size size(640, 480);
    // Turns a counter back into its frame. Frame n carries n+1, and from frame 15 on it carries
    // 100 more, so counter 116 is frame 15 (116 - 101) and counter 15 is frame 14.
    auto frameOf = [](int counter) { return counter >= 116 ? counter - 101 : counter - 1; };

    // Dropped: the slave never sends frame 5, the master does; the others come in order.
    std::map<int, const Capture::Sample*> byFrame[2];
    // The frames on each sensor must strictly increase. The maps then let each check below look up
    // a frame directly.
    for (int s = 0; s < 2; ++s) {
        int previous = -1;
        for (const auto& sample : cap.samples[s]) {
            const int f = frameOf(sample.counter);
            EXPECT_GT(f, previous) << "sensor " << s;
            previous = f;
            byFrame[s][f] = &sample;
        }
    }
    EXPECT_EQ(byFrame[1].count(5), 0u);
    EXPECT_EQ(byFrame[0].count(5), 1u);
    // Delayed: still delivered, with its own counter.
    EXPECT_EQ(byFrame[0].count(8), 1u);
    EXPECT_EQ(byFrame[1].count(8), 1u);

    // Counter jump: from frame 15 on both counters are 100 further.
    ASSERT_EQ(byFrame[0].count(15), 1u);
    EXPECT_EQ(byFrame[0][15]->counter, 1 + 15 + 100);
    EXPECT_EQ(byFrame[1][15]->counter, 1 + 15 + 100);
    EXPECT_EQ(byFrame[0][14]->counter, 1 + 14);

    // Corrupt: same start and length as the clean sample, other bytes in the
    // middle, and still an image.
    {
        const auto& got = byFrame[0][10]->bytes;
        const auto clean = cleanSample(*cap.camera, 0, 10, size);
        EXPECT_EQ(dataLength(got), clean.size());
        EXPECT_FALSE(std::equal(clean.begin(), clean.end(), got.begin()));
        // The first 8 bytes, which hold the start marker and the counter at bytes 6 and 7, are
        // left intact.
        EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + 8, got.begin()));
        const cv::Mat img = cv::imdecode(got, cv::IMREAD_COLOR);
        ASSERT_FALSE(img.empty());
        const cv::Mat ref = cv::imdecode(clean, cv::IMREAD_COLOR);
        // An L1 difference of more than 1 per pixel shows the corruption reaches the decoded
        // image, not just bytes the decoder ignores.
        EXPECT_GT(cv::norm(img, ref, cv::NORM_L1) / img.total(), 1.0);
        // The slave's frame 10 is untouched.
        const auto slaveClean = cleanSample(*cap.camera, 1, 10, size);
        EXPECT_TRUE(std::equal(slaveClean.begin(), slaveClean.end(), byFrame[1][10]->bytes.begin()));
    }
    // Truncated: the first 40 % of the clean data, zeros after it.
    {
        const auto& got = byFrame[1][12]->bytes;
        const auto clean = cleanSample(*cap.camera, 1, 12, size);
        // The kept length is 40 % of the clean JPEG's length, rounded down by the cast.
        const auto kept = static_cast<std::size_t>(0.4 * static_cast<double>(clean.size()));
        EXPECT_TRUE(std::equal(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(kept), got.begin()));
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(kept), got.end(),
                                [](std::uint8_t b) { return b == 0; }));
        // The counter survives truncation because it lies in the first bytes.
        EXPECT_EQ(sampleCounter(got.data(), got.size()), 1 + 12);
    }
    // Nothing went wrong in the streaming threads.
    EXPECT_FALSE(sink.contains("streaming stopped"));
}

TEST(SimulatedCameraGroundTruth, FingertipProjectsOntoTheRenderedTip)
{
    test::TempDir dir;
    // Writes the stereo calibration fixture into the folder. The loaded file must have nonzero
    // master distortion, so the projection checks include lens distortion.
    ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
    StereoCalibration calib;
    std::string error;
    ASSERT_TRUE(StereoCalibration::load((dir / "vusk001.xml").string(), calib, error)) << error;
    EXPECT_EQ(calib.imageSize, cv::Size(640, 480));
    EXPECT_NE(cv::norm(calib.D[0]), 0.0);  // distortion is part of the rendering

    SceneScript scene = fixtures::makeDefaultScene();
    scene.noise = 0.0;
    // A copy with an empty path renders only the background, so any pixel that differs between the
    // two renders belongs to the hand.
    SceneScript empty = scene;
    empty.path.clear();
    SceneRenderer renderer(scene, calib);
    SceneRenderer backgroundOnly(empty, calib);
    // Checks the calibration's own size and double it, sampling the path every 0.7 s.
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 960)}) {
        for (double t = 0.0; t < scene.pathDuration(); t += 0.7) {
            const GroundTruthRecord g = renderer.groundTruth(t, size);
            ASSERT_TRUE(g.handPresent);
            EXPECT_GE(g.tip.z, 300.0);
            EXPECT_LE(g.tip.z, 700.0);
            // The slave sits to the right: positive disparity.
            EXPECT_GT(g.image[0].x - g.image[1].x, 0.0);
            for (int view = 0; view < 2; ++view) {
                ASSERT_TRUE(g.inImage[view]) << "t=" << t;
                cv::Mat img, bg;
                renderer.render(view, t, size, {}, 0, img);
                backgroundOnly.render(view, t, size, {}, 0, bg);
                // The ground-truth image point, rounded to a pixel, must differ from the
                // background by a colour distance of more than 30 and be redder than blue; Vec3b
                // is BGR, so [2] is red.
                const cv::Point p(cvRound(g.image[view].x), cvRound(g.image[view].y));
                const cv::Vec3b hand = img.at<cv::Vec3b>(p);
                const cv::Vec3b back = bg.at<cv::Vec3b>(p);
                EXPECT_GT(cv::norm(cv::Vec3d(hand) - cv::Vec3d(back)), 30.0) << "t=" << t << " view " << view;
                EXPECT_GT(hand[2], hand[0]) << "skin is redder than blue";
            }
        }
    }
}

TEST(SimulatedCameraGroundTruth, TipIsTheEndOfAFingerPointingSideways)
{
    SceneScript scene;
    scene.noise = 0.0;
    const StereoCalibration calib = StereoCalibration::builtIn();
    const cv::Size size(640, 480);
    struct Case {
        cv::Vec3d tip;
        cv::Vec3d direction;
    };
    const Case cases[] = {
        {{0, 0, 400}, {1, 0, 0}}, {{-40, 30, 550}, {-1, 0, 0}}, {{20, -20, 650}, {0, -1, 0}}, {{0, 40, 320}, {0.7, 0.7, 0}},
    };
    for (const Case& c : cases) {
        scene.path = {{0.0, c.tip, c.direction, 1.0}};
        SceneScript beyondScene = scene;
        // Points one finger radius plus 6 past the tip along the pointing direction, and the same
        // distance back into the finger. The first must render as background and the second as
        // hand, which pins the tip to the finger's end.
        const cv::Vec3d beyond = c.tip + c.direction / cv::norm(c.direction) * (scene.fingerRadius + 6.0);
        const cv::Vec3d within = c.tip - c.direction / cv::norm(c.direction) * (scene.fingerRadius + 6.0);
        SceneRenderer renderer(scene, calib);
        const GroundTruthRecord g = renderer.groundTruth(0.0, size);
        beyondScene.path = {{0.0, beyond, c.direction, 1.0}};
        const GroundTruthRecord gb = SceneRenderer(beyondScene, calib).groundTruth(0.0, size);
        beyondScene.path = {{0.0, within, c.direction, 1.0}};
        const GroundTruthRecord gw = SceneRenderer(beyondScene, calib).groundTruth(0.0, size);
        SceneScript empty = scene;
        empty.path.clear();
        SceneRenderer backgroundOnly(empty, calib);
        for (int view = 0; view < 2; ++view) {
            cv::Mat img, bg;
            renderer.render(view, 0.0, size, {}, 0, img);
            backgroundOnly.render(view, 0.0, size, {}, 0, bg);
            // A pixel counts as hand if it differs at all from the background render; noise is
            // off, so pixels the hand doesn't cover stay identical.
            auto isHand = [&](const cv::Point2d& p) {
                const cv::Point q(cvRound(p.x), cvRound(p.y));
                return img.at<cv::Vec3b>(q) != bg.at<cv::Vec3b>(q);
            };
            EXPECT_TRUE(isHand(g.image[view])) << c.tip << " view " << view;
            EXPECT_TRUE(isHand(gw.image[view])) << c.tip << " view " << view;
            EXPECT_FALSE(isHand(gb.image[view])) << c.tip << " view " << view;
        }
    }
}

TEST(SimulatedCameraGroundTruth, StreamRecordsEveryFrameInMemoryAndFile)
{
    test::TempDir dir;
    SimulatedCameraConfig config = freeRunning();
    config.scene.groundTruthFile = (dir / "truth.csv").string();
    // Sensor 1's counter jumps by 7 from frame 2 on, so record i holds slave counter 1+i+7 for i ≥
    // 2 and 1+i before that.
    config.scene.faults = {{FaultKind::CounterJump, 1, 2, 0, 0.5, 7}};
    Capture cap(config, 4);
    ASSERT_TRUE(cap.collect());
    const auto truth = cap.camera->groundTruth();
    ASSERT_GE(truth.size(), 4u);
    // Records are in frame order from 0, with scene time i/60.
    for (std::size_t i = 0; i < truth.size(); ++i) {
        EXPECT_EQ(truth[i].frame, static_cast<std::int64_t>(i));
        EXPECT_DOUBLE_EQ(truth[i].time, static_cast<double>(i) / 60.0);
        EXPECT_EQ(truth[i].counter[0], 1 + i);
        EXPECT_EQ(truth[i].counter[1], 1 + i + (i >= 2 ? 7 : 0));
        // Each stored master image point equals what the renderer computes directly for the same
        // time at 640x480.
        const GroundTruthRecord direct = cap.camera->renderer().groundTruth(truth[i].time, cv::Size(640, 480));
        EXPECT_EQ(truth[i].image[0], direct.image[0]);
    }
    std::ifstream in(config.scene.groundTruthFile);
    std::string header, first;
    ASSERT_TRUE(std::getline(in, header));
    EXPECT_EQ(header, "frame,time,counter_master,counter_slave,hand,x,y,z,u_master,v_master,u_slave,v_slave,"
                      "engine,x_engine,y_engine,z_engine,u_rectified,v_rectified,disparity,light_level,labels");
    ASSERT_TRUE(std::getline(in, first));
    // The first row starts with frame 0, time 0, both counters 1 and a hand flag of 1.
    EXPECT_EQ(first.rfind("0,0,1,1,1,", 0), 0u) << first;
}

// In real time a host that loads for a while still sees the whole scene: a
// consumer that announces a host holds the scene at its start until the
// host took its first pair; the frames (and their counters) run on from the
// graph's start meanwhile, and the scene's time starts after every frame
// made so far.
TEST(SimulatedCameraGroundTruth, AnAnnouncedHostSeesTheSceneFromItsStart)
{
    SimulatedCameraConfig config;
    config.scene.pacing = Pacing::Realtime;
    config.capabilities = {{320, 240, 60}};
    // A keep of 0 stores no samples; only the camera's ground-truth records are watched.
    Capture cap(config, 0);
    // Polls for up to 2000 rounds of 5 ms, about 10 s.
    const auto waitForRecords = [&](std::size_t count) {
        for (int i = 0; i < 2000; ++i) {
            if (cap.camera->groundTruth().size() >= count)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    // Announcing the host before running holds the scene time at 0 until hostStarted is called.
    cap.camera->awaitHost();
    ASSERT_EQ(cap.graph.run(), CAP_S_OK);
    ASSERT_TRUE(waitForRecords(6));
    const auto held = cap.camera->groundTruth();
    cap.camera->hostStarted();
    ASSERT_TRUE(waitForRecords(held.size() + 12));
    cap.graph.stop();
    for (const GroundTruthRecord& r : held)
        EXPECT_EQ(r.time, 0.0) << "frame " << r.frame;
    const auto truth = cap.camera->groundTruth();
    const GroundTruthRecord& last = truth.back();
    ASSERT_GT(last.time, 0.0);
    // Recovers the frame at which scene time began. A last record of frame 40 at 0.2 s, for
    // example, gives a start of 40 − 12 = 28. That start must come after every held frame, and
    // each record's time is its frames since the start over 60, clamped at 0.
    const std::int64_t start = last.frame - std::llround(last.time * 60.0);
    EXPECT_GT(start, held.back().frame);
    for (const GroundTruthRecord& r : truth)
        EXPECT_DOUBLE_EQ(r.time, static_cast<double>(std::max<std::int64_t>(0, r.frame - start)) / 60.0)
            << "frame " << r.frame;
}

TEST(SimulatedCameraConfig, EnvironmentPicksSceneAndCalibration)
{
    test::TempDir dir;
    ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
    SceneScript scene;
    scene.counterStart = 4321;
    ASSERT_EQ(fixtures::writeSceneFile(dir / "mine.yml", scene), RESULT_OK);

    struct Case {
        const char* what;
        std::string sceneFile;
        std::string calibFolder;
        const char* warning;  // fragment of the expected warning, or nullptr
        std::uint16_t counterStart;
        bool builtInCalibration;
    };
    // Each case sets both variables. A missing scene file warns and keeps the default scene, a
    // missing calibration folder warns and keeps the built-in calibration, and an empty variable
    // counts as not given and raises no warning.
    const Case cases[] = {
        {"both given", (dir / "mine.yml").string(), dir.str(), nullptr, 4321, false},
        {"none given", "", "", nullptr, defaultScene().counterStart, true},
        {"missing scene", (dir / "nope.yml").string(), dir.str(), "default scene", defaultScene().counterStart, false},
        {"missing calibration", "", (dir / "empty").string(), "built-in calibration", defaultScene().counterStart,
         true},
    };
    const char* oldScene = std::getenv(SIM_SCENE_ENV);
    const char* oldCalib = std::getenv("CALIB_DATA");
    // Copies the caller's values into strings before the cases change them, because setenv may
    // overwrite the string getenv pointed to.
    const std::string savedScene = oldScene ? oldScene : "", savedCalib = oldCalib ? oldCalib : "";
    for (const Case& c : cases) {
        test::CapturingSink sink;
        setenv(SIM_SCENE_ENV, c.sceneFile.c_str(), 1);
        setenv("CALIB_DATA", c.calibFolder.c_str(), 1);
        const SimulatedCameraConfig config = SimulatedCameraConfig::fromEnvironment();
        EXPECT_EQ(config.scene.counterStart, c.counterStart) << c.what;
        // Comparing the master focal length with the built-in one stands in for checking which
        // calibration was chosen.
        EXPECT_EQ(config.calibration.K[0].at<double>(0, 0) == StereoCalibration::builtIn().K[0].at<double>(0, 0),
                  c.builtInCalibration)
            << c.what;
        if (c.warning)
            EXPECT_TRUE(sink.contains(c.warning)) << c.what;
        else
            EXPECT_EQ(sink.count(), 0u) << c.what;
    }
    // Restores or unsets each variable as it was before the test.
    oldScene ? setenv(SIM_SCENE_ENV, savedScene.c_str(), 1) : unsetenv(SIM_SCENE_ENV);
    oldCalib ? setenv("CALIB_DATA", savedCalib.c_str(), 1) : unsetenv("CALIB_DATA");
}

TEST(SimulatedCameraCalibration, BadCalibrationFilesAreRefused)
{
    test::TempDir dir;
    data_abstraction::GEOMETRICAL_CALIB_DATA good;
    ASSERT_EQ(fixtures::makeStereoCalibration({}, good), RESULT_OK);
    using Calib = data_abstraction::GEOMETRICAL_CALIB_DATA;
    struct Case {
        const char* what;
        std::function<void(Calib&)> damage;
        const char* fragment;
    };
    // Each damage removes or reshapes one matrix of an otherwise good calibration, and the error
    // text must name that matrix.
    const Case cases[] = {
        {"no T", [](Calib& c) { c.T = cv::Mat(); }, "'T' missing"},
        {"K 2x2", [](Calib& c) { c.K_master = cv::Mat::eye(2, 2, CV_64F); }, "'K_master' has the wrong shape"},
        {"D of 3", [](Calib& c) { c.D_slave = cv::Mat::zeros(1, 3, CV_64F); }, "'D_slave' must hold"},
        {"zero focal", [](Calib& c) { c.K_slave.at<double>(0, 0) = 0.0; }, "focal lengths"},
    };
    for (const Case& c : cases) {
        data_abstraction::GEOMETRICAL_CALIB_DATA bad = good;
        c.damage(bad);
        const auto file = dir / (std::string(c.what) + ".xml");
        ASSERT_EQ(fixtures::writeCalibrationFile(file, bad), RESULT_OK);
        // Starts from the built-in calibration; only the refusal and its text are checked.
        StereoCalibration out = StereoCalibration::builtIn();
        std::string error;
        EXPECT_FALSE(StereoCalibration::load(file.string(), out, error)) << c.what;
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.what << ": " << error;
    }
    StereoCalibration out;
    std::string error;
    EXPECT_FALSE(StereoCalibration::load((dir / "absent.xml").string(), out, error));
    // A cut-off XML document is refused too.
    test::writeFile(dir / "garbage.xml", "<opencv_storage><K_master>1 2");
    EXPECT_FALSE(StereoCalibration::load((dir / "garbage.xml").string(), out, error));
}

// The camera reads the sizes a calibration states before the matrix: a
// damaged size is refused by name and asks for no memory.
TEST(SimulatedCameraCalibration, StatedSizesAreCheckedBeforeTheMatrixIsRead)
{
    test::TempDir dir;
    ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
    const std::string text = test::readFile(dir / fixtures::kRecordingCalibrationFileName);
    const auto file = dir / "damaged.xml";
    // 2147483647 is the largest 32-bit int, and stated sizes must lie in 0..16. A three-channel dt
    // is refused for its channel count. Four rows for P_master's 12 values would need 16, so the
    // data is short.
    const struct {
        const char* node;
        const char* field;
        const char* value;
        const char* fragment;
    } cases[] = {
        {"K_slave", "cols", "2147483647", "'K_slave' cols 2147483647 is outside 0..16"},
        {"D_slave", "rows", "100000", "'D_slave' rows 100000 is outside 0..16"},
        {"R", "dt", "\"3d\"", "'R' dt '3d' has 3 channels"},
        {"P_master", "rows", "4", "'P_master' data holds 12 values, 4 x 4 needs 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.node) + " " + c.field + " = " + c.value);
        // withMatrixField gives an empty string when the node or field isn't in the file, which
        // the assertion reports.
        const std::string damaged = test::withMatrixField(text, c.node, c.field, c.value);
        ASSERT_FALSE(damaged.empty()) << "the generated file has no such field";
        test::writeFile(file, damaged);
        StereoCalibration out;
        std::string error;
        EXPECT_FALSE(StereoCalibration::load(file.string(), out, error));
        EXPECT_NE(error.find(c.fragment), std::string::npos) << error;
    }

    // Sanitizers that reserve shadow memory need more address space than the limited run allows,
    // so that run is skipped under them.
    if (test::runsUnderShadowMemorySanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    test::writeFile(file, test::withMatrixField(text, "K_slave", "cols", "2147483647"));
    // Runs the load with limited address space. Exit code 0 means refused with the expected text,
    // 1 means accepted, and 2 means refused with some other text. The size must be refused before
    // any matrix memory is asked for, or the run cannot stay within the limit.
    const test::LimitedRun run = test::runWithAddressSpaceHeadroom(
        [&file] {
            StereoCalibration out;
            std::string error;
            if (StereoCalibration::load(file.string(), out, error)) return 1;
            return error.find("'K_slave' cols 2147483647") != std::string::npos ? 0 : 2;
        },
        test::READER_HEADROOM);
    EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
}

TEST(SimulatedCameraLifecycle, DestroyingARunningDeviceJoinsItsThreads)
{
    // A keep of a million means the callback never stops storing, so the graph is still delivering
    // when it is destroyed.
    auto capture = std::make_unique<Capture>(freeRunning(), 1000000);
    ASSERT_EQ(capture->graph.run(), CAP_S_OK);
    std::this_thread::sleep_for(50ms);
    capture.reset();  // stops the graph; must return
    SUCCEED();
}

} // namespace
} // namespace halvern_sdk::platform
