#pragma once
// The recorder of both camera streams and the choice of the one the process
// uses. A recorder writes the master and the slave stream of the camera it
// was made for while the engine keeps running; the video-capture layer
// obtains it through getInstance and starts and stops it.
//
// Threads: getInstance takes no lock; the video-capture layer calls it from
// one thread at a time. start, stop and isRecording may be called from any
// one thread at a time; each recorder's own threads are described with it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "video_capture/Camera.h"
#include "video_capture/VideoCaptureTypes.h"

namespace halvern_sdk::video_capture {

class Recorder {
public:
    virtual ~Recorder() = default;
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Records the master stream to `masterPath` and the slave stream to
    // `slavePath`. A frame rate of 0 means the camera's current rate; a
    // largest number of waiting frames of 0 means no limit.
    virtual VC_RESULT start(std::string masterPath, std::string slavePath, uint16_t frameRate,
                            uint64_t maxWaitingFrames) = 0;
    // Ends the recording once everything waiting has been written.
    virtual VC_RESULT stop() = 0;
    virtual bool isRecording() = 0;

    const std::string& extension() const { return m_extension; }

    // The process's only recorder, made on the first request for `camera`
    // and reused for every later one whatever the camera. A null camera is
    // reported ("Cannot create recorder: invalid camera.") and empties it.
    // The returned holder owns the recorder; the caller must test it. The
    // multi-resolution camera ("CamOVWrapper") gets the frame recorder,
    // other cameras the media-foundation recorder where the system has it,
    // else the OpenCV recorder.
    static std::shared_ptr<Recorder>& getInstance(Camera* camera);
    // Empties the holder without a report (the camera layer's release).
    static void releaseInstance();

protected:
    explicit Recorder(std::string extension) : m_extension(std::move(extension)) {}

    std::string m_extension;
};

// True on a system whose media-foundation writer records (version 6.2 or
// later of the original platform); never here.
bool isMediaFoundationSystem();
// Test seam: the recorder choice asks `predicate` in place of
// isMediaFoundationSystem; an empty one (the default) removes it. Set while
// no recorder is being chosen.
void setMediaFoundationPredicate(std::function<bool()> predicate);

} // namespace halvern_sdk::video_capture
