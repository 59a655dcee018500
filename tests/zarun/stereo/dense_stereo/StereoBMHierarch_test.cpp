/*
 * Checks the hierarchical block matcher at two scales. Unit cases build small pyramids by hand,
 * writing straight into level(i).disparity or level(i).master, and then run one stage on those
 * buffers in place: propagate, exposureFilter or temporalSmoothing. End-to-end cases go through
 * compute on random-dot pairs and a real pair with ground truth. They check accuracy, the pyramid
 * sizes, the one-level failure, and that a matcher reused across frames gives exactly what a new
 * one gives. Each test holds a CapturingSink, so logged messages can be queried and kept out of
 * the console.
 */
#include "zarun/stereo/dense_stereo/StereoBMHierarch.h"

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/dense_stereo/DotPairSupport.h"

namespace halvern_sdk::zarun {
namespace {

// Block-matching settings for the matcher. The aloe comparison below reads the same struct to
// configure cv::StereoBM, so both block matchers run with identical window, cap, uniqueness and
// speckle values.
STEREO_BM_PARAMS bmParams()
{
    STEREO_BM_PARAMS p;
    p.speckleRange = 2;
    p.speckleWindowSize = 100;
    p.preFilterCap = 31;
    p.uniquenessRatio = 10.0f;
    p.SADWindowSize = 9;
    return p;
}

// Second parameter set with a 3-pixel window and no speckle window size set, so that field keeps
// the struct's default.
STEREO_BM_PARAMS sgbmParams()
{
    STEREO_BM_PARAMS p;
    p.speckleRange = 2;
    p.uniquenessRatio = 10.0f;
    p.SADWindowSize = 3;
    return p;
}

STEREO_NLCA_PARAMS nlcaParams()
{
    STEREO_NLCA_PARAMS p;
    p.preFilterType = 3;
    p.preFilterCap = 31;
    p.maxSADScore = 30;
    p.sigma = 0.1f;
    p.neighborDistThresh = 255;
    p.uniquenessRatio = 0.05f;
    p.aggregationMode = 2;
    p.postFilterSize = 5;
    return p;
}

// With nlcaOnly the fourth and fifth constructor arguments change from 0 and 2 to 2 and 3.
// NlcaOnlyMatchesLevelZeroAlone shows that with these values only level 0 gets a master image. The
// remaining arguments are fixed for every test.
std::unique_ptr<StereoBMHierarch> makeMatcher(int levels, int sub, int D, bool nlcaOnly = false)
{
    return std::make_unique<StereoBMHierarch>(levels, sub, D, nlcaOnly ? 2 : 0, nlcaOnly ? 3 : 2, bmParams(),
                                              sgbmParams(), nlcaParams(), 2, false);
}

// Level 0 of 64 rows x (16 + 64) columns and level 1 at half size, both with
// their D / scale border columns, filled with constants.
struct TwoLevels {
    // Two levels, subsampling 2 and 16 disparities, so level 1 has scale 2 and a border of 16 / 2
    // = 8 columns.
    std::unique_ptr<StereoBMHierarch> m = makeMatcher(2, 2, 16);
    cv::Mat fineView, coarseView;
    TwoLevels(int16_t fine, int16_t coarse)
    {
        // 80 columns are the 16 border columns plus 64 image columns; level 1 halves both
        // dimensions to 32 x 40.
        m->level(0).disparity = cv::Mat(64, 80, CV_16SC1, cv::Scalar(fine));
        m->level(1).disparity = cv::Mat(32, 40, CV_16SC1, cv::Scalar(coarse));
        // colRange returns a header on the same data, so writes through fineView and coarseView
        // change the levels, and checks made after propagate see its output.
        fineView = m->level(0).disparity.colRange(16, 80);
        coarseView = m->level(1).disparity.colRange(8, 40);
    }
};

// The scale of level i is sub to the power i: 1, 2, 4 for sub 2. Out-of-range levels, above or
// below, return 1 and log a message.
TEST(StereoBMHierarch, ScaleTableAndInvalidLevel)
{
    test::CapturingSink sink;
    auto m = makeMatcher(3, 2, 64);
    EXPECT_EQ(m->getScale(0), 1);
    EXPECT_EQ(m->getScale(1), 2);
    EXPECT_EQ(m->getScale(2), 4);
    EXPECT_EQ(m->numDisparities(), 64);
    for (int bad : {3, -1}) {
        EXPECT_EQ(m->getScale(bad), 1);
    }
    EXPECT_TRUE(sink.contains("Dense Stereo: Trying to get scale for invalid pyramid level"));
    // The count is rounded down to 16, never below 16.
    EXPECT_EQ(makeMatcher(1, 2, 40)->numDisparities(), 32);
    EXPECT_EQ(makeMatcher(1, 2, 5)->numDisparities(), 16);
}

TEST(StereoBMHierarch, PropagationRulesOnConstantMaps)
{
    test::CapturingSink sink;
    struct Case {
        int rule;
        int16_t fine, coarse, expected;
    };
    // Coarse 40 at ratio 2 is 80 in fine sixteenths.
    const Case cases[] = {
        {1, 300, 40, 300}, // the fine result stands
        {2, 300, 40, 80},  // the upsampled coarse result
        {3, 300, 40, 80},  // dilated coarse
        {4, 300, 40, 80},  // eroded coarse
    };
    // A new TwoLevels per case, so no rule sees what an earlier rule wrote.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        TwoLevels t(c.fine, c.coarse);
        t.m->setPropagationRule(c.rule);
        t.m->propagate(0);
        // The != mask is nonzero wherever a pixel differs, so a zero count means every view pixel
        // equals the expected value.
        EXPECT_EQ(cv::countNonZero(t.fineView != c.expected), 0);
        // The border columns are not touched.
        EXPECT_EQ(cv::countNonZero(t.m->level(0).disparity.colRange(0, 16) != c.fine), 0);
    }
}

// Rule 5 with beta 6 puts the upper bound at the dilated coarse 80 plus 16 x 6 = 176. A value of
// 176 stays, 177 is replaced by 80, the hole -16 is filled with 80, and 50, below the coarse
// value, stays.
TEST(StereoBMHierarch, RuleFiveKeepsValuesUpToBetaAboveTheDilatedCoarse)
{
    test::CapturingSink sink;
    const int beta = 6;
    // The fine border columns keep 0. Only the view is set to 80 afterwards.
    TwoLevels t(0, 40);
    t.m->setPropagationRule(5);
    t.m->setBeta(beta);
    t.fineView.setTo(80);
    t.fineView.at<int16_t>(10, 8) = 80 + 16 * beta;     // kept
    t.fineView.at<int16_t>(20, 16) = 80 + 16 * beta + 1; // outlier
    t.fineView.at<int16_t>(30, 24) = -16;               // hole
    t.fineView.at<int16_t>(40, 32) = 50;                // below: kept
    t.m->propagate(0);
    EXPECT_EQ(t.fineView.at<int16_t>(10, 8), 80 + 16 * beta);
    EXPECT_EQ(t.fineView.at<int16_t>(20, 16), 80);
    EXPECT_EQ(t.fineView.at<int16_t>(30, 24), 80);
    EXPECT_EQ(t.fineView.at<int16_t>(40, 32), 50);
}

// Where the coarse level found nothing (its invalid marker, or the zeros of
// its unmatched columns) the fine values stand: no coarse value bounds them,
// and the holes stay holes.
TEST(StereoBMHierarch, RuleFiveKeepsFineValuesWhereTheCoarseLevelHasNone)
{
    test::CapturingSink sink;
    // Both ways the coarse level can carry no result: the -16 invalid marker and 0.
    for (const int16_t none : {int16_t(-16), int16_t(0)}) {
        SCOPED_TRACE(none);
        TwoLevels t(0, none);
        t.m->setPropagationRule(5);
        t.fineView.setTo(400);
        t.fineView.at<int16_t>(30, 24) = -16;
        t.m->propagate(0);
        EXPECT_EQ(t.fineView.at<int16_t>(10, 8), 400);
        // Across the first 56 view columns, the hole at (30, 24) must be the only pixel no longer
        // at 400.
        EXPECT_EQ(cv::countNonZero(t.fineView.colRange(0, 56) == 400), 64 * 56 - 1);
        // The hole may stay -16 or become 0, but it gets no positive value.
        EXPECT_LE(t.fineView.at<int16_t>(30, 24), 0);
    }
    // A coarse value nearby still bounds them.
    TwoLevels t(0, -16);
    t.m->setPropagationRule(5);
    // Coarse columns 20..27 and rows 10..17 of the full level-1 matrix. Fine view pixel (row 28,
    // column 32) is full fine column 48, which maps to coarse column 24 and row 14. That is inside
    // the square, so 400 is bounded down to 40 x 2 = 80.
    t.m->level(1).disparity(cv::Rect(20, 10, 8, 8)).setTo(40);
    t.fineView.setTo(400);
    t.m->propagate(0);
    EXPECT_EQ(t.fineView.at<int16_t>(28, 32), 80);
}

TEST(StereoBMHierarch, EdgeAwareUpsamplingTakesNoBlendAcrossAnEdge)
{
    test::CapturingSink sink;
    TwoLevels t(0, 0);
    // Right half of the coarse view set to 160, which upsamples to 320 in fine sixteenths. The
    // left half stays 0.
    t.coarseView.colRange(16, 32).setTo(160);
    t.m->setPropagationRule(2);
    t.m->propagate(0);
    // Bilinear would put values between 0 and 320 at the edge.
    EXPECT_EQ(cv::countNonZero((t.fineView != 0) & (t.fineView != 320)), 0);
    EXPECT_GT(cv::countNonZero(t.fineView == 320), 0);
}

// From the table: in the two full 16-column blocks a pixel is cleared only when strictly outside
// [5, 250], so 5 and 250 stay and 4 and 251 go. In the tail starting at column 32, a pixel equal
// to either bound is cleared as well, while 6 and 249 stay.
TEST(StereoBMHierarch, ExposureBoundsAreInclusiveOnlyAfterTheLastFullBlock)
{
    test::CapturingSink sink;
    auto m = makeMatcher(2, 2, 16);
    m->setExposureMin(5);
    m->setExposureMax(250);
    // 40 columns: two full blocks of 16, then an 8-column tail.
    cv::Mat grey(2, 40, CV_8UC1, cv::Scalar(100));
    struct Column {
        int x;
        uint8_t value;
        bool kept;
    };
    const Column columns[] = {{5, 5, true},    {6, 250, true},   {7, 4, false},   {8, 251, false},
                              {31, 5, true},   {32, 5, false},   {33, 250, false}, {34, 6, true},
                              {35, 249, true}, {36, 251, false}};
    for (const Column& c : columns) grey.at<uint8_t>(0, c.x) = c.value;
    m->level(0).master = grey;
    // Every disparity starts at 100, so a cleared pixel reads 0 and a kept one reads 100. Row 1 is
    // all grey 100 and serves as a control.
    m->level(0).disparity = cv::Mat(2, 40, CV_16SC1, cv::Scalar(100));
    m->exposureFilter(0);
    for (const Column& c : columns) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(m->level(0).disparity.at<int16_t>(0, c.x), c.kept ? 100 : 0);
    }
}

// A nonzero foreground pixel marks motion. Static valid pixels are blended 0.75 of the history
// with 0.25 of the new value. Moving pixels pass through, and a motion event resets that pixel's
// history.
TEST(StereoBMHierarch, TemporalSmoothingOfStaticPixelsOnly)
{
    test::CapturingSink sink;
    auto m = makeMatcher(2, 2, 16);
    cv::Mat fg = cv::Mat::zeros(1, 4, CV_8UC1);
    cv::Mat d = (cv::Mat_<int16_t>(1, 4) << 160, 160, -16, 160);
    m->temporalSmoothing(d, fg); // empty history: takes the values
    EXPECT_EQ(cv::countNonZero(d != (cv::Mat_<int16_t>(1, 4) << 160, 160, -16, 160)), 0);

    fg.at<uint8_t>(0, 1) = 255; // moving
    d = (cv::Mat_<int16_t>(1, 4) << 320, 321, -16, -16);
    m->temporalSmoothing(d, fg);
    EXPECT_EQ(d.at<int16_t>(0, 0), 200);  // 0.75 x 160 + 0.25 x 320
    EXPECT_EQ(d.at<int16_t>(0, 1), 321);  // moving: kept
    EXPECT_EQ(d.at<int16_t>(0, 2), -16);  // never a valid value
    EXPECT_EQ(d.at<int16_t>(0, 3), 160);  // invalid now: the history

    fg.setTo(0);
    // Only pixel 1 is checked here. Its history was dropped by the motion in the previous frame,
    // so 80 is taken unblended.
    d = (cv::Mat_<int16_t>(1, 4) << 200, 80, 0, 160);
    m->temporalSmoothing(d, fg);
    EXPECT_EQ(d.at<int16_t>(0, 1), 80); // history reset by the motion
}

TEST(StereoBMHierarch, NlcaOnlyMatchesLevelZeroAlone)
{
    test::CapturingSink sink;
    const test::DotPair p = test::randomDots(96, 192, 12, 24, cv::Rect(90, 30, 60, 40), 7);
    auto m = makeMatcher(3, 2, 32, true);
    cv::Mat disparity, valid;
    // The final false is the motion flag; MotionPathRunsFrameAfterFrame passes true.
    ASSERT_EQ(m->compute(p.left, p.right, disparity, valid, false), RESULT_OK);
    // With the NLCA-only arguments, no coarser level receives a master image.
    EXPECT_TRUE(m->level(1).master.empty());
    EXPECT_TRUE(m->level(2).master.empty());
    ASSERT_EQ(disparity.size(), p.left.size());
    ASSERT_EQ(disparity.type(), CV_16SC1);
    // valid is nonzero exactly where the disparity is positive. Zero disparities count as invalid
    // too.
    EXPECT_EQ(cv::countNonZero(valid != (disparity > 0)), 0);
    const double good = test::goodRate(disparity, p, 32, 16);
    std::printf("NLCA only: %.1f%% within one pixel\n", 100 * good);
    EXPECT_GE(good, 0.9);
}

TEST(StereoBMHierarch, HierarchicalMatchingOfTexturedPlanes)
{
    test::CapturingSink sink;
    const test::DotPair p = test::randomDots(120, 240, 10, 26, cv::Rect(110, 30, 80, 60), 11);
    for (int rule : {1, 2, 5}) {
        SCOPED_TRACE(rule);
        auto m = makeMatcher(2, 2, 48);
        m->setPropagationRule(rule);
        cv::Mat disparity, valid;
        ASSERT_EQ(m->compute(p.left, p.right, disparity, valid, false), RESULT_OK);
        // The level-1 master covers the input plus its D border columns at half size: (240 + 48) /
        // 2 = 144.
        EXPECT_EQ(m->level(1).master.cols, (240 + 48) / 2);
        const double good = test::goodRate(disparity, p, 48, 16);
        std::printf("rule %d: %.1f%% within one pixel\n", rule, 100 * good);
        // Rule 1 leaves block matching's holes in the dots' flat cells.
        if (rule != 1) {
            EXPECT_GE(good, 0.9);
        }
        // Near the left edge no disparity reaches past column 0.
        for (int y = 0; y < disparity.rows; ++y)
            for (int x = 0; x < 48; ++x) EXPECT_LE(disparity.at<int16_t>(y, x), std::max(8 * x, 0));
    }
}

TEST(StereoBMHierarch, TooFewLevelsAndMissedRegions)
{
    test::CapturingSink sink;
    const test::DotPair p = test::randomDots(64, 128, 8, 16, cv::Rect(50, 20, 40, 20), 3);
    cv::Mat disparity, valid;
    // The hierarchical path needs two levels.
    EXPECT_EQ(makeMatcher(1, 2, 32)->compute(p.left, p.right, disparity, valid, false), RESULT_FAILURE);
    EXPECT_TRUE(sink.contains("at least two levels"));

    auto m = makeMatcher(2, 2, 32);
    m->setOnlyInRoi(true);
    m->setLeftBorder(false);
    STEREO_REGION outside;
    // The region starts at column 1000, past the 128-column image. compute must still succeed and
    // return a map of the full input size.
    outside.x = 1000;
    outside.width = 64;
    outside.height = 32;
    outside.numDisparities = 32;
    m->addRegion(outside);
    ASSERT_EQ(m->compute(p.left, p.right, disparity, valid, false), RESULT_OK);
    EXPECT_EQ(disparity.size(), p.left.size());
}

TEST(StereoBMHierarch, MotionPathRunsFrameAfterFrame)
{
    test::CapturingSink sink;
    const test::DotPair p = test::randomDots(64, 160, 8, 16, cv::Rect(60, 20, 40, 20), 5);
    auto m = makeMatcher(2, 2, 32);
    m->setPropagationRule(5);
    cv::Mat disparity, valid;
    for (int i = 0; i < 3; ++i) {
        // Motion flag on for three frames of the same pair, so the later frames run with history
        // from the earlier ones.
        ASSERT_EQ(m->compute(p.left, p.right, disparity, valid, true), RESULT_OK);
    }
    EXPECT_GE(test::goodRate(disparity, p, 32, 16), 0.8);
}

// A matcher keeps its levels and working images from frame to frame; a
// frame's disparity must not depend on the frame before.
TEST(StereoBMHierarch, AFrameAfterAnotherGivesWhatAFreshMatcherGives)
{
    test::CapturingSink sink;
    const test::DotPair before = test::randomDots(96, 192, 12, 30, cv::Rect(40, 10, 70, 50), 17);
    const test::DotPair after = test::randomDots(96, 192, 8, 22, cv::Rect(90, 30, 50, 40), 4);
    for (int rule : {2, 5}) {
        for (bool exposure : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "rule " << rule << ", exposure filter " << exposure);
            // Two identically configured matchers. Only reused has seen a frame before the one
            // that is compared.
            auto reused = makeMatcher(2, 2, 32), fresh = makeMatcher(2, 2, 32);
            for (StereoBMHierarch* m : {reused.get(), fresh.get()}) {
                m->setPropagationRule(rule);
                m->setExposureFilter(exposure);
                // Bounds that the dots cross, so that the filter clears pixels.
                m->setExposureMin(40);
                m->setExposureMax(200);
            }
            cv::Mat d1, v1, d2, v2;
            ASSERT_EQ(reused->compute(before.left, before.right, d1, v1, false), RESULT_OK);
            ASSERT_EQ(reused->compute(after.left, after.right, d1, v1, false), RESULT_OK);
            ASSERT_EQ(fresh->compute(after.left, after.right, d2, v2, false), RESULT_OK);
            // An infinity-norm distance of 0 means every element of both outputs is equal.
            EXPECT_EQ(cv::norm(d1, d2, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(v1, v2, cv::NORM_INF), 0.0);
        }
    }
}

// Real data: the hierarchical matcher against OpenCV's two matchers.
cv::Mat readPackaged(const std::filesystem::path& dir, const char* name, int flags)
{
    const std::filesystem::path path = dir / name;
    // A missing file gives an empty Mat, which the test below turns into a skip.
    return std::filesystem::exists(path) ? cv::imread(path.string(), flags) : cv::Mat();
}

double badRate(const cv::Mat& disparity16, const cv::Mat& truth, int D, double threshold)
{
    int bad = 0, total = 0;
    for (int y = 0; y < truth.rows; ++y)
        for (int x = D; x < truth.cols; ++x) {
            const float t = truth.at<float>(y, x);
            if (t <= 0.0f) continue;
            ++total;
            const int v = disparity16.at<int16_t>(y, x);
            if (v < 0 || std::abs(v / 16.0 - t) > threshold) ++bad;
        }
    return total ? static_cast<double>(bad) / total : 1.0;
}

TEST(StereoBMHierarch, AloePairAgainstOpenCVsMatchers)
{
    test::CapturingSink sink;
    const std::filesystem::path dir = "/usr/share/doc/opencv-doc/examples/data";
    const cv::Mat fullL = readPackaged(dir, "aloeL.jpg", cv::IMREAD_COLOR);
    const cv::Mat fullR = readPackaged(dir, "aloeR.jpg", cv::IMREAD_COLOR);
    const cv::Mat fullGT = readPackaged(dir, "aloeGT.png", cv::IMREAD_GRAYSCALE);
    if (fullL.empty() || fullR.empty() || fullGT.empty())
        GTEST_SKIP() << "aloeL.jpg, aloeR.jpg and aloeGT.png (Debian package opencv-doc) not found in " << dir;
    cv::Mat left, right, gt8, truth;
    // Halving the width halves every disparity, so the truth is scaled by 0.5. Nearest-neighbour
    // resizing keeps the truth free of blended values across depth edges.
    cv::resize(fullL, left, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::resize(fullR, right, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    cv::resize(fullGT, gt8, left.size(), 0, 0, cv::INTER_NEAREST);
    gt8.convertTo(truth, CV_32F, 0.5);
    // 112 is a multiple of 16, as both OpenCV matchers require for numDisparities.
    const int D = 112;

    auto m = makeMatcher(2, 2, D);
    m->setPropagationRule(5);
    m->setExposureFilter(false);
    cv::Mat ours, valid;
    ASSERT_EQ(m->compute(left, right, ours, valid, false), RESULT_OK);

    // P1 216 = 8 x 3 x 3 squared and P2 864 = 32 x 3 x 3 squared, for three channels and block
    // size 3. Uniqueness 10, speckle window 100 and range 2 follow the other matchers.
    cv::Ptr<cv::StereoSGBM> sgbm = cv::StereoSGBM::create(0, D, 3, 216, 864, 0, 0, 10, 100, 2);
    cv::Mat semiGlobal;
    sgbm->compute(left, right, semiGlobal);
    const STEREO_BM_PARAMS b = bmParams();
    cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(D, b.SADWindowSize);
    bm->setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
    bm->setPreFilterCap(b.preFilterCap);
    bm->setUniquenessRatio(static_cast<int>(b.uniquenessRatio));
    bm->setSpeckleWindowSize(b.speckleWindowSize);
    bm->setSpeckleRange(b.speckleRange);
    cv::Mat greyL, greyR, block;
    // cv::StereoBM takes 8-bit single-channel images only, so the colour pair is converted first.
    cv::cvtColor(left, greyL, cv::COLOR_BGR2GRAY);
    cv::cvtColor(right, greyR, cv::COLOR_BGR2GRAY);
    bm->compute(greyL, greyR, block);

    const double o1 = badRate(ours, truth, D, 1.0), o2 = badRate(ours, truth, D, 2.0);
    const double s1 = badRate(semiGlobal, truth, D, 1.0), s2 = badRate(semiGlobal, truth, D, 2.0);
    const double b1 = badRate(block, truth, D, 1.0), b2 = badRate(block, truth, D, 2.0);
    std::printf("aloe %dx%d, D %d, bad pixels > 1 px / > 2 px:\n", left.cols, left.rows, D);
    std::printf("  StereoBMHierarch %6.2f%% %6.2f%%\n", 100 * o1, 100 * o2);
    std::printf("  cv::StereoSGBM   %6.2f%% %6.2f%%\n", 100 * s1, 100 * s2);
    std::printf("  cv::StereoBM     %6.2f%% %6.2f%%\n", 100 * b1, 100 * b2);
    // The matcher must come within 1.5 times the SGBM error rates and beat StereoBM at both
    // thresholds.
    EXPECT_LE(o1, 1.5 * s1);
    EXPECT_LE(o2, 1.5 * s2);
    EXPECT_LT(o1, b1);
    EXPECT_LT(o2, b2);
}

} // namespace
} // namespace halvern_sdk::zarun
