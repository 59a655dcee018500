/*
 * Keeps a time-limited window of the first candidate's positions as Samples, each weighted by how
 * little it moved since the previous one. processImpl adds a sample and expires old ones, advances
 * the row-repeated data matrix, then tests the window once it holds more than two weighted rows
 * and the toggle timeout has passed since the window began. The test bounds the displacements'
 * means and deviations, the change in depth, and the singular values and roundness of the weighted
 * x-y scatter. A hold sets STEADY and the newest position and clears the window. The decision
 * computes from the samples directly, so dataMatrix and rebuiltDataMatrix only expose the same
 * rows.
 */
#include "zarun/tracking/action_module/steady_detector/SVDSteadyDetector.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

SVDSteadyDetector::SVDSteadyDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : SteadyDetector("SVDSteadyDetector", state, cache)
{
}

SVDSteadyDetector::~SVDSteadyDetector() { stopWorker(); }

RESULT SVDSteadyDetector::initImpl(data_abstraction::ParameterSet& params)
{
    int maxTimeHistory = 0;
    int maxPositionWeight = 0;
    float minVelocity = 0.0f;
    std::vector<float> svdBounds;
    float svdRatioBound = 0.0f;
    std::vector<double> meanBounds;
    std::vector<double> stdDevBounds;
    int toggleTimeout = 0;
    float zDistanceBound = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("max_time_history", maxTimeHistory);
    read("max_position_weight", maxPositionWeight);
    read("min_velocity_th", minVelocity);
    read("svd_eigenvalues_th", svdBounds);
    read("svd_eigenvalues_ratio_th", svdRatioBound);
    read("mean_velocity_th", meanBounds);
    read("std_dev_velocity_th", stdDevBounds);
    read("toggle_steady_timeout", toggleTimeout);
    read("z_distance_th", zDistanceBound);
    // The decision reads two values of each list.
    read.require(svdBounds.size() >= 2, "svd_eigenvalues_th needs two values");
    read.require(meanBounds.size() >= 2, "mean_velocity_th needs two values");
    read.require(stdDevBounds.size() >= 2, "std_dev_velocity_th needs two values");
    // A failed read or requirement returns before any member is stored, so the previous
    // configuration stays in force.
    if (!read.ok()) {
        return read.result();
    }
    if (maxTimeHistory <= 0) {
        ZARUN_REPORT_ERROR("max_time_history must be > 0");
    }
    // max_position_weight above 1 keeps a still sample heavier than the floor weight 1, and
    // min_velocity_th is a divisor in updateHistory's weight formula.
    if (maxPositionWeight <= 1) {
        ZARUN_REPORT_ERROR("max_position_weight must be > 1");
    }
    if (!(minVelocity > 0.0f)) {
        ZARUN_REPORT_ERROR("min_velocity_th must be > 0");
    }
    m_maxTimeHistory = maxTimeHistory;
    m_maxPositionWeight = maxPositionWeight;
    m_minVelocity = minVelocity;
    m_svdBounds = svdBounds;
    m_svdRatioBound = svdRatioBound;
    m_meanVelocityBounds = meanBounds;
    m_stdDevVelocityBounds = stdDevBounds;
    m_toggleTimeout = toggleTimeout;
    m_zDistanceBound = zDistanceBound;
    // Samples weighted under an earlier configuration are dropped, so every weight in the window
    // follows the stored parameters.
    ZARUN_CHECK(clearHistory());
    m_state = NOT_STEADY;
    return RESULT_OK;
}

RESULT SVDSteadyDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                      const data_abstraction::ITrackerCandidates& candidates,
                                      data_abstraction::ParameterSet* /*intermediateResults*/)
{
    cv::Point3f position;
    // Without a candidate the state drops to NOT_STEADY but the window is kept, so the next
    // displacement is measured from the last sample before the gap.
    if (!firstPosition(candidates, position)) {
        m_state = NOT_STEADY;
        return RESULT_OK;
    }
    const uint64_t now = frame.timeStamp[0];
    ZARUN_CHECK(updateHistory(now, position));
    ZARUN_CHECK(updateDataMatrix());
    // m_dataRows counts weighted rows, not samples: the first sample gives one row, so a still
    // second sample with max_position_weight 10 makes 11 rows and the checks already run on the
    // second frame.
    if (m_dataRows <= 2) {
        return RESULT_OK;
    }
    ZARUN_CHECK(applyPositionVelocityChecks(now));
    return RESULT_OK;
}

bool SVDSteadyDetector::firstPosition(const data_abstraction::ITrackerCandidates& candidates, cv::Point3f& out)
{
    // The pipeline hands lists over; reading the first in place spares the
    // copy of a whole candidate (and an iterator) on every frame.
    if (const auto* list = dynamic_cast<const data_abstraction::ListTrackerCandidates*>(&candidates)) {
        if (list->size() == 0) {
            return false;
        }
        const data_abstraction::TrackerCandidate& first = (*list)[0];
        out = cv::Point3f(first.x, first.y, first.z);
        return true;
    }
    // Other candidate containers fall back to the base class's copy of the first candidate.
    data_abstraction::TrackerCandidate first;
    if (!firstCandidate(candidates, first)) {
        return false;
    }
    out = cv::Point3f(first.x, first.y, first.z);
    return true;
}

RESULT SVDSteadyDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    // The base reset runs first; then the window and the row view are emptied, so the next frame
    // opens a new window.
    SteadyDetector::resetImpl(roi);
    ZARUN_CHECK(clearHistory());
    return RESULT_OK;
}

RESULT SVDSteadyDetector::updateHistory(uint64_t time, const cv::Point3f& position)
{
    // A full boost::circular_buffer would overwrite its oldest sample on push_back, so the
    // capacity doubles first (32, 64, 128, ...).
    if (m_samples.full()) {
        m_samples.set_capacity(2 * m_samples.capacity());
    }
    if (m_samples.empty()) {
        // A window's first sample has zero displacement and weight 1 whatever the configuration,
        // and it marks the window start for the toggle timeout.
        m_samples.push_back({time, position, cv::Point3f(0.0f, 0.0f, 0.0f), 1, {position.x, position.y}, {0.0, 0.0}, 1.0});
        m_totalWeight = 1;
        m_windowStart = time;
        return RESULT_OK;
    }
    const cv::Point3f d = position - m_samples.back().position;
    const float w = static_cast<float>(m_maxPositionWeight);
    const float moved = std::max(std::abs(d.x), std::abs(d.y));
    // Weight falls linearly from max_position_weight at no movement to 1 at min_velocity_th, using
    // the larger of |dx| and |dy| and ignoring depth; e.g. weight 10 and threshold 2: a move of 0
    // gives 10, 1 gives floor(5.5) = 5, and 2 or more gives 1.
    const int weight = static_cast<int>(std::max(1.0f, std::floor(w + (1.0f - w) / m_minVelocity * moved)));
    m_samples.push_back({time, position, d, weight, {position.x, position.y}, {d.x, d.y}, static_cast<double>(weight)});
    m_totalWeight += weight;
    // Samples older than max_time_history before the newest expire, and the newest never does;
    // e.g. a history of 500 with samples at 0, 300 and 600 drops only the one at 0.
    while (m_samples.back().time - m_samples.front().time > static_cast<uint64_t>(m_maxTimeHistory)) {
        m_totalWeight -= m_samples.front().weight;
        m_samples.pop_front();
    }
    return RESULT_OK;
}

std::vector<int> SVDSteadyDetector::weights() const
{
    std::vector<int> out;
    out.reserve(m_samples.size());
    for (const Sample& s : m_samples) out.push_back(s.weight);
    return out;
}

void SVDSteadyDetector::appendRows(int count, float x, float y)
{
    const int needed = m_dataRows + count;
    if (m_rowBuffer.empty() || m_firstRow + needed > m_rowBuffer.rows) {
        cv::Mat target = m_rowBuffer;
        // If twice the needed rows still fit, the same buffer is compacted in place, hence memmove
        // for the overlap; otherwise a fresh buffer of at least 64 rows is made. E.g. 64 rows,
        // first row 40, 20 live rows, adding 10: 70 rows overrun the end, but 60 fit, so rows 40
        // to 59 move to 0 to 19.
        if (target.empty() || needed * 2 > target.rows) {
            // Room for twice the rows, so compactions stay rare.
            target = cv::Mat(std::max(64, needed * 2), 2, CV_32F);
        }
        if (m_dataRows > 0) {
            std::memmove(target.ptr<float>(0), m_rowBuffer.ptr<float>(m_firstRow),
                         static_cast<size_t>(m_dataRows) * 2 * sizeof(float));
        }
        m_rowBuffer = target;
        m_firstRow = 0;
    }
    // A cv::Mat allocated whole is continuous, so the new rows follow one another from this
    // pointer.
    float* row = m_rowBuffer.ptr<float>(m_firstRow + m_dataRows);
    for (int i = 0; i < count; ++i) {
        row[2 * i] = x;
        row[2 * i + 1] = y;
    }
    m_dataRows = needed;
}

RESULT SVDSteadyDetector::updateDataMatrix()
{
    if (m_samples.empty()) {
        m_firstRow = 0;
        m_dataRows = 0;
        return RESULT_OK;
    }
    const cv::Point3f& newest = m_samples.back().position;
    // Only right after a clear: the window then holds one sample, so the second call appends zero
    // rows.
    if (m_dataRows == 0) {
        const Sample& first = m_samples.front();
        appendRows(first.weight, first.position.x, first.position.y);
        appendRows(m_totalWeight - first.weight, newest.x, newest.y);
        return RESULT_OK;
    }
    const int newestWeight = m_samples.back().weight;
    // Rows of samples that expired in updateHistory sit at the top, and the surviving older
    // samples own kept rows, so moving the first row skips the rest. E.g. 11 rows (weights 1 and
    // 10), the weight-1 sample expired and a weight-5 sample added: total 15, kept 10, dropped 1,
    // then 5 rows appended. Afterwards m_dataRows equals m_totalWeight.
    const int kept = m_totalWeight - newestWeight;
    const int dropped = m_dataRows - kept;
    m_firstRow += dropped;
    m_dataRows = kept;
    appendRows(newestWeight, newest.x, newest.y);
    return RESULT_OK;
}

cv::Mat SVDSteadyDetector::dataMatrix() const
{
    // An empty window still yields two columns, the same shape as a filled one.
    if (m_dataRows == 0) {
        return cv::Mat(0, 2, CV_32F);
    }
    return m_rowBuffer.rowRange(m_firstRow, m_firstRow + m_dataRows);
}

cv::Mat SVDSteadyDetector::rebuiltDataMatrix() const
{
    // By the row invariant this equals dataMatrix row for row, but it is built without the shared
    // buffer.
    cv::Mat rows(m_totalWeight, 2, CV_32F);
    int r = 0;
    for (const Sample& s : m_samples) {
        for (int i = 0; i < s.weight; ++i, ++r) {
            rows.at<float>(r, 0) = s.position.x;
            rows.at<float>(r, 1) = s.position.y;
        }
    }
    return rows;
}

namespace {

// The singular values of centred rows are the square roots of the
// eigenvalues of their 2 x 2 scatter, which have a closed form.
std::array<double, 2> singularValuesOfScatter(double sxx, double sxy, double syy)
{
    // E.g. centred rows (-1, 0) and (1, 0): sxx 2, sxy 0 and syy 0 give half 1 and spread 1, so
    // singular values sqrt(2) and 0; the max with 0 keeps rounding from producing a square root of
    // a tiny negative.
    const double half = 0.5 * (sxx + syy);
    const double spread = std::sqrt(0.25 * (sxx - syy) * (sxx - syy) + sxy * sxy);
    return {std::sqrt(std::max(0.0, half + spread)), std::sqrt(std::max(0.0, half - spread))};
}

} // namespace

std::array<double, 2> SVDSteadyDetector::centredSingularValues(const cv::Mat& rows)
{
    CV_Assert(rows.type() == CV_32F && rows.cols == 2);
    const int n = rows.rows;
    if (n == 0) {
        return {0.0, 0.0};
    }
    // One pass in double: the means are hundreds of millimetres, the spread
    // about one, so the cancellation costs some 1e-12 of relative precision.
    double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0, syy = 0.0;
    for (int r = 0; r < n; ++r) {
        const float* row = rows.ptr<float>(r);
        const double x = row[0], y = row[1];
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        syy += y * y;
    }
    const double mx = sx / n, my = sy / n;
    return singularValuesOfScatter(sxx - n * mx * mx, sxy - n * mx * my, syy - n * my * my);
}

SVDSteadyDetector::WindowStatistics SVDSteadyDetector::windowStatistics() const
{
    WindowStatistics out;
    if (m_samples.empty()) {
        return out;
    }
    // One pass for the displacements' sums and the positions' weighted
    // scatter, one for the displacements' deviations: the window's samples
    // are few and contiguous, so the chains of sums run side by side.
    //
    // The data matrix holds each sample's row weight times, so its scatter is
    // the samples' weighted scatter: a tenth of the terms at the default
    // weight. Taken about the newest position, which keeps the cancellation
    // small. x and y sit side by side in one register: the same operations
    // on each as one at a time, so the same sums, in half the instructions.
    using Pair = double __attribute__((vector_size(16)));
    const auto pair = [](const std::array<double, 2>& a) { return Pair{a[0], a[1]}; };
    // Scatter does not change under translation, so measuring from the newest position gives the
    // same singular values as measuring from the origin.
    const Pair origin = pair(m_samples.back().xy);
    Pair displacements{0.0, 0.0}, weighted{0.0, 0.0}, squares{0.0, 0.0};
    double n = 0.0, sxy = 0.0;
    for (const Sample& s : m_samples) {
        displacements += pair(s.dxy);
        const Pair p = pair(s.xy) - origin;
        const Pair wp = s.w * p;
        // n sums the weights and so equals m_totalWeight, which makes this scatter that of the
        // data matrix's rows.
        n += s.w;
        weighted += wp;
        squares += wp * p;
        sxy += wp[0] * p[1];
    }
    // The displacements' mean and deviation are per sample and unweighted, and they include the
    // first sample's zero displacement.
    const double count = static_cast<double>(m_samples.size());
    const Pair mean = displacements / count;
    out.meanX = mean[0];
    out.meanY = mean[1];
    Pair deviations{0.0, 0.0};
    for (const Sample& s : m_samples) {
        const Pair d = pair(s.dxy) - mean;
        deviations += d * d;
    }
    out.sdX = std::sqrt(deviations[0] / count);
    out.sdY = std::sqrt(deviations[1] / count);
    const double sx = weighted[0], sy = weighted[1], sxx = squares[0], syy = squares[1];
    const double mx = sx / n, my = sy / n;
    out.singularValues = singularValuesOfScatter(sxx - n * mx * mx, sxy - n * mx * my, syy - n * my * my);
    return out;
}

std::array<double, 2> SVDSteadyDetector::windowSingularValues() const { return windowStatistics().singularValues; }

RESULT SVDSteadyDetector::applyPositionVelocityChecks(uint64_t time)
{
    // Time since the window's first sample; m_windowStart stays there even after that sample
    // expires and moves only with the first sample after a clear.
    const int64_t sinceStart =
        static_cast<int64_t>(static_cast<int32_t>(time)) - static_cast<int64_t>(static_cast<int32_t>(m_windowStart));
    if (sinceStart < m_toggleTimeout) {
        return RESULT_OK;
    }
    const WindowStatistics w = windowStatistics();
    const std::array<double, 2>& s = w.singularValues;
    // A window without any scatter (a finger that did not move at all) is as
    // round as a window can be, not an undefined 0 / 0.
    const double roundness = s[0] > 0.0 ? s[1] / s[0] : 1.0;
    const cv::Point3f& newest = m_samples.back().position;
    // All of these must hold: displacement means and deviations within their bounds, depth change
    // from the oldest surviving sample to the newest within z_distance_th, and both singular
    // values strictly below theirs.
    const bool hold = w.meanX <= m_meanVelocityBounds[0] && w.meanY <= m_meanVelocityBounds[1] &&
                      w.sdX <= m_stdDevVelocityBounds[0] && w.sdY <= m_stdDevVelocityBounds[1] &&
                      std::abs(m_samples.front().position.z - newest.z) <= m_zDistanceBound &&
                      s[0] < m_svdBounds[0] && s[1] < m_svdBounds[1] && roundness > m_svdRatioBound;
    if (!hold) {
        return RESULT_OK;
    }
    // A hold reports the newest position and clears the window, so another hold needs a new window
    // and a fresh timeout.
    m_state = STEADY;
    m_position = data_abstraction::Candidate3D();
    m_position.x = newest.x;
    m_position.y = newest.y;
    m_position.z = newest.z;
    ZARUN_CHECK(clearHistory());
    return RESULT_OK;
}

// The row buffer's allocation is kept for reuse, and m_windowStart is overwritten by the next
// first sample.
RESULT SVDSteadyDetector::clearHistory()
{
    m_samples.clear();
    m_totalWeight = 0;
    m_firstRow = 0;
    m_dataRows = 0;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
