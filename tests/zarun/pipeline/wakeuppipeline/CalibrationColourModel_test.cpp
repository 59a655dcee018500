// The colour model that the calibration pipeline trains, against the
// renderer. The pipeline runs on rendered holds (30 fps, 640 x 480, reset
// with a zone around the hand) with its own camera controller, wave
// detector, finger masks and training; its detection stages are doubles
// whose 3-D candidate is the renderer's ground-truth fingertip in the zone
// window, carrying the generated database's template nearest to the
// finger's pose, and the master detector double publishes a real matcher
// over that database. The trained model must then mark most of the hand in
// a frame of the scene (pixels that differ from the same frame rendered
// without the hand), little of the rest, and little of the same hand in a
// non-skin colour; a hold in another skin colour trains a model that finds
// that hand. The rates are printed.

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "platform/capture/SceneRenderer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tests/zarun/pipeline/wakeuppipeline/CalibrationDoubles.h"
#include "tools/fixtures/capture/FineScenes.h"
#include "tools/fixtures/zarun/CalibrationSectionFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/pipeline/wakeuppipeline/CalibrationPipeline.h"
#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::test {
namespace {

[[maybe_unused]] const ::testing::Environment* const kFolders = installPipelineDataFolders();

using data_abstraction::Candidate3D;
using data_abstraction::ListCandidates3D;
using fixtures::FineSceneKind;
using platform::SceneScript;
using zarun::CalibrationPipeline;

constexpr double kFps = 30.0;
const cv::Size kFrame(640, 480);
constexpr uint64_t kBaseSeed = 23;

class GroundTruthStages {
public:
    GroundTruthStages() : m_doubles(m_script)
    {
        zarun::StageFactories f = zarun::resolvedStageFactories();
        CandidateFeed* feed = &m_feed;
        f.candidateDetector = [feed](const std::string&, PIPELINE_STATE st, VC_CAMERA cam,
                                     const ZarunCache& c) -> std::unique_ptr<zarun::CandidateDetector> {
            return std::make_unique<PublishingDetector>(*feed, st, cam, c);
        };
        f.sparseStereo = [feed](const std::string&, PIPELINE_STATE st,
                                const ZarunCache& c) -> std::unique_ptr<zarun::SparseStereo> {
            return std::make_unique<FedSparseStereo>(*feed, st, c);
        };
        zarun::setStageFactories(std::move(f));
    }
    CandidateFeed& feed() { return m_feed; }

private:
    Script m_script;
    DoubleFactories m_doubles;
    CandidateFeed m_feed;
};

// The section's own entries and shared modules over the stage doubles.
data_abstraction::PIPELINE_PARAMS colourParams()
{
    data_abstraction::PIPELINE_PARAMS params = pipelineParams("FAKE");
    const data_abstraction::PIPELINE_PARAMS section = fixtures::calibrationPipelineSection("SIMULATED");
    params.name = section.name;
    for (const char* key : {"camController", "fine_wave_detector", "wakeupPipeline"}) {
        params.modules[key] = section.modules.at(key);
    }
    params.sharedModules["color_model"] = section.sharedModules.at("color_model");
    return params;
}

// The template entry nearest to the finger's pose in the working image.
uint64_t nearestTemplate(const zarun::linemod::TemplateMatcher& matcher, double angle, double scale)
{
    const auto& database = matcher.getLineMod()->getDatabase(0);
    uint64_t best = 0;
    double bestCost = std::numeric_limits<double>::max();
    for (uint64_t i = 0; i < database.size(); ++i) {
        const auto& entry = database.getEntry(i);
        const double cost = std::fabs(entry.getRotation() - angle) / 15.0 + std::fabs(entry.getScale() - scale) / 0.3;
        if (cost < bestCost) {
            bestCost = cost;
            best = i;
        }
    }
    return best;
}

struct ColourRates {
    double hand = 0.0;   // share of the hand's pixels marked
    double other = 0.0;  // share of the other pixels marked
    int handPixels = 0;
};

class ColourHarness {
public:
    ColourHarness()
    {
        std::string error;
        EXPECT_TRUE(platform::StereoCalibration::load((PipelineDataFolders::calibData / "vusk001.xml").string(),
                                                      m_calibration, error))
            << error;
    }

    // Runs the pipeline on a hold until its model is trained (at most the
    // scene); true when it was.
    bool train(const SceneScript& scene, int& trainingFrames, double& trainedAt)
    {
        // The stages of the last run go first: their factories would put
        // back the families' own when they go.
        pipeline.reset();
        m_stages.reset();
        m_stages = std::make_unique<GroundTruthStages>();
        pipeline = std::make_unique<CalibrationPipeline>(zarun::PIPELINE_MODE_ONLINE, colourParams());
        if (pipeline->init() != RESULT_OK) return false;
        platform::SceneRenderer renderer(scene, m_calibration);
        const platform::GroundTruthRecord first = renderer.groundTruth(0.0, kFrame);
        const cv::Point3d tip = first.engineTip;
        resetAroundTip(*pipeline, tip);
        const zarun::PhysicalROIHandler& handler = *pipeline->getCache().m_physicalRoiHandler;

        data_abstraction::ZarunFrame raw;
        raw.allocate(kFrame.height, kFrame.width, static_cast<size_t>(kFrame.area()) * 3);
        std::unique_ptr<ICandidates3D> output;
        trainingFrames = 0;
        trainedAt = -1.0;
        for (int k = 0; k / kFps <= scene.duration(); ++k) {
            const double t = k / kFps;
            const uint64_t stamp = 5000 + static_cast<uint64_t>(std::llround(t * 1000.0));
            for (int view = 0; view < 2; ++view) {
                cv::Mat image, target;
                renderer.render(view, t, kFrame, platform::SensorResponse{}, static_cast<uint32_t>(k % 4), image);
                raw.getImage(target, view);
                image.copyTo(target);
                raw.timeStamp[view] = stamp;
            }
            m_stages->feed().candidates.clear();
            const platform::GroundTruthRecord g = renderer.groundTruth(t, kFrame);
            if (g.inEngineFrame && m_stages->feed().matcher != nullptr) {
                m_stages->feed().candidates.push_back(candidateFor(scene, t, g, handler));
            }
            ICandidates3D* slot = output.get();
            EXPECT_EQ(pipeline->processImpl(raw, &slot, nullptr), RESULT_OK) << "frame " << k;
            if (slot != output.get()) output.reset(slot);
            if (pipeline->getOwnState() == zarun::COLOR_CALIBRATED) ++trainingFrames;
            if (pipeline->getColorTrainingState() == zarun::CM_TRAINED) {
                trainedAt = t;
                break;
            }
        }
        raw.release();
        return trainedAt >= 0.0;
    }

    // The trained model's marks on the master view of `scene` at `t`.
    ColourRates rates(const SceneScript& scene, double t)
    {
        SceneScript empty = scene;
        empty.handFree = {{0.0, scene.duration() + 1.0}};
        platform::SceneRenderer withHand(scene, m_calibration);
        platform::SceneRenderer withoutHand(empty, m_calibration);
        cv::Mat image, background;
        withHand.render(0, t, kFrame, platform::SensorResponse{}, 0, image);
        withoutHand.render(0, t, kFrame, platform::SensorResponse{}, 0, background);
        cv::Mat difference;
        cv::absdiff(image, background, difference);
        cv::Mat hand;
        cv::cvtColor(difference, hand, cv::COLOR_BGR2GRAY);
        hand = hand > 0;
        cv::Mat marks;
        EXPECT_EQ(pipeline->getCache().m_colorModel->process(image, marks, data_abstraction::VC_MASTER), RESULT_OK);
        if (marks.channels() > 1) cv::cvtColor(marks, marks, cv::COLOR_BGR2GRAY);
        marks = marks > 0;
        ColourRates out;
        out.handPixels = cv::countNonZero(hand);
        const int others = hand.rows * hand.cols - out.handPixels;
        cv::Mat notHand = ~hand;
        out.hand = out.handPixels > 0 ? static_cast<double>(cv::countNonZero(marks & hand)) / out.handPixels : 0.0;
        out.other = others > 0 ? static_cast<double>(cv::countNonZero(marks & notHand)) / others : 0.0;
        return out;
    }

    ~ColourHarness() { pipeline.reset(); }

    std::unique_ptr<CalibrationPipeline> pipeline;

private:
    // The ground-truth tip in the zone window with the template nearest to
    // the finger's pose there.
    Candidate3D candidateFor(const SceneScript& scene, double t, const platform::GroundTruthRecord& g,
                             const zarun::PhysicalROIHandler& handler) const
    {
        platform::HandKeyframe hand;
        scene.handAt(t, hand);
        const cv::Vec3d direction = hand.direction / cv::norm(hand.direction);
        Candidate3D tip(static_cast<float>(g.engineTip.x), static_cast<float>(g.engineTip.y),
                        static_cast<float>(g.engineTip.z), 0, 0, 0, 1.0f, 0.0f);
        // The engine's axes: x and y turned.
        Candidate3D back = tip;
        back.x += static_cast<float>(40.0 * direction[0]);
        back.y += static_cast<float>(40.0 * direction[1]);
        back.z -= static_cast<float>(40.0 * direction[2]);
        Candidate3D edge = tip;
        edge.x += static_cast<float>(scene.fingerRadius);
        handler.project3Dto2DInROI(tip);
        handler.project3Dto2DInROI(back);
        handler.project3Dto2DInROI(edge);
        const double dx = tip.u - back.u, dy = tip.v - back.v;
        const double angle = std::atan2(-dx, -dy) * 180.0 / CV_PI;
        const double widthPx = 2.0 * std::fabs(edge.u - tip.u);
        const uint64_t entry = nearestTemplate(*m_stages->feed().matcher, angle, widthPx / 18.0);
        tip.templateClass = {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER};
        tip.templateRef[0].index = entry;
        tip.templateRef[1].index = entry;
        return tip;
    }

    std::unique_ptr<GroundTruthStages> m_stages;
    platform::StereoCalibration m_calibration;
};

TEST(CalibrationColourModel, MarksTheHandNotTheRestNorANonSkinHand)
{
    CapturingSink sink;
    ColourHarness harness;
    const int holds = 3;
    for (int i = 0; i < holds; ++i) {
        SCOPED_TRACE(::testing::Message() << "hold " << i);
        const uint64_t seed = fixtures::fineSuiteSceneSeed(FineSceneKind::Hold, kBaseSeed, i);
        const SceneScript scene = fixtures::buildFineHoldScene(seed);
        int trainingFrames = 0;
        double trainedAt = -1.0;
        ASSERT_TRUE(harness.train(scene, trainingFrames, trainedAt));
        const double t = 0.5 * fixtures::kFineSceneSeconds + 0.25;
        const ColourRates skin = harness.rates(scene, t);
        const ColourRates nonSkin = harness.rates(fixtures::buildFineHoldNonSkinScene(seed), t);
        std::printf("fine_hold %d: trained at %.2f s after %d training frames; hand %.1f%% of %d px marked, "
                    "other %.2f%%, non-skin hand %.1f%%\n",
                    i, trainedAt, trainingFrames, 100.0 * skin.hand, skin.handPixels, 100.0 * skin.other,
                    100.0 * nonSkin.hand);
        EXPECT_GE(skin.hand, 0.70);
        EXPECT_LE(skin.other, 0.05);
        EXPECT_LE(nonSkin.hand, 0.10);
    }
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

TEST(CalibrationColourModel, AnotherSkinColourTrainsAModelThatFindsThatHand)
{
    CapturingSink sink;
    ColourHarness harness;
    const uint64_t seed = fixtures::fineSuiteSceneSeed(FineSceneKind::HoldDarkSkin, kBaseSeed, 0);
    const SceneScript dark = fixtures::buildFineHoldDarkSkinScene(seed);
    int trainingFrames = 0;
    double trainedAt = -1.0;
    ASSERT_TRUE(harness.train(dark, trainingFrames, trainedAt));
    const double t = 0.5 * fixtures::kFineSceneSeconds + 0.25;
    const ColourRates rates = harness.rates(dark, t);
    std::printf("fine_hold_dark 0: trained at %.2f s; hand %.1f%% of %d px marked, other %.2f%%\n", trainedAt,
                100.0 * rates.hand, rates.handPixels, 100.0 * rates.other);
    EXPECT_GE(rates.hand, 0.70);
    EXPECT_LE(rates.other, 0.05);
}

} // namespace
} // namespace halvern_sdk::test
