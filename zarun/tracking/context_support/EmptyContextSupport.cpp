/*
 * Implements the context support that contributes nothing: each process call writes a default
 * Candidate3D into the cache's feedback module, while reset and visualize do no work and report
 * success.
 */
#include "zarun/tracking/context_support/EmptyContextSupport.h"

#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

EmptyContextSupport::EmptyContextSupport(PIPELINE_STATE state, const ZarunCache& cache)
    : ContextSupport("EmptyContextSupport", state, cache)
{
}

EmptyContextSupport::~EmptyContextSupport() = default;

RESULT EmptyContextSupport::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                      data_abstraction::ParameterSet& /*intermediateResults*/)
{
    return RESULT_OK;
}

RESULT EmptyContextSupport::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT EmptyContextSupport::process(const data_abstraction::ZarunFrame& /*frame*/)
{
    // A missing feedback module is reported as an error and fails the frame instead of being
    // skipped, so it shows up on every process call.
    if (!m_cache->m_feedbackCand) {
        ZARUN_REPORT_ERROR("No feedback candidates in the cache");
        return RESULT_FAILURE;
    }
    m_cache->m_feedbackCand->setContextCandidate(data_abstraction::Candidate3D());
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
