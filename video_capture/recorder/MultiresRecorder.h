#pragma once
// The recorder of the multi-resolution camera: every frame pair is stored as
// its two MJPEG samples exactly as the camera delivered them, one file per
// camera and pair in the folder "Frames" beside the master path
// ("master<N>.jpg", "slave<N>.jpg", N from 1), and the camera's state at
// that pair is appended as one 64-byte CAMERA_INFO to "camera_log.bin"
// (after the 32-bit entry size 64). Nothing is decoded or re-encoded.
//
// Threads: start, stop and isRecording from one caller thread at a time. A
// producer takes encoded pairs beside the host (the host still gets every
// pair) and queues them; a writer writes the files. The queues and the
// finished flags change only under m_mutex; files are written outside it.
// While recording, the newest pair and record always wait in their queues;
// stop drains them.
//
// Reports: refusals go to the camera layer's log; a file that cannot be
// written is reported once per recording. Frame drops and an exhausted
// memory are warnings on the standard error stream.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video_capture/CameraInfo.h"
#include "video_capture/recorder/Recorder.h"

namespace halvern_sdk::video_capture {

class CamOV9726;

class MultiresRecorder : public Recorder {
public:
    static constexpr const char* LOG_FILE_NAME = "camera_log.bin";
    static constexpr const char* FRAMES_FOLDER_NAME = "Frames";

    // `camera` must outlive the recorder.
    MultiresRecorder(Camera* camera, std::string extension);
    ~MultiresRecorder() override;

    // The two capture sizes the recorder accepts; start refuses to run
    // before they are given.
    void setAcceptedSettings(const CAPTURE_SETTING& first, const CAPTURE_SETTING& second);

    // -8 without accepted settings or without a camera of encoded pairs
    // (reported); -1 while recording, when the frames folder cannot be made
    // or the log cannot be opened (reported, no thread started). The frame
    // rate and the slave path are not used.
    VC_RESULT start(std::string masterPath, std::string slavePath, uint16_t frameRate,
                    uint64_t maxWaitingFrames) override;
    // -1 when not recording; otherwise returns once every queued pair is
    // written and the log is closed.
    VC_RESULT stop() override;
    // True until the writer has written the last file of a stopped recording.
    bool isRecording() override { return m_recording.load() || !m_writerFinished.load(); }

    const std::string& framesPath() const { return m_framesPath; }

protected:
    // Where the producer takes its encoded pairs: the camera's, beside the
    // host. A source that hands out prepared samples may stand in.
    virtual bool hasEncodedSource() const { return m_encoded != nullptr; }
    virtual VC_RESULT fetchEncoded(CameraFrame& out, const CameraFrame* previous);

private:
    struct Sample {
        std::vector<uint8_t> bytes;
    };

    void producerLoop();
    void writerLoop();
    // Writes the front pair of the queues (taken out under the mutex).
    void writeFrontPair(uint64_t& counter);
    void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
    // The camera's capture size now (the multi-resolution camera's while a
    // change is applied is 0 x 0).
    void captureSize(uint32_t& width, uint32_t& height) const;
    // Waits about one frame period, or less when the recording stops.
    void pause();

    Camera* m_camera;
    CamOV9726* m_encoded; // the same camera, for its encoded pairs
    std::string m_framesPath;
    std::array<CAPTURE_SETTING, 2> m_accepted{};
    std::atomic<bool> m_settingsGiven{false};

    std::mutex m_mutex;
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_writerFinished{true};
    std::atomic<bool> m_producerFinished{false};
    std::condition_variable m_finished;
    std::condition_variable m_newData;
    std::thread m_producer;
    std::thread m_writer;
    uint64_t m_maxWaiting = 0;
    std::deque<Sample> m_masterQueue;
    std::deque<Sample> m_slaveQueue;
    std::deque<CAMERA_INFO> m_infoQueue;
    std::ofstream m_log;
    std::atomic<bool> m_fileFailureReported{false};
};

} // namespace halvern_sdk::video_capture
