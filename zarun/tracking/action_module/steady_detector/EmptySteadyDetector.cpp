/*
 * Alternates between steady and not steady on each processed frame, ignoring the frame and
 * candidates and never setting a position; initImpl must run first so that it starts from not
 * steady.
 */
#include "zarun/tracking/action_module/steady_detector/EmptySteadyDetector.h"

namespace halvern_sdk::zarun {

EmptySteadyDetector::EmptySteadyDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : SteadyDetector("EmptySteadyDetector", state, cache)
{
}

EmptySteadyDetector::~EmptySteadyDetector() { stopWorker(); }

RESULT EmptySteadyDetector::initImpl(data_abstraction::ParameterSet& /*params*/)
{
    m_state = NOT_STEADY;
    return RESULT_OK;
}

RESULT EmptySteadyDetector::processImpl(const data_abstraction::ZarunFrame& /*frame*/,
                                        const data_abstraction::ITrackerCandidates& /*candidates*/,
                                        data_abstraction::ParameterSet* /*intermediateResults*/)
{
    // After initImpl the first frame gives STEADY, the second NOT_STEADY, and so on; any other
    // state is reported and fails the call.
    switch (m_state) {
    case STEADY:
        m_state = NOT_STEADY;
        return RESULT_OK;
    case NOT_STEADY:
        m_state = STEADY;
        return RESULT_OK;
    default:
        ZARUN_REPORT_ERROR("INVALID_STATE detected");
        return RESULT_FAILURE;
    }
}

} // namespace halvern_sdk::zarun
