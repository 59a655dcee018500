#pragma once
// Mask elements that judge a pixel by its colour.
//
// "NoOverExposed" removes every pixel whose three planes all lie above a
// threshold (reflections, a lamp, clipped background), after growing the
// kept region by "num_dilations" pixels; it narrows the running mask (AND).
//
// "SkinColor" keeps the pixels that the pipeline's shared colour model calls
// skin, grown by a k x k dilation, and publishes that mask of the whole
// window under "<camera>_skinClassifier" before it narrows the running mask,
// so that the colour-based stages later in the frame need not ask the model
// again.
//
// Threads: the owning builder's thread; the two cameras' "SkinColor"
// elements call the shared model at once, which serialises them.

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class NoOverExposedFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "overexposed_thresh", "num_dilations" (0 or less: none).
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

private:
    int m_overexposedThresh = 255;
    int m_numDilations = 0;
};

class SkinColorFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "dilation_kernel_size" (0 none, below 100), "color_model_type" and
    // "color_model_filename" (present; the pipeline's shared model is used).
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }

private:
    bool m_ready = false;
    cv::Mat m_dilationTemp;
    unsigned int m_dilationKernelSize = 0;
};

} // namespace halvern_sdk::zarun
