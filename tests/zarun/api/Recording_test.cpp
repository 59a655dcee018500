// Recording of the engine's state through the programming interface: the
// numbered folders and their content, the files read back, the start and
// stop rules, the stop at the fall-back from tracking, and shut-down while
// recording. The top pipeline is a scripted managed pipeline (so it has a
// colour model to keep); the camera layer holds a scripted camera for the
// video recorder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <opencv2/core.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/video_capture/recorder/RecorderTestSupport.h"
#include "tests/zarun/api/EngineHarness.h"
#include "zarun/api/RecordingInfo.h"
#include "zarun/pipeline/ManagedPipeline.h"
#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::test {
namespace {

namespace fs = std::filesystem;

// Polls the predicate every 2 ms until it holds, and returns false once the deadline has passed,
// so callers can wrap it in ASSERT_TRUE. The default limit is 20 s.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The scripted pipeline of the harness behind a managed pipeline, whose
// cache holds a colour model that can save itself.
class ScriptedManagedPipeline : public zarun::ManagedPipeline {
public:
    // `cameraPairs`: the pairs come from a camera, not from the script, and
    // are only counted (their two samples differ in size).
    explicit ScriptedManagedPipeline(std::shared_ptr<Script> script, bool cameraPairs = false)
        : ManagedPipeline("ScriptedManagedPipeline", zarun::PIPELINE_MODE_ONLINE, params(),
                          zarun::LISTENING_COARSE),
          m_script(script), m_inner(std::move(script)), m_cameraPairs(cameraPairs)
    {
        // Gives the cache a colour model at construction, so a recording start has one to keep.
        getCache().setColorModel(
            std::shared_ptr<zarun::IColorModel>(zarun::IColorModel::create("BACKPROJECT")));
    }
    // Each hook shown is forwarded to the scripted pipeline, except processImpl in camera mode, so
    // the script's settings drive this pipeline as they drive the plain one.
    RESULT registerCallback(zarun::EventCallback callback) override
    {
        return m_inner.registerCallback(std::move(callback));
    }
    RESULT getModules(std::vector<zarun::BaseModule*>& modules) override { return m_inner.getModules(modules); }
    RESULT initImpl() override { return m_inner.initImpl(); }
    RESULT resetImpl() override { return m_inner.resetImpl(); }
    RESULT processImpl(const CameraFrame& pair, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* results) override
    {
        // In camera mode the pair is not checked against the script. Its stamps are copied, an
        // empty output list is allocated only when the caller passed none, and the frame is
        // counted so that waitProcessed still works.
        if (!m_cameraPairs) return m_inner.processImpl(pair, frame, output, results);
        frame.timeStamp[0] = pair.timeStamp[0];
        frame.timeStamp[1] = pair.timeStamp[1];
        if (*output == nullptr) *output = new data_abstraction::ListCandidates3D();
        m_script->markProcessed();
        return RESULT_OK;
    }
    RESULT getInfo(zarun::PIPELINE_INFO& info) override { return m_inner.getInfo(info); }
    zarun::PIPELINE_STATE getState() override { return m_inner.getState(); }
    RESULT setState(zarun::PIPELINE_STATE state) override { return m_inner.setState(state); }
    RESULT getTrackedRoi(PhysicalROI& roi) override { return m_inner.getTrackedRoi(roi); }
    RESULT getSecondaryRoi(PhysicalROI& roi) override { return m_inner.getSecondaryRoi(roi); }
    RESULT switchToTracking(Candidate3D& candidate) override { return m_inner.switchToTracking(candidate); }

private:
    // A 480 by 640 camera size, given to the ManagedPipeline base at construction.
    static data_abstraction::PIPELINE_PARAMS params()
    {
        data_abstraction::PIPELINE_PARAMS p;
        p.name = "TEST_PIPELINE";
        p.cameraParams.set("frame_height", 480u);
        p.cameraParams.set("frame_width", 640u);
        return p;
    }
    // m_script is declared before m_inner, so it is initialised first from the shared pointer,
    // before m_inner takes that pointer by move. Reordering these members would leave m_script
    // empty.
    std::shared_ptr<Script> m_script;
    ScriptedPipeline m_inner;
    bool m_cameraPairs;
};

// Counts the host's notifications of one event.
std::atomic<int> g_stateChanges{0};
// Both counters are reset in SetUp and raised from the notification handlers while the tests poll
// them, hence atomic.
std::atomic<int> g_recordingStopped{0};

// The layout of zarun_log.bin as readLog parses it: a 64-byte version field padded with zeros, a
// 4-byte record size at offset 64, then 56-byte records from offset 68.
struct LogFile {
    std::string version;  // up to the first zero byte
    bool zeroPadded = true;
    int32_t recordSize = 0;
    std::vector<zarun::PIPELINE_INFO> records;
    uint64_t bytes = 0;
};

// A file under 68 bytes sets only the byte count. A trailing partial record is ignored: 68 + 2·56
// = 180 bytes gives two records, and 200 bytes gives two as well.
LogFile readLog(const std::string& path)
{
    LogFile log;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    log.bytes = data.size();
    if (data.size() < 68) return log;
    log.version = std::string(data.data());
    // Every byte after the version string up to offset 64 must be zero for zeroPadded to stay
    // true.
    for (size_t i = log.version.size(); i < 64; ++i)
        if (data[i] != 0) log.zeroPadded = false;
    std::memcpy(&log.recordSize, data.data() + 64, 4);
    for (size_t at = 68; at + 56 <= data.size(); at += 56) {
        zarun::PIPELINE_INFO info;
        std::memcpy(&info, data.data() + at, 56);
        log.records.push_back(info);
    }
    return log;
}

// The "timestamp_k" entries, in order, until the first missing one.
std::vector<int> readTimestamps(const std::string& path, bool& complete)
{
    std::vector<int> entries;
    // complete only says whether the file opened. Entries stop at the first missing key, so a gap
    // in the numbering would cut the list short.
    complete = false;
    cv::FileStorage file(path, cv::FileStorage::READ | cv::FileStorage::FORMAT_YAML);
    if (!file.isOpened()) return entries;
    complete = true;
    for (int k = 1;; ++k) {
        const cv::FileNode node = file["timestamp_" + std::to_string(k)];
        if (node.empty()) break;
        entries.push_back(static_cast<int>(node));
    }
    return entries;
}

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Installs the scripted engine, then swaps only the top pipeline for the managed wrapper
        // over the same script; the other seams are copied and kept.
        installScriptedEngine(script);
        api::ContextSeams seams = api::contextSeams();
        seams.topPipeline = [s = script] { return new ScriptedManagedPipeline(s); };
        api::setContextSeams(std::move(seams));
        // Empties the camera layer so no camera is left from an earlier test; tests that need one
        // add it with installCamera.
        video_capture::api::ReleaseCapture();
        ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
        // The counters are reset after start-up and before the handlers are registered, so only
        // notifications from this test are counted.
        g_stateChanges = 0;
        g_recordingStopped = 0;
        api::RegisterNotification(zarun::PIPELINE_STATE_CHANGED, [] { ++g_stateChanges; });
        api::RegisterNotification(zarun::RECORDING_STOPPED, [] { ++g_recordingStopped; });
        // Recordings go below the shared calibration folder; each test
        // starts from none.
        fs::remove_all(videos());
    }
    void TearDown() override
    {
        api::ZarunShutdown();
        api::setContextSeams({});
        video_capture::api::ReleaseCapture();
        // Deletes the recording folders again, so a later test numbers its folders from 1.
        fs::remove_all(videos());
    }

    static fs::path videos() { return dataFolders().calibData / "Videos"; }

    // A scripted camera in the camera layer, for the video recorder.
    ScriptedCamera& installCamera()
    {
        // The camera layer owns the camera once it is moved into the slot GetCamera("") returns;
        // the reference stays valid for queueing pairs.
        auto camera = std::make_unique<ScriptedCamera>(64, 48, 30);
        ScriptedCamera& ref = *camera;
        video_capture::api::GetCamera("") = std::move(camera);
        return ref;
    }
    void feedCamera(ScriptedCamera& camera, int pairs)
    {
        // Pair k has stamp k·33, with master fill k and slave fill k + 50, so the two images
        // differ; six pairs run from 33 to 198.
        for (int k = 1; k <= pairs; ++k)
            camera.queue(static_cast<uint64_t>(k * 33), testImage(64, 48, k), testImage(64, 48, k + 50));
    }

    // Queues pairs at these master time stamps (processed with `result`),
    // one at a time, each until its result is published (and so recorded);
    // a skipped frame publishes nothing.
    void process(std::initializer_list<uint64_t> stamps, RESULT result = RESULT_OK)
    {
        for (uint64_t stamp : stamps) {
            const int before = script->processed();
            // The fill is the stamp's low 7 bits: 1033 & 0x7F = 9.
            script->queueEncoded(pair(stamp, static_cast<uint8_t>(stamp & 0x7F), result));
            // Only an OK frame publishes a result to poll; for any other result the poll is
            // skipped and only the processing count is awaited.
            if (result == RESULT_OK) {
                api::Frame frame;
                std::vector<api::Point3D> points;
                ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
            }
            ASSERT_TRUE(script->waitProcessed(before + 1));
        }
    }
    ScriptedPair pair(uint64_t timeStamp, uint8_t fill, RESULT result)
    {
        ScriptedPair p;
        p.timeStamp = timeStamp;
        p.fill = fill;
        p.process = result;
        return p;
    }
    void changeState(int32_t state)
    {
        const int before = g_stateChanges;
        // Raises the event through the script, then waits for the host's notification, so the next
        // step runs in the new state.
        ASSERT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &state, sizeof(state)), RESULT_OK);
        ASSERT_TRUE(waitUntil([&] { return g_stateChanges > before; }));
    }
    bool startAndWait(const std::string& folder = "")
    {
        // The start is accepted at once and runs in the background; a refused start returns false
        // without waiting.
        if (api::debug::StartRecording(folder) != RESULT_OK) return false;
        return waitUntil([] { return api::debug::IsRecording(); });
    }

    CapturingSink sink;
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

TEST_F(RecordingTest, ASessionReadsBackCompleteAndStopsAtTheFallBack)
{
    ScriptedCamera& camera = installCamera();
    changeState(zarun::LISTENING_COARSE);  // as the pipeline's start-up raises it
    process({1000});  // the newest frame when the recording starts
    feedCamera(camera, 6);
    ASSERT_TRUE(startAndWait());

    // Folder "1" is the lowest free number under Videos, reported with a trailing slash.
    const std::string folder = (videos() / "1").string() + "/";
    EXPECT_EQ(zarun::api::debug::recordingFolder(), folder);
    for (const char* name : {"vusk000.xml", "vusk001.xml", "BackProjectCM.xml"})
        EXPECT_TRUE(fs::is_regular_file(folder + "CalibrationFile/" + name)) << name;
    bool warned = false;
    // The missing luxMeter files are a warning only, expected at level 0 with an empty context,
    // and the recording goes on.
    for (const Report& r : sink.reports())
        if (r.message == "Warning, luxMeter files are missing" && r.level == 0 && r.context.empty())
            warned = true;
    EXPECT_TRUE(warned);

    process({1033, 1066});
    process({1083}, RESULT_FRAME_SKIPPED);  // thinned out: adds nothing
    changeState(zarun::LISTENING_FINE);
    process({1100});
    changeState(zarun::COLOR_CALIBRATED);
    process({1133});
    // The zone is set before the switch to tracking, so the interactionzone.yml written at that
    // switch carries it.
    script->zone.centre = Candidate3D(10.0f, -20.0f, 450.0f, 0, 0, 0, 0, 0);
    script->zone.box3D.xRange = {-50.0f, 70.0f};
    script->zone.box3D.yRange = {-80.0f, 40.0f};
    script->zone.box3D.zRange = {400.0f, 500.0f};
    changeState(zarun::TRACKING);
    process({1166, 1200});
    // Fine listening after tracking keeps the recording.
    changeState(zarun::LISTENING_FINE);
    process({1233});
    EXPECT_TRUE(api::debug::IsRecording());
    EXPECT_EQ(g_recordingStopped, 0);
    changeState(zarun::TRACKING);
    // Waits until the camera has served every queued pair, so the videos are complete before the
    // stop.
    ASSERT_TRUE(camera.waitServed());
    // The fall-back to coarse listening ends it.
    changeState(zarun::LISTENING_COARSE);
    ASSERT_TRUE(waitUntil([] { return g_recordingStopped == 1; }));
    EXPECT_FALSE(api::debug::IsRecording());
    process({1266});  // after the stop: not recorded

    // 1000 came before the start, 1083 was skipped and 1266 came after the stop; the rest are
    // logged.
    const std::vector<uint64_t> recorded = {1033, 1066, 1100, 1133, 1166, 1200, 1233};
    // One state per recorded frame, in the order the test changed it: two frames in coarse
    // listening, then fine, colour calibrated, two in tracking and fine again.
    const std::vector<int32_t> states = {0, 0, 2, 4, 1, 1, 2};
    const LogFile log = readLog(folder + "zarun_log.bin");
    EXPECT_EQ(log.version, "0.1.1287.0");
    EXPECT_TRUE(log.zeroPadded);
    EXPECT_EQ(log.recordSize, 56);
    EXPECT_EQ(log.bytes, 68u + 56u * recorded.size());
    ASSERT_EQ(log.records.size(), recorded.size());
    for (size_t k = 0; k < recorded.size(); ++k) {
        EXPECT_EQ(log.records[k].timeStamp, 77u);  // what the pipeline reported
        EXPECT_EQ(log.records[k].state, states[k]) << k;
    }

    bool complete = false;
    const std::vector<int> stamps = readTimestamps(folder + "timestamps.yml", complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(stamps.size(), recorded.size());
    for (size_t k = 0; k < recorded.size(); ++k)
        EXPECT_EQ(stamps[k], static_cast<int>(recorded[k] - 1000)) << k;

    cv::FileStorage zone(folder + "interactionzone.yml", cv::FileStorage::READ);
    ASSERT_TRUE(zone.isOpened());
    cv::Mat centre;
    zone["interaction_center"] >> centre;
    ASSERT_EQ(centre.type(), CV_32F);
    ASSERT_EQ(centre.size(), cv::Size(3, 2));
    // The first row is the zone centre, the second the box sizes: x from -50 to 70 is 120, y from
    // -80 to 40 is 120, and z from 400 to 500 is 100.
    const float expected[6] = {10.0f, -20.0f, 450.0f, 120.0f, 120.0f, 100.0f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(centre.at<float>(i / 3, i % 3), expected[i]) << i;
    // The second switch to tracking rewrote the file: its own moment.
    EXPECT_EQ(static_cast<int>(zone["remote_random_markov_chain"]), 100);
    EXPECT_EQ(static_cast<int>(zone["hand_mesh_dead_reckoning"]), 233);

    // Five frames in each video, from the six pairs fed before the start.
    EXPECT_EQ(readVideo(folder + "master.avi").size(), 5u);
    EXPECT_EQ(readVideo(folder + "slave.avi").size(), 5u);

    // The next recording goes to the next number; a gap is filled first.
    feedCamera(camera, 2);
    ASSERT_TRUE(startAndWait());
    EXPECT_EQ(zarun::api::debug::recordingFolder(), (videos() / "2").string() + "/");
}

TEST_F(RecordingTest, NumberedFoldersFillTheFirstGap)
{
    installCamera();
    fs::create_directories(videos() / "2");
    ASSERT_TRUE(startAndWait());
    EXPECT_EQ(zarun::api::debug::recordingFolder(), (videos() / "1").string() + "/");
    EXPECT_TRUE(fs::is_directory(videos() / "1" / "CalibrationFile"));
    sink.clear();
    // A second start while one runs is refused at once, with no background task.
    EXPECT_EQ(api::debug::StartRecording(""), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unable to start recording: a recording is already running.", 1));
}

TEST_F(RecordingTest, AGivenFolderThatHoldsACalibrationFolderIsRefused)
{
    installCamera();
    const fs::path target = dataFolders().calibData / "Videos" / "given";
    // A given folder that already holds CalibrationFile is accepted at first, then refused by the
    // start task, and no log is written.
    fs::create_directories(target / "CalibrationFile");
    ASSERT_EQ(api::debug::StartRecording(target.string()), RESULT_OK);
    ASSERT_TRUE(waitUntil([&] { return sink.contains("Cannot start recording"); }));
    EXPECT_TRUE(sink.has("Cannot start recording: cannot create calibration folder.", 2));
    EXPECT_FALSE(api::debug::IsRecording());
    EXPECT_FALSE(fs::exists(target / "zarun_log.bin"));
}

TEST_F(RecordingTest, AStartWhoseVideoFailedLeavesTheNextLogWorking)
{
    // No camera in the layer: the folder and the files are made, the video
    // is not.
    process({1000});
    ASSERT_EQ(api::debug::StartRecording(""), RESULT_OK);
    ASSERT_TRUE(waitUntil([] { return fs::exists(videos() / "1" / "zarun_log.bin"); }));
    // Waits until the recording folder names folder 1, so the failed start has finished before the
    // next frame.
    ASSERT_TRUE(waitUntil([] { return zarun::api::debug::recordingFolder().find("/1/") != std::string::npos; }));
    process({1033});
    // The start failed without video, so the frame of 1033 goes unrecorded and folder 1 keeps only
    // its 68-byte header.
    EXPECT_FALSE(api::debug::IsRecording());

    ScriptedCamera& camera = installCamera();
    feedCamera(camera, 3);
    ASSERT_TRUE(startAndWait());
    process({1066, 1100});
    ASSERT_TRUE(camera.waitServed());
    api::ZarunShutdown();  // closes both files; no notification

    const LogFile first = readLog((videos() / "1" / "zarun_log.bin").string());
    EXPECT_EQ(first.bytes, 68u);
    const LogFile second = readLog((videos() / "2" / "zarun_log.bin").string());
    EXPECT_EQ(second.version, "0.1.1287.0");
    EXPECT_EQ(second.bytes, 68u + 2u * 56u);
    bool complete = false;
    const std::vector<int> stamps = readTimestamps((videos() / "2" / "timestamps.yml").string(), complete);
    EXPECT_TRUE(complete);
    // Counted from 1033, the newest frame at the second start: 1066 - 1033 = 33 and 1100 - 1033 =
    // 67.
    EXPECT_EQ(stamps, (std::vector<int>{33, 67}));  // since the newest frame at the start
    // Shut-down ends the recording without a RECORDING_STOPPED notification.
    EXPECT_EQ(g_recordingStopped, 0);
    const std::string folder = (videos() / "2").string() + "/";
    EXPECT_EQ(readVideo(folder + "master.avi").size(), 2u);
    EXPECT_EQ(readVideo(folder + "slave.avi").size(), 2u);
}

TEST_F(RecordingTest, ShutDownWithEveryCoreBusyAndTheRecorderBehindLeavesCompleteFiles)
{
    ScriptedCamera& camera = installCamera();
    constexpr int kPairs = 120;
    feedCamera(camera, kPairs);
    process({1000});
    ASSERT_TRUE(startAndWait());

    std::atomic<bool> busy{true};
    std::vector<std::thread> spinners;
    // One spinner per hardware thread, and at least two, keeps every core busy, so the recorder
    // falls behind the pipeline.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        spinners.emplace_back([&busy] {
            // volatile keeps the counting loop from being optimised away.
            volatile uint64_t n = 0;
            while (busy.load(std::memory_order_relaxed)) n = n + 1;
        });
    std::vector<uint64_t> stamps;
    for (int k = 1; k <= 20; ++k) stamps.push_back(1000 + static_cast<uint64_t>(k) * 33);
    for (uint64_t stamp : stamps) script->queueEncoded(pair(stamp, 1, RESULT_OK));
    // 21 frames: the one of 1000 before the start plus the 20 just queued.
    ASSERT_TRUE(script->waitProcessed(21));
    api::Frame frame;
    std::vector<api::Point3D> points;
    // The last frame's result is published, so its entry is written.
    ASSERT_TRUE(waitUntil([&] {
        return api::PollFingers(frame, points) == RESULT_OK && frame.timeStamp[0] == stamps.back();
    }));
    ASSERT_TRUE(camera.waitServed(std::chrono::seconds(120)));
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    // The spinners stop only after shut-down, so closing the files also runs on busy cores.
    busy = false;
    for (std::thread& t : spinners) t.join();

    const std::string folder = (videos() / "1").string() + "/";
    const LogFile log = readLog(folder + "zarun_log.bin");
    EXPECT_EQ(log.bytes, 68u + 56u * 20u);
    bool complete = false;
    EXPECT_EQ(readTimestamps(folder + "timestamps.yml", complete).size(), 20u);
    EXPECT_TRUE(complete);
    // The videos hold kPairs - 1 frames.
    EXPECT_EQ(readVideo(folder + "master.avi").size(), static_cast<size_t>(kPairs - 1));
    EXPECT_EQ(readVideo(folder + "slave.avi").size(), static_cast<size_t>(kPairs - 1));
}

// ------------------------------------------------ on the simulated camera

struct SessionCase {
    const char* name;
    std::vector<platform::SensorFault> faults;
    // When true, the sensors are paused and the recording ends by shut-down; when false, it ends
    // at the fall-back from tracking.
    bool cameraStops;  // the sensors stop sending during the recording
};

// Lets gtest print a case by its name.
void PrintTo(const SessionCase& c, std::ostream* out) { *out << c.name; }

class SimulatedSession : public ::testing::TestWithParam<SessionCase> {
protected:
    void TearDown() override
    {
        // Shut-down comes before the simulated camera is reset, so the engine stops using the
        // camera before it goes.
        api::ZarunShutdown();
        api::setContextSeams({});
        sim.reset();
        fs::remove_all(dataFolders().calibData / "Videos");
    }
    RESULT poll()
    {
        api::Frame frame;
        std::vector<api::Point3D> points;
        return api::PollFingers(frame, points);
    }

    CapturingSink sink;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<platform::ScopedSimulatedCamera> sim;
};

TEST_P(SimulatedSession, BothVideosAndTheEngineFilesReadBackComplete)
{
    platform::SimulatedCameraConfig config;
    // A single 640 by 480 mode at 30 fps, paced in real time, so stamps follow wall-clock frame
    // periods.
    config.capabilities = {{640, 480, 30}};
    config.scene.pacing = platform::Pacing::Realtime;
    config.scene.faults = GetParam().faults;
    sim = std::make_unique<platform::ScopedSimulatedCamera>(std::move(config));
    useDataFolders();
    fs::remove_all(dataFolders().calibData / "Videos");
    // Fresh seams instead of a copy: only the top pipeline, in camera mode, and the silence limit
    // are set.
    api::ContextSeams seams;  // the camera layer on the simulated camera
    seams.topPipeline = [s = script] { return new ScriptedManagedPipeline(s, true); };
    // A loaded machine may render the scene slower than the default limit.
    seams.cameraSilenceLimit = std::chrono::seconds(60);
    api::setContextSeams(std::move(seams));
    ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    g_recordingStopped = 0;
    api::RegisterNotification(zarun::RECORDING_STOPPED, [] { ++g_recordingStopped; });
    // A first OK poll shows that frames flow before the recording starts.
    ASSERT_EQ(poll(), RESULT_OK);

    ASSERT_EQ(api::debug::StartRecording(""), RESULT_OK);
    ASSERT_TRUE(waitUntil([] { return api::debug::IsRecording(); }));
    const std::string folder = zarun::api::debug::recordingFolder();
    // Three seconds of the camera (the faults lie inside them), however long
    // a loaded machine takes to see them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // 90 successful polls are three seconds at 30 fps; the 120 s deadline ends the loop on a
    // machine too slow to reach them.
    for (int seen = 0; seen < 90 && std::chrono::steady_clock::now() < deadline;)
        if (poll() == RESULT_OK) ++seen;

    if (GetParam().cameraStops) {
        sim->camera().pause();
        // The half-second pause lets the paused camera go silent before shut-down.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);  // stops the recording, closes the files
        EXPECT_EQ(g_recordingStopped, 0);
    } else {
        // Tracking followed by coarse listening is the fall-back that stops the recording and
        // raises the notification.
        int32_t state = zarun::TRACKING;
        ASSERT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &state, sizeof(state)), RESULT_OK);
        state = zarun::LISTENING_COARSE;
        ASSERT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &state, sizeof(state)), RESULT_OK);
        ASSERT_TRUE(waitUntil([] { return g_recordingStopped == 1; }));
        EXPECT_FALSE(api::debug::IsRecording());
    }

    const std::vector<cv::Mat> masters = readVideo(folder + "master.avi");
    const std::vector<cv::Mat> slaves = readVideo(folder + "slave.avi");
    // At least ten frames, and the same number in both videos.
    EXPECT_GE(masters.size(), 10u);
    EXPECT_EQ(masters.size(), slaves.size());
    for (const cv::Mat& m : masters) EXPECT_EQ(m.size(), cv::Size(640, 480));

    bool complete = false;
    const std::vector<int> stamps = readTimestamps(folder + "timestamps.yml", complete);
    EXPECT_TRUE(complete);
    const LogFile log = readLog(folder + "zarun_log.bin");
    // Exactly one log record for each timestamp entry.
    EXPECT_EQ(log.bytes, 68u + 56u * stamps.size());
    EXPECT_GE(stamps.size(), 10u);
    // One frame period (33 or 34 ms at 30 fps) between entries, more only
    // where the detection thread reported lost frames.
    int gaps = 0;
    for (size_t k = 1; k < stamps.size(); ++k) {
        // Each step is at least one frame period; a step above 35 ms counts as a gap.
        const int step = stamps[k] - stamps[k - 1];
        EXPECT_GE(step, 33) << k;
        if (step > 35) ++gaps;
    }
    size_t lostReports = 0;
    for (const Report& r : sink.reports())
        if (r.message.find("frames lost in pipeline state") != std::string::npos) ++lostReports;
    // There are no more gaps than "frames lost" reports.
    EXPECT_LE(static_cast<size_t>(gaps), lostReports);
}

platform::SensorFault sessionFault(platform::FaultKind kind, int sensor, int64_t frame)
{
    platform::SensorFault f;
    f.kind = kind;
    f.sensor = sensor;
    f.frame = frame;
    // The delay, keep and amount are the same for every fault; each case varies only the kind, the
    // sensor and the frame.
    f.delayMs = 150;
    f.keep = 0.4;
    f.amount = 2;
    return f;
}

// Three cases: five faults spread over frames 40 to 80, a counter jump at frame 60, and sensors
// that stop. Each case's name is used as its test suffix.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatedSession,
    ::testing::Values(
        SessionCase{"faults",
                    {sessionFault(platform::FaultKind::Drop, 0, 40), sessionFault(platform::FaultKind::Delay, 1, 50),
                     sessionFault(platform::FaultKind::Corrupt, 0, 60),
                     sessionFault(platform::FaultKind::Truncate, 1, 70),
                     sessionFault(platform::FaultKind::Drop, -1, 80)},
                    false},
        SessionCase{"counter_jump", {sessionFault(platform::FaultKind::CounterJump, 1, 60)}, false},
        SessionCase{"camera_stops", {}, true}),
    [](const ::testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace halvern_sdk::test
