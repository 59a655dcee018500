/*
 * Tests for the director that chains prioritisation modules listed under numbered
 * "additional_module_N" keys. DirectorRig builds the director through the same factory the
 * pipeline uses, then runs each frame in the pipeline's order: the first member's prediction, the
 * director's process, and the feedback update. The tests check which entries init accepts and how
 * a gap ends the list, which keys win between an entry and the director, how output differs with
 * one stage or two, that a failing stage stops the chain, and that a director nested inside
 * another director builds only its own entries.
 */
#include "zarun/tracking/candidate_prioritization/PrioritizerDirector.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/PipelineParams.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/PdaTestSupport.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using zarun::PrioritizerDirector;
using zarun::ProbabilisticDataAssociator;

// Reuses PdaRig's cache, database, output list and clock; the associator PdaRig builds on its own
// is separate from the director's members.
struct DirectorRig : PdaRig {
    std::unique_ptr<zarun::CandidatePrioritization> director;

    // Creation goes through the factory by name, so a director that cannot be created fails the
    // EXPECT_NE, and the init call after it then dereferences null.
    RESULT build(ParameterSet& params)
    {
        director = zarun::CandidatePrioritization::create("MULTIPLE_PRIORITIZER", zarun::TRACKING,
                                                          *handlerCache.cache);
        EXPECT_NE(director, nullptr);
        return director->init(params);
    }
    // A reference dynamic_cast, so it throws std::bad_cast if the factory returned anything other
    // than a PrioritizerDirector.
    PrioritizerDirector& chain() { return dynamic_cast<PrioritizerDirector&>(*director); }
    // Null when member 0 is not an associator, for example a nested director.
    ProbabilisticDataAssociator* first() { return dynamic_cast<ProbabilisticDataAssociator*>(chain().module(0)); }

    // The pipeline's order: the associator's prediction, then the chain.
    RESULT run(std::vector<Candidate3D> candidates)
    {
        ListCandidates3D input;
        for (const auto& c : candidates) input.add(c);
        // The director's process call is not relied on to predict, so the rig predicts first, and
        // only when member 0 is an associator.
        if (auto* pda = first()) pda->predictState(frame());
        const RESULT r = director->process(frame(), input, &slot, nullptr);
        feedback().update(out, time);
        time += 33;
        return r;
    }
};

using Entries = std::vector<std::pair<int, data_abstraction::PIPELINE_MODULE_PARAMS>>;

// Takes params by value and adds one "additional_module_<number>" key per entry; {{1, a}, {3, b}}
// yields additional_module_1 and additional_module_3.
ParameterSet withEntries(ParameterSet params, const Entries& entries)
{
    for (const auto& [number, entry] : entries) params.set("additional_module_" + std::to_string(number), entry);
    return params;
}

TEST(PrioritizerDirector, InitFailures)
{
    CapturingSink sink;
    struct Case {
        Entries entries;
        const char* report;
    };
    // No entries at all; only entry 2, with entry 1 missing, so the scan finds nothing; a type
    // name with a trailing space; and a type name the factory does not build.
    const Case cases[] = {
        {{}, "No module found!"},
        {{{2, moduleOf("EMPTY")}}, "No module found!"},
        {{{1, moduleOf("EMPTY")}, {2, moduleOf("EMPTY ")}}, "Failed to create module!"},
        {{{1, moduleOf("BAYESIAN_DATA_ASSOCIATOR")}}, "Failed to create module!"},
    };
    for (const Case& c : cases) {
        sink.clear();
        DirectorRig rig;
        ParameterSet params = withEntries({}, c.entries);
        EXPECT_EQ(rig.build(params), RESULT_BAD_PARAMETER) << c.report;
        EXPECT_TRUE(sink.has(c.report, 2)) << c.report;
    }
    // A member whose own init fails: -2, the member has reported.
    sink.clear();
    DirectorRig rig;
    ParameterSet params = withEntries({}, {{1, moduleOf("PROBABILISTIC_DATA_ASSOCIATOR")}});
    EXPECT_EQ(rig.build(params), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter use_parametricPDA not found!", 2));
}

TEST(PrioritizerDirector, EntriesStopAtTheFirstGapAndOwnKeysWin)
{
    CapturingSink sink;
    DirectorRig rig;
    ParameterSet own;
    own.set("gate_probability", 0.99f);
    ParameterSet params = pdaParams(); // the director's keys fill in what the entry lacks
    params.set("gate_probability", 0.95f);
    // Entry 3 follows a gap at 2, so it is never read and the chain holds one member.
    params = withEntries(params, {{1, moduleOf("PROBABILISTIC_DATA_ASSOCIATOR", own)}, {3, moduleOf("EMPTY")}});
    ASSERT_EQ(rig.build(params), RESULT_OK);
    EXPECT_EQ(rig.chain().moduleCount(), 1);
    ASSERT_NE(rig.first(), nullptr);
    // This threshold belongs to the entry's own gate_probability of 0.99, not the director's 0.95.
    EXPECT_NEAR(rig.first()->gateThreshold(), 18.475f, 1e-3);
}

TEST(PrioritizerDirector, OneStageIsCopiedAndALaterStageSeesPlainCandidates)
{
    CapturingSink sink;
    // With one stage, the director's output carries the associator's selection, patch and spread.
    // When an EMPTY stage follows, the final output comes from that stage and has none of them.
    for (bool chained : {false, true}) {
        DirectorRig rig;
        Entries entries{{1, moduleOf("PROBABILISTIC_DATA_ASSOCIATOR")}};
        if (chained) entries.push_back({2, moduleOf("EMPTY")});
        ParameterSet params = withEntries(pdaParams(), entries);
        ASSERT_EQ(rig.build(params), RESULT_OK);
        ASSERT_EQ(rig.director->reset(rig.handler().getRoi()), RESULT_OK);
        ASSERT_EQ(rig.run({rig.candidate(100, 120, 30)}), RESULT_OK);
        ASSERT_EQ(rig.run({rig.candidate(102, 121, 30)}), RESULT_OK);
        ASSERT_EQ(rig.out.size(), 2u) << chained; // the track and the gated candidate
        const auto& tracked = rig.out[0];
        EXPECT_EQ(tracked.selected, !chained);
        EXPECT_EQ(tracked.uncertainty.patch.empty(), chained);
        EXPECT_EQ(tracked.uncertainty.stateSpread[0] > 0.0f, !chained);
        EXPECT_EQ(rig.out[1].u, 102.0f);
        for (uint64_t i = 0; i < rig.out.size(); ++i) {
            EXPECT_EQ(rig.out[i].trackStatus, data_abstraction::NOT_TRACKING);
        }
    }
}

TEST(PrioritizerDirector, AFailingStageStopsTheChain)
{
    CapturingSink sink;
    DirectorRig rig;
    ParameterSet params = pdaParams();
    // The first frame still succeeds because no track exists yet; the failure comes once tracking
    // starts.
    params.set("gate_probability", 0.0f); // a gate without volume fails every tracking frame
    params = withEntries(params, {{1, moduleOf("PROBABILISTIC_DATA_ASSOCIATOR")}, {2, moduleOf("EMPTY")}});
    ASSERT_EQ(rig.build(params), RESULT_OK);
    ASSERT_EQ(rig.director->reset(rig.handler().getRoi()), RESULT_OK);
    ASSERT_EQ(rig.run({rig.candidate(100, 120, 30)}), RESULT_OK);
    ASSERT_EQ(rig.out.size(), 1u);
    sink.clear();
    EXPECT_EQ(rig.run({rig.candidate(100, 120, 30)}), RESULT_FAILURE);
    EXPECT_TRUE(sink.contains("RESULT: -1"));
    // A failed frame leaves the director's output empty.
    EXPECT_EQ(rig.out.size(), 0u);
    // The second stage did not run: its list still holds the first frame's.
    EXPECT_EQ(rig.chain().module(1)->getOutput()->size(), 1u);
}


TEST(PrioritizerDirector, ADirectorInsideADirectorGetsEveryKeyButItsParentsEntries)
{
    CapturingSink sink;
    {
        // Without entries of its own it has no chain; it must not build its
        // parent's again (that recursed until the stack ran out).
        DirectorRig rig;
        // An inner director with no entries of its own must report "No module found!" and fail,
        // not rebuild its parent's list.
        ParameterSet params = withEntries(pdaParams(), {{1, moduleOf("MULTIPLE_PRIORITIZER")}});
        EXPECT_EQ(rig.build(params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("No module found!", 2));
    }
    // With entries of its own it chains them, and the outer director's other
    // keys still reach the inner members.
    sink.clear();
    DirectorRig rig;
    ParameterSet inner = withEntries({}, {{1, moduleOf("PROBABILISTIC_DATA_ASSOCIATOR")}});
    ParameterSet params = pdaParams();
    params.set("gate_probability", 0.99f);
    // The inner director takes its chain from `inner` but takes gate_probability 0.99 from the
    // outer keys, which the threshold check confirms.
    params = withEntries(params, {{1, moduleOf("MULTIPLE_PRIORITIZER", inner)}, {2, moduleOf("EMPTY")}});
    ASSERT_EQ(rig.build(params), RESULT_OK);
    // No reports at all, so no member fell back to a missing key.
    EXPECT_EQ(sink.count(), 0u);
    ASSERT_EQ(rig.chain().moduleCount(), 2);
    auto* nested = dynamic_cast<PrioritizerDirector*>(rig.chain().module(0));
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->moduleCount(), 1);
    auto* pda = dynamic_cast<ProbabilisticDataAssociator*>(nested->module(0));
    ASSERT_NE(pda, nullptr);
    EXPECT_NEAR(pda->gateThreshold(), 18.475f, 1e-3);
}

} // namespace
} // namespace halvern_sdk::test
