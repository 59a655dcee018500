#pragma once
// A hold is the first candidate staying within "max_distance_from_steady_position"
// (x and y only) of the running centroid of its window for at least
// "min_time_detected_steady_position" milliseconds of frame time. After a
// hold the window starts afresh. Runs on its owner's thread.

#include <cstdint>

#include "zarun/tracking/action_module/steady_detector/SteadyDetector.h"

namespace halvern_sdk::zarun {

class CentroidDistanceSteadyDetector final : public SteadyDetector {
public:
    CentroidDistanceSteadyDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~CentroidDistanceSteadyDetector() override;

    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Debug view in the window "Steady detection".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

private:
    int m_minTimeDetectedSteadyPosition = 0;
    uint64_t m_windowStart = 0;
    int m_sampleCount = 0;
    float m_maxDistanceFromSteadyPosition = 0.0f;
    float m_lastOffsetX = 0.0f;
    float m_lastOffsetY = 0.0f;
};

} // namespace halvern_sdk::zarun
