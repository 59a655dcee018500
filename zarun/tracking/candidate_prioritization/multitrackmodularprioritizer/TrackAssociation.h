#pragma once
// The second step of the multi-track prioritiser: hands each candidate to at
// most one track from the confidence step's two matrices (row = track in
// list order, column = candidate), ages the tracks that got none (missed
// count up, confidence decayed, optionally moved along their optical flow),
// drops those that missed "num_frames_to_die" frames and starts a track from
// every candidate left over.
//
//   SortedTrackPosterior       greedy by falling posterior: the best pair
//                              overall first (type 0) or track by track in
//                              list order (type 1)
//   MinDistanceTrackPosterior  the assignment of least summed score
//
// A pair is never assigned with posterior 0 (sorted) or with the score
// 2147483648.0f, "not admissible" (minimum distance).
//
// Threads: the pipeline's thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/CommonData.h"

namespace halvern_sdk::zarun {

class TrackAssociation : public BaseModule {
public:
    // "SORTED_TRACK_POSTERIOR", "MIN_DISTANCE_TRACK_POSTERIOR", or empty for
    // any other string.
    static std::shared_ptr<TrackAssociation> create(std::string type, PIPELINE_STATE state,
                                                    const ZarunCache* cache);

    TrackAssociation(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~TrackAssociation() override;

    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // Empties the pairs the drawing shows.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    virtual RESULT process(data_abstraction::ListTrackerCandidates& tracks,
                           data_abstraction::ListCandidates3D& candidates, cv::Mat& posterior, cv::Mat& score,
                           data_abstraction::CommonData& common, const data_abstraction::ZarunFrame& frame) = 0;
    using BaseModule::visualize;
    // The frame's associations, new tracks and tracks without candidate
    // ("zombies"), with their counts in 70 rows added below the image.
    virtual RESULT visualize(cv::Mat& image, data_abstraction::CommonData& common);

    // (state before, state after) of every track touched by the last frame:
    // before unset for a new track, after unset for a dropped one.
    const std::vector<std::pair<data_abstraction::TrackerCandidate, data_abstraction::TrackerCandidate>>& pairs() const
    {
        return m_pairs;
    }

protected:
    // Candidate `col` goes to track `row`: the track takes its values, the
    // confidence `confidence` and a missed count of 0.
    static void assign(data_abstraction::TrackerCandidate& track, const data_abstraction::Candidate3D& candidate,
                       float confidence);
    // The end of every member's frame: decays the unassigned tracks (done
    // by the caller when `decayed`), drops the dead ones and starts a track
    // from every unassigned candidate, recording the pairs.
    void finish(data_abstraction::ListTrackerCandidates& tracks, const std::vector<data_abstraction::Candidate3D>& list,
                const std::vector<bool>& trackAssigned, const std::vector<bool>& candidateAssigned,
                std::vector<data_abstraction::TrackerCandidate> before, bool decayed);

    float m_decayRate = 0.0f;
    uint32_t m_numFramesToDie = 0;
    std::vector<std::pair<data_abstraction::TrackerCandidate, data_abstraction::TrackerCandidate>> m_pairs;
};

class SortedTrackPosterior : public TrackAssociation {
public:
    SortedTrackPosterior(PIPELINE_STATE state, const ZarunCache& cache);
    ~SortedTrackPosterior() override;

    // "decay_rate", "num_frames_to_die", "tracks_association_type" ("MAX_POSTERIOR_AFTER_ASSOCIATION" 0,
    // "MAX_POSTERIOR_BEFORE_ASSOCIATION" 1), "calibration_data", "of_error_th", "of_extrapolation",
    // "of_max_num_cands_extrap". A calibration without its reprojection matrix gives -1.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT process(data_abstraction::ListTrackerCandidates& tracks, data_abstraction::ListCandidates3D& candidates,
                   cv::Mat& posterior, cv::Mat& score, data_abstraction::CommonData& common,
                   const data_abstraction::ZarunFrame& frame) override;

private:
    // Moves a track without candidate along its optical flow.
    RESULT extrapolate(data_abstraction::TrackerCandidate& track, const data_abstraction::ZarunFrame& frame,
                       int& extrapolations) const;

    int m_associationType = 0;
    cv::Mat m_calibrationMatrix;
    float m_ofErrorTh = 0.0f;
    bool m_ofExtrapolation = false;
    int m_ofMaxNumCandsExtrap = 0;
};

class MinDistanceTrackPosterior : public TrackAssociation {
public:
    MinDistanceTrackPosterior(PIPELINE_STATE state, const ZarunCache& cache);
    ~MinDistanceTrackPosterior() override;

    // "decay_rate" and "num_frames_to_die".
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT process(data_abstraction::ListTrackerCandidates& tracks, data_abstraction::ListCandidates3D& candidates,
                   cv::Mat& posterior, cv::Mat& score, data_abstraction::CommonData& common,
                   const data_abstraction::ZarunFrame& frame) override;

    // The column of each row of the least-cost assignment of `score`
    // (32-bit floats; rows and columns padded to a square, a column at or
    // past score.cols means none). Scores at or above 2147483648.0f, and
    // those that are not numbers, cost as much as padding.
    static std::vector<long> solve(const cv::Mat& score);
};

} // namespace halvern_sdk::zarun
