#pragma once
// A prioritiser that keeps several tracks across frames and splits each
// frame into three exchangeable steps, each chosen by type string:
// confidences of every track against every candidate, the association of
// candidates to tracks (with the tracks' ageing, death and birth), and the
// hysteresis selection of the one reported track. The output is the
// reported track followed by up to "max_additional_output_tracks" further
// unreported tracks; nothing when no track is reported. The reported track's
// depth can be corrected from dense stereo's disparity image.
//
// The steps' sections sit under "additional_module_1" (confidences), "_2"
// (association) and "_3" (selection). Module 1 sees its own keys first,
// then module 2's, then the prioritiser's; modules 2 and 3 see their own,
// then the prioritiser's. So a key both of the first two steps read (such
// as "num_frames_to_die") can be given once in module 2.
//
// Reads the master camera's template matcher from the frame's intermediate
// results ("master_template_matcher") on the first frame after each reset.
//
// Output lists follow the family's rule (CandidatePrioritization.h).
// Threads: the pipeline's thread only.

#include <array>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/CommonData.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackAssociation.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackCandidateConfidences.h"
#include "zarun/tracking/candidate_prioritization/multitrackmodularprioritizer/TrackSelection.h"

namespace halvern_sdk::zarun {

class MultiTrackModularPrioritizer : public CandidatePrioritization {
public:
    MultiTrackModularPrioritizer(PIPELINE_STATE state, const ZarunCache& cache);
    ~MultiTrackModularPrioritizer() override;

    // Builds and initialises the three steps; "calibration_data" from the
    // prioritiser's set, "max_additional_output_tracks" from module 3's
    // merged set, "correct_using_dense_stereo", "bbox_shrink_ratio",
    // "min_blob_distance" and "max_blob_distance" from module 1's.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Forgets every track and resets the steps; the correction's disparity
    // range comes from the blob distances.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates) override;
    RESULT visualize(const data_abstraction::ZarunFrame& frame, data_abstraction::ParameterSet& params) override;

    // Read access for checks.
    const data_abstraction::ListTrackerCandidates& tracks() const { return m_tracks; }
    const data_abstraction::CommonData& common() const { return m_common; }
    const cv::Mat& posterior() const { return m_posterior; }
    const cv::Mat& score() const { return m_score; }
    TrackCandidateConfidences* confidences() const { return m_confidences.get(); }
    float minDisparity() const { return m_minDisparity; }
    float maxDisparity() const { return m_maxDisparity; }
    float lastDisparity() const { return m_lastDisparity; }
    uint64_t maxAdditionalOutputTracks() const { return m_maxAdditionalOutputTracks; }

private:
    // The depth of the first output candidate from the dense disparity under
    // its template; the last corrected disparity when there is none.
    void correctDepth(data_abstraction::TrackerCandidate& candidate);

    std::shared_ptr<TrackCandidateConfidences> m_confidences;
    std::shared_ptr<TrackAssociation> m_association;
    std::shared_ptr<TrackSelection> m_selection;
    uint64_t m_maxAdditionalOutputTracks = 0;
    bool m_correctUsingDenseStereo = false;
    float m_bboxShrinkRatio = 1.0f;
    std::array<float, 2> m_blobDistanceRange{0.0f, 0.0f};
    // Empty (min above max) until the first reset: no correction before.
    float m_minDisparity = 1.0f;
    float m_maxDisparity = 0.0f;
    float m_lastDisparity = data_abstraction::UNSET_COORDINATE;
    data_abstraction::ListTrackerCandidates m_tracks;
    data_abstraction::ListCandidates3D m_candidates;
    cv::Mat m_posterior;
    cv::Mat m_score;
    data_abstraction::TrackerCandidate m_selected;
    data_abstraction::CommonData m_common;
};

} // namespace halvern_sdk::zarun
