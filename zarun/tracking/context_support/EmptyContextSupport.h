#pragma once
// The context support that has no opinion: every frame it publishes an unset
// context candidate. Threads: as the family.

#include "zarun/tracking/ContextSupport.h"

namespace halvern_sdk::zarun {

class EmptyContextSupport : public ContextSupport {
public:
    EmptyContextSupport(PIPELINE_STATE state, const ZarunCache& cache);
    ~EmptyContextSupport() override;

    // No view: 0 and nothing drawn.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Writes a default Candidate3D (every coordinate unset) into the feedback
    // module's context candidate.
    RESULT process(const data_abstraction::ZarunFrame& frame) override;
};

} // namespace halvern_sdk::zarun
