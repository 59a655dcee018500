#pragma once
// The mask element that passes the running mask on unchanged, so that a chain
// can exist that does nothing (the builder refuses a chain without elements).

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class EmptyFGC : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;

    // Its own mask shares the running mask's pixels.
    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    RESULT initImpl(data_abstraction::ParameterSet&) override { return RESULT_OK; }
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
};

} // namespace halvern_sdk::zarun
