#pragma once
// Helpers shared by the camera layer's tests: a capture of the camera
// layer's reports, capture settings of a size and rate, and MJPEG samples
// made the way the camera delivers them.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/FrameRecords.h"
#include "platform/capture/MjpegEncoder.h"
#include "video_capture/CameraLog.h"

namespace halvern_sdk::test {

struct CameraReport {
    std::string location;
    std::string message;
    int level;
};

// Installs a handler that keeps every camera-layer report; restores the
// handler found before.
class CameraLogCapture {
public:
    CameraLogCapture() : m_previous(video_capture::getCameraLogHandler())
    {
        video_capture::setCameraLogHandler([this](const char* location, const char* message,
                                                  int level) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back({location ? location : "", message ? message : "", level});
        });
    }
    ~CameraLogCapture() { video_capture::setCameraLogHandler(m_previous); }
    CameraLogCapture(const CameraLogCapture&) = delete;
    CameraLogCapture& operator=(const CameraLogCapture&) = delete;

    std::vector<CameraReport> reports() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }
    bool has(const std::string& message, int level = -1) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::any_of(m_reports.begin(), m_reports.end(), [&](const CameraReport& r) {
            return r.message == message && (level < 0 || r.level == level);
        });
    }
    bool contains(const std::string& fragment) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::any_of(m_reports.begin(), m_reports.end(), [&](const CameraReport& r) {
            return r.message.find(fragment) != std::string::npos;
        });
    }
    size_t count(int level = -1) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<size_t>(std::count_if(m_reports.begin(), m_reports.end(),
                                                 [&](const CameraReport& r) {
                                                     return level < 0 || r.level == level;
                                                 }));
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<CameraReport> m_reports;
    video_capture::CameraLogHandler m_previous;
};

// Capture settings of a size and rate, without regions.
inline video_capture::CAPTURE_SETTING settingsOf(uint32_t width, uint32_t height, uint16_t rate)
{
    video_capture::CAPTURE_SETTING settings;
    settings.frameWidth = width;
    settings.frameHeight = height;
    settings.frameRate = rate;
    return settings;
}

// A BGR image with structure in every 8-row block (so no two rows decode
// alike), different per seed.
inline cv::Mat testImage(int width, int height, int seed = 0)
{
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        auto* row = image.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x)
            row[x] = cv::Vec3b(static_cast<uint8_t>((x + seed * 7) & 0xFF),
                               static_cast<uint8_t>((y * 2 + seed) & 0xFF),
                               static_cast<uint8_t>(((x ^ y) + seed * 3) & 0xFF));
    }
    cv::circle(image, {width / 3, height / 2}, std::max(4, height / 6), {30, 200, 90}, -1);
    return image;
}

// The image as the camera delivers it: JPEG with the counter at bytes 6 and
// 7, zero-padded to `bufferSize` bytes (no padding when 0).
inline std::vector<uint8_t> makeSample(const cv::Mat& bgr, uint16_t counter, size_t bufferSize = 0,
                                       int quality = 85)
{
    platform::MjpegEncoder encoder;
    std::vector<uint8_t> out;
    std::string error;
    if (!encoder.encode(bgr, counter, quality, out, error)) return {};
    if (bufferSize > out.size()) out.resize(bufferSize, 0);
    return out;
}

} // namespace halvern_sdk::test
