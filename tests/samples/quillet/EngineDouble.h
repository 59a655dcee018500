/*
 * Each engine call goes through record, which logs the call name and the current poll count under
 * a mutex. It then throws if the call is named by throwOn, or returns the scripted result,
 * RESULT_OK by default. pollFingers paints both frame buffers in colour, advances polls and then
 * runs the script, and the test can inspect the log through calls, countOf and pollBefore.
 * FrameClock derives time from the double's poll count. DisplayDouble keeps posted images and
 * returns keys keyed by post count, while ForwardingDisplay lets the tool own a window whose work
 * lands on a DisplayDouble the test keeps.
 */
#pragma once
// A scripted engine for the tool's tests: answers every call, records the
// calls in order, delivers a fixed image per poll and runs a script after
// each poll (raising notifications, failing calls). Its clock is frame time,
// so a run of half a minute takes no real time.

#include <cstring>
#include <functional>
#include <stdexcept>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "samples/quillet/EngineCalls.h"
#include "samples/quillet/RenderingThread.h"
#include "samples/quillet/Tool.h"

namespace halvern_sdk::test {

class EngineDouble final : public quillet::EngineCalls {
public:
    EngineDouble(int rows = 480, int cols = 640);

    RESULT startup() override { return record("startup"); }
    RESULT shutdown() override;
    RESULT pollFingers(zarun::api::Frame& frame, std::vector<zarun::api::Point3D>& points) override;
    RESULT setProperty(zarun::ZARUN_PROPERTY property, void* data, size_t size) override;
    RESULT getProperty(zarun::ZARUN_PROPERTY property, void* data, size_t size) override;
    RESULT registerNotification(zarun::ZARUN_EVENT event, zarun::api::Notification notification) override;
    RESULT registerNotification(zarun::ZARUN_EVENT event, zarun::api::SimpleNotification notification) override;
    RESULT startRecording(const std::string& folder) override;
    bool isRecording() override { return recording; }
    // A pinhole camera looking down z with the image centre in the middle.
    RESULT to2D(float x, float y, float z, float& row, float& col, float& disparity) override;
    std::string calibDataPath() override { return calibFolder; }
    std::string recordingFolder() override { return recordFolder; }

    // Raises a state change as the engine would (the state read back by the
    // tool's callback).
    void raiseState(int32_t state);
    void raiseListeningCompleted(const data_abstraction::Candidate3D& candidate);

    std::vector<std::string> calls() const;
    int countOf(const std::string& call) const;
    // Index of the poll that preceded the first `call`, -1 when never made.
    int pollBefore(const std::string& call) const;

    // Results by call name ("startup", "register 1", "set 6", "poll", ...).
    std::map<std::string, RESULT> results;
    // Thrown as the engine's exception by the named call.
    std::string throwOn;
    // This is compared with polls before it is advanced, so 0 fails the very first poll; -1
    // disables it.
    int throwAtPoll = -1;
    // Called at the end of each successful poll with that poll's 0-based index; polls already
    // holds the new count.
    std::function<void(int poll, EngineDouble& engine)> script;
    std::vector<zarun::api::Point3D> fingers;
    // Read back by getProperty(STATE). It is written by raiseState and by a successful 4-byte
    // setProperty(STATE).
    int32_t state = -1;
    data_abstraction::PhysicalROI zone;
    std::string calibFolder;
    std::string recordFolder;
    bool recording = false;
    int polls = 0;
    double framePeriod = 1.0 / 30.0;
    cv::Scalar colour{255, 255, 255};

private:
    RESULT record(const std::string& call);

    const int m_rows;
    const int m_cols;
    mutable std::mutex m_mutex;
    // These run in parallel with m_callPoll: m_callPoll[i] is the value of polls when m_calls[i]
    // was recorded.
    std::vector<std::string> m_calls;
    std::vector<int> m_callPoll;
};

// Frame time of the double as the tool's clock.
class FrameClock final : public quillet::ToolClock {
public:
    explicit FrameClock(const EngineDouble& engine) : m_engine(engine) {}
    // Time moves only as the double is polled: after 90 polls at 1/30 s it reads about 3 seconds.
    double seconds() override { return m_engine.polls * m_engine.framePeriod; }
    // Sleeps are only recorded, so a test can check them without waiting.
    void sleepMs(int milliseconds) override { slept.push_back(milliseconds); }
    // Returns a strictly increasing count, stepping by 7919 on each call.
    int64_t cpuTicks() override { return ++m_ticks * 7919; }
    std::vector<int> slept;

private:
    const EngineDouble& m_engine;
    int64_t m_ticks = 0;
};

// Keeps every posted image and hands out scripted keys.
class DisplayDouble final : public quillet::Display {
public:
    void notify(const cv::Mat& image) override
    {
        ++posts;
        if (onPost)
            onPost(image);
        // The first image is cloned. Later ones are copied into the last kept Mat unless keepAll
        // is set, so only the newest survives.
        if (keepAll || posted.empty())
            posted.push_back(image.clone());
        else
            image.copyTo(posted.back());
    }
    int getKey() override;
    void toggleFullscreen() override { ++toggles; }

    bool keepAll = false;         // else only the last image
    std::function<void(const cv::Mat&)> onPost;
    size_t posts = 0;
    std::vector<cv::Mat> posted;
    std::map<size_t, int> keysAtPost;  // key returned after the N-th post (1-based)
    int toggles = 0;
};

// Hands the tool a window that forwards to a double the test keeps (the
// tool frees its window at the end of the run).
class ForwardingDisplay final : public quillet::Display {
public:
    explicit ForwardingDisplay(quillet::Display& target) : m_target(target) {}
    void notify(const cv::Mat& image) override { m_target.notify(image); }
    int getKey() override { return m_target.getKey(); }
    void toggleFullscreen() override { m_target.toggleFullscreen(); }

private:
    quillet::Display& m_target;
};

// Definitions.
using namespace zarun;

inline EngineDouble::EngineDouble(int rows, int cols) : m_rows(rows), m_cols(cols) {}

// The call is logged before throwOn and results are consulted, so a call that fails or throws
// still shows in calls().
inline RESULT EngineDouble::record(const std::string& call)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
        m_callPoll.push_back(polls);
    }
    if (!throwOn.empty() && call == throwOn)
        throw api::Exception("scripted engine failure in " + call);
    const auto it = results.find(call);
    return it == results.end() ? RESULT_OK : it->second;
}

inline RESULT EngineDouble::shutdown()
{
    recording = false;
    return record("shutdown");
}

inline RESULT EngineDouble::pollFingers(api::Frame& frame, std::vector<api::Point3D>& points)
{
    const RESULT r = record("poll");
    if (throwAtPoll >= 0 && polls == throwAtPoll)
        throw api::Exception("scripted poll failure");
    if (r != RESULT_OK)
        return r;
    // Buffers are reallocated only when missing or of the wrong size, so the caller's buffers are
    // reused. At 480×640 each holds 921600 bytes.
    const uint64_t bytes = static_cast<uint64_t>(m_rows) * m_cols * 3;
    for (int k = 0; k < 2; ++k) {
        if (!frame.buffer[k] || frame.size[k] != bytes) {
            frame.buffer[k] = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
            frame.size[k] = bytes;
        }
        cv::Mat(m_rows, m_cols, CV_8UC3, frame.buffer[k].get()).setTo(colour);
        // The stamp uses polls before the increment, so the first frame is stamped 0 ms; fractions
        // of a millisecond are truncated.
        frame.timeStamp[k] = static_cast<uint64_t>(polls * framePeriod * 1000.0);
    }
    frame.rows = m_rows;
    frame.cols = m_cols;
    ++polls;
    points = fingers;
    if (script)
        script(polls - 1, *this);
    return RESULT_OK;
}

inline RESULT EngineDouble::setProperty(ZARUN_PROPERTY property, void* data, size_t size)
{
    std::string value;
    // 1- and 4-byte values are appended to the logged name, e.g. "set 6 1" for an int32 of 1 on
    // property 6. Other sizes log only the property.
    if (size == 1)
        value = std::to_string(*static_cast<const uint8_t*>(data));
    else if (size == 4)
        value = std::to_string(*static_cast<const int32_t*>(data));
    const RESULT r = record("set " + std::to_string(property) + (value.empty() ? "" : " " + value));
    // state changes only on success, so a scripted failure leaves the value the tool reads back
    // unchanged.
    if (r == RESULT_OK && property == STATE && size == 4)
        state = *static_cast<const int32_t*>(data);
    return r;
}

inline RESULT EngineDouble::getProperty(ZARUN_PROPERTY property, void* data, size_t size)
{
    const RESULT r = record("get " + std::to_string(property));
    // A scripted failure returns before anything is written to data.
    if (r != RESULT_OK)
        return r;
    switch (property) {
    case FRAME_WIDTH:
        if (size == 4)
            *static_cast<int32_t*>(data) = m_cols;
        break;
    case FRAME_HEIGHT:
        if (size == 4)
            *static_cast<int32_t*>(data) = m_rows;
        break;
    case STATE:
        if (size == 4)
            *static_cast<int32_t*>(data) = state;
        break;
    case TRACKING_ROI:
        if (size == sizeof(data_abstraction::PhysicalROI))
            *static_cast<data_abstraction::PhysicalROI*>(data) = zone;
        break;
    default:
        break;
    }
    // An unlisted property or a size mismatch leaves data untouched but still reports success.
    return RESULT_OK;
}

inline RESULT EngineDouble::registerNotification(ZARUN_EVENT event, api::Notification)
{
    return record("register " + std::to_string(event));
}

inline RESULT EngineDouble::registerNotification(ZARUN_EVENT event, api::SimpleNotification)
{
    return record("register " + std::to_string(event));
}

inline RESULT EngineDouble::startRecording(const std::string& folder)
{
    const RESULT r = record("record '" + folder + "'");
    // recording follows the outcome of the last startRecording; shutdown also clears it.
    recording = r == RESULT_OK;
    return r;
}

inline RESULT EngineDouble::to2D(float x, float y, float z, float& row, float& col, float& disparity)
{
    // The negated test also rejects NaN depths.
    if (!(z > 0.0f))
        return RESULT_FAILURE;
    const float f = 500.0f;
    // With 640 columns, x = 50 and z = 500 give col = 320 − 50 = 270 and disparity = 500·60/500 =
    // 60.
    col = m_cols / 2.0f - f * x / z;
    row = m_rows / 2.0f - f * y / z;
    disparity = f * 60.0f / z;
    return RESULT_OK;
}

inline void EngineDouble::raiseState(int32_t newState)
{
    // state is set before the callback so that a read from inside it sees the new value.
    state = newState;
    quillet::pipelineStateChangedCallback();
}

inline void EngineDouble::raiseListeningCompleted(const data_abstraction::Candidate3D& candidate)
{
    // The callback receives the address of a local copy, never the caller's candidate.
    data_abstraction::Candidate3D copy(candidate);
    quillet::listeningCompletedCallback(&copy, sizeof(copy));
}

inline std::vector<std::string> EngineDouble::calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

inline int EngineDouble::countOf(const std::string& call) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& c : m_calls)
        n += c == call ? 1 : 0;
    return n;
}

inline int EngineDouble::pollBefore(const std::string& call) const
{
    // A call logged after two polls gives 1. A call made before any poll gives -1, the same as a
    // call never made.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t i = 0; i < m_calls.size(); ++i)
        if (m_calls[i] == call)
            return m_callPoll[i] - 1;
    return -1;
}

inline int DisplayDouble::getKey()
{
    // Keys are found by the current post count and erased once returned, so each scripted key is
    // handed out once; otherwise -1.
    const auto it = keysAtPost.find(posts);
    if (it == keysAtPost.end())
        return -1;
    const int key = it->second;
    keysAtPost.erase(it);
    return key;
}

} // namespace halvern_sdk::test
