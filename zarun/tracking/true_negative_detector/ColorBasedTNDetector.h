#pragma once
// Ends a track whose selected candidate is not on skin: per frame it keeps a
// colour response map of the master image inside the template matcher's
// search window (the shared colour model's skin response, optionally updated
// online from the tracked finger's internal feature points, dilated by a
// square of "color_dilation_kernel_size"; or the segmentation's skin image
// when that is published), and the first selected prioritised candidate casts
// one vote. The vote is negative when, of the candidate's master template's
// "SkinColor" features placed at the candidate (as getInternalFeaturesCoordinates
// places features) inside the search window, the share on a non-zero
// response is below "color_threshold" (0 to 1); a candidate without a
// template or without such features inside the window votes positive. When
// more than "color_check_negative_count_to_shutdown" of the votes at most
// "color_check_timewindow_ms" old are negative, COLOR_NEGATIVE is raised.
//
// It is a part of HogTimeoutJumpyAndColorBasedGTSDetector and has no type
// string of its own. Intermediate results read: "master_linemode_detector",
// "master_template_matcher_roi", "master_skinClassifier". Threads and
// events: see TrueNegativeDetector.h.

#include <cstdint>
#include <deque>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "zarun/tracking/TrueNegativeDetector.h"

namespace halvern_sdk::zarun {

namespace linemod {
class LineMod;
class Template;
} // namespace linemod

class ColorBasedTNDetector : public virtual TrueNegativeDetector {
public:
    ColorBasedTNDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~ColorBasedTNDetector() override;

    // "color_dilation_kernel_size" (UINT), "color_threshold" (FLOAT),
    // "color_online_update" (BOOL), "color_check_timewindow_ms" and
    // "color_check_negative_count_to_shutdown" (INT), all required (the
    // first missing: "Parameter <key> not found!", -2). Votes and maps stay.
    RESULT initImpl(const data_abstraction::ParameterSet& params) override;
    // Empties the votes; links, zone and maps stay.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // -1 without a report while the intermediate results lack the LINE-MOD
    // link or the search window (and no skin image is published); -1 with
    // "Modality not found in the loaded YAML file." once when the matcher has
    // no "SkinColor" modality.
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& prioritized,
                       const data_abstraction::ITrackerCandidates& tracked, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* intermediates) override;

    // The response map of `image`: the published skin image, or the colour
    // model's response inside the search window (clipped to the frame),
    // dilated. -1 for an empty image or without a search window.
    RESULT precomputeResponseMaps(const cv::Mat& image, data_abstraction::ParameterSet* intermediates);
    // The points of the feedback candidates' internal features ("SkinColor",
    // "InternalTexture", "StereoSADInternal") placed at each selected,
    // not-missed candidate: feature + (trunc(u), trunc(v)) - anchor.
    RESULT getInternalFeaturesCoordinates(std::vector<cv::Point>& points) const;

    const cv::Mat& responseMap() const { return m_responseMap; }
    size_t voteCount() const { return m_votes.size(); }
    size_t negativeVotes() const;

protected:
    void clearVotes() { m_votes.clear(); }
    // The vote of a candidate: true for negative.
    bool negativeVote(const data_abstraction::Candidate3D& candidate) const;

    int32_t m_colorCheckTimewindowMs = 1000;
    uint32_t m_colorDilationKernelSize = 5;
    float m_colorThreshold = 0.0f;
    bool m_colorOnlineUpdate = false;
    cv::Mat m_previousImage;
    cv::Mat m_responseMap;
    cv::Mat m_dilationBuffer;
    int m_skinColorModalityIdx = -1;
    const linemod::LineMod* m_lineMod = nullptr;
    const cv::Rect* m_templateMatcherRoi = nullptr;
    int32_t m_colorCheckNegativeCountToShutdown = 0;
    data_abstraction::PhysicalROI m_lastRoi;

private:
    struct Vote {
        bool negative = false;
        uint64_t time = 0;
    };
    std::deque<Vote> m_votes;
    // The map holds the published skin image's pixels, which are not ours to
    // write.
    bool m_responseBorrowed = false;
};

} // namespace halvern_sdk::zarun
