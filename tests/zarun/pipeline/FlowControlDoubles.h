#pragma once
// Doubles of the flow-control pipeline's three sub-pipelines, reached through
// the pipeline-factory seam: managed pipelines with a real cache whose
// frames, zones, indications and outputs a test scripts per sub-pipeline.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/PipelineParams.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tools/fixtures/zarun/FlowControlSectionFixture.h"
#include "video_capture/SampleRing.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/pipeline/FlowControlPipeline.h"
#include "zarun/pipeline/ListeningIndications.h"
#include "zarun/pipeline/ManagedPipeline.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"

namespace halvern_sdk::test {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::PIPELINE_PARAMS;

inline Candidate3D point3D(float x, float y, float z)
{
    Candidate3D c;
    c.x = x;
    c.y = y;
    c.z = z;
    return c;
}

// What one sub-pipeline does and saw.
class ScriptedSubPipeline;

struct SubScript {
    // Runs at the start of every frame, to script the frame's answers.
    std::function<void(SubScript&, ScriptedSubPipeline&)> beforeFrame;
    RESULT initResult = RESULT_OK;
    RESULT processResult = RESULT_OK;
    RESULT resetResult = RESULT_OK;
    RESULT trackedRoiResult = RESULT_OK;
    // Answered by getTrackedRoi (the coarse stage's wake-up region).
    data_abstraction::PhysicalROI trackedZone;
    bool switchToFine = false;
    bool timeLimit = false;
    // Added to the output on each frame.
    std::vector<Candidate3D> candidates;
    // Bytes 40 to 55 of the info the sub-pipeline fills.
    float minScale = 0.5f;

    int inits = 0;
    int processed = 0;
    int resets = 0;
    int resetVariables = 0;
    std::vector<data_abstraction::PhysicalROI> resetZones;
    std::vector<uint64_t> frameStamps;
    std::vector<PIPELINE_PARAMS> params;
    zarun::EventCallback callback;
};

class ScriptedSubPipeline : public zarun::ManagedPipeline, public zarun::ListeningIndications {
public:
    ScriptedSubPipeline(const std::string& mode, const zarun::PIPELINE_MODE& pipelineMode, const PIPELINE_PARAMS& params,
                     zarun::PIPELINE_STATE state, SubScript& script)
        : ManagedPipeline(mode, pipelineMode, params, state), m_script(script)
    {
        m_script.params.push_back(params);
    }
    RESULT getModules(std::vector<zarun::BaseModule*>&) override { return RESULT_OK; }
    RESULT initImpl() override
    {
        ++m_script.inits;
        return m_script.initResult;
    }
    RESULT resetImpl() override
    {
        ++m_script.resets;
        m_script.resetZones.push_back(m_currentRoi);
        return m_script.resetResult;
    }
    RESULT registerCallback(zarun::EventCallback callback) override
    {
        m_script.callback = std::move(callback);
        return RESULT_OK;
    }
    RESULT processImpl(data_abstraction::ZarunFrame& frame, ICandidates3D** output,
                       data_abstraction::ParameterSet*) override
    {
        ++m_script.processed;
        m_script.frameStamps.push_back(frame.timeStamp[0]);
        if (m_script.beforeFrame) m_script.beforeFrame(m_script, *this);
        if (*output == nullptr) *output = new ListCandidates3D();
        (*output)->clear();
        for (const Candidate3D& c : m_script.candidates) (*output)->add(c);
        return m_script.processResult;
    }
    RESULT getTrackedRoi(data_abstraction::PhysicalROI& roi) override
    {
        roi = m_script.trackedZone;
        return m_script.trackedRoiResult;
    }
    data_abstraction::PhysicalROI getCurrentRoi() override { return m_currentRoi; }
    RESULT getInfo(zarun::PIPELINE_INFO& info) override
    {
        info = zarun::PIPELINE_INFO{};
        info.masterMinScale = m_script.minScale;
        info.masterMaxScale = 2.0f;
        info.slaveMinScale = 3.0f;
        info.slaveMaxScale = 4.0f;
        info.timeStamp = 99;
        return RESULT_OK;
    }
    bool switchToFineIndicated() const override { return m_script.switchToFine; }
    bool timeLimitReached() const override { return m_script.timeLimit; }
    RESULT resetVariables() override
    {
        ++m_script.resetVariables;
        return RESULT_OK;
    }

private:
    SubScript& m_script;
};

// The three scripts and the factory seam that hands out their doubles by the
// nested pipelines' mode strings. Restores the factory when it goes.
class SubPipelineDoubles {
public:
    SubPipelineDoubles()
    {
        zarun::setPipelineFactoryOverride(
            [this](const std::string& mode, const zarun::PIPELINE_MODE& m, const PIPELINE_PARAMS& p,
                   zarun::PIPELINE_STATE s) -> std::unique_ptr<zarun::DetectionPipeline> {
                auto found = m_byMode.find(mode);
                if (found == m_byMode.end()) return nullptr;
                return std::make_unique<ScriptedSubPipeline>(mode, m, p, s, *found->second);
            });
    }
    ~SubPipelineDoubles() { zarun::setPipelineFactoryOverride({}); }
    SubPipelineDoubles(const SubPipelineDoubles&) = delete;
    SubPipelineDoubles& operator=(const SubPipelineDoubles&) = delete;

    SubScript coarse;
    SubScript tracking;
    SubScript fine;

private:
    std::map<std::string, SubScript*> m_byMode{{"LISTENING_COARSE_PIPELINE", &coarse},
                                               {"TEST_TRACKING_PIPELINE", &tracking},
                                               {"CALIBRATION_PIPELINE", &fine}};
};

inline PIPELINE_PARAMS nestedSection(const std::string& mode)
{
    PIPELINE_PARAMS params;
    params.name = mode;
    params.modules["cache"] = moduleEntry("cache", "", ringParams(3, 2));
    return params;
}

// The fixture's flow-control section over the three doubles, with the test
// calibration, the shared modules tuned to it and a slack of 100 around 300
// to 700 mm.
inline PIPELINE_PARAMS flowControlSection()
{
    PIPELINE_PARAMS params = fixtures::flowControlParameters(nestedSection("LISTENING_COARSE_PIPELINE"),
                                                             nestedSection("TEST_TRACKING_PIPELINE"),
                                                             nestedSection("CALIBRATION_PIPELINE"));
    const PIPELINE_PARAMS test = pipelineParams();
    params.sharedModules = test.sharedModules;
    params.calibData = test.calibData;
    params.calibDataHalf = test.calibDataHalf;
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    params.params.set("min_blob_distance", 300);
    params.params.set("max_blob_distance", 700);
    params.params.set("supported_distance_tracking_slack", 100);
    params.params.set("pipeline_mode", zarun::PIPELINE_MODE_ONLINE);
    return params;
}

inline void useTestCaptureSettings()
{
    video_capture::CAPTURE_SETTING settings;
    settings.frameHeight = 480;
    settings.frameWidth = 640;
    settings.frameRate = 30;
    video_capture::api::SetCaptureSettings(settings);
}

// A JPEG pair of 640 x 480 images (the slave a shifted copy), stamped.
struct JpegPair {
    video_capture::CameraFrame frame;
    std::array<cv::Mat, 2> images;
};

inline JpegPair jpegPair(uint64_t masterMs, int seed = 1)
{
    JpegPair pair;
    cv::RNG rng(static_cast<uint64_t>(seed));
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat image(480, 640, CV_8UC3);
        // Smooth content survives JPEG nearly unchanged.
        for (int r = 0; r < image.rows; ++r) {
            for (int c = 0; c < image.cols; ++c) {
                image.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>((c + seed * 7) % 256),
                                                      static_cast<uchar>((r + camera * 40) % 256),
                                                      static_cast<uchar>(((r + c) / 4 + rng.uniform(0, 2)) % 256));
            }
        }
        std::vector<uchar> bytes;
        cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
        pair.frame.buffer[camera] = video_capture::makeCameraBuffer(bytes.size());
        std::copy(bytes.begin(), bytes.end(), pair.frame.buffer[camera].get());
        pair.frame.size[camera] = bytes.size();
        pair.frame.timeStamp[camera] = masterMs + static_cast<uint64_t>(camera);
        pair.images[static_cast<size_t>(camera)] = image;
    }
    pair.frame.rows = 480;
    pair.frame.cols = 640;
    return pair;
}

// A zone of `side` mm around (x, y, z), completed with `handler`'s geometry.
inline data_abstraction::PhysicalROI zoneAround(const zarun::PhysicalROIHandler& handler, float x, float y, float z,
                                                float side = 160.0f)
{
    data_abstraction::PhysicalROI zone;
    BoundingBox3D box;
    box.xRange = {x - side / 2, x + side / 2};
    box.yRange = {y - side / 2, y + side / 2};
    box.zRange = {z - side / 2, z + side / 2};
    utils::boundingBox3D2PhysicalROI(handler, box, zone);
    return zone;
}

// Events as the callback saw them, with the thread each came on.
struct FlowEventLog {
    struct Event {
        zarun::ZARUN_EVENT event;
        int32_t value = 0;
        size_t size = 0;
        Candidate3D candidate;
        std::thread::id thread;
    };
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return list;
    }
    std::vector<int32_t> values(zarun::ZARUN_EVENT event) const
    {
        std::vector<int32_t> out;
        for (const Event& e : events())
            if (e.event == event) out.push_back(e.value);
        return out;
    }
    // Waits (at most 10 s) until `count` events of the kind came.
    bool waitFor(zarun::ZARUN_EVENT event, size_t count) const
    {
        for (int i = 0; i < 1000; ++i) {
            if (values(event).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    mutable std::mutex mutex;
    std::vector<Event> list;
    // Called for each event after it is logged; its result is returned.
    std::function<RESULT(zarun::ZARUN_EVENT, void*)> reaction;
};

// A callback that logs into a shared log, so late detached events find it.
inline zarun::EventCallback logInto(const std::shared_ptr<FlowEventLog>& log)
{
    return [log](zarun::ZARUN_EVENT event, void* data, size_t size) -> RESULT {
        FlowEventLog::Event e;
        e.event = event;
        e.size = size;
        e.thread = std::this_thread::get_id();
        if (size == sizeof(int32_t) && data != nullptr) std::memcpy(&e.value, data, sizeof(int32_t));
        if (event == zarun::LISTENING_COMPLETED && data != nullptr) e.candidate = *static_cast<Candidate3D*>(data);
        {
            std::lock_guard<std::mutex> lock(log->mutex);
            log->list.push_back(e);
        }
        return log->reaction ? log->reaction(event, data) : RESULT_OK;
    };
}

} // namespace halvern_sdk::test
