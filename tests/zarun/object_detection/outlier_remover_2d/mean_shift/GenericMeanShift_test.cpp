/*
 * Tests GenericMeanShift from init through process, using a Shifter that wires each instance to a
 * MatcherFixture's databases the way a remover would. run copies a candidate vector into a 240 x
 * 320 list, calls process and reads the output back with toVector, so each test checks the
 * positions, scores and template indices of the surviving modes. referenceShift recomputes each
 * candidate's mode on its own from the same window rules. The random-input test compares it with
 * shiftModes candidate by candidate, and with the number of modes process keeps after merging.
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/GenericMeanShift.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "data_abstraction/CandidateContainers.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ListCandidates2D;
using data_abstraction::ParameterSet;
using zarun::GenericMeanShift;

// Builds a set with all six keys init reads, which tests then drop or retype. The C++ types
// matter: dist and scale go in as float, while angle, iterations and T go in as int, and a value
// of another type fails init.
ParameterSet meanShiftParams(float dist, int angle, float scale, int iterations, int T,
                             const std::string& sorting = "scale")
{
    ParameterSet p;
    p.set("dist_bandwidth", dist);
    p.set("angle_bandwidth", angle);
    p.set("scale_bandwidth", scale);
    p.set("max_iterations", iterations);
    p.set("termination_difference", T);
    p.set("sorting_criteria", sorting);
    return p;
}

// Walks the iterator from first() until isDone(), copying each candidate. The iterator is
// heap-allocated and deleted here, and a null iterator yields an empty vector.
std::vector<Candidate2D> toVector(const data_abstraction::ICandidates2D& list)
{
    std::vector<Candidate2D> out;
    if (auto* it = list.createIterator()) {
        for (Candidate2D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(*c);
        delete it;
    }
    return out;
}

// A mean shift handed the fixture's databases, as its owning remover does.
struct Shifter {
    // Declared before shift because shift's initializer dereferences it, and members are built in
    // declaration order.
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    GenericMeanShift shift{zarun::TRACKING, *cache};
    // Points into the fixture's matcher, so a Shifter must not outlive the fixture it was built
    // from.
    zarun::MeanShift::DatabasePair const* databases;
    // Its address goes to setTemplateMatcher and the random test builds its sort comparator from
    // it, so it is filled before that call.
    utils::TemplateDatabasePair classTable;

    Shifter(const MatcherFixture& fixture, ParameterSet params)
    {
        EXPECT_EQ(shift.init(params), RESULT_OK);
        databases = &fixture.matcher->getLineMod()->databases();
        classTable = {&(*databases)[0], &(*databases)[1]};
        shift.setTemplateMatcher(fixture.matcher.get(), databases, &classTable);
    }

    std::vector<Candidate2D> run(const std::vector<Candidate2D>& input)
    {
        ListCandidates2D in(240, 320);
        for (const auto& c : input) in.add(c);
        ListCandidates2D out(240, 320);
        EXPECT_EQ(shift.process(in, &out), RESULT_OK);
        return toVector(out);
    }
};

// Each row drops one key (an empty omit drops none) and sets one sorting value. It then checks the
// result, the report and, where criterion is not -1, the stored criterion. Sorting names match
// case-sensitively: "Scale" fails, yet the criterion still reads SORT_BY_SCALE.
TEST(GenericMeanShift, InitReadsItsKeysAndRefusesWhatItCannotUse)
{
    CapturingSink sink;
    auto cache = makeCache();
    struct Case {
        std::string omit;
        std::string sorting;
        RESULT result;
        std::string message;
        int criterion;
    };
    const Case cases[] = {
        {"", "scale", RESULT_OK, "", GenericMeanShift::SORT_BY_SCALE},
        {"", "confidence", RESULT_OK, "", GenericMeanShift::SORT_BY_CONFIDENCE},
        {"", "Scale", RESULT_BAD_PARAMETER, "Unsopperted sorting criteria", GenericMeanShift::SORT_BY_SCALE},
        {"dist_bandwidth", "scale", RESULT_BAD_PARAMETER, "Parameter dist_bandwidth not found!", -1},
        {"angle_bandwidth", "scale", RESULT_BAD_PARAMETER, "Parameter angle_bandwidth not found!", -1},
        {"termination_difference", "scale", RESULT_BAD_PARAMETER, "Parameter termination_difference not found!", -1},
        {"sorting_criteria", "scale", RESULT_BAD_PARAMETER, "Parameter sorting_criteria not found!", -1},
    };
    for (const Case& c : cases) {
        sink.clear();
        GenericMeanShift shift(zarun::TRACKING, *cache);
        ParameterSet params = meanShiftParams(1.0f, 10, 0.2f, 5, 2, c.sorting);
        ParameterSet kept;
        for (const auto& [key, value] : params.entries()) {
            if (key != c.omit) kept.set(key, value);
        }
        EXPECT_EQ(shift.init(kept), c.result) << c.omit << " " << c.sorting;
        if (!c.message.empty()) {
            EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
        }
        // Rows with a missing key skip this check, since their criterion is not pinned.
        if (c.criterion >= 0) {
            EXPECT_EQ(shift.getSortingCriterion(), c.criterion);
        }
    }
    // A mistyped value fails too, and leaves the bandwidth as it was.
    GenericMeanShift shift(zarun::TRACKING, *cache);
    ParameterSet params = meanShiftParams(1.0f, 10, 0.2f, 5, 2);
    // 1.0 is a double, not the float init expects, so init refuses it and the fresh shifter's
    // bandwidth stays 0.
    params.set("dist_bandwidth", 1.0);
    EXPECT_EQ(shift.init(params), RESULT_BAD_PARAMETER);
    EXPECT_EQ(shift.getDistBandwidth(), 0.0f);
}

// A dist bandwidth of 0.01 leaves only the 10 px floor (see referenceShift), and a scale bandwidth
// of 0.1 keeps 1.3 and 1.0 templates out of each other's windows. T = 3 then merges the pair that
// is 2 px and 1 px apart. Of five inputs, that loser and the class-2 candidate go, leaving 3. The
// inverted candidate at the same place survives, since merging stays within a class.
TEST(GenericMeanShift, ClassesMergeOnlyWithinThemselvesAndUnsetClassesGo)
{
    CapturingSink sink;
    const MatcherFixture fixture(caseTemplates(), true);
    const uint64_t large = fixture.indexOf(0, 0, 1.3f);
    const uint64_t small = fixture.indexOf(0, 0, 1.0f);
    // Windows of 10 px and poses apart: each candidate keeps its place.
    const std::vector<Candidate2D> input{
        fixture.candidate(100, 100, 0, large, 0.5f),
        fixture.candidate(102, 101, 0, small, 0.9f), // within T of the first
        fixture.candidate(100, 100, 1, small, 0.7f), // inverted at the same place
        fixture.candidate(200, 50, 2, 0, 0.9f),      // no class
        fixture.candidate(160, 100, 0, small, 0.5f), // far
    };
    // Under "scale" the 1.3-scale candidate at x 100 wins the pair; under "confidence" the one
    // scored 0.9 at x 102 does.
    for (const std::string sorting : {"scale", "confidence"}) {
        Shifter s(fixture, meanShiftParams(0.01f, 10, 0.1f, 5, 3, sorting));
        const auto out = s.run(input);
        ASSERT_EQ(out.size(), 3u) << sorting;
        EXPECT_EQ(out[0].templateClass, 1);
        EXPECT_EQ(out[0].x, 100.0f);
        // The survivor of the close pair is the one that sorts first.
        const auto survivor = std::find_if(out.begin(), out.end(),
                                           [](const Candidate2D& c) { return c.templateClass == 0 && c.x < 150.0f; });
        ASSERT_NE(survivor, out.end());
        EXPECT_EQ(survivor->x, sorting == "scale" ? 100.0f : 102.0f) << sorting;
        EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const Candidate2D& c) { return c.x == 160.0f; }), 1);
    }
    Shifter s(fixture, meanShiftParams(0.01f, 10, 0.1f, 5, 3));
    // Empty input gives empty output, and a lone class-2 candidate is dropped rather than passed
    // on.
    EXPECT_TRUE(s.run({}).empty());
    EXPECT_TRUE(s.run({fixture.candidate(10, 10, 2, 0, 1.0f)}).empty());
}

// With zero iterations no window is summed. The position stays, the score is 0 over 0 members, and
// the pose looked up is rotation 0, scale 0, as in referenceShift. Only the x sum, 50 + 150, is
// checked, since the output order is not.
TEST(GenericMeanShift, NoIterationKeepsPositionsWithScoreZeroAndTheZeroPoseTemplate)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    Shifter s(fixture, meanShiftParams(1.0f, 10, 0.2f, 0, 1));
    const uint64_t tilted = fixture.indexOf(0, 45, 1.3f);
    const auto out = s.run({fixture.candidate(50, 60, 0, tilted, 0.9f), fixture.candidate(150, 60, 0, tilted, 0.4f)});
    ASSERT_EQ(out.size(), 2u);
    const auto zeroPose = fixture.db(0).getReference(0, 0.0f);
    for (const Candidate2D& c : out) {
        EXPECT_EQ(c.score, 0.0f);
        EXPECT_EQ(c.templateRef.index, zeroPose.index);
        EXPECT_EQ(c.y, 60.0f);
    }
    EXPECT_EQ(out[0].x + out[1].x, 200.0f);

    // All scores zero: no weight in any window, the same outcome.
    Shifter zero(fixture, meanShiftParams(1.0f, 10, 0.2f, 5, 1));
    const auto flat = zero.run({fixture.candidate(50, 60, 0, tilted, 0.0f)});
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].x, 50.0f);
    EXPECT_EQ(flat[0].score, 0.0f);
    EXPECT_EQ(flat[0].templateRef.index, zeroPose.index);
}

// One template and a wide bandwidth put both points in each other's window. The weighted mean x is
// (3·0 + 1·40)/4 = 10, while the score is the plain mean of member scores, (3 + 1)/2 = 2. Both
// points converge within T = 2 and merge into one mode.
TEST(GenericMeanShift, TwoWeightedPointsMeetAtTheirCentroidWithTheMeanScore)
{
    CapturingSink sink;
    const MatcherFixture fixture(singleTemplate());
    Shifter s(fixture, meanShiftParams(10.0f, 10, 1.0f, 10, 2));
    const auto out = s.run({fixture.candidate(0, 50, 0, 0, 3.0f), fixture.candidate(40, 50, 0, 0, 1.0f)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FLOAT_EQ(out[0].x, 10.0f);
    EXPECT_FLOAT_EQ(out[0].y, 50.0f);
    EXPECT_FLOAT_EQ(out[0].score, 2.0f);
    EXPECT_EQ(out[0].templateRef.index, 0u);
}

TEST(GenericMeanShift, SeparateClustersFindTheirCentroidsAndTheNearestTemplate)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    // Wide enough to hold each cluster, far narrower than their spacing.
    Shifter s(fixture, meanShiftParams(1.0f, 40, 1.0f, 20, 1));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> jitter(-3.0f, 3.0f);
    std::uniform_real_distribution<float> weight(0.2f, 1.0f);
    // Centres lie 140 px apart in x and 120 px in y. Each cluster has five members jittered by up
    // to 3 px, with rotations 15 degrees apart (inside the 40 degree angle window) and random
    // weights in [0.2, 1].
    const std::vector<std::pair<float, float>> centres{{60, 60}, {200, 60}, {60, 180}, {200, 180}};
    const std::vector<std::pair<int, float>> poses{{0, 1.0f}, {15, 1.0f}, {-15, 1.3f}, {30, 0.7f}};
    std::vector<Candidate2D> input;
    struct Expected {
        double x = 0, y = 0, a = 0, s = 0, w = 0;
        int n = 0;
    };
    std::vector<Expected> expected(centres.size());
    for (size_t k = 0; k < centres.size(); ++k) {
        for (int m = 0; m < 5; ++m) {
            // Even m keep the base rotation and odd m add 15, so the first cluster mixes 0 and 15
            // degree templates.
            const int rotation = poses[k].first + (m % 2 == 0 ? 0 : 15);
            const float scale = poses[k].second;
            const uint64_t index = fixture.indexOf(0, rotation, scale);
            const float w = weight(rng);
            Candidate2D c = fixture.candidate(centres[k].first + jitter(rng), centres[k].second + jitter(rng), 0, index, w);
            input.push_back(c);
            Expected& e = expected[k];
            e.x += w * c.x;
            e.y += w * c.y;
            e.a += w * rotation;
            e.s += w * scale;
            e.w += w;
            ++e.n;
        }
    }
    const auto out = s.run(input);
    ASSERT_EQ(out.size(), centres.size());
    for (const Expected& e : expected) {
        const double cx = e.x / e.w, cy = e.y / e.w;
        const auto mode = std::find_if(out.begin(), out.end(), [&](const Candidate2D& c) {
            return std::fabs(c.x - cx) <= 1.0 && std::fabs(c.y - cy) <= 1.0;
        });
        ASSERT_NE(mode, out.end()) << cx << " " << cy;
        EXPECT_NEAR(mode->score, e.w / e.n, 1e-5);
        // The expected template is the one nearest the weighted mean pose, with rotation rounded;
        // for example, a mean of 7.6 degrees asks for 8.
        const auto nearest = fixture.db(0).getReference(static_cast<int>(std::nearbyint(e.a / e.w)),
                                                       static_cast<float>(e.s / e.w));
        EXPECT_EQ(mode->templateRef.index, nearest.index);
    }
}

// The pass written out as the text describes it, one candidate at a time.
struct ReferenceMode {
    float x, y, score;
    int angle;
    float scale;
};

// For each start, gathers every group member whose window holds the current point and moves to
// their score-weighted mean. A member's window is ± max(distBw·shorter side of its own template,
// 10) in x and half that (floor 10) in y, plus angleBw degrees against the rounded current angle
// and scaleBw in scale. W, the sums and n live outside the loop, so each mean covers every window
// visited so far.
std::vector<ReferenceMode> referenceShift(const MatcherFixture& f, const std::vector<Candidate2D>& group, float distBw,
                                          int angleBw, float scaleBw, int maxIter, int T)
{
    std::vector<ReferenceMode> modes;
    for (const Candidate2D& start : group) {
        const Template& t0 = f.templ(0, start.templateRef.index);
        float x = start.x, y = start.y, a = static_cast<float>(t0.rotation), s = t0.scale;
        double W = 0, Sx = 0, Sy = 0, Sa = 0, Ss = 0;
        int n = 0, k = 0;
        float lookA = 0, lookS = 0;
        // Zero iterations skip the loop: the position is unchanged, n = 0 so the score is 0, and
        // the look-up pose stays at 0, 0.
        if (maxIter > 0) {
            for (;;) {
                for (const Candidate2D& c : group) {
                    const Template& t = f.templ(0, c.templateRef.index);
                    const float bw = distBw * static_cast<float>(std::min(t.box.width, t.box.height));
                    const bool inside = std::fabs(x - c.x) <= std::max(bw, 10.0f) &&
                                        std::fabs(y - c.y) <= std::max(0.5f * bw, 10.0f) &&
                                        std::abs(static_cast<int>(std::nearbyint(a)) - t.rotation) <= angleBw &&
                                        std::fabs(s - t.scale) <= scaleBw;
                    if (!inside) continue;
                    ++n;
                    W += c.score;
                    Sx += static_cast<double>(c.score) * c.x;
                    Sy += static_cast<double>(c.score) * c.y;
                    Sa += static_cast<double>(c.score) * t.rotation;
                    Ss += static_cast<double>(c.score) * t.scale;
                }
                // With no weight so far, it stops in place and looks up the raw sums, which are
                // zero when every score was zero.
                if (std::fabs(W) < FLT_EPSILON) {
                    lookA = static_cast<float>(Sa);
                    lookS = static_cast<float>(Ss);
                    break;
                }
                const float mx = static_cast<float>(Sx / W), my = static_cast<float>(Sy / W);
                const float ma = static_cast<float>(Sa / W), ms = static_cast<float>(Ss / W);
                // Converged when the step is at most T in x and y, 5·T degrees and 0.1·T in scale
                // (T = 1 gives 1 px, 5 degrees, 0.1). The point keeps its last position, and only
                // the pose look-up takes the new mean.
                if (std::fabs(mx - x) <= T && std::fabs(my - y) <= T && std::fabs(ma - a) <= 5.0f * T &&
                    std::fabs(ms - s) <= 0.1f * T) {
                    lookA = ma;
                    lookS = ms;
                    break;
                }
                x = mx, y = my, a = ma, s = ms;
                // k counts moves, so maxIter 10 allows at most ten; after the last one, the pose
                // looked up is the one just moved to.
                if (++k >= maxIter) {
                    lookA = a;
                    lookS = s;
                    break;
                }
            }
        }
        // The score is accumulated weight over the accumulated member count, and 0 when no
        // iteration ran.
        modes.push_back({x, y, n == 0 ? 0.0f : static_cast<float>(W / n), static_cast<int>(std::nearbyint(lookA)), lookS});
    }
    return modes;
}

// Twenty seeds of 100 candidates with random positions, templates and scores. shiftModes must
// match referenceShift per candidate and in order. process must then keep as many modes as the
// reference leaves after sorting and greedy merging.
TEST(GenericMeanShift, OverlappingWindowsFollowTheTextOnRandomInputs)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    const float distBw = 1.5f, scaleBw = 0.35f;
    const int angleBw = 20, maxIter = 10, T = 1;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Shifter s(fixture, meanShiftParams(distBw, angleBw, scaleBw, maxIter, T));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> px(20.0f, 300.0f), py(20.0f, 220.0f), score(0.0f, 1.0f);
        std::uniform_int_distribution<uint64_t> pick(0, fixture.db(0).size() - 1);
        std::vector<Candidate2D> group;
        for (int i = 0; i < 100; ++i) group.push_back(fixture.candidate(px(rng), py(rng), 0, pick(rng), score(rng)));

        // shiftModes rewrites its argument in place, so it gets a copy and group stays the
        // reference's input.
        std::vector<Candidate2D> shifted = group;
        ASSERT_EQ(s.shift.shiftModes(shifted), RESULT_OK);
        const auto expected = referenceShift(fixture, group, distBw, angleBw, scaleBw, maxIter, T);
        ASSERT_EQ(shifted.size(), expected.size()) << "seed " << seed;
        for (size_t i = 0; i < shifted.size(); ++i) {
            EXPECT_NEAR(shifted[i].x, expected[i].x, 1e-4) << "seed " << seed << " #" << i;
            EXPECT_NEAR(shifted[i].y, expected[i].y, 1e-4) << "seed " << seed << " #" << i;
            EXPECT_NEAR(shifted[i].score, expected[i].score, 1e-4) << "seed " << seed << " #" << i;
            EXPECT_EQ(shifted[i].templateRef.index, fixture.db(0).getReference(expected[i].angle, expected[i].scale).index)
                << "seed " << seed << " #" << i;
        }
        // The whole process merges the same modes as the reference does.
        std::vector<Candidate2D> refModes;
        for (size_t i = 0; i < expected.size(); ++i) {
            // Starts from the input candidate so the class and other fields match, then takes the
            // reference's position, score and template.
            Candidate2D c = group[i];
            c.x = expected[i].x;
            c.y = expected[i].y;
            c.score = expected[i].score;
            c.templateRef = fixture.db(0).getReference(expected[i].angle, expected[i].scale);
            refModes.push_back(c);
        }
        const utils::CompareCandidate2DByScaleAndConf before(s.classTable);
        std::sort(refModes.begin(), refModes.end(), [&](const auto& a, const auto& b) { return before(a, b); });
        for (size_t i = 0; i < refModes.size(); ++i) {
            // Each kept mode, in sort order, removes every later one within T in both x and y. j
            // only advances when nothing was erased, because erase slides the next mode into slot
            // j.
            for (size_t j = i + 1; j < refModes.size();) {
                if (std::fabs(refModes[i].x - refModes[j].x) <= T && std::fabs(refModes[i].y - refModes[j].y) <= T) {
                    refModes.erase(refModes.begin() + j);
                } else {
                    ++j;
                }
            }
        }
        EXPECT_EQ(s.run(group).size(), refModes.size()) << "seed " << seed;
    }
}

// Index 99 lies past the single template's database, so that candidate is reported and dropped
// while the far one passes.
TEST(GenericMeanShift, CandidatesWithoutATemplateAreReportedAndLeftOut)
{
    CapturingSink sink;
    const MatcherFixture fixture(singleTemplate());
    Shifter s(fixture, meanShiftParams(1.0f, 10, 0.2f, 5, 1));
    Candidate2D stray = fixture.candidate(30, 30, 0, 0, 1.0f);
    stray.templateRef.index = 99;
    const auto out = s.run({stray, fixture.candidate(200, 100, 0, 0, 1.0f)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 200.0f);
    EXPECT_TRUE(sink.contains("Candidate without a template"));
}

} // namespace
} // namespace halvern_sdk::test
