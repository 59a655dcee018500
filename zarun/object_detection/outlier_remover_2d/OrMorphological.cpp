/*
 * Filters candidates by grid votes. process() copies the input and clears the output slot. It then
 * makes a cell grid sized to the frame, or reuses the existing one. Each candidate adds one vote
 * to its own cell and to its in-grid neighbours. Each candidate whose own cell reached m_minCount
 * is then re-added in input order. m_grid and m_cells keep the last frame's votes and
 * per-candidate cells for voteGrid(), candidateCells() and voteView(). init() must run first to
 * set the cell side and the minimum count.
 */
#include "zarun/object_detection/outlier_remover_2d/OrMorphological.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;

OrMorphological::OrMorphological(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : OutlierRemover2D("OrMorphological", state, camera, cache)
{
}

OrMorphological::~OrMorphological() = default;

RESULT OrMorphological::init(data_abstraction::ParameterSet& params)
{
    int cellSize = 0;
    unsigned int minCount = 0;
    data_abstraction::ParameterReader read(params);
    read("neighborhood_half_size", cellSize)("min_candidates_count", minCount);
    if (!read.ok()) return read.result();
    m_cellSize = cellSize;
    m_minCount = minCount;
    // Dropping the grid makes the next process() build one for the new cell side.
    m_grid.release();
    return RESULT_OK;
}

RESULT OrMorphological::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT OrMorphological::makeGrid(int rows, int cols)
{
    // Released before the checks, so a rejected size leaves the grid empty: voteView() then shows
    // nothing and the next frame tries again.
    m_grid.release();
    m_cells.clear();
    // Example: a 480 x 640 frame accepts a side from 1 to 479.
    if (m_cellSize <= 0 || m_cellSize >= std::min(rows, cols)) {
        ZARUN_REPORT_ERROR(
            "neighborhood_half_size cannot be smaller than 0 or bigger than num of rows or cols in the frame");
        return RESULT_BAD_PARAMETER;
    }
    // With side 16, a 480 x 640 frame gives a 30 x 40 grid; side 7 fails because 480 % 7 = 4.
    if (rows % m_cellSize != 0 || cols % m_cellSize != 0) {
        ZARUN_REPORT_ERROR("Frame width and height are not divisible by neighborhood_half_size");
        return RESULT_BAD_PARAMETER;
    }
    m_grid = cv::Mat::zeros(rows / m_cellSize, cols / m_cellSize, CV_8UC1);
    return RESULT_OK;
}

bool OrMorphological::inGrid(const cv::Point& cell) const
{
    return cell.x >= 0 && cell.y >= 0 && cell.x < m_grid.cols && cell.y < m_grid.rows;
}

RESULT OrMorphological::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& input,
                                ICandidates2D** output, data_abstraction::ParameterSet* /*intermediates*/)
{
    // Copied first: the slot may hold the input itself.
    m_inputCopy = input;
    ICandidates2D& list = slotList(input, output);
    m_output = &list;
    list.clear();
    // The grid follows the frame's size, not the zone: a first frame (whose
    // zone may equal the unset one, or be centred on the axis) or a resized
    // one gets it made, a zone change over frames of one size keeps it.
    (void)zoneChanged();
    // The grid fits when its cell count times the side gives back the frame's size exactly, which
    // holds for any grid makeGrid accepted for that size.
    const bool sized = !m_grid.empty() && m_grid.rows * m_cellSize == frame.rows &&
                       m_grid.cols * m_cellSize == frame.cols;
    if (!sized) {
        const RESULT made = makeGrid(frame.rows, frame.cols);
        if (made != RESULT_OK) return made;
    }
    // Votes never carry over from the previous frame.
    m_grid.setTo(0);

    // (-1, -1) marks a candidate without a cell; inGrid rejects it, so the second pass drops it.
    m_cells.assign(m_inputCopy.size(), cv::Point(-1, -1));
    std::vector<Candidate2D> candidates;
    candidates.reserve(m_inputCopy.size());
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(m_inputCopy.createIterator());
    // Copied into a vector so that index i names the same candidate in both passes and in m_cells.
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) candidates.push_back(*c);
    it.reset();

    for (size_t i = 0; i < candidates.size(); ++i) {
        const cv::Point pixel = candidatePixel(candidates[i]);
        if (pixel.x < 0 || pixel.y < 0) continue; // outside the frame: no cell
        // Integer division: with side 8, pixel (17, 40) falls in cell (2, 5).
        const cv::Point cell(pixel.x / m_cellSize, pixel.y / m_cellSize);
        m_cells[i] = cell;
        // A pixel past the right or bottom edge gives a cell beyond the grid: that cell is
        // recorded, but the candidate votes for nothing.
        if (!inGrid(cell)) continue;
        // The 3 x 3 block around the cell is clipped to the grid, so a corner cell votes for four
        // cells and an edge cell for six.
        for (int r = std::max(cell.y - 1, 0); r <= std::min(cell.y + 1, m_grid.rows - 1); ++r) {
            auto* row = m_grid.ptr<uint8_t>(r);
            for (int k = std::max(cell.x - 1, 0); k <= std::min(cell.x + 1, m_grid.cols - 1); ++k) {
                // Saturating at 255 keeps the 8-bit count from wrapping back to zero.
                if (row[k] < 255) ++row[k];
            }
        }
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
        const cv::Point& cell = m_cells[i];
        // The candidate's own vote counts, so a minimum of 0 or 1 keeps every in-grid candidate.
        // With 3, a candidate needs two other votes from candidates in its cell or an adjacent
        // one.
        if (inGrid(cell) && m_grid.at<uint8_t>(cell.y, cell.x) >= m_minCount) list.add(candidates[i]);
    }
    return RESULT_OK;
}

RESULT OrMorphological::visualize(const data_abstraction::ZarunFrame& frame,
                                  data_abstraction::ParameterSet& /*intermediateResults*/)
{
    const cv::Mat canvas = voteView(frame);
    if (!canvas.empty()) cv::imshow(cameraWord() + ": : morphological OR", canvas);
    return RESULT_OK;
}

cv::Mat OrMorphological::voteView(const data_abstraction::ZarunFrame& frame) const
{
    // Empty until process() has built a grid and set the output.
    if (m_grid.empty() || m_output == nullptr) return {};
    cv::Mat grey;
    if (m_minCount == 0) {
        // Every cell has enough votes.
        grey = cv::Mat(m_grid.size(), CV_8UC1, cv::Scalar(255));
    } else {
        // Example: with a minimum of 3, votes are capped at 3 and scaled by 255 / 3 = 85, so a
        // cell with enough votes shows 255 and a cell with a single vote shows 85.
        const double cap = std::min<double>(m_minCount, 255.0);
        cv::min(m_grid, cap, grey);
        grey.convertTo(grey, CV_8UC1, static_cast<double>(255 / m_minCount));
    }
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    cv::Size size(frame.cols, frame.rows);
    // The first image of the cache's remapped frame ring sets the display size when it has one.
    // Otherwise the frame's size is used, and failing that the grid's own extent.
    const auto& ring = getCache().m_remappedFrameBuffer;
    if (ring && !ring->buffer.empty() && ring->buffer.front().rows > 0 && ring->buffer.front().cols > 0) {
        size = cv::Size(ring->buffer.front().cols, ring->buffer.front().rows);
    }
    if (size.width <= 0 || size.height <= 0) size = cv::Size(m_grid.cols * m_cellSize, m_grid.rows * m_cellSize);
    // Nearest-neighbour scaling keeps each cell a flat block.
    cv::resize(colour, colour, size, 0, 0, cv::INTER_NEAREST);
    const auto draw = [&colour](const ICandidates2D& list, int radius, const cv::Scalar& colourOf) {
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
        for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
            cv::circle(colour, candidatePixel(*c), radius, colourOf, cv::FILLED, cv::LINE_8);
        }
    };
    // The output is drawn first with radius 2, then the input over it with radius 1, so a kept
    // candidate shows a red centre on a blue disc.
    draw(*m_output, 2, {255, 0, 0});
    draw(m_inputCopy, 1, {0, 0, 255});
    // Fifty extra rows below the votes hold the before and after counts.
    cv::Mat canvas = cv::Mat::zeros(colour.rows + 50, colour.cols, colour.type());
    colour.copyTo(canvas(cv::Rect(0, 0, colour.cols, colour.rows)));
    char text[64];
    std::snprintf(text, sizeof(text), "# before : %6d", static_cast<int>(m_inputCopy.size()));
    cv::putText(canvas, text, {20, colour.rows + 20}, cv::FONT_HERSHEY_COMPLEX_SMALL, 0.6, {255, 255, 255}, 1,
                cv::LINE_AA);
    std::snprintf(text, sizeof(text), "# after  : %6d", static_cast<int>(m_output->size()));
    cv::putText(canvas, text, {20, colour.rows + 40}, cv::FONT_HERSHEY_COMPLEX_SMALL, 0.6, {250, 255, 255}, 1,
                cv::LINE_AA);
    return canvas;
}

} // namespace halvern_sdk::zarun
