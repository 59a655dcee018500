#pragma once
// Where the engine context takes its camera pairs, its top pipeline and its
// clock. The engine uses the video-capture layer, the pipeline factory and a
// monotonic clock; tests replace them before the context is created.

#include <chrono>
#include <functional>
#include <memory>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "video_capture/VideoCaptureTypes.h"

namespace halvern_sdk::zarun {
class DetectionPipeline;
}

namespace halvern_sdk::zarun::api {

// The camera side of the context: bring the camera up, hand out the newest
// pair (still encoded while detection runs, decoded otherwise), release it.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Creates or reconfigures the camera from the parameter file and stores
    // the capture settings the context then reads. 0 or the failure's RESULT.
    virtual RESULT start() = 0;
    // Both return within a bounded wait, with the results of the camera
    // layer's GetMultiresFrames and GetFrames: VC_NO_PAIR_IN_TIME when no
    // new pair came in time (the detection thread asks again, up to its
    // silence limit), -1 for a pair whose decoding failed or
    // VC_NOT_DECODABLE for a damaged sample (the same; the next pair may
    // be fine), any other negative value ends the detection thread (a
    // closing camera gives VC_NOT_INITIALISED).
    virtual video_capture::VC_RESULT encodedPair(video_capture::CameraFrame& out) = 0;
    virtual video_capture::VC_RESULT decodedPair(video_capture::CameraFrame& out) = 0;
    // Stops recorder and camera; called once after the detection thread ended.
    virtual void release() = 0;
};

// The video-capture layer's camera.
std::unique_ptr<FrameSource> makeVideoCaptureFrameSource();

// How long the detection thread goes on without a usable pair (none in
// time, or none that decodes) before it ends with a report, so that the
// host's PollFingers fails instead of waiting for a camera that stopped.
inline constexpr std::chrono::milliseconds DEFAULT_CAMERA_SILENCE_LIMIT{5000};

struct ContextSeams {
    // Empty: the video-capture layer.
    std::function<std::unique_ptr<FrameSource>()> frameSource;
    // Empty: DetectionPipeline::create. The context owns what it returns.
    std::function<DetectionPipeline*()> topPipeline;
    // Milliseconds of any steady clock. Empty: std::chrono::steady_clock.
    std::function<double()> clockMs;
    // Wall time without a usable pair before detection ends; zero or
    // negative: DEFAULT_CAMERA_SILENCE_LIMIT. Measured on the steady clock,
    // not on clockMs.
    std::chrono::milliseconds cameraSilenceLimit{0};
};

// Takes effect at the next creation of the context. Not synchronised: set
// while no context exists.
void setContextSeams(ContextSeams seams);
const ContextSeams& contextSeams();

} // namespace halvern_sdk::zarun::api
