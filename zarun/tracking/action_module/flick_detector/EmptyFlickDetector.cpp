/*
 * Stands in for a real flick detector: processImpl ignores the frame and candidates and only steps
 * m_state from idle to leaving to detected, then back to idle. A rejected state also returns to
 * idle, and INVALID_STATE reports an error and fails.
 */
#include "zarun/tracking/action_module/flick_detector/EmptyFlickDetector.h"

namespace halvern_sdk::zarun {

EmptyFlickDetector::EmptyFlickDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : FlickDetector("EmptyFlickDetector", state, cache)
{
}

EmptyFlickDetector::~EmptyFlickDetector() { stopWorker(); }

RESULT EmptyFlickDetector::initImpl(data_abstraction::ParameterSet& /*params*/)
{
    m_state = FLICK_IDLE;
    return RESULT_OK;
}

RESULT EmptyFlickDetector::processImpl(const data_abstraction::ZarunFrame& /*frame*/,
                                       const data_abstraction::ITrackerCandidates& /*candidates*/,
                                       data_abstraction::ParameterSet* /*intermediateResults*/)
{
    switch (m_state) {
    case FLICK_DETECTED:
    case FLICK_REJECTED:
        m_state = FLICK_IDLE;
        break;
    case FLICK_IDLE:
        m_state = FLICK_LEAVING;
        break;
    case FLICK_LEAVING:
        m_state = FLICK_DETECTED;
        break;
    case FLICK_RETURNING:
        // Returning is never entered here; if it is written from outside, it stays until another
        // state is written.
        break;
    case INVALID_STATE:
    default:
        ZARUN_REPORT_ERROR("INVALID_STATE detected");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
