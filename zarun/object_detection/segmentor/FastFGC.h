#pragma once
// The mask element that keeps only the corner pixels of the third colour
// plane: the segment test of radius 3 (an arc of at least 9 of the 16 circle
// pixels all brighter, or all darker, than the centre by more than a
// threshold), with no score and no suppression, so that neighbouring corners
// all stay. It narrows the running mask to them (AND) and ignores the
// element's plane selection.
//
// Threads: the owning builder's thread.

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class FastFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "binary_thresh", used clamped to 0..255.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

    // out = 255 at every corner of the 8-bit one-channel image, 0 elsewhere
    // (the three-pixel border included). Rows are walked 16 pixels at a time
    // where the row leaves room and one by one elsewhere; `vectorised` false
    // walks every pixel one by one (the two mark the same pixels).
    static void fastCornerMask(const cv::Mat& image, cv::Mat& out, int threshold, bool vectorised = true);

private:
    int m_binaryThresh = 0;
};

} // namespace halvern_sdk::zarun
