#pragma once
// The gradient 2-D outlier remover: a finger's tip stands out from its
// surroundings by a strong vertical change of brightness, so a finger
// candidate that does not sit on such a pixel is dropped. The mask is built
// per frame from the camera image's second and third channels: box blur,
// vertical Sobel, the stronger of the two, an adaptive threshold against
// the neighbourhood mean and a 3 x 3 opening. Candidates of other template
// classes always stay.
//
// Output lists follow the family's rule (OutlierRemover2D.h).
// Threads: one thread at a time; the two channels run side by side inside
// computeGradientMask on disjoint images, both finished before it returns.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/object_detection/OutlierRemover2D.h"

namespace halvern_sdk::zarun {

class Gradient2DRejector : public OutlierRemover2D {
public:
    Gradient2DRejector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~Gradient2DRejector() override;

    // Keys "gradient_magnitude_thresh" (USHORT), "blur_filter_bandwidth"
    // (FLOAT; an even integer part gains 1.0), "gradient_or_adap_th_win_size"
    // (INT; an even value gains 1) and "apply_on_slave" (BOOL), all required:
    // -2 with a report at the first missing one. A bandwidth that gives no
    // box of at least one pixel, or a window below 3, is refused (-2) too:
    // OpenCV would throw on every frame.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; -1 when the camera image is empty (on the master, or on the slave
    // with "apply_on_slave"), the output then being the unfiltered input.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;
    // Shows the display image in "<camera>: gradient OR".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // The mask of the image (0 or 255) into mask(); -1 for an empty image.
    RESULT computeGradientMask(const cv::Mat& image);
    // Drops the finger candidates of the output list off the mask; a
    // candidate whose pixel lies outside the mask counts as off. -1 without
    // a mask or an output list.
    RESULT filterCandidates();

    int boxSize() const;
    int windowSize() const { return m_windowSize; }
    const cv::Mat& mask() const { return m_mask; }

private:
    void makeWorkImages(int rows, int cols);

    bool m_applyOnSlave = true;
    uint16_t m_magnitudeThreshold = 0;
    float m_blurBandwidth = 0.0f;
    int32_t m_windowSize = 0;
    cv::Mat m_blurred1, m_blurred2;
    std::vector<cv::Mat> m_channels;
    cv::Mat m_magnitude;
    cv::Mat m_gradient1, m_gradient2;
    cv::Mat m_mask;
    cv::Mat m_opened; // the opening's intermediate
    cv::Mat m_display;
};

} // namespace halvern_sdk::zarun
