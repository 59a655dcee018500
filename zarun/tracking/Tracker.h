#pragma once
// The tracker family: the stage that turns the prioritised tracker candidates
// of a frame into the tracked finger of that frame. Members are built by type
// string through create(); a director chains members (TrackerDirector).
//
// Output lists. process() takes the address of the caller's list pointer.
// When it is null the member makes a new ListTrackerCandidates, stores it
// there and the caller owns it from then on (the caller wraps it at once and
// frees it); a list already there is emptied and refilled, never replaced.
// The module keeps only a reference to the caller's list, which the caller
// keeps alive for the module's lifetime.
//
// Frame interval. Each process() measures the milliseconds since the previous
// frame's master time stamp (0 on the first frame). A time stamp below the
// previous one (a restarted camera clock) counts as a new start: interval 0.
//
// Threads: construction, init, reset, process, visualize and the export run
// on the pipeline's frame thread; no lock.

#include <cstdint>
#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class Tracker : public BaseModule {
public:
    using Factory = TypeFactory<Tracker, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string, or null
    // (without a report) for any other string or a member not in this build.
    static std::unique_ptr<Tracker> create(const std::string& type, PIPELINE_STATE state, const ZarunCache& cache);
    static const Factory& factory();

    Tracker(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~Tracker() override;

    // Keeps "calibration_data"; -2 with "Parameter calibration_data not
    // found!" without it. Members call it first and go on whatever it gives.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Writes the output under "TRK" (nothing and 0 before the first frame);
    // a writer failure is reported and returned.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // The base step every member runs first: makes or empties the caller's
    // list, makes it the output and measures the frame interval.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame,
                           const data_abstraction::ITrackerCandidates& candidates,
                           data_abstraction::ITrackerCandidates** output,
                           data_abstraction::ParameterSet* intermediates);

    const data_abstraction::ITrackerCandidates* getOutput() const { return m_output; }
    uint32_t frameIntervalMs() const { return m_frameIntervalMs; }
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calibration() const { return m_calibration; }

protected:
    data_abstraction::ITrackerCandidates* m_output = nullptr; // the caller's list, not owned
    data_abstraction::TrackerCandidate m_lastCandidate;       // kept by members from frame to frame
    uint32_t m_frameIntervalMs = 0;
    uint64_t m_lastTimestampMs = 0; // 0: no frame yet
    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibration;
};

} // namespace halvern_sdk::zarun
