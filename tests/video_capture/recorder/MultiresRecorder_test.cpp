// The frame recorder of the multi-resolution camera: samples stored as the
// camera delivered them beside a host that keeps taking every pair, the
// camera log, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/CamOVWrapper.h"
#include "video_capture/SampleRing.h"
#include "video_capture/VideoCaptureApi.h"
#include "video_capture/recorder/MultiresRecorder.h"

namespace halvern_sdk::video_capture {
namespace {

using namespace platform;

// Reads the whole file as bytes; a file that cannot be opened yields an empty vector.
std::vector<uint8_t> readFile(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

uint16_t counterOf(const std::vector<uint8_t>& sample)
{
    // Bytes 6 and 7 form a little-endian counter, so 0x2C then 0x01 give 300; samples shorter than
    // 8 bytes give 0.
    return sample.size() < 8 ? 0 : static_cast<uint16_t>(sample[6] | (sample[7] << 8));
}

class MultiresRecordingTest : public ::testing::Test {
protected:
    // Releases any camera a previous test left, then starts a simulated camera and opens the
    // wrapper at 640x480 and 30 fps. Finally the wrapper is handed to the api's camera slot, so
    // api::debug calls act on it while the raw pointer stays usable.
    void SetUp() override
    {
        api::ReleaseCapture();
        SimulatedCameraConfig config;
        config.scene.pacing = Pacing::Free;
        sim = std::make_unique<ScopedSimulatedCamera>(config);
        auto made = std::make_unique<CamOVWrapper>();
        camera = made.get();
        CAPTURE_SETTING settings = test::settingsOf(640, 480, 30);
        ASSERT_EQ(camera->init(settings), VC_OK);
        // After the move, made is empty and only the api owns the wrapper; TearDown's release ends
        // its life.
        api::GetCamera("") = std::move(made);
    }
    void TearDown() override { api::ReleaseCapture(); }
    // The trailing slash lets callers append file names directly.
    std::string folder() const { return dir.path().string() + "/"; }

    // The sample the simulated sensor renders for a counter, cut to the
    // length the camera stores of it.
    std::vector<uint8_t> rendered(int sensor, uint16_t counter)
    {
        std::vector<uint8_t> jpeg;
        cv::Mat scratch;
        std::string error;
        // The simulator numbers frames from the scene's counterStart, so counter counterStart + 3
        // is frame 3.
        const int64_t frame = static_cast<int64_t>(counter) - sim->camera().config().scene.counterStart;
        // On failure this returns an empty vector, which no stored sample can equal.
        if (!sim->camera().makeSample(sensor, frame, cv::Size(640, 480), jpeg, scratch, error)) return {};
        // The sample is padded with 64 zero bytes before sampleLength measures it, then cut to the
        // length measured.
        jpeg.resize(jpeg.size() + 64, 0);
        jpeg.resize(MJPEGCameraCallback::sampleLength(jpeg.data(), jpeg.size()));
        return jpeg;
    }

    test::CapturingSink sink;
    test::CameraLogCapture log;
    test::TempDir dir;
    std::unique_ptr<ScopedSimulatedCamera> sim;
    CamOVWrapper* camera = nullptr;
};

TEST_F(MultiresRecordingTest, SamplesAreStoredAsDeliveredWithOneLogEntryEachWhileTheHostSeesEveryPair)
{
    ASSERT_EQ(api::debug::StartRecording(folder()), VC_OK);
    EXPECT_TRUE(api::debug::IsRecording());
    CameraFrame pair;
    int64_t lastSequence = 0;
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(camera->getFrames(pair, &pair), VC_OK);
        // The host gets the next frame every time: the recorder takes none away.
        const int64_t sequence = std::llround(static_cast<double>(pair.timeStamp[0]) * 30 / 1000.0);
        if (i > 0) {
            EXPECT_EQ(sequence, lastSequence + 1) << i;
        }
        lastSequence = sequence;
    }
    ASSERT_EQ(api::debug::StopRecording(), VC_OK);
    EXPECT_FALSE(api::debug::IsRecording());

    CAMERA_INFO now;
    ASSERT_EQ(camera->getCameraInfo(now), VC_OK);
    const std::vector<uint8_t> logBytes = readFile(dir.path() / "camera_log.bin");
    ASSERT_GE(logBytes.size(), 4u);
    // The log opens with a fixed four-byte header, followed only by whole 64-byte entries.
    EXPECT_EQ(std::vector<uint8_t>(logBytes.begin(), logBytes.begin() + 4), (std::vector<uint8_t>{0x40, 0, 0, 0}));
    ASSERT_EQ((logBytes.size() - 4) % 64, 0u);
    // For example, 772 bytes hold (772 - 4) / 64 = 12 entries.
    const size_t entries = (logBytes.size() - 4) / 64;
    // A reader beside the host may miss a pair on a loaded machine, but not most.
    ASSERT_GE(entries, 2u);

    uint16_t previous = 0;
    // Frame files are numbered from 1, one master and slave pair per log entry.
    for (size_t n = 1; n <= entries; ++n) {
        SCOPED_TRACE(n);
        const auto master = readFile(dir.path() / "Frames" / ("master" + std::to_string(n) + ".jpg"));
        const auto slave = readFile(dir.path() / "Frames" / ("slave" + std::to_string(n) + ".jpg"));
        ASSERT_FALSE(master.empty());
        const uint16_t counter = counterOf(master);
        EXPECT_EQ(counterOf(slave), counter);
        // Counters must strictly increase from file to file, so the stored order follows delivery.
        EXPECT_GT(counter, previous);
        previous = counter;
        // Stored bytes must equal the simulator's own rendering for that counter, cut to the
        // length the camera stores.
        EXPECT_EQ(master, rendered(0, counter));
        EXPECT_EQ(slave, rendered(1, counter));

        CAMERA_INFO entry;
        // Entry n starts at 4 + 64 * (n - 1), so entry 3 is at byte 132.
        std::memcpy(&entry, logBytes.data() + 4 + 64 * (n - 1), sizeof(entry));
        // The expected stamp is counter * 1000 / 30 truncated, so counter 4 gives 133.
        const auto stamp = static_cast<uint64_t>(1000.0 / 30 * counter);
        EXPECT_EQ(entry.timeStamp[0], stamp);
        EXPECT_EQ(entry.timeStamp[1], stamp);
        EXPECT_EQ(entry.resolutionIndex, 0u);
        // The first 40 bytes of every entry match the camera info read after stopping.
        EXPECT_EQ(std::memcmp(&entry, &now, 40), 0);
    }
    // No frame file exists beyond the last log entry.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Frames" / ("master" + std::to_string(entries + 1) + ".jpg")));
}

TEST_F(MultiresRecordingTest, StartRefusesWhatWouldLoseTheRecording)
{
    // No accepted settings have been set, so start is refused as uninitialised.
    MultiresRecorder recorder(camera, ".wmv");
    EXPECT_EQ(recorder.start(folder() + "master", "", 0, 0), VC_DEVICE_FAILURE);
    EXPECT_TRUE(log.has("Cannot start recording: uninitialized multi-resolution recorder.", 2));
    EXPECT_EQ(recorder.stop(), VC_FAILURE);

    MultiresRecorder noCamera(nullptr, ".wmv");
    // The settings are accepted, but a null camera is still refused.
    noCamera.setAcceptedSettings(camera->settings(), camera->settings());
    EXPECT_EQ(noCamera.start(folder() + "master", "", 0, 0), VC_DEVICE_FAILURE);
    EXPECT_TRUE(log.has("Cannot start recording: invalid camera.", 2));

    // A folder that cannot be made (a file stands in its way).
    recorder.setAcceptedSettings(camera->settings(), camera->settings());
    {
        // A file named Frames stops the frame folder from being created.
        std::ofstream blocker(dir.path() / "Frames");
        blocker << "a file";
    }
    log.clear();
    // The start fails with one message, and no camera log is created.
    EXPECT_EQ(recorder.start(folder() + "master", "", 0, 0), VC_FAILURE);
    EXPECT_EQ(log.count(2), 1u);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "camera_log.bin"));
}

TEST_F(MultiresRecordingTest, ACaptureSizeOfNeitherSettingRecordsNothing)
{
    MultiresRecorder recorder(camera, ".wmv");
    const CAPTURE_SETTING other = test::settingsOf(320, 240, 30);
    // Both accepted settings are 320x240 while the camera captures 640x480.
    recorder.setAcceptedSettings(other, other);
    ASSERT_EQ(recorder.start(folder() + "master", "", 0, 0), VC_OK);
    CameraFrame pair;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(camera->getFrames(pair, &pair), VC_OK);
    ASSERT_EQ(recorder.stop(), VC_OK);
    // The log holds only its four-byte header.
    EXPECT_EQ(readFile(dir.path() / "camera_log.bin").size(), 4u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "Frames"));
}

// A camera whose encoded pairs the test makes: `pairs` pairs of distinct
// samples handed out as fast as they are asked for, then none.
class SampleCamera : public Camera {
public:
    // The camera marks itself initialised directly, without init.
    explicit SampleCamera(int pairs) : Camera("CamOVWrapper"), m_pairs(pairs)
    {
        storeSettings(test::settingsOf(64, 48, 30));
        m_initialised.store(true);
    }
    VC_RESULT init(CAPTURE_SETTING&) override { return VC_OK; }
    // Pairs come only through next(), which SampleRecorder routes to.
    VC_RESULT getFrames(CameraFrame&, const CameraFrame*) override { return VC_NOT_SUPPORTED; }
    VC_RESULT getCameraInfo(CAMERA_INFO& info) override
    {
        info.gain = 2.0f;
        return VC_OK;
    }
    VC_RESULT next(CameraFrame& out)
    {
        // Once every pair is served, the camera sleeps 5 ms before reporting no pair, so a polling
        // reader does not spin.
        if (m_served.load() >= m_pairs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return VC_NO_PAIR_IN_TIME;
        }
        // The pre-increment yields the new count, so pairs are numbered from 1, and each number is
        // claimed once even across threads.
        const int n = ++m_served;
        for (int c = 0; c < 2; ++c) {
            // Camera c's image uses seed n + 10 * c, and both samples carry counter n.
            const std::vector<uint8_t> sample = test::makeSample(test::testImage(64, 48, n + 10 * c), uint16_t(n));
            // Each sample is copied into a shared buffer because the vector is local to the loop.
            out.buffer[c] = std::shared_ptr<uint8_t[]>(new uint8_t[sample.size()]);
            std::memcpy(out.buffer[c].get(), sample.data(), sample.size());
            out.size[c] = sample.size();
            out.timeStamp[c] = static_cast<uint64_t>(n * 1000 / 30);
        }
        return VC_OK;
    }
    bool servedAll() const { return m_served.load() >= m_pairs; }

private:
    const int m_pairs;
    std::atomic<int> m_served{0};
};

class SampleRecorder : public MultiresRecorder {
public:
    explicit SampleRecorder(SampleCamera& camera) : MultiresRecorder(&camera, ".wmv"), m_camera(camera)
    {
        setAcceptedSettings(camera.settings(), camera.settings());
    }

protected:
    // These overrides make the recorder pull pairs from SampleCamera::next instead of the camera's
    // getFrames.
    bool hasEncodedSource() const override { return true; }
    VC_RESULT fetchEncoded(CameraFrame& out, const CameraFrame*) override { return m_camera.next(out); }

private:
    SampleCamera& m_camera;
};

bool waitFor(const std::function<bool()>& done)
{
    // Polls every 2 ms and gives up with false after 20 seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(MultiresRecorderQueue, APairBeyondTheLargestNumberWaitingIsDroppedWithAWarning)
{
    test::CapturingSink sink;
    test::CameraLogCapture log;
    test::TempDir dir;
    SampleCamera camera(5);
    SampleRecorder recorder(camera);
    ::testing::internal::CaptureStderr();
    // One pair always waits while recording: with room for one, every later
    // pair finds the queues full.
    ASSERT_EQ(recorder.start(dir.path().string() + "/master", "", 0, 1), VC_OK);
    ASSERT_TRUE(waitFor([&] { return camera.servedAll(); }));
    ASSERT_EQ(recorder.stop(), VC_OK);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    size_t warnings = 0;
    // Each search resumes one character past the last match, so every occurrence is counted once.
    for (size_t at = errors.find("[WARNING] Frame dropped: buffer is full\n"); at != std::string::npos;
         at = errors.find("[WARNING] Frame dropped: buffer is full\n", at + 1))
        ++warnings;
    // Five pairs are served: the first is stored and the other four are dropped, one warning each.
    EXPECT_EQ(warnings, 4u);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "Frames" / "master1.jpg"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "Frames" / "master2.jpg"));
    // Only the stored pair gets a log entry.
    EXPECT_EQ(readFile(dir.path() / "camera_log.bin").size(), 4u + 64u);
}

TEST(MultiresRecorderQueue, AFileThatCannotBeWrittenIsReportedOnceAndTheRestIsKept)
{
    test::CapturingSink sink;
    test::CameraLogCapture log;
    test::TempDir dir;
    // Folders where two frames' files would go.
    std::filesystem::create_directories(dir.path() / "Frames" / "master1.jpg");
    std::filesystem::create_directories(dir.path() / "Frames" / "slave2.jpg");
    SampleCamera camera(4);
    SampleRecorder recorder(camera);
    ASSERT_EQ(recorder.start(dir.path().string() + "/master", "", 0, 0), VC_OK);
    ASSERT_TRUE(waitFor([&] { return camera.servedAll(); }));
    ASSERT_EQ(recorder.stop(), VC_OK);
    size_t reports = 0;
    for (const test::CameraReport& r : log.reports()) reports += r.message.rfind("Cannot write recorded frame", 0) == 0;
    // Two files fail, but only one report is made.
    EXPECT_EQ(reports, 1u);
    for (int n = 1; n <= 4; ++n) {
        // Every file that could be written holds its own pair's counter.
        if (n != 1) {
            EXPECT_EQ(counterOf(readFile(dir.path() / "Frames" / ("master" + std::to_string(n) + ".jpg"))), n);
        }
        if (n != 2) {
            EXPECT_EQ(counterOf(readFile(dir.path() / "Frames" / ("slave" + std::to_string(n) + ".jpg"))), n);
        }
    }
    // All four pairs are logged, including those whose file failed.
    EXPECT_EQ(readFile(dir.path() / "camera_log.bin").size(), 4u + 4 * 64u);
}

} // namespace
} // namespace halvern_sdk::video_capture
