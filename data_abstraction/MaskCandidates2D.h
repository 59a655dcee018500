#pragma once
// A byte mask seen as a set of 2-D candidates: every non-zero cell is one
// candidate at its column and row. Iteration builds one Candidate2D at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"

namespace halvern_sdk::data_abstraction {

class MaskCandidates2DIterator : public ICandidatesIterator<Candidate2D> {
public:
    // Scans rows x cols cells starting at `cells`; the first scanned row is
    // image row `rowOffset`.
    MaskCandidates2DIterator(const uint8_t* cells, uint32_t rows, uint32_t cols,
                             uint32_t rowOffset);

    // Every operation returns the iterator's own candidate, valid until the
    // next call; a caller that keeps it copies it.
    Candidate2D* first() override;
    Candidate2D* next() override;
    bool isDone() const override;
    // The candidate rebuilt for the current cell (changes made to it are lost).
    Candidate2D* current() override;

    const std::string& getName() const { return m_name; }

private:
    // Looks for the first non-zero cell at or after `from`; builds the
    // candidate for it, or marks the end.
    bool scanFrom(uint64_t from);
    void buildCandidate();

    Candidate2D m_candidate;
    std::string m_name = "MaskCandidates2DIterator";
    uint64_t m_cellCount;
    uint32_t m_row = 0;
    uint32_t m_col = 0;
    uint64_t m_position = 0;
    uint32_t m_rows;
    uint32_t m_cols;
    uint32_t m_rowOffset;
    const uint8_t* m_cells;
    bool m_done = false;
};

class MaskCandidates2D : public ICandidates2D {
public:
    MaskCandidates2D() = default;
    // Copies height x width cells from `pixels` (row-major), or sets them all
    // to 0 when no pixels are given.
    MaskCandidates2D(uint32_t height, uint32_t width, const uint8_t* pixels = nullptr);
    MaskCandidates2D(const MaskCandidates2D& other);
    MaskCandidates2D& operator=(const MaskCandidates2D& other);
    ICandidates2D& operator=(const ICandidates2D& source) override;
    ~MaskCandidates2D() override = default;

    // Number of non-zero cells.
    uint32_t size() const override;
    // Sets the candidate's cell to 255; -1 when it lies outside the mask.
    RESULT add(const Candidate2D& candidate) override;
    // Sets the candidate's cell to 0; -1 when it lies outside the mask.
    RESULT remove(const Candidate2D& candidate) override;
    // Null when the container has no cells.
    ICandidatesIterator<Candidate2D>* createIterator() const override;
    // Null when the row is outside the mask.
    ICandidatesIterator<Candidate2D>* createIterator(uint32_t row) const override;
    MaskCandidates2D* clone() const override;
    // Zeroes every cell; -1 for a container without cells.
    RESULT clear() override;
    // Shows the mask and answers RESULT_NOT_IMPLEMENTED; -1 when there is
    // nothing to show.
    RESULT visualize(std::string windowName) const override;
    RESULT save(std::string fileName) const override;
    std::string getName() const override;
    uint32_t getWidth() const override;
    uint32_t getHeight() const override;

    // The cells, row-major (null for a container without cells).
    const uint8_t* data() const { return m_mask.get(); }

private:
    // The cell of a candidate, or false when it lies outside the mask.
    bool cellOf(const Candidate2D& candidate, uint64_t& cell) const;
    void allocate(uint32_t height, uint32_t width);

    std::unique_ptr<uint8_t[]> m_mask;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

} // namespace halvern_sdk::data_abstraction
