/*
 * Keeps the camera layer's process-wide state in one lazily built static and routes the engine's
 * calls through it. GetCamera fills the camera holder once from the factory, and the frame,
 * property and recording calls reach that camera through it, most of them only once it is
 * initialised. Frames land in one shared pair that each fetch overwrites, and settings sit under
 * their own mutex. The recorder sits in a shared pointer, so a reader keeps it alive while another
 * thread replaces it. ReleaseCapture tears down in order: recording first, then the camera, then
 * the frame pair.
 */
#include "video_capture/VideoCaptureApi.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "video_capture/CamOV9726.h"
#include "video_capture/CameraLog.h"
#include "video_capture/recorder/MultiresRecorder.h"
#include "video_capture/recorder/Recorder.h"

namespace halvern_sdk::video_capture::api {

namespace {

// The layer's only state, reached through state(). Each mutex guards just the field beside it, so
// cameraMutex covers the holder but not calls on the camera it holds.
struct LayerState {
    std::unique_ptr<Camera> camera;
    std::mutex cameraMutex;
    std::mutex settingsMutex;
    CAPTURE_SETTING settings{};
    // Reused by every frame fetch and handed out by copy; no mutex guards it.
    CameraFrame framePair;
    // One flag for both automatic exposure and automatic gain. SetProperty writes it before it
    // knows whether a camera exists.
    std::atomic<bool> autoExposure{false};
    // Recording start and stop come from one engine thread at a time; the
    // mutex keeps a read of the holder from meeting its replacement.
    std::shared_ptr<Recorder> recorder;
    std::mutex recorderMutex;
};

// A function-local static, built on first use with thread-safe initialisation, so no setup call is
// needed.
LayerState& state()
{
    static LayerState layer;
    return layer;
}

const char* const INVALID_PROPERTY = "Unable to get property: invalid property";
const char* const INVALID_CONTAINER = "Unable to get property: invalid property container.";
const char* const INVALID_SET_CONTAINER = "Unable to set property: invalid property container.";

// Byte length of each property's payload; 0 for ids without one.
uint64_t payloadLength(int id)
{
    // Lengths must match exactly; white balance, for example, needs 12 bytes (three floats). The
    // reserved ids return 0, so any payload for them fails the size check.
    switch (id) {
    case CAPTURE_SETTINGS: return sizeof(CAPTURE_SETTING);
    case CAPTURE_GAIN: return sizeof(float);
    case CAPTURE_EXPOSURE: return sizeof(uint32_t);
    case CAPTURE_AUTO_EXPOSURE:
    case CAPTURE_AUTO_GAIN: return sizeof(bool);
    case CAPTURE_WHITE_BALANCE: return 3 * sizeof(float);
    case CAPTURE_LOGGER: return sizeof(CameraLogHandler);
    default: return 0;
    }
}

// An empty kind means this lookup never creates a camera. The pointer is returned after the
// holder's lock is released.
Camera* initialisedCamera()
{
    Camera* camera = GetCamera("").get();
    return camera && camera->isInitialised() ? camera : nullptr;
}

} // namespace

std::unique_ptr<Camera>& GetCamera(const std::string& kind)
{
    LayerState& layer = state();
    std::lock_guard<std::mutex> lock(layer.cameraMutex);
    // The lock covers only the check and fill of the holder; the returned reference is used
    // without it.
    if (!layer.camera && !kind.empty()) layer.camera = createCamera(kind);
    return layer.camera;
}

bool HasInitialisedCamera() { return initialisedCamera() != nullptr; }

VC_RESULT ReleaseCapture()
{
    LayerState& layer = state();
    // Recording is stopped before the recorder instance is released. The holder is then emptied,
    // so the next StartRecording makes a fresh recorder.
    if (std::shared_ptr<Recorder> recorder = GetRecorder()) {
        if (recorder->isRecording()) recorder->stop();
        // The recorder refers to the camera released below.
        Recorder::releaseInstance();
        SetRecorder(nullptr);
    }
    std::unique_ptr<Camera> camera;
    {
        std::lock_guard<std::mutex> lock(layer.cameraMutex);
        // The camera is moved out under the lock and destroyed after it, so concurrent GetCamera
        // calls see an empty holder at once and are not blocked for the whole teardown.
        camera = std::move(layer.camera);
    }
    camera.reset();  // stops the graph and the camera's threads
    // Cleared last, once the camera that filled it has been destroyed.
    layer.framePair = CameraFrame{};
    return VC_OK;
}

VC_RESULT GetFrames(CameraFrame& out)
{
    Camera* camera = GetCamera("").get();
    if (!camera) return VC_NO_CAMERA;
    CameraFrame& pair = state().framePair;
    // The shared pair is both the destination and the second argument. out is copied only on a
    // non-negative result, so on failure the caller's frame stays as it was.
    const VC_RESULT result = camera->getFrames(pair, &pair);
    if (result < 0) return result;
    out = pair;
    return result;
}

VC_RESULT GetMultiresFrames(CameraFrame& out)
{
    Camera* camera = GetCamera("").get();
    if (!camera) return VC_NO_CAMERA;
    // Only the OV9726 camera type delivers the encoded pair; any other camera gets
    // VC_NOT_SUPPORTED (-2).
    auto* ov = dynamic_cast<CamOV9726*>(camera);
    if (!ov) return VC_NOT_SUPPORTED;
    CameraFrame& pair = state().framePair;
    const VC_RESULT result = ov->getRawFrames(pair, &pair);
    if (result < 0) return result;
    out = pair;
    return result;
}

VC_RESULT SetProperty(CAPTURE_PROPERTY property, const void* payload, uint64_t length)
{
    const int id = property;
    // Accepted ids run 0 to 8 without 1. Id 7 is in range yet unsupported: id 9 gives -7 with a
    // report, while id 7 gives -2 without one.
    if (id < 0 || id > 8 || id == CAPTURE_RESERVED) {
        VC_REPORT_ERROR(INVALID_PROPERTY);
        return VC_UNKNOWN_PROPERTY;
    }
    if (id == CAPTURE_RESERVED_7) return VC_NOT_SUPPORTED;
    // A wrong length or null payload fails before any state is touched. The logger id reports its
    // own message and returns -1; every other id returns -6.
    if (length != payloadLength(id) || !payload) {
        if (id == CAPTURE_LOGGER) {
            VC_REPORT_ERROR(INVALID_SET_CONTAINER);
            return VC_FAILURE;
        }
        VC_REPORT_ERROR(INVALID_CONTAINER);
        return VC_WRONG_SIZE;
    }

    LayerState& layer = state();
    switch (id) {
    case CAPTURE_SETTINGS: {
        CAPTURE_SETTING settings;
        std::memcpy(&settings, payload, sizeof(settings));
        // Settings are stored even with no camera, and VC_OK is returned then. An initialised
        // camera also gets them applied, and its result is returned.
        SetCaptureSettings(settings);
        Camera* camera = initialisedCamera();
        return camera ? camera->applySettings(settings) : VC_OK;
    }
    case CAPTURE_GAIN: {
        float gain;
        std::memcpy(&gain, payload, sizeof(gain));
        Camera* camera = initialisedCamera();
        return camera ? camera->SetGain(gain) : VC_NOT_INITIALISED;
    }
    case CAPTURE_EXPOSURE: {
        uint32_t exposure;
        std::memcpy(&exposure, payload, sizeof(exposure));
        Camera* camera = initialisedCamera();
        return camera ? camera->SetExposure(exposure) : VC_NOT_INITIALISED;
    }
    case CAPTURE_AUTO_EXPOSURE:
    case CAPTURE_AUTO_GAIN: {
        unsigned char byte;
        // Only the first byte is read, so any nonzero byte means automatic. Both ids switch
        // exposure and gain together.
        std::memcpy(&byte, payload, 1);
        const bool automatic = byte != 0;
        layer.autoExposure.store(automatic);
        Camera* camera = initialisedCamera();
        if (!camera) return VC_NOT_INITIALISED;
        return automatic ? camera->SetAutoExposureGain() : camera->SetManualExposureGain();
    }
    case CAPTURE_WHITE_BALANCE: {
        float gains[3];
        std::memcpy(gains, payload, sizeof(gains));
        Camera* camera = initialisedCamera();
        return camera ? camera->SetWhiteBal(gains[0], gains[1], gains[2]) : VC_NOT_INITIALISED;
    }
    case CAPTURE_LOGGER:
        // The payload is read as a CameraLogHandler object of exactly that size.
        SetLogger(*static_cast<const CameraLogHandler*>(payload));
        return VC_OK;
    default:
        return VC_UNKNOWN_PROPERTY;
    }
}

VC_RESULT GetProperty(CAPTURE_PROPERTY property, void* destination, uint64_t length)
{
    const int id = property;
    // Only ids 0 to 6 can be read; the logger and id 7 count as unknown here.
    if (id < 0 || id > 6 || id == CAPTURE_RESERVED) {
        VC_REPORT_ERROR(INVALID_PROPERTY);
        return VC_UNKNOWN_PROPERTY;
    }
    // The layer keeps no readable value for these.
    if (id == CAPTURE_AUTO_EXPOSURE || id == CAPTURE_AUTO_GAIN || id == CAPTURE_WHITE_BALANCE ||
        length != payloadLength(id) || !destination) {
        VC_REPORT_ERROR(INVALID_CONTAINER);
        return VC_WRONG_SIZE;
    }
    switch (id) {
    // Returns the stored settings, not the camera's own, and needs no camera.
    case CAPTURE_SETTINGS: {
        const CAPTURE_SETTING settings = GetCaptureSettings();
        std::memcpy(destination, &settings, sizeof(settings));
        return VC_OK;
    }
    case CAPTURE_GAIN: {
        Camera* camera = initialisedCamera();
        if (!camera) return VC_NOT_INITIALISED;
        float gain = 0.0f;
        // Only the master sensor's value is requested (the second pointer is null). destination is
        // written only when the read succeeds.
        const VC_RESULT result = camera->GetGain(&gain, nullptr);
        if (result == VC_OK) std::memcpy(destination, &gain, sizeof(gain));
        return result;
    }
    case CAPTURE_EXPOSURE: {
        Camera* camera = initialisedCamera();
        if (!camera) return VC_NOT_INITIALISED;
        uint32_t exposure = 0;
        const VC_RESULT result = camera->GetExposure(&exposure, nullptr);
        if (result == VC_OK) std::memcpy(destination, &exposure, sizeof(exposure));
        return result;
    }
    default:
        return VC_UNKNOWN_PROPERTY;
    }
}

void SetLogger(const CameraLogHandler& handler) { setCameraLogHandler(handler); }

CAPTURE_SETTING GetCaptureSettings()
{
    LayerState& layer = state();
    std::lock_guard<std::mutex> lock(layer.settingsMutex);
    return layer.settings;
}

void SetCaptureSettings(const CAPTURE_SETTING& settings)
{
    LayerState& layer = state();
    std::lock_guard<std::mutex> lock(layer.settingsMutex);
    layer.settings = settings;
}

void SetRecorder(std::shared_ptr<Recorder> recorder)
{
    LayerState& layer = state();
    std::lock_guard<std::mutex> lock(layer.recorderMutex);
    layer.recorder = std::move(recorder);
}

std::shared_ptr<Recorder> GetRecorder()
{
    LayerState& layer = state();
    std::lock_guard<std::mutex> lock(layer.recorderMutex);
    return layer.recorder;
}

namespace debug {

VC_RESULT StartRecording(const std::string& folder)
{
    Camera* camera = initialisedCamera();
    if (!camera) return VC_NOT_INITIALISED;
    std::shared_ptr<Recorder> recorder = GetRecorder();
    if (!recorder) {
        // The recorder is stored before the null check, so a failed getInstance leaves the holder
        // empty and the next call tries again.
        recorder = Recorder::getInstance(camera);
        SetRecorder(recorder);
        if (!recorder) {
            VC_REPORT_ERROR("StartRecording failed: no recorder for this camera");
            return VC_FAILURE;
        }
        // The frame recorder accepts the capture size in effect now.
        if (auto* frames = dynamic_cast<MultiresRecorder*>(recorder.get())) {
            const CAPTURE_SETTING current = camera->settings();
            frames->setAcceptedSettings(current, current);
        }
    } else if (recorder->isRecording()) {
        VC_REPORT_ERROR("StartRecording failed: recording is already running");
        return VC_FAILURE;
    }
    // A recorder that exists but is stopped is started again with the same folder naming.
    return recorder->start(folder + "master", folder + "slave", 0, 0);
}

VC_RESULT StopRecording()
{
    // The copy keeps the recorder alive for this call even if ReleaseCapture empties the holder
    // meanwhile.
    std::shared_ptr<Recorder> recorder = GetRecorder();
    if (recorder && recorder->isRecording()) return recorder->stop();
    VC_REPORT_ERROR("StopRecording failed: recording is not running");
    return VC_FAILURE;
}

bool IsRecording()
{
    std::shared_ptr<Recorder> recorder = GetRecorder();
    return recorder && recorder->isRecording();
}

} // namespace debug

} // namespace halvern_sdk::video_capture::api
