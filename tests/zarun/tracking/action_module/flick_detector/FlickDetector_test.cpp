/*
 * Exercises the flick detectors by calling initImpl, processImpl and reset directly and reading
 * their m_state and m_position. TrackerBasedFlickDetector is run through scripted frames whose
 * expected states follow from the geometry and time limits set by flickParams. It is then checked
 * for missing, short or mistyped parameters and for recovery from INVALID_STATE.
 * EmptyFlickDetector is checked for its fixed state cycle, and FlickDetectorDirector for building
 * children from nested entries, pushing its state down to them and refusing entry types it does
 * not accept. Each test takes a fresh cache and a CapturingSink that collects the reports the code
 * under test emits.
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
#include "zarun/tracking/action_module/flick_detector/EmptyFlickDetector.h"
#include "zarun/tracking/action_module/flick_detector/FlickDetectorDirector.h"
#include "zarun/tracking/action_module/flick_detector/TrackerBasedFlickDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using test::frameAt;
using test::nested;
using test::withEntries;
using namespace zarun;

namespace {

// Coordinate the tests expect in m_position when no position is held: after a reset, and from the
// empty detector.
constexpr float UNSET = -32768.0f;

// The box: 20 north (A0), 30 to either side (A1, A2), 60 south (A3); the
// rest box 3 each way; the corridor opens at 10 sideways south of 15 and
// widens to the box's side at 40 south.
const std::vector<std::string> kKeys = {
    "min_distance_leaving_south", "max_distance_leaving", "max_distance_percentage_returning_south",
    "max_flick_length_total", "max_flick_length_returning", "first_movement_detection_distance_th",
    "max_movement_duration_th", "normalization_min_distance", "normalization_max_distance",
    "allowed_trapezoid_delta_x1", "allowed_trapezoid_delta_y1", "allowed_trapezoid_delta_y2",
    "min_ratio_y_x_movement"};

// Builds a complete flick parameter set. Every key named in omit is left out, so a test can make
// exactly one key, or a tail of kKeys, go missing.
ParameterSet flickParams(const std::vector<std::string>& omit = {})
{
    ParameterSet p;
    // Generic lambda, so one helper stores float, int and vector values, each under its own type.
    const auto put = [&](const std::string& key, const auto& value) {
        if (std::find(omit.begin(), omit.end(), key) == omit.end()) p.set(key, value);
    };
    put("min_distance_leaving_south", 10.0f);
    // One limit per direction, in the order the box comment gives them: north, the two sides,
    // south.
    put("max_distance_leaving", std::vector<float>{20.0f, 30.0f, 30.0f, 60.0f});
    put("max_distance_percentage_returning_south", 40.0f);
    // Stored as int; the same number stored as float is refused by initImpl.
    put("max_flick_length_total", 1000);
    // In the sideways-return case, returning begins at 1100 and the attempt is rejected at exactly
    // 1400, 300 ms later.
    put("max_flick_length_returning", 300);
    put("first_movement_detection_distance_th", std::vector<float>{3.0f, 3.0f, 3.0f, 3.0f});
    // At 1033 a 4 south step leaves the 3-wide rest box. The finger stays idle until 1533 and is
    // rejected at 1534, once more than 500 ms have passed. In the gap case, the frame at 1700
    // comes 667 ms after leaving began at 1033.
    put("max_movement_duration_th", 500);
    // The total time scales with depth. At z 300 the limit is 1000 ms and at 600 it is 2000 ms.
    // From 700 on the factor stays at 700 / 300, about 2333 ms, so a finger at 900 is still idle
    // at 2332 ms and rejected at 2334 ms.
    put("normalization_min_distance", 300.0f);
    put("normalization_max_distance", 700.0f);
    put("allowed_trapezoid_delta_x1", 10.0f);
    // Worked slant: at 20 south the corridor's half width is 10 + (20 - 15) * (30 - 10) / (40 -
    // 15) = 14, so dx 15 is outside. At 22 south it is 15.6, so dx 15 is inside.
    put("allowed_trapezoid_delta_y1", 15.0f);
    put("allowed_trapezoid_delta_y2", 40.0f);
    put("min_ratio_y_x_movement", 1.5f);
    return p;
}

// A frame of a scripted attempt: time, the displacement from the start
// (dx = start.x - x, dy = start.y - y; positive dy is south) at depth z, or
// no candidate; and the state expected after it.
struct Step {
    // Timestamp in milliseconds handed to frameAt; the time limits in flickParams are measured as
    // differences of these values.
    uint64_t t;
    std::optional<std::array<float, 3>> d;  // dx, dy, z
    FLICK_STATE state;
};

// Start position that every Step's displacement is measured from.
constexpr float X0 = 40.0f, Y0 = 25.0f;

// Converts a displacement back to an absolute candidate: x = X0 - dx and y = Y0 - dy, so dy 5
// gives y 20.
ListTrackerCandidates at(const std::array<float, 3>& d) { return test::candidatesAt(X0 - d[0], Y0 - d[1], d[2]); }

using D = std::array<float, 3>;

} // namespace

// Each case gets a fresh detector and parameter set, so no state carries between attempts. Every
// step must return RESULT_OK whatever the resulting state, and no case may produce a report.
TEST(TrackerBasedFlick, ScriptedAttempts)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // First case traced: dy 5 is out of the rest box but short of min_distance_leaving_south, so
    // it stays idle. At 12 it passes 10 and leaves. 20 is the peak, so 40 % of it is 8, and 8
    // south completes the flick.
    const std::vector<Case> cases = {
        {"out past the leaving distance, a peak, back within the percentage",
         {{1000, D{0, 0, 300}, FLICK_IDLE},
          {1033, D{0, 5, 300}, FLICK_IDLE},
          {1066, D{0, 12, 300}, FLICK_LEAVING},
          {1100, D{1, 20, 300}, FLICK_LEAVING},
          {1133, D{1, 15, 300}, FLICK_RETURNING},
          {1166, D{0, 9, 300}, FLICK_RETURNING},   // 9 > 40 % of 20
          {1200, D{0, 8, 300}, FLICK_DETECTED},
          // The next frame starts a new attempt where the finger is.
          {1233, D{0, 8, 300}, FLICK_IDLE}}},
        {"a frame without candidate changes nothing",
         {{1000, D{0, 0, 300}, FLICK_IDLE},
          {1033, D{0, 12, 300}, FLICK_LEAVING},
          {1066, std::nullopt, FLICK_LEAVING},
          {1100, D{0, 20, 300}, FLICK_LEAVING},
          {1133, std::nullopt, FLICK_LEAVING},
          {1166, D{0, 4, 300}, FLICK_RETURNING},
          {1200, std::nullopt, FLICK_RETURNING},
          {1233, D{0, 4, 300}, FLICK_DETECTED}}},
        {"the south edge of the box is outside", {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{0, 60, 300}, FLICK_REJECTED}}},
        {"just inside the south edge", {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{0, 59.5f, 300}, FLICK_LEAVING}}},
        {"the west edge of the box is outside (corridor open there)",
         {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{-30, 50, 300}, FLICK_REJECTED}}},
        {"just inside the west edge", {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{-29.5f, 50, 300}, FLICK_LEAVING}}},
        {"the north edge of the box is outside", {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{0, -20, 300}, FLICK_REJECTED}}},
        {"sideways north of the corridor's start", {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{10, 15, 300}, FLICK_REJECTED}}},
        {"outside the slanted corridor edge", {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{15, 20, 300}, FLICK_REJECTED}}},
        {"inside the slanted corridor edge", {{1000, D{0, 0, 300}, FLICK_IDLE}, {1033, D{15, 22, 300}, FLICK_LEAVING}}},
        {"a resting finger runs into the total time",
         {{1000, D{0, 0, 300}, FLICK_IDLE}, {1999, D{0, 1, 300}, FLICK_IDLE}, {2000, D{0, 1, 300}, FLICK_REJECTED}}},
        {"at twice the minimum depth it gets twice the time",
         {{1000, D{0, 0, 600}, FLICK_IDLE}, {2999, D{0, 1, 600}, FLICK_IDLE}, {3000, D{0, 1, 600}, FLICK_REJECTED}}},
        {"beyond the maximum depth the scale stays at its limit",
         {{1000, D{0, 0, 900}, FLICK_IDLE}, {3332, D{0, 1, 900}, FLICK_IDLE}, {3334, D{0, 1, 900}, FLICK_REJECTED}}},
        {"a sideways return runs into the returning time",
         {{1000, D{0, 0, 300}, FLICK_IDLE},
          {1033, D{0, 12, 300}, FLICK_LEAVING},
          {1066, D{25, 35, 300}, FLICK_LEAVING},
          {1100, D{0, 20, 300}, FLICK_RETURNING},
          {1133, D{0, 5, 300}, FLICK_RETURNING},   // 35 / 25 < 1.5
          {1399, D{0, 5, 300}, FLICK_RETURNING},
          {1400, D{0, 5, 300}, FLICK_REJECTED}}},
        {"moving too long after leaving the rest box",
         {{1000, D{0, 0, 300}, FLICK_IDLE},
          {1033, D{0, 4, 300}, FLICK_IDLE},
          {1533, D{0, 4, 300}, FLICK_IDLE},
          {1534, D{0, 4, 300}, FLICK_REJECTED}}},
        {"a long gap without candidates counts on the next frame",
         {{1000, D{0, 0, 300}, FLICK_IDLE},
          {1033, D{0, 12, 300}, FLICK_LEAVING},
          {1600, std::nullopt, FLICK_LEAVING},
          {1700, D{0, 20, 300}, FLICK_REJECTED}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackerBasedFlickDetector detector(TRACKING, *cache);
        ParameterSet params = flickParams();
        ASSERT_EQ(detector.initImpl(params), RESULT_OK);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const Step& s = c.steps[i];
            // An empty list is a frame without a candidate.
            ListTrackerCandidates list = s.d ? at(*s.d) : ListTrackerCandidates();
            ASSERT_EQ(detector.processImpl(frameAt(s.t), list, nullptr), RESULT_OK);
            // The internal state is read directly and compared after every frame, not only at the
            // end.
            EXPECT_EQ(detector.m_state, s.state);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TrackerBasedFlick, KeysAreRequiredInOrderAndRefusedWhenUnusable)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    for (size_t k = 0; k < kKeys.size(); ++k) {
        SCOPED_TRACE(kKeys[k]);
        sink.clear();
        // Every later key missing too: the first missing one is named.
        std::vector<std::string> omit(kKeys.begin() + static_cast<long>(k), kKeys.end());
        // Two runs per key: only that key missing, and that key with all later ones missing. Both
        // must name key k in a single report, which pins initImpl to checking keys in kKeys order
        // and stopping at the first missing one.
        for (const auto& only : {std::vector<std::string>{kKeys[k]}, omit}) {
            sink.clear();
            TrackerBasedFlickDetector detector(TRACKING, *cache);
            ParameterSet params = flickParams(only);
            EXPECT_EQ(detector.initImpl(params), RESULT_BAD_PARAMETER);
            EXPECT_TRUE(sink.has("Parameter " + kKeys[k] + " not found!", 2));
            EXPECT_EQ(sink.count(), 1u);
        }
    }

    struct Bad {
        const char* key;
        std::function<void(ParameterSet&)> spoil;
    };
    // Each spoiled value keeps its key present but unusable: a three-value leaving list, an empty
    // threshold list, a zero or negative normalisation minimum, and an integer limit stored as
    // float. Each must be refused with one report naming its key.
    const Bad bad[] = {
        {"max_distance_leaving", [](ParameterSet& p) { p.set("max_distance_leaving", std::vector<float>{20, 30, 30}); }},
        {"first_movement_detection_distance_th",
         [](ParameterSet& p) { p.set("first_movement_detection_distance_th", std::vector<float>{}); }},
        {"normalization_min_distance", [](ParameterSet& p) { p.set("normalization_min_distance", 0.0f); }},
        {"normalization_min_distance", [](ParameterSet& p) { p.set("normalization_min_distance", -300.0f); }},
        {"max_flick_length_total", [](ParameterSet& p) { p.set("max_flick_length_total", 1000.0f); }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.key);
        sink.clear();
        TrackerBasedFlickDetector detector(TRACKING, *cache);
        ParameterSet params = flickParams();
        b.spoil(params);
        EXPECT_EQ(detector.initImpl(params), RESULT_BAD_PARAMETER);
        ASSERT_EQ(sink.count(), 1u);
        EXPECT_NE(sink.reports()[0].message.find(b.key), std::string::npos) << sink.reports()[0].message;
    }
}

TEST(TrackerBasedFlick, InvalidStateFailsSilentlyAndResetRestarts)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    TrackerBasedFlickDetector detector(TRACKING, *cache);
    ParameterSet params = flickParams();
    ASSERT_EQ(detector.initImpl(params), RESULT_OK);
    ListTrackerCandidates start = at(D{0, 0, 300});
    ASSERT_EQ(detector.processImpl(frameAt(1000), start, nullptr), RESULT_OK);
    // Forced into INVALID_STATE: processImpl must fail without any report and leave the state as
    // it is.
    detector.m_state = INVALID_STATE;
    ListTrackerCandidates moved = at(D{0, 5, 300});
    EXPECT_EQ(detector.processImpl(frameAt(1033), moved, nullptr), RESULT_FAILURE);
    EXPECT_EQ(detector.m_state, INVALID_STATE);
    EXPECT_EQ(sink.count(), 0u);

    // reset with an empty PhysicalROI returns to idle and clears the start position to UNSET.
    ASSERT_EQ(detector.reset(PhysicalROI()), RESULT_OK);
    EXPECT_EQ(detector.m_state, FLICK_IDLE);
    EXPECT_EQ(detector.m_position.x, UNSET);
    // A new attempt starts at the next candidate.
    ASSERT_EQ(detector.processImpl(frameAt(2000), moved, nullptr), RESULT_OK);
    // The first candidate after the reset becomes the new start, so the stored y is that
    // candidate's Y0 - 5 = 20.
    EXPECT_EQ(detector.m_position.y, Y0 - 5);
}

// The empty detector ignores candidates. Given an empty list, it moves idle to leaving, leaving to
// detected, and detected or rejected back to idle, while returning stays as it is.
TEST(EmptyFlick, StepsThroughItsCycle)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    EmptyFlickDetector detector(TRACKING, *cache);
    ParameterSet none;
    ASSERT_EQ(detector.initImpl(none), RESULT_OK);
    const std::pair<FLICK_STATE, FLICK_STATE> steps[] = {
        {FLICK_IDLE, FLICK_LEAVING},       {FLICK_LEAVING, FLICK_DETECTED}, {FLICK_DETECTED, FLICK_IDLE},
        {FLICK_REJECTED, FLICK_IDLE},      {FLICK_RETURNING, FLICK_RETURNING},
    };
    ListTrackerCandidates empty;
    for (const auto& [from, to] : steps) {
        detector.m_state = from;
        EXPECT_EQ(detector.processImpl(frameAt(0), empty, nullptr), RESULT_OK);
        EXPECT_EQ(detector.m_state, to) << from;
    }
    detector.m_state = INVALID_STATE;
    // Unlike the tracker-based detector, INVALID_STATE here both fails and emits a report.
    EXPECT_EQ(detector.processImpl(frameAt(0), empty, nullptr), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("INVALID_STATE detected", 2));
}

TEST(FlickDirector, PushesItsStateAndTakesTheFirstChild)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    FlickDetectorDirector director(TRACKING, *cache);
    // The tracker-based child stays idle on a still finger; the empty one
    // moves on, so the director follows the second.
    ParameterSet params = withEntries({nested("TRACKER_BASED_FLICK_DETECTOR"), nested("EMPTY_FLICK_DETECTOR")},
                                      flickParams());
    ASSERT_EQ(director.initImpl(params), RESULT_OK);
    ASSERT_EQ(director.detectors().size(), 2u);
    ListTrackerCandidates still = at(D{0, 0, 300});
    ASSERT_EQ(director.processImpl(frameAt(1000), still, nullptr), RESULT_OK);
    // The director's state and position are the empty child's, while the tracker-based child stays
    // idle.
    EXPECT_EQ(director.m_state, FLICK_LEAVING);
    EXPECT_EQ(director.m_position.x, UNSET) << "the empty child's position";
    EXPECT_EQ(director.detectors()[0]->m_state, FLICK_IDLE);

    // Its state goes to both before the next frame.
    ASSERT_EQ(director.processImpl(frameAt(1033), still, nullptr), RESULT_OK);
    EXPECT_EQ(director.detectors()[0]->m_state, FLICK_LEAVING) << "pushed down, unchanged by a still finger";
    EXPECT_EQ(director.m_state, FLICK_DETECTED);

    // reset brings the director and each of its children back to idle.
    ASSERT_EQ(director.reset(PhysicalROI()), RESULT_OK);
    EXPECT_EQ(director.m_state, FLICK_IDLE);
    EXPECT_EQ(director.detectors()[1]->m_state, FLICK_IDLE);
}

TEST(FlickDirector, RefusesUnknownOrForeignEntries)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    // Unknown names, other modules' types and the optical-flow flick type are all refused, even
    // when placed behind a valid EMPTY_FLICK_DETECTOR entry.
    for (const char* type : {"NOT_A_MODULE", "EMPTY_STEADY_DETECTOR", "HARLEM_TAP", "HOG_OPEN_HAND",
                             "OPTICAL_FLOW_BASED_FLICK_DETECTOR"}) {
        SCOPED_TRACE(type);
        FlickDetectorDirector director(TRACKING, *cache);
        ParameterSet params = withEntries({nested("EMPTY_FLICK_DETECTOR"), nested(type)});
        EXPECT_EQ(director.initImpl(params), RESULT_BAD_PARAMETER);
    }
    FlickDetectorDirector unimplemented(TRACKING, *cache);
    // APPEARANCE_BASED_FLICK_DETECTOR as the only entry is refused as well.
    ParameterSet params = withEntries({nested("APPEARANCE_BASED_FLICK_DETECTOR")});
    EXPECT_EQ(unimplemented.initImpl(params), RESULT_BAD_PARAMETER);

    sink.clear();
    // A set with no entry at all is refused with the "No module found!" report.
    FlickDetectorDirector none(TRACKING, *cache);
    ParameterSet empty;
    EXPECT_EQ(none.initImpl(empty), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("No module found!", 2));
}
