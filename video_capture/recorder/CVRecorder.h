#pragma once
// Records the master and the slave stream of a camera into two lossless
// video files with OpenCV's video writer. A producer thread takes decoded
// frame pairs from the camera, keeps only pairs that are new, puts both
// images into the writer's channel order (blue first; the decoded images are
// red first) and queues them; a consumer thread writes the queue. A frame
// read back from a file equals the decoded image the engine saw, bit for
// bit, in the reader's channel order.
//
// Threads: start, stop and isRecording from one caller thread at a time
// (start and stop are serialised by a mutex of their own). The producer and
// the consumer share the queue under m_queueMutex; the consumer writes
// outside it and sleeps on m_queueCond while nothing is to be written. stop
// joins both threads after the queue has been drained.
//
// Reports: frame drops and an exhausted memory are warnings on the standard
// error stream ("[WARNING] ..."), never results.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "data_abstraction/FrameRecords.h"
#include "video_capture/recorder/Recorder.h"

namespace halvern_sdk::video_capture {

// Makes `destination` own a copy of `source`'s bytes: per camera a buffer of
// the source's byte size (replaced only when the sizes differ), the size,
// the time stamp and the bytes; then rows and columns. A camera without a
// source buffer leaves the destination without one.
void deepCopyCameraFrame(const CameraFrame& source, CameraFrame& destination);

class CVRecorder : public Recorder {
public:
    // Both files are written with this code: a lossless one that OpenCV 4.6
    // both writes and reads back bit-exact on this platform (the bitmap code
    // of the original is refused by its writer). "FFV1" would make files a
    // third as large, but its encoder takes about four times as long per
    // image: on a busy machine the two streams then fall behind the camera
    // and a stop waits many seconds for the queue.
    static int fourcc() { return cv::VideoWriter::fourcc('H', 'F', 'Y', 'U'); }
    // A time stamp gap of more than this many frame periods is a dropped
    // frame; the counter stamps of 30 fps step 33, 33, 34 ms.
    static constexpr double DROP_TOLERANCE = 1.05;

    // `camera` must outlive the recorder (the video-capture layer drops the
    // recorder before the camera).
    CVRecorder(Camera* camera, std::string extension);
    ~CVRecorder() override;

    // -1 while recording, without an initialised camera or without a frame
    // rate; -8 when a file cannot be opened (nothing is left running).
    VC_RESULT start(std::string masterPath, std::string slavePath, uint16_t frameRate,
                    uint64_t maxWaitingFrames) override;
    // -1 when not recording; otherwise returns once every queued pair is
    // written and both files are closed.
    VC_RESULT stop() override;
    bool isRecording() override { return m_recording.load(); }

    // The frame period of the running or last recording, milliseconds.
    int32_t framePeriodMs() const { return m_framePeriod; }

    // The path with the recorder's extension in place of its own (appended
    // when it has none).
    std::string withExtension(const std::string& path) const;

protected:
    // The writers' side, which another recorder replaces; the producer, the
    // queue and the threads stay this class's. Called with the control
    // mutex held: openWriters by start (0, or -8 with nothing left open),
    // closeWriters by stop once the consumer has ended. writePair runs on
    // the consumer thread with the pair's two images.
    virtual VC_RESULT openWriters(const std::array<std::string, 2>& paths, uint16_t frameRate, cv::Size size);
    virtual void writePair(std::array<cv::Mat, 2>& images);
    virtual void closeWriters();
    // Turns a decoded image (top row first, red first) into the queued one.
    virtual void prepareImage(const cv::Mat& decoded, cv::Mat& queued);
    // Stops a running recording; a subclass's destructor calls it first, so
    // that its own writers are closed by its own closeWriters.
    void stopRecording();

private:
    struct QueuedPair {
        std::array<cv::Mat, 2> image;
    };

    void producerLoop();
    void consumerLoop();
    // The producer's work on one fetched pair; false when it was not queued.
    bool takePair(const CameraFrame& fetched, const CameraFrame& last);
    cv::Mat spareImage();
    void finishProducer();

    Camera* m_camera;
    std::atomic<bool> m_recording{false};
    int32_t m_framePeriod = 0;

    std::mutex m_controlMutex;  // start and stop
    std::array<cv::VideoWriter, 2> m_writers;
    cv::Size m_frameSize;
    uint64_t m_maxWaiting = 0;

    std::mutex m_queueMutex;
    std::condition_variable m_queueCond;
    std::deque<QueuedPair> m_queue;
    std::vector<cv::Mat> m_spares;  // written images kept for reuse
    bool m_producerDone = false;
    std::atomic<bool> m_stopRequested{false};

    std::thread m_producer;
    std::thread m_consumer;
};

} // namespace halvern_sdk::video_capture
