/*
 * Base of the steady detectors: it passes name, pipeline state and cache on to ActionModule, draws
 * nothing by default, and on reset clears the family's state word to NOT_STEADY and its position
 * after ActionModule's own reset.
 */
#include "zarun/tracking/action_module/steady_detector/SteadyDetector.h"

#include <utility>

namespace halvern_sdk::zarun {

SteadyDetector::SteadyDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : ActionModule(std::move(name), state, cache)
{
}

SteadyDetector::~SteadyDetector() = default;

RESULT SteadyDetector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                 data_abstraction::ParameterSet& /*intermediateResults*/)
{
    return RESULT_OK;
}

RESULT SteadyDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    ActionModule::resetImpl(roi);
    m_state = NOT_STEADY;
    m_position = data_abstraction::Candidate3D();
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
