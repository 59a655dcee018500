#pragma once
// Builds a pipeline from its mode string, the "name" of a pipeline element of
// the parameter file.

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "data_abstraction/PipelineParams.h"
#include "zarun/api/ZarunTypes.h"

namespace halvern_sdk::zarun {

class DetectionPipeline;

// The mode strings the factory knows, in the order it compares them.
inline const std::array<std::string, 6> PIPELINE_MODE_STRINGS = {
    "STANDARD_DETECTION_PIPELINE", "MULTIPLE_PIPELINE",         "PREFETCHER_EXECUTER_PIPELINE",
    "FLOW_CONTROL_PIPELINE",       "LISTENING_COARSE_PIPELINE", "CALIBRATION_PIPELINE"};

// Position of `mode` in PIPELINE_MODE_STRINGS by exact comparison (length and
// bytes: no trimming, no case folding); -1 when it is none of them.
int pipelineModeIndex(const std::string& mode);

// A new pipeline, or null without a report for a mode string the factory
// does not know or a pipeline not part of this build. The caller owns the
// pipeline and frees it: it wraps the pointer in a std::unique_ptr at once.
DetectionPipeline* CreatePipelineByMode(std::string mode, const PIPELINE_MODE& pipelineMode,
                                        const data_abstraction::PIPELINE_PARAMS& params,
                                        PIPELINE_STATE state);

// Test seam: a maker asked before the table; a null answer falls through to
// the table. An empty maker (the default) removes it. Not synchronised: set
// while no pipeline is being created.
using PipelineMaker = std::function<std::unique_ptr<DetectionPipeline>(
    const std::string& mode, const PIPELINE_MODE& pipelineMode, const data_abstraction::PIPELINE_PARAMS& params,
    PIPELINE_STATE state)>;
void setPipelineFactoryOverride(PipelineMaker maker);

} // namespace halvern_sdk::zarun
