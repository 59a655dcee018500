/*
 * Supplies the default camera source and keeps the process-wide seams. The source passes each call
 * straight to the video-capture API. The seams live in one function-local static that
 * setContextSeams overwrites and contextSeams reads, with no locking.
 */
#include "zarun/api/ContextSeams.h"

#include <utility>

#include "video_capture/VideoCaptureApi.h"
#include "zarun/scales/utils/CameraStartup.h"

namespace halvern_sdk::zarun::api {

namespace {

class VideoCaptureFrameSource : public FrameSource {
public:
    RESULT start() override { return utils::InitializeCamera(""); }

    video_capture::VC_RESULT encodedPair(video_capture::CameraFrame& out) override
    {
        return video_capture::api::GetMultiresFrames(out);
    }

    video_capture::VC_RESULT decodedPair(video_capture::CameraFrame& out) override
    {
        return video_capture::api::GetFrames(out);
    }

    void release() override { video_capture::api::ReleaseCapture(); }
};

ContextSeams& seams()
{
    static ContextSeams current;
    return current;
}

} // namespace

std::unique_ptr<FrameSource> makeVideoCaptureFrameSource()
{
    return std::make_unique<VideoCaptureFrameSource>();
}

void setContextSeams(ContextSeams replacement) { seams() = std::move(replacement); }

const ContextSeams& contextSeams() { return seams(); }

} // namespace halvern_sdk::zarun::api
