#pragma once
// The coarse listening pipeline's module (key "cam_controller_runner") that
// drives a camera controller on every processed frame, rebuilds it
// periodically (cycling through the configured controller set-ups) and runs
// the light-conditions check on the master camera with the controller's
// current exposure and gain.
//
// Configuration: "wait_time_before_starting_ms" and
// "reset_exposure_every_ms" (INT), and sub-modules "additional_module_1",
// "_2", ...: every "cam_controller" entry is a controller set-up (type
// string = controller kind, its keys go to trainInit); the
// "light_cond_checker" entry names the checker (the last one wins).
//
// Threads: runs on the coarse pipeline's thread; no locks of its own. The
// controller and the checker reach the camera through the video-capture
// layer.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/PipelineParams.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/scales/camera_controller/CamController.h"
#include "zarun/scales/light_conditions_checker/LightConditionsChecker.h"

namespace halvern_sdk::zarun {

class CamControllerRunner : public BaseModule {
public:
    CamControllerRunner(PIPELINE_MODE mode, PIPELINE_STATE state, const ZarunCache& cache);
    ~CamControllerRunner() override;

    // Reads the keys, collects the set-ups, builds the first controller (set-up
    // 2 of 2, see resetCamController) and the light checker.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter&) const override { return RESULT_OK; }

    // One frame. `mask` is the master image's valid-pixel mask, of the
    // image's size and channel count (255 = use; the fixed trainer refuses a
    // one-channel mask). `light` and
    // `changed` are written only when the light checker runs on this frame
    // (callers set them to -1 and false first). -11 when the controller fails.
    RESULT process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask, LIGHT_CONDITION_ID& light,
                   bool& changed);

    // Builds and trains the next set-up's controller ("NONE" unless the
    // pipeline mode is 1).
    RESULT resetCamController();

    int32_t m_waitTimeBeforeStartingMs = 0;
    int32_t m_resetExposureEveryMs = 0;
    int32_t m_pipelineMode = 0;
    uint64_t m_startTimeMs = 0;      // 0: not set
    uint64_t m_lastResetTimeMs = 0;  // 0: not set
    uint64_t m_controllerIndex = 0;
    std::shared_ptr<video_capture::ICamController> m_camController;
    std::vector<data_abstraction::PIPELINE_MODULE_PARAMS> m_camControllerParams;
    std::shared_ptr<LightConditionsChecker> m_lightChecker;
    data_abstraction::PIPELINE_MODULE_PARAMS m_lightCheckerParams;
};

} // namespace halvern_sdk::zarun
