#include "video_capture/recorder/CVRecorder.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/threading/ParallelInvoke.h"

namespace halvern_sdk::video_capture {

namespace {

// How long the producer waits before asking a camera again that refused at
// once (a closing camera), so that it does not spin.
constexpr std::chrono::milliseconds REFUSED_PAIR_PAUSE{10};
// Written images kept for reuse by the producer.
constexpr size_t SPARE_IMAGES = 16;

const char* const CAMERA_NAMES[2] = {"VC_MASTER", "SLAVE"};

bool isOutOfMemory(const cv::Exception& e)
{
    return e.code == cv::Error::StsNoMem;
}

} // namespace

void deepCopyCameraFrame(const CameraFrame& source, CameraFrame& destination)
{
    for (int camera = 0; camera < 2; ++camera) {
        const std::shared_ptr<uint8_t[]>& from = source.buffer[camera];
        const uint64_t bytes = from ? source.size[camera] : 0;
        if (!from) {
            destination.buffer[camera].reset();
        } else if (!destination.buffer[camera] || destination.size[camera] != bytes ||
                   destination.buffer[camera] == from) {
            // A destination that shares the source's bytes gets its own.
            destination.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
        }
        if (bytes) std::memcpy(destination.buffer[camera].get(), from.get(), bytes);
        destination.size[camera] = bytes;
        destination.timeStamp[camera] = source.timeStamp[camera];
    }
    destination.rows = source.rows;
    destination.cols = source.cols;
}

CVRecorder::CVRecorder(Camera* camera, std::string extension)
    : Recorder(std::move(extension)), m_camera(camera)
{
}

CVRecorder::~CVRecorder()
{
    stopRecording();
}

void CVRecorder::stopRecording()
{
    if (m_recording.load()) stop();
}

VC_RESULT CVRecorder::openWriters(const std::array<std::string, 2>& paths, uint16_t frameRate, cv::Size size)
{
    std::array<cv::VideoWriter, 2> writers;
    for (int camera = 0; camera < 2; ++camera) {
        bool opened = false;
        try {
            opened = size.area() > 0 && writers[camera].open(paths[camera], fourcc(), frameRate, size, true);
        } catch (const cv::Exception&) {
            opened = false;
        }
        if (!opened) return VC_DEVICE_FAILURE;
    }
    m_writers = std::move(writers);
    return VC_OK;
}

void CVRecorder::writePair(std::array<cv::Mat, 2>& images)
{
    // The two files side by side: a lossless encoder takes a good part of a
    // frame period per image.
    platform::parallelInvoke([&] { m_writers[0].write(images[0]); }, [&] { m_writers[1].write(images[1]); });
}

void CVRecorder::closeWriters()
{
    for (cv::VideoWriter& writer : m_writers) {
        try {
            if (writer.isOpened()) writer.release();
        } catch (const cv::Exception& e) {
            std::cerr << "[WARNING] Closing a video file failed: " << e.what() << std::endl;
        }
    }
}

void CVRecorder::prepareImage(const cv::Mat& decoded, cv::Mat& queued)
{
    // The decoded images are top row first with red first; the writer takes
    // them top row first with blue first.
    cv::cvtColor(decoded, queued, cv::COLOR_RGB2BGR);
}

std::string CVRecorder::withExtension(const std::string& path) const
{
    // Only the file name's own dot counts: a folder such as "run.3/" is no
    // extension of the file inside it.
    const size_t name = path.find_last_of('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (name != std::string::npos && dot < name))
        return path + m_extension;
    if (path.compare(dot, std::string::npos, m_extension) == 0) return path;
    return path.substr(0, dot) + m_extension;
}

VC_RESULT CVRecorder::start(std::string masterPath, std::string slavePath, uint16_t frameRate,
                            uint64_t maxWaitingFrames)
{
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (m_recording.load() || m_camera == nullptr || !m_camera->isInitialised()) return VC_FAILURE;

    const CAPTURE_SETTING settings = m_camera->settings();
    const uint16_t rate = frameRate != 0 ? frameRate : settings.frameRate;
    if (rate == 0) return VC_FAILURE;
    // Halves go to the even neighbour (the default rounding mode).
    const auto period = static_cast<int32_t>(std::nearbyint(1000.0 / rate));
    const cv::Size size(static_cast<int>(settings.frameWidth), static_cast<int>(settings.frameHeight));

    const std::array<std::string, 2> paths = {withExtension(masterPath), withExtension(slavePath)};
    for (const std::string& path : paths) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    if (size.area() <= 0) return VC_DEVICE_FAILURE;
    if (const VC_RESULT opened = openWriters(paths, rate, size); opened != VC_OK) return opened;

    m_framePeriod = period;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        if (size != m_frameSize) m_spares.clear();
        m_frameSize = size;
        m_queue.clear();
        m_producerDone = false;
    }
    m_stopRequested = false;
    m_maxWaiting = maxWaitingFrames;
    try {
        m_consumer = std::thread(&CVRecorder::consumerLoop, this);
        try {
            m_producer = std::thread(&CVRecorder::producerLoop, this);
        } catch (const std::system_error&) {
            finishProducer();
            m_consumer.join();
            throw;
        }
    } catch (const std::system_error&) {
        closeWriters();
        return VC_FAILURE;
    }
    m_recording = true;
    return VC_OK;
}

VC_RESULT CVRecorder::stop()
{
    std::lock_guard<std::mutex> control(m_controlMutex);
    if (!m_recording.load()) return VC_FAILURE;
    m_stopRequested = true;
    // The producer leaves at its next pass: after a camera wait, which is
    // bounded; the consumer then writes what is queued and leaves.
    if (m_producer.joinable()) m_producer.join();
    if (m_consumer.joinable()) m_consumer.join();
    closeWriters();
    m_recording = false;
    return VC_OK;
}

cv::Mat CVRecorder::spareImage()
{
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (m_spares.empty()) return cv::Mat(m_frameSize, CV_8UC3);
    cv::Mat image = std::move(m_spares.back());
    m_spares.pop_back();
    return image;
}

bool CVRecorder::takePair(const CameraFrame& fetched, const CameraFrame& last)
{
    const size_t bytes = static_cast<size_t>(m_frameSize.area()) * 3u;
    // A pair of another size than the files (a camera reset meanwhile) or
    // without its images cannot be written.
    if (fetched.rows != m_frameSize.height || fetched.cols != m_frameSize.width) return false;
    bool differs = false;
    for (int camera = 0; camera < 2; ++camera) {
        const uint64_t t1 = last.timeStamp[camera];
        const uint64_t t2 = fetched.timeStamp[camera];
        if (!fetched.buffer[camera] || fetched.size[camera] != bytes) return false;
        // The first pair of a recording and a pair that is not newer are
        // never queued.
        if (t1 == 0 || t2 <= t1) return false;
        if (!last.buffer[camera] || last.size[camera] != bytes ||
            std::memcmp(fetched.buffer[camera].get(), last.buffer[camera].get(), bytes) != 0)
            differs = true;
    }
    // Both images go into the queue or neither, so the two files stay in
    // step; a pair whose images both repeat the last is not written again.
    if (!differs) return false;

    for (int camera = 0; camera < 2; ++camera) {
        const auto dt = static_cast<int32_t>(static_cast<uint32_t>(fetched.timeStamp[camera]) -
                                             static_cast<uint32_t>(last.timeStamp[camera]));
        if (dt > DROP_TOLERANCE * m_framePeriod)
            std::cerr << "[WARNING] " << CAMERA_NAMES[camera]
                      << " Frame dropped, time difference: " << dt << std::endl;
    }

    QueuedPair pair;
    pair.image = {spareImage(), spareImage()};
    // The copy is also what the other thread gets, so the camera's buffer
    // is not shared.
    for (int camera = 0; camera < 2; ++camera) {
        const cv::Mat decoded(m_frameSize, CV_8UC3, fetched.buffer[camera].get());
        prepareImage(decoded, pair.image[camera]);
    }
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_queue.push_back(std::move(pair));
    }
    m_queueCond.notify_one();
    return true;
}

void CVRecorder::finishProducer()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_producerDone = true;
    }
    m_queueCond.notify_one();
}

void CVRecorder::producerLoop()
{
    try {
        CameraFrame fetched;
        CameraFrame last;
        // The pair the camera delivered last, which it must not deliver
        // again: `last` once a pair was taken in, `fetched` while the
        // newest one was dropped for want of room.
        const CameraFrame* delivered = &fetched;
        while (!m_stopRequested.load()) {
            const VC_RESULT result = m_camera->followFrames(fetched, delivered);
            if (result < 0) {
                // A timed-out wait has waited already; anything else pauses.
                if (result != VC_NO_PAIR_IN_TIME) {
                    std::unique_lock<std::mutex> lock(m_queueMutex);
                    m_queueCond.wait_for(lock, REFUSED_PAIR_PAUSE,
                                         [this] { return m_stopRequested.load(); });
                }
                continue;
            }
            if (m_maxWaiting != 0) {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                if (m_queue.size() >= m_maxWaiting) {
                    lock.unlock();
                    std::cerr << "[WARNING] Frame dropped: buffer is full" << std::endl;
                    delivered = &fetched;
                    continue;
                }
            }
            takePair(fetched, last);
            // The fetched pair becomes the last one. Both are the producer's
            // own, so their buffers change places instead of being copied
            // (deepCopyCameraFrame's result without its copy); the camera
            // fills the other buffers next.
            std::swap(fetched, last);
            delivered = &last;
        }
    } catch (const std::bad_alloc&) {
        std::cerr << "[WARNING] Out of memory: buffer is full" << std::endl;
    } catch (const cv::Exception& e) {
        if (isOutOfMemory(e))
            std::cerr << "[WARNING] Out of memory: buffer is full" << std::endl;
        else
            std::cerr << "[WARNING] Recording stopped taking frames: " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "[WARNING] Recording stopped taking frames: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "[WARNING] Recording stopped taking frames" << std::endl;
    }
    finishProducer();
}

void CVRecorder::consumerLoop()
{
    try {
        for (;;) {
            QueuedPair pair;
            {
                std::unique_lock<std::mutex> lock(m_queueMutex);
                // While the producer runs, one pair always waits.
                m_queueCond.wait(lock, [this] { return m_producerDone || m_queue.size() > 1; });
                if (m_queue.empty()) return;  // the producer is done
                pair = std::move(m_queue.front());
                m_queue.pop_front();
            }
            writePair(pair.image);
            std::lock_guard<std::mutex> lock(m_queueMutex);
            for (cv::Mat& image : pair.image) {
                if (m_spares.size() < SPARE_IMAGES && image.size() == m_frameSize)
                    m_spares.push_back(std::move(image));
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "[WARNING] Writing the recording failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "[WARNING] Writing the recording failed" << std::endl;
    }
    // Writing failed: the producer stops taking pairs that would only pile
    // up; stop still finds both threads ended.
    m_stopRequested = true;
    std::lock_guard<std::mutex> lock(m_queueMutex);
    m_queue.clear();
}

} // namespace halvern_sdk::video_capture
