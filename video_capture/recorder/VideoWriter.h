#pragma once
// A thin writer of one uncompressed RGB24 video stream over the platform's
// media sink writer: open with the frame size, rate and path, then one frame
// at a time, each stamped n x the frame duration (n counted from 0 after
// open, also for frames whose write failed), and finalise.
//
// Threads: opened on one thread, written on another and finalised on a
// third is fine, one call at a time.

#include <cstdint>
#include <memory>
#include <string>

namespace halvern_sdk::platform {
class SinkWriter;
}

namespace halvern_sdk::video_capture {

class VideoWriter {
public:
    VideoWriter() = default;
    // Finalises a started writer.
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // 0, or -1 when any step fails (the writer then stays unstarted).
    int open(uint32_t width, uint32_t height, uint32_t frameRate, const std::string& path);
    // -1 when not started or without data; otherwise 0, also when the
    // platform refused the frame (its time slot stays empty).
    int write(const uint8_t* data);
    // Completes and closes the file once; later writes give -1.
    int finalize();

    bool started() const { return m_started; }
    int64_t frameDuration() const { return m_frameDuration; }
    int64_t nextSampleTime() const { return m_nextSampleTime; }
    // The sink writer in use (null before open), for its recorded values.
    const platform::SinkWriter* sinkWriter() const { return m_sinkWriter.get(); }

private:
    uint32_t m_bytesPerPixel = 3;
    bool m_started = false;
    uint32_t m_width = 0;
    uint32_t m_height = 0;
    int64_t m_frameDuration = 0;
    int64_t m_nextSampleTime = 0;
    uint32_t m_streamIndex = 0;
    std::shared_ptr<platform::SinkWriter> m_sinkWriter;
};

} // namespace halvern_sdk::video_capture
