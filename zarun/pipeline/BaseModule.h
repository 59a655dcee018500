#pragma once
// The contract every processing stage offers its pipeline: initialisation from
// its parameters, a reset for a new interaction volume, an optional debug
// view, enumeration of itself and its sub-modules, and an intermediate-results
// export. Families add their own operations (above all their process call)
// behind these.

#include <string>
#include <vector>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/api/ZarunTypes.h"

namespace halvern_sdk::data_abstraction {
class InterRltWriter;
}

namespace halvern_sdk::zarun {

class ZarunCache;

class BaseModule {
public:
    // `cache` is the owning pipeline's bundle of shared modules; the module
    // keeps a reference to it and never owns it.
    BaseModule(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    virtual ~BaseModule();

    BaseModule(const BaseModule&) = delete;
    BaseModule& operator=(const BaseModule&) = delete;

    virtual RESULT init(data_abstraction::ParameterSet& params);
    // The entry for a new interaction volume; modules put their work in
    // resetImpl.
    virtual RESULT reset(const data_abstraction::PhysicalROI& roi);
    // RESULT_NOT_IMPLEMENTED means "no view", not a failure.
    virtual RESULT visualize(const data_abstraction::ZarunFrame& frame,
                             data_abstraction::ParameterSet& intermediateResults);
    // Appends the module (a director: its sub-modules) to `modules`; callers
    // that want a fresh list pass an empty vector.
    virtual RESULT getModules(std::vector<BaseModule*>& modules);
    virtual RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const = 0;
    virtual RESULT resetImpl(const data_abstraction::PhysicalROI& roi) = 0;

    std::string getName() const { return m_name; }
    PIPELINE_STATE getState() const { return m_state; }
    const ZarunCache& getCache() const { return *m_cache; }

protected:
    PIPELINE_STATE m_state;
    const ZarunCache* m_cache;
    std::string m_name;
};

} // namespace halvern_sdk::zarun
