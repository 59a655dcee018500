/*
 * Gives both registered detectors a constructor that names them and a destructor that stops the
 * worker. Their initImpl and processImpl bodies report RESULT_BAD_PARAMETER.
 */
#include "zarun/tracking/action_module/flick_detector/UnimplementedFlickDetectors.h"

namespace halvern_sdk::zarun {

AppearanceBasedFlickDetector::AppearanceBasedFlickDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : FlickDetector("AppearanceBasedFlickDetector", state, cache)
{
}

AppearanceBasedFlickDetector::~AppearanceBasedFlickDetector() { stopWorker(); }

RESULT AppearanceBasedFlickDetector::initImpl(data_abstraction::ParameterSet& /*params*/)
{
    // The state is set to idle before the failure is returned, so a reader sees idle rather than
    // an earlier state.
    m_state = FLICK_IDLE;
    return RESULT_BAD_PARAMETER;
}

RESULT AppearanceBasedFlickDetector::processImpl(const data_abstraction::ZarunFrame& /*frame*/,
                                                 const data_abstraction::ITrackerCandidates& /*candidates*/,
                                                 data_abstraction::ParameterSet* /*intermediateResults*/)
{
    // Fails on every frame, whatever the frame or candidates.
    return RESULT_BAD_PARAMETER;
}

OpticalFlowBasedFlickDetector::OpticalFlowBasedFlickDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : FlickDetector("OpticalFlowBasedFlickDetector", state, cache)
{
}

OpticalFlowBasedFlickDetector::~OpticalFlowBasedFlickDetector() { stopWorker(); }

RESULT OpticalFlowBasedFlickDetector::initImpl(data_abstraction::ParameterSet& /*params*/)
{
    // Same as above: idle, then failure.
    m_state = FLICK_IDLE;
    return RESULT_BAD_PARAMETER;
}

RESULT OpticalFlowBasedFlickDetector::processImpl(const data_abstraction::ZarunFrame& /*frame*/,
                                                  const data_abstraction::ITrackerCandidates& /*candidates*/,
                                                  data_abstraction::ParameterSet* /*intermediateResults*/)
{
    return RESULT_BAD_PARAMETER;
}

} // namespace halvern_sdk::zarun
