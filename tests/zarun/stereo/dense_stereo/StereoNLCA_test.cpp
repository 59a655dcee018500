// The non-local matcher end to end: output layout, the left-right check,
// a view without a tree, bad input, a random-dot pair with known disparities
// and a real pair with ground truth against OpenCV's matchers.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/dense_stereo/DotPairSupport.h"
#include "zarun/stereo/dense_stereo/DisparityCostVolumeSSE.h"
#include "zarun/stereo/dense_stereo/StereoNLCA.h"

namespace halvern_sdk::zarun {
namespace {

// Adds nothing to DisparityCostVolumeSSE. It gives a local object for calling computeCostVolume
// and selectDisparities directly, to build a reference result.
struct VectorVolume : DisparityCostVolumeSSE {};

using test::DotPair;

// The pairs of these cases were drawn with a 64-column margin.
DotPair randomDots(int rows, int cols, int df, int dn, cv::Rect box, uint64_t seed)
{
    return test::randomDots(rows, cols, df, dn, box, seed, 64);
}

// Share of evaluated pixels (known truth, right of the first D columns, not
// masked) whose disparity is missing or off by more than `threshold` pixels.
double badRate(const cv::Mat& disparity16, const cv::Mat& truth, int D, double threshold,
               const cv::Mat& skip = cv::Mat())
{
    int bad = 0, total = 0;
    for (int y = 0; y < truth.rows; ++y)
        for (int x = D; x < truth.cols; ++x) {
            const float t = truth.at<float>(y, x);
            // skip is given the pair's occlusion mask, so pixels seen in one view only are left
            // out of both counts.
            if (t <= 0.0f || (!skip.empty() && skip.at<uint8_t>(y, x)))
                continue;
            ++total;
            const int v = disparity16.at<int16_t>(y, x);
            if (v < 0 || std::abs(v / 16.0 - t) > threshold)
                ++bad;
        }
    return total ? static_cast<double>(bad) / total : 1.0;
}

// leftRightTolerance keeps its default, which ToleranceZeroSkipsTheSlaveView shows builds no slave
// view.
void configureForDots(StereoNLCA& m, int D)
{
    m.numberOfDisparities = D;
    m.colorModel = 2;
    m.prefilterType = 3;
    m.costTruncation = 30;
    m.similaritySigma = 0.1;
    m.similarityLimit = 255;
    m.uniquenessRatio = 0.05f;
    m.supportType = 0;
    m.medianHalfSize = 2;
}

TEST(StereoNLCA, RandomDotPairIsMatchedInTreeModes)
{
    test::CapturingSink sink;
    const int D = 32;
    const DotPair p = randomDots(96, 160, 8, 20, cv::Rect(70, 30, 50, 40), 77);
    for (int mode : {0, 2, 7}) {
        StereoNLCA m;
        configureForDots(m, D);
        m.aggregationMode = mode;
        cv::Mat disp;
        ASSERT_EQ(m.compute(p.left, p.right, disp), RESULT_OK);
        ASSERT_EQ(disp.type(), CV_16SC1);
        ASSERT_EQ(disp.size(), p.left.size());
        // The first D columns have no full disparity range and must come out all zero.
        EXPECT_EQ(cv::countNonZero(disp(cv::Rect(0, 0, D, disp.rows))), 0) << "mode " << mode;
        const cv::Mat valid = disp(cv::Rect(D, 0, disp.cols - D, disp.rows));
        // In the matched part, every negative value must be exactly the -16 invalid marker.
        EXPECT_EQ(cv::countNonZero((valid < 0) & (valid != -16)), 0) << "mode " << mode;
        const double rate = badRate(disp, p.truth, D, 1.0, p.occluded);
        std::printf("random dots, mode %d: %.2f%% bad (> 1 px)\n", mode, 100.0 * rate);
        EXPECT_LT(rate, 0.03) << "mode " << mode;
    }
}

// 2 volume types x 8 modes x 4 support types = 64 runs, each with subpixel output, speckle
// filtering and a left-right check.
TEST(StereoNLCA, EveryModeAndSupportTypeRunsOnBothVolumeTypes)
{
    test::CapturingSink sink;
    const int D = 32;
    const DotPair p = randomDots(48, 112, 6, 14, cv::Rect(60, 12, 30, 20), 21);
    for (int type : {CV_32FC1, CV_16UC1})
        for (int mode = 0; mode <= 7; ++mode)
            for (int support = 0; support <= 3; ++support) {
                StereoNLCA m;
                configureForDots(m, D);
                m.costVolumeType = type;
                m.aggregationMode = mode;
                m.supportType = support;
                m.superpixelCount = 60;
                m.leftRightTolerance = 1;
                m.subpixel = true;
                m.speckleRange = 16;
                m.speckleWindow = 20;
                cv::Mat disp;
                ASSERT_EQ(m.compute(p.left, p.right, disp), RESULT_OK);
                const cv::Mat valid = disp(cv::Rect(D, 0, disp.cols - D, disp.rows));
                EXPECT_EQ(cv::countNonZero(disp(cv::Rect(0, 0, D, disp.rows))), 0);
                double low = 0.0, high = 0.0;
                cv::minMaxLoc(valid, &low, &high);
                // Values lie between the -16 marker and just under D pixels in sixteenths.
                EXPECT_GE(low, -16.0);
                EXPECT_LT(high, 16.0 * D);
                // Even the weakest scheme finds most of this textured pair. The
                // multi-scale scheme takes float volumes only; a 16-bit volume
                // is selected from its raw, tied costs and is not judged.
                if (type == CV_16UC1 && mode == 5)
                    continue;
                EXPECT_LT(badRate(disp, p.truth, D, 1.0, p.occluded), 0.5)
                    << "type " << type << " mode " << mode << " support " << support;
            }
}

// Writes fixed disparities per view instead of aggregating.
struct ScriptedViews : StereoNLCA {
    // Fixed disparities, in sixteenths, written for the left and the right view.
    int16_t masterValue = 0;
    int16_t slaveValue = 0;
    // Replaces aggregation with constant maps, so the left-right check can be traced exactly
    // without any cost.
    void aggregate(cv::Mat&, cv::Mat& disparity, const TreeStructure&, cv::Mat&, bool rightView) override
    {
        disparity.setTo(rightView ? slaveValue : masterValue);
    }
};

TEST(StereoNLCA, LeftRightCheckKeepsADifferenceOfExactlyTheTolerance)
{
    test::CapturingSink sink;
    const DotPair p = randomDots(24, 80, 8, 12, cv::Rect(40, 5, 20, 10), 5);
    for (int tolerance : {1, 2})
        for (int extra : {0, 1}) {
            ScriptedViews m;
            m.numberOfDisparities = 32;
            m.medianHalfSize = 0;
            m.leftRightTolerance = tolerance;
            m.masterValue = 80;
            // With tolerance 1, slave 96 differs from master 80 by exactly one pixel and must
            // pass; extra 1 makes it 97, which must fail. With tolerance 2 the slave is 112 or
            // 113.
            m.slaveValue = static_cast<int16_t>(80 + 16 * tolerance + extra);
            cv::Mat disp;
            ASSERT_EQ(m.compute(p.left, p.right, disp), RESULT_OK);
            const int shift = m.slaveValue / 16;  // slave pixel x lands on master pixel x + shift
            for (int x = 32; x < 80; ++x) {
                // Columns counted from D = 32 that lie closer than shift have no slave partner and
                // stay -16. For tolerance 1, shift is 96 / 16 = 6, so master column 38 is the
                // first to keep 80.
                const int16_t expected = (extra == 0 && x - 32 >= shift) ? 80 : -16;
                ASSERT_EQ(disp.at<int16_t>(3, x), expected) << "t " << tolerance << " extra " << extra << " x " << x;
            }
        }
}

TEST(StereoNLCA, ToleranceZeroSkipsTheSlaveView)
{
    test::CapturingSink sink;
    const DotPair p = randomDots(40, 96, 6, 12, cv::Rect(50, 10, 20, 20), 9);
    StereoNLCA without;
    configureForDots(without, 32);
    without.aggregationMode = 2;
    cv::Mat disp;
    // The default tolerance of 0 must leave the slave guide, the slave cost and the slave tree
    // empty.
    ASSERT_EQ(without.compute(p.left, p.right, disp), RESULT_OK);
    EXPECT_TRUE(without.slaveGuide().empty());
    EXPECT_TRUE(without.slaveCost().empty());
    EXPECT_EQ(without.slaveTree().nodeCount, 0);
    EXPECT_GT(without.masterTree().nodeCount, 0);

    StereoNLCA with;
    configureForDots(with, 32);
    with.aggregationMode = 2;
    with.leftRightTolerance = 1;
    ASSERT_EQ(with.compute(p.left, p.right, disp), RESULT_OK);
    EXPECT_FALSE(with.slaveGuide().empty());
    EXPECT_FALSE(with.slaveCost().empty());
    EXPECT_GT(with.slaveTree().nodeCount, 0);
}

TEST(StereoNLCA, UnknownSupportTypeAggregatesNothing)
{
    test::CapturingSink sink;
    const int D = 32;
    const DotPair p = randomDots(30, 90, 6, 12, cv::Rect(50, 10, 20, 10), 3);
    for (int mode : {0, 2}) {
        StereoNLCA m;
        m.numberOfDisparities = D;
        m.colorModel = 1;  // the input as it is
        m.prefilterType = 3;
        m.medianHalfSize = 0;
        m.uniquenessRatio = 0.05f;
        // 9 is outside the support types 0..3 used above. No tree is built, and the output must
        // equal plain selection on the raw cost volume.
        m.supportType = 9;
        m.aggregationMode = mode;
        cv::Mat disp;
        ASSERT_EQ(m.compute(p.left, p.right, disp), RESULT_OK);
        EXPECT_EQ(m.masterTree().nodeCount, 0);
        VectorVolume v;
        // D costs per matched pixel: 30 rows by (90 - 32) x 32 columns.
        cv::Mat cost(30, (90 - D) * D, CV_32FC1);
        ASSERT_EQ(v.computeCostVolume(cost, p.left, p.right, nullptr, nullptr, 90, 30, D, 30, D, 1, false), 0);
        cv::Mat expected(30, 90 - D, CV_16SC1);
        // Same uniqueness ratio as the matcher, so a difference can only come from aggregation.
        ASSERT_EQ(v.selectDisparities(expected, cost, 30, 90 - D, D, 0.05f), 0);
        EXPECT_EQ(cv::countNonZero(disp(cv::Rect(D, 0, 90 - D, 30)) != expected), 0) << "mode " << mode;
    }
}

TEST(StereoNLCA, BadInputIsReportedAndLeavesTheOutputAlone)
{
    const cv::Mat colour(20, 80, CV_8UC3, cv::Scalar(1, 2, 3));
    struct Case {
        const char* name;
        cv::Mat master, slave;
        int D;
    };
    // Six cases. The last two fail on the disparity count alone: 80 leaves no column past D, and
    // 24 is no multiple of 16.
    const std::vector<Case> cases = {
        {"empty", cv::Mat(), colour, 32},
        {"sizes differ", colour, cv::Mat(20, 81, CV_8UC3), 32},
        {"types differ", colour, cv::Mat(20, 80, CV_8UC1), 32},
        {"16-bit images", cv::Mat(20, 80, CV_16UC3), cv::Mat(20, 80, CV_16UC3), 32},
        {"no column beyond D", colour, colour, 80},
        {"D not a multiple of 16", colour, colour, 24},
    };
    for (const Case& c : cases) {
        // A sink per case, so each case must log at least one message of its own.
        test::CapturingSink sink;
        StereoNLCA m;
        m.numberOfDisparities = c.D;
        // A 3 x 3 preset output that compute must not resize on failure.
        cv::Mat out(3, 3, CV_8UC1, cv::Scalar(7));
        EXPECT_EQ(m.compute(c.master, c.slave, out), RESULT_FAILURE) << c.name;
        EXPECT_GT(sink.count(), 0u) << c.name;
        EXPECT_EQ(out.size(), cv::Size(3, 3)) << c.name;
    }
}

// Reads an image of the documentation package, plain or gzip-compressed.
cv::Mat readPackaged(const std::filesystem::path& dir, const std::string& name, int flags)
{
    const auto plain = dir / name;
    if (std::filesystem::exists(plain))
        return cv::imread(plain.string(), flags);
    const auto packed = dir / (name + ".gz");
    if (!std::filesystem::exists(packed))
        return cv::Mat();
    // zlib reads the compressed file in 64 KiB chunks. gzread returns 0 at the end and -1 on
    // error, and the loop stops on both.
    gzFile f = gzopen(packed.string().c_str(), "rb");
    if (!f)
        return cv::Mat();
    std::vector<uint8_t> bytes;
    char buffer[1 << 16];
    int n = 0;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    gzclose(f);
    // An empty or unreadable archive gives an empty Mat, so imdecode is not called on no data.
    return bytes.empty() ? cv::Mat() : cv::imdecode(bytes, flags);
}

TEST(StereoNLCA, AloePairAgainstOpenCVsMatchers)
{
    test::CapturingSink sink;
    const std::filesystem::path dir = "/usr/share/doc/opencv-doc/examples/data";
    const cv::Mat fullL = readPackaged(dir, "aloeL.jpg", cv::IMREAD_COLOR);
    const cv::Mat fullR = readPackaged(dir, "aloeR.jpg", cv::IMREAD_COLOR);
    const cv::Mat fullGT = readPackaged(dir, "aloeGT.png", cv::IMREAD_GRAYSCALE);
    if (fullL.empty() || fullR.empty() || fullGT.empty())
        GTEST_SKIP() << "aloeL.jpg, aloeR.jpg and aloeGT.png (Debian package opencv-doc) not found in "
                     << dir;
    cv::Mat left, right, gt8, truth;
    // Quarter size, so the truth is scaled by 0.25 to match.
    cv::resize(fullL, left, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    cv::resize(fullR, right, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    cv::resize(fullGT, gt8, cv::Size(), 0.25, 0.25, cv::INTER_NEAREST);
    gt8.convertTo(truth, CV_32F, 0.25);
    const int D = 64;

    StereoNLCA nlca;
    nlca.numberOfDisparities = D;
    nlca.colorModel = 2;
    nlca.prefilterType = 3;
    nlca.costTruncation = 30;
    nlca.similaritySigma = 0.1;
    nlca.similarityLimit = 255;
    nlca.uniquenessRatio = 0.05f;
    nlca.aggregationMode = 2;
    nlca.supportType = 0;
    nlca.medianHalfSize = 2;
    cv::Mat ours;
    ASSERT_EQ(nlca.compute(left, right, ours), RESULT_OK);

    cv::Ptr<cv::StereoSGBM> sgbm = cv::StereoSGBM::create(0, D, 3, 216, 864, 0, 0, 10, 100, 2);
    cv::Mat semiGlobal;
    sgbm->compute(left, right, semiGlobal);

    // The same block-matching values as bmParams in the hierarchical test: window 9, cap 31,
    // uniqueness 10, speckle window 100, range 2.
    cv::Ptr<cv::StereoBM> bm = cv::StereoBM::create(D, 9);
    bm->setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
    bm->setPreFilterCap(31);
    bm->setUniquenessRatio(10);
    bm->setSpeckleWindowSize(100);
    bm->setSpeckleRange(2);
    cv::Mat greyL, greyR, block;
    cv::cvtColor(left, greyL, cv::COLOR_BGR2GRAY);
    cv::cvtColor(right, greyR, cv::COLOR_BGR2GRAY);
    bm->compute(greyL, greyR, block);

    const double nlca1 = badRate(ours, truth, D, 1.0), nlca2 = badRate(ours, truth, D, 2.0);
    const double sgbm1 = badRate(semiGlobal, truth, D, 1.0), sgbm2 = badRate(semiGlobal, truth, D, 2.0);
    const double bm1 = badRate(block, truth, D, 1.0), bm2 = badRate(block, truth, D, 2.0);
    std::printf("aloe %dx%d, D %d, bad pixels > 1 px / > 2 px:\n", left.cols, left.rows, D);
    std::printf("  StereoNLCA     %6.2f%% %6.2f%% (%.2f%% of the counted pixels invalid)\n",
                100 * nlca1, 100 * nlca2, 100 * badRate(ours, truth, D, 1e9));
    std::printf("  cv::StereoSGBM %6.2f%% %6.2f%%\n", 100 * sgbm1, 100 * sgbm2);
    std::printf("  cv::StereoBM   %6.2f%% %6.2f%%\n", 100 * bm1, 100 * bm2);
    // The six error rates are stored as properties in the Google Test XML report.
    RecordProperty("nlca_bad_1px", std::to_string(nlca1));
    RecordProperty("nlca_bad_2px", std::to_string(nlca2));
    RecordProperty("sgbm_bad_1px", std::to_string(sgbm1));
    RecordProperty("sgbm_bad_2px", std::to_string(sgbm2));
    RecordProperty("bm_bad_1px", std::to_string(bm1));
    RecordProperty("bm_bad_2px", std::to_string(bm2));
    EXPECT_LE(nlca1, 1.5 * sgbm1);
    EXPECT_LE(nlca2, 1.5 * sgbm2);
    EXPECT_LT(nlca1, bm1);
    EXPECT_LT(nlca2, bm2);
}

} // namespace
} // namespace halvern_sdk::zarun
