#pragma once
// The simulated stereo camera behind the video-capture layer, filming a
// scene at 640 x 480 and 30 frames per second with free pacing, for the
// checks that close the loop through the sensor registers: decoded master
// images and frame records of the pairs the layer delivers.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/FrameRecords.h"
#include "platform/capture/SimulatedStereoCamera.h"
#include "video_capture/VideoCaptureApi.h"

namespace halvern_sdk::test {

inline platform::SimulatedCameraConfig freelyPaced(platform::SceneScript scene)
{
    platform::SimulatedCameraConfig config;
    scene.pacing = platform::Pacing::Free;
    config.scene = std::move(scene);
    return config;
}

// A frame record that frees its buffers.
struct OwnedFrame {
    data_abstraction::ZarunFrame frame;
    OwnedFrame() = default;
    OwnedFrame(const OwnedFrame&) = delete;
    OwnedFrame& operator=(const OwnedFrame&) = delete;
    ~OwnedFrame() { frame.release(); }
};

class SimulatedLightCamera {
public:
    explicit SimulatedLightCamera(platform::SceneScript scene) : m_sim(freelyPaced(std::move(scene)))
    {
        video_capture::api::ReleaseCapture();
        auto& camera = video_capture::api::GetCamera("OV9726");
        if (!camera) return;
        video_capture::CAPTURE_SETTING settings;
        settings.frameWidth = 640;
        settings.frameHeight = 480;
        settings.frameRate = 30;
        m_started = camera->init(settings) >= 0;
    }
    ~SimulatedLightCamera()
    {
        video_capture::api::ReleaseCapture();
        video_capture::api::SetCaptureSettings(video_capture::CAPTURE_SETTING{});
    }
    SimulatedLightCamera(const SimulatedLightCamera&) = delete;
    SimulatedLightCamera& operator=(const SimulatedLightCamera&) = delete;

    bool started() const { return m_started; }
    platform::SimulatedStereoCamera& device() { return m_sim.camera(); }

    // The next pair: the master image (a deep copy) and its time stamp.
    bool grab(cv::Mat& master, uint64_t& timeStamp)
    {
        if (video_capture::api::GetFrames(m_pair) != video_capture::VC_OK) return false;
        const cv::Mat view(m_pair.rows, m_pair.cols, CV_8UC3, m_pair.buffer[0].get());
        master = view.clone();
        timeStamp = m_pair.timeStamp[0];
        return true;
    }

    // The next pair as the engine's frame record (both images copied).
    bool grab(data_abstraction::ZarunFrame& frame)
    {
        if (video_capture::api::GetFrames(m_pair) != video_capture::VC_OK) return false;
        const size_t bytes = static_cast<size_t>(m_pair.rows) * m_pair.cols * 3;
        if (frame.rows != m_pair.rows || frame.cols != m_pair.cols || !frame.image[0])
            frame.allocate(m_pair.rows, m_pair.cols, bytes);
        for (int c = 0; c < 2; ++c) {
            std::memcpy(frame.image[c], m_pair.buffer[c].get(), bytes);
            frame.timeStamp[c] = m_pair.timeStamp[c];
        }
        return true;
    }

    // Exposure and gain the master sensor's registers hold.
    void settings(uint32_t& exposure, float& gain)
    {
        auto& camera = video_capture::api::GetCamera("");
        exposure = 0;
        gain = 0.0f;
        if (camera) {
            camera->GetExposure(&exposure, nullptr);
            camera->GetGain(&gain, nullptr);
        }
    }

private:
    platform::ScopedSimulatedCamera m_sim;
    bool m_started = false;
    video_capture::CameraFrame m_pair;
};

} // namespace halvern_sdk::test
