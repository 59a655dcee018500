/*
 * Tests BayesianDataAssociator through the CandidatePrioritization factory. BayesianRig creates
 * the module by name, initialises it from key-value pairs and feeds each frame's Candidate3D list
 * through process, which writes the ranked candidates into a list passed by pointer. On a first
 * frame, candidates are scored by a prior taken from the rank of their image row. On later frames,
 * a pair likelihood against each kept hypothesis is combined with that hypothesis's normalised log
 * posterior. The tests read the output list, the confidences and the kept hypotheses, and check
 * failures through the captured log.
 */
#include "zarun/tracking/candidate_prioritization/BayesianDataAssociator.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;
using zarun::BayesianDataAssociator;

// length sets track_max_list_length, the most candidates accepted in one frame. most sets
// track_max_candidates, the number of hypotheses kept and candidates written out. sigma_xy 2 and
// sigma_z 3 set the spread of the pair likelihood.
std::vector<KeyValue> bayesianKeys(unsigned length = 4, unsigned short most = 2)
{
    return {keyValue("track_max_list_length", length), keyValue("track_max_candidates", most),
            keyValue("sigma_xy", 2.0f), keyValue("sigma_z", 3.0f), keyValue("sigma_rowRank", 1.0f)};
}

struct BayesianRig {
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    std::unique_ptr<zarun::CandidatePrioritization> module;
    data_abstraction::ListTrackerCandidates out;
    // process receives the address of this pointer, so its results land in out.
    data_abstraction::ITrackerCandidates* slot = &out;
    // Image height handed to each frame; rows outside 0 to 479 are ranked as the nearest edge row.
    int rows = 480;

    explicit BayesianRig(const std::vector<KeyValue>& keys = bayesianKeys())
    {
        module = zarun::CandidatePrioritization::create("BAYESIAN_DATA_ASSOCIATOR", zarun::TRACKING, *cache);
        EXPECT_NE(module, nullptr);
        ParameterSet p = toParameterSet(keys);
        EXPECT_EQ(module->init(p), RESULT_OK);
    }
    // The factory returns the base type; the cast reaches the test accessors of the concrete
    // module.
    BayesianDataAssociator& bda() { return dynamic_cast<BayesianDataAssociator&>(*module); }
    RESULT step(const std::vector<Candidate3D>& candidates)
    {
        data_abstraction::ListCandidates3D input;
        for (const auto& c : candidates) input.add(c);
        data_abstraction::ZarunFrame frame;
        frame.rows = rows;
        return module->process(frame, input, &slot, nullptr);
    }
};

// Only x, y, z and the fifth argument vary between tests; the fifth is the row the prior ranks by,
// and the other fields are fixed.
Candidate3D at(float x, float y, float z, float v)
{
    return Candidate3D(x, y, z, 100.0f, v, 20.0f, 0.9f, 0.0f);
}

TEST(BayesianDataAssociator, InitTestsEveryKeyBeforeReadingAny)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto module = zarun::CandidatePrioritization::create("BAYESIAN_DATA_ASSOCIATOR", zarun::TRACKING, *cache);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->getName(), "BayesianDataAssociator");
    const std::vector<KeyValue> keys = bayesianKeys();
    // Each pass drops one key and expects a single message naming it. No complaint about the
    // re-added first key appears, so all keys are checked for presence first.
    for (size_t skip = 0; skip < keys.size(); ++skip) {
        std::vector<KeyValue> without = keys;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(skip));
        if (skip > 0) without.push_back(keyValue(keys[0].key, 4)); // a signed length, never read
        ParameterSet p = toParameterSet(without);
        sink.clear();
        EXPECT_EQ(module->init(p), RESULT_BAD_PARAMETER) << keys[skip].key;
        EXPECT_TRUE(sink.has("Parameter " + keys[skip].key + " not found!", 2)) << keys[skip].key;
        EXPECT_EQ(sink.count(), 1u) << keys[skip].key;
    }
}

TEST(BayesianDataAssociator, TheFirstFrameRanksByRowAndNormalises)
{
    CapturingSink sink;
    BayesianRig rig;
    // Three rows, the highest last in the input.
    ASSERT_EQ(rig.step({at(0, 0, 400, 300), at(10, 0, 400, 200), at(20, 0, 400, 100)}), RESULT_OK);
    // Rows 100, 200 and 300 rank 0, 1 and 2 of three, giving log priors 0, -log(4/3) and
    // -log(5/3). track_max_candidates 2 keeps the first two, best first, and the top one has
    // confidence 0.
    ASSERT_EQ(rig.out.size(), 2u);
    EXPECT_EQ(rig.out[0].x, 20.0f);
    EXPECT_FLOAT_EQ(rig.out[0].confidence, 0.0f);
    EXPECT_EQ(rig.out[1].x, 10.0f);
    EXPECT_FLOAT_EQ(rig.out[1].confidence, -std::log(4.0f / 3.0f));
    EXPECT_EQ(rig.out[0].trackStatus, data_abstraction::NOT_TRACKING);
    EXPECT_FALSE(rig.out[0].selected);
    // The kept posteriors are normalised over those two only. Weights 1 and 3/4 sum to 7/4, so the
    // log posteriors are -log(7/4) and -log(4/3) - log(7/4).
    ASSERT_EQ(rig.bda().hypothesisCount(), 2);
    EXPECT_NEAR(rig.bda().logPosteriors()[0], -std::log(7.0f / 4.0f), 1e-6);
    EXPECT_NEAR(rig.bda().logPosteriors()[1], -std::log(4.0f / 3.0f) - std::log(7.0f / 4.0f), 1e-6);

    // Two candidates in one row share their prior; the lower index wins the
    // tie.
    BayesianRig same;
    // 150.7 falls in row 150 with the first candidate, so both rank 0 and share prior 0. Row 300
    // ranks 1 and is dropped.
    ASSERT_EQ(same.step({at(0, 0, 400, 150), at(10, 0, 400, 150.7f), at(20, 0, 400, 300)}), RESULT_OK);
    ASSERT_EQ(same.out.size(), 2u);
    EXPECT_EQ(same.out[0].x, 0.0f);
    EXPECT_EQ(same.out[1].x, 10.0f);
    EXPECT_EQ(same.out[1].confidence, 0.0f);
}

TEST(BayesianDataAssociator, ALaterFrameAddsTheBestMoveFromAHypothesis)
{
    CapturingSink sink;
    BayesianRig rig;
    // First frame: hypotheses at x = 0 (row 100, rank 0) and x = 30 (row 200, rank 1).
    ASSERT_EQ(rig.step({at(0, 0, 400, 100), at(30, 0, 400, 200)}), RESULT_OK);
    const std::vector<float> previous = rig.bda().logPosteriors();
    // A candidate on the first hypothesis, one 4 along x and 3 along z from
    // the second.
    ASSERT_EQ(rig.step({at(0, 0, 400, 100), at(34, 0, 403, 200)}), RESULT_OK);
    // For a candidate exactly on its hypothesis, the pair value is this constant alone. An offset
    // subtracts each squared difference over twice that axis's sigma squared: 4² / (2·2²) = 2 in
    // x, plus 3² / (2·3²) = 0.5 in z.
    const float constant = -1.5f * std::log(6.2831855f) - 0.5f * std::log(2.0f * 2.0f * 3.0f);
    EXPECT_FLOAT_EQ(rig.bda().pairLogLikelihood(0, 0), constant);
    EXPECT_FLOAT_EQ(rig.bda().pairLogLikelihood(1, 1), constant - (16.0f / 8.0f + 9.0f / 18.0f));
    ASSERT_EQ(rig.out.size(), 2u);
    // The prior of the top row is 0: the candidate's log posterior is its
    // best s, the pair value plus the hypothesis's normalised posterior.
    EXPECT_FLOAT_EQ(rig.out[0].confidence, constant + previous[0]);
    EXPECT_EQ(rig.out[0].x, 0.0f);
}

TEST(BayesianDataAssociator, TooManyCandidatesFailAndKeepTheHypotheses)
{
    CapturingSink sink;
    BayesianRig rig(bayesianKeys(3, 2));
    ASSERT_EQ(rig.step({at(0, 0, 400, 100), at(10, 0, 400, 200), at(20, 0, 400, 300)}), RESULT_OK); // L is fine
    const std::vector<float> kept = rig.bda().logPosteriors();
    // Four candidates exceed the length of 3. process fails, writes nothing and leaves the
    // previous frame's hypotheses and posteriors untouched.
    EXPECT_EQ(rig.step({at(0, 0, 400, 100), at(10, 0, 400, 200), at(20, 0, 400, 300), at(30, 0, 400, 350)}),
              RESULT_FAILURE);
    EXPECT_TRUE(sink.has("BayesianDataAssociator::process number of candidates in input greater than the max allowed",
                         2));
    EXPECT_EQ(rig.out.size(), 0u);
    EXPECT_EQ(rig.bda().hypothesisCount(), 2);
    EXPECT_EQ(rig.bda().logPosteriors(), kept);
    EXPECT_EQ(rig.bda().previousHypotheses()[0].x, 0.0f);

    // Empty frames and a reset keep them too.
    ASSERT_EQ(rig.step({}), RESULT_OK);
    EXPECT_EQ(rig.out.size(), 0u);
    // reset does not clear the hypotheses either.
    ASSERT_EQ(rig.module->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(rig.bda().hypothesisCount(), 2);
    EXPECT_EQ(rig.bda().logPosteriors(), kept);
}

TEST(BayesianDataAssociator, NoHypothesisKeptRestartsFromThePriors)
{
    CapturingSink sink;
    BayesianRig rig(bayesianKeys(4, 0));
    // With no hypothesis to keep, process returns RESULT_NOTHING_ASSOCIATED rather than RESULT_OK.
    EXPECT_EQ(rig.step({at(0, 0, 400, 100), at(10, 0, 400, 200)}), RESULT_NOTHING_ASSOCIATED);
    EXPECT_EQ(rig.out.size(), 0u);
    EXPECT_EQ(rig.bda().hypothesisCount(), 0);
}

TEST(BayesianDataAssociator, RowsOutsideTheImageShareTheEdgeRowsRank)
{
    CapturingSink sink;
    BayesianRig wide(bayesianKeys(5, 5));
    // Above the image, on its top row, in it, below it and on its bottom row.
    ASSERT_EQ(wide.step({at(0, 0, 400, -40), at(1, 0, 400, 0), at(2, 0, 400, 200), at(3, 0, 400, 900),
                         at(4, 0, 400, 479)}),
              RESULT_OK);
    // Rows clamp to the image: -40 ranks with row 0 and 900 with row 479. The five candidates
    // therefore take ranks 0, 0, 1, 2 and 2, and ties keep input order.
    ASSERT_EQ(wide.out.size(), 5u);
    // Three marked rows: 0, 200 and 479.
    const float expected[] = {0.0f, 0.0f, -std::log(1.0f + 1.0f / 3.0f), -std::log(1.0f + 2.0f / 3.0f),
                              -std::log(1.0f + 2.0f / 3.0f)};
    // The output order matches the input order because the ranks never decrease along the input.
    const float order[] = {0, 1, 2, 3, 4};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(wide.out[i].x, order[i]) << i;
        EXPECT_FLOAT_EQ(wide.out[i].confidence, expected[i]) << i;
    }
}

} // namespace
} // namespace halvern_sdk::test
