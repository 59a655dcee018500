/*
 * Implements a four-state track gate that looks only at whether the input has a first candidate.
 * Consecutive detections move NOT_TRACKING through TRACK_INITIATED to ON_TRACKING once m_waitTimer
 * reaches wait_min_time_ms. Misses move a track to EXTRAPOLATING and, after hold_max_time_ms, to
 * NOT_TRACKING. Both timers advance by the base's m_frameIntervalMs per frame. ON_TRACKING outputs
 * the current candidate and EXTRAPOLATING may output the last one seen; visualize draws the state
 * and the output positions.
 */
#include "zarun/tracking/tracker/TrackerLogic.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::EXTRAPOLATING;
using data_abstraction::ICandidatesIterator;
using data_abstraction::NOT_TRACKING;
using data_abstraction::ON_TRACKING;
using data_abstraction::TRACK_INITIATED;
using data_abstraction::TrackerCandidate;

namespace {

// Timers saturate rather than wrap: a wrapped hold timer would bring a
// long-lost track back.
uint32_t addSaturated(uint32_t a, uint32_t b)
{
    // For example, a = max − 5 and b = 10 give max instead of 4.
    return b > std::numeric_limits<uint32_t>::max() - a ? std::numeric_limits<uint32_t>::max() : a + b;
}

// A pixel coordinate truncated toward zero, clamped so that unset or absurd
// positions draw off-image instead of overflowing.
int pixel(double value)
{
    // Non-finite values map to the int16 minimum, far off any image.
    if (!std::isfinite(value)) return std::numeric_limits<int16_t>::min();
    // Clamped to ±30000, then truncated toward zero: −2.7 gives −2.
    return static_cast<int>(std::trunc(std::fmax(-30000.0, std::fmin(30000.0, value))));
}

} // namespace

TrackerLogic::TrackerLogic(PIPELINE_STATE state, const ZarunCache& cache) : Tracker("TRACKER_LOGIC", state, cache) {}

TrackerLogic::~TrackerLogic() = default;

RESULT TrackerLogic::init(data_abstraction::ParameterSet& params)
{
    (void)Tracker::init(params); // no tracker logic step reads the calibration
    unsigned int holdMax = 0;
    unsigned int waitMin = 0;
    bool outputDuringExtrapolation = false;
    data_abstraction::ParameterReader read(params);
    read("hold_max_time_ms", holdMax)("wait_min_time_ms", waitMin)("output_during_extrapolation",
                                                                     outputDuringExtrapolation);
    if (!read.ok()) return read.result();
    // Stored as given; 0 for either time is accepted.
    m_holdMaxTime = holdMax;
    m_waitMinTime = waitMin;
    m_outputDuringExtrapolation = outputDuringExtrapolation;
    return RESULT_OK;
}

RESULT TrackerLogic::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    // m_waitTimer keeps its value here; it is zeroed by the next frame without a candidate or on
    // reaching ON_TRACKING.
    m_holdTimer = 0;
    m_state = NOT_TRACKING;
    return RESULT_OK;
}

RESULT TrackerLogic::process(const data_abstraction::ZarunFrame& frame,
                             const data_abstraction::ITrackerCandidates& candidates,
                             data_abstraction::ITrackerCandidates** output,
                             data_abstraction::ParameterSet* intermediates)
{
    // The first input candidate, taken before the base empties the output
    // (which may be the input itself).
    // (A copy made directly: a default candidate costs its descriptor slots.)
    std::optional<TrackerCandidate> taken;
    {
        std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
        TrackerCandidate* c = it ? it->first() : nullptr;
        if (c != nullptr && !it->isDone()) taken.emplace(*c);
    }
    // Only presence drives the states; selection and depth are not looked at.
    const bool found = taken.has_value();

    ZARUN_CHECK(Tracker::process(frame, candidates, output, intermediates));
    const uint32_t dt = m_frameIntervalMs;

    if (found) {
        switch (m_state) {
        case ON_TRACKING:
        case EXTRAPOLATING:
            m_state = ON_TRACKING;
            break;
        case TRACK_INITIATED:
            // With dt 33 and a wait of 100, detections give 33 and 66 while in TRACK_INITIATED and
            // reach ON_TRACKING at 99 + 33 = 132. With a wait of 0 a track still spends one frame
            // in TRACK_INITIATED.
            m_waitTimer = addSaturated(m_waitTimer, dt);
            m_state = m_waitTimer >= m_waitMinTime ? ON_TRACKING : TRACK_INITIATED;
            break;
        case NOT_TRACKING:
        default:
            m_waitTimer = addSaturated(m_waitTimer, dt);
            m_state = TRACK_INITIATED;
            break;
        }
        // Kept for output during later misses.
        m_lastCandidate.assignShared(*taken);
        if (m_state == ON_TRACKING) m_waitTimer = 0;
        m_holdTimer = 0;
    } else {
        if (m_state == ON_TRACKING || m_state == EXTRAPOLATING) {
            m_holdTimer = addSaturated(m_holdTimer, dt);
            // With dt 33 and a hold of 100, misses give 33, 66 and 99 (EXTRAPOLATING), and the
            // fourth, at 132, ends the track. The test is strict here, unlike the wait's >=.
            m_state = m_holdTimer > m_holdMaxTime ? NOT_TRACKING : EXTRAPOLATING;
        } else {
            // A miss during TRACK_INITIATED drops back, so detections have to be consecutive.
            m_state = NOT_TRACKING;
        }
        if (m_state == NOT_TRACKING) m_holdTimer = 0;
        m_waitTimer = 0;
    }

    if (m_state == EXTRAPOLATING) {
        // The stored copy is marked, so it is output as extrapolated.
        m_lastCandidate.trackStatus = EXTRAPOLATING;
        if (m_outputDuringExtrapolation) m_output->add(m_lastCandidate);
    } else if (m_state == ON_TRACKING) {
        taken->trackStatus = ON_TRACKING;
        m_output->add(*taken);
    }
    return RESULT_OK;
}

RESULT TrackerLogic::visualize(const data_abstraction::ZarunFrame& frame,
                               data_abstraction::ParameterSet& /*intermediateResults*/)
{
    if (m_output == nullptr) return RESULT_OK;
    cv::Mat master;
    frame.getImage(master, data_abstraction::VC_MASTER);
    // Unlike the smoothers, a missing image is an error here.
    if (master.empty()) {
        ZARUN_REPORT_ERROR("No master image to draw the tracker state into");
        return RESULT_NO_IMAGE;
    }
    static const char* const texts[] = {"status: TRACK INITIATED", "status: ON_TRACKING", "status: EXTRAPOLATING",
                                        "status: NOT_TRACKING"};
    static const cv::Scalar colours[] = {cv::Scalar(0, 204, 255), cv::Scalar(0, 255, 0), cv::Scalar(255, 0, 0),
                                         cv::Scalar(0, 0, 0)};
    // Any state value above NOT_TRACKING shows the last entry.
    const size_t s = m_state <= NOT_TRACKING ? static_cast<size_t>(m_state) : 3;
    cv::putText(master, texts[s], cv::Point(20, 20), cv::FONT_HERSHEY_COMPLEX_SMALL, 0.8, colours[s], 1,
                cv::LINE_AA);

    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(m_output->createIterator());
    if (!it) return RESULT_OK;
    for (TrackerCandidate* c = it->first(); !it->isDone(); c = it->next()) {
        const int u = pixel(c->u);
        const int v = pixel(c->v);
        // The second circle sits at u − d, rounded; a non-finite d draws it off-image.
        const int slaveU = std::isfinite(c->d) ? pixel(std::round(static_cast<double>(u) - c->d))
                                               : std::numeric_limits<int16_t>::min();
        cv::circle(master, cv::Point(u, v), 5, cv::Scalar(0, 0, 255), cv::FILLED);
        cv::circle(master, cv::Point(slaveU, v), 5, cv::Scalar(0, 0, 128), cv::FILLED);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
