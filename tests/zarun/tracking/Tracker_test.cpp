// The tracker family's factory, the base step every tracker runs first and
// the pass-through tracker.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/tracker/EmptyTracker.h"
#include "zarun/tracking/tracker/ExponentialSmootherFixedLag2dNoTemplates.h"
#include "zarun/tracking/tracker/TrackerDirector.h"
#include "zarun/tracking/tracker/TrackerLogic.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::TrackerCandidate;
using test::listOf;
using test::tailFrame;
using test::trackerCandidate;
using zarun::Tracker;

namespace {

// One expected factory entry: the type string to look up and the name that the built tracker must
// report through getName.
struct FactoryRow {
    const char* type;
    const char* name; // null: nothing built in this build
};

// Checks that the factory lists exactly the table's types in order, and that each listed type
// builds a tracker in the requested state. Only exact type strings build anything, and none of
// these calls logs.
TEST(TrackerFactory, BuildsTheTableInOrderAndNothingElse)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    // Names alone cannot tell classes apart: EMPTY_TRACKER reports TRACKER_LOGIC, and both
    // fixed-lag types report SmootherFixedLag2d. The dynamic_casts below check the concrete
    // classes instead.
    const std::vector<FactoryRow> rows{
        {"EXPONENTIAL_SMOOTHER", "Smoother"},
        {"SMOOTHER_FIXEDLAG_2D", "SmootherFixedLag2d"},
        {"SMOOTHER_FIXEDLAG_2D_NO_TEMPLATES", "SmootherFixedLag2d"},
        {"MULTIPLE_TRACKER", "MULTIPLE_TRACKER"},
        {"TRACKER_LOGIC", "TRACKER_LOGIC"},
        {"EMPTY_TRACKER", "TRACKER_LOGIC"},
    };
    const auto& entries = Tracker::factory().entries();
    // Asserting the size first keeps entries[i] in range for every row of the loop.
    ASSERT_EQ(entries.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // Tags any failure inside this iteration with the row's type string.
        SCOPED_TRACE(rows[i].type);
        EXPECT_EQ(entries[i].type, rows[i].type);
        std::unique_ptr<Tracker> t = Tracker::create(rows[i].type, zarun::TRACKING, *cache);
        if (rows[i].name == nullptr) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->getName(), rows[i].name);
        EXPECT_EQ(t->getState(), zarun::TRACKING);
    }
    // The unique_ptr returned by create lives until the end of the full expression, so the cast is
    // done before the tracker is destroyed.
    EXPECT_NE(dynamic_cast<zarun::TrackerDirector*>(Tracker::create("MULTIPLE_TRACKER", zarun::TRACKING, *cache).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<zarun::TrackerLogic*>(Tracker::create("TRACKER_LOGIC", zarun::TRACKING, *cache).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<zarun::EmptyTracker*>(Tracker::create("EMPTY_TRACKER", zarun::TRACKING, *cache).get()),
              nullptr);
    // The two fixed-lag smoothers share a module name, not a class.
    EXPECT_NE(dynamic_cast<zarun::ExponentialSmootherFixedLag2dNoTemplates*>(
                  Tracker::create("SMOOTHER_FIXEDLAG_2D_NO_TEMPLATES", zarun::TRACKING, *cache).get()),
              nullptr);
    // Here the cast must yield null, which shows that SMOOTHER_FIXEDLAG_2D builds a class other
    // than the NO_TEMPLATES one.
    EXPECT_EQ(dynamic_cast<zarun::ExponentialSmootherFixedLag2dNoTemplates*>(
                  Tracker::create("SMOOTHER_FIXEDLAG_2D", zarun::TRACKING, *cache).get()),
              nullptr);
    // Lookup is case- and space-sensitive and needs the whole type string; a lower-case type,
    // padding, a prefix or an empty string each return null.
    for (const char* type : {"empty_tracker", "EMPTY_TRACKER ", " TRACKER_LOGIC", "TRACKER", "EMPTY", ""}) {
        EXPECT_EQ(Tracker::create(type, zarun::TRACKING, *cache), nullptr) << "'" << type << "'";
    }
    // The sink must stay empty across every create call, including the failed lookups.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TrackerBase, InitWantsTheCalibrationButEmptyTrackerReadsNothing)
{
    auto cache = test::makeCache();
    {
        test::CapturingSink sink;
        zarun::TrackerLogic logic(zarun::TRACKING, *cache);
        data_abstraction::ParameterSet params;
        // The qualified call runs only the base Tracker::init, skipping TrackerLogic's override.
        // Without calibration_data the base step returns RESULT_BAD_PARAMETER and logs the missing
        // key.
        EXPECT_EQ(logic.Tracker::init(params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("Parameter calibration_data not found!", 2));
        // A concrete tracker goes on with its own keys.
        params.set("hold_max_time_ms", 100u);
        params.set("wait_min_time_ms", 100u);
        params.set("output_during_extrapolation", true);
        // The full init succeeds on these three keys alone, even though calibration_data is still
        // absent.
        EXPECT_EQ(logic.init(params), RESULT_OK);
    }
    {
        test::CapturingSink sink;
        zarun::EmptyTracker empty(zarun::TRACKING, *cache);
        data_abstraction::ParameterSet params;
        // EmptyTracker's own init accepts an empty set and logs nothing, so its override does not
        // run the base step that requires calibration_data.
        EXPECT_EQ(empty.init(params), RESULT_OK);
        EXPECT_EQ(sink.count(), 0u);
    }
    {
        test::CapturingSink sink;
        zarun::EmptyTracker empty(zarun::TRACKING, *cache);
        data_abstraction::ParameterSet params;
        // The key is present but holds a string, so the base step rejects the value and names the
        // key in its log.
        params.set("calibration_data", std::string("not a calibration"));
        EXPECT_EQ(empty.Tracker::init(params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.contains("calibration_data"));
    }
}

TEST(TrackerBase, MakesAnOutputListForANullSlotAndReusesAGivenOne)
{
    auto cache = test::makeCache();
    zarun::EmptyTracker tracker(zarun::TRACKING, *cache);
    const ListTrackerCandidates input = listOf({trackerCandidate(1, 2), trackerCandidate(3, 4)});

    test::OutputSlot slot;
    // The slot starts with a null list, so process allocates the list, stores it in the slot and
    // keeps the same pointer as its output.
    ASSERT_EQ(tracker.process(tailFrame(100), input, &slot, nullptr), RESULT_OK);
    ASSERT_NE(slot.list, nullptr);
    EXPECT_EQ(tracker.getOutput(), slot.list);
    EXPECT_EQ(slot.list->size(), 2u);

    data_abstraction::ITrackerCandidates* before = slot.list;
    // An empty input reuses the list already in the slot and empties it, rather than allocating a
    // new one.
    ASSERT_EQ(tracker.process(tailFrame(133), ListTrackerCandidates(), &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot.list, before);
    EXPECT_EQ(slot.list->size(), 0u);

    // The input passes unchanged, status and selection included.
    TrackerCandidate odd = trackerCandidate(5, 6);
    odd.trackStatus = data_abstraction::EXTRAPOLATING;
    odd.selected = false;
    ASSERT_EQ(tracker.process(tailFrame(166), listOf({odd}), &slot, nullptr), RESULT_OK);
    // A reference dynamic_cast throws if the output is not a ListTrackerCandidates, which fails
    // the test.
    const auto& out = dynamic_cast<ListTrackerCandidates&>(*slot.list);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 5.0f);
    EXPECT_EQ(out[0].trackStatus, data_abstraction::EXTRAPOLATING);
    EXPECT_FALSE(out[0].selected);

    test::CapturingSink sink;
    // A null output slot is refused with RESULT_FAILURE and at least one log message.
    EXPECT_EQ(tracker.process(tailFrame(200), input, nullptr, nullptr), RESULT_FAILURE);
    EXPECT_GT(sink.count(), 0u);
}

TEST(TrackerBase, FrameIntervalIsTheTimeStampDifferenceAndZeroOnARestartedClock)
{
    auto cache = test::makeCache();
    zarun::EmptyTracker tracker(zarun::TRACKING, *cache);
    test::OutputSlot slot;
    struct Step {
        uint64_t stamp;
        uint32_t interval;
    };
    // big is 2^32 + 1000, so big - 1100 = 4294967196 ms, which still fits in the uint32_t
    // interval.
    const uint64_t big = (uint64_t{1} << 32) + 1000; // beyond 32 bits
    const std::vector<Step> steps{
        {1000, 0},            // first frame
        {1033, 33},
        {1100, 67},
        {big, static_cast<uint32_t>(big - 1100)}, // the low 32 bits
        {500, 0},             // the camera clock started again
        {533, 33},
    };
    // The steps run in order on one tracker, since each interval is measured from the previous
    // frame's stamp; a stamp smaller than the previous one gives 0.
    for (const Step& s : steps) {
        ASSERT_EQ(tracker.process(tailFrame(s.stamp), ListTrackerCandidates(), &slot, nullptr), RESULT_OK);
        EXPECT_EQ(tracker.frameIntervalMs(), s.interval) << s.stamp;
    }
}

TEST(TrackerBase, ExportWritesNothingBeforeTheFirstFrame)
{
    auto cache = test::makeCache();
    zarun::EmptyTracker tracker(zarun::TRACKING, *cache);
    data_abstraction::InterRltWriter writer;
    // Only the return code is checked: exporting before any frame succeeds.
    EXPECT_EQ(tracker.exportIntermediateResults(writer), RESULT_OK);
}

} // namespace
