#pragma once
// The true-negative detectors: frame by frame while the engine tracks, they
// decide that the track is no longer a finger the user points with and raise
// TRACK_TERMINATED with a TRACK_TERMINATION_REASON. A detector never changes
// the pipeline's output; ending the track is the event's effect alone.
//
// Every member inherits this base virtually, so an object made of several
// detectors has one module name, one calibration, one event callback and one
// last-candidates list.
//
// Events. throwTerminationEvent starts a detached thread that owns copies of
// the callback and of the 4-byte reason and calls the callback with the
// address of its own copy; it never touches the detector, so it may outlive
// it. Nothing is raised while m_eventCallback is empty.
//
// Output lists. processImpl takes the address of the owner's output slot; a
// member that writes an output puts a new ListTrackerCandidates there when the
// slot is null, which the owner then owns (wraps at once and frees).
//
// Threads: init, reset and the assignment of m_eventCallback run on the
// thread that initialises or resets the owning pipeline; processImpl on the
// owner's frame thread, never at once with itself or with reset. No lock.

#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class TrueNegativeDetector : public BaseModule {
public:
    using Factory = TypeFactory<TrueNegativeDetector, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised detector for an exact type string, or null
    // for any other string or a member not in this build.
    static std::unique_ptr<TrueNegativeDetector> create(const std::string& type, PIPELINE_STATE state,
                                                        const ZarunCache& cache);
    static const Factory& factory();

    ~TrueNegativeDetector() override;

    // Keeps "calibration_data" (-2 with "Parameter calibration_data not
    // found!" without it), then the most-derived initImpl.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Writes nothing.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;

    using BaseModule::visualize;
    // Optional debug view; no pipeline calls it. 0 and nothing drawn.
    virtual RESULT visualize(const data_abstraction::ZarunFrame& frame, const data_abstraction::ParameterSet& params);
    virtual RESULT initImpl(const data_abstraction::ParameterSet& params) = 0;
    // Once per tracking frame with the prioritised and the tracked list.
    virtual RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                               const data_abstraction::ITrackerCandidates& prioritized,
                               const data_abstraction::ITrackerCandidates& tracked,
                               data_abstraction::ITrackerCandidates** out, data_abstraction::PhysicalROI* roi,
                               data_abstraction::ParameterSet* intermediates) = 0;

    const data_abstraction::ListTrackerCandidates& lastCandidates() const { return m_lastCandidates; }

    // Assigned by the owner.
    EventCallback m_eventCallback;

protected:
    // The module name "UNKNOWN"; a most-derived member that has a name of its
    // own uses the other constructor.
    TrueNegativeDetector(PIPELINE_STATE state, const ZarunCache& cache);
    TrueNegativeDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache);

    // Raises TRACK_TERMINATED with `reason` off the frame thread; returns at once.
    void throwTerminationEvent(TRACK_TERMINATION_REASON reason);
    // The first candidate of m_lastCandidates whose selection flag is set
    // (the output-track selection sets it), or null.
    const data_abstraction::TrackerCandidate* selectedCandidate() const;

    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibration;
    data_abstraction::ListTrackerCandidates m_lastCandidates;
};

} // namespace halvern_sdk::zarun
