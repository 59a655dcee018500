#pragma once
// A binary retina-like descriptor: 43 sampling points on seven rings of six
// (alternate rings turned by half a step) around a centre point, each read as
// the mean of a box that grows with its ring's radius; every bit compares the
// means of one point pair. Pairs run coarse to fine: all 903 pairs ordered by
// the summed box size of their two points, largest first, the first 512
// kept (64 bytes), unless the caller selects pairs by index into that order.
//
// The means are compared exactly (box sums cross-multiplied by the areas),
// so a gain and an offset of the image change no bit.
//
// Threads: one instance per thread; compute keeps its integral image between
// calls.

#include <array>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace halvern_sdk::zarun {

class FREAK : public cv::Feature2D {
public:
    static constexpr int kPoints = 43;
    static constexpr int kPairs = 512;

    // One sampling point: offset from the keypoint (rounded pixels) and half
    // side of its box.
    struct SamplePoint {
        int dx = 0;
        int dy = 0;
        int half = 0;
    };

    // Only the fixed-orientation, fixed-scale pattern is built: a true
    // orientationNormalized or scaleNormalized raises a library error.
    // patternScale is the outer ring's radius times 3/2 in pixels; nOctaves
    // is kept for the caller and does not change the fixed-scale pattern.
    // selectedPairs: empty for the default 512 pairs, else exactly 512 indices
    // into the ordered pair list.
    explicit FREAK(bool orientationNormalized = true, bool scaleNormalized = true, float patternScale = 22.0f,
                   int nOctaves = 4, const std::vector<int>& selectedPairs = {});
    static cv::Ptr<FREAK> create(bool orientationNormalized = true, bool scaleNormalized = true,
                                 float patternScale = 22.0f, int nOctaves = 4,
                                 const std::vector<int>& selectedPairs = {});

    using cv::Feature2D::compute;
    // Descriptors (one CV_8U row of 64 bytes per keypoint) of an 8-bit image
    // (grey, or BGR converted to grey). Keypoints whose pattern does not fit
    // inside the image are removed from `keypoints`.
    void compute(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints,
                 cv::OutputArray descriptors) override;
    int descriptorSize() const override { return kPairs / 8; }
    int descriptorType() const override { return CV_8U; }
    int defaultNorm() const override { return cv::NORM_HAMMING; }
    cv::String getDefaultName() const override { return "Feature2D.HalvernFREAK"; }

    const std::array<SamplePoint, kPoints>& pattern() const { return m_pattern; }
    // The compared point pairs, bit k of the descriptor being pair k: set
    // when the first point's mean exceeds the second's.
    const std::vector<std::pair<int, int>>& pairs() const { return m_pairs; }
    // Pixels a keypoint must keep from each border.
    int border() const { return m_border; }

private:
    std::array<SamplePoint, kPoints> m_pattern{};
    std::vector<std::pair<int, int>> m_pairs;
    int m_border = 0;
    int m_nOctaves;
    cv::Mat m_sum;
};

} // namespace halvern_sdk::zarun
