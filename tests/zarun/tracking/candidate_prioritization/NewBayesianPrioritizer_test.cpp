#include "zarun/tracking/candidate_prioritization/NewBayesianPrioritizer.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/candidate_prioritization/PrioritizerTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;

// The multi-weight keys (weights 0: every confidence 1) and the prior
// curve through 0.9, 0.5 and 0.1.
ParameterSet newBayesianParams(std::vector<KeyValue> changes = {})
{
    std::vector<KeyValue> keys = multiWeightKeys();
    keys.insert(keys.end(), newBayesianKeys().begin(), newBayesianKeys().end());
    keys.insert(keys.end(), changes.begin(), changes.end());
    return toParameterSet(keys);
}

struct NewBayesianRig : MultiWeightRig {
    explicit NewBayesianRig(const ParameterSet& params) : MultiWeightRig(params, "NEW_BAYESIAN_PRIORITIZER") {}
    std::vector<float> scores()
    {
        std::vector<float> out;
        for (const auto& c : mw().currentCandidates()) out.push_back(c.confidence);
        return out;
    }
};

TEST(NewBayesianPrioritizer, InitReadsItsOwnKeysAfterAMissingMultiWeightKey)
{
    CapturingSink sink;
    PrioritizerRig rig("NEW_BAYESIAN_PRIORITIZER");
    EXPECT_EQ(rig.module->getName(), "MULTI_WEIGHT_PRIORITIZER");
    ASSERT_NE(dynamic_cast<zarun::NewBayesianPrioritizer*>(rig.module.get()), nullptr);
    for (const KeyValue& own : newBayesianKeys()) {
        std::vector<KeyValue> keys = multiWeightKeys();
        for (const KeyValue& k : newBayesianKeys()) {
            if (k.key != own.key) keys.push_back(k);
        }
        sink.clear();
        EXPECT_EQ(rig.init(toParameterSet(keys)), RESULT_BAD_PARAMETER) << own.key;
        EXPECT_TRUE(sink.has("Parameter " + own.key + " not found!", 2)) << own.key;
    }
    // A missing multi-weight key and a missing own key: both are reported.
    std::vector<KeyValue> keys;
    for (const KeyValue& k : multiWeightKeys()) {
        if (k.key != "wl_detection") keys.push_back(k);
    }
    for (const KeyValue& k : newBayesianKeys()) {
        if (k.key != "theta") keys.push_back(k);
    }
    sink.clear();
    EXPECT_EQ(rig.init(toParameterSet(keys)), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter wl_detection not found!", 2));
    EXPECT_TRUE(sink.has("Parameter theta not found!", 2));

    keys = multiWeightKeys();
    keys.insert(keys.end(), newBayesianKeys().begin(), newBayesianKeys().end());
    EXPECT_EQ(rig.init(toParameterSet(keys)), RESULT_OK);
}

TEST(NewBayesianPrioritizer, WithoutPreviousCandidatesTheScoreIsTheRowRankPrior)
{
    CapturingSink sink;
    NewBayesianRig rig(newBayesianParams({keyValue("confidence_thres", 0.5f)}));
    ASSERT_EQ(rig.step({rig.at(100, 300)}), RESULT_OK);
    EXPECT_EQ(rig.scores(), std::vector<float>{0.5f}); // one candidate: P
    ASSERT_EQ(rig.out.size(), 1u); // a score equal to the threshold is output

    rig.module->reset(rig.handlerCache.handler().getRoi());
    ASSERT_EQ(rig.step({rig.at(100, 300), rig.at(110, 100), rig.at(120, 200)}), RESULT_OK);
    const std::vector<float> scores = rig.scores();
    ASSERT_EQ(scores.size(), 3u);
    EXPECT_NEAR(scores[0], 0.9f, 1e-6);
    EXPECT_NEAR(scores[1], 0.5f + 0.4f / 3.0f, 1e-6);
    EXPECT_NEAR(scores[2], 0.5f - 0.4f / 3.0f, 1e-6);
    // Every score at or above the threshold, best first; the walk stops at
    // the first one below it.
    ASSERT_EQ(rig.out.size(), 2u);
    EXPECT_EQ(rig.out[0].u, 110.0f);
    EXPECT_EQ(rig.out[1].u, 120.0f);
    EXPECT_FLOAT_EQ(rig.out[1].confidence, scores[1]);
    EXPECT_EQ(rig.out[1].trackStatus, data_abstraction::NOT_TRACKING);
}

TEST(NewBayesianPrioritizer, TheOddsUpdateOfTheBestPreviousCandidate)
{
    CapturingSink sink;
    struct Case {
        const char* what;
        std::vector<KeyValue> keys;
        bool threeBefore; // the previous frame: three candidates, else one (score P)
        bool farAway;     // the current candidates beyond a HARD gate from them
        std::vector<float> expected;
    };
    const float p0 = 0.9f, p1 = 0.5f + 0.4f / 3.0f, p2 = 0.5f - 0.4f / 3.0f;
    const Case cases[] = {
        // L = 1 and q = P: the score is the prior.
        {"L 1, previous score P", {}, false, false, {p0, p1, p2}},
        // Every product 0: L = 0, q = P, the score is the prior again.
        {"all products 0",
         {keyValue("wp_distance_3d", 1.0f), keyValue("cons_type", std::string("HARD"))},
         true,
         true,
         {p0, p1, p2}},
    };
    for (const Case& c : cases) {
        NewBayesianRig rig(newBayesianParams(c.keys));
        if (c.threeBefore) {
            ASSERT_EQ(rig.step({rig.at(100, 300), rig.at(110, 100), rig.at(120, 200)}), RESULT_OK) << c.what;
        } else {
            ASSERT_EQ(rig.step({rig.at(100, 300)}), RESULT_OK) << c.what;
        }
        const float x = c.farAway ? 100.0f : 0.0f;
        ASSERT_EQ(rig.step({rig.at(100, 300, 20, x), rig.at(110, 100, 20, x), rig.at(120, 200, 20, x)}), RESULT_OK)
            << c.what;
        const std::vector<float> scores = rig.scores();
        ASSERT_EQ(scores.size(), c.expected.size()) << c.what;
        for (size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], c.expected[i], 1e-6) << c.what << " " << i;
    }

    // theta 0.5: L = 0.5 against the best previous candidate (0.9, the first
    // of equal products): q = 0.5 x 0.9 + 0.5 x 0.5 = 0.7, and with the prior
    // P of a lone candidate the score is q.
    NewBayesianRig rig(newBayesianParams({keyValue("theta", 0.5f)}));
    ASSERT_EQ(rig.step({rig.at(100, 300), rig.at(110, 100), rig.at(120, 200)}), RESULT_OK);
    ASSERT_EQ(rig.step({rig.at(100, 300)}), RESULT_OK);
    EXPECT_NEAR(rig.best().confidence, 0.7f, 1e-6);
    EXPECT_NEAR(rig.best().posterior, 0.25f, 1e-6);
}

} // namespace
} // namespace halvern_sdk::test
