/*
 * Runs the go-to-sleep detector, the HOG check and the colour check as one detector. initImpl,
 * resetImpl and processImpl each forward to the three parts in that fixed order, and ZARUN_CHECK
 * ends the call at the first failing part. visualize draws only the go-to-sleep part.
 */
#include "zarun/tracking/true_negative_detector/HogTimeoutJumpyColorBasedTNDetector.h"

namespace halvern_sdk::zarun {

HogTimeoutJumpyAndColorBasedGTSDetector::HogTimeoutJumpyAndColorBasedGTSDetector(PIPELINE_STATE state,
                                                                                 const ZarunCache& cache)
    : TrueNegativeDetector("HogTimeoutJumpyAndColorBasedGTSDetector", state, cache),
      TimeoutJumpyGoToSleepDetector(state, cache),
      HogTNDetector(state, cache),
      ColorBasedTNDetector(state, cache)
{
}

HogTimeoutJumpyAndColorBasedGTSDetector::~HogTimeoutJumpyAndColorBasedGTSDetector() = default;

RESULT HogTimeoutJumpyAndColorBasedGTSDetector::initImpl(const data_abstraction::ParameterSet& params)
{
    ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::initImpl(params));
    ZARUN_CHECK(HogTNDetector::initImpl(params));
    ZARUN_CHECK(ColorBasedTNDetector::initImpl(params));
    return RESULT_OK;
}

RESULT HogTimeoutJumpyAndColorBasedGTSDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::resetImpl(roi));
    ZARUN_CHECK(HogTNDetector::resetImpl(roi));
    ZARUN_CHECK(ColorBasedTNDetector::resetImpl(roi));
    return RESULT_OK;
}

RESULT HogTimeoutJumpyAndColorBasedGTSDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                                            const data_abstraction::ITrackerCandidates& prioritized,
                                                            const data_abstraction::ITrackerCandidates& tracked,
                                                            data_abstraction::ITrackerCandidates** out,
                                                            data_abstraction::PhysicalROI* roi,
                                                            data_abstraction::ParameterSet* intermediates)
{
    // Every part gets the same arguments. If an earlier part fails, the later parts do not vote or
    // prune on this frame.
    ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));
    ZARUN_CHECK(HogTNDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));
    ZARUN_CHECK(ColorBasedTNDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));
    return RESULT_OK;
}

RESULT HogTimeoutJumpyAndColorBasedGTSDetector::visualize(const data_abstraction::ZarunFrame& frame,
                                                          const data_abstraction::ParameterSet& params)
{
    // Only the go-to-sleep part draws; the HOG and colour votes are not shown.
    return TimeoutJumpyGoToSleepDetector::visualize(frame, params);
}

} // namespace halvern_sdk::zarun
