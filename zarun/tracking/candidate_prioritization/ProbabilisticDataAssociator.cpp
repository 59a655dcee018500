/*
 * Follows a single target through the frames with a Kalman filter whose measurement is chosen by
 * weighting every gated candidate. init turns the parameters into fixed model matrices, and
 * resetImpl derives the start covariance from the ROI and arms re-initialisation. predictState
 * advances the state and shares the prediction, gate and covariance with the cache's feedback
 * candidate. process gates the new candidates, weights them, updates the state and writes the
 * tracked candidate followed by the gated candidates. process needs a prior reset and works from
 * whatever prediction resetImpl or predictState left.
 */
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <exception>
#include <string>

#include <boost/math/distributions/chi_squared.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/candidate_prioritization/DenseDisparity.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::TrackerCandidate;
using data_abstraction::ZarunFrame;

namespace {

// This module's failures go to the sink with level -2: the engine's own sink
// neither prints nor raises them, so a bad frame never stops tracking.
#define PDA_REPORT(msg) ZARUN_REPORT(msg, -2)

// State layout used throughout: 0–2 hold column, row (less "v_bias") and disparity, 3–5 their
// per-frame velocities, and 6–9 master scale, master rotation, slave scale and slave rotation.
constexpr int kStateSize = 10;
// Measurement layout: column, row minus "v_bias", disparity, then the four template values in
// state order; velocities are never measured.
constexpr int kMeasurementSize = 7;
constexpr float kTwoPi = 6.2831855f;

// The pointers stay valid only while the candidate container lives; a null iterator yields an
// empty list.
std::vector<const Candidate3D*> positionsOf(const ICandidates3D& candidates)
{
    std::vector<const Candidate3D*> out;
    out.reserve(candidates.size());
    if (auto* it = candidates.createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) out.push_back(c);
        delete it;
    }
    return out;
}

// Returns the master camera's template database, which can be null; callers check it.
const data_abstraction::Database* databaseOf(const Candidate3D& candidate)
{
    return candidate.templateRef[0].getDatabase();
}

float toFloatDeterminant(const cv::Mat& m) { return static_cast<float>(cv::determinant(m)); }

} // namespace

ProbabilisticDataAssociator::ProbabilisticDataAssociator(PIPELINE_STATE state, const ZarunCache& cache)
    : CandidatePrioritization("ProbabilisticDataAssociator", state, cache),
      m_identity(cv::Mat::eye(kStateSize, kStateSize, CV_32F))
{
}

ProbabilisticDataAssociator::~ProbabilisticDataAssociator() = default;

RESULT ProbabilisticDataAssociator::init(ParameterSet& params)
{
    bool useParametric = false, useRowRank = false, denseCorrection = false;
    float vBias = 0, pd = 0, pg = 0, lambda = 0, shrink = 0;
    float var[3] = {0, 0, 0}, varSteady[3] = {0, 0, 0}, noise[3] = {0, 0, 0}, noiseSteady[3] = {0, 0, 0};
    float scaleVar = 0, rotationVar = 0, scaleNoise = 0, rotationNoise = 0;
    int maxBlob = 0, minBlob = 0, startFrames = 0, retrieveFrames = 0;
    float contextVar[3] = {0, 0, 0};

    // The presence order of the engine's reports: the first missing key of
    // this list is the one named. The steady-model keys come last; a missing
    // one is an ordinary missing key too, not an exception through the
    // pipeline's init.
    data_abstraction::ParameterReader read(params);
    read("use_parametricPDA", useParametric)("use_row_rank", useRowRank)("v_bias", vBias);
    read("target_detection_probability", pd)("gate_probability", pg)("lambda", lambda);
    read("x_variance", var[0])("y_variance", var[1])("z_variance", var[2]);
    read("scale_variance", scaleVar)("rotation_variance", rotationVar);
    read("x_noise_variance", noise[0])("y_noise_variance", noise[1])("z_noise_variance", noise[2]);
    read("scale_noise_variance", scaleNoise)("rotation_noise_variance", rotationNoise);
    read("bbox_shrink_ratio", shrink)("max_blob_distance", maxBlob)("min_blob_distance", minBlob);
    read("dense_stereo_disparity_correction", denseCorrection);
    read("num_frames_to_start_track", startFrames)("num_frames_to_retrieve_track", retrieveFrames);
    read("context_min_var_c", contextVar[0])("context_min_var_r", contextVar[1]);
    read("context_min_var_disp", contextVar[2]);
    read("x_variance_steady", varSteady[0])("y_variance_steady", varSteady[1])("z_variance_steady", varSteady[2]);
    read("x_noise_variance_steady", noiseSteady[0])("y_noise_variance_steady", noiseSteady[1]);
    read("z_noise_variance_steady", noiseSteady[2]);
    if (!read.ok()) return read.result();

    // "lambda" divides the likelihoods in the parametric branch of associateData, so zero is
    // refused. Every variance must be non-negative, and both probabilities must lie in [0, 1].
    bool valid = lambda != 0.0f;
    for (float v : {var[0], var[1], var[2], varSteady[0], varSteady[1], varSteady[2], noise[0], noise[1], noise[2],
                    noiseSteady[0], noiseSteady[1], noiseSteady[2], scaleVar, rotationVar, scaleNoise, rotationNoise}) {
        valid = valid && v >= 0.0f;
    }
    valid = valid && pg >= 0.0f && pg <= 1.0f && pd >= 0.0f && pd <= 1.0f;
    // A gate probability of 1 has no finite chi-squared quantile: the gate
    // would take everything, and the quantile throws.
    valid = valid && pg < 1.0f;
    // This is the squared Mahalanobis gate for 7 measured values: a correct measurement falls
    // inside it with probability "gate_probability". For 0.99 the gate is about 18.5.
    float gamma = 0.0f;
    if (valid) {
        try {
            const boost::math::chi_squared_distribution<float> chi2(static_cast<float>(kMeasurementSize));
            gamma = boost::math::quantile(chi2, pg);
        } catch (const std::exception&) {
            valid = false;
        }
    }
    if (!valid) {
        PDA_REPORT("Invalid parameter set");
        return RESULT_FAILURE;
    }

    // Nothing is stored before validation passes, so a rejected set keeps the earlier model.
    m_useParametricPDA = useParametric;
    m_useRowRank = useRowRank;
    m_vBias = vBias;
    m_detectionProbability = pd;
    m_gateProbability = pg;
    m_lambda = lambda;
    // Stored as {min, max}; initializeFromROI converts these distances into the disparity band
    // used by dense correction.
    m_blobDistanceRange = {minBlob, maxBlob};
    m_denseStereoDisparityCorrection = denseCorrection;
    m_bboxShrinkRatio = shrink;
    m_numFramesToStartTrack = startFrames;
    m_numFramesToRetrieveTrack = retrieveFrames;
    std::copy(contextVar, contextVar + 3, m_contextMinVar);
    // One step is one frame, so velocities are in units per frame.
    m_dt = 1.0f;
    const float dt = m_dt;

    // Constant-velocity model: column, row and disparity each gain dt times their velocity, and
    // the template values carry over unchanged.
    m_transition = cv::Mat::eye(kStateSize, kStateSize, CV_32F);
    for (int i = 0; i < 3; ++i) m_transition.at<float>(i, i + 3) = dt;
    m_dampedTransition = m_transition.clone();
    // Halves the velocities each step. It is used after a reset and while no candidate falls in
    // the gate, so a lost track coasts to a stop.
    for (int i = 3; i < 6; ++i) m_dampedTransition.at<float>(i, i) = 0.5f;
    m_currentTransition = m_transition.clone();

    // Picks the positions and the four template values and skips the velocities.
    m_measurementMatrix = cv::Mat::zeros(kMeasurementSize, kStateSize, CV_32F);
    for (int i = 0; i < 3; ++i) m_measurementMatrix.at<float>(i, i) = 1.0f;
    for (int i = 0; i < 4; ++i) m_measurementMatrix.at<float>(3 + i, 6 + i) = 1.0f;

    // Maps a per-frame acceleration into position (dt²/2) and velocity (dt). With dt 1, a variance
    // σ² gives a position variance of σ²/4, a cross term of σ²/2 and a velocity variance of σ².
    m_noiseGain = cv::Mat::zeros(6, 3, CV_32F);
    for (int i = 0; i < 3; ++i) {
        m_noiseGain.at<float>(i, i) = dt * dt / 2.0f;
        m_noiseGain.at<float>(3 + i, i) = dt;
    }

    // Index 0 holds the "_steady" model and index 1 the normal one, matching m_noiseModel in
    // predictState.
    const float* motion[2] = {varSteady, var};
    const float* measured[2] = {noiseSteady, noise};
    for (int k = 0; k < 2; ++k) {
        cv::Mat q = cv::Mat::zeros(kStateSize, kStateSize, CV_32F);
        // The clone detaches the diagonal from the local arrays.
        const cv::Mat a = cv::Mat::diag(cv::Mat(3, 1, CV_32F, const_cast<float*>(motion[k])).clone());
        cv::Mat block = m_noiseGain * a * m_noiseGain.t();
        block.copyTo(q(cv::Rect(0, 0, 6, 6)));
        // Scale and rotation follow a random walk, with the same variances for both cameras.
        q.at<float>(6, 6) = scaleVar;
        q.at<float>(7, 7) = rotationVar;
        q.at<float>(8, 8) = scaleVar;
        q.at<float>(9, 9) = rotationVar;
        m_processNoise[k] = q;

        cv::Mat r = cv::Mat::zeros(kMeasurementSize, kMeasurementSize, CV_32F);
        for (int i = 0; i < 3; ++i) r.at<float>(i, i) = measured[k][i];
        r.at<float>(3, 3) = scaleNoise;
        r.at<float>(4, 4) = rotationNoise;
        r.at<float>(5, 5) = scaleNoise;
        r.at<float>(6, 6) = rotationNoise;
        m_measurementNoise[k] = r;
    }

    // The template rows get an unbounded variance, so the context pseudo-measurement in
    // predictState moves only the position. Its first three diagonal entries are set on each frame
    // that has a context candidate.
    m_contextNoise = cv::Mat::zeros(kMeasurementSize, kMeasurementSize, CV_32F);
    for (int i = 3; i < kMeasurementSize; ++i) m_contextNoise.at<float>(i, i) = FLT_MAX;

    m_gateThreshold = gamma;
    // This is the volume of the unit ball in 7 dimensions, π^(7/2)/Γ(9/2) = 16π³/105 ≈ 4.72, which
    // scales the gate volume.
    m_unitBallVolume = static_cast<float>(16.0 * M_PI * M_PI * M_PI / 105.0);
    return RESULT_OK;
}

// Rebuilds the start covariance so that its position variances grow with the square of the ROI's
// width, height and disparity span.
void ProbabilisticDataAssociator::initializeFromROI(const PhysicalROI& roi)
{
    m_physicalROI = roi;
    const auto& handler = getCache().m_physicalRoiHandler;
    auto disparityOf = [&](float depth) { return handler ? handler->depth2Disparity(depth) : 0.0f; };
    // The far bound ("max_blob_distance") yields m_minDisparity and the near bound yields
    // m_maxDisparity; without an ROI handler both are 0.
    m_minDisparity = disparityOf(static_cast<float>(m_blobDistanceRange[1]));
    m_maxDisparity = disparityOf(static_cast<float>(m_blobDistanceRange[0]));

    const auto& cols = roi.box2D[0].colRange;
    const auto& rows = roi.box2D[0].rowRange;
    const float w = static_cast<float>(static_cast<uint32_t>(cols.second - cols.first));
    const float h = static_cast<float>(static_cast<uint32_t>(rows.second - rows.first));
    const float delta = disparityOf(roi.box3D.zRange.second) - disparityOf(roi.box3D.zRange.first);

    const float dt = m_dt;
    cv::Mat a = cv::Mat::zeros(3, 3, CV_32F);
    a.at<float>(0, 0) = w * w;
    a.at<float>(1, 1) = h * h;
    a.at<float>(2, 2) = delta * delta;
    const cv::Mat t = m_noiseGain(cv::Rect(0, 0, 3, 3));
    const cv::Mat& r = m_measurementNoise[1];
    // e = (dt⁴/4)·diag(w², h², Δ²) plus the position measurement noise. With dt 1 and a 200-column
    // ROI, the column variance is 10000 plus "x_noise_variance".
    const cv::Mat e = t * a * t.t() + r(cv::Rect(0, 0, 3, 3));

    m_initialCovariance = cv::Mat::zeros(kStateSize, kStateSize, CV_32F);
    e.copyTo(m_initialCovariance(cv::Rect(0, 0, 3, 3)));
    // These blocks match a velocity formed as the difference of two positions dt apart, each of
    // variance e: covariance e/dt with position, and variance 2e/dt² for the velocity itself.
    cv::Mat(e / dt).copyTo(m_initialCovariance(cv::Rect(3, 0, 3, 3)));
    cv::Mat(e / dt).copyTo(m_initialCovariance(cv::Rect(0, 3, 3, 3)));
    cv::Mat(2.0f * e / (dt * dt)).copyTo(m_initialCovariance(cv::Rect(3, 3, 3, 3)));
    // Template block: fixed variances of 1 for each scale and 8100 for each rotation, plus the
    // template measurement noise.
    cv::Mat templ = cv::Mat::zeros(4, 4, CV_32F);
    templ.at<float>(0, 0) = 1.0f;
    templ.at<float>(1, 1) = 8100.0f;
    templ.at<float>(2, 2) = 1.0f;
    templ.at<float>(3, 3) = 8100.0f;
    cv::Mat(templ + r(cv::Rect(3, 3, 4, 4))).copyTo(m_initialCovariance(cv::Rect(6, 6, 4, 4)));
}

RESULT ProbabilisticDataAssociator::resetImpl(const PhysicalROI& roi)
{
    // m_transition is built only by a successful init.
    if (m_transition.empty()) {
        PDA_REPORT("ProbabilisticDataAssociator is not initialized");
        return RESULT_FAILURE;
    }
    initializeFromROI(roi);
    m_state = cv::Mat::zeros(kStateSize, 1, CV_32F);
    m_firstFrame = true;
    // The track coasts with damped velocities until it is started.
    m_currentTransition = m_dampedTransition.clone();
    m_predictedState = m_state.clone();
    m_predictedMeasurement = m_measurementMatrix * m_predictedState;
    m_associationWeights.clear();
    m_framesWithoutMeasurement = 0;
    m_startCounter = 0;
    // No earlier disparity exists yet for the fallback in assignOutputCandidate.
    m_lastDisparity = data_abstraction::UNSET_COORDINATE;
    // Until the first prediction there is no track and no gate.
    m_covariance = m_initialCovariance.clone();
    m_predictedCovariance = m_initialCovariance.clone();
    const cv::Mat& h = m_measurementMatrix;
    // Uses the normal noise model until predictState chooses one.
    m_innovationCovariance = h * m_predictedCovariance * h.t() + m_measurementNoise[1];
    // The next process starts a new track from its candidates, unless predictState resumes one
    // from the feedback candidate first.
    m_needsInitialisation = true;
    m_tracking = false;
    return RESULT_OK;
}

// A missing database or a failing lookup leaves the default entry's scale and rotation; the
// failure is reported, not thrown.
void ProbabilisticDataAssociator::templatePart(const Candidate3D& candidate, float out[4]) const
{
    for (int camera = 0; camera < 2; ++camera) {
        const auto& ref = candidate.templateRef[camera];
        data_abstraction::DatabaseEntry entry; // the invalid pose unless the lookup succeeds
        if (const auto* database = ref.getDatabase()) {
            try {
                entry = database->getEntry(ref.getIndex());
            } catch (const std::exception& e) {
                PDA_REPORT(std::string("Template of a candidate not found: ") + e.what());
            }
        }
        out[2 * camera] = entry.getScale();
        out[2 * camera + 1] = static_cast<float>(entry.getRotation());
    }
}

cv::Matx<float, 7, 1> ProbabilisticDataAssociator::measurementOf(const Candidate3D& candidate) const
{
    float part[4];
    templatePart(candidate, part);
    return cv::Matx<float, 7, 1>(candidate.u, candidate.v - m_vBias, candidate.d, part[0], part[1], part[2], part[3]);
}

// Starts the track at the candidate with the smallest row, the highest in the image (the first of
// equal rows), with zero velocity.
RESULT ProbabilisticDataAssociator::initializeTrack(const ICandidates3D& candidates)
{
    const auto list = positionsOf(candidates);
    if (list.empty()) return RESULT_FAILURE;
    const Candidate3D* chosen = list[0];
    for (const Candidate3D* c : list) {
        if (c->v < chosen->v) chosen = c;
    }
    m_state = cv::Mat::zeros(kStateSize, 1, CV_32F);
    m_state.at<float>(0) = chosen->u;
    m_state.at<float>(1) = chosen->v - m_vBias;
    m_state.at<float>(2) = chosen->d;
    float part[4];
    templatePart(*chosen, part);
    for (int i = 0; i < 4; ++i) m_state.at<float>(6 + i) = part[i];

    // A null database fails the start, although m_state already holds the position just written.
    m_database = databaseOf(*chosen);
    if (m_database == nullptr) {
        PDA_REPORT("There is no template database to set");
        return RESULT_FAILURE;
    }
    m_covariance = m_initialCovariance.clone();
    m_currentTransition = m_transition.clone();
    m_framesWithoutMeasurement = 0;
    m_tracking = true;
    return RESULT_OK;
}

// Draws the gate ellipse of the column/row block of S. cv::eigen returns eigenvalues in descending
// order, so the width is the major semi-axis √(γλ₁), truncated; γ 18.5 and λ₁ 100 give 43. The
// angle is that of the first eigenvector, in degrees.
void ProbabilisticDataAssociator::writeGate(TrackerCandidate& candidate) const
{
    const cv::Mat& s = m_innovationCovariance;
    cv::Mat values, vectors;
    cv::eigen(s(cv::Rect(0, 0, 2, 2)), values, vectors);
    const float gamma = m_gateThreshold;
    auto& u = candidate.uncertainty;
    u.ellipseWidth = std::trunc(std::sqrt(gamma * values.at<float>(0)));
    u.ellipseHeight = std::trunc(std::sqrt(gamma * values.at<float>(1)));
    u.ellipseAngle = static_cast<float>(std::atan2(vectors.at<float>(0, 1), vectors.at<float>(0, 0)) * 180.0 / M_PI);
    // stateSpread takes S's diagonal at disparity, master rotation, slave rotation and master
    // scale, in that order.
    u.stateSpread[0] = std::sqrt(gamma * s.at<float>(2, 2));
    u.stateSpread[1] = std::sqrt(gamma * s.at<float>(4, 4));
    u.stateSpread[2] = std::sqrt(gamma * s.at<float>(6, 6));
    u.stateSpread[3] = std::sqrt(gamma * s.at<float>(3, 3));
}

RESULT ProbabilisticDataAssociator::predictState(const ZarunFrame& frame)
{
    // A reset must have run first.
    if (m_state.empty()) {
        PDA_REPORT("ProbabilisticDataAssociator has not been reset");
        return RESULT_FAILURE;
    }
    const auto& feedback = getCache().m_feedbackCand;
    TrackerCandidate* fb = feedback ? feedback->firstCandidate() : nullptr;
    // A feedback candidate overrides the position part of the state before prediction; velocities
    // and template values stay as they are.
    if (fb != nullptr) {
        m_state.at<float>(0) = fb->u;
        m_state.at<float>(1) = fb->v;
        m_state.at<float>(2) = fb->d;
    }
    // During a tap the "_steady" noise model (index 0) applies; otherwise the normal one does.
    m_noiseModel = (feedback && feedback->isTapInProgress()) ? 0 : 1;

    const auto& handler = getCache().m_physicalRoiHandler;
    // An ROI change rebuilds the start covariance; the current covariance stays.
    if (handler && !(handler->getRoi() == m_physicalROI)) initializeFromROI(handler->getRoi());

    // This runs only on the first call after a reset. A selected feedback candidate for this
    // frame's time stamp resumes the track; otherwise the next process starts one from scratch.
    if (m_firstFrame) {
        m_firstFrame = false;
        const ListTrackerCandidates none;
        const ListTrackerCandidates& list = feedback ? feedback->getCandidates(frame.timeStamp[0]) : none;
        if (list.size() == 0 || !list[0].selected) {
            m_needsInitialisation = true;
            m_tracking = false;
            m_covariance = m_initialCovariance.clone();
        } else {
            const TrackerCandidate fc = list[0];
            m_state = cv::Mat::zeros(kStateSize, 1, CV_32F);
            m_state.at<float>(0) = fc.u;
            m_state.at<float>(1) = fc.v;
            m_state.at<float>(2) = fc.d;
            float part[4];
            templatePart(fc, part);
            for (int i = 0; i < 4; ++i) m_state.at<float>(6 + i) = part[i];
            m_database = databaseOf(fc);
            if (m_database == nullptr) {
                PDA_REPORT("There is no template database to set");
                return RESULT_FAILURE;
            }
            // A stored 10×10 float covariance is reused; anything else falls back to a thousandth
            // of the start covariance.
            const cv::Mat& kept = fc.uncertainty.patch;
            if (kept.data != nullptr && kept.total() >= 1 && kept.rows == kStateSize && kept.cols == kStateSize &&
                kept.type() == CV_32F) {
                m_covariance = kept.clone();
            } else {
                m_covariance = m_initialCovariance / 1000.0f;
            }
            m_needsInitialisation = false;
            m_tracking = true;
        }
    }

    const cv::Mat& f = m_currentTransition;
    const cv::Mat& h = m_measurementMatrix;
    m_predictedState = f * m_state;
    m_predictedCovariance = f * m_covariance * f.t() + m_processNoise[m_noiseModel];

    Candidate3D context;
    if (feedback) feedback->getContextCandidate(context);
    // The context candidate acts as an extra measurement of position only. Its variances are
    // "context_min_var_*" divided by its confidence, so 4 at confidence 0.5 becomes 8, and weak
    // context moves the prediction little.
    if (context.confidence > 0.0f) {
        const float confidence = std::max(context.confidence, 1e-8f);
        const cv::Mat zPred = h * m_predictedState;
        cv::Mat nu = cv::Mat::zeros(zPred.rows, 1, CV_32F);
        nu.at<float>(0) = context.u - zPred.at<float>(0);
        nu.at<float>(1) = context.v - m_vBias - zPred.at<float>(1);
        nu.at<float>(2) = context.d - zPred.at<float>(2);
        for (int i = 0; i < 3; ++i) m_contextNoise.at<float>(i, i) = m_contextMinVar[i] / confidence;
        const cv::Mat s = h * m_predictedCovariance * h.t() + m_contextNoise;
        // This is the usual Kalman gain K = P̄Hᵀ S⁻¹ applied to the context innovation.
        const cv::Mat k = m_predictedCovariance * h.t() * s.inv(cv::DECOMP_LU);
        m_predictedState = m_predictedState + k * nu;
        m_predictedCovariance = (m_identity - k * h) * m_predictedCovariance;
    }

    // The gate and innovation covariance used by this frame's process come from the prediction
    // after the context step.
    m_predictedMeasurement = h * m_predictedState;
    m_innovationCovariance = h * m_predictedCovariance * h.t() + m_measurementNoise[m_noiseModel];

    // Writes the prediction, its gate and its predicted covariance back into the feedback
    // candidate.
    if (fb != nullptr) {
        fb->u = m_predictedState.at<float>(0);
        fb->v = m_predictedState.at<float>(1);
        fb->d = m_predictedState.at<float>(2);
        writeGate(*fb);
        fb->uncertainty.patch = m_predictedCovariance.clone();
    }
    return RESULT_OK;
}

RESULT ProbabilisticDataAssociator::validateMeasurement(const ICandidates3D& candidates)
{
    m_validatedInnovations.clear();
    m_associationWeights.clear();
    const float half = static_cast<float>(kMeasurementSize) / 2.0f;
    // The gate volume is γ^(7/2)·V₇·√|det S|.
    auto volumeOf = [&](const cv::Mat& s) {
        return std::pow(m_gateThreshold, half) * m_unitBallVolume * std::sqrt(std::fabs(toFloatDeterminant(s)));
    };
    m_gateVolume = volumeOf(m_innovationCovariance);
    // An infinite or NaN volume restarts the covariance from the start value and recomputes the
    // prediction and gate with the current model. A volume below FLT_EPSILON fails the frame.
    if (!(m_gateVolume < FLT_MAX)) {
        const cv::Mat& f = m_currentTransition;
        const cv::Mat& h = m_measurementMatrix;
        m_covariance = m_initialCovariance.clone();
        m_predictedCovariance = f * m_covariance * f.t() + m_processNoise[m_noiseModel];
        m_innovationCovariance = h * m_predictedCovariance * h.t() + m_measurementNoise[m_noiseModel];
        m_gateVolume = volumeOf(m_innovationCovariance);
    }
    if (m_gateVolume < FLT_EPSILON) {
        PDA_REPORT("Validation region has no volume");
        return RESULT_FAILURE;
    }
    // Fixed-size products: the gate runs once per candidate and frame.
    const cv::Matx<float, 7, 7> sInv = cv::Mat(m_innovationCovariance.inv(cv::DECOMP_LU));
    const cv::Matx<float, 7, 1> zPred = m_predictedMeasurement;
    const auto list = positionsOf(candidates);
    for (size_t i = 0; i < list.size(); ++i) {
        const cv::Matx<float, 7, 1> nu = measurementOf(*list[i]) - zPred;
        const float d2 = nu.dot(sInv * nu);
        // Accepted candidates start with weight "target_detection_probability" and keep their
        // index in the container's order, which assignOutputCandidate uses to find them again.
        if (d2 < m_gateThreshold) {
            m_validatedInnovations.push_back(nu);
            m_associationWeights.emplace_back(m_detectionProbability, static_cast<int>(i));
        }
    }
    return RESULT_OK;
}

void ProbabilisticDataAssociator::computeRowRank(const ZarunFrame& frame)
{
    if (m_validatedInnovations.empty()) return;
    // A row outside the frame (a positive bias near the top, a candidate
    // past the bottom) counts as the nearest row of the frame.
    auto rowOf = [&](const Innovation& nu) {
        int row = static_cast<int>(nu(1) + m_predictedMeasurement.at<float>(1));
        if (frame.rows > 0) row = std::clamp(row, 0, frame.rows - 1);
        return row;
    };
    std::vector<int> marked;
    for (const Innovation& nu : m_validatedInnovations) marked.push_back(rowOf(nu));
    std::sort(marked.begin(), marked.end());
    marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    // e^(-4k) with k the marked rows above: the highest candidate keeps its
    // weight. Formed as a ratio of e^(4 x rows below) it overflows from 24
    // marked rows on.
    for (size_t i = 0; i < m_validatedInnovations.size(); ++i) {
        const int row = rowOf(m_validatedInnovations[i]);
        // This counts the distinct marked rows above this one. Rows 100, 100 and 150 give k values
        // of 0, 0 and 1, so the third weight is multiplied by e⁻⁴ ≈ 0.018.
        const auto above = std::lower_bound(marked.begin(), marked.end(), row) - marked.begin();
        m_associationWeights[i].first *= std::exp(-4.0f * static_cast<float>(above));
    }
}

RESULT ProbabilisticDataAssociator::associateData(const std::vector<Innovation>& innovations, const ZarunFrame& frame)
{
    // The row-rank factors multiply the detection probability before the Gaussian term is applied.
    if (m_useRowRank) computeRowRank(frame);
    const cv::Mat& s = m_innovationCovariance;
    const cv::Matx<float, 7, 7> sInv = cv::Mat(s.inv(cv::DECOMP_LU));
    // This is the normaliser of a 7-dimensional Gaussian, √((2π)⁷|S|).
    const float norm =
        std::sqrt(std::pow(kTwoPi, static_cast<float>(kMeasurementSize)) * std::fabs(toFloatDeterminant(s)));
    const float m = static_cast<float>(innovations.size());
    float sum = 0.0f;
    for (size_t i = 0; i < innovations.size(); ++i) {
        const Innovation& nu = innovations[i];
        const float d2 = nu.dot(sInv * nu);
        float& w = m_associationWeights[i].first;
        w = w * std::exp(-0.5f * d2) / norm;
        // The parametric branch uses the clutter density "lambda"; otherwise the density is
        // estimated as m gated candidates per gate volume.
        if (m_useParametricPDA) {
            w /= m_lambda;
        } else {
            w /= m / m_gateVolume;
        }
        sum += w;
    }
    // This is the weight of "no candidate is the target", 1 − P_G·P_D; for example, 1 − 0.99·0.9 =
    // 0.109. With no gated candidate it is the only weight and normalises to 1.
    const float none = 1.0f - m_gateProbability * m_detectionProbability;
    // It is appended last, so indices 0..m−1 still match m_validatedInnovations.
    m_associationWeights.emplace_back(none, -1);
    sum += none;
    if (sum == 0.0f) {
        PDA_REPORT("Error in computing likelihoods");
        return RESULT_FAILURE;
    }
    for (auto& weight : m_associationWeights) weight.first /= sum;
    return RESULT_OK;
}

// The combined innovation Σβᵢνᵢ moves the state. The covariance mixes the prediction (weight β₀),
// the ordinary Kalman update (weight 1 − β₀) and a spread term for the disagreement among the
// gated candidates.
RESULT ProbabilisticDataAssociator::updateState()
{
    const cv::Mat& h = m_measurementMatrix;
    const cv::Mat& s = m_innovationCovariance;
    const cv::Mat k = m_predictedCovariance * h.t() * s.inv(cv::DECOMP_LU);
    Innovation sum = Innovation::zeros();
    cv::Matx<float, 7, 7> weightedSpread = cv::Matx<float, 7, 7>::zeros();
    // β₀ stays 1 if no −1 entry exists, which leaves the covariance at the prediction.
    float beta0 = 1.0f;
    for (size_t i = 0; i < m_validatedInnovations.size(); ++i) {
        const float beta = m_associationWeights[i].first;
        const Innovation& v = m_validatedInnovations[i];
        sum += beta * v;
        weightedSpread += beta * (v * v.t());
    }
    for (const auto& weight : m_associationWeights) {
        if (weight.second == -1) beta0 = weight.first;
    }
    // The spread is Σβᵢνᵢνᵢᵀ − ννᵀ, formed after both sums are complete.
    weightedSpread -= sum * sum.t();
    // Copies out of the fixed-size locals so that the members own their data.
    const cv::Mat nu(sum, true);
    const cv::Mat spread(weightedSpread, true);
    m_combinedInnovation = nu;
    m_state = m_predictedState + k * nu;
    const cv::Mat& p = m_predictedCovariance;
    m_covariance = beta0 * p + (1.0f - beta0) * (p - k * s * k.t()) + k * spread * k.t();
    return RESULT_OK;
}

void ProbabilisticDataAssociator::reproject(TrackerCandidate& candidate) const
{
    const auto& handler = getCache().m_physicalRoiHandler;
    if (!handler) return;
    // In the window state the 2-D position is in ROI coordinates, so the ROI variant of the
    // reprojection is used.
    if (handler->getState() == ROI_HANDLER_WINDOW) {
        handler->reproject2DInROIto3D(candidate);
    } else {
        handler->reproject2Dto3D(candidate);
    }
}

bool ProbabilisticDataAssociator::denseDisparity(const TrackerCandidate& candidate, float& disparity) const
{
    const auto* templ = dynamic_cast<const linemod::Template*>(
        &m_database->getEntry(candidate.templateRef[0].getIndex()));
    // Only template-matching entries give a dense disparity; other entries leave the disparity to
    // the fallbacks.
    if (templ == nullptr) return false;
    return meanDenseDisparity(getCache(), *templ, candidate.u, candidate.v, m_bboxShrinkRatio, disparity);
}

RESULT ProbabilisticDataAssociator::assignOutputCandidate(ITrackerCandidates** output)
{
    if (output == nullptr || *output == nullptr) {
        PDA_REPORT("ItrackerCandidates has not been initialized");
        return RESULT_FAILURE;
    }
    ITrackerCandidates& out = **output;
    out.clear();
    TrackerCandidate tc;
    tc.u = m_state.at<float>(0);
    tc.v = m_state.at<float>(1);
    tc.d = m_state.at<float>(2);
    reproject(tc);

    const float masterScale = m_state.at<float>(6), masterAngle = m_state.at<float>(7);
    const float slaveScale = m_state.at<float>(8), slaveAngle = m_state.at<float>(9);
    // A state whose template values fall outside these ranges yields no tracked candidate; only
    // the gated candidates follow.
    const bool plausible = masterScale >= 0.0f && masterScale < 2.0f && slaveScale >= 0.0f && slaveScale <= 2.0f &&
                           masterAngle >= -90.0f && masterAngle <= 90.0f && slaveAngle >= -90.0f &&
                           slaveAngle <= 90.0f;
    if (plausible) {
        if (m_database == nullptr) {
            PDA_REPORT("No database is set");
            return RESULT_FAILURE;
        }
        // The pose is looked up by (angle, scale): a one-value lookup would
        // take the angle for an index.
        try {
            tc.templateRef[0] =
                m_database->getReference(static_cast<int32_t>(std::nearbyint(masterAngle)), masterScale);
            tc.templateRef[1] =
                m_database->getReference(static_cast<int32_t>(std::nearbyint(slaveAngle)), slaveScale);
        } catch (const std::exception& e) {
            PDA_REPORT(std::string("Template of the track not found: ") + e.what());
            return RESULT_FAILURE;
        }

        if (m_denseStereoDisparityCorrection) {
            const float before = tc.d;
            float dm = 0.0f;
            // The order of preference is the dense measurement within the disparity band, then the
            // last stored disparity if it is within the band, then the filter's value. The 3-D
            // position is recomputed only if the disparity changed.
            if (denseDisparity(tc, dm) && m_minDisparity <= dm && dm <= m_maxDisparity) {
                tc.d = dm;
            } else if (m_minDisparity <= m_lastDisparity && m_lastDisparity <= m_maxDisparity) {
                tc.d = m_lastDisparity;
            }
            if (tc.d != before) reproject(tc);
            // The value is stored even when it lies outside the band; it then serves as no
            // fallback on the next frame.
            m_lastDisparity = tc.d;
        }

        // The first "num_frames_to_start_track" outputs after a reset stay unselected and carry no
        // gate. With a value of 3, the fourth output is the first selected one.
        if (m_startCounter < m_numFramesToStartTrack) {
            ++m_startCounter;
        } else {
            tc.selected = m_tracking;
            if (tc.selected) {
                writeGate(tc);
                tc.uncertainty.patch = m_covariance.clone();
            }
        }
        out.add(tc);
        // The feedback candidate receives the output, and predictState reads its position on the
        // next frame.
        if (const auto& feedback = getCache().m_feedbackCand) feedback->setTrackedCandidate(tc);
    }

    // Sorting is by ascending weight, so the least likely gated candidate comes first. The −1
    // entry and indices past the list are skipped, and on the start path the weights are empty.
    std::vector<std::pair<float, int>> order = m_associationWeights;
    std::sort(order.begin(), order.end());
    const auto list = m_candidates ? positionsOf(*m_candidates) : std::vector<const Candidate3D*>{};
    for (const auto& [weight, index] : order) {
        if (index >= 0 && static_cast<size_t>(index) < list.size()) out.add(TrackerCandidate(*list[index]));
    }
    return RESULT_OK;
}

RESULT ProbabilisticDataAssociator::process(const ZarunFrame& frame, const ICandidates3D& candidates,
                                            ITrackerCandidates** output, ParameterSet* /*intermediates*/)
{
    if (output == nullptr) {
        PDA_REPORT("ItrackerCandidates has not been initialized");
        return RESULT_FAILURE;
    }
    if (m_state.empty()) {
        PDA_REPORT("ProbabilisticDataAssociator has not been reset");
        return RESULT_FAILURE;
    }
    // Kept for assignOutputCandidate and visualize, so the candidates must stay alive until this
    // frame's visualize has run.
    m_candidates = &candidates;
    m_associationWeights.clear();
    if (*output == nullptr) {
        // Handed to the caller, who frees it.
        *output = new ListTrackerCandidates();
    } else {
        (*output)->clear();
    }
    const auto list = positionsOf(candidates);
    // The database follows the first candidate of each frame; initializeTrack replaces it with the
    // chosen candidate's.
    if (!list.empty()) m_database = databaseOf(*list[0]);

    // A failed start returns success with an empty list, so the next frame tries again.
    if (m_needsInitialisation) {
        if (initializeTrack(candidates) != RESULT_OK) {
            (*output)->clear();
            return RESULT_OK;
        }
        m_needsInitialisation = false;
        // The start frame outputs the new state without gating or association.
        return assignOutputCandidate(output);
    }

    if (validateMeasurement(candidates) != RESULT_OK) return RESULT_FAILURE;
    // Any gated candidate keeps the full transition and clears the miss count.
    if (!m_validatedInnovations.empty()) {
        m_needsInitialisation = false;
        m_tracking = true;
        m_currentTransition = m_transition.clone();
        m_framesWithoutMeasurement = 0;
    } else {
        m_currentTransition = m_dampedTransition.clone();
        ++m_framesWithoutMeasurement;
        // With "num_frames_to_retrieve_track" set to 2, the third consecutive frame without a
        // gated candidate drops the track and asks for a new start.
        if (m_framesWithoutMeasurement > m_numFramesToRetrieveTrack) {
            m_needsInitialisation = true;
            m_tracking = false;
            (*output)->clear();
            return RESULT_OK;
        }
    }
    if (associateData(m_validatedInnovations, frame) != RESULT_OK) return RESULT_FAILURE;
    if (updateState() != RESULT_OK) return RESULT_FAILURE;
    if (assignOutputCandidate(output) != RESULT_OK) {
        (*output)->clear();
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

// Draws into a copy of the master image and shows the result in a window.
RESULT ProbabilisticDataAssociator::visualize(const ZarunFrame& frame, ParameterSet& /*params*/)
{
    cv::Mat master;
    frame.getImage(master, 0);
    if (master.empty()) return RESULT_OK;
    cv::Mat view = master.clone();

    const auto& handler = getCache().m_physicalRoiHandler;
    const bool window = handler && handler->getState() == ROI_HANDLER_WINDOW;
    // Maps ROI-window coordinates back to the full image; scale 0.5, offset 100 and column 40 give
    // 180.
    auto toFull = [&](float u, float v) {
        if (!window) return cv::Point(cvRound(u), cvRound(v));
        const float scale = handler->getScale();
        const cv::Rect rect = handler->getRoiRects()[0];
        return cv::Point(cvRound(u / scale + static_cast<float>(rect.x)),
                         cvRound(v / scale + static_cast<float>(rect.y)));
    };
    if (m_candidates != nullptr) {
        for (const Candidate3D* c : positionsOf(*m_candidates)) {
            // Raw candidates are drawn at their own coordinates, without mapping.
            cv::circle(view, cv::Point(cvRound(c->u), cvRound(c->v)), 2, cv::Scalar(255, 255, 0), 2);
        }
    }
    if (!m_needsInitialisation && !m_state.empty() && !m_innovationCovariance.empty()) {
        const cv::Point position = toFull(m_state.at<float>(0), m_state.at<float>(1));
        cv::circle(view, position, 3, cv::Scalar(0, 255, 0), 2);
        for (const Innovation& nu : m_validatedInnovations) {
            const cv::Point z = toFull(nu(0) + m_predictedMeasurement.at<float>(0),
                                       nu(1) + m_predictedMeasurement.at<float>(1));
            cv::circle(view, z, 2, cv::Scalar(0, 0, 255), 2);
        }
        auto ellipseOf = [&](const cv::Mat& cov, const cv::Point& centre, const cv::Scalar& colour, int thickness) {
            cv::Mat values, vectors;
            cv::eigen(cov(cv::Rect(0, 0, 2, 2)), values, vectors);
            const float a = std::sqrt(std::max(0.0f, m_gateThreshold * values.at<float>(0)));
            const float b = std::sqrt(std::max(0.0f, m_gateThreshold * values.at<float>(1)));
            const double angle = std::atan2(vectors.at<float>(0, 1), vectors.at<float>(0, 0)) * 180.0 / M_PI;
            cv::ellipse(view, centre, cv::Size(cvRound(a), cvRound(b)), angle, 0, 360, colour, thickness);
        };
        ellipseOf(m_innovationCovariance, position, cv::Scalar(0, 0, 255), 1);
        // The velocity line ends at the position ten frames ahead.
        const cv::Point moved = toFull(m_state.at<float>(0) + 10.0f * m_state.at<float>(3),
                                       m_state.at<float>(1) + 10.0f * m_state.at<float>(4));
        cv::line(view, position, moved, cv::Scalar(255, 0, 0), 1);
        // This is drawn only after an update has produced a combined innovation of measurement
        // size.
        if (m_combinedInnovation.rows == m_predictedMeasurement.rows) {
            const cv::Mat z = m_predictedMeasurement + m_combinedInnovation;
            const cv::Point centre = toFull(z.at<float>(0), z.at<float>(1));
            ellipseOf(m_measurementNoise[m_noiseModel], centre, cv::Scalar(255, 0, 255), 1);
            cv::circle(view, centre, 5, cv::Scalar(255, 0, 255), cv::FILLED);
        }
        Candidate3D context;
        if (const auto& feedback = getCache().m_feedbackCand) feedback->getContextCandidate(context);
        if (context.confidence > 0.0f) {
            const cv::Point centre = toFull(context.u, context.v - m_vBias);
            ellipseOf(m_contextNoise, centre, cv::Scalar(0, 255, 255), 1);
            cv::circle(view, centre, 4, cv::Scalar(0, 255, 255), cv::FILLED);
        }
    }
    cv::imshow("Modular Prioritizer Track-candidates", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
