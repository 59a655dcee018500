#pragma once
// The engine reaches the stereo camera only through these functions. They
// keep the layer's process-wide state: the one camera, the current capture
// settings, the frame pair the camera fills, the automatic-exposure flag and
// the layer's log handler.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "data_abstraction/FrameRecords.h"
#include "video_capture/Camera.h"
#include "video_capture/VideoCaptureTypes.h"

namespace halvern_sdk::video_capture {
class Recorder;
}

namespace halvern_sdk::video_capture::api {

// The camera holder. An empty holder is filled by the factory for `kind`
// (it stays empty for a kind the factory does not make); an existing camera
// is returned whatever the kind. An empty kind never creates one.
std::unique_ptr<Camera>& GetCamera(const std::string& kind);

// True when a camera exists and is initialised.
bool HasInitialisedCamera();

// Stops the recording, deletes the camera and empties the layer's frame
// pair. Always 0; harmless when nothing exists.
VC_RESULT ReleaseCapture();

// The newest pair, decoded (GetFrames) or still MJPEG-encoded
// (GetMultiresFrames), never the pair either call delivered last. `out`
// shares the layer's buffers, which the next call overwrites. Every call
// returns within the camera's wait limit (two seconds for the OV9726
// camera). Results:
//   VC_NO_PAIR_IN_TIME (-11)  no new pair came within the wait limit, or a
//                             reset of the camera did not finish in it; a
//                             caller may ask again (a camera that stopped
//                             delivering gives this on every call)
//   -1                        the pair came but its decoding failed; the
//                             next pair is decoded afresh
//   VC_NOT_INITIALISED (-9)   the camera is closing
//   -3                        no camera (out unchanged)
//   -2                        the encoded pair of a camera that cannot
//                             deliver one
VC_RESULT GetFrames(CameraFrame& out);
VC_RESULT GetMultiresFrames(CameraFrame& out);

VC_RESULT SetProperty(CAPTURE_PROPERTY property, const void* payload, uint64_t length);
VC_RESULT GetProperty(CAPTURE_PROPERTY property, void* destination, uint64_t length);

// Replaces the layer's log handler (so does setting CAPTURE_LOGGER).
void SetLogger(const CameraLogHandler& handler);

// The current capture settings (what CAPTURE_SETTINGS reads and writes).
CAPTURE_SETTING GetCaptureSettings();
void SetCaptureSettings(const CAPTURE_SETTING& settings);

// The recorder of the camera streams, made by the first recording and kept
// until ReleaseCapture; SetRecorder replaces it (empty: none).
void SetRecorder(std::shared_ptr<Recorder> recorder);
std::shared_ptr<Recorder> GetRecorder();

namespace debug {
// Recording of both camera streams into `folder` + "master" and + "slave"
// (the folder ends with a separator). Without an initialised camera -9; a
// recording already running -1 (reported); otherwise the recorder's start.
VC_RESULT StartRecording(const std::string& folder);
// The recorder's stop, or -1 (reported) when nothing records.
VC_RESULT StopRecording();
// True when a recorder exists and records.
bool IsRecording();
} // namespace debug

} // namespace halvern_sdk::video_capture::api
