#pragma once
// The mask element that replaces the running mask by the pixels whose
// dense-stereo disparity is valid, inside the dilated running mask and, while
// a finger is tracked, no farther away than the tracked depth plus a slack
// (optionally only in a box around the finger). Disparity islands are removed
// with a speckle filter and the result is dilated with an elliptic kernel
// chosen by the distance of the interaction zone.
//
// Threads: used only by its builder's thread; reads the cache's frame cache
// (which locks itself) and interaction-zone handler.

#include <memory>

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class DepthBasedFGC : public ForegroundContour {
public:
    // An invalid disparity.
    static constexpr int16_t kInvalidDisparity = -1000;
    // Zones whose mid depth lies below this (mm) take the near-range kernel.
    static constexpr float kNearRangeDepth = 900.0f;

    DepthBasedFGC(const std::string& type, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~DepthBasedFGC() override;

    // -1 and nothing changed when a camera buffer is null, or (reported) when
    // the frame cache holds no disparity or invalid-disparity map of the mask's
    // size for the camera (dense stereo did not run).
    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // Chooses the kernel for the new zone and forgets the tracked finger.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    bool hasTrackedCandidate() const { return m_hasTrackedCandidate; }
    const data_abstraction::TrackerCandidate& trackedCandidate() const { return m_trackedCandidate; }
    const cv::Mat& activeKernel() const { return m_activeKernel; }
    const cv::Mat& shortKernel() const { return m_shortKernel; }
    const cv::Mat& longKernel() const { return m_longKernel; }
    double maxDisparityDiff() const { return m_maxDisparityDiff; }

private:
    struct DepthSmoother {
        float alpha = 0.0f;
        float oneMinusAlpha = 1.0f;
        float state = 0.0f;
        bool initialised = false;
    };

    void resetSmoother();
    // The tracked finger from the first selected feedback candidate; the
    // predicted disparity noise of that candidate, else 0.
    float updateFocus(const data_abstraction::ListTrackerCandidates& feedback);
    // 255 inside the box around the tracked finger, 0 elsewhere.
    cv::Mat localisationBox(const cv::Size& size) const;

    bool m_usePredictedDisparityNoise = false;
    data_abstraction::TrackerCandidate m_trackedCandidate;
    float m_disparityResolution = 0.0f;
    std::unique_ptr<DepthSmoother> m_depthSmoother;
    int m_framesWithoutSelection = 0;
    int m_zfocusDepthSlack = 0;
    int m_zfocusResetFrames = 0;
    bool m_hasTrackedCandidate = false;
    int m_zfocusWidthSlack = 0;
    int m_zfocusHeightSlack = 0;
    bool m_useLocalisationMask = false;
    bool m_localizeFgcMask = false;
    int m_maxSpeckleSize = 0;
    cv::Mat m_dilatedMask;
    cv::Mat m_disparity;
    cv::Mat m_activeKernel;
    cv::Mat m_longKernel;
    cv::Mat m_shortKernel;
    // Until the first reset no zone is known: islands of one disparity only.
    double m_maxDisparityDiff = 0.0;
};

} // namespace halvern_sdk::zarun
