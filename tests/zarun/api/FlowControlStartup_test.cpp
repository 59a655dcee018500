// The engine started on the simulated camera with the flow-control section
// over the three tuned sub-pipeline sections, in fresh data folders filled by
// the generators' own functions.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <utility>
#include <mutex>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/SlowHostCamera.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "tools/fixtures/zarun/CalibrationSectionFixture.h"
#include "tools/fixtures/zarun/CoarseListeningSectionFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/FlowControlSectionFixture.h"
#include "tools/fixtures/zarun/ParameterFileWriter.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/api/ContextSeams.h"
#include "zarun/api/ZarunApi.h"

namespace halvern_sdk::test {
namespace {

namespace api = zarun::api;

// The engine reads its data folders from the environment once per process,
// so the cases of one process share one pair of folders.
const TempDir& dataRoot()
{
    static const TempDir root;
    return root;
}

// Both data folders filled as the generators fill them, with the
// flow-control section over the three tuned sub-pipeline sections and its
// "roi_mover" entry replaced by `mover` when given.
void writeFlowControlData(const TempDir& root, const data_abstraction::PIPELINE_MODULE_PARAMS* mover = nullptr)
{
    const std::filesystem::path zarunData = root.path() / "zarun";
    const std::filesystem::path calibData = root.path() / "calib";
    std::filesystem::create_directories(zarunData);
    ASSERT_EQ(fixtures::writeStereoCalibration(calibData), RESULT_OK);
    ASSERT_EQ(fixtures::writeColorModels(calibData), RESULT_OK);
    ASSERT_EQ(fixtures::writeDefaultTemplates(zarunData, false), RESULT_OK);
    data_abstraction::PIPELINE_PARAMS parameters = fixtures::flowControlParameters(
        fixtures::coarseListeningPipelineSection(), fixtures::trackingPipelineSection(),
        fixtures::calibrationPipelineSection());
    if (mover != nullptr) parameters.modules[mover->name] = *mover;
    ASSERT_EQ(fixtures::writeParameterFile(zarunData / data_abstraction::PARAMETERS_FILE_NAME, parameters), RESULT_OK);
    setenv("ZARUN_DATA", (zarunData.string() + "/").c_str(), 1);
    setenv("CALIB_DATA", (calibData.string() + "/").c_str(), 1);
    // A poll waits for a frame as long as the camera may stay silent; a
    // frame of the whole engine may take longer than the default on a slow
    // host (or under the thread sanitizer), and the camera here never stops.
    // For the same reason the freely paced camera waits longer for the
    // engine there, so that the engine sees every frame of the scene.
    api::ContextSeams seams;
    seams.frameSource = [] { return std::make_unique<SlowHostFrameSource>(); };
    seams.cameraSilenceLimit = std::chrono::minutes(2);
    api::setContextSeams(std::move(seams));
}

// Nobody in view: the engine starts, listens and stays listening. (The
// default scene waves from its first frame, and the scene starts when the
// engine takes its first pair, so whether its wave is confirmed within the
// polls below would depend on the machine's speed.)
TEST(FlowControlStartup, StartsListensAndShutsDownOnTheSimulatedCamera)
{
    CapturingSink sink;
    writeFlowControlData(dataRoot());
    if (HasFatalFailure()) return;
    platform::SimulatedCameraConfig config = platform::SimulatedCameraConfig::fromEnvironment();
    config.scene = fixtures::buildSessionScene(fixtures::SessionKind::HandFree, 2026, 500.0);
    platform::ScopedSimulatedCamera sim(config);

    const RESULT started = api::ZarunStartup();
    if (started != RESULT_OK) {
        for (const Report& r : sink.reports()) ADD_FAILURE() << r.context << "\n" << r.message;
    }
    ASSERT_EQ(started, RESULT_OK);
    int polled = 0;
    for (int i = 0; i < 10; ++i) {
        api::Frame frame;
        std::vector<api::Point3D> points;
        if (api::PollFingers(frame, points) == RESULT_OK) ++polled;
    }
    // The registration's state change has reached the context by now.
    int32_t state = -1;
    EXPECT_EQ(api::GetProperty(zarun::STATE, &state, sizeof(state)), RESULT_OK);
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    EXPECT_EQ(polled, 10);
    EXPECT_EQ(state, zarun::LISTENING_COARSE);
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.context << "\n" << r.message;
}


// What the host hears of the wake-up and the track's end: the candidate of
// LISTENING_COMPLETED and the reasons of TRACK_TERMINATED.
struct WakeupLog {
    std::mutex mutex;
    std::vector<cv::Point3d> candidates;
    std::vector<int32_t> terminations;
};
WakeupLog g_wakeup;

void onListeningCompleted(void* data, size_t size)
{
    if (data == nullptr || size != sizeof(data_abstraction::Candidate3D)) return;
    const auto* c = static_cast<const data_abstraction::Candidate3D*>(data);
    std::lock_guard<std::mutex> lock(g_wakeup.mutex);
    g_wakeup.candidates.emplace_back(c->x, c->y, c->z);
}

void onTrackTerminated(void* data, size_t size)
{
    if (data == nullptr || size != sizeof(int32_t)) return;
    std::lock_guard<std::mutex> lock(g_wakeup.mutex);
    g_wakeup.terminations.push_back(*static_cast<const int32_t*>(data));
}

// The whole wake-up on the default data: a user waves, then holds the
// pointing finger still (simulated camera, free pacing, so the engine sees
// every frame however loaded the machine is). The engine goes from listening
// to waking up to tracking, hands over one candidate on the fingertip it woke
// on and then reports a finger on the polled tracking frames.
TEST(FlowControlStartup, WakesUpOnAWaveAndTracksTheHeldFinger)
{
    CapturingSink sink;
    writeFlowControlData(dataRoot());
    if (HasFatalFailure()) return;
    platform::SimulatedCameraConfig config = platform::SimulatedCameraConfig::fromEnvironment();
    config.scene = fixtures::buildSessionScene(fixtures::SessionKind::Still, 41621, 400.0);
    config.scene.pacing = platform::Pacing::Free;
    const double duration = config.scene.duration();
    platform::ScopedSimulatedCamera sim(config);

    ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    ASSERT_EQ(api::RegisterNotification(zarun::LISTENING_COMPLETED, &onListeningCompleted), RESULT_OK);
    ASSERT_EQ(api::RegisterNotification(zarun::TRACK_TERMINATED, &onTrackTerminated), RESULT_OK);
    int32_t mode = zarun::AUTO;
    api::SetProperty(zarun::STATE_SWITCHING_MODE, &mode, sizeof(mode));

    std::vector<int32_t> states;                 // the polled states, repeats dropped
    std::map<uint16_t, bool> trackingPolls;      // per frame counter: a finger reported
    double backToListening = -1.0;               // scene time the track's end showed
    uint16_t handOver = 0;                       // counter of the last listening frame
    for (int polls = 0; polls < 20 * static_cast<int>(duration * 30.0); ++polls) {
        api::Frame frame;
        std::vector<api::Point3D> points;
        if (api::PollFingers(frame, points) != RESULT_OK) break;
        int32_t state = -1;
        api::GetProperty(zarun::STATE, &state, sizeof(state));
        if (states.empty() || states.back() != state) states.push_back(state);
        const long sequence = std::lround(static_cast<double>(frame.timeStamp[0]) * 30.0 / 1000.0);
        if (state == zarun::TRACKING && trackingPolls.empty()) handOver = static_cast<uint16_t>(sequence - 1);
        if (state == zarun::TRACKING) trackingPolls[static_cast<uint16_t>(sequence)] = !points.empty();
        const double t = static_cast<double>(sequence - config.scene.counterStart) / 30.0;
        if (backToListening < 0.0 && state == zarun::LISTENING_COARSE && !trackingPolls.empty()) backToListening = t;
        if (t > duration + 0.5) break;
    }
    // TRACK_TERMINATED comes on a thread of its own, which a busy machine may
    // run well after the frames that followed (free pacing runs them as fast
    // as it can): the host waits a while for it before shutting down.
    const auto waitedFrom = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - waitedFrom < std::chrono::seconds(10)) {
        {
            std::lock_guard<std::mutex> lock(g_wakeup.mutex);
            if (!g_wakeup.terminations.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);

    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(std::vector<int32_t>(states.begin(), states.begin() + 3),
              (std::vector<int32_t>{zarun::LISTENING_COARSE, zarun::LISTENING_FINE, zarun::TRACKING}));
    std::vector<cv::Point3d> candidates;
    std::vector<int32_t> terminations;
    {
        std::lock_guard<std::mutex> lock(g_wakeup.mutex);
        candidates = g_wakeup.candidates;
        terminations = g_wakeup.terminations;
    }
    ASSERT_EQ(candidates.size(), 1u);
    // Against the fingertip where the engine woke up, in the engine's frame:
    // the user may rest the open hand still after the wave long enough for
    // one of its fingers to be confirmed before pointing. Tracking frames
    // count while the hand is still in view.
    bool handOverSeen = false;
    cv::Point3d tipAtHandOver(0, 0, 0);
    int inView = 0, withFinger = 0;
    for (const platform::GroundTruthRecord& record : sim.camera().groundTruth()) {
        if (!record.handPresent || !record.inEngineFrame) continue;
        if (record.counter[0] == handOver) {
            tipAtHandOver = record.engineTip;
            handOverSeen = true;
        }
        const auto polled = trackingPolls.find(record.counter[0]);
        if (polled == trackingPolls.end()) continue;
        ++inView;
        withFinger += polled->second ? 1 : 0;
    }
    ASSERT_TRUE(handOverSeen);
    const double off = cv::norm(candidates.front() - tipAtHandOver);
    std::printf("wake-up candidate %.1f mm from the tip it woke on; a finger on %d of %d tracking frames in view\n",
                off, withFinger, inView);
    EXPECT_LE(off, 25.0);
    ASSERT_GT(inView, 30);
    EXPECT_GE(withFinger, 0.9 * inView);

    // The hand drops out of view at the end: the engine ends the track by
    // itself and listens again, not before the hand starts to leave and at
    // the latest once the tracker's hold and the no-candidate time-out
    // (0.7 s) have passed after it left the view.
    double dropStart = -1.0, outOfView = -1.0;
    for (const platform::SceneLabel& label : config.scene.labels) {
        if (label.name == fixtures::kLabelDrop) dropStart = label.from;
        if (label.name == fixtures::kLabelOutOfView) outOfView = label.from;
    }
    ASSERT_GT(dropStart, 0.0);
    std::printf("hand leaves at %.2f s, out of view at %.2f s; the engine listens again at %.2f s; %zu "
                "TRACK_TERMINATED, first reason %d\n",
                dropStart, outOfView, backToListening, terminations.size(),
                terminations.empty() ? -1 : terminations.front());
    EXPECT_GT(backToListening, dropStart);
    EXPECT_LT(backToListening, outOfView + 1.0);
    // A dropped arm is the go-to-sleep gesture, and the host is told.
    EXPECT_NE(std::find(terminations.begin(), terminations.end(), zarun::GO_TO_SLEEP), terminations.end());
}

// What a host saw of one sweep session: per polled tracking frame whether a
// finger came, and the reasons of TRACK_TERMINATED with the frame time they
// came at.
struct SweepRun {
    // By frame counter, every polled frame after the wake-up: the first
    // finger reported, if any.
    std::map<uint16_t, std::optional<cv::Point3d>> fingerPolls;
    std::vector<std::pair<double, int32_t>> terminations;
    std::vector<platform::GroundTruthRecord> truth;
    bool woke = false;
};

struct TerminationLog {
    std::mutex mutex;
    std::atomic<double> frameTime{0.0};
    std::vector<std::pair<double, int32_t>> reasons;
};
TerminationLog g_terminations;

void onSweepTrackTerminated(void* data, size_t size)
{
    if (data == nullptr || size != sizeof(int32_t)) return;
    std::lock_guard<std::mutex> lock(g_terminations.mutex);
    g_terminations.reasons.emplace_back(g_terminations.frameTime.load(), *static_cast<const int32_t*>(data));
}

SweepRun runSweep(const platform::SceneScript& scene)
{
    SweepRun run;
    platform::SimulatedCameraConfig config = platform::SimulatedCameraConfig::fromEnvironment();
    config.scene = scene;
    config.scene.pacing = platform::Pacing::Free;
    const double duration = config.scene.duration();
    platform::ScopedSimulatedCamera sim(config);
    {
        std::lock_guard<std::mutex> lock(g_terminations.mutex);
        g_terminations.reasons.clear();
    }
    EXPECT_EQ(api::ZarunStartup(), RESULT_OK);
    EXPECT_EQ(api::RegisterNotification(zarun::TRACK_TERMINATED, &onSweepTrackTerminated), RESULT_OK);
    int32_t mode = zarun::AUTO;
    api::SetProperty(zarun::STATE_SWITCHING_MODE, &mode, sizeof(mode));
    for (int polls = 0; polls < 20 * static_cast<int>(duration * 30.0); ++polls) {
        api::Frame frame;
        std::vector<api::Point3D> points;
        if (api::PollFingers(frame, points) != RESULT_OK) break;
        int32_t state = -1;
        api::GetProperty(zarun::STATE, &state, sizeof(state));
        const long sequence = std::lround(static_cast<double>(frame.timeStamp[0]) * 30.0 / 1000.0);
        const double t = static_cast<double>(sequence - config.scene.counterStart) / 30.0;
        g_terminations.frameTime = t;
        run.woke = run.woke || state == zarun::TRACKING;
        if (run.woke) {
            std::optional<cv::Point3d> finger;
            if (state == zarun::TRACKING && !points.empty()) finger = cv::Point3d(points[0].x, points[0].y, points[0].z);
            run.fingerPolls[static_cast<uint16_t>(sequence)] = finger;
        }
        if (t > duration + 0.5) break;
    }
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    run.truth = sim.camera().groundTruth();
    std::lock_guard<std::mutex> lock(g_terminations.mutex);
    run.terminations = g_terminations.reasons;
    return run;
}

// Whether a tracking zone about the tip (half its size to each side) lies in both
// rectified views (20 px inside the image: the valid area's border) and the
// working range: where a zone about the finger fits.
bool halfAZoneInside(const platform::StereoCalibration& rig, const platform::GroundTruthRecord& g)
{
    if (!g.handPresent || !g.inEngineFrame) return false;
    if (g.tip.z - 0.5 * fixtures::kWakeZoneSize[2] < fixtures::kWorkingDepth[0] ||
        g.tip.z + 0.5 * fixtures::kWakeZoneSize[2] > fixtures::kWorkingDepth[1]) {
        return false;
    }
    const cv::Vec3d r = cv::Matx33d(rig.rectRotation[0]) * cv::Vec3d(g.tip.x, g.tip.y, g.tip.z);
    for (int sx = -1; sx <= 1; sx += 2) {
        for (int sy = -1; sy <= 1; sy += 2) {
            for (int sz = -1; sz <= 1; sz += 2) {
                const cv::Vec4d corner(r[0] + sx * 0.5 * fixtures::kWakeZoneSize[0],
                                       r[1] + sy * 0.5 * fixtures::kWakeZoneSize[1],
                                       r[2] + sz * 0.5 * fixtures::kWakeZoneSize[2], 1.0);
                for (int view = 0; view < 2; ++view) {
                    const cv::Vec3d h = cv::Matx34d(rig.rectProjection[view]) * corner;
                    if (!(h[2] > 0.0)) return false;
                    const double u = h[0] / h[2], v = h[1] / h[2];
                    if (u < 20.0 || v < 20.0 || u > 619.0 || v > 459.0) return false;
                }
            }
        }
    }
    return true;
}

// A user wakes the engine, then sweeps the finger far beyond the zone it
// woke up in: sideways, up or down and in depth, pauses, comes part of the
// way back and drops the hand. The engine with the zone mover of the default
// data keeps the finger wherever a zone about it fits the views and range,
// and ends the track only when the hand drops; without a mover it loses the
// finger once it leaves the wake-up zone.
TEST(FlowControlStartup, KeepsTheTrackOfAFingerThatSweepsBeyondTheWakeUpZone)
{
    CapturingSink sink;
    const data_abstraction::PIPELINE_MODULE_PARAMS hysteresis = fixtures::hysteresisRoiMoverSection();
    writeFlowControlData(dataRoot(), &hysteresis);
    if (HasFatalFailure()) return;
    platform::StereoCalibration rig;
    std::string error;
    ASSERT_TRUE(platform::StereoCalibration::load(
        (dataRoot().path() / "calib" / data_abstraction::CALIBRATION_FILE_NAME).string(), rig, error))
        << error;
    const platform::SceneScript scene = fixtures::buildSessionScene(fixtures::SessionKind::Sweep, 41621, 450.0);
    double dropStart = -1.0;
    for (const platform::SceneLabel& label : scene.labels)
        if (label.name == fixtures::kLabelDrop && dropStart < 0.0) dropStart = label.from;
    ASSERT_GT(dropStart, 0.0);

    // The share of polled frames after the wake-up and before the drop with
    // the finger (the first reported within 30 mm of the tip), among those
    // whose tip has room for a zone.
    // Where the reported fingers were is said too, so that a share that
    // falls short tells a lost track from a track kept off the tip.
    const auto share = [&](const SweepRun& run, int& frames) {
        int withFinger = 0;
        int reported = 0;
        std::vector<double> offsets;
        frames = 0;
        for (const platform::GroundTruthRecord& g : run.truth) {
            const double t = static_cast<double>(g.counter[0] - scene.counterStart) / 30.0;
            if (t >= dropStart || !halfAZoneInside(rig, g)) continue;
            const auto polled = run.fingerPolls.find(g.counter[0]);
            if (polled == run.fingerPolls.end()) continue;
            ++frames;
            if (!polled->second) continue;
            ++reported;
            offsets.push_back(cv::norm(*polled->second - g.engineTip));
            withFinger += offsets.back() <= 30.0 ? 1 : 0;
        }
        const double kept = frames > 0 ? static_cast<double>(withFinger) / frames : 0.0;
        if (kept < 0.95 && !offsets.empty()) {
            std::sort(offsets.begin(), offsets.end());
            std::printf("  a finger reported on %d of %d frames, %.1f / %.1f / %.1f mm from the tip (min / median / "
                        "max)\n",
                        reported, frames, offsets.front(), offsets[offsets.size() / 2], offsets.back());
        }
        return kept;
    };

    const SweepRun moving = runSweep(scene);
    ASSERT_TRUE(moving.woke) << "the engine never woke up";
    int frames = 0;
    const double kept = share(moving, frames);
    std::printf("with the zone mover: a finger on %.1f %% of %d polled frames with room for a zone; %zu "
                "TRACK_TERMINATED, first reason %d at %.2f s (the hand drops at %.2f s)\n",
                100.0 * kept, frames, moving.terminations.size(),
                moving.terminations.empty() ? -1 : moving.terminations.front().second,
                moving.terminations.empty() ? -1.0 : moving.terminations.front().first, dropStart);
    ASSERT_GT(frames, 60);
    EXPECT_GE(kept, 0.95);
    ASSERT_FALSE(moving.terminations.empty());
    EXPECT_GE(moving.terminations.front().first, dropStart) << "the track ended before the hand dropped";
    EXPECT_EQ(moving.terminations.front().second, zarun::GO_TO_SLEEP);

    const data_abstraction::PIPELINE_MODULE_PARAMS none = [] {
        data_abstraction::PIPELINE_MODULE_PARAMS empty;
        empty.name = "roi_mover";
        empty.type = "EMPTY_ROI_MOVER";
        return empty;
    }();
    writeFlowControlData(dataRoot(), &none);
    const SweepRun still = runSweep(scene);
    int stillFrames = 0;
    const double lost = share(still, stillFrames);
    std::printf("without a mover: a finger on %.1f %% of %d polled frames with room for a zone; %zu "
                "TRACK_TERMINATED, first reason %d at %.2f s\n",
                100.0 * lost, stillFrames, still.terminations.size(),
                still.terminations.empty() ? -1 : still.terminations.front().second,
                still.terminations.empty() ? -1.0 : still.terminations.front().first);
    EXPECT_LT(lost, kept);
}

} // namespace
} // namespace halvern_sdk::test
