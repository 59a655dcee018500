#pragma once
// The mover that leaves the zone where the switch to tracking put it.

#include "zarun/moving/RoiMover.h"

namespace halvern_sdk::zarun {

class EmptyRoiMover : public RoiMover {
public:
    EmptyRoiMover(PIPELINE_STATE state, const ZarunCache& cache);

    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame,
                   const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ParameterSet* intermediateResults) override;
};

} // namespace halvern_sdk::zarun
