#pragma once
// The prioritised candidates of the previous frame, with that frame's time,
// which the next frame's stages use as feedback; also the context candidate
// of the context support and the tracked candidate of the data association.

#include <cstdint>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/DatabaseReference.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/shared_modules/PhysicalROIHandler.h"
#include "zarun/shared_modules/SharedModule.h"

namespace halvern_sdk::zarun {

// Threads: no lock. Written (update, reset, updateROI, the setters) on the
// thread that runs the pipeline's frames; read by the stages of the
// following frame, the per-camera workers at once, through const calls that
// write nothing. A pipeline that shares it with another (the flow-control
// pipeline's listening pipelines) runs their frames on the same thread, one
// after the other.
class FeedbackCand : public SharedModule {
public:
    FeedbackCand() = default;
    ~FeedbackCand() override = default;

    // Empties both lists; the parameters are not read. Time and frame period
    // keep their values.
    RESULT init(const data_abstraction::ParameterSet& params);

    // The prioritised candidates of the frame with master time stamp
    // `timestamp` (copies).
    RESULT update(const data_abstraction::ITrackerCandidates& candidates, const uint64_t& timestamp);

    // Sets the frame period from the frame rate, projects the kept candidates
    // for the handler's state and carries their template references over to
    // `templates` by pose. A frame rate of 0 or less leaves no valid period
    // (reported): the list then always counts as stale.
    RESULT reset(PhysicalROIHandler& handler, data_abstraction::Database& templates, int frameRate);

    // Projects the kept candidates anew for the handler's state: window
    // coordinates in the window state, working-frame pixels otherwise.
    RESULT updateROI(PhysicalROIHandler& handler);

    // The stale rule of the readers that test the age of the list: stale
    // when no positive frame period is set, when the frame is older than the
    // last update, or when it is more than three frame periods after it.
    bool isStale(uint64_t frameTimestamp) const;
    // The kept list, or the empty list when it is stale for this frame.
    const data_abstraction::ListTrackerCandidates& getCandidates(uint64_t frameTimestamp) const
    {
        return isStale(frameTimestamp) ? m_emptyCandidates : m_candidates;
    }
    // The kept list without the age test (template-matching detector).
    const data_abstraction::ListTrackerCandidates& getCandidates() const { return m_candidates; }
    // Write access to the first kept candidate (null when none is kept): the
    // data association writes its predicted gate there before the frame's
    // detection reads it. The age of the list is not tested.
    data_abstraction::TrackerCandidate* firstCandidate()
    {
        return m_candidates.size() > 0 ? &m_candidates[0] : nullptr;
    }
    uint64_t getTimestamp() const { return m_timestamp; }
    float getFramePeriod() const { return m_framePeriod; }

    data_abstraction::Candidate3D& getContextCandidate(data_abstraction::Candidate3D& out) const;
    void setContextCandidate(const data_abstraction::Candidate3D& candidate) { m_contextCandidate = candidate; }
    data_abstraction::TrackerCandidate& getTrackedCandidate(data_abstraction::TrackerCandidate& out) const;
    void setTrackedCandidate(const data_abstraction::TrackerCandidate& candidate)
    {
        m_trackedCandidate = candidate;
    }

    // True while a tap gesture waits for its flick.
    bool isTapInProgress() const { return m_tapInProgress; }
    void setTapInProgress(bool inProgress) { m_tapInProgress = inProgress; }

private:
    void project(PhysicalROIHandler& handler, data_abstraction::TrackerCandidate& candidate) const;

    data_abstraction::ListTrackerCandidates m_candidates;
    data_abstraction::ListTrackerCandidates m_emptyCandidates;
    data_abstraction::Candidate3D m_contextCandidate;
    data_abstraction::TrackerCandidate m_trackedCandidate;
    // Before the first update and reset: time 0 and no period, so nothing
    // kept is ever handed out as fresh.
    uint64_t m_timestamp = 0;
    float m_framePeriod = 0.0f;
    bool m_tapInProgress = false;
};

} // namespace halvern_sdk::zarun
