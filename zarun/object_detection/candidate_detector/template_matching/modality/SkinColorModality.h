#pragma once
// Skin-colour modality: scattered points inside the finger's colour regions,
// which the colour-based stages sample.

#include <vector>

#include "zarun/object_detection/candidate_detector/template_matching/modality/Modality.h"

namespace halvern_sdk::zarun::linemod {

class SkinColorModality : public Modality {
public:
    SkinColorModality(int32_t camera, const ZarunCache* cache);
    ~SkinColorModality() override;

    // Copies the skin image where the skin mask is set; both are empty unless
    // a caller has set them, so the result is then an empty image.
    RESULT quantize(cv::Mat& dst) const override;
    // One scattered selection of numFeatures points per region mask.
    RESULT extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const override;
    RESULT initImpl() override { return RESULT_OK; }

    const std::vector<cv::Mat>& getRegionMasks() const { return regionMasks; }

protected:
    // Keeps the image and one region per mask channel in use.
    RESULT processImpl(const cv::Mat& src, const cv::Mat& mask,
                       data_abstraction::ParameterSet* context) override;

private:
    cv::Mat image;
    std::vector<cv::Mat> regionMasks;
    cv::Mat skinImage;
    cv::Mat skinMask;
};

} // namespace halvern_sdk::zarun::linemod
