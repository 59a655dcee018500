/*
 * Tests the track-association step. It checks the factory and init keys, how the sorted and
 * min-distance members assign candidates to tracks from tracks × candidates posterior and score
 * matrices, ageing, dropping and starting tracks, extrapolation along optical flow, and the
 * min-distance solver against brute force. `AssociationRig` installs a fixed descriptor builder,
 * so the flow answer and error are chosen by the test, then creates and inits the member. `fill`
 * puts tracks at x = 100 + i and candidates at x = 200 + j. After a step, each track's x therefore
 * shows whether it was kept or which candidate it took, and new tracks appear after the old ones.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackAssociation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/Descriptors.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackTestSupport.h"
#include "zarun/shared_modules/DescriptorBuilder.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::CommonData;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using zarun::MinDistanceTrackPosterior;

ParameterSet sortedParams(const std::string& type, uint32_t die, const GEOMETRICAL_CALIB_DATA& calibration,
                          bool extrapolate = false, int maxExtrapolations = 0)
{
    ParameterSet p;
    p.set("decay_rate", 0.5f);
    p.set("num_frames_to_die", die);
    p.set("tracks_association_type", type);
    p.set("calibration_data", calibration);
    // An optical-flow error above 5 keeps a track where it is, as the extrapolation case with
    // error 9 shows.
    p.set("of_error_th", 5.0f);
    p.set("of_extrapolation", extrapolate);
    // The most tracks that may be extrapolated along the flow in one frame.
    p.set("of_max_num_cands_extrap", maxExtrapolations);
    return p;
}

// The decay rate and the frames to die are enough for the min-distance member.
ParameterSet minDistanceParams(uint32_t die)
{
    ParameterSet p;
    p.set("decay_rate", 0.5f);
    p.set("num_frames_to_die", die);
    return p;
}

// Builds a rows × cols float matrix. `cols` is passed in, so an empty row list still gives a 0 ×
// cols matrix; each row needs at least `cols` values.
cv::Mat matrix(const std::vector<std::vector<float>>& rows, size_t cols)
{
    cv::Mat m(static_cast<int>(rows.size()), static_cast<int>(cols), CV_32F);
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < cols; ++c) m.at<float>(static_cast<int>(r), static_cast<int>(c)) = rows[r][c];
    }
    return m;
}

struct AssociationRig {
    TrackingHandlerCache handlerCache;
    std::shared_ptr<FlowAnswer> answer = std::make_shared<FlowAnswer>();
    std::shared_ptr<zarun::TrackAssociation> association;
    ListTrackerCandidates tracks;
    ListCandidates3D candidates;
    CommonData common;

    AssociationRig(const std::string& type, ParameterSet params)
    {
        // The fixed builder is in place before the member is created, so every descriptor the
        // member asks for comes from `answer`.
        handlerCache.cache->m_descriptorBuilder = fixedDescriptors(answer);
        association = zarun::TrackAssociation::create(type, zarun::TRACKING, handlerCache.cache.get());
        EXPECT_NE(association, nullptr) << type;
        EXPECT_EQ(association->init(params), RESULT_OK) << type;
    }
    // Tracks at x = 100, 101, ... and candidates at x = 200, 201, ...
    void fill(size_t nT, size_t nC)
    {
        for (size_t i = 0; i < nT; ++i) {
            // Tracks are placed at columns 300, 310, … on row 200, at 400 mm. x is then
            // overwritten as a tag, and a confidence of 0.8 decays to 0.4 under the rate of 0.5.
            TrackerCandidate t = handlerCache.at(300.0f + 10.0f * i, 200.0f, 400.0f, false);
            t.x = 100.0f + static_cast<float>(i);
            t.confidence = 0.8f;
            tracks.add(t);
        }
        for (size_t j = 0; j < nC; ++j) {
            // Each candidate has u = 50 and d = 20, which the assignment test reads back from the
            // track that takes it.
            candidates.add(Candidate3D(200.0f + static_cast<float>(j), 0.0f, 400.0f, 50.0f, 60.0f, 20.0f, 0.7f, 0.0f));
        }
    }
    RESULT step(cv::Mat posterior, cv::Mat score)
    {
        data_abstraction::ZarunFrame frame;
        return association->process(tracks, candidates, posterior, score, common, frame);
    }
    std::vector<float> xs() const
    {
        std::vector<float> out;
        for (uint32_t i = 0; i < tracks.size(); ++i) out.push_back(tracks[i].x);
        return out;
    }
};

TEST(TrackAssociation, FactoryAndKeys)
{
    CapturingSink sink;
    TrackingHandlerCache handlerCache;
    const auto* cache = handlerCache.cache.get();
    for (const char* type : {"SORTED_TRACK_POSTERIOR", "MIN_DISTANCE_TRACK_POSTERIOR"}) {
        // Each accepted name creates a member that reports that name.
        auto a = zarun::TrackAssociation::create(type, zarun::TRACKING, cache);
        ASSERT_NE(a, nullptr) << type;
        EXPECT_EQ(a->getName(), type);
    }
    // Names must match exactly; a trailing underscore gives null.
    EXPECT_EQ(zarun::TrackAssociation::create("SORTED_TRACK_POSTERIOR_", zarun::TRACKING, cache), nullptr);

    auto sorted = zarun::TrackAssociation::create("SORTED_TRACK_POSTERIOR", zarun::TRACKING, cache);
    ParameterSet p = sortedParams("MAX_POSTERIOR", 3, handlerCache.calib.full);
    EXPECT_EQ(sorted->init(p), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("tracks_association_type must be one of MAX_POSTERIOR_AFTER_ASSOCIATION || "
                         "MAX_POSTERIOR_BEFORE_ASSOCIATION"));
    GEOMETRICAL_CALIB_DATA noReprojection = handlerCache.calib.full;
    // Without a reprojection matrix, init fails and writes nothing to the sink.
    noReprojection.Reprojection.release();
    p = sortedParams("MAX_POSTERIOR_AFTER_ASSOCIATION", 3, noReprojection);
    sink.clear();
    EXPECT_EQ(sorted->init(p), RESULT_FAILURE);
    EXPECT_EQ(sink.count(), 0u) << "silently";
    ParameterSet missing;
    missing.set("decay_rate", 0.5f);
    EXPECT_EQ(sorted->init(missing), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter num_frames_to_die not found!"));
}

TEST(TrackAssociation, AssignsAgesDropsAndStartsTracks)
{
    CapturingSink sink;
    const std::vector<std::vector<float>> none;
    struct Case {
        const char* name;
        std::string type;      // association member
        std::string order;     // sorted member's association type
        uint32_t die;
        size_t nT, nC;
        std::vector<std::vector<float>> posterior, score;
        std::vector<float> xs; // the tracks' x afterwards: 1xx kept, 2xx took candidate xx
    };
    const std::string after = "MAX_POSTERIOR_AFTER_ASSOCIATION", before = "MAX_POSTERIOR_BEFORE_ASSOCIATION";
    const std::string sorted = "SORTED_TRACK_POSTERIOR", minimum = "MIN_DISTANCE_TRACK_POSTERIOR";
    const std::vector<Case> cases{
        {"sorted, best pair first", sorted, after, 3, 2, 2, {{0.5f, 0.4f}, {0.9f, 0.1f}}, {}, {201, 200}},
        {"sorted, tracks choose in order", sorted, before, 3, 2, 2, {{0.5f, 0.4f}, {0.9f, 0.1f}}, {}, {200, 201}},
        {"sorted, in order, only a posterior above 0", sorted, before, 3, 2, 2, {{0.5f, 0.4f}, {0.9f, 0.0f}}, {},
         {200, 101, 201}},
        {"sorted, posterior 0 never", sorted, after, 3, 1, 2, {{0.0f, 0.0f}}, {}, {100, 200, 201}},
        {"sorted, no tracks", sorted, after, 3, 0, 2, {}, {}, {200, 201}},
        {"sorted, no candidates, one frame to die", sorted, after, 1, 2, 0, {}, {}, {}},
        {"sorted, nothing lives", sorted, after, 0, 2, 1, {{0.9f}, {0.1f}}, {}, {}},
        {"minimum, least summed score", minimum, "", 3, 2, 2, {{0.5f, 0.5f}, {0.5f, 0.5f}}, {{10, 12}, {11, 50}},
         {201, 200}},
        {"minimum, 3 tracks x 1 candidate", minimum, "", 3, 3, 1, {{0.5f}, {0.5f}, {0.5f}}, {{50}, {10}, {30}},
         {100, 200, 102}},
        {"minimum, a track with no admissible candidate", minimum, "", 3, 2, 2, {{0.5f, 0.5f}, {0.5f, 0.5f}},
         {{10, 20}, {kNotAdmissible, kNotAdmissible}}, {200, 101, 201}},
        {"minimum, not a number is not admissible", minimum, "", 3, 1, 1, {{0.5f}}, {{NAN}}, {100, 200}},
        {"minimum, nothing lives", minimum, "", 0, 2, 1, {{0.9f}, {0.1f}}, {{1}, {2}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackingHandlerCache forCalibration;
        const ParameterSet p =
            c.type == sorted ? sortedParams(c.order, c.die, forCalibration.calib.full) : minDistanceParams(c.die);
        AssociationRig rig(c.type, p);
        rig.fill(c.nT, c.nC);
        const cv::Mat posterior = matrix(c.posterior, c.nC);
        // The sorted member's cases give no score, so a zero matrix of the posterior's size is
        // used.
        const cv::Mat score = c.score.empty() ? cv::Mat::zeros(posterior.size(), CV_32F) : matrix(c.score, c.nC);
        ASSERT_EQ(rig.step(posterior, score), RESULT_OK);
        EXPECT_EQ(rig.xs(), c.xs);
        for (uint32_t i = 0; i < rig.tracks.size(); ++i) {
            const TrackerCandidate& t = rig.tracks[i];
            // Taken and new tracks have no missed frames and are not selected. Kept tracks have
            // one missed frame and a confidence of 0.8 × 0.5.
            if (t.x >= 200.0f) {
                EXPECT_EQ(t.missedFrames, 0u);
                EXPECT_FALSE(t.selected);
            } else {
                EXPECT_EQ(t.missedFrames, 1u) << "a track without candidate misses a frame";
                EXPECT_FLOAT_EQ(t.confidence, 0.4f) << "and decays";
            }
        }
    }
}

TEST(TrackAssociation, AnAssignedTrackTakesTheCandidateAndItsPosterior)
{
    CapturingSink sink;
    AssociationRig rig("MIN_DISTANCE_TRACK_POSTERIOR", minDistanceParams(3));
    rig.fill(1, 1);
    rig.tracks[0].selected = true;
    rig.tracks[0].winFrames = 4;
    rig.tracks[0].missedFrames = 2;
    // The posterior 0.65, not the candidate's 0.7, becomes the track's confidence.
    ASSERT_EQ(rig.step(matrix({{0.65f}}, 1), matrix({{12.0f}}, 1)), RESULT_OK);
    const TrackerCandidate& t = rig.tracks[0];
    EXPECT_EQ(t.x, 200.0f);
    EXPECT_EQ(t.u, 50.0f);
    EXPECT_EQ(t.d, 20.0f);
    EXPECT_EQ(t.confidence, 0.65f);
    EXPECT_EQ(t.missedFrames, 0u);
    EXPECT_TRUE(t.selected) << "the track's own state stays";
    EXPECT_EQ(t.winFrames, 4u);
}

TEST(TrackAssociation, ExtrapolationMovesAlongTheFlowAtMostSoOftenPerFrame)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        int maxExtrapolations;
        float error;
        cv::Point2f flow;
        int moved; // tracks moved to the flow position
    };
    const std::vector<Case> cases{
        {"no flow allowed: aged, not moved", 0, 1.0f, {320.0f, 210.0f}, 0},
        {"one of two tracks follows its flow", 1, 1.0f, {320.0f, 210.0f}, 1},
        {"both", 5, 1.0f, {320.0f, 210.0f}, 2},
        {"an error above the threshold keeps the position", 5, 9.0f, {320.0f, 210.0f}, 0},
        {"an untracked point keeps the position", 5, 1.0f, {0.0f, 0.0f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackingHandlerCache forCalibration;
        AssociationRig rig("SORTED_TRACK_POSTERIOR", sortedParams("MAX_POSTERIOR_AFTER_ASSOCIATION", 3,
                                                                   forCalibration.calib.full, true,
                                                                   c.maxExtrapolations));
        rig.answer->position = c.flow;
        rig.answer->error = c.error;
        rig.fill(2, 0);
        const std::vector<TrackerCandidate> before{rig.tracks[0], rig.tracks[1]};
        // Two tracks and no candidates, so both miss the frame and may be extrapolated.
        ASSERT_EQ(rig.step(cv::Mat(2, 0, CV_32F), cv::Mat(2, 0, CV_32F)), RESULT_OK);
        ASSERT_EQ(rig.tracks.size(), 2u);
        EXPECT_EQ(rig.answer->briefs, 4) << "TBRIEF of both cameras, every track";
        // Flow is asked for at most `maxExtrapolations` tracks, and never for more than the two
        // that exist.
        EXPECT_EQ(rig.answer->flows, std::min(c.maxExtrapolations, 2));
        int moved = 0;
        for (uint32_t i = 0; i < 2; ++i) {
            const TrackerCandidate& t = rig.tracks[i];
            EXPECT_EQ(t.missedFrames, 1u);
            // The flow target (320, 210) differs from both starting positions, (300, 200) and
            // (310, 200), so a match means the track moved.
            if (t.u == c.flow.x && t.v == c.flow.y) {
                ++moved;
                EXPECT_NE(t.y, before[i].y) << "the position in space follows";
            } else {
                EXPECT_EQ(t.u, before[i].u);
                EXPECT_EQ(t.v, before[i].v);
            }
        }
        EXPECT_EQ(moved, c.moved);
    }
}

// The assignment against every permutation: as many admissible pairs and
// the least summed score. Padding and not-admissible pairs cost the same.
TEST(MinDistanceTrackPosterior, SolvesLikeBruteForceOnSeededMatrices)
{
    CapturingSink sink;
    // The fixed seed makes every trial reproducible.
    std::mt19937 rng(20261215);
    std::uniform_int_distribution<int> size(1, 6);
    std::uniform_real_distribution<float> value(0.0f, 5000.0f), unit(0.0f, 1.0f);
    // Padding cells and inadmissible cells all cost `kPad`.
    constexpr int64_t kPad = 2147483647;
    for (int trial = 0; trial < 2000; ++trial) {
        const int nT = size(rng), nC = size(rng);
        // Up to 75% of cells are inadmissible; of those, 80% are `kNotAdmissible` and the rest are
        // NaN.
        const float inadmissibleShare = 0.75f * unit(rng);
        cv::Mat score(nT, nC, CV_32F);
        for (int r = 0; r < nT; ++r) {
            for (int c = 0; c < nC; ++c) {
                float s = value(rng);
                if (unit(rng) < inadmissibleShare) s = unit(rng) < 0.8f ? kNotAdmissible : NAN;
                score.at<float>(r, c) = s;
            }
        }
        auto cost = [&](int r, int c) -> int64_t {
            if (r >= nT || c >= nC) return kPad;
            const float s = score.at<float>(r, c);
            // NaN and `kNotAdmissible` both fail `<`, so both cost `kPad`. Admissible scores are
            // rounded to integers.
            return s < kNotAdmissible ? static_cast<int64_t>(std::nearbyint(s)) : kPad;
        };
        // One column per row of the padded n × n problem, where n = max(nT, nC).
        const std::vector<long> a = MinDistanceTrackPosterior::solve(score);
        const int n = std::max(nT, nC);
        ASSERT_EQ(a.size(), static_cast<size_t>(n)) << trial;
        int64_t solvedSum = 0;
        int solvedPairs = 0;
        // Only real rows that took a real, admissible column count as pairs.
        for (int r = 0; r < nT; ++r) {
            if (a[static_cast<size_t>(r)] < nC && cost(r, static_cast<int>(a[static_cast<size_t>(r)])) < kPad) {
                solvedSum += cost(r, static_cast<int>(a[static_cast<size_t>(r)]));
                ++solvedPairs;
            }
        }
        // n ≤ 6, so at most 720 permutations are tried.
        std::vector<int> perm(static_cast<size_t>(n));
        std::iota(perm.begin(), perm.end(), 0);
        int64_t bestTotal = std::numeric_limits<int64_t>::max(), bestSum = 0;
        int bestPairs = 0;
        do {
            int64_t total = 0, sum = 0;
            int pairs = 0;
            for (int r = 0; r < n; ++r) {
                const int64_t q = cost(r, perm[static_cast<size_t>(r)]);
                total += q;
                if (q < kPad) {
                    sum += q;
                    ++pairs;
                }
            }
            // Scores stay at or below 6 × 5000, far below `kPad`. Each missing pair therefore
            // outweighs any sum, so the least total first has the most pairs and then the least
            // sum. Equal totals mean equal pairs and sums, so keeping the first minimum is enough.
            if (total < bestTotal) {
                bestTotal = total;
                bestSum = sum;
                bestPairs = pairs;
            }
        } while (std::next_permutation(perm.begin(), perm.end()));
        ASSERT_EQ(solvedPairs, bestPairs) << "trial " << trial << ", " << nT << " x " << nC;
        ASSERT_EQ(solvedSum, bestSum) << "trial " << trial << ", " << nT << " x " << nC;
    }
}

} // namespace
} // namespace halvern_sdk::test
