#pragma once
// Decides frame by frame whether a finger is tracked: a new finger must be
// seen for "wait_min_time_ms" before it is reported (TRACK_INITIATED, then
// ON_TRACKING), and a lost finger is held at its last position
// (EXTRAPOLATING) for up to "hold_max_time_ms" before the track is given up
// (NOT_TRACKING). Only the first input candidate matters. The timers count
// the frames' time-stamp intervals.
//
// Output lists follow the family's rule (Tracker.h). Threads: the pipeline's
// frame thread; no lock.

#include <cstdint>

#include "zarun/tracking/Tracker.h"

namespace halvern_sdk::zarun {

class TrackerLogic : public virtual Tracker {
public:
    TrackerLogic(PIPELINE_STATE state, const ZarunCache& cache);
    ~TrackerLogic() override;

    // "hold_max_time_ms" (UINT), "wait_min_time_ms" (UINT),
    // "output_during_extrapolation" (BOOL), all required; the timers and the
    // state keep their values.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // NOT_TRACKING and the hold timer stopped; the wait timer keeps its count.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Draws the state and the output's points into the frame's master image
    // (no window).
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ITrackerCandidates** output,
                   data_abstraction::ParameterSet* intermediates) override;

    data_abstraction::TRACK_STATUS state() const { return m_state; }
    uint32_t holdTimer() const { return m_holdTimer; }
    uint32_t waitTimer() const { return m_waitTimer; }

private:
    uint32_t m_holdMaxTime = 0;
    uint32_t m_waitMinTime = 0;
    bool m_outputDuringExtrapolation = false;
    uint32_t m_holdTimer = 0;
    uint32_t m_waitTimer = 0;
    data_abstraction::TRACK_STATUS m_state = data_abstraction::NOT_TRACKING;
};

} // namespace halvern_sdk::zarun
