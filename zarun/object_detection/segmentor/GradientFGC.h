#pragma once
// Mask elements that keep the pixels where the selected colour planes show
// strong local gradients, and narrow the running mask to them (AND).
//
// "Magnitude": Gaussian blur (in place: later elements get the blurred
// plane), |Sobel x| + |Sobel y| per plane, the largest over the planes above
// a fixed threshold.
//
// "AdaptiveThreshold": median blur, |Scharr x| + |Scharr y| per plane, kept
// where a plane's gradient lies farther than a threshold from its local
// mean, on every selected plane. It publishes the third plane's gradient
// under "<camera>_gradient_magnitude_image" for the template-based stages.
//
// Threads: the owning builder's thread; AdaptiveThreshold forks the three
// planes (and each plane's two derivatives) and joins them before it returns.

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class MagnitudeFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "magnitude_kernel" (odd and positive; 1 = no blur), "binary_thresh".
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

private:
    int m_magnitudeKernel = 1;
    int m_binaryThresh = 0;
};

class AdaptiveThreshFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;
    ~AdaptiveThreshFGC() override;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "adaptive_kernel" (odd, at least 3), "magnitude_kernel" (median
    // aperture: odd, or 1 or less for none), "binary_thresh".
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

    // dst = maxValue where |src - box mean of src over blockSize| > -ceil(delta),
    // else 0. src 8-bit one channel and blockSize odd above 1, else the
    // library's assertion error. method and type are not used.
    static RESULT adaptiveThreshold(const cv::Mat& src, cv::Mat& dst, double maxValue, int method, int type,
                                    int blockSize, double delta);

private:
    int m_adaptiveKernel = 3;
    int m_magnitudeKernel = 1;
    int m_binaryThresh = 0;
    std::vector<cv::Mat> m_channelMasks{3};
};

// The rule both adaptive thresholds share: dst = imax where
// |values - mean| > -ceil(delta), with imax = maxValue saturated to 8 bits.
void thresholdDistanceFromMean(const cv::Mat& values, const cv::Mat& mean, cv::Mat& dst, double maxValue,
                               double delta);

} // namespace halvern_sdk::zarun
