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
//
// The history runs on every tracking frame, so it keeps only the six
// coordinates the test uses, in a ring sized once by initImpl: a frame
// allocates nothing for it.

#include <cstdint>
#include <vector>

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
    size_t historySize() const { return m_count; }

    // x, y, z, u, v and d of a position, a prediction or an error.
    struct Point6 {
        float x = 0.0f, y = 0.0f, z = 0.0f, u = 0.0f, v = 0.0f, d = 0.0f;
    };

protected:
    // One stored position with its three predictions and their absolute
    // errors (all zero until its neighbours give them).
    struct HistoryEntry {
        Point6 measured, midpoint, forward, backward, midpointError, forwardError, backwardError;
    };

    // Whether a candidate is (in x, y, z, u, v, d and classes) a default one.
    static bool isUnset(const data_abstraction::Candidate3D& candidate);
    void clearHistories();
    // Gives the ring room for `capacity` entries, keeping the newest ones.
    void resizeHistory(size_t capacity);
    // Entry j of the history, 0 the oldest.
    HistoryEntry& entry(size_t j) { return m_ring[(m_head + j) % m_ring.size()]; }
    const HistoryEntry& entry(size_t j) const { return m_ring[(m_head + j) % m_ring.size()]; }

    // Room for history length + 1 entries: the newest one is added before
    // the oldest one is dropped.
    std::vector<HistoryEntry> m_ring;
    size_t m_head = 0;
    size_t m_count = 0;
    int32_t m_historyLength = 0;
    float m_jumpThresholdX = 0.0f;
    float m_jumpThresholdY = 0.0f;
    int32_t m_minJumpCount = 0;
};

} // namespace halvern_sdk::zarun
