#pragma once
// The segmentor family: per camera and frame the foreground mask in which the
// candidate detector of the same camera works.

#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"

namespace halvern_sdk::zarun {

class Segmentor : public BaseModule {
public:
    using BaseModule::BaseModule;

    // Writes the segmentor's own mask container into *out. The container is
    // the segmentor's: the slot borrows it until the next frame and never
    // frees it. useFeedback: whether this frame uses the feedback candidates.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates2D** out,
                           data_abstraction::ParameterSet* intermediateResults, bool useFeedback) = 0;

    // "STACKED_FGC" gives the FGC builder; any other string is reported
    // ("Specified Segmentor is not defined") and gives null.
    static std::unique_ptr<Segmentor> create(const std::string& type, PIPELINE_STATE state,
                                             data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
};

} // namespace halvern_sdk::zarun
