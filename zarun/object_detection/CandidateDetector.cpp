/*
 * Holds the steps the family's members share: the output list they fill, and the export of that
 * list as the camera's intermediate result through the cache's interaction-zone handler.
 */
#include "zarun/object_detection/CandidateDetector.h"

#include "data_abstraction/InterRltWriter.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;

CandidateDetector::CandidateDetector(std::string name, PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
                                     const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache), m_camera(camera)
{
}

RESULT CandidateDetector::exportIntermediateResults(data_abstraction::InterRltWriter& writer) const
{
    if (!m_output) return RESULT_OK;
    // The slave camera and any other camera share the "FCD_S" tag.
    const std::string tag = m_camera == data_abstraction::VC_MASTER ? "FCD_M" : "FCD_S";
    const RESULT result = writer.insertRlt(*m_cache->m_physicalRoiHandler, tag, *m_output, m_camera);
    if (result != RESULT_OK) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(result, __FILE__, __LINE__));
        return result;
    }
    return RESULT_OK;
}

ICandidates2D& CandidateDetector::outputList(const ICandidates2D& in, ICandidates2D** out)
{
    // The new list takes the input's image size, and the caller then frees it. A list already in
    // the slot is reused as it is, without being resized.
    if (!*out) {
        *out = new data_abstraction::ListCandidates2D(in.getHeight(), in.getWidth());
    }
    // Stored before the member fills the list, so the export writes this list even when the
    // member's process stops early.
    m_output = *out;
    return **out;
}

} // namespace halvern_sdk::zarun
