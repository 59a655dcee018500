#pragma once
// The engine's programming interface. Every call but ZarunShutdown first
// obtains the one engine context, creating and starting it when there is none.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "zarun/api/ZarunTypes.h"

namespace halvern_sdk::zarun::api {

// The newest images handed to the host. Each buffer holds an 8-bit 3-channel
// image of rows x cols pixels. A buffer that already has the right size is
// reused by the next PollFingers, so a host that keeps one sees it
// overwritten.
struct Frame {
    std::shared_ptr<uint8_t[]> buffer[2];  // master, slave
    uint64_t size[2] = {0, 0};             // bytes
    uint64_t timeStamp[2] = {0, 0};        // milliseconds
    int32_t rows = 0;
    int32_t cols = 0;
};

// One tracked finger in the engine's 3-D frame.
struct Point3D {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// Raised only by the engine's default log sink for an error report.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
};

// The sink the engine installs when the host installed none: level 0 prints
// the message, level 1 a warning line, level 2 raises Exception, any other
// level nothing.
void DefaultLogSink(const char* context, const char* message, int level);

using Notification = void (*)(void* data, size_t size);
using SimpleNotification = void (*)();

RESULT ZarunStartup();
// Releases the context (also fine without one), then collects further
// reports for enciphering instead of printing them. Always 0.
RESULT ZarunShutdown();
// Waits for the next processed frame; fills both images and one point per
// tracked finger.
RESULT PollFingers(Frame& frame, std::vector<Point3D>& points);
RESULT SetProperty(ZARUN_PROPERTY property, void* data, size_t size);
RESULT GetProperty(ZARUN_PROPERTY property, void* data, size_t size);
// A null function clears the event's notification.
RESULT RegisterNotification(ZARUN_EVENT event, Notification notification);
RESULT RegisterNotification(ZARUN_EVENT event, SimpleNotification notification);

namespace debug {
// An empty folder asks for a new numbered recording folder.
RESULT StartRecording(std::string folder);
bool IsRecording();
} // namespace debug

namespace api_utils {
// Projects a 3-D point into the raw master image: row, column, disparity.
RESULT to2D(const float& x, const float& y, const float& z, float& row, float& col,
            float& disparity);
} // namespace api_utils

} // namespace halvern_sdk::zarun::api
