/*
 * Tests Generic3DMeanShift's init checks, compares its shiftModes pass with a reference
 * implementation written here, and checks how cluster merges modes and keeps them inside the
 * image. Shifter3D builds a projecting cache, initialises the shifter and hands it the matcher's
 * databases. toVector drains a candidate list through its iterator. referenceShift recomputes
 * every candidate's mode independently, and xOnColumn bisects for the x that projects onto a
 * chosen column. The image-bounds case leans on those columns to place candidates exactly on and
 * just past the right edge.
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/Generic3DMeanShift.h"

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

using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using zarun::Generic3DMeanShift;

// Builds the five keys init reads: the per-axis distance bandwidth, the angle and scale
// bandwidths, the iteration cap and the termination difference.
ParameterSet params3D(std::vector<float> bandwidth, int angle, float scale, int iterations, int T)
{
    ParameterSet p;
    p.set("dist_bandwidth_xyz", bandwidth);
    p.set("angle_bandwidth", angle);
    p.set("scale_bandwidth", scale);
    p.set("max_iterations", iterations);
    p.set("termination_difference", T);
    return p;
}

std::vector<Candidate3D> toVector(const data_abstraction::ICandidates3D& list)
{
    std::vector<Candidate3D> out;
    // createIterator may return null, which gives an empty result. Otherwise the iterator belongs
    // to the caller and is deleted after draining.
    if (auto* it = list.createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(*c);
        delete it;
    }
    return out;
}

// projecting is declared before shift, so its cache exists when shift binds to *projecting.cache.
struct Shifter3D {
    ProjectingCache projecting;
    Generic3DMeanShift shift{zarun::TRACKING, *projecting.cache};
    utils::TemplateDatabasePair classTable;

    Shifter3D(const MatcherFixture& fixture, ParameterSet params)
    {
        EXPECT_EQ(shift.init(params), RESULT_OK);
        const auto& databases = fixture.matcher->getLineMod()->databases();
        classTable = {&databases[0], &databases[1]};
        // The databases live inside fixture.matcher, so the fixture must outlive this Shifter3D.
        shift.setTemplateMatcher(fixture.matcher.get(), &databases, &classTable);
    }
};

TEST(Generic3DMeanShift, BandwidthNeedsThreeValues)
{
    CapturingSink sink;
    auto cache = makeCache();
    const struct {
        std::vector<float> bandwidth;
        RESULT result;
    } cases[] = {{{5.0f, 5.0f}, RESULT_BAD_PARAMETER}, {{5.0f, 5.0f, 5.0f}, RESULT_OK}, {{5.0f, 5.0f, 5.0f, 1.0f}, RESULT_OK}};
    for (const auto& c : cases) {
        // The sink is cleared so each case's message check sees only its own init.
        sink.clear();
        Generic3DMeanShift shift(zarun::TRACKING, *cache);
        ParameterSet params = params3D(c.bandwidth, 10, 0.2f, 5, 2);
        EXPECT_EQ(shift.init(params), c.result);
        EXPECT_EQ(sink.has("Bandwidth should have at least 3 values", 2), c.result != RESULT_OK);
    }
    Generic3DMeanShift shift(zarun::TRACKING, *cache);
    ParameterSet p = params3D({5, 5, 5}, 10, 0.2f, 5, 2);
    ParameterSet without;
    for (const auto& [key, value] : p.entries()) {
        if (key != "max_iterations") without.set(key, value);
    }
    // max_iterations is required as well.
    EXPECT_EQ(shift.init(without), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter max_iterations not found!", 2));
}

// The pass as the text describes it, every pose read through the
// candidate's own references.
std::vector<Candidate3D> referenceShift(const std::vector<Candidate3D>& input, const std::vector<float>& b, int angleBw,
                                        float scaleBw, int maxIter, int T)
{
    // Seven pose dimensions: x, y, z, then the rotations of reference 0 and reference 1, then
    // their scales.
    struct Pose {
        float v[7];
    };
    auto pose = [](const Candidate3D& c) {
        const auto& m = c.templateRef[0].database->getEntry(c.templateRef[0].index);
        const auto& s = c.templateRef[1].database->getEntry(c.templateRef[1].index);
        return Pose{{c.x, c.y, c.z, static_cast<float>(m.rotation), static_cast<float>(s.rotation), m.scale, s.scale}};
    };
    std::vector<Candidate3D> out = input;
    // Each window starts at its candidate's own pose and always scans the unshifted input, never
    // modes already computed.
    for (size_t i = 0; i < input.size(); ++i) {
        float p[7];
        std::copy_n(pose(input[i]).v, 7, p);
        // W, S and n are not reset between iterations, so each new mean and the final confidence
        // average over every window visited.
        double W = 0, S[7] = {};
        int n = 0, k = 0;
        while (maxIter > 0) {
            for (const Candidate3D& c : input) {
                const Pose q = pose(c);
                // The window's rotations are rounded to the nearest integer (12.6 becomes 13),
                // while a neighbour's rotation is truncated by the cast.
                const int AM = static_cast<int>(std::nearbyint(p[3])), AS = static_cast<int>(std::nearbyint(p[4]));
                // Membership is a box test, inclusive in every dimension: each position within its
                // bandwidth, both rotations within angleBw and both scales within scaleBw.
                if (std::fabs(p[0] - q.v[0]) <= b[0] && std::fabs(p[1] - q.v[1]) <= b[1] &&
                    std::fabs(p[2] - q.v[2]) <= b[2] && std::abs(AM - static_cast<int>(q.v[3])) <= angleBw &&
                    std::abs(AS - static_cast<int>(q.v[4])) <= angleBw && std::fabs(p[5] - q.v[5]) <= scaleBw &&
                    std::fabs(p[6] - q.v[6]) <= scaleBw) {
                    ++n;
                    W += c.confidence;
                    for (int d = 0; d < 7; ++d) S[d] += static_cast<double>(c.confidence) * q.v[d];
                }
            }
            // With no weight (no members, or all confidences zero) the pose stays where it is.
            if (std::fabs(W) < FLT_EPSILON) break;
            float m[7];
            for (int d = 0; d < 7; ++d) m[d] = static_cast<float>(S[d] / W);
            bool near = true;
            // The stopping tolerance is T for position, 5T for the rotations and 0.1T for the
            // scales; with T = 1 that is 1, 5 and 0.1.
            for (int d = 0; d < 3; ++d) near = near && std::fabs(m[d] - p[d]) <= T;
            for (int d = 3; d < 5; ++d) near = near && std::fabs(m[d] - p[d]) <= 5.0f * T;
            for (int d = 5; d < 7; ++d) near = near && std::fabs(m[d] - p[d]) <= 0.1f * T;
            if (near) break;
            std::copy_n(m, 7, p);
            // maxIter caps the moves. When maxIter is 0 the loop never runs, leaving n = 0, so the
            // confidence is 0.
            if (++k >= maxIter) break;
        }
        Candidate3D& c = out[i];
        c.x = p[0], c.y = p[1], c.z = p[2];
        // Confidence is the accumulated weight divided by the member count.
        c.confidence = n == 0 ? 0.0f : static_cast<float>(W / n);
        // References are re-resolved through the candidate's own databases from the rounded
        // rotation and the final scale.
        c.templateRef[0] = input[i].templateRef[0].database->getReference(static_cast<int>(std::nearbyint(p[3])), p[5]);
        c.templateRef[1] = input[i].templateRef[1].database->getReference(static_cast<int>(std::nearbyint(p[4])), p[6]);
    }
    return out;
}

TEST(Generic3DMeanShift, OverlappingWindowsFollowTheTextOnRandomInputs)
{
    CapturingSink sink;
    const MatcherFixture fixture;
    const std::vector<float> bandwidth{15.0f, 12.0f, 20.0f};
    const int angleBw = 20, maxIter = 10, T = 1;
    const float scaleBw = 0.35f;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        Shifter3D s(fixture, params3D(bandwidth, angleBw, scaleBw, maxIter, T));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> px(-60.0f, 60.0f), py(-50.0f, 50.0f), pz(350.0f, 450.0f), conf(0.0f, 1.0f);
        // Both references are drawn from the whole of database 0.
        std::uniform_int_distribution<uint64_t> pick(0, fixture.db(0).size() - 1);
        std::vector<Candidate3D> input;
        for (int i = 0; i < 100; ++i) {
            input.push_back(fixture.candidate3D(px(rng), py(rng), pz(rng), 0, pick(rng), pick(rng), conf(rng)));
        }
        std::vector<Candidate3D> shifted = input;
        ASSERT_EQ(s.shift.shiftModes(shifted), RESULT_OK);
        const auto expected = referenceShift(input, bandwidth, angleBw, scaleBw, maxIter, T);
        ASSERT_EQ(shifted.size(), expected.size());
        for (size_t i = 0; i < shifted.size(); ++i) {
            EXPECT_NEAR(shifted[i].x, expected[i].x, 1e-4) << "seed " << seed << " #" << i;
            EXPECT_NEAR(shifted[i].y, expected[i].y, 1e-4) << "seed " << seed << " #" << i;
            EXPECT_NEAR(shifted[i].z, expected[i].z, 1e-4) << "seed " << seed << " #" << i;
            EXPECT_NEAR(shifted[i].confidence, expected[i].confidence, 1e-5) << "seed " << seed << " #" << i;
            EXPECT_EQ(shifted[i].templateRef[0].index, expected[i].templateRef[0].index) << "seed " << seed << " #" << i;
            EXPECT_EQ(shifted[i].templateRef[1].index, expected[i].templateRef[1].index) << "seed " << seed << " #" << i;
            // shiftModes must leave u untouched.
            EXPECT_EQ(shifted[i].u, input[i].u);
        }
    }
}

TEST(Generic3DMeanShift, EachCandidateReadsItsOwnTemplates)
{
    CapturingSink sink;
    const MatcherFixture fixture(caseTemplates(), true);
    // maxIter is 0, so no window moves.
    Shifter3D s(fixture, params3D({5, 5, 5}, 10, 0.1f, 0, 1));
    // An inverted finger behind a finger: its references index the inverted
    // database, where the same indices hold other poses than in the finger's.
    const uint64_t a = fixture.indexOf(1, 30, 1.3f);
    const uint64_t b = fixture.indexOf(1, -45, 0.7f);
    std::vector<Candidate3D> candidates{fixture.candidate3D(0, 0, 400, 0, 0, 0, 1.0f),
                                        fixture.candidate3D(50, 0, 400, 1, a, b, 1.0f)};
    ASSERT_EQ(s.shift.shiftModes(candidates), RESULT_OK);
    ASSERT_EQ(candidates.size(), 2u);
    // No iteration: each is re-pointed to the template its own poses select.
    EXPECT_EQ(candidates[1].templateRef[0].database, &fixture.db(1));
    EXPECT_EQ(candidates[1].templateRef[0].index, a);
    EXPECT_EQ(candidates[1].templateRef[1].index, b);
    // With no iteration the confidence is 0 and the position is unchanged.
    EXPECT_EQ(candidates[1].confidence, 0.0f);
    EXPECT_EQ(candidates[1].x, 50.0f);
    EXPECT_EQ(candidates[0].templateRef[0].database, &fixture.db(0));
}

TEST(Generic3DMeanShift, ModesWithinTMergeWhateverTheirClassesAndMustLieInTheImage)
{
    CapturingSink sink;
    const MatcherFixture fixture(caseTemplates(), true);
    // A bandwidth of 1 keeps each window to its own candidate, since the nearest neighbour is 2
    // away, while T = 3 decides which modes merge.
    Shifter3D s(fixture, params3D({1, 1, 1}, 5, 0.05f, 5, 3));
    const uint64_t up = fixture.indexOf(0, 0, 1.0f);
    // The first two differ by (2, −2, 2), within T = 3, so they merge despite classes 0 and 1. The
    // third, 20 away, stays on its own.
    std::vector<Candidate3D> candidates{fixture.candidate3D(0, 0, 400, 0, up, up, 0.9f),
                                        fixture.candidate3D(2, -2, 402, 1, up, up, 0.5f),
                                        fixture.candidate3D(20, 0, 400, 0, up, up, 0.5f)};
    ListCandidates3D out;
    ASSERT_EQ(s.shift.cluster(candidates, out), RESULT_OK);
    const auto modes = toVector(out);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].x, 0.0f); // equal scales: the higher confidence first
    EXPECT_EQ(modes[1].x, 20.0f);
    // u, v, d come from the handler's projection of the mode.
    Candidate3D projected = modes[0];
    // The mode's u and v must equal the handler's own projection of that mode.
    s.projecting.cache->m_physicalRoiHandler->project3Dto2D(projected);
    EXPECT_EQ(modes[0].u, projected.u);
    EXPECT_EQ(modes[0].v, projected.v);

    std::vector<Candidate3D> none;
    ListCandidates3D empty;
    empty.add(candidates[0]);
    // Empty input clears an output list that already held a candidate.
    EXPECT_EQ(s.shift.cluster(none, empty), RESULT_OK);
    EXPECT_EQ(empty.size(), 0u);
}

// The x at which the handler projects a point at (·, y, z) exactly onto
// column `target`, found by bisection; false when no float hits it.
bool xOnColumn(const zarun::PhysicalROIHandler& handler, float y, float z, float target, float& x)
{
    // Searches x in [−500, 500] over 200 halvings and accepts only an exact float match.
    float lo = -500.0f, hi = 500.0f;
    auto column = [&](float at) {
        Candidate3D c(at, y, z, 0, 0, 0, 0, 0);
        handler.project3Dto2D(c);
        return c.u;
    };
    // The direction of the projection decides which half to keep, so a projection that falls as x
    // grows is handled too.
    const bool rising = column(hi) > column(lo);
    for (int i = 0; i < 200; ++i) {
        const float mid = 0.5f * (lo + hi);
        const float u = column(mid);
        if (u == target) {
            x = mid;
            return true;
        }
        if ((u < target) == rising) lo = mid;
        else hi = mid;
    }
    return false;
}

TEST(Generic3DMeanShift, TheImageBoundsAreInclusive)
{
    CapturingSink sink;
    const MatcherFixture fixture(singleTemplate());
    Shifter3D s(fixture, params3D({1, 1, 1}, 5, 0.05f, 0, 1));
    const auto& handler = *s.projecting.cache->m_physicalRoiHandler;
    const int cols = s.projecting.cache->m_remappedFrameBuffer->buffer[0].cols;
    float x = 0.0f;
    // Finds x values that project exactly onto column cols and onto cols + 2.
    ASSERT_TRUE(xOnColumn(handler, 0.0f, 400.0f, static_cast<float>(cols), x));
    float xPast = 0.0f;
    ASSERT_TRUE(xOnColumn(handler, 0.0f, 400.0f, static_cast<float>(cols + 2), xPast));
    // A row above the image: a y far to the top.
    Candidate3D above(0, -300, 400, 0, 0, 0, 0, 0);
    handler.project3Dto2D(above);
    Candidate3D below(0, 300, 400, 0, 0, 0, 0, 0);
    handler.project3Dto2D(below);
    // Picks whichever of ±300 projects to a negative v, so the third candidate lies above the
    // image whatever the vertical axis's sign.
    const float topY = above.v < 0 ? -300.0f : 300.0f;

    std::vector<Candidate3D> candidates{fixture.candidate3D(x, 0, 400, 0, 0, 0, 1.0f),
                                        fixture.candidate3D(xPast, 0, 400, 0, 0, 0, 1.0f),
                                        fixture.candidate3D(0, topY, 400, 0, 0, 0, 1.0f)};
    ListCandidates3D out;
    // Only the candidate at u == cols survives: the bound is inclusive, and cols + 2 and the
    // negative row are dropped.
    ASSERT_EQ(s.shift.cluster(candidates, out), RESULT_OK);
    const auto kept = toVector(out);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].u, static_cast<float>(cols));

    // No rectified frame: reported, and a failure rather than an exception.
    s.projecting.cache->m_remappedFrameBuffer->buffer.clear();
    std::vector<Candidate3D> again{fixture.candidate3D(0, 0, 400, 0, 0, 0, 1.0f)};
    // cluster reports failure and leaves the output list empty.
    EXPECT_EQ(s.shift.cluster(again, out), RESULT_FAILURE);
    EXPECT_EQ(out.size(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
