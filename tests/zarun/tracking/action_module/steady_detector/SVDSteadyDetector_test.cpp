/*
 * Tests SVDSteadyDetector through initImpl, processImpl and reset, reading its window via
 * totalWeight, weights, dataMatrix and rebuiltDataMatrix. Each accepted sample appears in the data
 * matrix as many rows as its weight, and the weight falls as the step from the previous sample
 * grows. The tests check that the matrix kept from frame to frame equals one rebuilt from the
 * window, and that its centred singular values match both the roots of the weighted scatter's
 * eigenvalues and OpenCV's SVD. Scripted and random paths fix when a hold is declared, what it
 * stores, and how the toggle timeout and reset act. The SvdSteady fixture supplies a sink, a cache
 * and a detector, and init must run before at.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "zarun/tracking/action_module/steady_detector/SVDSteadyDetector.h"
#include "zarun/tracking/action_module/steady_detector/SteadyDetectorDirector.h"

using namespace halvern_sdk;

namespace svd_steady_test {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::candidatesAt;
using test::frameAt;
using zarun::NOT_STEADY;
using zarun::STEADY;
using zarun::SVDSteadyDetector;

// Keys in the order initImpl checks them; the first test relies on this order.
const char* const kKeys[] = {"max_time_history",   "max_position_weight", "min_velocity_th",
                             "svd_eigenvalues_th", "svd_eigenvalues_ratio_th", "mean_velocity_th",
                             "std_dev_velocity_th", "toggle_steady_timeout", "z_distance_th"};

// A hold: a scatter under 3 mm across and at least 1 : 3 round, steps under
// 1 mm on average and 1.5 mm in deviation, depth within 10 mm, after 300 ms.
// Keys named in `skip` are left out.
ParameterSet svdParams(const std::vector<std::string>& skip = {})
{
    ParameterSet p;
    const auto put = [&](const std::string& key, const auto& value) {
        if (std::find(skip.begin(), skip.end(), key) == skip.end()) p.set(key, value);
    };
    put("max_time_history", 1000);
    put("max_position_weight", 10);
    put("min_velocity_th", 2.0f);
    // Float list here, double lists for the two velocity keys. initImpl refuses a list of the
    // other element type and any list shorter than two values.
    put("svd_eigenvalues_th", std::vector<float>{30.0f, 30.0f});
    put("svd_eigenvalues_ratio_th", 0.3f);
    put("mean_velocity_th", std::vector<double>{1.0, 1.0});
    put("std_dev_velocity_th", std::vector<double>{1.5, 1.5});
    put("toggle_steady_timeout", 300);
    put("z_distance_th", 10.0f);
    return p;
}

struct SvdSteady : ::testing::Test {
    test::CapturingSink sink;
    std::shared_ptr<zarun::ZarunCache> cache = test::makeCache();
    SVDSteadyDetector detector{zarun::TRACKING, *cache};

    // A failed ASSERT inside this void helper returns from the helper only, not from the calling
    // test.
    void init(ParameterSet p = svdParams()) { ASSERT_EQ(detector.initImpl(p), RESULT_OK); }
    // One candidate per frame, at depth 400 unless a depth is given.
    RESULT at(uint64_t t, float x, float y, float z = 400.0f)
    {
        return detector.processImpl(frameAt(t), candidatesAt(x, y, z), nullptr);
    }
};

// The weighted scatter of the window from its positions and weights, the
// way the decision's definition reads: sum of w (p - m)(p - m)^T with m the
// weighted mean.
cv::Matx22d weightedScatter(const cv::Mat& rebuilt)
{
    // Each row counts once. Because a sample of weight w appears w times in the data matrix, the
    // plain row mean and sum here are the weighted mean and weighted scatter. Sums are taken in
    // double from the float rows.
    cv::Matx22d s = cv::Matx22d::zeros();
    cv::Vec2d mean(0, 0);
    for (int r = 0; r < rebuilt.rows; ++r) mean += cv::Vec2d(rebuilt.at<float>(r, 0), rebuilt.at<float>(r, 1));
    mean /= rebuilt.rows;
    for (int r = 0; r < rebuilt.rows; ++r) {
        const cv::Vec2d d = cv::Vec2d(rebuilt.at<float>(r, 0), rebuilt.at<float>(r, 1)) - mean;
        s += cv::Matx22d(d[0] * d[0], d[0] * d[1], d[1] * d[0], d[1] * d[1]);
    }
    return s;
}

TEST_F(SvdSteady, KeysAreTestedInOrderAndShortListsAreRefused)
{
    for (size_t k = 0; k < std::size(kKeys); ++k) {
        SCOPED_TRACE(kKeys[k]);
        sink.clear();
        // The key and the one after it missing: the report names the first.
        std::vector<std::string> skip = {kKeys[k]};
        if (k + 1 < std::size(kKeys)) skip.push_back(kKeys[k + 1]);
        ParameterSet p = svdParams(skip);
        SVDSteadyDetector d(zarun::TRACKING, *cache);
        EXPECT_EQ(d.initImpl(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + kKeys[k] + " not found!", 2));
        EXPECT_EQ(sink.count(), 1u);
    }
    const struct {
        const char* key;
        bool isDouble;
    } lists[] = {{"svd_eigenvalues_th", false}, {"mean_velocity_th", true}, {"std_dev_velocity_th", true}};
    for (const auto& list : lists) {
        // Lists with zero or one value are refused for all three keys.
        for (size_t n : {0u, 1u}) {
            SCOPED_TRACE(std::string(list.key) + " with " + std::to_string(n) + " values");
            ParameterSet p = svdParams();
            if (list.isDouble) p.set(list.key, std::vector<double>(n, 1.0));
            else p.set(list.key, std::vector<float>(n, 1.0f));
            SVDSteadyDetector d(zarun::TRACKING, *cache);
            EXPECT_EQ(d.initImpl(p), RESULT_BAD_PARAMETER);
        }
    }
    // A list of another element type is a type error.
    ParameterSet p = svdParams();
    p.set("mean_velocity_th", std::vector<float>{1.0f, 1.0f});
    SVDSteadyDetector d(zarun::TRACKING, *cache);
    EXPECT_EQ(d.initImpl(p), RESULT_BAD_PARAMETER);
}

TEST_F(SvdSteady, OutOfRangeValuesAreReportedAndInitialisationGoesOn)
{
    const struct {
        const char* key;
        float value;
        const char* report;
    } cases[] = {{"max_time_history", 0, "max_time_history must be > 0"},
                 {"max_position_weight", 1, "max_position_weight must be > 1"},
                 {"min_velocity_th", 0, "min_velocity_th must be > 0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        sink.clear();
        ParameterSet p = svdParams();
        // min_velocity_th is a float key; the other two are stored as int.
        if (std::string(c.key) == "min_velocity_th") p.set(c.key, c.value);
        else p.set(c.key, static_cast<int>(c.value));
        SVDSteadyDetector d(zarun::TRACKING, *cache);
        // Starting from STEADY shows that initImpl puts the state back to NOT_STEADY and still
        // returns RESULT_OK, even when it reports a bad value.
        d.m_state = STEADY;
        EXPECT_EQ(d.initImpl(p), RESULT_OK);
        EXPECT_TRUE(sink.has(c.report, 2));
        EXPECT_EQ(sink.count(), 1u);
        EXPECT_EQ(d.m_state, NOT_STEADY);
        // The detector still runs.
        EXPECT_EQ(d.processImpl(frameAt(0), candidatesAt(0, 0, 400), nullptr), RESULT_OK);
        EXPECT_EQ(d.processImpl(frameAt(33), candidatesAt(1, 0, 400), nullptr), RESULT_OK);
    }
}

// Worked weights, with fractions dropped: 0.1 mm gives 9.55, kept as 9, and 1 mm gives 5.5, kept
// as 5. From 1.9 mm on the weight is 1, and a 7 mm jump does not go below 1. The first sample has
// no step before it and weighs 1.
TEST_F(SvdSteady, ASampleWeighsLessTheFartherItMoved)
{
    // Maximum weight 10, weight 1 from 2 mm a frame on: 10 - 4.5 per mm.
    const struct {
        float dx, dy;
        int weight;
    } cases[] = {{0, 0, 10}, {0.1f, 0, 9}, {0, -1, 5}, {0.5f, 1, 5}, {-1.9f, 0, 1}, {2, 0, 1}, {0, 7, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dx) + ", " + std::to_string(c.dy));
        SVDSteadyDetector d(zarun::TRACKING, *cache);
        ParameterSet p = svdParams();
        ASSERT_EQ(d.initImpl(p), RESULT_OK);
        ASSERT_EQ(d.processImpl(frameAt(0), candidatesAt(10, 20, 400), nullptr), RESULT_OK);
        EXPECT_EQ(d.totalWeight(), 1);
        EXPECT_EQ(d.dataMatrix().rows, 1);
        ASSERT_EQ(d.processImpl(frameAt(33), candidatesAt(10 + c.dx, 20 + c.dy, 400), nullptr), RESULT_OK);
        EXPECT_EQ(d.weights().back(), c.weight);
        EXPECT_EQ(d.totalWeight(), 1 + c.weight);
        // The new sample adds as many matrix rows as its weight.
        EXPECT_EQ(d.dataMatrix().rows, 1 + c.weight);
    }
}

TEST_F(SvdSteady, TheDataMatrixKeptInStepEqualsOneRebuiltFromTheWindow)
{
    init();
    // Fixed seeds keep the random walk repeatable from run to run.
    std::mt19937 rng(7);
    std::normal_distribution<float> jitter(0.0f, 0.7f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> gap(20, 45);
    float x = 0, y = 0, z = 400;
    uint64_t t = 0;
    int holds = 0;
    for (int k = 0; k < 1000; ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        // Runs of stillness and of motion, with a dropped frame now and then.
        if (unit(rng) < 0.5f) {
            x += 3.0f * jitter(rng);
            y += 3.0f * jitter(rng);
        }
        t += static_cast<uint64_t>(gap(rng));
        // About one frame in twenty has no candidate.
        if (unit(rng) < 0.05f) {
            ASSERT_EQ(detector.processImpl(frameAt(t), ListTrackerCandidates(), nullptr), RESULT_OK);
            continue;
        }
        ASSERT_EQ(at(t, x + jitter(rng), y + jitter(rng), z), RESULT_OK);
        holds += detector.m_state == STEADY;
        // Writing NOT_STEADY back after every frame lets the detector hold again later, since a
        // STEADY state left in place persists (see AHoldNeedsAFreshWindowAndAResetClearsIt).
        detector.m_state = NOT_STEADY;
        const cv::Mat kept = detector.dataMatrix();
        const cv::Mat rebuilt = detector.rebuiltDataMatrix();
        ASSERT_EQ(kept.rows, detector.totalWeight());
        ASSERT_EQ(kept.rows, rebuilt.rows);
        if (kept.rows > 0) {
            // Exact equality, not a tolerance: the rows kept from frame to frame must match the
            // rebuilt ones bit for bit.
            ASSERT_EQ(cv::norm(kept, rebuilt, cv::NORM_INF), 0.0);
            // The decision's singular values, taken from the samples and
            // their weights, are the data matrix's.
            const auto fromRows = SVDSteadyDetector::centredSingularValues(kept);
            const auto fromSamples = detector.windowSingularValues();
            // Tolerance relative to the largest singular value, so the check scales with the
            // spread of the window.
            const double tolerance = 1e-6 * (1.0 + fromRows[0]);
            ASSERT_NEAR(fromSamples[0], fromRows[0], tolerance);
            ASSERT_NEAR(fromSamples[1], fromRows[1], tolerance);
        }
    }
    // The walk went through holds (which clear the window) as well as expiry.
    EXPECT_GT(holds, 0);
}

TEST_F(SvdSteady, SingularValuesAreTheRootsOfTheWeightedScattersEigenvalues)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (int trial = 0; trial < 50; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // Elongated clouds of varied size and heading, far from the origin.
        const int n = 3 + trial * 7;
        const float a = 0.1f + trial, b = 0.05f + 0.3f * trial, angle = 0.3f * trial;
        cv::Mat rows(n, 2, CV_32F);
        for (int r = 0; r < n; ++r) {
            const float u = a * noise(rng), v = b * noise(rng);
            rows.at<float>(r, 0) = 150.0f + u * std::cos(angle) - v * std::sin(angle);
            rows.at<float>(r, 1) = -80.0f + u * std::sin(angle) + v * std::cos(angle);
        }
        const auto s = SVDSteadyDetector::centredSingularValues(rows);
        cv::Mat eigenvalues;
        // cv::eigen returns eigenvalues in descending order, matching s[0] ≥ s[1].
        cv::eigen(cv::Mat(weightedScatter(rows)), eigenvalues);
        EXPECT_NEAR(s[0], std::sqrt(eigenvalues.at<double>(0)), 1e-4 * s[0]);
        // The smaller eigenvalue can come out slightly negative from rounding, hence the clamp
        // before the root. The tolerance is still scaled by s[0].
        EXPECT_NEAR(s[1], std::sqrt(std::max(0.0, eigenvalues.at<double>(1))), 1e-4 * s[0]);
        // And OpenCV's singular values of the centred copy agree.
        cv::Mat centred;
        rows.convertTo(centred, CV_64F);
        for (int c = 0; c < 2; ++c) centred.col(c) -= cv::mean(centred.col(c))[0];
        cv::Mat w;
        cv::SVD::compute(centred, w, cv::SVD::NO_UV);
        EXPECT_NEAR(s[0], w.at<double>(0), 1e-4 * s[0]);
        EXPECT_NEAR(s[1], w.at<double>(1), 1e-4 * s[0]);
    }
    // On the detector's own window too: scatter from positions and weights.
    init();
    // Positions cycle with periods 3 and 5, so steps between frames differ in length and the
    // samples get different weights.
    for (int k = 0; k < 20; ++k) ASSERT_EQ(at(33 * k, 0.9f * (k % 3), 0.4f * (k % 5), 400), RESULT_OK);
    const auto s = SVDSteadyDetector::centredSingularValues(detector.dataMatrix());
    cv::Mat eigenvalues;
    cv::eigen(cv::Mat(weightedScatter(detector.rebuiltDataMatrix())), eigenvalues);
    EXPECT_NEAR(s[0], std::sqrt(eigenvalues.at<double>(0)), 1e-4 * s[0]);
    EXPECT_NEAR(s[1], std::sqrt(eigenvalues.at<double>(1)), 1e-4 * s[0]);
}

// Frames 33 ms apart; the state expected after each.
struct Path {
    const char* name;
    std::vector<std::optional<cv::Point3f>> points;
    int firstSteady;  // frame index of the first hold; -1: none
};

TEST_F(SvdSteady, HoldsOnScriptedPaths)
{
    std::mt19937 rng(5);
    std::normal_distribution<float> jitter(0.0f, 0.5f);
    // Frames jittered with a 0.5 mm deviation around (20, 10), with depth changing by dz each
    // frame.
    const auto still = [&](int frames, float z = 400.0f, float dz = 0.0f) {
        std::vector<std::optional<cv::Point3f>> out;
        for (int k = 0; k < frames; ++k) out.emplace_back(cv::Point3f(20 + jitter(rng), 10 + jitter(rng), z + dz * k));
        return out;
    };
    std::vector<std::optional<cv::Point3f>> line;
    for (int k = 0; k < 40; ++k) line.emplace_back(cv::Point3f(0.6f * k, 0.0f, 400.0f));
    std::vector<std::optional<cv::Point3f>> gap = still(5);
    gap.emplace_back(std::nullopt);
    // Five still frames, one without a candidate at index 5, then twelve more. The hold still
    // comes at index 10, so the empty frame neither restarts nor delays the toggle timeout.
    for (auto& p : still(12)) gap.push_back(p);

    const std::vector<Path> paths = {
        // Toggle timeout 300 ms: frame 10 (330 ms) at the earliest.
        {"a still finger holds after the toggle timeout", still(12), 10},
        // 0.6 mm a frame: slow enough for small steps, but a line.
        {"a slow straight line never holds", line, -1},
        {"a finger drifting 2 mm a frame in depth never holds", still(30, 400.0f, 2.0f), -1},
        // The gap's frame is not steady, and the window goes on across it.
        {"a frame without a candidate keeps the window", gap, 10},
    };
    for (const Path& path : paths) {
        SCOPED_TRACE(path.name);
        SVDSteadyDetector d(zarun::TRACKING, *cache);
        ParameterSet p = svdParams();
        ASSERT_EQ(d.initImpl(p), RESULT_OK);
        int first = -1;
        for (size_t k = 0; k < path.points.size(); ++k) {
            const auto& point = path.points[k];
            // Weight before the frame, to show that a frame without a candidate adds nothing to
            // the window.
            const int weightBefore = d.totalWeight();
            const ListTrackerCandidates list =
                point ? candidatesAt(point->x, point->y, point->z) : ListTrackerCandidates();
            ASSERT_EQ(d.processImpl(frameAt(33 * k), list, nullptr), RESULT_OK);
            if (!point) {
                EXPECT_EQ(d.m_state, NOT_STEADY);
                EXPECT_EQ(d.totalWeight(), weightBefore);
            }
            // Only the first hold of a path is checked in detail.
            if (d.m_state == STEADY && first < 0) {
                first = static_cast<int>(k);
                // The hold is placed at the newest sample, and the window
                // is cleared.
                EXPECT_EQ(d.m_position.x, point->x);
                EXPECT_EQ(d.m_position.z, point->z);
                EXPECT_EQ(d.m_position.u, data_abstraction::UNSET_COORDINATE);
                EXPECT_EQ(d.totalWeight(), 0);
                EXPECT_EQ(d.dataMatrix().rows, 0);
            }
        }
        EXPECT_EQ(first, path.firstSteady);
    }
}

TEST_F(SvdSteady, AHoldNeedsAFreshWindowAndAResetClearsIt)
{
    init();
    // Toggle timeout 300 ms: the frame at 330 ms.
    uint64_t t = 0;
    int k = 0;
    // Eleven frames at one point, from 0 to 330 ms; the hold comes on the last.
    for (; k < 11; ++k, t += 33) ASSERT_EQ(at(t, 1, 1), RESULT_OK);
    // A finger that did not move at all (no scatter) holds.
    ASSERT_EQ(detector.m_state, STEADY);
    // The next sample opens a window whose start the toggle timeout counts from.
    const uint64_t reopened = t;
    // Frames from 363 to 660 ms stay STEADY because nothing writes NOT_STEADY back.
    for (; t < reopened + 300; t += 33) {
        ASSERT_EQ(at(t, 1, 1), RESULT_OK);
        EXPECT_EQ(detector.m_state, STEADY) << "the director has not written its state";
    }
    detector.m_state = NOT_STEADY;
    // The loop leaves t at 693, 330 ms after the window reopened at 363, so this frame holds
    // again.
    ASSERT_EQ(at(t, 1, 1), RESULT_OK);
    EXPECT_EQ(detector.m_state, STEADY);

    // One more sample, so the window is not empty when reset runs.
    at(t + 33, 1, 1);
    EXPECT_GT(detector.totalWeight(), 0);
    data_abstraction::PhysicalROI roi;
    ASSERT_EQ(detector.reset(roi), RESULT_OK);
    EXPECT_EQ(detector.m_state, NOT_STEADY);
    EXPECT_EQ(detector.totalWeight(), 0);
    EXPECT_EQ(detector.dataMatrix().rows, 0);
    EXPECT_EQ(detector.m_position.x, data_abstraction::UNSET_COORDINATE);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(SvdSteady, ADirectorRunsIt)
{
    zarun::SteadyDetectorDirector director(zarun::TRACKING, *cache);
    // The director gets one nested SVD_STEADY_DETECTOR entry in a set carrying the detector's
    // keys.
    ParameterSet p = test::withEntries({test::nested("SVD_STEADY_DETECTOR")}, svdParams());
    ASSERT_EQ(director.initImpl(p), RESULT_OK);
    int first = -1;
    // The loop stops at the first hold. The same 300 ms timeout puts it at frame 10 (330 ms), and
    // the director then reports the detector's position.
    for (int k = 0; k < 20 && first < 0; ++k) {
        ASSERT_EQ(director.processImpl(frameAt(33 * k), candidatesAt(5, 5, 500), nullptr), RESULT_OK);
        if (director.m_state == STEADY) first = k;
    }
    EXPECT_EQ(first, 10);
    EXPECT_EQ(director.m_position.x, 5.0f);
}

} // namespace svd_steady_test
