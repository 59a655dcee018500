// What the flow-control pipeline adds to a frame pair around the two JPEG
// decodes it must do anyway: the ring recycle, the dispatch to a sub-pipeline
// that passes the frame through, and the info. Its floor: the two decodes of
// the same samples into the same buffers, in parallel, alone. In the coarse
// listening state the pipeline decodes both samples whole, as the floor
// does; the benchmark checks that its frame holds the floor's images. The
// pipeline should stay within 1.1 times the floor and allocate no sample
// memory per frame.
// And a tracking frame whose zone mover moves the zone (the finger jumps
// between two spots 120 mm apart), with the re-rectification of the
// buffered frames that a move brings, against the same frame with the mover
// that never moves: the move should cost at most 1.5 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tbb/parallel_invoke.h>

#include "bench/support/DataFolders.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ErrorReport.h"
#include "platform/capture/SimulatedStereoCamera.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/FlowControlSectionFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "video_capture/JpegDecoder.h"
#include "video_capture/SampleRing.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/moving/RoiMover.h"
#include "zarun/pipeline/FlowControlPipeline.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/scales/rectification/HalvRectification.h"

namespace flow_control_bench {

using namespace halvern_sdk;
using data_abstraction::PIPELINE_PARAMS;
using video_capture::CameraFrame;

constexpr int kRows = 480;
constexpr int kCols = 640;

// One rendered pair as the simulated camera delivers it.
const CameraFrame& samplePair()
{
    static const CameraFrame pair = [] {
        CameraFrame made;
        auto camera = platform::SimulatedStereoCamera::create(platform::SimulatedCameraConfig());
        cv::Mat scratch;
        std::string error;
        for (int sensor = 0; sensor < 2; ++sensor) {
            std::vector<uint8_t> jpeg;
            camera->makeSample(sensor, 90, cv::Size(kCols, kRows), jpeg, scratch, error);
            made.buffer[sensor] = video_capture::makeCameraBuffer(jpeg.size());
            std::copy(jpeg.begin(), jpeg.end(), made.buffer[sensor].get());
            made.size[sensor] = jpeg.size();
        }
        made.rows = kRows;
        made.cols = kCols;
        return made;
    }();
    return pair;
}

// A sub-pipeline that does nothing with its frame.
class PassThrough : public zarun::ManagedPipeline {
public:
    PassThrough(const zarun::PIPELINE_MODE& mode, const PIPELINE_PARAMS& params, zarun::PIPELINE_STATE state)
        : ManagedPipeline("PassThrough", mode, params, state)
    {
    }
    RESULT getModules(std::vector<zarun::BaseModule*>&) override { return RESULT_OK; }
    RESULT initImpl() override { return RESULT_OK; }
    RESULT resetImpl() override { return RESULT_OK; }
    RESULT getInfo(zarun::PIPELINE_INFO&) override { return RESULT_OK; }
    // Its zone, as the fine listening pipeline hands it to tracking.
    RESULT getTrackedRoi(data_abstraction::PhysicalROI& roi) override
    {
        roi = getCurrentRoi();
        return RESULT_OK;
    }
    RESULT processImpl(data_abstraction::ZarunFrame&, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet*) override
    {
        if (*output == nullptr) *output = new data_abstraction::ListCandidates3D();
        return RESULT_OK;
    }
};

// Data folders with the generated calibration, once per process.
bool prepareFolders()
{
    static const bool ready = [] {
        return bench::dataFolders().ok &&
               fixtures::writeStereoCalibration(bench::dataFolders().calib) == RESULT_OK;
    }();
    return ready;
}

std::unique_ptr<zarun::FlowControlPipeline> passThroughPipeline(
    const data_abstraction::PIPELINE_MODULE_PARAMS* mover = nullptr)
{
    if (!prepareFolders()) return nullptr;
    video_capture::CAPTURE_SETTING settings;
    settings.frameHeight = kRows;
    settings.frameWidth = kCols;
    settings.frameRate = 30;
    video_capture::api::SetCaptureSettings(settings);
    zarun::setPipelineFactoryOverride([](const std::string&, const zarun::PIPELINE_MODE& m, const PIPELINE_PARAMS& p,
                                         zarun::PIPELINE_STATE s) -> std::unique_ptr<zarun::DetectionPipeline> {
        return std::make_unique<PassThrough>(m, p, s);
    });
    PIPELINE_PARAMS nested;
    nested.name = "PASS_THROUGH";
    nested.modules["cache"] = fixtures::cacheSection();
    PIPELINE_PARAMS params = fixtures::flowControlParameters(nested, nested, nested);
    if (mover != nullptr) params.modules[mover->name] = *mover;
    // What the pipeline factory adds to a configuration it builds.
    zarun::HalvRectification rectification(kRows, kCols, zarun::PIPELINE_MODE_ONLINE);
    if (rectification.LoadGeomCalib(std::string(std::getenv("CALIB_DATA")) + "vusk001.xml") != RESULT_OK)
        return nullptr;
    params.calibData = rectification.getCalibData();
    params.calibDataHalf = rectification.getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    // Every frame of the 30 fps stream passes the coarse stage's limit.
    params.params.set("target_coarse_wakeup_fps", 1000.0f);
    auto pipeline = std::make_unique<zarun::FlowControlPipeline>(zarun::PIPELINE_MODE_ONLINE, params);
    const RESULT initialised = pipeline->init();
    zarun::setPipelineFactoryOverride({});
    if (initialised != RESULT_OK) return nullptr;
    return pipeline;
}

// Both samples of the pair decoded whole into `frame` (allocated), side by
// side.
bool decodeWhole(const CameraFrame& pair, data_abstraction::ZarunFrame& frame)
{
    const video_capture::CAPTURE_SETTING whole;
    int results[2] = {-1, -1};
    const auto decode = [&](int camera) {
        uint64_t written = 0;
        results[camera] = video_capture::JpegDecoder::decodeInto(
            whole, static_cast<video_capture::VC_CAMERA>(camera), pair.buffer[camera].get(), pair.size[camera],
            frame.image[camera], frame.size[camera], written);
    };
    tbb::parallel_invoke([&] { decode(0); }, [&] { decode(1); });
    return results[0] >= 0 && results[1] >= 0;
}

void BM_Floor_TwoDecodes(benchmark::State& state)
{
    const CameraFrame& pair = samplePair();
    data_abstraction::ZarunFrame frame;
    frame.allocate(kRows, kCols, static_cast<size_t>(kRows) * kCols * 3);
    for (auto _ : state) {
        if (!decodeWhole(pair, frame)) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(frame.image[0][0]);
    }
    frame.release();
}
BENCHMARK(BM_Floor_TwoDecodes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_FlowControlPassThrough(benchmark::State& state)
{
    data_abstraction::setLogSink([](const char*, const char* message, int level) {
        if (level >= 2) std::fprintf(stderr, "%s\n", message);
    });
    std::unique_ptr<zarun::FlowControlPipeline> pipeline = passThroughPipeline();
    if (!pipeline) {
        state.SkipWithError("the pipeline did not start");
        return;
    }
    CameraFrame pair = samplePair();
    data_abstraction::ZarunFrame frame;
    data_abstraction::ICandidates3D* output = nullptr;
    uint64_t stamp = 1000;
    zarun::PIPELINE_INFO info;
    for (auto _ : state) {
        pair.timeStamp = {stamp, stamp + 1};
        stamp += 33;
        if (pipeline->processImpl(pair, frame, &output, nullptr) != RESULT_OK) {
            state.SkipWithError("a frame failed");
            break;
        }
        pipeline->getInfo(info);
        benchmark::DoNotOptimize(info);
    }
    // The same work as the floor: both images decoded whole.
    data_abstraction::ZarunFrame whole;
    whole.allocate(kRows, kCols, static_cast<size_t>(kRows) * kCols * 3);
    if (state.iterations() > 0 && (!decodeWhole(pair, whole) || frame.rows != kRows || frame.cols != kCols ||
                                   std::memcmp(frame.image[0], whole.image[0], whole.size[0]) != 0 ||
                                   std::memcmp(frame.image[1], whole.image[1], whole.size[1]) != 0)) {
        state.SkipWithError("the pipeline did not decode the whole pair");
    }
    whole.release();
    delete output;
    frame.release();
    pipeline.reset();
    data_abstraction::setLogSink({});
}
BENCHMARK(BM_FlowControlPassThrough)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// range 0: the mover that never moves; 1: the hysteresis mover, moving the
// zone every frame.
void BM_TrackingFrameWithMover(benchmark::State& state)
{
    data_abstraction::setLogSink([](const char*, const char* message, int level) {
        if (level >= 2) std::fprintf(stderr, "%s\n", message);
    });
    data_abstraction::PIPELINE_MODULE_PARAMS mover = fixtures::hysteresisRoiMoverSection();
    if (state.range(0) == 0) {
        mover.type = "EMPTY_ROI_MOVER";
        mover.params = {};
    }
    std::unique_ptr<zarun::FlowControlPipeline> pipeline = passThroughPipeline(&mover);
    data_abstraction::Candidate3D wakeup(0.0f, 0.0f, 450.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    if (!pipeline || pipeline->switchToTracking(wakeup) != RESULT_OK) {
        state.SkipWithError("the pipeline did not start tracking");
        return;
    }
    zarun::ZarunCache& cache = pipeline->getSubPipeline(zarun::TRACKING)->getCache();
    cache.m_feedbackCand->reset(*cache.m_physicalRoiHandler,
                                data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance(), 30);
    CameraFrame pair = samplePair();
    data_abstraction::ZarunFrame frame;
    data_abstraction::ICandidates3D* output = nullptr;
    uint64_t stamp = 1000;
    int moves = 0;
    for (auto _ : state) {
        // The previous frame's finger, on alternate sides of the zone.
        data_abstraction::ListTrackerCandidates previous;
        data_abstraction::TrackerCandidate finger((stamp / 33) % 2 == 0 ? -60.0f : 60.0f, 0.0f, 450.0f, 0.0f, 0.0f,
                                                  0.0f, 1.0f, 0.0f);
        finger.selected = true;
        previous.add(finger);
        cache.m_feedbackCand->update(previous, stamp - 33);
        pair.timeStamp = {stamp, stamp + 1};
        stamp += 33;
        if (pipeline->processImpl(pair, frame, &output, nullptr) != RESULT_OK) {
            state.SkipWithError("a frame failed");
            break;
        }
        moves += pipeline->getRoiMover()->m_roiMoved ? 1 : 0;
    }
    state.counters["moves"] = benchmark::Counter(moves, benchmark::Counter::kAvgIterations);
    delete output;
    frame.release();
    pipeline.reset();
    data_abstraction::setLogSink({});
}
BENCHMARK(BM_TrackingFrameWithMover)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace flow_control_bench
