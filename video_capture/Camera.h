#pragma once
// The abstract stereo camera and the factory that builds one by kind.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "data_abstraction/FrameRecords.h"
#include "video_capture/CameraInfo.h"
#include "video_capture/VideoCaptureTypes.h"

namespace halvern_sdk::video_capture {

class Camera {
public:
    virtual ~Camera() = default;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Builds the capture graph and applies `settings`; a zero size or rate is
    // replaced by the device's, so the caller's settings show what runs.
    virtual VC_RESULT init(CAPTURE_SETTING& settings) = 0;
    virtual VC_RESULT applySettings(CAPTURE_SETTING& settings);
    // The newest frame pair, decoded; `previous` (may be null) is the pair
    // delivered last, which is never delivered again. A camera whose wait
    // for a new pair ran out returns VC_NO_PAIR_IN_TIME, apart from a failed
    // decoding (-1) and a camera that is closing (VC_NOT_INITIALISED).
    virtual VC_RESULT getFrames(CameraFrame& out, const CameraFrame* previous) = 0;
    // The same for a reader beside the host (the recorder): a source that
    // makes each pair when its host asks is paced by the host alone, so a
    // fast reader does not make it run ahead of a slow host, and a reader
    // that stops does not hold it.
    virtual VC_RESULT followFrames(CameraFrame& out, const CameraFrame* previous)
    {
        return getFrames(out, previous);
    }
    virtual VC_RESULT getCameraInfo(CAMERA_INFO& info);
    virtual VC_RESULT SetManualExposureGain();
    virtual VC_RESULT SetAutoExposureGain();
    virtual VC_RESULT SetManualWhite();
    virtual VC_RESULT SetExposure(uint32_t exposure);
    virtual VC_RESULT GetExposure(uint32_t* master, uint32_t* slave);
    virtual VC_RESULT SetGain(float gain);
    virtual VC_RESULT GetGain(float* master, float* slave);
    virtual VC_RESULT SetWhiteBal(float red, float green, float blue);
    virtual VC_RESULT GetWhiteBal(float* masterRed, float* masterGreen, float* masterBlue,
                                  float* slaveRed, float* slaveGreen, float* slaveBlue);

    const std::string& name() const { return m_name; }
    CAPTURE_SETTING settings() const
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        return m_settings;
    }
    bool isInitialised() const { return m_initialised.load(); }

protected:
    explicit Camera(std::string name);

    void storeSettings(const CAPTURE_SETTING& settings)
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        m_settings = settings;
    }

    std::string m_name;
    // Written by resets on the caller's thread, read by frame requests.
    CAPTURE_SETTING m_settings{};
    mutable std::mutex m_settingsMutex;
    std::atomic<bool> m_initialised{false};
};

// "OV9726" and "OV9726_Rev" (master and slave outputs swapped) and the
// multi-resolution "OV9726_Multires" and "OV9726_Multires_Rev" are made
// here; any other kind gives none.
std::unique_ptr<Camera> createCamera(const std::string& kind);

} // namespace halvern_sdk::video_capture
