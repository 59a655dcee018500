#pragma once
// The depth-blob family of the coarse listening stage: turns the frame's
// foreground mask and disparity image into hand-sized blobs
// (HandBlobCandidate) that the blob associator follows over frames. Members
// are built by type string through create().
//
// Threads: construction, init, reset and process run on the thread that runs
// the coarse listening pipeline, one call at a time; no lock. process works
// in place on the caller's mask and disparity buffers, which nobody else may
// use during the call.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class DepthTemporalBlobDetector : public BaseModule {
public:
    using Factory = TypeFactory<DepthTemporalBlobDetector, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string; empty
    // (without a report) for any other string.
    static std::shared_ptr<DepthTemporalBlobDetector> create(const std::string& type, PIPELINE_STATE state,
                                                             const ZarunCache& cache);
    static const Factory& factory();

    DepthTemporalBlobDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~DepthTemporalBlobDetector() override;

    RESULT init(data_abstraction::ParameterSet& params) override = 0;
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override = 0;

    // `mask`: 8-bit single-channel foreground of the working master image;
    // `disparity`: 16-bit signed disparity of the same size in sixteenths of
    // a pixel (0 or below: none). Appends the frame's blobs to `blobs`.
    virtual RESULT process(const cv::Mat& mask, uint64_t timeStampMs, const cv::Mat& disparity,
                           std::vector<data_abstraction::HandBlobCandidate>& blobs) = 0;
};

} // namespace halvern_sdk::zarun
