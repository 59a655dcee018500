#pragma once
// Records shared by the matcher, its templates and its modalities.

#include <cstdint>
#include <limits>
#include <string>

namespace halvern_sdk::zarun::linemod {

// The feature kinds; the value indexes a template's feature lists and the
// modality-name table.
enum MODALITY : int32_t {
    MODALITY_SILHOUETTE_GRADIENT = 0,
    MODALITY_SKIN_COLOR = 1,
    MODALITY_INTERNAL_TEXTURE = 2,
    MODALITY_STEREO_SAD_SILHOUETTE = 3,
    MODALITY_STEREO_SAD_INTERNAL = 4,
    MODALITY_INVALID = 5,
};

inline constexpr int32_t kNumModalities = 5;

// The modality of a name; MODALITY_INVALID for any other text.
MODALITY modalityFromName(const std::string& name);
// The table name of a modality ("Invalid" outside 0..4).
const std::string& modalityName(MODALITY modality);

// One template feature: column and row inside the template box and a label
// (the orientation 0..7 for the gradient modality, 0 for the others).
struct Feature {
    int32_t x = 0;
    int32_t y = 0;
    int32_t label = 0;

    bool operator==(const Feature& other) const = default;
};

// One position where a template fits the image.
struct Match {
    int32_t x = 0;
    int32_t y = 0;
    float similarity = 0.0f;
    int32_t classId = 0;
    int32_t templateId = 0;
    // Not computed yet while it holds the largest float.
    float distanceSq = std::numeric_limits<float>::max();
};

// Higher similarity first, then the lower template id.
inline bool operator<(const Match& a, const Match& b)
{
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.templateId < b.templateId;
}

} // namespace halvern_sdk::zarun::linemod
