/*
 * Converts between modality names and MODALITY values in both directions, using the position of
 * each name in the shared name table as its enum value.
 */
#include "zarun/object_detection/candidate_detector/template_matching/LinemodTypes.h"

#include <map>

#include "data_abstraction/HeaderConstants.h"

namespace halvern_sdk::zarun::linemod {

MODALITY modalityFromName(const std::string& name)
{
    // Built once, on first use (thread-safe static initialisation).
    static const std::map<std::string, MODALITY> names = [] {
        std::map<std::string, MODALITY> table;
        // Index i becomes the enum value, so the table order must match the enum; with a duplicate
        // name, emplace keeps the first index.
        for (size_t i = 0; i < data_abstraction::MODALITY_NAMES.size(); ++i) {
            table.emplace(data_abstraction::MODALITY_NAMES[i], static_cast<MODALITY>(i));
        }
        return table;
    }();
    const auto it = names.find(name);
    return it == names.end() ? MODALITY_INVALID : it->second;
}

const std::string& modalityName(MODALITY modality)
{
    // Values outside 0 to MODALITY_INVALID - 1 fall back to the table entry at MODALITY_INVALID.
    if (modality < 0 || modality >= MODALITY_INVALID) {
        return data_abstraction::MODALITY_NAMES[MODALITY_INVALID];
    }
    return data_abstraction::MODALITY_NAMES[modality];
}

} // namespace halvern_sdk::zarun::linemod
