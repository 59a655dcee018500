#include "zarun/shared_modules/FeedbackCand.h"

#include <exception>
#include <string>

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::Database;
using data_abstraction::DatabaseEntry;
using data_abstraction::DatabaseEntryReference;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;

RESULT FeedbackCand::init(const ParameterSet& /*params*/)
{
    m_candidates = ListTrackerCandidates();
    m_emptyCandidates = ListTrackerCandidates();
    return RESULT_OK;
}

RESULT FeedbackCand::update(const ITrackerCandidates& candidates, const uint64_t& timestamp)
{
    m_timestamp = timestamp;
    // The assignment replaces the list; clearing it first would lose the
    // candidates when a caller hands the kept list back.
    m_candidates = candidates;
    return RESULT_OK;
}

bool FeedbackCand::isStale(uint64_t frameTimestamp) const
{
    if (!(m_framePeriod > 0.0f) || frameTimestamp < m_timestamp) {
        return true;
    }
    const float age = static_cast<float>(frameTimestamp - m_timestamp);
    const float limit = 3.0f * m_framePeriod;
    return age > limit;
}

void FeedbackCand::project(PhysicalROIHandler& handler, TrackerCandidate& candidate) const
{
    if (handler.getState() == ROI_HANDLER_WINDOW) {
        handler.project3Dto2DInROI(candidate);
    } else {
        handler.project3Dto2D(candidate);
    }
}

RESULT FeedbackCand::reset(PhysicalROIHandler& handler, Database& templates, int frameRate)
{
    if (frameRate > 0) {
        m_framePeriod = static_cast<float>(1000.0 / static_cast<double>(static_cast<unsigned>(frameRate)));
    } else {
        // 1000 / 0 would make the list fresh forever, a negative rate a
        // nearly zero period: without a rate nothing kept is used.
        m_framePeriod = 0.0f;
        ZARUN_REPORT_WARNING("Frame rate " + std::to_string(frameRate) +
                             " is not positive: feedback candidates are not used");
    }

    const auto& invalid = data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance();
    for (uint32_t i = 0; i < m_candidates.size(); ++i) {
        TrackerCandidate& candidate = m_candidates[i];
        project(handler, candidate);
        for (DatabaseEntryReference& ref : candidate.templateRef) {
            const Database* own = ref.getDatabase();
            if (own == nullptr || own == &invalid) {
                // A candidate without a template has no pose to carry over.
                continue;
            }
            try {
                const DatabaseEntry& entry = own->getEntry(ref.getIndex());
                ref = templates.getReference(entry.getRotation(), entry.getScale());
            } catch (const std::exception& e) {
                // A reference the lookup could not carry over would keep
                // naming an entry of the previous database.
                ZARUN_REPORT_ERROR(std::string("Template of a feedback candidate not found: ") + e.what());
                ref = DatabaseEntryReference();
            }
        }
    }
    return RESULT_OK;
}

RESULT FeedbackCand::updateROI(PhysicalROIHandler& handler)
{
    for (uint32_t i = 0; i < m_candidates.size(); ++i) {
        project(handler, m_candidates[i]);
    }
    return RESULT_OK;
}

Candidate3D& FeedbackCand::getContextCandidate(Candidate3D& out) const
{
    out = m_contextCandidate;
    return out;
}

TrackerCandidate& FeedbackCand::getTrackedCandidate(TrackerCandidate& out) const
{
    out = m_trackedCandidate;
    return out;
}

} // namespace halvern_sdk::zarun
