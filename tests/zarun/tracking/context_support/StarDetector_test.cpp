/*
 * Tests StarDetector on synthetic images: discs of known radius, smoothed noise, and rippled bars
 * and steps. discImage and texture build the inputs, and bruteForceResponse recomputes each filter
 * sum from the scales that StarDetector::scalesFor returns, so computeResponses can be checked
 * pixel by pixel. The other tests use detect alone. They check the position and size of
 * single-disc keypoints, that both line tests reject ridge peaks, that keypoints move exactly with
 * an integer shift, that a mask only filters the whole image's keypoints, and how empty, tiny or
 * wrongly typed input is handled. Each test holds a CapturingSink.
 */
#include "zarun/tracking/context_support/StarDetector.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

using zarun::StarDetector;

// A uniform ground with one disc of `radius` around (cx, cy).
cv::Mat discImage(double radius, uint8_t ground, uint8_t disc, int cx = 40, int cy = 40)
{
    cv::Mat image(80, 80, CV_8UC1, cv::Scalar(ground));
    // A pixel is inside when its squared distance is at most radius squared. For radius 1.5 the
    // limit is 2.25, so the disc is the centre's 3 by 3 block of 9 pixels.
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= radius * radius) image.at<uint8_t>(y, x) = disc;
    return image;
}

// Smoothed noise: blobs of every size, as skin and clutter give.
cv::Mat texture(int rows, int cols, int seed)
{
    cv::Mat noise(rows, cols, CV_8UC1);
    cv::RNG rng(static_cast<uint64_t>(seed));
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    // A blur of sigma 2 leaves blobs of many sizes. The min-max stretch then gives every seed the
    // full 0 to 255 contrast, so one threshold fits every texture.
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
    cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
    return noise;
}

TEST(StarDetector, DiscGivesOneCentredKeypointWhoseSizeGrowsWithTheRadius)
{
    CapturingSink sink;
    StarDetector star(17, 10, 12, 10, 2);
    for (const bool bright : {true, false}) {
        float previousSize = 0.0f;
        // Radii whose best filters differ; larger discs than the largest
        // filter are tested below for the size cap only.
        for (double radius : {1.5, 3.0, 4.0}) {
            const cv::Mat image = bright ? discImage(radius, 60, 200) : discImage(radius, 200, 60);
            std::vector<cv::KeyPoint> keypoints;
            star.detect(image, keypoints);
            // Both polarities must give exactly one keypoint within half a pixel of (40, 40). Its
            // size must grow from radius to radius and stay within the first constructor argument,
            // 17.
            ASSERT_EQ(keypoints.size(), 1u) << "bright " << bright << " radius " << radius;
            EXPECT_NEAR(keypoints[0].pt.x, 40.0f, 0.5f);
            EXPECT_NEAR(keypoints[0].pt.y, 40.0f, 0.5f);
            EXPECT_GT(keypoints[0].size, previousSize) << "radius " << radius;
            EXPECT_LE(keypoints[0].size, 17.0f);
            previousSize = keypoints[0].size;
        }
    }
    // These discs may give several keypoints, so only the size cap and a non-empty result are
    // checked.
    for (double radius : {5.0, 6.5, 8.0}) {
        std::vector<cv::KeyPoint> keypoints;
        star.detect(discImage(radius, 60, 200), keypoints);
        ASSERT_FALSE(keypoints.empty()) << radius;
        for (const cv::KeyPoint& k : keypoints) EXPECT_LE(k.size, 17.0f) << radius;
    }
}

TEST(StarDetector, EdgesAndLinesGiveNoKeypointThroughEitherLineTest)
{
    CapturingSink sink;
    // A bar and a step across the image whose brightness ripples along
    // them, so that the response has peaks along them for the line tests to
    // reject.
    cv::Mat line(80, 80, CV_8UC1, cv::Scalar(60));
    cv::Mat edge(80, 80, CV_8UC1, cv::Scalar(60));
    for (int y = 0; y < 80; ++y) {
        // The ripple has a period of 12 rows and an amplitude of 8, so the ridge's brightness runs
        // from 182 to 198 along its length.
        const double ripple = 8.0 * std::sin(y * 2.0 * CV_PI / 12.0);
        // The bar covers columns 39 to 41. The step fills columns 40 to 79 of each row.
        line(cv::Rect(39, y, 3, 1)).setTo(cv::Scalar(190 + ripple));
        edge(cv::Rect(40, y, 40, 1)).setTo(cv::Scalar(190 + ripple));
    }
    for (const cv::Mat& image : {line, edge}) {
        // The response does peak along the ridge: what rejects the peaks is
        // the line tests, each on its own.
        StarDetector star(17, 10, 12, 10, 2);
        cv::Mat response, index;
        star.computeResponses(image, response, index);
        int peaks = 0;
        // The window, rows 20 to 59 and columns 30 to 49, lies around the ridge and keeps every
        // neighbour read inside the 80 by 80 image. A peak's magnitude must exceed 10 and be
        // strictly above all eight neighbours.
        for (int y = 20; y < 60; ++y)
            for (int x = 30; x < 50; ++x) {
                const float value = std::abs(response.at<float>(y, x));
                bool strict = value > 10.0f;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        if (dx != 0 || dy != 0) strict = strict && std::abs(response.at<float>(y + dy, x + dx)) < value;
                peaks += strict ? 1 : 0;
            }
        EXPECT_GT(peaks, 0);
        // The first pair runs with both line thresholds at their usual values. The other two set
        // one threshold to 1000000, and every run must still find no keypoint.
        for (const auto& [projected, binarized] : {std::pair{12, 10}, {12, 1000000}, {1000000, 10}}) {
            StarDetector tested(17, 10, projected, binarized, 2);
            std::vector<cv::KeyPoint> keypoints;
            tested.detect(image, keypoints);
            EXPECT_TRUE(keypoints.empty()) << "projected " << projected << " binarized " << binarized << ": "
                                           << keypoints.size();
        }
    }
}

// The filters written out pixel by pixel: square plus diamond, inner minus
// ring, strongest scale.
float bruteForceResponse(const cv::Mat& image, int x, int y, const std::vector<StarDetector::Scale>& scales)
{
    // The square (|dx|, |dy| at most n) and the diamond (|dx| + |dy| at most m) are summed over
    // their joint bounding box. Pixels in both count twice in sum and area alike. For n = m = 1
    // the area is 9 + 5 = 14.
    auto star = [&](int n, int m, double& area) {
        double sum = 0.0;
        area = 0.0;
        for (int dy = -std::max(n, m); dy <= std::max(n, m); ++dy) {
            for (int dx = -std::max(n, m); dx <= std::max(n, m); ++dx) {
                const double value = image.at<uint8_t>(y + dy, x + dx);
                if (std::abs(dx) <= n && std::abs(dy) <= n) sum += value, area += 1.0;
                if (std::abs(dx) + std::abs(dy) <= m) sum += value, area += 1.0;
            }
        }
        return sum;
    };
    double best = 0.0;
    for (const StarDetector::Scale& s : scales) {
        double innerArea = 0.0, outerArea = 0.0;
        const double inner = star(s.inner, s.innerDiamond, innerArea);
        const double outer = star(s.outer, s.outerDiamond, outerArea);
        // The ring is the outer filter less the inner one, in sums and in areas. The response is
        // the inner mean minus the ring mean.
        const double response = inner / innerArea - (outer - inner) / (outerArea - innerArea);
        // Keeps the signed response of largest magnitude. On a tie the earlier scale stays, and
        // with all responses zero the result is 0.
        if (std::abs(response) > std::abs(best)) best = response;
    }
    return static_cast<float>(best);
}

TEST(StarDetector, ResponsesEqualTheFiltersSummedPixelByPixel)
{
    CapturingSink sink;
    const cv::Mat image = texture(70, 90, 3);
    for (int maxSize : {17, 45}) {
        StarDetector star(maxSize, 10, 12, 10, 2);
        const auto scales = StarDetector::scalesFor(maxSize);
        // Pixels closer than the largest scale's reach to a border are not compared. The row just
        // outside that band must carry index -1 and response 0.
        const int reach = scales.back().reach();
        cv::Mat response, index;
        star.computeResponses(image, response, index);
        // Only every third row and every fifth column is checked, which keeps the brute-force sums
        // cheap. The tolerance of 1e-3 allows for float rounding.
        for (int y = reach; y < image.rows - reach; y += 3)
            for (int x = reach; x < image.cols - reach; x += 5)
                ASSERT_NEAR(response.at<float>(y, x), bruteForceResponse(image, x, y, scales), 1e-3f)
                    << "maxSize " << maxSize << " at " << x << ", " << y;
        EXPECT_EQ(index.at<int32_t>(reach - 1, reach), -1);
        EXPECT_EQ(response.at<float>(reach - 1, reach), 0.0f);
    }
}

TEST(StarDetector, IntegerShiftMovesEveryKeypointByIt)
{
    CapturingSink sink;
    const cv::Mat big = texture(140, 160, 7);
    const cv::Rect window(10, 10, 120, 100);
    const cv::Mat a = big(window).clone();
    const cv::Mat b = big(window - cv::Point(5, 3)).clone(); // content moves by (+5, +3)
    StarDetector star(17, 8, 12, 10, 2);
    std::vector<cv::KeyPoint> ka, kb;
    star.detect(a, ka);
    star.detect(b, kb);
    ASSERT_GT(ka.size(), 10u);
    int compared = 0;
    for (const cv::KeyPoint& k : ka) {
        const cv::Point2f moved = k.pt + cv::Point2f(5.0f, 3.0f);
        // Away from the borders both images see the same neighbourhood.
        if (k.pt.x < 25 || k.pt.y < 25 || moved.x > a.cols - 25 || moved.y > a.rows - 25) continue;
        ++compared;
        bool found = false;
        for (const cv::KeyPoint& o : kb)
            found = found || (cv::norm(o.pt - moved) < 1e-4 && o.size == k.size && o.response == k.response);
        EXPECT_TRUE(found) << k.pt;
    }
    // At least four keypoints must be compared, so the test cannot pass with nothing checked.
    EXPECT_GT(compared, 3);
}

TEST(StarDetector, UnderAMaskTheKeypointsAreTheWholeImagesOnes)
{
    CapturingSink sink;
    const cv::Mat image = texture(150, 200, 9);
    StarDetector star(17, 8, 12, 10, 2);
    std::vector<cv::KeyPoint> whole;
    star.detect(image, whole);
    for (const cv::Point& centre : {cv::Point(100, 75), cv::Point(20, 20), cv::Point(190, 140)}) {
        cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
        // The ellipse has axes 40 and 25 and is turned by 30 degrees. The centres at (20, 20) and
        // (190, 140) push it partly off the image, so masks that touch the borders are covered.
        cv::ellipse(mask, centre, cv::Size(40, 25), 30.0, 0.0, 360.0, cv::Scalar(255), cv::FILLED, cv::LINE_4);
        std::vector<cv::KeyPoint> masked;
        star.detect(image, masked, mask);
        auto same = [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
            return a.pt == b.pt && a.size == b.size && a.response == b.response;
        };
        // Every keypoint found under the mask is one of the whole image's...
        for (const cv::KeyPoint& k : masked) {
            bool found = false;
            for (const cv::KeyPoint& w : whole) found = found || same(k, w);
            EXPECT_TRUE(found) << centre << " " << k.pt;
        }
        // ...and each of those well inside the mask is found.
        cv::Mat inner;
        // Eroding with the default 3 by 3 element drops the mask's edge pixels. Keypoints whose
        // rounded position falls there are not required.
        cv::erode(mask, inner, cv::Mat());
        size_t inside = 0;
        for (const cv::KeyPoint& w : whole) {
            if (inner.at<uint8_t>(cvRound(w.pt.y), cvRound(w.pt.x)) == 0) continue;
            ++inside;
            bool found = false;
            for (const cv::KeyPoint& k : masked) found = found || same(k, w);
            EXPECT_TRUE(found) << centre << " " << w.pt;
        }
        EXPECT_GT(inside, 0u) << centre;
    }
}

TEST(StarDetector, MaskAndBadInput)
{
    CapturingSink sink;
    StarDetector star(17, 10, 12, 10, 2);
    const cv::Mat image = discImage(3, 60, 200);
    // The output starts with one keypoint, so the check shows that detect clears it rather than
    // appending.
    std::vector<cv::KeyPoint> keypoints{cv::KeyPoint(1, 1, 1)};
    cv::Mat mask(image.size(), CV_8UC1, cv::Scalar(0));
    star.detect(image, keypoints, mask);
    EXPECT_TRUE(keypoints.empty());
    // The 10 by 10 square, columns and rows 35 to 44, covers the disc's centre at (40, 40).
    mask(cv::Rect(35, 35, 10, 10)).setTo(255);
    star.detect(image, keypoints, mask);
    EXPECT_EQ(keypoints.size(), 1u);
    // Smaller than the largest filter: nothing, and no read outside.
    star.detect(cv::Mat(10, 10, CV_8UC1, cv::Scalar(5)), keypoints);
    EXPECT_TRUE(keypoints.empty());
    star.detect(cv::Mat(), keypoints);
    EXPECT_TRUE(keypoints.empty());
    // A float image and a mask whose size differs from the image's must both throw cv::Exception.
    EXPECT_THROW(star.detect(cv::Mat(40, 40, CV_32F, cv::Scalar(0)), keypoints), cv::Exception);
    EXPECT_THROW(star.detect(image, keypoints, cv::Mat(10, 10, CV_8UC1)), cv::Exception);
}

} // namespace
} // namespace halvern_sdk::test
