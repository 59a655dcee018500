// Reports made on the engine's threads: under the engine's default sink they
// never end detection; a shut-down asked from inside a notification swaps
// the process-wide sink only once every engine thread has stopped; and the
// sink may be swapped while other threads report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/zarun/api/EngineHarness.h"

namespace halvern_sdk::test {
namespace {

using namespace std::chrono_literals;

const char* const STAGE_REPORT = "Stage could not use the frame; it goes on.";

// A pipeline whose stage makes a recoverable error report on every frame
// and, when asked, raises a gesture from the detection thread.
class ReportingPipeline : public ScriptedPipeline {
public:
    ReportingPipeline(std::shared_ptr<Script> script, std::shared_ptr<std::atomic<bool>> gesture)
        : ScriptedPipeline(script), m_script(std::move(script)), m_gesture(std::move(gesture))
    {
    }
    RESULT processImpl(const CameraFrame& pair, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* results) override
    {
        ZARUN_REPORT_ERROR(STAGE_REPORT);
        if (m_gesture->exchange(false)) m_script->raise(zarun::GESTURE_DETECTED, nullptr, 0);
        return ScriptedPipeline::processImpl(pair, frame, output, results);
    }

private:
    std::shared_ptr<Script> m_script;
    std::shared_ptr<std::atomic<bool>> m_gesture;
};

// Puts back the sink found at construction.
class SinkRestorer {
public:
    SinkRestorer() : m_previous(data_abstraction::getLogSink()) {}
    ~SinkRestorer() { data_abstraction::setLogSink(m_previous); }

private:
    data_abstraction::LogSink m_previous;
};

class EngineThreadReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        useDataFolders();
        api::ContextSeams seams;
        seams.frameSource = [s = script] { return std::make_unique<ScriptedFrameSource>(s); };
        seams.topPipeline = [s = script, g = gesture] { return new ReportingPipeline(s, g); };
        seams.clockMs = [s = script] { return s->clockMs.load(); };
        seams.cameraSilenceLimit = std::chrono::minutes(10);
        api::setContextSeams(std::move(seams));
    }
    void TearDown() override
    {
        api::ZarunShutdown();
        api::setContextSeams({});
    }
    ScriptedPair pair(uint64_t timeStamp, uint8_t fill)
    {
        ScriptedPair p;
        p.timeStamp = timeStamp;
        p.fill = fill;
        return p;
    }

    SinkRestorer restorer;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    std::shared_ptr<std::atomic<bool>> gesture = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(EngineThreadReports, AStageErrorUnderTheDefaultSinkLeavesDetectionRunning)
{
    // The calibration's size, so that the start-up itself reports nothing
    // (here it would raise).
    script->captureRows = 480;
    script->captureCols = 640;
    data_abstraction::setLogSink(&api::DefaultLogSink);
    ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    testing::internal::CaptureStderr();
    int polled = 0;
    for (uint8_t fill = 1; fill <= 3; ++fill) {
        script->queueEncoded(pair(1000u + 33u * fill, fill));
        api::Frame frame;
        std::vector<api::Point3D> points;
        try {
            if (api::PollFingers(frame, points) == RESULT_OK) ++polled;
        } catch (const api::Exception& e) {
            ADD_FAILURE() << "the host got an engine thread's report: " << e.what();
        }
    }
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(polled, 3);
    EXPECT_NE(printed.find(std::string("): ") + STAGE_REPORT), std::string::npos);
    EXPECT_EQ(printed.find("Detection thread: unexpected termination"), std::string::npos);
}

TEST_F(EngineThreadReports, ShutdownInsideANotificationSwapsTheSinkAfterTheEngineStopped)
{
    CapturingSink sink;
    // The camera side reports while it is released, after the notification
    // returned and the detection thread ended.
    script->releaseReportsError = true;
    ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    std::promise<RESULT> inside;
    {
        auto context = api::ZarunContext::get();
        ASSERT_EQ(context->registerNotification(zarun::GESTURE_DETECTED,
                                                [&](void*, size_t) {
                                                    inside.set_value(api::ZarunShutdown());
                                                }),
                  RESULT_OK);
    }
    gesture->store(true);
    script->queueEncoded(pair(1000, 1));
    auto result = inside.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), RESULT_OK);
    // The host's own shut-down waits for the release that began inside.
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    EXPECT_EQ(script->sourcesReleased, 1);
    EXPECT_TRUE(sink.has("camera release failed", 2)) << "the sink was swapped too early";
    // Swapped once all that was over: reports now go to the enciphering.
    const size_t before = sink.count();
    ZARUN_REPORT_WARNING("after the shut-down");
    EXPECT_EQ(sink.count(), before);
}

TEST(LogSink, SwapsWhileOtherThreadsReportLoseNoReport)
{
    SinkRestorer restorer;
    constexpr int REPORTERS = 3;
    constexpr int REPORTS = 2000;
    auto received = std::make_shared<std::atomic<int>>(0);
    // Each sink owns state of its own, freed when the last holder lets go.
    const auto makeSink = [received](int id) {
        auto name = std::make_shared<const std::string>("sink " + std::to_string(id));
        return data_abstraction::LogSink([received, name](const char*, const char* message, int) {
            if (name->empty() || message == nullptr) return;
            received->fetch_add(1);
        });
    };
    data_abstraction::setLogSink(makeSink(0));
    std::atomic<bool> go{false};
    std::vector<std::thread> reporters;
    for (int r = 0; r < REPORTERS; ++r) {
        reporters.emplace_back([&go] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < REPORTS; ++i) ZARUN_REPORT_INFO("report");
        });
    }
    go = true;
    for (int swap = 1; swap <= REPORTS; ++swap) data_abstraction::setLogSink(makeSink(swap));
    for (std::thread& reporter : reporters) reporter.join();
    EXPECT_EQ(received->load(), REPORTERS * REPORTS);

    // A sink may replace itself while it handles a report.
    int handled = 0;
    data_abstraction::setLogSink([&handled](const char*, const char*, int) {
        ++handled;
        data_abstraction::setLogSink([](const char*, const char*, int) {});
    });
    ZARUN_REPORT_INFO("first");
    ZARUN_REPORT_INFO("second");
    EXPECT_EQ(handled, 1);
}

} // namespace
} // namespace halvern_sdk::test
