/*
 * Records the encoded frame pairs of a camera as separate image files, plus a binary log with one
 * camera-info record per pair. A producer thread fetches encoded pairs and tags each with the
 * accepted setting whose size matches the current capture size. It queues the master bytes, the
 * slave bytes and the info record under m_mutex, and a writer thread writes them out. m_recording
 * drives both loops: stop clears it, wakes them through m_newData and waits on m_finished until
 * both have set their finished flags. setAcceptedSettings must come before start.
 */
#include "video_capture/recorder/MultiresRecorder.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <system_error>
#include <utility>

#include "platform/threading/ParallelInvoke.h"
#include "video_capture/CamOV9726.h"
#include "video_capture/CamOVWrapper.h"
#include "video_capture/CameraLog.h"

namespace halvern_sdk::video_capture {

namespace {

const char* const ROLE_NAMES[2] = {"master", "slave"};

} // namespace

MultiresRecorder::MultiresRecorder(Camera* camera, std::string extension)
    : Recorder(std::move(extension)), m_camera(camera), m_encoded(dynamic_cast<CamOV9726*>(camera))
{
}

MultiresRecorder::~MultiresRecorder()
{
    // stop returns at once when m_recording is already false; the joins below then wait for any
    // thread still running.
    if (m_recording.load() || !m_writerFinished.load()) stop();
    // A recording whose stop failed half-way still leaves no thread behind.
    if (m_producer.joinable()) m_producer.join();
    if (m_writer.joinable()) m_writer.join();
}

VC_RESULT MultiresRecorder::fetchEncoded(CameraFrame& out, const CameraFrame* previous)
{
    return m_encoded->followRawFrames(out, previous);
}

void MultiresRecorder::setAcceptedSettings(const CAPTURE_SETTING& first, const CAPTURE_SETTING& second)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Positions 0 and 1 here become the resolutionIndex written into each log record.
    m_accepted = {first, second};
    m_settingsGiven = true;
}

// The slave path and the frame rate are not used: both streams go into the one frames folder.
VC_RESULT MultiresRecorder::start(std::string masterPath, std::string, uint16_t, uint64_t maxWaitingFrames)
{
    if (!m_settingsGiven.load()) {
        VC_REPORT_ERROR("Cannot start recording: uninitialized multi-resolution recorder.");
        return VC_DEVICE_FAILURE;
    }
    if (m_camera == nullptr || !hasEncodedSource()) {
        VC_REPORT_ERROR("Cannot start recording: invalid camera.");
        return VC_DEVICE_FAILURE;
    }
    if (isRecording()) return VC_FAILURE;
    // The threads of the last recording have ended (stop joined them).
    std::lock_guard<std::mutex> lock(m_mutex);

    // Example: masterPath "/data/run/cam" gives frames under "/data/run/" + FRAMES_FOLDER_NAME +
    // "/" and the log at "/data/run/" + LOG_FILE_NAME.
    const size_t slash = masterPath.find_last_of('/');
    const std::string folder = slash == std::string::npos ? masterPath : masterPath.substr(0, slash);
    m_framesPath = folder + "/" + FRAMES_FOLDER_NAME + "/";
    const std::string logPath = (slash == std::string::npos ? std::string(".") : folder) + "/" + LOG_FILE_NAME;
    // Without the folder every frame would be lost while the recording
    // reports success.
    std::error_code error;
    std::filesystem::create_directories(m_framesPath, error);
    if (!std::filesystem::is_directory(m_framesPath, error)) {
        VC_REPORT_ERROR("Cannot start recording: cannot create the frames folder " + m_framesPath);
        return VC_FAILURE;
    }

    m_masterQueue.clear();
    m_slaveQueue.clear();
    m_infoQueue.clear();
    // Truncated, so a new recording's log never carries the last one's records.
    m_log = std::ofstream(logPath, std::ios::binary | std::ios::trunc);
    if (!m_log) {
        VC_REPORT_ERROR("Cannot open recorder log: invalid file path.");
        return VC_FAILURE;
    }
    // The log starts with the byte size of one CAMERA_INFO as a 32-bit integer, followed by one
    // raw CAMERA_INFO per recorded pair.
    const int32_t entrySize = sizeof(CAMERA_INFO);
    m_log.write(reinterpret_cast<const char*>(&entrySize), sizeof(entrySize));

    m_writerFinished = false;
    m_producerFinished = false;
    m_fileFailureReported = false;
    m_recording = true;
    m_maxWaiting = maxWaitingFrames;
    try {
        // The writer starts first; if the producer cannot start, the writer is ended through the
        // same flags that stop uses.
        m_writer = std::thread(&MultiresRecorder::writerLoop, this);
        m_producer = std::thread(&MultiresRecorder::producerLoop, this);
    } catch (const std::system_error&) {
        m_recording = false;
        m_producerFinished = true;
        m_newData.notify_all();
        if (m_writer.joinable()) {
            // The writer's waits take m_mutex, which the lock_guard holds here, so it is released
            // for the join and taken back for the guard to release.
            m_mutex.unlock();
            m_writer.join();
            m_mutex.lock();
        }
        m_writerFinished = true;
        m_log.close();
        VC_REPORT_ERROR("Cannot start recording: no thread");
        return VC_FAILURE;
    }
    return VC_OK;
}

VC_RESULT MultiresRecorder::stop()
{
    if (!m_recording.load()) return VC_FAILURE;
    // Cleared before the notify, so both loops see it when they wake.
    m_recording = false;
    {
        // Notifying under m_mutex keeps a thread that is between checking its predicate and
        // sleeping from missing the wake-up.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_newData.notify_all();
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Each thread sets its flag under m_mutex at its end, exceptions included, so the joins
        // below do not wait long.
        m_finished.wait(lock, [this] { return m_writerFinished.load() && m_producerFinished.load(); });
    }
    if (m_producer.joinable()) m_producer.join();
    if (m_writer.joinable()) m_writer.join();
    m_log.close();
    return VC_OK;
}

void MultiresRecorder::captureSize(uint32_t& width, uint32_t& height) const
{
    // A CamOVWrapper reports its capture size itself; any other camera gives the size in its
    // settings.
    if (const auto* wrapper = dynamic_cast<const CamOVWrapper*>(m_camera)) {
        wrapper->captureSize(width, height);
        return;
    }
    const CAPTURE_SETTING settings = m_camera->settings();
    width = settings.frameWidth;
    height = settings.frameHeight;
}

void MultiresRecorder::pause()
{
    const uint16_t rate = m_camera->settings().frameRate;
    // One frame period in whole milliseconds: 30 fps gives 1000 / 30 = 33 ms, and a rate of 0 also
    // falls back to 33 ms.
    const auto period = std::chrono::milliseconds(rate != 0 ? 1000 / rate : 33);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_newData.wait_for(lock, period, [this] { return !m_recording.load(); });
}

void MultiresRecorder::producerLoop()
{
    try {
        int index = 0;
        CameraFrame pair;
        while (m_recording.load()) {
            uint32_t width = 0;
            uint32_t height = 0;
            captureSize(width, height);
            // index keeps the setting of the last pair taken and is searched again only when the
            // capture size stops matching it; a capture of the second accepted size selects index
            // 1.
            if (width != m_accepted[index].frameWidth || height != m_accepted[index].frameHeight) {
                if (width == m_accepted[0].frameWidth && height == m_accepted[0].frameHeight) {
                    index = 0;
                } else if (width == m_accepted[1].frameWidth && height == m_accepted[1].frameHeight) {
                    index = 1;
                } else {
                    // Nothing to take at this size: wait for the next frame
                    // rather than spin.
                    pause();
                    continue;
                }
            }
            const VC_RESULT result = fetchEncoded(pair, &pair);
            if (result != VC_OK) {
                // A timed-out wait has waited already.
                if (result != VC_NO_PAIR_IN_TIME) pause();
                continue;
            }
            CAMERA_INFO info;
            // A pair without camera info is dropped, so the three queues stay the same length.
            if (m_camera->getCameraInfo(info) != VC_OK) {
                pause();
                continue;
            }
            if (m_maxWaiting != 0) {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Drops only when both frame queues hold m_maxWaiting entries; a value of 0 sets
                // no limit.
                if (m_masterQueue.size() >= m_maxWaiting && m_slaveQueue.size() >= m_maxWaiting) {
                    lock.unlock();
                    std::cerr << "[WARNING] Frame dropped: buffer is full" << std::endl;
                    continue;
                }
            }
            Sample master;
            Sample slave;
            // Copied, since pair is handed to the next fetch.
            master.bytes.assign(pair.buffer[0].get(), pair.buffer[0].get() + pair.size[0]);
            slave.bytes.assign(pair.buffer[1].get(), pair.buffer[1].get() + pair.size[1]);
            info.timeStamp[0] = pair.timeStamp[0];
            info.timeStamp[1] = pair.timeStamp[1];
            info.resolutionIndex = static_cast<uint32_t>(index);
            info.unused2 = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_masterQueue.push_back(std::move(master));
                m_slaveQueue.push_back(std::move(slave));
                m_infoQueue.push_back(info);
                m_newData.notify_all();
            }
        }
    } catch (const std::bad_alloc&) {
        std::cerr << "[WARNING] Out of memory: buffer is full" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "[WARNING] Recording stopped taking frames: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "[WARNING] Recording stopped taking frames" << std::endl;
    }
    // Reached also after an exception, so stop's wait on m_finished ends for the producer's part.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_producerFinished = true;
    m_newData.notify_all();
    m_finished.notify_all();
}

void MultiresRecorder::writeFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Only the first failed file of a recording is reported; start resets m_fileFailureReported.
    if (!file && !m_fileFailureReported.exchange(true)) {
        // Any exception from the report is swallowed, so it cannot escape writeFile.
        try {
            VC_REPORT_ERROR("Cannot write recorded frame: " + path);
        } catch (...) {
        }
    }
}

// Needs both frame queues non-empty, which the caller checks under m_mutex. The samples are moved
// out under the lock and written outside it, so the producer can keep queueing meanwhile; counter
// 1 gives master1.jpg and slave1.jpg in the frames folder.
void MultiresRecorder::writeFrontPair(uint64_t& counter)
{
    Sample master;
    Sample slave;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        master = std::move(m_masterQueue.front());
        slave = std::move(m_slaveQueue.front());
        m_masterQueue.pop_front();
        m_slaveQueue.pop_front();
    }
    const std::string number = std::to_string(counter);
    platform::parallelInvoke(
        [&] { writeFile(m_framesPath + ROLE_NAMES[0] + number + ".jpg", master.bytes); },
        [&] { writeFile(m_framesPath + ROLE_NAMES[1] + number + ".jpg", slave.bytes); });
    ++counter;
}

void MultiresRecorder::writerLoop()
{
    try {
        uint64_t counter = 1;
        while (m_recording.load()) {
            bool pair = false;
            bool record = false;
            CAMERA_INFO info;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // While recording, the newest entry of each queue is held back, so a pair or
                // record is written only once a later one has arrived.
                m_newData.wait(lock, [this] {
                    return (m_masterQueue.size() >= 2 && m_slaveQueue.size() >= 2) || m_infoQueue.size() >= 2 ||
                           !m_recording.load();
                });
                pair = m_masterQueue.size() >= 2 && m_slaveQueue.size() >= 2;
                if (m_infoQueue.size() >= 2) {
                    info = m_infoQueue.front();
                    m_infoQueue.pop_front();
                    record = true;
                }
            }
            if (pair) writeFrontPair(counter);
            // The info and frame queues grow together, so log record n belongs to frame pair n.
            if (record) m_log.write(reinterpret_cast<const char*>(&info), sizeof(info));
        }
        // Drain what waits once the producer has ended.
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The producer may still push after m_recording clears, so the drain waits for its end
            // before writing what remains.
            m_newData.wait(lock, [this] { return m_producerFinished.load(); });
        }
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_masterQueue.empty() || m_slaveQueue.empty()) break;
            }
            writeFrontPair(counter);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const CAMERA_INFO& info : m_infoQueue) m_log.write(reinterpret_cast<const char*>(&info), sizeof(info));
        m_infoQueue.clear();
        m_log.flush();
    } catch (const std::exception& e) {
        std::cerr << "[WARNING] Writing the recording failed: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "[WARNING] Writing the recording failed" << std::endl;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writerFinished = true;
    m_finished.notify_all();
}

} // namespace halvern_sdk::video_capture
