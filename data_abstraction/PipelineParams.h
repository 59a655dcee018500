#pragma once
// What one section of the parameter file configures: a module, or a whole
// pipeline with its modules, shared modules, settings and stereo calibration.

#include <map>
#include <string>

#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::data_abstraction {

// One configured module, shared module, sub-module or sub-pipeline.
// Sub-modules live in `params` under "additional_module_" + N; a sub-pipeline
// keeps its PIPELINE_PARAMS there under "pipeline_params".
struct PIPELINE_MODULE_PARAMS {
    std::string name;  // the module's key
    std::string type;  // handed to the module family's factory
    ParameterSet params;
};

// Keys compare byte by byte, so "additional_pipeline_10" sorts before
// "additional_pipeline_2": code that needs document order looks entries up
// by number.
using PipelineModuleMap = std::map<std::string, PIPELINE_MODULE_PARAMS>;

// One configured pipeline. The loader fills everything but the two
// calibration records, which the pipeline factory adds.
struct PIPELINE_PARAMS {
    std::string name;  // the pipeline's mode string
    PipelineModuleMap modules;
    PipelineModuleMap sharedModules;
    ParameterSet params;
    ParameterSet cameraParams;
    GEOMETRICAL_CALIB_DATA calibData;      // input resolution
    GEOMETRICAL_CALIB_DATA calibDataHalf;  // half resolution
};

} // namespace halvern_sdk::data_abstraction
