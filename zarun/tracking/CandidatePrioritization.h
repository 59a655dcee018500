#pragma once
// The candidate-prioritisation family: the stage that turns the frame's 3-D
// candidates into tracker candidates scored against the tracks of earlier
// frames. Members are built by type string through create().
//
// Output lists. process() takes the address of the caller's list pointer.
// When it is null the member makes a new ListTrackerCandidates, stores it
// there and the caller owns it from then on (the caller wraps it at once and
// frees it); a list already there is emptied and refilled, never replaced.
// The module only keeps a reference to the caller's list. The empty list that
// init() makes (exported until the first process()) is the module's own.
//
// Threads: construction, init, reset, process and the export run on the
// pipeline's thread; no lock.

#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class CandidatePrioritization : public BaseModule {
public:
    using Factory = TypeFactory<CandidatePrioritization, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string, or null
    // (without a report).
    static std::unique_ptr<CandidatePrioritization> create(const std::string& type, PIPELINE_STATE state,
                                                           const ZarunCache& cache);
    static const Factory& factory();

    CandidatePrioritization(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~CandidatePrioritization() override;

    // Makes a new empty list of the module's own the output; reads no key.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Writes the output under "PRI" (nothing and 0 without one); a writer
    // failure is reported and returned.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // The base: makes or empties the caller's list and makes it the output.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                           data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates);

    const data_abstraction::ITrackerCandidates* getOutput() const { return m_output; }

protected:
    data_abstraction::ITrackerCandidates* m_output = nullptr; // not owned once a caller's list is in it

private:
    std::unique_ptr<data_abstraction::ListTrackerCandidates> m_initOutput;
};

} // namespace halvern_sdk::zarun
