#pragma once
// A timeout detector that also ends tracks whose trajectory jumps: it keeps
// the last "history_length_for_jump_detection" selected positions, predicts
// each from its neighbours three ways (midpoint of both neighbours, forward
// from the two before, backward from the two after) and counts the positions
// that all three predictions miss by more than "jump_th_x" in x or
// "jump_th_y" in y. When a full history holds at least
// "min_jumps_percentage_for_jumpy_trajectory" x length such positions, it
// raises JUMPY_TRACK (on every frame while they stay in the history).
//
// Its output is the tracked list. Frames without a selected candidate leave
// the history as it is. Threads and events: see TrueNegativeDetector.h.

#include <array>
#include <cstdint>
#include <deque>

#include "zarun/tracking/true_negative_detector/PollicatDetector.h"

namespace halvern_sdk::zarun {

class TimeoutJumpyDetector : public TimeoutDetector {
public:
    TimeoutJumpyDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~TimeoutJumpyDetector() override;

    // The timeout keys, then "history_length_for_jump_detection" (INT, at
    // least 3), "jump_th_x", "jump_th_y" and
    // "min_jumps_percentage_for_jumpy_trajectory" (FLOAT), all required.
    RESULT initImpl(const data_abstraction::ParameterSet& params) override;
    // Stops the timers and empties the history.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& prioritized,
                       const data_abstraction::ITrackerCandidates& tracked, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* intermediates) override;
    using TrueNegativeDetector::visualize;
    // Debug view of the history in the window "Jumpy Track Detector".
    RESULT visualize(const data_abstraction::ZarunFrame& frame, const data_abstraction::ParameterSet& params) override;

    int32_t minimumJumpCount() const { return m_minJumpCount; }
    size_t historySize() const { return m_histories[0].size(); }

protected:
    enum { MEASURED, MIDPOINT, FORWARD, BACKWARD, MIDPOINT_ERROR, FORWARD_ERROR, BACKWARD_ERROR, HISTORIES };

    // The first selected candidate of m_lastCandidates, or a default one.
    data_abstraction::TrackerCandidate selectedCandidate() const;
    // Whether a candidate is (in x, y, z, u, v, d and classes) a default one.
    static bool isUnset(const data_abstraction::Candidate3D& candidate);
    void clearHistories();

    std::array<std::deque<data_abstraction::TrackerCandidate>, HISTORIES> m_histories;
    int32_t m_historyLength = 0;
    float m_jumpThresholdX = 0.0f;
    float m_jumpThresholdY = 0.0f;
    int32_t m_minJumpCount = 0;
};

} // namespace halvern_sdk::zarun
