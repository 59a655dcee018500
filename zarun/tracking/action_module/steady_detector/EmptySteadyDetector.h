#pragma once
// A steady detector that toggles between steady and not steady on every
// frame, with an unset position: lets a configuration run the tap without a
// real hold. Runs on its owner's thread.

#include "zarun/tracking/action_module/steady_detector/SteadyDetector.h"

namespace halvern_sdk::zarun {

class EmptySteadyDetector final : public SteadyDetector {
public:
    EmptySteadyDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~EmptySteadyDetector() override;

    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // The invalid state fails with -1.
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
};

} // namespace halvern_sdk::zarun
