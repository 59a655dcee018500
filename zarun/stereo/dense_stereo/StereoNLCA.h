#pragma once
// Dense disparity of a rectified pair by non-local cost aggregation: a
// truncated absolute-difference cost volume over D disparities, aggregated
// along the minimum spanning tree of a guide image (or by a box, multi-scale,
// superpixel, neighbour or upsampling scheme), reduced to one disparity per
// pixel under a uniqueness test and cleaned by an optional left-right check,
// speckle removal, sub-pixel refinement and a median.
//
// Threads: one matcher serves one caller at a time (it keeps its images,
// volumes and trees between calls); inside compute it runs fork-join work
// that ends before compute returns. OpenCV errors propagate as exceptions.

#include <cstdint>

#include <opencv2/core.hpp>

#include "data_abstraction/ErrorReport.h"
#include "zarun/stereo/dense_stereo/DisparityCostVolumeSSE.h"
#include "zarun/stereo/dense_stereo/MinimumSpanningTree.h"
#include "zarun/stereo/dense_stereo/TreeFilter.h"

namespace halvern_sdk::zarun {

class StereoNLCA : public DisparityCostVolumeSSE, public TreeFilterSSE {
public:
    // The int is not used.
    explicit StereoNLCA(int unused = 0, double sigma = 0.05);
    ~StereoNLCA() override = default;
    StereoNLCA(const StereoNLCA&) = delete;
    StereoNLCA& operator=(const StereoNLCA&) = delete;

    // disparity: CV_16SC1 of the master's size; the first D columns 0, the
    // rest disparities in sixteenths of a pixel, -16 where invalid.
    // RESULT_FAILURE (reported, output untouched) when the images are empty,
    // differ in size or type, are not 8-bit with 1, 3 or 4 channels, are not
    // wider than D, or D is not a positive multiple of 16.
    RESULT compute(const cv::Mat& master, const cv::Mat& slave, cv::Mat& disparity);

    // Aggregates `cost` (the view's volume) by the aggregation mode and writes
    // the view's disparities into `disparity` (volume geometry).
    virtual void aggregate(cv::Mat& cost, cv::Mat& disparity, const TreeStructure& tree,
                           cv::Mat& guide, bool rightView);
    // The master view's aggregation, left-right check, speckles, sub-pixel
    // and median into `outView` (the valid part of the output).
    virtual void postProcess(cv::Mat& outView);

    uint8_t colorDistance(const uint8_t* a, const uint8_t* b) const override;

    // Configuration, written directly by the owner before compute.
    double similaritySigma;
    int similarityLimit = 3;
    double similarityOffset = 0.0;
    int costTruncation = 30;
    // 0 grey, 2 CIE L*a*b*, other values the input as it is.
    int colorModel = 2;
    // Pixels; 0 skips the slave view entirely.
    int leftRightTolerance = 0;
    int prefilterCap = 31;
    // 0 normalised response, 1 x-Sobel, 2 lightness equalisation (L*a*b*),
    // other values none.
    int prefilterType = 0;
    int prefilterWindow = 7;
    int speckleRange = 0;
    int speckleWindow = 128;
    float uniquenessRatio = 0.0f;
    // 0 the guide, 1 superpixel-smoothed guide, 2 bilateral-filtered guide,
    // 3 the guide through difference images; other values build no tree.
    int supportType = 0;
    int superpixelCount = 0;
    // 0 tree (every pixel), 1 tree with attached leaves, 2 tree on every second
    // pixel with folded cells, 3 + neighbour aggregation, 4 box, 5
    // multi-scale, 6 superpixels, 7 half-size volume with joint upsampling.
    int aggregationMode = 1;
    bool subpixel = false;
    // Median of (2h + 1); 16-bit medians above 5 are not available.
    int medianHalfSize = 2;
    int longEdgeLength = 16;
    float longEdgeFactor = 1.0f;
    int numberOfDisparities = 96;
    int costVolumeType = CV_32FC1;

    // Working data, readable for inspection after compute.
    const cv::Mat& masterDisparity() const { return m_masterDisparity; }
    const cv::Mat& slaveDisparity() const { return m_slaveDisparity; }
    const cv::Mat& masterCost() const { return m_masterCost; }
    const cv::Mat& slaveCost() const { return m_slaveCost; }
    const cv::Mat& masterGuide() const { return m_masterGuide; }
    const cv::Mat& slaveGuide() const { return m_slaveGuide; }
    const TreeStructure& masterTree() const { return m_masterTree; }
    const TreeStructure& slaveTree() const { return m_slaveTree; }
    cv::Rect validRect() const { return m_valid; }

private:
    void prepareImage(const cv::Mat& input, cv::Mat& image, cv::Mat* guide) const;
    void prepareColour(const cv::Mat& input, cv::Mat& image, cv::Mat* guide) const;
    void prepareCostVolume(int rows, int width, int D);
    void buildTreesAndVolumes();
    void buildTree(cv::Mat& guide, TreeStructure& tree);
    void superpixelGuide(cv::Mat& guide) const;
    bool treeFits(const TreeStructure& tree) const;
    int step() const { return aggregationMode == 7 ? 2 : 1; }

    cv::Mat m_master;
    cv::Mat m_slave;
    cv::Mat m_masterPlanar;
    cv::Mat m_slavePlanar;
    cv::Mat m_masterGuide;
    cv::Mat m_slaveGuide;
    cv::Rect m_valid;
    int m_rows = 0;
    int m_width = 0;
    int m_D = 0;
    cv::Mat m_masterDisparity;
    cv::Mat m_slaveDisparity;
    cv::Mat m_masterCost;
    cv::Mat m_slaveCost;
    TreeStructure m_masterTree;
    TreeStructure m_slaveTree;
    MinimumSpanningTree m_mst;
};

} // namespace halvern_sdk::zarun
