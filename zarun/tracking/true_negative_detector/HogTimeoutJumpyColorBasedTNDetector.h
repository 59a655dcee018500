#pragma once
// The go-to-sleep detector (with its timeout and jumpy-track tests), the HOG
// verification and the colour check on one TrueNegativeDetector part: every
// operation runs the parts in that order and stops at the first failure. One
// frame can raise several reasons, in that order. Its output is the tracked
// list. Threads and events: see TrueNegativeDetector.h.

#include "zarun/tracking/true_negative_detector/ColorBasedTNDetector.h"
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyGoToSleepDetector.h"

namespace halvern_sdk::zarun {

class HogTimeoutJumpyAndColorBasedGTSDetector : public TimeoutJumpyGoToSleepDetector,
                                                public HogTNDetector,
                                                public ColorBasedTNDetector {
public:
    HogTimeoutJumpyAndColorBasedGTSDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~HogTimeoutJumpyAndColorBasedGTSDetector() override;

    RESULT initImpl(const data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& prioritized,
                       const data_abstraction::ITrackerCandidates& tracked, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* intermediates) override;
    using TrueNegativeDetector::visualize;
    RESULT visualize(const data_abstraction::ZarunFrame& frame, const data_abstraction::ParameterSet& params) override;
};

} // namespace halvern_sdk::zarun
