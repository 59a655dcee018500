#pragma once
// A near box over a far plane, both textured with 4 x 4-pixel dots of random
// colour, with the left view's true disparity and its occlusion mask.

#include <cstdint>
#include <cstdlib>

#include <opencv2/core.hpp>

namespace halvern_sdk::test {

struct DotPair {
    cv::Mat left, right, truth, occluded;
};

// `margin`: columns of texture left of the image, at least the largest
// disparity; it also decides which dots the seed gives each pixel.
inline DotPair randomDots(int rows, int cols, int df, int dn, cv::Rect box, uint64_t seed, int margin = 256)
{
    cv::RNG rng(seed);
    cv::Mat far((rows + 3) / 4, (cols + margin + 3) / 4, CV_8UC3);
    cv::Mat near = far.clone();
    rng.fill(far, cv::RNG::UNIFORM, 0, 256);
    rng.fill(near, cv::RNG::UNIFORM, 0, 256);
    auto dot = [&](const cv::Mat& t, int y, int u) { return t.at<cv::Vec3b>(y / 4, (u + margin) / 4); };
    auto inBoxR = [&](int y, int u) { return y >= box.y && y < box.br().y && u >= box.x - dn && u < box.br().x - dn; };
    DotPair p;
    p.left.create(rows, cols, CV_8UC3);
    p.right.create(rows, cols, CV_8UC3);
    p.truth.create(rows, cols, CV_32FC1);
    p.occluded = cv::Mat::zeros(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) {
            p.right.at<cv::Vec3b>(y, x) = inBoxR(y, x) ? dot(near, y, x) : dot(far, y, x);
            if (box.contains(cv::Point(x, y))) {
                p.left.at<cv::Vec3b>(y, x) = dot(near, y, x - dn);
                p.truth.at<float>(y, x) = static_cast<float>(dn);
            } else {
                p.left.at<cv::Vec3b>(y, x) = dot(far, y, x - df);
                p.truth.at<float>(y, x) = static_cast<float>(df);
                p.occluded.at<uint8_t>(y, x) = inBoxR(y, x - df) ? 255 : 0;
            }
        }
    return p;
}

// Share of the pixels right of column `firstColumn`, not occluded, whose
// 16-bit disparity is within `tolerance16` sixteenths of the truth.
inline double goodRate(const cv::Mat& disparity16, const DotPair& p, int firstColumn, int tolerance16)
{
    int good = 0, total = 0;
    for (int y = 0; y < p.truth.rows; ++y)
        for (int x = firstColumn; x < p.truth.cols; ++x) {
            if (p.occluded.at<uint8_t>(y, x)) continue;
            ++total;
            const int v = disparity16.at<int16_t>(y, x);
            if (v >= 0 && std::abs(v - 16.0 * p.truth.at<float>(y, x)) <= tolerance16) ++good;
        }
    return total ? static_cast<double>(good) / total : 0.0;
}

} // namespace halvern_sdk::test
