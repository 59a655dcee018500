// The calibration pipeline's frame while it trains the colour model, against
// the standard detection pipeline's frame with the same stages, a reference
// rather than a floor: the calibration pipeline runs its stages with state
// of its own (its intermediate results, and what its wave detection,
// exposure control and colour training leave for the next frame), so its
// frame is no sum of this frame and the training. In the same run: 640 x 480 frames of a rendered steady
// hold, both pipelines reset with the same zone around the hand and timed
// after the same untimed frames. Dense stereo, segmentation, candidate
// detection and 2-D outlier removal are the default section's; sparse stereo
// hands out the renderer's ground-truth tip in the zone window (with the
// generated database's upright finger template), and the 3-D remover,
// prioritisation and tracker are pass-through doubles, so that a finger
// reaches the wave detector and the calibration pipeline trains on every
// frame. The colour model's training set is restarted (untimed) before
// it would build, so every timed frame is a collecting one; the model's
// build step is timed apart. Pools of two threads (run it on two cores:
// taskset -c 0,1), wall time with the process's CPU time beside it.
//
// Counters: training (share of timed calibration frames that trained the
// model) and ms per frame. Goal: calibration frame at most 1.2 x the
// standard one.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "bench/support/DataFolders.h"
#include "bench/support/Pools.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/SceneRenderer.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/capture/FineScenes.h"
#include "tools/fixtures/zarun/CalibrationSectionFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/pipeline/StageFactories.h"
#include "zarun/pipeline/wakeuppipeline/CalibrationPipeline.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/color_model/ColorModel.h"
#include "zarun/stereo/SparseStereo.h"

namespace calibration_pipeline_bench {

using namespace halvern_sdk;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::PhysicalROI;
using data_abstraction::ZarunFrame;

constexpr int kFrames = 45;
// The frames before the timing: the calibration pipeline needs them to
// settle its controller and confirm the wave; the standard pipeline gets as
// many, so that both time the same frames of the hold, warm.
constexpr int kUntimedFrames = 20;
const cv::Size kFrame(640, 480);

// The tip that the sparse-stereo stand-in hands out in the current frame.
struct Feed {
    bool present = false;
    Candidate3D tip;  // engine frame, x, y, z only
    uint64_t entry = 0;
};
Feed g_feed;

class GroundTruthSparseStereo : public zarun::SparseStereo {
public:
    GroundTruthSparseStereo(zarun::PIPELINE_STATE st, const zarun::ZarunCache& c)
        : SparseStereo("GroundTruthSparseStereo", st, c)
    {
    }
    RESULT init(data_abstraction::ParameterSet&) override { return RESULT_OK; }
    RESULT resetImpl(const PhysicalROI&) override { return RESULT_OK; }
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter&) const override { return RESULT_OK; }
    RESULT process(const ZarunFrame&, const data_abstraction::ICandidates2D&, const data_abstraction::ICandidates2D&,
                   ICandidates3D** out, data_abstraction::ParameterSet*) override
    {
        *out = &m_list;
        m_list.clear();
        if (g_feed.present) {
            Candidate3D c = g_feed.tip;
            getCache().m_physicalRoiHandler->project3Dto2DInROI(c);
            c.templateClass = {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER};
            c.templateRef[0].index = g_feed.entry;
            c.templateRef[1].index = g_feed.entry;
            c.confidence = 1.0f;
            m_list.add(c);
        }
        return RESULT_OK;
    }
    RESULT processImpl(const ZarunFrame&, data_abstraction::ICandidates2D&, data_abstraction::ICandidates2D&,
                       ICandidates3D**, data_abstraction::ParameterSet*) override
    {
        return RESULT_OK;
    }
    RESULT initImpl(data_abstraction::ParameterSet&) override { return RESULT_OK; }
    data_abstraction::ListCandidates3D m_list;
};

// The folders, the rendered frames and their ground truth, made once.
struct Data {
    std::vector<ZarunFrame> frames;
    std::vector<Candidate3D> tips;
    std::vector<bool> present;
    PhysicalROI zone;
    uint64_t upright = 0;
    std::string error;

    Data()
    {
        if (!bench::dataFolders().ok) {
            error = "no data folders";
            return;
        }
        const std::filesystem::path& zarun = bench::dataFolders().zarun;
        const std::filesystem::path& calib = bench::dataFolders().calib;
        if (fixtures::writeStereoCalibration(calib) != RESULT_OK ||
            fixtures::writeDefaultTemplates(zarun, false) != RESULT_OK) {
            error = "no data";
            return;
        }
        platform::StereoCalibration calibration;
        if (!platform::StereoCalibration::load((calib / data_abstraction::CALIBRATION_FILE_NAME).string(),
                                               calibration, error)) {
            return;
        }
        const platform::SceneScript scene = fixtures::buildFineHoldScene(
            fixtures::fineSuiteSceneSeed(fixtures::FineSceneKind::Hold, 23, 0));
        platform::SceneRenderer renderer(scene, calibration);
        for (int k = 0; k < kFrames; ++k) {
            const double t = k / 30.0;
            ZarunFrame f;
            f.allocate(kFrame.height, kFrame.width, static_cast<size_t>(kFrame.area()) * 3);
            for (int view = 0; view < 2; ++view) {
                cv::Mat image, target;
                renderer.render(view, t, kFrame, platform::SensorResponse{}, static_cast<uint32_t>(k % 4), image);
                f.getImage(target, view);
                image.copyTo(target);
            }
            frames.push_back(f);
            const platform::GroundTruthRecord g = renderer.groundTruth(t, kFrame);
            present.push_back(g.inEngineFrame);
            tips.emplace_back(static_cast<float>(g.engineTip.x), static_cast<float>(g.engineTip.y),
                              static_cast<float>(g.engineTip.z), 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
        }
        const Candidate3D& tip = tips.front();
        zone.box3D.xRange = {tip.x - 100.0f, tip.x + 100.0f};
        zone.box3D.yRange = {tip.y - 110.0f, tip.y + 70.0f};
        zone.box3D.zRange = {tip.z - 60.0f, tip.z + 100.0f};

        // The upright finger at scale 1 of the database the detector loads.
        const std::string folder = (zarun / fixtures::kTemplateFolderName).string() + "/";
        std::vector<std::string> names;
        for (const auto& file : std::filesystem::directory_iterator(folder)) names.push_back(file.path().filename());
        zarun::linemod::TemplateMatcher matcher(data_abstraction::VC_MASTER,
                                                zarun::linemod::selectTemplateFiles(folder, names), 4,
                                                {{"finger", 80.0f}}, nullptr);
        if (matcher.init() != 0 || !matcher.isValid()) {
            error = "no templates";
            return;
        }
        const auto& database = matcher.getLineMod()->getDatabase(0);
        double best = std::numeric_limits<double>::max();
        for (uint64_t i = 0; i < database.size(); ++i) {
            const auto& entry = database.getEntry(i);
            const double cost = std::abs(entry.getRotation()) + std::fabs(entry.getScale() - 1.0f) * 100.0;
            if (cost < best) {
                best = cost;
                upright = i;
            }
        }
    }
};

Data& data()
{
    static Data d;
    return d;
}

data_abstraction::PIPELINE_PARAMS params()
{
    data_abstraction::PIPELINE_PARAMS p = fixtures::calibrationPipelineSection("SIMULATED");
    // As the pipeline factory's caller completes every section.
    zarun::HalvRectification rectification(kFrame.height, kFrame.width);
    rectification.LoadGeomCalib(std::string(std::getenv("CALIB_DATA")) + data_abstraction::CALIBRATION_FILE_NAME);
    p.calibData = rectification.getCalibData();
    p.calibDataHalf = rectification.getCalibDataHalf();
    p.params.set("calibration_data", p.calibData);
    p.params.set("calibration_data_half_resolution", p.calibDataHalf);
    for (const char* key : {"outlier_remover_3d", "candidate_prioritization", "tracker"}) p.modules[key].type = "FAKE";
    return p;
}

// The doubles' factories with the sparse-stereo stand-in; the families' own
// factories come back when it goes.
class Stages {
public:
    Stages() : m_doubles(m_script)
    {
        zarun::StageFactories f = zarun::resolvedStageFactories();
        f.sparseStereo = [](const std::string&, zarun::PIPELINE_STATE st,
                            const zarun::ZarunCache& c) -> std::unique_ptr<zarun::SparseStereo> {
            return std::make_unique<GroundTruthSparseStereo>(st, c);
        };
        zarun::setStageFactories(std::move(f));
    }

private:
    test::Script m_script;
    test::DoubleFactories m_doubles;
};

// Initialises `pipeline` and resets it with the zone as the flow-control
// pipeline does.
bool start(zarun::ManagedPipeline& pipeline, benchmark::State& state)
{
    if (pipeline.init() != RESULT_OK) {
        state.SkipWithError("init failed");
        return false;
    }
    zarun::PhysicalROIHandler& handler = *pipeline.getCache().m_physicalRoiHandler;
    if (handler.update(data().zone, zarun::ROI_HANDLER_WINDOW) != RESULT_OK ||
        pipeline.reset(handler.getRoi()) != RESULT_OK) {
        state.SkipWithError("reset failed");
        return false;
    }
    return true;
}

// One frame of the hold (cycling through the rendered ones, time running on).
RESULT frame(zarun::ManagedPipeline& pipeline, int64_t index, std::unique_ptr<ICandidates3D>& output)
{
    Data& d = data();
    const size_t k = static_cast<size_t>(index % kFrames);
    ZarunFrame& f = d.frames[k];
    f.timeStamp = {5000 + static_cast<uint64_t>(index) * 33, 5000 + static_cast<uint64_t>(index) * 33};
    g_feed.present = d.present[k];
    g_feed.tip = d.tips[k];
    g_feed.entry = d.upright;
    ICandidates3D* slot = output.get();
    const RESULT r = pipeline.processImpl(f, &slot, nullptr);
    if (slot != output.get()) output.reset(slot);
    return r;
}

void BM_Reference_StandardDetectionFrame(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    if (!data().error.empty()) {
        state.SkipWithError(data().error.c_str());
        return;
    }
    Stages stages;
    zarun::StandardDetectionPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, params(), zarun::LISTENING_FINE);
    if (!start(pipeline, state)) return;
    std::unique_ptr<ICandidates3D> output;
    int64_t index = 0;
    for (int i = 0; i < kUntimedFrames; ++i) frame(pipeline, index++, output);
    int64_t timed = 0, found = 0;
    for (auto _ : state) {
        if (frame(pipeline, index++, output) != RESULT_OK) {
            state.SkipWithError("frame failed");
            break;
        }
        ++timed;
        found += output && output->size() > 0 ? 1 : 0;
    }
    // The share of frames whose tracked output held the finger.
    state.counters["tracked"] = timed > 0 ? static_cast<double>(found) / static_cast<double>(timed) : 0.0;
}

void BM_CalibrationFrameWhileTraining(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    if (!data().error.empty()) {
        state.SkipWithError(data().error.c_str());
        return;
    }
    Stages stages;
    zarun::CalibrationPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, params());
    if (!start(pipeline, state)) return;
    zarun::IColorModel& model = *pipeline.getCache().m_colorModel;
    std::unique_ptr<ICandidates3D> output;
    int64_t index = 0;
    for (int i = 0; i < kUntimedFrames; ++i) frame(pipeline, index++, output);
    int64_t timed = 0, training = 0;
    for (auto _ : state) {
        if (model.getFrameCount() >= model.getTrainingSetSize() - 1) {
            state.PauseTiming();
            model.resetTraining();
            state.ResumeTiming();
        }
        if (frame(pipeline, index++, output) != RESULT_OK) {
            state.SkipWithError("frame failed");
            break;
        }
        ++timed;
        training += pipeline.getOwnState() == zarun::COLOR_CALIBRATED ? 1 : 0;
    }
    state.counters["training"] = timed > 0 ? static_cast<double>(training) / static_cast<double>(timed) : 0.0;
}

// The model's build step: a full training set collected from the
// pipeline's training images and masks, then the call that builds.
void BM_ColorModelBuild(benchmark::State& state)
{
    const bench::ScopedPools pools(2);
    if (!data().error.empty()) {
        state.SkipWithError(data().error.c_str());
        return;
    }
    Stages stages;
    zarun::CalibrationPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, params());
    if (!start(pipeline, state)) return;
    std::unique_ptr<ICandidates3D> output;
    int64_t index = 0;
    for (int i = 0; i < 20; ++i) frame(pipeline, index++, output);
    const cv::Mat image = pipeline.getTrainingImage().clone();
    const cv::Mat mask = pipeline.getTrainingMask().clone();
    if (image.empty() || mask.empty()) {
        state.SkipWithError("no training image");
        return;
    }
    zarun::IColorModel& model = *pipeline.getCache().m_colorModel;
    for (auto _ : state) {
        state.PauseTiming();
        model.resetTraining();
        for (int i = 0; i + 1 < model.getTrainingSetSize(); ++i) {
            cv::Mat m = mask.clone();
            model.train(image, m);
        }
        cv::Mat m = mask.clone();
        state.ResumeTiming();
        // The last frame of the set: collected, then the model is built.
        model.train(image, m);
    }
}

BENCHMARK(BM_Reference_StandardDetectionFrame)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_CalibrationFrameWhileTraining)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_ColorModelBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace calibration_pipeline_bench
