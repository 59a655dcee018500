// The jumpy-track detector: jumps in the history of the selected position.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using test::tailFrame;
using test::trackerCandidate;

namespace {

struct Feeder {
    explicit Feeder(zarun::TimeoutJumpyDetector& d) : detector(d) {}
    zarun::TimeoutJumpyDetector& detector;
    test::OutputSlot slot;
    uint64_t t = 1000;
    void frame(const ListTrackerCandidates& tracked)
    {
        t += 33;
        ASSERT_EQ(detector.processImpl(tailFrame(t), tracked, tracked, &slot, nullptr, nullptr), RESULT_OK);
    }
};

TEST(TimeoutJumpyDetector, InitDerivesTheJumpCountAndRefusesShortHistories)
{
    test::TrackingHandlerCache tc;
    {
        test::CapturingSink sink;
        zarun::TimeoutJumpyDetector detector(zarun::TRACKING, *tc.cache);
        ParameterSet params = test::jumpyParams(10, 30, 30, 0.35f);
        ASSERT_EQ(detector.init(params), RESULT_OK);
        EXPECT_EQ(detector.minimumJumpCount(), 3); // 3.5 truncated
        EXPECT_EQ(detector.getName(), "JumpyTrackDetector");
    }
    {
        test::CapturingSink sink;
        zarun::TimeoutJumpyDetector detector(zarun::TRACKING, *tc.cache);
        ParameterSet params = test::jumpyParams(2);
        EXPECT_EQ(detector.init(params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("history_length_for_jump_detection has to be >= 3", 1));
    }
    for (const char* key : {"history_length_for_jump_detection", "jump_th_x", "jump_th_y",
                            "min_jumps_percentage_for_jumpy_trajectory", "nocand_timeout_ms"}) {
        test::CapturingSink sink;
        zarun::TimeoutJumpyDetector detector(zarun::TRACKING, *tc.cache);
        const ParameterSet full = test::jumpyParams();
        ParameterSet params;
        for (const auto& [k, v] : full.entries()) {
            if (k != key) params.set(k, v);
        }
        EXPECT_EQ(detector.init(params), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
}

TEST(TimeoutJumpyDetector, AStraightTrackAtConstantSpeedNeverRaises)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    zarun::TimeoutJumpyDetector detector(zarun::TRACKING, *tc.cache);
    // Thresholds of 1 and one counted jump enough to raise.
    ParameterSet params = test::jumpyParams(5, 1.0f, 1.0f, 0.2f);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    Feeder feed(detector);
    for (int i = 0; i < 30; ++i) {
        feed.frame(test::listOf({trackerCandidate(-40.0f + 3.0f * i, 20.0f - 2.0f * i, 450.0f + 1.0f * i)}));
    }
    EXPECT_EQ(detector.historySize(), 5u);
    EXPECT_TRUE(recorder.settle().empty());
}

TEST(TimeoutJumpyDetector, AnOutlierCountsOnceItIsThirdNewestAndTheOutputIsTheTrackedList)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    zarun::TimeoutJumpyDetector detector(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::jumpyParams(5, 10.0f, 10.0f, 0.2f); // one jump raises
    ASSERT_EQ(detector.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    Feeder feed(detector);
    const auto at = [](int i) { return trackerCandidate(5.0f * i - 30.0f, 0.0f, 450.0f); };

    for (int i = 0; i < 8; ++i) feed.frame(test::listOf({at(i)}));
    TrackerCandidate outlier = at(8);
    outlier.x += 40.0f;
    // Another, unselected candidate rides along: ignored by the test, kept in the output.
    testing::internal::CaptureStdout();
    feed.frame(test::listOf({trackerCandidate(999, 999, 450, false), outlier})); // newest
    feed.frame(test::listOf({at(9)}));                                         // second newest
    EXPECT_TRUE(recorder.settle().empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    feed.frame(test::listOf({at(10)})); // third newest: all three predictions miss by 40
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nJumpy tracking\n");
    EXPECT_EQ(recorder.reasons(), std::vector<int32_t>{2});

    // A frame without a selected candidate leaves the history alone (and
    // raises nothing) but still passes the tracked list on; while the
    // outlier is in the history, every frame with a selected candidate
    // raises again.
    const size_t before = detector.historySize();
    feed.frame(test::listOf({trackerCandidate(1, 2, 450, false), trackerCandidate(3, 4, 450, false)}));
    EXPECT_EQ(detector.historySize(), before);
    ASSERT_EQ(feed.slot.list->size(), 2u);
    EXPECT_EQ(dynamic_cast<ListTrackerCandidates&>(*feed.slot.list)[1].x, 3.0f);
    EXPECT_EQ(recorder.settle().size(), 1u);
    testing::internal::CaptureStdout();
    feed.frame(test::listOf({at(11)}));
    ASSERT_TRUE(recorder.waitForCount(2));
    testing::internal::GetCapturedStdout();

    // After a reset nothing is raised before the history is full again.
    ASSERT_EQ(detector.reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(detector.historySize(), 0u);
    recorder.settle();
    recorder.clear();
    for (int i = 0; i < 4; ++i) feed.frame(test::listOf({at(i)}));
    EXPECT_TRUE(recorder.settle().empty());
}

} // namespace

namespace {

// A second init with a shorter history keeps the newest positions that fit
// (earlier, a shorter length let the history grow without end) and the
// history stays within the new length from then on.
TEST(TimeoutJumpyDetector, ANewHistoryLengthKeepsTheNewestPositions)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    zarun::TimeoutJumpyDetector detector(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::jumpyParams(10, 30.0f, 30.0f, 0.35f);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    Feeder feed(detector);
    for (int i = 0; i < 8; ++i) feed.frame(test::listOf({trackerCandidate(static_cast<float>(i), 0.0f)}));
    EXPECT_EQ(detector.historySize(), 8u);

    params.set("history_length_for_jump_detection", 4); // one jump (1.4 truncated) raises
    ASSERT_EQ(detector.init(params), RESULT_OK);
    EXPECT_EQ(detector.historySize(), 4u);
    // An outlier on the straight track counts once it is the third newest.
    const std::vector<float> xs{108.0f, 9.0f, 10.0f, 11.0f};
    for (size_t i = 0; i < xs.size(); ++i) {
        detector.m_eventCallback = recorder.callback(static_cast<int>(i));
        testing::internal::CaptureStdout();
        feed.frame(test::listOf({trackerCandidate(xs[i], 0.0f)}));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(detector.historySize(), 4u);
    }
    detector.m_eventCallback = nullptr;
    ASSERT_TRUE(recorder.drain());
    auto raised = recorder.tagged();
    std::sort(raised.begin(), raised.end());
    EXPECT_EQ(raised, (std::vector<std::pair<int, int32_t>>{{2, zarun::JUMPY_TRACK}, {3, zarun::JUMPY_TRACK}}));
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
