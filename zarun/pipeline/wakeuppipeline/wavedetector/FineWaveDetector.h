#pragma once
// The fine wave detectors of the calibration pipeline: frame by frame they
// decide whether the finger candidates belong to a hand held steadily in
// front of the cameras, and keep the wake-up position (the running mean of
// the accepted finger positions) that the pipeline hands to tracking.
//
// Members: "STEADY" (SteadyWaveDetecor, confirms with a relaxed-persistency
// debouncer) and "EMPTY" (EmptyWaveDector, passes its input through and
// never estimates a position). The class names are spelled as the family
// has always spelled them.
//
// Threads: every call runs on the calibration pipeline's frame thread; no
// locks.

#include <cstdint>
#include <memory>
#include <string>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class FineWaveDetector : public BaseModule {
public:
    using Factory = TypeFactory<FineWaveDetector, PIPELINE_STATE, const ZarunCache&>;

    ~FineWaveDetector() override;

    RESULT init(data_abstraction::ParameterSet& params) override = 0;
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // One frame's 3-D finger candidates. A null *out is given a new
    // ListCandidates3D, which the caller owns. The base only keeps the frame
    // interval; members fill `*out`.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& in,
                           data_abstraction::ICandidates3D** out, data_abstraction::ParameterSet* interRlt);
    // A refinement step after process that the pipeline does not call;
    // RESULT_NOT_IMPLEMENTED here.
    virtual RESULT refine(const data_abstraction::ZarunFrame& frame);

    // The wake-up position once a candidate has been accepted; otherwise
    // "Roi Center not yet estimated!" and -1, `out` unchanged.
    RESULT getRoiCenter(data_abstraction::Candidate3D& out) const;

    int32_t getFrameInterval() const { return m_frameInterval; }
    uint64_t getLastTimeStamp() const { return m_lastTimeStamp; }

    // A new detector of the exact type string, or null for any other.
    static std::unique_ptr<FineWaveDetector> create(const std::string& type, PIPELINE_STATE state,
                                                    const ZarunCache& cache);
    static const Factory& factory();

protected:
    FineWaveDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache);

    // Interval since the last frame seen (0 for the first), from the low 32
    // bits of the master time stamps; the frame becomes the last seen.
    void updateFrameInterval(const data_abstraction::ZarunFrame& frame);
    // Gives `*out` a list when it is null; false (reported) when `out`
    // itself is null.
    static bool prepareOutput(data_abstraction::ICandidates3D** out);

    data_abstraction::Candidate3D m_roiCenter;
    int32_t m_frameInterval = 0;
    uint64_t m_lastTimeStamp = 0;
};

} // namespace halvern_sdk::zarun
