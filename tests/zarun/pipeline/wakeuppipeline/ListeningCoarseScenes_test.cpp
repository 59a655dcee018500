// The coarse listening pipeline on the simulated camera, as the engine runs
// it live: the camera filmed in free pacing at 640 x 480, 30 fps, every
// second pair decoded by the camera layer and processed (the listening
// rate), the camera controller writing the sensors. Waves at the supported
// distances must hand over a wake-up region that holds the fingertip;
// empty views must never turn a hypothesis positive; waves too near or too
// far must each raise WAKEUP_FAILURE with their side. The rates are printed.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/SlowHostCamera.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/wakeuppipeline/ListeningCoarseTestSupport.h"
#include "tools/fixtures/capture/ListeningScenes.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/scales/camera_controller/CamControllerRunner.h"

namespace halvern_sdk::test {
namespace {

namespace api = video_capture::api;
using data_abstraction::PhysicalROI;
using data_abstraction::ZarunFrame;
using platform::SceneScript;

const auto* const kFolders = installPipelineDataFolders();

struct Event {
    int id = 0;
    int32_t value = 0;
    double time = 0.0; // scene time of the frame during which it was raised
};

struct SceneRun {
    bool switched = false;
    double switchTime = -1.0;        // scene time of the first frame with m_switchToFine
    bool convergedAtSwitch = false;
    bool switchBeforeConverged = false;
    bool tipInBox = false;
    cv::Point2d tip;                 // rectified working-image pixel of the fingertip at the switch
    BoundingBox2D box{};
    int positives = 0;               // frames with a positive hypothesis
    std::vector<Event> events;
    int frames = 0;
    int failures = 0;                // frames whose processing failed
};

// Collects the events; the pipeline raises them on detached threads, which
// share the log, so a late one never outlives it.
class EventLog : public std::enable_shared_from_this<EventLog> {
public:
    zarun::EventCallback callback()
    {
        return [self = shared_from_this()](zarun::ZARUN_EVENT id, void* data, size_t size) {
            return self->record(id, data, size);
        };
    }
    RESULT record(zarun::ZARUN_EVENT id, void* data, size_t size)
    {
        if (size != 4 || data == nullptr) return RESULT_FAILURE;
        int32_t value = 0;
        std::memcpy(&value, data, 4);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back({static_cast<int>(id), value, m_now.load()});
        return RESULT_OK;
    }
    void setTime(double t) { m_now.store(t); }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<Event> m_events;
    std::atomic<double> m_now{0.0};
};

class LiveRun {
public:
    LiveRun()
    {
        std::string error;
        const std::string path = PipelineDataFolders::calibData.string() + "/" + data_abstraction::CALIBRATION_FILE_NAME;
        EXPECT_TRUE(platform::StereoCalibration::load(path, m_calibration, error)) << error;
        const auto& calib = PipelineDataFolders::rectification->getCalibData();
        m_K = calib.K_master;
        m_D = calib.D_master;
        m_R = calib.R_master;
        // The region's image boxes are in the working (half-resolution)
        // rectified frame: the raw tip goes through the full-resolution
        // lens model into the half-resolution rectified camera.
        m_P = PipelineDataFolders::rectification->getCalibDataHalf().P_master;
    }

    SceneRun run(const SceneScript& scene, double seconds)
    {
        SceneRun out;
        api::ReleaseCapture();
        platform::SimulatedCameraConfig config;
        config.scene = scene;
        config.scene.pacing = platform::Pacing::Free;
        config.calibration = m_calibration;
        platform::ScopedSimulatedCamera sim(config);
        video_capture::CAPTURE_SETTING settings;
        settings.frameWidth = 640;
        settings.frameHeight = 480;
        settings.frameRate = 30;
        api::SetCaptureSettings(settings);
        auto& camera = api::GetCamera("OV9726");
        holdForASlowHost(camera.get());
        if (!camera || camera->init(settings) < 0) {
            ADD_FAILURE() << "camera did not start";
            return out;
        }

        {
            auto log = std::make_shared<EventLog>();
            CoarseProbe pipeline(zarun::PIPELINE_MODE_ONLINE, coarseListeningParams());
            pipeline.registerCallback(log->callback());
            if (!initAndReset(pipeline)) {
                ADD_FAILURE() << "pipeline did not start";
                api::ReleaseCapture();
                return out;
            }
            ZarunFrame frame;
            frame.allocate(480, 640, 640u * 480u * 3u);
            std::unique_ptr<data_abstraction::ICandidates3D> output;
            video_capture::CameraFrame pair;
            int pairs = 0;
            double t = 0.0;
            while (t <= seconds) {
                const video_capture::VC_RESULT got = api::GetFrames(pair);
                if (got == video_capture::VC_NO_PAIR_IN_TIME) continue;
                if (got < 0) {
                    ADD_FAILURE() << "no frame pair: " << got;
                    break;
                }
                // The listening rate: every second pair.
                if (pairs++ % 2 != 0) continue;
                const uint64_t sequence = static_cast<uint64_t>(std::llround(pair.timeStamp[0] * 30.0 / 1000.0));
                t = static_cast<double>(sequence - 1) / 30.0;
                log->setTime(t);
                for (int c = 0; c < 2; ++c) {
                    std::memcpy(frame.image[c], pair.buffer[c].get(), std::min<uint64_t>(pair.size[c], frame.size[c]));
                    frame.timeStamp[c] = pair.timeStamp[c];
                }
                data_abstraction::ICandidates3D* slot = output.get();
                const RESULT r = pipeline.processImpl(frame, &slot, nullptr);
                if (!output) output.reset(slot);
                ++out.frames;
                if (r != RESULT_OK) {
                    ++out.failures;
                    continue;
                }
                const bool anyPositive = std::any_of(pipeline.hypotheses().begin(), pipeline.hypotheses().end(),
                                                     [](const zarun::WakeupHypothesis& h) { return h.positive; });
                out.positives += anyPositive ? 1 : 0;
                const auto* runner = pipeline.camControllerRunner();
                const bool converged = runner && runner->m_camController && runner->m_camController->m_converged == 1;
                if (pipeline.m_switchToFine && !out.switched) {
                    out.switched = true;
                    out.switchTime = t;
                    out.convergedAtSwitch = converged;
                    out.switchBeforeConverged = !converged;
                    PhysicalROI roi;
                    pipeline.getTrackedRoi(roi);
                    out.box = roi.box2D[0];
                    locateTip(sim.camera(), sequence, out);
                }
            }
            frame.release();
            // Events of the last frames are delivered by their own threads.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            out.events = log->events();
        }
        api::ReleaseCapture();
        return out;
    }

private:
    // The fingertip of frame `sequence`, rectified into the master image
    // the way the engine rectifies it, against the region's master box.
    void locateTip(platform::SimulatedStereoCamera& camera, uint64_t sequence, SceneRun& out) const
    {
        for (const platform::GroundTruthRecord& record : camera.groundTruth()) {
            if (record.counter[0] != static_cast<uint16_t>(sequence) || !record.handPresent) continue;
            std::vector<cv::Point2d> in{record.image[0]}, rectified;
            cv::undistortPoints(in, rectified, m_K, m_D, m_R, m_P);
            out.tip = rectified[0];
            const auto& b = out.box;
            out.tipInBox = out.tip.y >= b.rowRange.first && out.tip.y <= b.rowRange.second &&
                           out.tip.x >= b.colRange.first && out.tip.x <= b.colRange.second;
            return;
        }
    }

    platform::StereoCalibration m_calibration;
    cv::Mat m_K, m_D, m_R, m_P;
};

// In free pacing the camera makes each pair only when it is asked for, so
// every run of a scene sees the same frames, with the same sensor settings,
// whatever the machine's load.
TEST(ListeningCoarseOnTheSimulatedCamera, WavesWakeUpEmptyViewsNeverNearAndFarWavesFail)
{
    CapturingSink sink;
    LiveRun live;

    // Under a sanitizer fewer of the same users' scenes fit the case's time
    // limit; the share of waves that must wake up stays the same or rises.
    const int waves = kUnderSanitizer ? 3 : 12;
    int inTime = 0, tipHeld = 0;
    for (int i = 0; i < waves; ++i) {
        const SceneScript scene = fixtures::buildListeningWaveScene(
            fixtures::listeningSuiteSceneSeed(fixtures::ListeningSceneKind::Wave, 22, i));
        const double start = scene.labels.front().from;
        const SceneRun run = live.run(scene, start + 4.5);
        const bool ok = run.switched && run.switchTime - start <= 4.0;
        inTime += ok ? 1 : 0;
        tipHeld += run.switched && run.tipInBox ? 1 : 0;
        std::printf("wave %2d at %3.0f mm: %s after %.2f s, tip (%.0f, %.0f) %s box rows %d..%d cols %d..%d; "
                    "%d frames, %d positive, %d failed\n",
                    i, scene.path[1].tip[2], run.switched ? "switched" : "NO SWITCH", run.switchTime - start,
                    run.tip.x, run.tip.y, run.tipInBox ? "in" : "OUTSIDE", run.box.rowRange.first,
                    run.box.rowRange.second, run.box.colRange.first, run.box.colRange.second, run.frames,
                    run.positives, run.failures);
        EXPECT_FALSE(run.switchBeforeConverged) << "wave " << i;
        if (run.switched) {
            EXPECT_TRUE(run.tipInBox) << "wave " << i;
        }
        EXPECT_EQ(run.failures, 0) << "wave " << i;
    }
    std::printf("waves handed over within 4 s: %d of %d; fingertip inside the region: %d\n", inTime, waves, tipHeld);
    EXPECT_GE(inTime, waves - waves / 12);

    int emptyPositives = 0, emptyFailures = 0;
    const int perKind = kUnderSanitizer ? 1 : 2;
    for (int i = 0; i < perKind; ++i) {
        const SceneScript scene = fixtures::buildListeningEmptyScene(
            fixtures::listeningSuiteSceneSeed(fixtures::ListeningSceneKind::Empty, 22, i));
        const SceneRun run = live.run(scene, fixtures::kListeningEmptySeconds);
        int failures = 0;
        for (const Event& e : run.events) failures += e.id == zarun::WAKEUP_FAILURE ? 1 : 0;
        emptyPositives += run.positives;
        emptyFailures += failures;
        std::printf("empty %d: %d frames, %d with a positive hypothesis, %d WAKEUP_FAILURE\n", i, run.frames,
                    run.positives, failures);
    }
    EXPECT_EQ(emptyPositives, 0);
    EXPECT_EQ(emptyFailures, 0);

    struct Side {
        fixtures::ListeningSceneKind kind;
        int32_t expected;
        const char* name;
    };
    for (const Side side : {Side{fixtures::ListeningSceneKind::NearWave, zarun::WAKEUP_FAILURE_TOO_CLOSE, "near"},
                            Side{fixtures::ListeningSceneKind::FarWave, zarun::WAKEUP_FAILURE_TOO_FAR, "far"}}) {
        for (int i = 0; i < perKind; ++i) {
            const SceneScript scene =
                fixtures::buildListeningScene(side.kind, fixtures::listeningSuiteSceneSeed(side.kind, 22, i));
            const double start = scene.labels.front().from;
            const SceneRun run = live.run(scene, scene.labels.front().to + 0.5);
            int right = 0, wrong = 0;
            double first = -1.0;
            for (const Event& e : run.events) {
                if (e.id != zarun::WAKEUP_FAILURE) continue;
                if (e.value == side.expected) {
                    if (right++ == 0) first = e.time;
                } else {
                    ++wrong;
                }
            }
            std::printf("%s wave %d at %3.0f mm: %d WAKEUP_FAILURE %d (first %.2f s after the wave's start), %d of "
                        "the other side, %s, %d positive frames\n",
                        side.name, i, scene.path[1].tip[2], right, side.expected, first - start, wrong,
                        run.switched ? "SWITCHED" : "no switch", run.positives);
            // Every such wave is told to the user, on its own side.
            EXPECT_GT(right, 0) << side.name << " wave " << i;
            EXPECT_EQ(wrong, 0);
            EXPECT_FALSE(run.switched);
        }
    }
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

} // namespace
} // namespace halvern_sdk::test
