#pragma once
// The sparse-stereo kind "CORRELATION_BASED_SPARSE_STEREO": ignores the
// matched templates and compares the colour images directly at the
// candidates' pixels. Row by row, every master candidate is scored against
// the slave candidates of a band of 2T rows (T = the row tolerance) with a
// sampled sum of absolute differences, and pairs are taken greedily, cheapest
// first. A kept pair (cost below the confidence threshold, disparity inside
// the depth band) becomes a 3-D candidate re-projected through the
// calibration's 3 x 3 reprojection matrix, at the image position as given.
//
// The work matrices are sized for the frame's columns and the band and kept
// between frames; a frame of another width, another tolerance or a band with
// more candidates than they hold makes them anew.
//
// Threads: runs on the pipeline's detection thread; nothing is shared and
// nothing is locked.

#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/stereo/SparseStereo.h"

namespace halvern_sdk::zarun {

class CorrelationBasedSparseStereo : public SparseStereo {
public:
    CorrelationBasedSparseStereo(PIPELINE_STATE state, const ZarunCache& cache);
    ~CorrelationBasedSparseStereo() override;

    // The current work matrices: cost (masters x band slaves), master and
    // slave columns. Empty before the first frame.
    const cv::Mat& getCostMatrix() const { return m_costs; }

protected:
    // Requires "stereo_aggregation_wnd_h_w_step", "stereo_sampling_step" and
    // "stereo_row_col_ratio" (all present before any is read); each must be
    // at least 1, as they divide or step a loop. Else -2 with a report.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // A frame without both camera images is reported and gives -1 with an
    // empty output; otherwise 0.
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates2D& master,
                       data_abstraction::ICandidates2D& slave, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;

private:
    struct Record {
        int16_t row = 0;
        int16_t col = 0;
        int32_t disparity = 0; // 0: no partner
        data_abstraction::TEMPLATE_CLASS templateClass = data_abstraction::TEMPLATE_CLASS_NOT_SET;
        data_abstraction::DatabaseEntryReference templateRef;
    };
    using Group = std::pair<int, int>;       // first and last record, inclusive
    using BucketEntry = std::pair<int, int>; // record, group
    struct Side {
        std::vector<Record> records;
        std::vector<Group> groups;
        std::vector<std::vector<BucketEntry>> rows;
    };

    // Fills one side's records, groups and row buckets; candidates whose
    // pixel lies outside the image keep a record but join no bucket.
    static void collect(data_abstraction::ICandidates2D& list, int rows, int cols, Side& side);
    void ensureWorkMatrices(int masters, int slaves);
    float windowCost(const cv::Mat& master, const cv::Mat& slave, int cm, int r, int cs, int rr) const;
    void matchRow(const cv::Mat& master, const cv::Mat& slave, int r, int tolerance);

    Side m_master;
    Side m_slave;
    cv::Mat m_costs;         // CV_32F
    cv::Mat m_masterColumns; // CV_16S, one per row of m_costs
    cv::Mat m_slaveColumns;  // CV_16S, one per column of m_costs
    std::vector<char> m_masterUsed;
    int m_halfHeight = 0;
    int m_aggregationStep = 1;
    int m_samplingStep = 1;
    int m_rowColRatio = 1;
};

} // namespace halvern_sdk::zarun
