// Superpixel seeds, clustering on a block checkerboard, seeds that win
// nothing, and the averaging of cost lines over superpixels.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "zarun/stereo/dense_stereo/SuperpixelSegmentor.h"

namespace halvern_sdk::zarun {
namespace {

// The image has 4 x 5 = 20 pixels, so 21 seeds is one too many, and 0 seeds is also refused. Both
// calls return -1 and leave labels, seeds and count as they were.
TEST(SuperpixelSegmentor, MoreSeedsThanPixelsIsRefusedUntouched)
{
    test::CapturingSink sink;
    SuperpixelSegmentor s;
    const cv::Mat image(4, 5, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat labels(2, 2, CV_32SC1, cv::Scalar(7));
    std::vector<SuperpixelSeed> seeds(3);
    int count = 42;
    EXPECT_EQ(s.segment(labels, seeds, count, image, 21), -1);
    EXPECT_EQ(s.segment(labels, seeds, count, image, 0), -1);
    EXPECT_EQ(labels.size(), cv::Size(2, 2));
    EXPECT_EQ(seeds.size(), 3u);
    EXPECT_EQ(count, 42);
}

TEST(SuperpixelSegmentor, OneSeedPerPixelWhenAsManyAsPixelsAreWanted)
{
    test::CapturingSink sink;
    SuperpixelSegmentor s;
    // With no iterations and no perturbation, the seeds stay on the grid they start from.
    s.iterations = 0;
    s.perturbSeeds = false;
    cv::Mat image(5, 6, CV_8UC3);
    cv::randu(image, 0, 256);
    cv::Mat labels;
    std::vector<SuperpixelSeed> seeds;
    int count = 0;
    // Asking for 30 seeds on a 5 x 6 image leaves one grid step per pixel.
    ASSERT_EQ(s.segment(labels, seeds, count, image, 30), 0);
    ASSERT_EQ(count, 30);
    std::set<std::pair<int, int>> at;
    for (const SuperpixelSeed& seed : seeds) {
        at.insert({static_cast<int>(seed.x), static_cast<int>(seed.y)});
        const cv::Vec3b c = image.at<cv::Vec3b>(static_cast<int>(seed.y), static_cast<int>(seed.x));
        // A seed's first colour channel is taken straight from the pixel it sits on.
        EXPECT_EQ(seed.c0, c[0]);
    }
    // Thirty distinct positions for 30 seeds means that no two seeds share a pixel.
    EXPECT_EQ(at.size(), 30u);

    // With clustering, every pixel keeps the seed that sits on it.
    SuperpixelSegmentor clustering;
    clustering.perturbSeeds = false;
    ASSERT_EQ(clustering.segment(labels, seeds, count, image, 30), 0);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            // A pixel's label is an index into seeds, and the seed it names must have that pixel's
            // own coordinates.
            const SuperpixelSeed& seed = seeds[labels.at<int>(y, x)];
            EXPECT_EQ(static_cast<int>(seed.x), x);
            EXPECT_EQ(static_cast<int>(seed.y), y);
        }
}

TEST(SuperpixelSegmentor, NoSuperpixelCrossesACheckerboardBlockEdge)
{
    test::CapturingSink sink;
    // Seed step 4 (64 x 64 pixels, 256 seeds); blocks of 4 steps.
    cv::Mat image(64, 64, CV_8UC3);
    // The blocks are 16 pixels wide and alternate between two colours that are far apart.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            image.at<cv::Vec3b>(y, x) = ((x / 16 + y / 16) % 2) ? cv::Vec3b(200, 180, 160)
                                                              : cv::Vec3b(20, 40, 60);
    SuperpixelSegmentor s;
    cv::Mat labels;
    std::vector<SuperpixelSeed> seeds;
    int count = 0;
    ASSERT_EQ(s.segment(labels, seeds, count, image, 256), 0);
    // Each entry holds -1 until its label is first seen; after that it holds the block parity of
    // that label's first pixel.
    std::vector<int> colourOf(count, -1);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const int k = labels.at<int>(y, x);
            ASSERT_GE(k, 0);
            const int block = (x / 16 + y / 16) % 2;
            if (colourOf[k] < 0)
                colourOf[k] = block;
            // Any later pixel with a different parity means one superpixel spans both colours.
            ASSERT_EQ(colourOf[k], block) << "label " << k << " at " << x << "," << y;
        }
    cv::Mat painted;
    s.paintMeans(painted, seeds, labels);
    // A zero difference after painting means every superpixel's mean equals the colour of its
    // block. This only holds because no superpixel mixes the two blocks.
    EXPECT_EQ(cv::norm(painted, image, cv::NORM_INF), 0.0);
}

TEST(SuperpixelSegmentor, SeedThatWinsNoPixelEndsAtZero)
{
    test::CapturingSink sink;
    // Seed step 2: seeds (5, 5) and (7, 5) both move to (6, 5), the only
    // pixel of zero edge strength nearby; the later one then wins nothing.
    cv::Mat image(12, 12, CV_8UC3);
    cv::RNG rng(4);
    rng.fill(image, cv::RNG::UNIFORM, 100, 256);
    // The four 4-neighbours of (6, 5) are set to one grey, which gives (6, 5) the zero edge
    // strength the comment above relies on.
    for (auto [x, y] : {std::pair{5, 5}, std::pair{7, 5}, std::pair{6, 4}, std::pair{6, 6}})
        image.at<cv::Vec3b>(y, x) = cv::Vec3b(150, 150, 150);
    SuperpixelSegmentor s;
    s.iterations = 3;
    cv::Mat labels;
    std::vector<SuperpixelSeed> seeds;
    int count = 0;
    ASSERT_EQ(s.segment(labels, seeds, count, image, 36), 0);
    // The segmentor reports 33 seeds for this request of 36.
    ASSERT_EQ(count, 33);
    const SuperpixelSeed& lost = seeds[14];
    // The seed that lost its pixels has colour and position all at zero, and no pixel carries its
    // label.
    EXPECT_EQ(lost.c0, 0.0f);
    EXPECT_EQ(lost.c1, 0.0f);
    EXPECT_EQ(lost.c2, 0.0f);
    EXPECT_EQ(lost.x, 0.0f);
    EXPECT_EQ(lost.y, 0.0f);
    EXPECT_EQ(cv::countNonZero(labels == 14), 0);
    // Seed 13, the other seed that moved to (6, 5), still has a positive colour.
    EXPECT_GT(seeds[13].c0, 0.0f);
}

TEST(SuperpixelSegmentor, AveragingOverSuperpixelsSkipsUnlabelledPixels)
{
    test::CapturingSink sink;
    const int D = 16;
    for (int type : {CV_32FC1, CV_16UC1}) {
        // Three rows of four pixels, where each pixel holds D costs side by side in its row.
        cv::Mat cost(3, 4 * D, type);
        cv::randu(cost, 0, 100);
        const cv::Mat before = cost.clone();
        cv::Mat labels(3, 4, CV_32SC1, cv::Scalar(0));
        // Every pixel has label 0 and the count is 1, so every cost line should become the mean of
        // all 12 lines.
        ASSERT_EQ(aggregateCostOverSuperpixels(cost, D, 1, labels), 0);
        cv::Mat lines;
        // reshape turns the 3 x 4D matrix into 12 rows of D, one row per pixel, so averaging the
        // columns gives the expected mean for each disparity.
        before.reshape(1, 12).convertTo(lines, CV_64F);
        cv::Mat mean;
        cv::reduce(lines, mean, 0, cv::REDUCE_AVG);
        for (int p = 0; p < 12; ++p)
            for (int d = 0; d < D; ++d) {
                const double v = type == CV_32FC1 ? cost.at<float>(p / 4, (p % 4) * D + d)
                                                  : cost.at<uint16_t>(p / 4, (p % 4) * D + d);
                // The 16-bit means are stored as integers, so a difference of up to half a unit is
                // allowed for rounding.
                ASSERT_NEAR(v, mean.at<double>(0, d), type == CV_32FC1 ? 1e-3 : 0.5);
            }

        // Unlabelled pixels keep their lines and take no part in the means.
        cost = before.clone();
        labels.setTo(0);
        // Pixel x = 2, y = 1 is left out of the superpixel; its costs are columns 2D to 3D - 1 of
        // row 1.
        labels.at<int>(1, 2) = -1;
        ASSERT_EQ(aggregateCostOverSuperpixels(cost, D, 1, labels), 0);
        EXPECT_EQ(cv::norm(cost(cv::Rect(2 * D, 1, D, 1)), before(cv::Rect(2 * D, 1, D, 1)),
                           cv::NORM_INF), 0.0);
        // A label beyond the count is refused untouched.
        cost = before.clone();
        // With a count of 1, label 3 is out of range. The whole volume, including the lines that
        // would be valid, must be left unchanged.
        labels.at<int>(0, 0) = 3;
        EXPECT_EQ(aggregateCostOverSuperpixels(cost, D, 1, labels), -1);
        EXPECT_EQ(cv::norm(cost, before, cv::NORM_INF), 0.0);
    }
}

TEST(SuperpixelSegmentor, PaintingLeavesUnlabelledPixelsBlack)
{
    test::CapturingSink sink;
    SuperpixelSegmentor s;
    cv::Mat image(4, 4, CV_8UC3, cv::Scalar(9, 9, 9));
    cv::Mat labels;
    std::vector<SuperpixelSeed> seeds;
    int count = 0;
    // A single seed on a uniform image gives one superpixel whose mean is 9 in every channel.
    ASSERT_EQ(s.segment(labels, seeds, count, image, 1), 0);
    labels.at<int>(2, 2) = -1;
    cv::Mat painted;
    s.paintMeans(painted, seeds, labels);
    EXPECT_EQ(painted.at<cv::Vec3b>(2, 2), cv::Vec3b(0, 0, 0));
    EXPECT_EQ(painted.at<cv::Vec3b>(1, 1), cv::Vec3b(9, 9, 9));
}

} // namespace
} // namespace halvern_sdk::zarun
