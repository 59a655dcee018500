/*
 * Implements the strict comes-before tests that stages hand to sorts of candidates. The two 2-D
 * orders first ask comparable whether each candidate's class has a database in the pair and
 * whether its template index lies inside that database. They then rank by class, then by template
 * scale read through templateScale, then by score. The 3-D order adds the scales of both cameras'
 * references, and the tracker order puts selected candidates first.
 */
#include "data_abstraction/CandidateOrders.h"

namespace halvern_sdk::utils {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::Database;
using data_abstraction::DatabaseEntryReference;
using data_abstraction::TrackerCandidate;

namespace {

// The scale of the entry a reference names, asked of the reference's own
// database. A reference without a database names no template.
float templateScale(const DatabaseEntryReference& ref)
{
    // A null database yields UNSET_DISTANCE instead of a lookup, so in the 3-D order such a
    // reference outweighs any sum of real scales.
    if (ref.database == nullptr) {
        return data_abstraction::UNSET_DISTANCE;
    }
    return ref.database->getEntry(ref.index).scale;
}

// The database of a candidate's class, or null for a class outside the pair
// (a candidate that no template produced has class 2).
const Database* databaseOf(const TemplateDatabasePair& databases, const Candidate2D& c)
{
    // Only classes 0 and 1 reach the array, and the class value itself is the index into the pair.
    if (c.templateClass != data_abstraction::TEMPLATE_CLASS_FINGER &&
        c.templateClass != data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED) {
        return nullptr;
    }
    return databases[static_cast<size_t>(c.templateClass)];
}

bool comparable(const TemplateDatabasePair& databases, const Candidate2D& a, const Candidate2D& b)
{
    const Database* da = databaseOf(databases, a);
    const Database* db = databaseOf(databases, b);
    const uint64_t sizeA = da != nullptr ? da->size() : 0;
    const uint64_t sizeB = db != nullptr ? db->size() : 0;
    // An index equal to the size is already outside: with 5 entries, only indices 0 to 4 pass.
    const bool validA = da != nullptr && a.templateRef.index < sizeA;
    const bool validB = db != nullptr && b.templateRef.index < sizeB;
    if (validA && validB) {
        return true;
    }
    // For each candidate the message gives its class, then its database size beside its index,
    // with size 0 where the class has no database.
    ZARUN_REPORT_ERROR("Cannot compare these candidates: " + std::to_string(a.templateClass) +
                       " and " + std::to_string(b.templateClass) +
                       " tempids: " + std::to_string(sizeA) + " < " +
                       std::to_string(a.templateRef.index) + " and " + std::to_string(sizeB) +
                       " < " + std::to_string(b.templateRef.index));
    return false;
}

} // namespace

CompareCandidate2DByScaleAndConf::CompareCandidate2DByScaleAndConf(
    const TemplateDatabasePair& databases)
    : m_databases(databases)
{
}

bool CompareCandidate2DByScaleAndConf::operator()(const Candidate2D& a, const Candidate2D& b) const
{
    // An incomparable pair is reported and answers false, so the sort treats the two candidates as
    // equal.
    if (!comparable(m_databases, a, b)) {
        return false;
    }
    if (a.templateClass != b.templateClass) {
        // Class 1 (finger inverted) sorts ahead of class 0.
        return a.templateClass > b.templateClass;
    }
    const float scaleA = templateScale(a.templateRef);
    const float scaleB = templateScale(b.templateRef);
    // Scales 1.5 and 1.0 put a first; equal scales fall through to the higher score.
    if (scaleA != scaleB) {
        return scaleA > scaleB;
    }
    return a.score > b.score;
}

CompareCandidate2DByConfidenceAndScale::CompareCandidate2DByConfidenceAndScale(
    const TemplateDatabasePair& databases)
    : m_databases(databases)
{
}

bool CompareCandidate2DByConfidenceAndScale::operator()(const Candidate2D& a,
                                                        const Candidate2D& b) const
{
    if (!comparable(m_databases, a, b)) {
        return false;
    }
    if (a.templateClass != b.templateClass) {
        return a.templateClass > b.templateClass;
    }
    // Scores 0.9 and 0.7 put a first; equal scores fall through to the larger template scale.
    if (a.score != b.score) {
        return a.score > b.score;
    }
    return templateScale(a.templateRef) > templateScale(b.templateRef);
}

bool CompareCandidate3DByScaleAndConf::operator()(const Candidate3D& a, const Candidate3D& b) const
{
    // Master and slave scales are summed without the range check of the 2-D orders. For example,
    // 1.2 + 0.8 = 2.0 comes before 1.0 + 0.9 = 1.9.
    const float sumA = templateScale(a.templateRef[0]) + templateScale(a.templateRef[1]);
    const float sumB = templateScale(b.templateRef[0]) + templateScale(b.templateRef[1]);
    if (sumA != sumB) {
        return sumA > sumB;
    }
    return a.confidence > b.confidence;
}

bool CompareTrackerCandidateByConfidence::operator()(const TrackerCandidate& a,
                                                     const TrackerCandidate& b) const
{
    // Two selected candidates fall through to their confidences, so that the
    // order stays a strict weak order even then.
    if (a.selected != b.selected) {
        // When exactly one is selected, a comes first precisely when it is the selected one.
        return a.selected;
    }
    return a.confidence > b.confidence;
}

} // namespace halvern_sdk::utils
