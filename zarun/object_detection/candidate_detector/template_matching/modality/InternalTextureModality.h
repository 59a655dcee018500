#pragma once
// Internal-texture modality: the image's smooth regions as a two-valued map,
// and scattered points inside the finger that the texture-based stages sample.

#include <array>
#include <vector>

#include "zarun/object_detection/candidate_detector/template_matching/modality/Modality.h"

namespace halvern_sdk::zarun::linemod {

class InternalTextureModality : public Modality {
public:
    InternalTextureModality(int32_t camera, const ZarunCache* cache);
    ~InternalTextureModality() override;

    RESULT processColorCodedMask(const cv::Mat& src, const cv::Mat& mask,
                                 data_abstraction::ParameterSet* context) override;
    // numFeatures = first value; with exactly two values the threshold = the
    // low 8 bits of the second.
    RESULT setPars(const std::vector<float>& values) override;
    void read(const cv::FileNode& node) override;
    void write(cv::FileStorage& fs) const override;
    RESULT quantize(cv::Mat& dst) const override;
    // Replaces `features` with numFeatures points scattered over the mask.
    RESULT extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const override;
    RESULT initImpl() override { return RESULT_OK; }

    uint8_t getTextureMagnitudeThreshold() const { return m_textureMagnitudeThreshold; }
    const cv::Mat& getTextureMask() const { return textureMask; }

protected:
    RESULT processImpl(const cv::Mat& src, const cv::Mat& mask,
                       data_abstraction::ParameterSet* context) override;

private:
    cv::Mat image;
    cv::Mat mask;
    cv::Mat textureMask;
    std::array<cv::Mat, 3> m_planes;
    std::array<cv::Mat, 3> m_contrast;
    uint8_t m_textureMagnitudeThreshold = 0;
};

} // namespace halvern_sdk::zarun::linemod
