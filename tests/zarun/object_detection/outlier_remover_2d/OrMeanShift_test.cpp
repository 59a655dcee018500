/*
 * Tests the mean-shift outlier remover. Its init checks the required parameters and the sorting
 * criterion, then close matches of one finger are merged into one mode. The template matcher is
 * read from the intermediate results under "<camera>_template_matcher" and is not needed in later
 * frames. A missing matcher ends the frame with an emptied output, a slave with apply_on_slave off
 * passes candidates through, and the remover keeps working after the zone changes. removerParams
 * gives a full valid set that the tests remove keys from, and matcherResults stores the fixture's
 * matcher under a camera's key.
 */
#include "zarun/object_detection/outlier_remover_2d/OrMeanShift.h"

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ListCandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;
using zarun::OrMeanShift;

// applyOnSlave false lets a slave remover pass its input through without a matcher.
ParameterSet removerParams(bool applyOnSlave = true)
{
    ParameterSet p;
    p.set("apply_on_slave", applyOnSlave);
    p.set("sorting_criteria", std::string("scale"));
    p.set("dist_bandwidth", 1.0f);
    p.set("angle_bandwidth", 20);
    p.set("scale_bandwidth", 0.35f);
    p.set("max_iterations", 10);
    p.set("termination_difference", 2);
    return p;
}

ParameterSet matcherResults(const MatcherFixture& fixture, const std::string& camera = "master")
{
    ParameterSet results;
    // Stored as a raw pointer, so the fixture must outlive the results; the key is, for example,
    // "master_template_matcher".
    results.set(camera + "_template_matcher", static_cast<const TemplateMatcher*>(fixture.matcher.get()));
    return results;
}

TEST(OrMeanShift, InitFailsWheneverTheMeanShiftCannotRun)
{
    CapturingSink sink;
    auto cache = makeCache();
    // The first three cases each drop one required key. The last drops nothing, since "" matches
    // no key, and passes "Scale", so the sorting criterion is compared case-sensitively.
    const struct {
        std::string omit;
        std::string sorting;
        std::string message;
    } cases[] = {
        {"apply_on_slave", "scale", "Parameter apply_on_slave not found!"},
        {"sorting_criteria", "scale", "Parameter sorting_criteria not found!"},
        {"dist_bandwidth", "scale", "Parameter dist_bandwidth not found!"},
        {"", "Scale", "Unsopperted sorting criteria"},
    };
    for (const auto& c : cases) {
        sink.clear();
        ParameterSet params = removerParams();
        params.set("sorting_criteria", c.sorting);
        ParameterSet kept;
        // Copies every entry except the omitted key into a fresh set.
        for (const auto& [key, value] : params.entries()) {
            if (key != c.omit) kept.set(key, value);
        }
        OrMeanShift remover(zarun::TRACKING, VC_MASTER, *cache);
        EXPECT_EQ(remover.init(kept), RESULT_BAD_PARAMETER) << c.message;
        EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
    }
    OrMeanShift remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = removerParams();
    EXPECT_EQ(remover.init(params), RESULT_OK);
}

TEST(OrMeanShift, ThreeMatchesOfOneFingerBecomeOneMode)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    auto cache = makeCache();
    OrMeanShift remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = removerParams();
    ASSERT_EQ(remover.init(params), RESULT_OK);
    // Three matches within 1 px of (100, 80), two sharing this template index and one a
    // neighbouring one, plus a class-2 candidate far away. The mode lies within 2 px of (100, 80)
    // with class 0, and the class-2 candidate is dropped.
    const uint64_t up = fixture.indexOf(0, 0, 1.0f);
    ListCandidates2D input(240, 320);
    input.add(fixture.candidate(100, 80, 0, up, 0.9f));
    input.add(fixture.candidate(101, 81, 0, fixture.indexOf(0, 15, 1.0f), 0.8f));
    input.add(fixture.candidate(99, 79, 0, up, 0.85f));
    input.add(fixture.candidate(250, 150, 2, 0, 0.9f));
    ICandidates2D* slot = nullptr;
    ParameterSet results = matcherResults(fixture);
    ASSERT_EQ(remover.process(ZarunFrame{}, input, &slot, &results), RESULT_OK);
    ASSERT_NE(slot, nullptr);
    // The slot is set to the remover's own output list.
    EXPECT_EQ(slot, remover.getOutput());
    EXPECT_EQ(slot->getWidth(), 320u);
    ASSERT_EQ(slot->size(), 1u);
    auto* it = slot->createIterator();
    const Candidate2D mode = *it->first();
    // The caller owns the iterator from createIterator and must delete it.
    delete it;
    EXPECT_NEAR(mode.x, 100.0f, 2.0f);
    EXPECT_NEAR(mode.y, 80.0f, 2.0f);
    EXPECT_EQ(mode.templateClass, 0);

    // Once fetched, the matcher is no longer needed; the slot is reused.
    ICandidates2D* const first = slot;
    // No intermediate results this time: the matcher from the first frame is used, and the same
    // slot pointer comes back.
    ASSERT_EQ(remover.process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot, first);
    EXPECT_EQ(slot->size(), 1u);

    // Only unset classes: nothing is left.
    ListCandidates2D unset(240, 320);
    unset.add(fixture.candidate(10, 10, 2, 0, 1.0f));
    // The slot's list is emptied, not left with the previous frame's mode.
    ASSERT_EQ(remover.process(ZarunFrame{}, unset, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot->size(), 0u);
}

TEST(OrMeanShift, WithoutTheMatcherTheFrameFailsWithAnEmptyOutput)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    auto cache = makeCache();
    OrMeanShift remover(zarun::TRACKING, VC_SLAVE, *cache);
    ParameterSet params = removerParams();
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ListCandidates2D input(240, 320);
    input.add(fixture.candidate(100, 80, 0, 0, 0.9f));
    ListCandidates2D callers(240, 320);
    callers.add(fixture.candidate(1, 1, 0, 0, 0.9f));
    // The slot points at a caller's list; the remover writes into it and leaves the pointer
    // unchanged.
    ICandidates2D* slot = &callers;
    ParameterSet onlyMaster = matcherResults(fixture, "master");
    EXPECT_EQ(remover.process(ZarunFrame{}, input, &slot, &onlyMaster), RESULT_FAILURE);
    // The key comes from the slave camera, so a matcher stored only under "master" is not found
    // and the caller's list is emptied.
    EXPECT_TRUE(sink.has("slave_template_matcher not found in intermediateContainer!", 2));
    EXPECT_EQ(slot, &callers);
    EXPECT_EQ(callers.size(), 0u);
    // A null results set fails the same way.
    EXPECT_EQ(remover.process(ZarunFrame{}, input, &slot, nullptr), RESULT_FAILURE);

    ParameterSet slave = matcherResults(fixture, "slave");
    // Once the slave's matcher is given, the single candidate fills the caller's list.
    EXPECT_EQ(remover.process(ZarunFrame{}, input, &slot, &slave), RESULT_OK);
    EXPECT_EQ(callers.size(), 1u);
}

TEST(OrMeanShift, TheSlaveCanPassThroughWithoutAMatcher)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    auto cache = makeCache();
    OrMeanShift remover(zarun::TRACKING, VC_SLAVE, *cache);
    // With apply_on_slave off, all three candidates, including the class-2 one, pass through and
    // nothing is logged.
    ParameterSet params = removerParams(false);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ListCandidates2D input(240, 320);
    input.add(fixture.candidate(100, 80, 0, 0, 0.9f));
    input.add(fixture.candidate(101, 80, 0, 0, 0.9f));
    input.add(fixture.candidate(30, 30, 2, 0, 0.9f));
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(remover.process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot->size(), 3u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(OrMeanShift, ANewZoneKeepsTheRemoverWorking)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    auto cache = makeCache();
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    ASSERT_EQ(handler->init(handlerParams(makeTestCalibrations())), RESULT_OK);
    cache->m_physicalRoiHandler = handler;
    OrMeanShift remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = removerParams();
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ListCandidates2D input(240, 320);
    input.add(fixture.candidate(100, 80, 0, 0, 0.9f));
    ICandidates2D* slot = nullptr;
    ParameterSet results = matcherResults(fixture);
    ASSERT_EQ(remover.process(ZarunFrame{}, input, &slot, &results), RESULT_OK);
    data_abstraction::PhysicalROI zone;
    // A new window zone is set between frames; the next frame, given no results, still yields the
    // one candidate.
    zone.box3D = box(-60, 60, -50, 50, 350, 450);
    ASSERT_EQ(handler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    ASSERT_EQ(remover.process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot->size(), 1u);
}

} // namespace
} // namespace halvern_sdk::test
