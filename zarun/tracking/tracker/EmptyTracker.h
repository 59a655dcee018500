#pragma once
// The pass-through tracker: every input candidate leaves unchanged, in input
// order. Reads no parameter. Output lists follow the family's rule
// (Tracker.h). Threads: the pipeline's frame thread; no lock.

#include "zarun/tracking/Tracker.h"

namespace halvern_sdk::zarun {

class EmptyTracker : public Tracker {
public:
    EmptyTracker(PIPELINE_STATE state, const ZarunCache& cache);
    ~EmptyTracker() override;

    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ITrackerCandidates** output,
                   data_abstraction::ParameterSet* intermediates) override;
};

} // namespace halvern_sdk::zarun
