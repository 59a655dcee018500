// Cost volumes against the brute-force formula, both selection rules on
// hand-made lines, sub-pixel refinement, view conversions and warps.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "zarun/stereo/dense_stereo/DisparityCostVolumeSSE.h"

namespace halvern_sdk::zarun {
namespace {

// Empty derived types that the tests use in place of the plain and vector implementations.
struct PlainVolume : DisparityCostVolume {};
struct VectorVolume : DisparityCostVolumeSSE {};

// Uniform fill in [0, 256) on every channel. Each call gets its own seed, so the images are
// repeatable and differ between calls.
cv::Mat randomImage(int rows, int cols, int type, uint64_t seed)
{
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    return m;
}

// The cost of pixel (y, x) at disparity d by the formula, edge rule included.
int bruteCost(const cv::Mat& L, const cv::Mat& R, int y, int x, int d, int T, bool rightView)
{
    const int cn = L.channels();
    const int used = cn == 1 ? 1 : 3;
    // Where x + d runs past the right edge, the cost of the largest in-range disparity is
    // repeated.
    if (rightView && x + d >= L.cols)
        return bruteCost(L, R, y, x, d - 1, T, rightView);
    const uint8_t* a = rightView ? R.ptr<uint8_t>(y) + x * cn : L.ptr<uint8_t>(y) + x * cn;
    const uint8_t* b = rightView ? L.ptr<uint8_t>(y) + (x + d) * cn : R.ptr<uint8_t>(y) + (x - d) * cn;
    int sum = 0;
    // Sums absolute differences over one channel, or over the first three, so a fourth channel is
    // ignored. The sum is clamped to T: with T 45, differences 20, 30 and 10 give 45.
    for (int j = 0; j < used; ++j)
        sum += std::abs(a[j] - b[j]);
    return std::min(T, sum);
}

float at(const cv::Mat& cost, int r, int c)
{
    // Reads either cost form as a float, so one comparison serves both.
    return cost.type() == CV_32FC1 ? cost.at<float>(r, c) : cost.at<uint16_t>(r, c);
}

TEST(DisparityCostVolume, WeightTableOfTheDocumentedExample)
{
    test::CapturingSink sink;
    PlainVolume v;
    // The second argument bounds how many leading entries are nonzero: with 3, entries 3 to 255
    // are zero and only the first three quantise to 4.
    ASSERT_EQ(v.initWeightTable(0.1, 3, 0.0), 0);
    EXPECT_FLOAT_EQ(v.similarityTable()[0], 1.0f);
    EXPECT_NEAR(v.similarityTable()[1], 0.96154, 1e-5);
    EXPECT_NEAR(v.similarityTable()[2], 0.92457, 1e-5);
    for (int t = 3; t < 256; ++t)
        ASSERT_EQ(v.similarityTable()[t], 0.0f) << t;
    EXPECT_EQ(v.quantisedTable()[0], 4);
    EXPECT_EQ(v.quantisedTable()[1], 4);
    EXPECT_EQ(v.quantisedTable()[2], 4);
    EXPECT_EQ(v.quantisedTable()[3], 0);

    v.initWeightTable(0.1, 0, 0.0);
    EXPECT_EQ(v.similarityTable()[0], 0.0f);
    // With 5 entries and a third argument of 4.0, all five are exactly 1.
    v.initWeightTable(0.1, 5, 4.0);
    for (int t = 0; t < 5; ++t)
        EXPECT_EQ(v.similarityTable()[t], 1.0f) << t;
    EXPECT_EQ(v.similarityTable()[5], 0.0f);
}

TEST(DisparityCostVolume, CostVolumeEqualsTheFormulaInBothFormsAndViews)
{
    test::CapturingSink sink;
    PlainVolume plain;
    VectorVolume vector;
    uint64_t seed = 1;
    for (int channels : {1, 3, 4})
        for (int costType : {CV_32FC1, CV_16UC1})
            for (int D : {16, 32, 64})
                for (int step : {1, 2})
                    for (bool rightView : {false, true})
                        for (int T : {45, 255}) {
                            SCOPED_TRACE(::testing::Message()
                                         << "cn " << channels << " type " << costType << " D " << D
                                         << " step " << step << " right " << rightView << " T " << T);
                            const int rows = 7;
                            // The extra 37 columns keep pixels positive: D 16 with step 2 samples
                            // (53 - 16) / 2 = 18 pixels. Pixel p sits at x = D + p * step, and its
                            // costs fill columns p * D to p * D + D - 1.
                            const int cols = D + 37;
                            const cv::Mat L = randomImage(rows, cols, CV_8UC(channels), seed++);
                            const cv::Mat R = randomImage(rows, cols, CV_8UC(channels), seed++);
                            cv::Mat lp, rp;
                            DisparityCostVolume::makePlanar(lp, L);
                            // Planar copies go only to the vector form, and only for multi-channel
                            // input; the plain form gets nullptr.
                            DisparityCostVolume::makePlanar(rp, R);
                            const int pixels = (cols - D) / step;
                            // The 999 fill exposes any cell the computation leaves unwritten.
                            cv::Mat a(rows / step, pixels * D, costType, cv::Scalar(999));
                            cv::Mat b = a.clone();
                            ASSERT_EQ(plain.computeCostVolume(a, L, R, nullptr, nullptr, cols, rows, D,
                                                              T, D, step, rightView), 0);
                            ASSERT_EQ(vector.computeCostVolume(b, L, R, channels > 1 ? &lp : nullptr,
                                                               channels > 1 ? &rp : nullptr, cols,
                                                               rows, D, T, D, step, rightView), 0);
                            for (int vr = 0; vr < a.rows; ++vr)
                                for (int p = 0; p < pixels; ++p)
                                    for (int d = 0; d < D; ++d) {
                                        const int expect = bruteCost(L, R, vr * step, D + p * step, d,
                                                                     T, rightView);
                                        ASSERT_EQ(at(a, vr, p * D + d), expect)
                                            << "row " << vr << " pixel " << p << " d " << d;
                                    }
                            // Both forms must agree exactly as well as match the formula.
                            ASSERT_EQ(cv::norm(a, b, cv::NORM_INF), 0.0);
                        }
}

// Mismatched widths, mismatched channel counts, 16-bit images and an int32 cost all return -1, and
// the -5 fill must stay untouched.
TEST(DisparityCostVolume, CostVolumeRejectsMismatchedInputsWithoutWriting)
{
    test::CapturingSink sink;
    PlainVolume plain;
    VectorVolume vector;
    const cv::Mat L = randomImage(4, 40, CV_8UC3, 7);
    const cv::Mat other = randomImage(4, 41, CV_8UC3, 8);
    const cv::Mat grey = randomImage(4, 40, CV_8UC1, 9);
    const cv::Mat wide = randomImage(4, 40, CV_16UC3, 10);
    for (DisparityCostVolume* v : {static_cast<DisparityCostVolume*>(&plain),
                                   static_cast<DisparityCostVolume*>(&vector)}) {
        cv::Mat cost(4, 24 * 16, CV_32FC1, cv::Scalar(-5));
        EXPECT_EQ(v->computeCostVolume(cost, L, other, nullptr, nullptr, 40, 4, 16, 30, 16, 1, false), -1);
        EXPECT_EQ(v->computeCostVolume(cost, L, grey, nullptr, nullptr, 40, 4, 16, 30, 16, 1, false), -1);
        EXPECT_EQ(v->computeCostVolume(cost, wide, wide, nullptr, nullptr, 40, 4, 16, 30, 16, 1, false), -1);
        EXPECT_EQ(cv::countNonZero(cost != -5), 0);
        cv::Mat ints(4, 24 * 16, CV_32SC1, cv::Scalar(-5));
        EXPECT_EQ(v->computeCostVolume(ints, L, L, nullptr, nullptr, 40, 4, 16, 30, 16, 1, false), -1);
        EXPECT_EQ(cv::countNonZero(ints != -5), 0);
    }
}

// Selection of a single line through the public operation.
int16_t selectOne(DisparityCostVolume& v, const std::vector<float>& line, float u, int type)
{
    // The header wraps the line without copying it. convertTo then makes the typed copy, so the
    // line itself is never written.
    cv::Mat cost(1, static_cast<int>(line.size()), CV_32FC1, const_cast<float*>(line.data()));
    cv::Mat typed;
    cost.convertTo(typed, type);
    // 12345 is not a result any case expects, so a selection that writes nothing fails the
    // comparison.
    cv::Mat disp(1, 1, CV_16SC1, cv::Scalar(12345));
    EXPECT_EQ(v.selectDisparities(disp, typed, 1, 1, static_cast<int>(line.size()), u), 0);
    return disp.at<int16_t>(0, 0);
}

// D entries of `rest`, with the listed disparities overridden.
std::vector<float> line16(std::initializer_list<std::pair<int, float>> set, float rest = 100.0f,
                          int D = 16)
{
    std::vector<float> l(D, rest);
    for (const auto& [d, c] : set)
        l[d] = c;
    return l;
}

// The minimum is rejected (-16) when a cost outside its two neighbours is below min * (1 + u);
// equality still accepts. Ties keep the smaller d, and the output is in sixteenths.
TEST(DisparityCostVolume, PlainSelectionExcludesTheNeighboursOfTheMinimum)
{
    test::CapturingSink sink;
    PlainVolume v;
    struct Case {
        const char* name;
        std::vector<float> line;
        float u;
        int16_t expected;
    };
    const std::vector<Case> cases = {
        {"neighbours do not count", line16({{5, 10}, {4, 10.5f}, {6, 11}}), 0.5f, 5 * 16},
        {"second minimum exactly at the ratio", line16({{5, 10}, {12, 15}}), 0.5f, 5 * 16},
        {"second minimum below the ratio", line16({{5, 10}, {12, 14.5f}}), 0.5f, -16},
        {"tie far apart, u 0", line16({{4, 3}, {9, 3}}), 0.0f, 4 * 16},
        {"tie far apart, u > 0", line16({{4, 3}, {9, 3}}), 0.1f, -16},
        {"tie of neighbours", line16({{4, 3}, {5, 3}}), 0.1f, 4 * 16},
        {"minimum at D - 1 is accepted", line16({{15, 1}}), 0.5f, 15 * 16},
        {"T 0: all zero", std::vector<float>(16, 0.0f), 0.5f, 0},
    };
    for (const Case& c : cases)
        for (int type : {CV_32FC1, CV_16UC1}) {
            std::vector<float> l = c.line;
            // Doubling turns 10.5 into 21 and 14.5 into 29 while the ratios stay the same: 29 is
            // still below 30 and rejects.
            if (type == CV_16UC1)
                for (float& x : l)
                    x = std::round(x * 2);  // keep the ratios on whole numbers
            EXPECT_EQ(selectOne(v, l, c.u, type), c.expected) << c.name << " type " << type;
        }
}

// Here the minimum must not exceed the largest class minimum divided by the ratio, and a minimum
// at D - 1 is always rejected. In the first case the class minima are 15, 10, 12 and 12; the
// largest, 15, equals 10 * 1.5, so d 5 is kept.
TEST(DisparityCostVolume, VectorSelectionUsesResidueClassMinima)
{
    test::CapturingSink sink;
    VectorVolume v;
    struct Case {
        const char* name;
        std::vector<float> line;
        int type;
        float u;
        int16_t expected;
    };
    // Float: classes d mod 4, ratio 1 + u; 16-bit: d mod 8, ratio 1 + 2u.
    const std::vector<Case> cases = {
        {"float: a class minimum at the ratio", line16({{5, 10}, {8, 15}, {2, 12}, {3, 12}}, 15.0f),
         CV_32FC1, 0.5f, 5 * 16},
        {"float: every class below the ratio",
         line16({{5, 10}, {8, 14}, {2, 12}, {3, 12}}, 14.0f), CV_32FC1, 0.5f, -16},
        {"float: minimum at D - 1", line16({{15, 1}}), CV_32FC1, 0.5f, -16},
        {"float: tie gives the smaller d", line16({{9, 3}, {6, 3}}), CV_32FC1, 0.0f, 6 * 16},
        {"float: T 0", std::vector<float>(16, 0.0f), CV_32FC1, 0.5f, 0},
        {"16-bit: one class at 2m", line16({{5, 10}, {3, 19}}, 20.0f), CV_16UC1, 0.5f, 5 * 16},
        {"16-bit: every class below 2m", line16({{5, 10}}, 19.0f), CV_16UC1, 0.5f, -16},
        {"16-bit: neighbour class minima count", line16({{5, 10}, {6, 10}}, 40.0f), CV_16UC1,
         0.5f, 5 * 16},
        {"16-bit: minimum at D - 1", line16({{15, 1}}), CV_16UC1, 0.0f, -16},
        {"16-bit: T 0", std::vector<float>(16, 0.0f), CV_16UC1, 0.5f, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(selectOne(v, c.line, c.u, c.type), c.expected) << c.name;
}

// The class rule written out once more, for random lines of every D.
int16_t classModel(const std::vector<float>& line, int K, float ratio)
{
    const int D = static_cast<int>(line.size());
    std::vector<float> mins(K, FLT_MAX);
    int best = 0;
    for (int d = 0; d < D; ++d) {
        mins[d % K] = std::min(mins[d % K], line[d]);
        if (line[d] < line[best])
            best = d;
    }
    const float m = line[best];
    const float L = *std::max_element(mins.begin(), mins.end());
    return (m * ratio > L || best >= D - 1) ? -16 : static_cast<int16_t>(best * 16);
}

TEST(DisparityCostVolume, VectorSelectionMatchesTheClassRuleOnRandomLines)
{
    test::CapturingSink sink;
    VectorVolume v;
    cv::RNG rng(3);
    for (int D : {16, 32, 64})
        for (int i = 0; i < 300; ++i) {
            std::vector<float> l(D);
            // Whole-number costs from 0 to 39, which survive conversion to 16-bit unchanged.
            for (float& x : l)
                x = static_cast<float>(rng.uniform(0, 40));
            const float u = static_cast<float>(rng.uniform(0.0, 0.3));
            ASSERT_EQ(selectOne(v, l, u, CV_32FC1), classModel(l, 4, 1.0f + u));
            // The 16-bit form uses 8 classes and ratio 1 + 2u, against 4 classes and 1 + u for
            // float.
            ASSERT_EQ(selectOne(v, l, u, CV_16UC1), classModel(l, 8, 1.0f + 2.0f * u));
        }
}

TEST(DisparityCostVolume, SelectionRejectsAnotherVolumeType)
{
    test::CapturingSink sink;
    PlainVolume plain;
    VectorVolume vector;
    // An int32 volume makes both implementations return -1 without writing the disparity, which
    // keeps its 7.
    cv::Mat cost(1, 16, CV_32SC1, cv::Scalar(1));
    cv::Mat disp(1, 1, CV_16SC1, cv::Scalar(7));
    EXPECT_EQ(plain.selectDisparities(disp, cost, 1, 1, 16, 0.1f), -1);
    EXPECT_EQ(vector.selectDisparities(disp, cost, 1, 1, 16, 0.1f), -1);
    EXPECT_EQ(disp.at<int16_t>(0, 0), 7);
}

// The expected values fit an offset of 16 * (cm - cp) / (2 * (cm - 2 * c0 + cp)), plus 0.5,
// truncated toward zero. For 10, 0, 30: -4 + 0.5 = -3.5 becomes -3. For 0, 10, 21: -168, which is
// too far and leaves the value unchanged.
TEST(DisparityCostVolume, SubpixelIsTheTruncatedParabolaVertex)
{
    test::CapturingSink sink;
    PlainVolume v;
    const int D = 16;
    struct Case {
        const char* name;
        int16_t value;
        float cm, c0, cp;
        int16_t expected;
    };
    const std::vector<Case> cases = {
        {"symmetric", 5 * 16, 10, 0, 10, 5 * 16},
        {"towards the cheaper lower side", 5 * 16, 10, 0, 30, 5 * 16 - 3},  // -4 + 0.5, truncated
        {"towards the cheaper upper side", 5 * 16, 30, 0, 10, 5 * 16 + 4},  // 4 + 0.5, truncated
        {"flat", 5 * 16, 4, 4, 4, 5 * 16},
        {"concave", 5 * 16, 0, 10, 0, 5 * 16},
        {"offset of 16 or more", 5 * 16, 0, 10, 21, 5 * 16},                // -168 + 0.5
        {"k = 0 skipped", 0, 10, 0, 30, 0},
        {"k = D - 1 skipped", 15 * 16, 10, 0, 30, 15 * 16},
        {"invalid skipped", -16, 10, 0, 30, -16},
    };
    for (const Case& c : cases)
        for (int type : {CV_32FC1, CV_16UC1}) {
            // k is at least 1 and the costs sit around min(k, D - 2), so every index stays within
            // the line. The value-0 and invalid cases place them around 1, and the D - 1 case
            // around 14; all other costs are 200.
            const int k = std::max(c.value / 16, 1);
            std::vector<float> l(D, 200.0f);
            l[std::min(k, D - 2) - 1] = c.cm;
            l[std::min(k, D - 2)] = c.c0;
            l[std::min(k, D - 2) + 1] = c.cp;
            cv::Mat cost;
            cv::Mat(1, D, CV_32FC1, l.data()).convertTo(cost, type);
            cv::Mat disp(1, 1, CV_16SC1, cv::Scalar(c.value));
            v.refineSubpixel(disp, cost, 1, 1, D);
            EXPECT_EQ(disp.at<int16_t>(0, 0), c.expected) << c.name << " type " << type;
        }
}

TEST(DisparityCostVolume, ViewConversionsRepeatTheLastCostAndLeaveZeros)
{
    test::CapturingSink sink;
    PlainVolume v;
    const int D = 16;
    const int cols = 20;
    cv::Mat src(2, cols * D, CV_32FC1);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < cols; ++x)
            for (int d = 0; d < D; ++d)
                src.at<float>(y, x * D + d) = static_cast<float>(1000 * y + 10 * x + d * 0.01f);
    cv::Mat right;
    v.leftToRightVolume(right, src, 2, cols, D);
    cv::Mat left;
    v.rightToLeftVolume(left, src, 2, cols, D);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < cols; ++x)
            for (int d = 0; d < D; ++d) {
                const float r = right.at<float>(y, x * D + d);
                // The right-view cell (x, d) takes source pixel x + d at the same d. Past the
                // edge, it repeats the cell before it in the same output pixel.
                if (x + d < cols)
                    ASSERT_EQ(r, src.at<float>(y, (x + d) * D + d));
                else
                    ASSERT_EQ(r, right.at<float>(y, x * D + d - 1)) << x << " " << d;
                const float l = left.at<float>(y, x * D + d);
                // The left-view cell (x, d) takes source pixel x - d, and stays zero where d > x.
                if (d > x)
                    ASSERT_EQ(l, 0.0f);
                else
                    ASSERT_EQ(l, src.at<float>(y, (x - d) * D + d));
            }
    cv::Mat bad(2, cols * D, CV_32SC1, cv::Scalar(3));
    cv::Mat untouched(1, 1, CV_8UC1, cv::Scalar(9));
    // A 32-bit signed source makes the conversion write nothing, so the 1x1 target keeps its 9.
    v.leftToRightVolume(untouched, bad, 2, cols, D);
    EXPECT_EQ(untouched.at<uint8_t>(0, 0), 9);
}

TEST(DisparityCostVolume, WarpsLetTheNearestSurfaceWinAndDropOutsideTargets)
{
    test::CapturingSink sink;
    PlainVolume v;
    cv::Mat src = (cv::Mat_<int16_t>(1, 8) << 16, 32, -16, 0, 48, 16, 96, 0);
    cv::Mat toRight;
    // Targets that no source reaches hold -16, and negative sources are skipped.
    v.warpDisparityToRight(toRight, src);
    // x - v/16: 0->-1 (dropped), 1->-1 (dropped), 3->3, 4->1, 5->4, 6->0, 7->7.
    const cv::Mat expectRight = (cv::Mat_<int16_t>(1, 8) << 96, 48, -16, 0, 16, -16, -16, 0);
    EXPECT_EQ(cv::countNonZero(toRight != expectRight), 0) << toRight;
    cv::Mat toLeft;
    v.warpDisparityToLeft(toLeft, src);
    // x + v/16: 0->1, 1->3, 3->3, 4->7, 5->6, 6->12 (dropped), 7->7: 7 takes 48 over 0.
    const cv::Mat expectLeft = (cv::Mat_<int16_t>(1, 8) << -16, 16, -16, 32, -16, -16, 16, 48);
    EXPECT_EQ(cv::countNonZero(toLeft != expectLeft), 0) << toLeft;
}

} // namespace
} // namespace halvern_sdk::zarun
