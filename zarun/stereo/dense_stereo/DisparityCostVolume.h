#pragma once
// The matching-cost half of the non-local matcher: cost volumes of a rectified
// 8-bit pair, view conversions, disparity selection under a uniqueness test,
// sub-pixel refinement, view warps, the similarity tables and the local
// aggregation schemes.
//
// Cost volume: a CV_32FC1 or CV_16UC1 matrix, one row per processed image row
// (volume row r holds image row r*step), each row a run of D-element cost
// lines, pixel-major (volume pixel p, disparity d at column p*D + d). Volume
// pixel p stands for image column D + p*step of its view. Disparity maps are
// CV_16SC1 in sixteenths of a pixel with the volume's geometry; -16 marks an
// invalid disparity.
//
// Threads: the object keeps only its two similarity tables; any thread may call
// the const-table operations at once as long as none calls initWeightTable.

#include <cstdint>

#include <opencv2/core.hpp>

namespace halvern_sdk::zarun {

class DisparityCostVolume {
public:
    DisparityCostVolume();

    // Fills the similarity table W[t] = exp(-max((t < limit ? t/255 : 1000) -
    // offset/255, 0) / sigma) and its quarter-unit form trunc(4 W + 0.5).
    virtual int initWeightTable(double sigma, int limit, double offset);

    // Plain selection: d* (smallest disparity of the minimum m) unless a cost
    // outside d*-1 .. d*+1 is below m * (1 + uniqueness). Writes into the
    // existing map; -1 for another volume type or a too small volume or map.
    virtual int selectDisparities(cv::Mat& disparity, const cv::Mat& cost, int rows, int cols,
                                  int D, float uniqueness);

    // Box sums of window x window cost lines (not normalised), in place; see
    // the source for the border rule. -1 for window < 1 or a too small volume.
    virtual int aggregateBox(cv::Mat& cost, int window, int cols, int rows, int D);

    // Not offered by the plain form: -1, volume unchanged.
    virtual int aggregateMultiScale(cv::Mat& cost, int passes, const cv::Mat& guide, int cols,
                                    int rows, int D, uint8_t limit, float sigma);

    // Fills the existing volume with min(T, sum of absolute channel
    // differences) of the left view (or the right view when rightView). cols,
    // rows: image size; firstColumn: D; step 1 or 2. leftPlanar and
    // rightPlanar (planar copies, see makePlanar) are read by the vectorised
    // form only and may be null. -1 (nothing written) when the images differ in
    // type or size, are not 8-bit with 1, 3 or 4 channels, or the volume is
    // neither float nor 16-bit.
    virtual int computeCostVolume(cv::Mat& cost, const cv::Mat& left, const cv::Mat& right,
                                  const cv::Mat* leftPlanar, const cv::Mat* rightPlanar, int cols,
                                  int rows, int D, int truncation, int firstColumn, int step,
                                  bool rightView);

    // Joint upsampling of a half-size (step 2) aggregated volume into a
    // full-resolution map of cols x rows volume pixels. left and right are the
    // interleaved images the half-size volume was computed from; the missing
    // full-resolution cost lines are computed from them with `truncation`.
    virtual int aggregateUpsampled(cv::Mat& disparity, const cv::Mat& halfCost,
                                   const cv::Mat& left, const cv::Mat& right,
                                   const cv::Mat& guide, int cols, int rows, int D,
                                   float uniqueness, int truncation, bool rightView);

    // One-step neighbour aggregation on alternating rows followed by the plain
    // selection of the rows it completes.
    virtual int aggregateNeighbours(cv::Mat& disparity, cv::Mat& cost, const cv::Mat& guide,
                                    int cols, int rows, int D, float uniqueness);

    // Parabola vertex through the costs at k-1, k, k+1 for 1 <= k <= D-2.
    virtual void refineSubpixel(cv::Mat& disparity, const cv::Mat& cost, int rows, int cols, int D);

    virtual void leftToRightVolume(cv::Mat& dst, const cv::Mat& src, int rows, int cols, int D);
    virtual void rightToLeftVolume(cv::Mat& dst, const cv::Mat& src, int rows, int cols, int D);

    // The largest absolute difference over the first three bytes.
    virtual uint8_t colorDistance(const uint8_t* a, const uint8_t* b) const;

    // rows*n x cols single-channel copy, row y*n + j = channel j of row y
    // (n = 3 or 4; other channel counts leave dst allocated and unfilled).
    static void makePlanar(cv::Mat& dst, const cv::Mat& src);
    // Moves each valid disparity to x - v/16 (right) or x + v/16 (left); the
    // larger disparity wins a shared target; unreached pixels are -16.
    void warpDisparityToRight(cv::Mat& dst, const cv::Mat& src) const;
    void warpDisparityToLeft(cv::Mat& dst, const cv::Mat& src) const;

    // The cost line of image column col of image row y of the view, as
    // computeCostVolume computes it. The images must already
    // have passed computeCostVolume's checks.
    static void freshCostLine(float* out, const cv::Mat& left, const cv::Mat& right, int y,
                              int col, int D, int truncation, bool rightView);

    const float* similarityTable() const { return m_similarity; }
    const uint16_t* quantisedTable() const { return m_quantised; }
    bool usesPlanarCopies() const { return m_planar; }
    int16_t invalidDisparity() const { return m_invalid; }

protected:
    // No one deletes a matcher through this base.
    ~DisparityCostVolume() = default;
    DisparityCostVolume(const DisparityCostVolume&) = default;
    DisparityCostVolume& operator=(const DisparityCostVolume&) = default;

    // Plain selection of one line (float or 16-bit values widened to float).
    int16_t selectPlain(const float* line, int D, float uniqueness, float none) const;

    int16_t m_invalid = -16;
    float m_similarity[256];
    uint16_t m_quantised[256];
    bool m_planar = true;
};

} // namespace halvern_sdk::zarun
