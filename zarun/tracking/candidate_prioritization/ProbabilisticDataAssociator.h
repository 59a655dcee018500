#pragma once
// Follows one fingertip with a Kalman filter in the master image: column,
// row (less "v_bias") and disparity with their velocities, plus the scale and
// angle of the matched template in each camera. Before the frame's detection
// predictState() predicts the track, folds in the context support's hand
// position and writes the predicted gate into the feedback module's first
// candidate; process() then gates the 3-D candidates (chi-squared), weighs
// them by probabilistic data association, updates the track and emits the
// tracked fingertip followed by the gated candidates.
//
// Output lists: process() fills the caller's list (made through a null slot
// it is the caller's, who frees it); the module never makes a list of its own
// its output, so it exports no "PRI" line.
//
// Threads: the pipeline's thread only (predictState and process of one frame
// one after the other). The feedback module is read and written without a
// lock; the frame cache's image is fetched under the cache's own mutex.

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::zarun {

class ProbabilisticDataAssociator : public CandidatePrioritization {
public:
    ProbabilisticDataAssociator(PIPELINE_STATE state, const ZarunCache& cache);
    ~ProbabilisticDataAssociator() override;

    // Reads the keys and builds the model: -2 for a missing or mistyped key,
    // -1 ("Invalid parameter set") for values that give no usable model.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates) override;
    RESULT visualize(const data_abstraction::ZarunFrame& frame, data_abstraction::ParameterSet& params) override;

    // Once per tracking frame before detection (after dense stereo and the
    // context support). -1 when a track to continue has no template database.
    RESULT predictState(const data_abstraction::ZarunFrame& frame);

    // The per-frame steps, in the order process() runs them.
    RESULT initializeTrack(const data_abstraction::ICandidates3D& candidates);
    RESULT validateMeasurement(const data_abstraction::ICandidates3D& candidates);
    using Innovation = cv::Matx<float, 7, 1>;
    RESULT associateData(const std::vector<Innovation>& innovations, const data_abstraction::ZarunFrame& frame);
    void computeRowRank(const data_abstraction::ZarunFrame& frame);
    RESULT updateState();
    RESULT assignOutputCandidate(data_abstraction::ITrackerCandidates** output);
    void initializeFromROI(const data_abstraction::PhysicalROI& roi);

    // Read access for checks and the debug view.
    float gateThreshold() const { return m_gateThreshold; }
    float unitBallVolume() const { return m_unitBallVolume; }
    float gateVolume() const { return m_gateVolume; }
    const cv::Mat& state() const { return m_state; }
    const cv::Mat& covariance() const { return m_covariance; }
    const cv::Mat& predictedState() const { return m_predictedState; }
    const cv::Mat& predictedCovariance() const { return m_predictedCovariance; }
    const cv::Mat& predictedMeasurement() const { return m_predictedMeasurement; }
    const cv::Mat& innovationCovariance() const { return m_innovationCovariance; }
    const cv::Mat& initialCovariance() const { return m_initialCovariance; }
    const cv::Mat& transition() const { return m_transition; }
    const cv::Mat& measurementMatrix() const { return m_measurementMatrix; }
    const cv::Mat& processNoise(int model) const { return m_processNoise[model]; }
    const cv::Mat& measurementNoise(int model) const { return m_measurementNoise[model]; }
    const std::vector<std::pair<float, int>>& associationWeights() const { return m_associationWeights; }
    bool needsInitialisation() const { return m_needsInitialisation; }
    bool isTracking() const { return m_tracking; }
    int noiseModel() const { return m_noiseModel; }

private:
    // The measurement a candidate gives: (u, v - v_bias, d, template part).
    cv::Matx<float, 7, 1> measurementOf(const data_abstraction::Candidate3D& candidate) const;
    // Master scale, master angle, slave scale, slave angle of a candidate's
    // templates.
    void templatePart(const data_abstraction::Candidate3D& candidate, float out[4]) const;
    // Gate ellipse and half-widths of S into the per-track values.
    void writeGate(data_abstraction::TrackerCandidate& candidate) const;
    void reproject(data_abstraction::TrackerCandidate& candidate) const;
    // The mean valid dense disparity under the candidate's shrunk template
    // box, in pixels; false when there is none.
    bool denseDisparity(const data_abstraction::TrackerCandidate& candidate, float& disparity) const;

    const data_abstraction::ICandidates3D* m_candidates = nullptr;
    bool m_useRowRank = false;
    bool m_useParametricPDA = false;
    float m_dt = 1.0f;
    bool m_denseStereoDisparityCorrection = false;
    float m_lastDisparity = data_abstraction::UNSET_COORDINATE;
    int m_startCounter = 0;
    int m_numFramesToStartTrack = 0;
    int m_numFramesToRetrieveTrack = 0;
    data_abstraction::PhysicalROI m_physicalROI;
    float m_lambda = 0.0f;
    float m_vBias = 0.0f;
    float m_detectionProbability = 0.0f;
    float m_gateProbability = 0.0f;
    float m_gateThreshold = 0.0f;
    float m_unitBallVolume = 0.0f;
    cv::Mat m_currentTransition;
    cv::Mat m_transition;
    cv::Mat m_dampedTransition;
    cv::Mat m_noiseGain;
    cv::Mat m_processNoise[2];
    cv::Mat m_measurementNoise[2];
    cv::Mat m_contextNoise;
    cv::Mat m_measurementMatrix;
    cv::Mat m_state;
    cv::Mat m_predictedState;
    cv::Mat m_combinedInnovation;
    cv::Mat m_predictedMeasurement;
    cv::Mat m_initialCovariance;
    cv::Mat m_covariance;
    cv::Mat m_predictedCovariance;
    cv::Mat m_innovationCovariance;
    float m_gateVolume = 0.0f;
    std::vector<Innovation> m_validatedInnovations;
    std::vector<std::pair<float, int>> m_associationWeights;
    const data_abstraction::Database* m_database = nullptr; // not owned
    bool m_needsInitialisation = true;
    bool m_firstFrame = true;
    int m_framesWithoutMeasurement = 0;
    std::vector<int> m_blobDistanceRange{0, 0};
    float m_bboxShrinkRatio = 1.0f;
    float m_minDisparity = 0.0f;
    float m_maxDisparity = 0.0f;
    bool m_tracking = false;
    float m_contextMinVar[3] = {0.0f, 0.0f, 0.0f};
    cv::Mat m_identity;
    int m_noiseModel = 1;
};

} // namespace halvern_sdk::zarun
