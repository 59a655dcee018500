#pragma once
// A camera without a capture graph: its samples are fed by hand straight
// into its sample callbacks, so pairing and frame requests can be driven (and
// timed) sample by sample. Used by the camera tests and the sample-path
// benchmark.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "video_capture/MJPEGCamera.h"

namespace halvern_sdk::test {

using video_capture::CameraFrame;
using video_capture::CAPTURE_SETTING;
using video_capture::VC_OK;
using video_capture::VC_RESULT;

class FedCamera : public video_capture::MJPEGCamera {
public:
    explicit FedCamera(std::string name) : MJPEGCamera(std::move(name)) {}

    VC_RESULT initImpl(CAPTURE_SETTING&) override
    {
        m_initialised.store(true);
        return VC_OK;
    }
    VC_RESULT resetImpl(CAPTURE_SETTING& settings) override
    {
        storeSettings(settings);
        return VC_OK;
    }
    VC_RESULT getFrames(CameraFrame& out, const CameraFrame* previous) override
    {
        return requestPair(out, previous, true);
    }
    // The pair as delivered, not decoded.
    VC_RESULT getRawFrames(CameraFrame& out, const CameraFrame* previous)
    {
        return requestPair(out, previous, false);
    }

    // Hands `sample` to the camera's callback as the capture graph would; the
    // callback copies it, so the caller may reuse the buffer at once.
    void feed(int camera, std::vector<uint8_t>& sample)
    {
        uint8_t* data = sample.data();
        sampleCallback(camera)->onSample(data, static_cast<int32_t>(sample.size()), 0);
    }
    void feed(int camera, std::vector<uint8_t>&& sample) { feed(camera, sample); }
    void feed(int camera, const std::vector<uint8_t>& sample)
    {
        std::vector<uint8_t> copy(sample);
        feed(camera, copy);
    }
};

} // namespace halvern_sdk::test
