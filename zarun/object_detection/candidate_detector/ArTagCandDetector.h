#pragma once
// The coloured-marker candidate detector ("ARTAG"): finds blobs of one marker
// colour in the camera image and outputs the centre of each as a candidate
// with the invalid template reference. It ignores the foreground mask and
// uses no template database.
//
// Threads: the master and the slave instance run at once on two worker
// threads; each owns its image header, mask, kernels and blobs and only reads
// the frame.

#include <vector>

#include <opencv2/core.hpp>

#include "zarun/object_detection/CandidateDetector.h"

namespace halvern_sdk::zarun {

struct ColorBlob {
    double x = 0.0;       // centroid
    double y = 0.0;
    double radius = 0.0;  // median distance of the outline from the centroid
    double weight = 1.0;
};

class ArTagCandDetector : public CandidateDetector {
public:
    ArTagCandDetector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);

    // Reads its keys and builds the kernels; -2 for a missing key or a kernel
    // size below 1.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& in,
                   data_abstraction::ICandidates2D** out,
                   data_abstraction::ParameterSet* intermediateResults) override;
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // 255 where a pixel meets the rule of `selectedColor` with threshold t;
    // -1 when image and mask are not both continuous and of one size.
    static RESULT thresholdSelectedColor(const cv::Mat& image, cv::Mat& mask, int threshold, int selectedColor);
    // One blob per contour of the mask (outer and inner alike). A contour
    // without area (a lone pixel or a line) is centred at the mean of its
    // points.
    static void extractColorBlobs(const cv::Mat& mask, std::vector<ColorBlob>& blobs);

    const std::vector<ColorBlob>& blobs() const { return m_blobs; }
    const cv::Mat& colorMask() const { return m_colorMask; }

private:
    cv::Mat m_image;
    cv::Mat m_colorMask;
    cv::Mat m_erodeKernel;
    cv::Mat m_dilateKernel;
    std::vector<ColorBlob> m_blobs;
    int m_selectedColor = 0;
    int m_colorThreshold = 0;
    float m_maxArea = 0.0f;
};

} // namespace halvern_sdk::zarun
