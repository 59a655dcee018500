#pragma once
// Runs several steady detectors on the same frame ("additional_module_" 1,
// 2, ...; each gets the director's keys where it lacks them). The first
// detector, in configuration order, whose state differs from the director's
// decides the director's new state; the position is that of the deciding
// detector, or of the last one when none decides. Runs on its owner's thread.

#include <string>

#include "zarun/tracking/action_module/DetectorDirector.h"
#include "zarun/tracking/action_module/steady_detector/SteadyDetector.h"

namespace halvern_sdk::zarun {

struct SteadyDirectorTraits {
    static constexpr uint32_t kIdleState = NOT_STEADY;
    static constexpr const char* kFamilyName = "steady detector";
    // Only the steady family's type strings reach the factory.
    static bool builds(const std::string& type);
    static constexpr bool kPositionFromEvery = true;
};

// Every entry must name a steady detector the factory builds; else -2.
class SteadyDetectorDirector final : public DetectorDirector<SteadyDetector, SteadyDirectorTraits> {
public:
    SteadyDetectorDirector(PIPELINE_STATE state, const ZarunCache& cache);
    ~SteadyDetectorDirector() override;
};

} // namespace halvern_sdk::zarun
