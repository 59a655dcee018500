#pragma once
// The camera layer reports through a handler of its own, so the engine can
// route camera reports separately from its own sink.

#include <string>

#include "data_abstraction/ErrorReport.h"
#include "video_capture/VideoCaptureTypes.h"

namespace halvern_sdk::video_capture {

// Replaces the layer's handler; an empty handler restores the default, which
// writes "ERROR (" + location + "): " + message to standard error.
void setCameraLogHandler(CameraLogHandler handler);
CameraLogHandler getCameraLogHandler();

// Hands one report to the layer's handler. A handler may throw (the engine's
// does for errors); callers on camera threads catch at their entry.
void reportCamera(const std::string& location, const std::string& message, int level);

// "ERROR: hr = 0x%x\n%s at line %d\n": a failed capture-framework call.
std::string graphFailureMessage(long hr, const char* file, int line);

// "ERROR in:\n%s\nHRESULT: 0x%x\n": a failed sensor-control call.
std::string sensorFailureMessage(const char* signature, long hr);

} // namespace halvern_sdk::video_capture

#define VC_REPORT(msg, level) \
    ::halvern_sdk::video_capture::reportCamera(ZARUN_LOCATION(), std::string(msg), (level))
#define VC_REPORT_ERROR(msg) VC_REPORT(msg, 2)
#define VC_REPORT_WARNING(msg) VC_REPORT(msg, 1)
#define VC_REPORT_INFO(msg) VC_REPORT(msg, 0)
// A failed capture-framework call, reported where it happened.
#define VC_REPORT_HR(hr) \
    VC_REPORT_ERROR(::halvern_sdk::video_capture::graphFailureMessage((hr), __FILE__, __LINE__))
