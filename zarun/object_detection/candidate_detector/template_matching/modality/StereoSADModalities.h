#pragma once
// The two stereo modalities: they carry, in every template, the points at
// which stereo compares the two camera images of a matched finger. They do
// not process images at run time; their features come with the templates.

#include <vector>

#include "zarun/object_detection/candidate_detector/template_matching/modality/Modality.h"

namespace halvern_sdk::zarun::linemod {

class StereoSADModality : public Modality {
public:
    ~StereoSADModality() override;

    RESULT processColorCodedMask(const cv::Mat& src, const cv::Mat& mask,
                                 data_abstraction::ParameterSet* context) override;
    // The first point set mapped into the pose of setRotationAndScale.
    RESULT extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const override;

    // The template image (8-bit BGR) and its colour-coded mask from which
    // initImpl builds a point set (template making only).
    void setTemplateImage(const cv::Mat& templateImage, const cv::Mat& colourMask);
    const std::vector<std::vector<cv::Point>>& getPointSets() const { return pointSets; }

protected:
    StereoSADModality(MODALITY type, int32_t camera, const ZarunCache* cache);
    // The template image in grey, its size taken as the template's; false
    // (reported) when the image and mask cannot make a point set.
    bool greyTemplate(cv::Mat& grey);

    std::vector<std::vector<cv::Point>> pointSets;
    int32_t templateCols = 0;
    int32_t templateRows = 0;
    cv::Mat image;
    cv::Mat maskImage;
};

class StereoSADInternalModality : public StereoSADModality {
public:
    StereoSADInternalModality(int32_t camera, const ZarunCache* cache);
    // With a template image: numFeatures points drawn (with repetition)
    // from the inside of the finger; more than kMaxFeaturesPerModality is
    // refused (reported, -2).
    RESULT initImpl() override;
};

class StereoSADSilhouetteModality : public StereoSADModality {
public:
    StereoSADSilhouetteModality(int32_t camera, const ZarunCache* cache);
    // With a template image: points spaced along the finger's outline.
    RESULT initImpl() override;
};

} // namespace halvern_sdk::zarun::linemod
