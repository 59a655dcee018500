// The calibration pipeline with the real detection stages of its default
// section on the simulated camera's rendered scenes (30 fps, 640 x 480),
// reset with a zone around the hand as the flow-control pipeline resets it.
// Steady holds must end with the trained colour model and the wake-up
// candidate on the fingertip; sweeps, approaches and hand-free scenes never
// hand a candidate over, and without a hand the failure flag rises once the
// reset time has passed since the exposure settled. The figures are printed.
// (The colour model itself is checked against the renderer in
// CalibrationColourModel_test.cpp.)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/capture/SceneRenderer.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tests/zarun/pipeline/wakeuppipeline/CalibrationDoubles.h"
#include "tools/fixtures/capture/FineScenes.h"
#include "tools/fixtures/zarun/CalibrationSectionFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/pipeline/wakeuppipeline/CalibrationPipeline.h"
#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::test {
namespace {

[[maybe_unused]] const ::testing::Environment* const kFolders = installPipelineDataFolders();

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::PhysicalROI;
using fixtures::FineSceneKind;
using platform::SceneScript;
using zarun::CalibrationPipeline;

constexpr double kFps = 30.0;
const cv::Size kFrame(640, 480);
constexpr uint64_t kBaseSeed = 23;

void ensureTemplates()
{
    static const bool written = [] {
        EXPECT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
        return true;
    }();
    (void)written;
}

data_abstraction::PIPELINE_PARAMS sceneParams()
{
    data_abstraction::PIPELINE_PARAMS params = fixtures::calibrationPipelineSection("SIMULATED");
    params.calibData = PipelineDataFolders::rectification->getCalibData();
    params.calibDataHalf = PipelineDataFolders::rectification->getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    return params;
}

// The default section's time without a usable finger before giving up.
double sectionResetSeconds()
{
    int ms = 0;
    data_abstraction::PIPELINE_MODULE_PARAMS section = fixtures::wakeupPipelineSection();
    section.params["reset_time_ms"] >> ms;
    return ms / 1000.0;
}

// An empty view lasts until a second after the reset time has run out from
// the settling of the exposure, so that the failure flag can rise in it.
void keepEmptyPastTheResetTime(SceneScript& scene)
{
    const double until = std::max(scene.duration(), sectionResetSeconds() + 2.0);
    if (!scene.path.empty()) scene.path.back().time = until;
    for (auto& span : scene.handFree) span.to = until + 1.0;
    for (auto& label : scene.labels) label.to = until;
}

struct SceneRun {
    int frames = 0;
    int outputFrames = 0;
    double firstOutput = -1.0;  // s
    int trainingFrames = 0;
    double uvError = -1.0;      // px, last output against the mean rectified tip
    double dError = -1.0;       // px
    double radius = 0.0;        // px, the finger's projected radius
    bool trained = false;
    std::vector<int> failures;  // frames that raised the failure flag
    int settled = -1;           // first frame with the exposure settled
    int expectedFailure = -1;   // first frame whose intervals since settling reach the reset time
};

class CalibrationHarness {
public:
    CalibrationHarness()
    {
        ensureTemplates();
        std::string error;
        const std::string file = (PipelineDataFolders::calibData / "vusk001.xml").string();
        EXPECT_TRUE(platform::StereoCalibration::load(file, m_calibration, error)) << error;
        const auto& calib = PipelineDataFolders::rectification->getCalibData();
        m_K = calib.K_master;
        m_D = calib.D_master;
        m_R = calib.R_master;
        m_P = calib.P_master;
    }

    // Runs a scene from its start; the pipeline is kept for the colour check.
    SceneRun run(const SceneScript& scene)
    {
        pipeline = std::make_unique<CalibrationPipeline>(zarun::PIPELINE_MODE_ONLINE, sceneParams());
        SceneRun out;
        if (pipeline->init() != RESULT_OK) {
            ADD_FAILURE() << "init failed";
            return out;
        }
        platform::SceneRenderer renderer(scene, m_calibration);
        renderer.prepare(0, kFrame);
        renderer.prepare(1, kFrame);

        // The zone the flow-control pipeline would hand over: around the hand
        // where the scene starts (or the middle of the view without one).
        const platform::GroundTruthRecord first = renderer.groundTruth(0.0, kFrame);
        const cv::Point3d tip = first.inEngineFrame ? first.engineTip : cv::Point3d(0, 0, 450);
        resetAroundTip(*pipeline, tip);

        data_abstraction::ZarunFrame raw;
        raw.allocate(kFrame.height, kFrame.width, static_cast<size_t>(kFrame.area()) * 3);
        std::unique_ptr<ICandidates3D> output;
        std::vector<cv::Point2d> tips;
        std::vector<double> disparities;
        Candidate3D last;
        double radiusSum = 0.0;
        for (int k = 0; k / kFps <= scene.duration(); ++k, ++out.frames) {
            const double t = k / kFps;
            const uint64_t stamp = 5000 + static_cast<uint64_t>(std::llround(t * 1000.0));
            for (int view = 0; view < 2; ++view) {
                cv::Mat image, target;
                renderer.render(view, t, kFrame, platform::SensorResponse{}, static_cast<uint32_t>(k % 4), image);
                raw.getImage(target, view);
                image.copyTo(target);
                raw.timeStamp[view] = stamp;
            }
            ICandidates3D* slot = output.get();
            const RESULT r = pipeline->processImpl(raw, &slot, nullptr);
            if (slot != output.get()) output.reset(slot);
            EXPECT_EQ(r, RESULT_OK) << "frame " << k;
            if (pipeline->timeLimitReached()) out.failures.push_back(k);
            if (out.settled < 0 && pipeline->getExposureSettled() == 1) out.settled = k;
            if (out.settled >= 0 && out.expectedFailure < 0) {
                // The settling frame counts its own interval.
                const uint64_t since =
                    stamp - (5000 + static_cast<uint64_t>(std::llround((out.settled - 1) / kFps * 1000.0)));
                if (since >= static_cast<uint64_t>(pipeline->getResetTime())) out.expectedFailure = k;
            }
            if (pipeline->getOwnState() == zarun::COLOR_CALIBRATED) ++out.trainingFrames;

            const platform::GroundTruthRecord g = renderer.groundTruth(t, kFrame);
            if (g.inEngineFrame && g.inImage[0] && g.inImage[1]) {
                // The rectified tip from the raw pixel, as the engine's
                // rectification maps it.
                std::vector<cv::Point2d> rawTip{g.image[0]}, rectified;
                cv::undistortPoints(rawTip, rectified, m_K, m_D, m_R, m_P);
                tips.push_back(rectified[0]);
                disparities.push_back(g.disparity);
                radiusSum += scene.fingerRadius * m_P.at<double>(0, 0) / g.tip.z;
            }
            if (output && output->size() > 0) {
                if (out.firstOutput < 0.0) out.firstOutput = t;
                ++out.outputFrames;
                std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(output->createIterator());
                last = *it->first();
            }
        }
        raw.release();
        out.trained = pipeline->getColorTrainingState() == zarun::CM_TRAINED;
        if (out.outputFrames > 0 && !tips.empty()) {
            cv::Point2d mean(0, 0);
            double d = 0.0;
            for (size_t i = 0; i < tips.size(); ++i) {
                mean += tips[i];
                d += disparities[i];
            }
            mean *= 1.0 / static_cast<double>(tips.size());
            d /= static_cast<double>(tips.size());
            out.radius = radiusSum / static_cast<double>(tips.size());
            pipeline->getCache().m_physicalRoiHandler->toInputResolution(last);
            out.uvError = std::hypot(last.u - mean.x, last.v - mean.y);
            out.dError = std::fabs(last.d - d);
        }
        return out;
    }

    std::unique_ptr<CalibrationPipeline> pipeline;
    platform::StereoCalibration m_calibration;
    cv::Mat m_K, m_D, m_R, m_P;
};

TEST(CalibrationOnScenes, HoldsHandOverOnTheTipMotionAndEmptyViewsNever)
{
    CapturingSink sink;
    CalibrationHarness harness;
    // Each hold is checked on its own; under a sanitizer fewer of the same
    // users' holds fit the case's time limit.
    const int holds = kUnderSanitizer ? 2 : 10;
    int handedOver = 0, onTip = 0;
    for (int i = 0; i < holds; ++i) {
        const SceneScript scene =
            fixtures::buildFineHoldScene(fixtures::fineSuiteSceneSeed(FineSceneKind::Hold, kBaseSeed, i));
        const SceneRun run = harness.run(scene);
        const bool over = run.outputFrames > 0;
        // Within a pixel of the true disparity: a pixel more is about 7 mm
        // of depth at 450 mm.
        const bool tip = over && run.uvError <= run.radius + 4.0 && run.dError <= 1.0;
        handedOver += over ? 1 : 0;
        onTip += tip ? 1 : 0;
        std::printf("fine_hold %2d (z %.0f mm): trained %d after %d training frames, first hand-over %.2f s, "
                    "%d frames out; u,v off %.1f px (radius %.1f), d off %.2f px; %zu failure frames\n",
                    i, scene.path.front().tip[2], run.trained ? 1 : 0, run.trainingFrames, run.firstOutput,
                    run.outputFrames, run.uvError, run.radius, run.dError, run.failures.size());
        EXPECT_TRUE(over) << "hold " << i;
        EXPECT_TRUE(tip) << "hold " << i;
    }
    std::printf("holds handed over: %d of %d, on the tip: %d of %d\n", handedOver, holds, onTip, holds);
}


TEST(CalibrationOnScenes, MotionAndEmptyViewsNeverHandOverEmptyViewsFailAfterTheResetTime)
{
    CapturingSink sink;
    CalibrationHarness harness;
    struct Named {
        const char* name;
        FineSceneKind kind;
        int count;
    };
    // Each scene is checked on its own; under a sanitizer one of each kind.
    const Named never[] = {{"fine_sweep", FineSceneKind::Sweep, kUnderSanitizer ? 1 : 3},
                           {"fine_approach", FineSceneKind::Approach, kUnderSanitizer ? 1 : 3},
                           {"fine_empty", FineSceneKind::Empty, kUnderSanitizer ? 1 : 2}};
    int neverOut = 0, neverFrames = 0;
    for (const Named& n : never) {
        for (int i = 0; i < n.count; ++i) {
            SceneScript scene = fixtures::buildFineScene(n.kind, fixtures::fineSuiteSceneSeed(n.kind, kBaseSeed, i));
            if (n.kind == FineSceneKind::Empty) keepEmptyPastTheResetTime(scene);
            const SceneRun run = harness.run(scene);
            neverOut += run.outputFrames;
            neverFrames += run.frames;
            std::printf("%-13s %d: %d of %d frames out, %d training frames, %zu failure frames (first %d)\n", n.name,
                        i, run.outputFrames, run.frames, run.trainingFrames, run.failures.size(),
                        run.failures.empty() ? -1 : run.failures.front());
            EXPECT_EQ(run.outputFrames, 0) << n.name << " " << i;
            if (n.kind == FineSceneKind::Empty) {
                // Nothing ever usable: the flag rises in the frame whose
                // intervals since settling reach the reset time.
                ASSERT_FALSE(run.failures.empty());
                EXPECT_EQ(run.failures.front(), run.expectedFailure);
            }
        }
    }
    std::printf("hand-overs on motion and empty views: %d of %d frames\n", neverOut, neverFrames);
}

} // namespace
} // namespace halvern_sdk::test
