#pragma once
// The silhouette-gradient modality: quantised gradient orientations, the
// only image the matcher's response maps are built from.

#include <array>
#include <vector>

#include "zarun/object_detection/candidate_detector/template_matching/modality/Modality.h"

namespace halvern_sdk::zarun::linemod {

// Where a template's gradient features are sampled, in the coordinates of
// the template area at rotation 0 and scale 100 (template making only). The
// third value of a point is not used.
struct GradientTemplateShape {
    std::vector<cv::Point3i> primaryPoints;
    std::vector<cv::Point3i> secondaryPoints;
    std::vector<cv::Point3i> tertiaryPoints;
    int32_t templateRows = 0;
    int32_t templateCols = 0;
    bool anchorFromCentroid = false;
    int32_t primarySpacing = 1;
    int32_t secondarySpacing = 1;
    cv::Point templateAnchor{0, 0};
};

class GradientModality : public Modality {
public:
    // Mode 0 votes over the pixel alone; any other mode over a 5x5 window.
    GradientModality(int32_t camera, int32_t mode, const ZarunCache* cache);
    ~GradientModality() override;

    RESULT processColorCodedMask(const cv::Mat& src, const cv::Mat& mask,
                                 data_abstraction::ParameterSet* context) override;
    RESULT quantize(cv::Mat& dst) const override;
    // Samples the quantised image of the last process at the shape's points,
    // mapped into the pose of setRotationAndScale; appends to `features`.
    RESULT extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const override;
    RESULT initImpl() override { return RESULT_OK; }

    // Red strokes along the quantised edges, every 7 pixels.
    void drawQuantized(cv::Mat& image) const;

    // The neighbourhood vote: every non-flat pixel at least window/2 (and 1)
    // pixels inside the image gets the label most frequent in its window x
    // window neighbourhood (the lower one on ties) when it reaches
    // window^2 x fraction pixels (rounded); every other pixel is 0.
    static void voteLabels(const cv::Mat& labels, const cv::Mat& flat, int window, float fraction,
                           cv::Mat& out);

    void setTemplateShape(const GradientTemplateShape& shape);
    const GradientTemplateShape& templateShape() const { return m_shape; }
    const cv::Mat& quantizedImage() const { return quantized; }

protected:
    RESULT processImpl(const cv::Mat& src, const cv::Mat& mask,
                       data_abstraction::ParameterSet* context) override;

private:
    int32_t mode;
    int32_t modeWindow;
    float modeFraction = 0.33f;
    GradientTemplateShape m_shape;
    cv::Mat quantized;
    cv::Mat mask;
    // Working images kept between frames.
    cv::Mat m_labels;
    cv::Mat m_flat;
    cv::Mat m_gx;
    cv::Mat m_gy;
};

} // namespace halvern_sdk::zarun::linemod
