#pragma once
// Cameras for the recorder's tests: one that hands out exactly the decoded
// pairs a test queues, and one that passes another camera's pairs on and
// keeps a copy of each; and the reading back of a recorded video.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/Camera.h"
#include "video_capture/recorder/CVRecorder.h"

namespace halvern_sdk::test {

using video_capture::CameraFrame;
using video_capture::VC_RESULT;

// A delivered pair: both images (owning their pixels) and the time stamps.
struct DeliveredPair {
    std::array<cv::Mat, 2> image;
    std::array<uint64_t, 2> timeStamp{};
    // Both images whole (a damaged sample may decode short).
    bool whole = true;
};

// Hands out the pairs queued by the test, one per request, in order; an
// empty queue gives VC_NO_PAIR_IN_TIME after a short wait, as a camera that
// delivers nothing does.
class ScriptedCamera : public video_capture::Camera {
public:
    ScriptedCamera(int width, int height, uint16_t rate, std::string name = "scripted")
        : Camera(std::move(name))
    {
        storeSettings(settingsOf(static_cast<uint32_t>(width), static_cast<uint32_t>(height), rate));
        m_initialised.store(true);
    }
    VC_RESULT init(video_capture::CAPTURE_SETTING&) override { return video_capture::VC_OK; }
    void setInitialised(bool initialised) { m_initialised.store(initialised); }

    void queue(uint64_t timeStamp, const cv::Mat& master, const cv::Mat& slave)
    {
        Entry entry;
        entry.pair.image = {master.clone(), slave.clone()};
        entry.pair.timeStamp = {timeStamp, timeStamp};
        push(std::move(entry));
    }
    // A request answered with `result` (a failed or refused fetch).
    void queueResult(VC_RESULT result)
    {
        Entry entry;
        entry.result = result;
        push(std::move(entry));
    }

    VC_RESULT getFrames(CameraFrame& out, const CameraFrame*) override
    {
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_changed.wait_for(lock, std::chrono::milliseconds(50),
                                    [this] { return !m_entries.empty(); }))
                return video_capture::VC_NO_PAIR_IN_TIME;
            entry = std::move(m_entries.front());
            m_entries.pop_front();
        }
        VC_RESULT result = entry.result;
        if (result == video_capture::VC_OK) {
            for (int camera = 0; camera < 2; ++camera) {
                const cv::Mat& image = entry.pair.image[camera];
                const size_t bytes = image.total() * image.elemSize();
                if (!out.buffer[camera] || out.size[camera] != bytes)
                    out.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
                std::memcpy(out.buffer[camera].get(), image.data, bytes);
                out.size[camera] = bytes;
                out.timeStamp[camera] = entry.pair.timeStamp[camera];
            }
            out.rows = entry.pair.image[0].rows;
            out.cols = entry.pair.image[0].cols;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_served;
        }
        m_changed.notify_all();
        return result;
    }

    // Waits until every queued request was answered.
    bool waitServed(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [this] { return m_entries.empty() && m_served >= m_queued; });
    }

private:
    struct Entry {
        DeliveredPair pair;
        VC_RESULT result = video_capture::VC_OK;
    };
    void push(Entry entry)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(std::move(entry));
            ++m_queued;
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_entries;
    size_t m_queued = 0;
    size_t m_served = 0;
};

// Passes another camera's decoded pairs on and keeps a copy of each pair it
// delivered, so a test knows exactly what the recorder was given.
class TappedCamera : public video_capture::Camera {
public:
    explicit TappedCamera(video_capture::Camera& inner) : Camera(inner.name()), m_inner(inner)
    {
        storeSettings(inner.settings());
        m_initialised.store(inner.isInitialised());
    }
    VC_RESULT init(video_capture::CAPTURE_SETTING&) override { return video_capture::VC_OK; }

    VC_RESULT getFrames(CameraFrame& out, const CameraFrame* previous) override
    {
        const VC_RESULT result = m_inner.getFrames(out, previous);
        if (result < 0) return result;
        DeliveredPair pair;
        for (int camera = 0; camera < 2; ++camera) {
            pair.image[camera] =
                cv::Mat(out.rows, out.cols, CV_8UC3, out.buffer[camera].get()).clone();
            pair.timeStamp[camera] = out.timeStamp[camera];
            if (out.size[camera] != static_cast<uint64_t>(out.rows) * out.cols * 3) pair.whole = false;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_delivered.push_back(std::move(pair));
        }
        m_changed.notify_all();
        return result;
    }

    bool waitDelivered(size_t count, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_delivered.size() >= count; });
    }
    std::vector<DeliveredPair> delivered()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_delivered;
    }

private:
    video_capture::Camera& m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DeliveredPair> m_delivered;
};

// Every frame of a video file as OpenCV reads it back (BGR); empty when the
// file does not open.
inline std::vector<cv::Mat> readVideo(const std::string& path)
{
    std::vector<cv::Mat> frames;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    if (!capture.isOpened()) return frames;
    cv::Mat frame;
    while (capture.read(frame)) frames.push_back(frame.clone());
    return frames;
}

// A frame read back from a recording (blue first) in the order of the
// decoded images the recorder was given (red first).
inline cv::Mat asDecoded(const cv::Mat& readBack)
{
    cv::Mat out;
    cv::cvtColor(readBack, out, cv::COLOR_BGR2RGB);
    return out;
}

inline bool sameImage(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0.0;
}

} // namespace halvern_sdk::test
