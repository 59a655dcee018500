/*
 * Gives the steady detector director its name and its factory filter; frame routing and state
 * choice come from the DetectorDirector template it instantiates.
 */
#include "zarun/tracking/action_module/steady_detector/SteadyDetectorDirector.h"

namespace halvern_sdk::zarun {

bool SteadyDirectorTraits::builds(const std::string& type)
{
    static const char* const TYPES[] = {"STEADY_DETECTOR_DIRECTOR", "EMPTY_STEADY_DETECTOR",
                                        "CENTROID_DISTANCE_STEADY_DETECTOR",
                                        "SPEED_STEADY_DETECTOR", "SVD_STEADY_DETECTOR"};
    // Exact, case-sensitive string match; any other type string is refused.
    for (const char* t : TYPES) {
        if (type == t) return true;
    }
    return false;
}

SteadyDetectorDirector::SteadyDetectorDirector(PIPELINE_STATE state, const ZarunCache& cache)
    : DetectorDirector("SteadyDetectorDirector", state, cache)
{
}

SteadyDetectorDirector::~SteadyDetectorDirector() { stopWorker(); }

} // namespace halvern_sdk::zarun
