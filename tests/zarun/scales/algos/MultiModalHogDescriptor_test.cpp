// The multi-image HOG detection against OpenCV's own single-image detection
// and descriptor: the same hits and scores for one image, each image's slice
// of the weights for several, and the detector-length, size and stride rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "zarun/scales/algos/MultiModalHogDescriptor.h"

namespace halvern_sdk::test {
namespace {

using zarun::MultiModalHogDescriptor;

// Smooth blobs plus noise: gradients of every orientation and strength.
cv::Mat randomImage(cv::Size size, uint32_t seed, int type = CV_8UC1)
{
    // Uniform noise blurred with sigma 2.5 gives smooth blobs, and saturating Gaussian noise and
    // six filled circles add fine and sharp edges. The same seed and type always give the same
    // image.
    cv::RNG rng(seed);
    cv::Mat image(size, type);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.5);
    cv::Mat noise(size, type);
    rng.fill(noise, cv::RNG::NORMAL, 0, 12);
    cv::add(image, noise, image);
    for (int k = 0; k < 6; ++k) {
        cv::circle(image, cv::Point(rng.uniform(0, size.width), rng.uniform(0, size.height)), rng.uniform(4, 20),
                   cv::Scalar::all(rng.uniform(0, 256)), cv::FILLED);
    }
    return image;
}

std::vector<float> randomDetector(size_t length, uint32_t seed)
{
    // Weights are drawn from N(0, 0.2) with a seeded Mersenne Twister, so a detector is
    // reproducible from its length and seed.
    std::mt19937 rng(seed);
    std::normal_distribution<float> w(0.0f, 0.2f);
    std::vector<float> d(length);
    for (float& v : d) v = w(rng);
    return d;
}

MultiModalHogDescriptor descriptorFor(cv::Size window)
{
    // Only the window size is set, and every other parameter keeps its default. The tests rely on
    // those defaults, for instance on the 8 x 8 cell that a zero stride steps by.
    MultiModalHogDescriptor hog;
    hog.winSize = window;
    return hog;
}

cv::HOGDescriptor opencvTwin(const MultiModalHogDescriptor& hog, const std::vector<float>& detector)
{
    // Every parameter is copied so that OpenCV computes the same descriptor. setSVMDetector
    // accepts only an empty detector, or one of descriptor size with or without one bias weight.
    cv::HOGDescriptor twin(hog.winSize, hog.blockSize, hog.blockStride, hog.cellSize, hog.nbins, hog.derivAperture,
                           hog.winSigma, hog.histogramNormType, hog.L2HysThreshold, hog.gammaCorrection, hog.nlevels,
                           hog.signedGradient);
    twin.setSVMDetector(detector);
    return twin;
}

// Relative 1e-4 for scores above 1 in magnitude, absolute 1e-4 below that.
double tolerance(double reference) { return 1e-4 * std::max(1.0, std::fabs(reference)); }

// A zero stride or padding is passed as is to both detectors. bias adds a last weight, channels
// picks CV_8UC1 or CV_8UC3, and locations switches to an explicit list of windows.
struct SingleImageCase {
    const char* name;
    cv::Size image;
    cv::Size window;
    cv::Size stride;
    cv::Size padding;
    bool bias;
    int channels;
    bool locations;
};

TEST(MultiModalHogDescriptor, OneImageGivesOpenCVsHitsAndScores)
{
    CapturingSink sink;
    const SingleImageCase cases[] = {
        {"48x64 window, cell stride", {160, 120}, {48, 64}, {0, 0}, {0, 0}, true, 1, false},
        {"64x128 window, padded", {200, 180}, {64, 128}, {8, 8}, {16, 16}, true, 1, false},
        {"no bias", {120, 100}, {48, 64}, {8, 8}, {0, 0}, false, 1, false},
        {"stride 16 x 8", {176, 96}, {48, 64}, {16, 8}, {0, 0}, true, 1, false},
        {"colour image, odd padding", {130, 90}, {48, 64}, {8, 8}, {5, 3}, true, 3, false},
        {"given locations", {160, 120}, {48, 64}, {8, 8}, {8, 8}, true, 1, true},
        {"stripe", {640, 168}, {48, 64}, {0, 0}, {0, 0}, true, 1, false},
    };
    // Advanced across repeats and cases alike, so each of the 21 runs gets its own image and
    // detector.
    uint32_t seed = 1;
    for (const SingleImageCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (int repeat = 0; repeat < 3; ++repeat, ++seed) {
            const MultiModalHogDescriptor hog = descriptorFor(c.window);
            const cv::Mat image = randomImage(c.image, seed, c.channels == 1 ? CV_8UC1 : CV_8UC3);
            const std::vector<float> detector =
                randomDetector(hog.getDescriptorSize() + (c.bias ? 1u : 0u), seed * 7u);
            MultiModalHogDescriptor ours = hog;
            ours.setMultiModalSVMDetector(detector);
            const cv::HOGDescriptor theirs = opencvTwin(hog, detector);
            std::vector<cv::Point> locations;
            if (c.locations) {
                // Inside, on the border, and beyond the padded image (skipped).
                locations = {{0, 0}, {8, 16}, {-8, -8}, {c.image.width - c.window.width, 0}, {-40, 0}, {500, 500}};
            }
            // A threshold near the median score, so that both sides occur.
            std::vector<cv::Point> all, hitsA, hitsB;
            std::vector<double> scores, weightsA, weightsB;
            // A first pass with threshold -1e9 collects every window's score, used only to choose
            // the threshold.
            theirs.detect(image, all, scores, -1e9, c.stride, c.padding, locations);
            ASSERT_FALSE(scores.empty());
            std::vector<double> sorted = scores;
            // nth_element places the median at size / 2, and adding 1e-3 puts the threshold just
            // above it. Some windows then pass and some fail, which the checks at the end of the
            // loop confirm.
            std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
            const double threshold = sorted[sorted.size() / 2] + 1e-3;

            // Our side takes a list of images, here just one, with the same stride, padding and
            // locations as OpenCV's call.
            ours.detect(std::vector<cv::Mat>{image}, hitsA, weightsA, threshold, c.stride, c.padding, locations);
            theirs.detect(image, hitsB, weightsB, threshold, c.stride, c.padding, locations);
            // Hits must match exactly and in the same order; scores need only agree within
            // tolerance.
            ASSERT_EQ(hitsA, hitsB);
            ASSERT_EQ(weightsA.size(), weightsB.size());
            for (size_t k = 0; k < weightsA.size(); ++k) {
                EXPECT_NEAR(weightsA[k], weightsB[k], tolerance(weightsB[k])) << "hit " << hitsA[k];
            }
            EXPECT_GT(hitsA.size(), 0u);
            EXPECT_LT(hitsA.size(), all.size());
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

// The descriptor of every window of an image, in detection order.
std::vector<std::vector<float>> windowDescriptors(const cv::HOGDescriptor& hog, const cv::Mat& image,
                                                  cv::Size stride)
{
    // With no padding, compute concatenates one descriptor per window. The result is cut into
    // slices of d, and the k + d bound would drop a trailing partial slice.
    std::vector<float> all;
    hog.compute(image, all, stride, cv::Size());
    const size_t d = hog.getDescriptorSize();
    std::vector<std::vector<float>> out;
    for (size_t k = 0; k + d <= all.size(); k += d) out.emplace_back(all.begin() + static_cast<long>(k),
                                                                     all.begin() + static_cast<long>(k + d));
    return out;
}

double dot(const std::vector<float>& a, const float* w)
{
    // Summed in double; w must hold at least a.size() values.
    double s = 0.0;
    for (size_t k = 0; k < a.size(); ++k) s += static_cast<double>(a[k]) * w[k];
    return s;
}

TEST(MultiModalHogDescriptor, EachImageScoresWithItsOwnSliceOfTheWeights)
{
    CapturingSink sink;
    // Windows: (112 - 48) / 16 + 1 = 5 columns and (96 - 64) / 16 + 1 = 3 rows, 15 in all.
    const cv::Size window(48, 64), size(112, 96), stride(16, 16);
    MultiModalHogDescriptor hog = descriptorFor(window);
    const size_t d = hog.getDescriptorSize();
    const cv::Mat grey = randomImage(size, 11), depth = randomImage(size, 12);
    const cv::HOGDescriptor plain = opencvTwin(hog, {});
    const auto greyWindows = windowDescriptors(plain, grey, stride);
    const auto depthWindows = windowDescriptors(plain, depth, stride);
    ASSERT_EQ(greyWindows.size(), depthWindows.size());
    // Window k sits in column k % nx and row k / nx. With nx = 5, window 7 is at (32, 16).
    const int nx = (size.width - window.width) / stride.width + 1;

    struct Case {
        const char* name;
        size_t length;
        double bias;
    };
    for (const Case& c : {Case{"2D + 1: the last weight is the bias", 2 * d + 1, 0.75},
                          Case{"2D: no bias", 2 * d, 0.0}}) {
        SCOPED_TRACE(c.name);
        std::vector<float> detector = randomDetector(c.length, 5);
        // The bias is set to a known 0.75. The 2d case has no bias weight, so 0 is expected.
        if (c.length > 2 * d) detector.back() = static_cast<float>(c.bias);
        hog.setMultiModalSVMDetector(detector);
        std::vector<cv::Point> hits;
        std::vector<double> weights;
        // A threshold of -1e9 makes every window a hit, so the hits line up one to one with
        // OpenCV's window descriptors.
        hog.detect(std::vector<cv::Mat>{grey, depth}, hits, weights, -1e9, stride, cv::Size(), {});
        ASSERT_EQ(hits.size(), greyWindows.size());
        for (size_t k = 0; k < hits.size(); ++k) {
            EXPECT_EQ(hits[k], cv::Point(stride.width * static_cast<int>(k % nx), stride.height * static_cast<int>(k / nx)));
            // Grey's descriptor meets weights 0..d-1, depth's meets d..2d-1, and the bias is added
            // once.
            const double expected = c.bias + dot(greyWindows[k], detector.data()) + dot(depthWindows[k], detector.data() + d);
            EXPECT_NEAR(weights[k], expected, tolerance(expected)) << "window " << k;
        }
        // The grey image comes first: swapping the images changes the scores.
        std::vector<cv::Point> swappedHits;
        std::vector<double> swapped;
        hog.detect(std::vector<cv::Mat>{depth, grey}, swappedHits, swapped, -1e9, stride, cv::Size(), {});
        // Only the first window is compared. Its two slices hold different random weights, so the
        // score must move by more than 1e-3.
        EXPECT_GT(std::fabs(swapped[0] - weights[0]), 1e-3);
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultiModalHogDescriptor, AScoreEqualToTheThresholdIsAHit)
{
    MultiModalHogDescriptor hog = descriptorFor({48, 64});
    hog.setMultiModalSVMDetector(randomDetector(hog.getDescriptorSize() + 1, 3));
    const cv::Mat image = randomImage({96, 96}, 4);
    std::vector<cv::Point> hits;
    std::vector<double> weights;
    // All windows at stride 8 are taken first, to pick an exact score from among them.
    hog.detect(std::vector<cv::Mat>{image}, hits, weights, -1e9, {8, 8}, {}, {});
    ASSERT_GT(weights.size(), 3u);
    const size_t pick = weights.size() / 2;
    // The score comes from the same computation, so the middle window scores exactly this double
    // again, and only an inclusive comparison keeps it as a hit.
    const double threshold = weights[pick];
    std::vector<cv::Point> atThreshold;
    std::vector<double> scores;
    hog.detect(std::vector<cv::Mat>{image}, atThreshold, scores, threshold, {8, 8}, {}, {});
    EXPECT_NE(std::find(atThreshold.begin(), atThreshold.end(), hits[pick]), atThreshold.end());
    for (double s : scores) EXPECT_GE(s, threshold);
}

TEST(MultiModalHogDescriptor, AZeroStrideStepsByTheCellRowByRow)
{
    MultiModalHogDescriptor hog = descriptorFor({48, 64});
    // The zero stride below is expected to become this cell size.
    ASSERT_EQ(hog.cellSize, cv::Size(8, 8));
    hog.setMultiModalSVMDetector(randomDetector(hog.getDescriptorSize(), 9));
    std::vector<cv::Point> hits;
    // Preloaded with 42 to tell whether detect appends to the weights or overwrites them.
    std::vector<double> weights{42.0};
    // With a threshold of minus infinity, all 20 windows are hits, listed x first.
    hog.detect(std::vector<cv::Mat>{randomImage({80, 88}, 2)}, hits, weights, -std::numeric_limits<double>::infinity(), {0, 0}, {}, {});
    // (80 - 48) / 8 + 1 = 5 columns, (88 - 64) / 8 + 1 = 4 rows.
    std::vector<cv::Point> expected;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 5; ++x) expected.emplace_back(8 * x, 8 * y);
    }
    EXPECT_EQ(hits, expected);
    // The weights were appended to, not replaced.
    ASSERT_EQ(weights.size(), expected.size() + 1);
    EXPECT_EQ(weights[0], 42.0);
}

TEST(MultiModalHogDescriptor, RefusesWhatItCannotScore)
{
    MultiModalHogDescriptor hog = descriptorFor({48, 64});
    const size_t d = hog.getDescriptorSize();
    const cv::Mat a = randomImage({96, 96}, 1);
    // Preloaded so the cases below can tell cleared output from untouched output.
    std::vector<cv::Point> hits{{1, 1}};
    std::vector<double> weights{1.0};

    // Nothing to score: no hits, the weights untouched.
    hog.setMultiModalSVMDetector(randomDetector(2 * d + 1, 1));
    // No images: hits are cleared even though the detector is valid.
    hog.detect(std::vector<cv::Mat>{}, hits, weights, 0.0, {}, {}, {});
    EXPECT_TRUE(hits.empty());
    EXPECT_EQ(weights, std::vector<double>{1.0});
    // An empty detector with one image clears the hits too.
    hog.setMultiModalSVMDetector(std::vector<float>());
    hog.detect(std::vector<cv::Mat>{a}, hits, weights, 0.0, {}, {}, {});
    EXPECT_TRUE(hits.empty());

    // Images of different sizes or types.
    hog.setMultiModalSVMDetector(randomDetector(2 * d + 1, 1));
    // One image is 96 x 80 instead of 96 x 96, the other CV_8UC3 instead of CV_8UC1. Both must
    // fail the same assertion, matched on its text.
    for (const cv::Mat& other : {randomImage({96, 80}, 2), randomImage({96, 96}, 2, CV_8UC3)}) {
        try {
            hog.detect(std::vector<cv::Mat>{a, other}, hits, weights, 0.0, {}, {}, {});
            ADD_FAILURE() << "no exception";
        } catch (const cv::Exception& e) {
            EXPECT_NE(std::string(e.what()).find(
                          "imgs[i].size() == imgs[i - 1].size() && imgs[i].type() == imgs[i-1].type()"),
                      std::string::npos)
                << e.what();
        }
    }

    // A grey-only detector given two images would be read past its end.
    hog.setMultiModalSVMDetector(randomDetector(d + 1, 1));
    // Two images need 2d weights. d + 1 falls short, so detect must throw instead of reading on.
    EXPECT_THROW(hog.detect(std::vector<cv::Mat>{a, a}, hits, weights, 0.0, {}, {}, {}), cv::Exception);
}

} // namespace
} // namespace halvern_sdk::test
