#pragma once
// The mask element that marks pixels whose value lies far from the local mean
// of the same plane in the previous frame: a change detector against a
// smoothed previous frame. Any selected plane may mark a pixel; an opening
// removes isolated marks; the result narrows the running mask (AND). The
// first frame (and a frame whose window changed size) has nothing to compare
// with and marks nothing.
//
// Threads: the owning builder's thread.

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class AdaptiveThreshPrevFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;
    ~AdaptiveThreshPrevFGC() override;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "adaptive_kernel" (odd, at least 3), "binary_thresh".
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // The stored frame is kept: the first frame after a reset is compared
    // with the last one before it.
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

    // dst = maxValue where |current - box mean of previous| > -ceil(delta),
    // else 0. previous 8-bit one channel and blockSize odd above 1, else the
    // library's assertion error; current of previous's size. method and type
    // are not used.
    static RESULT adaptiveThreshold(const cv::Mat& previous, const cv::Mat& current, cv::Mat& dst, double maxValue,
                                    int method, int type, int blockSize, double delta);

private:
    int m_adaptiveKernel = 3;
    int m_binaryThresh = 0;
    std::vector<cv::Mat> m_prevChannels;
};

} // namespace halvern_sdk::zarun
