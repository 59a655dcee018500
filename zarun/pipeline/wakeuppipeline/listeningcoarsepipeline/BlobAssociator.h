#pragma once
// The blob-association family of the coarse listening stage: matches the
// frame's depth blobs with the wake-up hypotheses kept across frames, starts
// hypotheses for unmatched blobs and merges duplicates. Members are built by
// type string through create().
//
// Threads: every call comes from the thread that runs the coarse listening
// pipeline; no lock.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class BlobAssociator : public BaseModule {
public:
    using Factory = TypeFactory<BlobAssociator, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string; empty
    // (without a report) for any other string.
    static std::shared_ptr<BlobAssociator> create(const std::string& type, PIPELINE_STATE state,
                                                  const ZarunCache& cache);
    static const Factory& factory();

    BlobAssociator(PIPELINE_STATE state, const ZarunCache& cache);
    ~BlobAssociator() override;

    RESULT init(data_abstraction::ParameterSet& params) override = 0;
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override = 0;

    // `mask` is the foreground as the blob detector leaves it (closed).
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                           const std::vector<data_abstraction::HandBlobCandidate>& blobs,
                           std::list<WakeupHypothesis>& hypotheses) = 0;
};

// Leaves the hypotheses as they are.
class EmptyCWD : public BlobAssociator {
public:
    using BlobAssociator::BlobAssociator;
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                   const std::vector<data_abstraction::HandBlobCandidate>& blobs,
                   std::list<WakeupHypothesis>& hypotheses) override;
};

} // namespace halvern_sdk::zarun
