#pragma once
// Containers of candidates behind interfaces, traversed through iterator
// objects that the containers make, and the three list implementations.
//
// Iteration protocol, the same for every container:
//     ICandidatesIterator<T>* it = container.createIterator();
//     for (T* c = it->first(); !it->isDone(); c = it->next()) { use *c; }
//     delete it;
// A container that has nothing to scan may hand back no iterator (null).
// Any add, remove, clear, assignment or destruction of a list invalidates every
// iterator on it.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

template <class T>
class ICandidatesIterator {
public:
    virtual ~ICandidatesIterator() = default;
    virtual T* first() = 0;
    virtual T* next() = 0;
    virtual bool isDone() const = 0;
    virtual T* current() = 0;
};

template <class T>
class ICandidateContainer {
public:
    virtual ~ICandidateContainer() = default;
    virtual uint32_t size() const = 0;
    virtual RESULT add(const T& candidate) = 0;
    virtual RESULT remove(const T& candidate) = 0;
    // A new iterator owned by the caller. Its candidates are the container's
    // own, writable through the iterator even on a const container.
    virtual ICandidatesIterator<T>* createIterator() const = 0;
    // A new copy owned by the caller.
    virtual ICandidateContainer* clone() const = 0;
    virtual RESULT clear() = 0;
    // Debug view in a highgui window of the given name.
    virtual RESULT visualize(std::string windowName) const = 0;
    virtual RESULT save(std::string fileName) const = 0;
    virtual std::string getName() const = 0;
    virtual void print(std::string /*title*/) const {}

protected:
    ICandidateContainer() = default;
    ICandidateContainer(const ICandidateContainer&) = default;
    ICandidateContainer& operator=(const ICandidateContainer&) = default;
};

class ICandidates3D : public virtual ICandidateContainer<Candidate3D> {
public:
    // Replaces the candidates with the source's; assigning a container to
    // itself changes nothing.
    virtual ICandidates3D& operator=(const ICandidates3D& source) = 0;
};

class ICandidates2D : public virtual ICandidateContainer<Candidate2D> {
public:
    using ICandidateContainer<Candidate2D>::createIterator;
    ICandidates2D* clone() const override = 0;
    // A new iterator over the candidates of one image row, or null when the
    // row is outside the image.
    virtual ICandidatesIterator<Candidate2D>* createIterator(uint32_t row) const = 0;
    virtual uint32_t getWidth() const = 0;
    virtual uint32_t getHeight() const = 0;
    // Takes the source's image size and candidates; assigning a container to
    // itself changes nothing.
    virtual ICandidates2D& operator=(const ICandidates2D& source) = 0;
};

class ITrackerCandidates : public virtual ICandidateContainer<TrackerCandidate> {
public:
    virtual ITrackerCandidates& operator=(const ITrackerCandidates& source) = 0;
    // Replaces the output's candidates with the 3-D part of every tracker
    // candidate, in storage order.
    virtual RESULT toCandidates3D(ICandidates3D& out) const = 0;
};

// The image row or column of a candidate as stages compare them: truncated
// toward zero. Kept in floating point so that unset or huge values compare
// without an overflowing conversion.
inline double truncatedCoordinate(float value)
{
    return std::trunc(static_cast<double>(value));
}

// The row-major cell of a candidate's truncated row and column in a
// height x width image; false when it lies outside (or is not a number).
inline bool imageCell(const Candidate2D& candidate, uint32_t height, uint32_t width, uint64_t& cell)
{
    const double row = truncatedCoordinate(candidate.row);
    const double col = truncatedCoordinate(candidate.col);
    if (!(row >= 0 && row < height && col >= 0 && col < width)) {
        return false;
    }
    cell = static_cast<uint64_t>(row) * width + static_cast<uint64_t>(col);
    return true;
}

// Iterator over a list's candidate array, optionally restricted to the
// candidates whose truncated row equals a filter (-1: every row).
template <class T>
class ListCandidatesIterator : public ICandidatesIterator<T> {
public:
    ListCandidatesIterator(std::vector<T>& candidates, std::string name, int32_t rowFilter = -1)
        : m_candidates(candidates), m_name(std::move(name)), m_rowFilter(rowFilter)
    {
    }

    T* first() override
    {
        m_done = false;
        m_position = 0;
        if (isDone()) {
            return nullptr;
        }
        skipToRow();
        return current();
    }

    T* next() override
    {
        if (!m_done && m_position + 1 < m_candidates.size()) {
            ++m_position;
        } else {
            // On the last candidate (or past it): stay and mark the end; the
            // caller tests isDone() before using what this returns.
            m_done = true;
        }
        skipToRow();
        return current();
    }

    bool isDone() const override
    {
        return m_candidates.empty() || m_position >= m_candidates.size() || m_done;
    }

    T* current() override
    {
        return m_position < m_candidates.size() ? &m_candidates[m_position] : nullptr;
    }

    const std::string& getName() const { return m_name; }

private:
    void skipToRow()
    {
        if (m_rowFilter < 0) {
            return;
        }
        while (m_position < m_candidates.size() &&
               truncatedCoordinate(m_candidates[m_position].row) != m_rowFilter) {
            ++m_position;
        }
    }

    std::vector<T>& m_candidates;
    size_t m_position = 0;
    bool m_done = true; // done until first() is called
    std::string m_name;
    int32_t m_rowFilter;
};

class ListCandidates3DIterator : public ListCandidatesIterator<Candidate3D> {
public:
    explicit ListCandidates3DIterator(std::vector<Candidate3D>& candidates)
        : ListCandidatesIterator(candidates, "ListCandidates3DIterator")
    {
    }
};

class ListCandidates2DIterator : public ListCandidatesIterator<Candidate2D> {
public:
    ListCandidates2DIterator(std::vector<Candidate2D>& candidates, int32_t rowFilter)
        : ListCandidatesIterator(candidates, "ListCandidates2DIterator", rowFilter)
    {
    }
};

class ListTrackerCandidatesIterator : public ListCandidatesIterator<TrackerCandidate> {
public:
    explicit ListTrackerCandidatesIterator(std::vector<TrackerCandidate>& candidates)
        : ListCandidatesIterator(candidates, "ListTrackerCandidatesIterator")
    {
    }
};

class ListCandidates3D : public ICandidates3D {
public:
    ListCandidates3D() = default;
    ListCandidates3D(const ListCandidates3D& other);
    ListCandidates3D& operator=(const ListCandidates3D& other);
    ICandidates3D& operator=(const ICandidates3D& source) override;
    ~ListCandidates3D() override = default;

    uint32_t size() const override;
    RESULT add(const Candidate3D& candidate) override;
    // Removes the first candidate with the same x, y and z.
    RESULT remove(const Candidate3D& candidate) override;
    RESULT removeAt(uint32_t index);
    ICandidatesIterator<Candidate3D>* createIterator() const override;
    ListCandidates3D* clone() const override;
    RESULT clear() override;
    RESULT visualize(std::string windowName) const override;
    RESULT save(std::string fileName) const override;
    std::string getName() const override;

private:
    mutable std::vector<Candidate3D> m_candidates;
};

class ListCandidates2D : public ICandidates2D {
public:
    ListCandidates2D() = default;
    ListCandidates2D(uint32_t height, uint32_t width);
    ListCandidates2D(const ListCandidates2D& other);
    ListCandidates2D& operator=(const ListCandidates2D& other);
    ICandidates2D& operator=(const ICandidates2D& source) override;
    ~ListCandidates2D() override = default;

    uint32_t size() const override;
    RESULT add(const Candidate2D& candidate) override;
    // Removes the first candidate on the same truncated row and column.
    RESULT remove(const Candidate2D& candidate) override;
    RESULT removeAt(uint32_t index);
    ICandidatesIterator<Candidate2D>* createIterator() const override;
    ICandidatesIterator<Candidate2D>* createIterator(uint32_t row) const override;
    ListCandidates2D* clone() const override;
    RESULT clear() override;
    // Shows the candidates as white pixels on black; candidates outside the
    // image are left out.
    RESULT visualize(std::string windowName) const override;
    RESULT save(std::string fileName) const override;
    std::string getName() const override;
    uint32_t getWidth() const override;
    uint32_t getHeight() const override;

private:
    mutable std::vector<Candidate2D> m_candidates;
    uint32_t m_height = 0;
    uint32_t m_width = 0;
};

class ListTrackerCandidates : public ITrackerCandidates {
public:
    ListTrackerCandidates() = default;
    ListTrackerCandidates(const ListTrackerCandidates& other);
    ListTrackerCandidates& operator=(const ListTrackerCandidates& other);
    ITrackerCandidates& operator=(const ITrackerCandidates& source) override;
    ~ListTrackerCandidates() override = default;

    uint32_t size() const override;
    RESULT add(const TrackerCandidate& candidate) override;
    // Removes the first candidate with the same x, y and z.
    RESULT remove(const TrackerCandidate& candidate) override;
    RESULT removeAt(uint32_t index);
    ICandidatesIterator<TrackerCandidate>* createIterator() const override;
    ListTrackerCandidates* clone() const override;
    RESULT clear() override;
    RESULT visualize(std::string windowName) const override;
    RESULT save(std::string fileName) const override;
    std::string getName() const override;
    // Dumps the candidates to the standard output, one line each.
    void print(std::string title) const override;
    RESULT toCandidates3D(ICandidates3D& out) const override;

    // An index at or beyond the size is reported ("Index out of bounds") and
    // throws std::out_of_range.
    TrackerCandidate& operator[](const uint64_t& index);
    const TrackerCandidate& operator[](const uint64_t& index) const;

private:
    mutable std::vector<TrackerCandidate> m_candidates;
};

} // namespace halvern_sdk::data_abstraction
