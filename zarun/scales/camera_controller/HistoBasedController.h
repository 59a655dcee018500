#pragma once
// The camera controller of kind "HISTOGRAM_TRAINER": maps the masked grey
// image to linear light through a fixed camera response, takes the
// histogram of its logarithm and searches the exposure change that puts
// most of the mass into a target window of log brightness. When much of the
// masked area is saturated on the first frame it takes one shorter exposure
// and uses that image to spread out the saturated end of the histogram.
// After every change it lets the camera settle for "settling_time_frames"
// frames (m_settling is 1 meanwhile); it never blocks to wait for frames.
//
// Threads: as every controller (CamController.h): the listening pipeline's
// thread only, no locks of its own.

#include <cstdint>

#include <opencv2/core.hpp>

#include "zarun/scales/camera_controller/CamController.h"

namespace halvern_sdk::video_capture {

class HistoBasedController : public virtual ICamController {
public:
    HistoBasedController();
    ~HistoBasedController() override;

    VC_RESULT init() override;
    VC_RESULT trainInit(data_abstraction::ParameterSet& params) override;
    VC_RESULT process(const cv::Mat& image, const cv::Mat& mask) override;

    // The camera response: piecewise-linear through 17 knots from pixel
    // value to linear value, extrapolated along the end segments.
    static float linearizePixelValue(float value);

    // Configuration.
    float m_gainMaxAllowed = 0.0f;
    float m_exposureMaxAllowed = 0.0f;
    float m_minChangeRatioToContinue = 0.0f;
    float m_minImprovementToContinue = 0.0f;
    int32_t m_settlingTimeFrames = 0;
    float m_highIrradianceWeight = 0.0f;
    float m_saturatedWeight = 0.0f;
    int32_t m_numBins = 0;
    float m_extrapolatedValueMax = 0.0f;
    float m_histTargetRegionLb = 0.0f;
    float m_histTargetRegionUb = 0.0f;
    float m_histSaturationThresh = 0.0f;
    float m_histPushUpTo = 0.0f;
    float m_saturatedAreaThreshold = 0.0f;
    int32_t m_maxIterations = 0;
    // Derived.
    float m_logMin = 0.0f;
    float m_logMax = 0.0f;
    float m_binWidth = 0.0f;
    int32_t m_lbBin = 0;
    int32_t m_ubBin = 0;
    int32_t m_satBin = 0;
    // Run-time state.
    int32_t m_refreshCounter = 0;
    int32_t m_unchangedCount = 0;
    int32_t m_unchangedLimit = 0;
    int32_t m_settleCounter = 0;
    int32_t m_iterations = 0;
    bool m_finalized = false;
    int32_t m_bracketing = 0;  // 0 none, 1 short exposure requested, 2 extended histogram
    cv::Mat m_storedHist;      // num_bins x 1 floats
    float m_storedExposure = 0.0f;
    float m_storedGain = 0.0f;

private:
    // `usable` is false when the histogram (or the stored one it is
    // extended with) holds no mass: no control step can be taken from it.
    VC_RESULT getHistogram(const cv::Mat& image, const cv::Mat& mask, cv::Mat& hist, float& exposure, float& gain,
                           bool& usable);
    VC_RESULT finalize(float exposure, float gain);
    float scoreWindow(const cv::Mat& hist, int start, int top) const;
    int findBestWindowStart(const cv::Mat& hist, float& best, float& base) const;
    int binOf(float value) const;

    cv::Mat m_logImage;  // scratch of getHistogram
};

} // namespace halvern_sdk::video_capture
