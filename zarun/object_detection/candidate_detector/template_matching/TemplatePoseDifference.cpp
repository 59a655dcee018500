/*
 * Compares the database entries behind two 3-D candidates' template references, camera 0 and
 * camera 1 in turn. It reports the largest rotation difference and the largest scale difference
 * seen over both cameras. The outputs are written only when every step succeeds.
 */
#include "zarun/object_detection/candidate_detector/template_matching/TemplatePoseDifference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "data_abstraction/DatabaseReference.h"

namespace halvern_sdk::utils {

RESULT computeAngleScaleDiff(const data_abstraction::Candidate3D& first, const data_abstraction::Candidate3D& second,
                             const zarun::linemod::LineMod* detector, float& angleDiff, float& scaleDiff)
{
    // A null detector fails before any entry is read, so both outputs keep their previous values.
    if (detector == nullptr) {
        ZARUN_REPORT_ERROR("Null pLinemodDetector");
        return RESULT_FAILURE;
    }
    float angle = 0.0f;
    float scale = 0.0f;
    for (int camera = 0; camera < 2; ++camera) {
        const auto& a = first.templateRef[camera];
        const auto& b = second.templateRef[camera];
        // Both sides of each camera need a database; a failure on camera 1 discards what camera 0
        // already gave.
        if (a.getDatabase() == nullptr || b.getDatabase() == nullptr) {
            ZARUN_REPORT_ERROR("A candidate's template reference names no template database");
            return RESULT_FAILURE;
        }
        const data_abstraction::DatabaseEntry& ea = a.getDatabase()->getEntry(a.getIndex());
        const data_abstraction::DatabaseEntry& eb = b.getDatabase()->getEntry(b.getIndex());
        // Both rotations are cast to int64_t before subtracting, so the difference is signed
        // before abs. Example: rotations 30 and 45 on camera 0 and 40 and 20 on camera 1 give 15,
        // then 20, so angleDiff is 20.
        angle = std::max(angle, static_cast<float>(std::abs(static_cast<int64_t>(ea.getRotation()) -
                                                            static_cast<int64_t>(eb.getRotation()))));
        scale = std::max(scale, std::fabs(ea.getScale() - eb.getScale()));
    }
    angleDiff = angle;
    scaleDiff = scale;
    return RESULT_OK;
}

} // namespace halvern_sdk::utils
