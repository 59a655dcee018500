#pragma once
// The foreground segmentor of one camera ("STACKED_FGC"): runs its chain of
// mask elements over the camera's rectified image and hands the resulting
// mask to the caller as a MaskCandidates2D. It also keeps the frame's
// feedback candidates (the previous frame's prioritised candidates, moved by
// optical flow when asked) and hands them to every element.
//
// Threads: the master and the slave builder of a pipeline run at once on two
// worker threads, each with its own elements, mask, feedback list and output;
// they share the frame (read only), the cache's modules (which lock
// themselves) and the frame's intermediate results (locked by the set).

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/MaskCandidates2D.h"
#include "zarun/object_detection/segmentor/ForegroundContour.h"
#include "zarun/object_detection/Segmentor.h"

namespace halvern_sdk::zarun {

class FGCBuilder : public Segmentor {
public:
    FGCBuilder(const std::string& type, PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
               const ZarunCache& cache);
    ~FGCBuilder() override;

    // Reads its keys and builds the chain from "additional_module_1", 2, ...
    // (up to the first missing number). -2 for a missing key, no element
    // entry ("FGCBuilder parameters not found") or an element type that the
    // element factory does not know; an element's init failure is returned.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Every element: planes emptied, images zeroed, dump closed, resetImpl.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // The elements' ".fgc" dumps ("tracking" or "listening" subfolder by
    // the pipeline state).
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;

    // On success *out is the builder's own mask container, the same object
    // every frame (refilled); the slot borrows it and must not free it.
    // Whatever the slot held before is overwritten, not freed. On failure
    // the slot is left as it was.
    RESULT process(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates2D** out,
                   data_abstraction::ParameterSet* intermediateResults, bool useFeedback) override;

    // Debug view of what each element did to the mask.
    RESULT visualizeSequentialMasks(const data_abstraction::ZarunFrame& frame);

    data_abstraction::VC_CAMERA getCamera() const { return m_camera; }
    const std::vector<std::unique_ptr<ForegroundContour>>& elements() const { return m_elements; }
    const data_abstraction::ListTrackerCandidates& feedback() const { return m_feedback; }
    const cv::Mat& mask() const { return m_mask; }

private:
    void updateFeedback(const data_abstraction::ZarunFrame& frame);

    std::vector<std::unique_ptr<ForegroundContour>> m_elements;
    data_abstraction::VC_CAMERA m_camera;
    std::unique_ptr<data_abstraction::MaskCandidates2D> m_output;
    data_abstraction::ListTrackerCandidates m_feedback;
    cv::Mat m_mask;
    bool m_useOpticalFlowExtrapolation = false;
    float m_fbExtrapolationErrorThresh = 0.0f;
};

} // namespace halvern_sdk::zarun
