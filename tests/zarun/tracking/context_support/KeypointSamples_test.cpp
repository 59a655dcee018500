// Our Star detector and FREAK descriptor held against OpenCV's own detectors
// and descriptors on OpenCV's sample images (Debian package opencv-doc) and on
// synthetic blobs. Skipped when the samples are not installed.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/Sanitizer.h"
#include "tests/support/TestSink.h"
#include "zarun/tracking/context_support/FREAK.h"
#include "zarun/tracking/context_support/StarDetector.h"

namespace halvern_sdk::test {
namespace {

using zarun::FREAK;
using zarun::StarDetector;

const std::filesystem::path kSamples = "/usr/share/doc/opencv-doc/examples/data";

// The context support's detector settings at a fixed threshold.
cv::Ptr<StarDetector> contextStar(int threshold) { return StarDetector::create(17, threshold, 12, 10, 2); }

// OpenCV's SIFT, the reference here, fills its pyramids and keypoint lists on
// oneTBB's workers, and oneTBB's hand-back is invisible to the thread
// sanitizer, which reports every such image or list the caller frees. Under
// the sanitizer the reference runs on the calling thread alone; our Star
// detector keeps OpenCV's threads, so a race of ours is still reported.
class SerialReference {
public:
    SerialReference() : m_previous(cv::getNumThreads())
    {
        if (kUnderSanitizer) cv::setNumThreads(1);
    }
    ~SerialReference()
    {
        if (kUnderSanitizer) cv::setNumThreads(m_previous);
    }
    SerialReference(const SerialReference&) = delete;
    SerialReference& operator=(const SerialReference&) = delete;

private:
    int m_previous;
};

cv::Mat sample(const char* name)
{
    return cv::imread((kSamples / name).string(), cv::IMREAD_GRAYSCALE);
}

// graf1 moved by (3, 2) pixels, brightened by 10 % and with noise of sigma 3:
// the change a hand's surroundings see between two frames.
cv::Mat shiftedGraf(const cv::Mat& graf, cv::Mat& homography)
{
    homography = (cv::Mat_<double>(3, 3) << 1, 0, 3, 0, 1, 2, 0, 0, 1);
    cv::Mat moved;
    cv::warpAffine(graf, moved, homography.rowRange(0, 2), graf.size());
    cv::Mat noisy;
    moved.convertTo(noisy, CV_32F, 1.1);
    cv::Mat noise(graf.size(), CV_32F);
    cv::RNG rng(5);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, 3.0);
    noisy += noise;
    noisy.convertTo(moved, CV_8U);
    return moved;
}

TEST(KeypointSamples, StarKeypointsOnGaussianBlobsLieOnSiftKeypoints)
{
    CapturingSink sink;
    cv::Mat image(200, 240, CV_32F, cv::Scalar(110.0));
    std::vector<cv::Point2f> centres;
    cv::RNG rng(11);
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 5; ++col) {
            const double sigma = rng.uniform(1.2, 3.0);
            const double amplitude = (rng.uniform(0, 2) == 0 ? 1.0 : -1.0) * rng.uniform(60.0, 100.0);
            const double cx = 30 + col * 45 + rng.uniform(-3.0, 3.0), cy = 30 + row * 45 + rng.uniform(-3.0, 3.0);
            centres.emplace_back(static_cast<float>(cx), static_cast<float>(cy));
            for (int y = 0; y < image.rows; ++y)
                for (int x = 0; x < image.cols; ++x)
                    image.at<float>(y, x) += static_cast<float>(
                        amplitude * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * sigma * sigma)));
        }
    }
    cv::Mat gray;
    image.convertTo(gray, CV_8U);
    std::vector<cv::KeyPoint> star, sift;
    contextStar(10)->detect(gray, star);
    {
        const SerialReference serial;
        cv::SIFT::create()->detect(gray, sift);
    }
    auto nearest = [](const cv::Point2f& p, const auto& points, auto position) {
        double best = 1e9;
        for (const auto& q : points) best = std::min(best, cv::norm(p - position(q)));
        return best;
    };
    const auto keypointAt = [](const cv::KeyPoint& k) { return k.pt; };
    const auto pointAt = [](const cv::Point2f& p) { return p; };
    size_t compared = 0;
    for (const cv::KeyPoint& k : star) {
        // Every keypoint sits on a blob...
        EXPECT_LE(nearest(k.pt, centres, pointAt), 1.5) << k.pt;
        // ...and on SIFT's keypoint wherever SIFT found that blob.
        const double toSift = nearest(k.pt, sift, keypointAt);
        if (toSift > 10.0) continue;
        ++compared;
        EXPECT_LE(toSift, 1.5) << k.pt;
    }
    EXPECT_GE(star.size(), 18u);
    EXPECT_GE(compared, 15u);
}

TEST(KeypointSamples, StarRepeatabilityAgainstSift)
{
    CapturingSink sink;
    const cv::Mat graf1 = sample("graf1.png"), graf3 = sample("graf3.png");
    cv::FileStorage storage((kSamples / "H1to3p.xml").string(), cv::FileStorage::READ);
    if (graf1.empty() || graf3.empty() || !storage.isOpened())
        GTEST_SKIP() << "graf1.png, graf3.png and H1to3p.xml (Debian package opencv-doc) not found in " << kSamples;
    cv::Mat h1to3;
    storage.getFirstTopLevelNode() >> h1to3;

    std::vector<cv::KeyPoint> a, b;
    float sift = 0.0f, star = 0.0f;
    int correspondences = 0;
    {
        const SerialReference serial;
        cv::Ptr<cv::Feature2D> siftDetector = cv::SIFT::create();
        cv::evaluateFeatureDetector(graf1, graf3, h1to3, &a, &b, sift, correspondences, siftDetector);
    }
    cv::Ptr<cv::Feature2D> starDetector = contextStar(20);
    a.clear();
    b.clear();
    cv::evaluateFeatureDetector(graf1, graf3, h1to3, &a, &b, star, correspondences, starDetector);
    std::printf("repeatability graf1 to graf3: Star %.3f, SIFT %.3f\n", star, sift);
    EXPECT_GE(star, 0.5f * sift) << "Star " << star << ", SIFT " << sift;

    cv::Mat shift;
    const cv::Mat moved = shiftedGraf(graf1, shift);
    a.clear();
    b.clear();
    cv::evaluateFeatureDetector(graf1, moved, shift, &a, &b, star, correspondences, starDetector);
    std::printf("repeatability graf1 shifted: Star %.3f\n", star);
    EXPECT_GE(star, 0.7f);
}

// Precision of cross-checked Hamming matching between the keypoints of two
// images that should meet at `shift`.
double matchingPrecision(const cv::Mat& da, const cv::Mat& db, const std::vector<cv::KeyPoint>& a,
                         const std::vector<cv::KeyPoint>& b, const cv::Point2f& shift, size_t& matched)
{
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> matches;
    matcher.match(da, db, matches);
    matched = matches.size();
    if (matches.empty()) return 0.0;
    size_t correct = 0;
    for (const cv::DMatch& m : matches)
        correct += cv::norm(a[static_cast<size_t>(m.queryIdx)].pt + shift - b[static_cast<size_t>(m.trainIdx)].pt) < 2.0;
    return static_cast<double>(correct) / static_cast<double>(matches.size());
}

TEST(KeypointSamples, FreakMatchesAShiftedViewAsWellAsBrisk)
{
    CapturingSink sink;
    const cv::Mat graf1 = sample("graf1.png");
    if (graf1.empty()) GTEST_SKIP() << "graf1.png (Debian package opencv-doc) not found in " << kSamples;
    cv::Mat shift;
    const cv::Mat moved = shiftedGraf(graf1, shift);
    const cv::Point2f offset(3.0f, 2.0f);

    std::vector<cv::KeyPoint> ka, kb;
    contextStar(20)->detect(graf1, ka);
    contextStar(20)->detect(moved, kb);
    // Keypoints found in both views, each with its partner.
    std::vector<cv::KeyPoint> sharedA, sharedB;
    for (const cv::KeyPoint& k : ka) {
        for (const cv::KeyPoint& o : kb) {
            if (cv::norm(k.pt + offset - o.pt) < 1.5) {
                sharedA.push_back(k);
                sharedB.push_back(o);
                break;
            }
        }
    }
    ASSERT_GT(sharedA.size(), 200u);

    struct Result {
        double precision;
        size_t matched;
    };
    auto evaluate = [&](const cv::Ptr<cv::Feature2D>& extractor) {
        std::vector<cv::KeyPoint> a = sharedA, b = sharedB;
        cv::Mat da, db;
        extractor->compute(graf1, a, da);
        extractor->compute(moved, b, db);
        Result r{};
        r.precision = matchingPrecision(da, db, a, b, offset, r.matched);
        return r;
    };
    const Result freak = evaluate(FREAK::create(false, false, 12.0f, 1));
    const Result brisk = evaluate(cv::BRISK::create());
    std::printf("cross-checked matching at %zu shared keypoints: FREAK %.3f of %zu, BRISK %.3f of %zu\n",
                sharedA.size(), freak.precision, freak.matched, brisk.precision, brisk.matched);
    EXPECT_GT(freak.matched, sharedA.size() / 2);
    EXPECT_GE(freak.precision, 0.9) << "matched " << freak.matched;
    EXPECT_GE(freak.precision, brisk.precision - 0.1) << "FREAK " << freak.precision << ", BRISK " << brisk.precision;
}

} // namespace
} // namespace halvern_sdk::test
