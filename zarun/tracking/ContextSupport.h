#pragma once
// The context-support family: a second opinion on where the hand is, taken
// from its surroundings, published as the context candidate of the
// pipeline's feedback module. Members are built by type string through
// create().
//
// Threads: init and reset run on the pipeline's frame thread; process runs
// on a task of its own beside dense stereo, reads the frame and the shared
// modules and writes only the feedback module's context candidate and what
// the module owns. No lock here.

#include <memory>
#include <string>

#include "data_abstraction/FrameRecords.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class ContextSupport : public BaseModule {
public:
    using Factory = TypeFactory<ContextSupport, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string, or null
    // (without a report) for any other string or a member not in this build.
    static std::unique_ptr<ContextSupport> create(const std::string& type, PIPELINE_STATE state,
                                                  const ZarunCache& cache);
    static const Factory& factory();

    ContextSupport(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~ContextSupport() override;

    // Writes nothing.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    virtual RESULT process(const data_abstraction::ZarunFrame& frame) = 0;
};

} // namespace halvern_sdk::zarun
