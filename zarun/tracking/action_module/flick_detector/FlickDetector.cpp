/*
 * Shared base of the flick detectors: visualize draws nothing unless overridden, and resetImpl
 * returns a detector to the start of an attempt.
 */
#include "zarun/tracking/action_module/flick_detector/FlickDetector.h"

#include <utility>

namespace halvern_sdk::zarun {

FlickDetector::FlickDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : ActionModule(std::move(name), state, cache)
{
}

FlickDetector::~FlickDetector() = default;

RESULT FlickDetector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                data_abstraction::ParameterSet& /*intermediateResults*/)
{
    return RESULT_OK;
}

RESULT FlickDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    // The base module reset runs first, then the flick state and start position are cleared.
    ActionModule::resetImpl(roi);
    m_state = FLICK_IDLE;
    m_position = data_abstraction::Candidate3D();
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
