// The tracker director: building the chain from the sub-module entries and
// running it frame by frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/tracker/EmptyTracker.h"
#include "zarun/tracking/tracker/TrackerDirector.h"
#include "zarun/tracking/tracker/TrackerLogic.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::moduleOf;
using test::tailFrame;
using test::trackerCandidate;

namespace {

// The three keys a TRACKER_LOGIC sub-tracker needs; given none of them, its init reports
// hold_max_time_ms.
ParameterSet logicKeys(unsigned hold, unsigned wait, bool output)
{
    ParameterSet p;
    p.set("hold_max_time_ms", hold);
    p.set("wait_min_time_ms", wait);
    p.set("output_during_extrapolation", output);
    return p;
}

// Takes the set by value and returns that copy with the calibration added, leaving the caller's
// set untouched.
ParameterSet withCalibration(ParameterSet p)
{
    p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
    return p;
}

// A director whose sub-trackers a test may swap after init.
class Director : public zarun::TrackerDirector {
public:
    using TrackerDirector::TrackerDirector;
    // m_trackers.at throws std::out_of_range for an index past the chain, so only slots that init
    // built can be replaced.
    void replace(size_t index, std::unique_ptr<zarun::Tracker> tracker) { m_trackers.at(index) = std::move(tracker); }
};

// A sub-tracker whose frames fail with a code of its own after making its list.
class FailingTracker : public zarun::EmptyTracker {
public:
    using EmptyTracker::EmptyTracker;
    // Lets the empty tracker fill the output first, then returns -7, a code distinct from every
    // RESULT used in these tests.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ITrackerCandidates** output, ParameterSet* intermediates) override
    {
        EmptyTracker::process(frame, candidates, output, intermediates);
        return static_cast<RESULT>(-7);
    }
};

TEST(TrackerDirector, InitFailures)
{
    auto cache = test::makeCache();
    struct Case {
        const char* name;
        ParameterSet params;
        const char* report; // null: none expected
    };
    // Entry 1 is valid, but entry 2 names a type with a trailing space, so creating the second
    // sub-tracker fails.
    ParameterSet unknown = withCalibration({});
    unknown.set("additional_module_1", moduleOf("EMPTY_TRACKER"));
    unknown.set("additional_module_2", moduleOf("SMOOTHER_FIXEDLAG_2D ")); // no such type
    ParameterSet failingInit = withCalibration({});
    failingInit.set("additional_module_1", moduleOf("TRACKER_LOGIC")); // lacks its keys
    ParameterSet onlySecond = withCalibration({});
    onlySecond.set("additional_module_2", moduleOf("EMPTY_TRACKER"));
    // Every case fails init with RESULT_BAD_PARAMETER. Lookup starts at additional_module_1, so an
    // entry 2 alone counts as no entry.
    std::vector<Case> cases{
        {"no entry", withCalibration({}), "No module found!"},
        {"entry 2 without 1", onlySecond, "No module found!"},
        {"unknown type", unknown, "Failed to create module!"},
        {"sub-tracker init fails", failingInit, "Parameter hold_max_time_ms not found!"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingSink sink;
        zarun::TrackerDirector director(zarun::TRACKING, *cache);
        // A new director per case, all on one cache; only the sink's report tells the cases apart.
        EXPECT_EQ(director.init(c.params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(c.report, 2));
    }
}

TEST(TrackerDirector, ChainsTheNumberedEntriesUntilTheFirstGap)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    // The director's own keys serve the logic: a hold of 100 ms, no wait, and output during
    // extrapolation.
    ParameterSet params = withCalibration(logicKeys(100, 0, true));
    params.set("additional_module_1", moduleOf("TRACKER_LOGIC"));
    // Entry 3 follows a gap at 2, so it is never built and the chain holds one sub-tracker.
    params.set("additional_module_3", moduleOf("EMPTY_TRACKER"));
    zarun::TrackerDirector director(zarun::TRACKING, *cache);
    ASSERT_EQ(director.init(params), RESULT_OK);
    ASSERT_EQ(director.moduleCount(), 1);
    auto* logic = dynamic_cast<zarun::TrackerLogic*>(director.subTracker(0));
    ASSERT_NE(logic, nullptr);

    // With one sub-tracker the director outputs what it outputs.
    test::OutputSlot slot;
    const ListTrackerCandidates input = test::listOf({trackerCandidate(1, 2), trackerCandidate(3, 4)});
    ASSERT_EQ(director.process(tailFrame(100), input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot.list->size(), 0u); // TRACK_INITIATED
    // The second frame, 33 ms later, outputs one candidate, the first of the two inputs (x = 1).
    ASSERT_EQ(director.process(tailFrame(133), input, &slot, nullptr), RESULT_OK);
    ASSERT_EQ(slot.list->size(), 1u);
    EXPECT_EQ(dynamic_cast<ListTrackerCandidates&>(*slot.list)[0].x, 1.0f);
    // The director's output and the logic's own output agree in size.
    EXPECT_EQ(logic->getOutput()->size(), 1u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TrackerDirector, SubTrackersInheritTheDirectorsKeysButKeepTheirOwn)
{
    auto cache = test::makeCache();
    // The director's hold of 1000 ms fills the gap of the first logic; the
    // second one keeps its own 10 ms.
    ParameterSet own = logicKeys(10, 0, true);
    // The first logic is given only wait_min_time_ms; hold and output come from the director.
    ParameterSet partial;
    partial.set("wait_min_time_ms", 0u);
    ParameterSet params = withCalibration({});
    params.set("hold_max_time_ms", 1000u);
    params.set("output_during_extrapolation", true);
    params.set("additional_module_1", moduleOf("TRACKER_LOGIC", partial));
    params.set("additional_module_2", moduleOf("TRACKER_LOGIC", own));
    zarun::TrackerDirector director(zarun::TRACKING, *cache);
    ASSERT_EQ(director.init(params), RESULT_OK);
    ASSERT_EQ(director.moduleCount(), 2);
    const ParameterSet& first = director.moduleParams()[0].params;
    const ParameterSet& second = director.moduleParams()[1].params;
    // calibration_data reaches each sub-tracker's parameters, but the director's module entries do
    // not.
    EXPECT_TRUE(first.isDefined("calibration_data"));
    EXPECT_TRUE(second.isDefined("calibration_data"));
    unsigned hold = 0;
    first["hold_max_time_ms"] >> hold;
    EXPECT_EQ(hold, 1000u);
    second["hold_max_time_ms"] >> hold;
    EXPECT_EQ(hold, 10u);
    EXPECT_FALSE(first.isDefined("additional_module_1"));

    // Frames: found, found (both ON), then lost for 20 ms: the first holds
    // (EXTRAPOLATING), the second, fed the first's held candidate, stays on.
    // A sub-tracker's empty output gives every later one an empty input.
    test::OutputSlot slot;
    const auto input = test::listOf({trackerCandidate(1, 2)});
    ASSERT_EQ(director.process(tailFrame(100), input, &slot, nullptr), RESULT_OK);
    ASSERT_EQ(director.process(tailFrame(110), input, &slot, nullptr), RESULT_OK);
    ASSERT_EQ(director.process(tailFrame(120), input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot.list->size(), 1u);
    // An empty list 20 ms after the last found frame: within the first logic's 1000 ms hold, past
    // the second's 10 ms.
    ASSERT_EQ(director.process(tailFrame(140), ListTrackerCandidates(), &slot, nullptr), RESULT_OK);
    auto* a = dynamic_cast<zarun::TrackerLogic*>(director.subTracker(0));
    auto* b = dynamic_cast<zarun::TrackerLogic*>(director.subTracker(1));
    EXPECT_EQ(a->state(), data_abstraction::EXTRAPOLATING);
    EXPECT_EQ(b->state(), data_abstraction::ON_TRACKING);
    ASSERT_EQ(slot.list->size(), 1u);
    // The held candidate keeps x = 1 through both sub-trackers.
    EXPECT_EQ(dynamic_cast<ListTrackerCandidates&>(*slot.list)[0].x, 1.0f);

    // The director's reset reaches every sub-tracker.
    ASSERT_EQ(director.reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(a->state(), data_abstraction::NOT_TRACKING);
    EXPECT_EQ(b->state(), data_abstraction::NOT_TRACKING);
}

TEST(TrackerDirector, ADirectorWithoutEntriesInsideADirectorDoesNotRebuildItsParent)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    ParameterSet params = withCalibration({});
    // A nested MULTIPLE_TRACKER with no entries fails even though its parent has one, since
    // entries are not passed down.
    params.set("additional_module_1", moduleOf("MULTIPLE_TRACKER"));
    zarun::TrackerDirector director(zarun::TRACKING, *cache);
    EXPECT_EQ(director.init(params), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("No module found!", 2));

    // Nested with entries of its own, it chains as any tracker.
    ParameterSet inner = withCalibration({});
    inner.set("additional_module_1", moduleOf("EMPTY_TRACKER"));
    ParameterSet outer = withCalibration({});
    // The inner director builds an empty tracker from its own entry, and the outer chain goes on
    // to entry 2.
    outer.set("additional_module_1", moduleOf("MULTIPLE_TRACKER", inner));
    outer.set("additional_module_2", moduleOf("EMPTY_TRACKER"));
    zarun::TrackerDirector nested(zarun::TRACKING, *cache);
    ASSERT_EQ(nested.init(outer), RESULT_OK);
    test::OutputSlot slot;
    ASSERT_EQ(nested.process(tailFrame(5), test::listOf({trackerCandidate(7, 8)}), &slot, nullptr), RESULT_OK);
    // The one candidate passes through both empty trackers.
    EXPECT_EQ(slot.list->size(), 1u);
}

TEST(TrackerDirector, AFailingSubTrackerEndsTheFrameWithItsResult)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    ParameterSet params = withCalibration({});
    params.set("additional_module_1", moduleOf("EMPTY_TRACKER"));
    params.set("additional_module_2", moduleOf("EMPTY_TRACKER"));
    Director director(zarun::TRACKING, *cache);
    ASSERT_EQ(director.init(params), RESULT_OK);
    // Swapped in after init, so the failing tracker sits first in the chain without being built by
    // the director.
    director.replace(0, std::make_unique<FailingTracker>(zarun::TRACKING, *cache));
    test::OutputSlot slot;
    // The director returns the sub-tracker's -7 unchanged.
    EXPECT_EQ(director.process(tailFrame(5), test::listOf({trackerCandidate(7, 8)}), &slot, nullptr),
              static_cast<RESULT>(-7));
    // The output still points at a list, and that list is empty; nothing is reported.
    ASSERT_NE(slot.list, nullptr);
    EXPECT_EQ(slot.list->size(), 0u);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
