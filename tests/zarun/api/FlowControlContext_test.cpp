// The engine context on a flow-control top pipeline over sub-pipeline
// doubles: the host's notifications of state changes come in the order the
// pipeline made the changes, and the wake-up hands over to tracking in AUTO.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/HeaderConstants.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/FlowControlDoubles.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "zarun/api/ContextSeams.h"
#include "zarun/api/ZarunApi.h"

namespace halvern_sdk::test {
namespace {

namespace api = zarun::api;

// Data folders with the generated calibration and a parameter file the
// start-up's check loads; the engine reads the folder variables once per
// process.
void useFlowControlFolders()
{
    static TempDir root;
    static const bool made = [] {
        const std::filesystem::path zarunData = root.path() / "zarun";
        const std::filesystem::path calibData = root.path() / "calib";
        std::filesystem::create_directories(zarunData);
        EXPECT_EQ(fixtures::writeStereoCalibration(calibData), RESULT_OK);
        std::ofstream(zarunData / data_abstraction::PARAMETERS_FILE_NAME)
            << "<zarun><pipeline name=\"FLOW_CONTROL_PIPELINE\"><camera>"
               "<frame_height type=\"UINT\">480</frame_height>"
               "<frame_width type=\"UINT\">640</frame_width>"
               "<frame_rate type=\"UINT\">30</frame_rate>"
               "</camera></pipeline></zarun>\n";
        setenv("ZARUN_DATA", (zarunData.string() + "/").c_str(), 1);
        setenv("CALIB_DATA", (calibData.string() + "/").c_str(), 1);
        PipelineDataFolders::rectification = std::make_shared<zarun::HalvRectification>(480, 640);
        return PipelineDataFolders::rectification->LoadGeomCalib(calibData.string() + "/" +
                                                                 data_abstraction::CALIBRATION_FILE_NAME) == RESULT_OK;
    }();
    ASSERT_TRUE(made);
}

// A camera that delivers JPEG pairs 100 ms apart once the gate is open.
class JpegPairSource : public api::FrameSource {
public:
    explicit JpegPairSource(std::shared_ptr<std::atomic<bool>> gate) : m_gate(std::move(gate)) {}
    RESULT start() override
    {
        useTestCaptureSettings();
        return RESULT_OK;
    }
    video_capture::VC_RESULT encodedPair(video_capture::CameraFrame& out) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!m_gate->load()) return video_capture::VC_NO_PAIR_IN_TIME;
        if (!m_pair.frame.buffer[0]) m_pair = test::jpegPair(0);
        m_stamp += 100;
        m_pair.frame.timeStamp = {m_stamp, m_stamp + 1};
        out = m_pair.frame;
        return video_capture::VC_OK;
    }
    video_capture::VC_RESULT decodedPair(video_capture::CameraFrame& out) override { return encodedPair(out); }
    void release() override {}

private:
    std::shared_ptr<std::atomic<bool>> m_gate;
    JpegPair m_pair;
    uint64_t m_stamp = 1000;
};

struct HostLog {
    std::mutex mutex;
    std::vector<int32_t> states;
    int completed = 0;
};
HostLog& hostLog()
{
    static HostLog log;
    return log;
}

void onStateChanged()
{
    int32_t state = -1;
    api::GetProperty(zarun::STATE, &state, sizeof(state));
    std::lock_guard<std::mutex> lock(hostLog().mutex);
    hostLog().states.push_back(state);
}

void onListeningCompleted(void*, size_t size)
{
    if (size != sizeof(Candidate3D)) return;
    std::lock_guard<std::mutex> lock(hostLog().mutex);
    ++hostLog().completed;
}

TEST(FlowControlContext, HostSeesStateChangesInTheOrderMade)
{
    CapturingSink sink;
    useFlowControlFolders();
    SubPipelineDoubles doubles;
    // Each coarse frame confirms a wake-up around (0, 0, 450) mm.
    doubles.coarse.beforeFrame = [](SubScript& s, ScriptedSubPipeline& p) {
        s.trackedZone = zoneAround(*p.getCache().m_physicalRoiHandler, 0.0f, 0.0f, 450.0f);
        s.switchToFine = true;
    };
    // The first fine stage times out, the second confirms a finger.
    doubles.fine.trackedZone = data_abstraction::PhysicalROI();
    doubles.fine.beforeFrame = [](SubScript& s, ScriptedSubPipeline& p) {
        s.trackedZone = p.getCurrentRoi();
        s.timeLimit = s.processed == 1;
        s.candidates.clear();
        if (s.processed == 2) s.candidates.push_back(point3D(0.0f, 0.0f, 450.0f));
    };
    doubles.tracking.candidates = {point3D(5.0f, 5.0f, 440.0f)};

    auto gate = std::make_shared<std::atomic<bool>>(false);
    api::ContextSeams seams;
    seams.frameSource = [gate] { return std::make_unique<JpegPairSource>(gate); };
    seams.topPipeline = [] {
        return new zarun::FlowControlPipeline(zarun::PIPELINE_MODE_ONLINE, flowControlSection());
    };
    seams.cameraSilenceLimit = std::chrono::minutes(10);
    api::setContextSeams(std::move(seams));

    ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    ASSERT_EQ(api::RegisterNotification(zarun::PIPELINE_STATE_CHANGED, &onStateChanged), RESULT_OK);
    ASSERT_EQ(api::RegisterNotification(zarun::LISTENING_COMPLETED, &onListeningCompleted), RESULT_OK);
    // The state of the registration may have come before the host listened.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> lock(hostLog().mutex);
        hostLog().states.clear();
        hostLog().completed = 0;
    }
    gate->store(true);

    std::vector<int32_t> seen;
    for (int i = 0; i < 2000 && seen.size() < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard<std::mutex> lock(hostLog().mutex);
        seen = hostLog().states;
    }
    // Frames go on in tracking; the newest processed frame may still be the
    // one that handed over (its output cleared), so poll until one carries
    // the tracked finger.
    api::Frame polled;
    std::vector<api::Point3D> points;
    RESULT polledResult = RESULT_FAILURE;
    for (int i = 0; i < 500 && points.empty(); ++i) {
        polledResult = api::PollFingers(polled, points);
        if (points.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    api::ZarunShutdown();
    api::setContextSeams({});

    EXPECT_EQ(seen, (std::vector<int32_t>{2, 0, 2, 1}));
    EXPECT_EQ(polledResult, RESULT_OK);
    EXPECT_EQ(points.size(), 1u);
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(hostLog().mutex);
            if (hostLog().completed > 0) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(hostLog().mutex);
    EXPECT_EQ(hostLog().completed, 1);
    EXPECT_EQ(doubles.fine.processed, 2);
}

} // namespace
} // namespace halvern_sdk::test
