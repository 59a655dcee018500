/*
 * Tests FistMeanShift's init and its clustering of 2-D finger candidates. The Clustering harness
 * builds a matcher fixture and a cache, initialises the shifter with the four bandwidths, and
 * hands it the matcher's databases and a two-entry class table before any run. Each run pushes the
 * candidates through process on a 480x640 list and reads clusters() back, one cluster per input
 * candidate in input order. The cases cover a missing bandwidth key, a lone candidate, the
 * score-weighted cluster position, pose and ellipse membership, the ellipse test's symmetry, and a
 * zero semi-axis.
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/FistMeanShift.h"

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
using zarun::FistCluster;
using zarun::FistMeanShift;

// Defaults are an x bandwidth of 2, a y bandwidth of 1, an angle bandwidth of 20 and a scale
// bandwidth of 0.35; init needs all four keys, as the first test shows.
ParameterSet fistParams(float distX = 2.0f, float distY = 1.0f, int angle = 20, float scale = 0.35f)
{
    ParameterSet p;
    p.set("dist_x_bandwidth", distX);
    p.set("dist_y_bandwidth", distY);
    p.set("angle_bandwidth", angle);
    p.set("scale_bandwidth", scale);
    return p;
}

// Members are built in declaration order, so the fixture and the cache exist before meanShift
// takes *cache. classTable starts as a pair of nulls and is filled in the constructor.
struct Clustering {
    MatcherFixture fixture;
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    FistMeanShift meanShift{zarun::TRACKING, *cache};
    utils::TemplateDatabasePair classTable{nullptr, nullptr};

    explicit Clustering(const fixtures::FingerTemplateOptions& options, ParameterSet params = fistParams())
        : fixture(options)
    {
        // init runs first, before setTemplateMatcher wires in the databases.
        EXPECT_EQ(meanShift.init(params), RESULT_OK);
        const auto* databases = &fixture.matcher->getLineMod()->databases();
        // The class table pairs database 0 with database 1. Because it is a member, the pointer
        // handed to meanShift stays valid as long as meanShift does.
        classTable = {&(*databases)[0], &(*databases)[1]};
        meanShift.setTemplateMatcher(fixture.matcher.get(), databases, &classTable);
    }
    // Returns a reference into meanShift, so the next run replaces what an earlier result refers
    // to.
    const std::vector<FistCluster>& run(const std::vector<Candidate2D>& candidates)
    {
        ListCandidates2D input(480, 640);
        for (const Candidate2D& c : candidates) input.add(c);
        EXPECT_EQ(meanShift.process(input, nullptr), RESULT_OK);
        return meanShift.clusters();
    }
};

TEST(FistMeanShift, InitNamesTheMissingBandwidth)
{
    auto cache = makeCache();
    // Each key is dropped in turn, doing what without() does, so each message check sees exactly
    // one absent bandwidth.
    for (const char* key : {"scale_bandwidth", "angle_bandwidth", "dist_x_bandwidth", "dist_y_bandwidth"}) {
        CapturingSink sink;
        ParameterSet params = fistParams();
        ParameterSet kept;
        for (const auto& [k, value] : params.entries()) {
            if (k != key) kept.set(k, value);
        }
        FistMeanShift meanShift(zarun::TRACKING, *cache);
        EXPECT_EQ(meanShift.init(kept), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
}

TEST(FistMeanShift, OneCandidateIsAClusterOfItselfAtItsPixel)
{
    CapturingSink sink;
    Clustering clustering(singleTemplate());
    // Empty input yields no clusters.
    EXPECT_TRUE(clustering.run({}).empty());
    // A candidate at (100.7, 50.9) lands at (100, 50): the position is truncated, not rounded.
    // With one member the cluster's weight still reads 0, not the score 0.8.
    const auto& clusters = clustering.run({clustering.fixture.candidate(100.7f, 50.9f, 0, 0, 0.8f)});
    ASSERT_EQ(clusters.size(), 1u);
    EXPECT_EQ(clusters[0].x, 100);
    EXPECT_EQ(clusters[0].y, 50);
    EXPECT_EQ(clusters[0].members, std::vector<int32_t>{0});
    EXPECT_EQ(clusters[0].weight, 0.0f);
    EXPECT_FALSE(clusters[0].rejected);
}

TEST(FistMeanShift, AClusterSitsAtItsMembersScoreWeightedMean)
{
    CapturingSink sink;
    // Wide enough that every candidate of a group is everyone's member.
    Clustering clustering(singleTemplate(), fistParams(20.0f, 20.0f));
    // Twenty seeds, each with twelve candidates within ±30 px of (320, 240) and scores between
    // 0.05 and 1.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> offset(-30.0f, 30.0f), score(0.05f, 1.0f);
        std::vector<Candidate2D> candidates;
        double W = 0.0, X = 0.0, Y = 0.0;
        for (int i = 0; i < 12; ++i) {
            const Candidate2D c = clustering.fixture.candidate(320.0f + offset(random), 240.0f + offset(random), 0, 0,
                                                               score(random));
            candidates.push_back(c);
            W += c.score;
            // The expected mean uses truncated positions, as in the one-candidate case. For
            // example, x values 10.9 (score 1) and 20.2 (score 3) give (10 + 3·20) / 4 = 17.5.
            X += c.score * std::trunc(c.x);
            Y += c.score * std::trunc(c.y);
        }
        const auto& clusters = clustering.run(candidates);
        ASSERT_EQ(clusters.size(), candidates.size());
        for (const FistCluster& cluster : clusters) {
            EXPECT_EQ(cluster.members.size(), candidates.size()) << seed;
            // Rounded: within half a pixel, with room for the running sums.
            EXPECT_NEAR(cluster.x, X / W, 0.5 + 1e-3) << seed;
            EXPECT_NEAR(cluster.y, Y / W, 0.5 + 1e-3) << seed;
        }
    }
}

TEST(FistMeanShift, MembershipNeedsThePoseAndTheEllipse)
{
    CapturingSink sink;
    Clustering clustering(caseTemplates(), fistParams(2.0f, 1.0f, 20));
    const MatcherFixture& f = clustering.fixture;
    // Template indices for a 0° pose at scale 1.0, a 45° pose and a 0° pose at scale 1.3.
    const uint64_t upright = f.indexOf(0, 0, 1.0f), turned = f.indexOf(0, 45, 1.0f), bigger = f.indexOf(0, 0, 1.3f);
    {
        // Same place, 45 degrees apart: never members of each other.
        const auto& clusters =
            clustering.run({f.candidate(100, 100, 0, upright, 1.0f), f.candidate(101, 100, 0, turned, 1.0f)});
        // A 45° gap exceeds the angle bandwidth of 20, so each cluster holds only itself even one
        // pixel apart.
        EXPECT_EQ(clusters[0].members, std::vector<int32_t>{0});
        EXPECT_EQ(clusters[1].members, std::vector<int32_t>{1});
    }
    {
        // Scale bandwidth 0.35: 1.0 and 1.3 (or 0.7) are close, 1.3 and 0.7 not.
        const uint64_t smaller = f.indexOf(0, 0, 0.7f);
        // The offsets (1, 0) and (0, 1) fit the 2 x 1 ellipse. The scale gaps are |1.0 − 1.3| =
        // 0.3 and |1.0 − 0.7| = 0.3, both within 0.35, while |1.3 − 0.7| = 0.6 is not. That gives
        // {0, 1} and {0, 2}.
        const auto& clusters = clustering.run({f.candidate(100, 100, 0, upright, 1.0f),
                                               f.candidate(101, 100, 0, bigger, 1.0f),
                                               f.candidate(100, 101, 0, smaller, 1.0f)});
        EXPECT_EQ(clusters[1].members, (std::vector<int32_t>{0, 1}));
        EXPECT_EQ(clusters[2].members, (std::vector<int32_t>{0, 2}));
    }
}

TEST(FistMeanShift, TheEllipseTakesTheOffsetsAsAbsoluteValues)
{
    CapturingSink sink;
    // a = 30, b = 10 around (100, 100); a sample turned by 30 degrees.
    FistCluster sample;
    sample.angle = 30;
    const double a2 = 900.0, b2 = 100.0;
    int inside = 0;
    // A grid of non-negative offsets from 0 to 32 in steps of 2, each tried in all four sign
    // quadrants.
    for (int dx = 0; dx <= 32; dx += 2) {
        for (int dy = 0; dy <= 32; dy += 2) {
            bool verdicts[4];
            int n = 0;
            for (const int sx : {1, -1}) {
                for (const int sy : {1, -1}) {
                    sample.x = 100 + sx * dx;
                    sample.y = 100 + sy * dy;
                    verdicts[n++] = FistMeanShift::isInsideRotatedEllipse(100, 100, sample, a2, b2);
                }
            }
            // Mirrored about the centre, and reflected on either axis too:
            // the formula turns |dx|, |dy|, not the offset itself.
            EXPECT_EQ(verdicts[0], verdicts[3]) << dx << " " << dy;
            EXPECT_EQ(verdicts[0], verdicts[1]) << dx << " " << dy;
            EXPECT_EQ(verdicts[0], verdicts[2]) << dx << " " << dy;
            inside += verdicts[0];
        }
    }
    // At least one grid point must fall inside, so the symmetry checks above are not passing on an
    // all-outside grid.
    EXPECT_GT(inside, 0);
    sample.x = sample.y = 100;
    // The centre itself is inside.
    EXPECT_TRUE(FistMeanShift::isInsideRotatedEllipse(100, 100, sample, a2, b2));
    // (20, 4) and (20, -4) off the centre: a true turn by -30 degrees puts
    // the second at q = -13.5, outside b = 10; the formula sees |dy| for both.
    for (const int dy : {4, -4}) {
        sample.x = 120;
        sample.y = 100 + dy;
        EXPECT_TRUE(FistMeanShift::isInsideRotatedEllipse(100, 100, sample, a2, b2)) << dy;
    }
}

TEST(FistMeanShift, AZeroSemiAxisGivesNoMembers)
{
    CapturingSink sink;
    // Zero x or zero y bandwidth, each with a second candidate only 2 px away along x.
    for (const auto& [x, y] : {std::pair{0.0f, 1.0f}, std::pair{2.0f, 0.0f}}) {
        Clustering clustering(singleTemplate(), fistParams(x, y));
        const auto& clusters = clustering.run({clustering.fixture.candidate(100, 80, 0, 0, 1.0f),
                                               clustering.fixture.candidate(102, 80, 0, 0, 1.0f)});
        // Both candidates still get clusters, but with no members and a position left at (0, 0).
        ASSERT_EQ(clusters.size(), 2u);
        for (const FistCluster& cluster : clusters) {
            EXPECT_TRUE(cluster.members.empty());
            EXPECT_EQ(cv::Point(cluster.x, cluster.y), cv::Point(0, 0));
        }
    }
}

} // namespace
} // namespace halvern_sdk::test
