#pragma once
// Follows depth blobs over frames as wake-up hypotheses. A blob belongs to a
// hypothesis when its centre lies within the per-axis gate
// ("max_centroid_distance", mm, strict) of the hypothesis's running mean;
// blobs are not exclusive. Each frame: hypotheses are ordered by the high
// disparity of their last blob (nearest first, stable), later hypotheses
// whose last blob lies in the gate of an earlier one are dropped, every
// hypothesis keeps its nearest gated blob, and each group of unclaimed
// blobs starts one hypothesis from its nearest blob.
//
// Threads: as its family (BlobAssociator.h); no lock.

#include <cstdint>
#include <vector>

#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobAssociator.h"

namespace halvern_sdk::zarun {

class MultipleHypothesisBlobAssociator : public BlobAssociator {
public:
    using BlobAssociator::BlobAssociator;

    // "max_centroid_distance" (3 floats); -2 when missing or mistyped, -1 when
    // it does not hold 3 values.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // The next frame measures no time step.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                   const std::vector<data_abstraction::HandBlobCandidate>& blobs,
                   std::list<WakeupHypothesis>& hypotheses) override;

    uint32_t frameDeltaMs() const { return m_frameDeltaMs; }
    const std::vector<float>& gate() const { return m_maxCentroidDistance; }

private:
    bool inGate(const data_abstraction::Candidate3D& p, const data_abstraction::Candidate3D& q) const;

    std::vector<float> m_maxCentroidDistance;
    uint32_t m_frameDeltaMs = 0;
    uint64_t m_previousTimeMs = 0;
};

} // namespace halvern_sdk::zarun
