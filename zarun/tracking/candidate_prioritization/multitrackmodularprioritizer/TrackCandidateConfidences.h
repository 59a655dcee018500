#pragma once
// The first step of the multi-track prioritiser: rates every frame
// candidate by the rank of its image row, sorts the tracks (the reported
// one first, then by falling confidence) and fills two tracks x candidates
// matrices: the posterior that the candidate continues the track and the
// score, 100 x the pair's normalised distance (2147483648.0f when the pair
// is not admissible).
//
//   OSTREL_BAYESIAN_POSTERIOR                   speeds in x, y, z and of the
//                                               template's angle and scale,
//                                               each in units of its sigma
//   OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER    + the appearance change of the
//                                               patch since the track's last
//                                               frame
//   OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER_OF + the image distance to where
//                                               optical flow moved the
//                                               reported track
//
// Each member extends the distance of the one above it through the virtual
// computeNormalizedDistance, which both the posterior and the score use.
//
// Threads: the pipeline's thread only; the frame cache and the descriptor
// builder lock themselves.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/stereo/sparse_stereo/PatchComparer.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/CommonData.h"

namespace halvern_sdk::zarun {

class TrackCandidateConfidences : public BaseModule {
public:
    // One of the three type strings above, or empty for any other string.
    static std::shared_ptr<TrackCandidateConfidences> create(std::string type, PIPELINE_STATE state,
                                                             const ZarunCache* cache);

    TrackCandidateConfidences(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~TrackCandidateConfidences() override;

    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // Writes both matrices (tracks x candidates, 32-bit floats), may re-rate
    // the candidates and reorder the tracks; changes no track field.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, data_abstraction::ListTrackerCandidates& tracks,
                           data_abstraction::ListCandidates3D& candidates, cv::Mat& posterior, cv::Mat& score,
                           data_abstraction::CommonData& common) = 0;
    using BaseModule::visualize;
    virtual RESULT visualize(cv::Mat& image, data_abstraction::CommonData& common);
};

class OstrelBayesianPosterior : public TrackCandidateConfidences {
public:
    OstrelBayesianPosterior(PIPELINE_STATE state, const ZarunCache& cache);
    ~OstrelBayesianPosterior() override;

    // "priorFingertipProb", "beta", "theta", "row_rank_parabola_values_at_0_05_1" (3 floats: the parabola
    // over the row rank at 0, 0.5 and 1), "sigma_XYZ_mm_s" (3 floats), "sigma_angle_deg_s", "sigma_scale_s",
    // "threshold_at_sigma"; "print_debug_output" optional. A parabola that is not monotonic over the ranks
    // only warns.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, data_abstraction::ListTrackerCandidates& tracks,
                   data_abstraction::ListCandidates3D& candidates, cv::Mat& posterior, cv::Mat& score,
                   data_abstraction::CommonData& common) override;
    // The gate of every reported or winning track around its image position.
    RESULT visualize(cv::Mat& image, data_abstraction::CommonData& common) override;

    // The pair's distance: the root of the summed squared normalised speeds,
    // or 2147483648.0f when any of them exceeds "threshold_at_sigma".
    virtual float computeNormalizedDistance(const data_abstraction::TrackerCandidate& track,
                                            const data_abstraction::Candidate3D& candidate);
    // Every candidate's confidence from its row rank; one candidate alone
    // gets "priorFingertipProb".
    RESULT computeRowRankConfidence(data_abstraction::ListCandidates3D& candidates);
    // The probability that the candidate continues the track; 0 when the
    // pair is not admissible.
    float computePosterior(const data_abstraction::TrackerCandidate& track,
                           const data_abstraction::Candidate3D& candidate);

    const std::array<float, 3>& rowRankParabola() const { return m_rowRankParabola; }

protected:
    // The posterior of a pair whose distance is `distance`.
    float posteriorAt(float distance, const data_abstraction::TrackerCandidate& track,
                      const data_abstraction::Candidate3D& candidate) const;

    data_abstraction::CommonData* m_common = nullptr;
    float m_priorFingertipProb = 0.0f;
    std::array<float, 3> m_rowRankParabola{0.0f, 0.0f, 0.0f}; // q2, q1, q0
    float m_beta = 0.0f;
    float m_theta = 0.0f;
    std::array<float, 3> m_sigmaXYZ{0.0f, 0.0f, 0.0f};
    float m_sigmaAngle = 0.0f;
    float m_sigmaScale = 0.0f;
    float m_thresholdAtSigma = 0.0f;
    bool m_printDebugOutput = false;
    int m_frameRows = 0; // the row count when the cache has no banded frame
    // The last frame's tracks, for the drawing.
    data_abstraction::ListTrackerCandidates m_tracks;
};

class OstrelBayesianPosteriorPatchComparer : public OstrelBayesianPosterior {
public:
    OstrelBayesianPosteriorPatchComparer(PIPELINE_STATE state, const ZarunCache& cache);
    ~OstrelBayesianPosteriorPatchComparer() override;

    // The keys above and "num_frames_to_die" (the ring keeps that many
    // frames and the current one), "metric" (0..5), "gradient_image_contribute" ([0, 1]),
    // "max_col_localization_error", "max_row_localization_error", "brief_descriptors_max_hamming_distance",
    // "sigma_appearance" (> 0).
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Needs "<camera>_template_matcher" and "<camera>_template_matcher_roi"
    // of both cameras in the intermediate results (else -2 before anything
    // is written); keeps the frame's blurred and gradient images in the ring.
    RESULT process(const data_abstraction::ZarunFrame& frame, data_abstraction::ListTrackerCandidates& tracks,
                   data_abstraction::ListCandidates3D& candidates, cv::Mat& posterior, cv::Mat& score,
                   data_abstraction::CommonData& common) override;
    // Adds the patch change between the track's last frame and the current
    // one, in both cameras. A track whose last frame the ring no longer
    // holds is scored by the speeds alone.
    float computeNormalizedDistance(const data_abstraction::TrackerCandidate& track,
                                    const data_abstraction::Candidate3D& candidate) override;

    size_t ringSize() const { return m_blurred.size(); }
    // The slot the next frame is written to.
    size_t slot() const { return m_slot; }
    // The blurred and gradient image of a camera in a slot.
    const cv::Mat& blurredAt(size_t slot, int camera) const { return m_blurred.at(slot)[camera]; }
    const cv::Mat& gradientAt(size_t slot, int camera) const { return m_gradients.at(slot)[camera]; }

protected:
    std::array<PatchComparer, 2> m_comparers;

private:
    RESULT fetchTemplateMatchers();
    RESULT storeFrame(const data_abstraction::ZarunFrame& frame);
    RESULT computeDescriptors(const data_abstraction::ZarunFrame& frame,
                              data_abstraction::ListCandidates3D& candidates);

    // Ring of the last frames: per slot and camera the blurred image and the
    // gradient magnitude, each a buffer of the slot's own.
    std::vector<std::array<cv::Mat, 2>> m_blurred;
    std::vector<std::array<cv::Mat, 2>> m_gradients;
    std::vector<bool> m_filled; // the slot holds a frame since the last reset
    size_t m_slot = 0;
    float m_sigmaAppearance = -32768.0f;
};

class OstrelBayesianPosteriorPatchComparerOF : public OstrelBayesianPosteriorPatchComparer {
public:
    OstrelBayesianPosteriorPatchComparerOF(PIPELINE_STATE state, const ZarunCache& cache);
    ~OstrelBayesianPosteriorPatchComparerOF() override;

    // The keys above and "of_sigma_distance_from_winner" (DOUBLE), "of_distance_from_winner_th",
    // "of_error_th".
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Moves the winner position along the reported track's optical flow
    // first (the first update after a reset is skipped).
    RESULT process(const data_abstraction::ZarunFrame& frame, data_abstraction::ListTrackerCandidates& tracks,
                   data_abstraction::ListCandidates3D& candidates, cv::Mat& posterior, cv::Mat& score,
                   data_abstraction::CommonData& common) override;
    // Adds the image distance to the winner position; beyond
    // "of_distance_from_winner_th" the pair costs that threshold plus the
    // squared distance above.
    float computeNormalizedDistance(const data_abstraction::TrackerCandidate& track,
                                    const data_abstraction::Candidate3D& candidate) override;

    cv::Point2f winnerPosition() const { return m_winnerPosition; }

private:
    double m_sigmaDistanceFromWinner = 0.0;
    float m_distanceFromWinnerTh = 0.0f;
    cv::Point2f m_winnerPosition{0.0f, 0.0f};
    float m_errorTh = 0.0f;
    bool m_skipWinnerUpdate = true;
};

} // namespace halvern_sdk::zarun
