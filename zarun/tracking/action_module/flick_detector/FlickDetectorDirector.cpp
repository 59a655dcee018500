/*
 * Names the director for DetectorDirector and stops its worker on destruction; all frame handling
 * is inherited.
 */
#include "zarun/tracking/action_module/flick_detector/FlickDetectorDirector.h"

namespace halvern_sdk::zarun {

FlickDetectorDirector::FlickDetectorDirector(PIPELINE_STATE state, const ZarunCache& cache)
    : DetectorDirector("FlickDetectorDirector", state, cache)
{
}

FlickDetectorDirector::~FlickDetectorDirector() { stopWorker(); }

} // namespace halvern_sdk::zarun
