/*
 * Holds the camera layer's single replaceable report handler and formats the failure texts for
 * capture-framework and sensor-control calls. The handler lives behind a shared pointer guarded by
 * a mutex: setCameraLogHandler swaps it, and reportCamera copies it and then calls it outside the
 * lock.
 */
#include "video_capture/CameraLog.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>

namespace halvern_sdk::video_capture {

namespace {

void defaultHandler(const char* location, const char* message, int /*level*/)
{
    std::cerr << "ERROR (" << (location ? location : "") << "): " << (message ? message : "")
              << std::endl;
}

// The handler may be replaced (CAPTURE_LOGGER) while a streaming thread
// reports, so readers take a shared copy under a short lock.
std::mutex& handlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Function-local statics are built on first use, so a report made during static initialisation
// still finds the default handler.
std::shared_ptr<const CameraLogHandler>& handlerSlot()
{
    static std::shared_ptr<const CameraLogHandler> slot =
        std::make_shared<const CameraLogHandler>(defaultHandler);
    return slot;
}

std::string hex(unsigned long value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%lx", value);
    return text;
}

} // namespace

void setCameraLogHandler(CameraLogHandler handler)
{
    auto next = std::make_shared<const CameraLogHandler>(handler ? std::move(handler)
                                                                 : CameraLogHandler(defaultHandler));
    // The new handler is built before the lock, so the critical section is only the pointer swap.
    std::lock_guard<std::mutex> lock(handlerMutex());
    handlerSlot() = std::move(next);
}

CameraLogHandler getCameraLogHandler()
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    return *handlerSlot();
}

void reportCamera(const std::string& location, const std::string& message, int level)
{
    std::shared_ptr<const CameraLogHandler> handler;
    {
        std::lock_guard<std::mutex> lock(handlerMutex());
        // The copied pointer keeps a replaced handler alive until its call ends, and calling it
        // after unlocking lets a handler report or replace the handler without deadlocking on the
        // non-recursive mutex.
        handler = handlerSlot();
    }
    (*handler)(location.c_str(), message.c_str(), level);
}

// A negative hr sign-extends when a long is 64 bits; masking keeps eight hex digits, so -1 prints
// as ffffffff.
std::string graphFailureMessage(long hr, const char* file, int line)
{
    // HRESULTs are 32-bit: print the low 32 bits as the platform did.
    return "ERROR: hr = 0x" + hex(static_cast<unsigned long>(hr) & 0xFFFFFFFFUL) + "\n" +
           (file ? file : "") + " at line " + std::to_string(line) + "\n";
}

std::string sensorFailureMessage(const char* signature, long hr)
{
    return std::string("ERROR in:\n") + (signature ? signature : "") + "\nHRESULT: 0x" +
           hex(static_cast<unsigned long>(hr) & 0xFFFFFFFFUL) + "\n";
}

} // namespace halvern_sdk::video_capture
