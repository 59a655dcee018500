#include "data_abstraction/TrajectoryCandidates3D.h"

#include <utility>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::data_abstraction {

RESULT TrajectoryCandidates3D::init(ParameterSet& params)
{
    // All four keys are read (present and of their type) before any field
    // changes, so a refused set leaves the record as it was.
    std::vector<std::string> readSettings;
    uint32_t readHeight = 0;
    uint32_t readWidth = 0;
    std::vector<int> counts;
    ParameterReader read(params);
    read("trajectory_setting", readSettings)("trajectory_display_height", readHeight)(
        "trajectory_display_width", readWidth)("trajectory_num_candidate", counts);
    if (!read.ok()) return read.result();
    settings = std::move(readSettings);
    displayHeight = readHeight;
    displayWidth = readWidth;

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
