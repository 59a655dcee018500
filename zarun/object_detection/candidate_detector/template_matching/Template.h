#pragma once
// One matching template: the box it was made in, its pose, the fingertip
// inside the box, one feature list per modality and the rotated box around
// its gradient features.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/DatabaseReference.h"
#include "data_abstraction/ErrorReport.h"
#include "zarun/object_detection/candidate_detector/template_matching/LinemodTypes.h"

namespace halvern_sdk::zarun::linemod {

// The features of one modality of one template are summed in 8 bits with
// responses of at most 4 each, so more than this many would wrap.
inline constexpr size_t kMaxFeaturesPerModality = 63;

struct RotatedBox {
    int32_t width = std::numeric_limits<int32_t>::max();
    int32_t height = std::numeric_limits<int32_t>::max();
    std::array<cv::Point, 4> corners{};   // in OpenCV's vertex order
    float angle = std::numeric_limits<float>::max();
    cv::Point centre{std::numeric_limits<int32_t>::max(), 0};
};

// The modality of each position of a template's "templates" list.
using ModalityMap = std::map<uint64_t, MODALITY>;

class Template : public data_abstraction::DatabaseEntry {
public:
    Template() = default;
    // The box of the copy is recomputed from the copied gradient features.
    Template(const Template& other);
    Template& operator=(const Template& other);
    ~Template() override;
    using data_abstraction::DatabaseEntry::operator=;

    // Reads one element of a class's template list. A template that the
    // matcher could not use safely (box size missing or unset, a label
    // outside 0..7, a feature outside the box, more than
    // kMaxFeaturesPerModality features of one modality) is refused with -1,
    // as is a storage error.
    RESULT read(const cv::FileNode& node, const ModalityMap& modalityMap);

    cv::Point anchor{0, 0};
    std::array<std::vector<Feature>, kNumModalities> features;
    RotatedBox box;
};

RotatedBox rotatedBoxFromPoints(const std::vector<Feature>& features);
RotatedBox translateRotatedBox(const RotatedBox& box, const cv::Point& offset);
RotatedBox scaleRotatedBox(const RotatedBox& box, float factor);
RotatedBox scaleRotatedBoxXY(const RotatedBox& box, const cv::Point2f& factors);

} // namespace halvern_sdk::zarun::linemod
