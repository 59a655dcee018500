#pragma once
// Vectorised forms of the cost computation, the disparity selection and two
// local aggregations. The selection here is its own rule (residue-class
// minima), not a faster form of the plain one; see selectDisparities.
//
// Threads: as DisparityCostVolume.

#include "zarun/stereo/dense_stereo/DisparityCostVolume.h"

namespace halvern_sdk::zarun {

class DisparityCostVolumeSSE : public DisparityCostVolume {
public:
    DisparityCostVolumeSSE() = default;

    // Per pixel: the line is split into residue classes of d (mod 4 for a
    // float volume, mod 8 for a 16-bit one) and L is the largest class
    // minimum. The pixel gets 16 d* (d*: the smallest disparity of the
    // minimum m) unless m * r > L or d* >= D - 1, with r = 1 + u (float) or
    // 1 + 2u (16-bit). D must be a multiple of 8 (float: 4).
    int selectDisparities(cv::Mat& disparity, const cv::Mat& cost, int rows, int cols, int D,
                          float uniqueness) override;

    // 16 disparities per step with 8-bit saturating sums; the same numbers as
    // the plain form. D a multiple of 16 (other D fall back to the plain form).
    int computeCostVolume(cv::Mat& cost, const cv::Mat& left, const cv::Mat& right,
                          const cv::Mat* leftPlanar, const cv::Mat* rightPlanar, int cols, int rows,
                          int D, int truncation, int firstColumn, int step, bool rightView) override;

    // Weighted sums over the eight neighbours at spacing 1, 3, 5, ... (one
    // pass each) on a float volume; -1 for another type or a too small
    // volume or guide. Pixels that are no centre of a pass (nearer than the
    // spacing to the left or right edge, or in the last `spacing` rows) keep
    // their costs.
    int aggregateMultiScale(cv::Mat& cost, int passes, const cv::Mat& guide, int cols, int rows,
                            int D, uint8_t limit, float sigma) override;

    // The joint upsampling with the selection above; float volumes only.
    int aggregateUpsampled(cv::Mat& disparity, const cv::Mat& halfCost, const cv::Mat& left,
                           const cv::Mat& right, const cv::Mat& guide, int cols, int rows, int D,
                           float uniqueness, int truncation, bool rightView) override;

    // The selection rule of one line.
    int16_t selectLine(const float* line, int D, float uniqueness) const;
    int16_t selectLine(const uint16_t* line, int D, float uniqueness) const;

protected:
    ~DisparityCostVolumeSSE() = default;
    DisparityCostVolumeSSE(const DisparityCostVolumeSSE&) = default;
    DisparityCostVolumeSSE& operator=(const DisparityCostVolumeSSE&) = default;
};

} // namespace halvern_sdk::zarun
