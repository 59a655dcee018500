#pragma once
// The interaction-zone movers: keep the tracking pipeline's zone on the
// tracked finger and warn the host (FINGER_OUTSIDE_IZ) near the edges of the
// cameras' fields of view. The flow-control pipeline owns at most one, built
// from its "roi_mover" entry with create(), and reads and writes the two
// public members directly.
//
// Threads: every operation runs on the flow-control pipeline's frame thread
// between the tracking sub-pipeline's frames; the mover takes no lock. It
// raises its events through a copy of the callback, from threads of its own.

#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class RoiMover : public BaseModule {
public:
    using Factory = TypeFactory<RoiMover, PIPELINE_STATE, const ZarunCache&>;

    // "HYSTERESIS_ROI_MOVER", "EMPTY_ROI_MOVER", else null. `state` is not
    // read: every mover works in the tracking state. The mover keeps a
    // reference to `cache` (the tracking sub-pipeline's), which must outlive
    // it. The caller owns the mover.
    static std::unique_ptr<RoiMover> create(const std::string& type, PIPELINE_STATE state,
                                            const ZarunCache& cache);

    RoiMover(std::string name, const ZarunCache& cache);
    ~RoiMover() override;

    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // Moves the cache's zone with the first tracked candidate. The base does
    // nothing.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame,
                           const data_abstraction::ITrackerCandidates& candidates,
                           data_abstraction::ParameterSet* intermediateResults);

    // Empty until the owning pipeline registers its callback.
    EventCallback m_eventCallback;
    // True when the last process moved the zone; the owning pipeline then
    // re-rectifies its buffered frames.
    bool m_roiMoved = false;

private:
    static const Factory& factory();
};

} // namespace halvern_sdk::zarun
