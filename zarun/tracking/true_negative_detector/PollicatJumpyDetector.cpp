#include "zarun/tracking/true_negative_detector/PollicatJumpyDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidatesIterator;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::TrackerCandidate;

TimeoutJumpyDetector::TimeoutJumpyDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : TrueNegativeDetector("JumpyTrackDetector", state, cache), TimeoutDetector(state, cache)
{
}

TimeoutJumpyDetector::~TimeoutJumpyDetector() = default;

RESULT TimeoutJumpyDetector::initImpl(const data_abstraction::ParameterSet& params)
{
    ZARUN_CHECK(TimeoutDetector::initImpl(params));
    data_abstraction::ParameterReader read(params);
    for (const char* key : {"history_length_for_jump_detection", "jump_th_x", "jump_th_y",
                            "min_jumps_percentage_for_jumpy_trajectory"}) {
        read.require(params.isDefined(key), std::string("Parameter ") + key + " not found!");
    }
    int historyLength = 0;
    float fraction = 0.0f;
    read("history_length_for_jump_detection", historyLength)("jump_th_x", m_jumpThresholdX)(
        "jump_th_y", m_jumpThresholdY)("min_jumps_percentage_for_jumpy_trajectory", fraction);
    if (!read.ok()) return read.result();
    m_historyLength = historyLength;
    // Truncated toward zero; saturated so that an absurd fraction cannot
    // overflow the conversion.
    const double product = std::trunc(static_cast<double>(static_cast<float>(historyLength) * fraction));
    m_minJumpCount = std::isnan(product) ? 0 : static_cast<int32_t>(std::clamp(product, -2147483648.0, 2147483647.0));
    if (m_historyLength < 3) {
        ZARUN_REPORT_WARNING("history_length_for_jump_detection has to be >= 3");
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

void TimeoutJumpyDetector::clearHistories()
{
    for (auto& history : m_histories) history.clear();
}

RESULT TimeoutJumpyDetector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    stopTimers();
    clearHistories();
    return RESULT_OK;
}

bool TimeoutJumpyDetector::isUnset(const Candidate3D& c)
{
    static const Candidate3D unset;
    return c.x == unset.x && c.y == unset.y && c.z == unset.z && c.u == unset.u && c.v == unset.v &&
           c.d == unset.d && c.templateClass == unset.templateClass;
}

TrackerCandidate TimeoutJumpyDetector::selectedCandidate() const
{
    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(m_lastCandidates.createIterator());
    if (it) {
        for (TrackerCandidate* c = it->first(); !it->isDone(); c = it->next()) {
            if (c->selected) return *c;
        }
    }
    return TrackerCandidate();
}

RESULT TimeoutJumpyDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                         const data_abstraction::ITrackerCandidates& prioritized,
                                         const data_abstraction::ITrackerCandidates& tracked,
                                         data_abstraction::ITrackerCandidates** out, data_abstraction::PhysicalROI* roi,
                                         data_abstraction::ParameterSet* intermediates)
{
    ZARUN_CHECK(TimeoutDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));

    // The output is the tracked list, as the base left it in m_lastCandidates
    // (the owner's slot may be the tracked list itself).
    **out = m_lastCandidates;
    if (m_lastCandidates.size() == 0) return RESULT_OK;

    const TrackerCandidate t = selectedCandidate();
    if (isUnset(t)) return RESULT_OK;

    auto& h = m_histories;
    h[MEASURED].push_back(t);
    for (int k : {MIDPOINT, FORWARD, BACKWARD}) h[k].push_back(h[MEASURED].back());
    TrackerCandidate zero(0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, -32768.0f, -32768.0f);
    for (int k : {MIDPOINT_ERROR, FORWARD_ERROR, BACKWARD_ERROR}) h[k].push_back(zero);

    const size_t n = h[MEASURED].size();
    if (n >= 3) {
        const Candidate3D& p0 = h[MEASURED][n - 1];
        const Candidate3D& p1 = h[MEASURED][n - 2];
        const Candidate3D& p2 = h[MEASURED][n - 3];
        h[MIDPOINT][n - 2] = TrackerCandidate((p0 + p2) / 2.0f);
        h[FORWARD][n - 1] = TrackerCandidate(p1 * 2.0f - p2);
        h[BACKWARD][n - 3] = TrackerCandidate(p1 * 2.0f - p0);
        h[MIDPOINT_ERROR][n - 2] = TrackerCandidate(abs(h[MEASURED][n - 2] - h[MIDPOINT][n - 2]));
        h[FORWARD_ERROR][n - 1] = TrackerCandidate(abs(h[MEASURED][n - 1] - h[FORWARD][n - 1]));
        h[BACKWARD_ERROR][n - 3] = TrackerCandidate(abs(h[MEASURED][n - 3] - h[BACKWARD][n - 3]));
    }
    if (n == static_cast<size_t>(m_historyLength) + 1) {
        for (auto& history : h) history.pop_front();
    }

    if (static_cast<uint64_t>(h[MEASURED].size()) >= static_cast<uint64_t>(static_cast<int64_t>(m_historyLength))) {
        int32_t jumps = 0;
        for (size_t j = 0; j < h[MEASURED].size(); ++j) {
            const float ex = std::min({h[MIDPOINT_ERROR][j].x, h[FORWARD_ERROR][j].x, h[BACKWARD_ERROR][j].x});
            const float ey = std::min({h[MIDPOINT_ERROR][j].y, h[FORWARD_ERROR][j].y, h[BACKWARD_ERROR][j].y});
            if (ex > m_jumpThresholdX || ey > m_jumpThresholdY) ++jumps;
        }
        if (jumps >= m_minJumpCount) {
            std::cout << "\nJumpy tracking\n" << std::flush;
            throwTerminationEvent(JUMPY_TRACK);
        }
    }
    return RESULT_OK;
}

RESULT TimeoutJumpyDetector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                       const data_abstraction::ParameterSet& /*params*/)
{
    const auto& h = m_histories;
    const size_t n = h[MEASURED].size();
    if (n < 2) return RESULT_OK;

    cv::Mat view(500, 500, CV_8UC3, cv::Scalar::all(0));
    const auto column = [](size_t i) { return static_cast<int>((i + 10) * 5); };
    const auto row = [](double value) { return static_cast<int>(std::lround(std::clamp(value, -1.0e4, 1.0e4))); };
    const int baseX = 100, baseY = 400;
    const int end = column(n);
    cv::line(view, {50, baseX}, {end, baseX}, cv::Scalar::all(255));
    cv::line(view, {50, baseY}, {end, baseY}, cv::Scalar::all(255));
    cv::line(view, {50, row(baseX - m_jumpThresholdX)}, {end, row(baseX - m_jumpThresholdX)}, cv::Scalar::all(128));
    cv::line(view, {50, row(baseY - m_jumpThresholdY)}, {end, row(baseY - m_jumpThresholdY)}, cv::Scalar::all(128));

    const Candidate3D& origin = h[MEASURED].front();
    struct Panel {
        int base;
        float threshold;
        float Candidate3D::*axis;
    };
    for (const Panel& p : {Panel{baseX, m_jumpThresholdX, &Candidate3D::x}, Panel{baseY, m_jumpThresholdY, &Candidate3D::y}}) {
        const auto offset = [&](const Candidate3D& c) { return row(p.base + (c.*p.axis - origin.*p.axis)); };
        const auto smallest = [&](size_t i) {
            return std::min({h[MIDPOINT_ERROR][i].*p.axis, h[FORWARD_ERROR][i].*p.axis, h[BACKWARD_ERROR][i].*p.axis});
        };
        for (size_t i = 1; i < n; ++i) {
            const cv::Point a(column(i - 1), 0), b(column(i), 0);
            for (int k : {MIDPOINT, FORWARD, BACKWARD}) {
                cv::line(view, {a.x, offset(h[k][i - 1])}, {b.x, offset(h[k][i])}, cv::Scalar(0, 255, 0));
            }
            cv::line(view, {a.x, offset(h[MEASURED][i - 1])}, {b.x, offset(h[MEASURED][i])}, cv::Scalar(255, 0, 0));
            cv::line(view, {a.x, row(p.base - smallest(i - 1))}, {b.x, row(p.base - smallest(i))}, cv::Scalar(0, 0, 255));
            if (smallest(i) > p.threshold) cv::circle(view, {b.x, p.base}, 4, cv::Scalar(0, 0, 255), cv::FILLED);
        }
        for (int k : {MIDPOINT_ERROR, FORWARD_ERROR, BACKWARD_ERROR}) {
            if (h[k].back().*p.axis > p.threshold) cv::circle(view, {column(n - 1), p.base}, 2, cv::Scalar(0, 255, 255));
        }
    }
    cv::imshow("Jumpy Track Detector", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
