#pragma once
// Runs several flick detectors on the same frame ("additional_module_" 1,
// 2, ...; each gets the director's keys where it lacks them) and takes the
// state and position of the first, in configuration order, whose state
// changed. Runs on its owner's thread.

#include "zarun/tracking/action_module/DetectorDirector.h"
#include "zarun/tracking/action_module/flick_detector/FlickDetector.h"

namespace halvern_sdk::zarun {

struct FlickDirectorTraits {
    static constexpr FLICK_STATE kIdleState = FLICK_IDLE;
    static constexpr const char* kFamilyName = "flick detector";
    // Any type: the family is told apart by the class the factory builds.
    static bool builds(const std::string&) { return true; }
    static constexpr bool kPositionFromEvery = false;
};

// Every entry must name a flick detector the factory builds; else -2.
class FlickDetectorDirector final : public DetectorDirector<FlickDetector, FlickDirectorTraits> {
public:
    FlickDetectorDirector(PIPELINE_STATE state, const ZarunCache& cache);
    ~FlickDetectorDirector() override;
};

} // namespace halvern_sdk::zarun
