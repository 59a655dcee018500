// The runner's set-ups, timing and failures, and the light check through it
// on the simulated camera with both trainers.

#include "zarun/scales/camera_controller/CamControllerRunner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/scales/camera_controller/SimulatedLightCamera.h"
#include "tools/fixtures/capture/LightScenes.h"
#include "tools/fixtures/zarun/CamControllerSectionFixture.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {
namespace {

using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;

ZarunCache& emptyCache()
{
    static ZarunCache cache(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return cache;
}

// The runner's parameters for set-ups of `kinds`, with its timing keys and
// the checker's offline switch replaced.
ParameterSet runnerParams(const std::vector<std::string>& kinds, int waitMs = 500, int resetMs = 30000,
                          bool offline = false)
{
    PIPELINE_MODULE_PARAMS section = fixtures::camControllerSection(kinds);
    section.params.set("wait_time_before_starting_ms", waitMs);
    section.params.set("reset_exposure_every_ms", resetMs);
    const std::string checkerKey = "additional_module_" + std::to_string(kinds.size() + 1);
    PIPELINE_MODULE_PARAMS checker = fixtures::lightCheckerSetup();
    checker.params.set("light_check_offline", offline);
    section.params.set(checkerKey, checker);
    return section.params;
}

ParameterSet without(const ParameterSet& all, const std::string& key)
{
    ParameterSet p;
    for (const auto& [k, v] : all.entries()) {
        if (k != key) p.set(k, v);
    }
    return p;
}

// A frame of a plain image at a time stamp.
void stampedFrame(test::OwnedFrame& owned, uint64_t stamp, int grey = 128)
{
    auto& f = owned.frame;
    if (!f.image[0]) f.allocate(48, 64, 48 * 64 * 3);
    for (int c = 0; c < 2; ++c) {
        std::memset(f.image[c], grey, f.size[c]);
        f.timeStamp[c] = stamp;
    }
}

// The pipeline's valid-pixel mask: per channel, 255 where it is above 0.
cv::Mat validMask(const data_abstraction::ZarunFrame& frame)
{
    cv::Mat image, mask;
    frame.getImage(image, 0);
    cv::compare(image, cv::Scalar::all(0), mask, cv::CMP_GT);
    return mask;
}

struct Step {
    RESULT result;
    LIGHT_CONDITION_ID light;
    bool changed;
};

Step run(CamControllerRunner& runner, const data_abstraction::ZarunFrame& frame)
{
    Step s{RESULT_OK, LIGHT_CONDITION_UNKNOWN, false};
    s.result = runner.process(frame, validMask(frame), s.light, s.changed);
    return s;
}

TEST(CamControllerRunner, BuildsTheSecondSetUpFirstThenAlternates)
{
    test::CapturingSink sink;
    CamControllerRunner runner(PIPELINE_MODE_ONLINE, LISTENING_COARSE, emptyCache());
    ParameterSet p = runnerParams({"SIMULATED", "NONE"});
    ASSERT_EQ(runner.init(p), RESULT_OK);
    EXPECT_EQ(runner.getName(), "CamControllerRunner");
    ASSERT_EQ(runner.m_camControllerParams.size(), 2u);
    EXPECT_EQ(runner.m_camController->m_name, "NONE");
    const char* expected[] = {"SIMULATED", "NONE", "SIMULATED", "NONE"};
    for (const char* name : expected) {
        ASSERT_EQ(runner.resetCamController(), RESULT_OK);
        EXPECT_EQ(runner.m_camController->m_name, name);
    }
    // The second set-up took the first one's keys it lacked.
    EXPECT_TRUE(runner.m_camControllerParams[1].params.isDefined("gainMaxAllowed"));
    EXPECT_EQ(runner.m_lightChecker->getName(), "GRAY_HIST_LIGHT_CHECK");
    EXPECT_EQ(runner.m_lightChecker->m_resetExposureEveryMs, 30000);

    // One set-up: every rebuild uses it.
    CamControllerRunner single(PIPELINE_MODE_ONLINE, LISTENING_COARSE, emptyCache());
    ParameterSet q = runnerParams({"SIMULATED"});
    ASSERT_EQ(single.init(q), RESULT_OK);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(single.m_camController->m_name, "SIMULATED");
        ASSERT_EQ(single.resetCamController(), RESULT_OK);
    }

    // Any mode but 1 drives no camera: the kind is "NONE".
    for (PIPELINE_MODE mode : {PIPELINE_MODE_OFFLINE, static_cast<PIPELINE_MODE>(7)}) {
        CamControllerRunner offline(mode, LISTENING_COARSE, emptyCache());
        ParameterSet r = runnerParams({"FIXED_TRAINER"});
        ASSERT_EQ(offline.init(r), RESULT_OK) << mode;  // no camera needed
        EXPECT_EQ(offline.m_camController->m_name, "NONE");
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(CamControllerRunner, WaitsRebuildsAndChecksOnlyWhenSettled)
{
    test::CapturingSink sink;
    CamControllerRunner runner(PIPELINE_MODE_ONLINE, LISTENING_COARSE, emptyCache());
    ParameterSet p = runnerParams({"SIMULATED"}, 500, 1000, true);
    ASSERT_EQ(runner.init(p), RESULT_OK);
    test::OwnedFrame frame;
    auto* simulated = dynamic_cast<video_capture::SimulatedCamController*>(runner.m_camController.get());
    ASSERT_NE(simulated, nullptr);
    const video_capture::ICamController* first = runner.m_camController.get();

    // Nothing until strictly more than the wait after the first frame.
    for (uint64_t t : {10000u, 10200u, 10500u}) {
        stampedFrame(frame, t);
        const Step s = run(runner, frame.frame);
        EXPECT_EQ(s.result, RESULT_OK);
        EXPECT_EQ(s.light, LIGHT_CONDITION_UNKNOWN) << t;
        EXPECT_EQ(simulated->m_calls, 0) << t;
    }
    stampedFrame(frame, 10501);
    Step s = run(runner, frame.frame);
    EXPECT_EQ(simulated->m_calls, 1);
    EXPECT_EQ(s.light, LIGHT_CONDITION_GOOD);  // the checker ran
    EXPECT_EQ(runner.m_lastResetTimeMs, 10501u);

    // While the controller's settings are being applied, no light check.
    runner.m_camController->m_settling = 1;
    stampedFrame(frame, 11000, 3);
    s = run(runner, frame.frame);
    EXPECT_EQ(s.light, LIGHT_CONDITION_UNKNOWN);
    EXPECT_FALSE(s.changed);
    runner.m_camController->m_settling = 0;

    // A rebuild strictly after the period.
    stampedFrame(frame, 11501);
    run(runner, frame.frame);
    EXPECT_EQ(runner.m_camController.get(), first);
    stampedFrame(frame, 11502);
    run(runner, frame.frame);
    EXPECT_NE(runner.m_camController.get(), first);
    EXPECT_EQ(runner.m_lastResetTimeMs, 11502u);

    // A reset restarts the waiting time.
    ASSERT_EQ(runner.reset(data_abstraction::PhysicalROI{}), RESULT_OK);
    EXPECT_EQ(runner.m_startTimeMs, 0u);
    EXPECT_EQ(runner.m_lastResetTimeMs, 0u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(CamControllerRunner, ReportsConfigurationAndControllerFailures)
{
    test::CapturingSink sink;
    const auto initOf = [](ParameterSet p, PIPELINE_MODE mode = PIPELINE_MODE_ONLINE) {
        CamControllerRunner runner(mode, LISTENING_COARSE, emptyCache());
        return runner.init(p);
    };
    // Only the light checker.
    ParameterSet noController;
    noController.set("wait_time_before_starting_ms", 0);
    noController.set("reset_exposure_every_ms", 1000);
    noController.set("additional_module_1", fixtures::lightCheckerSetup());
    EXPECT_EQ(initOf(noController), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Need at least 1 cam_controller as sub-module", 2));

    EXPECT_EQ(initOf(without(runnerParams({"NONE"}), "wait_time_before_starting_ms")), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("The parameter wait_time_before_starting_ms is not defined.", 2));

    // A kind the factory does not build leaves no controller to drive.
    sink.clear();
    ParameterSet unknown = runnerParams({"NONE"});
    unknown.set("additional_module_1", fixtures::camControllerSetup("FIXED"));
    EXPECT_EQ(initOf(unknown), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("ERROR: NULL Pointer\n", 2));

    // No light checker, or one of an unknown type.
    sink.clear();
    EXPECT_EQ(initOf(without(runnerParams({"NONE"}), "additional_module_2")), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("ERROR: NULL Pointer\n", 2));

    // A controller that cannot train: a camera failure.
    sink.clear();
    video_capture::api::ReleaseCapture();
    EXPECT_EQ(initOf(runnerParams({"FIXED_TRAINER"})), RESULT_CAMERA_FAILURE);
    EXPECT_TRUE(sink.has("Controller initialization failed: uninitialized camera.", 2));

    // A controller that fails on a frame: a camera failure too.
    sink.clear();
    test::OwnedFrame frame;
    {
        test::SimulatedLightCamera camera(fixtures::buildConstantLightScene(8, 1.0));
        ASSERT_TRUE(camera.started());
        CamControllerRunner runner(PIPELINE_MODE_ONLINE, LISTENING_COARSE, emptyCache());
        ParameterSet p = runnerParams({"FIXED_TRAINER"}, 0);
        ASSERT_EQ(runner.init(p), RESULT_OK);
        video_capture::api::ReleaseCapture();
        stampedFrame(frame, 1000);
        EXPECT_EQ(run(runner, frame.frame).result, RESULT_OK);  // the start time only
        stampedFrame(frame, 1001);
        EXPECT_EQ(run(runner, frame.frame).result, RESULT_CAMERA_FAILURE);
    }
    CamControllerRunner unbuilt(PIPELINE_MODE_ONLINE, LISTENING_COARSE, emptyCache());
    EXPECT_EQ(run(unbuilt, frame.frame).result, RESULT_FAILURE);
}

// --- the light check through the runner on the simulated camera ----------

struct Change {
    double time;  // scene seconds
    LIGHT_CONDITION_ID light;
};

// Runs the runner on the camera's frames until `seconds` of scene time;
// the reported changes.
std::vector<Change> lightChanges(test::SimulatedLightCamera& camera, CamControllerRunner& runner, double seconds)
{
    std::vector<Change> changes;
    test::OwnedFrame frame;
    uint64_t first = 0;
    for (int i = 0; i < 4000; ++i) {
        if (!camera.grab(frame.frame)) {
            ADD_FAILURE() << "no frame pair";
            break;
        }
        if (i == 0) first = frame.frame.timeStamp[0];
        const double t = (frame.frame.timeStamp[0] - first) / 1000.0;
        const Step s = run(runner, frame.frame);
        EXPECT_EQ(s.result, RESULT_OK);
        if (s.changed) changes.push_back({t, s.light});
        if (t > seconds) break;
    }
    return changes;
}

std::string describe(const std::vector<Change>& changes)
{
    std::string text;
    for (const Change& c : changes) text += std::to_string(c.light) + " at " + std::to_string(c.time) + " s; ";
    return text;
}

class RunnerLightCheck : public ::testing::TestWithParam<const char*> {};

TEST_P(RunnerLightCheck, DarkThenNormalLight)
{
    test::CapturingSink sink;
    const platform::SceneScript scene = fixtures::buildChangingLightScene(21);
    const platform::SceneInterval dark = fixtures::changingLightDarkInterval(scene);
    test::SimulatedLightCamera camera(scene);
    ASSERT_TRUE(camera.started());
    CamControllerRunner runner(PIPELINE_MODE_ONLINE, LISTENING_COARSE, emptyCache());
    // Rebuilds every 2 s: whatever phase the controller is in when the light
    // drops, a rebuild finds the dark within the scene's 7 s of it.
    ParameterSet p = runnerParams({GetParam()}, 500, 2000);
    ASSERT_EQ(runner.init(p), RESULT_OK);

    const std::vector<Change> changes = lightChanges(camera, runner, dark.to + 8.0);
    std::printf("%s, dark from %.2f to %.2f s: %s\n", GetParam(), dark.from, dark.to, describe(changes).c_str());
    // Before the dark the first good judgement may be reported once it has
    // lasted; then too dark once within the dark, then good once after it.
    std::vector<Change> tail = changes;
    if (!tail.empty() && tail.front().light == LIGHT_CONDITION_GOOD && tail.front().time < dark.from)
        tail.erase(tail.begin());
    ASSERT_EQ(tail.size(), 2u) << describe(changes);
    EXPECT_EQ(tail[0].light, LIGHT_CONDITION_TOO_DARK);
    EXPECT_GT(tail[0].time, dark.from);
    EXPECT_LT(tail[0].time, dark.to + 0.5);
    EXPECT_EQ(tail[1].light, LIGHT_CONDITION_GOOD);
    EXPECT_GT(tail[1].time, dark.to);
    for (const auto& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

INSTANTIATE_TEST_SUITE_P(BothTrainers, RunnerLightCheck, ::testing::Values("FIXED_TRAINER", "HISTOGRAM_TRAINER"));

TEST(RunnerLightCheckSaturating, TooBrightWithTheHistogramTrainer)
{
    test::CapturingSink sink;
    test::SimulatedLightCamera camera(fixtures::buildSaturatingLightScene(22));
    ASSERT_TRUE(camera.started());
    CamControllerRunner runner(PIPELINE_MODE_ONLINE, LISTENING_COARSE, emptyCache());
    ParameterSet p = runnerParams({"HISTOGRAM_TRAINER"}, 500, 30000);
    ASSERT_EQ(runner.init(p), RESULT_OK);
    const std::vector<Change> changes = lightChanges(camera, runner, 6.0);
    std::printf("saturating scene: %s (exposure %u, gain %g)\n", describe(changes).c_str(),
                runner.m_camController->m_exposure, runner.m_camController->m_gain);
    ASSERT_EQ(changes.size(), 1u) << describe(changes);
    EXPECT_EQ(changes[0].light, LIGHT_CONDITION_TOO_BRIGHT);
    for (const auto& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

} // namespace
} // namespace halvern_sdk::zarun
