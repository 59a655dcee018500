/*
 * Looks up the matcher pointer stored in the frame's intermediate results under the camera's key
 * and keeps it only if it is valid. It also records the matcher's database pair and a class table
 * of pointers to the two databases.
 */
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShiftMatcher.h"

#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::zarun {

RESULT MeanShiftMatcher::fetch(const std::string& cameraWord, data_abstraction::ParameterSet* intermediates,
                               MeanShift& meanShift)
{
    const std::string key = cameraWord + "_template_matcher";
    const linemod::TemplateMatcher* found = nullptr;
    if (intermediates != nullptr && intermediates->isDefined(key)) {
        (*intermediates)[key] >> found;
    }
    if (found == nullptr || !found->isValid()) {
        ZARUN_REPORT_ERROR(key + " not found in intermediateContainer!");
        return RESULT_FAILURE;
    }
    // The fields are written only after validation, so a failed fetch keeps the previous matcher.
    matcher = found;
    databases = &found->getLineMod()->databases();
    // The table points into the matcher's own databases, and the mean shift is given this member's
    // address, so both the matcher and this record must outlive its use.
    classTable = {&(*databases)[0], &(*databases)[1]};
    // A mean shift that already holds a matcher keeps it; once its reset clears the matcher, the
    // next fetch hands one over again.
    if (meanShift.getTemplateMatcher() == nullptr) {
        meanShift.setTemplateMatcher(found, databases, &classTable);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
