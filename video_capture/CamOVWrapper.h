#pragma once
// The multi-resolution stereo camera (kinds "OV9726_Multires" and
// "OV9726_Multires_Rev"): its sensors may capture at another size than the
// engine works at, or read out only a window, while decoded pairs still
// come at the working size fixed by init. A capture taller than the working
// size is downscaled whole (mode 0); a region set in all eight values is
// resized into its place in an otherwise black working-size image (mode 1);
// otherwise pairs pass through as captured (mode 2). Encoded pairs are not
// transformed: they come at capture size. Only firmware 1.15.9.13 is
// accepted. Its name "CamOVWrapper" makes the recorder choice take the
// multi-resolution frame recorder.
//
// Threads: settings are applied on the caller's thread while another thread
// may fetch pairs; the mode, the region views and the working-size buffers
// change only under m_outputMutex, which a fetch holds while it fills them.
// The capture size is read by the frame recorder under m_captureMutex.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "video_capture/CamOV9726.h"

namespace halvern_sdk::video_capture {

class CamOVWrapper : public CamOV9726 {
public:
    enum Mode : int32_t { DOWNSCALE = 0, REGION = 1, PASS_THROUGH = 2 };

    explicit CamOVWrapper(bool reversed = false);
    ~CamOVWrapper() override;

    // -8 when sensor control cannot be opened or the firmware not read, -1
    // for another firmware version (reported, nothing built); otherwise the
    // camera's initialisation, in pass-through mode at the settings' size.
    VC_RESULT init(CAPTURE_SETTING& settings) override;
    // The same capture size only stores the settings (no reset, no mode
    // change). A region that does not lie inside the working image after its
    // flip is refused (-1, reported) before anything changes.
    VC_RESULT applySettings(CAPTURE_SETTING& settings) override;
    // The newest pair at the working size.
    VC_RESULT getFrames(CameraFrame& out, const CameraFrame* previous) override;
    VC_RESULT followFrames(CameraFrame& out, const CameraFrame* previous) override;

    // The size the sensors capture at; 0 x 0 while a change is applied.
    void captureSize(uint32_t& width, uint32_t& height) const;
    Mode mode() const;
    const std::string& expectedFirmware() const { return m_expectedFirmware; }

protected:
    // The working-size pair made from the capture pair just fetched.
    VC_RESULT transform(CameraFrame& out, const CameraFrame& capture, VC_RESULT fetched);

    mutable std::mutex m_captureMutex;
    uint32_t m_outputWidth = 0;
    uint32_t m_outputHeight = 0;
    uint32_t m_captureWidth = 0;
    uint32_t m_captureHeight = 0;
    CameraFrame m_captureFrame;
    CameraFrame m_outputFrame;
    std::array<cv::Rect, 2> m_roiViews{};
    const std::string m_expectedFirmware = "1.15.9.13";
    Mode m_mode = PASS_THROUGH;
    mutable std::mutex m_outputMutex;

    // Working-size buffers of the output frame's own (not the capture's).
    void ownOutputBuffers(bool black);
};

} // namespace halvern_sdk::video_capture
