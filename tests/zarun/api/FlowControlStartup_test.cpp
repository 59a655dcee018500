// The engine started on the simulated camera with the flow-control section
// over the three tuned sub-pipeline sections, in fresh data folders filled by
// the generators' own functions.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>
#include <mutex>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/SimulatedStereoCamera.h"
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
// flow-control section over the three tuned sub-pipeline sections.
void writeFlowControlData(const TempDir& root)
{
    const std::filesystem::path zarunData = root.path() / "zarun";
    const std::filesystem::path calibData = root.path() / "calib";
    std::filesystem::create_directories(zarunData);
    ASSERT_EQ(fixtures::writeStereoCalibration(calibData), RESULT_OK);
    ASSERT_EQ(fixtures::writeColorModels(calibData), RESULT_OK);
    ASSERT_EQ(fixtures::writeDefaultTemplates(zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeParameterFile(zarunData / data_abstraction::PARAMETERS_FILE_NAME,
                                           fixtures::flowControlParameters(fixtures::coarseListeningPipelineSection(),
                                                                           fixtures::trackingPipelineSection(),
                                                                           fixtures::calibrationPipelineSection())),
              RESULT_OK);
    setenv("ZARUN_DATA", (zarunData.string() + "/").c_str(), 1);
    setenv("CALIB_DATA", (calibData.string() + "/").c_str(), 1);
    // A poll waits for a frame as long as the camera may stay silent; a
    // frame of the whole engine may take longer than the default on a slow
    // host (or under the thread sanitizer), and the camera here never stops.
    api::ContextSeams seams;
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
// to waking up to tracking, hands over one candidate on the held fingertip and
// then reports a finger on the polled tracking frames.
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
    for (int polls = 0; polls < 20 * static_cast<int>(duration * 30.0); ++polls) {
        api::Frame frame;
        std::vector<api::Point3D> points;
        if (api::PollFingers(frame, points) != RESULT_OK) break;
        int32_t state = -1;
        api::GetProperty(zarun::STATE, &state, sizeof(state));
        if (states.empty() || states.back() != state) states.push_back(state);
        const long sequence = std::lround(static_cast<double>(frame.timeStamp[0]) * 30.0 / 1000.0);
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
    // Against the held fingertip, in the engine's frame; tracking frames count
    // while the hand is still in view.
    cv::Point3d held(0, 0, 0);
    int heldFrames = 0, inView = 0, withFinger = 0;
    for (const platform::GroundTruthRecord& record : sim.camera().groundTruth()) {
        if (!record.handPresent || !record.inEngineFrame) continue;
        if (std::find(record.labels.begin(), record.labels.end(), fixtures::kLabelWakeHold) != record.labels.end()) {
            held += record.engineTip;
            ++heldFrames;
        }
        const auto polled = trackingPolls.find(record.counter[0]);
        if (polled == trackingPolls.end()) continue;
        ++inView;
        withFinger += polled->second ? 1 : 0;
    }
    ASSERT_GT(heldFrames, 0);
    held *= 1.0 / heldFrames;
    const double off = cv::norm(candidates.front() - held);
    std::printf("wake-up candidate %.1f mm from the held tip; a finger on %d of %d tracking frames in view\n", off,
                withFinger, inView);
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

} // namespace
} // namespace halvern_sdk::test
