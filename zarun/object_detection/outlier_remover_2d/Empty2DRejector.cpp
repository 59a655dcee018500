/*
 * Passes 2D candidates through unchanged: process copies the input into a list the rejector owns
 * and returns a pointer to that list.
 */
#include "zarun/object_detection/outlier_remover_2d/Empty2DRejector.h"

namespace halvern_sdk::zarun {

Empty2DRejector::Empty2DRejector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : OutlierRemover2D("Empty2DRejector", state, camera, cache)
{
}

Empty2DRejector::~Empty2DRejector() = default;

RESULT Empty2DRejector::init(data_abstraction::ParameterSet& /*params*/)
{
    // Clearing the pointer makes the next process call allocate a fresh list. Earlier lists stay
    // owned by m_lists, so outputs already handed out remain valid.
    m_ownList = nullptr;
    return RESULT_OK;
}

RESULT Empty2DRejector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

RESULT Empty2DRejector::process(const data_abstraction::ZarunFrame& /*frame*/,
                                const data_abstraction::ICandidates2D& input, data_abstraction::ICandidates2D** output,
                                data_abstraction::ParameterSet* /*intermediates*/)
{
    // Within one init cycle the same list is overwritten on every call, so a previous output
    // pointer sees the new contents.
    if (m_ownList == nullptr) {
        m_lists.push_back(std::make_unique<data_abstraction::ListCandidates2D>());
        m_ownList = m_lists.back().get();
    }
    *m_ownList = input;
    *output = m_ownList;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
