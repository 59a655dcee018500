/*
 * Builds context-support members by type string from a fixed two-entry table and gives them the
 * shared base construction. The base export writes nothing, so each member supplies only
 * process().
 */
#include "zarun/tracking/ContextSupport.h"

#include <utility>

#include "zarun/tracking/context_support/EmptyContextSupport.h"
#include "zarun/tracking/context_support/KeypointBasedContextSupport.h"

namespace halvern_sdk::zarun {

const ContextSupport::Factory& ContextSupport::factory()
{
    // A function-local static, so the table is built once on first use, with initialisation that
    // C++11 makes thread-safe, and every later create() call shares it.
    static const Factory table({
        {"KEYPOINT_BASED_CONTEXT_SUPPORT", Factory::make<KeypointBasedContextSupport>},
        {"EMPTY_CONTEXT_SUPPORT", Factory::make<EmptyContextSupport>},
    });
    return table;
}

std::unique_ptr<ContextSupport> ContextSupport::create(const std::string& type, PIPELINE_STATE state,
                                                       const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

ContextSupport::ContextSupport(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

ContextSupport::~ContextSupport() = default;

RESULT ContextSupport::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
