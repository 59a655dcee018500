/*
 * Keeps each non-empty channel of the template mask as its own region and draws numFeatures
 * scattered points from each one. processImpl must run before extractTemplate, which appends to
 * `features` rather than replacing them. quantize reads skinImage and skinMask, which this file
 * never sets.
 */
#include "zarun/object_detection/candidate_detector/template_matching/modality/SkinColorModality.h"

namespace halvern_sdk::zarun::linemod {

SkinColorModality::SkinColorModality(int32_t camera, const ZarunCache* cache)
    : Modality(MODALITY_SKIN_COLOR, camera, cache)
{
}

SkinColorModality::~SkinColorModality() = default;

RESULT SkinColorModality::processImpl(const cv::Mat& src, const cv::Mat& mask,
                                      data_abstraction::ParameterSet* /*context*/)
{
    image = src.clone();
    regionMasks.clear();
    // With no mask there are no regions, so extractTemplate then adds nothing and returns success.
    if (mask.empty()) return RESULT_OK;
    std::vector<cv::Mat> planes;
    cv::split(mask, planes);
    for (const cv::Mat& plane : planes) {
        // All-zero channels are skipped; for example, a BGR mask drawn only in red yields one
        // region.
        if (cv::sum(plane) != cv::Scalar::all(0)) regionMasks.push_back(plane);
    }
    return RESULT_OK;
}

RESULT SkinColorModality::quantize(cv::Mat& dst) const
{
    dst = cv::Mat::zeros(skinImage.size(), CV_8UC1);
    if (!skinImage.empty()) skinImage.copyTo(dst, skinMask);
    return RESULT_OK;
}

RESULT SkinColorModality::extractTemplate(std::vector<Feature>& features, cv::Point& /*anchor*/) const
{
    for (const cv::Mat& region : regionMasks) {
        cv::Mat eroded;
        // With distance 5, erosion stops once fewer than 25 × numFeatures pixels would remain.
        erodeMask(region, eroded, 5.0f, 3);
        std::vector<Feature> candidates;
        for (int r = 0; r < eroded.rows; ++r) {
            const uint8_t* row = eroded.ptr<uint8_t>(r);
            for (int c = 0; c < eroded.cols; ++c) {
                if (row[c] != 0) candidates.push_back(Feature{c, r, 0});
            }
        }
        // One region that is too small fails the whole call, but points already appended from
        // earlier regions stay in `features`.
        if (candidates.size() < numFeatures) return RESULT_FAILURE;
        std::vector<Feature> selected;
        selectScatteredFeatures(candidates, selected, 5.0f, numFeatures);
        features.insert(features.end(), selected.begin(), selected.end());
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun::linemod
