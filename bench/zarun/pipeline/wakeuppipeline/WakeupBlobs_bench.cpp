// The depth-blob detector on a 320 x 240 working frame with 1, 5 and 20
// blobs, against its floor, findContours plus the 5 x 5 closing of the same
// mask; and the optical-flow wake-up detector for one hypothesis, against
// its floor, one pyramidal Lucas-Kanade call on the same points, handed the
// same ready-made pyramids as the detector (the descriptor builder makes
// them once per frame). One thread for all (OpenCV's flow and morphology
// would otherwise run beside the calling thread), timed by the process's
// CPU time.

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "bench/support/Pools.h"
#include "data_abstraction/HeaderConstants.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/WakeupSectionFixture.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultiModalBlobClustering.h"
#include "zarun/scales/algos/OFTrajectoryCWD.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace wakeup_blobs_bench {

using namespace halvern_sdk;

// A cache whose handler works on the whole 320 x 240 working frame.
struct Setup {
    // The cache is shared with both the detectors and FlowFrames, which fills its remapped ring
    // and runs its descriptor builder.
    std::shared_ptr<zarun::ZarunCache> cache;
    std::shared_ptr<zarun::HalvRectification> rectification;
    bool ok = false;

    // Writes a calibration into a temporary folder, loads it at 640 x 480, builds a cache from
    // default modules and initialises it with a back-projection colour model, then sets the
    // handler to the whole frame and initialises the descriptor builder; `ok` is true only if
    // every step succeeded.
    Setup()
    {
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        const auto dir = std::filesystem::temp_directory_path() / "wakeup_bench_calibration";
        if (fixtures::writeStereoCalibration(dir) != RESULT_OK) return;
        rectification = std::make_shared<zarun::HalvRectification>(480, 640);
        if (rectification->LoadGeomCalib((dir / data_abstraction::CALIBRATION_FILE_NAME).string()) != RESULT_OK) return;
        cache = std::make_shared<zarun::ZarunCache>(
            std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
            std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
            std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
            std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
        const data_abstraction::ParameterSet handler =
            fixtures::handlerParameters(rectification->getCalibData(), rectification->getCalibDataHalf());
        data_abstraction::ParameterSet rings;
        // A ring of two remapped frames is what FlowFrames needs: the previous frame and the
        // current one.
        rings.set("remapped_frame_buffer_size", 2);
        rings.set("remapped_frame_buffer_history", 2);
        data_abstraction::PIPELINE_MODULE_PARAMS entry;
        entry.name = "interaction_zone_handler";
        entry.params = handler;
        data_abstraction::PIPELINE_MODULE_PARAMS colour;
        colour.name = "color_model";
        colour.type = "BACKPROJECT";
        colour.params = fixtures::backProjectParameters();
        std::map<std::string, data_abstraction::PIPELINE_MODULE_PARAMS> modules{{"interaction_zone_handler", entry},
                                                                                {"color_model", colour}};
        if (cache->init(rectification, rings, modules) != RESULT_OK) return;
        if (cache->m_physicalRoiHandler->update(data_abstraction::PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME) !=
            RESULT_OK)
            return;
        ok = cache->m_descriptorBuilder->init(fixtures::opticalFlowBuilderParams()) == RESULT_OK;
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// `count` hand-sized blobs at 400..600 mm on a 320 x 240 frame.
void blobFrame(int count, cv::Mat& mask, cv::Mat& disparity)
{
    // Blobs sit on a grid of at most 5 columns, with rows = ceil(count / cols): count 20 gives 5 x
    // 4 cells of 64 x 60, each holding a filled ellipse in a 42 x 40 box inset by 10 pixels, while
    // count 1 gives a single 213 x 160 box at (53, 40).
    mask = cv::Mat::zeros(240, 320, CV_8U);
    disparity = cv::Mat::zeros(240, 320, CV_16S);
    const int cols = count <= 5 ? count : 5;
    const int rows = (count + cols - 1) / cols;
    const int w = 320 / cols, h = 240 / rows;
    for (int i = 0; i < count; ++i) {
        const cv::Rect cell((i % cols) * w, (i / cols) * h, w, h);
        const cv::Rect blob(cell.x + w / 6, cell.y + h / 6, w * 2 / 3, h * 2 / 3);
        cv::ellipse(mask, (blob.tl() + blob.br()) / 2, blob.size() / 2, 0, 0, 360, cv::Scalar(255), cv::FILLED);
        // Each blob's box gets a constant disparity of 16 * (20 + 2i), which is 320 for the first
        // blob and 928 for the twentieth, so no two blobs share a depth.
        disparity(blob).setTo(16 * (20 + 2 * i));
    }
}

// Starts from the wake-up blob section and replaces its limits: an area range of 0 to 1e9, a 5000
// maximum distance, and zero minimum blob distance and clustering proximity.
data_abstraction::ParameterSet detectorParams()
{
    auto sections = fixtures::wakeupBlobSections();
    data_abstraction::ParameterSet p = sections["blob_detector"].params;
    p.set("calibration_data", 0);
    p.set("area_range_mm2", std::vector<float>{0.0f, 1.0e9f});
    p.set("max_distance_mm", 5000.0f);
    p.set("min_blob_distance", 0);
    p.set("clustering_proximity_mm", 0.0);
    return p;
}

void BM_BlobClustering(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    if (!setup().ok) {
        state.SkipWithError("setup failed");
        return;
    }
    zarun::MultiModalBlobClustering detector(zarun::PIPELINE_STATE(0), *setup().cache);
    data_abstraction::ParameterSet p = detectorParams();
    if (detector.init(p) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    cv::Mat mask0, disparity0;
    blobFrame(static_cast<int>(state.range(0)), mask0, disparity0);
    cv::Mat mask, disparity;
    std::vector<data_abstraction::HandBlobCandidate> blobs;
    for (auto _ : state) {
        // Fresh copies of the mask and disparity are made outside the timing, so every iteration
        // starts from the same input even if process changes what it is handed.
        state.PauseTiming();
        mask0.copyTo(mask);
        disparity0.copyTo(disparity);
        blobs.clear();
        state.ResumeTiming();
        detector.process(mask, 0, disparity, blobs);
        benchmark::DoNotOptimize(blobs.data());
    }
    // Reports the number of blobs from the last iteration, so the runs with 1, 5 and 20 blobs can
    // be checked against what the detector returned.
    state.counters["blobs"] = static_cast<double>(blobs.size());
}
BENCHMARK(BM_BlobClustering)->Arg(1)->Arg(5)->Arg(20)->MeasureProcessCPUTime();

// The floor: what the detector cannot do without.
void BM_Floor_ContoursAndClosing(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    cv::Mat mask0, disparity0;
    blobFrame(static_cast<int>(state.range(0)), mask0, disparity0);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5));
    cv::Mat mask;
    std::vector<std::vector<cv::Point>> contours;
    for (auto _ : state) {
        state.PauseTiming();
        mask0.copyTo(mask);
        state.ResumeTiming();
        // findContours works on a timed clone, so the closing always gets the unchanged mask.
        cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
        cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, kernel);
        benchmark::DoNotOptimize(contours.data());
    }
}
BENCHMARK(BM_Floor_ContoursAndClosing)->Arg(1)->Arg(5)->Arg(20)->MeasureProcessCPUTime();

// Seeded uniform noise blurred by a 5 x 5 Gaussian gives texture that Lucas-Kanade can track, and
// the same seed gives the same image on every run.
cv::Mat textured(int seed)
{
    cv::Mat image(240, 320, CV_8UC3);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(image, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.5);
    return image;
}

// Two frames in the ring, the second shifted by 2 pixels.
struct FlowFrames {
    data_abstraction::ZarunFrame current;
    cv::Mat previousGrey, currentGrey;
    FlowFrames()
    {
        auto& cache = *setup().cache;
        const cv::Mat a = textured(3);
        cv::Mat b;
        // The affine matrix moves the image 2 pixels along x, and the reflected border fills the
        // exposed column strip.
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2, 0, 1, 0);
        cv::warpAffine(a, b, shift, a.size(), cv::INTER_LINEAR,
                       cv::BORDER_REFLECT);
        uint64_t stamp = 1000;
        // Frame a goes in first, then b; each is written to both cameras of a recycled ring slot
        // and processed by the descriptor builder, so the loop ends with `current` holding b's
        // frame.
        for (const cv::Mat* image : {&a, static_cast<const cv::Mat*>(&b)}) {
            auto& ring = *cache.m_remappedFrameBuffer;
            ring.recycleOldest();
            data_abstraction::ZarunFrame& f = ring.buffer.front();
            // A recycled slot is allocated only when its size differs from 320 x 240, so existing
            // buffers are reused.
            if (f.rows != 240 || f.cols != 320) f.allocate(240, 320, 240 * 320 * 3);
            for (int camera = 0; camera < 2; ++camera) {
                cv::Mat target;
                f.getImage(target, camera);
                image->copyTo(target);
                f.timeStamp[camera] = stamp;
            }
            // The two frames are stamped 1000 and 1066.
            stamp += 66;
            cache.m_descriptorBuilder->process(cache);
            current = f;
            // The first descriptor creates the optical-flow builder on this frame.
            data_abstraction::Candidate2D probe;
            cache.m_descriptorBuilder->computeDescriptor2D(*cache.m_frameCache, f,
                                                           data_abstraction::DESCRIPTOR_OPTICAL_FLOW, probe,
                                                           data_abstraction::VC_MASTER, true);
        }
        // Grey copies of both images are the input for the Lucas-Kanade floor's own pyramids.
        cv::cvtColor(a, previousGrey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(b, currentGrey, cv::COLOR_BGR2GRAY);
    }
};

// A filled 80 x 80 disc centred at (160, 120) gives the blob outline; its centre, at disparity 33,
// is reprojected to 3-D through the cache's handler.
zarun::WakeupHypothesis handHypothesis()
{
    zarun::WakeupHypothesis h;
    const cv::Rect r(120, 80, 80, 80);
    cv::Mat m = cv::Mat::zeros(240, 320, CV_8U);
    cv::ellipse(m, (r.tl() + r.br()) / 2, r.size() / 2, 0, 0, 360, cv::Scalar(255), cv::FILLED);
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(m, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    h.blob.outline = contours.front();
    h.blob.imageCentreX = 160;
    h.blob.imageCentreY = 120;
    h.blob.disparityMax = 33.0f;
    h.blob.centre.u = 160;
    h.blob.centre.v = 120;
    h.blob.centre.d = 33.0f;
    setup().cache->m_physicalRoiHandler->reproject2Dto3D(h.blob.centre);
    h.aliveTime = 1000;
    return h;
}

void BM_OpticalFlowDetector(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    if (!setup().ok) {
        state.SkipWithError("setup failed");
        return;
    }
    // This function-local static is built on the first run only; the floor benchmark has its own,
    // and building that one pushes two more frames through the same shared ring.
    static FlowFrames frames;
    algos::OFTrajectoryCWD detector(*setup().cache);
    data_abstraction::ParameterSet p = fixtures::opticalFlowDetectorSection().params;
    p.set("detect_interest_points", false);  // the same points as the baseline
    if (detector.init(p) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    zarun::WakeupHypothesis h = handHypothesis();
    const cv::Mat mask = cv::Mat::zeros(240, 320, CV_8U);
    float confidence = 0.0f;
    for (auto _ : state) {
        // Each iteration repeats the same call on the same frame, hypothesis and empty mask, and
        // only the confidence is kept.
        detector.computeDescriptorAndConfidence(frames.current, h, mask, confidence);
        benchmark::DoNotOptimize(confidence);
    }
}
BENCHMARK(BM_OpticalFlowDetector)->MeasureProcessCPUTime();

// One pyramidal Lucas-Kanade call on the detector's 16 points, on pyramids
// built before the run with the detector's window, depth and borders, and
// with its stopping criteria.
void BM_Floor_OneLucasKanadeCall(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    if (!setup().ok) {
        state.SkipWithError("setup failed");
        return;
    }
    static FlowFrames frames;
    const zarun::WakeupHypothesis h = handHypothesis();
    std::vector<cv::Point2f> points;
    // The step is n / 16, so the loop picks exactly 16 outline points, each moved halfway towards
    // (160, 120): an outline point at (200, 120) becomes (180, 120); an outline with fewer than 16
    // points would give a step of 0 and no points.
    const int n = static_cast<int>(h.blob.outline.size()), step = n / 16;
    for (int i = 0; i < step * 16; i += step) {
        const cv::Point& q = h.blob.outline[static_cast<size_t>(i)];
        points.emplace_back(160 + 0.5f * (q.x - 160), 120 + 0.5f * (q.y - 120));
    }
    const data_abstraction::ParameterSet builder = fixtures::opticalFlowBuilderParams();
    unsigned int window = 0, depth = 0;
    // The window size and pyramid depth are read from the optical-flow builder's parameters, and
    // the window is used as a square.
    builder["of_intergration_window_size"] >> window;
    builder["of_pyramid_depth"] >> depth;
    const cv::Size size(static_cast<int>(window), static_cast<int>(window));
    std::vector<cv::Mat> currentPyramid, previousPyramid;
    for (auto [grey, pyramid] : {std::pair{&frames.currentGrey, &currentPyramid},
                                 std::pair{&frames.previousGrey, &previousPyramid}}) {
        // Both pyramids are built once, outside the timing, with derivatives, a reflect-101
        // pyramid border and a constant derivative border, so only the tracking call itself is
        // timed.
        cv::buildOpticalFlowPyramid(*grey, *pyramid, size, static_cast<int>(depth), true, cv::BORDER_REFLECT_101,
                                    cv::BORDER_CONSTANT, true);
    }
    // Tracking stops after 30 iterations or once a step is smaller than 0.01.
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
    std::vector<cv::Point2f> next;
    std::vector<uint8_t> status;
    std::vector<float> error;
    for (auto _ : state) {
        // Points are tracked from the current pyramid into the previous one, with no flags and a
        // minimum eigenvalue threshold of 0.0001.
        cv::calcOpticalFlowPyrLK(currentPyramid, previousPyramid, points, next, status, error, size,
                                 static_cast<int>(depth), criteria, 0, 0.0001);
        benchmark::DoNotOptimize(next.data());
    }
}
BENCHMARK(BM_Floor_OneLucasKanadeCall)->MeasureProcessCPUTime();

} // namespace wakeup_blobs_bench
