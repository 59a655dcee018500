#include "zarun/api/ZarunApi.h"

#include <iostream>
#include <utility>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/Encryption.h"
#include "zarun/api/ZarunContext.h"
#include "zarun/api/ZarunContextInternal.h"

namespace halvern_sdk::zarun::api {

namespace {
const char* const NO_CONTEXT = "Uninitialized ZARUN context.";
}

void DefaultLogSink(const char* context, const char* message, int level)
{
    const char* text = message ? message : "";
    switch (level) {
    case 0:
        std::cout << text << std::endl;
        break;
    case 1:
        std::cout << "WARNING (" << (context ? context : "") << "): " << text << std::endl;
        break;
    case 2:
        // Only a host inside one of its calls can catch the exception; an
        // engine thread logs the report and goes on.
        if (detail::mayRaiseReports()) throw Exception(text);
        std::cerr << "ERROR (" << (context ? context : "") << "): " << text << std::endl;
        break;
    default:
        break;
    }
}

RESULT ZarunStartup()
{
    detail::HostCallScope call;
    if (ZarunContext::get()) return RESULT_OK;
    ZARUN_REPORT_ERROR(NO_CONTEXT);
    const RESULT result = ZarunContext::lastStartupResult();
    // On an engine thread a shut-down still in progress leaves no context
    // although the last start-up succeeded: that counts as a failed start.
    return result != RESULT_OK ? result : RESULT_FAILURE;
}

RESULT ZarunShutdown()
{
    detail::HostCallScope call;
    // The engine's threads report until they have stopped: the sink is
    // swapped only then (later, on the releasing thread, when the shut-down
    // is asked from inside a notification).
    ZarunContext::release(
        [] { data_abstraction::enableEncryptedLog(data_abstraction::EncryptedLogOutput()); });
    return RESULT_OK;
}

RESULT PollFingers(Frame& frame, std::vector<Point3D>& points)
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return RESULT_FAILURE;
    }
    return context->pollFingers(frame, points);
}

RESULT SetProperty(ZARUN_PROPERTY property, void* data, size_t size)
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return RESULT_FAILURE;
    }
    return context->setProperty(property, data, size);
}

RESULT GetProperty(ZARUN_PROPERTY property, void* data, size_t size)
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return RESULT_FAILURE;
    }
    return context->getProperty(property, data, size);
}

RESULT RegisterNotification(ZARUN_EVENT event, Notification notification)
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return RESULT_FAILURE;
    }
    // A null function clears the slot rather than leaving a call through null.
    NotificationFunction callable;
    if (notification) callable = [notification](void* data, size_t size) { notification(data, size); };
    return context->registerNotification(event, std::move(callable));
}

RESULT RegisterNotification(ZARUN_EVENT event, SimpleNotification notification)
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return RESULT_FAILURE;
    }
    NotificationFunction callable;
    if (notification) callable = [notification](void*, size_t) { notification(); };
    return context->registerNotification(event, std::move(callable));
}

namespace debug {

RESULT StartRecording(std::string folder)
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return RESULT_FAILURE;
    }
    return context->startRecording(std::move(folder));
}

bool IsRecording()
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return false;
    }
    return context->isRecording();
}

} // namespace debug

namespace api_utils {

RESULT to2D(const float& x, const float& y, const float& z, float& row, float& col,
            float& disparity)
{
    detail::HostCallScope call;
    const std::shared_ptr<ZarunContext> context = ZarunContext::get();
    if (!context) {
        ZARUN_REPORT_ERROR(NO_CONTEXT);
        return RESULT_FAILURE;
    }
    data_abstraction::Candidate3D candidate;
    candidate.x = x;
    candidate.y = y;
    candidate.z = z;
    const RESULT result = context->to2D(candidate);
    row = candidate.v;
    col = candidate.u;
    disparity = candidate.d;
    return result;
}

} // namespace api_utils

} // namespace halvern_sdk::zarun::api
