#pragma once
// What the controllers share: the camera behind the video-capture layer and
// the two report forms of their camera calls.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterReader.h"
#include "video_capture/Camera.h"
#include "video_capture/VideoCaptureApi.h"

namespace halvern_sdk::video_capture::detail {

// The layer's camera when it exists and is initialised, else null.
inline Camera* initialisedCamera()
{
    auto& camera = api::GetCamera("");
    return camera && camera->isInitialised() ? camera.get() : nullptr;
}

// The master sensor's exposure and gain, read from the camera directly;
// VC_NOT_INITIALISED when there is no initialised camera.
inline VC_RESULT readExposureGain(uint32_t& exposure, float& gain)
{
    Camera* camera = initialisedCamera();
    if (!camera) return VC_NOT_INITIALISED;
    VC_RESULT hr = camera->GetExposure(&exposure, nullptr);
    if (hr >= 0) hr = camera->GetGain(&gain, nullptr);
    return hr;
}

// The master sensor's exposure and gain, written to the camera directly.
inline VC_RESULT writeExposureGain(uint32_t exposure, float gain)
{
    Camera* camera = initialisedCamera();
    if (!camera) return VC_NOT_INITIALISED;
    VC_RESULT hr = camera->SetExposure(exposure);
    if (hr >= 0) hr = camera->SetGain(gain);
    return hr;
}

// "ERROR:\nRESULT: %d\n%s\nline%d\n": the form of failed camera reads.
inline std::string failedReadMessage(int result, const char* file, int line)
{
    char head[64];
    std::snprintf(head, sizeof(head), "ERROR:\nRESULT: %d\n", result);
    return std::string(head) + file + "\nline" + std::to_string(line) + "\n";
}

// "whiteBalanceGains", three floats, into `gains`; false (reported, `gains`
// unchanged) when missing, mistyped or of another size.
inline bool readWhiteBalanceGains(const data_abstraction::ParameterSet& params, std::array<float, 3>& gains)
{
    std::vector<float> values;
    data_abstraction::ParameterReader read(params);
    read("whiteBalanceGains", values);
    if (!read.ok()) return false;
    if (values.size() != 3) {
        ZARUN_REPORT_ERROR("Parameter whiteBalanceGains size has to be 3");
        return false;
    }
    std::copy(values.begin(), values.end(), gains.begin());
    return true;
}

} // namespace halvern_sdk::video_capture::detail

#define VC_CONTROLLER_REPORT_READ(result)                                              \
    ZARUN_REPORT_ERROR(::halvern_sdk::video_capture::detail::failedReadMessage(       \
        static_cast<int>(result), __FILE__, __LINE__))
#define VC_CONTROLLER_REPORT_WRITE(result)                                             \
    ZARUN_REPORT_ERROR(::halvern_sdk::data_abstraction::failedCalleeMessage(          \
        static_cast<int>(result), __FILE__, __LINE__))
