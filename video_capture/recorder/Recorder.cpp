/*
 * Chooses and holds the process's single recorder in a function-local static holder. getInstance
 * fills the holder on the first request with a non-null camera and then returns that same holder
 * to every later caller. The choice goes by the camera's name first, then by the media-foundation
 * predicate when one is set, else by isMediaFoundationSystem. releaseInstance empties the same
 * holder that getInstance fills.
 */
#include "video_capture/recorder/Recorder.h"

#include "video_capture/CameraLog.h"
#include "video_capture/recorder/CVRecorder.h"
#include "video_capture/recorder/MFRecorder.h"
#include "video_capture/recorder/MultiresRecorder.h"

namespace halvern_sdk::video_capture {

namespace {

// The name of the multi-resolution camera, whose recorder keeps JPEG frames.
const char* const MULTIRES_CAMERA_NAME = "CamOVWrapper";

std::shared_ptr<Recorder>& holder()
{
    static std::shared_ptr<Recorder> instance;
    return instance;
}

std::function<bool()>& mediaFoundationPredicate()
{
    static std::function<bool()> predicate;
    return predicate;
}

} // namespace

bool isMediaFoundationSystem()
{
    return false;
}

void setMediaFoundationPredicate(std::function<bool()> predicate)
{
    mediaFoundationPredicate() = std::move(predicate);
}

namespace {

bool mediaFoundationChosen()
{
    const std::function<bool()>& predicate = mediaFoundationPredicate();
    // An empty predicate falls back to isMediaFoundationSystem, which returns false, so without a
    // predicate every camera other than the multi-resolution one gets the OpenCV recorder.
    return predicate ? predicate() : isMediaFoundationSystem();
}

} // namespace

std::shared_ptr<Recorder>& Recorder::getInstance(Camera* camera)
{
    std::shared_ptr<Recorder>& instance = holder();
    if (camera == nullptr) {
        VC_REPORT_ERROR("Cannot create recorder: invalid camera.");
        instance.reset();
        return instance;
    }
    // Any later non-null camera gets the existing recorder, even one made for a different camera.
    if (instance) return instance;
    if (camera->name() == MULTIRES_CAMERA_NAME) {
        // It writes JPEG files; the extension is not used.
        instance = std::make_shared<MultiresRecorder>(camera, ".wmv");
    } else if (mediaFoundationChosen()) {
        instance = std::make_shared<MFRecorder>(camera, ".wmv");
    } else {
        instance = std::make_shared<CVRecorder>(camera, ".avi");
    }
    return instance;
}

} // namespace halvern_sdk::video_capture

namespace halvern_sdk::video_capture {

void Recorder::releaseInstance()
{
    holder().reset();
}

} // namespace halvern_sdk::video_capture
