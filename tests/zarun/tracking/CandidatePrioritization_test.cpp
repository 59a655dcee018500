/*
 * Tests the CandidatePrioritization factory and its "EMPTY" member. The first case checks the
 * registration table's type strings and their order, and that creation matches a type string only
 * when it is exactly equal. The second checks that "EMPTY" copies each 3D candidate into an
 * untracked tracker candidate, and how it handles the output list it is given. The third checks
 * what exportIntermediateResults writes before and after init. Each case builds its own module
 * cache with makeCache, and the prioritizer reads from that cache.
 */
#include "zarun/tracking/CandidatePrioritization.h"

#include <fstream>

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;
using zarun::CandidatePrioritization;

TEST(CandidatePrioritization, TheFactoryMatchesItsTableExactlyAndInOrder)
{
    auto cache = makeCache();
    // The expected table, in order; the loop compares index by index, so a reordered table fails
    // just as a missing entry does.
    const std::vector<std::string> order{"BAYESIAN_DATA_ASSOCIATOR",  "PROBABILISTIC_DATA_ASSOCIATOR",
                                         "MULTIPLE_PRIORITIZER",      "MULTI_TRACK_MODULAR_PRIORITIZER",
                                         "EMPTY",                     "MULTI_WEIGHT_PRIORITIZER",
                                         "NEW_BAYESIAN_PRIORITIZER",  "MULTI_HYPOTHESIS_ASSOCIATOR",
                                         "MULTI_HYPOTHESIS_ASSOCIATOR_3D"};
    ASSERT_EQ(CandidatePrioritization::factory().entries().size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(CandidatePrioritization::factory().entries()[i].type, order[i]);
    }
    auto empty = CandidatePrioritization::create("EMPTY", zarun::TRACKING, *cache);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getName(), "EMPTY");
    // Lookup is exact: a trailing space, lower case, a prefix of a longer type and the empty
    // string all yield null.
    for (const char* type : {"EMPTY ", "empty", "MULTI_HYPOTHESIS_ASSOCIATOR_3", ""}) {
        EXPECT_EQ(CandidatePrioritization::create(type, zarun::TRACKING, *cache), nullptr) << type;
    }
}

TEST(CandidatePrioritization, EmptyPrioritizerTurnsEachCandidateIntoAnUntrackedOne)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto prioritizer = CandidatePrioritization::create("EMPTY", zarun::TRACKING, *cache);
    ParameterSet params;
    ASSERT_EQ(prioritizer->init(params), RESULT_OK);
    ListCandidates3D input;
    // Three candidates with distinct depths, so the test can check that output order follows input
    // order; the 0.7 confidence must carry through unchanged.
    for (float z : {400.0f, 380.0f, 420.0f}) input.add(Candidate3D(1, 2, z, 3, 4, 5, 0.7f, 0));

    ITrackerCandidates* out = nullptr;
    // A null slot makes process allocate the output list, and getOutput then returns that same
    // pointer.
    ASSERT_EQ(prioritizer->process(ZarunFrame{}, input, &out, nullptr), RESULT_OK);
    const std::unique_ptr<ITrackerCandidates> owned(out); // the caller's from now on
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(prioritizer->getOutput(), out);
    // The reference dynamic_cast throws std::bad_cast if the output is any other list type, which
    // fails the case.
    auto& list = dynamic_cast<ListTrackerCandidates&>(*out);
    ASSERT_EQ(list.size(), 3u);
    const float expected[] = {400.0f, 380.0f, 420.0f};
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].z, expected[i]);
        EXPECT_EQ(list[i].trackStatus, data_abstraction::NOT_TRACKING);
        EXPECT_FALSE(list[i].selected);
        EXPECT_EQ(list[i].confidence, 0.7f);
    }
    // A given list is emptied and refilled, never replaced.
    ListTrackerCandidates given;
    given.add(data_abstraction::TrackerCandidate());
    ITrackerCandidates* slot = &given;
    // An empty input on a list that already holds one entry leaves it at size 0, so process clears
    // the list before filling it.
    ASSERT_EQ(prioritizer->process(ZarunFrame{}, ListCandidates3D{}, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot, &given);
    EXPECT_EQ(given.size(), 0u);
    ASSERT_EQ(prioritizer->process(ZarunFrame{}, input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(given.size(), 3u);
    // A second init gives the export a fresh empty list; nothing leaks.
    ASSERT_EQ(prioritizer->init(params), RESULT_OK);
    // After the second init, getOutput is a new empty list, while the caller's list keeps its
    // three entries.
    EXPECT_EQ(prioritizer->getOutput()->size(), 0u);
    EXPECT_EQ(given.size(), 3u);
}

TEST(CandidatePrioritization, ThePriLineRightAfterInitHoldsTheTagOnly)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    ASSERT_EQ(handler->init(handlerParams(makeTestCalibrations())), RESULT_OK);
    // The cache gets a physical ROI handler with test calibrations before any export is made.
    cache->m_physicalRoiHandler = handler;
    TempDir dir;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(dir.str(), "InterRlt.csv"), RESULT_OK);
    auto prioritizer = CandidatePrioritization::create("EMPTY", zarun::TRACKING, *cache);
    EXPECT_EQ(prioritizer->exportIntermediateResults(writer), RESULT_OK); // no list yet: nothing
    ParameterSet params;
    ASSERT_EQ(prioritizer->init(params), RESULT_OK);
    EXPECT_EQ(prioritizer->exportIntermediateResults(writer), RESULT_OK);
    writer.close();
    std::ifstream in(writer.getPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Exactly one line was written, so the export before init added nothing to the file.
    EXPECT_EQ(lines, std::vector<std::string>{"PRI,"});
    // Once the writer is closed, the same export returns RESULT_FAILURE.
    EXPECT_EQ(prioritizer->exportIntermediateResults(writer), RESULT_FAILURE);
}

} // namespace
} // namespace halvern_sdk::test
