/*
 * Checks that the frame has both camera images, then makes the element's own mask share the
 * running mask's pixels and leaves the running mask unchanged.
 */
#include "zarun/object_detection/segmentor/EmptyFGC.h"

namespace halvern_sdk::zarun {

RESULT EmptyFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>&, cv::Mat& runningMask,
                         data_abstraction::ListTrackerCandidates&, data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    m_mask = runningMask;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
