/*
 * Decides frame by frame whether the first tracked candidate performs a flick. An attempt records
 * its start position and time, then measures the offset dx, dy from that start on each frame. It
 * rejects when the offset leaves the allowed box or sideways corridor, or when a time limit scaled
 * by depth runs out, and otherwise steps idle, leaving, returning, detected. visualize reads the
 * same members under the worker lock.
 */
#include "zarun/tracking/action_module/flick_detector/TrackerBasedFlickDetector.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

TrackerBasedFlickDetector::TrackerBasedFlickDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : FlickDetector("TrackerBasedFlickDetector", state, cache)
{
}

TrackerBasedFlickDetector::~TrackerBasedFlickDetector() { stopWorker(); }

RESULT TrackerBasedFlickDetector::initImpl(data_abstraction::ParameterSet& params)
{
    m_state = FLICK_IDLE;
    m_attemptFrames = 0;
    m_startTime = 0;
    m_maxAbsDx = 0.0f;
    m_maxAbsDy = 0.0f;
    m_peakDy = 0.0f;
    m_moveStartTime = 0;

    // Read into locals so that a refused configuration leaves nothing half set.
    float minLeaving = 0.0f, percentage = 0.0f, nMin = 0.0f, nMax = 0.0f;
    float x1 = 0.0f, y1 = 0.0f, y2 = 0.0f, ratio = 1.0f;
    int total = 0, returning = 0, movement = 0;
    std::vector<float> leavingBox, restBox;
    data_abstraction::ParameterReader read(params);
    read("min_distance_leaving_south", minLeaving);
    read("max_distance_leaving", leavingBox);
    read("max_distance_percentage_returning_south", percentage);
    read("max_flick_length_total", total);
    read("max_flick_length_returning", returning);
    read("first_movement_detection_distance_th", restBox);
    read("max_movement_duration_th", movement);
    read("normalization_min_distance", nMin);
    read("normalization_max_distance", nMax);
    read("allowed_trapezoid_delta_x1", x1);
    read("allowed_trapezoid_delta_y1", y1);
    read("allowed_trapezoid_delta_y2", y2);
    read("min_ratio_y_x_movement", ratio);
    // Both boxes are indexed 0 to 3; the depth scale divides by the minimum
    // distance, which must be positive for the time limits to mean anything.
    read.require(leavingBox.size() >= 4, "Parameter max_distance_leaving must hold 4 values!");
    read.require(restBox.size() >= 4, "Parameter first_movement_detection_distance_th must hold 4 values!");
    read.require(nMin > 0.0f, "Parameter normalization_min_distance must be greater than 0!");
    if (!read.ok()) {
        return read.result();
    }
    m_minDistanceLeavingSouth = minLeaving;
    m_maxDistanceLeaving = leavingBox;
    m_maxDistancePercentageReturningSouth = percentage;
    m_maxFlickLengthTotal = total;
    m_maxFlickLengthReturning = returning;
    m_firstMovementDetectionDistanceTh = restBox;
    m_maxMovementDurationTh = movement;
    m_normalizationMinDistance = nMin;
    m_normalizationMaxDistance = nMax;
    m_trapezoidDeltaX1 = x1;
    m_trapezoidDeltaY1 = y1;
    m_trapezoidDeltaY2 = y2;
    m_minRatioYX = ratio;
    return RESULT_OK;
}

RESULT TrackerBasedFlickDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    m_state = FLICK_IDLE;
    m_attemptFrames = 0;
    m_maxAbsDx = 0.0f;
    m_maxAbsDy = 0.0f;
    m_peakDy = 0.0f;
    m_moveStartTime = 0;
    ZARUN_CHECK(FlickDetector::resetImpl(roi));
    return RESULT_OK;
}

// Zeroing the frame count makes the next frame with a candidate start a new attempt, so the owner
// sees FLICK_REJECTED for one frame.
void TrackerBasedFlickDetector::reject()
{
    m_state = FLICK_REJECTED;
    m_attemptFrames = 0;
}

RESULT TrackerBasedFlickDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                              const data_abstraction::ITrackerCandidates& candidates,
                                              data_abstraction::ParameterSet* /*intermediateResults*/)
{
    const uint64_t now = frame.timeStamp[0];
    m_lastFrameTime = now;
    data_abstraction::TrackerCandidate p;
    // Without a candidate nothing else changes, but the attempt's time limits keep running because
    // they compare frame time stamps.
    if (!firstCandidate(candidates, p)) {
        return RESULT_OK;
    }

    // First frame of an attempt: the reset returns the state to idle and clears the peaks. The
    // start position and time are then taken from this candidate, so dx and dy are 0 here.
    if (m_attemptFrames == 0) {
        ZARUN_CHECK(resetImpl(data_abstraction::PhysicalROI()));
        m_position = p;
        m_startTime = now;
    }

    // Positive dy means the finger is now at a smaller y than at the start, i.e. south; positive
    // dx means a smaller x.
    m_dy = m_position.y - p.y;
    m_dx = m_position.x - p.x;
    m_maxAbsDx = std::max(m_maxAbsDx, std::fabs(m_dx));
    m_maxAbsDy = std::max(m_maxAbsDy, std::fabs(m_dy));

    // Clamps depth to the normalisation range and divides by its minimum. With a range of 300 to
    // 600, a depth of 450 gives a scale of 1.5, 200 gives 1.0 and 900 gives 2.0.
    float depth = p.z;
    if (depth < m_normalizationMinDistance) {
        depth = m_normalizationMinDistance;
    } else if (depth > m_normalizationMaxDistance) {
        depth = m_normalizationMaxDistance;
    }
    m_distanceScale = depth / m_normalizationMinDistance;

    const std::vector<float>& a = m_maxDistanceLeaving;
    const float x1 = m_trapezoidDeltaX1;
    const float y1 = m_trapezoidDeltaY1;
    // Slope of the corridor edge from (x1, y1) to (a[2], y2): with x1 10, y1 20, y2 5 and a[2] 40
    // it is 15 / 30 = 0.5.
    const float slope = (y1 - m_trapezoidDeltaY2) / (a[2] - x1);
    const float absDx = std::fabs(m_dx);
    // Outside when the offset reaches the box (a[0] north, a[1] and a[2] the sides, a[3] south),
    // or is at least x1 sideways without being more than y1 south, or lies below the sloped edge;
    // at |dx| 30 above, the edge is 20 - 20 * 0.5 = 10.
    const bool outside = m_dy >= a[3] || m_dy <= -a[0] || m_dx >= a[2] || m_dx <= -a[1] ||
                         (absDx >= x1 && m_dy <= y1) ||
                         (absDx >= x1 && m_dy < y1 - (absDx - x1) * slope);
    if (outside) {
        reject();
        return RESULT_OK;
    }

    ++m_attemptFrames;

    const double scale = static_cast<double>(m_distanceScale);
    // Total limit scaled by depth: a limit of 400 ms at scale 1.5 rejects once 600 ms have passed
    // since the start.
    if (static_cast<double>(now - m_startTime) >= m_maxFlickLengthTotal * scale) {
        reject();
        return RESULT_OK;
    }

    // The movement timer starts on the first frame the offset leaves the smaller rest box b, with
    // the same index order as a. It is not restarted within the attempt.
    if (m_moveStartTime == 0) {
        const std::vector<float>& b = m_firstMovementDetectionDistanceTh;
        if (m_dx >= b[2] || m_dx <= -b[1] || m_dy >= b[3] || m_dy <= -b[0]) {
            m_moveStartTime = now;
        }
    }
    if (m_moveStartTime != 0 &&
        static_cast<double>(now - m_moveStartTime) > m_maxMovementDurationTh * scale) {
        reject();
        return RESULT_OK;
    }

    switch (m_state) {
    case FLICK_IDLE:
        if (m_dy >= m_minDistanceLeavingSouth) {
            m_peakDy = m_dy;
            m_state = FLICK_LEAVING;
        }
        break;
    case FLICK_LEAVING:
        m_peakDy = std::max(m_peakDy, m_dy);
        // The first frame whose dy falls below the largest dy so far turns the flick back: dy 12,
        // 18, 17 gives a peak of 18 and starts returning at 17.
        if (m_dy < m_peakDy) {
            m_state = FLICK_RETURNING;
            m_returnStartTime = now;
        }
        break;
    case FLICK_RETURNING:
        // Detected when dy is back within the percentage of the peak and the motion was mostly
        // vertical. With peak 18 and 30 percent, dy must be at most 5.4; a ratio of 1 needs the
        // largest |dy| to be at least the largest |dx|.
        if (m_dy <= m_peakDy * m_maxDistancePercentageReturningSouth / 100.0f &&
            m_maxAbsDy / m_maxAbsDx >= m_minRatioYX) {
            m_state = FLICK_DETECTED;
            // Zero frames makes the next frame with a candidate start over, so the owner sees
            // FLICK_DETECTED for one frame.
            m_attemptFrames = 0;
        } else if (static_cast<double>(now - m_returnStartTime) >= m_maxFlickLengthReturning * scale) {
            reject();
        }
        break;
    case INVALID_STATE:
        return RESULT_FAILURE;
    case FLICK_DETECTED:
    case FLICK_REJECTED:
    default:
        break;
    }
    return RESULT_OK;
}

RESULT TrackerBasedFlickDetector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                            data_abstraction::ParameterSet& /*intermediateResults*/)
{
    std::unique_lock<std::mutex> lock = lockAgainstWorker();
    if (m_maxDistanceLeaving.size() < 4 || m_firstMovementDetectionDistanceTh.size() < 4) {
        return RESULT_OK;  // not initialised: nothing to draw
    }
    const cv::Scalar white(255, 255, 255), lightBlue(255, 128, 128), green(0, 255, 0), red(0, 0, 255),
        magenta(255, 0, 255), lightRed(128, 128, 255);
    // A fresh black canvas on each call. The left part puts the attempt's start at (150, 115) with
    // 2 pixels per unit, and dx is mirrored so positive dx is drawn to the left, like a[2].
    cv::Mat view(480, 900, CV_8UC3, cv::Scalar::all(0));
    const auto t = [](float value) { return static_cast<int>(value); };
    const std::vector<float>& a = m_maxDistanceLeaving;
    const std::vector<float>& b = m_firstMovementDetectionDistanceTh;

    cv::rectangle(view, cv::Point(150 - 2 * t(a[2]), 115 - 2 * t(a[0])),
                  cv::Point(150 + 2 * t(a[1]), 115 + 2 * t(a[3])), white, 1);
    cv::rectangle(view, cv::Point(150 - 2 * t(b[2]), 115 - 2 * t(b[0])),
                  cv::Point(150 + 2 * t(b[1]), 115 + 2 * t(b[3])), lightBlue, 1);
    const int left = 150 - 2 * t(a[2]);
    const int right = 150 + 2 * t(a[1]);
    const int leavingRow = 115 + 2 * t(m_minDistanceLeavingSouth);
    cv::line(view, cv::Point(left, leavingRow), cv::Point(right, leavingRow), green, 1);
    // Red: the return threshold, which follows the current peak and lies on the start row while
    // the peak is 0.
    const int returnRow = 115 + 2 * t(m_peakDy * m_maxDistancePercentageReturningSouth / 100.0f);
    cv::line(view, cv::Point(left, returnRow), cv::Point(right, returnRow), red, 1);
    const int top = 115 - 2 * t(a[0]);
    const int y1Row = 115 + 2 * t(m_trapezoidDeltaY1);
    const int y2Row = 115 + 2 * t(m_trapezoidDeltaY2);
    const int x1 = 2 * t(m_trapezoidDeltaX1);
    cv::line(view, cv::Point(150 - x1, top), cv::Point(150 - x1, y1Row), white, 1);
    cv::line(view, cv::Point(150 + x1, top), cv::Point(150 + x1, y1Row), white, 1);
    cv::line(view, cv::Point(150 - x1, y1Row), cv::Point(150 - 2 * t(a[2]), y2Row), white, 1);
    cv::line(view, cv::Point(150 + x1, y1Row), cv::Point(150 + 2 * t(a[1]), y2Row), white, 1);
    cv::circle(view, cv::Point(150 - 2 * t(m_dx), 115 + 2 * t(m_dy)), 2, magenta, cv::FILLED);
    if (m_state == FLICK_IDLE || m_state == FLICK_LEAVING || m_state == FLICK_RETURNING) {
        const cv::Scalar colour = m_state == FLICK_IDLE ? white : (m_state == FLICK_LEAVING ? red : green);
        cv::rectangle(view, cv::Point(50, 300), cv::Point(70, 320), colour, cv::FILLED);
    }

    cv::Mat bars = view(cv::Rect(300, 0, 600, 480));
    // Bar height unit taken from the total limit: 600 gives h = 19, so the outline is 38 pixels
    // tall.
    const int h = m_maxFlickLengthTotal * 33 / 1000;
    const auto label = [&](const char* text, int column, const cv::Scalar& colour) {
        cv::putText(bars, text, cv::Point(column, 90), cv::FONT_HERSHEY_PLAIN, 1.0, colour, 2);
    };
    label("Total", 100, white);
    cv::rectangle(bars, cv::Point(100, 100), cv::Point(200, 100 + 2 * h), white, 1);
    cv::rectangle(bars, cv::Point(100, 100), cv::Point(200, 100 + 2 * m_attemptFrames), white, cv::FILLED);
    label("Moving", 250, lightBlue);
    cv::rectangle(bars, cv::Point(250, 100), cv::Point(350, 100 + 2 * h), lightBlue, 1);
    if (m_moveStartTime != 0 && m_maxMovementDurationTh != 0) {
        // Fraction of the scaled movement limit used so far: with h 19 and half the limit used,
        // the fill is 2 * 9 = 18 pixels.
        const double part = static_cast<double>(m_lastFrameTime - m_moveStartTime) /
                            (m_maxMovementDurationTh * static_cast<double>(m_distanceScale));
        cv::rectangle(bars, cv::Point(250, 100), cv::Point(350, 100 + 2 * static_cast<int>(part * h)),
                      lightBlue, cv::FILLED);
    }
    label("Returning", 400, lightRed);
    cv::rectangle(bars, cv::Point(400, 100), cv::Point(500, 100 + m_maxFlickLengthTotal * 66 / 1000),
                  lightRed, 1);
    if (m_state == FLICK_RETURNING && m_maxFlickLengthReturning != 0) {
        const double part = static_cast<double>(m_lastFrameTime - m_returnStartTime) /
                            (m_maxFlickLengthReturning * static_cast<double>(m_distanceScale));
        cv::rectangle(bars, cv::Point(400, 100), cv::Point(500, 100 + 2 * static_cast<int>(part * h)),
                      lightRed, cv::FILLED);
    }
    cv::putText(bars, "Orientation: " + std::to_string(m_maxAbsDy - m_maxAbsDx), cv::Point(400, 190),
                cv::FONT_HERSHEY_PLAIN, 1.0, lightRed, 2);
    if (m_state == FLICK_DETECTED) {
        cv::putText(view, "click!", cv::Point(20, 20), cv::FONT_HERSHEY_PLAIN, 1.0, green, 2);
    }
    cv::imshow("Flick detection", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
