#pragma once
// The stereo camera module with two OV9726 sensors behind one bridge: one
// capture device with one output per sensor, a grab filter and a null
// renderer per output, and sensor control over the extension unit.

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "platform/capture/CaptureFramework.h"
#include "video_capture/GrabFilter.h"
#include "video_capture/MJPEGCamera.h"

namespace halvern_sdk::video_capture {

class CamOV9726 : public MJPEGCamera {
public:
    // `reversed`: the device's first output feeds the master (kind "_Rev").
    explicit CamOV9726(bool reversed = false);
    ~CamOV9726() override;

    VC_RESULT initImpl(CAPTURE_SETTING& settings) override;
    VC_RESULT resetImpl(CAPTURE_SETTING& settings) override;

    VC_RESULT getFrames(CameraFrame& out, const CameraFrame* previous) override;
    VC_RESULT followFrames(CameraFrame& out, const CameraFrame* previous) override;
    // The newest pair still MJPEG-encoded; each size is the sample's length.
    VC_RESULT getRawFrames(CameraFrame& out, const CameraFrame* previous);
    // The same for a reader beside the host (a recorder of the encoded
    // samples): it takes the pairs the host's requests make.
    VC_RESULT followRawFrames(CameraFrame& out, const CameraFrame* previous);

    VC_RESULT getCameraInfo(CAMERA_INFO& info) override;
    VC_RESULT SetManualExposureGain() override;
    VC_RESULT SetAutoExposureGain() override;
    VC_RESULT SetManualWhite() override;
    VC_RESULT SetExposure(uint32_t exposure) override;
    VC_RESULT GetExposure(uint32_t* master, uint32_t* slave) override;
    VC_RESULT SetGain(float gain) override;
    VC_RESULT GetGain(float* master, float* slave) override;
    VC_RESULT SetWhiteBal(float red, float green, float blue) override;
    VC_RESULT GetWhiteBal(float* masterRed, float* masterGreen, float* masterBlue,
                          float* slaveRed, float* slaveGreen, float* slaveBlue) override;

    // Maps a region of each camera's frame (in the coordinates of the frames
    // delivered so far) to the sensors' readout start. -1 for a region
    // outside the frame or without rows or columns.
    VC_RESULT setCameraROI(const CameraROI& master, const CameraROI& slave);

    bool reversed() const { return m_reversed; }
    SensorWindow window(int camera) const;

protected:
    // A camera of this module under another name (the multi-resolution one).
    CamOV9726(std::string name, bool reversed);

    const bool m_reversed;
    const uint32_t m_rowBase = 40;
    const uint32_t m_colBase = 2;
    const std::string m_friendlyName = "USB Camera_OVL05B";
    const std::string m_devicePath = "USB#VID_05A9&PID_0105";

private:
    void releaseGraph();
    // Tells the device when the host took its first pair since the graph ran.
    VC_RESULT noteHostPair(VC_RESULT result);
    void setWindow(int camera, const SensorWindow& window);

    std::shared_ptr<platform::FilterGraph> m_graph;
    std::shared_ptr<platform::CaptureFilter> m_device;
    platform::Pin* m_masterPin = nullptr;
    platform::Pin* m_slavePin = nullptr;
    std::shared_ptr<CGrabFilter> m_masterGrab;
    std::shared_ptr<CGrabFilter> m_slaveGrab;
    std::shared_ptr<platform::Filter> m_masterRenderer;
    std::shared_ptr<platform::Filter> m_slaveRenderer;
    std::atomic<bool> m_hostTookPair{false};
    mutable std::mutex m_windowMutex;
    std::array<SensorWindow, 2> m_windows{};
};

} // namespace halvern_sdk::video_capture
