/*
 * Tests the multi-hypothesis associator through the candidate-prioritisation factory, in its
 * image-gated type and its space-gated 3-D type. A rig builds the module from a parameter set and
 * feeds it one candidate list per step, on an empty frame with no published parameters. The
 * module's output list and hypothesis list are then compared with hand-traced values. The tests
 * cover parameter checking in init, gate distances, the association methods, how hypotheses win,
 * keep and lose the flag, and die, reset, and input that is not a list.
 */
#include "zarun/tracking/candidate_prioritization/MultiHypothesisAssociator.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using zarun::MultiHypothesisAssociator;

// Base parameters. A hypothesis wins after more than 1 frame on top and dies after more than 2
// missed frames. Posteriors move halfway towards each measurement and halve on a miss. The image
// gate has half-axes of 4 px in u and 2 px in v.
std::vector<KeyValue> hypothesisKeys()
{
    return {
        keyValue("num_frames_to_win", 1u),      keyValue("num_frames_to_die", 2u),
        keyValue("association_method", std::string("closest")), keyValue("update_rate", 0.5f),
        keyValue("decay_rate", 0.5f),           keyValue("track_dist_max_x", 4.0f),
        keyValue("track_dist_max_y", 2.0f),     keyValue("output_during_extrapolation", false),
    };
}

ParameterSet hypothesisParams(std::vector<KeyValue> changes = {})
{
    std::vector<KeyValue> keys = hypothesisKeys();
    // Changes go after the base keys. The space rig below reads its track_dist_max_x of 10, so the
    // later value of a repeated key has to win.
    keys.insert(keys.end(), changes.begin(), changes.end());
    return toParameterSet(keys);
}

// One module on a tracking handler cache. `slot` points at `out`, so each process call writes its
// result into `out`.
struct HypothesisRig {
    TrackingHandlerCache handlerCache;
    std::unique_ptr<zarun::CandidatePrioritization> module;
    data_abstraction::ListTrackerCandidates out;
    data_abstraction::ITrackerCandidates* slot = &out;

    explicit HypothesisRig(ParameterSet params, const std::string& type = "MULTI_HYPOTHESIS_ASSOCIATOR")
    {
        module = zarun::CandidatePrioritization::create(type, zarun::TRACKING, *handlerCache.cache);
        EXPECT_NE(module, nullptr);
        EXPECT_EQ(module->init(params), RESULT_OK);
    }
    MultiHypothesisAssociator& mha() { return dynamic_cast<MultiHypothesisAssociator&>(*module); }
    const std::vector<TrackerCandidate>& hypotheses() { return mha().hypotheses(); }
    RESULT step(const std::vector<Candidate3D>& candidates)
    {
        data_abstraction::ListCandidates3D input;
        for (const auto& c : candidates) input.add(c);
        // Every step gets a default frame and no published parameters, so only the candidate list
        // drives the module.
        return module->process(data_abstraction::ZarunFrame{}, input, &slot, nullptr);
    }
};

// A candidate at a fixed 3-D point at depth 400. Only its image position and confidence vary.
Candidate3D at(float u, float v, float confidence = 0.8f)
{
    return Candidate3D(0.0f, 0.0f, 400.0f, u, v, 20.0f, confidence, 0.0f);
}

// Init must report exactly one missing key and fail before it converts any value.
TEST(MultiHypothesisAssociator, InitTestsEveryKeyBeforeReadingAny)
{
    CapturingSink sink;
    TrackingHandlerCache cache;
    auto module = zarun::CandidatePrioritization::create("MULTI_HYPOTHESIS_ASSOCIATOR", zarun::TRACKING, *cache.cache);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->getName(), "MULTI_HYPOTHESIS_ASSOCIATOR");
    const std::vector<KeyValue> keys = hypothesisKeys();
    for (size_t skip = 0; skip < keys.size(); ++skip) {
        std::vector<KeyValue> without = keys;
        without.erase(without.begin() + static_cast<std::ptrdiff_t>(skip));
        // num_frames_to_win is put back as a float. If init read it before checking all keys, a
        // second message would appear and break the count of 1.
        if (skip > 0) without.push_back(keyValue(keys[0].key, 1.5f)); // never read
        ParameterSet p = toParameterSet(without);
        sink.clear();
        EXPECT_EQ(module->init(p), RESULT_BAD_PARAMETER) << keys[skip].key;
        EXPECT_TRUE(sink.has("Parameter " + keys[skip].key + " not found!", 2)) << keys[skip].key;
        EXPECT_EQ(sink.count(), 1u) << keys[skip].key;
    }

    // The variant in space: its two keys after the others, and a
    // calibration without a master projection.
    auto space =
        zarun::CandidatePrioritization::create("MULTI_HYPOTHESIS_ASSOCIATOR_3D", zarun::TRACKING, *cache.cache);
    ASSERT_NE(space, nullptr);
    EXPECT_EQ(space->getName(), "MULTI_HYPOTHESIS_ASSOCIATOR");
    const std::vector<KeyValue> extra{keyValue("track_dist_max_z", 10.0f),
                                      keyValue("calibration_data", cache.calib.full)};
    for (size_t skip = 0; skip < extra.size(); ++skip) {
        std::vector<KeyValue> all = keys;
        // Takes only the other extra key, so the key at `skip` is the one missing.
        all.push_back(extra[1 - skip]);
        ParameterSet p = toParameterSet(all);
        sink.clear();
        EXPECT_EQ(space->init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("Parameter " + extra[skip].key + " not found!", 2));
    }
    std::vector<KeyValue> all = keys;
    all.insert(all.end(), extra.begin(), extra.end());
    ParameterSet p = toParameterSet(all);
    EXPECT_EQ(space->init(p), RESULT_OK);
    // A default calibration repeated last replaces the valid one. Init then fails quietly, with
    // RESULT_FAILURE rather than BAD_PARAMETER.
    all.push_back(keyValue("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA()));
    p = toParameterSet(all);
    sink.clear();
    EXPECT_EQ(space->init(p), RESULT_FAILURE);
    EXPECT_EQ(sink.count(), 0u);
    // A missing base key fails the variant too.
    all = keys;
    all.erase(all.begin());
    all.insert(all.end(), extra.begin(), extra.end());
    p = toParameterSet(all);
    EXPECT_EQ(space->init(p), RESULT_BAD_PARAMETER);
}

// Checks gate distances as squared offsets over squared half-axes. In the image rig the terms add:
// (2,1) gives 0.25 + 0.25 = 0.5. In the space rig the three terms are averaged: 10 mm on one axis
// with half-axes of 10 gives 1/3, and on all three it gives 1.
TEST(MultiHypothesisAssociator, GateDistancesInTheImageAndInSpace)
{
    CapturingSink sink;
    HypothesisRig image(hypothesisParams());
    TrackerCandidate h(at(100, 100));
    h.x = 10.0f;
    h.y = 20.0f;
    h.z = 400.0f;
    struct Case {
        float du, dv;
        float expected;
    };
    // A half-axis away is on the gate's edge, which lies outside.
    for (const Case& c : {Case{4, 0, 1.0f}, Case{-4, 0, 1.0f}, Case{0, 2, 1.0f}, Case{2, 1, 0.5f}, Case{0, 0, 0.0f}}) {
        EXPECT_FLOAT_EQ(image.mha().computeDistance(h, at(100 + c.du, 100 + c.dv)), c.expected) << c.du << " " << c.dv;
    }

    TrackingHandlerCache cache;
    HypothesisRig space(hypothesisParams({keyValue("track_dist_max_x", 10.0f), keyValue("track_dist_max_y", 10.0f),
                                          keyValue("track_dist_max_z", 10.0f),
                                          keyValue("calibration_data", cache.calib.full)}),
                        "MULTI_HYPOTHESIS_ASSOCIATOR_3D");
    struct Move {
        float dx, dy, dz;
        float expected;
    };
    // Each case moves the candidate from the hypothesis's 3-D point by the given offsets.
    for (const Move& m : {Move{10, 0, 0, 1.0f / 3.0f}, Move{0, 0, -10, 1.0f / 3.0f}, Move{10, 10, 10, 1.0f}}) {
        Candidate3D c = at(500, 500); // far in the image: only space counts
        c.x = h.x + m.dx;
        c.y = h.y + m.dy;
        c.z = h.z + m.dz;
        EXPECT_FLOAT_EQ(space.mha().computeDistance(h, c), m.expected) << m.dx << " " << m.dy << " " << m.dz;
    }
}

TEST(MultiHypothesisAssociator, ClosestAndHighPosteriorTakeTheirMeasurement)
{
    CapturingSink sink;
    // Gate distances 0.3 and 0.2 from the hypothesis at (100, 100).
    const Candidate3D first = at(100.0f + 4.0f * std::sqrt(0.3f), 100);
    const Candidate3D second = at(100, 100.0f + 2.0f * std::sqrt(0.2f));
    // "closest" takes the candidate with the smaller gate distance. "highPosterior" takes the
    // other one, though both have the same confidence.
    for (const auto& [method, taken] : {std::pair{"closest", second}, std::pair{"highPosterior", first}}) {
        HypothesisRig rig(hypothesisParams({keyValue("association_method", std::string(method))}));
        ASSERT_EQ(rig.step({at(100, 100)}), RESULT_OK);
        ASSERT_EQ(rig.step({first, second}), RESULT_OK);
        // The first step opened one hypothesis. The measurement that was not taken opens the
        // second.
        ASSERT_EQ(rig.hypotheses().size(), 2u) << method; // the other opened a hypothesis
        EXPECT_EQ(rig.hypotheses()[0].u, taken.u) << method;
        EXPECT_EQ(rig.hypotheses()[0].v, taken.v) << method;
    }
    // Any other method takes nothing: hypotheses only open, decay and die.
    HypothesisRig other(hypothesisParams({keyValue("association_method", std::string("nearest"))}));
    ASSERT_EQ(other.step({at(100, 100)}), RESULT_OK);
    ASSERT_EQ(other.step({at(100, 100)}), RESULT_OK);
    EXPECT_EQ(other.hypotheses().size(), 2u);
    // Under an unknown method the hypothesis from step 1 misses once, and step 2's candidate opens
    // a new one with no misses, so the misses add to 1.
    EXPECT_EQ(other.hypotheses()[0].missedFrames + other.hypotheses()[1].missedFrames, 1u);
}

// One frame of a scenario: the input, the output expected (the column of
// the single output candidate, or none) and the hypotheses expected after it
// (column, posterior, win and missed counters, flag), best first.
struct Hypothesis {
    float u;
    float posterior;
    uint32_t win, missed;
    bool flag;
};
// One expected frame. `after` lists hypotheses in the module's order, highest posterior first,
// with ties keeping their earlier order.
struct Frame {
    const char* what;
    std::vector<Candidate3D> input;
    float output; // -1: no output
    std::vector<Hypothesis> after;
};

// Stops a scenario at the first frame whose step fails or whose hypothesis count differs.
void play(HypothesisRig& rig, const std::vector<Frame>& frames)
{
    for (const Frame& f : frames) {
        ASSERT_EQ(rig.step(f.input), RESULT_OK) << f.what;
        if (f.output < 0.0f) {
            EXPECT_EQ(rig.out.size(), 0u) << f.what;
        } else {
            ASSERT_EQ(rig.out.size(), 1u) << f.what;
            EXPECT_EQ(rig.out[0].u, f.output) << f.what;
            // The output is a copy that carries no selection, tracking status or win count,
            // whatever the flagged hypothesis holds.
            EXPECT_FALSE(rig.out[0].selected) << f.what;
            EXPECT_EQ(rig.out[0].trackStatus, data_abstraction::NOT_TRACKING) << f.what;
            EXPECT_EQ(rig.out[0].winFrames, 0u) << f.what;
        }
        const auto& hs = rig.hypotheses();
        ASSERT_EQ(hs.size(), f.after.size()) << f.what;
        int flags = 0;
        for (size_t i = 0; i < hs.size(); ++i) {
            EXPECT_EQ(hs[i].u, f.after[i].u) << f.what << " #" << i;
            EXPECT_FLOAT_EQ(hs[i].posterior, f.after[i].posterior) << f.what << " #" << i;
            EXPECT_EQ(hs[i].winFrames, f.after[i].win) << f.what << " #" << i;
            EXPECT_EQ(hs[i].missedFrames, f.after[i].missed) << f.what << " #" << i;
            EXPECT_EQ(hs[i].selected, f.after[i].flag) << f.what << " #" << i;
            flags += hs[i].selected ? 1 : 0;
        }
        // At most one hypothesis holds the track flag at a time.
        EXPECT_LE(flags, 1) << f.what;
    }
}

// Posteriors with confidence 0.8 and both rates 0.5: 0 → 0.4 → 0.6 on hits. A miss halves 0.6 to
// 0.3. b then climbs 0.6 → 0.7 → 0.75 → 0.775. Only the top hypothesis counts win frames, so b
// stays at 0 until it leads.
TEST(MultiHypothesisAssociator, HypothesesWinTheTrackAndDie)
{
    CapturingSink sink;
    // To win: top for more than 1 frame; to die: more than 2 missed frames.
    HypothesisRig rig(hypothesisParams());
    const Candidate3D a = at(100, 100), b = at(200, 100);
    play(rig, {
                  {"two open, the first on top", {a, b}, -1, {{100, 0, 1, 0, false}, {200, 0, 0, 0, false}}},
                  {"the top wins", {a, b}, 100, {{100, 0.4f, 2, 0, true}, {200, 0.4f, 0, 0, false}}},
                  {"0.4 to 0.6", {a, b}, 100, {{100, 0.6f, 3, 0, true}, {200, 0.6f, 0, 0, false}}},
                  {"the track misses: no output, flag kept",
                   {b},
                   -1,
                   {{200, 0.7f, 1, 0, false}, {100, 0.3f, 0, 1, true}}},
                  {"the other wins and takes the flag",
                   {b},
                   200,
                   {{200, 0.75f, 2, 0, true}, {100, 0.15f, 0, 2, false}}},
                  {"the third miss removes it", {b}, 200, {{200, 0.775f, 3, 0, true}}},
              });
    // The confidence of a hypothesis that missed is 0.
    HypothesisRig extrapolating(hypothesisParams({keyValue("output_during_extrapolation", true)}));
    // With output during extrapolation on, the flagged hypothesis is still output on the frame it
    // misses, with its posterior halved to 0.2.
    play(extrapolating, {
                            {"open", {a}, -1, {{100, 0, 1, 0, false}}},
                            {"win", {a}, 100, {{100, 0.4f, 2, 0, true}}},
                            {"miss", {}, 100, {{100, 0.2f, 3, 1, true}}},
                        });
    // The extrapolated output carries confidence 0 rather than the posterior.
    EXPECT_EQ(extrapolating.out[0].confidence, 0.0f);
}

// The flagged hypothesis keeps its flag and keeps counting win frames while missing. The third
// miss removes both hypotheses in the same frame, and the next candidate opens a hypothesis that
// starts at a win count of 1 again.
TEST(MultiHypothesisAssociator, AFlaggedTrackDiesWithItsFlagAndTwoDieTogether)
{
    CapturingSink sink;
    HypothesisRig rig(hypothesisParams());
    const Candidate3D a = at(100, 100), b = at(200, 100);
    play(rig, {
                  {"open", {a, b}, -1, {{100, 0, 1, 0, false}, {200, 0, 0, 0, false}}},
                  {"win", {a, b}, 100, {{100, 0.4f, 2, 0, true}, {200, 0.4f, 0, 0, false}}},
                  {"both miss", {}, -1, {{100, 0.2f, 3, 1, true}, {200, 0.2f, 0, 1, false}}},
                  {"both miss again", {}, -1, {{100, 0.1f, 4, 2, true}, {200, 0.1f, 0, 2, false}}},
                  {"both go in the third", {}, -1, {}},
                  {"a new start", {b}, -1, {{200, 0, 1, 0, false}}},
              });
    // A reset empties the list: the next frame starts afresh.
    ASSERT_EQ(rig.step({a}), RESULT_OK);
    // The reset gets the handler's current region, as the tracking pipeline passes it.
    ASSERT_EQ(rig.module->reset(rig.handlerCache.handler().getRoi()), RESULT_OK);
    EXPECT_TRUE(rig.hypotheses().empty());
}

// A container of 3-D candidates that is not a list.
class NotAList : public data_abstraction::ICandidates3D {
public:
    // Claims one candidate but gives no iterator, so only a type check can reject it.
    uint32_t size() const override { return 1; }
    RESULT add(const Candidate3D&) override { return RESULT_OK; }
    RESULT remove(const Candidate3D&) override { return RESULT_OK; }
    data_abstraction::ICandidatesIterator<Candidate3D>* createIterator() const override { return nullptr; }
    NotAList* clone() const override { return new NotAList(); }
    RESULT clear() override { return RESULT_OK; }
    RESULT visualize(std::string) const override { return RESULT_OK; }
    RESULT save(std::string) const override { return RESULT_OK; }
    std::string getName() const override { return "NotAList"; }
    ICandidates3D& operator=(const ICandidates3D&) override { return *this; }
};

// A failed process clears the output and leaves the hypotheses as they were.
TEST(MultiHypothesisAssociator, InputThatIsNotAListFails)
{
    CapturingSink sink;
    HypothesisRig rig(hypothesisParams());
    ASSERT_EQ(rig.step({at(100, 100)}), RESULT_OK);
    // A stale entry, so the test can see that the failure empties the output.
    rig.out.add(TrackerCandidate());
    const NotAList input;
    EXPECT_EQ(rig.module->process(data_abstraction::ZarunFrame{}, input, &rig.slot, nullptr), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Not able to parst input as a list", 2));
    EXPECT_EQ(rig.out.size(), 0u);
    ASSERT_EQ(rig.hypotheses().size(), 1u);
    // The failed frame did not count: the win count stays at the 1 from the first step.
    EXPECT_EQ(rig.hypotheses()[0].winFrames, 1u);
}

} // namespace
} // namespace halvern_sdk::test
