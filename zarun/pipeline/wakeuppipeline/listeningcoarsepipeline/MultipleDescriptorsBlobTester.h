#pragma once
// Scores the hypotheses matched in the current frame with one or more
// gesture detectors (the sub-module entries "additional_module_1", "_2", ...,
// each with the module key "gesture_detector"), marks a hypothesis positive
// for good when any detector gives exactly 1.0, drops hypotheses missing for
// at least "hold_max_time_ms" and orders the list by depth, nearest first.
//
// Threads: as its family (BlobTester.h); no lock.

#include <memory>
#include <vector>

#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobTester.h"
#include "zarun/scales/algos/GestureDetector.h"

namespace halvern_sdk::zarun {

class MultipleDescriptorsBlobTester : public BlobTester {
public:
    using BlobTester::BlobTester;

    // -2 with a report for a missing "hold_max_time_ms", an entry whose key is
    // not "gesture_detector" or whose type no detector has; a detector's
    // failing init is reported and returned.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                   std::list<WakeupHypothesis>& hypotheses) override;

    const std::vector<std::shared_ptr<algos::GestureDetector>>& detectors() const { return m_detectors; }
    int32_t holdMaxTimeMs() const { return m_holdMaxTimeMs; }

private:
    int32_t m_holdMaxTimeMs = 0;
    std::vector<std::shared_ptr<algos::GestureDetector>> m_detectors;
};

} // namespace halvern_sdk::zarun
