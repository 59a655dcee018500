// The dense-stereo stage per frame, in the two states the engine runs it in,
// each beside OpenCV's semi-global matcher (three-way mode, its fastest) on
// the same pair and disparity count, everything on pools of two threads and
// by wall time:
// - the whole frame (listening): the simulated camera's 640 x 480 pair of a
//   pointing hand at 400 mm, through the MJPEG round trip, rectified by the
//   cache in the whole-frame state;
// - the road's band (tracking): the band the tracking pipeline hands the
//   stage on each frame of the default scene's pointing segment, in the
//   tracking zone of the segment's first tip (made once, not timed).
// The semi-global matcher matches the grey images, as the stage's full-size
// level does (its penalties for one channel), and converts the colour pair
// inside the timing, as the stage does. OpenCV's block matcher with the
// stage's block-matching settings is a floor: the stage's finest level
// without its pyramid, aggregation and finishing. The first match of each
// run is not timed.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/Pools.h"
#include "bench/support/WarmTiming.h"
#include "bench/zarun/pipeline/RoadSetup.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/MjpegEncoder.h"
#include "platform/capture/SceneRenderer.h"
#include "platform/capture/SceneScript.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/DenseStereoSectionFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/PointingSegmentFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"

namespace dense_stereo_stage_bench {

using namespace halvern_sdk;
using data_abstraction::ParameterSet;

constexpr double kHandDepth = 400.0;

// A cache over a generated 640 x 480 calibration, the stage built from the
// default section, and one rendered frame pair rectified in the whole-frame
// state.
struct Rig {
    std::shared_ptr<zarun::HalvRectification> rectification;
    std::shared_ptr<zarun::ZarunCache> cache;
    std::unique_ptr<zarun::DenseStereo> stage;
    data_abstraction::ZarunFrame raw;
    data_abstraction::ZarunFrame rectified;
    cv::Mat master, slave;
    int numDisparities = 0;
    std::string error;

    Rig()
    {
        const auto folder = std::filesystem::temp_directory_path() / "zarun_bench_dense_stereo";
        fixtures::StereoCalibrationOptions options;
        data_abstraction::GEOMETRICAL_CALIB_DATA written;
        if (fixtures::writeStereoCalibration(folder, options, &written) != RESULT_OK) {
            error = "the calibration could not be written";
            return;
        }
        const std::string calibFile = (folder / data_abstraction::CALIBRATION_FILE_NAME).string();
        rectification = std::make_shared<zarun::HalvRectification>(options.height, options.width);
        if (rectification->LoadGeomCalib(calibFile) != RESULT_OK) {
            error = "the calibration could not be loaded";
            return;
        }
        cache = std::make_shared<zarun::ZarunCache>(
            std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
            std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
            std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
            std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
        ParameterSet rings;
        rings.set("remapped_frame_buffer_size", 2);
        rings.set("remapped_frame_buffer_history", 2);
        data_abstraction::PIPELINE_MODULE_PARAMS colour, zone;
        colour.name = "color_model";
        colour.type = "BACKPROJECT";
        colour.params = fixtures::backProjectParameters();
        zone.name = "interaction_zone_handler";
        zone.params = fixtures::handlerParameters(rectification->getCalibData(), rectification->getCalibDataHalf());
        std::map<std::string, data_abstraction::PIPELINE_MODULE_PARAMS> modules{{"color_model", colour},
                                                                              {"interaction_zone_handler", zone}};
        if (cache->init(rectification, rings, modules) != RESULT_OK) {
            error = "the cache could not be initialised";
            return;
        }

        // The default scene's pointing hand, held at 400 mm.
        platform::StereoCalibration calibration;
        if (!platform::StereoCalibration::load(calibFile, calibration, error)) return;
        platform::SceneScript scene = platform::defaultScene();
        platform::HandKeyframe key = scene.path.size() > 4 ? scene.path[4] : platform::HandKeyframe{};
        key.time = 0.0;
        key.tip = cv::Vec3d(0.0, 0.0, kHandDepth);
        key.pointing = 1.0;
        scene.path = {key};
        platform::SceneRenderer renderer(scene, calibration);
        platform::MjpegEncoder encoder;
        const cv::Size size(options.width, options.height);
        raw.allocate(size.height, size.width, static_cast<size_t>(size.area()) * 3);
        for (int view = 0; view < 2; ++view) {
            cv::Mat rendered, image;
            std::vector<uint8_t> sample;
            renderer.render(view, 0.0, size, platform::SensorResponse{}, 0, rendered);
            if (!encoder.encode(rendered, 0, 85, sample, error)) return;
            raw.getImage(image, view);
            cv::imdecode(sample, cv::IMREAD_COLOR).copyTo(image);
            raw.timeStamp[view] = 1000;
        }

        zarun::PhysicalROIHandler& handler = *cache->m_physicalRoiHandler;
        if (handler.update(data_abstraction::PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME) != RESULT_OK) {
            error = "the handler refused the zone";
            return;
        }
        data_abstraction::ZarunFrame frame = raw;
        if (rectification->getRectifiedFrames(*cache, frame) != RESULT_OK) {
            error = "the pair could not be rectified";
            return;
        }
        rectified = cache->m_remappedFrameBuffer->buffer.front();
        cache->m_frameCache->setFrame(rectified);
        rectified.getImage(master, 0);
        rectified.getImage(slave, 1);

        data_abstraction::PIPELINE_MODULE_PARAMS section = fixtures::denseStereoSection();
        ParameterSet params = section.params;
        params.set("calibration_data", written);
        params.set("min_blob_distance", 250);
        params.set("max_blob_distance", 650);
        stage = zarun::DenseStereo::create(section.type, 0, *cache);
        if (!stage || stage->init(params) != RESULT_OK || stage->process(rectified) != RESULT_OK) {
            error = "the stage could not be set up";
            return;
        }
        numDisparities = (stage->matcher()->numDisparities() + 15) / 16 * 16;
    }
    ~Rig() { raw.release(); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;
};

// The stage's block-matching settings (block 9, Sobel prefilter capped at
// 31) without its pyramid, aggregation and finishing.
cv::Ptr<cv::StereoBM> blockMatcher(int numDisparities)
{
    auto bm = cv::StereoBM::create(numDisparities, 9);
    bm->setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
    bm->setPreFilterCap(31);
    bm->setUniquenessRatio(10);
    bm->setSpeckleRange(32);
    bm->setSpeckleWindowSize(100);
    return bm;
}

Rig& wholeFrame()
{
    static Rig whole;
    return whole;
}

// The road's bands, one per frame of the segment, deep copies in the order
// the pipeline made them, with the pipeline whose stage matched them (its
// zone stays the one the bands were made in).
struct RoadBands {
    bench::RoadPipeline pipeline{zarun::PIPELINE_MODE_ONLINE, bench::roadConfiguration(false), zarun::TRACKING};
    std::vector<data_abstraction::ZarunFrame> bands;
    int numDisparities = 0;
    std::string error;

    RoadBands()
    {
        const bench::RoadData& d = bench::roadData();
        if (!d.error.empty()) {
            error = d.error;
            return;
        }
        data_abstraction::PhysicalROI zone;
        if (!bench::startRoad(pipeline, zone)) {
            error = "the pipeline could not be started";
            return;
        }
        data_abstraction::ZarunFrame raw;
        std::unique_ptr<data_abstraction::ICandidates3D> output;
        for (size_t i = 0; i < d.samples.size() && error.empty(); ++i) {
            data_abstraction::ICandidates3D* out = output.get();
            if (fixtures::PointingSegment::decode(d.samples[i], d.frames[i], raw) != RESULT_OK ||
                pipeline.processImpl(raw, &out, nullptr) != RESULT_OK) {
                error = "the road failed on a frame";
            }
            if (!output) output.reset(out);
            if (!error.empty()) break;
            if (!bands.empty() && (pipeline.band().rows != bands.front().rows ||
                                   pipeline.band().cols != bands.front().cols)) {
                error = "the road's band changed its size";
                break;
            }
            data_abstraction::ZarunFrame band;
            pipeline.band().cloneTo(band);
            bands.push_back(band);
        }
        raw.release();
        if (error.empty() && bands.empty()) error = "the segment has no frames";
        if (error.empty()) numDisparities = (pipeline.denseStereo().matcher()->numDisparities() + 15) / 16 * 16;
    }
    ~RoadBands()
    {
        for (auto& band : bands) band.release();
    }
    RoadBands(const RoadBands&) = delete;
    RoadBands& operator=(const RoadBands&) = delete;
};

RoadBands& roadBands()
{
    static RoadBands bands;
    return bands;
}

std::string sizeLabel(const cv::Mat& image, int numDisparities)
{
    return std::to_string(image.cols) + " x " + std::to_string(image.rows) + ", D " + std::to_string(numDisparities);
}

// The semi-global matcher's settings beside the stage: block 3, the
// penalties 8 and 32 times the block's area for one channel.
cv::Ptr<cv::StereoSGBM> semiGlobalMatcher(int numDisparities)
{
    return cv::StereoSGBM::create(0, numDisparities, 3, 8 * 3 * 3, 32 * 3 * 3, 0, 31, 10, 100, 2,
                                  cv::StereoSGBM::MODE_SGBM_3WAY);
}

// The three matchers on one pair: the stage, semi-global three-way, block.
enum class Matcher { Stage, SGBM3Way, BM };

// One matcher on frame pairs: a library matcher on the pair's grey images,
// converted here as the stage converts its own.
class Matching {
public:
    Matching(Matcher matcher, zarun::DenseStereo& stage, int numDisparities)
        : m_matcher(matcher), m_stage(stage), m_sgbm(semiGlobalMatcher(numDisparities)),
          m_bm(blockMatcher(numDisparities))
    {
    }
    // False when the stage failed.
    bool operator()(const data_abstraction::ZarunFrame& pair)
    {
        if (m_matcher == Matcher::Stage) return m_stage.process(pair) == RESULT_OK;
        for (int view = 0; view < 2; ++view) {
            cv::Mat image;
            pair.getImage(image, view);
            cv::cvtColor(image, m_grey[view], cv::COLOR_BGR2GRAY);
        }
        if (m_matcher == Matcher::SGBM3Way) {
            m_sgbm->compute(m_grey[0], m_grey[1], m_disparity);
        } else {
            m_bm->compute(m_grey[0], m_grey[1], m_disparity);
        }
        benchmark::DoNotOptimize(m_disparity.data);
        return true;
    }

private:
    Matcher m_matcher;
    zarun::DenseStereo& m_stage;
    cv::Ptr<cv::StereoSGBM> m_sgbm;
    cv::Ptr<cv::StereoBM> m_bm;
    cv::Mat m_grey[2], m_disparity;
};

// The first match of each run is not timed (WarmTiming.h).
void runWholeFrame(benchmark::State& state, Matcher matcher)
{
    const bench::ScopedPools pools(2);
    Rig& r = wholeFrame();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    state.SetLabel(sizeLabel(r.master, r.numDisparities));
    Matching match(matcher, *r.stage, r.numDisparities);
    bench::timeWarm(state, [&] { return match(r.rectified); });
}

void runRoadBand(benchmark::State& state, Matcher matcher)
{
    const bench::ScopedPools pools(2);
    RoadBands& r = roadBands();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    cv::Mat first;
    r.bands.front().getImage(first, 0);
    state.SetLabel(sizeLabel(first, r.numDisparities));
    Matching match(matcher, r.pipeline.denseStereo(), r.numDisparities);
    size_t next = 0;
    bench::timeWarm(state, [&] {
        if (next == r.bands.size()) next = 0;
        return match(r.bands[next++]);
    });
}

void BM_DenseStereoWholeFrame(benchmark::State& state) { runWholeFrame(state, Matcher::Stage); }
void BM_WholeFrameSGBM3Way(benchmark::State& state) { runWholeFrame(state, Matcher::SGBM3Way); }
void BM_Floor_WholeFrameBM(benchmark::State& state) { runWholeFrame(state, Matcher::BM); }
void BM_DenseStereoRoadBand(benchmark::State& state) { runRoadBand(state, Matcher::Stage); }
void BM_RoadBandSGBM3Way(benchmark::State& state) { runRoadBand(state, Matcher::SGBM3Way); }
void BM_Floor_RoadBandBM(benchmark::State& state) { runRoadBand(state, Matcher::BM); }

BENCHMARK(BM_DenseStereoWholeFrame)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_WholeFrameSGBM3Way)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Floor_WholeFrameBM)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_DenseStereoRoadBand)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_RoadBandSGBM3Way)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Floor_RoadBandBM)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace dense_stereo_stage_bench
