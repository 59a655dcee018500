#pragma once
// Orders in which stages sort candidates (strict comes-before tests for an
// unstable sort: candidates that compare equal keep no defined order).

#include <array>
#include <cstdint>
#include <string>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/DatabaseReference.h"

namespace halvern_sdk::utils {

template <class T>
class CandidateComparator {
public:
    virtual ~CandidateComparator() = default;
    // True when `a` comes before `b`.
    virtual bool operator()(const T& a, const T& b) const = 0;
};

// The template databases of a candidate detector, indexed by template class
// (finger, finger inverted); not owned.
using TemplateDatabasePair = std::array<const data_abstraction::Database*, 2>;

// Class 1 before class 0, then the larger template scale, then the higher score.
// A candidate whose class has no database in the pair, or whose template index
// lies outside that database, cannot be compared: reported, and false.
class CompareCandidate2DByScaleAndConf : public CandidateComparator<data_abstraction::Candidate2D> {
public:
    explicit CompareCandidate2DByScaleAndConf(const TemplateDatabasePair& databases);
    bool operator()(const data_abstraction::Candidate2D& a,
                    const data_abstraction::Candidate2D& b) const override;

private:
    TemplateDatabasePair m_databases;
};

// Class 1 before class 0, then the higher score, then the larger template
// scale; the same validation as above.
class CompareCandidate2DByConfidenceAndScale
    : public CandidateComparator<data_abstraction::Candidate2D> {
public:
    explicit CompareCandidate2DByConfidenceAndScale(const TemplateDatabasePair& databases);
    bool operator()(const data_abstraction::Candidate2D& a,
                    const data_abstraction::Candidate2D& b) const override;

private:
    TemplateDatabasePair m_databases;
};

// The larger sum of master and slave template scales, then the higher
// confidence.
class CompareCandidate3DByScaleAndConf : public CandidateComparator<data_abstraction::Candidate3D> {
public:
    bool operator()(const data_abstraction::Candidate3D& a,
                    const data_abstraction::Candidate3D& b) const override;
};

// A selected candidate before an unselected one, otherwise the higher
// confidence first.
class CompareTrackerCandidateByConfidence
    : public CandidateComparator<data_abstraction::TrackerCandidate> {
public:
    bool operator()(const data_abstraction::TrackerCandidate& a,
                    const data_abstraction::TrackerCandidate& b) const override;
};

// A template-match record: integer column and row, and a float cache of the
// squared distance to a point (UNSET_DISTANCE until computed).
template <class Match>
concept DistanceCachingMatch = requires(Match m) {
    static_cast<int32_t>(m.x);
    static_cast<int32_t>(m.y);
    m.distanceSq = 0.0f;
};

// Nearer to the held point first. Computes each record's squared distance once
// and caches it in the record, so a later sort of the same records reuses it.
class CompareByDistanceToPoint {
public:
    CompareByDistanceToPoint(int32_t column, int32_t row) : m_column(column), m_row(row) {}

    template <DistanceCachingMatch Match>
    bool operator()(Match& a, Match& b) const
    {
        cacheDistance(a);
        cacheDistance(b);
        return b.distanceSq > a.distanceSq;
    }

private:
    template <DistanceCachingMatch Match>
    void cacheDistance(Match& m) const
    {
        if (m.distanceSq != data_abstraction::UNSET_DISTANCE) {
            return;
        }
        const double dr = static_cast<double>(m_row) - static_cast<int32_t>(m.y);
        const double dc = static_cast<double>(m_column) - static_cast<int32_t>(m.x);
        m.distanceSq = static_cast<float>(dr * dr + dc * dc);
    }

    int32_t m_column;
    int32_t m_row;
};

} // namespace halvern_sdk::utils
