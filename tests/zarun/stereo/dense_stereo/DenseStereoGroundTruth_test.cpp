// The dense-stereo stage on the simulated camera against the renderer's
// ground truth: the default scene's pointing phase, sent through the MJPEG
// round trip and rectified by the cache in the whole-frame state, as the
// tracking pipeline sees it. The truth is the renderer's master depth image
// carried through the same rectification tables (nearest) into disparities.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/MjpegEncoder.h"
#include "platform/capture/SceneRenderer.h"
#include "platform/capture/SceneScript.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/zarun/DenseStereoSectionFixture.h"
#include "zarun/shared_modules/FrameCache.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"

namespace halvern_sdk::zarun {
namespace {

using data_abstraction::ParameterSet;

// The stage's keys as the default parameter file holds them, with what the
// tracking pipeline's own parameters bring.
ParameterSet trackingDenseParams(const data_abstraction::GEOMETRICAL_CALIB_DATA& calib)
{
    ParameterSet p = fixtures::denseStereoSection().params;
    p.set("calibration_data", calib);
    p.set("min_blob_distance", 250);
    p.set("max_blob_distance", 650);
    return p;
}

// Per working pixel of the rectified master view, the true disparity in
// working pixels where the hand is seen, else NaN. The renderer's depth runs
// along the raw master camera's axis; a rectified pixel's ray r (in the
// rectified frame, z = 1) meets that depth at z_rect = z_raw / (R_master^T r).z.
cv::Mat trueDisparity(const platform::GroundTruthRecord& g, const std::array<cv::Mat, 4>& maps,
                      const data_abstraction::GEOMETRICAL_CALIB_DATA& calib, double toFull)
{
    cv::Mat depth, mask;
    cv::remap(g.depth[0], depth, maps[0], maps[1], cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::remap(g.handMask[0], mask, maps[0], maps[1], cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat K, R, P;
    calib.P_master.colRange(0, 3).convertTo(K, CV_64F);
    calib.R_master.convertTo(R, CV_64F);
    const cv::Mat toRaw = R.t() * K.inv();
    const double fb = -calib.P_slave.at<double>(0, 3);
    cv::Mat truth(depth.size(), CV_64F, cv::Scalar(std::numeric_limits<double>::quiet_NaN()));
    for (int v = 0; v < depth.rows; ++v) {
        for (int u = 0; u < depth.cols; ++u) {
            const float zRaw = depth.at<float>(v, u);
            if (mask.at<uint8_t>(v, u) != 255 || !(zRaw > 0.0f)) continue;
            const cv::Mat ray = toRaw * (cv::Mat_<double>(3, 1) << u * toFull, v * toFull, 1.0);
            const double zRect = zRaw / ray.at<double>(2);
            truth.at<double>(v, u) = fb / zRect / toFull;
        }
    }
    return truth;
}

// Counts hand pixels whose disparity (sixteenths) is missing or off by more
// than `limit` working pixels.
void countBad(const cv::Mat& disparity16, const cv::Mat& truth, double limit, long& bad, long& total)
{
    for (int v = 0; v < truth.rows; ++v) {
        for (int u = 0; u < truth.cols; ++u) {
            const double t = truth.at<double>(v, u);
            if (std::isnan(t)) continue;
            ++total;
            const int d = disparity16.at<int16_t>(v, u);
            if (d < 0 || std::abs(d / 16.0 - t) > limit) ++bad;
        }
    }
}

// The figures of the pointing phase: bad-pixel rates on the hand of the
// stage, of its matcher before the stage's closing, of plain semi-global and
// plain block matching on the same pairs; the tip's disparity error in the
// median frame.
struct Figures {
    double stageRate = 1.0, matcherRate = 1.0, sgbmRate = 0.0, bmRate = 1.0;
    double medianTip = std::numeric_limits<double>::infinity();
    int tipFrames = 0;
};

void measurePointingPhase(Figures& figures)
{
    test::RectifiedCache rc; // whole-frame state
    platform::StereoCalibration calibration;
    std::string error;
    ASSERT_TRUE(platform::StereoCalibration::load(rc.dir.str() + data_abstraction::CALIBRATION_FILE_NAME,
                                                  calibration, error))
        << error;
    const platform::SceneScript scene = platform::defaultScene();
    platform::SceneRenderer renderer(scene, calibration);
    const cv::Size size(640, 480);
    platform::MjpegEncoder encoder;
    std::vector<uint8_t> sample;

    std::unique_ptr<DenseStereo> stage = DenseStereo::create("DENSE_STEREO", 0, *rc.cache);
    const ParameterSet params = trackingDenseParams(rc.written);
    ASSERT_EQ(stage->init(params), RESULT_OK);
    const auto intOf = [&](const char* key) {
        int value = 0;
        params[key] >> value;
        return value;
    };

    // The pointing phase: the keyframes of the pointing hand (the fifth to
    // the eleventh); 16 frames spread over it.
    ASSERT_GE(scene.path.size(), 11u);
    const double start = scene.path[4].time, end = scene.path[10].time;
    ASSERT_EQ(scene.path[4].pointing, 1.0);
    constexpr int kFrames = 16;

    test::OwnedFrame raw(test::makeRawFrame(size.height, size.width, 0));
    long stageBad = 0, sgbmBad = 0, total = 0, sgbmTotal = 0, matcherBad = 0, matcherTotal = 0, bmBad = 0,
         bmTotal = 0;
    int tipFrames = 0;
    std::vector<double> tipErrors;
    for (int i = 0; i < kFrames; ++i) {
        SCOPED_TRACE(::testing::Message() << "frame " << i);
        const double t = start + (end - start) * (i + 0.5) / kFrames;
        const platform::GroundTruthRecord g =
            renderer.groundTruth(t, size, platform::GroundTruthImages::HandMaskAndDepth);
        ASSERT_TRUE(g.handPresent && g.inEngineFrame);
        for (int view = 0; view < 2; ++view) {
            cv::Mat rendered;
            renderer.render(view, t, size, platform::SensorResponse{}, static_cast<uint32_t>(i), rendered);
            ASSERT_TRUE(encoder.encode(rendered, static_cast<uint16_t>(i), 85, sample, error)) << error;
            cv::imdecode(sample, cv::IMREAD_COLOR).copyTo(test::imageOf(raw.frame, view));
            raw.frame.timeStamp[view] = static_cast<uint64_t>(1000 + 33 * i);
        }
        data_abstraction::ZarunFrame frame = raw.frame;
        ASSERT_EQ(rc.rectification->getRectifiedFrames(*rc.cache, frame), RESULT_OK);
        const data_abstraction::ZarunFrame& rectified = rc.cache->m_remappedFrameBuffer->buffer.front();
        ASSERT_EQ(rc.cache->m_frameCache->setFrame(rectified), RESULT_OK);
        ASSERT_EQ(stage->process(rectified), RESULT_OK);

        std::array<cv::Mat, 2> published;
        for (int kind = 0; kind < 2; ++kind) {
            FrameDescriptor d;
            ASSERT_EQ(rc.cache->m_frameCache->getImage(0, 0, kind, d), RESULT_OK);
            published[kind] = d.image.clone();
        }
        const cv::Mat master = test::imageOf(rectified, 0), slave = test::imageOf(rectified, 1);
        ASSERT_EQ(published[0].size(), master.size());
        const bool half = master.cols != size.width;
        const double toFull = static_cast<double>(size.width) / master.cols;
        const cv::Mat truth = trueDisparity(g, half ? rc.rectification->getMapsHalf() : rc.rectification->getMaps(),
                                            rc.rectification->getCalibData(), toFull);

        // The same pair and disparity count through plain semi-global
        // matching.
        const int D = (stage->matcher()->numDisparities() + 15) / 16 * 16;
        cv::Ptr<cv::StereoSGBM> sgbm = cv::StereoSGBM::create(0, D, 3, 216, 864, 0, 31, 10, 100, 2);
        cv::Mat semiGlobal;
        sgbm->compute(master, slave, semiGlobal);

        // Plain block matching with the fine level's settings, and the
        // matcher's own output before the stage closes and publishes it.
        cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(D, intOf("bmh_bm_sad_window_size"));
        bm->setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
        bm->setPreFilterCap(intOf("bmh_bm_prefilter_cap"));
        bm->setTextureThreshold(intOf("bmh_bm_texture_thresh"));
        bm->setUniquenessRatio([&] { float u = 0.0f; params["bmh_bm_uniqueness_ratio"] >> u; return static_cast<int>(u); }());
        bm->setSpeckleRange(intOf("bmh_bm_speckle_range"));
        bm->setSpeckleWindowSize(intOf("bmh_bm_speckle_window_size"));
        cv::Mat greyMaster, greySlave, block;
        cv::cvtColor(master, greyMaster, cv::COLOR_BGR2GRAY);
        cv::cvtColor(slave, greySlave, cv::COLOR_BGR2GRAY);
        bm->compute(greyMaster, greySlave, block);
        const PYRAMID_LEVEL& level0 = stage->matcher()->level(0);
        const cv::Mat own = level0.disparity(cv::Rect(level0.border, 0, master.cols, master.rows));

        countBad(published[0], truth, 2.0, stageBad, total);
        countBad(semiGlobal, truth, 2.0, sgbmBad, sgbmTotal);
        countBad(own, truth, 2.0, matcherBad, matcherTotal);
        countBad(block, truth, 2.0, bmBad, bmTotal);

        // The range-limited disparity around the true tip.
        const cv::Point tip(cvRound(g.rectified[0].x / toFull), cvRound(g.rectified[0].y / toFull));
        const cv::Rect window = cv::Rect(tip.x - 3, tip.y - 3, 7, 7) & cv::Rect(cv::Point(), master.size());
        double sum = 0.0;
        int n = 0;
        for (int v = window.y; v < window.br().y; ++v)
            for (int u = window.x; u < window.br().x; ++u) {
                const int d = published[1].at<int16_t>(v, u);
                if (d == -1000) continue;
                sum += d / 16.0;
                ++n;
            }
        const double trueTip = g.disparity / toFull;
        tipFrames += n > 0 ? 1 : 0;
        tipErrors.push_back(n > 0 ? std::abs(sum / n - trueTip) : std::numeric_limits<double>::infinity());
        std::printf("frame %2d: tip %.0f mm, true %.2f px, window mean %.2f px (%d valid)\n", i, g.tip.z, trueTip,
                    n > 0 ? sum / n : -1.0, n);
    }
    ASSERT_GT(total, 0);
    const double stageRate = static_cast<double>(stageBad) / total;
    const double sgbmRate = static_cast<double>(sgbmBad) / sgbmTotal;
    std::sort(tipErrors.begin(), tipErrors.end());
    const double medianTip = tipErrors[kFrames / 2];
    std::printf("hand pixels %ld; bad (> 2 px, missing counted): DenseStereo %.2f%%, its matcher %.2f%%, "
                "cv::StereoSGBM %.2f%%, cv::StereoBM %.2f%%\n",
                total, 100 * stageRate, 100.0 * matcherBad / matcherTotal, 100 * sgbmRate,
                100.0 * bmBad / bmTotal);
    std::printf("tip disparity error, median frame: %.2f px; a valid value at the tip in %d of %d frames\n",
                medianTip, tipFrames, kFrames);
    figures.stageRate = stageRate;
    figures.matcherRate = static_cast<double>(matcherBad) / matcherTotal;
    figures.sgbmRate = sgbmRate;
    figures.bmRate = static_cast<double>(bmBad) / bmTotal;
    figures.medianTip = medianTip;
    figures.tipFrames = tipFrames;
}

TEST(DenseStereoGroundTruth, TipDisparityOfThePointingPhase)
{
    test::CapturingSink sink;
    Figures f;
    ASSERT_NO_FATAL_FAILURE(measurePointingPhase(f));
    RecordProperty("median_tip_error_px", std::to_string(f.medianTip));
    EXPECT_LE(f.medianTip, 1.0);
}

TEST(DenseStereoGroundTruth, HandPixelsOfThePointingPhase)
{
    test::CapturingSink sink;
    Figures f;
    ASSERT_NO_FATAL_FAILURE(measurePointingPhase(f));
    RecordProperty("stage_bad_2px", std::to_string(f.stageRate));
    RecordProperty("sgbm_bad_2px", std::to_string(f.sgbmRate));
    EXPECT_LE(f.stageRate, f.sgbmRate + 0.10);
}

} // namespace
} // namespace halvern_sdk::zarun
