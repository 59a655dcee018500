#pragma once
// A flick detector with a fixed state cycle (idle, leaving, detected), so a
// hold becomes a tap two frames later. Runs on its owner's thread.

#include "zarun/tracking/action_module/flick_detector/FlickDetector.h"

namespace halvern_sdk::zarun {

class EmptyFlickDetector final : public FlickDetector {
public:
    EmptyFlickDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~EmptyFlickDetector() override;

    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
};

} // namespace halvern_sdk::zarun
