/*
 * Tests the probabilistic data association tracker through its parameter checks, gating maths,
 * Kalman model, association weights, track life cycle, output order, reset recovery, dense-stereo
 * disparity correction, template lookup and factory creation. Most tests drive a PdaRig, either
 * through rig.step or by calling predictState and then process directly with the rig's frame, a
 * candidate list and its output slot. Each test holds a CapturingSink so log messages can be
 * checked by text and level. initWith shares one handler cache across calls and replaces its
 * single associator on every call.
 */
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/video/tracking.hpp>

#include "data_abstraction/InterRltWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/PdaTestSupport.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using zarun::ProbabilisticDataAssociator;

// Every key init must find, including the steady model's keys; the first test removes each in turn
// and expects init to name exactly that key.
const std::vector<std::string> kKeys{
    "use_parametricPDA", "use_row_rank", "v_bias", "target_detection_probability", "gate_probability", "lambda",
    "x_variance", "y_variance", "z_variance", "scale_variance", "rotation_variance", "x_noise_variance",
    "y_noise_variance", "z_noise_variance", "scale_noise_variance", "rotation_noise_variance", "bbox_shrink_ratio",
    "max_blob_distance", "min_blob_distance", "dense_stereo_disparity_correction", "num_frames_to_start_track",
    "num_frames_to_retrieve_track", "context_min_var_c", "context_min_var_r", "context_min_var_disp",
    // the steady model's keys
    "x_variance_steady", "y_variance_steady", "z_variance_steady", "x_noise_variance_steady",
    "y_noise_variance_steady", "z_noise_variance_steady"};

// The cache is built once and kept for the whole run, while each call destroys the previous
// associator and makes a new one, so a pointer returned through keep is only valid until the next
// call.
RESULT initWith(ParameterSet params, ProbabilisticDataAssociator** keep = nullptr)
{
    static TrackingHandlerCache cache;
    static std::unique_ptr<ProbabilisticDataAssociator> last;
    // A fresh instance per call means no state from an earlier init can mask a failure in this
    // one.
    last = std::make_unique<ProbabilisticDataAssociator>(zarun::TRACKING, *cache.cache);
    const RESULT r = last->init(params);
    // keep receives a raw pointer; ownership stays with the static unique_ptr.
    if (keep) *keep = last.get();
    return r;
}

TEST(ProbabilisticDataAssociator, InitNamesTheFirstMissingKeyAndRefusesUnusableValues)
{
    CapturingSink sink;
    for (const std::string& key : kKeys) {
        sink.clear();
        // A missing key yields RESULT_BAD_PARAMETER plus a level 2 message with the key's name,
        // for every key in kKeys.
        EXPECT_EQ(initWith(pdaParams(key)), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has("Parameter " + key + " not found!", 2)) << key;
    }
    ParameterSet mistyped = pdaParams();
    // The value is right but its type is float where an integer is expected, and init refuses it
    // as a bad parameter too.
    mistyped.set("num_frames_to_start_track", 3.0f);
    EXPECT_EQ(initWith(mistyped), RESULT_BAD_PARAMETER);

    struct Case {
        const char* key;
        float value;
        RESULT expected;
    };
    // Expected bounds: lambda must be above zero; variances may be zero but not negative, even at
    // -1e-6; gate_probability must lie in [0, 1), so 1.0 fails; target_detection_probability fails
    // below 0 and above 1 and accepts 0.
    const Case cases[] = {
        {"lambda", 0.0f, RESULT_FAILURE},          {"x_variance", -1e-6f, RESULT_FAILURE},
        {"z_variance_steady", -1.0f, RESULT_FAILURE}, {"y_noise_variance_steady", -1.0f, RESULT_FAILURE},
        {"rotation_noise_variance", -1.0f, RESULT_FAILURE}, {"scale_variance", -1.0f, RESULT_FAILURE},
        {"x_variance", 0.0f, RESULT_OK},           {"z_noise_variance", 0.0f, RESULT_OK},
        {"gate_probability", -0.01f, RESULT_FAILURE}, {"gate_probability", 1.01f, RESULT_FAILURE},
        {"gate_probability", 1.0f, RESULT_FAILURE},   {"gate_probability", 0.0f, RESULT_OK},
        {"target_detection_probability", -0.01f, RESULT_FAILURE},
        {"target_detection_probability", 1.01f, RESULT_FAILURE},
        {"target_detection_probability", 0.0f, RESULT_OK},
    };
    for (const Case& c : cases) {
        sink.clear();
        ParameterSet p = pdaParams();
        p.set("use_parametricPDA", false); // lambda is checked even when unused
        p.set(c.key, c.value);
        EXPECT_EQ(initWith(p), c.expected) << c.key << " " << c.value;
        // "Invalid parameter set" is logged at level -2 exactly for the RESULT_FAILURE cases,
        // never for accepted values.
        EXPECT_EQ(sink.has("Invalid parameter set", -2), c.expected == RESULT_FAILURE) << c.key << " " << c.value;
    }
}

TEST(ProbabilisticDataAssociator, GateThresholdIsTheChiSquaredQuantileOfSevenDegrees)
{
    CapturingSink sink;
    // Chi-squared quantiles for seven degrees of freedom, one per measurement component; pg 0
    // gives a zero threshold, used later for the no-volume case.
    const std::pair<float, float> table[] = {{0.99f, 18.475f}, {0.95f, 14.067f}, {0.0f, 0.0f}};
    for (const auto& [pg, gamma] : table) {
        ParameterSet p = pdaParams();
        p.set("gate_probability", pg);
        ProbabilisticDataAssociator* pda = nullptr;
        ASSERT_EQ(initWith(p, &pda), RESULT_OK);
        EXPECT_NEAR(pda->gateThreshold(), gamma, 1e-3) << pg;
        // 4.7247658 is the volume of the seven-dimensional unit ball, 16π³/105, so it must not
        // change with the gate probability.
        EXPECT_FLOAT_EQ(pda->unitBallVolume(), 4.7247658f);
    }
}

TEST(ProbabilisticDataAssociator, ModelMatricesAndInitialCovarianceFromTheZone)
{
    CapturingSink sink;
    PdaRig rig;
    const auto& h = rig.handler();
    // Disparity is affine in 1/depth: find the far depth 10 disparities
    // behind a near one.
    const float a = h.depth2Disparity(400.0f), b = h.depth2Disparity(800.0f);
    // With disparity = slope/depth + offset, two samples give the slope: (a - b) / (1/400 - 1/800)
    // = 800 (a - b).
    const float slope = (a - b) / (1.0f / 400.0f - 1.0f / 800.0f);
    const float offset = a - slope / 400.0f;
    data_abstraction::PhysicalROI zone = h.getRoi();
    zone.box2D[0].colRange = {100, 200};
    zone.box2D[0].rowRange = {50, 130};
    // Solving slope/depth + offset = a - 10 for depth puts the far edge exactly 10 disparities
    // behind the near one, so the zone spans 100 columns, 80 rows and 10 disparities.
    zone.box3D.zRange = {400.0f, slope / (a - 10.0f - offset)};
    ASSERT_EQ(rig.pda->reset(zone), RESULT_OK);

    const cv::Mat& r = rig.pda->measurementNoise(1);
    const cv::Mat& p0 = rig.pda->initialCovariance();
    // Half of each span squared: 50² for u, 40² for v, 5² for d.
    const float e[3] = {2500.0f, 1600.0f, 25.0f};
    for (int i = 0; i < 3; ++i) {
        // Each axis gets its half-span variance plus the measurement noise of that axis, repeated
        // in the position-velocity cross terms and doubled for the velocity variance.
        const float expected = e[i] + r.at<float>(i, i);
        EXPECT_NEAR(p0.at<float>(i, i), expected, 1e-2) << i;
        EXPECT_NEAR(p0.at<float>(i, i + 3), expected, 1e-2) << i;
        EXPECT_NEAR(p0.at<float>(i + 3, i), expected, 1e-2) << i;
        EXPECT_NEAR(p0.at<float>(i + 3, i + 3), 2.0f * expected, 2e-2) << i;
    }
    // The four template entries sit on the diagonal from index 6 with these values plus their
    // measurement noise.
    const float templ[4] = {1.0f, 8100.0f, 1.0f, 8100.0f};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(p0.at<float>(6 + i, 6 + i), templ[i] + r.at<float>(3 + i, 3 + i));
    // Three 2x2 position-velocity blocks give 12 non-zero entries and the four template diagonals
    // 4 more; anything else must be zero.
    EXPECT_EQ(cv::countNonZero(p0), 3 * 4 + 4);

    // F, H and the process noise of the moving model.
    const cv::Mat& f = rig.pda->transition();
    // F is the identity except the three position-from-velocity entries, one per axis.
    EXPECT_EQ(cv::countNonZero(f != cv::Mat::eye(10, 10, CV_32F)), 3);
    EXPECT_FLOAT_EQ(f.at<float>(0, 3), 1.0f);
    const cv::Mat& q = rig.pda->processNoise(1);
    // With a unit time step the moving model's process noise follows the white-acceleration
    // pattern q/4, q/2, q, here with a variance of 0.05.
    EXPECT_FLOAT_EQ(q.at<float>(0, 0), 0.25f * 0.05f);
    EXPECT_FLOAT_EQ(q.at<float>(0, 3), 0.5f * 0.05f);
    EXPECT_FLOAT_EQ(q.at<float>(3, 3), 0.05f);
}

// Starts a track on `c` and returns after the following predictState.
void startAndPredict(PdaRig& rig, const Candidate3D& c)
{
    // ASSERT inside a void helper only returns from the helper, so callers continue after a
    // failure here.
    ASSERT_EQ(rig.step({c}), RESULT_OK);
    ASSERT_EQ(rig.pda->predictState(rig.frame()), RESULT_OK);
}

TEST(ProbabilisticDataAssociator, WithOneSureCandidateItIsTheKalmanFilter)
{
    CapturingSink sink;
    PdaRig rig;
    // Two frames start the track and give it a non-zero velocity before the filter is copied.
    ASSERT_EQ(rig.step({rig.candidate(100, 120, 30)}), RESULT_OK);
    // Give the track a velocity first, so the comparison is not trivial.
    ASSERT_EQ(rig.step({rig.candidate(104, 117, 30.5f)}), RESULT_OK);

    // Ten state components, seven measurement components, no control input.
    cv::KalmanFilter kf(10, 7, 0, CV_32F);
    kf.transitionMatrix = rig.pda->transition().clone();
    kf.measurementMatrix = rig.pda->measurementMatrix().clone();
    kf.processNoiseCov = rig.pda->processNoise(1).clone();
    kf.measurementNoiseCov = rig.pda->measurementNoise(1).clone();
    // The reference filter starts from the associator's current posterior, so both run the same
    // equations from the same point.
    kf.statePost = rig.pda->state().clone();
    kf.errorCovPost = rig.pda->covariance().clone();

    ASSERT_EQ(rig.pda->predictState(rig.frame()), RESULT_OK);
    kf.predict();
    // Prediction must agree with OpenCV's Kalman predict to a relative error of 1e-5.
    EXPECT_LT(relativeError(rig.pda->predictedState(), kf.statePre), 1e-5);
    EXPECT_LT(relativeError(rig.pda->predictedCovariance(), kf.errorCovPre), 1e-5);

    ListCandidates3D input;
    input.add(rig.candidate(109, 113, 31));
    ASSERT_EQ(rig.pda->process(rig.frame(), input, &rig.slot, nullptr), RESULT_OK);
    // The last four entries are the template part of the measurement vector for the rig's default
    // candidate.
    cv::Mat z = (cv::Mat_<float>(7, 1) << 109, 113, 31, 1, 0, 1, 0);
    kf.correct(z);
    // The test expects a single candidate to update the state and covariance exactly as a Kalman
    // correct does, within 1e-4.
    EXPECT_LT(relativeError(rig.pda->state(), kf.statePost), 1e-4);
    EXPECT_LT(relativeError(rig.pda->covariance(), kf.errorCovPost), 1e-4);
}

TEST(ProbabilisticDataAssociator, CovarianceReachesTheAlphaBetaSteadyState)
{
    CapturingSink sink;
    // q is the process variance and r the u, v noise variance assumed by these expectations; rd is
    // the disparity noise set just below.
    const float q = 0.05f, r = 4.0f, rd = 1.0f;
    ParameterSet params = pdaParams();
    params.set("num_frames_to_start_track", 3);
    params.set("z_variance", q);
    params.set("z_noise_variance", rd); // d: the same model with its own r
    PdaRig rig(params);

    // A fixed seed keeps the 2000-frame run and its RMS check reproducible.
    std::mt19937 rng(7);
    std::normal_distribution<double> accel(0.0, std::sqrt(q));
    std::normal_distribution<double> noise(0.0, 1.0);
    double pos[3] = {320, 240, 30}, vel[3] = {0, 0, 0};
    const double noiseSd[3] = {std::sqrt(r), std::sqrt(r), std::sqrt(rd)};
    double squared[3] = {0, 0, 0};
    int counted = 0;
    for (int frame = 0; frame < 2000; ++frame) {
        double meas[3];
        // Each measurement is the true position plus Gaussian noise with the axis's own standard
        // deviation.
        for (int i = 0; i < 3; ++i) meas[i] = pos[i] + noiseSd[i] * noise(rng);
        ASSERT_EQ(rig.step({rig.candidate(float(meas[0]), float(meas[1]), float(meas[2]))}), RESULT_OK) << frame;
        ASSERT_GE(rig.out.size(), 1u) << frame;
        if (frame > 0) {
            // Tracked candidate first, then the gated true candidate.
            ASSERT_EQ(rig.out.size(), 2u) << "true candidate gated out at frame " << frame;
        }
        // The first 200 frames are skipped so the start-up transient does not inflate the RMS
        // error.
        if (frame >= 200) {
            const cv::Mat& x = rig.pda->state();
            for (int i = 0; i < 3; ++i) squared[i] += std::pow(x.at<float>(i) - pos[i], 2);
            ++counted;
        }
        // The truth moves with one random acceleration per frame, matching the constant-velocity
        // model and the q/4, q/2, q noise checked earlier.
        for (int i = 0; i < 3; ++i) {
            const double a = accel(rng);
            pos[i] += vel[i] + 0.5 * a;
            vel[i] += a;
        }
    }
    const TrackerCandidate& tracked = rig.out[0];
    ASSERT_TRUE(tracked.selected);
    // The selected candidate's patch carries the final posterior covariance.
    const cv::Mat& p = tracked.uncertainty.patch;
    ASSERT_EQ(p.rows, 10);
    for (int i = 0; i < 3; ++i) {
        const double ri = i == 2 ? rd : r;
        // Tracking index λ = sqrt(q/r); for q = 0.05 and r = 4, λ ≈ 0.112, giving α ≈ 0.376 and β
        // ≈ 0.088, so P00 ≈ 1.50 and P01 ≈ 0.35.
        const double l = std::sqrt(q / ri);
        const double root = std::sqrt(l * l + 8 * l);
        const double alpha = -(l * l + 8 * l - (l + 4) * root) / 8;
        const double beta = (l * l + 4 * l - l * root) / 4;
        EXPECT_NEAR(p.at<float>(i, i), alpha * ri, 0.01 * alpha * ri) << i;
        EXPECT_NEAR(p.at<float>(i, i + 3), beta * ri, 0.01 * beta * ri) << i;
        // Steady velocity variance of the alpha-beta filter, derived from the same α and β.
        const double pvv = beta * (alpha - beta / 2) * ri / (1 - alpha);
        EXPECT_NEAR(p.at<float>(i + 3, i + 3), pvv, 0.01 * pvv) << i;
        const double rms = std::sqrt(squared[i] / counted);
        // The empirical position error must be within 15 % of the predicted steady-state deviation
        // sqrt(α r).
        EXPECT_NEAR(rms, std::sqrt(alpha * ri), 0.15 * std::sqrt(alpha * ri)) << i;
        std::printf("component %d: P00 %.5f (%.5f) rms %.4f (%.4f)\n", i, p.at<float>(i, i), alpha * ri, rms,
                    std::sqrt(alpha * ri));
    }
}

TEST(ProbabilisticDataAssociator, GateAfterATrackStart)
{
    CapturingSink sink;
    PdaRig rig;
    startAndPredict(rig, rig.candidate(100, 120, 30));
    const TrackerCandidate* fb = rig.feedback().firstCandidate();
    ASSERT_NE(fb, nullptr);
    const cv::Mat& s = rig.pda->innovationCovariance();
    // Right after a start S has no off-diagonal entries, so gating along a single axis is a
    // one-dimensional test.
    EXPECT_EQ(cv::countNonZero(s - cv::Mat::diag(s.diag())), 0); // diagonal right after a start
    const float half = fb->uncertainty.stateSpread[0];
    // The spread is the gate's half-width in disparity, sqrt(γ S_dd).
    EXPECT_FLOAT_EQ(half, std::sqrt(rig.pda->gateThreshold() * s.at<float>(2, 2)));
    const float d = fb->d;
    struct Case {
        float factor;
        bool passes;
    };
    // With u and v on the prediction, the squared distance is factor² γ, so 0.999 passes the gate
    // and 1.001 fails, on either side.
    for (const Case& c : {Case{0.999f, true}, Case{-0.999f, true}, Case{1.001f, false}, Case{-1.001f, false}}) {
        ListCandidates3D input;
        input.add(rig.candidate(fb->u, fb->v, d + c.factor * half));
        ASSERT_EQ(rig.pda->validateMeasurement(input), RESULT_OK);
        EXPECT_EQ(rig.pda->associationWeights().size(), c.passes ? 1u : 0u) << c.factor;
    }
    // Gate volume is γ^(7/2) times the unit ball volume times sqrt|S|.
    const double volume = std::pow(double(rig.pda->gateThreshold()), 3.5) * 4.7247658 *
                          std::sqrt(std::fabs(cv::determinant(s)));
    EXPECT_NEAR(rig.pda->gateVolume(), volume, 1e-4 * volume);
    // Gate ellipse: S is diagonal, so the half-axes are the u and v spreads.
    EXPECT_FLOAT_EQ(fb->uncertainty.ellipseWidth,
                    std::trunc(std::sqrt(rig.pda->gateThreshold() * std::max(s.at<float>(0, 0), s.at<float>(1, 1)))));
}

TEST(ProbabilisticDataAssociator, AGateWithoutVolumeFailsEveryFrame)
{
    CapturingSink sink;
    ParameterSet p = pdaParams();
    p.set("gate_probability", 0.0f);
    PdaRig rig(p);
    // The first frame only starts a track, so a zero gate does not fail it.
    ASSERT_EQ(rig.step({rig.candidate(100, 120, 30)}), RESULT_OK); // the start needs no gate
    for (int i = 0; i < 2; ++i) {
        sink.clear();
        // Every later frame fails and logs at level -2, since a zero threshold leaves a gate with
        // no volume.
        EXPECT_EQ(rig.step({rig.candidate(100, 120, 30)}), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("Validation region has no volume", -2));
    }
}

// Returns a clone so the predicted state outlives the rig that produced it.
cv::Mat predictedWithContext(float confidence)
{
    PdaRig rig;
    EXPECT_EQ(rig.step({rig.candidate(100, 120, 30)}), RESULT_OK);
    Candidate3D context(0, 0, 400, 130, 100, 33, confidence, 0);
    rig.feedback().setContextCandidate(context);
    EXPECT_EQ(rig.pda->predictState(rig.frame()), RESULT_OK);
    return rig.pda->predictedState().clone();
}

TEST(ProbabilisticDataAssociator, ContextConfidenceIsFloored)
{
    CapturingSink sink;
    // An unset confidence serves as the baseline prediction with no context influence.
    const cv::Mat none = predictedWithContext(data_abstraction::UNSET_COORDINATE);
    // Zero confidence must predict exactly as the unset one does.
    EXPECT_EQ(cv::norm(predictedWithContext(0.0f), none, cv::NORM_INF), 0.0);
    const cv::Mat tiny = predictedWithContext(1e-12f);
    // 1e-12 and 1e-8 must give identical predictions, so both fall under the same lower bound on
    // the confidence.
    EXPECT_EQ(cv::norm(tiny, predictedWithContext(1e-8f), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(predictedWithContext(1.0f), none, cv::NORM_INF), 1.0); // a sure context moves it
}

// The normalised weights of one frame with candidates on `rows` after a
// start at row 50.
std::vector<float> weightsFor(bool rowRank, const std::vector<float>& rows, float vBias = 0.0f, int frameRows = 480)
{
    // Candidates are placed at row + vBias, the same amount passed as v_bias.
    ParameterSet p = pdaParams();
    p.set("use_row_rank", rowRank);
    p.set("v_bias", vBias);
    PdaRig rig(p);
    rig.rows = frameRows;
    EXPECT_EQ(rig.step({rig.candidate(100, 50 + vBias, 30)}), RESULT_OK);
    std::vector<Candidate3D> input;
    for (float row : rows) input.push_back(rig.candidate(100, row + vBias, 30));
    EXPECT_EQ(rig.step(input), RESULT_OK);
    std::vector<float> w;
    for (const auto& [weight, index] : rig.pda->associationWeights()) {
        // Negative indices mark the no-detection hypothesis and are left out, so the vector holds
        // one weight per gated candidate.
        if (index >= 0) w.push_back(weight);
    }
    return w;
}

TEST(ProbabilisticDataAssociator, RowRankFavoursHigherCandidates)
{
    CapturingSink sink;
    // Rows 40 and 40 tie; 60 is as far from the start at 50 as 40 but lower in the image.
    const auto plain = weightsFor(false, {40, 40, 60});
    const auto ranked = weightsFor(true, {40, 40, 60});
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(ranked.size(), 3u);
    // Tied rows share a rank, so their weight ratio is unchanged by ranking.
    EXPECT_NEAR(ranked[1] / ranked[0], plain[1] / plain[0], 1e-5);
    // One rank lower multiplies the weight by e^-4 relative to the plain weights.
    EXPECT_NEAR((ranked[2] / ranked[0]) / (plain[2] / plain[0]), std::exp(-4.0f), 1e-6);

    // Rows outside the frame (a bias that lifts a candidate above the top, a
    // candidate past the bottom) and many marked rows keep finite weights.
    std::vector<float> many;
    // Thirty distinct rows 30, 32, ..., 88 give thirty ranks.
    for (int i = 0; i < 30; ++i) many.push_back(30.0f + 2.0f * i);
    for (const auto& [rows, bias] : std::vector<std::pair<std::vector<float>, float>>{
             {{-5, 10, 470}, 20.0f}, {{40, 500, 600}, 0.0f}, {many, 0.0f}}) {
        // Rows above the top after the bias, below the bottom, or many ranks deep must still
        // produce finite weights with a positive first one.
        const auto w = weightsFor(true, rows, bias, 480);
        ASSERT_EQ(w.size(), rows.size());
        for (float x : w) EXPECT_TRUE(std::isfinite(x));
        EXPECT_GT(w[0], 0.0f);
    }
    const auto w = weightsFor(true, many);
    const auto p = weightsFor(false, many);
    // Adjacent ranks among many rows keep the same e^-4 factor.
    EXPECT_NEAR((w[1] / w[0]) / (p[1] / p[0]), std::exp(-4.0f), 1e-6);
}

TEST(ProbabilisticDataAssociator, NonParametricWeightIsDensityTimesVolume)
{
    CapturingSink sink;
    ParameterSet p = pdaParams();
    p.set("use_parametricPDA", false);
    p.set("target_detection_probability", 0.8f);
    p.set("gate_probability", 0.99f);
    PdaRig rig(p);
    startAndPredict(rig, rig.candidate(100, 120, 30));
    // Clones are taken before process, which updates the associator's matrices.
    const cv::Mat s = rig.pda->innovationCovariance().clone();
    const cv::Mat zPred = rig.pda->predictedMeasurement().clone();
    ListCandidates3D input;
    input.add(rig.candidate(110, 118, 31));
    ASSERT_EQ(rig.pda->process(rig.frame(), input, &rig.slot, nullptr), RESULT_OK);
    cv::Mat s64, nu;
    // The reference density is computed in double precision from the prior S and predicted
    // measurement.
    s.convertTo(s64, CV_64F);
    cv::Mat z = (cv::Mat_<double>(7, 1) << 110, 118, 31, 1, 0, 1, 0);
    cv::Mat zp;
    zPred.convertTo(zp, CV_64F);
    nu = z - zp;
    const double d2 = cv::Mat(nu.t() * s64.inv() * nu).at<double>(0);
    const double density = std::exp(-0.5 * d2) / std::sqrt(std::pow(2 * M_PI, 7) * cv::determinant(s64));
    // Candidate weight is PD times the Gaussian density times the gate volume.
    const double weight = 0.8 * density * rig.pda->gateVolume();
    const auto& w = rig.pda->associationWeights();
    ASSERT_EQ(w.size(), 2u);
    // No-detection weight 1 - PG·PD = 1 - 0.99·0.8 = 0.208.
    const double none = 1.0 - 0.99 * 0.8;
    // The candidate comes first and the no-detection hypothesis second, both normalised by their
    // sum.
    EXPECT_NEAR(w[0].first, weight / (weight + none), 1e-4);
    EXPECT_NEAR(w[1].first, none / (weight + none), 1e-4);
}

TEST(ProbabilisticDataAssociator, TrackStartsOnTheHighestCandidate)
{
    CapturingSink sink;
    struct Case {
        float rows[2];
        float expectedU;
    };
    // The track starts on the smallest row; with rows tied at 95 the first candidate in input
    // order (u 10) wins.
    for (const Case& c : {Case{{120, 95}, 20}, Case{{95, 95}, 10}}) {
        PdaRig rig;
        ASSERT_EQ(rig.step({rig.candidate(10, c.rows[0], 30), rig.candidate(20, c.rows[1], 30)}), RESULT_OK);
        ASSERT_EQ(rig.out.size(), 1u); // the start frame outputs the track only
        EXPECT_EQ(rig.out[0].u, c.expectedU);
        EXPECT_EQ(rig.out[0].v, 95.0f);
        // A fresh start is reported as NOT_TRACKING.
        EXPECT_EQ(rig.out[0].trackStatus, data_abstraction::NOT_TRACKING);
    }
    PdaRig rig;
    ListCandidates3D none;
    // An empty input on a new rig succeeds and outputs nothing.
    EXPECT_EQ(rig.step(none), RESULT_OK);
    EXPECT_EQ(rig.out.size(), 0u);
}

TEST(ProbabilisticDataAssociator, SelectionWaitsForTheStartCountAndMissesDropTheTrack)
{
    CapturingSink sink;
    ParameterSet p = pdaParams();
    p.set("num_frames_to_start_track", 3);
    p.set("num_frames_to_retrieve_track", 2);
    PdaRig rig(p);
    for (int frame = 0; frame < 5; ++frame) {
        ASSERT_EQ(rig.step({rig.candidate(100.0f + 2 * frame, 120, 30)}), RESULT_OK);
        ASSERT_GE(rig.out.size(), 1u);
        const TrackerCandidate& t = rig.out[0];
        // With a start count of 3 the candidate is selected from the fourth frame on.
        const bool selected = frame >= 3;
        EXPECT_EQ(t.selected, selected) << frame;
        // Unselected outputs carry no spreads, no ellipse and no covariance patch.
        EXPECT_EQ(t.uncertainty.stateSpread[0] > 0.0f, selected) << frame;
        EXPECT_EQ(t.uncertainty.ellipseWidth > 0.0f, selected) << frame;
        EXPECT_EQ(t.uncertainty.patch.empty(), !selected) << frame;
        if (selected) {
            EXPECT_EQ(t.uncertainty.patch.type(), CV_32F);
            // The patch is a separate buffer, not a view of the associator's covariance.
            EXPECT_NE(t.uncertainty.patch.data, rig.pda->covariance().data); // a copy
        }
    }
    const float velocity = rig.pda->state().at<float>(3);
    // u moves by 2 per frame, so the velocity must be well above 0.5 before the misses.
    ASSERT_GT(velocity, 0.5f);
    ListCandidates3D none;
    ASSERT_EQ(rig.step(none), RESULT_OK); // miss 1: coasting
    EXPECT_EQ(rig.out.size(), 1u);
    const float coasting = rig.pda->state().at<float>(3);
    ASSERT_EQ(rig.pda->predictState(rig.frame()), RESULT_OK);
    // A miss halves the velocity in the next prediction.
    EXPECT_FLOAT_EQ(rig.pda->predictedState().at<float>(3), 0.5f * coasting); // misses halve the velocity
    ASSERT_EQ(rig.pda->process(rig.frame(), none, &rig.slot, nullptr), RESULT_OK); // miss 2
    EXPECT_EQ(rig.out.size(), 1u);
    // Process was called directly, so the feedback update and the 33 clock step are done here
    // before the next step.
    rig.feedback().update(rig.out, rig.time);
    rig.time += 33;
    // A third miss exceeds the retrieve count of 2, so the track is dropped and needs a new start.
    ASSERT_EQ(rig.step(none), RESULT_OK); // miss 3: dropped
    EXPECT_EQ(rig.out.size(), 0u);
    EXPECT_TRUE(rig.pda->needsInitialisation());
    EXPECT_FALSE(rig.pda->isTracking());
}

TEST(ProbabilisticDataAssociator, ImplausibleTemplateStateOutputsOnlyTheGatedCandidates)
{
    CapturingSink sink;
    // Pose 2 has scale 2.0: too large for the master camera, accepted for the slave.
    struct Case {
        uint64_t master;
        int slave;
        bool tracked;
    };
    for (const Case& c : {Case{2, 0, false}, Case{0, 2, true}}) {
        PdaRig rig;
        // Both frames use the same poses, so the only difference between cases is which camera
        // gets pose 2.
        ASSERT_EQ(rig.step({rig.candidate(100, 120, 30, c.master, c.slave)}), RESULT_OK);
        ASSERT_EQ(rig.step({rig.candidate(101, 120, 30, c.master, c.slave)}), RESULT_OK);
        // With an implausible template state no tracked candidate is output, only the gated one.
        ASSERT_EQ(rig.out.size(), c.tracked ? 2u : 1u);
        EXPECT_EQ(rig.out[0].selected, c.tracked);
        EXPECT_EQ(rig.out[c.tracked ? 1 : 0].u, 101.0f);
    }
}

TEST(ProbabilisticDataAssociator, GatedCandidatesFollowInAscendingWeight)
{
    CapturingSink sink;
    PdaRig rig;
    startAndPredict(rig, rig.candidate(100, 120, 30));
    ListCandidates3D input;
    // This candidate is at zero distance and has the largest weight, so it comes last among the
    // gated ones.
    input.add(rig.candidate(100, 120, 30)); // on the prediction: the largest weight
    input.add(rig.candidate(90, 120, 30));  // equal weights, input order
    input.add(rig.candidate(110, 120, 30));
    ASSERT_EQ(rig.pda->process(rig.frame(), input, &rig.slot, nullptr), RESULT_OK);
    // Output holds the tracked candidate followed by the three gated ones in ascending weight.
    ASSERT_EQ(rig.out.size(), 4u);
    EXPECT_TRUE(rig.out[0].selected);
    EXPECT_EQ(rig.out[1].u, 90.0f);
    EXPECT_EQ(rig.out[2].u, 110.0f);
    EXPECT_EQ(rig.out[3].u, 100.0f);
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(rig.out[i].selected);
    // The feedback's tracked slot holds the tracked candidate.
    TrackerCandidate tracked;
    // The feedback's tracked slot must match the first output entry.
    rig.feedback().getTrackedCandidate(tracked);
    EXPECT_EQ(tracked.u, rig.out[0].u);
    EXPECT_TRUE(tracked.selected);
}

TEST(ProbabilisticDataAssociator, AResetContinuesFromAFreshSelectedFeedbackCandidate)
{
    CapturingSink sink;
    struct Case {
        bool dropPatch;
        uint64_t delay;
        bool continues;
    };
    for (const Case& c : {Case{false, 33, true}, Case{true, 33, true}, Case{false, 101, false}}) {
        PdaRig rig;
        // Three frames with the default start count yield a selected track before the reset.
        for (int i = 0; i < 3; ++i) ASSERT_EQ(rig.step({rig.candidate(100.0f + i, 120, 30)}), RESULT_OK);
        ASSERT_TRUE(rig.out[0].selected);
        ASSERT_EQ(rig.pda->reset(rig.handler().getRoi()), RESULT_OK);
        TrackerCandidate* fb = rig.feedback().firstCandidate();
        // Dropping the patch checks the fallback covariance used when the feedback candidate
        // carries none.
        if (c.dropPatch) fb->uncertainty.patch = cv::Mat();
        const cv::Mat kept = fb->uncertainty.patch.clone();
        // For delay 33 the clock is left as is; for 101 it moves on 68 more, which the test
        // expects to make the feedback candidate too old to continue from.
        rig.time += c.delay - 33;
        ASSERT_EQ(rig.pda->predictState(rig.frame()), RESULT_OK);
        EXPECT_EQ(rig.pda->needsInitialisation(), !c.continues) << c.delay;
        if (c.continues) {
            // Without a patch the covariance restarts at the initial covariance divided by 1000;
            // otherwise it is the stored patch.
            const cv::Mat expected = c.dropPatch ? cv::Mat(rig.pda->initialCovariance() / 1000.0f) : kept;
            EXPECT_LT(relativeError(rig.pda->covariance(), expected), 1e-6);
        }
    }
}

TEST(ProbabilisticDataAssociator, DisparityCorrectionFromDenseStereo)
{
    CapturingSink sink;
    ParameterSet p = pdaParams();
    p.set("dense_stereo_disparity_correction", true);
    PdaRig rig(p);
    const auto& h = rig.handler();
    const float minD = h.depth2Disparity(800.0f), maxD = h.depth2Disparity(200.0f);
    ASSERT_LT(minD, maxD);
    // OpenCV-style fixed-point disparity with four fractional bits, hence the factor 16 and later
    // 0.0625; the value lies three quarters of the way toward maxD.
    const float inside = std::round((0.25f * minD + 0.75f * maxD) * 16.0f);
    const cv::Size size(640, 480);
    // Valid disparity under the template box below the tip at (100, 120);
    // invalid elsewhere.
    cv::Mat dense(size, CV_16S, cv::Scalar(-1000));
    // Columns 85 to 114 and rows 115 to 164, under the candidate tip at (100, 120).
    dense(cv::Rect(85, 115, 30, 50)).setTo(inside);
    // The filter's disparity is mid-range plus 0.5, so it cannot equal the corrected value by
    // accident.
    const float filterD = std::round(0.5f * (minD + maxD)) + 0.5f;

    ASSERT_EQ(rig.frameCache().storeImage(0, 1, dense), RESULT_OK);
    ASSERT_EQ(rig.step({rig.candidate(100, 120, filterD)}), RESULT_OK);
    ASSERT_EQ(rig.out.size(), 1u);
    // The corrected disparity replaces the filter's one.
    EXPECT_FLOAT_EQ(rig.out[0].d, inside * 0.0625f);

    // Out of range under the box: the last disparity.
    cv::Mat far(size, CV_16S, cv::Scalar(-1000));
    // Two disparities above maxD, outside the accepted range.
    far(cv::Rect(85, 115, 30, 50)).setTo(std::round(maxD * 16.0f) + 32);
    ASSERT_EQ(rig.frameCache().storeImage(0, 1, far), RESULT_OK);
    ASSERT_EQ(rig.step({rig.candidate(100, 120, filterD)}), RESULT_OK);
    // An out-of-range disparity keeps the last valid corrected value.
    EXPECT_FLOAT_EQ(rig.out[0].d, inside * 0.0625f);

    // After a reset nothing is valid: no image at all, or only invalid
    // pixels, keep the filter's disparity.
    for (bool store : {false, true}) {
        PdaRig fresh(p);
        if (store) {
            ASSERT_EQ(fresh.frameCache().storeImage(0, 1, cv::Mat(size, CV_16S, cv::Scalar(-1000))), RESULT_OK);
        }
        ASSERT_EQ(fresh.step({fresh.candidate(100, 120, filterD)}), RESULT_OK) << store;
        ASSERT_EQ(fresh.out.size(), 1u);
        // With no earlier valid disparity the filter's value is output unchanged.
        EXPECT_FLOAT_EQ(fresh.out[0].d, filterD) << store;
    }
}

TEST(ProbabilisticDataAssociator, TemplateReferencesAreLookedUpByPose)
{
    CapturingSink sink;
    PdaRig rig;
    // Pose 3 is rotation -30: by index the angle would name no template.
    ASSERT_EQ(rig.step({rig.candidate(100, 120, 30, 3, 1)}), RESULT_OK);
    ASSERT_EQ(rig.out.size(), 1u);
    // The references carry the pose numbers given to the candidate.
    EXPECT_EQ(rig.out[0].templateRef[0].getIndex(), 3u);
    EXPECT_EQ(rig.out[0].templateRef[1].getIndex(), 1u);
}

TEST(ProbabilisticDataAssociator, WritesNoPriLineAndMakesTheCallersList)
{
    CapturingSink sink;
    PdaRig rig;
    // The factory builds the associator from its registered name and the shared handler cache.
    auto created = zarun::CandidatePrioritization::create("PROBABILISTIC_DATA_ASSOCIATOR", zarun::TRACKING,
                                                          *rig.handlerCache.cache);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->getName(), "ProbabilisticDataAssociator");
    ParameterSet params = pdaParams();
    ASSERT_EQ(created->init(params), RESULT_OK);
    ASSERT_EQ(created->reset(rig.handler().getRoi()), RESULT_OK);
    OutputSlot slot;
    ListCandidates3D input;
    input.add(rig.candidate(100, 120, 30));
    // Through the base interface a start frame fills the caller's slot with a list of one
    // candidate.
    ASSERT_EQ(created->process(rig.frame(), input, &slot, nullptr), RESULT_OK);
    ASSERT_NE(slot.list, nullptr);
    EXPECT_EQ(slot.list->size(), 1u);

    TempDir dir;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(dir.str(), "InterRlt.csv"), RESULT_OK);
    // Exporting intermediate results succeeds but writes nothing.
    EXPECT_EQ(created->exportIntermediateResults(writer), RESULT_OK);
    writer.close();
    std::ifstream in(writer.getPath());
    std::string line;
    // No first line means the file stays empty after the writer closes.
    EXPECT_FALSE(static_cast<bool>(std::getline(in, line)));
}

} // namespace
} // namespace halvern_sdk::test
