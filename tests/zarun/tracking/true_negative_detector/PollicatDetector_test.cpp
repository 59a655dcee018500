// The timeout detector: no tracked candidate for too long, and the tracked
// candidate outside the usable volume for too long.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/true_negative_detector/PollicatDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::tailFrame;

namespace {

class Probe : public zarun::TimeoutDetector {
public:
    // TrueNegativeDetector can be named here only because it is a virtual base, which the most
    // derived class must construct; this is where the Probe name is set.
    Probe(zarun::PIPELINE_STATE state, const zarun::ZarunCache& cache)
        : TrueNegativeDetector("Probe", state, cache), TimeoutDetector(state, cache)
    {
    }
    using TimeoutDetector::insideLimits;
};

// Feeds one frame per call, passing the same list as prioritised and tracked and reusing one
// output slot across frames.
struct Feeder {
    explicit Feeder(zarun::TimeoutDetector& d) : detector(d) {}
    zarun::TimeoutDetector& detector;
    test::OutputSlot slot;
    void frame(uint64_t t, const ListTrackerCandidates& tracked)
    {
        // An ASSERT in a void member returns only from this call, so the test keeps running after
        // a failed frame.
        ASSERT_EQ(detector.processImpl(tailFrame(t), tracked, tracked, &slot, nullptr, nullptr), RESULT_OK);
        EXPECT_EQ(slot.list->size(), 0u); // the output is always empty
    }
};

// Limit 500 ms, and the elapsed time must exceed it: 1000 to 1500 is exactly 500 and stays quiet,
// 1501 is 501 and raises reason 0, and every later empty frame raises again.
TEST(TimeoutDetector, NoCandidateTimeoutRaisesOnlyPastTheLimitThenEveryFrame)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    zarun::TimeoutDetector detector(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::timeoutParams(500);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    Feeder run{detector};
    const ListTrackerCandidates none;
    const ListTrackerCandidates seen = test::listOf({tc.at(320, 240, 450)});

    run.frame(1000, none);
    run.frame(1400, none);
    run.frame(1500, none); // 500 is not more than 500
    EXPECT_TRUE(recorder.settle().empty());
    run.frame(1501, none);
    ASSERT_TRUE(recorder.waitForCount(1));
    run.frame(1534, none);
    ASSERT_TRUE(recorder.waitForCount(2));
    // A candidate restarts the count from the next empty frame.
    run.frame(1567, seen);
    run.frame(1600, none);
    // 2100 is 500 ms after the first empty frame at 1600, so still quiet; 2101 raises the third
    // event.
    run.frame(2100, none);
    EXPECT_EQ(recorder.settle(), (std::vector<int32_t>{0, 0}));
    run.frame(2101, none);
    ASSERT_TRUE(recorder.waitForCount(3));
    // After a reset, the next empty frame starts anew.
    ASSERT_EQ(detector.reset(data_abstraction::PhysicalROI()), RESULT_OK);
    // 2200 is 99 ms after the last empty frame, but reset cleared the start, so this frame opens a
    // new count and the list still holds three reasons.
    run.frame(2200, none);
    EXPECT_EQ(recorder.settle(), (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(sink.count(), 0u);
}

// Time stamps going backwards, as 90000 then 100, restart the timers at the earlier stamp rather
// than counting the distance as elapsed.
TEST(TimeoutDetector, ARestartedClockRestartsTheTimersInsteadOfEndingTheTrack)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    zarun::TimeoutDetector detector(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::timeoutParams(500, 500);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    Feeder run{detector};
    const ListTrackerCandidates none;
    const ListTrackerCandidates outside = test::listOf({tc.at(320, 240, 1500)}); // too far

    run.frame(90000, none);
    run.frame(100, none); // the camera clock started again
    run.frame(500, none);
    run.frame(90000 + 100, outside);
    // The jump up to 90100 and down again to 200 restarts the out-of-limits timer too; 200 to 600
    // is 400, under the 500 ms wait.
    run.frame(200, outside);
    run.frame(600, outside);
    EXPECT_TRUE(recorder.settle().empty());
    // 601 starts the no-candidate timer; 1102 is 501 ms later and raises the only event, reason 0,
    // with no reason 5 for the earlier outside frames.
    run.frame(601, none);
    run.frame(1102, none);
    ASSERT_TRUE(recorder.waitForCount(1));
    EXPECT_EQ(recorder.reasons(), std::vector<int32_t>{0});
}

TEST(TimeoutDetector, OutOfLimitsRaisesReasonFiveAfterTheWaitAndStopsWhenLost)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    zarun::TimeoutDetector detector(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::timeoutParams(500, 300);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    Feeder run{detector};
    const ListTrackerCandidates inside = test::listOf({tc.at(320, 240, 450)});
    const ListTrackerCandidates outside = test::listOf({tc.at(2, 240, 450)}); // within the column margin

    // Wait 300 ms from the first outside frame at 1100: 1400 is 300 and quiet, 1401 is 301 and
    // raises reason 5.
    run.frame(1000, inside);
    run.frame(1100, outside);
    run.frame(1400, outside); // 300, not more
    EXPECT_TRUE(recorder.settle().empty());
    run.frame(1401, outside);
    ASSERT_TRUE(recorder.waitForCount(1));
    // Lost: the out-of-limits timer stops; only the no-candidate timeout ends it.
    run.frame(1500, ListTrackerCandidates());
    // The out-of-limits timer restarts at 1900; 2100 is 200 in, and 2201 is 301 in, raising the
    // second reason 5.
    run.frame(1900, outside);
    run.frame(2100, outside);
    EXPECT_EQ(recorder.settle(), std::vector<int32_t>{5});
    run.frame(2201, outside);
    ASSERT_TRUE(recorder.waitForCount(2));
    EXPECT_EQ(recorder.reasons(), (std::vector<int32_t>{5, 5}));

    // A negative wait never raises reason 5.
    zarun::TimeoutDetector patient(zarun::TRACKING, *tc.cache);
    ParameterSet negative = test::timeoutParams(500, -1);
    ASSERT_EQ(patient.init(negative), RESULT_OK);
    test::TerminationRecorder quiet;
    patient.m_eventCallback = quiet.callback();
    Feeder runPatient{patient};
    // Ten outside frames 10000 ms apart; with a candidate always present the no-candidate timeout
    // never runs either.
    for (uint64_t t = 1000; t < 100000; t += 10000) runPatient.frame(t, outside);
    EXPECT_TRUE(quiet.settle().empty());
}

// Compares insideLimits with a separate computation: (-x, -y, z) goes through both rectified
// projection matrices, and each image coordinate must lie strictly within the valid box shrunk by
// the margins.
TEST(TimeoutDetector, InsideMatchesTheRectifiedViewsShrunkByTheMargins)
{
    test::CapturingSink sink;
    test::TrackingHandlerCache tc;
    Probe probe(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::timeoutParams();
    ASSERT_EQ(probe.init(params), RESULT_OK);
    // The column and row margins assumed here; the comparison holds only if they equal what init
    // reads from margin_fov_pollicatee.
    const float mc = 10.0f, mr = 10.0f;
    const auto& calib = tc.handler().getCalibData();
    const auto& box = calib.ValidBox;

    std::mt19937 rng(1234);
    // The ranges reach past the image edges and the depth limits so both verdicts occur.
    std::uniform_real_distribution<float> u(-40.0f, 680.0f), v(-40.0f, 520.0f), z(230.0f, 770.0f);
    int checked = 0, insideCount = 0;
    for (int i = 0; i < 1000; ++i) {
        const data_abstraction::TrackerCandidate c = tc.at(u(rng), v(rng), z(rng));
        // (-x, -y, z) through both rectified projections.
        const cv::Mat X = (cv::Mat_<double>(4, 1) << -c.x, -c.y, c.z, 1.0);
        const cv::Mat m = calib.P_master * X, s = calib.P_slave * X;
        const double um = m.at<double>(0) / m.at<double>(2), vm = m.at<double>(1) / m.at<double>(2);
        const double us = s.at<double>(0) / s.at<double>(2), vs = s.at<double>(1) / s.at<double>(2);
        // The code reads ValidBox as master rows in 0 and 1, master columns in 2 and 3, and the
        // slave's rows and columns in 4 to 7.
        const double edges[][3] = {
            // value, low edge, high edge
            {um, box[2] + mc, box[3] - mc},
            {vm, box[0] + mr, box[1] - mr},
            {us, box[6] + mc, box[7] - mc},
            {vs, box[4] + mr, box[5] - mr},
        };
        bool expected = true, nearEdge = false;
        for (const auto& e : edges) {
            // Inside only when every coordinate is strictly between its low and high edge; depth
            // is checked separately below.
            expected = expected && e[0] > e[1] && e[0] < e[2];
            nearEdge = nearEdge || std::abs(e[0] - e[1]) < 0.5 || std::abs(e[0] - e[2]) < 0.5;
        }
        // Points within half a pixel of an edge are skipped so rounding differences cannot flip
        // the verdict.
        if (nearEdge) continue;
        ++checked;
        insideCount += expected;
        EXPECT_EQ(probe.insideLimits(c), expected) << "u " << um << " v " << vm << " slave u " << us;
    }
    // At least 900 of the 1000 points checked and more than 200 each way, so the sample exercises
    // both verdicts.
    EXPECT_GT(checked, 900);
    EXPECT_GT(insideCount, 200);
    EXPECT_LT(insideCount, checked - 200);

    // Depth: min + margin is inside, max - margin outside.
    EXPECT_TRUE(probe.insideLimits(tc.at(320, 240, 220.0f)));
    // 220 is inside and 219.9 outside, 779.9 inside and 780 outside: the low depth edge is
    // inclusive, the high one exclusive.
    EXPECT_FALSE(probe.insideLimits(tc.at(320, 240, 219.9f)));
    EXPECT_TRUE(probe.insideLimits(tc.at(320, 240, 779.9f)));
    EXPECT_FALSE(probe.insideLimits(tc.at(320, 240, 780.0f)));
}

// Removing any one of the five keys fails init and logs the key's name; the margin vector also
// needs at least three values.
TEST(TimeoutDetector, InitNeedsEveryKeyAndThreeMargins)
{
    test::TrackingHandlerCache tc;
    for (const char* key : {"nocand_timeout_ms", "margin_fov_pollicatee", "PLCT_cand_first_cand_wait",
                            "min_supported_distance", "max_supported_distance"}) {
        test::CapturingSink sink;
        zarun::TimeoutDetector detector(zarun::TRACKING, *tc.cache);
        ParameterSet params;
        const ParameterSet full = test::timeoutParams();
        // Copies the full keys except the one under test.
        for (const auto& [k, v] : full.entries()) {
            if (k != key) params.set(k, v);
        }
        EXPECT_EQ(detector.init(params), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
    // Zero and two margins are both refused, and the log names the key.
    for (std::vector<float> margins : {std::vector<float>{}, std::vector<float>{1.0f, 2.0f}}) {
        test::CapturingSink sink;
        zarun::TimeoutDetector detector(zarun::TRACKING, *tc.cache);
        ParameterSet params = test::timeoutParams();
        params.set("margin_fov_pollicatee", margins);
        EXPECT_EQ(detector.init(params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.contains("margin_fov_pollicatee"));
    }
    test::CapturingSink sink;
    zarun::TimeoutDetector detector(zarun::TRACKING, *tc.cache);
    ParameterSet params = test::timeoutParams();
    params.set("margin_fov_pollicatee", std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}); // the first three count
    // Four values pass and log nothing.
    EXPECT_EQ(detector.init(params), RESULT_OK);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
