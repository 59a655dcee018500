#pragma once
// Non-local aggregation of a cost volume over a spanning tree: every cost
// line becomes the sum over all pixels weighted by the product of the
// similarities on the tree path (two passes, leaves to root and back), plus
// the folding and spreading of 2x2 cells around a tree built on every second
// pixel. TreeFilterSSE holds the vectorised forms.
//
// Threads: filter, foldCells and spreadCells only read the tables and the
// tree and write the volume they are given, so two views may be filtered at
// once; initWeights must not run meanwhile.

#include <cstdint>

#include <opencv2/core.hpp>

#include "zarun/stereo/dense_stereo/MinimumSpanningTree.h"

namespace halvern_sdk::zarun {

class TreeFilter {
public:
    TreeFilter();
    virtual ~TreeFilter() = default;

    // W[t] as the cost volume's similarity table, 1 - W[t]^2, and both in
    // quarter units (entries 0..255 and 256..511).
    void initWeights(double sigma, int limit, double offset);

    // The volume holds one D-element cost line per guide pixel (the tree's
    // pixel numbers). Float volumes in float; 16-bit volumes in quarter units
    // with saturation at 65535. -1 (unchanged) for another type or a volume
    // smaller than the tree's pixels.
    virtual int filter(cv::Mat& cost, int D, const TreeStructure& tree);
    // Complete 2x2 cells with even top-left corner: spreadCells gives each of
    // the three other pixels (1 - w^2) C + w C(corner); foldCells adds them,
    // weighted, into the corner. -1 for another type or sizes that do not fit.
    virtual int spreadCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D);
    virtual int foldCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D);
    virtual uint8_t colorDistance(const uint8_t* a, const uint8_t* b) const;

    const float* treeSimilarityTable() const { return m_weights; }
    const uint16_t* treeQuantisedTable() const { return m_quantisedWeights; }

    // The quarter-unit steps of the 16-bit filter, shared by both forms.
    static uint16_t quarterUp(uint16_t parent, uint16_t child, uint16_t q);
    static uint16_t quarterDown(uint16_t child, uint16_t parent, uint16_t q);
    static uint16_t quarterOf(float w);

protected:
    static bool fits(const cv::Mat& cost, int D, const TreeStructure& tree);
    static bool cellsFit(const cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D);

    float m_weights[256];
    float m_oneMinusSquare[256];
    uint16_t m_quantisedWeights[512];
    double m_sigma = 0.0;
    int32_t m_limit = 0;
    double m_offset = 0.0;
};

class TreeFilterSSE : public TreeFilter {
public:
    TreeFilterSSE() = default;
    int filter(cv::Mat& cost, int D, const TreeStructure& tree) override;
    int spreadCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D) override;
    int foldCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D) override;
    uint8_t colorDistance(const uint8_t* a, const uint8_t* b) const override;
};

} // namespace halvern_sdk::zarun
