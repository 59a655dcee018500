// The detection thread and finger polling, on a scripted frame source and
// top pipeline.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/zarun/api/EngineHarness.h"

using namespace halvern_sdk;
using namespace halvern_sdk::test;

namespace {

using Fingers = std::vector<api::Point3D>;

bool allBytes(const api::Frame& frame, int camera, uint8_t value)
{
    const uint8_t* bytes = frame.buffer[camera].get();
    if (!bytes) return false;
    for (uint64_t i = 0; i < frame.size[camera]; ++i)
        if (bytes[i] != value) return false;
    return true;
}

void expectFingers(const Fingers& actual, const Fingers& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].x, expected[i].x);
        EXPECT_EQ(actual[i].y, expected[i].y);
        EXPECT_EQ(actual[i].z, expected[i].z);
    }
}

class DetectionThread : public EngineTest {};

TEST_F(DetectionThread, EveryProcessedPairReachesThePollerWithImagesAndFingers)
{
    const std::vector<Fingers> fingers = {
        {{1.0f, 2.0f, 300.0f}},
        {},
        {{4.0f, 5.0f, 310.0f}, {-6.0f, 7.5f, 320.0f}},
    };
    api::Frame frame;
    std::shared_ptr<uint8_t[]> firstMaster;
    for (size_t i = 0; i < fingers.size(); ++i) {
        SCOPED_TRACE(i);
        ScriptedPair p = pair(1000 + 33 * i, static_cast<uint8_t>(10 * (i + 1)));
        p.fingers = fingers[i];
        script->queueEncoded(p);
        Fingers points{{9.0f, 9.0f, 9.0f}};
        ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
        EXPECT_EQ(frame.rows, kRows);
        EXPECT_EQ(frame.cols, kCols);
        for (int camera = 0; camera < 2; ++camera) {
            EXPECT_EQ(frame.size[camera], kBytes);
            EXPECT_EQ(frame.timeStamp[camera], p.timeStamp + camera);
            EXPECT_TRUE(allBytes(frame, camera, static_cast<uint8_t>(p.fill + camera)));
        }
        expectFingers(points, fingers[i]);
        // A buffer of the right size is reused, so a kept one is overwritten.
        if (i == 0) firstMaster = frame.buffer[0];
        EXPECT_EQ(frame.buffer[0].get(), firstMaster.get());
    }
}

TEST_F(DetectionThread, AHostBufferOfAnotherSizeIsReplaced)
{
    api::Frame frame;
    frame.size[0] = 5;
    frame.buffer[0] = std::shared_ptr<uint8_t[]>(new uint8_t[5]);
    std::shared_ptr<uint8_t[]> old = frame.buffer[0];
    script->queueEncoded(pair(1000, 40));
    Fingers points;
    ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
    EXPECT_NE(frame.buffer[0].get(), old.get());
    EXPECT_EQ(frame.size[0], kBytes);
    EXPECT_TRUE(allBytes(frame, 0, 40));
    EXPECT_TRUE(allBytes(frame, 1, 41));
}

TEST_F(DetectionThread, ASkippedFramePublishesNothing)
{
    ScriptedPair skipped = pair(1000, 20, RESULT_FRAME_SKIPPED);
    skipped.fingers = {{1.0f, 1.0f, 1.0f}};
    script->queueEncoded(skipped);
    ASSERT_TRUE(script->waitProcessed(1));

    auto poll = std::async(std::launch::async, [] {
        api::Frame frame;
        Fingers points;
        const RESULT result = api::PollFingers(frame, points);
        return std::make_pair(result, points.size());
    });
    // Nothing was published, so the poller still waits for a processed frame.
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    ScriptedPair processed = pair(1033, 30);
    processed.fingers = {{2.0f, 2.0f, 2.0f}, {3.0f, 3.0f, 3.0f}};
    script->queueEncoded(processed);
    const auto [result, count] = poll.get();
    EXPECT_EQ(result, RESULT_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(DetectionThread, ANegativeResultEndsTheThreadAndWakesThePoller)
{
    struct Case {
        const char* name;
        ScriptedPair last;
        bool reported;
    };
    auto failingPipeline = pair(1000, 1, RESULT_BAD_PARAMETER);
    auto failingCamera = pair(1000, 1);
    failingCamera.fetch = video_capture::VC_NO_CAMERA;
    auto failingInfo = pair(1000, 1);
    failingInfo.info = RESULT_NOT_IMPLEMENTED;
    auto positive = pair(1000, 1, RESULT_NOTHING_ASSOCIATED);
    auto throwing = pair(1000, 1);
    throwing.throws = true;
    const Case cases[] = {
        {"exception in the pipeline", throwing, true},
        {"pipeline", failingPipeline, true},
        {"camera", failingCamera, true},
        {"pipeline record", failingInfo, true},
        {"positive pipeline result", positive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();  // a fresh engine per case; the shut-down replaced the sink
        CapturingSink sink;
        script = std::make_shared<Script>();
        SetUp();

        auto poll = std::async(std::launch::async, [] {
            api::Frame frame;
            Fingers points;
            return api::PollFingers(frame, points);
        });
        script->queueEncoded(c.last);
        EXPECT_EQ(poll.get(), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("Unable to poll fingers: detection is not running.", 2));

        // An ended thread stays ended; later calls fail cleanly.
        api::Frame frame;
        Fingers points{{1.0f, 1.0f, 1.0f}};
        EXPECT_EQ(api::PollFingers(frame, points), RESULT_FAILURE);
        EXPECT_TRUE(points.empty());
        int32_t state = 0;
        EXPECT_EQ(api::GetProperty(zarun::STATE, &state, sizeof(state)), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("Unable to get property: ZARUN is not initialized.", 2));
        // The thread reports its end after waking the pollers: once it is
        // joined the report has been made.
        EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
        EXPECT_EQ(sink.has("Detection thread: unexpected termination", 2), c.reported);
        EXPECT_EQ(sink.has("scripted failure", 2), c.last.throws);
    }
}

TEST_F(DetectionThread, NoPairInTimeIsNotAFailure)
{
    // The scripted source answers "no pair in time" while its queue is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    script->queueEncoded(pair(1000, 5));
    api::Frame frame;
    Fingers points;
    EXPECT_EQ(api::PollFingers(frame, points), RESULT_OK);
    EXPECT_FALSE(sink.has("Detection thread: unexpected termination"));
}

TEST_F(DetectionThread, ReportsLostFramesByTheGapBetweenPairs)
{
    script->pipelineState = zarun::LISTENING_FINE;
    // Time stamps of successive pairs and the lost frames each reports
    // (threshold 35 ms at 30 frames per second; the first pair is compared
    // with time stamp 0).
    struct Step {
        uint64_t timeStamp;
        int lost;  // -1: no report
    };
    const Step steps[] = {
        {70, 1},    // 70 / 35 = 2 periods
        {105, -1},  // exactly the threshold
        {192, 2},   // 87 ms, about 2.5 periods
        {228, 1},   // 36 ms
        {263, -1},
    };
    api::Frame frame;
    Fingers points;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.timeStamp);
        sink.clear();
        script->queueEncoded(pair(step.timeStamp, 1));
        ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
        if (step.lost < 0) {
            EXPECT_FALSE(sink.contains("frames lost"));
        } else {
            EXPECT_TRUE(
                sink.has(std::to_string(step.lost) + " frames lost in pipeline state: 2", 1));
        }
    }
}

// The lost-frames report names the pipeline's state while the host may be
// changing it: under the thread sanitizer, a read outside the pipeline lock
// is reported.
TEST_F(DetectionThread, TheHostChangesTheStateWhileFramesAreReportedLost)
{
    std::atomic<bool> done{false};
    std::thread host([&] {
        for (int32_t k = 0; !done; ++k) {
            int32_t state = k % 2 == 0 ? zarun::LISTENING_FINE : zarun::LISTENING_COARSE;
            api::SetProperty(zarun::STATE, &state, sizeof(state));
            std::this_thread::yield();
        }
    });
    api::Frame frame;
    Fingers points;
    int lostReported = 0;
    for (int i = 0; i < 20; ++i) {
        sink.clear();
        script->queueEncoded(pair(100 + 70 * static_cast<uint64_t>(i), 1));  // one frame lost before each
        ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
        lostReported += sink.contains("frames lost in pipeline state: ") ? 1 : 0;
    }
    done = true;
    host.join();
    EXPECT_EQ(lostReported, 20);
}

// Coarse listening thins the pairs out on purpose: a pair the pipeline
// skipped was taken from the camera, not lost.
TEST_F(DetectionThread, PairsThinnedOutByThePipelineAreNotLost)
{
    script->pipelineState = zarun::LISTENING_COARSE;
    script->queueEncoded(pair(33, 1));
    script->queueEncoded(pair(67, 2, RESULT_FRAME_SKIPPED));
    script->queueEncoded(pair(100, 3));
    script->queueEncoded(pair(133, 4, RESULT_FRAME_SKIPPED));
    script->queueEncoded(pair(200, 5));  // one pair lost before it
    ASSERT_TRUE(script->waitProcessed(5));
    std::vector<std::string> lost;
    for (const Report& r : sink.reports()) {
        if (r.message.find("frames lost") != std::string::npos) lost.push_back(r.message);
    }
    EXPECT_EQ(lost, std::vector<std::string>{"1 frames lost in pipeline state: 0"});
}

TEST_F(DetectionThread, ProcessingRateIsAnAverageOverTimeSpentProcessing)
{
    // The frame times are averaged (halfway towards each new one), and the
    // rate is that of the average time: frame times of 1 and 10 ms read as
    // 5.5 ms, 182 fps, where an average of their rates would read 550 fps.
    struct Step {
        double ms;
        double fps;
    };
    const Step steps[] = {
        {0.0, 1000.0},             // 0 ms counts as 1 ms; the first frame starts the average
        {10.0, 1000.0 / 5.5},      // 0.5 * 1 + 0.5 * 10
        {0.5, 1000.0 / 3.25},      // below 1 ms counts as 1 ms
        {1000.0, 1000.0 / 501.625},
    };
    api::Frame frame;
    Fingers points;
    uint64_t timeStamp = 1000;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.ms);
        ScriptedPair p = pair(timeStamp += 33, 1);
        p.processingMs = step.ms;
        script->queueEncoded(p);
        ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
        double fps = 0.0;
        ASSERT_EQ(api::GetProperty(zarun::PROCESSING_FPS, &fps, sizeof(fps)), RESULT_OK);
        EXPECT_DOUBLE_EQ(fps, step.fps);
    }
}

TEST_F(DetectionThread, WithDetectionDisabledRawPairsArriveWithTheLastFingers)
{
    ScriptedPair processed = pair(1000, 50);
    processed.fingers = {{1.5f, 2.5f, 350.0f}};
    script->queueEncoded(processed);
    api::Frame frame;
    Fingers points;
    ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);

    unsigned char off = 0;
    ASSERT_EQ(api::SetProperty(zarun::DETECTION_ENABLED, &off, 1), RESULT_OK);
    for (uint8_t fill : {60, 70}) {
        SCOPED_TRACE(static_cast<int>(fill));
        ScriptedPair raw = pair(2000 + fill, fill);
        if (fill == 70) {
            raw.rows = kRows * 2;  // a new size replaces the buffers
            raw.cols = kCols;
        }
        script->queueDecoded(raw);
        ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
        EXPECT_EQ(frame.rows, raw.rows);
        EXPECT_EQ(frame.size[0], static_cast<uint64_t>(raw.rows) * raw.cols * 3);
        EXPECT_TRUE(allBytes(frame, 0, fill));
        EXPECT_TRUE(allBytes(frame, 1, static_cast<uint8_t>(fill + 1)));
        EXPECT_EQ(frame.timeStamp[1], raw.timeStamp + 1);
        expectFingers(points, processed.fingers);
    }
    EXPECT_EQ(script->processed(), 1);

    unsigned char on = 1;
    ASSERT_EQ(api::SetProperty(zarun::DETECTION_ENABLED, &on, 1), RESULT_OK);
    script->queueEncoded(pair(3000, 80));
    ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
    EXPECT_TRUE(allBytes(frame, 0, 80));
    EXPECT_EQ(script->processed(), 2);
}

TEST_F(DetectionThread, AFrameTheBufferRefusesDoesNotEndDetection)
{
    unsigned char on = 1;
    ASSERT_EQ(api::SetProperty(zarun::FRAME_BUFFERING, &on, 1), RESULT_OK);
    api::Frame frame;
    Fingers points;
    // The capture settings say 6 x 8; this pair is larger.
    ScriptedPair large = pair(1000, 3);
    large.rows = kRows + 2;
    script->queueEncoded(large);
    ASSERT_EQ(api::PollFingers(frame, points), RESULT_OK);
    EXPECT_TRUE(sink.contains("Frame not buffered"));

    script->queueEncoded(pair(1033, 4));
    EXPECT_EQ(api::PollFingers(frame, points), RESULT_OK);
    EXPECT_TRUE(allBytes(frame, 0, 4));
}

TEST_F(DetectionThread, ShutdownWakesAWaitingPoller)
{
    // A poll that comes only after the shut-down starts no working engine.
    script->startResult = RESULT_CAMERA_FAILURE;
    auto poll = std::async(std::launch::async, [] {
        api::Frame frame;
        Fingers points;
        return api::PollFingers(frame, points);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    EXPECT_EQ(poll.get(), RESULT_FAILURE);
    EXPECT_EQ(script->pipelinesMade, 1);
    EXPECT_EQ(script->pipelinesDestroyed, 1);
}

} // namespace
