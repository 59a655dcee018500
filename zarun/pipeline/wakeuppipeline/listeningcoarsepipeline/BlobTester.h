#pragma once
// The blob-testing family of the coarse listening stage: asks wake-up gesture
// detectors whether a hypothesis shows the wake-up gesture, marks it positive
// when one is certain, drops hypotheses missing too long and orders the list
// by depth. Members are built by type string through create().
//
// Threads: every call comes from the thread that runs the coarse listening
// pipeline; no lock.

#include <list>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class BlobTester : public BaseModule {
public:
    using Factory = TypeFactory<BlobTester, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string; empty
    // (without a report) for any other string.
    static std::shared_ptr<BlobTester> create(const std::string& type, PIPELINE_STATE state,
                                              const ZarunCache& cache);
    static const Factory& factory();

    BlobTester(PIPELINE_STATE state, const ZarunCache& cache);
    ~BlobTester() override;

    RESULT init(data_abstraction::ParameterSet& params) override = 0;
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override = 0;
    using BaseModule::visualize;

    virtual RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                           std::list<WakeupHypothesis>& hypotheses) = 0;
    virtual RESULT visualize(const data_abstraction::ZarunFrame& frame, std::list<WakeupHypothesis>& hypotheses);
};

// Touches nothing.
class EmptyBlobTester : public BlobTester {
public:
    using BlobTester::BlobTester;
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                   std::list<WakeupHypothesis>& hypotheses) override;
};

} // namespace halvern_sdk::zarun
