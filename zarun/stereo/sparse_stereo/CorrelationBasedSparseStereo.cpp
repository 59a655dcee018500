/*
 * Turns the two cameras' lists of 2-D candidates into 3-D candidates by comparing colour pixels.
 * initImpl reads three step parameters and checks the reprojection matrix. processImpl buckets
 * each side's candidates by image row (collect), then scores and pairs them row by row (matchRow
 * with windowCost), and finally re-projects every master record given a positive disparity.
 * Records, buckets and work matrices are members reused across frames, so processImpl rebuilds
 * both sides before matching. matchRow writes its results into the master records that the final
 * loop reads.
 */
#include "zarun/stereo/sparse_stereo/CorrelationBasedSparseStereo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;

namespace {

// The cost of a pair that may never be taken: larger than any window cost
// and than the running minimum's start, so the greedy search skips it.
constexpr float kNoPair = 2147483648.0f;

// Rows at the bottom of the image that are never matched.
constexpr int kBottomRows = 80;

} // namespace

CorrelationBasedSparseStereo::CorrelationBasedSparseStereo(PIPELINE_STATE state, const ZarunCache& cache)
    : SparseStereo("CorrelationBasedSparseStereo", state, cache)
{
}

CorrelationBasedSparseStereo::~CorrelationBasedSparseStereo() = default;

RESULT CorrelationBasedSparseStereo::initImpl(data_abstraction::ParameterSet& params)
{
    static const char* const kKeys[] = {"stereo_aggregation_wnd_h_w_step", "stereo_sampling_step",
                                        "stereo_row_col_ratio"};
    for (const char* key : kKeys) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    // Read into locals so that a refused value leaves the module as it was.
    int aggregationStep = 0, samplingStep = 0, rowColRatio = 0;
    data_abstraction::ParameterReader read(params);
    read(kKeys[0], aggregationStep)(kKeys[1], samplingStep)(kKeys[2], rowColRatio);
    // Two of them divide and one steps a loop: below 1 they would divide by
    // zero or never end.
    read.require(aggregationStep >= 1, std::string(kKeys[0]) + " must be at least 1")
        .require(samplingStep >= 1, std::string(kKeys[1]) + " must be at least 1")
        .require(rowColRatio >= 1, std::string(kKeys[2]) + " must be at least 1");
    if (!read.ok()) return read.result();

    // The re-projection reads the matrix element by element.
    if (m_reprojection.rows != 3 || m_reprojection.cols != 3 || m_reprojection.channels() != 1) {
        ZARUN_REPORT_ERROR("calibration_data carries no 3 x 3 reprojection matrix");
        return RESULT_BAD_PARAMETER;
    }
    m_aggregationStep = aggregationStep;
    m_samplingStep = samplingStep;
    m_rowColRatio = rowColRatio;
    return RESULT_OK;
}

void CorrelationBasedSparseStereo::collect(ICandidates2D& list, int rows, int cols, Side& side)
{
    // Lists are emptied and every row bucket cleared but kept, so a side carries nothing from the
    // previous frame while the vectors keep their capacity.
    side.records.clear();
    side.groups.clear();
    side.rows.resize(static_cast<size_t>(rows));
    for (auto& bucket : side.rows) bucket.clear();

    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
    if (!it) return;
    for (const Candidate2D* c = it->first(); !it->isDone(); c = it->next()) {
        const double row = data_abstraction::truncatedCoordinate(c->y);
        const double col = data_abstraction::truncatedCoordinate(c->x);
        const bool inside = row >= 0 && row < rows && col >= 0 && col < cols;
        Record record;
        // -1 marks a position off the image; such a record keeps its template data but is never
        // matched and, with disparity 0, never re-projected.
        record.row = inside ? static_cast<int16_t>(row) : int16_t{-1};
        record.col = inside ? static_cast<int16_t>(col) : int16_t{-1};
        record.templateClass = c->templateClass;
        record.templateRef = c->templateRef;
        const int index = static_cast<int>(side.records.size());
        side.records.push_back(record);
        // Each record forms a group of its own, first and last being its own index.
        side.groups.emplace_back(index, index);
        // A candidate off the image has no pixels to compare.
        if (inside) side.rows[static_cast<size_t>(row)].emplace_back(index, index);
    }
}

void CorrelationBasedSparseStereo::ensureWorkMatrices(int masters, int slaves)
{
    // Reallocates only when the requested size differs; a matching size keeps the old buffers,
    // whose used part matchRow overwrites before reading.
    if (m_costs.rows == masters && m_costs.cols == slaves && !m_costs.empty()) return;
    m_costs.create(masters, slaves, CV_32F);
    m_masterColumns.create(masters, 1, CV_16S);
    // At least one row, so this matrix is never empty even when the band holds no slaves (T = 0).
    m_slaveColumns.create(std::max(slaves, 1), 1, CV_16S);
}

float CorrelationBasedSparseStereo::windowCost(const cv::Mat& master, const cv::Mat& slave, int cm, int r, int cs,
                                               int rr) const
{
    // W = H / aggregation step; e.g. H = 8 and step 2 give W = 4, so master rows r to r + 8 and
    // columns cm - 4 to cm + 4 are sampled every s pixels.
    const int H = m_halfHeight;
    const int W = H / m_aggregationStep;
    const int s = m_samplingStep;
    long sum = 0;
    for (int k = 0; k <= H; k += s) {
        const cv::Vec3b* m = master.ptr<cv::Vec3b>(r + k);
        const cv::Vec3b* q = slave.ptr<cv::Vec3b>(rr + k);
        for (int o = -W; o <= W; o += s) {
            // Columns off either image contribute nothing.
            if (cm + o < 0 || cm + o >= master.cols || cs + o < 0 || cs + o >= slave.cols) continue;
            const cv::Vec3b& a = m[cm + o];
            const cv::Vec3b& b = q[cs + o];
            sum += std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
        }
    }
    // The sum of the three channel differences is scaled by the fixed divisor (2H + 1)(H + 1) · 3
    // · 255, whatever W, s or the skipped columns are; with H = 0 it is 765.
    return static_cast<float>(static_cast<double>(sum) / (2 * H + 1) / (H + 1) / 3.0 / 255.0);
}

void CorrelationBasedSparseStereo::matchRow(const cv::Mat& masterImage, const cv::Mat& slaveImage, int r,
                                            int tolerance)
{
    // The slave band is the 2T rows r - T to r + T - 1; processImpl starts r at T and stops early
    // enough that the band and the window's rows stay inside the images.
    const auto& masters = m_master.rows[static_cast<size_t>(r)];
    const int nM = static_cast<int>(masters.size());
    if (nM == 0) return;
    int nS = 0;
    for (int rr = r - tolerance; rr < r + tolerance; ++rr) nS += static_cast<int>(m_slave.rows[rr].size());
    if (nS == 0) return;
    // Repeated positions can crowd a row beyond the usual sizes.
    if (nM > m_costs.rows || nS > m_costs.cols)
        ensureWorkMatrices(std::max(nM, m_costs.rows), std::max(nS, m_costs.cols));

    // Only the top-left nM × nS part of the work matrix is used; costs is a view, so writes land
    // in m_costs.
    cv::Mat costs = m_costs(cv::Rect(0, 0, nS, nM));
    int16_t* masterCols = m_masterColumns.ptr<int16_t>();
    int16_t* slaveCols = m_slaveColumns.ptr<int16_t>();
    for (int i = 0; i < nM; ++i) {
        const int cm = m_master.records[static_cast<size_t>(masters[i].first)].col;
        masterCols[i] = static_cast<int16_t>(cm);
        float* costRow = costs.ptr<float>(i);
        int j = 0;
        for (int rr = r - tolerance; rr < r + tolerance; ++rr) {
            for (const BucketEntry& entry : m_slave.rows[rr]) {
                const int cs = m_slave.records[static_cast<size_t>(entry.first)].col;
                slaveCols[j] = static_cast<int16_t>(cs);
                // A slave column right of the master's would give a negative disparity, so that
                // pair is barred.
                costRow[j] = cs > cm ? kNoPair : windowCost(masterImage, slaveImage, cm, r, cs, rr);
                ++j;
            }
        }
    }

    // A master is marked used apart from its cost row: a mark kept in the
    // row would be overwritten when its first slave is taken by another
    // master, and the master could then be paired a second time.
    m_masterUsed.assign(static_cast<size_t>(nM), 0);
    // Picks are limited to min(nM, nS) / ratio, at least one; e.g. 6 masters, 4 slaves and ratio 2
    // give 2 picks.
    const int repetitions = std::max(std::min(nM, nS) / m_rowColRatio, 1);
    for (int n = 0; n < repetitions; ++n) {
        float best = kNoPair;
        int bi = -1, bj = -1;
        for (int i = 0; i < nM; ++i) {
            if (m_masterUsed[static_cast<size_t>(i)]) continue;
            const float* costRow = costs.ptr<float>(i);
            for (int j = 0; j < nS; ++j) {
                // Strict comparison: ties keep the first cell, lowest master then lowest slave
                // index, and barred cells at kNoPair never beat the start value.
                if (costRow[j] < best) {
                    best = costRow[j];
                    bi = i;
                    bj = j;
                }
            }
        }
        if (bi < 0) break; // nothing admissible left
        costs.at<float>(bi, bj) = kNoPair;
        const int disparity = masterCols[bi] - slaveCols[bj];
        // A picked pair is kept only with a cost under the confidence threshold and a disparity
        // inside the band; e.g. cm 300 and cs 280 give disparity 20.
        if (best < m_stereoConfidenceTh && static_cast<float>(disparity) >= m_dispLow &&
            static_cast<float>(disparity) <= m_dispHigh) {
            m_master.records[static_cast<size_t>(masters[bi].first)].disparity = disparity;
        }
        // The slave and the master are used, matched or not.
        costs.col(bj).setTo(kNoPair);
        m_masterUsed[static_cast<size_t>(bi)] = 1;
    }
}

RESULT CorrelationBasedSparseStereo::processImpl(const data_abstraction::ZarunFrame& frame, ICandidates2D& master,
                                                 ICandidates2D& slave, ICandidates3D** output,
                                                 data_abstraction::ParameterSet*)
{
    // The output may be null; matching then still runs but nothing is re-projected.
    ICandidates3D* out = output ? *output : nullptr;
    if (out) out->clear();

    cv::Mat masterImage, slaveImage;
    frame.getImage(masterImage, data_abstraction::VC_MASTER);
    frame.getImage(slaveImage, data_abstraction::VC_SLAVE);
    if (masterImage.empty() || slaveImage.empty()) {
        ZARUN_REPORT_ERROR("The frame carries no image pair to correlate");
        return RESULT_FAILURE;
    }
    const int rows = frame.rows;
    const int cols = frame.cols;
    // A negative tolerance counts as 0, which leaves every band empty, so no pair is made.
    const int tolerance = std::max(m_rowTolerance, 0);

    // A slave band spans 2T rows of up to one candidate per column.
    ensureWorkMatrices(cols, 2 * tolerance * cols);

    collect(master, rows, cols, m_master);
    collect(slave, rows, cols, m_slave);

    // Rows are matched from T up to, not including, the smaller of rows - 80 and rows - H - T;
    // e.g. 480 rows, H = 8 and T = 2 give rows 2 to 399.
    const int lastRow = std::min(rows - kBottomRows, rows - m_halfHeight - tolerance);
    for (int r = tolerance; r < lastRow; ++r) matchRow(masterImage, slaveImage, r, tolerance);

    if (!out) return RESULT_OK;
    cv::Mat q;
    // Converted to double so the element reads below work whatever element type the calibration
    // stored.
    m_reprojection.convertTo(q, CV_64F);
    const auto Q = [&q](int i, int j) { return q.at<double>(i, j); };
    for (const Group& group : m_master.groups) {
        for (int k = group.first; k <= group.second; ++k) {
            const Record& record = m_master.records[static_cast<size_t>(k)];
            // Unmatched records keep disparity 0 and are skipped; a match with equal columns,
            // disparity 0, is skipped too.
            if (record.disparity <= 0) continue;
            const double u = record.col, v = record.row, d = record.disparity;
            // X and Y are the first two rows of Q applied to (u, v, 1) over d; Z is the negated
            // third row over d.
            Candidate3D c(static_cast<float>((Q(0, 0) * u + Q(0, 1) * v + Q(0, 2)) / d),
                          static_cast<float>((Q(1, 0) * u + Q(1, 1) * v + Q(1, 2)) / d),
                          static_cast<float>(-(Q(2, 0) * u + Q(2, 1) * v + Q(2, 2)) / d), static_cast<float>(u),
                          static_cast<float>(v), static_cast<float>(d), data_abstraction::UNSET_COORDINATE,
                          data_abstraction::UNSET_COORDINATE);
            // Both halves of each pair take the master record's template data; the slave's is not
            // used.
            c.templateClass = {record.templateClass, record.templateClass};
            c.templateRef = {record.templateRef, record.templateRef};
            out->add(c);
        }
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
