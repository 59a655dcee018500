// The tool on the real engine and the simulated stereo camera, in the
// camera's free pacing, the engine held to the tool's polls, with a clock of
// frame time: default data, a session
// scene (the hand below the view during the countdown, a wave, a steady
// pointing finger until after the hand-over, taps where the finger is, the hand
// dropping out), recording and the success marker.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core/persistence.hpp>
#include <opencv2/videoio.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "samples/quillet/EngineCalls.h"
#include "samples/quillet/Tool.h"
#include "zarun/api/ContextSeams.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/SlowHostCamera.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/DefaultParametersFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"

namespace halvern_sdk::test {
namespace {

namespace fs = std::filesystem;
using namespace zarun;

// The tool's wake-up period, which the session scene waits out before the
// hand-over. Under a sanitizer the engine is many times slower and the
// tool's whole wait would outlast the case's time limit: the same user
// (countdown, wave, steady finger past the hand-over) with a tool that hands
// over sooner. The camera's free pacing gives the engine the same frames in
// every build, and on this scene it completes the wake-up 12.7 s into the
// run (countdown, quiet, wave, the hold, the colour training): the shorter
// period must leave it that time and some seconds more.
constexpr double kToolWakeupSeconds = kUnderSanitizer ? 16.0 : quillet::kWakeupSeconds;

// The tool as a host that keeps up with the camera: the engine takes its
// next camera pair only while the tool asks for a result, so the tool sees
// every frame the engine processes, and hands over in the frame its clock
// says, however busy the machine. Without it the engine, paced by the camera
// alone, ran ahead of a tool starved by other work: the tool skipped results
// and handed over up to a second of frames late.
class HostGate {
public:
    void asking(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_asking = on;
        }
        m_changed.notify_all();
    }
    // For good: the engine runs on unheld (its shut-down must not wait for
    // a host that has stopped asking).
    void open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_asking = false;
        m_open = false;
    }
    // On the engine's detection thread. Bounded so that a broken run ends
    // with the engine's own report of a silent camera rather than hanging.
    void awaitRequest()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_asking || m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_asking = false;
    bool m_open = false;
};

class HostPacedFrameSource final : public api::FrameSource {
public:
    explicit HostPacedFrameSource(HostGate& gate) : m_gate(gate) {}
    RESULT start() override { return m_camera->start(); }
    video_capture::VC_RESULT encodedPair(video_capture::CameraFrame& out) override
    {
        m_gate.awaitRequest();
        return m_camera->encodedPair(out);
    }
    video_capture::VC_RESULT decodedPair(video_capture::CameraFrame& out) override
    {
        m_gate.awaitRequest();
        return m_camera->decodedPair(out);
    }
    void release() override
    {
        m_gate.open();
        m_camera->release();
    }

private:
    HostGate& m_gate;
    std::unique_ptr<api::FrameSource> m_camera = std::make_unique<SlowHostFrameSource>();
};

// The live engine, with the frame time of the last poll as the tool's clock
// and the events the tool does not ask for counted.
class TimedEngine final : public quillet::EngineCalls {
public:
    RESULT startup() override
    {
        {
            std::lock_guard<std::mutex> lock(tapMutex);
            tapTimes.clear();
        }
        gate.reset();
        const RESULT r = m_live.startup();
        if (r == RESULT_OK) {
            m_live.registerNotification(ACTION_DETECTED, &TimedEngine::onAction);
        }
        return r;
    }
    RESULT shutdown() override
    {
        gate.open();
        return m_live.shutdown();
    }
    RESULT pollFingers(api::Frame& frame, std::vector<api::Point3D>& points) override
    {
        gate.asking(true);
        const RESULT r = m_live.pollFingers(frame, points);
        gate.asking(false);
        if (r == RESULT_OK) {
            frameSeconds = static_cast<double>(frame.timeStamp[0]) / 1000.0;
            lastFrameSeconds = frameSeconds;
            polls.emplace_back(frameSeconds, !points.empty());
            if (afterPoll)
                afterPoll();
        }
        return r;
    }
    RESULT setProperty(ZARUN_PROPERTY p, void* d, size_t s) override { return m_live.setProperty(p, d, s); }
    RESULT getProperty(ZARUN_PROPERTY p, void* d, size_t s) override { return m_live.getProperty(p, d, s); }
    RESULT registerNotification(ZARUN_EVENT e, api::Notification n) override
    {
        if (e != ACTION_DETECTED)
            return m_live.registerNotification(e, n);
        // The tool's own (it prints the actions) after the count.
        toolsAction = n;
        return m_live.registerNotification(e, &TimedEngine::onAction);
    }
    RESULT registerNotification(ZARUN_EVENT e, api::SimpleNotification n) override
    {
        return m_live.registerNotification(e, n);
    }
    RESULT startRecording(const std::string& folder) override { return m_live.startRecording(folder); }
    bool isRecording() override { return m_live.isRecording(); }
    RESULT to2D(float x, float y, float z, float& row, float& col, float& d) override
    {
        return m_live.to2D(x, y, z, row, col, d);
    }
    std::string calibDataPath() override { return m_live.calibDataPath(); }
    std::string recordingFolder() override { return m_live.recordingFolder(); }

    // Taps come on the engine's event threads; each is stamped with the
    // frame time of the last poll.
    static void onAction(void* data, size_t size)
    {
        if (data != nullptr && size == sizeof(ZARUN_ACTION_DESCRIPTOR) &&
            static_cast<const ZARUN_ACTION_DESCRIPTOR*>(data)->kind == 2) {
            std::lock_guard<std::mutex> lock(tapMutex);
            tapTimes.push_back(lastFrameSeconds.load());
        }
        if (api::Notification forward = toolsAction.load())
            forward(data, size);
    }
    static std::vector<double> taps()
    {
        std::lock_guard<std::mutex> lock(tapMutex);
        return tapTimes;
    }

    HostGate gate;
    double frameSeconds = 0.0;
    std::vector<std::pair<double, bool>> polls;  // frame time, a finger reported
    std::function<void()> afterPoll;             // on the tool's thread
    static inline std::atomic<double> lastFrameSeconds{0.0};
    static inline std::mutex tapMutex;
    static inline std::vector<double> tapTimes;
    static inline std::atomic<api::Notification> toolsAction{nullptr};

private:
    quillet::LiveEngine m_live;
};

class FrameTimeClock final : public quillet::ToolClock {
public:
    explicit FrameTimeClock(const TimedEngine& engine) : m_engine(engine) {}
    double seconds() override { return m_engine.frameSeconds; }
    void sleepMs(int) override {}
    int64_t cpuTicks() override { return ++m_ticks * 104729; }

private:
    const TimedEngine& m_engine;
    int64_t m_ticks = 0;
};

// The engine reads its data folders from the environment once per process,
// so every session of this executable shares one pair of folders; each
// session starts from an empty recording folder.
const fs::path& dataRoot()
{
    static const TempDir root;
    return root.path();
}

struct Session {
    fs::path zarunData = dataRoot() / "zarun";
    fs::path calibData = dataRoot() / "calib";
    std::ostringstream out;
    int code = 0;
    TimedEngine engine;
    // When the hand starts to leave and when it is out of view, in the
    // engine's frame time.
    double dropStart = 0.0;
    double outOfView = 0.0;
    // The taps the scene performs (from, to), in the engine's frame time.
    std::vector<std::pair<double, double>> taps;

    void run(double secondsPerTile)
    {
        fs::create_directories(zarunData);
        fs::create_directories(calibData);
        fs::remove_all(calibData / "Videos");
        setenv("ZARUN_DATA", (zarunData.string() + "/").c_str(), 1);
        setenv("CALIB_DATA", (calibData.string() + "/").c_str(), 1);
        ASSERT_EQ(fixtures::writeStereoCalibration(calibData), RESULT_OK);
        ASSERT_EQ(fixtures::writeDefaultTemplates(zarunData, false), RESULT_OK);
        ASSERT_EQ(fixtures::writeColorModels(calibData), RESULT_OK);
        ASSERT_EQ(fixtures::writeDefaultParameters(zarunData), RESULT_OK);

        platform::SimulatedCameraConfig config = platform::SimulatedCameraConfig::fromEnvironment();
        // The countdown, then the wake-up period the tool waits out before
        // the hand-over, then 16 tiles.
        config.scene = fixtures::buildHostSessionScene(11, 420.0, 3.5, kToolWakeupSeconds, 16 * secondsPerTile, true);
        for (const platform::SceneLabel& label : config.scene.labels) {
            const double offset = config.scene.counterStart / 30.0;
            if (label.name == fixtures::kLabelDrop) dropStart = label.from + offset;
            if (label.name == fixtures::kLabelOutOfView) outOfView = label.from + offset;
            if (label.name == fixtures::kLabelTap) taps.emplace_back(label.from + offset, label.to + offset);
        }
        platform::ScopedSimulatedCamera camera(config);

        FrameTimeClock clock(engine);
        quillet::ToolOptions options;
        options.engine = &engine;
        options.clock = &clock;
        options.headless = true;
        options.out = &out;
        options.messageBox = [this](const std::string& caption, const std::string& text) {
            out << caption << ": " << text << "\n";
        };
        options.consoleKey = [] { return -1; };
        options.beep = [] {};
        options.wakeupSeconds = kToolWakeupSeconds;
        const std::string tile = std::to_string(secondsPerTile);
        const char* argv[] = {"quillet", tile.c_str()};
        api::ContextSeams seams;
        seams.frameSource = [this] { return std::make_unique<HostPacedFrameSource>(engine.gate); };
        api::setContextSeams(std::move(seams));
        code = quillet::runTool(2, argv, options);
        api::setContextSeams({});
    }
};

TEST(ToolOnTheEngine, RunsTheSessionRecordsItAndMarksItSuccessful)
{
    CapturingSink sink;
    Session session;
    session.run(0.25);
    ASSERT_EQ(session.code, 0) << session.out.str();
    const std::string text = session.out.str();
    EXPECT_NE(text.find("state: listening"), std::string::npos) << text;
    // Recording: this run's folder holds both videos and the marker.
    const fs::path folder = session.calibData / "Videos" / "1";
    EXPECT_NE(text.find("recording to " + folder.string() + "/"), std::string::npos) << text;
    for (const char* name : {"master.avi", "slave.avi", "zarun_log.bin", "timestamps.yml"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    std::ifstream marker(folder / "RecordSuccess.sta", std::ios::binary);
    std::stringstream content;
    content << marker.rdbuf();
    EXPECT_EQ(content.str(), "Video has been recorded successfully");
    // Past the wake-up period of the tool, in frame time.
    EXPECT_GT(session.engine.frameSeconds, kToolWakeupSeconds);
}

// What a recording's files hold, read as a player or an evaluation would.
struct RecordingFiles {
    bool timestampsRead = false;
    int timestamps = 0;  // "timestamp_1", "timestamp_2", ... in order
    int lastTimestamp = -1;  // milliseconds since the recording started
    bool increasing = true;
    bool logWhole = false;  // the header and whole records only
    int logRecords = 0;
    int videoFrames[2] = {-1, -1};  // read back; -1: does not open

    static RecordingFiles read(const fs::path& folder, bool videos)
    {
        RecordingFiles files;
        try {
            cv::FileStorage storage((folder / "timestamps.yml").string(), cv::FileStorage::READ);
            files.timestampsRead = storage.isOpened();
            for (const cv::FileNode& node : storage.root()) {
                if (node.name() != "timestamp_" + std::to_string(files.timestamps + 1) || !node.isInt())
                    break;
                ++files.timestamps;
                const int ms = static_cast<int>(node);
                files.increasing = files.increasing && ms > files.lastTimestamp;
                files.lastTimestamp = ms;
            }
        } catch (const cv::Exception&) {
            files.timestampsRead = false;
        }
        std::error_code error;
        const auto bytes = static_cast<long>(fs::file_size(folder / "zarun_log.bin", error));
        files.logWhole = !error && bytes >= 68 && (bytes - 68) % 56 == 0;
        files.logRecords = files.logWhole ? static_cast<int>((bytes - 68) / 56) : -1;
        for (int camera = 0; videos && camera < 2; ++camera) {
            cv::VideoCapture video((folder / (camera == 0 ? "master.avi" : "slave.avi")).string());
            if (!video.isOpened())
                continue;
            cv::Mat image;
            files.videoFrames[camera] = 0;
            while (video.read(image))
                ++files.videoFrames[camera];
        }
        return files;
    }
};

// Ctrl-C in the middle of tracking ends the run as Esc does: the engine shut
// down, the recording complete (both videos play to their end, the time
// stamps and the log agree) and marked. While the run went on, the time
// stamps and the log were on disk already, as a process killed then would
// leave them.
TEST(ToolOnTheEngine, CtrlCWhileTrackingEndsTheRunWithTheRecordingComplete)
{
    CapturingSink sink;
    Session session;
    const fs::path folder = session.calibData / "Videos" / "1";
    int trackingPolls = 0;
    int pollsAfterSignal = -1;
    RecordingFiles whileRunning;
    std::chrono::steady_clock::time_point signalled;
    session.engine.afterPoll = [&] {
        if (pollsAfterSignal >= 0) {
            ++pollsAfterSignal;
            return;
        }
        const quillet::ToolShared* shared = quillet::activeShared();
        if (shared == nullptr || shared->currentState != TRACKING || ++trackingPolls < 30)
            return;
        whileRunning = RecordingFiles::read(folder, false);
        signalled = std::chrono::steady_clock::now();
        pollsAfterSignal = 0;
        std::raise(SIGINT);
    };
    session.run(0.5);
    const double ending = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_EQ(session.code, 0) << session.out.str();
    ASSERT_EQ(pollsAfterSignal, 0) << "the run ends in the frame the signal came in\n" << session.out.str();
    EXPECT_NE(session.out.str().find("SIGINT received: ending the run"), std::string::npos);
    EXPECT_LT(ending, 20.0) << "seconds from the signal to the end of the run";

    EXPECT_TRUE(whileRunning.timestampsRead);
    EXPECT_GT(whileRunning.timestamps, 30);
    EXPECT_TRUE(whileRunning.logWhole);
    EXPECT_EQ(whileRunning.logRecords, whileRunning.timestamps);

    const RecordingFiles done = RecordingFiles::read(folder, true);
    EXPECT_TRUE(done.timestampsRead);
    EXPECT_GE(done.timestamps, whileRunning.timestamps);
    EXPECT_TRUE(done.logWhole);
    EXPECT_EQ(done.logRecords, done.timestamps);
    EXPECT_GT(done.videoFrames[0], 0);
    EXPECT_EQ(done.videoFrames[0], done.videoFrames[1]);
    // The engine processes no frame while the tool holds detection back after
    // the wake-up, but the videos record every pair the whole time: the time
    // stamps span the videos.
    EXPECT_TRUE(done.increasing);
    const double periods = done.lastTimestamp / (1000.0 / 30.0);
    EXPECT_LE(done.videoFrames[0], periods + 30) << "no more frames than the time stamps span, and a second";
    EXPECT_GE(done.videoFrames[0], 0.5 * periods) << "most of the time stamps' span is in the videos";
    std::ifstream marker(folder / "RecordSuccess.sta", std::ios::binary);
    std::stringstream content;
    content << marker.rdbuf();
    EXPECT_EQ(content.str(), "Video has been recorded successfully");
}

// The whole road: the engine wakes on the wave, the tool hands the candidate
// over, the finger is tracked through the tiles, the taps are reported and
// the track ends when the hand leaves. The tool switches states by hand, and
// in that mode the engine keeps a track's end to itself (it drops
// TRACK_TERMINATED); the host sees the end as polls without a finger.
TEST(ToolOnTheEngine, WakesHandsOverTracksTapsAndEnds)
{
    CapturingSink sink;
    Session session;
    session.run(0.5);
    ASSERT_EQ(session.code, 0) << session.out.str();
    const std::string text = session.out.str();
    EXPECT_NE(text.find("wake-up completed"), std::string::npos) << text;
    EXPECT_NE(text.find("state: tracking"), std::string::npos) << text;
    ASSERT_GT(session.dropStart, kToolWakeupSeconds);

    // From the first finger after the hand-over until the hand starts to
    // leave, the polls carry the finger; once it is out of view (and the
    // tracker's hold is over) they do not.
    int beforeDrop = 0;
    int withFinger = 0;
    int afterLeaving = 0;
    int afterLeavingWithFinger = 0;
    double firstFinger = -1.0;
    for (const auto& [t, finger] : session.engine.polls) {
        if (t <= kToolWakeupSeconds) continue;
        if (firstFinger < 0.0 && finger) firstFinger = t;
        if (firstFinger >= 0.0 && t < session.dropStart) {
            ++beforeDrop;
            withFinger += finger ? 1 : 0;
        }
        if (t > session.outOfView + 0.5) {
            ++afterLeaving;
            afterLeavingWithFinger += finger ? 1 : 0;
        }
    }
    EXPECT_GE(firstFinger, 0.0) << text;
    EXPECT_LT(firstFinger, kToolWakeupSeconds + 0.5);
    EXPECT_GE(beforeDrop, 30);
    EXPECT_GE(withFinger, 0.9 * beforeDrop) << withFinger << " of " << beforeDrop << " polls";
    EXPECT_GT(afterLeaving, 0);
    EXPECT_EQ(afterLeavingWithFinger, 0) << afterLeaving << " polls after the hand left";
    // Each tap the user makes is reported within its interval or half a
    // second after it; three of four must be, with at most one extra.
    const std::vector<double> reported = TimedEngine::taps();
    std::vector<bool> used(reported.size(), false);
    int matched = 0;
    for (const auto& [from, to] : session.taps) {
        for (size_t k = 0; k < reported.size(); ++k) {
            if (!used[k] && reported[k] >= from && reported[k] <= to + 0.5) {
                used[k] = true;
                ++matched;
                break;
            }
        }
    }
    ASSERT_FALSE(session.taps.empty());
    std::ostringstream seen;
    for (const auto& [from, to] : session.taps)
        seen << "tap made " << from << " .. " << to << " s\n";
    for (const double t : reported)
        seen << "tap reported at " << t << " s\n";
    EXPECT_GE(matched, 0.75 * static_cast<double>(session.taps.size()))
        << matched << " of " << session.taps.size() << " taps reported\n" << seen.str();
    EXPECT_LE(static_cast<int>(reported.size()) - matched, 1) << reported.size() << " taps reported";
    EXPECT_NE(text.find("\ntap at x "), std::string::npos) << "the taps are shown without a window";
    EXPECT_TRUE(fs::exists(session.calibData / "Videos" / "1" / "tile_log.log"));
}

} // namespace
} // namespace halvern_sdk::test
