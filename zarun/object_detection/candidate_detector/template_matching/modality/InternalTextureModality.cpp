/*
 * Builds a two-valued map of the image's smooth areas and picks scattered sample points from the
 * template mask. processImpl is reached through processColorCodedMask with the mask's red plane.
 * It measures how far each BGR channel differs from its blurred copy, keeps the largest difference
 * per pixel, inverts and thresholds it, then cleans the result into textureMask. quantize and
 * extractTemplate only read the stored mask and textureMask, so processImpl must run first.
 * setPars and read set the threshold through lowByte.
 */
#include "zarun/object_detection/candidate_detector/template_matching/modality/InternalTextureModality.h"

#include <cmath>
#include <limits>

#include <opencv2/imgproc.hpp>

namespace halvern_sdk::zarun::linemod {

namespace {

// The low 8 bits of the value truncated toward zero; a value beyond the
// 64-bit range keeps nothing.
uint8_t lowByte(double value)
{
    // The negated test also rejects NaN, which fails every comparison. For example, 300.7
    // truncates to 300, and 300 & 0xFF gives 44; -1.5 truncates to -1, whose low byte is 255.
    if (!(std::fabs(value) < 9.2e18)) return 0;
    return static_cast<uint8_t>(static_cast<uint64_t>(static_cast<int64_t>(value)) & 0xFFu);
}

} // namespace

InternalTextureModality::InternalTextureModality(int32_t camera, const ZarunCache* cache)
    : Modality(MODALITY_INTERNAL_TEXTURE, camera, cache)
{
}

InternalTextureModality::~InternalTextureModality() = default;

RESULT InternalTextureModality::processColorCodedMask(const cv::Mat& src, const cv::Mat& colourMask,
                                                      data_abstraction::ParameterSet* context)
{
    return processImpl(src, redPlaneOf(colourMask), context);
}

RESULT InternalTextureModality::setPars(const std::vector<float>& values)
{
    if (values.empty()) return RESULT_FAILURE;
    // With one value, or more than two, the threshold keeps its current value.
    numFeatures = static_cast<size_t>(values[0]);
    if (values.size() == 2) m_textureMagnitudeThreshold = lowByte(values[1]);
    return RESULT_OK;
}

void InternalTextureModality::read(const cv::FileNode& node)
{
    Modality::read(node);
    const cv::FileNode threshold = node["m_textureMagnitudeThreshold"];
    double value = 0.0;
    if (threshold.empty() || threshold.isNone()) {
        value = 0.0;
    } else if (threshold.isInt() || threshold.isReal()) {
        // Passing through float rounds the value to float precision before lowByte truncates it.
        value = static_cast<double>(static_cast<float>(static_cast<double>(threshold)));
    } else {
        // A node that is present but neither int nor real becomes 1e30, which lowByte turns into
        // 0, the same as a missing node.
        value = 1e30;
    }
    m_textureMagnitudeThreshold = lowByte(value);
}

void InternalTextureModality::write(cv::FileStorage& fs) const
{
    Modality::write(fs);
    fs << "m_textureMagnitudeThreshold" << static_cast<int>(m_textureMagnitudeThreshold);
}

RESULT InternalTextureModality::processImpl(const cv::Mat& src, const cv::Mat& newMask,
                                            data_abstraction::ParameterSet* /*context*/)
{
    // These are stored before the checks below, so a rejected image still replaces them while
    // textureMask keeps its previous result.
    mask = newMask;
    image = src;
    if (image.empty()) return RESULT_FAILURE;
    if (image.type() != CV_8UC3) {
        ZARUN_REPORT_ERROR("The internal-texture modality needs an 8-bit 3-channel image");
        return RESULT_FAILURE;
    }
    cv::split(image, m_planes.data());
    for (int i = 0; i < 3; ++i) {
        cv::Mat blurred;
        // A sigma of 100 in an 11x11 window gives almost equal weights, so `blurred` is close to
        // the local mean.
        cv::GaussianBlur(m_planes[i], blurred, cv::Size(11, 11), 100.0, 100.0, cv::BORDER_REFLECT_101);
        cv::absdiff(m_planes[i], blurred, m_contrast[i]);
    }
    cv::Mat contrast;
    cv::max(m_contrast[0], m_contrast[1], contrast);
    cv::max(contrast, m_contrast[2], contrast);
    cv::Mat inverse;
    // A flat pixel (contrast 0) becomes 255. THRESH_BINARY keeps values above the threshold, so a
    // threshold of 200 keeps only pixels whose contrast is below 55.
    cv::subtract(cv::Scalar::all(255), contrast, inverse);
    cv::Mat smooth;
    cv::threshold(inverse, smooth, m_textureMagnitudeThreshold, 255, cv::THRESH_BINARY);
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    // Three 3x3 erosions remove smooth patches narrower than about 7 pixels, and the five
    // dilations then grow the survivors by a net two pixels. The default border value does not
    // erode from the image edge.
    cv::erode(smooth, smooth, kernel, cv::Point(-1, -1), 3, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
    cv::dilate(smooth, textureMask, kernel, cv::Point(-1, -1), 5, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    return RESULT_OK;
}

RESULT InternalTextureModality::quantize(cv::Mat& dst) const
{
    // dst always has textureMask's size, so a stored mask of another non-empty size leaves it all
    // zeros.
    dst = cv::Mat::zeros(textureMask.size(), CV_8UC1);
    if (textureMask.empty()) return RESULT_OK;
    if (mask.empty()) {
        textureMask.copyTo(dst);
    } else if (mask.size() == textureMask.size()) {
        textureMask.copyTo(dst, mask);
    }
    return RESULT_OK;
}

RESULT InternalTextureModality::extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const
{
    cv::Mat eroded;
    // With no stored mask, `eroded` stays empty and every texture-map pixel becomes a candidate.
    erodeMask(mask, eroded, 5.0f, 3);
    // The eroded mask is read at every position of the texture map, so it
    // must have that size (or be absent).
    if (!eroded.empty() && eroded.size() != textureMask.size()) return RESULT_FAILURE;
    std::vector<Feature> candidates;
    for (int r = 0; r < textureMask.rows; ++r) {
        for (int c = 0; c < textureMask.cols; ++c) {
            if (eroded.empty() || eroded.at<uint8_t>(r, c) != 0) candidates.push_back(Feature{c, r, 0});
        }
    }
    if (candidates.size() < numFeatures) return RESULT_FAILURE;
    // For example, 10000 candidates and 100 features give 100 / 10 + 1.5 = 11.5 pixels as the
    // starting spacing.
    const float distance = std::sqrt(static_cast<float>(candidates.size())) /
                               std::sqrt(static_cast<float>(numFeatures)) +
                           1.5f;
    selectScatteredFeatures(candidates, features, distance, numFeatures);
    anchor = cv::Point(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min());
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun::linemod
