/*
 * Runs one camera controller per frame after a start-up wait, rebuilds it once every reset period,
 * and then checks the light conditions. init reads the timing keys and gathers each controller
 * set-up and the checker's set-up from the numbered sub-modules. It then resets, which builds a
 * controller, and creates the checker. process and resetImpl share two timestamps, where 0 means
 * unset, so clearing them restarts both the wait and the rebuild period. resetCamController
 * advances m_controllerIndex before it builds, so each rebuild moves on to the next set-up and
 * wraps round at the end.
 */
#include "zarun/scales/camera_controller/CamControllerRunner.h"

#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;

namespace {

const char* const kControllerKey = "cam_controller";
const char* const kLightCheckerKey = "light_cond_checker";

std::string notDefined(const std::string& key) { return "The parameter " + key + " is not defined."; }

} // namespace

CamControllerRunner::CamControllerRunner(PIPELINE_MODE mode, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule("CamControllerRunner", state, cache), m_pipelineMode(mode)
{
}

CamControllerRunner::~CamControllerRunner() = default;

RESULT CamControllerRunner::init(ParameterSet& params)
{
    data_abstraction::ParameterReader read(params);
    // Both timing keys are required; if either read fails, init returns before any set-up is
    // gathered.
    read("wait_time_before_starting_ms", m_waitTimeBeforeStartingMs, notDefined("wait_time_before_starting_ms"))(
        "reset_exposure_every_ms", m_resetExposureEveryMs, notDefined("reset_exposure_every_ms"));
    if (!read.ok()) return read.result();

    m_camControllerParams.clear();
    // Sub-modules are numbered from 1 and read until the first undefined number, so a gap ends the
    // list; entries named neither cam_controller nor light_cond_checker are skipped.
    for (int n = 1; params.isDefined(utils::submoduleKey(n)); ++n) {
        const std::string key = utils::submoduleKey(n);
        PIPELINE_MODULE_PARAMS entry;
        read(key, entry);
        if (!read.ok()) return read.result();
        if (entry.name == kControllerKey)
            m_camControllerParams.push_back(entry);
        else if (entry.name == kLightCheckerKey)
            m_lightCheckerParams = entry;
    }
    if (m_camControllerParams.empty()) {
        ZARUN_REPORT_ERROR("Need at least 1 cam_controller as sub-module");
        return RESULT_BAD_PARAMETER;
    }
    // Each set-up after the first is merged with the first one's keys.
    for (size_t i = 1; i < m_camControllerParams.size(); ++i)
        ZARUN_CHECK(m_camControllerParams[i].params.merge(m_camControllerParams[0].params));

    // With m_controllerIndex still 0, the first controller built uses set-up 1 % size: set-up 0
    // when there is one entry, set-up 1 when there are two or three.
    ZARUN_CHECK(reset(data_abstraction::PhysicalROI{}));

    // The checker's keys are merged first with the first controller set-up's keys and then with
    // this module's own keys.
    ZARUN_CHECK(m_lightCheckerParams.params.merge(m_camControllerParams[0].params));
    ZARUN_CHECK(m_lightCheckerParams.params.merge(params));
    m_lightChecker.reset(LightConditionsChecker::create(m_lightCheckerParams.type, m_state,
                                                        data_abstraction::VC_MASTER, *m_cache));
    if (!m_lightChecker) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(m_lightChecker->init(m_lightCheckerParams.params));
    return RESULT_OK;
}

RESULT CamControllerRunner::resetCamController()
{
    if (m_camControllerParams.empty()) {
        ZARUN_REPORT_ERROR("Need at least 1 cam_controller as sub-module");
        return RESULT_BAD_PARAMETER;
    }
    // The index advances before use, so with three set-ups a fresh module builds 1, 2, 0, 1, ...
    m_controllerIndex = (m_controllerIndex + 1) % m_camControllerParams.size();
    PIPELINE_MODULE_PARAMS& setup = m_camControllerParams[m_controllerIndex];
    // Outside online mode the set-up's type is ignored and a NONE controller, which never touches
    // the camera, is built.
    const std::string kind = m_pipelineMode == PIPELINE_MODE_ONLINE ? setup.type : std::string("NONE");
    m_camController.reset(video_capture::CreateCamController(kind));
    // A kind the factory does not make leaves no controller to drive.
    if (!m_camController) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    // A negative trainInit result is reported as RESULT_CAMERA_FAILURE, and the new controller
    // stays in m_camController.
    const int trained = m_camController->trainInit(setup.params);
    if (trained < 0) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(trained, __FILE__, __LINE__));
        return RESULT_CAMERA_FAILURE;
    }
    return RESULT_OK;
}

RESULT CamControllerRunner::resetImpl(const data_abstraction::PhysicalROI&)
{
    ZARUN_CHECK(resetCamController());
    // Zeroed timestamps mark both as unset, so the next processed frame restarts the start-up
    // wait.
    m_startTimeMs = 0;
    m_lastResetTimeMs = 0;
    return RESULT_OK;
}

RESULT CamControllerRunner::process(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask,
                                    LIGHT_CONDITION_ID& light, bool& changed)
{
    if (!m_camController || !m_lightChecker) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    // Example: a start of 10000 with a wait of 2000 skips every frame stamped up to 12000
    // inclusive, and the controller first runs on a later stamp.
    const uint64_t t = frame.timeStamp[0];
    if (m_startTimeMs == 0) m_startTimeMs = t;
    if (t - m_startTimeMs <= static_cast<uint64_t>(m_waitTimeBeforeStartingMs)) return RESULT_OK;

    cv::Mat image;
    frame.getImage(image, data_abstraction::VC_MASTER);
    const int controlled = m_camController->process(image, mask);
    if (controlled < 0) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(controlled, __FILE__, __LINE__));
        return RESULT_CAMERA_FAILURE;
    }

    // The rebuild period starts at the first controlled frame, not the first frame seen. A rebuild
    // follows this frame's step, so the new controller first runs on the next frame.
    if (m_lastResetTimeMs == 0) m_lastResetTimeMs = t;
    if (t - m_lastResetTimeMs > static_cast<uint64_t>(m_resetExposureEveryMs)) {
        ZARUN_CHECK(resetCamController());
        m_lastResetTimeMs = t;
    }

    // While the controller waits for the camera to settle, the light check is skipped and light
    // and changed keep the caller's values.
    if (m_camController->m_settling == 0) {
        // The checker reports its own failures; they do not stop the wake-up.
        m_lightChecker->process(frame, mask, static_cast<float>(m_camController->m_exposure),
                                m_camController->m_gain, light, changed);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
