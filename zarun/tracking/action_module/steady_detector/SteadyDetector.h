#pragma once
// Decides frame by frame whether the tracked finger is held still, and where.
// Steady detectors raise no events: their owner (a director, the tap module)
// reads and writes the state and position directly on its own worker thread.
// They start no threads and take no locks of their own.

#include <cstdint>
#include <string>

#include "data_abstraction/Candidates.h"
#include "zarun/tracking/ActionModule.h"

namespace halvern_sdk::zarun {

// The state word of a steady detector.
enum STEADY_STATE : uint32_t {
    STEADY = 0,
    NOT_STEADY = 1,
    STEADY_INVALID = 2,
};

class SteadyDetector : public ActionModule {
public:
    SteadyDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~SteadyDetector() override;

    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    // Not steady, position unset.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    // Hides BaseModule's pipeline state inside the family; use getState()
    // for that one.
    uint32_t m_state = NOT_STEADY;
    data_abstraction::Candidate3D m_position;
};

} // namespace halvern_sdk::zarun
