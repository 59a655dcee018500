/*
 * Accepts every call and does nothing: the zone is never moved, no event is raised, and m_roiMoved
 * keeps its initial false.
 */
#include "zarun/moving/roi_mover/EmptyRoiMover.h"

namespace halvern_sdk::zarun {

// The state is ignored; the base keeps a reference to the cache, which must outlive the mover.
EmptyRoiMover::EmptyRoiMover(PIPELINE_STATE /*state*/, const ZarunCache& cache) : RoiMover("EmptyRoiMover", cache) {}

RESULT EmptyRoiMover::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                data_abstraction::ParameterSet& /*intermediateResults*/)
{
    return RESULT_OK;
}

RESULT EmptyRoiMover::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

// Ignores the candidates, so the zone stays put even when the finger leaves it.
RESULT EmptyRoiMover::process(const data_abstraction::ZarunFrame& /*frame*/,
                              const data_abstraction::ITrackerCandidates& /*candidates*/,
                              data_abstraction::ParameterSet* /*intermediateResults*/)
{
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
