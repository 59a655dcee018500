#include "video_capture/recorder/Recorder.h"

#include "video_capture/CameraLog.h"
#include "video_capture/recorder/CVRecorder.h"

namespace halvern_sdk::video_capture {

namespace {

// The name of the multi-resolution camera, whose recorder keeps JPEG frames.
const char* const MULTIRES_CAMERA_NAME = "CamOVWrapper";

std::shared_ptr<Recorder>& holder()
{
    static std::shared_ptr<Recorder> instance;
    return instance;
}

} // namespace

bool isMediaFoundationSystem()
{
    return false;
}

std::shared_ptr<Recorder>& Recorder::getInstance(Camera* camera)
{
    std::shared_ptr<Recorder>& instance = holder();
    if (camera == nullptr) {
        VC_REPORT_ERROR("Cannot create recorder: invalid camera.");
        instance.reset();
        return instance;
    }
    if (instance) return instance;
    // Neither the multi-resolution frame recorder nor the media-foundation
    // writer exists in this build: the first leaves the holder empty, the
    // second is never chosen.
    if (camera->name() == MULTIRES_CAMERA_NAME) return instance;
    if (isMediaFoundationSystem()) return instance;
    instance = std::make_shared<CVRecorder>(camera, ".avi");
    return instance;
}

} // namespace halvern_sdk::video_capture

namespace halvern_sdk::video_capture {

void Recorder::releaseInstance()
{
    holder().reset();
}

} // namespace halvern_sdk::video_capture
