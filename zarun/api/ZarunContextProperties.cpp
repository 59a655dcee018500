/*
 * Reads and writes the host's properties through a container pointer and a byte size. Both calls
 * refuse to act before the context runs. They then check the container against the property's
 * fixed size and act under m_pipelineMutex wherever the pipeline or the state switching mode is
 * touched, so this happens between frames. The flag properties are atomics and are read and
 * written without that lock. RESERVED_FLAG lives in one file-level atomic, shared by every context
 * in the process.
 */
#include "zarun/api/ZarunContext.h"

#include <atomic>
#include <cstring>

#include "video_capture/VideoCaptureApi.h"
#include "zarun/api/ZarunContextInternal.h"
#include "zarun/pipeline/DetectionPipeline.h"

// The host's properties.

namespace halvern_sdk::zarun::api {

using namespace detail;

using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;

namespace {

// Stored and returned only.
std::atomic<bool> g_reservedFlag{true};

const char* const SET_NOT_INITIALIZED = "Unable to set property: ZARUN is not initialized.";
const char* const SET_INVALID_CONTAINER = "Unable to set property: invalid property container.";
const char* const SET_INVALID_PROPERTY = "Unable to set property: invalid property";
const char* const GET_INVALID_CONTAINER = "Unable to get property: invalid property container.";
const char* const GET_INVALID_PROPERTY = "Unable to get property: invalid property";

// Byte size of each readable property; 0 for ids that are not properties.
size_t getPropertySize(int id)
{
    // A return of 0 doubles as the unknown-id marker in getProperty. The flags take a single byte,
    // not sizeof(bool).
    switch (id) {
    case STATE:
    case FRAME_WIDTH:
    case FRAME_HEIGHT:
    case STATE_SWITCHING_MODE: return sizeof(int32_t);
    case TRACKING_ROI:
    case SECONDARY_ROI: return sizeof(PhysicalROI);
    case PROCESSING_FPS: return sizeof(double);
    case DETECTION_ENABLED:
    case FRAME_BUFFERING:
    case RESERVED_FLAG: return 1;
    default: return 0;
    }
}

} // namespace

// ---------------------------------------------------------------- properties

RESULT ZarunContext::setProperty(const ZARUN_PROPERTY property, void* data, size_t size)
{
    // Checks run in this order: running, then a non-null container, then the size each property
    // needs.
    if (!m_running) {
        ZARUN_REPORT_ERROR(SET_NOT_INITIALIZED);
        return RESULT_FAILURE;
    }
    if (data == nullptr) {
        ZARUN_REPORT_ERROR(SET_INVALID_CONTAINER);
        return RESULT_FAILURE;
    }
    const auto wrongSize = [&](size_t required) {
        if (size == required) return false;
        ZARUN_REPORT_ERROR(SET_INVALID_CONTAINER);
        return true;
    };
    switch (property) {
    case STATE: {
        if (wrongSize(sizeof(int32_t))) return RESULT_FAILURE;
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        // The raw value goes to the pipeline's setState as given, and its result is returned.
        return m_pipeline->setState(static_cast<PIPELINE_STATE>(readInt32(data)));
    }
    case TRACKING_ROI:
        // TRACKING_ROI is set with a Candidate3D but read back as a PhysicalROI, so the two
        // directions need different sizes.
        if (size != sizeof(Candidate3D)) {
            ZARUN_REPORT_ERROR("Unable to Set property: invalid property container.");
            return RESULT_FAILURE;
        }
        // In AUTO, the LISTENING_COMPLETED event switches to tracking itself, so the host may set
        // this only in manual mode.
        if (m_stateSwitchingMode != AUTO) {
            std::lock_guard<std::mutex> lock(m_pipelineMutex);
            return m_pipeline->switchToTracking(*static_cast<Candidate3D*>(data));
        }
        ZARUN_REPORT_WARNING("Property only settable if STATE_SWITCHING_MODE != AUTO ");
        ZARUN_REPORT_ERROR(SET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    case STATE_SWITCHING_MODE: {
        if (wrongSize(sizeof(int32_t))) return RESULT_FAILURE;
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        // Any int32 is stored. Only AUTO is tested anywhere, so every other value acts as manual.
        m_stateSwitchingMode = readInt32(data);
        return RESULT_OK;
    }
    case DETECTION_ENABLED:
    case FRAME_BUFFERING:
    case RESERVED_FLAG: {
        if (wrongSize(1)) return RESULT_FAILURE;
        // Any non-zero byte counts as true; for example, 2 is stored as true and read back as 1.
        const bool value = *static_cast<const unsigned char*>(data) != 0;
        if (property == DETECTION_ENABLED)
            m_detectionEnabled = value;
        else if (property == FRAME_BUFFERING)
            m_frameBuffering = value;
        else
            g_reservedFlag = value;
        return RESULT_OK;
    }
    default:
        ZARUN_REPORT_ERROR(SET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    }
}

RESULT ZarunContext::getProperty(const ZARUN_PROPERTY property, void* data, size_t size)
{
    if (!m_running) {
        ZARUN_REPORT_ERROR(GET_NOT_INITIALIZED);
        return RESULT_FAILURE;
    }
    // The size is looked up first, so an unknown id is reported as an invalid property before the
    // container is checked.
    const size_t required = getPropertySize(property);
    if (required == 0) {
        ZARUN_REPORT_ERROR(GET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    }
    if (data == nullptr || size != required) {
        ZARUN_REPORT_ERROR(GET_INVALID_CONTAINER);
        return RESULT_FAILURE;
    }
    switch (property) {
    case STATE: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        const int32_t state = m_state.load();
        // The host never sees COLOR_CALIBRATED; it is reported as LISTENING_FINE.
        writeInt32(data, state == COLOR_CALIBRATED ? LISTENING_FINE : state);
        return RESULT_OK;
    }
    case FRAME_WIDTH:
        // The width comes from the stored capture settings, which CAMERA_SETTINGS_CHANGED updates
        // even when the camera rejects them.
        writeInt32(data, static_cast<int32_t>(video_capture::api::GetCaptureSettings().frameWidth));
        return RESULT_OK;
    case FRAME_HEIGHT:
        writeInt32(data,
                   static_cast<int32_t>(video_capture::api::GetCaptureSettings().frameHeight));
        return RESULT_OK;
    case TRACKING_ROI: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        // The pipeline writes straight into the host's container, and its result is returned as
        // is.
        return m_pipeline->getTrackedRoi(*static_cast<PhysicalROI*>(data));
    }
    case SECONDARY_ROI: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        return m_pipeline->getSecondaryRoi(*static_cast<PhysicalROI*>(data));
    }
    case PROCESSING_FPS: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        // memcpy is used, so the container may be unaligned.
        std::memcpy(data, &m_processingFps, sizeof(double));
        return RESULT_OK;
    }
    case STATE_SWITCHING_MODE: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        writeInt32(data, m_stateSwitchingMode.load());
        return RESULT_OK;
    }
    case DETECTION_ENABLED:
    case FRAME_BUFFERING:
    case RESERVED_FLAG: {
        // Each flag is written back as 0 or 1.
        const bool value = property == DETECTION_ENABLED   ? m_detectionEnabled.load()
                           : property == FRAME_BUFFERING ? m_frameBuffering.load()
                                                         : g_reservedFlag.load();
        *static_cast<unsigned char*>(data) = value ? 1 : 0;
        return RESULT_OK;
    }
    default:
        ZARUN_REPORT_ERROR(GET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    }
}

} // namespace halvern_sdk::zarun::api
