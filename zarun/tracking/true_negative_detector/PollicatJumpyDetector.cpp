/*
 * Adds a jump test to the timeout detector. On each frame, after the timeout checks, the selected
 * tracked candidate's six coordinates go into a ring of history entries. The three newest entries
 * then get their midpoint, forward and backward predictions and errors. Once the ring holds a full
 * history, the entries whose smallest x or y error exceeds its threshold are counted. initImpl
 * sizes the ring and sets the jump count, resetImpl empties the ring, and visualize draws it.
 * entry(j) hides the ring's wrap, so every loop indexes 0 as the oldest.
 */
#include "zarun/tracking/true_negative_detector/PollicatJumpyDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::TrackerCandidate;

namespace {

using Point6 = TimeoutJumpyDetector::Point6;

Point6 pointOf(const Candidate3D& c) { return {c.x, c.y, c.z, c.u, c.v, c.d}; }

// Component by component, in the order of the candidate arithmetic.
Point6 midpoint(const Point6& a, const Point6& b)
{
    return {(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f, (a.z + b.z) / 2.0f,
            (a.u + b.u) / 2.0f, (a.v + b.v) / 2.0f, (a.d + b.d) / 2.0f};
}

// 2 a - b: the extrapolation past a from b.
Point6 extrapolate(const Point6& a, const Point6& b)
{
    return {a.x * 2.0f - b.x, a.y * 2.0f - b.y, a.z * 2.0f - b.z,
            a.u * 2.0f - b.u, a.v * 2.0f - b.v, a.d * 2.0f - b.d};
}

Point6 absoluteError(const Point6& a, const Point6& b)
{
    return {std::fabs(a.x - b.x), std::fabs(a.y - b.y), std::fabs(a.z - b.z),
            std::fabs(a.u - b.u), std::fabs(a.v - b.v), std::fabs(a.d - b.d)};
}

} // namespace

TimeoutJumpyDetector::TimeoutJumpyDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : TrueNegativeDetector("JumpyTrackDetector", state, cache), TimeoutDetector(state, cache), m_ring(1)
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
    read.requireFrameHistory("history_length_for_jump_detection", historyLength);
    if (!read.ok()) return read.result();
    m_historyLength = historyLength;
    // One slot more than the history length, so a new entry can be written before the oldest is
    // dropped; a negative length gives a ring of one.
    resizeHistory(static_cast<size_t>(std::max(historyLength, 0)) + 1);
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
    m_head = 0;
    m_count = 0;
}

void TimeoutJumpyDetector::resizeHistory(size_t capacity)
{
    if (capacity == m_ring.size()) return;
    // A new length keeps the newest entries that fit.
    const size_t keep = std::min(m_count, capacity - 1);
    std::vector<HistoryEntry> ring(capacity);
    for (size_t j = 0; j < keep; ++j) ring[j] = entry(m_count - keep + j);
    m_ring = std::move(ring);
    m_head = 0;
    m_count = keep;
}

RESULT TimeoutJumpyDetector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    stopTimers();
    clearHistories();
    return RESULT_OK;
}

bool TimeoutJumpyDetector::isUnset(const Candidate3D& c)
{
    // Built once; its default values are what an unset candidate holds.
    static const Candidate3D unset;
    return c.x == unset.x && c.y == unset.y && c.z == unset.z && c.u == unset.u && c.v == unset.v &&
           c.d == unset.d && c.templateClass == unset.templateClass;
}

RESULT TimeoutJumpyDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                         const data_abstraction::ITrackerCandidates& prioritized,
                                         const data_abstraction::ITrackerCandidates& tracked,
                                         data_abstraction::ITrackerCandidates** out, data_abstraction::PhysicalROI* roi,
                                         data_abstraction::ParameterSet* intermediates)
{
    // The timeout checks come first; they fail on a null slot and otherwise allocate *out when
    // needed, so *out is non-null below.
    ZARUN_CHECK(TimeoutDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));

    // The output is the tracked list, as the base left it in m_lastCandidates
    // (the owner's slot may be the tracked list itself).
    **out = m_lastCandidates;
    if (m_lastCandidates.size() == 0) return RESULT_OK;

    const TrackerCandidate* t = selectedCandidate();
    if (t == nullptr || isUnset(*t)) return RESULT_OK;

    // The new entry: its predictions start as the position itself, its
    // errors as zero.
    const Point6 measured = pointOf(*t);
    // Written to the slot after the newest one; the ring always has that slot free, because the
    // count stays below the ring size here.
    entry(m_count) = {measured, measured, measured, measured, {}, {}, {}};
    ++m_count;

    const size_t n = m_count;
    if (n >= 3) {
        HistoryEntry& e0 = entry(n - 1);
        HistoryEntry& e1 = entry(n - 2);
        HistoryEntry& e2 = entry(n - 3);
        // Each new frame completes one prediction per role among the three newest entries.
        // Example: x values of 0, 1 and 5 (oldest to newest) give the middle entry a midpoint of
        // 2.5 with error 1.5, the newest a forward prediction of 2 with error 3, and the oldest a
        // backward prediction of -3 with error 3.
        e1.midpoint = midpoint(e0.measured, e2.measured);
        e0.forward = extrapolate(e1.measured, e2.measured);
        e2.backward = extrapolate(e1.measured, e0.measured);
        e1.midpointError = absoluteError(e1.measured, e1.midpoint);
        e0.forwardError = absoluteError(e0.measured, e0.forward);
        e2.backwardError = absoluteError(e2.measured, e2.backward);
    }
    // A full ring drops its oldest entry, leaving exactly the history length.
    if (n == m_ring.size()) {
        m_head = (m_head + 1) % m_ring.size();
        --m_count;
    }

    if (static_cast<uint64_t>(m_count) >= static_cast<uint64_t>(static_cast<int64_t>(m_historyLength))) {
        int32_t jumps = 0;
        for (size_t j = 0; j < m_count; ++j) {
            const HistoryEntry& e = entry(j);
            // A position counts only if all three predictions miss. Errors not yet filled are
            // zero, so with non-negative thresholds the two newest entries never count.
            const float ex = std::min({e.midpointError.x, e.forwardError.x, e.backwardError.x});
            const float ey = std::min({e.midpointError.y, e.forwardError.y, e.backwardError.y});
            if (ex > m_jumpThresholdX || ey > m_jumpThresholdY) ++jumps;
        }
        // With a minimum of zero or less, this raises on every frame that has a full history.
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
    const size_t n = m_count;
    // Lines need at least two entries.
    if (n < 2) return RESULT_OK;

    cv::Mat view(500, 500, CV_8UC3, cv::Scalar::all(0));
    // Entry i is drawn at column 50 + 5 i; rows are clamped so that huge values still convert to
    // int.
    const auto column = [](size_t i) { return static_cast<int>((i + 10) * 5); };
    const auto row = [](double value) { return static_cast<int>(std::lround(std::clamp(value, -1.0e4, 1.0e4))); };
    const int baseX = 100, baseY = 400;
    const int end = column(n);
    cv::line(view, {50, baseX}, {end, baseX}, cv::Scalar::all(255));
    cv::line(view, {50, baseY}, {end, baseY}, cv::Scalar::all(255));
    // The threshold lines sit above each base row, since errors are drawn upward from it.
    cv::line(view, {50, row(baseX - m_jumpThresholdX)}, {end, row(baseX - m_jumpThresholdX)}, cv::Scalar::all(128));
    cv::line(view, {50, row(baseY - m_jumpThresholdY)}, {end, row(baseY - m_jumpThresholdY)}, cv::Scalar::all(128));

    const Point6& origin = entry(0).measured;
    struct Panel {
        int base;
        float threshold;
        float Point6::*axis;
    };
    for (const Panel& p : {Panel{baseX, m_jumpThresholdX, &Point6::x}, Panel{baseY, m_jumpThresholdY, &Point6::y}}) {
        // Positions and predictions are drawn relative to the oldest measured position, shifted to
        // the panel's base row.
        const auto offset = [&](const Point6& c) { return row(p.base + (c.*p.axis - origin.*p.axis)); };
        const auto smallest = [&](size_t i) {
            const HistoryEntry& e = entry(i);
            return std::min({e.midpointError.*p.axis, e.forwardError.*p.axis, e.backwardError.*p.axis});
        };
        for (size_t i = 1; i < n; ++i) {
            const HistoryEntry& before = entry(i - 1);
            const HistoryEntry& now = entry(i);
            const int a = column(i - 1), b = column(i);
            for (Point6 HistoryEntry::*prediction :
                 {&HistoryEntry::midpoint, &HistoryEntry::forward, &HistoryEntry::backward}) {
                cv::line(view, {a, offset(before.*prediction)}, {b, offset(now.*prediction)}, cv::Scalar(0, 255, 0));
            }
            cv::line(view, {a, offset(before.measured)}, {b, offset(now.measured)}, cv::Scalar(255, 0, 0));
            cv::line(view, {a, row(p.base - smallest(i - 1))}, {b, row(p.base - smallest(i))}, cv::Scalar(0, 0, 255));
            // A filled red dot marks an entry that counts as a jump on this axis.
            if (smallest(i) > p.threshold) cv::circle(view, {b, p.base}, 4, cv::Scalar(0, 0, 255), cv::FILLED);
        }
        const HistoryEntry& newest = entry(n - 1);
        for (const Point6* error : {&newest.midpointError, &newest.forwardError, &newest.backwardError}) {
            // Yellow rings mark each prediction of the newest entry whose own error exceeds the
            // threshold.
            if ((*error).*p.axis > p.threshold) cv::circle(view, {column(n - 1), p.base}, 2, cv::Scalar(0, 255, 255));
        }
    }
    cv::imshow("Jumpy Track Detector", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
