/*
 * Adds a down-motion counter on top of the jumpy and timeout tests. Each frame with a selected,
 * set candidate compares its x and y with those kept from the previous such frame and counts
 * consecutive downward steps. When the count reaches its limit, it raises GO_TO_SLEEP. initImpl
 * reads the limits and zeroes the count, resetImpl also forgets the reference, and visualize only
 * shows the jumpy history.
 */
#include "zarun/tracking/true_negative_detector/PollicatJumpyGoToSleepDetector.h"

#include <cmath>
#include <string>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::TrackerCandidate;

TimeoutJumpyGoToSleepDetector::TimeoutJumpyGoToSleepDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : TrueNegativeDetector(state, cache), TimeoutJumpyDetector(state, cache)
{
}

TimeoutJumpyGoToSleepDetector::~TimeoutJumpyGoToSleepDetector() = default;

RESULT TimeoutJumpyGoToSleepDetector::initImpl(const data_abstraction::ParameterSet& params)
{
    ZARUN_CHECK(TimeoutJumpyDetector::initImpl(params));
    data_abstraction::ParameterReader read(params);
    for (const char* key : {"go_to_sleep_down_frame_count", "down_motion_max_delta_x", "down_motion_min_delta_y"}) {
        read.require(params.isDefined(key), std::string("Parameter ") + key + " not found!");
    }
    int downFrameCount = 0;
    float maxDeltaX = 0.0f;
    float minDeltaY = 0.0f;
    read("go_to_sleep_down_frame_count", downFrameCount)("down_motion_max_delta_x", maxDeltaX)(
        "down_motion_min_delta_y", minDeltaY);
    if (!read.ok()) return read.result();
    m_downFrameCount = downFrameCount;
    m_maxDeltaX = maxDeltaX;
    m_minDeltaY = minDeltaY;
    m_downCounter = 0;
    return RESULT_OK;
}

RESULT TimeoutJumpyGoToSleepDetector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    stopTimers();
    clearHistories();
    m_downCounter = 0;
    m_referenceSet = false;
    return RESULT_OK;
}

RESULT TimeoutJumpyGoToSleepDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                                  const data_abstraction::ITrackerCandidates& prioritized,
                                                  const data_abstraction::ITrackerCandidates& tracked,
                                                  data_abstraction::ITrackerCandidates** out,
                                                  data_abstraction::PhysicalROI* roi,
                                                  data_abstraction::ParameterSet* intermediates)
{
    ZARUN_CHECK(TimeoutJumpyDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));

    const TrackerCandidate* t = selectedCandidate();
    if (t == nullptr || isUnset(*t)) return RESULT_OK;
    if (!m_referenceSet) {
        setReference(*t);
        // The first frame only sets the reference, since no step exists yet.
        return RESULT_OK;
    }
    // Written so that a not-a-number step fails the test.
    const bool down = std::fabs(m_referenceX - t->x) <= m_maxDeltaX && m_referenceY - t->y >= m_minDeltaY;
    m_downCounter = down ? m_downCounter + 1 : 0;
    // The reference follows every selected frame, so each step is measured from the frame before,
    // not from where the drop began.
    setReference(*t);
    if (m_downCounter >= m_downFrameCount) {
        m_downCounter = 0;
        // Clearing the reference makes the next selected frame a new start, so a continued drop
        // needs the full count again.
        m_referenceSet = false;
        throwTerminationEvent(GO_TO_SLEEP);
    }
    return RESULT_OK;
}

RESULT TimeoutJumpyGoToSleepDetector::visualize(const data_abstraction::ZarunFrame& frame,
                                                const data_abstraction::ParameterSet& params)
{
    ZARUN_CHECK(TimeoutJumpyDetector::visualize(frame, params));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
