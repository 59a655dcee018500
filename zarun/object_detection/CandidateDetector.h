#pragma once
// The candidate-detector family: per camera and frame, the 2-D finger
// candidates inside the segmentor's foreground mask.
//
// Threads: the pipeline runs the master and the slave detector at once on two
// worker threads; a detector is used by one thread at a time.

#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"

namespace halvern_sdk::zarun {

class CandidateDetector : public BaseModule {
public:
    CandidateDetector(std::string name, PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
                      const ZarunCache& cache);
    ~CandidateDetector() override = default;

    // Writes the output list of the last frame as "FCD_M" (master) or
    // "FCD_S" (any other camera); nothing before the first frame.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;

    // `in` is this camera's foreground mask. A null *out is replaced by a new
    // ListCandidates2D of the input's size that the caller then owns and
    // frees; the detector never frees the output list.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& in,
                           data_abstraction::ICandidates2D** out,
                           data_abstraction::ParameterSet* intermediateResults) = 0;

    data_abstraction::VC_CAMERA getCamera() const { return m_camera; }
    // The list the last process filled (borrowed), or null.
    const data_abstraction::ICandidates2D* getOutput() const { return m_output; }

    // "TEMPLATE_MATCHER" and "ARTAG", matched exactly; null for any other
    // string, without a report. The caller owns the detector.
    static std::unique_ptr<CandidateDetector> create(const std::string& type, PIPELINE_STATE state,
                                                     data_abstraction::VC_CAMERA camera, const ZarunCache& cache);

protected:
    // The output list of *out; created there when null.
    data_abstraction::ICandidates2D& outputList(const data_abstraction::ICandidates2D& in,
                                                data_abstraction::ICandidates2D** out);

    data_abstraction::VC_CAMERA m_camera;
    data_abstraction::ICandidates2D* m_output = nullptr;
    data_abstraction::PhysicalROI m_zone;
};

} // namespace halvern_sdk::zarun
