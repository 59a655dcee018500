/*
 * Passes candidates through unchanged. The base Tracker::process runs first, then each input
 * candidate is copied into m_output. When the input is m_output itself, nothing is copied. init
 * and reset do nothing.
 */
#include "zarun/tracking/tracker/EmptyTracker.h"

#include <memory>

namespace halvern_sdk::zarun {

using data_abstraction::ICandidatesIterator;
using data_abstraction::TrackerCandidate;

EmptyTracker::EmptyTracker(PIPELINE_STATE state, const ZarunCache& cache) : Tracker("TRACKER_LOGIC", state, cache) {}

EmptyTracker::~EmptyTracker() = default;

RESULT EmptyTracker::init(data_abstraction::ParameterSet& /*params*/) { return RESULT_OK; }

RESULT EmptyTracker::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT EmptyTracker::process(const data_abstraction::ZarunFrame& frame,
                             const data_abstraction::ITrackerCandidates& candidates,
                             data_abstraction::ITrackerCandidates** output,
                             data_abstraction::ParameterSet* intermediates)
{
    ZARUN_CHECK(Tracker::process(frame, candidates, output, intermediates));
    if (&candidates == m_output) return RESULT_OK; // emptied by the base: nothing to copy
    // A null iterator ends the call with success and an empty output.
    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
    if (!it) return RESULT_OK;
    // Each copy is added in the iterator's order.
    for (TrackerCandidate* c = it->first(); !it->isDone(); c = it->next()) {
        m_output->add(*c);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
