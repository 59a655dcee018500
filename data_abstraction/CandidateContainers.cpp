/*
 * Implements the three list containers, each a std::vector of candidates with removal, iteration,
 * cloning and assignment. Removal by value matches the first candidate on position (3-D and
 * tracker lists) or on truncated pixel (2-D list); removal by index bounds-checks first.
 * Assignment from any interface clears the target, then copies a source of the same class straight
 * from its iterator, or adds a source of another implementation candidate by candidate. Iterators
 * hold a reference to the list's mutable vector, so the candidates they hand out are writable even
 * through a const list and stop being valid once the list changes. The 2-D list also keeps an
 * image size, which bounds its row iterators and its debug view.
 */
#include "data_abstraction/CandidateContainers.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <stdexcept>

#include <opencv2/highgui.hpp>

namespace halvern_sdk::data_abstraction {

namespace {

// Exact float equality: 0 and -0 match, and a NaN coordinate never matches, so such a candidate
// cannot be removed by value.
bool samePosition(const Candidate3D& a, const Candidate3D& b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// Truncation toward zero makes rows 3.2 and 3.9 match, and also -0.5 and 0.5, since both truncate
// to 0.
bool samePixel(const Candidate2D& a, const Candidate2D& b)
{
    return truncatedCoordinate(a.row) == truncatedCoordinate(b.row) &&
           truncatedCoordinate(a.col) == truncatedCoordinate(b.col);
}

// Only the first match is erased, so with duplicates one call removes one; an empty vector or no
// match gives RESULT_FAILURE.
template <class T, class Match>
RESULT removeFirst(std::vector<T>& candidates, const T& candidate, Match match)
{
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        if (match(*it, candidate)) {
            candidates.erase(it);
            return RESULT_OK;
        }
    }
    return RESULT_FAILURE;
}

template <class T>
RESULT removeIndex(std::vector<T>& candidates, uint32_t index)
{
    // Index equal to the size is rejected as well; erase shifts every later candidate down by one,
    // so indices held past this one change.
    if (index >= candidates.size()) {
        return RESULT_FAILURE;
    }
    candidates.erase(candidates.begin() + index);
    return RESULT_OK;
}

// Adds every candidate of a container of another implementation through the
// iteration protocol.
template <class T, class Target>
void addAllThroughIterator(const ICandidateContainer<T>& source, Target& target)
{
    std::unique_ptr<ICandidatesIterator<T>> it(source.createIterator());
    // The protocol allows a container with nothing to scan to hand back null, which leaves the
    // target as it was.
    if (!it) {
        return; // nothing to scan
    }
    for (T* c = it->first(); !it->isDone(); c = it->next()) {
        if (c != nullptr) {
            target.add(*c);
        }
    }
}

// Assignment shared by the lists: a list of the same class is copied
// directly, any other implementation is walked with its iterator.
template <class List, class Interface, class T>
void assignCandidates(List& target, std::vector<T>& candidates, const Interface& source)
{
    // Cleared before reading the source, which is why every caller returns early when assigning a
    // list to itself.
    candidates.clear();
    // The names are compared before the cast, so a class that derives from the list but reports
    // another name takes the generic path below.
    const List* sameKind = source.getName() == target.getName()
                               ? dynamic_cast<const List*>(&source)
                               : nullptr;
    if (sameKind != nullptr) {
        std::unique_ptr<ICandidatesIterator<T>> it(sameKind->createIterator());
        // One reservation for the whole copy; e.g. a 20-candidate tracker list is copied with a
        // single allocation.
        candidates.reserve(sameKind->size());
        for (T* c = it->first(); !it->isDone(); c = it->next()) {
            candidates.push_back(*c);
        }
        return;
    }
    // Goes through the target's virtual add, one candidate at a time.
    addAllThroughIterator<T>(source, target);
}

} // namespace

// --- ListCandidates3D ---------------------------------------------------------

ListCandidates3D::ListCandidates3D(const ListCandidates3D& other)
    : ICandidateContainer<Candidate3D>(), ICandidates3D(), m_candidates(other.m_candidates)
{
}

ListCandidates3D& ListCandidates3D::operator=(const ListCandidates3D& other)
{
    // The class's own copy assignment forwards to the interface one so that both share the
    // self-assignment guard and the copy path.
    ListCandidates3D::operator=(static_cast<const ICandidates3D&>(other));
    return *this;
}

ICandidates3D& ListCandidates3D::operator=(const ICandidates3D& source)
{
    if (&source == this) {
        return *this; // clearing first would lose the candidates being copied
    }
    assignCandidates(*this, m_candidates, source);
    return *this;
}

uint32_t ListCandidates3D::size() const
{
    return static_cast<uint32_t>(m_candidates.size());
}

RESULT ListCandidates3D::add(const Candidate3D& candidate)
{
    m_candidates.push_back(candidate);
    return RESULT_OK;
}

RESULT ListCandidates3D::remove(const Candidate3D& candidate)
{
    return removeFirst(m_candidates, candidate, samePosition);
}

RESULT ListCandidates3D::removeAt(uint32_t index)
{
    return removeIndex(m_candidates, index);
}

ICandidatesIterator<Candidate3D>* ListCandidates3D::createIterator() const
{
    // The iterator keeps a reference to the vector, which is mutable, so a const list still yields
    // writable candidates.
    return new ListCandidates3DIterator(m_candidates);
}

ListCandidates3D* ListCandidates3D::clone() const
{
    return new ListCandidates3D(*this);
}

RESULT ListCandidates3D::clear()
{
    m_candidates.clear();
    return RESULT_OK;
}

RESULT ListCandidates3D::visualize(std::string) const
{
    return RESULT_OK;
}

RESULT ListCandidates3D::save(std::string) const
{
    return RESULT_NOT_IMPLEMENTED;
}

std::string ListCandidates3D::getName() const
{
    return "ListCandidates3D";
}

// --- ListCandidates2D ---------------------------------------------------------

ListCandidates2D::ListCandidates2D(uint32_t height, uint32_t width)
    : m_height(height), m_width(width)
{
}

ListCandidates2D::ListCandidates2D(const ListCandidates2D& other)
    : ICandidateContainer<Candidate2D>(), ICandidates2D(), m_candidates(other.m_candidates),
      m_height(other.getHeight()), m_width(other.getWidth())
{
}

ListCandidates2D& ListCandidates2D::operator=(const ListCandidates2D& other)
{
    ListCandidates2D::operator=(static_cast<const ICandidates2D&>(other));
    return *this;
}

ICandidates2D& ListCandidates2D::operator=(const ICandidates2D& source)
{
    if (&source == this) {
        return *this; // clearing first would lose the candidates being copied
    }
    // The image size is taken from the source even when it has no candidates.
    m_width = source.getWidth();
    m_height = source.getHeight();
    assignCandidates(*this, m_candidates, source);
    return *this;
}

uint32_t ListCandidates2D::size() const
{
    return static_cast<uint32_t>(m_candidates.size());
}

RESULT ListCandidates2D::add(const Candidate2D& candidate)
{
    m_candidates.push_back(candidate);
    return RESULT_OK;
}

RESULT ListCandidates2D::remove(const Candidate2D& candidate)
{
    return removeFirst(m_candidates, candidate, samePixel);
}

RESULT ListCandidates2D::removeAt(uint32_t index)
{
    return removeIndex(m_candidates, index);
}

ICandidatesIterator<Candidate2D>* ListCandidates2D::createIterator() const
{
    // Row filter -1 means every candidate is visited.
    return new ListCandidates2DIterator(m_candidates, -1);
}

ICandidatesIterator<Candidate2D>* ListCandidates2D::createIterator(uint32_t row) const
{
    // The filter is a signed row; any row that fits the image fits it.
    if (row >= m_height || row > static_cast<uint32_t>(INT32_MAX)) {
        return nullptr;
    }
    return new ListCandidates2DIterator(m_candidates, static_cast<int32_t>(row));
}

ListCandidates2D* ListCandidates2D::clone() const
{
    return new ListCandidates2D(*this);
}

RESULT ListCandidates2D::clear()
{
    m_candidates.clear();
    return RESULT_OK;
}

RESULT ListCandidates2D::visualize(std::string windowName) const
{
    // A list without an image size, or one too large for OpenCV's int dimensions, opens no window
    // and still reports success.
    if (m_height == 0 || m_width == 0 || m_height > static_cast<uint32_t>(INT32_MAX) ||
        m_width > static_cast<uint32_t>(INT32_MAX)) {
        return RESULT_OK; // no image to show
    }
    cv::Mat image = cv::Mat::zeros(static_cast<int>(m_height), static_cast<int>(m_width), CV_8UC1);
    for (const Candidate2D& c : m_candidates) {
        uint64_t cell = 0;
        // E.g. width 640, row 2.7, col 5.1 truncate to 2 and 5, so cell = 2 * 640 + 5 = 1285; a
        // candidate outside the image is skipped.
        if (imageCell(c, m_height, m_width, cell)) {
            // Each CV_8UC1 pixel is one byte, so the cell is a direct byte offset.
            image.data[cell] = 255; // zeros() is continuous
        }
    }
    cv::imshow(windowName, image);
    return RESULT_OK;
}

RESULT ListCandidates2D::save(std::string) const
{
    return RESULT_NOT_IMPLEMENTED;
}

std::string ListCandidates2D::getName() const
{
    return "ListCandidates2D";
}

uint32_t ListCandidates2D::getWidth() const
{
    return m_width;
}

uint32_t ListCandidates2D::getHeight() const
{
    return m_height;
}

// --- ListTrackerCandidates ----------------------------------------------------

ListTrackerCandidates::ListTrackerCandidates(const ListTrackerCandidates& other)
    : ICandidateContainer<TrackerCandidate>(), ITrackerCandidates(),
      m_candidates(other.m_candidates)
{
}

ListTrackerCandidates& ListTrackerCandidates::operator=(const ListTrackerCandidates& other)
{
    ListTrackerCandidates::operator=(static_cast<const ITrackerCandidates&>(other));
    return *this;
}

ITrackerCandidates& ListTrackerCandidates::operator=(const ITrackerCandidates& source)
{
    if (&source == this) {
        return *this; // clearing first would lose the candidates being copied
    }
    assignCandidates(*this, m_candidates, source);
    return *this;
}

uint32_t ListTrackerCandidates::size() const
{
    return static_cast<uint32_t>(m_candidates.size());
}

RESULT ListTrackerCandidates::add(const TrackerCandidate& candidate)
{
    m_candidates.push_back(candidate);
    return RESULT_OK;
}

RESULT ListTrackerCandidates::remove(const TrackerCandidate& candidate)
{
    // Only the inherited x, y and z are compared, so candidates that differ only in image position
    // or confidence count as the same.
    return removeFirst(m_candidates, candidate,
                       [](const TrackerCandidate& a, const TrackerCandidate& b) {
                           return samePosition(a, b);
                       });
}

RESULT ListTrackerCandidates::removeAt(uint32_t index)
{
    return removeIndex(m_candidates, index);
}

ICandidatesIterator<TrackerCandidate>* ListTrackerCandidates::createIterator() const
{
    return new ListTrackerCandidatesIterator(m_candidates);
}

ListTrackerCandidates* ListTrackerCandidates::clone() const
{
    return new ListTrackerCandidates(*this);
}

RESULT ListTrackerCandidates::clear()
{
    m_candidates.clear();
    return RESULT_OK;
}

RESULT ListTrackerCandidates::visualize(std::string) const
{
    return RESULT_OK;
}

RESULT ListTrackerCandidates::save(std::string) const
{
    return RESULT_NOT_IMPLEMENTED;
}

std::string ListTrackerCandidates::getName() const
{
    return "ListTrackerCandidates";
}

void ListTrackerCandidates::print(std::string title) const
{
    std::cout << title << ":" << std::endl;
    for (size_t i = 0; i < m_candidates.size(); ++i) {
        const TrackerCandidate& c = m_candidates[i];
        const std::string label = std::to_string(i) + "\t";
        const char* format = "%s: [%+06.1f, %+06.1f, %+06.1f]\t[%05.1f %05.1f]\t[%04.3f]\n";
        // Formatting with a null buffer only measures the line; a negative length (encoding error)
        // skips that candidate.
        const int length = std::snprintf(nullptr, 0, format, label.c_str(), c.x, c.y, c.z, c.u,
                                          c.v, c.confidence);
        if (length < 0) {
            continue;
        }
        // One extra byte for the terminator snprintf writes; the resize below drops it from the
        // string.
        std::string line(static_cast<size_t>(length) + 1, '\0');
        std::snprintf(line.data(), line.size(), format, label.c_str(), c.x, c.y, c.z, c.u, c.v,
                      c.confidence);
        line.resize(static_cast<size_t>(length));
        std::cout << line;
    }
    std::cout.flush();
}

RESULT ListTrackerCandidates::toCandidates3D(ICandidates3D& out) const
{
    // The output's previous candidates are discarded; each tracker candidate is sliced to its
    // Candidate3D part.
    out.clear();
    for (const TrackerCandidate& c : m_candidates) {
        out.add(static_cast<const Candidate3D&>(c));
    }
    return RESULT_OK;
}

TrackerCandidate& ListTrackerCandidates::operator[](const uint64_t& index)
{
    // Delegating to the const overload keeps a single bounds check; the const_cast is on an object
    // reached through a non-const this.
    const auto& self = *this;
    return const_cast<TrackerCandidate&>(self[index]);
}

const TrackerCandidate& ListTrackerCandidates::operator[](const uint64_t& index) const
{
    // An empty list fails for every index, including 0.
    if (index >= m_candidates.size()) {
        // Falling back to the first candidate would read out of bounds on an
        // empty list and silently hand a wrong track to the caller otherwise.
        ZARUN_REPORT_ERROR("Index out of bounds");
        throw std::out_of_range("tracker candidate index " + std::to_string(index) +
                                " out of bounds (size " + std::to_string(m_candidates.size()) +
                                ")");
    }
    return m_candidates[static_cast<size_t>(index)];
}

} // namespace halvern_sdk::data_abstraction
