#pragma once
// The grid-vote 2-D outlier remover: a real finger draws a cluster of
// detections, a false one stands alone. The frame is cut into square cells;
// every candidate votes for its cell and the (up to) eight around it, and a
// candidate stays when its own cell gathered at least "min_candidates_count"
// votes. Both cameras are filtered; every template class alike. A candidate
// whose pixel lies outside the frame votes for nothing and is dropped.
//
// Output lists follow the family's rule (OutlierRemover2D.h); the output is
// rebuilt from the input in the input's order.
// Threads: one thread at a time; no lock.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/object_detection/OutlierRemover2D.h"

namespace halvern_sdk::zarun {

class OrMorphological : public OutlierRemover2D {
public:
    OrMorphological(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~OrMorphological() override;

    // Keys "neighborhood_half_size" (INT, the cell side in pixels) and
    // "min_candidates_count" (UINT), required: -2 with a report at the first
    // missing one.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; -2 with a report when the cell side is not strictly between 0 and
    // the frame's smaller side, or does not divide both sides (the output is
    // then empty).
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;
    // The votes over the frame with the input and output candidates, in
    // "<camera>: : morphological OR".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // What visualize() shows: the votes, brightest where a cell has enough,
    // scaled to the frame ring's (else the frame's) size, with the input
    // (red) and output (blue) candidates and their counts below. Empty
    // before the first frame.
    cv::Mat voteView(const data_abstraction::ZarunFrame& frame) const;

    // One element per cell, the votes of the last frame (saturated at 255).
    const cv::Mat& voteGrid() const { return m_grid; }
    // Per candidate of the last input, its cell (column, row).
    const std::vector<cv::Point>& candidateCells() const { return m_cells; }

private:
    // The grid for a frame of rows x cols; -2 (reported) for a cell side
    // that does not fit it.
    RESULT makeGrid(int rows, int cols);
    bool inGrid(const cv::Point& cell) const;

    int32_t m_cellSize = 0;
    uint32_t m_minCount = 0;
    cv::Mat m_grid;
    std::vector<cv::Point> m_cells;
};

} // namespace halvern_sdk::zarun
