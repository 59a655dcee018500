#pragma once
// The mean-shift 3-D outlier remover: collapses the 3-D candidates of one
// finger into one at the mode of their confidence-weighted position and
// template poses (Generic3DMeanShift), keeping only modes inside the master
// image. The master camera's template matcher is fetched once from the
// frame's intermediate results ("master_template_matcher") and kept; it
// belongs to the master camera's detector. Output lists follow the family's
// rule (OutlierRemover3D.h). Threads: the pipeline's detection thread; no lock.

#include "data_abstraction/CandidateOrders.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/Generic3DMeanShift.h"
#include "zarun/stereo/OutlierRemover3D.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

class MeanShift3D : public OutlierRemover3D {
public:
    MeanShift3D(PIPELINE_STATE state, const ZarunCache& cache);
    ~MeanShift3D() override;

    // The mean shift's keys (Generic3DMeanShift.h): 0, or its -2.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; -2 when the matcher has never been fetched and the frame's
    // intermediate results lack it (the output is then empty); a failure of
    // the clustering is reported and returned.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& input,
                   data_abstraction::ICandidates3D** output, data_abstraction::ParameterSet* intermediates) override;
    // Shows the master image twice, side by side, in the window "Mean Shift 3D".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

private:
    const linemod::TemplateMatcher* m_templateMatcher = nullptr;
    Generic3DMeanShift m_meanShift;
    utils::TemplateDatabasePair m_classTable{nullptr, nullptr};
};

} // namespace halvern_sdk::zarun
