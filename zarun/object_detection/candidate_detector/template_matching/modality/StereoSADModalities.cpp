/*
 * Stereo modalities build a fixed point set from a template image while templates are made, and
 * hand it out as features. setTemplateImage stores copies, each subclass's initImpl converts them
 * and appends a set to pointSets, and extractTemplate maps the first set through the current
 * rotation and scale. The internal variant draws random points inside the masked finger. The
 * silhouette variant keeps evenly spaced points of the longest outer contour where the mask's red
 * plane is 255. processColorCodedMask is not implemented here.
 */
#include "zarun/object_detection/candidate_detector/template_matching/modality/StereoSADModalities.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <opencv2/imgproc.hpp>

#include "zarun/object_detection/candidate_detector/template_matching/Template.h"

namespace halvern_sdk::zarun::linemod {

StereoSADModality::StereoSADModality(MODALITY type, int32_t camera, const ZarunCache* cache)
    : Modality(type, camera, cache)
{
}

StereoSADModality::~StereoSADModality() = default;

RESULT StereoSADModality::processColorCodedMask(const cv::Mat& /*src*/, const cv::Mat& /*mask*/,
                                                data_abstraction::ParameterSet* /*context*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

void StereoSADModality::setTemplateImage(const cv::Mat& templateImage, const cv::Mat& colourMask)
{
    // Cloned so that later changes to the caller's images do not reach the stored template.
    image = templateImage.clone();
    maskImage = colourMask.clone();
}

bool StereoSADModality::greyTemplate(cv::Mat& grey)
{
    // An empty mask fails here too, since an empty cv::Mat reports type CV_8UC1.
    if (image.type() != CV_8UC3 || maskImage.type() != CV_8UC3 || maskImage.size() != image.size()) {
        ZARUN_REPORT_ERROR("The stereo template needs a BGR image and a BGR mask of its size");
        return false;
    }
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    // extractTemplate uses these sizes for the pose centre and the debug view.
    templateCols = image.cols;
    templateRows = image.rows;
    return true;
}

RESULT StereoSADModality::extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const
{
    if (pointSets.empty()) {
        ZARUN_REPORT_ERROR("No stereo point set has been built for template extraction");
        return RESULT_FAILURE;
    }
    // Only the first set is used, though each initImpl call appends another.
    const cv::Mat T = poseTransform(templateCols, templateRows);
    cv::Mat view;
    if (debugViews) view = cv::Mat::zeros(templateRows, templateCols, CV_8UC3);
    for (const cv::Point& p : pointSets.front()) {
        const cv::Point mapped = mapPoint(T, p.x, p.y);
        const int x = mapped.x;
        const int y = mapped.y;
        features.push_back(Feature{x, y, 0});
        // The bounds check guards only the debug drawing; features outside the template area are
        // still kept.
        if (!view.empty() && x >= 0 && y >= 0 && x < view.cols && y < view.rows) {
            view.at<cv::Vec3b>(y, x) = cv::Vec3b(255, 255, 255);
        }
    }
    anchor = cv::Point(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min());
    debugShow("Image", view);
    return RESULT_OK;
}

StereoSADInternalModality::StereoSADInternalModality(int32_t camera, const ZarunCache* cache)
    : StereoSADModality(MODALITY_STEREO_SAD_INTERNAL, camera, cache)
{
}

RESULT StereoSADInternalModality::initImpl()
{
    // Without a template image, pointSets is left unchanged and the call succeeds.
    if (image.empty()) return RESULT_OK;
    // The drawn points become the template's features, of which a template
    // holds at most kMaxFeaturesPerModality; a count from a damaged template
    // file would otherwise size the draw.
    if (numFeatures > kMaxFeaturesPerModality) {
        ZARUN_REPORT_ERROR("StereoSADInternal numFeatures " + std::to_string(numFeatures) + " is more than the " +
                           std::to_string(kMaxFeaturesPerModality) + " features a template holds");
        return RESULT_BAD_PARAMETER;
    }
    cv::Mat grey;
    if (!greyTemplate(grey)) return RESULT_FAILURE;
    // The mask is converted in place, so a second initImpl call fails greyTemplate because the
    // mask is no longer CV_8UC3.
    cv::cvtColor(maskImage, maskImage, cv::COLOR_BGR2GRAY);

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(grey.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    if (contours.empty()) {
        ZARUN_REPORT_ERROR("Candidate features not found in current image");
        return RESULT_FAILURE;
    }
    // Only the first contour's bounding box limits the region of the mask that is copied.
    const cv::Rect box = cv::boundingRect(contours.front());
    cv::Mat inside = cv::Mat::zeros(maskImage.size(), CV_8UC1);
    maskImage(box).copyTo(inside(box));
    debugShow("StereoSADInternalModality Mask Image", inside);
    // Any non-zero mask value becomes 255, so the ==255 candidate test below agrees with erosion.
    inside.setTo(255, inside != 0);
    cv::Mat eroded;
    // With distance 1 the target is numFeatures pixels; 200 features allow up to five erosions
    // while at least 200 pixels remain.
    erodeMask(inside, eroded, 1.0f, 5);

    std::vector<cv::Point> candidates;
    for (int r = 0; r < eroded.rows; ++r) {
        const uint8_t* row = eroded.ptr<uint8_t>(r);
        for (int c = 0; c < eroded.cols; ++c) {
            if (row[c] == 255) candidates.emplace_back(c, r);
        }
    }
    // With numFeatures 0, an empty candidate list still succeeds and stores an empty set.
    if (candidates.empty() && numFeatures > 0) {
        ZARUN_REPORT_ERROR("Candidate features not found in current image");
        return RESULT_FAILURE;
    }
    std::vector<cv::Point> drawn;
    drawn.reserve(numFeatures);
    for (size_t i = 0; i < numFeatures; ++i) {
        // std::rand draws with repetition from the process-wide generator, so the same image gives
        // the same points only under the same seed.
        drawn.push_back(candidates[static_cast<size_t>(std::rand()) % candidates.size()]);
    }
    pointSets.push_back(std::move(drawn));
    return RESULT_OK;
}

StereoSADSilhouetteModality::StereoSADSilhouetteModality(int32_t camera, const ZarunCache* cache)
    : StereoSADModality(MODALITY_STEREO_SAD_SILHOUETTE, camera, cache)
{
}

RESULT StereoSADSilhouetteModality::initImpl()
{
    if (image.empty()) return RESULT_OK;
    cv::Mat grey;
    if (!greyTemplate(grey)) return RESULT_FAILURE;
    // Every non-zero grey pixel becomes 255, giving findContours a binary silhouette.
    grey.setTo(255, grey != 0);
    const cv::Mat red = redPlaneOf(maskImage);
    debugShow("Mask Image", red);

    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(grey, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_NONE);
    size_t longest = 0;
    // The contour with the most points wins; the first one wins ties.
    for (size_t i = 1; i < contours.size(); ++i) {
        if (contours[i].size() > contours[longest].size()) longest = i;
    }
    if (contours.empty() || contours[longest].empty()) {
        ZARUN_REPORT_ERROR("Candidate features not found in current image");
        return RESULT_FAILURE;
    }
    std::vector<cv::Point> kept;
    for (const cv::Point& p : contours[longest]) {
        // red is single-channel 8-bit here, because greyTemplate has required a 3-channel mask.
        if (red.at<uint8_t>(p) == 255) kept.push_back(p);
    }
    std::vector<cv::Point> set;
    if (!kept.empty() && numFeatures > 0) {
        // For example, 250 kept points and 100 features give a step of ceil(2.5) = 3, so indices
        // 0, 3, …, 249 give 84 points, fewer than numFeatures.
        const size_t step = static_cast<size_t>(
            std::ceil(static_cast<float>(kept.size()) / static_cast<float>(numFeatures)));
        for (size_t i = 0; i < kept.size(); i += step) set.push_back(kept[i]);
    }
    // A set is appended even when empty, so extractTemplate then yields no features.
    pointSets.push_back(std::move(set));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun::linemod
