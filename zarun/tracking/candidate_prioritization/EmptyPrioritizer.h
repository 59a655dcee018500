#pragma once
// The pass-through prioritiser: every input candidate leaves, in input order,
// as a tracker candidate that is not tracking (status 3, not selected).
// Output lists follow the family's rule (CandidatePrioritization.h).
// Threads: the pipeline's thread; no lock.

#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::zarun {

class EmptyPrioritizer : public CandidatePrioritization {
public:
    EmptyPrioritizer(PIPELINE_STATE state, const ZarunCache& cache);
    ~EmptyPrioritizer() override;

    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates) override;
};

} // namespace halvern_sdk::zarun
