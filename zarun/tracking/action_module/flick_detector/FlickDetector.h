#pragma once
// Follows the flick that ends a tap: after a hold the finger moves quickly
// south (towards smaller y) and comes back. Flick detectors raise no events:
// their owner writes FLICK_IDLE to start an attempt and reads the state (and
// the position where the attempt started) after every processImpl, on its
// own worker thread. They start no threads and take no locks of their own.

#include <cstdint>
#include <string>

#include "data_abstraction/Candidates.h"
#include "zarun/tracking/ActionModule.h"

namespace halvern_sdk::zarun {

enum FLICK_STATE : uint32_t {
    FLICK_DETECTED = 0,
    FLICK_REJECTED = 1,
    FLICK_LEAVING = 2,
    FLICK_RETURNING = 3,
    FLICK_IDLE = 4,
    INVALID_STATE = 5,
};

class FlickDetector : public ActionModule {
public:
    FlickDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~FlickDetector() override;

    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    // FLICK_IDLE, position unset.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    // Hides BaseModule's pipeline state inside the family; use getState()
    // for that one.
    FLICK_STATE m_state = FLICK_IDLE;
    data_abstraction::Candidate3D m_position;
};

} // namespace halvern_sdk::zarun
