#pragma once
// The mask element that keeps pixels on oriented structure (edges and thin
// ridges such as a finger's outline): central differences over the distances
// s0, 2 s0 and 3 s0 in four directions; a direction counts where its summed
// difference is more than twice the perpendicular one's and its difference
// at the largest distance exceeds "min_diff". Every selected plane must show
// such structure; the result is eroded once and narrows the running mask
// (AND). The selected planes are median-filtered in place, so later elements
// receive the filtered planes.
//
// Threads: the owning builder's thread.

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class SpatialDiffFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "min_diff", "magnitude_kernel" (the step s0, at least 1).
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

    // The absolute differences across each pixel at distance s in the four
    // directions, times 1 / (2 s) rounded to 8 bits, in the interior that
    // holds both pixels of every pair; 0 in the band of width s along the
    // border, and everywhere when the image is not wider and taller than 2 s.
    // -1 (outputs untouched) for s below 1.
    static int directionalDifferences(const cv::Mat& src, int s, cv::Mat& horizontal, cv::Mat& vertical,
                                      cv::Mat& diagonal, cv::Mat& antiDiagonal);

private:
    int m_minDiff = 0;
    int m_magnitudeKernel = 1;
};

} // namespace halvern_sdk::zarun
