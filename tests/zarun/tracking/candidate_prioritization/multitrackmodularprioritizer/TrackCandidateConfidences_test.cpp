/*
 * Tests the three confidence members that TrackCandidateConfidences::create builds: the geometric
 * Bayesian posterior, its patch-comparer variant and the optical-flow variant. ConfidenceRig
 * builds one member on a tracking cache and fills a two-camera frame with seeded noise. It
 * publishes the template-matcher keys into the parameter set that common.intermediateResults
 * points at, then drives process() one frame at a time, with a timestamp that grows by 33 per
 * call. The tests cover factory names and init failures, row-rank confidences and track ordering,
 * the distance gate and posterior formula, the ring of past frames with its gradient images, the
 * early exit on a missing key, and the flow winner. Direct calls to computeNormalizedDistance or
 * computePosterior come after at least one process(), which hands the member its common record.
 */
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackCandidateConfidences.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHandlerSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/PrioritizerTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackTestSupport.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/MultiTrackSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::CommonData;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using zarun::OstrelBayesianPosterior;
using zarun::OstrelBayesianPosteriorPatchComparer;
using zarun::OstrelBayesianPosteriorPatchComparerOF;

// One confidence member on a tracking cache whose frame cache holds a
// 480 x 640 frame pair, with the template matcher published for both
// cameras and a time step of 1 s.
struct ConfidenceRig {
    // Supplies the cache the member is created on; its descriptor builder is replaced and its
    // frame cache receives every frame process() sends.
    TrackingHandlerCache handlerCache;
    PoseMatcher poses;
    // Shared with the fixed descriptor builder, so a test sets the flow position and error here
    // before process() to steer what the flow member sees.
    std::shared_ptr<FlowAnswer> answer = std::make_shared<FlowAnswer>();
    std::shared_ptr<zarun::TrackCandidateConfidences> step;
    data_abstraction::ZarunFrame pixels;
    ParameterSet published;
    // Published as the roi of both matchers; it spans the whole 640 x 480 frame.
    cv::Rect region{0, 0, 640, 480};
    CommonData common;
    ListTrackerCandidates tracks;
    ListCandidates3D candidates;
    cv::Mat posterior, score;
    // Timestamp of the next frame; process() stamps both cameras with it and then advances it by
    // 33.
    uint64_t time = 1000;

    ConfidenceRig(const std::string& type, ParameterSet params)
    {
        // Descriptors built through the cache come from fixedDescriptors, which reports whatever
        // `answer` holds at the time.
        handlerCache.cache->m_descriptorBuilder = fixedDescriptors(answer);
        pixels.allocate(480, 640, 480 * 640 * 3);
        // Seed 0 here means a later paint(0) reproduces the very same pixels, which the ring test
        // uses to get a zero appearance distance.
        paint(0);
        step = zarun::TrackCandidateConfidences::create(type, zarun::TRACKING, handlerCache.cache.get());
        EXPECT_NE(step, nullptr) << type;
        // The stream names the type, so a failing init points at the member that failed.
        EXPECT_EQ(step->init(params), RESULT_OK) << type;
        EXPECT_EQ(step->reset(handlerCache.handler().getRoi()), RESULT_OK);
        publish();
        // A dt of 1 s makes a pose change in degrees equal to a rate in degrees per second, as the
        // pose test below relies on.
        common.dt = 1.0f;
        common.lineMod = poses.matcher->getLineMod();
        // A pointer, not a copy: later publish() or published.set() calls are seen by the next
        // process() without touching `common`.
        common.intermediateResults = &published;
    }
    ~ConfidenceRig() { pixels.release(); }
    ConfidenceRig(const ConfidenceRig&) = delete;
    ConfidenceRig& operator=(const ConfidenceRig&) = delete;

    // The matcher and its region for both cameras, but `leaveOut`.
    void publish(const std::string& leaveOut = "")
    {
        // Starts from an empty set each time, so publish(key) leaves exactly one key out, and any
        // gradient image set earlier is dropped as well.
        published = ParameterSet();
        for (const char* camera : {"master", "slave"}) {
            const std::string key = std::string(camera) + "_template_matcher";
            // leaveOut is compared with both the matcher key and its roi key, so one call can drop
            // either; "slave_template_matcher" drops the slave matcher but keeps
            // "slave_template_matcher_roi".
            if (key != leaveOut) {
                published.set(key, static_cast<const zarun::linemod::TemplateMatcher*>(poses.matcher.get()));
            }
            if (key + "_roi" != leaveOut) published.set(key + "_roi", static_cast<const cv::Rect*>(&region));
        }
    }
    // Both cameras: a texture of the seed's own.
    void paint(int seed)
    {
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat image;
            pixels.getImage(image, camera);
            // The RNG is seeded from the seed alone, not from the camera, so both cameras get one
            // texture (uniform in [20, 230)) and equal seeds give equal pixels.
            cv::RNG rng(static_cast<uint64>(100 + seed));
            rng.fill(image, cv::RNG::UNIFORM, 20, 230);
        }
    }
    RESULT process()
    {
        data_abstraction::ZarunFrame f = pixels;
        // Both cameras carry the same timestamp, and each call gets a fresh one.
        f.timeStamp = {time, time};
        time += 33;
        // The frame cache holds this frame before the member processes it.
        handlerCache.cache->m_frameCache->setFrame(f);
        return step->process(f, tracks, candidates, posterior, score, common);
    }
    Candidate3D candidate(float u, float v, float z, int rotation = 0) const
    {
        // Fields other than u, v, z and rotation are fixed at 20, 0, 0 and 0.7, so candidates
        // differ only where a test asks.
        return poseCandidate(poses, u, v, 20.0f, 0.0f, 0.0f, z, 0.7f, rotation);
    }
    TrackerCandidate track(float u, float v, float z, float confidence, int rotation = 0) const
    {
        // The track copies a candidate's fields; only its confidence is then set apart.
        TrackerCandidate t(candidate(u, v, z, rotation));
        t.confidence = confidence;
        return t;
    }
    // A dynamic_cast to a reference throws std::bad_cast if the member is not an
    // OstrelBayesianPosterior.
    OstrelBayesianPosterior& geometric() { return dynamic_cast<OstrelBayesianPosterior&>(*step); }
};

TEST(TrackCandidateConfidences, FactoryAndKeys)
{
    CapturingSink sink;
    TrackingHandlerCache handlerCache;
    const auto* cache = handlerCache.cache.get();
    for (const char* type : {"OSTREL_BAYESIAN_POSTERIOR", "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER",
                             "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER_OF"}) {
        auto step = zarun::TrackCandidateConfidences::create(type, zarun::TRACKING, cache);
        ASSERT_NE(step, nullptr) << type;
        EXPECT_EQ(step->getName(), type);
    }
    // A bare prefix of a known name gives null: the factory needs the whole name.
    EXPECT_EQ(zarun::TrackCandidateConfidences::create("OSTREL_BAYESIAN", zarun::TRACKING, cache), nullptr);

    struct Case {
        const char* name;
        std::string type;
        std::vector<KeyValue> keys;
        RESULT result;
        std::string message;
    };
    const std::string geometric = "OSTREL_BAYESIAN_POSTERIOR", patch = "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER";
    std::vector<KeyValue> noBeta = geometricKeys();
    // Drops the second geometric key, which the expected message shows is beta.
    noBeta.erase(noBeta.begin() + 1);
    // Each case pairs a result with the logged message. metric 6 and -1 fail at both ends of the
    // range. A sigma_appearance of 0 fails through the appearance-contribute check. A parabola
    // that rises again between 0.5 and 1 logs a warning but still returns RESULT_OK.
    const std::vector<Case> cases{
        {"a missing key", geometric, noBeta, RESULT_BAD_PARAMETER, "Parameter beta not found!"},
        {"two sigmas", geometric, {keyValue("sigma_XYZ_mm_s", std::vector<float>{1.0f, 1.0f})}, RESULT_BAD_PARAMETER,
         "sigma_XYZ_m_s must be a vector<float> of size 3"},
        {"a parabola of four", geometric,
         {keyValue("row_rank_parabola_values_at_0_05_1", std::vector<float>{1, 1, 1, 1})}, RESULT_BAD_PARAMETER,
         "row_rank_parabola_params must be a vector<float> of size 3"},
        {"metric 6", patch, {keyValue("metric", 6)}, RESULT_FAILURE, "Invalid patchcomparer"},
        {"metric -1", patch, {keyValue("metric", -1)}, RESULT_FAILURE, "Invalid patchcomparer"},
        {"gradient share above 1", patch, {keyValue("gradient_image_contribute", 1.5f)}, RESULT_FAILURE,
         "Invalid gradient contribute"},
        {"appearance sigma 0", patch, {keyValue("sigma_appearance", 0.0f)}, RESULT_FAILURE,
         "The value of m_appearanceContribute has to be in [0, 1]"},
        {"a parabola that rises again only warns", geometric,
         {keyValue("row_rank_parabola_values_at_0_05_1", std::vector<float>{0.9f, 0.5f, 0.6f})}, RESULT_OK,
         "Not admissible values for row_rank_parabola_values_at_0_05_1, please specify some different ones"},
    };
    for (const Case& c : cases) {
        sink.clear();
        auto step = zarun::TrackCandidateConfidences::create(c.type, zarun::TRACKING, cache);
        // Every case but the first starts from the full patchKeys() set with its changes applied,
        // even for the geometric type, so only the changed key can fail.
        ParameterSet p = c.name == std::string("a missing key") ? toParameterSet(c.keys)
                                                                 : withChanges(patchKeys(), c.keys);
        // The sink is cleared per case, so the message checked below comes from this init alone.
        EXPECT_EQ(step->init(p), c.result) << c.name;
        EXPECT_TRUE(sink.has(c.message)) << c.name;
    }
}

TEST(OstrelBayesianPosterior, RowRanksOnTheParabola)
{
    CapturingSink sink;
    ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR", toParameterSet(geometricKeys()));
    EXPECT_NEAR(rig.geometric().rowRankParabola()[0], 0.4f, 1e-6f);
    // Two candidates share row 10 and one is at row 30, so the shared row takes rank 0 and row 30
    // takes rank 0.5.
    for (float v : {10.0f, 10.0f, 30.0f}) rig.candidates.add(rig.candidate(100.0f, v, 400.0f));
    ASSERT_EQ(rig.process(), RESULT_OK);
    // cv::Size is (width, height): 0 rows of tracks by 3 columns of candidates.
    EXPECT_EQ(rig.posterior.size(), cv::Size(3, 0)) << "no tracks: 0 x 3";
    const auto list = zarun::multitrack::candidatesOf(rig.candidates);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FLOAT_EQ(list[0]->confidence, 0.9f); // rank 0
    EXPECT_FLOAT_EQ(list[1]->confidence, 0.9f);
    EXPECT_FLOAT_EQ(list[2]->confidence, 0.6f); // rank 0.5

    // Alone, whatever its row: the prior.
    rig.candidates.clear();
    rig.candidates.add(rig.candidate(100.0f, 300.0f, 400.0f));
    ASSERT_EQ(rig.process(), RESULT_OK);
    // A single candidate gets 0.5, the prior, with no ranking at all.
    EXPECT_FLOAT_EQ(zarun::multitrack::candidatesOf(rig.candidates)[0]->confidence, 0.5f);

    // Rows outside the frame count as its edge rows.
    rig.candidates.clear();
    for (float v : {-5.0f, 0.0f, 5000.0f}) rig.candidates.add(rig.candidate(100.0f, v, 400.0f));
    ASSERT_EQ(rig.process(), RESULT_OK);
    const auto edge = zarun::multitrack::candidatesOf(rig.candidates);
    // Rows -5 and 0 both clamp to the top row and tie, while 5000 clamps to the bottom row and
    // gets the 0.6 that row 30 got above.
    EXPECT_FLOAT_EQ(edge[0]->confidence, edge[1]->confidence);
    EXPECT_FLOAT_EQ(edge[2]->confidence, 0.6f);
}

TEST(OstrelBayesianPosterior, TheReportedTrackFirstThenByConfidenceEqualOnesInOrder)
{
    CapturingSink sink;
    ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR", toParameterSet(geometricKeys()));
    // 40 tracks of one confidence, told apart by u; two better ones and the
    // reported one among them.
    for (int i = 0; i < 40; ++i) {
        // The member leaves u unchanged, so reading u back after process() gives the order the
        // member left the tracks in.
        TrackerCandidate t = rig.track(static_cast<float>(i), 50.0f, 400.0f, 0.3f);
        if (i == 17) t.confidence = 0.6f;
        if (i == 25) t.confidence = 0.5f;
        if (i == 31) t.selected = true;
        rig.tracks.add(t);
    }
    rig.candidates.add(rig.candidate(100.0f, 50.0f, 400.0f));
    ASSERT_EQ(rig.process(), RESULT_OK);
    ASSERT_EQ(rig.tracks.size(), 40u);
    std::vector<float> order;
    for (uint32_t i = 0; i < rig.tracks.size(); ++i) order.push_back(rig.tracks[i].u);
    // The selected track 31 first, then 17 (0.6) and 25 (0.5), then the 37 tracks at 0.3 in their
    // input order: ties keep their order.
    std::vector<float> expected{31.0f, 17.0f, 25.0f};
    for (int i = 0; i < 40; ++i) {
        if (i != 17 && i != 25 && i != 31) expected.push_back(static_cast<float>(i));
    }
    EXPECT_EQ(order, expected);
    // One row per track and one column for the single candidate.
    EXPECT_EQ(rig.posterior.size(), cv::Size(1, 40));
}

TEST(OstrelBayesianPosterior, DistanceGatePoseAndPosterior)
{
    CapturingSink sink;
    ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR", toParameterSet(geometricKeys()));
    auto& member = rig.geometric();
    ASSERT_EQ(rig.process(), RESULT_OK); // hands the member its common record

    const Candidate3D c = rig.candidate(100.0f, 50.0f, 400.0f);
    TrackerCandidate t = rig.track(100.0f, 50.0f, 403.0f, 0.6f);
    // Track and candidate differ only by 3 in z, which gives a normalized distance of 3, right at
    // the gate.
    EXPECT_FLOAT_EQ(member.computeNormalizedDistance(t, c), 3.0f) << "at the threshold: admissible";
    t.z = 403.0001f;
    EXPECT_EQ(member.computeNormalizedDistance(t, c), kNotAdmissible) << "just above";
    // A pair past the gate gets a posterior of 0.
    EXPECT_EQ(member.computePosterior(t, c), 0.0f);

    // The pose: 30 degrees in a second against 100 per second.
    t.z = 400.0f;
    t.x = 1.0f;
    TrackerCandidate turned = rig.track(100.0f, 50.0f, 400.0f, 0.6f, 30);
    turned.x = 1.0f;
    // A spatial term of 1 (x = 1) and a pose term of 30 / 100 = 0.3 combine as a root of squares:
    // sqrt(1 + 0.09) ≈ 1.044.
    EXPECT_NEAR(member.computeNormalizedDistance(turned, c), std::sqrt(1.0f + 0.09f), 1e-5f);
    turned.templateClass[1] = data_abstraction::TEMPLATE_CLASS_NOT_SET;
    EXPECT_FLOAT_EQ(member.computeNormalizedDistance(turned, c), 1.0f) << "a track without pose: no pose term";

    // With a prior of 0.5 the posterior combines the track's prediction and
    // the candidate's confidence as odds.
    for (const float distance : {0.0f, 1.0f, 2.5f}) {
        t.x = distance;
        Candidate3D seen = c;
        seen.confidence = 0.7f;
        // Worked for distance 0: L = 0.9, P = 0.1 * 0.5 + 0.9 * 0.6 = 0.59, and the posterior is
        // 0.413 / (0.413 + 0.123) ≈ 0.771. A larger distance shrinks L and pulls P towards the
        // prior.
        const float L = std::exp(-distance) * 0.9f;
        const float P = (1.0f - L) * 0.5f + L * 0.6f;
        const float expected = P * 0.7f / (P * 0.7f + (1.0f - P) * 0.3f);
        EXPECT_NEAR(member.computePosterior(t, seen), expected, 1e-6f) << distance;
    }
}

// A member whose distance is its own: both matrices follow it.
class FixedDistance : public OstrelBayesianPosterior {
public:
    using OstrelBayesianPosterior::OstrelBayesianPosterior;
    // Any candidate right of u = 200 is gated out, and every other pair is at distance 2.
    float computeNormalizedDistance(const TrackerCandidate&, const Candidate3D& candidate) override
    {
        return candidate.u > 200.0f ? kNotAdmissible : 2.0f;
    }
};

TEST(OstrelBayesianPosterior, ADerivedDistanceReachesPosteriorAndScore)
{
    CapturingSink sink;
    TrackingHandlerCache handlerCache;
    PoseMatcher poses;
    // Built directly rather than through the factory, so the override above is the one process()
    // uses.
    FixedDistance member(zarun::TRACKING, *handlerCache.cache);
    ParameterSet p = toParameterSet(geometricKeys());
    ASSERT_EQ(member.init(p), RESULT_OK);
    ListTrackerCandidates tracks;
    TrackerCandidate t(poseCandidate(poses, 100.0f, 50.0f, 20.0f, 0.0f, 0.0f, 400.0f));
    t.confidence = 0.6f;
    tracks.add(t);
    ListCandidates3D candidates;
    candidates.add(poseCandidate(poses, 100.0f, 50.0f, 20.0f, 0.0f, 0.0f, 400.0f));
    candidates.add(poseCandidate(poses, 300.0f, 80.0f, 20.0f, 0.0f, 0.0f, 400.0f));
    CommonData common;
    common.dt = 1.0f;
    cv::Mat posterior, score;
    data_abstraction::ZarunFrame frame;
    // Only the row count is set; the row ranking reads frame.rows.
    frame.rows = 480;
    ASSERT_EQ(member.process(frame, tracks, candidates, posterior, score, common), RESULT_OK);
    // The admissible pair scores 200 for its distance of 2, and the gated pair keeps
    // kNotAdmissible in both matrices.
    EXPECT_FLOAT_EQ(score.at<float>(0, 0), 200.0f);
    EXPECT_EQ(score.at<float>(0, 1), kNotAdmissible);
    EXPECT_EQ(posterior.at<float>(0, 1), 0.0f);
    // Read after process(), because the row rank replaces the candidate's own confidence: the
    // candidate at v = 50 lies above the one at v = 80, so it takes rank 0.
    const float confidence = zarun::multitrack::candidatesOf(candidates)[0]->confidence; // rank 0
    // The same odds formula as the test above, with distance 2 and the rank-0 confidence in place
    // of 0.7.
    const float L = std::exp(-2.0f) * 0.9f, P = (1.0f - L) * 0.5f + L * 0.6f;
    EXPECT_NEAR(posterior.at<float>(0, 0), P * confidence / (P * confidence + (1.0f - P) * (1.0f - confidence)),
                1e-6f);
}

TEST(OstrelBayesianPosteriorPatchComparer, TheRingComparesWithTheTracksLastFrame)
{
    CapturingSink sink;
    ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER", toParameterSet(patchKeys()));
    auto& member = dynamic_cast<OstrelBayesianPosteriorPatchComparer&>(*rig.step);
    // Each process() writes the current frame into the next slot.
    ASSERT_EQ(member.ringSize(), 3u) << "num_frames_to_die 2";
    // Frames 0 and 2 alike, frame 1 another texture.
    const Candidate3D c = rig.candidate(320.0f, 240.0f, 400.0f);
    TrackerCandidate t(c);
    t.confidence = 0.6f;

    // The first frame: the track's last frame is not in the ring, so the
    // speeds alone score it (no perfect appearance match).
    t.x = 1.0f;
    ASSERT_EQ(rig.process(), RESULT_OK);
    // With x = 1 the speed term alone gives exactly 1, so no appearance term was added.
    EXPECT_FLOAT_EQ(member.computeNormalizedDistance(t, c), 1.0f);

    rig.paint(1);
    ASSERT_EQ(rig.process(), RESULT_OK);
    rig.paint(0);
    ASSERT_EQ(rig.process(), RESULT_OK);
    // Three frames into a ring of three slots bring the write position back to 0.
    EXPECT_EQ(member.slot(), 0u) << "the ring wrapped";
    t.x = 0.0f;
    t.missedFrames = 1; // last seen in frame 0, two slots back: the same pixels
    // x = 0 and an identical texture leave both terms at 0.
    EXPECT_NEAR(member.computeNormalizedDistance(t, c), 0.0f, 1e-6f);
    t.missedFrames = 0; // last seen in frame 1
    // The seed-1 texture differs from the current seed-0 frame, so the appearance term alone
    // exceeds 0.1.
    EXPECT_GT(member.computeNormalizedDistance(t, c), 0.1f);
    t.missedFrames = 2; // more than the ring holds: the speeds alone
    t.x = 1.0f;
    EXPECT_FLOAT_EQ(member.computeNormalizedDistance(t, c), 1.0f);
}

TEST(OstrelBayesianPosteriorPatchComparer, EachSlotKeepsItsOwnGradientImage)
{
    CapturingSink sink;
    ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER", toParameterSet(patchKeys()));
    auto& member = dynamic_cast<OstrelBayesianPosteriorPatchComparer&>(*rig.step);
    // The publisher refills one matrix every frame.
    auto gradient = std::make_shared<cv::Mat>(480, 640, CV_8UC1, cv::Scalar(0));
    rig.published.set("master_gradient_magnitude_image", gradient);
    for (int frame = 0; frame < 2; ++frame) {
        // One matrix is refilled in place with 10 and then 11; the distinct values per slot show
        // the member keeps its own copy for each slot.
        gradient->setTo(cv::Scalar(10 + frame));
        ASSERT_EQ(rig.process(), RESULT_OK);
    }
    // First argument is the slot and second the camera: slot 0 holds frame 0's value of 10 and
    // slot 1 holds 11.
    EXPECT_EQ(member.gradientAt(0, 0).at<uint8_t>(5, 5), 10);
    EXPECT_EQ(member.gradientAt(1, 0).at<uint8_t>(5, 5), 11);
    // Nothing is published for the slave camera, yet its slot still holds a full 640 x 480
    // gradient image.
    EXPECT_EQ(member.gradientAt(1, 1).size(), cv::Size(640, 480)) << "computed where nothing is published";
}

TEST(OstrelBayesianPosteriorPatchComparer, AMissingMatcherKeyEndsTheFrameBeforeAnyMatrix)
{
    CapturingSink sink;
    for (const char* key : {"master_template_matcher_roi", "slave_template_matcher"}) {
        ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER", toParameterSet(patchKeys()));
        rig.publish(key);
        // Both matrices are pre-filled with 7 so that any write before the early return would
        // show.
        rig.posterior = cv::Mat(1, 1, CV_32F, cv::Scalar(7.0f));
        rig.score = rig.posterior.clone();
        rig.tracks.add(rig.track(100.0f, 50.0f, 400.0f, 0.5f));
        rig.candidates.add(rig.candidate(100.0f, 50.0f, 400.0f));
        // Dropping either a matcher or its roi fails the frame with RESULT_BAD_PARAMETER.
        EXPECT_EQ(rig.process(), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has("Parameter " + std::string(key) + " not found!"));
        EXPECT_EQ(rig.posterior.at<float>(0, 0), 7.0f) << key;
        EXPECT_EQ(rig.score.at<float>(0, 0), 7.0f) << key;
    }
}

TEST(OstrelBayesianPosteriorPatchComparerOF, TheWinnerFollowsTheReportedTracksFlow)
{
    CapturingSink sink;
    struct Case {
        const char* name;
        float error;
        cv::Point2f flow;
        cv::Point2f winner; // after the second frame
    };
    // The flow is taken only when its error is below 5 and the point is not (0, 0). Otherwise the
    // winner stays at the reported track's own position (320, 240).
    const std::vector<Case> cases{
        {"a tracked point", 1.0f, {330.0f, 250.0f}, {330.0f, 250.0f}},
        {"an error at the threshold: the track's own position", 5.0f, {330.0f, 250.0f}, {320.0f, 240.0f}},
        {"an untracked point: the track's own position", 1.0f, {0.0f, 0.0f}, {320.0f, 240.0f}},
    };
    for (const Case& c : cases) {
        ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER_OF", toParameterSet(flowKeys()));
        auto& member = dynamic_cast<OstrelBayesianPosteriorPatchComparerOF&>(*rig.step);
        rig.answer->position = c.flow;
        rig.answer->error = c.error;
        TrackerCandidate reported = rig.track(320.0f, 240.0f, 400.0f, 0.6f);
        reported.selected = true;
        rig.tracks.add(reported);
        ASSERT_EQ(rig.process(), RESULT_OK) << c.name;
        // After the first frame the winner is still (0, 0); the second process() is what moves it.
        EXPECT_EQ(member.winnerPosition(), cv::Point2f(0.0f, 0.0f)) << c.name << ": the first update is skipped";
        ASSERT_EQ(rig.process(), RESULT_OK) << c.name;
        EXPECT_EQ(member.winnerPosition(), c.winner) << c.name;
        // The reported track's first descriptor list either has no optical-flow entry or has one
        // of another type, so the member does not write flow into the track.
        EXPECT_TRUE(rig.tracks[0].descriptors[0].get(data_abstraction::DESCRIPTOR_OPTICAL_FLOW) == nullptr ||
                    rig.tracks[0].descriptors[0].get(data_abstraction::DESCRIPTOR_OPTICAL_FLOW)->getType() !=
                        data_abstraction::DESCRIPTOR_OPTICAL_FLOW)
            << c.name << ": the track itself is not changed";
    }
}

TEST(OstrelBayesianPosteriorPatchComparerOF, FarFromTheWinnerTheDistanceIsThresholdPlusSquare)
{
    CapturingSink sink;
    ConfidenceRig rig("OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER_OF", toParameterSet(flowKeys()));
    auto& member = dynamic_cast<OstrelBayesianPosteriorPatchComparerOF&>(*rig.step);
    rig.answer->position = {320.0f, 240.0f};
    rig.answer->error = 1.0f;
    TrackerCandidate reported = rig.track(320.0f, 240.0f, 400.0f, 0.6f);
    reported.selected = true;
    rig.tracks.add(reported);
    ASSERT_EQ(rig.process(), RESULT_OK);
    ASSERT_EQ(rig.process(), RESULT_OK);
    // The flow reported the track's own position, so the winner sits at (320, 240).
    ASSERT_EQ(member.winnerPosition(), cv::Point2f(320.0f, 240.0f));

    // A track from the future (missed beyond the ring): its distance in
    // space alone is d = 2, and the flow distance w = pixels / 10.
    TrackerCandidate t = reported;
    // Five missed frames are past the ring, so no appearance term enters and the spatial term is x
    // alone.
    t.missedFrames = 5;
    t.x = 2.0f;
    // An offset of (12, 16) is 20 px, and w = 2 sits at the threshold, so the terms combine as a
    // root: sqrt(4 + 4) ≈ 2.83.
    Candidate3D near = rig.candidate(332.0f, 256.0f, 400.0f); // 20 px: w = 2, at the threshold
    EXPECT_NEAR(member.computeNormalizedDistance(t, near), std::sqrt(4.0f + 4.0f), 1e-5f);
    Candidate3D far = rig.candidate(350.0f, 280.0f, 400.0f); // 50 px: w = 5
    // An offset of (30, 40) is 50 px, so w = 5 is past the threshold. The distance becomes
    // threshold 2 plus d² = 4, which does not depend on w.
    EXPECT_NEAR(member.computeNormalizedDistance(t, far), 2.0f + 4.0f, 1e-5f);
    t.x = 0.5f; // close in space: far in the image costs less than the root would
    // With d = 0.5 this gives 2 + 0.25 = 2.25, below the sqrt(0.25 + 25) ≈ 5.02 that the root
    // would give.
    EXPECT_NEAR(member.computeNormalizedDistance(t, far), 2.0f + 0.25f, 1e-5f);
}

} // namespace
} // namespace halvern_sdk::test
