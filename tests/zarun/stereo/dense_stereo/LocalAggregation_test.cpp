// Box sums against OpenCV's box filter, the multi-scale pass against a direct
// gather, and the neighbour aggregation and upsampling with weightless guides.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "zarun/stereo/dense_stereo/DisparityCostVolumeSSE.h"

namespace halvern_sdk::zarun {
namespace {

// Empty derived types give each test a fresh instance of the base form and the SSE form. The
// upsampling test casts both to DisparityCostVolume*, which needs the SSE form to derive from it.
struct PlainVolume : DisparityCostVolume {};
struct VectorVolume : DisparityCostVolumeSSE {};

// Layout used throughout: row y holds cols pixels of D costs each, so the cost of pixel x at
// disparity d sits in column x * D + d. Values are uniform in [0, high), and a CV_16UC1 volume
// gets whole numbers.
cv::Mat randomVolume(int rows, int cols, int D, int type, uint64_t seed, double high = 50.0)
{
    cv::Mat v(rows, cols * D, type);
    cv::RNG rng(seed);
    rng.fill(v, cv::RNG::UNIFORM, 0, high);
    return v;
}

// Pulls one disparity slice out as a rows x cols float image. For example, with D 16 and d 5 it
// reads columns 5, 21, 37 and so on. Only float volumes can be read this way.
cv::Mat plane(const cv::Mat& cost, int cols, int D, int d)
{
    cv::Mat p(cost.rows, cols, CV_32FC1);
    for (int y = 0; y < cost.rows; ++y)
        for (int x = 0; x < cols; ++x)
            p.at<float>(y, x) = cost.at<float>(y, x * D + d);
    return p;
}

// Neighbouring pixels (horizontal and vertical) differ by 40 or more.
cv::Mat farApartGuide(int rows, int cols)
{
    cv::Mat g(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // The value is ((x + 2y) mod 5) * 40. A step right moves the residue by 1, a step down
            // by 2, and a diagonal step by 1 or 3, so each of the eight neighbours differs by at
            // least 40. For example, x 0 y 0 gives 0, x 1 gives 40 and y 1 gives 80.
            const uint8_t v = static_cast<uint8_t>(((x + 2 * y) % 5) * 40);
            g.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
        }
    return g;
}

TEST(LocalAggregation, BoxSumsEqualTheBoxFilterOnTheirCentres)
{
    test::CapturingSink sink;
    PlainVolume v;
    const int rows = 12, cols = 15, D = 16;
    const cv::Mat original = randomVolume(rows, cols, D, CV_32FC1, 1);
    cv::Mat cost = original.clone();
    // Window size 5 on a 12 x 15 volume; full 5 x 5 sums are checked on rows 2 to 8 and columns 2
    // to 11 of every fifth slice (d = 0, 5, 10, 15).
    ASSERT_EQ(v.aggregateBox(cost, 5, cols, rows, D), 0);
    for (int d = 0; d < D; d += 5) {
        cv::Mat box;
        // These are unnormalised 5 x 5 sums. Every checked centre's window lies inside the image,
        // so boxFilter's border mode does not affect the compared values.
        cv::boxFilter(plane(original, cols, D, d), box, CV_32F, cv::Size(5, 5), cv::Point(-1, -1), false);
        const cv::Mat got = plane(cost, cols, D, d);
        for (int y = 2; y < 2 + rows - 5; ++y)
            for (int x = 2; x < 2 + cols - 5; ++x)
                ASSERT_NEAR(got.at<float>(y, x), box.at<float>(y, x), 1e-3) << y << "," << x;
    }
    // The centres stop one short of the last full window: column cols - 3
    // keeps its vertical sum only.
    cv::Mat vertical;
    cv::boxFilter(plane(original, cols, D, 0), vertical, CV_32F, cv::Size(1, 5), cv::Point(-1, -1), false);
    EXPECT_NEAR(plane(cost, cols, D, 0).at<float>(5, cols - 3), vertical.at<float>(5, cols - 3), 1e-3);
    cost = original.clone();
    // A window of 1 adds nothing to each cost, so the volume must come back bit-identical. This
    // also leaves cost equal to original for the refusal checks that follow.
    ASSERT_EQ(v.aggregateBox(cost, 1, cols, rows, D), 0);
    EXPECT_EQ(cv::norm(cost, original, cv::NORM_INF), 0.0);
    // Size 0, and a volume whose shape disagrees with cols * D or rows, are refused with -1. The
    // final norm check shows the refusals write nothing.
    EXPECT_EQ(v.aggregateBox(cost, 0, cols, rows, D), -1);
    EXPECT_EQ(v.aggregateBox(cost, 5, cols + 1, rows, D), -1);
    EXPECT_EQ(v.aggregateBox(cost, 5, cols, rows + 1, D), -1);
    EXPECT_EQ(cv::norm(cost, original, cv::NORM_INF), 0.0);
}

// Reference weight: a guide difference t up to limit weighs exp(-(t - 1) / (255 sigma)), so 0 and
// 1 both weigh 1; above limit the weight is 0. With sigma 0.1, a difference of 2 weighs exp(-1 /
// 25.5), about 0.962.
float w5(int t, int limit, float sigma)
{
    return t <= limit ? static_cast<float>(std::exp(-std::max(t - 1, 0) / (255.0 * sigma))) : 0.0f;
}

// The difference is the largest of the three channel differences; for example, (0,0,1) against
// (4,4,1) gives 4.
int dist(const cv::Mat& g, int y0, int x0, int y1, int x1)
{
    const cv::Vec3b a = g.at<cv::Vec3b>(y0, x0), b = g.at<cv::Vec3b>(y1, x1);
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// One pass at spacing s: every centre gathers its forward neighbours and
// receives from those backward neighbours that are centres themselves; other
// pixels keep their costs.
cv::Mat multiScaleModel(const cv::Mat& cost, const cv::Mat& g, int cols, int rows, int D, int s,
                        int limit, float sigma, bool fullSumOnly)
{
    cv::Mat out = cost.clone();
    // Centres are x in [s, cols - s) and y in [0, rows - s), so the four forward neighbours
    // (right, down-left, down, down-right) always lie inside the image.
    auto centre = [&](int y, int x) { return x >= s && x < cols - s && y >= 0 && y < rows - s; };
    const int offsets[8][2] = {{0, 1}, {1, -1}, {1, 0}, {1, 1}, {0, -1}, {-1, 0}, {-1, 1}, {-1, -1}};
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            if (!centre(y, x))
                continue;
            // With fullSumOnly, only centres at least 2s from the side edges and s from the top
            // are kept. There every backward neighbour is itself a centre, so all eight terms are
            // gathered without the centre test.
            if (fullSumOnly && !(x >= 2 * s && x < cols - 2 * s && y >= s))
                continue;
            for (int d = 0; d < D; ++d) {
                // The sum starts from the pixel's own cost with weight 1 and reads only the input
                // volume. Each neighbour therefore contributes its pre-pass cost, whatever order
                // the pixels are visited in.
                double sum = cost.at<float>(y, x * D + d);
                for (int i = 0; i < 8; ++i) {
                    const int qy = y + offsets[i][0] * s, qx = x + offsets[i][1] * s;
                    if (i >= 4 && !fullSumOnly && !centre(qy, qx))
                        continue;
                    // Each weight is divided by the spacing, so at spacing 3 an equal-coloured
                    // neighbour adds a third of its cost.
                    const float w = w5(dist(g, y, x, qy, qx), limit, sigma) / s;
                    sum += w * cost.at<float>(qy, qx * D + d);
                }
                out.at<float>(y, x * D + d) = static_cast<float>(sum);
            }
        }
    return out;
}

TEST(LocalAggregation, MultiScalePassesEqualTheDirectGather)
{
    test::CapturingSink sink;
    VectorVolume v;
    PlainVolume plain;
    const int rows = 20, cols = 18, D = 16;
    cv::Mat g(rows, cols, CV_8UC3);
    cv::RNG rng(7);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            // Channels (c, c, 1) with c in {0, 2, 4} give guide differences of only 0, 2 or 4.
            // Limits 0, 2 and 255 therefore admit equal colours, differences up to 2, and every
            // neighbour.
            const uint8_t c = static_cast<uint8_t>(rng.uniform(0, 3) * 2);  // 0, 2 or 4
            g.at<cv::Vec3b>(y, x) = cv::Vec3b(c, c, 1);
        }
    for (int limit : {0, 2, 255}) {
        const cv::Mat original = randomVolume(rows, cols, D, CV_32FC1, 2);
        cv::Mat cost = original.clone();
        // One pass at spacing 1 is checked twice: on the interior against the model that sums all
        // eight terms, then over the whole volume against the model that skips backward neighbours
        // that are not centres.
        ASSERT_EQ(v.aggregateMultiScale(cost, 1, g, cols, rows, D, static_cast<uint8_t>(limit), 0.1f), 0);
        const cv::Mat full = multiScaleModel(original, g, cols, rows, D, 1, limit, 0.1f, true);
        const cv::Mat all = multiScaleModel(original, g, cols, rows, D, 1, limit, 0.1f, false);
        // The interior for spacing 1 covers pixel columns 2 to cols - 3 and rows 1 to rows - 2.
        // This matches x in [2s, cols - 2s) and y from s up to the last centre row, rows - s - 1.
        const cv::Rect fullSum(2 * D, 1, (cols - 4) * D, rows - 2);
        EXPECT_LT(cv::norm(cost(fullSum), full(fullSum), cv::NORM_INF), 1e-3) << "limit " << limit;
        EXPECT_LT(cv::norm(cost, all, cv::NORM_INF), 1e-3) << "limit " << limit;
        // Two passes (spacing 1, then 3): ring rows are reused and must start empty.
        cost = original.clone();
        ASSERT_EQ(v.aggregateMultiScale(cost, 2, g, cols, rows, D, static_cast<uint8_t>(limit), 0.1f), 0);
        // The spacing-3 model is applied to the spacing-1 model's output, so the second pass must
        // read the first pass's results, not the original costs.
        const cv::Mat twice = multiScaleModel(all, g, cols, rows, D, 3, limit, 0.1f, false);
        EXPECT_LT(cv::norm(cost, twice, cv::NORM_INF), 1e-2) << "limit " << limit;
    }
    // Limit 0 on a guide without equal neighbours changes nothing.
    const cv::Mat original = randomVolume(rows, cols, D, CV_32FC1, 3);
    cv::Mat cost = original.clone();
    cv::Mat distinct(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            distinct.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uint8_t>(x * 13), static_cast<uint8_t>(y * 11), 0);
    ASSERT_EQ(v.aggregateMultiScale(cost, 3, distinct, cols, rows, D, 0, 0.1f), 0);
    EXPECT_EQ(cv::norm(cost, original, cv::NORM_INF), 0.0);
    // The plain form has none; a 16-bit volume is refused.
    EXPECT_EQ(plain.aggregateMultiScale(cost, 1, g, cols, rows, D, 2, 0.1f), -1);
    cv::Mat words = randomVolume(rows, cols, D, CV_16UC1, 4);
    EXPECT_EQ(v.aggregateMultiScale(words, 1, g, cols, rows, D, 2, 0.1f), -1);
}

TEST(LocalAggregation, NeighbourAggregationWithoutWeightsSelectsFromRawCosts)
{
    test::CapturingSink sink;
    PlainVolume v;
    // Here the guide's neighbour differences of 40 or more are expected to carry no weight. The
    // volume stays bit-identical, and the disparities equal a plain selection on the raw costs
    // with the same 0.2.
    v.initWeightTable(0.1, 3, 0.0);
    for (int type : {CV_32FC1, CV_16UC1})
        for (int rows : {8, 9}) {
            const int cols = 11, D = 16;
            const cv::Mat original = randomVolume(rows, cols, D, type, 5);
            cv::Mat cost = original.clone();
            // The value 999 marks pixels the aggregation does not write.
            cv::Mat disp(rows, cols, CV_16SC1, cv::Scalar(999));
            ASSERT_EQ(v.aggregateNeighbours(disp, cost, farApartGuide(rows, cols), cols, rows, D, 0.2f), 0);
            EXPECT_EQ(cv::norm(cost, original, cv::NORM_INF), 0.0);
            cv::Mat expected(rows, cols, CV_16SC1);
            ASSERT_EQ(v.selectDisparities(expected, original, rows, cols, D, 0.2f), 0);
            // With 8 rows, rows 0 to 5 get disparities and the last two keep 999. With 9 rows,
            // rows 0 to 7 get disparities and only row 8 keeps 999.
            const int withDisparities = rows % 2 == 0 ? rows - 2 : rows - 1;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x)
                    ASSERT_EQ(disp.at<int16_t>(y, x), y < withDisparities ? expected.at<int16_t>(y, x) : 999)
                        << "type " << type << " at " << y << "," << x;
        }
}

TEST(LocalAggregation, NeighbourAggregationReadsNothingPastAnEvenRow)
{
    test::CapturingSink sink;
    PlainVolume v;
    v.initWeightTable(0.1, 3, 0.0);
    const int rows = 4, cols = 6, D = 16;
    cv::Mat cost = randomVolume(rows, cols, D, CV_32FC1, 6, 10.0);
    // Columns 0 to D - 1 of row 1 hold pixel (1, 0), which follows row 0's last pixel. Setting
    // them to 1e6 makes any read past row 0 stand out against costs below 10.
    cost(cv::Rect(0, 1, D, 1)).setTo(1e6);  // the pixel right after row 0
    const cv::Mat original = cost.clone();
    cv::Mat disp(rows, cols, CV_16SC1, cv::Scalar(0));
    const cv::Mat uniform(rows, cols, CV_8UC3, cv::Scalar(5, 5, 5));
    ASSERT_EQ(v.aggregateNeighbours(disp, cost, uniform, cols, rows, D, 0.0f), 0);
    // A uniform guide gives every neighbour a zero difference. The last pixel of row 0 must end as
    // its own cost plus its left neighbour's, each with weight 1, with nothing from pixel (1, 0).
    for (int d = 0; d < D; ++d)
        ASSERT_FLOAT_EQ(cost.at<float>(0, (cols - 1) * D + d),
                        original.at<float>(0, (cols - 1) * D + d) + original.at<float>(0, (cols - 2) * D + d));
}

TEST(LocalAggregation, UpsamplingWithoutWeightsSelectsFromHalfAndFreshLines)
{
    test::CapturingSink sink;
    PlainVolume plain;
    VectorVolume vector;
    // The output is cols = imageCols - D = 13 pixels wide. The half-size volume has 5 rows of 6
    // pixels, each with D costs.
    const int D = 16, imageRows = 10, imageCols = D + 13, cols = 13;
    cv::Mat left(imageRows, imageCols, CV_8UC3), right(imageRows, imageCols, CV_8UC3);
    cv::randu(left, 0, 256);
    cv::randu(right, 0, 256);
    for (DisparityCostVolume* v : {static_cast<DisparityCostVolume*>(&plain),
                                   static_cast<DisparityCostVolume*>(&vector)})
        for (bool rightView : {false, true}) {
            v->initWeightTable(0.1, 3, 0.0);
            cv::Mat half(imageRows / 2, (cols / 2) * D, CV_32FC1);
            // The same cost call fills the half-size volume with 2 and the full-size one with 1 in
            // that argument. Both are then reduced by selectDisparities with 0.1 to give the
            // expected picks.
            ASSERT_EQ(v->computeCostVolume(half, left, right, nullptr, nullptr, imageCols, imageRows, D, 40, D, 2, rightView), 0);
            cv::Mat fullCost(imageRows, cols * D, CV_32FC1);
            ASSERT_EQ(v->computeCostVolume(fullCost, left, right, nullptr, nullptr, imageCols, imageRows, D, 40, D, 1, rightView), 0);
            cv::Mat fresh(imageRows, cols, CV_16SC1), fromHalf(imageRows / 2, cols / 2, CV_16SC1);
            ASSERT_EQ(v->selectDisparities(fresh, fullCost, imageRows, cols, D, 0.1f), 0);
            ASSERT_EQ(v->selectDisparities(fromHalf, half, imageRows / 2, cols / 2, D, 0.1f), 0);
            cv::Mat disp(imageRows, cols, CV_16SC1, cv::Scalar(999));
            ASSERT_EQ(v->aggregateUpsampled(disp, half, left, right, farApartGuide(imageRows, cols), cols,
                                            imageRows, D, 0.1f, 40, rightView), 0);
            for (int y = 0; y < imageRows; ++y)
                for (int x = 0; x < cols; ++x) {
                    int16_t expected = fresh.at<int16_t>(y, x);
                    // Traced for 10 rows and 13 columns: pixel (4, 6) takes the half pick at (2,
                    // 3); pixels (3, 6) and (4, 5) take the fresh full-size pick; row 9 and column
                    // 12 keep 999.
                    if (y == imageRows - 1 || x == cols - 1)
                        expected = 999;  // no half-size pixel to the right or row below
                    else if (y % 2 == 0 && x % 2 == 0)
                        expected = fromHalf.at<int16_t>(y / 2, x / 2);
                    ASSERT_EQ(disp.at<int16_t>(y, x), expected) << y << "," << x << " right " << rightView;
                }
        }
    // The vector form takes float volumes only.
    cv::Mat words(imageRows / 2, (cols / 2) * D, CV_16UC1, cv::Scalar(1));
    cv::Mat disp(imageRows, cols, CV_16SC1);
    EXPECT_EQ(vector.aggregateUpsampled(disp, words, left, right, farApartGuide(imageRows, cols), cols,
                                        imageRows, D, 0.1f, 40, false), -1);
    EXPECT_EQ(plain.aggregateUpsampled(disp, words, left, right, farApartGuide(imageRows, cols), cols,
                                       imageRows, D, 0.1f, 40, false), 0);
}

TEST(LocalAggregation, UpsamplingReadsNothingPastAnEvenRow)
{
    test::CapturingSink sink;
    PlainVolume v;
    v.initWeightTable(0.1, 3, 0.0);
    const int D = 16, rows = 4, cols = 6;
    const cv::Mat image(rows, D + cols, CV_8UC3, cv::Scalar(50, 60, 70));  // fresh lines all 0
    cv::Mat half(rows / 2, (cols / 2) * D, CV_32FC1, cv::Scalar(100));
    for (int p = 0; p < cols / 2; ++p)
        half.at<float>(0, p * D + 3) = 0.0f;  // every half line prefers 3
    half(cv::Rect(0, 1, D, 1)).setTo(1000);   // the pixel right after half row 0 ...
    half.at<float>(1, D - 5) = 0.0f;          // ... would pull towards D - 5
    cv::Mat disp(rows, cols, CV_16SC1, cv::Scalar(0));
    const cv::Mat uniform(rows, cols, CV_8UC3, cv::Scalar(5, 5, 5));
    ASSERT_EQ(v.aggregateUpsampled(disp, half, image, image, uniform, cols, rows, D, 0.0f, 40, false), 0);
    // The expected value is disparity 3 scaled by 16. Any read of half row 1's first pixel, which
    // follows half row 0 in memory, would bring its zero cost at D - 5 into the pick.
    EXPECT_EQ(disp.at<int16_t>(0, cols - 1), 3 * 16);
}

} // namespace
} // namespace halvern_sdk::zarun
