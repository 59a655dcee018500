// One frame of the keypoint-based context support on a 320 x 240 stereo pair
// of a textured view moving by a pixel per frame, against OpenCV's ORB
// detecting and describing as many keypoints (112) on both views (a
// reference of another kind: the module also follows, associates and rates
// its points), and against our Star detector with FREAK alone on both views
// (a reference too, not a floor: the module's own detector and descriptor
// at a fixed response threshold on the whole views, where the module adapts
// its threshold to the keypoints it finds and may search inside a mask
// around the finger only). All three start from the same colour frames,
// convert them to grey inside the timing and handle the two views side by
// side, as the module does, on the same pools: one thread (argument 1) or
// two (argument 2), oneTBB and OpenCV alike. Wall time, the process's CPU
// time beside it.

#include <array>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/Pools.h"
#include "data_abstraction/ParameterSet.h"
#include "platform/threading/ParallelInvoke.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/context_support/FREAK.h"
#include "zarun/tracking/context_support/KeypointBasedContextSupport.h"
#include "zarun/tracking/context_support/StarDetector.h"

namespace context_support_bench {

using namespace halvern_sdk;

constexpr int kRows = 240;
constexpr int kCols = 320;
constexpr int kDisparity = 24;

void quietReports()
{
    data_abstraction::setLogSink([](const char*, const char*, int) {});
}

std::shared_ptr<zarun::ZarunCache> trackingCache()
{
    fixtures::HandlerCalibrations calib;
    if (fixtures::makeHandlerCalibrations(calib) != RESULT_OK) return nullptr;
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    if (handler->init(fixtures::handlerParameters(calib.full, calib.half)) != RESULT_OK) return nullptr;
    data_abstraction::PhysicalROI zone;
    zone.box3D.xRange = {-60.0f, 60.0f};
    zone.box3D.yRange = {-50.0f, 50.0f};
    zone.box3D.zRange = {350.0f, 450.0f};
    if (handler->update(zone, zarun::ROI_HANDLER_WINDOW) != RESULT_OK) return nullptr;
    return std::make_shared<zarun::ZarunCache>(
        handler, std::make_shared<zarun::FeedbackCand>(), std::make_shared<zarun::FrameCache>(),
        std::make_shared<zarun::IColorModel>("UNDEFINED"), std::make_shared<zarun::DescriptorBuilder>(),
        std::make_shared<zarun::RawFrameBuffer>(), std::make_shared<zarun::RemappedBandedFrameBuffer>(),
        std::make_shared<zarun::RemappedFrameBuffer>());
}

cv::Mat texture()
{
    cv::Mat t(kRows + 40, kCols + kDisparity + 40, CV_8UC1);
    cv::RNG rng(3);
    rng.fill(t, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(t, t, cv::Size(0, 0), 2.0);
    cv::normalize(t, t, 0, 255, cv::NORM_MINMAX);
    return t;
}

// Grey master and slave views with the texture moved by `shift` columns.
void views(const cv::Mat& t, int shift, cv::Mat& master, cv::Mat& slave)
{
    master = t(cv::Rect(20 - shift, 20, kCols, kRows)).clone();
    slave = t(cv::Rect(20 - shift + kDisparity, 20, kCols, kRows)).clone();
}

// The two frames the benchmarks alternate: colour images of the texture,
// the second moved by a pixel.
struct Frames {
    std::vector<data_abstraction::ZarunFrame> frames = std::vector<data_abstraction::ZarunFrame>(2);
    Frames()
    {
        const cv::Mat t = texture();
        for (int i = 0; i < 2; ++i) {
            frames[i].allocate(kRows, kCols, static_cast<size_t>(kRows) * kCols * 3);
            cv::Mat grey[2];
            views(t, i, grey[0], grey[1]);
            for (int camera = 0; camera < 2; ++camera) {
                cv::Mat image;
                frames[i].getImage(image, camera);
                cv::cvtColor(grey[camera], image, cv::COLOR_GRAY2BGR);
            }
        }
    }
    ~Frames()
    {
        for (auto& f : frames) f.release();
    }
    Frames(const Frames&) = delete;
    Frames& operator=(const Frames&) = delete;
    cv::Mat image(size_t frame, int camera) const
    {
        cv::Mat out;
        frames[frame].getImage(out, camera);
        return out;
    }
};

void BM_KeypointContextProcess(benchmark::State& state)
{
    const bench::ScopedPools pools(static_cast<int>(state.range(0)));
    quietReports();
    auto cache = trackingCache();
    if (!cache) {
        state.SkipWithError("no cache");
        return;
    }
    zarun::KeypointBasedContextSupport module(zarun::TRACKING, *cache);
    data_abstraction::ParameterSet params = fixtures::keypointContextSupportSection().params;
    if (module.init(params) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    const Frames f;
    data_abstraction::TrackerCandidate output;
    output.u = kCols / 2.0f;
    output.v = kRows / 2.0f;
    output.d = kDisparity;
    cache->m_physicalRoiHandler->reproject2DInROIto3D(output);
    cache->m_feedbackCand->setTrackedCandidate(output);
    size_t i = 0;
    for (auto _ : state) {
        if (module.process(f.frames[i++ % 2]) != RESULT_OK) {
            state.SkipWithError("process failed");
            break;
        }
    }
}

// Detects and describes on both views of the frame side by side, each view
// converted to grey first; `view` does one view.
template <typename View>
void bothViews(benchmark::State& state, View&& view)
{
    const bench::ScopedPools pools(static_cast<int>(state.range(0)));
    const Frames f;
    std::array<cv::Mat, 2> grey;
    std::array<std::vector<cv::KeyPoint>, 2> keypoints;
    std::array<cv::Mat, 2> descriptors;
    size_t i = 0;
    for (auto _ : state) {
        const size_t frame = i++ % 2;
        const auto one = [&](int camera) {
            cv::cvtColor(f.image(frame, camera), grey[camera], cv::COLOR_BGR2GRAY);
            keypoints[camera].clear();
            view(camera, grey[camera], keypoints[camera], descriptors[camera]);
        };
        platform::parallelInvoke([&] { one(0); }, [&] { one(1); });
        benchmark::DoNotOptimize(descriptors[0].data);
        benchmark::DoNotOptimize(descriptors[1].data);
    }
}

void BM_Reference_OrbBothViews(benchmark::State& state)
{
    // One detector per view, as the module keeps one per camera.
    std::array<cv::Ptr<cv::ORB>, 2> orb;
    for (auto& o : orb) o = cv::ORB::create(static_cast<int>(zarun::KeypointBasedContextSupport::kKeptKeypoints));
    bothViews(state, [&](int camera, const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints,
                         cv::Mat& descriptors) {
        orb[camera]->detectAndCompute(image, cv::noArray(), keypoints, descriptors);
    });
}

void BM_Reference_StarFreakBothViews(benchmark::State& state)
{
    std::array<std::unique_ptr<zarun::StarDetector>, 2> star;
    std::array<std::unique_ptr<zarun::FREAK>, 2> freak;
    for (int camera = 0; camera < 2; ++camera) {
        star[camera] = std::make_unique<zarun::StarDetector>(17, 12, 12, 10, 2);
        freak[camera] = std::make_unique<zarun::FREAK>(false, false, 12.0f, 1);
    }
    bothViews(state, [&](int camera, const cv::Mat& image, std::vector<cv::KeyPoint>& keypoints,
                         cv::Mat& descriptors) {
        star[camera]->detect(image, keypoints);
        zarun::KeypointBasedContextSupport::thinKeypoints(keypoints,
                                                          zarun::KeypointBasedContextSupport::kKeptKeypoints);
        freak[camera]->compute(image, keypoints, descriptors);
    });
}

// (threads)
BENCHMARK(BM_KeypointContextProcess)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Reference_OrbBothViews)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Reference_StarFreakBothViews)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

} // namespace context_support_bench
