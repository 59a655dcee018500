// One frame of the keypoint-based context support on a 320 x 240 stereo pair
// of a textured view moving by a pixel per frame, against OpenCV's ORB
// detecting and describing as many keypoints (112) on both images, and our
// Star detector with FREAK alone on both images.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterSet.h"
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

void BM_KeypointContextProcess(benchmark::State& state)
{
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
    const cv::Mat t = texture();
    std::vector<data_abstraction::ZarunFrame> frames(2);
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
    data_abstraction::TrackerCandidate output;
    output.u = kCols / 2.0f;
    output.v = kRows / 2.0f;
    output.d = kDisparity;
    cache->m_physicalRoiHandler->reproject2DInROIto3D(output);
    cache->m_feedbackCand->setTrackedCandidate(output);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(module.process(frames[static_cast<size_t>(i++ % 2)]));
    }
    for (auto& f : frames) f.release();
}
BENCHMARK(BM_KeypointContextProcess)->Unit(benchmark::kMillisecond);

void BM_OrbDetectAndComputeBothViews(benchmark::State& state)
{
    const cv::Mat t = texture();
    cv::Mat master, slave;
    views(t, 0, master, slave);
    cv::Ptr<cv::ORB> orb = cv::ORB::create(static_cast<int>(zarun::KeypointBasedContextSupport::kKeptKeypoints));
    for (auto _ : state) {
        for (const cv::Mat* image : {&master, &slave}) {
            std::vector<cv::KeyPoint> keypoints;
            cv::Mat descriptors;
            orb->detectAndCompute(*image, cv::noArray(), keypoints, descriptors);
            benchmark::DoNotOptimize(descriptors.data);
        }
    }
}
BENCHMARK(BM_OrbDetectAndComputeBothViews)->Unit(benchmark::kMillisecond);

void BM_StarFreakBothViews(benchmark::State& state)
{
    const cv::Mat t = texture();
    cv::Mat master, slave;
    views(t, 0, master, slave);
    zarun::StarDetector star(17, 12, 12, 10, 2);
    zarun::FREAK freak(false, false, 12.0f, 1);
    for (auto _ : state) {
        for (const cv::Mat* image : {&master, &slave}) {
            std::vector<cv::KeyPoint> keypoints;
            cv::Mat descriptors;
            star.detect(*image, keypoints);
            zarun::KeypointBasedContextSupport::thinKeypoints(keypoints,
                                                              zarun::KeypointBasedContextSupport::kKeptKeypoints);
            freak.compute(*image, keypoints, descriptors);
            benchmark::DoNotOptimize(descriptors.data);
        }
    }
}
BENCHMARK(BM_StarFreakBothViews)->Unit(benchmark::kMillisecond);

} // namespace context_support_bench
