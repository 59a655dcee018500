/*
 * Checks FeedbackCand, which keeps the last list of tracker candidates with the time it arrived
 * and counts it as stale once more than three frame periods have passed. The period comes from the
 * frame rate given to reset. Tests build a PhysicalROIHandler through HandlerFixture, which starts
 * in whole-frame state until enterWindow moves it to the window state. They pass that handler and
 * a PoseDatabase to reset, which projects the kept candidates for the handler and moves their
 * template references into the new database by pose. init clears the list but keeps the time and
 * period, and the context and tracked candidates go in and out as copies.
 */
#include "zarun/shared_modules/FeedbackCand.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/HandlerTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::DatabaseEntry;
using data_abstraction::DatabaseEntryReference;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::PhysicalROI;
using data_abstraction::TrackerCandidate;
using zarun::FeedbackCand;
using zarun::PhysicalROIHandler;

// Templates found by pose (rotation, scale); an unknown pose throws.
class PoseDatabase : public data_abstraction::Database {
public:
    // Entries are stored in the order given, so a pose's index is its position in the list; with
    // duplicate poses, find returns the first one.
    explicit PoseDatabase(const std::vector<std::pair<int, float>>& poses)
    {
        for (const auto& [rotation, scale] : poses) {
            DatabaseEntry e;
            e.rotation = rotation;
            e.scale = scale;
            m_entries.push_back(e);
        }
        // Reference i names entry i of this database and holds this object's address, so the
        // database must outlive every candidate that refers to it.
        for (size_t i = 0; i < m_entries.size(); ++i) {
            m_refs.emplace_back(i, this);
        }
    }
    // Both pose lookups go through find and throw std::out_of_range for an unlisted pose; the
    // index lookups throw from vector::at for an index at or past size().
    const DatabaseEntry& getEntry(int32_t rotation, float scale) const override { return m_entries.at(find(rotation, scale)); }
    const DatabaseEntry& getEntry(uint64_t index) const override { return m_entries.at(index); }
    // Loading entries is refused; the database holds only the poses given to the constructor.
    RESULT addEntry(const cv::FileNode&) override { return RESULT_NOT_IMPLEMENTED; }
    const DatabaseEntryReference& getReference(int32_t rotation, float scale) const override
    {
        return m_refs.at(find(rotation, scale));
    }
    const DatabaseEntryReference& getReference(uint64_t index) const override { return m_refs.at(index); }
    uint64_t size() const override { return m_entries.size(); }

private:
    // Rotation and scale must match exactly, float scale included: 1.2f matches only a 1.2f.
    size_t find(int32_t rotation, float scale) const
    {
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (m_entries[i].rotation == rotation && m_entries[i].scale == scale) {
                return i;
            }
        }
        throw std::out_of_range("no template for this pose");
    }

    std::vector<DatabaseEntry> m_entries;
    std::vector<DatabaseEntryReference> m_refs;
};

// Only the 3D position is set; every other field keeps its default, which the reset test relies on
// for a candidate without templates.
TrackerCandidate at(float x, float y, float z)
{
    TrackerCandidate c;
    c.x = x;
    c.y = y;
    c.z = z;
    return c;
}

// Adds in order, so list index i holds candidates[i], which the tests read back by position.
ListTrackerCandidates listOf(const std::vector<TrackerCandidate>& candidates)
{
    ListTrackerCandidates list;
    for (const TrackerCandidate& c : candidates) {
        list.add(c);
    }
    return list;
}

// Starts the handler in whole-frame state with an empty zone, the state that project3Dto2D is
// compared against.
struct HandlerFixture {
    TestCalibrations calib = makeTestCalibrations();
    PhysicalROIHandler handler;

    HandlerFixture()
    {
        EXPECT_EQ(handler.init(handlerParams(calib)), RESULT_OK);
        EXPECT_EQ(handler.update(PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    }
    // The window box spans x -60..60, y -50..50 and z 350..450, so the projection test's candidate
    // at (10, -5, 400) lies inside it.
    void enterWindow()
    {
        PhysicalROI zone;
        zone.box3D = box(-60.0f, 60.0f, -50.0f, 50.0f, 350.0f, 450.0f);
        ASSERT_EQ(handler.update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    }
};

// A frame rate of 30 gives a period of 1000/30 ms, 33.333332f in float, and three periods come to
// exactly 100.0f, so after an update at 1000 the list stays fresh up to and including 1100.
TEST(FeedbackCandStaleness, ThreePeriodsAfterTheLastUpdateAtMost)
{
    CapturingSink sink;
    HandlerFixture fixture;
    PoseDatabase templates({});
    FeedbackCand feedback;
    ASSERT_EQ(feedback.reset(fixture.handler, templates, 30), RESULT_OK);
    EXPECT_EQ(feedback.getFramePeriod(), 33.333332f);
    EXPECT_EQ(3.0f * feedback.getFramePeriod(), 100.0f);
    ASSERT_EQ(feedback.update(listOf({at(1, 2, 300)}), 1000u), RESULT_OK);

    struct Case {
        uint64_t frame;
        bool fresh;
    };
    // 1033 and 1100 are within 100 of 1000 and fresh; 1101 is 101 past and stale; 999 and 0 come
    // before the update time and are stale too, so getCandidates(frame) is empty for them.
    for (const Case& c : {Case{1000, true}, Case{1033, true}, Case{1100, true}, Case{1101, false},
                          Case{5000, false}, Case{999, false}, Case{0, false}}) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(feedback.isStale(c.frame), !c.fresh);
        EXPECT_EQ(feedback.getCandidates(c.frame).size(), c.fresh ? 1u : 0u);
    }
    // The list itself stays for readers that take it without the test.
    EXPECT_EQ(feedback.getCandidates().size(), 1u);
}

// Nothing kept counts as fresh before a frame rate has been set, and a rate
// of 0 or less never makes it fresh.
TEST(FeedbackCandStaleness, WithoutAPositiveFrameRateTheListIsAlwaysStale)
{
    // No reset has run, so there is no frame rate: even an update at time 0 read at time 0 is
    // stale.
    CapturingSink sink;
    FeedbackCand fresh;
    EXPECT_EQ(fresh.getTimestamp(), 0u);
    EXPECT_TRUE(fresh.isStale(0));
    ASSERT_EQ(fresh.update(listOf({at(1, 2, 300)}), 0u), RESULT_OK);
    EXPECT_TRUE(fresh.isStale(0));
    EXPECT_EQ(fresh.getCandidates(0).size(), 0u);

    HandlerFixture fixture;
    PoseDatabase templates({});
    // reset accepts 0 and -30 with RESULT_OK but logs "not positive", and the list then never
    // turns fresh, not even at its own update time 500.
    for (int rate : {0, -30}) {
        SCOPED_TRACE(rate);
        // Cleared each round so the "not positive" check sees only this rate's message.
        sink.clear();
        FeedbackCand feedback;
        ASSERT_EQ(feedback.reset(fixture.handler, templates, rate), RESULT_OK);
        ASSERT_EQ(feedback.update(listOf({at(1, 2, 300)}), 500u), RESULT_OK);
        for (uint64_t t : {500u, 501u, 100000u}) {
            EXPECT_TRUE(feedback.isStale(t)) << t;
        }
        EXPECT_TRUE(sink.contains("not positive"));
    }
}

// 60 frames per second gives a period of 1000/60 ms, which init must leave as reset set it.
TEST(FeedbackCandLists, UpdateAndInit)
{
    CapturingSink sink;
    HandlerFixture fixture;
    PoseDatabase templates({});
    FeedbackCand feedback;
    ASSERT_EQ(feedback.reset(fixture.handler, templates, 60), RESULT_OK);
    ASSERT_EQ(feedback.update(listOf({at(1, 2, 300), at(3, 4, 310)}), 200u), RESULT_OK);
    EXPECT_EQ(feedback.getCandidates().size(), 2u);
    EXPECT_EQ(feedback.getCandidates()[1].x, 3.0f);

    // An empty prioritised list empties the feedback and still moves its time.
    ASSERT_EQ(feedback.update(ListTrackerCandidates(), 233u), RESULT_OK);
    EXPECT_EQ(feedback.getCandidates().size(), 0u);
    EXPECT_EQ(feedback.getTimestamp(), 233u);

    ASSERT_EQ(feedback.update(listOf({at(5, 6, 320)}), 250u), RESULT_OK);
    // The kept list handed back (a pipeline refreshing the time) stays.
    ASSERT_EQ(feedback.update(feedback.getCandidates(), 266u), RESULT_OK);
    // update reading the very list it replaces still keeps the one candidate with x 5.
    ASSERT_EQ(feedback.getCandidates().size(), 1u);
    EXPECT_EQ(feedback.getCandidates()[0].x, 5.0f);
    // An empty ParameterSet is accepted; init drops the candidates but keeps the time 266 and the
    // period from reset.
    ASSERT_EQ(feedback.init(data_abstraction::ParameterSet()), RESULT_OK);
    EXPECT_EQ(feedback.getCandidates().size(), 0u);
    EXPECT_EQ(feedback.getTimestamp(), 266u);
    EXPECT_FLOAT_EQ(feedback.getFramePeriod(), 1000.0f / 60.0f);
}

// No reset or update is needed; these setters and getters work on a default-constructed object.
TEST(FeedbackCandLists, ContextTrackedCandidateAndTapFlagAreCopies)
{
    FeedbackCand feedback;
    Candidate3D unset;
    // Before any set, the getter fills the caller's candidate with x -32768.0f.
    EXPECT_EQ(feedback.getContextCandidate(unset).x, -32768.0f);
    feedback.setContextCandidate(Candidate3D(1, 2, 3, 4, 5, 6, 0.5f, 0));
    Candidate3D context;
    // The getter writes into the caller's object and returns that same object, so the addresses
    // compare equal.
    EXPECT_EQ(&feedback.getContextCandidate(context), &context);
    EXPECT_EQ(context.z, 3.0f);
    // Changing the caller's copy leaves the stored candidate at z 3.
    context.z = 99.0f;
    Candidate3D again;
    EXPECT_EQ(feedback.getContextCandidate(again).z, 3.0f);

    TrackerCandidate tracked = at(7, 8, 9);
    tracked.posterior = 0.75f;
    // The tracked candidate comes back with its posterior and position, here 0.75 and y 8.
    feedback.setTrackedCandidate(tracked);
    TrackerCandidate out;
    EXPECT_EQ(feedback.getTrackedCandidate(out).posterior, 0.75f);
    EXPECT_EQ(out.y, 8.0f);

    // The tap flag starts false.
    EXPECT_FALSE(feedback.isTapInProgress());
    feedback.setTapInProgress(true);
    EXPECT_TRUE(feedback.isTapInProgress());
}

// Projection follows the handler's state: working-frame pixels while
// listening, window coordinates while tracking; x, y, z stay.
TEST(FeedbackCandProjection, UpdateROIProjectsForTheHandlersState)
{
    // The feedback is never reset here; updateROI alone projects the kept list for whatever state
    // the handler is in at the call.
    CapturingSink sink;
    HandlerFixture fixture;
    FeedbackCand feedback;
    const TrackerCandidate original = at(10.0f, -5.0f, 400.0f);
    ASSERT_EQ(feedback.update(listOf({original}), 10u), RESULT_OK);

    // First round the handler is still whole frame and the result is compared with project3Dto2D;
    // after enterWindow it is compared with project3Dto2DInROI, and the same kept candidate is
    // projected again.
    for (bool window : {false, true}) {
        SCOPED_TRACE(window);
        if (window) {
            fixture.enterWindow();
        }
        ASSERT_EQ(feedback.updateROI(fixture.handler), RESULT_OK);
        Candidate3D expected = original;
        if (window) {
            fixture.handler.project3Dto2DInROI(expected);
        } else {
            fixture.handler.project3Dto2D(expected);
        }
        const TrackerCandidate& c = feedback.getCandidates()[0];
        EXPECT_FLOAT_EQ(c.u, expected.u);
        EXPECT_FLOAT_EQ(c.v, expected.v);
        EXPECT_FLOAT_EQ(c.d, expected.d);
        EXPECT_EQ(c.x, original.x);
        EXPECT_EQ(c.z, original.z);
        // u differing from -32768 shows that a projection wrote it.
        EXPECT_NE(c.u, -32768.0f);
    }
}

// reset carries every template reference over to the new database by the
// pose of the entry it named.
TEST(FeedbackCandProjection, ResetCarriesTemplatesOverByPose)
{
    CapturingSink sink;
    HandlerFixture fixture;
    // Poses sit at different indices in the two databases: (30, 1.2) is index 2 in previous but 0
    // in current, and (15, 1.0) is 1 in previous and 2 in current.
    PoseDatabase previous({{0, 1.0f}, {15, 1.0f}, {30, 1.2f}});
    PoseDatabase current({{30, 1.2f}, {0, 1.0f}, {15, 1.0f}, {45, 0.8f}});

    TrackerCandidate known = at(0.0f, 0.0f, 380.0f);
    known.templateRef[0] = DatabaseEntryReference(2, &previous);  // (30, 1.2)
    known.templateRef[1] = DatabaseEntryReference(1, &previous);  // (15, 1.0)
    TrackerCandidate without = at(5.0f, 5.0f, 390.0f);            // invalid references
    TrackerCandidate lost = at(1.0f, 1.0f, 395.0f);
    PoseDatabase other({{90, 2.0f}});
    lost.templateRef[0] = DatabaseEntryReference(0, &other);      // pose unknown to `current`

    FeedbackCand feedback;
    ASSERT_EQ(feedback.update(listOf({known, without, lost}), 10u), RESULT_OK);
    // Each named entry's pose is looked up in current: reference 0 goes from index 2 to 0, and
    // reference 1 from 1 to 2; a lookup of (90, 2.0) in current throws out_of_range from find.
    ASSERT_EQ(feedback.reset(fixture.handler, current, 30), RESULT_OK);

    const ListTrackerCandidates& kept = feedback.getCandidates();
    EXPECT_EQ(kept[0].templateRef[0].getDatabase(), &current);
    EXPECT_EQ(kept[0].templateRef[0].getIndex(), 0u);
    EXPECT_EQ(kept[0].templateRef[1].getDatabase(), &current);
    EXPECT_EQ(kept[0].templateRef[1].getIndex(), 2u);
    // A candidate without templates keeps whatever database its default references name.
    EXPECT_EQ(kept[1].templateRef[0].getDatabase(), without.templateRef[0].getDatabase());
    EXPECT_EQ(kept[1].templateRef[1].getDatabase(), without.templateRef[1].getDatabase());
    // A pose the new database lacks leaves no reference into the old one.
    EXPECT_NE(kept[2].templateRef[0].getDatabase(), &other);
    EXPECT_TRUE(sink.contains("Template of a feedback candidate not found"));
    // And every candidate is projected for the handler's state.
    Candidate3D expected = known;
    fixture.handler.project3Dto2D(expected);
    EXPECT_FLOAT_EQ(kept[0].u, expected.u);
    EXPECT_FLOAT_EQ(kept[0].d, expected.d);
}

} // namespace
} // namespace halvern_sdk::test
