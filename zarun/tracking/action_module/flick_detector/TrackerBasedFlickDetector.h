#pragma once
// The flick on the tracked 3-D position: from where the attempt starts the
// finger must move south past a leaving distance, inside an allowed box and
// a corridor that narrows sideways, turn back and return close to the start,
// mostly vertically, within time limits that grow with the finger's depth.
// Runs on its owner's thread; times are frame time stamps (ms).

#include <cstdint>
#include <vector>

#include "zarun/tracking/action_module/flick_detector/FlickDetector.h"

namespace halvern_sdk::zarun {

class TrackerBasedFlickDetector final : public FlickDetector {
public:
    TrackerBasedFlickDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~TrackerBasedFlickDetector() override;

    // All thirteen keys are required; both boxes must hold four values and
    // "normalization_min_distance" must be above 0.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                       const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Debug view in the window "Flick detection".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    float distanceScale() const { return m_distanceScale; }

private:
    void reject();

    float m_minDistanceLeavingSouth = 0.0f;
    std::vector<float> m_maxDistanceLeaving;
    float m_maxDistancePercentageReturningSouth = 0.0f;
    int m_maxFlickLengthTotal = 0;
    int m_maxFlickLengthReturning = 0;
    std::vector<float> m_firstMovementDetectionDistanceTh;
    int m_maxMovementDurationTh = 0;
    float m_normalizationMinDistance = 0.0f;
    float m_normalizationMaxDistance = 0.0f;
    float m_trapezoidDeltaX1 = 0.0f;
    float m_trapezoidDeltaY1 = 0.0f;
    float m_trapezoidDeltaY2 = 0.0f;
    float m_minRatioYX = 1.0f;
    int m_attemptFrames = 0;
    uint64_t m_startTime = 0;
    uint64_t m_returnStartTime = 0;
    float m_dx = 0.0f;
    float m_dy = 0.0f;
    float m_maxAbsDx = 0.0f;
    float m_maxAbsDy = 0.0f;
    float m_peakDy = 0.0f;
    uint64_t m_moveStartTime = 0;
    float m_distanceScale = 1.0f;
    uint64_t m_lastFrameTime = 0;
};

} // namespace halvern_sdk::zarun
