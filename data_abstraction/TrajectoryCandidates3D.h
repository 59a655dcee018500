#pragma once
// The record of a trajectory display: 3-D candidates with the size and
// settings of the image they would be drawn in.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::data_abstraction {

class TrajectoryCandidates3D {
public:
    TrajectoryCandidates3D() = default;

    // Reads "trajectory_setting" (two texts), "trajectory_display_height",
    // "trajectory_display_width" (unsigned) and "trajectory_num_candidate"
    // (two ints). All four keys are read before any field changes: a missing
    // or mistyped one gives RESULT_BAD_PARAMETER and leaves every field as it
    // was; a wrong number of texts or counts gives RESULT_FAILURE (the texts
    // and the display size are kept), each with its report.
    RESULT init(ParameterSet& params);

    std::vector<Candidate3D> candidates;
    uint32_t displayHeight = 0;
    uint32_t displayWidth = 0;
    cv::Mat display;
    std::array<int32_t, 2> numCandidates{0, 0};
    std::vector<std::string> settings;
};

} // namespace halvern_sdk::data_abstraction
