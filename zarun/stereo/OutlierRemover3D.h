#pragma once
// The 3-D outlier-remover family: the stage between sparse stereo and
// candidate prioritisation that filters the frame's 3-D candidates. Members
// are built by type string through create().
//
// Output slots. process() takes the address of the caller's slot and first
// empties the slot's list. A null slot is given a list (made once by the
// remover and reused by later null slots); a member that hands out a list of
// its own puts that list into the slot instead. A slot never owns what it
// points at: every list a remover makes is the remover's and lives until the
// remover is destroyed; a list the caller put into the slot stays the
// caller's. The export writes the list the last process() handed out (after
// init(), an empty list of the remover's own).
//
// Threads: runs on the pipeline's detection thread; no lock.

#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class OutlierRemover3D : public BaseModule {
public:
    using Factory = TypeFactory<OutlierRemover3D, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string, or null
    // (without a report).
    static std::unique_ptr<OutlierRemover3D> create(const std::string& type, PIPELINE_STATE state,
                                                    const ZarunCache& cache);
    static const Factory& factory();

    OutlierRemover3D(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~OutlierRemover3D() override;

    // Makes a new empty list of the remover's own the last output.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Writes the last output under "OR3" (candidates whose two template
    // classes are 0); a writer failure is reported and returned.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // The step every member runs first: keeps a shallow copy of the frame,
    // gives a null slot a list, empties the slot's list and makes it the last
    // output. Always 0.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& input,
                           data_abstraction::ICandidates3D** output, data_abstraction::ParameterSet* intermediates);

    const data_abstraction::ICandidates3D* getLastOutput() const { return m_lastOutput; }

protected:
    // The common step for members that hand out a list of their own: a null
    // slot stays null here.
    void commonStep(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                    bool makeList);
    // Puts `own` into the slot and makes it the last output.
    void handOut(data_abstraction::ListCandidates3D& own, data_abstraction::ICandidates3D** output);

    data_abstraction::ICandidates3D* m_lastOutput = nullptr; // not owned
    data_abstraction::ZarunFrame m_frame;                    // a view: buffers not owned

private:
    std::unique_ptr<data_abstraction::ListCandidates3D> m_initOutput;
    std::unique_ptr<data_abstraction::ListCandidates3D> m_madeOutput;
};

} // namespace halvern_sdk::zarun
