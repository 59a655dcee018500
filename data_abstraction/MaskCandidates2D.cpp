/*
 * Keeps a row-major byte mask of height x width cells as a candidate container, where each
 * non-zero cell is one candidate with x the column and y the row. add and remove turn a candidate
 * into a cell index through imageCell and set that cell to 255 or 0. Iterators walk the cells in
 * order and rebuild one Candidate2D for each non-zero cell. A row iterator scans a single row and
 * adds the row offset so its candidates carry image rows. Iterators hold a raw pointer into
 * m_mask, so they must not outlive the container or an assignment that replaces its cells.
 */
#include "data_abstraction/MaskCandidates2D.h"

#include <algorithm>
#include <cstring>

#include <opencv2/highgui.hpp>

namespace halvern_sdk::data_abstraction {

// --- MaskCandidates2DIterator -------------------------------------------------

MaskCandidates2DIterator::MaskCandidates2DIterator(const uint8_t* cells, uint32_t rows,
                                                   uint32_t cols, uint32_t rowOffset)
    : m_cellCount(cells != nullptr ? uint64_t{rows} * cols : 0), m_row(rowOffset), m_rows(rows),
      m_cols(cols), m_rowOffset(rowOffset), m_cells(cells)
{
}

// Resets every field each time, so nothing a caller wrote into the candidate survives; only x and
// y are set, and y already includes the row offset.
void MaskCandidates2DIterator::buildCandidate()
{
    m_candidate = Candidate2D();
    m_candidate.x = static_cast<float>(m_col);
    m_candidate.y = static_cast<float>(m_row);
}

bool MaskCandidates2DIterator::scanFrom(uint64_t from)
{
    // Linear index p maps to column p % m_cols and row p / m_cols; with 640 columns, p = 1285
    // gives column 5, row 2 (plus m_rowOffset). m_cellCount is 0 when the cells are null, so the
    // loop never reads them.
    for (uint64_t p = from; p < m_cellCount; ++p) {
        if (m_cells[p] != 0) {
            m_position = p;
            m_col = static_cast<uint32_t>(p % m_cols);
            m_row = static_cast<uint32_t>(p / m_cols) + m_rowOffset;
            buildCandidate();
            return true;
        }
    }
    return false;
}

Candidate2D* MaskCandidates2DIterator::first()
{
    m_done = false;
    m_row = 0;
    m_col = 0;
    m_position = 0;
    // When no cell is non-zero, the candidate is reset and isDone is already true, so a loop of
    // the form first(); !isDone(); next() runs zero times.
    if (!scanFrom(0)) {
        m_done = true;
        m_candidate = Candidate2D();
    }
    return &m_candidate;
}

Candidate2D* MaskCandidates2DIterator::next()
{
    // Once the end is reached, next rescans nothing and keeps handing back the candidate built
    // last.
    if (m_done) {
        return &m_candidate;
    }
    // The scan resumes one past the last hit, so each non-zero cell is visited exactly once, in
    // row-major order.
    if (!scanFrom(m_position + 1)) {
        m_done = true;
    }
    return &m_candidate;
}

bool MaskCandidates2DIterator::isDone() const
{
    return m_done;
}

Candidate2D* MaskCandidates2DIterator::current()
{
    // The candidate is rebuilt from m_row and m_col; after the end it is left as it is.
    if (!m_done) {
        buildCandidate();
    }
    return &m_candidate;
}

// --- MaskCandidates2D ---------------------------------------------------------

void MaskCandidates2D::allocate(uint32_t height, uint32_t width)
{
    // The size is computed in 64 bits, so height x width cannot wrap at 32 bits.
    m_mask = std::make_unique<uint8_t[]>(uint64_t{height} * width); // zeroed
    m_height = height;
    m_width = width;
}

MaskCandidates2D::MaskCandidates2D(uint32_t height, uint32_t width, const uint8_t* pixels)
{
    allocate(height, width);
    if (pixels != nullptr) {
        std::memcpy(m_mask.get(), pixels, uint64_t{height} * width);
    }
}

MaskCandidates2D::MaskCandidates2D(const MaskCandidates2D& other)
    : MaskCandidates2D(other.getHeight(), other.getWidth(), other.data())
{
}

MaskCandidates2D& MaskCandidates2D::operator=(const MaskCandidates2D& other)
{
    MaskCandidates2D::operator=(static_cast<const ICandidates2D&>(other));
    return *this;
}

ICandidates2D& MaskCandidates2D::operator=(const ICandidates2D& source)
{
    if (&source == this) {
        return *this; // releasing the cells first would copy from freed memory
    }
    // The new cells are built before any member is touched, so this container is unchanged if the
    // allocation throws.
    const uint32_t height = source.getHeight();
    const uint32_t width = source.getWidth();
    auto cells = std::make_unique<uint8_t[]>(uint64_t{height} * width); // zeroed

    // Cells are copied byte for byte only when the source reports the same name and is a
    // MaskCandidates2D. Any other source is replayed through its iterator.
    const auto* mask = source.getName() == getName()
                           ? dynamic_cast<const MaskCandidates2D*>(&source)
                           : nullptr;
    if (mask != nullptr) {
        if (mask->data() != nullptr) {
            std::memcpy(cells.get(), mask->data(), uint64_t{height} * width);
        }
    } else {
        std::unique_ptr<ICandidatesIterator<Candidate2D>> it(source.createIterator());
        if (it) {
            for (Candidate2D* c = it->first(); !it->isDone(); c = it->next()) {
                uint64_t cell = 0;
                // Candidates that imageCell places outside the new height x width grid are
                // dropped. Duplicates mark the same cell again, so the resulting size can be
                // smaller than the source's.
                if (c != nullptr && imageCell(*c, height, width, cell)) {
                    cells[cell] = 255;
                }
            }
        }
    }
    m_mask = std::move(cells);
    m_height = height;
    m_width = width;
    return *this;
}

bool MaskCandidates2D::cellOf(const Candidate2D& candidate, uint64_t& cell) const
{
    // With no cells allocated this fails, so add and remove on a default-constructed container
    // give RESULT_FAILURE.
    return m_mask && imageCell(candidate, m_height, m_width, cell);
}

uint32_t MaskCandidates2D::size() const
{
    if (!m_mask) {
        return 0;
    }
    const uint64_t cells = uint64_t{m_height} * m_width;
    // Every call scans all height x width cells, and the count is narrowed to 32 bits.
    return static_cast<uint32_t>(std::count_if(m_mask.get(), m_mask.get() + cells,
                                               [](uint8_t v) { return v != 0; }));
}

RESULT MaskCandidates2D::add(const Candidate2D& candidate)
{
    uint64_t cell = 0;
    if (!cellOf(candidate, cell)) {
        return RESULT_FAILURE;
    }
    m_mask[cell] = 255;
    return RESULT_OK;
}

RESULT MaskCandidates2D::remove(const Candidate2D& candidate)
{
    uint64_t cell = 0;
    if (!cellOf(candidate, cell)) {
        return RESULT_FAILURE;
    }
    m_mask[cell] = 0;
    return RESULT_OK;
}

ICandidatesIterator<Candidate2D>* MaskCandidates2D::createIterator() const
{
    if (!m_mask || m_height == 0 || m_width == 0) {
        return nullptr;
    }
    return new MaskCandidates2DIterator(m_mask.get(), m_height, m_width, 0);
}

ICandidatesIterator<Candidate2D>* MaskCandidates2D::createIterator(uint32_t row) const
{
    if (!m_mask || row >= m_height || m_height == 0 || m_width == 0) {
        return nullptr;
    }
    // The iterator starts at the row's first cell and covers one row. The offset makes its
    // candidates report image row `row`; for example, row 3 of a 640-wide mask starts at cell
    // 1920.
    return new MaskCandidates2DIterator(m_mask.get() + uint64_t{row} * m_width, 1, m_width, row);
}

MaskCandidates2D* MaskCandidates2D::clone() const
{
    return new MaskCandidates2D(*this);
}

RESULT MaskCandidates2D::clear()
{
    if (!m_mask) {
        return RESULT_FAILURE;
    }
    std::fill_n(m_mask.get(), uint64_t{m_height} * m_width, uint8_t{0});
    return RESULT_OK;
}

RESULT MaskCandidates2D::visualize(std::string windowName) const
{
    if (!m_mask || m_height == 0 || m_width == 0 || m_height > static_cast<uint32_t>(INT32_MAX) ||
        m_width > static_cast<uint32_t>(INT32_MAX)) {
        return RESULT_FAILURE;
    }
    // The Mat header wraps the mask's own bytes without copying; the checks above keep both sides
    // within int.
    const cv::Mat image(static_cast<int>(m_height), static_cast<int>(m_width), CV_8UC1,
                        m_mask.get());
    cv::imshow(windowName, image);
    return RESULT_NOT_IMPLEMENTED;
}

RESULT MaskCandidates2D::save(std::string) const
{
    return RESULT_NOT_IMPLEMENTED;
}

std::string MaskCandidates2D::getName() const
{
    return "MaskCandidates2D";
}

uint32_t MaskCandidates2D::getWidth() const
{
    return m_width;
}

uint32_t MaskCandidates2D::getHeight() const
{
    return m_height;
}

} // namespace halvern_sdk::data_abstraction
