#pragma once
// The coarse listening pipeline as the flow-control pipeline configures it:
// the tuned section of the default parameter file completed with the frame
// size, the generated calibration of the test's data folders, and the
// shared modules every managed pipeline gets.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tools/fixtures/zarun/CoarseListeningSectionFixture.h"
#include "zarun/pipeline/wakeuppipeline/ListeningCoarsePipeline.h"

namespace halvern_sdk::test {

inline data_abstraction::PIPELINE_PARAMS coarseListeningParams()
{
    data_abstraction::PIPELINE_PARAMS params = fixtures::coarseListeningPipelineSection();
    params.cameraParams.set("frame_height", 480u);
    params.cameraParams.set("frame_width", 640u);
    params.cameraParams.set("frame_rate", 30);
    params.calibData = PipelineDataFolders::rectification->getCalibData();
    params.calibDataHalf = PipelineDataFolders::rectification->getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    params.sharedModules["color_model"] =
        moduleEntry("color_model", "BACKPROJECT", fixtures::backProjectParameters());
    params.sharedModules["frame_cache"] = moduleEntry("frame_cache", "");
    params.sharedModules["feedback_cand"] = moduleEntry("feedback_cand", "");
    params.sharedModules["interaction_zone_handler"] =
        moduleEntry("interaction_zone_handler", "", handlerParamsFor(*PipelineDataFolders::rectification));
    params.modules["cache"] = moduleEntry("cache", "", ringParams(3, 2));
    return params;
}

// A pipeline that lets the tests reach its internal steps and state.
class CoarseProbe : public zarun::ListeningCoarsePipeline {
public:
    using zarun::ListeningCoarsePipeline::ListeningCoarsePipeline;
    using zarun::ListeningCoarsePipeline::checkHypothesesSwitchToFine;
    using zarun::ListeningCoarsePipeline::checkWakeupFailure;
    using zarun::ListeningCoarsePipeline::raiseLightConditionEvent;
    using zarun::ListeningCoarsePipeline::shiftROIonFinger;
    std::list<zarun::WakeupHypothesis>& hyps() { return m_hypotheses; }
    uint64_t& currentTime() { return m_currentTimeMs; }
    uint64_t& previousTime() { return m_previousTimeMs; }
    int32_t tooClose() const { return m_tooCloseTimeMs; }
    int32_t tooFar() const { return m_tooFarTimeMs; }
};

// init, then reset with the unset zone, as the flow-control pipeline does.
inline ::testing::AssertionResult initAndReset(zarun::ListeningCoarsePipeline& pipeline)
{
    const RESULT init = pipeline.init();
    if (init != RESULT_OK) return ::testing::AssertionFailure() << "init gave " << init;
    const RESULT reset = pipeline.reset(data_abstraction::PhysicalROI());
    if (reset != RESULT_OK) return ::testing::AssertionFailure() << "reset gave " << reset;
    return ::testing::AssertionSuccess();
}

} // namespace halvern_sdk::test
