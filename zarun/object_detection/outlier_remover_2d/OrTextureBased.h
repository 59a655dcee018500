#pragma once
// The texture 2-D outlier remover: a finger's inside is smooth, so a
// candidate whose template's internal-texture features do not fall on
// smooth pixels often enough is dropped. Per frame each channel's
// difference from its 11 x 11 Gaussian blur gives its texture; a pixel is
// smooth where the strongest of the three stays low enough (inverted above
// "texture_threshold"); the smooth mask is eroded and dilated. Every
// template class is judged alike.
//
// The camera's template matcher ("<camera>_linemode_detector") is fetched
// once and kept, and only once it is known to carry the "InternalTexture"
// modality. Templates hold their feature lists by modality kind, so the
// filter reads the internal-texture list whatever the matcher's order.
//
// Output lists follow the family's rule (OutlierRemover2D.h).
// Threads: one thread at a time; the three channels run side by side inside
// computeTextureMask, all finished before it goes on.

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "zarun/object_detection/OutlierRemover2D.h"

namespace halvern_sdk::zarun {

class OrTextureBased : public OutlierRemover2D {
public:
    OrTextureBased(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache);
    ~OrTextureBased() override;

    // Keys "texture_threshold" (UINT, its low 8 bits kept), "match_threshold"
    // (FLOAT, percent), "apply_on_slave" (BOOL), "erosion_iterations" and
    // "dilation_iterations" (INT), all required: -2 with a report at the
    // first missing one.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; -1 while the matcher is unknown (without report when the frame's
    // intermediate results lack it, with "Modality not found in the loaded
    // YAML file." when it has no "InternalTexture") or when the camera image
    // is empty; the output is then the unfiltered input. "showThisModule"
    // (BOOL) in the intermediate results turns the display image on or off.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& input,
                   data_abstraction::ICandidates2D** output, data_abstraction::ParameterSet* intermediates) override;
    // Shows the display image in "<camera>: texture OR".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;

    // The texture mask of the image into textureMask(); -1 for an empty image.
    RESULT computeTextureMask(const cv::Mat& image);
    // Drops the output list's candidates whose feature coverage on the
    // texture mask lies below the match threshold. -1 without an output.
    virtual RESULT filterCandidates();

    uint8_t textureThreshold() const { return m_textureThreshold; }
    const cv::Mat& textureMask() const { return m_textureMask; }
    const cv::Mat& displayImage() const { return m_display; }

private:
    void makeWorkImages(int rows, int cols);

    int32_t m_erosionIterations = 1;
    int32_t m_dilationIterations = 1;
    bool m_applyOnSlave = true;
    bool m_show = false;
    cv::Mat m_display;
    std::vector<cv::Mat> m_displayChannels;
    std::vector<cv::Mat> m_channels;
    std::array<cv::Mat, 3> m_response;
    std::array<cv::Mat, 3> m_blurred;
    cv::Mat m_strongest;
    cv::Mat m_textureMask;
    uint8_t m_textureThreshold = 0;
    float m_matchThreshold = -1.0f;
};

} // namespace halvern_sdk::zarun
