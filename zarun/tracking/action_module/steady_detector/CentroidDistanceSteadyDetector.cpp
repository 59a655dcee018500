/*
 * Decides when the first tracked candidate has stayed in one place long enough. Each sample within
 * the radius of the running mean, using x and y only, is folded into that mean; a sample farther
 * away restarts the mean and its time window from itself. Once the window spans the minimum time,
 * the state becomes STEADY and the count starts over, so another hold must build up from the next
 * sample. visualize reads the same members under the worker lock.
 */
#include "zarun/tracking/action_module/steady_detector/CentroidDistanceSteadyDetector.h"

#include <cmath>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

CentroidDistanceSteadyDetector::CentroidDistanceSteadyDetector(PIPELINE_STATE state,
                                                               const ZarunCache& cache)
    : SteadyDetector("CentroidDistanceSteadyDetector", state, cache)
{
}

CentroidDistanceSteadyDetector::~CentroidDistanceSteadyDetector() { stopWorker(); }

RESULT CentroidDistanceSteadyDetector::initImpl(data_abstraction::ParameterSet& params)
{
    // The state is cleared first; the thresholds are only stored once both keys are read.
    m_state = NOT_STEADY;
    m_sampleCount = 0;
    float maxDistance = 0.0f;
    int minTime = 0;
    data_abstraction::ParameterReader read(params);
    read("max_distance_from_steady_position", maxDistance);
    read("min_time_detected_steady_position", minTime);
    if (!read.ok()) {
        return read.result();
    }
    m_maxDistanceFromSteadyPosition = maxDistance;
    m_minTimeDetectedSteadyPosition = minTime;
    return RESULT_OK;
}

RESULT CentroidDistanceSteadyDetector::processImpl(
    const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
    data_abstraction::ParameterSet* /*intermediateResults*/)
{
    const uint64_t now = frame.timeStamp[0];
    data_abstraction::TrackerCandidate sample;
    // Losing the candidate ends any hold: the count and window restart and the state is
    // NOT_STEADY.
    if (!firstCandidate(candidates, sample)) {
        m_sampleCount = 0;
        m_windowStart = now;
        m_state = NOT_STEADY;
        return RESULT_OK;
    }
    // The first sample only seeds the mean and the window. It returns without touching m_state, so
    // a STEADY from the previous frame is still the state after this frame.
    if (m_sampleCount == 0) {
        m_sampleCount = 1;
        m_windowStart = now;
        m_position = sample;
        return RESULT_OK;
    }

    m_lastOffsetX = sample.x - m_position.x;
    m_lastOffsetY = sample.y - m_position.y;
    const float distance = std::sqrt(m_lastOffsetX * m_lastOffsetX + m_lastOffsetY * m_lastOffsetY);
    // A sample strictly closer than the radius joins the hold. For example, a mean of three
    // samples at x 10 plus a new x 14 becomes (3 * 10 + 14) / 4 = 11.
    if (distance < m_maxDistanceFromSteadyPosition) {
        const float n = static_cast<float>(m_sampleCount);
        const auto mean = [n](float old, float value) { return (n * old + value) / (n + 1.0f); };
        m_position.x = mean(m_position.x, sample.x);
        m_position.y = mean(m_position.y, sample.y);
        m_position.z = mean(m_position.z, sample.z);
        m_position.u = mean(m_position.u, sample.u);
        m_position.v = mean(m_position.v, sample.v);
        ++m_sampleCount;
    } else {
        m_position = sample;
        m_sampleCount = 1;
        m_windowStart = now;
    }

    // With a minimum of 500 ms and a window starting at 1000, the frame at 1500 is steady; each
    // jump away restarts the window from that frame.
    if (now - m_windowStart >= static_cast<uint64_t>(m_minTimeDetectedSteadyPosition)) {
        m_windowStart = now;
        m_sampleCount = 0;
        m_state = STEADY;
    } else {
        m_state = NOT_STEADY;
    }
    return RESULT_OK;
}

RESULT CentroidDistanceSteadyDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    m_sampleCount = 0;
    ZARUN_CHECK(SteadyDetector::resetImpl(roi));
    return RESULT_OK;
}

RESULT CentroidDistanceSteadyDetector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                                 data_abstraction::ParameterSet& /*intermediateResults*/)
{
    std::unique_lock<std::mutex> lock = lockAgainstWorker();
    const cv::Scalar white(255, 255, 255);
    cv::Mat view(480, 640, CV_8UC3, cv::Scalar::all(0));
    cv::Mat left = view(cv::Rect(0, 0, 320, 480));
    cv::rectangle(left, cv::Point(50, 50), cv::Point(270, 430), white, 1, cv::LINE_8);
    cv::line(left, cv::Point(50, 240), cv::Point(270, 240), white, 1, cv::LINE_8);
    cv::circle(left, cv::Point(160, 240), 3, white, cv::FILLED, cv::LINE_8);
    // The left panel centres the mean at (160, 240) with 3 pixels per unit: the square shows the
    // radius, and the magenta dot the last offset with x mirrored.
    const int half = 3 * static_cast<int>(m_maxDistanceFromSteadyPosition);
    cv::rectangle(left, cv::Point(160 - half, 240 - half), cv::Point(160 + half, 240 + half), white, 1,
                  cv::LINE_8);
    cv::circle(left,
               cv::Point(160 - 3 * static_cast<int>(m_lastOffsetX), 240 + 3 * static_cast<int>(m_lastOffsetY)),
               2, cv::Scalar(255, 0, 255), cv::FILLED, cv::LINE_8);
    cv::Mat right = view(cv::Rect(320, 0, 320, 480));
    // The right panel's outline is min time * 90 / 1000 pixels tall (500 ms gives 45), and the
    // fill grows 3 pixels per sample in the mean.
    cv::rectangle(right, cv::Point(100, 100),
                  cv::Point(200, 100 + m_minTimeDetectedSteadyPosition * 90 / 1000), white, 1, cv::LINE_8);
    cv::rectangle(right, cv::Point(100, 100), cv::Point(200, 100 + 3 * m_sampleCount), white, cv::FILLED,
                  cv::LINE_8);
    cv::imshow("Steady detection", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
