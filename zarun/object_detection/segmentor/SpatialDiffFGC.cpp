/*
 * Keeps pixels where a selected colour plane changes strongly along one direction but not across
 * it. For each plane, directionalDifferences measures horizontal, vertical and both diagonal
 * differences at three pair distances. process adds these up and keeps a direction that clearly
 * dominates its perpendicular. It then ANDs the planes and erodes the result before ANDing it into
 * the running mask.
 */
#include "zarun/object_detection/segmentor/SpatialDiffFGC.h"

#include <array>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

RESULT SpatialDiffFGC::initImpl(data_abstraction::ParameterSet& params)
{
    int minDiff = 0, step = 0;
    data_abstraction::ParameterReader read(params);
    read("min_diff", minDiff)("magnitude_kernel", step)
        .require(step >= 1, "magnitude_kernel (the difference distance step) must be at least 1");
    if (!read.ok()) return read.result();
    m_minDiff = minDiff;
    m_magnitudeKernel = step;
    return RESULT_OK;
}

int SpatialDiffFGC::directionalDifferences(const cv::Mat& src, int s, cv::Mat& horizontal, cv::Mat& vertical,
                                           cv::Mat& diagonal, cv::Mat& antiDiagonal)
{
    // A step below 1 returns -1 and leaves the outputs untouched.
    if (s < 1) return -1;
    for (cv::Mat* out : {&horizontal, &vertical, &diagonal, &antiDiagonal}) {
        *out = cv::Mat(src.size(), CV_8UC1, cv::Scalar(0));
    }
    const int rows = src.rows - 2 * s;
    const int cols = src.cols - 2 * s;
    // A window narrower than the pair distance holds no pair at all.
    if (rows <= 0 || cols <= 0) return 0;
    // The view of src moved by (dc, dr) from each interior pixel.
    const auto moved = [&](int dc, int dr) { return src(cv::Rect(s + dc, s + dr, cols, rows)); };
    const cv::Rect interior(s, s, cols, rows);
    // Each difference is divided by the pair distance 2s: with s = 2, values 100 and 60 four
    // pixels apart give 40 / 4 = 10. The outer border, s pixels wide, stays 0.
    const float factor = 1.0f / static_cast<float>(2 * s);
    const auto difference = [&](const cv::Mat& a, const cv::Mat& b, cv::Mat& out) {
        cv::Mat inside = out(interior);
        cv::absdiff(a, b, inside);
        inside.convertTo(inside, CV_8U, factor);
    };
    difference(moved(s, 0), moved(-s, 0), horizontal);
    difference(moved(0, -s), moved(0, s), vertical);
    difference(moved(-s, -s), moved(s, s), diagonal);
    difference(moved(s, -s), moved(-s, s), antiDiagonal);
    return 0;
}

RESULT SpatialDiffFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                               cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                               data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    cv::Mat image;
    frame.getImage(image, m_camera);
    m_mask = cv::Mat(image.size(), CV_8UC1, cv::Scalar(255));
    const int s0 = m_magnitudeKernel;
    for (int k = 0; k < 3; ++k) {
        if (!usesPlane(k)) continue;
        // The 3x3 median is applied in place, so later elements get the smoothed plane.
        cv::medianBlur(planes[k], planes[k], 3);
        std::array<cv::Mat, 4> sums, last;
        for (cv::Mat& sum : sums) sum = cv::Mat(planes[k].size(), CV_8UC1, cv::Scalar(0));
        // The distances are s0, 2 s0 and 3 s0; after the loop, last holds the differences at 3 s0.
        for (int s = s0; s <= 3 * s0; s += s0) {
            directionalDifferences(planes[k], s, last[0], last[1], last[2], last[3]);
            // cv::add saturates the 8-bit sums at 255.
            for (int i = 0; i < 4; ++i) cv::add(sums[i], last[i], sums[i]);
        }
        cv::Mat result(planes[k].size(), CV_8UC1, cv::Scalar(0));
        cv::Mat twice, dominant, strong;
        // Horizontal against vertical, diagonal against anti-diagonal.
        for (int i = 0; i < 4; ++i) {
            const cv::Mat& perpendicular = sums[i ^ 1];
            cv::add(perpendicular, perpendicular, twice);
            // Example: a horizontal sum of 90 against a vertical sum of 40 gives twice = 80, so
            // horizontal dominates. It is kept if its largest-distance difference exceeds
            // min_diff. twice also saturates at 255.
            cv::compare(sums[i], twice, dominant, cv::CMP_GT);
            cv::compare(last[i], cv::Scalar::all(m_minDiff), strong, cv::CMP_GT);
            cv::bitwise_and(dominant, strong, dominant);
            cv::bitwise_or(result, dominant, result);
        }
        cv::bitwise_and(m_mask, result, m_mask);
    }
    // A pixel survives only where its whole 3x3 neighbourhood was kept, which removes isolated
    // pixels and one-pixel-wide lines.
    cv::erode(m_mask, m_mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
