#pragma once
// The engine's programming interface. Every call but ZarunShutdown first
// obtains the one engine context, creating and starting it when there is none.
//
// Make every call inside a try block: unless the host installs a sink of its
// own (data_abstraction::setLogSink), the engine's DefaultLogSink raises
// Exception for an error report made inside the call. Reports made on the
// engine's own threads are printed instead and never reach the host as
// exceptions.
//
// Properties and notifications carry records, not raw bytes: ZarunTypes.h
// names the record of each (TRACKING_ROI and SECONDARY_ROI read a
// data_abstraction::PhysicalROI, LISTENING_COMPLETED delivers a
// data_abstraction::Candidate3D; both from data_abstraction/Candidates.h,
// included here), with the size to pass.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_abstraction/Candidates.h"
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
// the message, level 1 a warning line, any other level nothing. Level 2
// raises Exception on a host's thread inside one of the calls below; on any
// other thread (the engine's detection, event and notification threads, the
// camera's and the pipelines' workers) it prints "ERROR (" + context + "): "
// and the message to the error stream and the thread goes on.
void DefaultLogSink(const char* context, const char* message, int level);

using Notification = void (*)(void* data, size_t size);
using SimpleNotification = void (*)();

RESULT ZarunStartup();
// Releases the context (also fine without one), then collects further
// reports for enciphering instead of printing them. Always 0. Called from
// inside a notification it returns at once; the release, and the swap of
// the sink after it, finish on a thread of their own once every engine
// thread has stopped (a later ZarunShutdown or ZarunStartup of the host
// waits for that). The engine is shut down for the host when the call
// returns: a PollFingers still waiting on it fails as after any shut-down.
RESULT ZarunShutdown();
// Waits for the next processed frame; fills both images and one point per
// tracked finger. Never waits without bound: when the camera delivers no
// usable pair for a few seconds detection ends with a report, and this call
// then fails with -1 ("Unable to poll fingers: detection is not running.").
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
