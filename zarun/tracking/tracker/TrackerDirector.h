#pragma once
// The tracker that chains trackers: the sub-trackers configured under
// "additional_module_1", "_2", ... (numbered without gap) run one after
// another on every frame, each on the output of the one before; the
// director outputs what the last one gives. A sub-tracker's entry gains
// every key of the director's set that it lacks ("calibration_data" and
// shared keys), except the director's own sub-module entries.
//
// Owns its sub-trackers and their output lists. Output lists follow the
// family's rule (Tracker.h). Threads: the pipeline's frame thread; no lock.

#include <memory>
#include <vector>

#include "data_abstraction/PipelineParams.h"
#include "zarun/tracking/Tracker.h"

namespace halvern_sdk::zarun {

class TrackerDirector : public Tracker {
public:
    TrackerDirector(PIPELINE_STATE state, const ZarunCache& cache);
    ~TrackerDirector() override;

    // "No module found!" (-2) without entry 1; "Failed to create module!"
    // (-2) for an entry whose type builds no tracker; -2 when a sub-tracker's
    // init fails.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    // A failing sub-tracker ends the frame with its result (no report); the
    // director's output then stays empty.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ITrackerCandidates** output,
                   data_abstraction::ParameterSet* intermediates) override;

    int moduleCount() const { return m_moduleCount; }
    const std::vector<data_abstraction::PIPELINE_MODULE_PARAMS>& moduleParams() const { return m_moduleParams; }
    Tracker* subTracker(int index) const;

protected:
    int m_moduleCount = 0;
    std::vector<data_abstraction::PIPELINE_MODULE_PARAMS> m_moduleParams;
    std::vector<std::unique_ptr<Tracker>> m_trackers;
    std::vector<std::unique_ptr<data_abstraction::ITrackerCandidates>> m_lists; // made by each sub-tracker
};

} // namespace halvern_sdk::zarun
