#pragma once
// The mean-shift 2-D outlier remover: per camera, replaces the detector's
// finger candidates by their mean-shift modes, so that the many matches on
// one finger collapse into one candidate whose template is chosen again at
// the mode's pose. Candidates of no template class are dropped.
//
// The camera's template matcher is fetched once from the frame's
// intermediate results ("<camera>_template_matcher") and kept: it belongs to
// the camera's candidate detector, which lives as long as the pipeline.
// Output lists follow the family's rule (OutlierRemover2D.h).
// Threads: one thread at a time (a pipeline worker or a director's thread);
// no lock.

#include <string>

#include "data_abstraction/CandidateOrders.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftMatcher.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/GenericMeanShift.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

class OrMeanShift : public OutlierRemover2D {
public:
    OrMeanShift(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~OrMeanShift() override;

    // Keys "apply_on_slave" (BOOL), "sorting_criteria" and the mean shift's
    // (GenericMeanShift.h): 0, or -2 with a report when any is missing or
    // malformed.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; -1 when the template matcher has never been fetched and the frame's
    // intermediate results lack it (the output is then empty); the mean
    // shift's failure is reported and returned.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;
    // Shows the class-0 modes' templates on the camera's image in the window
    // "<camera>: meanShift". 0 at once before the matcher is fetched.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

private:
    RESULT fetchTemplateMatcher(data_abstraction::ParameterSet* intermediates);

    bool m_applyOnSlave = true;
    MeanShiftMatcher m_matcher;
    int32_t m_inputCount = 0;
    GenericMeanShift m_meanShift;
};

} // namespace halvern_sdk::zarun
