#pragma once
// The go-to-sleep detector (with its timeout and jumpy-track tests) and the
// HOG verification on one TrueNegativeDetector part: every operation runs
// the go-to-sleep part, then the HOG part, and stops at the first failure.
// One frame can raise several reasons, in that order. Its output is the
// tracked list. Threads and events: see TrueNegativeDetector.h.

#include "zarun/tracking/true_negative_detector/HogTNDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyGoToSleepDetector.h"

namespace halvern_sdk::zarun {

class HogTimeoutJumpyGestureDetector : public TimeoutJumpyGoToSleepDetector, public HogTNDetector {
public:
    HogTimeoutJumpyGestureDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~HogTimeoutJumpyGestureDetector() override;

    RESULT initImpl(const data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& prioritized,
                       const data_abstraction::ITrackerCandidates& tracked, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* intermediates) override;
    using TrueNegativeDetector::visualize;
    RESULT visualize(const data_abstraction::ZarunFrame& frame, const data_abstraction::ParameterSet& params) override;
};

} // namespace halvern_sdk::zarun
