#pragma once
// What the parts of ZarunContext (lifetime and start-up, detection thread,
// events, properties, recording) and the programming interface share;
// nothing outside zarun/api uses it (tests aside).

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

namespace halvern_sdk::zarun::api::detail {

// True on threads the engine runs host code on (detection thread, event
// threads, notification threads, dispatching module threads): a release
// asked for there cannot wait for the call it is part of.
bool isEngineThread() noexcept;

// Marks the calling thread as an engine thread for its lifetime.
class EngineThreadMark {
public:
    EngineThreadMark();
    ~EngineThreadMark();
    EngineThreadMark(const EngineThreadMark&) = delete;
    EngineThreadMark& operator=(const EngineThreadMark&) = delete;

private:
    bool m_previous;
};

// Marks the calling thread, for its lifetime, as inside a host's call of the
// programming interface. Nested calls (the host calling in from a
// notification) count once.
class HostCallScope {
public:
    HostCallScope();
    ~HostCallScope();
    HostCallScope(const HostCallScope&) = delete;
    HostCallScope& operator=(const HostCallScope&) = delete;

private:
    bool m_previous;
};

// True where an error report may be raised as an exception: on a thread
// inside a host's call that is not one of the engine's threads. Elsewhere
// nobody would catch it, and an engine thread must go on after a report.
bool mayRaiseReports() noexcept;

// A report made where nobody can catch what the sink throws (the default
// sink raises Exception for errors): the text reaches the standard error
// stream instead and the thread goes on.
void reportContained(const std::string& location, const std::string& message,
                     int level = 2) noexcept;

// A thread cannot join itself: stopped from its own thread (a notification
// releasing the engine), it is let go instead.
void joinUnlessSelf(std::thread& thread);

inline int32_t readInt32(const void* data)
{
    int32_t value = 0;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

inline void writeInt32(void* data, int32_t value) { std::memcpy(data, &value, sizeof(value)); }

inline constexpr const char* INVALID_EVENT_ARGUMENTS =
    "Cannot dispatch event: invalid event arguments.";
inline constexpr const char* GET_NOT_INITIALIZED =
    "Unable to get property: ZARUN is not initialized.";

} // namespace halvern_sdk::zarun::api::detail
