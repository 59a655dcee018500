// A camera that stops giving usable pairs: the detection thread reports the
// run once, ends after its silence limit, and the host's poll and shut-down
// return. First on a scripted camera side, then on the simulated camera
// through the real video-capture layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/zarun/api/EngineHarness.h"

namespace halvern_sdk::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Fingers = std::vector<api::Point3D>;

constexpr auto SILENCE_LIMIT = 1000ms;
// How long a test waits for a call that must return before calling it hung.
constexpr auto HANG = 30s;

const char* const NO_PAIR_RUN = "No frame pair from the camera in time; waiting for the camera.";
const char* const UNDECODABLE_RUN =
    "A frame pair from the camera could not be decoded; waiting for the next one.";
const char* const SILENCE_END = "No usable frame pair from the camera for ";
const char* const NOT_RUNNING = "Unable to poll fingers: detection is not running.";
const char* const TERMINATION = "Detection thread: unexpected termination";

size_t countOf(const CapturingSink& sink, const std::string& message)
{
    const std::vector<Report> reports = sink.reports();
    return static_cast<size_t>(std::count_if(reports.begin(), reports.end(),
                                             [&](const Report& r) { return r.message == message; }));
}

// The script's pairs until told to fail, then only that result, after the
// short wait a timed camera request makes.
class FailingSource : public ScriptedFrameSource {
public:
    FailingSource(std::shared_ptr<Script> script, std::shared_ptr<std::atomic<int>> failWith)
        : ScriptedFrameSource(std::move(script)), m_failWith(std::move(failWith))
    {
    }
    video_capture::VC_RESULT encodedPair(CameraFrame& out) override
    {
        if (const int result = m_failWith->load()) return fail(result);
        return ScriptedFrameSource::encodedPair(out);
    }
    video_capture::VC_RESULT decodedPair(CameraFrame& out) override
    {
        if (const int result = m_failWith->load()) return fail(result);
        return ScriptedFrameSource::decodedPair(out);
    }

private:
    static video_capture::VC_RESULT fail(int result)
    {
        std::this_thread::sleep_for(10ms);
        return static_cast<video_capture::VC_RESULT>(result);
    }
    std::shared_ptr<std::atomic<int>> m_failWith;
};

RESULT pollOnce()
{
    api::Frame frame;
    Fingers points;
    return api::PollFingers(frame, points);
}

// Polls on a thread of its own; the test fails instead of hanging.
RESULT pollBounded()
{
    auto poll = std::async(std::launch::async, pollOnce);
    if (poll.wait_for(HANG) != std::future_status::ready) {
        ADD_FAILURE() << "PollFingers did not return";
        std::abort();  // the poll still runs on the engine: nothing sane is left
    }
    return poll.get();
}

void shutdownBounded()
{
    auto shutdown = std::async(std::launch::async, [] { return api::ZarunShutdown(); });
    if (shutdown.wait_for(HANG) != std::future_status::ready) {
        ADD_FAILURE() << "ZarunShutdown did not return";
        std::abort();
    }
    EXPECT_EQ(shutdown.get(), RESULT_OK);
}

class ScriptedCameraLiveness : public ::testing::Test {
protected:
    void start(std::chrono::milliseconds limit)
    {
        useDataFolders();
        api::ContextSeams seams;
        seams.frameSource = [s = script, f = failWith] { return std::make_unique<FailingSource>(s, f); };
        seams.topPipeline = [s = script] { return new ScriptedPipeline(s); };
        seams.clockMs = [s = script] { return s->clockMs.load(); };
        seams.cameraSilenceLimit = limit;
        api::setContextSeams(std::move(seams));
        ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    }
    void TearDown() override
    {
        shutdownBounded();
        api::setContextSeams({});
    }
    ScriptedPair pair(uint64_t timeStamp)
    {
        ScriptedPair p;
        p.timeStamp = timeStamp;
        return p;
    }

    CapturingSink sink;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<std::atomic<int>> failWith = std::make_shared<std::atomic<int>>(0);
};

TEST_F(ScriptedCameraLiveness, ACameraWithoutUsablePairsEndsDetectionAfterTheLimit)
{
    struct Case {
        const char* name;
        video_capture::VC_RESULT result;
        bool detectionEnabled;
        const char* runReport;
    };
    const Case cases[] = {
        {"no pair in time", video_capture::VC_NO_PAIR_IN_TIME, true, NO_PAIR_RUN},
        {"no raw pair in time", video_capture::VC_NO_PAIR_IN_TIME, false, NO_PAIR_RUN},
        {"decoding fails", video_capture::VC_FAILURE, false, UNDECODABLE_RUN},
        {"damaged samples", video_capture::VC_NOT_DECODABLE, true, UNDECODABLE_RUN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;  // the last case's shut-down replaced the sink
        script = std::make_shared<Script>();
        failWith->store(0);
        start(SILENCE_LIMIT);
        if (!c.detectionEnabled) {
            unsigned char off = 0;
            ASSERT_EQ(api::SetProperty(zarun::DETECTION_ENABLED, &off, 1), RESULT_OK);
            script->queueDecoded(pair(1000));
        } else {
            script->queueEncoded(pair(1000));
        }
        ASSERT_EQ(pollOnce(), RESULT_OK);
        const auto lastPair = Clock::now();
        sink.clear();  // a wait for the first pair is a run of its own

        failWith->store(c.result);
        EXPECT_EQ(pollBounded(), RESULT_FAILURE);
        const auto waited = Clock::now() - lastPair;
        // Not before the limit; after it, within the poll's own bound, and
        // because the thread ended, not because the poll gave up.
        EXPECT_GE(waited, SILENCE_LIMIT - 100ms);
        EXPECT_TRUE(sink.has(NOT_RUNNING, 2));
        EXPECT_EQ(countOf(sink, c.runReport), 1u) << "the run is reported once";
        EXPECT_TRUE(sink.contains(SILENCE_END));
        EXPECT_TRUE(sink.contains("(camera result " + std::to_string(c.result) + ")"));
        shutdownBounded();
        EXPECT_TRUE(sink.has(TERMINATION, 2));
        api::setContextSeams({});
    }
}

TEST_F(ScriptedCameraLiveness, AShortSilenceIsReportedOnceAndForgottenWhenPairsReturn)
{
    start(std::chrono::minutes(10));
    uint64_t stamp = 1000;
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        failWith->store(video_capture::VC_NO_PAIR_IN_TIME);
        std::this_thread::sleep_for(200ms);
        // Many timeouts, one report per run (the wait for the first pair
        // and the first silence are one run).
        EXPECT_EQ(countOf(sink, NO_PAIR_RUN), static_cast<size_t>(run));
        failWith->store(0);
        script->queueEncoded(pair(stamp += 33));
        EXPECT_EQ(pollBounded(), RESULT_OK);
        EXPECT_EQ(countOf(sink, "Frame pairs from the camera arrive again."), static_cast<size_t>(run));
    }
    EXPECT_FALSE(sink.contains(SILENCE_END));
}

TEST_F(ScriptedCameraLiveness, APollFindingNoResultWhilePairsArriveGivesUp)
{
    // Pairs keep coming (the camera is alive) but the pipeline skips them
    // all: the poll is bounded by the limit and a grace of its own.
    start(SILENCE_LIMIT);
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        uint64_t stamp = 1000;
        while (feeding) {
            ScriptedPair skipped = pair(stamp += 33);
            skipped.process = RESULT_FRAME_SKIPPED;
            script->queueEncoded(skipped);
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto begin = Clock::now();
    const RESULT polled = pollBounded();
    const auto waited = Clock::now() - begin;
    feeding = false;
    feeder.join();
    EXPECT_EQ(polled, RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Unable to poll fingers: no result in time.", 2));
    EXPECT_GE(waited, SILENCE_LIMIT);
    EXPECT_FALSE(sink.contains(SILENCE_END));
}

// ------------------------------------------------------------------------
// The simulated camera through the video-capture layer.

// A top pipeline that only counts what it is handed (the pairs stay encoded).
class CountingPipeline : public ScriptedPipeline {
public:
    explicit CountingPipeline(std::shared_ptr<Script> script)
        : ScriptedPipeline(script), m_counted(std::move(script))
    {
    }
    RESULT processImpl(const CameraFrame& pair, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet*) override
    {
        frame.timeStamp[0] = pair.timeStamp[0];
        frame.timeStamp[1] = pair.timeStamp[1];
        if (*output == nullptr) *output = new data_abstraction::ListCandidates3D();
        m_counted->markProcessed();
        return RESULT_OK;
    }

private:
    std::shared_ptr<Script> m_counted;
};

// 640 x 480 at 30 frames per second, as the data folders' parameter file
// asks, in real time.
platform::SimulatedCameraConfig realtimeCamera()
{
    platform::SimulatedCameraConfig config;
    config.capabilities = {{640, 480, 30}};
    config.scene.pacing = platform::Pacing::Realtime;
    return config;
}

class SimulatedCameraLiveness : public ::testing::Test {
protected:
    void start(platform::SimulatedCameraConfig config)
    {
        sim = std::make_unique<platform::ScopedSimulatedCamera>(std::move(config));
        useDataFolders();
        api::ContextSeams seams;  // the video-capture layer
        seams.topPipeline = [s = script] { return new CountingPipeline(s); };
        seams.cameraSilenceLimit = SILENCE_LIMIT;
        api::setContextSeams(std::move(seams));
        ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
        ASSERT_EQ(pollBounded(), RESULT_OK);  // the camera delivers
        sink.clear();  // a slow first pair may have been waited for
    }
    void TearDown() override
    {
        shutdownBounded();
        EXPECT_FALSE(video_capture::api::HasInitialisedCamera());
        api::setContextSeams({});
        sim.reset();
    }
    // Polls until a poll fails because detection has ended; a poll that only
    // found no result in time (a slow machine) is repeated. False when
    // detection did not end in time.
    bool pollUntilDetectionEnds()
    {
        const auto giveUp = Clock::now() + HANG;
        while (Clock::now() < giveUp)
            if (pollBounded() != RESULT_OK && sink.has(NOT_RUNNING, 2)) return true;
        return false;
    }
    void expectEndedBySilence(const char* runReport)
    {
        EXPECT_TRUE(sink.has(NOT_RUNNING, 2));
        EXPECT_EQ(countOf(sink, runReport), 1u);
        EXPECT_TRUE(sink.contains(SILENCE_END));
    }

    CapturingSink sink;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::unique_ptr<platform::ScopedSimulatedCamera> sim;
};

TEST_F(SimulatedCameraLiveness, ACameraThatStopsDeliveringEndsDetection)
{
    start(realtimeCamera());
    sim->camera().pause();  // the sensors stop sending samples
    EXPECT_TRUE(pollUntilDetectionEnds());
    expectEndedBySilence(NO_PAIR_RUN);
}

TEST_F(SimulatedCameraLiveness, AResetThatFailsEndsDetection)
{
    start(realtimeCamera());
    // A rate the device does not offer: the camera's reset fails and no
    // pair comes any more.
    video_capture::CAPTURE_SETTING unsupported = video_capture::api::GetCaptureSettings();
    unsupported.frameRate = 45;
    EXPECT_EQ(script->raise(zarun::CAMERA_SETTINGS_CHANGED, &unsupported, sizeof(unsupported)),
              RESULT_CAMERA_FAILURE);
    EXPECT_TRUE(pollUntilDetectionEnds());
    expectEndedBySilence(NO_PAIR_RUN);
}

TEST_F(SimulatedCameraLiveness, ADecodeThatAlwaysFailsEndsDetection)
{
    // Every sample keeps its start and its counter (so the pairs form) and
    // nothing else: no sample decodes.
    platform::SimulatedCameraConfig config = realtimeCamera();
    for (int64_t frame = 0; frame < 30 * 120; ++frame) {
        platform::SensorFault cut;
        cut.kind = platform::FaultKind::Truncate;
        cut.sensor = -1;
        cut.frame = frame;
        cut.keep = 0.0;
        config.scene.faults.push_back(cut);
    }
    start(config);
    // Decoded pairs are asked for only while detection is disabled.
    unsigned char off = 0;
    ASSERT_EQ(api::SetProperty(zarun::DETECTION_ENABLED, &off, 1), RESULT_OK);
    EXPECT_TRUE(pollUntilDetectionEnds());
    expectEndedBySilence(UNDECODABLE_RUN);
    EXPECT_TRUE(sink.contains("(camera result -1)"));
}

} // namespace
} // namespace halvern_sdk::test
