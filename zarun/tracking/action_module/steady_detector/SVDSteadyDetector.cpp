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
    if (!read.ok()) {
        return read.result();
    }
    if (maxTimeHistory <= 0) {
        ZARUN_REPORT_ERROR("max_time_history must be > 0");
    }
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
    ZARUN_CHECK(clearHistory());
    m_state = NOT_STEADY;
    return RESULT_OK;
}

RESULT SVDSteadyDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                      const data_abstraction::ITrackerCandidates& candidates,
                                      data_abstraction::ParameterSet* /*intermediateResults*/)
{
    data_abstraction::TrackerCandidate sample;
    if (!firstCandidate(candidates, sample)) {
        m_state = NOT_STEADY;
        return RESULT_OK;
    }
    const uint64_t now = frame.timeStamp[0];
    ZARUN_CHECK(updateHistory(now, cv::Point3f(sample.x, sample.y, sample.z)));
    ZARUN_CHECK(updateDataMatrix());
    if (m_dataRows <= 2) {
        return RESULT_OK;
    }
    ZARUN_CHECK(applyPositionVelocityChecks(now));
    return RESULT_OK;
}

RESULT SVDSteadyDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    SteadyDetector::resetImpl(roi);
    ZARUN_CHECK(clearHistory());
    return RESULT_OK;
}

RESULT SVDSteadyDetector::updateHistory(uint64_t time, const cv::Point3f& position)
{
    if (m_positions.empty()) {
        m_times.push_back(time);
        m_positions.push_back(position);
        m_displacements.emplace_back(0.0f, 0.0f, 0.0f);
        m_weights.push_back(1);
        m_totalWeight = 1;
        m_windowStart = time;
        return RESULT_OK;
    }
    const cv::Point3f d = position - m_positions.back();
    const float w = static_cast<float>(m_maxPositionWeight);
    const float moved = std::max(std::abs(d.x), std::abs(d.y));
    const int weight = static_cast<int>(std::max(1.0f, std::floor(w + (1.0f - w) / m_minVelocity * moved)));
    m_times.push_back(time);
    m_positions.push_back(position);
    m_displacements.push_back(d);
    m_weights.push_back(weight);
    m_totalWeight += weight;
    while (m_times.back() - m_times.front() > static_cast<uint64_t>(m_maxTimeHistory)) {
        m_totalWeight -= m_weights.front();
        m_times.pop_front();
        m_positions.pop_front();
        m_displacements.pop_front();
        m_weights.pop_front();
    }
    return RESULT_OK;
}

void SVDSteadyDetector::appendRows(int count, float x, float y)
{
    const int needed = m_dataRows + count;
    if (m_rowBuffer.empty() || m_firstRow + needed > m_rowBuffer.rows) {
        cv::Mat target = m_rowBuffer;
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
    float* row = m_rowBuffer.ptr<float>(m_firstRow + m_dataRows);
    for (int i = 0; i < count; ++i) {
        row[2 * i] = x;
        row[2 * i + 1] = y;
    }
    m_dataRows = needed;
}

RESULT SVDSteadyDetector::updateDataMatrix()
{
    if (m_positions.empty()) {
        m_firstRow = 0;
        m_dataRows = 0;
        return RESULT_OK;
    }
    const cv::Point3f& newest = m_positions.back();
    if (m_dataRows == 0) {
        const cv::Point3f& first = m_positions.front();
        appendRows(m_weights.front(), first.x, first.y);
        appendRows(m_totalWeight - m_weights.front(), newest.x, newest.y);
        return RESULT_OK;
    }
    const int newestWeight = m_weights.back();
    const int kept = m_totalWeight - newestWeight;
    const int dropped = m_dataRows - kept;
    m_firstRow += dropped;
    m_dataRows = kept;
    appendRows(newestWeight, newest.x, newest.y);
    return RESULT_OK;
}

cv::Mat SVDSteadyDetector::dataMatrix() const
{
    if (m_dataRows == 0) {
        return cv::Mat(0, 2, CV_32F);
    }
    return m_rowBuffer.rowRange(m_firstRow, m_firstRow + m_dataRows);
}

cv::Mat SVDSteadyDetector::rebuiltDataMatrix() const
{
    cv::Mat rows(m_totalWeight, 2, CV_32F);
    int r = 0;
    auto weight = m_weights.begin();
    for (auto p = m_positions.begin(); p != m_positions.end(); ++p, ++weight) {
        for (int i = 0; i < *weight; ++i, ++r) {
            rows.at<float>(r, 0) = p->x;
            rows.at<float>(r, 1) = p->y;
        }
    }
    return rows;
}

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
    sxx -= n * mx * mx;
    sxy -= n * mx * my;
    syy -= n * my * my;
    // The singular values of the centred rows are the square roots of the
    // eigenvalues of their 2 x 2 scatter, which have a closed form.
    const double half = 0.5 * (sxx + syy);
    const double spread = std::sqrt(0.25 * (sxx - syy) * (sxx - syy) + sxy * sxy);
    return {std::sqrt(std::max(0.0, half + spread)), std::sqrt(std::max(0.0, half - spread))};
}

RESULT SVDSteadyDetector::applyPositionVelocityChecks(uint64_t time)
{
    const int64_t sinceStart =
        static_cast<int64_t>(static_cast<int32_t>(time)) - static_cast<int64_t>(static_cast<int32_t>(m_windowStart));
    if (sinceStart < m_toggleTimeout) {
        return RESULT_OK;
    }
    const double n = static_cast<double>(m_displacements.size());
    double sumX = 0.0, sumY = 0.0;
    for (const cv::Point3f& d : m_displacements) {
        sumX += d.x;
        sumY += d.y;
    }
    const double meanX = sumX / n, meanY = sumY / n;
    double varX = 0.0, varY = 0.0;
    for (const cv::Point3f& d : m_displacements) {
        varX += (d.x - meanX) * (d.x - meanX);
        varY += (d.y - meanY) * (d.y - meanY);
    }
    const double sdX = std::sqrt(varX / n), sdY = std::sqrt(varY / n);

    const std::array<double, 2> s = centredSingularValues(dataMatrix());
    // A window without any scatter (a finger that did not move at all) is as
    // round as a window can be, not an undefined 0 / 0.
    const double roundness = s[0] > 0.0 ? s[1] / s[0] : 1.0;
    const bool hold = meanX <= m_meanVelocityBounds[0] && meanY <= m_meanVelocityBounds[1] &&
                      sdX <= m_stdDevVelocityBounds[0] && sdY <= m_stdDevVelocityBounds[1] &&
                      std::abs(m_positions.front().z - m_positions.back().z) <= m_zDistanceBound &&
                      s[0] < m_svdBounds[0] && s[1] < m_svdBounds[1] && roundness > m_svdRatioBound;
    if (!hold) {
        return RESULT_OK;
    }
    m_state = STEADY;
    const cv::Point3f& newest = m_positions.back();
    m_position = data_abstraction::Candidate3D();
    m_position.x = newest.x;
    m_position.y = newest.y;
    m_position.z = newest.z;
    ZARUN_CHECK(clearHistory());
    return RESULT_OK;
}

RESULT SVDSteadyDetector::clearHistory()
{
    m_positions.clear();
    m_displacements.clear();
    m_weights.clear();
    m_times.clear();
    m_totalWeight = 0;
    m_firstRow = 0;
    m_dataRows = 0;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
