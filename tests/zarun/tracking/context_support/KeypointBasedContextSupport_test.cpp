/*
 * Tests KeypointBasedContextSupport, which detects keypoints in the view around the tracked finger
 * and follows them from frame to frame in motion histories. From them it publishes a context
 * candidate at the finger's position through the feedback cache. ContextRig puts a rectified cache
 * into the window state, inits the module from the fixture section, and renders each frame by
 * cutting both camera views out of one large smoothed-noise texture, with the slave view shifted
 * by the disparity at depth 400. setOutput stores the previous frame's output candidate in the
 * feedback cache before run. The tests cover key order, following, misses, zone changes, outlier
 * rejection, a lost track, reset, threshold steering, keypoint thinning and error returns.
 */
#include "zarun/tracking/context_support/KeypointBasedContextSupport.h"

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::MotionRecord;
using data_abstraction::UNSET_COORDINATE;
using zarun::ContextSupport;
using zarun::KeypointBasedContextSupport;

// In the order init reads them: the factory test removes every key from position k on and expects
// key k to be named.
const char* const kKeys[] = {"detector_response_th_min",
                             "descriptor_association_distance_th",
                             "motion_history_dist_multiplier",
                             "depth_dist_multiplier",
                             "reject_assignment_th",
                             "mask_confidence_th",
                             "num_supporters_in_outlier_rejector",
                             "confidence_th_in_outlier_rejector",
                             "outlier_rejection_ratio",
                             "min_th_to_become_an_outlier",
                             "disparity_resolution"};

template <typename T>
T valueOf(const data_abstraction::ParameterSet& params, const char* key)
{
    T value{};
    // Reads the stored value through the set's stream operator into T.
    params[key] >> value;
    return value;
}

void copyKey(const data_abstraction::ParameterSet& from, const char* key, data_abstraction::ParameterSet& to)
{
    // Keeps each key's stored type: int keys stay int, and every other key is copied as a float.
    if (from[key].holds<int>())
        to.set(key, valueOf<int>(from, key));
    else
        to.set(key, valueOf<float>(from, key));
}

// A textured surrounding (smoothed noise: skin pores, knuckles, clutter)
// seen by both cameras of the rig in the window state, moving by a fixed
// step per frame; the finger moves with it.
class ContextRig {
public:
    ContextRig()
    {
        rig.enterWindow();
        module = std::make_unique<KeypointBasedContextSupport>(zarun::TRACKING, *rig.cache);
        params = fixtures::keypointContextSupportSection().params;
        EXPECT_EQ(module->init(params), RESULT_OK);
        texture.create(900, 1400, CV_8UC1);
        cv::RNG rng(21);
        rng.fill(texture, cv::RNG::UNIFORM, 0, 256);
        // The blur with sigma 2 gives smooth blobs rather than pixel noise, and the min-max
        // stretch restores full 0 to 255 contrast for the detector.
        cv::GaussianBlur(texture, texture, cv::Size(0, 0), 2.0);
        cv::normalize(texture, texture, 0, 255, cv::NORM_MINMAX);
    }

    const zarun::PhysicalROIHandler& handler() const { return *rig.cache->m_physicalRoiHandler; }
    // One rounded disparity for depth 400 serves as the slave view's shift and as the output
    // candidate's d, so rendering and output agree.
    int disparity() const { return static_cast<int>(std::lround(handler().depth2Disparity(400.0f))); }

    // The finger's image position when the texture has moved by `offset`.
    cv::Point2f finger(const cv::Point2f& offset) const { return cv::Point2f(64.0f, 60.0f) + offset; }

    // The output candidate the data association left: the finger at
    // `offset`, or none.
    void setOutput(const cv::Point2f* offset)
    {
        data_abstraction::TrackerCandidate output;
        if (offset != nullptr) {
            const cv::Point2f at = finger(*offset);
            output.u = at.x;
            output.v = at.y;
            output.d = static_cast<float>(disparity());
            // u, v and d are set first, and the reprojection then fills the 3D coordinates from
            // them.
            handler().reproject2DInROIto3D(output);
        }
        // A null offset stores a default candidate, which stands for no tracked finger.
        rig.cache->m_feedbackCand->setTrackedCandidate(output);
    }

    // One frame with the texture moved by `offset` (blank: a uniform view).
    // A disc of the view (master coordinates) that moves by `extra` more
    // than the rest: something beside the hand that moves on its own.
    struct Patch {
        cv::Point centre;
        int radius = 0;
        cv::Point2f extra;
    };

    RESULT run(const cv::Point2f& offset, bool blank = false, const Patch* patch = nullptr)
    {
        const cv::Size size = handler().getRoiSize();
        OwnedFrame frame(makeRawFrame(size.height, size.width, ++m_time));
        // The view's origin is 300 - offset, so the scene moves by +offset in the image. For
        // offset (2, 1) the master window starts at (298, 299) and the slave window at 298 +
        // disparity.
        auto window = [&](const cv::Point2f& at, int shift) {
            return cv::Rect(static_cast<int>(std::lround(300 - at.x)) + shift,
                            static_cast<int>(std::lround(300 - at.y)), size.width, size.height);
        };
        for (int camera = 0; camera < 2; ++camera) {
            const int shift = camera == 0 ? 0 : disparity();
            cv::Mat grey = blank ? cv::Mat(size, CV_8UC1, cv::Scalar(128)) : texture(window(offset, shift)).clone();
            if (patch != nullptr) {
                cv::Mat disc(size, CV_8UC1, cv::Scalar(0));
                // The disc is moved left by the shift in the slave view so it covers the same
                // scene point in both cameras.
                cv::circle(disc, patch->centre - cv::Point(shift, 0), patch->radius, cv::Scalar(255), cv::FILLED);
                // Inside the disc the texture is cut as if moved by offset + extra, so that region
                // moves apart from the rest.
                texture(window(offset + patch->extra, shift)).copyTo(grey, disc);
            }
            cv::Mat image = imageOf(frame.frame, camera);
            // The grey view is written into the frame's camera image as three channels.
            cv::cvtColor(grey, image, cv::COLOR_GRAY2BGR);
        }
        return module->process(frame.frame);
    }

    data_abstraction::Candidate3D published() const
    {
        data_abstraction::Candidate3D out;
        rig.cache->m_feedbackCand->getContextCandidate(out);
        return out;
    }

    RectifiedCache rig;
    std::unique_ptr<KeypointBasedContextSupport> module;
    data_abstraction::ParameterSet params;
    cv::Mat texture;

private:
    // Increased before each frame, so the first frame is stamped 1001.
    uint64_t m_time = 1000;
};

TEST(KeypointBasedContextSupport, FactoryAndInitReadTheElevenKeysInOrder)
{
    CapturingSink sink;
    auto cache = makeCache();
    auto created = ContextSupport::create("KEYPOINT_BASED_CONTEXT_SUPPORT", zarun::TRACKING, *cache);
    ASSERT_NE(created, nullptr);
    // The name getName returns differs from the factory key.
    EXPECT_EQ(created->getName(), "KeypointBasedContextSupport");
    const data_abstraction::ParameterSet full = fixtures::keypointContextSupportSection().params;
    // The fixture holds exactly the eleven keys, so a key missing from kKeys would show here.
    EXPECT_EQ(full.size(), std::size(kKeys));
    for (size_t missing = 0; missing < std::size(kKeys); ++missing) {
        // Every key from `missing` on is absent: the first of them is named.
        data_abstraction::ParameterSet params;
        for (size_t k = 0; k < missing; ++k) copyKey(full, kKeys[k], params);
        sink.clear();
        EXPECT_EQ(created->init(params), RESULT_BAD_PARAMETER) << kKeys[missing];
        EXPECT_TRUE(sink.has(std::string("Parameter ") + kKeys[missing] + " not found!")) << kKeys[missing];
    }
    data_abstraction::ParameterSet params = full;
    EXPECT_EQ(created->init(params), RESULT_OK);
    // The context is pre-filled with 0.5 so that the read below shows init published an unset
    // confidence.
    data_abstraction::Candidate3D context(1, 2, 3, 4, 5, 6, 0.5f, 0.0f);
    cache->m_feedbackCand->getContextCandidate(context);
    EXPECT_EQ(context.confidence, UNSET_COORDINATE);
}

TEST(KeypointBasedContextSupport, FollowsTheSurroundingsOfAMovingFinger)
{
    CapturingSink sink;
    ContextRig rig;
    const cv::Point2f step(2.0f, 1.0f);
    const int minimum = valueOf<int>(rig.params, "detector_response_th_min");
    // The threshold starts at 1.5 times the minimum, truncated to int.
    EXPECT_EQ(rig.module->responseThreshold(), static_cast<int>(minimum * 1.5f));
    int confident = 0;
    for (int t = 0; t < 24; ++t) {
        const cv::Point2f previous = step * static_cast<float>(t - 1);
        const cv::Point2f now = step * static_cast<float>(t);
        // Frame 0 has no output candidate; each later frame gets the finger position of the frame
        // before.
        rig.setOutput(t == 0 ? nullptr : &previous);
        ASSERT_EQ(rig.run(now), RESULT_OK) << t;
        const auto& points = rig.module->contextPoints();
        const data_abstraction::Candidate3D context = rig.published();
        if (t == 0) {
            // After a reset every master keypoint becomes a point without
            // depth or confidence.
            EXPECT_EQ(points.size(), rig.module->keypoints(0).size());
            EXPECT_TRUE(rig.module->zoneChanged());
            for (const auto& p : points) {
                EXPECT_EQ(p.auxValue, 0.0f);
                EXPECT_EQ(p.confidence, 0.0f);
                EXPECT_TRUE(p.motionHistory.empty());
            }
            EXPECT_EQ(context.confidence, 0.0f);
            continue;
        }
        EXPECT_FALSE(rig.module->zoneChanged()) << t;
        // Kept keypoints never exceed kKeptKeypoints.
        EXPECT_LE(rig.module->keypoints(0).size(), KeypointBasedContextSupport::kKeptKeypoints);
        // Frames without confidence are skipped, and the count below requires at least 20 of the
        // 23 later frames to be confident.
        if (context.confidence <= 0.0f) continue;
        ++confident;
        const cv::Point2f truth = rig.finger(now);
        EXPECT_NEAR(context.u, truth.x, 1.0f) << t;
        EXPECT_NEAR(context.v, truth.y, 1.0f) << t;
        EXPECT_NEAR(context.d, static_cast<float>(rig.disparity()), 1.0f) << t;
        // The depth is checked only loosely, between 300 and 500 around the true 400.
        EXPECT_TRUE(std::isfinite(context.z) && context.z > 300.0f && context.z < 500.0f) << context.z;
    }
    // Confidence builds over the history: from the third frame on.
    EXPECT_GE(confident, 20);
    // After 24 frames the threshold has moved away from its start.
    EXPECT_NE(rig.module->responseThreshold(), static_cast<int>(minimum * 1.5f));
}

TEST(KeypointBasedContextSupport, UnobservedPointsFollowTheFingerAndTheFourthMissDropsThem)
{
    CapturingSink sink;
    ContextRig rig;
    const cv::Point2f step(2.0f, 0.0f);
    cv::Point2f offset(0.0f, 0.0f), previous;
    for (int t = 0; t < 6; ++t, offset += step) {
        previous = offset - step;
        rig.setOutput(t == 0 ? nullptr : &previous);
        ASSERT_EQ(rig.run(offset), RESULT_OK);
    }
    ASSERT_GT(rig.module->contextPoints().size(), 20u);
    const float firstU = rig.module->contextPoints()[0].u;
    for (int miss = 1; miss <= 4; ++miss, offset += step) {
        // Survivors of this miss: at most three unobserved records among
        // the eleven kept.
        size_t survivors = 0;
        // Predicts who survives this miss: the miss itself plus the unobserved records among the
        // first kHistoryLength - 1 kept entries. A point survives with at most three.
        for (const auto& p : rig.module->contextPoints()) {
            int unobserved = 1;
            for (size_t r = 0; r < p.motionHistory.size() && r + 1 < KeypointBasedContextSupport::kHistoryLength; ++r)
                unobserved += p.motionHistory[r].observed ? 0 : 1;
            survivors += unobserved <= 3 ? 1 : 0;
        }
        previous = offset - step;
        rig.setOutput(&previous);
        // A blank uniform view offers no texture, so no point is observed on this frame.
        ASSERT_EQ(rig.run(offset, true), RESULT_OK);
        const auto& points = rig.module->contextPoints();
        EXPECT_EQ(points.size(), survivors) << miss;
        // No observed point: confidence 0 and disparity 0 at the finger's
        // last position.
        const data_abstraction::Candidate3D context = rig.published();
        EXPECT_EQ(context.confidence, 0.0f);
        // With nothing observed the context carries d = 0 and sits exactly at the finger's last
        // output position.
        EXPECT_EQ(context.d, 0.0f);
        EXPECT_EQ(context.u, rig.finger(previous).x);
        EXPECT_EQ(context.v, rig.finger(previous).y);
        for (const auto& p : points) EXPECT_FALSE(p.motionHistory.front().observed);
        if (miss == 1) {
            // Points seen on every frame so far survive three misses.
            EXPECT_GT(points.size(), 10u);
        }
        if (miss == 2 && !points.empty() && points[0].u != firstU) {
            // From the second miss on each unobserved point moves with the
            // finger (the first miss is recorded after this frame's move).
            EXPECT_NEAR(points[0].u - firstU, step.x, 1e-3f);
        }
    }
    // The fourth blank frame in a row drops every point.
    EXPECT_TRUE(rig.module->contextPoints().empty());
}

TEST(KeypointBasedContextSupport, AZoneChangeLiftsTheDistanceGateForOneFrameAndRecomputesTheBand)
{
    CapturingSink sink;
    for (const bool moveZone : {false, true}) {
        ContextRig rig;
        cv::Point2f offset(0.0f, 0.0f), previous;
        for (int t = 0; t < 4; ++t, offset += cv::Point2f(1.0f, 0.0f)) {
            previous = offset - cv::Point2f(1.0f, 0.0f);
            rig.setOutput(t == 0 ? nullptr : &previous);
            ASSERT_EQ(rig.run(offset), RESULT_OK);
        }
        const size_t followed = rig.module->contextPoints().size();
        // Moving the zone changes the ROI box, which the module sees as a zone change on the next
        // frame.
        if (moveZone) rig.rig.enterWindow(-40.0f, 80.0f, 330.0f, 470.0f);
        // A jump far beyond the matching gate.
        const cv::Point2f jump = offset + cv::Point2f(40.0f, 0.0f);
        rig.setOutput(&previous);
        ASSERT_EQ(rig.run(jump), RESULT_OK);
        EXPECT_EQ(rig.module->zoneChanged(), moveZone);
        // Points matched across the jump, and matches within the gate.
        size_t jumped = 0, gated = 0;
        for (const auto& p : rig.module->contextPoints()) {
            if (p.motionHistory.empty() || !p.motionHistory.front().observed) continue;
            const MotionRecord& r = p.motionHistory.front();
            const float moved = std::hypot(r.dx, r.dy);
            // The last frame was at offset 3 and the jump lands at 44, so a point followed across
            // the jump has dx = 44 - 2 - 1 = 41 and dy about 0.
            jumped += std::abs(r.dx - (jump.x - previous.x - 1.0f)) < 1.0f && std::abs(r.dy) < 1.0f ? 1 : 0;
            gated += moved <= 25.0f ? 1 : 0;
        }
        if (moveZone) {
            EXPECT_GT(jumped, 10u);
        } else {
            EXPECT_EQ(jumped, 0u);
            // Without a zone change no point matches across the jump, and fewer than a tenth of
            // the followed points land within 25 px.
            EXPECT_LT(gated, followed / 10);
        }

        // The band of supporter disparities for the zone now current.
        const zarun::PhysicalROIHandler& handler = rig.handler();
        const double k = handler.getCalibData().P_slave.at<double>(0, 3);
        const double s = valueOf<float>(rig.params, "disparity_resolution");
        const double zLow = handler.getRoi().box3D.zRange.first, zHigh = handler.getRoi().box3D.zRange.second;
        const double shift = handler.regionRect(data_abstraction::VC_MASTER).x -
                             handler.regionRect(data_abstraction::VC_SLAVE).x;
        // A disparity is -k / z, with z widened by z² * s / -k, the depth change of one resolution
        // step at z. The far end zHigh gives the low disparity and the near end zLow the high one;
        // both are moved by the region shift and scaled.
        const double low = (-k / (zHigh + zHigh * zHigh / -k * s) - shift) * handler.regionScale();
        const double high = (-k / (zLow - zLow * zLow / -k * s) - shift) * handler.regionScale();
        EXPECT_NEAR(rig.module->disparityBand().first, low, 1e-2 * std::abs(low));
        EXPECT_NEAR(rig.module->disparityBand().second, high, 1e-2 * std::abs(high));
        // The rig's own disparity lies inside the band, so its points can be supporters.
        EXPECT_LT(low, rig.disparity());
        EXPECT_GT(high, rig.disparity());

        // The next frame gates by distance again.
        offset = jump + cv::Point2f(1.0f, 0.0f);
        ASSERT_EQ(rig.run(offset), RESULT_OK);
        // One plain frame later the zone is no longer marked as changed.
        EXPECT_FALSE(rig.module->zoneChanged());
    }
}

TEST(KeypointBasedContextSupport, ALeaderMovingOnItsOwnIsRejectedUnlessThereAreFewerPointsThanExamined)
{
    CapturingSink sink;
    // 0 keeps the fixture's value, while 100000 exceeds any possible point count.
    for (const int examined : {0, 100000}) {
        ContextRig rig;
        if (examined > 0) {
            // More leaders examined than there are points: nothing rejected.
            rig.params.set("num_supporters_in_outlier_rejector", examined);
            ASSERT_EQ(rig.module->init(rig.params), RESULT_OK);
        }
        const cv::Point2f step(2.0f, 0.0f);
        cv::Point2f offset(0.0f, 0.0f), previous;
        for (int t = 0; t < 12; ++t, offset += step) {
            previous = offset - step;
            rig.setOutput(t == 0 ? nullptr : &previous);
            ASSERT_EQ(rig.run(offset), RESULT_OK);
        }
        const auto& points = rig.module->contextPoints();
        // Only the first n points, at most 5, are checked as leaders, and each must be confident
        // enough to lead.
        const int n = std::min<int>(valueOf<int>(rig.params, "num_supporters_in_outlier_rejector"), 5);
        ASSERT_GE(points.size(), static_cast<size_t>(n));
        const float threshold = valueOf<float>(rig.params, "confidence_th_in_outlier_rejector");
        for (int i = 0; i < n; ++i) ASSERT_GE(points[static_cast<size_t>(i)].confidence, threshold) << i;

        // The leader's surroundings jump 6 pixels further than the rest.
        const data_abstraction::ContextCandidate leader = points[0];
        // The disc is centred where the leader appears in the new frame (its old position plus the
        // step), with a radius of 24 px.
        ContextRig::Patch patch{cv::Point(static_cast<int>(std::lround(leader.u + step.x)),
                                          static_cast<int>(std::lround(leader.v + step.y))),
                                24, cv::Point2f(6.0f, 0.0f)};
        previous = offset - step;
        rig.setOutput(&previous);
        ASSERT_EQ(rig.run(offset, false, &patch), RESULT_OK);

        size_t jumped = 0;
        bool leaderFollowed = false;
        for (const auto& p : rig.module->contextPoints()) {
            if (p.motionHistory.size() < 2 || !p.motionHistory.front().observed) continue;
            // The patch moves 2 + 6 = 8 px against the 2 px of the rest.
            jumped += std::abs(p.motionHistory.front().dx - 8.0f) < 0.5f ? 1 : 0;
            leaderFollowed = leaderFollowed || cv::norm(cv::Point2f(p.u, p.v) - cv::Point2f(leader.u + 8.0f, leader.v)) < 1.0;
        }
        // The patch is followed where it went; its leader is rejected only
        // when the leaders are examined.
        EXPECT_GT(jumped, 0u) << examined;
        // Whether a point sits 8 px right of the old leader, following the patch, depends on the
        // setting: only with 100000 is such a point found.
        EXPECT_EQ(leaderFollowed, examined > 0) << examined;
    }
}

TEST(KeypointBasedContextSupport, WithoutAnOutputCandidateTheContextHasNoTargetButGoesOn)
{
    CapturingSink sink;
    ContextRig rig;
    cv::Point2f offset(0.0f, 0.0f), previous;
    for (int t = 0; t < 8; ++t, offset += cv::Point2f(1.0f, 1.0f)) {
        previous = offset - cv::Point2f(1.0f, 1.0f);
        rig.setOutput(t == 0 ? nullptr : &previous);
        ASSERT_EQ(rig.run(offset), RESULT_OK);
    }
    ASSERT_GT(rig.published().confidence, 0.0f);
    const size_t points = rig.module->contextPoints().size();
    // The track is lost: the points are still followed, nobody supports.
    rig.setOutput(nullptr);
    EXPECT_EQ(rig.run(offset), RESULT_OK);
    const data_abstraction::Candidate3D context = rig.published();
    EXPECT_EQ(context.confidence, 0.0f);
    // Without a target the context has no 3D position, so x stays unset while u stays at the last
    // finger position.
    EXPECT_EQ(context.x, UNSET_COORDINATE);
    EXPECT_EQ(context.u, rig.finger(previous).x);
    for (const auto& p : rig.module->contextPoints()) EXPECT_EQ(p.confidence, 0.0f);
    // At least 80% of the points are still followed even though none supports.
    EXPECT_GE(rig.module->contextPoints().size(), points * 8 / 10);
    EXPECT_FALSE(rig.module->maskEnabled());
}

TEST(KeypointBasedContextSupport, ResetForgetsEverythingAndTheContextStartsAgain)
{
    CapturingSink sink;
    ContextRig rig;
    cv::Point2f offset(0.0f, 0.0f), previous;
    for (int t = 0; t < 6; ++t, offset += cv::Point2f(1.0f, 0.0f)) {
        previous = offset - cv::Point2f(1.0f, 0.0f);
        rig.setOutput(t == 0 ? nullptr : &previous);
        ASSERT_EQ(rig.run(offset), RESULT_OK);
    }
    ASSERT_GT(rig.published().confidence, 0.0f);
    // What the pipeline does while a tap is in progress.
    EXPECT_EQ(rig.module->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_TRUE(rig.module->contextPoints().empty());
    EXPECT_TRUE(rig.module->target().motionHistory.empty());
    // After reset the published context is unset again, not 0.
    EXPECT_EQ(rig.published().confidence, UNSET_COORDINATE);
    const int minimum = valueOf<int>(rig.params, "detector_response_th_min");
    EXPECT_EQ(rig.module->responseThreshold(), static_cast<int>(minimum * 1.5f));
    EXPECT_FALSE(rig.module->maskEnabled());

    rig.setOutput(&previous);
    ASSERT_EQ(rig.run(offset), RESULT_OK);
    // The first frame after reset starts over: every master keypoint becomes a point with an empty
    // history and the published confidence is 0. Confidence returns after four more frames.
    EXPECT_EQ(rig.module->contextPoints().size(), rig.module->keypoints(0).size());
    for (const auto& p : rig.module->contextPoints()) EXPECT_TRUE(p.motionHistory.empty());
    EXPECT_EQ(rig.published().confidence, 0.0f);
    for (int t = 0; t < 4; ++t) {
        previous = offset;
        offset += cv::Point2f(1.0f, 0.0f);
        rig.setOutput(&previous);
        ASSERT_EQ(rig.run(offset), RESULT_OK);
    }
    EXPECT_GT(rig.published().confidence, 0.0f);
}

TEST(KeypointBasedContextSupport, ThresholdSteersTowardsTheWantedKeypointCount)
{
    CapturingSink sink;
    ContextRig rig;
    cv::Point2f offset(0.0f, 0.0f);
    std::vector<size_t> counts;
    for (int t = 0; t < 20; ++t, offset += cv::Point2f(1.0f, 0.0f)) {
        // No output candidate on any frame, so only detection and thresholding are exercised.
        rig.setOutput(nullptr);
        ASSERT_EQ(rig.run(offset), RESULT_OK);
        counts.push_back(rig.module->keypoints(0).size());
    }
    const size_t wanted = KeypointBasedContextSupport::kWantedKeypoints;
    // The raw count is cut to 112, so reaching the wanted count shows as a
    // count below 112 after counts at the cut, or as a crossing.
    bool reached = false;
    // Passes on a crossing of the wanted count between two frames, or on any count within 10 of
    // it.
    for (size_t t = 1; t < counts.size(); ++t)
        reached = reached || (counts[t - 1] >= wanted) != (counts[t] >= wanted) ||
                  (counts[t] >= wanted - 10 && counts[t] <= wanted + 10);
    EXPECT_TRUE(reached) << ::testing::PrintToString(counts);
}

TEST(KeypointBasedContextSupport, KeypointCutKeepsExactly112EachOnce)
{
    CapturingSink sink;
    // Counts from 0 through 1000 include 223, 224 and 225, around twice the cut of 112, and the
    // cut keeps min(count, 112).
    for (size_t count : {0u, 50u, 112u, 113u, 150u, 223u, 224u, 225u, 300u, 1000u}) {
        std::vector<cv::KeyPoint> keypoints;
        for (size_t i = 0; i < count; ++i)
            keypoints.emplace_back(static_cast<float>(i), 0.0f, 1.0f, -1.0f, 0.0f, 0, static_cast<int>(i));
        KeypointBasedContextSupport::thinKeypoints(keypoints, 112);
        ASSERT_EQ(keypoints.size(), std::min<size_t>(count, 112)) << count;
        std::set<int> ids;
        for (const cv::KeyPoint& k : keypoints) ids.insert(k.class_id);
        EXPECT_EQ(ids.size(), keypoints.size()) << count;
        if (count <= 112) continue;
        // Evenly spread: the kept ones reach both ends of the list.
        EXPECT_LT(*ids.begin(), static_cast<int>(count / 4)) << count;
        EXPECT_GT(*ids.rbegin(), static_cast<int>(count * 3 / 4)) << count;
    }
}

TEST(KeypointBasedContextSupport, BadFramesAndCallsAreReported)
{
    CapturingSink sink;
    auto cache = makeCache();
    KeypointBasedContextSupport uninitialised(zarun::TRACKING, *cache);
    OwnedFrame frame(makeRawFrame(48, 64, 10));
    // process() on a module that was never initialised returns RESULT_FAILURE.
    EXPECT_EQ(uninitialised.process(frame.frame), RESULT_FAILURE);

    ContextRig rig;
    data_abstraction::ZarunFrame empty;
    // A default frame with no image returns RESULT_NO_IMAGE, and something is logged.
    EXPECT_EQ(rig.module->process(empty), RESULT_NO_IMAGE);
    EXPECT_GT(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
