/*
 * Binds the tool's engine interface to the live engine: each LiveEngine method passes its
 * arguments straight to the matching engine call and returns that call's result, with no state or
 * checks of its own.
 */
#include "samples/quillet/EngineCalls.h"

#include "zarun/api/RecordingInfo.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::quillet {

namespace api = zarun::api;

RESULT LiveEngine::startup() { return api::ZarunStartup(); }
RESULT LiveEngine::shutdown() { return api::ZarunShutdown(); }

RESULT LiveEngine::pollFingers(api::Frame& frame, std::vector<api::Point3D>& points)
{
    return api::PollFingers(frame, points);
}

RESULT LiveEngine::setProperty(ZARUN_PROPERTY property, void* data, size_t size)
{
    return api::SetProperty(property, data, size);
}

RESULT LiveEngine::getProperty(ZARUN_PROPERTY property, void* data, size_t size)
{
    return api::GetProperty(property, data, size);
}

RESULT LiveEngine::registerNotification(ZARUN_EVENT event, api::Notification notification)
{
    return api::RegisterNotification(event, notification);
}

// This overload takes a SimpleNotification and reaches the engine's matching overload by its
// argument type.
RESULT LiveEngine::registerNotification(ZARUN_EVENT event, api::SimpleNotification notification)
{
    return api::RegisterNotification(event, notification);
}

RESULT LiveEngine::startRecording(const std::string& folder) { return api::debug::StartRecording(folder); }
bool LiveEngine::isRecording() { return api::debug::IsRecording(); }

RESULT LiveEngine::to2D(float x, float y, float z, float& row, float& col, float& disparity)
{
    return api::api_utils::to2D(x, y, z, row, col, disparity);
}

// Unlike the other calls, the calibration path comes from the environment helpers rather than the
// api namespace.
std::string LiveEngine::calibDataPath() { return utils::getCalibDataPath(); }

std::string LiveEngine::recordingFolder() { return api::debug::recordingFolder(); }

} // namespace halvern_sdk::quillet
