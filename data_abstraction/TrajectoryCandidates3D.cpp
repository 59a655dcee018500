#include "data_abstraction/TrajectoryCandidates3D.h"

namespace halvern_sdk::data_abstraction {

RESULT TrajectoryCandidates3D::init(ParameterSet& params)
{
    static const char* const keys[] = {"trajectory_setting", "trajectory_display_height",
                                       "trajectory_display_width", "trajectory_num_candidate"};
    for (const char* key : keys) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }

    // A value of the wrong type is reported by the reader and leaves the field
    // as it was.
    std::vector<int> counts;
    params["trajectory_setting"] >> settings;
    params["trajectory_display_height"] >> displayHeight;
    params["trajectory_display_width"] >> displayWidth;
    params["trajectory_num_candidate"] >> counts;

    if (settings.size() != 2) {
        ZARUN_REPORT_ERROR("invalid m_trajectorySetting parameter");
        return RESULT_FAILURE;
    }
    if (counts.size() != 2) {
        ZARUN_REPORT_ERROR("invalid trajectory_display_factor parameter");
        return RESULT_FAILURE;
    }
    numCandidates = {counts[0], counts[1]};
    return RESULT_OK;
}

} // namespace halvern_sdk::data_abstraction
