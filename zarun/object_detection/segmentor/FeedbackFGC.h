#pragma once
// Mask elements that use the previous frame's tracked candidates (the
// builder's feedback).
//
// "FeedbackMask" adds to the running mask (OR) the outline of the template
// that matched each feedback candidate (its silhouette features joined by
// lines) at the candidate's position, so that a finger found in the previous
// frame is not lost to the other elements' removals.
//
// "PredictedCandidatePositionMask" narrows the running mask (AND) to the
// ellipse around the selected track's predicted position, grown by
// "mask_thickness"; without a selected track or a predicted ellipse it
// leaves the mask as it is.
//
// Threads: the owning builder's thread; the templates are read, never
// changed.

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class PrevCandsMaskFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "prev_cand_mask_contour_thickness", "feedback_type" (only "CONTOUR"
    // draws), "max_feedback_num" (1 or less: only a selected candidate).
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

private:
    int m_contourThickness = 1;
    std::string m_feedbackType;
    int m_maxFeedbackNum = 0;
};

class ValidRegionMask : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "mask_thickness": pixels added to both semi-axes.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

private:
    int m_maskThickness = 0;
};

} // namespace halvern_sdk::zarun
