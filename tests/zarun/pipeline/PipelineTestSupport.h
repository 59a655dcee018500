#pragma once
// A configured standard detection pipeline over the stage doubles: the data
// folders with a generated calibration, the shared modules and a module
// entry of type "FAKE" for every stage.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/PipelineParams.h"
#include "tests/support/TempDir.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"

namespace halvern_sdk::test {

// The data folders are read once per process, so one pair serves every test
// of the executable. Install with ::testing::AddGlobalTestEnvironment.
class PipelineDataFolders : public ::testing::Environment {
public:
    void SetUp() override
    {
        root = std::make_unique<TempDir>();
        zarunData = root->path() / "zarun";
        calibData = root->path() / "calib";
        std::filesystem::create_directories(zarunData);
        std::filesystem::create_directories(calibData);
        setenv("ZARUN_DATA", (zarunData.string() + "/").c_str(), 1);
        setenv("CALIB_DATA", (calibData.string() + "/").c_str(), 1);
        ASSERT_EQ(fixtures::writeStereoCalibration(calibData), RESULT_OK);
        rectification = std::make_shared<zarun::HalvRectification>(480, 640);
        ASSERT_EQ(rectification->LoadGeomCalib(calibData.string() + "/" + data_abstraction::CALIBRATION_FILE_NAME),
                  RESULT_OK);
    }
    void TearDown() override
    {
        rectification.reset();
        root.reset();
    }

    static inline std::unique_ptr<TempDir> root;
    static inline std::filesystem::path zarunData;
    static inline std::filesystem::path calibData;
    static inline std::shared_ptr<zarun::HalvRectification> rectification;
};

// Installs the folders once per executable, however many test files ask:
// two environments would each point the process at folders of their own.
inline const ::testing::Environment* installPipelineDataFolders()
{
    static const ::testing::Environment* const installed =
        ::testing::AddGlobalTestEnvironment(new PipelineDataFolders);
    return installed;
}

// Keys of the two trajectories.
inline data_abstraction::ParameterSet visualizationParams()
{
    data_abstraction::ParameterSet p;
    p.set("trajectory_setting", std::vector<std::string>{"xy", "xz"});
    p.set("trajectory_display_height", 240u);
    p.set("trajectory_display_width", 320u);
    p.set("trajectory_num_candidate", std::vector<int>{10, 10});
    return p;
}

// Every stage of type `type`, no true-negative detector, no action module.
inline data_abstraction::PIPELINE_PARAMS pipelineParams(const std::string& type = "FAKE")
{
    data_abstraction::PIPELINE_PARAMS params;
    params.name = "STANDARD_DETECTION_PIPELINE";
    params.cameraParams.set("frame_height", 480u);
    params.cameraParams.set("frame_width", 640u);
    params.cameraParams.set("frame_rate", 30);
    params.calibData = PipelineDataFolders::rectification->getCalibData();
    params.calibDataHalf = PipelineDataFolders::rectification->getCalibDataHalf();
    // As the pipeline factory's caller hands them to every module.
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);

    data_abstraction::ParameterSet descriptors;
    descriptors.set("of_pyramid_depth", 3u);
    params.sharedModules = {
        {"appearance_descriptor", moduleEntry("appearance_descriptor", "", descriptors)},
        {"color_model", moduleEntry("color_model", "BACKPROJECT", fixtures::backProjectParameters())},
        {"frame_cache", moduleEntry("frame_cache", "")},
        {"feedback_cand", moduleEntry("feedback_cand", "")},
        {"interaction_zone_handler",
         moduleEntry("interaction_zone_handler", "", handlerParamsFor(*PipelineDataFolders::rectification))},
    };
    for (const char* key : {"prediction_validator", "segmentor", "candidate_detector", "outlier_remover_2d",
                            "dense_stereo", "sparse_stereo", "outlier_remover_3d", "candidate_prioritization",
                            "context_support", "tracker"}) {
        params.modules[key] = moduleEntry(key, type);
    }
    params.modules["cache"] = moduleEntry("cache", "", ringParams(3, 2));
    params.modules["visualization_param"] = moduleEntry("visualization_param", "", visualizationParams());
    return params;
}

} // namespace halvern_sdk::test
