#pragma once
// A freely paced camera holds its source for the host at most its hold limit
// (two seconds) and then runs free, taking the host for one that stopped
// asking. Under a sanitizer one step of the engine can take longer than that,
// and running free would cost a check the scene's frames a plain build sees:
// the checks that hold the engine to every frame of a scene give the camera a
// longer hold there, through the camera's own setting.

#include <chrono>
#include <memory>

#include "tests/support/Sanitizer.h"
#include "video_capture/MJPEGCamera.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/api/ContextSeams.h"

namespace halvern_sdk::test {

inline constexpr std::chrono::milliseconds kSanitizedHoldLimit{30000};

// Under a sanitizer, lengthens the hold of `camera` when it is a paced one;
// otherwise leaves it as it is.
inline void holdForASlowHost(video_capture::Camera* camera)
{
    if (!kUnderSanitizer) return;
    if (auto* paced = dynamic_cast<video_capture::MJPEGCamera*>(camera)) {
        paced->sourcePacing().setHoldLimit(kSanitizedHoldLimit);
    }
}

// The video-capture layer's camera as the engine's frame source, its hold
// lengthened as above once it has started.
class SlowHostFrameSource final : public zarun::api::FrameSource {
public:
    RESULT start() override
    {
        const RESULT started = m_camera->start();
        holdForASlowHost(video_capture::api::GetCamera("").get());
        return started;
    }
    video_capture::VC_RESULT encodedPair(video_capture::CameraFrame& out) override
    {
        return m_camera->encodedPair(out);
    }
    video_capture::VC_RESULT decodedPair(video_capture::CameraFrame& out) override
    {
        return m_camera->decodedPair(out);
    }
    void release() override { m_camera->release(); }

private:
    std::unique_ptr<zarun::api::FrameSource> m_camera = zarun::api::makeVideoCaptureFrameSource();
};

} // namespace halvern_sdk::test
