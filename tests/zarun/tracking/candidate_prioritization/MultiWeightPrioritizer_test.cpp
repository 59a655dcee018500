#include "zarun/tracking/candidate_prioritization/MultiWeightPrioritizer.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/PrioritizerTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;
using zarun::MultiWeightPrioritizer;
using Weighted = MultiWeightPrioritizer::WeightedCandidate;

TEST(MultiWeightPrioritizer, InitTestsEveryKeyBeforeReadingAny)
{
    CapturingSink sink;
    PrioritizerRig rig("MULTI_WEIGHT_PRIORITIZER");
    EXPECT_EQ(rig.module->getName(), "MULTI_WEIGHT_PRIORITIZER");
    const std::vector<KeyValue> keys = multiWeightKeys();
    for (size_t skip = 0; skip < keys.size(); ++skip) {
        std::vector<KeyValue> without = keys;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(skip));
        // An earlier value of the wrong type is never read when a key is
        // missing: the report names the missing key only.
        if (skip > 0) without.push_back(keyValue(keys[0].key, 7));
        sink.clear();
        EXPECT_EQ(rig.init(toParameterSet(without)), RESULT_BAD_PARAMETER) << keys[skip].key;
        EXPECT_TRUE(sink.has("Parameter " + keys[skip].key + " not found!", 2)) << keys[skip].key;
        EXPECT_EQ(sink.count(), 1u) << keys[skip].key;
    }
    sink.clear();
    EXPECT_EQ(rig.init(multiWeightParams({keyValue("max_dist_U_2D", 4.0f)})), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter max_dist_U_2D has the wrong type!", 2));
    EXPECT_EQ(rig.init(multiWeightParams()), RESULT_OK);
}

TEST(MultiWeightPrioritizer, WithoutAPreviousTrackTheScoreIsTheRowRank)
{
    CapturingSink sink;
    MultiWeightRig rig(multiWeightParams({keyValue("confidence_thres", 0.9f)}));
    ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK);
    EXPECT_FLOAT_EQ(rig.best().confidence, 1.0f);
    ASSERT_EQ(rig.out.size(), 1u);
    EXPECT_EQ(rig.out[0].u, 100.0f);
    EXPECT_EQ(rig.out[0].trackStatus, data_abstraction::NOT_TRACKING);
    EXPECT_FLOAT_EQ(rig.out[0].auxValue, 0.9f); // the detection likelihood travels on

    // Two in one row share the top rank; the lower one gets 1 - 1/3.
    rig.module->reset(rig.handlerCache.handler().getRoi());
    ASSERT_EQ(rig.step({rig.at(150, 230.7f), rig.at(100, 200.2f), rig.at(120, 200.9f)}), RESULT_OK);
    const auto& scored = rig.mw().currentCandidates();
    ASSERT_EQ(scored.size(), 3u);
    EXPECT_FLOAT_EQ(scored[0].confidence, 1.0f);
    EXPECT_FLOAT_EQ(scored[1].confidence, 1.0f);
    EXPECT_FLOAT_EQ(scored[2].confidence, 2.0f / 3.0f);
    EXPECT_EQ(scored[2].u, 150.0f);
    EXPECT_EQ(rig.out.size(), 1u);

    // Rows outside the 480-row image count as its edge rows.
    rig.module->reset(rig.handlerCache.handler().getRoi());
    ASSERT_EQ(rig.step({rig.at(100, 600), rig.at(110, -5), rig.at(120, 0)}), RESULT_OK);
    ASSERT_EQ(scored.size(), 3u);
    EXPECT_FLOAT_EQ(scored[0].confidence, 1.0f);
    EXPECT_FLOAT_EQ(scored[1].confidence, 1.0f);
    EXPECT_FLOAT_EQ(scored[2].confidence, 2.0f / 3.0f);
    EXPECT_EQ(scored[2].u, 100.0f);
}

TEST(MultiWeightPrioritizer, ABestScoreEqualToTheThresholdIsNotOutput)
{
    CapturingSink sink;
    for (const auto& [threshold, outputs] : {std::pair{1.0f, 0u}, std::pair{0.999f, 1u}}) {
        MultiWeightRig rig(multiWeightParams({keyValue("confidence_thres", threshold)}));
        ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK);
        EXPECT_EQ(rig.out.size(), outputs) << threshold;
    }
}

// Two frames: the reference, then a candidate moved from it. The gated
// confidences of the second frame.
struct Move {
    const char* what;
    std::vector<KeyValue> keys;
    uint64_t periods; // frame periods between the two frames
    Candidate3D (*before)(MultiWeightRig&);
    Candidate3D (*after)(MultiWeightRig&);
    float Weighted::*field;
    float expected;
};

TEST(MultiWeightPrioritizer, GatesAndNormalisersOfTheDifferences)
{
    CapturingSink sink;
    const float hard = 0.0f, soft = std::exp(-0.5f), none = std::exp(-1.5f);
    auto reference = [](MultiWeightRig& r) { return r.at(100, 200); };
    // 1.5 normalisers along x in space; 0.5 along x.
    auto farX = [](MultiWeightRig& r) { return r.at(100, 200, 20, 15.0f); };
    auto nearX = [](MultiWeightRig& r) { return r.at(100, 200, 20, 5.0f); };
    // 6 columns over a normaliser of 4 pixels, as fractions (the normaliser
    // is an integer key); the slave column moves with it.
    auto sixColumns = [](MultiWeightRig& r) { return r.at(106.9f, 200.5f); };
    auto turned = [](MultiWeightRig& r) { return r.at(100, 200, 20, 0, 0, 400, 30); };
    auto scaled = [](MultiWeightRig& r) { return r.at(100, 200, 20, 0, 0, 400, 0, 120); };
    const std::vector<KeyValue> x3d{keyValue("wp_distance_3d", 1.0f)};
    auto with = [](std::vector<KeyValue> keys, const char* cons) {
        keys.push_back(keyValue("cons_type", std::string(cons)));
        return keys;
    };
    const Move moves[] = {
        {"HARD 1.5", with(x3d, "HARD"), 1, reference, farX, &Weighted::distance3DConfidence, hard},
        {"SOFT 1.5", with(x3d, "SOFT"), 1, reference, farX, &Weighted::distance3DConfidence, soft},
        {"NO 1.5", with(x3d, "NO"), 1, reference, farX, &Weighted::distance3DConfidence, none},
        {"HARD 0.5", with(x3d, "HARD"), 1, reference, nearX, &Weighted::distance3DConfidence, 1.0f},
        {"SOFT 0.5", with(x3d, "SOFT"), 1, reference, nearX, &Weighted::distance3DConfidence, 1.0f},
        {"NO 0.5", with(x3d, "NO"), 1, reference, nearX, &Weighted::distance3DConfidence, std::exp(-0.5f)},
        {"unknown rule 1.5", with(x3d, "hard"), 1, reference, farX, &Weighted::distance3DConfidence, none},
        {"unknown rule 0.5", with(x3d, "hard"), 1, reference, nearX, &Weighted::distance3DConfidence, 1.0f},
        {"HARD two periods late", with(x3d, "HARD"), 2, reference, farX, &Weighted::distance3DConfidence, 1.0f},
        {"2-D distance", {}, 1, reference, sixColumns, &Weighted::distance2D, 1.5f},
        {"2-D HARD", with({keyValue("wp_distance_2d", 1.0f)}, "HARD"), 1, reference, sixColumns,
         &Weighted::distance2DConfidence, 0.0f},
        {"2-D HARD two periods late", with({keyValue("wp_distance_2d", 1.0f)}, "HARD"), 2, reference, sixColumns,
         &Weighted::distance2DConfidence, 1.0f},
        {"2-D SOFT", with({keyValue("wp_distance_2d", 1.0f)}, "SOFT"), 1, reference, sixColumns,
         &Weighted::distance2DConfidence, std::exp(-0.5f * (0.5f + 0.5f))},
        {"angle 30 over 20, both cameras", {}, 1, reference, turned, &Weighted::orientationDifference, 3.0f},
        {"angle NO", with({keyValue("wp_orientation", 1.0f)}, "NO"), 1, reference, turned,
         &Weighted::orientationConfidence, std::exp(-0.5f * 3.0f)},
        {"scale 0.2 over 0.5, both cameras", {}, 1, reference, scaled, &Weighted::scaleDifference, 0.8f},
        {"scale NO", with({keyValue("wp_scale", 1.0f)}, "NO"), 1, reference, scaled, &Weighted::scaleConfidence,
         std::exp(-0.8f)},
        {"appearance off", {}, 1, reference, farX, &Weighted::appearanceConfidence, 1.0f},
    };
    for (const Move& m : moves) {
        MultiWeightRig rig(multiWeightParams(m.keys));
        ASSERT_EQ(rig.step({m.before(rig)}), RESULT_OK) << m.what;
        EXPECT_FLOAT_EQ(rig.mw().timeFactor(), 1.0f) << m.what; // the first frame keeps 1.0
        rig.time += (m.periods - 1) * rig.period;
        ASSERT_EQ(rig.step({m.after(rig)}), RESULT_OK) << m.what;
        EXPECT_FLOAT_EQ(rig.mw().timeFactor(), static_cast<float>(m.periods * rig.period) / 33.0f) << m.what;
        EXPECT_NEAR(rig.best().*m.field, m.expected, 1e-6) << m.what;
        // "last": the posterior is the product of the five confidences.
        const Weighted& b = rig.best();
        EXPECT_FLOAT_EQ(b.posterior, b.distance2DConfidence * b.distance3DConfidence * b.orientationConfidence *
                                         b.scaleConfidence * b.appearanceConfidence)
            << m.what;
    }
}

TEST(MultiWeightPrioritizer, TheTimeFactorSubtractsTheStampsAsIntegers)
{
    CapturingSink sink;
    MultiWeightRig rig(multiWeightParams());
    // A day and a millisecond into the stream: as floats the two stamps lie
    // 32 ms apart, not 33.
    rig.time = 86'400'001;
    ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK);
    ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK);
    EXPECT_EQ(rig.mw().timeFactor(), 1.0f);
}

TEST(MultiWeightPrioritizer, SumAndMaxCombineThePreviousCandidates)
{
    CapturingSink sink;
    // The previous frame scores its two candidates 1 and 1/2 by their rows;
    // the current candidate lies ln(1 / 0.36) and ln(1 / 0.08) normalisers
    // from them, so its terms are sqrt(1 x 0.36) = 0.6 and
    // sqrt(0.5 x 0.08) = 0.2.
    const float d1 = -std::log(0.36f), d2 = -std::log(0.08f);
    for (const auto& [method, expected] : {std::pair{"sum", 0.4f}, std::pair{"max", 0.6f}}) {
        MultiWeightRig rig(multiWeightParams({keyValue("posterior_calc_method", std::string(method)),
                                              keyValue("wp_distance_3d", 1.0f), keyValue("confidence_thres", 0.0f)}));
        ASSERT_EQ(rig.step({rig.at(100, 200, 20, -10.0f * d1), rig.at(100, 260, 20, 10.0f * d2)}), RESULT_OK);
        ASSERT_EQ(rig.mw().currentCandidates().size(), 2u);
        EXPECT_FLOAT_EQ(rig.mw().currentCandidates()[1].confidence, 0.5f);
        ASSERT_EQ(rig.step({rig.at(100, 200, 20, 0.0f)}), RESULT_OK);
        EXPECT_NEAR(rig.best().posterior, expected, 1e-5) << method;
        EXPECT_NEAR(rig.best().confidence, expected, 1e-5) << method;
        // The confidences are those of the last comparison.
        EXPECT_NEAR(rig.best().distance3DConfidence, 0.08f, 1e-5) << method;
        EXPECT_EQ(rig.out.size(), 1u);
    }
}

TEST(MultiWeightPrioritizer, AnUnsupportedMethodFailsOnlyAgainstAPreviousTrack)
{
    CapturingSink sink;
    const std::string message = "posterior calculation method not supported! choose sum , max or last";
    MultiWeightRig rig(multiWeightParams({keyValue("posterior_calc_method", std::string("mean"))}));
    ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK); // no previous track yet
    EXPECT_FALSE(sink.has(message));
    EXPECT_EQ(rig.step({rig.at(100, 200)}), RESULT_FAILURE);
    EXPECT_TRUE(sink.has(message, 2));
    EXPECT_EQ(rig.out.size(), 0u);

    // "last" is one of the methods.
    MultiWeightRig last(multiWeightParams());
    ASSERT_EQ(last.step({last.at(100, 200)}), RESULT_OK);
    EXPECT_EQ(last.step({last.at(100, 200)}), RESULT_OK);
}

TEST(MultiWeightPrioritizer, WithoutATemplateMatcherTheFrameFails)
{
    CapturingSink sink;
    MultiWeightRig rig(multiWeightParams());
    for (bool none : {true, false}) {
        sink.clear();
        rig.published = ParameterSet();
        if (!none) rig.published.set("slave_template_matcher", 1);
        data_abstraction::ListCandidates3D input;
        input.add(rig.at(100, 200));
        const auto f = rig.frame();
        rig.handlerCache.cache->m_frameCache->setFrame(f);
        EXPECT_EQ(rig.module->process(f, input, &rig.slot, none ? nullptr : &rig.published), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("Parameter template_matcher_pointer not found!", 2));
        EXPECT_EQ(rig.out.size(), 0u);
    }
    // Found once, the matcher is kept until the next reset.
    rig.published = rig.poses.published();
    ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK);
    rig.published = ParameterSet();
    EXPECT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK);
    rig.module->reset(rig.handlerCache.handler().getRoi());
    EXPECT_EQ(rig.step({rig.at(100, 200)}), RESULT_FAILURE);
}

TEST(MultiWeightPrioritizer, TheFeedbackDecidesThePreviousTrackWhenAsked)
{
    CapturingSink sink;
    // The track is known from the feedback alone: "sum" has no previous
    // candidates to average over and gives 0, not 0 / 0.
    for (const auto& [method, stale] : {std::pair{"sum", false}, std::pair{"last", false}, std::pair{"sum", true}}) {
        MultiWeightRig rig(multiWeightParams({keyValue("posterior_calc_method", std::string(method)),
                                              keyValue("use_tracker_output", true),
                                              keyValue("confidence_thres", 0.0f)}));
        data_abstraction::ListTrackerCandidates tracked;
        data_abstraction::TrackerCandidate track(rig.at(100, 200));
        track.trackStatus = data_abstraction::ON_TRACKING;
        tracked.add(track);
        rig.feedback().update(tracked, rig.time);
        // Feedback more than three frame periods old is not this frame's.
        if (stale) rig.time += 4 * rig.period;
        ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK) << method;
        const Weighted& b = rig.best();
        EXPECT_FALSE(std::isnan(b.confidence)) << method;
        const float expected = stale ? 1.0f : std::string(method) == "sum" ? 0.0f : 1.0f;
        EXPECT_FLOAT_EQ(b.confidence, expected) << method << (stale ? " stale" : "");
        EXPECT_EQ(rig.out.size(), expected > 0.0f ? 1u : 0u) << method;
    }
}

TEST(MultiWeightPrioritizer, ScoresThatAreNotNumbersSortLast)
{
    CapturingSink sink;
    // Four rows and a row weight of 1.5: the lowest row's confidence is
    // 1 - 1.5 x 3/4 < 0, and its power 1.5 is not a number.
    MultiWeightRig rig(multiWeightParams({keyValue("wl_row_rank", 1.5f), keyValue("confidence_thres", 0.0f)}));
    ASSERT_EQ(rig.step({rig.at(100, 200)}), RESULT_OK);
    ASSERT_EQ(rig.step({rig.at(100, 290), rig.at(100, 230), rig.at(100, 200), rig.at(100, 260)}), RESULT_OK);
    const auto& scored = rig.mw().currentCandidates();
    ASSERT_EQ(scored.size(), 4u);
    EXPECT_EQ(scored[0].v, 200.0f);
    EXPECT_EQ(scored[1].v, 230.0f);
    EXPECT_EQ(scored[2].v, 260.0f);
    EXPECT_TRUE(std::isnan(scored[3].confidence));
    ASSERT_EQ(rig.out.size(), 1u);
    EXPECT_EQ(rig.out[0].v, 200.0f);
}

// The appearance step on real pixels: the generator's finger rendered into
// both views, blurred by the frame cache, compared through the template
// matcher's stereo features.
TEST(MultiWeightPrioritizer, TheAppearanceFollowsTheRenderedFinger)
{
    CapturingSink sink;
    MultiWeightRig rig(multiWeightParams({keyValue("wp_appearance", 1.0f), keyValue("max_diff_appearance", 1.0f)}));
    auto& mw = rig.mw();
    const float d = 30.0f;
    auto paint = [&](float x, float y) {
        cv::RNG rng(5);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            rig.pixels.getImage(image, camera);
            rng.fill(image, cv::RNG::UNIFORM, 30, 70);
        }
        drawFingerPair(rig.pixels, x, y, d);
    };
    auto tip = [&](float x, float y) { return Weighted(rig.at(x, y, d)); };

    // Before any previous image exists the comparison fails: it is
    // reported and counts as the largest cost on both cameras.
    paint(300, 200);
    ASSERT_EQ(rig.step({rig.at(300, 200, d)}), RESULT_OK);
    Weighted first = tip(300, 200), reference = tip(300, 200);
    sink.clear();
    EXPECT_EQ(mw.computeCondidenceAppearance(first, reference), RESULT_FAILURE);
    EXPECT_FALSE(sink.reports().empty());
    EXPECT_FLOAT_EQ(first.appearanceConfidence, std::exp(-2.5f * 2.0f));

    // The finger moves by (6, 4) pixels.
    paint(306, 204);
    ASSERT_EQ(rig.step({rig.at(306, 204, d)}), RESULT_OK);
    Weighted moved = tip(306, 204), beside = tip(326, 204);
    ASSERT_EQ(mw.computeCondidenceAppearance(moved, reference), RESULT_OK);
    ASSERT_EQ(mw.computeCondidenceAppearance(beside, reference), RESULT_OK);
    std::printf("appearance: at the moved tip %.4f, 20 px beside it %.4f\n", moved.appearanceConfidence,
                beside.appearanceConfidence);
    EXPECT_GT(moved.appearanceConfidence, beside.appearanceConfidence);
    EXPECT_GT(moved.appearanceConfidence, std::exp(-2.5f * 2.0f));
    EXPECT_LE(moved.appearanceConfidence, 1.0f);
}

} // namespace
} // namespace halvern_sdk::test
