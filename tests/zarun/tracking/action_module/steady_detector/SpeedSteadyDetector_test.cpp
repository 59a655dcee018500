/*
 * Drives SpeedSteadyDetector frame by frame through processImpl, with one scripted candidate per
 * frame, then inspects its tip and motion histories, motion measure, hold ratio, state and
 * position. Each test builds its parameter set through speedParams and calls initImpl before any
 * frame; Settings supplies defaults and a skip list removes keys. The log sink collects the
 * detector's messages, so tests can check which error was reported and how many. Several tests
 * write m_state directly before a frame to see whether the detector keeps it or drops it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "zarun/tracking/action_module/steady_detector/SpeedSteadyDetector.h"

using namespace halvern_sdk;

namespace speed_steady_test {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::candidatesAt;
using test::frameAt;
using zarun::NOT_STEADY;
using zarun::SpeedSteadyDetector;
using zarun::STEADY;

// The seven keys in the order the detector is expected to look them up; the first test relies on
// this order when it pairs each missing key with the one after it.
const char* const kKeys[] = {"detector_name",           "steady_min_length", "jitter_th", "margin_th",
                             "velocity_history_length", "velocity_min_th",   "velocity_max_th"};

// Defaults for a valid parameter set. Times are in milliseconds: a 300 ms hold is reached 300 ms
// after the first tip sample. Jitter and margin carry one bound per axis, in x, y, z order: an x
// step of 2.1 exceeds the first jitter value, and a z step of 5.5 exceeds the third.
struct Settings {
    int minLength = 300;
    std::vector<float> jitter{2.0f, 2.0f, 5.0f};
    std::vector<float> margin{4.0f, 4.0f, 10.0f};
    int historyLength = 500;
    // Bounds of the band the motion measure must lie in, with both edges included, as
    // AMeasureOnAnEdgeOfTheBandIsInside checks.
    float minMotion = 0.0f;
    float maxMotion = 100.0f;
};

// Keys named in `skip` are left out.
ParameterSet speedParams(const Settings& s = {}, const std::vector<std::string>& skip = {})
{
    ParameterSet p;
    // Writes a key only when skip does not name it, so a skipped key is absent from the set rather
    // than set to an empty value.
    const auto put = [&](const std::string& key, const auto& value) {
        if (std::find(skip.begin(), skip.end(), key) == skip.end()) p.set(key, value);
    };
    put("detector_name", std::string("tip"));
    put("steady_min_length", s.minLength);
    put("jitter_th", s.jitter);
    put("margin_th", s.margin);
    put("velocity_history_length", s.historyLength);
    put("velocity_min_th", s.minMotion);
    put("velocity_max_th", s.maxMotion);
    return p;
}

struct SpeedSteady : ::testing::Test {
    test::CapturingSink sink;
    std::shared_ptr<zarun::ZarunCache> cache = test::makeCache();
    // Constructed with the fixture but not initialised; tests that need their own settings build a
    // separate detector instead.
    SpeedSteadyDetector detector{zarun::TRACKING, *cache};

    void init(const Settings& s = {})
    {
        ParameterSet p = speedParams(s);
        ASSERT_EQ(detector.initImpl(p), RESULT_OK);
    }
    // Feeds one frame at time t with a single candidate at (x, y, z); z defaults to 400, so most
    // tests move only in x and y.
    RESULT at(uint64_t t, float x, float y, float z = 400.0f)
    {
        return detector.processImpl(frameAt(t), candidatesAt(x, y, z), nullptr);
    }
};

TEST_F(SpeedSteady, KeysAreTestedInOrderAndUnusableValuesAreRefused)
{
    // Each pass omits key k together with key k + 1. A single message naming key k shows the
    // detector stops at the first missing key and never reports the second.
    for (size_t k = 0; k < std::size(kKeys); ++k) {
        SCOPED_TRACE(kKeys[k]);
        sink.clear();
        std::vector<std::string> skip = {kKeys[k]};
        // The last key has no successor and is omitted alone.
        if (k + 1 < std::size(kKeys)) skip.push_back(kKeys[k + 1]);
        ParameterSet p = speedParams({}, skip);
        SpeedSteadyDetector d(zarun::TRACKING, *cache);
        EXPECT_EQ(d.initImpl(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + kKeys[k] + " not found!", 2));
        EXPECT_EQ(sink.count(), 1u);
    }
    // A zero minimum length would divide the hold ratio by zero; the box
    // needs a bound per axis.
    struct Case {
        const char* name;
        Settings settings;
        const char* report;
    };
    // Each setting differs from the defaults in one field only, so the expected report pins down
    // which check refused it.
    Settings zero, negative, shortJitter, shortMargin;
    zero.minLength = 0;
    negative.minLength = -5;
    shortJitter.jitter = {2.0f, 2.0f};
    shortMargin.margin = {};
    const Case cases[] = {{"steady_min_length 0", zero, "steady_min_length must be > 0"},
                          {"steady_min_length -5", negative, "steady_min_length must be > 0"},
                          {"two jitter values", shortJitter, "jitter_th needs three values"},
                          {"no margin values", shortMargin, "margin_th needs three values"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        ParameterSet p = speedParams(c.settings);
        SpeedSteadyDetector d(zarun::TRACKING, *cache);
        EXPECT_EQ(d.initImpl(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(c.report, 2));
    }
}

TEST_F(SpeedSteady, TheFirstFrameOnlySetsTheLastSample)
{
    init();
    ASSERT_EQ(at(0, 1, 2), RESULT_OK);
    // No motion yet, so the measure is "none", outside the band: both
    // histories are cleared.
    EXPECT_TRUE(detector.motionHistory().empty());
    EXPECT_TRUE(detector.tipHistory().empty());
    EXPECT_EQ(detector.m_state, NOT_STEADY);
    // Same position 33 ms later gives a motion measure of 0, inside the default band 0 to 100, so
    // this frame's entries are kept.
    ASSERT_EQ(at(33, 1, 2), RESULT_OK);
    EXPECT_EQ(detector.motionHistory().size(), 1u);
    EXPECT_EQ(detector.tipHistory().size(), 1u);
    EXPECT_EQ(detector.motionMeasure(), 0.0f);
}

TEST_F(SpeedSteady, LeavingTheJitterOrMarginBoxClearsTheAttempt)
{
    struct Case {
        const char* name;
        std::vector<std::array<float, 3>> path;  // 33 ms apart
        size_t tipAfter;                         // tip samples after the last frame
    };
    // Uses jitter {2, 2, 5} and margin {4, 4, 10}, and the first frame's tip sample is cleared. A
    // path of n frames that stays in the box therefore leaves n - 1 tip samples.
    const Case cases[] = {
        {"a step of 2 mm is inside the jitter", {{0, 0, 400}, {0, 0, 400}, {2, 0, 400}, {2, -2, 400}}, 3},
        {"a step over 2 mm in x", {{0, 0, 400}, {0, 0, 400}, {1, 0, 400}, {3.1f, 0, 400}}, 0},
        {"a step over 5 mm in z", {{0, 0, 400}, {0, 0, 400}, {0, 0, 400}, {0, 0, 405.5f}}, 0},
        // Steps of 1.5 mm: the fourth sample is 4.5 mm from the first.
        {"a slow drift past the margin", {{0, 0, 400}, {0, 0, 400}, {0, 1.5f, 400}, {0, 3, 400}, {0, 4.5f, 400}}, 0},
        {"a drift up to the margin", {{0, 0, 400}, {0, 0, 400}, {0, 1.5f, 400}, {0, 3, 400}, {0, 4, 400}}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeedSteadyDetector d(zarun::TRACKING, *cache);
        ParameterSet p = speedParams();
        ASSERT_EQ(d.initImpl(p), RESULT_OK);
        for (size_t k = 0; k < c.path.size(); ++k) {
            d.m_state = STEADY;  // as a director would write it
            ASSERT_EQ(d.processImpl(frameAt(33 * k), candidatesAt(c.path[k][0], c.path[k][1], c.path[k][2]), nullptr),
                      RESULT_OK);
        }
        // tipAfter 0 means the last frame left the box. That clears both histories and drops the
        // state to NOT_STEADY, despite the STEADY written before the frame.
        EXPECT_EQ(d.tipHistory().size(), c.tipAfter);
        if (c.tipAfter == 0) {
            EXPECT_TRUE(d.motionHistory().empty());
            EXPECT_EQ(d.m_state, NOT_STEADY);
        } else {
            EXPECT_EQ(d.m_state, STEADY) << "a sample inside the box leaves the state";
        }
    }
}

TEST_F(SpeedSteady, AHoldOfExactlyTheMinimumLengthIsFoundAtTheTip)
{
    init();
    // Tip samples from t = 33 (the first frame's were cleared): the hold
    // length reaches 300 ms at t = 333.
    const uint64_t times[] = {0, 33, 100, 200, 300, 332, 333};
    // x depends on the parity of t: 10 at even times and 10.5 at the odd times 33 and 333. That is
    // a 0.5 mm step, inside the 2 mm jitter.
    for (uint64_t t : times) {
        SCOPED_TRACE(t);
        ASSERT_EQ(at(t, 10.0f + (t % 2) * 0.5f, -3.0f, 450.0f), RESULT_OK);
        // Up to t = 332 the hold spans at most 299 ms from t = 33, below the 300 ms minimum, so
        // the ratio stays under 1.
        if (t < 333) {
            EXPECT_EQ(detector.m_state, NOT_STEADY);
            EXPECT_LT(detector.holdRatio(), 1.0f);
        }
    }
    // At t = 333 the hold is exactly 300 ms, so the minimum length counts as reached.
    EXPECT_EQ(detector.m_state, STEADY);
    // 10.5 is the x of a single sample taken at an odd time, not the mean of tip samples that are
    // mostly 10.0.
    EXPECT_EQ(detector.m_position.x, 10.5f);
    EXPECT_EQ(detector.m_position.y, -3.0f);
    EXPECT_EQ(detector.m_position.z, 450.0f);
    // Only x, y and z are filled; u, v and d keep the unset value.
    EXPECT_EQ(detector.m_position.u, data_abstraction::UNSET_COORDINATE);
    EXPECT_EQ(detector.m_position.v, data_abstraction::UNSET_COORDINATE);
    EXPECT_EQ(detector.m_position.d, data_abstraction::UNSET_COORDINATE);
    // The attempt starts afresh.
    EXPECT_TRUE(detector.tipHistory().empty());
    EXPECT_EQ(detector.holdRatio(), 0.0f);
}

TEST_F(SpeedSteady, AMeasureOnAnEdgeOfTheBandIsInside)
{
    // Steps of 1 mm in x every 10 ms: every motion entry is (10, 0, 0), the
    // measure exactly 5.
    struct Case {
        float minMotion, maxMotion;
        bool holds;
    };
    // Bands with an edge at 5, or both edges at 5, hold. Bands that exclude 5 from either side
    // never do.
    const Case cases[] = {{5.0f, 5.0f, true}, {0.0f, 5.0f, true}, {5.0f, 9.0f, true}, {5.5f, 9.0f, false},
                          {0.0f, 4.5f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.minMotion) + " .. " + std::to_string(c.maxMotion));
        Settings s;
        s.minMotion = c.minMotion;
        s.maxMotion = c.maxMotion;
        // Tip samples start at t = 10, so a 50 ms hold is reached at t = 60, within the 12 frames
        // up to t = 110. The 100 mm margin keeps the 11 mm drift inside the box.
        s.minLength = 50;
        s.margin = {100.0f, 100.0f, 100.0f};
        SpeedSteadyDetector d(zarun::TRACKING, *cache);
        ParameterSet p = speedParams(s);
        ASSERT_EQ(d.initImpl(p), RESULT_OK);
        bool held = false;
        // The loop stops at the first STEADY frame, because a found hold clears the tip history
        // and later frames would start a new attempt.
        for (int k = 0; k < 12 && !held; ++k) {
            ASSERT_EQ(d.processImpl(frameAt(10 * k), candidatesAt(static_cast<float>(k), 0, 400), nullptr), RESULT_OK);
            // The first frame has no previous sample, so a measure exists only from k = 1 on.
            if (k > 0) {
                EXPECT_EQ(d.motionMeasure(), 5.0f);
            }
            held = d.m_state == STEADY;
        }
        EXPECT_EQ(held, c.holds);
    }
}

TEST_F(SpeedSteady, AMotionEntryLeavesWhenItIsExactlyTheHistoryLengthOld)
{
    // History 100 ms; motion entries from the second frame on.
    Settings s;
    s.historyLength = 100;
    // A 100 s hold never completes within these frames, so only the history length decides which
    // motion entries remain.
    s.minLength = 100000;
    {
        init(s);
        std::vector<size_t> sizes;
        // Nine frames every 25 ms from 0 to 200; the first frame adds no motion entry.
        for (uint64_t t = 0; t <= 200; t += 25) {
            ASSERT_EQ(at(t, 0, 0), RESULT_OK);
            sizes.push_back(detector.motionHistory().size());
        }
        // Entries at 25, 50, ...: at 125 the entry of 25 is exactly 100 ms old.
        EXPECT_EQ(sizes, (std::vector<size_t>{0, 1, 2, 3, 4, 4, 4, 4, 4}));
    }
    // Frames 30 ms apart never meet the length exactly: nothing leaves.
    SpeedSteadyDetector d(zarun::TRACKING, *cache);
    ParameterSet p = speedParams(s);
    ASSERT_EQ(d.initImpl(p), RESULT_OK);
    // Eleven frames at 0, 30, ..., 300 give ten entries. Their ages are multiples of 30 (90, 120,
    // ...), never exactly 100, and the test expects all ten to remain.
    for (uint64_t t = 0; t <= 300; t += 30) {
        ASSERT_EQ(d.processImpl(frameAt(t), candidatesAt(0, 0, 400), nullptr), RESULT_OK);
    }
    EXPECT_EQ(d.motionHistory().size(), 10u);
}

TEST_F(SpeedSteady, AFrameWithoutCandidateOrAResetStartsOver)
{
    init();
    // Seven frames from 0 to 198 ms on one spot fill both histories.
    for (uint64_t t = 0; t < 200; t += 33) ASSERT_EQ(at(t, 0, 0), RESULT_OK);
    ASSERT_FALSE(detector.tipHistory().empty());
    detector.m_state = STEADY;
    // An empty candidate list clears both histories and the state, and still returns RESULT_OK.
    ASSERT_EQ(detector.processImpl(frameAt(233), ListTrackerCandidates(), nullptr), RESULT_OK);
    EXPECT_EQ(detector.m_state, NOT_STEADY);
    EXPECT_TRUE(detector.tipHistory().empty());
    EXPECT_TRUE(detector.motionHistory().empty());
    // The last sample survives the gap: the next frame adds a motion entry.
    ASSERT_EQ(at(266, 0, 0), RESULT_OK);
    EXPECT_EQ(detector.motionHistory().size(), 1u);

    data_abstraction::PhysicalROI roi;
    detector.m_state = STEADY;
    // Unlike a frame without candidates, reset also forgets the last sample.
    ASSERT_EQ(detector.reset(roi), RESULT_OK);
    EXPECT_EQ(detector.m_state, NOT_STEADY);
    EXPECT_TRUE(detector.motionHistory().empty());
    // After a reset the next frame is a first frame again.
    ASSERT_EQ(at(300, 0, 0), RESULT_OK);
    EXPECT_TRUE(detector.motionHistory().empty());
    EXPECT_TRUE(detector.tipHistory().empty());
    // Neither the gap nor the reset writes anything to the log.
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace speed_steady_test
