/*
 * Parses one matching template from a template-file node into a Template, refusing any the matcher
 * could not use, and derives a rotated box around its silhouette-gradient features. read resets
 * every field first. It then takes size, pose and anchor from the first element of the "templates"
 * list. Each element whose position modalityMap maps to a known modality fills that modality's
 * feature list, and validFeatures checks each list. The box is recomputed from the gradient
 * features at the end of a successful read and on copy or assignment; translateRotatedBox and
 * scaleRotatedBoxXY later shift or resize such a box.
 */
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"

#include <string>

#include <opencv2/imgproc.hpp>

namespace halvern_sdk::zarun::linemod {

namespace {

// Marks an integer field as not read yet; read refuses a width or height still holding it.
constexpr int32_t kUnsetInt = std::numeric_limits<int32_t>::max();

// Takes size and centre as the caller gives them and the angle from the rectangle, and rounds its
// four vertices to integer corners in the order RotatedRect::points returns them.
RotatedBox boxFromRect(const cv::RotatedRect& rect, int32_t width, int32_t height,
                       const cv::Point& centre)
{
    RotatedBox box;
    box.width = width;
    box.height = height;
    box.angle = rect.angle;
    box.centre = centre;
    cv::Point2f vertices[4];
    rect.points(vertices);
    for (int i = 0; i < 4; ++i) {
        box.corners[i] = cv::Point(cvRound(vertices[i].x), cvRound(vertices[i].y));
    }
    return box;
}

// Whether every feature has a label 0..7 and lies inside the template box;
// reports the first one that does not.
bool validFeatures(const std::vector<Feature>& features, int32_t width, int32_t height,
                   const std::string& modality)
{
    // The box covers columns 0..width-1 and rows 0..height-1, so a feature at x == width or y ==
    // height already lies outside.
    for (const Feature& f : features) {
        if (f.label < 0 || f.label > 7) {
            ZARUN_REPORT_ERROR("Invalid template: a " + modality + " feature has the label " +
                               std::to_string(f.label));
            return false;
        }
        if (f.x < 0 || f.y < 0 || f.x >= width || f.y >= height) {
            ZARUN_REPORT_ERROR("Invalid template: the " + modality + " feature (" +
                               std::to_string(f.x) + ", " + std::to_string(f.y) +
                               ") lies outside the template box");
            return false;
        }
    }
    return true;
}

} // namespace

Template::Template(const Template& other)
    : data_abstraction::DatabaseEntry(other), anchor(other.anchor), features(other.features),
      box(rotatedBoxFromPoints(features[MODALITY_SILHOUETTE_GRADIENT]))
{
}

Template& Template::operator=(const Template& other)
{
    if (this != &other) {
        data_abstraction::DatabaseEntry::operator=(other);
        anchor = other.anchor;
        features = other.features;
        box = rotatedBoxFromPoints(features[MODALITY_SILHOUETTE_GRADIENT]);
    }
    return *this;
}

Template::~Template() = default;

RESULT Template::read(const cv::FileNode& node, const ModalityMap& modalityMap)
{
    try {
        // Resetting everything first means a read that fails part way leaves the template marked
        // unset rather than holding a mix of old and new values.
        width = kUnsetInt;
        height = kUnsetInt;
        rotation = kUnsetInt;
        scale = std::numeric_limits<float>::max();
        anchor = cv::Point(kUnsetInt, kUnsetInt);
        for (auto& list : features) list.clear();
        box = RotatedBox();

        const cv::FileNode list = node["templates"];
        // Size, pose and anchor come only from the first element; the other elements only
        // contribute features.
        const cv::FileNode first = list[0];
        width = static_cast<int>(first["width"]);
        height = static_cast<int>(first["height"]);
        rotation = static_cast<int>(first["rotation"]);
        // The file stores the scale in percent as an integer, so 120 becomes 1.2f.
        scale = static_cast<float>(static_cast<int>(first["scale"])) / 100.0f;

        // A missing coordinate reads as 0, so a template with neither "tip" nor "anchor_point"
        // gets the anchor (0, 0).
        const cv::FileNode anchorNode = first["tip"].empty() ? first["anchor_point"] : first["tip"];
        const size_t anchorCount = anchorNode.isSeq() ? anchorNode.size() : 0;
        anchor.x = anchorCount > 0 ? static_cast<int>(anchorNode[0]) : 0;
        anchor.y = anchorCount > 1 ? static_cast<int>(anchorNode[1]) : 0;

        // A missing, unset or empty box would let the matcher's sliding sums
        // start outside its memories.
        if (width <= 0 || height <= 0 || width == kUnsetInt || height == kUnsetInt) {
            ZARUN_REPORT_ERROR("Invalid template: width and height must be set and positive");
            return RESULT_FAILURE;
        }

        const size_t elements = list.isSeq() ? list.size() : 0;
        // Element k holds the features of the modality that modalityMap gives for position k;
        // elements beyond the map's size are ignored.
        for (size_t k = 0; k < elements && k < modalityMap.size(); ++k) {
            const MODALITY m = modalityMap.at(k);
            // A modality name the system does not know has no feature list.
            if (m < 0 || m >= kNumModalities) continue;
            const cv::FileNode featureNodes = list[static_cast<int>(k)]["features"];
            const size_t count = featureNodes.isSeq() ? featureNodes.size() : 0;
            if (count > kMaxFeaturesPerModality) {
                ZARUN_REPORT_ERROR("Invalid template: " + std::to_string(count) + " " +
                                   modalityName(m) + " features, at most " +
                                   std::to_string(kMaxFeaturesPerModality) + " are allowed");
                return RESULT_FAILURE;
            }
            std::vector<Feature>& out = features[m];
            // Each feature is read as a sequence x, y, label; assign replaces whatever the list
            // held before.
            out.assign(count, Feature{});
            for (size_t j = 0; j < count; ++j) {
                const cv::FileNode f = featureNodes[static_cast<int>(j)];
                out[j].x = static_cast<int>(f[0]);
                out[j].y = static_cast<int>(f[1]);
                out[j].label = static_cast<int>(f[2]);
            }
            if (!validFeatures(out, width, height, modalityName(m))) return RESULT_FAILURE;
        }
        // Reached only after every list passed validation, so the box rests on accepted features.
        box = rotatedBoxFromPoints(features[MODALITY_SILHOUETTE_GRADIENT]);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(std::string("Cannot parse the FileNode: ") + e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RotatedBox rotatedBoxFromPoints(const std::vector<Feature>& features)
{
    // With no gradient features the box is zero in size, angle and centre, instead of the unset
    // maxima a default RotatedBox carries.
    if (features.empty()) {
        RotatedBox box;
        box.width = 0;
        box.height = 0;
        box.angle = 0.0f;
        box.centre = cv::Point(0, 0);
        return box;
    }
    std::vector<cv::Point> points;
    points.reserve(features.size());
    for (const Feature& f : features) points.emplace_back(f.x, f.y);
    // minAreaRect gives the smallest rectangle of any rotation around the feature positions; its
    // size and centre are rounded to whole pixels, e.g. a width of 20.6 becomes 21.
    const cv::RotatedRect rect = cv::minAreaRect(points);
    return boxFromRect(rect, cvRound(rect.size.width), cvRound(rect.size.height),
                       cv::Point(cvRound(rect.center.x), cvRound(rect.center.y)));
}

RotatedBox translateRotatedBox(const RotatedBox& box, const cv::Point& offset)
{
    // Width, height and angle are kept; the centre and all four corners move by the same offset.
    RotatedBox moved = box;
    moved.centre += offset;
    for (cv::Point& corner : moved.corners) corner += offset;
    return moved;
}

RotatedBox scaleRotatedBoxXY(const RotatedBox& box, const cv::Point2f& factors)
{
    // Each side scales and rounds on its own, e.g. a width of 20 with factors.x 1.5 gives 30;
    // centre and angle stay, and the corners are recomputed from the new rectangle.
    const int32_t width = cvRound(static_cast<float>(box.width) * factors.x);
    const int32_t height = cvRound(static_cast<float>(box.height) * factors.y);
    const cv::RotatedRect rect(cv::Point2f(static_cast<float>(box.centre.x),
                                           static_cast<float>(box.centre.y)),
                               cv::Size2f(static_cast<float>(width), static_cast<float>(height)),
                               box.angle);
    return boxFromRect(rect, width, height, box.centre);
}

RotatedBox scaleRotatedBox(const RotatedBox& box, float factor)
{
    // Uniform scaling is the two-factor case with equal factors.
    return scaleRotatedBoxXY(box, cv::Point2f(factor, factor));
}

} // namespace halvern_sdk::zarun::linemod
