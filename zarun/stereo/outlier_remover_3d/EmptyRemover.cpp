/*
 * Passes 3-D candidates through unchanged: process copies the input, runs the base class's common
 * step on the output slot, then hands out its own list holding the copy.
 */
#include "zarun/stereo/outlier_remover_3d/EmptyRemover.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;

EmptyRemover::EmptyRemover(PIPELINE_STATE state, const ZarunCache& cache) : OutlierRemover3D("EmptyRemover", state, cache)
{
}

EmptyRemover::~EmptyRemover() = default;

RESULT EmptyRemover::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT EmptyRemover::process(const data_abstraction::ZarunFrame& frame, const ICandidates3D& input,
                             ICandidates3D** output, data_abstraction::ParameterSet* /*intermediates*/)
{
    // Copied before the common step empties the slot, which may hold the input.
    ListCandidates3D copy;
    copy = input;
    commonStep(frame, output, false);
    // The list is made on first use and reused, overwritten on every call.
    if (!m_ownList) m_ownList = std::make_unique<ListCandidates3D>();
    *m_ownList = copy;
    handOut(*m_ownList, output);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
