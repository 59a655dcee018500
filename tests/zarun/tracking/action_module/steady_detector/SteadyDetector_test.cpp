/*
 * Tests CentroidDistanceSteadyDetector and EmptySteadyDetector on their own, and
 * SteadyDetectorDirector, which builds and runs a list of them from nested parameter entries.
 * Scripted Steps each feed one frame through processImpl, with an optional single candidate, and
 * check m_state after every frame. Other tests read m_position, call reset, or set the state to
 * STEADY_INVALID directly. The fixture's sink records logged messages, so tests can check the
 * exact report and that nothing else was written.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "zarun/tracking/action_module/steady_detector/CentroidDistanceSteadyDetector.h"
#include "zarun/tracking/action_module/steady_detector/EmptySteadyDetector.h"
#include "zarun/tracking/action_module/steady_detector/SteadyDetectorDirector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using test::candidatesAt;
using test::frameAt;
using test::nested;
using test::withEntries;
using zarun::NOT_STEADY;
using zarun::STEADY;

namespace {

// The value the tests expect in a position coordinate that has not been set, whether after init or
// after reset.
constexpr float UNSET = -32768.0f;

// Holds only the two keys the centroid detector needs: the largest distance from the window's mean
// in the x-y plane, and the hold time in milliseconds. The hold time must be an int; a double is
// refused.
ParameterSet centroidParams(float maxDistance, int holdMs)
{
    ParameterSet p;
    p.set("max_distance_from_steady_position", maxDistance);
    p.set("min_time_detected_steady_position", holdMs);
    return p;
}

// One frame of a scripted sequence: time, and the first candidate's x, y, z
// (none: a frame without candidates), and the state expected afterwards.
struct Step {
    uint64_t t;
    std::optional<std::array<float, 3>> at;
    uint32_t state;
};

struct SteadyTest : ::testing::Test {
    test::CapturingSink sink;
    std::shared_ptr<zarun::ZarunCache> cache = test::makeCache();

    // Works for any module with processImpl and a public m_state; a step without a position is fed
    // as an empty candidate list.
    template <class Module>
    void run(Module& module, const std::vector<Step>& steps)
    {
        for (size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Step& s = steps[i];
            ListTrackerCandidates list = s.at ? candidatesAt((*s.at)[0], (*s.at)[1], (*s.at)[2]) : ListTrackerCandidates();
            ASSERT_EQ(module.processImpl(frameAt(s.t), list, nullptr), RESULT_OK);
            EXPECT_EQ(module.m_state, s.state);
        }
    }
};

} // namespace

TEST_F(SteadyTest, CentroidDetectorScriptedHolds)
{
    using P = std::array<float, 3>;
    struct Case {
        const char* name;
        float maxDistance;
        int holdMs;
        std::vector<Step> steps;
    };
    // Case one: the hold is reached at 1100, exactly 100 ms after the window opened at 1000, and
    // every point lies within 5 of the running mean. Case three: a distance of exactly 5 already
    // restarts the window, while a hold of exactly 60 ms (1093 - 1033) counts. Last case: even a
    // zero hold needs a second frame, because the first frame only opens the window.
    const std::vector<Case> cases = {
        {"steady once the hold time has passed within the distance", 5.0f, 100,
         {{1000, P{0, 0, 400}, NOT_STEADY},
          {1033, P{1, 1, 400}, NOT_STEADY},
          {1066, P{-1, 2, 400}, NOT_STEADY},
          {1100, P{0, -1, 400}, STEADY},
          // The window starts afresh after a hold; opening it leaves the state.
          {1133, P{0, 0, 400}, STEADY},
          {1166, P{0, 0, 400}, NOT_STEADY}}},
        {"z does not count towards the distance", 5.0f, 60,
         {{1000, P{0, 0, 300}, NOT_STEADY}, {1033, P{0, 0, 600}, NOT_STEADY}, {1066, P{0, 0, 200}, STEADY}}},
        {"exactly the maximum distance restarts the window", 5.0f, 60,
         {{1000, P{0, 0, 400}, NOT_STEADY},
          {1033, P{3, 4, 400}, NOT_STEADY},   // distance 5: new window at 1033
          {1066, P{3, 4, 400}, NOT_STEADY},   // 33 ms
          {1093, P{3, 4, 400}, STEADY}}},     // 60 ms
        {"a frame without candidate drops the window", 5.0f, 60,
         {{1000, P{0, 0, 400}, NOT_STEADY},
          {1033, P{0, 0, 400}, NOT_STEADY},
          {1050, std::nullopt, NOT_STEADY},
          {1066, P{0, 0, 400}, NOT_STEADY},   // opens a new window
          {1100, P{0, 0, 400}, NOT_STEADY},
          {1126, P{0, 0, 400}, STEADY}}},
        {"hold time 0 is steady on the second frame", 5.0f, 0,
         {{1000, P{0, 0, 400}, NOT_STEADY}, {1001, P{1, 0, 400}, STEADY}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zarun::CentroidDistanceSteadyDetector detector(zarun::TRACKING, *cache);
        ParameterSet params = centroidParams(c.maxDistance, c.holdMs);
        ASSERT_EQ(detector.initImpl(params), RESULT_OK);
        // A freshly initialised detector starts NOT_STEADY.
        EXPECT_EQ(detector.m_state, NOT_STEADY);
        run(detector, c.steps);
    }
    // None of the cases logs anything.
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(SteadyTest, CentroidPositionIsTheRunningMeanOfTheWindow)
{
    zarun::CentroidDistanceSteadyDetector detector(zarun::TRACKING, *cache);
    // A distance limit of 10 keeps all three points in one window: (3, 6) is about 6.7 from (0,
    // 0), and (6, 0) is about 5.4 from the mean (1.5, 3).
    ParameterSet params = centroidParams(10.0f, 50);
    ASSERT_EQ(detector.initImpl(params), RESULT_OK);
    ListTrackerCandidates a = candidatesAt(0, 0, 400);
    ListTrackerCandidates b = candidatesAt(3, 6, 430);
    ListTrackerCandidates c = candidatesAt(6, 0, 370);
    ASSERT_EQ(detector.processImpl(frameAt(0), a, nullptr), RESULT_OK);
    ASSERT_EQ(detector.processImpl(frameAt(20), b, nullptr), RESULT_OK);
    // At t = 50 the window is exactly 50 ms old, so the hold completes on this frame.
    ASSERT_EQ(detector.processImpl(frameAt(50), c, nullptr), RESULT_OK);
    EXPECT_EQ(detector.m_state, STEADY);
    // The position is the mean of all three points: x = (0 + 3 + 6) / 3 = 3, y = (0 + 6 + 0) / 3 =
    // 2, z = (400 + 430 + 370) / 3 = 400. z is averaged even though it does not count toward the
    // distance.
    EXPECT_FLOAT_EQ(detector.m_position.x, 3.0f);
    EXPECT_FLOAT_EQ(detector.m_position.y, 2.0f);
    EXPECT_FLOAT_EQ(detector.m_position.z, 400.0f);

    // reset drops the window and clears both the state and the position.
    ASSERT_EQ(detector.reset(PhysicalROI()), RESULT_OK);
    EXPECT_EQ(detector.m_state, NOT_STEADY);
    EXPECT_EQ(detector.m_position.x, UNSET);
}

TEST_F(SteadyTest, CentroidKeysAreRequiredInOrder)
{
    struct Case {
        std::vector<std::string> omit;
        std::string message;
    };
    // With both keys missing, only the first is reported. Each case expects exactly one message,
    // so the detector checks the distance before the hold time and stops at the first one missing.
    const Case cases[] = {
        {{"max_distance_from_steady_position"}, "Parameter max_distance_from_steady_position not found!"},
        {{"min_time_detected_steady_position"}, "Parameter min_time_detected_steady_position not found!"},
        {{"min_time_detected_steady_position", "max_distance_from_steady_position"},
         "Parameter max_distance_from_steady_position not found!"},
    };
    for (const Case& c : cases) {
        sink.clear();
        ParameterSet params;
        if (std::find(c.omit.begin(), c.omit.end(), "max_distance_from_steady_position") == c.omit.end())
            params.set("max_distance_from_steady_position", 5.0f);
        if (std::find(c.omit.begin(), c.omit.end(), "min_time_detected_steady_position") == c.omit.end())
            params.set("min_time_detected_steady_position", 100);
        zarun::CentroidDistanceSteadyDetector detector(zarun::TRACKING, *cache);
        EXPECT_EQ(detector.initImpl(params), RESULT_BAD_PARAMETER) << c.message;
        EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
        EXPECT_EQ(sink.count(), 1u);
    }
    // Both keys are present but the hold time is written as a double, and init refuses the wrong
    // type.
    ParameterSet mistyped = centroidParams(5.0f, 100);
    mistyped.set("min_time_detected_steady_position", 100.0);
    zarun::CentroidDistanceSteadyDetector detector(zarun::TRACKING, *cache);
    EXPECT_EQ(detector.initImpl(mistyped), RESULT_BAD_PARAMETER);
}

TEST_F(SteadyTest, EmptyDetectorTogglesAndRefusesTheInvalidState)
{
    zarun::EmptySteadyDetector detector(zarun::TRACKING, *cache);
    // This detector needs no keys at all.
    ParameterSet none;
    ASSERT_EQ(detector.initImpl(none), RESULT_OK);
    ListTrackerCandidates empty;
    // It ignores candidates: the state flips on every frame, starting with STEADY on the first,
    // and the position is never set.
    run(detector, {{0, std::nullopt, STEADY}, {1, std::nullopt, NOT_STEADY}, {2, std::nullopt, STEADY}});
    EXPECT_EQ(detector.m_position.x, UNSET);
    // STEADY_INVALID as the incoming state makes processImpl fail and log a report.
    detector.m_state = zarun::STEADY_INVALID;
    EXPECT_EQ(detector.processImpl(frameAt(3), empty, nullptr), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("INVALID_STATE detected", 2));
}

TEST_F(SteadyTest, DirectorTakesTheFirstDetectorThatChangesState)
{
    // Only the second turns steady (hold 0 against 10 s): its position wins.
    zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
    // Two entries of the same type yield two detectors. The first needs 10 s within 1 mm; the
    // second holds at once within 50 mm.
    ParameterSet params = withEntries({nested("CENTROID_DISTANCE_STEADY_DETECTOR", centroidParams(1.0f, 10000)),
                                       nested("CENTROID_DISTANCE_STEADY_DETECTOR", centroidParams(50.0f, 0))});
    ASSERT_EQ(director.initImpl(params), RESULT_OK);
    ASSERT_EQ(director.detectors().size(), 2u);
    ListTrackerCandidates a = candidatesAt(10, 20, 400);
    ListTrackerCandidates b = candidatesAt(12, 20, 400);
    // On the first frame neither detector changes state, so the director reports NOT_STEADY.
    ASSERT_EQ(director.processImpl(frameAt(0), a, nullptr), RESULT_OK);
    EXPECT_EQ(director.m_state, NOT_STEADY);
    EXPECT_EQ(director.m_position.x, 10.0f) << "no change: the last detector's position";
    // At x = 12 the first detector is 2 from its window and restarts. The second completes its
    // zero hold, and its position, the mean of 10 and 12, becomes the director's 11.
    ASSERT_EQ(director.processImpl(frameAt(33), b, nullptr), RESULT_OK);
    EXPECT_EQ(director.m_state, STEADY);
    EXPECT_FLOAT_EQ(director.m_position.x, 11.0f);

    // Its own state goes down before every frame: the steady detector does
    // not report again until its hold is over.
    director.m_state = NOT_STEADY;
    // The second detector opened a new window after its hold, so this frame changes nothing and
    // the director stays NOT_STEADY.
    ASSERT_EQ(director.processImpl(frameAt(66), b, nullptr), RESULT_OK);
    EXPECT_EQ(director.m_state, NOT_STEADY);
    // The first detector never completed its 10 s hold and is still NOT_STEADY.
    EXPECT_EQ(director.detectors()[0]->m_state, NOT_STEADY);
}

TEST_F(SteadyTest, DirectorOverAnEmptyDetectorTogglesWithAnUnsetPosition)
{
    zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
    ParameterSet params = withEntries({nested("EMPTY_STEADY_DETECTOR")});
    ASSERT_EQ(director.initImpl(params), RESULT_OK);
    ListTrackerCandidates a = candidatesAt(10, 20, 400);
    // The empty detector's toggle passes straight through: STEADY on the first frame and
    // NOT_STEADY on the next. The candidate at x = 10 never reaches the position.
    ASSERT_EQ(director.processImpl(frameAt(0), a, nullptr), RESULT_OK);
    EXPECT_EQ(director.m_state, STEADY);
    EXPECT_EQ(director.m_position.x, UNSET);
    ASSERT_EQ(director.processImpl(frameAt(33), a, nullptr), RESULT_OK);
    EXPECT_EQ(director.m_state, NOT_STEADY);
}

TEST_F(SteadyTest, DirectorReportsOnlyTheLastDetectorsFailure)
{
    ListTrackerCandidates a = candidatesAt(10, 20, 400);
    {
        zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
        ParameterSet params = withEntries(
            {nested("EMPTY_STEADY_DETECTOR"), nested("CENTROID_DISTANCE_STEADY_DETECTOR", centroidParams(5.0f, 100))});
        ASSERT_EQ(director.initImpl(params), RESULT_OK);
        // With the empty detector first, the director returns the result of the centroid detector
        // that runs after it.
        director.m_state = zarun::STEADY_INVALID;
        EXPECT_EQ(director.processImpl(frameAt(0), a, nullptr), RESULT_OK)
            << "the first detector's failure is not looked at";
    }
    sink.clear();
    {
        zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
        ParameterSet params = withEntries(
            {nested("CENTROID_DISTANCE_STEADY_DETECTOR", centroidParams(5.0f, 100)), nested("EMPTY_STEADY_DETECTOR")});
        ASSERT_EQ(director.initImpl(params), RESULT_OK);
        director.m_state = zarun::STEADY_INVALID;
        // With the empty detector last, its failure becomes the director's result and is logged.
        EXPECT_EQ(director.processImpl(frameAt(0), a, nullptr), RESULT_FAILURE);
        EXPECT_TRUE(sink.contains("RESULT: -1"));
    }
}

TEST_F(SteadyTest, DirectorRefusesEntriesThatAreNoSteadyDetectors)
{
    // Each of these type names, placed after a valid entry, is refused; one bad entry fails the
    // whole init.
    const char* types[] = {"NOT_A_MODULE", "EMPTY_FLICK_DETECTOR", "HARLEM_TAP", "HOG_OPEN_HAND"};
    for (const char* type : types) {
        SCOPED_TRACE(type);
        zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
        ParameterSet params = withEntries({nested("EMPTY_STEADY_DETECTOR"), nested(type)});
        EXPECT_EQ(director.initImpl(params), RESULT_BAD_PARAMETER);
    }
    sink.clear();
    zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
    ParameterSet none;
    // A set with no nested entries at all is refused with its own report.
    EXPECT_EQ(director.initImpl(none), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("No module found!", 2));

    // A detector's init failure is passed on: its keys come from the entry
    // merged with the director's.
    ParameterSet inherits = withEntries({nested("CENTROID_DISTANCE_STEADY_DETECTOR")}, centroidParams(5.0f, 100));
    zarun::SteadyDetectorDirector ok(zarun::TRACKING, *cache);
    // The entry carries no keys of its own, so only the director-level pair lets the centroid
    // detector initialise.
    EXPECT_EQ(ok.initImpl(inherits), RESULT_OK);
    ParameterSet lacking = withEntries({nested("CENTROID_DISTANCE_STEADY_DETECTOR")});
    zarun::SteadyDetectorDirector failing(zarun::TRACKING, *cache);
    // Without director-level keys the same entry has nothing to read, and init fails.
    EXPECT_EQ(failing.initImpl(lacking), RESULT_BAD_PARAMETER);
}

TEST_F(SteadyTest, DirectorResetRestartsEveryDetector)
{
    zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
    // With a zero hold, the second frame would be STEADY if the window survived the reset.
    ParameterSet params = withEntries({nested("CENTROID_DISTANCE_STEADY_DETECTOR", centroidParams(5.0f, 0))});
    ASSERT_EQ(director.initImpl(params), RESULT_OK);
    ListTrackerCandidates a = candidatesAt(1, 2, 400);
    ASSERT_EQ(director.processImpl(frameAt(0), a, nullptr), RESULT_OK);
    ASSERT_EQ(director.reset(PhysicalROI()), RESULT_OK);
    EXPECT_EQ(director.m_position.x, UNSET);
    // reset reaches each detector: both its position and the director's are unset.
    EXPECT_EQ(director.detectors()[0]->m_position.x, UNSET);
    // The window was dropped: the next frame only opens a new one.
    ASSERT_EQ(director.processImpl(frameAt(33), a, nullptr), RESULT_OK);
    EXPECT_EQ(director.m_state, NOT_STEADY);
}
