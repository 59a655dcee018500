/*
 * Both classes are final FlickDetector subclasses of the same shape. They override only initImpl
 * and processImpl, so visualize draws nothing and a reset returns them to FLICK_IDLE as in the
 * base class.
 */
#pragma once
// Two registered flick detectors without an algorithm: a configuration that
// names either fails its initialisation.

#include "zarun/tracking/action_module/flick_detector/FlickDetector.h"

namespace halvern_sdk::zarun {

class AppearanceBasedFlickDetector final : public FlickDetector {
public:
    AppearanceBasedFlickDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~AppearanceBasedFlickDetector() override;

    // Always -2.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // Also fails on every frame, with the same result as initImpl.
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
};

class OpticalFlowBasedFlickDetector final : public FlickDetector {
public:
    OpticalFlowBasedFlickDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~OpticalFlowBasedFlickDetector() override;

    // Always -2.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // Fails on every frame, like initImpl.
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
};

} // namespace halvern_sdk::zarun
