#pragma once
// An engine context on scripted parts: a frame source that hands out the
// pairs a test queues, a top pipeline that does with each pair what the test
// scripted for it, and a clock the pipeline advances. Data folders with a
// generated calibration and a parameter file are made once per process (the
// engine reads the folder variables once).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/HeaderConstants.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/api/ContextSeams.h"
#include "zarun/api/ZarunApi.h"
#include "zarun/api/ZarunContext.h"
#include "zarun/pipeline/DetectionPipeline.h"

namespace halvern_sdk::test {

namespace api = zarun::api;
using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;
using video_capture::CameraFrame;

inline constexpr int kRows = 6;
inline constexpr int kCols = 8;
inline constexpr uint16_t kRate = 30;  // a frame period of 33.3 ms: 35 ms lost-frame threshold
inline constexpr size_t kBytes = kRows * kCols * 3;

// Both data folders, valid, with "vusk001.xml" (640 x 480) and a parameter
// file the start-up's check loads; the video-capture layer's start-up reads
// its camera (the OV9726 kind, 640 x 480 at 30 frames per second).
struct DataFolders {
    std::filesystem::path zarunData;
    std::filesystem::path calibData;
};

inline const DataFolders& dataFolders()
{
    static TempDir root;
    static const DataFolders folders = [] {
        DataFolders made{root.path() / "zarun", root.path() / "calib"};
        std::filesystem::create_directories(made.zarunData);
        EXPECT_EQ(fixtures::writeStereoCalibration(made.calibData), RESULT_OK);
        writeFile(made.zarunData / data_abstraction::PARAMETERS_FILE_NAME,
                  "<zarun><pipeline name=\"TEST_PIPELINE\"><camera>"
                  "<default_camera_name type=\"STRING\">OV9726</default_camera_name>"
                  "<frame_height type=\"UINT\">480</frame_height>"
                  "<frame_width type=\"UINT\">640</frame_width>"
                  "<frame_rate type=\"UINT\">30</frame_rate>"
                  "</camera></pipeline></zarun>\n");
        return made;
    }();
    return folders;
}

inline void useDataFolders()
{
    const DataFolders& folders = dataFolders();
    setenv("ZARUN_DATA", folders.zarunData.c_str(), 1);
    setenv("CALIB_DATA", folders.calibData.c_str(), 1);
}

// One frame pair and what the top pipeline does with it.
struct ScriptedPair {
    uint64_t timeStamp = 0;  // master; the slave's is one more
    uint8_t fill = 0;        // master bytes; the slave's are fill + 1
    int rows = kRows;
    int cols = kCols;
    video_capture::VC_RESULT fetch = video_capture::VC_OK;
    RESULT process = RESULT_OK;
    RESULT info = RESULT_OK;
    std::vector<api::Point3D> fingers;
    double processingMs = 5.0;  // the clock moves this much inside processImpl
    bool throws = false;        // processImpl raises an exception
    // Kept open until the test opens it: holds the pair inside processImpl.
    std::shared_ptr<std::atomic<bool>> gate;
};

// Shared by the test, the frame source and the pipeline.
class Script {
public:
    void queueEncoded(ScriptedPair pair) { queue(m_encoded, std::move(pair)); }
    void queueDecoded(ScriptedPair pair) { queue(m_decoded, std::move(pair)); }

    // Blocks until `count` pairs have been through processImpl.
    bool waitProcessed(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return m_processed >= count; });
    }
    int processed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_processed;
    }

    // Frame source side: the next queued pair, or VC_NO_PAIR_IN_TIME after
    // a short wait.
    video_capture::VC_RESULT fetch(bool decoded, CameraFrame& out)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::deque<ScriptedPair>& source = decoded ? m_decoded : m_encoded;
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(10),
                                [&] { return !source.empty(); }))
            return video_capture::VC_NO_PAIR_IN_TIME;
        ScriptedPair pair = std::move(source.front());
        source.pop_front();
        if (pair.fetch < 0) return pair.fetch;
        const size_t bytes = static_cast<size_t>(pair.rows) * pair.cols * 3;
        for (int camera = 0; camera < 2; ++camera) {
            out.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[bytes]);
            std::memset(out.buffer[camera].get(), pair.fill + camera, bytes);
            out.size[camera] = bytes;
            out.timeStamp[camera] = pair.timeStamp + static_cast<uint64_t>(camera);
        }
        out.rows = pair.rows;
        out.cols = pair.cols;
        const video_capture::VC_RESULT result = pair.fetch;
        if (!decoded) m_inFlight.push_back(std::move(pair));
        return result;
    }

    // Pipeline side.
    ScriptedPair takeInFlight()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_inFlight.empty()) return ScriptedPair{};
        ScriptedPair pair = std::move(m_inFlight.front());
        m_inFlight.pop_front();
        return pair;
    }
    void markProcessed()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_processed;
        }
        m_changed.notify_all();
    }

    // The engine's clock.
    std::atomic<double> clockMs{1000.0};
    // The capture settings the camera starts with.
    int captureRows = kRows;
    int captureCols = kCols;
    // Pairs whose processing has begun.
    std::atomic<int> entered{0};

    // What the camera and the pipeline answer.
    std::atomic<int> startResult{RESULT_OK};
    // The camera side reports an error when it is released.
    std::atomic<bool> releaseReportsError{false};
    std::atomic<int> initResult{RESULT_OK};
    std::atomic<int> registerResult{RESULT_OK};
    std::atomic<int> setStateResult{RESULT_OK};
    std::atomic<int> switchResult{RESULT_OK};
    std::atomic<int> zoneResult{RESULT_OK};
    std::atomic<int> pipelineState{zarun::LISTENING_COARSE};
    PhysicalROI zone;
    PhysicalROI secondaryZone;

    // What the pipeline was asked.
    std::mutex callsMutex;
    std::vector<int> setStates;
    std::vector<Candidate3D> switchedTo;
    std::atomic<int> trackedRoiQueries{0};
    std::atomic<int> pipelinesMade{0};
    std::atomic<int> pipelinesDestroyed{0};
    std::atomic<int> sourcesMade{0};
    std::atomic<int> sourcesReleased{0};

    // The context's event callback, as the pipeline got it.
    zarun::EventCallback callback()
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        return m_callback;
    }
    void setCallback(zarun::EventCallback callback)
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        m_callback = std::move(callback);
    }
    RESULT raise(zarun::ZARUN_EVENT event, void* data, size_t size)
    {
        zarun::EventCallback call = callback();
        return call ? call(event, data, size) : RESULT_FAILURE;
    }

private:
    void queue(std::deque<ScriptedPair>& target, ScriptedPair pair)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            target.push_back(std::move(pair));
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<ScriptedPair> m_encoded;
    std::deque<ScriptedPair> m_decoded;
    std::deque<ScriptedPair> m_inFlight;
    int m_processed = 0;
    zarun::EventCallback m_callback;
};

class ScriptedFrameSource : public api::FrameSource {
public:
    explicit ScriptedFrameSource(std::shared_ptr<Script> script) : m_script(std::move(script))
    {
        ++m_script->sourcesMade;
    }
    RESULT start() override
    {
        video_capture::CAPTURE_SETTING settings;
        settings.frameHeight = static_cast<uint32_t>(m_script->captureRows);
        settings.frameWidth = static_cast<uint32_t>(m_script->captureCols);
        settings.frameRate = kRate;
        video_capture::api::SetCaptureSettings(settings);
        return static_cast<RESULT>(m_script->startResult.load());
    }
    video_capture::VC_RESULT encodedPair(CameraFrame& out) override
    {
        return m_script->fetch(false, out);
    }
    video_capture::VC_RESULT decodedPair(CameraFrame& out) override
    {
        return m_script->fetch(true, out);
    }
    void release() override
    {
        ++m_script->sourcesReleased;
        if (m_script->releaseReportsError) ZARUN_REPORT_ERROR("camera release failed");
    }

private:
    std::shared_ptr<Script> m_script;
};

class ScriptedPipeline : public zarun::DetectionPipeline {
public:
    explicit ScriptedPipeline(std::shared_ptr<Script> script)
        : DetectionPipeline("ScriptedPipeline", zarun::PIPELINE_MODE_ONLINE, params(), ""),
          m_script(std::move(script))
    {
        ++m_script->pipelinesMade;
    }
    ~ScriptedPipeline() override { ++m_script->pipelinesDestroyed; }

    RESULT registerCallback(zarun::EventCallback callback) override
    {
        m_script->setCallback(std::move(callback));
        return static_cast<RESULT>(m_script->registerResult.load());
    }
    RESULT getModules(std::vector<zarun::BaseModule*>&) override { return RESULT_OK; }
    RESULT initImpl() override { return static_cast<RESULT>(m_script->initResult.load()); }
    RESULT resetImpl() override { return RESULT_OK; }

    RESULT processImpl(const CameraFrame& pair, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet*) override
    {
        ScriptedPair scripted = m_script->takeInFlight();
        ++m_script->entered;
        if (scripted.throws) throw std::runtime_error("scripted failure");
        if (scripted.gate) {
            while (!scripted.gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Stands in for decoding: the pair's bytes become the frame's pixels.
        if (frame.rows != pair.rows || frame.cols != pair.cols || frame.size[0] != pair.size[0])
            frame.allocate(pair.rows, pair.cols, pair.size[0]);
        for (int camera = 0; camera < 2; ++camera) {
            std::memcpy(frame.image[camera], pair.buffer[camera].get(), pair.size[camera]);
            frame.timeStamp[camera] = pair.timeStamp[camera];
        }
        if (*output == nullptr) *output = new data_abstraction::ListCandidates3D();
        (*output)->clear();
        for (const api::Point3D& p : scripted.fingers)
            (*output)->add(Candidate3D(p.x, p.y, p.z, 1.0f, 2.0f, 3.0f, 0.5f, 0.0f));
        m_lastInfo = scripted.info;
        double now = m_script->clockMs.load();
        m_script->clockMs.store(now + scripted.processingMs);
        m_script->markProcessed();
        return scripted.process;
    }
    RESULT getInfo(zarun::PIPELINE_INFO& info) override
    {
        info.timeStamp = 77;
        info.state = 99;  // the context puts its own state here
        return m_lastInfo;
    }
    // The state a host set, else the script's. Kept in a plain member, as the
    // engine's pipelines keep theirs: the context must hold its pipeline lock
    // around both calls, whichever thread makes them.
    zarun::PIPELINE_STATE getState() override
    {
        return m_hostState != zarun::PIPELINE_STATE_NONE
                   ? m_hostState
                   : static_cast<zarun::PIPELINE_STATE>(m_script->pipelineState.load());
    }
    RESULT setState(zarun::PIPELINE_STATE state) override
    {
        {
            std::lock_guard<std::mutex> lock(m_script->callsMutex);
            m_script->setStates.push_back(state);
        }
        const auto result = static_cast<RESULT>(m_script->setStateResult.load());
        if (result == RESULT_OK) m_hostState = state;
        return result;
    }
    RESULT getTrackedRoi(PhysicalROI& roi) override
    {
        ++m_script->trackedRoiQueries;
        roi = m_script->zone;
        return static_cast<RESULT>(m_script->zoneResult.load());
    }
    RESULT getSecondaryRoi(PhysicalROI& roi) override
    {
        roi = m_script->secondaryZone;
        return static_cast<RESULT>(m_script->zoneResult.load());
    }
    RESULT switchToTracking(Candidate3D& candidate) override
    {
        std::lock_guard<std::mutex> lock(m_script->callsMutex);
        m_script->switchedTo.push_back(candidate);
        return static_cast<RESULT>(m_script->switchResult.load());
    }

private:
    static data_abstraction::PIPELINE_PARAMS params()
    {
        data_abstraction::PIPELINE_PARAMS p;
        p.name = "TEST_PIPELINE";
        p.cameraParams.set("frame_height", 480u);
        p.cameraParams.set("frame_width", 640u);
        return p;
    }

    std::shared_ptr<Script> m_script;
    RESULT m_lastInfo = RESULT_OK;
    zarun::PIPELINE_STATE m_hostState = zarun::PIPELINE_STATE_NONE;
};

inline void installScriptedEngine(const std::shared_ptr<Script>& script)
{
    useDataFolders();
    api::ContextSeams seams;
    seams.frameSource = [script] { return std::make_unique<ScriptedFrameSource>(script); };
    seams.topPipeline = [script] { return new ScriptedPipeline(script); };
    seams.clockMs = [script] { return script->clockMs.load(); };
    // A scripted camera is silent between the pairs a test queues, for as
    // long as a loaded machine takes; the tests of that limit set their own.
    seams.cameraSilenceLimit = std::chrono::minutes(10);
    api::setContextSeams(std::move(seams));
}

// A started engine on scripted parts, shut down after the test.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        installScriptedEngine(script);
        ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    }
    void TearDown() override
    {
        api::ZarunShutdown();
        api::setContextSeams({});
    }

    // A pair that the pipeline processes with `process`, carrying `fill`.
    ScriptedPair pair(uint64_t timeStamp, uint8_t fill, RESULT process = RESULT_OK)
    {
        ScriptedPair p;
        p.timeStamp = timeStamp;
        p.fill = fill;
        p.process = process;
        return p;
    }

    CapturingSink sink;  // first in, last out: spans the shut-down's reports
    std::shared_ptr<Script> script = std::make_shared<Script>();
};

} // namespace halvern_sdk::test
