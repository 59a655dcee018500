/*
 * Tests HarlemTap, which waits for the steady director to report a hold and then lets the flick
 * director judge the next frames as a tap. The TapTest fixture sets up the cache's window, builds
 * a tap on it and records every event. Each test calls initImpl before any frame and reads the
 * recorded event kinds: 0 for the hold, 1 while the finger leaves, 2 for a completed tap and 3 for
 * an abandoned one. After a tap or an abandoned attempt, the tap waits for a fresh hold again.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "zarun/tracking/action_module/HarlemTap.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using test::candidatesAt;
using test::frameAt;
using test::nested;
using test::withEntries;
using namespace zarun;

namespace {

// Events raised without any finger in view carry this value in x, as the empty-detector test
// checks.
constexpr float UNSET = -32768.0f;

// Keys for the centroid hold: the finger must stay within 5 mm for holdMs milliseconds, 100 by
// default.
ParameterSet centroidKeys(int holdMs = 100)
{
    ParameterSet p;
    p.set("max_distance_from_steady_position", 5.0f);
    p.set("min_time_detected_steady_position", holdMs);
    return p;
}

// Keys for the tracker-based flick. Worked return check: leaving from y 20 to y 1 is 19 mm, and 40
// % of that is 7.6 mm, so coming back to y 14 (6 mm short of the start) completes the tap.
ParameterSet flickKeys()
{
    ParameterSet p;
    p.set("min_distance_leaving_south", 10.0f);
    p.set("max_distance_leaving", std::vector<float>{20.0f, 30.0f, 30.0f, 60.0f});
    p.set("max_distance_percentage_returning_south", 40.0f);
    p.set("max_flick_length_total", 1000);
    p.set("max_flick_length_returning", 300);
    p.set("first_movement_detection_distance_th", std::vector<float>{3.0f, 3.0f, 3.0f, 3.0f});
    p.set("max_movement_duration_th", 500);
    p.set("normalization_min_distance", 300.0f);
    p.set("normalization_max_distance", 700.0f);
    p.set("allowed_trapezoid_delta_x1", 10.0f);
    p.set("allowed_trapezoid_delta_y1", 15.0f);
    p.set("allowed_trapezoid_delta_y2", 40.0f);
    p.set("min_ratio_y_x_movement", 1.5f);
    return p;
}

// The tap as the engine configures it: a centroid hold, then a tracker-based
// flick, with every detector key on the tap itself.
ParameterSet tapParams(int holdMs = 100)
{
    // The flick and centroid keys both sit on the tap itself, so each nested detector inherits
    // them. A key set on a detector still wins, as SubModulesInheritTheTapsKeysButKeepTheirOwn
    // shows.
    ParameterSet base = flickKeys();
    base.merge(centroidKeys(holdMs));
    return withEntries({nested("STEADY_DETECTOR_DIRECTOR", withEntries({nested("CENTROID_DISTANCE_STEADY_DETECTOR")})),
                        nested("FLICK_DETECTOR_DIRECTOR", withEntries({nested("TRACKER_BASED_FLICK_DETECTOR")}))},
                       base);
}

struct TapTest : ::testing::Test {
    test::CapturingSink sink;
    test::RectifiedCache rc;
    test::EventRecorder recorder;
    std::unique_ptr<HarlemTap> tap;
    // frame() adds 33 before it builds a frame, so the first frame is stamped 1033.
    uint64_t now = 1000;

    void SetUp() override
    {
        rc.enterWindow();
        // The tap keeps a reference to rc.cache, so the cache must outlive it.
        tap = std::make_unique<HarlemTap>(TRACKING, *rc.cache);
        tap->registerCallback(recorder.callback());
    }

    // One frame with the finger at (x, y, z), or none; 33 ms after the last.
    RESULT frame(std::optional<std::array<float, 3>> at)
    {
        now += 33;
        // With no position, the candidate list is empty.
        ListTrackerCandidates list = at ? candidatesAt((*at)[0], (*at)[1], (*at)[2]) : ListTrackerCandidates();
        return tap->processImpl(frameAt(now), list, nullptr);
    }
    void hold(float x, float y, float z, int frames)
    {
        // An ASSERT failing here leaves only this helper; the calling test goes on.
        for (int i = 0; i < frames; ++i) ASSERT_EQ(frame(std::array<float, 3>{x, y, z}), RESULT_OK);
    }
};

using P = std::array<float, 3>;

} // namespace

TEST_F(TapTest, AHoldThenAFlickIsATap)
{
    ParameterSet params = tapParams();
    ASSERT_EQ(tap->initImpl(params), RESULT_OK);
    EXPECT_EQ(tap->getTapState(), TAP_LOOKING_FOR_HOLD);

    hold(10, 20, 400, 4);  // 99 ms of window
    EXPECT_TRUE(recorder.events().empty());
    hold(10, 20, 400, 1);  // 132 ms: the hold
    ASSERT_EQ(recorder.events().size(), 1u);
    const ZARUN_ACTION_DESCRIPTOR held = recorder.events()[0];
    EXPECT_EQ(held.kind, ACTION_STEADY_HOLD);
    // Holds come with action class 4; flick events come with class 3.
    EXPECT_EQ(held.actionClass, 4);
    EXPECT_FLOAT_EQ(held.x, 10.0f);
    EXPECT_FLOAT_EQ(held.y, 20.0f);
    EXPECT_FLOAT_EQ(held.z, 400.0f);
    // Row and column of the hold event are the steady director's 3-D position projected by the ROI
    // handler: v goes to row, u to col.
    data_abstraction::Candidate3D projected = tap->steadyDirector()->m_position;
    rc.cache->m_physicalRoiHandler->project3Dto2D(projected);
    EXPECT_FLOAT_EQ(held.row, projected.v);
    EXPECT_FLOAT_EQ(held.col, projected.u);
    // Once the hold is reported, the tap hands over to an idle flick director.
    EXPECT_EQ(tap->getTapState(), TAP_IN_PROGRESS);
    EXPECT_EQ(tap->flickDirector()->m_state, FLICK_IDLE);

    // Still finger: the attempt starts, idle raises nothing.
    ASSERT_EQ(frame(P{10, 20, 400}), RESULT_OK);
    // A 5 mm move from the hold starts the attempt without raising an event.
    ASSERT_EQ(frame(P{10, 15, 400}), RESULT_OK);
    EXPECT_EQ(recorder.events().size(), 1u);
    // Leaving: kind 1 on every such frame.
    ASSERT_EQ(frame(P{10, 8, 400}), RESULT_OK);
    ASSERT_EQ(frame(P{10, 1, 400}), RESULT_OK);
    // Returning: nothing.
    ASSERT_EQ(frame(P{10, 6, 400}), RESULT_OK);
    EXPECT_EQ(recorder.kinds(), (std::vector<int>{0, 1, 1}));
    ASSERT_EQ(frame(P{10, 14, 400}), RESULT_OK);  // 6 <= 40 % of 19
    ASSERT_EQ(recorder.kinds(), (std::vector<int>{0, 1, 1, 2}));
    // Every flick event reports the position where the flick began (y 20), not where the finger
    // is.
    for (const auto& e : recorder.events()) {
        if (e.kind != 0) {
            EXPECT_EQ(e.actionClass, 3);
            EXPECT_FLOAT_EQ(e.y, 20.0f) << "where the flick started";
        }
    }
    // A finished tap sends both the tap and its steady director back to waiting for a hold.
    EXPECT_EQ(tap->getTapState(), TAP_LOOKING_FOR_HOLD);
    EXPECT_EQ(tap->steadyDirector()->m_state, NOT_STEADY);

    // A fresh hold is needed for the next tap.
    hold(10, 20, 400, 3);
    EXPECT_EQ(recorder.events().size(), 4u);
}

TEST_F(TapTest, AFailedFlickAbandonsTheTap)
{
    ParameterSet params = tapParams();
    ASSERT_EQ(tap->initImpl(params), RESULT_OK);
    // Five frames span 132 ms, which passes the 100 ms hold.
    hold(0, 0, 400, 5);
    ASSERT_EQ(recorder.kinds(), (std::vector<int>{0}));
    ASSERT_EQ(frame(P{0, 0, 400}), RESULT_OK);
    // A 70 mm drop is beyond every max_distance_leaving entry, so the attempt is abandoned (kind
    // 3) instead of waiting for a return.
    ASSERT_EQ(frame(P{0, -70, 400}), RESULT_OK);  // out of the box
    ASSERT_EQ(recorder.kinds(), (std::vector<int>{0, 3}));
    EXPECT_EQ(recorder.events()[1].actionClass, 3);
    EXPECT_EQ(tap->getTapState(), TAP_LOOKING_FOR_HOLD);
    EXPECT_EQ(tap->steadyDirector()->m_state, NOT_STEADY);
}

// A user who rests after the hold, briefly or longer than an attempt lasts,
// and then taps: the tap is reported, and nothing in between. The attempt's
// limits time the flick, not the rest before it: an attempt that ran on from
// the hold ended inside a tap begun late in it, and the tap was lost.
TEST_F(TapTest, ATapAfterAnyRestIsATap)
{
    // 1000 ms at 300 mm is 1333 ms, 40 frames, at 400 mm.
    for (const int restFrames : {0, 10, 35, 36, 37, 38, 39, 40, 41, 60, 90}) {
        SCOPED_TRACE("frames of rest: " + std::to_string(restFrames));
        test::EventRecorder events;
        // Each rest count gets a fresh tap and recorder, but now keeps running, so timestamps rise
        // across the iterations.
        tap = std::make_unique<HarlemTap>(TRACKING, *rc.cache);
        tap->registerCallback(events.callback());
        ParameterSet params = tapParams();
        ASSERT_EQ(tap->initImpl(params), RESULT_OK);
        hold(10, 20, 400, 5);
        ASSERT_EQ(events.kinds(), (std::vector<int>{0}));
        // A 0.5 mm drift stays inside the 5 mm hold distance, so the rest raises nothing and the
        // tap stays in progress.
        hold(10, 20.5f, 400, restFrames);
        EXPECT_EQ(events.kinds(), (std::vector<int>{0}));
        EXPECT_EQ(tap->getTapState(), TAP_IN_PROGRESS);

        // The same leave-and-return path as the first test, started after the rest.
        for (const float y : {20.0f, 8.0f, 1.0f, 6.0f, 14.0f}) ASSERT_EQ(frame(P{10, y, 400}), RESULT_OK);
        EXPECT_EQ(events.kinds(), (std::vector<int>{0, 1, 1, 2}));
        EXPECT_EQ(tap->getTapState(), TAP_LOOKING_FOR_HOLD);
    }
}

TEST_F(TapTest, EmptyDetectorsTapOnConsecutiveFrames)
{
    // Empty detectors need no keys and no finger: the hold, the flick start and the tap each come
    // on their own frame.
    ParameterSet params = withEntries({nested("STEADY_DETECTOR_DIRECTOR", withEntries({nested("EMPTY_STEADY_DETECTOR")})),
                                       nested("FLICK_DETECTOR_DIRECTOR", withEntries({nested("EMPTY_FLICK_DETECTOR")}))});
    ASSERT_EQ(tap->initImpl(params), RESULT_OK);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(frame(std::nullopt), RESULT_OK);
    EXPECT_EQ(recorder.kinds(), (std::vector<int>{0, 1, 2}));
    for (const auto& e : recorder.events()) EXPECT_EQ(e.x, UNSET);
}

TEST_F(TapTest, ConfigurationFailures)
{
    {
        // Two steady directors make module creation fail, and the failure is logged.
        ParameterSet twoSteady =
            withEntries({nested("STEADY_DETECTOR_DIRECTOR", withEntries({nested("EMPTY_STEADY_DETECTOR")})),
                         nested("STEADY_DETECTOR_DIRECTOR", withEntries({nested("EMPTY_STEADY_DETECTOR")}))});
        HarlemTap t(TRACKING, *rc.cache);
        EXPECT_EQ(t.initImpl(twoSteady), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("Failed to create modules!", 2));
    }
    {
        sink.clear();
        // A tap with only one director is refused without any log entry; so is init with no
        // parameters at all.
        ParameterSet onlyOne =
            withEntries({nested("STEADY_DETECTOR_DIRECTOR", withEntries({nested("EMPTY_STEADY_DETECTOR")}))});
        HarlemTap t(TRACKING, *rc.cache);
        EXPECT_EQ(t.initImpl(onlyOne), RESULT_BAD_PARAMETER);
        EXPECT_EQ(sink.count(), 0u);
        ParameterSet none;
        EXPECT_EQ(t.init(none), RESULT_BAD_PARAMETER);
        EXPECT_EQ(sink.count(), 0u);
    }
    {
        sink.clear();
        // A director whose detector lacks its keys: its failure comes back.
        ParameterSet lacking = withEntries(
            {nested("STEADY_DETECTOR_DIRECTOR", withEntries({nested("CENTROID_DISTANCE_STEADY_DETECTOR")})),
             nested("FLICK_DETECTOR_DIRECTOR", withEntries({nested("EMPTY_FLICK_DETECTOR")}))});
        HarlemTap t(TRACKING, *rc.cache);
        EXPECT_EQ(t.initImpl(lacking), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("Parameter max_distance_from_steady_position not found!", 2));
    }
}

TEST_F(TapTest, SubModulesInheritTheTapsKeysButKeepTheirOwn)
{
    // Hold time 10 s on the tap, 0 on the centroid detector itself: its own
    // value wins, so the hold comes on the second frame.
    ParameterSet base = flickKeys();
    base.merge(centroidKeys(10000));
    ParameterSet own;
    own.set("min_time_detected_steady_position", 0);
    ParameterSet params = withEntries(
        {nested("STEADY_DETECTOR_DIRECTOR", withEntries({nested("CENTROID_DISTANCE_STEADY_DETECTOR", own)})),
         nested("FLICK_DETECTOR_DIRECTOR", withEntries({nested("TRACKER_BASED_FLICK_DETECTOR")}))},
        base);
    ASSERT_EQ(tap->initImpl(params), RESULT_OK);
    // With the detector's own hold time of 0, the second frame already raises the hold.
    hold(1, 2, 400, 2);
    EXPECT_EQ(recorder.kinds(), (std::vector<int>{0}));
}

TEST_F(TapTest, ResetDuringAFlickLooksForAHoldAgain)
{
    // A hold time of 0 lets two still frames make a hold, which keeps this test short.
    ParameterSet params = tapParams(0);
    ASSERT_EQ(tap->initImpl(params), RESULT_OK);
    hold(0, 0, 400, 2);
    ASSERT_EQ(tap->getTapState(), TAP_IN_PROGRESS);
    ASSERT_EQ(frame(P{0, 0, 400}), RESULT_OK);
    // The 12 mm drop passes min_distance_leaving (10 mm), so this frame raises kind 1.
    ASSERT_EQ(frame(P{0, -12, 400}), RESULT_OK);
    ASSERT_EQ(recorder.kinds(), (std::vector<int>{0, 1}));
    // reset drops the attempt in progress; the next hold may begin where the finger already
    // stands.
    ASSERT_EQ(tap->reset(PhysicalROI()), RESULT_OK);
    EXPECT_EQ(tap->getTapState(), TAP_LOOKING_FOR_HOLD);
    // The flick is forgotten; two still frames make a new hold.
    hold(0, -12, 400, 2);
    EXPECT_EQ(recorder.kinds(), (std::vector<int>{0, 1, 0}));
}

TEST_F(TapTest, AFailingEventIsReportedAndKeepsTheFlickState)
{
    ParameterSet params = tapParams(0);
    ASSERT_EQ(tap->initImpl(params), RESULT_OK);
    hold(0, 0, 400, 2);
    ASSERT_EQ(tap->getTapState(), TAP_IN_PROGRESS);
    // From here on, events go to a callback that always fails.
    tap->registerCallback([](ZARUN_EVENT, void*, size_t) { return RESULT_FAILURE; });
    ASSERT_EQ(frame(P{0, 0, 400}), RESULT_OK);
    // The abandoning event fails, processImpl returns that failure and logs it, and the tap stays
    // in progress.
    ASSERT_EQ(frame(P{0, -70, 400}), RESULT_FAILURE);
    EXPECT_TRUE(sink.contains("RESULT: -1"));
    EXPECT_EQ(tap->getTapState(), TAP_IN_PROGRESS);

    // Without any callback: the hold event fails after the state change.
    HarlemTap silent(TRACKING, *rc.cache);
    ParameterSet again = tapParams(0);
    ASSERT_EQ(silent.initImpl(again), RESULT_OK);
    ListTrackerCandidates c = candidatesAt(0, 0, 400);
    ASSERT_EQ(silent.processImpl(frameAt(0), c, nullptr), RESULT_OK);
    // The hold on the second frame moves the state to in progress before the event fails, so the
    // state stays changed.
    EXPECT_EQ(silent.processImpl(frameAt(33), c, nullptr), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Cannot throw event: callback function is not defined.", 2));
    EXPECT_EQ(silent.getTapState(), TAP_IN_PROGRESS);
}
