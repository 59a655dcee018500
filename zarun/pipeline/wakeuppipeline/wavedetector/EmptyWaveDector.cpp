/*
 * Passes each frame's candidates straight through as the "EMPTY" fine wave detector; it reads no
 * parameters and keeps no state of its own.
 */
#include "zarun/pipeline/wakeuppipeline/wavedetector/EmptyWaveDector.h"

namespace halvern_sdk::zarun {

EmptyWaveDector::EmptyWaveDector(PIPELINE_STATE state, const ZarunCache& cache)
    : FineWaveDetector("EMPTY", state, cache)
{
}

RESULT EmptyWaveDector::init(data_abstraction::ParameterSet& /*params*/) { return RESULT_OK; }

RESULT EmptyWaveDector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT EmptyWaveDector::process(const data_abstraction::ZarunFrame& /*frame*/,
                                const data_abstraction::ICandidates3D& in, data_abstraction::ICandidates3D** out,
                                data_abstraction::ParameterSet* /*interRlt*/)
{
    // Skips the base process, so its frame interval stays 0. A null slot fails, and a null list is
    // created before the input is assigned into it.
    if (!prepareOutput(out)) return RESULT_FAILURE;
    **out = in;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
