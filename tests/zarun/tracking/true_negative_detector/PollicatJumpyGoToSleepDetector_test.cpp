// The go-to-sleep detector: the selected position dropping on consecutive
// frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyGoToSleepDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::tailFrame;
using test::trackerCandidate;

namespace {

using Step = std::optional<std::pair<float, float>>; // (x, y) selected; none: no selected candidate

// Feeds the steps 33 ms apart, each frame with a callback tagged with its
// index, and gives the indices of the frames that raised GO_TO_SLEEP. Every
// frame's events have arrived before the next frame runs.
std::vector<size_t> raisingFrames(zarun::TimeoutJumpyGoToSleepDetector& detector, const std::vector<Step>& steps,
                                  test::TerminationRecorder& recorder, float z = 450.0f)
{
    std::vector<size_t> frames;
    test::OutputSlot slot;
    for (size_t i = 0; i < steps.size(); ++i) {
        ListTrackerCandidates tracked;
        // A frame without a selection still carries one candidate, built with false as its last
        // argument, at a fixed point, so the detector sees a non-empty list with nothing selected.
        if (steps[i]) {
            tracked.add(trackerCandidate(steps[i]->first, steps[i]->second, z));
        } else {
            tracked.add(trackerCandidate(50.0f, -50.0f, z, false));
        }
        // Each frame gets a callback tagged with its index, so the recorder can tell which frame
        // raised which reason; the callback is cleared again once the frame has run.
        detector.m_eventCallback = recorder.callback(static_cast<int>(i));
        // Time stamps start at 1000 ms and step by 33 ms, so frame 2 is stamped 1066 and frame 3
        // is stamped 1099.
        EXPECT_EQ(detector.processImpl(tailFrame(1000 + 33 * i), tracked, tracked, &slot, nullptr, nullptr), RESULT_OK);
        detector.m_eventCallback = nullptr;
        EXPECT_TRUE(recorder.drain());
    }
    // Only GO_TO_SLEEP is kept, so other reasons raised on the same frame do not show up in the
    // result.
    for (const auto& [frame, reason] : recorder.tagged()) {
        if (reason == zarun::GO_TO_SLEEP) frames.push_back(static_cast<size_t>(frame));
    }
    // Recorded order is not relied on, so the indices are sorted before they are compared.
    std::sort(frames.begin(), frames.end());
    return frames;
}

TEST(TimeoutJumpyGoToSleepDetector, RaisesOnTheCountOfDownStepsAndStartsAgain)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<size_t> raises;
    };
    // With 3 down steps, at most 5 sideways and at least 10 down, these cases trace as follows. In
    // the sideways case, frame 2 (dx 7) and frame 3 (dx 6) each reset, so frame 3 becomes the
    // reference and frames 4 to 6 raise on 6. In the gaps case, the selected frames are 0, 2, 4
    // and 5, so the downs at 2, 4 and 5 raise on 5. In the rise case, frame 2 resets and leaves
    // only two downs.
    const std::vector<Case> cases{
        {"drop, then a reference only", {{{0, 100}}, {{1, 88}}, {{0, 76}}, {{2, 64}}, {{2, 52}}}, {3}},
        {"sideways step resets",
         {{{0, 100}}, {{1, 88}}, {{8, 76}}, {{2, 64}}, {{2, 52}}, {{2, 40}}, {{2, 28}}},
         {6}},
        {"exact limits count", {{{0, 100}}, {{5, 90}}, {{0, 80}}, {{5, 70}}}, {3}},
        {"frames without a selection do not break it",
         {{{0, 100}}, std::nullopt, {{1, 88}}, std::nullopt, {{0, 76}}, {{2, 64}}},
         {5}},
        {"a rise resets", {{{0, 100}}, {{1, 88}}, {{0, 95}}, {{2, 64}}, {{2, 52}}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zarun::TimeoutJumpyGoToSleepDetector detector(zarun::TRACKING, *tc.cache);
        EXPECT_EQ(detector.getName(), "UNKNOWN");
        ParameterSet params = test::goToSleepParams(3, 5.0f, 10.0f);
        ASSERT_EQ(detector.init(params), RESULT_OK);
        test::TerminationRecorder recorder;
        detector.m_eventCallback = recorder.callback();
        EXPECT_EQ(raisingFrames(detector, c.steps, recorder), c.raises);
        // None of these cases should raise any other reason.
        for (int32_t r : recorder.reasons()) EXPECT_EQ(r, zarun::GO_TO_SLEEP);
    }
    // No case may log anything.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TimeoutJumpyGoToSleepDetector, OneFrameCanRaiseSeveralReasons)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    zarun::TimeoutJumpyGoToSleepDetector detector(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::goToSleepParams(3, 5.0f, 10.0f);
    // Together with z = 1500, this makes the candidate out of limits from frame 0 onward.
    params.set("PLCT_cand_first_cand_wait", 50); // beyond the far limit from the start
    ASSERT_EQ(detector.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    const std::vector<Step> drop{{{0, 100}}, {{1, 88}}, {{0, 76}}, {{2, 64}}};
    EXPECT_EQ(raisingFrames(detector, drop, recorder, 1500.0f), std::vector<size_t>{3});
    // Out of limits since frame 0: raised from frame 2 (66 ms > 50) on, and
    // on frame 3 together with the drop.
    auto tagged = recorder.tagged();
    // Pairs sort by frame first and then by reason, so the comparison does not depend on arrival
    // order.
    std::sort(tagged.begin(), tagged.end());
    EXPECT_EQ(tagged, (std::vector<std::pair<int, int32_t>>{{2, 5}, {3, 3}, {3, 5}}));
}

TEST(TimeoutJumpyGoToSleepDetector, ResetForgetsTheReferenceAndInitNeedsItsKeys)
{
    test::TrackingHandlerCache tc;
    {
        test::CapturingSink sink;
        zarun::TimeoutJumpyGoToSleepDetector detector(zarun::TRACKING, *tc.cache);
        ParameterSet params = test::goToSleepParams(2, 5.0f, 10.0f);
        ASSERT_EQ(detector.init(params), RESULT_OK);
        test::TerminationRecorder recorder;
        detector.m_eventCallback = recorder.callback();
        // With a count of 2, frame 0 only sets the reference and frame 1 is one down step, so the
        // counter is 1 and nothing is raised.
        EXPECT_TRUE(raisingFrames(detector, {{{0, 100}}, {{0, 88}}}, recorder).empty());
        EXPECT_EQ(detector.downCounter(), 1);
        // Reset must clear both the counter and the reference.
        ASSERT_EQ(detector.reset(data_abstraction::PhysicalROI()), RESULT_OK);
        EXPECT_EQ(detector.downCounter(), 0);
        // The next selected frame only sets the reference.
        EXPECT_TRUE(raisingFrames(detector, {{{0, 76}}, {{0, 64}}}, recorder).empty());
        // If 88 were still the reference, 76 and 64 would make two down steps and raise; after the
        // reset, 76 is only the reference and 64 is the single down step.
        EXPECT_EQ(detector.downCounter(), 1);
    }
    // Each required key is left out in turn, and init must refuse the set and log the missing name
    // at level 2.
    for (const char* key : {"go_to_sleep_down_frame_count", "down_motion_max_delta_x", "down_motion_min_delta_y",
                            "jump_th_x"}) {
        test::CapturingSink sink;
        zarun::TimeoutJumpyGoToSleepDetector detector(zarun::TRACKING, *tc.cache);
        const ParameterSet full = test::goToSleepParams();
        ParameterSet params;
        for (const auto& [k, v] : full.entries()) {
            if (k != key) params.set(k, v);
        }
        EXPECT_EQ(detector.init(params), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
}

} // namespace
