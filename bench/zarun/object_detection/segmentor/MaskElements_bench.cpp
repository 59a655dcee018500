// The mask elements per camera frame on one core, at 320 x 240 and 640 x 480
// (a rendered room), each beside what it would cost to call the library's
// own functions for the same mask in the same run: "Magnitude" beside
// Gaussian blur, Sobel and threshold, "AdaptiveThreshold" beside median blur,
// Scharr and a box-mean threshold, "FASTFGC" beside the library's corner
// detector without suppression, "NoOverExposed" beside a range test and a
// dilation, "BackgroundSubtraction" beside the mixture model on the shrunk
// frame. The elements without a library counterpart (the temporal ones with
// five past frames) run beside "DepthBasedFGC", the chain's element today, a
// reference of another kind.
// One core for both sides: oneTBB (the elements' own parallel loops and
// helpers) and OpenCV capped to one thread for each benchmark, timed by the
// process's CPU time. Each iteration splits the frame into its planes, as
// the builder does once for all its elements, on both sides.

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "bench/support/Pools.h"
#include "platform/capture/SceneRenderer.h"
#include "tools/fixtures/capture/RoomScenes.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/object_detection/segmentor/ForegroundContour.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace mask_elements_bench {

using namespace halvern_sdk;

// Two rendered frames of one size with their own cache; the frame cache is filled with frame 0, a
// two-level disparity image and a constant image, so elements that read the cache have data.
struct Frames {
    std::shared_ptr<zarun::ZarunCache> cache = std::make_shared<zarun::ZarunCache>(
        std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
        std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
        std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
        std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
    // Two frames a few hundredths of a second apart, so the temporal
    // elements see change.
    data_abstraction::ZarunFrame frames[2];
    cv::Size size;

    // Frame f is rendered at time 1.0 + 0.04 f, i.e. 1.00 and 1.04, with timestamps 1000 and 1040.
    explicit Frames(cv::Size s) : size(s)
    {
        platform::SceneRenderer renderer(fixtures::buildRoomScene(fixtures::RoomSceneKind::FreeMotion, 5),
                                         platform::StereoCalibration::builtIn());
        for (int f = 0; f < 2; ++f) {
            // Three bytes per pixel: 230400 for 320 x 240, 921600 for 640 x 480.
            frames[f].allocate(s.height, s.width, static_cast<size_t>(s.area()) * 3);
            for (int view = 0; view < 2; ++view) {
                cv::Mat target, rendered;
                frames[f].getImage(target, view);
                renderer.render(view, 1.0 + 0.04 * f, s, platform::SensorResponse{}, 0, rendered);
                // The render goes into `target`, the header over the frame's view image; copyTo
                // writes into that buffer when the sizes and types match.
                rendered.copyTo(target);
                frames[f].timeStamp[view] = 1000 + 40 * f;
            }
        }
        cache->m_frameCache->setFrame(frames[0]);
        // The right half holds 16 * 20 and the left half 16 * 30, so the disparity has one edge
        // down the middle of the frame.
        cv::Mat disparity(s, CV_16SC1, cv::Scalar(16 * 20));
        disparity(cv::Rect(0, 0, s.width / 2, s.height)).setTo(16 * 30);
        cache->m_frameCache->storeImage(0, 0, disparity);
        // A single-channel image of ones at the frame size, stored beside the disparity for frame
        // 0.
        cache->m_frameCache->storeImage(0, 2, cv::Mat(s, CV_8UC1, cv::Scalar(1)));
    }
    ~Frames()
    {
        // Both frames were allocated in the constructor and are released here.
        for (auto& f : frames) f.release();
    }
    cv::Mat image(int f) const
    {
        cv::Mat out;
        // Only view 0 is used by every benchmark in this file.
        frames[f].getImage(out, 0);
        return out;
    }
};

Frames& framesOf(int width)
{
    static Frames small({320, 240});
    static Frames large({640, 480});
    // Both sizes are built on the first call; any width other than 320 gets the 640 x 480 set.
    return width == 320 ? small : large;
}

void element(benchmark::State& state, const std::string& type)
{
    // Caps the parallel pools to one thread for this benchmark, so the element and the library
    // code both run on one core.
    const bench::ScopedPools pools(1);
    Frames& f = framesOf(static_cast<int>(state.range(0)));
    auto e = zarun::ForegroundContour::create(type, data_abstraction::VC_MASTER, *f.cache);
    data_abstraction::ParameterSet p = fixtures::maskElementSettings(type);
    p.set("color_space", std::string("111"));
    // The prefix test matches TemporalMultiFramesConditional and TemporalMultiKeepLatest, which
    // keep five past frames.
    if (type.rfind("Temporal", 0) == 0) p.set("max_past_frames", 5);
    // A missing element or a failed init is reported as an error for this benchmark, not as a
    // timing.
    if (!e || e->init(p) != RESULT_OK) {
        state.SkipWithError("element init failed");
        return;
    }
    data_abstraction::ListTrackerCandidates feedback;
    data_abstraction::ParameterSet results;
    std::vector<cv::Mat> planes;
    int i = 0;
    for (auto _ : state) {
        // i++ & 1 alternates frames 0, 1, 0, 1, so the temporal elements see change between calls;
        // the image split is the one that matches the chosen frame.
        const data_abstraction::ZarunFrame& frame = f.frames[i++ & 1];
        cv::split(f.image(&frame == &f.frames[0] ? 0 : 1), planes);
        // A fresh all-255 mask each iteration, so no element starts from the previous call's
        // result.
        cv::Mat mask(f.size, CV_8UC1, cv::Scalar(255));
        benchmark::DoNotOptimize(e->process(frame, planes, mask, feedback, results));
    }
}

void libraryMagnitude(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Frames& f = framesOf(static_cast<int>(state.range(0)));
    std::vector<cv::Mat> planes;
    cv::Mat dx, dy, largest, mask;
    for (auto _ : state) {
        cv::split(f.image(0), planes);
        // Reset every iteration because cv::max accumulates the largest L1 gradient over the three
        // planes into it.
        largest = cv::Mat::zeros(f.size, CV_16SC1);
        for (cv::Mat& plane : planes) {
            // Blurring in place is harmless because the planes are split again on the next
            // iteration.
            cv::GaussianBlur(plane, plane, cv::Size(3, 3), 0.0);
            cv::Sobel(plane, dx, CV_16S, 1, 0);
            cv::Sobel(plane, dy, CV_16S, 0, 1);
            cv::max(largest, cv::abs(dx) + cv::abs(dy), largest);
        }
        // 255 wherever any plane's |dx| + |dy| exceeds 60.
        mask = largest > 60;
        benchmark::DoNotOptimize(mask.data);
    }
}

void libraryAdaptiveThreshold(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Frames& f = framesOf(static_cast<int>(state.range(0)));
    std::vector<cv::Mat> planes;
    cv::Mat blurred, gx, gy, gradient, mean, mask(f.size, CV_8UC1);
    for (auto _ : state) {
        cv::split(f.image(0), planes);
        // Reset because the per-plane results are ANDed in, so a pixel stays 255 only if every
        // plane passes.
        mask.setTo(255);
        for (cv::Mat& plane : planes) {
            cv::medianBlur(plane, blurred, 3);
            cv::Scharr(blurred, gx, CV_16S, 1, 0, 0.1, 0.0, cv::BORDER_REPLICATE);
            cv::Scharr(blurred, gy, CV_16S, 0, 1, 0.1, 0.0, cv::BORDER_REPLICATE);
            cv::convertScaleAbs(gx, gx);
            cv::convertScaleAbs(gy, gy);
            cv::add(gx, gy, gradient);
            // Each pixel is compared with its 7 x 7 mean: gradient 40 beside mean 25 differs by
            // 15, which is above 10, so that pixel becomes 255.
            cv::boxFilter(gradient, mean, CV_8U, cv::Size(7, 7), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
            cv::absdiff(gradient, mean, mean);
            cv::threshold(mean, mean, 10, 255, cv::THRESH_BINARY);
            mask &= mean;
        }
        benchmark::DoNotOptimize(mask.data);
    }
}

void libraryFast(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Frames& f = framesOf(static_cast<int>(state.range(0)));
    std::vector<cv::Mat> planes;
    std::vector<cv::KeyPoint> points;
    for (auto _ : state) {
        cv::split(f.image(0), planes);
        // Plane 2 only, threshold 20, no non-maximum suppression; each corner then marks one pixel
        // of an otherwise zero mask.
        cv::FAST(planes[2], points, 20, false, cv::FastFeatureDetector::TYPE_9_16);
        cv::Mat mask(f.size, CV_8UC1, cv::Scalar(0));
        for (const cv::KeyPoint& k : points) mask.at<uint8_t>(cvRound(k.pt.y), cvRound(k.pt.x)) = 255;
        benchmark::DoNotOptimize(mask.data);
    }
}

void libraryOverExposure(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Frames& f = framesOf(static_cast<int>(state.range(0)));
    std::vector<cv::Mat> planes;
    cv::Mat clipped, mask;
    for (auto _ : state) {
        // The planes are split only to match the element's cost; the range test reads the
        // interleaved image.
        cv::split(f.image(0), planes);
        // A pixel counts as clipped only when all three channels are in 251 to 255; the inverse
        // keeps the rest, and two 3 x 3 dilations grow the kept area by two pixels.
        cv::inRange(f.image(0), cv::Scalar::all(251), cv::Scalar::all(255), clipped);
        cv::bitwise_not(clipped, mask);
        cv::dilate(mask, mask, cv::Mat(), cv::Point(-1, -1), 2);
        benchmark::DoNotOptimize(mask.data);
    }
}

void libraryBackgroundModel(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Frames& f = framesOf(static_cast<int>(state.range(0)));
    // History 1, variance threshold 16, no shadow detection; frames alternate as in element().
    auto model = cv::createBackgroundSubtractorMOG2(1, 16.0, false);
    std::vector<cv::Mat> planes;
    cv::Mat small, mask, full;
    int i = 0;
    for (auto _ : state) {
        const cv::Mat image = f.image(i++ & 1);
        cv::split(image, planes);
        // Halving gives 320 x 240 from 640 x 480; the mask is scaled back with nearest-neighbour
        // sampling, so it keeps only its two values.
        cv::resize(image, small, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        model->apply(small, mask, -1.0);
        cv::resize(mask, full, f.size, 0.0, 0.0, cv::INTER_NEAREST);
        benchmark::DoNotOptimize(full.data);
    }
}

// Each use defines a function that forwards to element() with the type name and registers it at
// both widths, timed by process CPU time.
#define ZARUN_ELEMENT_BENCH(name, type)                                                                    \
    void name(benchmark::State& state) { element(state, type); }                                         \
    BENCHMARK(name)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()

// Each library reference is registered just before its element, so the two appear side by side in
// the output.
BENCHMARK(libraryMagnitude)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
ZARUN_ELEMENT_BENCH(Magnitude, "Magnitude");
BENCHMARK(libraryAdaptiveThreshold)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
ZARUN_ELEMENT_BENCH(AdaptiveThreshold, "AdaptiveThreshold");
BENCHMARK(libraryFast)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
ZARUN_ELEMENT_BENCH(FASTFGC, "FASTFGC");
BENCHMARK(libraryOverExposure)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
ZARUN_ELEMENT_BENCH(NoOverExposed, "NoOverExposed");
BENCHMARK(libraryBackgroundModel)->Arg(320)->Arg(640)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
ZARUN_ELEMENT_BENCH(BackgroundSubtraction, "BackgroundSubtraction");
// From here on no element has a library counterpart; DepthBasedFGC is the reference for them.
ZARUN_ELEMENT_BENCH(DepthBasedFGC, "DepthBasedFGC");
ZARUN_ELEMENT_BENCH(SpatialDifference, "SpatialDifference");
ZARUN_ELEMENT_BENCH(AdaptiveThresholdPrevious, "AdaptiveThresholdPrevious");
ZARUN_ELEMENT_BENCH(TemporalMultiFramesConditional, "TemporalMultiFramesConditional");
ZARUN_ELEMENT_BENCH(TemporalMultiKeepLatest, "TemporalMultiKeepLatest");
ZARUN_ELEMENT_BENCH(FeedbackMask, "FeedbackMask");
ZARUN_ELEMENT_BENCH(PredictedCandidatePositionMask, "PredictedCandidatePositionMask");

#undef ZARUN_ELEMENT_BENCH

} // namespace mask_elements_bench
