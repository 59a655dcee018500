#pragma once
// A debouncer that turns a per-frame yes/no into a steady yes: an episode
// starts with a yes, is confirmed once its yes time exceeds the wait time
// while the share of yes since the episode began stays at or above the
// acceptance ratio, and bridges gaps of no up to the hold limit. Times are
// the frame intervals handed in, so the result depends on the frames' time
// stamps, never on the wall clock.
//
// Threads: one owner thread at a time (the calibration pipeline's frame
// thread); no locks.

#include <cstdint>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::algos {

class RelaxedPersistency {
public:
    enum STATE : uint32_t { IDLE = 0, PENDING = 1, ACTIVE = 2, HOLDING = 3 };

    // Reads "wait_min_time_ms", "hold_max_time_ms" (INT) and
    // "acceptance_ratio" (FLOAT); the first missing or mistyped key fails
    // with -2 and leaves the settings as they were. Starts idle.
    RESULT init(data_abstraction::ParameterSet& params);
    // One frame: `input` for this frame, `dtMs` the interval since the last
    // one. True while the episode is confirmed.
    bool process(bool input, unsigned int dtMs);
    // Back to idle with all times 0, as after init.
    void restart();

    uint32_t state() const { return m_state; }
    uint32_t trueTime() const { return m_trueTime; }
    uint32_t falseTime() const { return m_falseTime; }
    uint32_t holdTime() const { return m_holdTime; }
    bool restarted() const { return m_restarted; }

private:
    bool ratioHolds() const;

    uint32_t m_state = IDLE;
    uint32_t m_trueTime = 0;
    uint32_t m_falseTime = 0;
    uint32_t m_holdTime = 0;
    bool m_restarted = false;
    int32_t m_waitMinTime = 0;
    int32_t m_holdMaxTime = 0;
    float m_acceptanceRatio = -1.0f;
};

} // namespace halvern_sdk::algos
