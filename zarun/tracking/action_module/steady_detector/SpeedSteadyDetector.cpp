/*
 * Detects a hold from the first candidate of each frame with two histories. The tip history grows
 * while each new point stays within margin_th of the oldest and within jitter_th of the newest on
 * every axis. The motion history holds per-axis squared displacements times the frame interval,
 * averaged into m_meanMotion. checkSteady reports STEADY when the tip history spans at least
 * steady_min_length and motionMeasure lies within the velocity band, then stores the newest tip
 * and starts afresh. Leaving the box or the band resets the tip, and visualize draws both
 * histories under a lock against the worker.
 */
#include "zarun/tracking/action_module/steady_detector/SpeedSteadyDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

SpeedSteadyDetector::SpeedSteadyDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : SteadyDetector("SpeedSteadyDetector", state, cache)
{
}

SpeedSteadyDetector::~SpeedSteadyDetector() { stopWorker(); }

RESULT SpeedSteadyDetector::initImpl(data_abstraction::ParameterSet& params)
{
    std::string name;
    int minLength = 0;
    std::vector<float> jitter;
    std::vector<float> margin;
    int historyLength = 0;
    float minMotion = 0.0f;
    float maxMotion = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("detector_name", name);
    read("steady_min_length", minLength);
    read("jitter_th", jitter);
    read("margin_th", margin);
    read("velocity_history_length", historyLength);
    read("velocity_min_th", minMotion);
    read("velocity_max_th", maxMotion);
    // The hold ratio divides by the minimum length, and the box has three axes.
    read.require(minLength > 0, "steady_min_length must be > 0");
    read.require(jitter.size() >= 3, "jitter_th needs three values");
    read.require(margin.size() >= 3, "margin_th needs three values");
    if (!read.ok()) {
        return read.result();
    }
    m_detectorName = name;
    m_minHoldLength = static_cast<uint64_t>(minLength);
    m_jitter = {jitter[0], jitter[1], jitter[2]};
    m_margin = {margin[0], margin[1], margin[2]};
    m_velocityHistoryLength = static_cast<uint64_t>(historyLength);
    m_minMotion = minMotion;
    m_maxMotion = maxMotion;

    // NONE in m_lastSample marks that no sample has been seen yet, so the first frame only records
    // one.
    m_motionHistory.clear();
    m_lastSample = {NONE, NONE, NONE};
    m_lastSampleTime = std::numeric_limits<uint64_t>::max();
    m_meanMotion = {NONE, NONE, NONE};
    m_state = NOT_STEADY;
    return RESULT_OK;
}

RESULT SpeedSteadyDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                        const data_abstraction::ITrackerCandidates& candidates,
                                        data_abstraction::ParameterSet* /*intermediateResults*/)
{
    data_abstraction::TrackerCandidate first;
    // Losing the candidate ends any hold in progress, but m_lastSample is kept, so the next
    // frame's displacement spans the gap.
    if (!firstCandidate(candidates, first)) {
        m_motionHistory.clear();
        m_tipHistory.clear();
        m_holdLength = 0;
        m_tip = {NONE, NONE, NONE};
        m_holdRatio = 0.0f;
        m_state = NOT_STEADY;
        return RESULT_OK;
    }
    const Point3fWithTime p{first.x, first.y, first.z, frame.timeStamp[0]};
    ZARUN_CHECK(updateVelocity(p));
    ZARUN_CHECK(updateTip(p));
    ZARUN_CHECK(checkSteady());
    return RESULT_OK;
}

RESULT SpeedSteadyDetector::updateVelocity(const Point3fWithTime& p)
{
    if (m_lastSample[0] == NONE && m_lastSample[1] == NONE && m_lastSample[2] == NONE) {
        m_lastSample = {p.x, p.y, p.z};
        m_lastSampleTime = p.time;
        return RESULT_OK;
    }
    // At most one oldest entry goes per frame, and only when the new time is exactly
    // velocity_history_length past it.
    if (!m_motionHistory.empty() && p.time - m_motionHistory.front().time == m_velocityHistoryLength) {
        m_motionHistory.pop_front();
    }
    const float dt = static_cast<float>(p.time - m_lastSampleTime);
    const float dx = p.x - m_lastSample[0], dy = p.y - m_lastSample[1], dz = p.z - m_lastSample[2];
    // Each entry holds per-axis squared displacement times the interval; e.g. dx 0.5 over 33 time
    // units gives 8.25.
    m_motionHistory.push_back({dx * dx * dt, dy * dy * dt, dz * dz * dt, p.time});
    std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
    for (const Point3fWithTime& entry : m_motionHistory) {
        sum[0] += entry.x;
        sum[1] += entry.y;
        sum[2] += entry.z;
    }
    const float n = static_cast<float>(m_motionHistory.size());
    // The history was just appended to, so n is at least 1.
    m_meanMotion = {sum[0] / n, sum[1] / n, sum[2] / n};
    m_lastSample = {p.x, p.y, p.z};
    m_lastSampleTime = p.time;
    return RESULT_OK;
}

RESULT SpeedSteadyDetector::updateTip(const Point3fWithTime& p)
{
    if (m_tipHistory.empty()) {
        m_tipHistory.push_back(p);
        return RESULT_OK;
    }
    if (isWithinJitter(p)) {
        m_tipHistory.push_back(p);
        // Integer division before the float cast: with steady_min_length 300, a span of 299 gives
        // 0 and spans of 300 to 599 give 1.
        m_holdLength = m_tipHistory.back().time - m_tipHistory.front().time;
        m_holdRatio = static_cast<float>(m_holdLength / m_minHoldLength);
        m_tip = {p.x, p.y, p.z};
    } else {
        // The point that left the box is not kept, so the next point starts a new box; the motion
        // history restarts too.
        resetTip();
        m_state = NOT_STEADY;
    }
    return RESULT_OK;
}

bool SpeedSteadyDetector::isWithinJitter(const Point3fWithTime& q) const
{
    const Point3fWithTime& oldest = m_tipHistory.front();
    const Point3fWithTime& newest = m_tipHistory.back();
    const float fromOldest[3] = {q.x - oldest.x, q.y - oldest.y, q.z - oldest.z};
    const float fromNewest[3] = {q.x - newest.x, q.y - newest.y, q.z - newest.z};
    for (int axis = 0; axis < 3; ++axis) {
        if (std::abs(fromOldest[axis]) > m_margin[axis]) {
            return false;
        }
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (std::abs(fromNewest[axis]) > m_jitter[axis]) {
            return false;
        }
    }
    return true;
}

void SpeedSteadyDetector::resetTip()
{
    m_tipHistory.clear();
    m_motionHistory.clear();
    m_holdLength = 0;
    m_tip = {NONE, NONE, NONE};
    m_holdRatio = 0.0f;
}

RESULT SpeedSteadyDetector::checkSteady()
{
    const float s = motionMeasure();
    const bool inBand = m_minMotion <= s && s <= m_maxMotion;
    // A hold needs the full minimum length and an in-band measure; out of band clears the tip at
    // any length, and otherwise the box keeps growing.
    if (m_holdRatio >= 1.0f && inBand) {
        m_position = data_abstraction::Candidate3D();
        m_position.x = m_tip[0];
        m_position.y = m_tip[1];
        m_position.z = m_tip[2];
        // The newest tip is stored before the clear, so the next hold starts from an empty box.
        resetTip();
        m_state = STEADY;
    } else if (!inBand) {
        resetTip();
    }
    return RESULT_OK;
}

RESULT SpeedSteadyDetector::reset(const data_abstraction::PhysicalROI& /*roi*/)
{
    // Clears both histories and the previous sample, so the next frame only records a new start.
    std::unique_lock<std::mutex> lock = lockAgainstWorker();
    m_motionHistory.clear();
    m_tipHistory.clear();
    m_lastSample = {NONE, NONE, NONE};
    m_lastSampleTime = std::numeric_limits<uint64_t>::max();
    m_meanMotion = {NONE, NONE, NONE};
    m_state = NOT_STEADY;
    return RESULT_OK;
}

RESULT SpeedSteadyDetector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                      data_abstraction::ParameterSet& /*intermediateResults*/)
{
    std::unique_lock<std::mutex> lock = lockAgainstWorker();
    if (m_tipHistory.empty()) {
        return RESULT_OK;
    }
    const cv::Scalar white(255, 255, 255), green(0, 255, 0), red(0, 0, 255);
    cv::Mat view(800, 800, CV_8UC3, cv::Scalar::all(0));

    // Top-left quadrant: tips at 20 pixels per unit about the newest tip, shown green at (200,
    // 200), with the oldest in red.
    cv::Mat tips = view(cv::Rect(0, 0, 400, 400));
    const Point3fWithTime& newest = m_tipHistory.back();
    const auto offset = [&](const Point3fWithTime& p) {
        return cv::Point(static_cast<int>(std::lround(200.0 + 20.0 * (p.x - newest.x))),
                         static_cast<int>(std::lround(200.0 + 20.0 * (p.y - newest.y))));
    };
    for (const Point3fWithTime& p : m_tipHistory) {
        cv::circle(tips, offset(p), 2, white, cv::FILLED);
    }
    cv::circle(tips, offset(m_tipHistory.front()), 2, red, cv::FILLED);
    cv::circle(tips, cv::Point(200, 200), 2, green, cv::FILLED);
    // Jitter (green) and margin (red) half-sizes, scaled like the tips and centred on the newest
    // tip.
    const auto box = [&](const std::array<float, 3>& half, const cv::Scalar& colour) {
        const int hx = static_cast<int>(20.0f * half[0]), hy = static_cast<int>(20.0f * half[1]);
        cv::rectangle(tips, cv::Point(200 - hx, 200 - hy), cv::Point(200 + hx, 200 + hy), colour, 1);
    };
    box(m_jitter, green);
    box(m_margin, red);

    // Bottom-left quadrant: each entry's mean of x and y, one pixel right per entry, 20 pixels per
    // unit below the top by band minus measure; the current measure is a green dot at the right
    // edge.
    cv::Mat motion = view(cv::Rect(0, 400, 400, 400));
    // A measure of "none yet" lands far outside the view, not beyond an int.
    const auto row = [](float value) { return 50 + 20 * static_cast<int>(std::trunc(std::clamp(value, -1e6f, 1e6f))); };
    const float band = m_maxMotion - m_minMotion;
    const int right = 50 + static_cast<int>(m_velocityHistoryLength / 33);
    cv::rectangle(motion, cv::Point(50, 50), cv::Point(right, 50 + static_cast<int>(20.0f * band)), white, 1);
    int k = 0;
    for (const Point3fWithTime& entry : m_motionHistory) {
        const float measure = (entry.x + entry.y) * 0.5f;
        cv::circle(motion, cv::Point(50 + k, row(band - measure)), 1, white);
        ++k;
    }
    const float s = motionMeasure();
    cv::circle(motion, cv::Point(right, row(band - s)), 3, green, cv::FILLED);

    // Hold ratio, current measure and motion history size, one line each from two thirds across
    // and down.
    const double texts[3] = {m_holdRatio, s, static_cast<double>(m_motionHistory.size())};
    for (int i = 0; i < 3; ++i) {
        char line[64];
        std::snprintf(line, sizeof(line), "%2.3lf", texts[i]);
        cv::putText(view, line, cv::Point(view.cols * 2 / 3, view.rows * 2 / 3 + 20 * i), cv::FONT_HERSHEY_DUPLEX,
                    0.7, white, 1, cv::LINE_AA);
    }
    cv::imshow("Steady detection " + m_detectorName, view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
