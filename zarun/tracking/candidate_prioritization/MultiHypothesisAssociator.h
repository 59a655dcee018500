#pragma once
// Track hypotheses that win and die inside a gate. Each frame every
// hypothesis, best first, takes one of the frame's 3-D candidates inside its
// gate ("closest" or "highPosterior"): a taken candidate moves the hypothesis
// there and raises its posterior by "update_rate" toward the candidate's
// confidence; a hypothesis that takes none decays by "decay_rate" and dies
// after more than "num_frames_to_die" missed frames in a row. Candidates left
// over open new hypotheses. A hypothesis at the top of the ranking for more
// than "num_frames_to_win" frames in a row becomes the output track (it
// carries the selection flag; at most one does), and its last measurement
// leaves as the single tracker candidate (status NOT_TRACKING), also in
// frames it missed when "output_during_extrapolation" is set.
//
// MultiHypothesisAssociator gates in the master image (an ellipse of
// half-axes "track_dist_max_x" by "track_dist_max_y" pixels);
// MultiHypothesisAssociator3d in space (an ellipsoid of half-axes sqrt(3)
// times "track_dist_max_x", "_y" and "_z").
//
// Output lists follow the family's rule (CandidatePrioritization.h).
// Threads: the pipeline's thread only; no lock.

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::zarun {

class MultiHypothesisAssociator : public CandidatePrioritization {
public:
    MultiHypothesisAssociator(PIPELINE_STATE state, const ZarunCache& cache);
    ~MultiHypothesisAssociator() override;

    // All eight keys are tested first (the first missing one: "Parameter
    // <key> not found!", -2); a mistyped value also gives -2.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Empties the hypotheses: the next frame starts afresh.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // The input must be a ListCandidates3D ("Not able to parst input as a
    // list", -1, hypotheses untouched).
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates) override;
    // The window "Multi-track" (only the frame's size is used).
    RESULT visualize(const data_abstraction::ZarunFrame& frame, data_abstraction::ParameterSet& params) override;

    // The normalised gate distance of a candidate from a hypothesis; inside
    // the gate below 1.0.
    virtual float computeDistance(const data_abstraction::TrackerCandidate& hypothesis,
                                  const data_abstraction::Candidate3D& candidate) const;
    // Draws the hypothesis's gate into `image`.
    virtual RESULT drawGate(cv::Mat& image, const data_abstraction::TrackerCandidate& hypothesis,
                            const cv::Scalar& colour) const;

    // The hypotheses, best first (posterior, win and missed counters, flag).
    const std::vector<data_abstraction::TrackerCandidate>& hypotheses() const { return m_hypotheses; }

protected:
    uint32_t m_numFramesToWin = 0;
    uint32_t m_numFramesToDie = 0;
    float m_updateRate = 0.0f;
    float m_decayRate = 0.0f;
    bool m_outputDuringExtrapolation = false;
    std::string m_associationMethod;
    std::vector<data_abstraction::TrackerCandidate> m_hypotheses;
    float m_xGate = 0.0f;
    float m_yGate = 0.0f;
};

class MultiHypothesisAssociator3d : public MultiHypothesisAssociator {
public:
    MultiHypothesisAssociator3d(PIPELINE_STATE state, const ZarunCache& cache);
    ~MultiHypothesisAssociator3d() override;

    // The base keys, then "track_dist_max_z" and "calibration_data" (-2 when
    // missing); -1 without a report when the calibration has no master
    // projection.
    RESULT init(data_abstraction::ParameterSet& params) override;
    float computeDistance(const data_abstraction::TrackerCandidate& hypothesis,
                          const data_abstraction::Candidate3D& candidate) const override;
    RESULT drawGate(cv::Mat& image, const data_abstraction::TrackerCandidate& hypothesis,
                    const cv::Scalar& colour) const override;

private:
    float m_zGate = 0.0f;
    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibration;
};

} // namespace halvern_sdk::zarun
