/*
 * Joins the go-to-sleep detector and the HOG verification on one shared TrueNegativeDetector.
 * Init, reset and process each run the go-to-sleep chain first and the HOG part second, and both
 * get the same arguments. The HOG part therefore sees the output list that the go-to-sleep chain
 * has already filled. Only the go-to-sleep chain draws a debug view.
 */
#include "zarun/tracking/true_negative_detector/HogTimeoutJumpyGestureDetector.h"

namespace halvern_sdk::zarun {

HogTimeoutJumpyGestureDetector::HogTimeoutJumpyGestureDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : TrueNegativeDetector("HogTimeoutJumpyGestureDetector", state, cache),
      TimeoutJumpyGoToSleepDetector(state, cache),
      HogTNDetector(state, cache)
{
}

HogTimeoutJumpyGestureDetector::~HogTimeoutJumpyGestureDetector() = default;

RESULT HogTimeoutJumpyGestureDetector::initImpl(const data_abstraction::ParameterSet& params)
{
    ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::initImpl(params));
    ZARUN_CHECK(HogTNDetector::initImpl(params));
    return RESULT_OK;
}

RESULT HogTimeoutJumpyGestureDetector::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::resetImpl(roi));
    ZARUN_CHECK(HogTNDetector::resetImpl(roi));
    return RESULT_OK;
}

RESULT HogTimeoutJumpyGestureDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                                   const data_abstraction::ITrackerCandidates& prioritized,
                                                   const data_abstraction::ITrackerCandidates& tracked,
                                                   data_abstraction::ITrackerCandidates** out,
                                                   data_abstraction::PhysicalROI* roi,
                                                   data_abstraction::ParameterSet* intermediates)
{
    ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));
    // Runs on the same out slot, after the go-to-sleep chain has copied the tracked list into it.
    ZARUN_CHECK(HogTNDetector::processImpl(frame, prioritized, tracked, out, roi, intermediates));
    return RESULT_OK;
}

RESULT HogTimeoutJumpyGestureDetector::visualize(const data_abstraction::ZarunFrame& frame,
                                                 const data_abstraction::ParameterSet& params)
{
    return TimeoutJumpyGoToSleepDetector::visualize(frame, params);
}

} // namespace halvern_sdk::zarun
