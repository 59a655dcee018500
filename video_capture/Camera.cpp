/*
 * Gives every camera default controls and builds the concrete camera for a kind string.
 */
#include "video_capture/Camera.h"

#include "video_capture/CamOV9726.h"
#include "video_capture/CamOVWrapper.h"

namespace halvern_sdk::video_capture {

Camera::Camera(std::string name) : m_name(std::move(name)) {}

// Each default returns VC_NOT_SUPPORTED, so a subclass overrides only the controls its device has,
// and an absent control reports that code instead of failing.
VC_RESULT Camera::applySettings(CAPTURE_SETTING&) { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::getCameraInfo(CAMERA_INFO&) { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::SetManualExposureGain() { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::SetAutoExposureGain() { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::SetManualWhite() { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::SetExposure(uint32_t) { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::GetExposure(uint32_t*, uint32_t*) { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::SetGain(float) { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::GetGain(float*, float*) { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::SetWhiteBal(float, float, float) { return VC_NOT_SUPPORTED; }
VC_RESULT Camera::GetWhiteBal(float*, float*, float*, float*, float*, float*)
{
    return VC_NOT_SUPPORTED;
}

// Kinds match exactly and case-sensitively; the _Rev kinds pass true for reversed, and an unknown
// kind gives nullptr, which the caller has to check.
std::unique_ptr<Camera> createCamera(const std::string& kind)
{
    if (kind == "OV9726") return std::make_unique<CamOV9726>(false);
    if (kind == "OV9726_Rev") return std::make_unique<CamOV9726>(true);
    if (kind == "OV9726_Multires") return std::make_unique<CamOVWrapper>(false);
    if (kind == "OV9726_Multires_Rev") return std::make_unique<CamOVWrapper>(true);
    return nullptr;
}

} // namespace halvern_sdk::video_capture
