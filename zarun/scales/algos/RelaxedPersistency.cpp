/*
 * Debounces a per-frame boolean with the four states IDLE, PENDING, ACTIVE and HOLDING. `init`
 * stores the three limits and calls `restart`, and `process` then runs once per frame with that
 * frame's interval. An acceptance ratio of -1 marks a detector that was never initialised.
 * `restarted()` stays true after a restart until the next `process` call.
 */
#include "zarun/scales/algos/RelaxedPersistency.h"

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::algos {

RESULT RelaxedPersistency::init(data_abstraction::ParameterSet& params)
{
    int waitMin = 0;
    int holdMax = 0;
    float ratio = 0.0f;
    data_abstraction::ParameterReader read(params);
    // The reads are chained and stop at the first failing key.
    read("wait_min_time_ms", waitMin)("hold_max_time_ms", holdMax)("acceptance_ratio", ratio);
    if (!read.ok()) return read.result();
    m_waitMinTime = waitMin;
    m_holdMaxTime = holdMax;
    m_acceptanceRatio = ratio;
    restart();
    return RESULT_OK;
}

void RelaxedPersistency::restart()
{
    m_state = IDLE;
    m_trueTime = 0;
    m_falseTime = 0;
    m_holdTime = 0;
    m_restarted = true;
}

bool RelaxedPersistency::ratioHolds() const
{
    // The sum wraps as the 32-bit times do; it is judged in float.
    const uint32_t total = m_trueTime + m_falseTime;
    // Example: 300 ms true and 100 ms false with ratio 0.7 give 400 × 0.7 = 280 ≤ 300, so the
    // ratio holds.
    return static_cast<float>(total) * m_acceptanceRatio <= static_cast<float>(m_trueTime);
}

bool RelaxedPersistency::process(bool input, unsigned int dtMs)
{
    // The error is only reported; the frame is still processed.
    if (m_acceptanceRatio == -1.0f) {
        ZARUN_REPORT_ERROR("Please call the init first!");
    }
    if (input) {
        m_trueTime += dtMs;
        m_holdTime = 0;
    } else {
        m_falseTime += dtMs;
        m_holdTime += dtMs;
    }
    // Cleared before the switch, so a restart inside this call sets it again.
    m_restarted = false;

    switch (m_state) {
    case IDLE:
        if (input) {
            // The episode starts with this frame's interval as its true time.
            m_falseTime = 0;
            m_state = PENDING;
        }
        return false;
    case PENDING:
        if (!ratioHolds()) {
            restart();
            return false;
        }
        // Confirmation needs strictly more true time than the wait.
        if (m_trueTime > static_cast<uint32_t>(m_waitMinTime)) {
            m_state = ACTIVE;
            return true;
        }
        return false;
    case ACTIVE:
        if (input) return true;
        // The first false frame already returns false; HOLDING keeps returning false until a true
        // frame makes it ACTIVE again.
        m_state = HOLDING;
        return false;
    case HOLDING:
        if (m_holdTime > static_cast<uint32_t>(m_holdMaxTime) || !ratioHolds()) {
            restart();
            return false;
        }
        if (input) {
            m_state = ACTIVE;
            return true;
        }
        return false;
    default:
        ZARUN_REPORT_ERROR("Please review all the algo logic, you should never reach this point!");
        return false;
    }
}

} // namespace halvern_sdk::algos
