/*
 * Tests the stage that the factory builds over a rectified cache fixture. They cover factory
 * names, the empty stage, refusal of bad parameters, accuracy on random-dot pairs at two scales,
 * the window state, independence from the previous frame, and matcher failures. Each test first
 * calls init, then stores the frame in the frame cache with setFrame before process, then reads
 * results back through getImage or getDisparityImage. Per camera, the checks treat kind 0 as
 * disparity in sixteenths with -1000 where it is missing, kind 1 as its range-limited copy, and
 * kind 2 as nonzero exactly where kind 0 is negative.
 */
#include "zarun/stereo/dense_stereo/DenseStereo.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/stereo/dense_stereo/DotPairSupport.h"
#include "tools/fixtures/zarun/DenseStereoSectionFixture.h"

namespace halvern_sdk::zarun {
namespace {

using data_abstraction::ParameterSet;

// Builds the full key set the stage reads. `omit` names one key to leave out, so init's refusal of
// a missing key can be triggered one key at a time.
ParameterSet denseParams(const data_abstraction::GEOMETRICAL_CALIB_DATA& calib, double subsample = 1.0,
                         const std::string& omit = {})
{
    ParameterSet p;
    // A generic lambda, so that bools, ints, floats and the calibration struct all pass through
    // one helper.
    auto put = [&](const char* key, const auto& value) {
        if (key != omit) p.set(key, value);
    };
    put("bmh_nlca_only", false);
    put("bmh_pyr_levels", 2);
    put("bmh_pyr_subsample", 2);
    put("bmh_propagation_rule", 5);
    // The scale that workingScale reports back in the whole-frame state; checkPlanes expects it to
    // be returned unchanged.
    put("subsample", subsample);
    put("bmh_motion_threshold", 10);
    put("bmh_roi_motion_threshold", 10);
    put("bmh_use_motion", false);
    put("bmh_color_model", 2);
    put("bmh_merge_fact", 0.2f);
    put("bmh_alpha", 48);
    put("bmh_beta", 6);
    put("bmh_exposure_filter", true);
    put("bmh_exposure_min", 5);
    put("bmh_exposure_max", 250);
    put("bmh_subpixel", false);
    put("do_only_in_roi", false);
    put("bmh_bm_speckle_range", 2);
    put("bmh_bm_speckle_window_size", 100);
    put("bmh_bm_prefilter_cap", 31);
    put("bmh_bm_uniqueness_ratio", 10.0f);
    put("bmh_bm_sad_window_size", 9);
    put("bmh_bm_texture_thresh", 0);
    put("bmh_sgbm_speckle_range", 2);
    put("bmh_sgbm_prefilter_cap", 31);
    put("bmh_sgbm_uniqueness_ratio", 10.0f);
    put("bmh_sgbm_sad_window_size", 3);
    put("bmh_nlca_max_sad_score", 30);
    put("bmh_nlca_uniqueness_ratio", 0.05f);
    put("bmh_nlca_sigma", 0.1f);
    put("bmh_nlca_neighbor_distance_thresh", 255);
    put("bmh_nlca_speckle_range", 0);
    put("bmh_nlca_speckle_window_size", 0);
    put("bmh_nlca_prefilter_type", 3);
    put("bmh_nlca_prefilter_cap", 31);
    put("bmh_nlca_postfilter_size", 5);
    put("bmh_nlca_left_right_check", 0);
    put("bmh_nlca_support_type", 0);
    put("bmh_nlca_superpixel_num", 0);
    put("bmh_nlca_roi_sigma", 0.1f);
    put("bmh_bm_roi_sad_window_size", 9);
    // The calibration the cache fixture wrote. Without it, init fails and logs result code -2
    // instead of a named-key message.
    put("calibration_data", calib);
    // checkPlanes derives its disparity band from these same two distances, so they must stay in
    // step with it.
    put("min_blob_distance", 250);
    put("max_blob_distance", 650);
    return p;
}

// A frame whose two images are `left` and `right` (8-bit, 3 channels).
data_abstraction::ZarunFrame frameOf(const cv::Mat& left, const cv::Mat& right)
{
    data_abstraction::ZarunFrame frame;
    // Sizes each image for 3 bytes per pixel. The copies assume both inputs are continuous 8-bit
    // 3-channel images of the same size as `left`.
    frame.allocate(left.rows, left.cols, static_cast<size_t>(left.total() * 3));
    std::memcpy(frame.image[0], left.data, left.total() * 3);
    std::memcpy(frame.image[1], right.data, right.total() * 3);
    return frame;
}

// Declaring rc before stage matters: members are built in declaration order, so the cache exists
// when the initializer passes *rc.cache to create.
struct Stage {
    test::RectifiedCache rc;
    std::unique_ptr<DenseStereo> stage = DenseStereo::create("DENSE_STEREO", 0, *rc.cache);
};

// Only the exact names are accepted. Case, a trailing space, an empty name or another stage's name
// gives nullptr.
TEST(DenseStereo, FactoryTable)
{
    test::CapturingSink sink;
    test::RectifiedCache rc;
    auto dense = DenseStereo::create("DENSE_STEREO", 0, *rc.cache);
    ASSERT_NE(dense, nullptr);
    EXPECT_EQ(dynamic_cast<EmptyDenseStereo*>(dense.get()), nullptr);
    auto empty = DenseStereo::create("EMPTY_DENSE_STEREO", 0, *rc.cache);
    ASSERT_NE(dynamic_cast<EmptyDenseStereo*>(empty.get()), nullptr);
    for (const char* type : {"", "dense_stereo", "DENSE_STEREO ", "SPARSE_STEREO"}) {
        EXPECT_EQ(DenseStereo::create(type, 0, *rc.cache), nullptr) << type;
    }
}

// Every call succeeds even with an empty ParameterSet, and all three kinds stay empty for both
// cameras.
TEST(DenseStereo, EmptyStagePublishesNothing)
{
    test::CapturingSink sink;
    test::RectifiedCache rc;
    auto empty = DenseStereo::create("EMPTY_DENSE_STEREO", 0, *rc.cache);
    const test::DotPair p = test::randomDots(48, 64, 4, 8, cv::Rect(20, 10, 20, 20), 1);
    test::OwnedFrame frame(frameOf(p.left, p.right));
    ASSERT_EQ(rc.cache->m_frameCache->setFrame(frame.frame), RESULT_OK);
    EXPECT_EQ(empty->init(ParameterSet()), RESULT_OK);
    EXPECT_EQ(empty->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(empty->process(frame.frame), RESULT_OK);
    EXPECT_EQ(empty->updateFrameCache(), RESULT_OK);
    for (int kind = 0; kind < 3; ++kind)
        for (int camera = 0; camera < 2; ++camera) {
            FrameDescriptor d;
            ASSERT_EQ(rc.cache->m_frameCache->getImage(camera, 0, kind, d), RESULT_OK);
            EXPECT_TRUE(d.image.empty());
        }
}

TEST(DenseStereo, InitRefusesMissingAndBadKeys)
{
    Stage s;
    const ParameterSet good = denseParams(s.rc.written);
    {
        test::CapturingSink sink;
        EXPECT_EQ(s.stage->init(good), RESULT_OK);
    }
    // One key of each batch, and the keys read on their own.
    for (const char* key : {"bmh_nlca_only", "bmh_subpixel", "do_only_in_roi", "bmh_bm_texture_thresh",
                            "bmh_sgbm_sad_window_size", "bmh_nlca_superpixel_num", "bmh_nlca_roi_sigma",
                            "bmh_bm_roi_sad_window_size", "min_blob_distance", "max_blob_distance"}) {
        SCOPED_TRACE(key);
        test::CapturingSink sink;
        // Each missing key gives RESULT_BAD_PARAMETER, and the log names that key.
        EXPECT_EQ(s.stage->init(denseParams(s.rc.written, 1.0, key)), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.contains(std::string("Parameter ") + key + " not found!"));
    }
    // Zero and negative scales are refused alike.
    for (double subsample : {0.0, -0.5}) {
        test::CapturingSink sink;
        ParameterSet p = good;
        p.set("subsample", subsample);
        EXPECT_EQ(s.stage->init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.contains("subsample must be a positive value"));
    }
    {
        // A scale table of zeros, a pyramid too short for the hierarchical path.
        test::CapturingSink sink;
        ParameterSet p = good;
        // A pyramid subsample of 0 is refused.
        p.set("bmh_pyr_subsample", 0);
        EXPECT_EQ(s.stage->init(p), RESULT_BAD_PARAMETER);
        p = good;
        // A single-level pyramid is refused until bmh_nlca_only is set, after which the same set
        // is accepted.
        p.set("bmh_pyr_levels", 1);
        EXPECT_EQ(s.stage->init(p), RESULT_BAD_PARAMETER);
        p.set("bmh_nlca_only", true);
        EXPECT_EQ(s.stage->init(p), RESULT_OK);
    }
    {
        test::CapturingSink sink;
        EXPECT_EQ(s.stage->init(denseParams(s.rc.written, 1.0, "calibration_data")), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.contains("RESULT: -2"));
    }
}

// The section the default parameter file ships, with what the tracking
// pipeline's own parameters bring.
ParameterSet shippedParams(const data_abstraction::GEOMETRICAL_CALIB_DATA& calib, double subsample)
{
    // The shipped section, with only the scale, the calibration and the blob band set on top of
    // it.
    ParameterSet p = fixtures::denseStereoSection().params;
    p.set("subsample", subsample);
    p.set("calibration_data", calib);
    p.set("min_blob_distance", 250);
    p.set("max_blob_distance", 650);
    return p;
}

// Whole-frame state: a near box over a far plane inside the hand's band.
void checkPlanes(double subsample, bool shipped = false)
{
    test::CapturingSink sink;
    Stage s;
    ASSERT_EQ(s.stage->init(shipped ? shippedParams(s.rc.written, subsample) : denseParams(s.rc.written, subsample)),
              RESULT_OK);
    const PhysicalROIHandler& h = *s.rc.cache->m_physicalRoiHandler;
    // The band's ends, widened by the depth resolution at each limit: the near end is taken nearer
    // and the far end farther before converting to disparity.
    const float dmax = h.depth2Disparity(250.0f - h.depthResolution(250.0f, 2.0f));
    const float dmin = h.depth2Disparity(650.0f + h.depthResolution(650.0f, 2.0f));
    // Even disparities, so that half a working pixel is a whole one.
    const int df = 2 * static_cast<int>(std::lround((dmin + 0.2 * (dmax - dmin)) / 2));
    const int dn = 2 * static_cast<int>(std::lround((dmin + 0.7 * (dmax - dmin)) / 2));
    const int rows = static_cast<int>(h.getWorkingRows()), cols = static_cast<int>(h.getWorkingCols());
    // The near box covers the middle-right part of the frame, with a fixed seed so that runs
    // repeat.
    const test::DotPair p = test::randomDots(rows, cols, df, dn, cv::Rect(cols / 2, rows / 4, cols / 4, rows / 2), 21);
    test::OwnedFrame frame(frameOf(p.left, p.right));
    ASSERT_EQ(s.rc.cache->m_frameCache->setFrame(frame.frame), RESULT_OK);
    ASSERT_EQ(s.stage->process(frame.frame), RESULT_OK);
    // In the whole-frame state, the working scale equals the requested subsample.
    EXPECT_DOUBLE_EQ(s.stage->workingScale(), subsample);

    std::array<std::array<cv::Mat, 3>, 2> out;
    for (int kind = 0; kind < 3; ++kind)
        for (int camera = 0; camera < 2; ++camera) {
            FrameDescriptor d;
            ASSERT_EQ(s.rc.cache->m_frameCache->getImage(camera, 0, kind, d), RESULT_OK);
            out[camera][kind] = d.image;
            // Published images keep the input size at both scales.
            ASSERT_EQ(out[camera][kind].size(), p.left.size());
        }
    const int D = static_cast<int>(std::ceil(dmax));
    // The last argument is 16 at full scale and 32 at half, one working pixel in sixteenths of an
    // input pixel.
    const double good = test::goodRate(out[0][0], p, D, static_cast<int>(16 / subsample));
    std::printf("%s, subsample %.1f: far %d, near %d px, %.1f%% within one working pixel\n",
                shipped ? "shipped section" : "test section", subsample, df, dn, 100 * good);
    EXPECT_GE(good, 0.95);
    for (int camera = 0; camera < 2; ++camera) {
        const cv::Mat& d = out[camera][0];
        const cv::Mat& ranged = out[camera][1];
        const cv::Mat& invalid = out[camera][2];
        // Kind 2 must be nonzero exactly where kind 0 is negative, and -1000 must be the only
        // negative value.
        EXPECT_EQ(cv::countNonZero(invalid != (d < 0)), 0);
        EXPECT_EQ(cv::countNonZero((d < 0) & (d != -1000)), 0);
        // Kind 1 equals kind 0 strictly inside the band and is -1000 everywhere else, band edges
        // included.
        const cv::Mat inBand = (d > 16 * s.stage->disparityMin()) & (d < 16 * s.stage->disparityMax());
        EXPECT_EQ(cv::countNonZero(inBand & (ranged != d)), 0);
        EXPECT_EQ(cv::countNonZero(~inBand & (ranged != -1000)), 0);
    }
    if (subsample == 1.0) {
        // The slave map is the master's forward warp (nearest surface wins,
        // targets left of column 0 dropped), then closed.
        const cv::Mat& m = out[0][0];
        cv::Mat warped(m.size(), CV_16SC1, cv::Scalar(-1000));
        for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) {
                const int v = m.at<int16_t>(y, x);
                if (v < 0) continue;
                // Only whole disparities are used. For example, v = 37 at x = 10 lands at column 8
                // and stores 32; where two sources hit one target, the larger value wins.
                const int xs = x - v / 16;
                if (xs >= 0 && warped.at<int16_t>(y, xs) < 16 * (v / 16))
                    warped.at<int16_t>(y, xs) = static_cast<int16_t>(16 * (v / 16));
            }
        // A 3x3 closing on the int16 map, with -1000 as the background value.
        cv::morphologyEx(warped, warped, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
        EXPECT_EQ(cv::countNonZero(warped != out[1][0]), 0);
    }
}

TEST(DenseStereo, TexturedPlanesAtFullScale) { checkPlanes(1.0); }
TEST(DenseStereo, TexturedPlanesAtHalfScale) { checkPlanes(0.5); }
// The shipped values hold on the general scene too, not only on the hand.
TEST(DenseStereo, TexturedPlanesWithTheShippedSection)
{
    for (double subsample : {1.0, 0.5}) {
        SCOPED_TRACE(subsample);
        checkPlanes(subsample, true);
    }
}

// In the window state, the half-scale request still runs at scale 1.0. The matcher works only in
// the ROI, without a left border, on a single region.
TEST(DenseStereo, WindowStateCutsToTheCropsAndRebuildsOnANewZone)
{
    test::CapturingSink sink;
    Stage s;
    ParameterSet params = denseParams(s.rc.written, 0.5);
    params.set("do_only_in_roi", true);
    ASSERT_EQ(s.stage->init(params), RESULT_OK);
    s.rc.enterWindow();
    const PhysicalROIHandler& h = *s.rc.cache->m_physicalRoiHandler;
    const cv::Size size = h.getStereoSize();
    const test::DotPair p = test::randomDots(size.height, size.width, 20, 30, cv::Rect(size.width / 3, 8, 40, 30), 9);
    test::OwnedFrame frame(frameOf(p.left, p.right));
    ASSERT_EQ(s.rc.cache->m_frameCache->setFrame(frame.frame), RESULT_OK);
    ASSERT_EQ(s.stage->process(frame.frame), RESULT_OK);
    EXPECT_DOUBLE_EQ(s.stage->workingScale(), 1.0);
    const auto first = s.stage->matcher();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->onlyInRoi());
    EXPECT_FALSE(first->leftBorder());
    ASSERT_EQ(first->regions().size(), 1u);
    EXPECT_EQ(first->regions()[0].width, h.getRoiSize().width + h.getDisparityShift() + h.getNumDisparities());
    // The ROI height is floored to a multiple of 16, but kept at least 16: 40 gives 32 and 10
    // gives 16.
    EXPECT_EQ(first->regions()[0].height, std::max(16, h.getRoiSize().height / 16 * 16));
    const auto crops = s.stage->cropRects();
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat d;
        ASSERT_EQ(s.stage->getDisparityImage(d, camera, 0), RESULT_OK);
        // Each camera's disparity image takes the size of its crop clipped to the stereo size.
        EXPECT_EQ(d.size(), (crops[camera] & cv::Rect(0, 0, size.width, size.height)).size());
    }
    const double low = s.stage->disparityMin(), high = s.stage->disparityMax();

    // The same zone keeps everything.
    ASSERT_EQ(s.stage->process(frame.frame), RESULT_OK);
    // The same zone keeps the same matcher object, the same band and the same crops.
    EXPECT_EQ(s.stage->matcher(), first);
    EXPECT_EQ(s.stage->disparityMin(), low);
    EXPECT_EQ(s.stage->disparityMax(), high);
    EXPECT_EQ(s.stage->cropRects(), crops);

    // A new zone rebuilds it.
    s.rc.enterWindow(-40.0f, 80.0f, 300.0f, 420.0f);
    // The zone arguments are x0, x1, z0, z1. A nearer zone builds a new matcher and changes the
    // top of the band.
    ASSERT_EQ(s.stage->process(frame.frame), RESULT_OK);
    EXPECT_NE(s.stage->matcher(), first);
    EXPECT_NE(s.stage->disparityMax(), high);
}

// The stage keeps buffers and a matcher from frame to frame: what it
// publishes for a frame must not depend on the frame before, and the frame
// cache must hold exactly what the stage gives out.
TEST(DenseStereo, AFrameAfterAnotherGivesWhatAFreshStageGives)
{
    test::CapturingSink sink;
    struct Case {
        const char* name;
        double subsample;
        bool window;
        std::array<float, 4> zone; // x0, x1, z0, z1 in the window state
    };
    const Case cases[] = {
        {"window", 1.0, true, {-60.0f, 60.0f, 350.0f, 450.0f}},
        {"near window", 1.0, true, {-40.0f, 80.0f, 300.0f, 420.0f}},
        {"whole frame, half scale", 0.5, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reused stage processes two frames and the fresh stage only the second; their outputs
        // are then compared.
        Stage reused, fresh;
        for (Stage* s : {&reused, &fresh}) {
            ParameterSet params = denseParams(s->rc.written, c.subsample);
            params.set("do_only_in_roi", c.window);
            ASSERT_EQ(s->stage->init(params), RESULT_OK);
            // Only window cases enter the window state, so both stages run the same zone.
            if (c.window) s->rc.enterWindow(c.zone[0], c.zone[1], c.zone[2], c.zone[3]);
        }
        const PhysicalROIHandler& h = *reused.rc.cache->m_physicalRoiHandler;
        // Frame size is the stereo size in the window state and the working size otherwise.
        const cv::Size size = c.window ? h.getStereoSize()
                                       : cv::Size(static_cast<int>(h.getWorkingCols()),
                                                  static_cast<int>(h.getWorkingRows()));
        const test::DotPair before =
            test::randomDots(size.height, size.width, 18, 28, cv::Rect(size.width / 4, 6, 50, 30), 21);
        const test::DotPair after =
            test::randomDots(size.height, size.width, 20, 30, cv::Rect(size.width / 3, 8, 40, 30), 9);
        test::OwnedFrame first(frameOf(before.left, before.right)), second(frameOf(after.left, after.right));
        ASSERT_EQ(reused.rc.cache->m_frameCache->setFrame(first.frame), RESULT_OK);
        ASSERT_EQ(reused.stage->process(first.frame), RESULT_OK);
        ASSERT_EQ(reused.rc.cache->m_frameCache->setFrame(second.frame), RESULT_OK);
        ASSERT_EQ(reused.stage->process(second.frame), RESULT_OK);
        ASSERT_EQ(fresh.rc.cache->m_frameCache->setFrame(second.frame), RESULT_OK);
        ASSERT_EQ(fresh.stage->process(second.frame), RESULT_OK);
        for (int camera = 0; camera < 2; ++camera)
            for (int kind = 0; kind < 3; ++kind) {
                SCOPED_TRACE(::testing::Message() << "camera " << camera << ", kind " << kind);
                cv::Mat mine, theirs;
                ASSERT_EQ(reused.stage->getDisparityImage(mine, camera, kind), RESULT_OK);
                ASSERT_EQ(fresh.stage->getDisparityImage(theirs, camera, kind), RESULT_OK);
                ASSERT_FALSE(mine.empty());
                ASSERT_EQ(mine.size(), theirs.size());
                // A NORM_INF of zero means every value matches exactly.
                EXPECT_EQ(cv::norm(mine, theirs, cv::NORM_INF), 0.0);
                FrameDescriptor cached;
                ASSERT_EQ(reused.rc.cache->m_frameCache->getImage(camera, 0, kind, cached), RESULT_OK);
                ASSERT_EQ(cached.image.size(), mine.size());
                // The frame cache must hold the same values that getDisparityImage returns.
                EXPECT_EQ(cv::norm(cached.image, mine, cv::NORM_INF), 0.0);
            }
    }
}

TEST(DenseStereo, MatchingErrorsAreReportedAndReleaseTheMutex)
{
    Stage s;
    {
        test::CapturingSink sink;
        ParameterSet params = denseParams(s.rc.written);
        params.set("bmh_bm_sad_window_size", 4); // OpenCV refuses even windows
        // init accepts the even window; the failure only shows up when process calls the matcher.
        ASSERT_EQ(s.stage->init(params), RESULT_OK);
    }
    const test::DotPair p = test::randomDots(96, 320, 10, 20, cv::Rect(100, 20, 60, 40), 4);
    test::OwnedFrame frame(frameOf(p.left, p.right));
    ASSERT_EQ(s.rc.cache->m_frameCache->setFrame(frame.frame), RESULT_OK);
    testing::internal::CaptureStderr();
    EXPECT_EQ(s.stage->process(frame.frame), RESULT_FAILURE);
    const std::string err = testing::internal::GetCapturedStderr();
    // The exception is reported on stderr with this prefix, and process returns RESULT_FAILURE.
    EXPECT_NE(err.find("Exception in DenseStereo: "), std::string::npos) << err;
    cv::Mat d;
    EXPECT_EQ(s.stage->getDisparityImage(d, 0, 0), RESULT_OK); // would hang on a held mutex

    test::CapturingSink sink;
    data_abstraction::ZarunFrame none;
    // A default-constructed frame carries no images and gives RESULT_NO_IMAGE.
    EXPECT_EQ(s.stage->process(none), RESULT_NO_IMAGE);
}

} // namespace
} // namespace halvern_sdk::zarun
