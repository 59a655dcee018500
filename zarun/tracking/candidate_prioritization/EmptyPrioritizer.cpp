/*
 * Turns every 3-D candidate, in input order, into a tracker candidate with no ranking and no state
 * kept between frames; the base class's process runs before anything is added to m_output.
 */
#include "zarun/tracking/candidate_prioritization/EmptyPrioritizer.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;

EmptyPrioritizer::EmptyPrioritizer(PIPELINE_STATE state, const ZarunCache& cache)
    : CandidatePrioritization("EMPTY", state, cache)
{
}

EmptyPrioritizer::~EmptyPrioritizer() = default;

RESULT EmptyPrioritizer::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT EmptyPrioritizer::process(const data_abstraction::ZarunFrame& frame,
                                 const data_abstraction::ICandidates3D& candidates,
                                 data_abstraction::ITrackerCandidates** output,
                                 data_abstraction::ParameterSet* intermediates)
{
    ZARUN_CHECK(CandidatePrioritization::process(frame, candidates, output, intermediates));
    // A container that yields no iterator leaves the output without additions and still returns
    // RESULT_OK.
    if (auto* it = candidates.createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
            m_output->add(data_abstraction::TrackerCandidate(*c));
        }
        delete it;
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
