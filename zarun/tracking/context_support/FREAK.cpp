/*
 * Builds a fixed sampling pattern and bit-pair list once in the constructor, then compute turns
 * each keypoint into a row of bits read from an integral image of the grey input. The constructor
 * places the 43 points ring by ring, derives the border a keypoint must keep from every point's
 * offset and box, and orders all point pairs by their summed smoothing size to pick the compared
 * ones. compute converts colour to grey, rebuilds the integral image in m_sum, drops keypoints too
 * close to the border, then sets one bit per pair from the box means.
 */
#include "zarun/tracking/context_support/FREAK.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>

#include <opencv2/imgproc.hpp>

namespace halvern_sdk::zarun {

namespace {

// The retina layout in units of the pattern scale: seven rings of six points
// from the outside in, their radii shrinking towards the centre, and the
// centre point; each point is smoothed over half its ring's radius.
constexpr double kBigRadius = 2.0 / 3.0;
constexpr double kSmallRadius = 2.0 / 24.0;
// kUnit splits the gap between the outer and inner radius into 21 steps; the rings then sit 6, 5,
// 4, 3, 2 and 1 steps apart, so ring spacing narrows towards the centre.
constexpr double kUnit = (kBigRadius - kSmallRadius) / 21.0;
constexpr double kRadius[8] = {kBigRadius,
                               kBigRadius - 6 * kUnit,
                               kBigRadius - 11 * kUnit,
                               kBigRadius - 15 * kUnit,
                               kBigRadius - 18 * kUnit,
                               kBigRadius - 20 * kUnit,
                               kSmallRadius,
                               0.0};
// The centre point takes the innermost ring's sigma, since its own radius is 0.
constexpr double kSigma[8] = {kRadius[0] / 2, kRadius[1] / 2, kRadius[2] / 2, kRadius[3] / 2,
                              kRadius[4] / 2, kRadius[5] / 2, kRadius[6] / 2, kRadius[6] / 2};

// Sums the (2*half+1)-pixel square box centred at (y, x) from an integral image whose entry (r, c)
// holds the sum of all pixels above and left of it, hence the +1 on the far corner; the caller
// must keep the box inside the image, which compute does through m_border.
int64_t boxSum(const cv::Mat& sum, int y, int x, int half)
{
    const int r0 = y - half, c0 = x - half, r1 = y + half + 1, c1 = x + half + 1;
    return static_cast<int64_t>(sum.at<int32_t>(r1, c1)) - sum.at<int32_t>(r0, c1) - sum.at<int32_t>(r1, c0) +
           sum.at<int32_t>(r0, c0);
}

} // namespace

FREAK::FREAK(bool orientationNormalized, bool scaleNormalized, float patternScale, int nOctaves,
             const std::vector<int>& selectedPairs)
    : m_nOctaves(nOctaves)
{
    if (orientationNormalized || scaleNormalized)
        CV_Error(cv::Error::StsNotImplemented, "FREAK: only the fixed-orientation, fixed-scale pattern is built");
    CV_Assert(patternScale > 0.0f);

    std::array<double, kPoints> sigma{};
    int index = 0;
    for (int ring = 0; ring < 8; ++ring) {
        // Rings 0 to 6 get six points and ring 7 is the single centre point, giving 7*6 + 1 = 43
        // entries in m_pattern.
        const int count = ring < 7 ? 6 : 1;
        for (int k = 0; k < count; ++k, ++index) {
            // Odd rings are turned by half a step (30 degrees for six points), so neighbouring
            // rings interleave; for the centre the angle has no effect because its radius is 0.
            const double angle = 2.0 * CV_PI * k / count + (ring % 2) * CV_PI / count;
            const double radius = kRadius[ring] * patternScale;
            m_pattern[index].dx = static_cast<int>(std::lround(radius * std::cos(angle)));
            m_pattern[index].dy = static_cast<int>(std::lround(radius * std::sin(angle)));
            // Offsets and box sizes are rounded to whole pixels: with the default scale 22 the
            // outer sigma of 1/3 gives half = lround(7.33) = 7, a 15-pixel box.
            m_pattern[index].half = static_cast<int>(std::lround(kSigma[ring] * patternScale));
            sigma[index] = kSigma[ring];
        }
    }
    for (const SamplePoint& p : m_pattern)
        m_border = std::max({m_border, std::abs(p.dx) + p.half + 1, std::abs(p.dy) + p.half + 1});

    std::vector<std::pair<int, int>> all;
    for (int i = 0; i < kPoints; ++i)
        for (int j = i + 1; j < kPoints; ++j) all.emplace_back(i, j);
    // The sort uses the unscaled sigmas, and stable_sort keeps the (i, j) generation order among
    // equal sums, so a given index always names the same pair across instances and scales.
    std::stable_sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        return sigma[a.first] + sigma[a.second] > sigma[b.first] + sigma[b.second];
    });
    if (selectedPairs.empty()) {
        // Of the 43*42/2 = 903 pairs, the 512 with the largest summed sigma are kept.
        m_pairs.assign(all.begin(), all.begin() + kPairs);
    } else {
        CV_Assert(selectedPairs.size() == static_cast<size_t>(kPairs));
        for (int i : selectedPairs) {
            CV_Assert(i >= 0 && i < static_cast<int>(all.size()));
            m_pairs.push_back(all[static_cast<size_t>(i)]);
        }
    }
}

cv::Ptr<FREAK> FREAK::create(bool orientationNormalized, bool scaleNormalized, float patternScale, int nOctaves,
                             const std::vector<int>& selectedPairs)
{
    return cv::makePtr<FREAK>(orientationNormalized, scaleNormalized, patternScale, nOctaves, selectedPairs);
}

void FREAK::compute(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints, cv::OutputArray descriptors)
{
    const cv::Mat input = image.getMat();
    if (input.empty() || keypoints.empty()) {
        keypoints.clear();
        descriptors.release();
        return;
    }
    CV_Assert(input.depth() == CV_8U && (input.channels() == 1 || input.channels() == 3));
    cv::Mat gray;
    if (input.channels() == 3)
        cv::cvtColor(input, gray, cv::COLOR_BGR2GRAY);
    else
        gray = input;
    cv::Mat& sum = m_sum;
    // The integral image is one row and one column larger than gray and is kept in the member, so
    // its buffer is reused between calls.
    cv::integral(gray, sum, CV_32S);

    const auto fits = [&](const cv::KeyPoint& kp) {
        const int x = cvRound(kp.pt.x), y = cvRound(kp.pt.y);
        return x >= m_border && y >= m_border && x < gray.cols - m_border && y < gray.rows - m_border;
    };
    // The border test uses the same rounded position as the sampling below, so every kept keypoint
    // has all its boxes inside the integral image.
    keypoints.erase(std::remove_if(keypoints.begin(), keypoints.end(), [&](const auto& kp) { return !fits(kp); }),
                    keypoints.end());

    descriptors.create(static_cast<int>(keypoints.size()), descriptorSize(), CV_8U);
    cv::Mat out = descriptors.getMat();
    // The rows must start at zero because bits are only ever ORed in.
    out.setTo(0);
    std::array<int64_t, kPoints> sums{};
    std::array<int64_t, kPoints> areas{};
    // Box areas depend only on the pattern, so they are computed once for all keypoints.
    for (int k = 0; k < kPoints; ++k) areas[k] = static_cast<int64_t>(2 * m_pattern[k].half + 1) * (2 * m_pattern[k].half + 1);
    for (size_t n = 0; n < keypoints.size(); ++n) {
        const int x = cvRound(keypoints[n].pt.x), y = cvRound(keypoints[n].pt.y);
        for (int k = 0; k < kPoints; ++k)
            sums[k] = boxSum(sum, y + m_pattern[k].dy, x + m_pattern[k].dx, m_pattern[k].half);
        uint8_t* bits = out.ptr<uint8_t>(static_cast<int>(n));
        for (size_t b = 0; b < m_pairs.size(); ++b) {
            const auto [i, j] = m_pairs[b];
            // Compares the means sums[i]/areas[i] and sums[j]/areas[j] by cross-multiplying, so no
            // division or rounding is involved; bit b lands in byte b/8 at position b%8, e.g. pair
            // 10 sets bit 2 of byte 1.
            if (sums[i] * areas[j] > sums[j] * areas[i]) bits[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
        }
    }
}

} // namespace halvern_sdk::zarun
