/*
 * Turns per-frame point-classifier hits into one open-hand action. processImpl picks the first
 * selected candidate and runs the classifier on it. For each detection it gets back, it adds one
 * vote stamped with the frame time, then drops votes older than the window. The action fires once
 * when the remaining count exceeds the trigger count and a selected candidate gives it a position.
 * m_triggered holds it off until the count falls back, when resetImpl clears both the votes and
 * the flag.
 */
#include "zarun/tracking/action_module/HogOpenHand.h"

#include <vector>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

HogOpenHand::HogOpenHand(PIPELINE_STATE state, const ZarunCache& cache)
    : ActionModule("HogOpenHand", state, cache)
{
}

HogOpenHand::~HogOpenHand()
{
    stopWorker();
    m_votes.clear();
}

RESULT HogOpenHand::initImpl(data_abstraction::ParameterSet& params)
{
    int windowMs = 0;
    int triggerCount = 0;
    data_abstraction::ParameterReader read(params);
    read("hog_timewindow_ms", windowMs);
    read("hog_postive_count_to_trigger", triggerCount);
    // Below 0 the action would fire in frames without a selected candidate,
    // which gives it no position.
    read.require(triggerCount >= 0, "hog_postive_count_to_trigger must be >= 0");
    // Nothing is stored unless every key was read and the check passed, so a refused configuration
    // keeps the previous window and trigger count.
    if (!read.ok()) return read.result();
    m_windowMs = windowMs;
    m_triggerCount = triggerCount;
    m_classifier.setCameraImageSize(algos::cameraImageOf(getCache()));
    return m_classifier.init(params, nullptr);
}

RESULT HogOpenHand::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_votes.clear();
    m_triggered = false;
    return RESULT_OK;
}

RESULT HogOpenHand::processImpl(const data_abstraction::ZarunFrame& frame,
                                const data_abstraction::ITrackerCandidates& candidates,
                                data_abstraction::ParameterSet* /*intermediateResults*/)
{
    // The candidates are copied so that `selected` points into a member that lives until the
    // action descriptor is filled below.
    m_candidates = candidates;
    const uint64_t now = frame.timeStamp[0];
    const data_abstraction::TrackerCandidate* selected = nullptr;
    for (uint32_t i = 0; i < m_candidates.size(); ++i) {
        if (m_candidates[i].selected) {
            selected = &m_candidates[i];
            break;
        }
    }
    if (selected != nullptr) {
        std::vector<cv::Point> detections;
        ZARUN_CHECK(m_classifier.classify(frame, *selected, detections, data_abstraction::VC_MASTER, &getCache()));
        // Every detection adds a vote with the same time stamp: three detections in one frame add
        // three votes.
        for (size_t i = 0; i < detections.size(); ++i) m_votes.push_back({1, now});
    }
    // Votes are pushed in frame order, so the oldest is at the front. With a 500 ms window, a vote
    // from 1000 survives at 1500 and is dropped at 1501.
    while (!m_votes.empty() && now - m_votes.front().time > static_cast<uint64_t>(m_windowMs)) {
        m_votes.pop_front();
    }
    const int64_t count = static_cast<int64_t>(m_votes.size());
    // Strictly greater: a trigger count of 2 needs three votes in the window, and a count of 0
    // needs one.
    if (count > m_triggerCount) {
        // Without a selected candidate there is no position to report, so the action waits for a
        // frame that has one while the count stays high.
        if (!m_triggered && selected != nullptr) {
            m_triggered = true;
            ZARUN_ACTION_DESCRIPTOR descriptor{};
            descriptor.x = selected->x;
            descriptor.y = selected->y;
            descriptor.z = selected->z;
            descriptor.row = selected->v;
            descriptor.col = selected->u;
            descriptor.kind = ACTION_OPEN_HAND;
            descriptor.actionClass = ACTION_CLASS_HAND;
            ZARUN_CHECK(throwActionEvent(descriptor, false));
        }
    } else if (m_triggered) {
        resetImpl(data_abstraction::PhysicalROI());
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
