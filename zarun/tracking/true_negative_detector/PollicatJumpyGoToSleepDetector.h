#pragma once
// A jumpy-track detector that also recognises the go-to-sleep gesture, the
// hand let drop: when the selected tracked position moves down by at least
// "down_motion_min_delta_y" with a sideways step of at most
// "down_motion_max_delta_x" on "go_to_sleep_down_frame_count" consecutive
// frames with a selected candidate, it raises GO_TO_SLEEP and starts
// counting anew. y falls as the finger moves down.
//
// Its output is the tracked list. Its module name is the base's "UNKNOWN".
// Threads and events: see TrueNegativeDetector.h.

#include <cstdint>
#include <limits>

#include "zarun/tracking/true_negative_detector/PollicatJumpyDetector.h"

namespace halvern_sdk::zarun {

class TimeoutJumpyGoToSleepDetector : public TimeoutJumpyDetector {
public:
    TimeoutJumpyGoToSleepDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~TimeoutJumpyGoToSleepDetector() override;

    // The jumpy keys, then "go_to_sleep_down_frame_count" (INT),
    // "down_motion_max_delta_x" and "down_motion_min_delta_y" (FLOAT), all
    // required.
    RESULT initImpl(const data_abstraction::ParameterSet& params) override;
    // Stops the timers, empties the history, forgets the reference and the count.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& prioritized,
                       const data_abstraction::ITrackerCandidates& tracked, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* intermediates) override;
    using TrueNegativeDetector::visualize;
    RESULT visualize(const data_abstraction::ZarunFrame& frame, const data_abstraction::ParameterSet& params) override;

    int32_t downCounter() const { return m_downCounter; }

protected:
    int32_t m_downFrameCount = std::numeric_limits<int32_t>::max();
    float m_maxDeltaX = std::numeric_limits<float>::min();
    float m_minDeltaY = std::numeric_limits<float>::max();
    int32_t m_downCounter = 0;

private:
    void setReference(const data_abstraction::TrackerCandidate& c)
    {
        m_referenceSet = true;
        m_referenceX = c.x;
        m_referenceY = c.y;
    }

    // The selected candidate of the last frame that had one; only its x and
    // y are compared, so only they are kept.
    bool m_referenceSet = false;
    float m_referenceX = 0.0f;
    float m_referenceY = 0.0f;
};

} // namespace halvern_sdk::zarun
