#include <gtest/gtest.h>

#include "data_abstraction/HeaderConstants.h"

using namespace halvern_sdk::data_abstraction;

TEST(HeaderConstants, CameraTablesDifferInTheirLastEntry)
{
    EXPECT_EQ(CAMERA_NAMES[0], "master");
    EXPECT_EQ(CAMERA_NAMES[1], "slave");
    EXPECT_EQ(CAMERA_NAMES[2], "UNKNOWN");
    EXPECT_EQ(VC_CAMERA_NAMES[0], "master");
    EXPECT_EQ(VC_CAMERA_NAMES[1], "slave");
    EXPECT_EQ(VC_CAMERA_NAMES[2], "unknown");
}

TEST(HeaderConstants, IndexedTables)
{
    EXPECT_EQ(SHARED_MODULE_NAMES[0], "appearance_descriptor");
    EXPECT_EQ(SHARED_MODULE_NAMES[4], "interaction_zone_handler");
    EXPECT_EQ(SHARED_MODULE_NAMES.back(), "Invalid");
    EXPECT_EQ(MODALITY_NAMES.size(), 6u);
    EXPECT_EQ(MODALITY_NAMES[0], "SilhouetteGradient");
    EXPECT_EQ(MODALITY_NAMES[3], "StereoSADSilhouette");
    EXPECT_EQ(MODALITY_NAMES.back(), "Invalid");
    EXPECT_EQ(TEMPLATE_CLASS_NAMES[1], "finger_inverted");
    EXPECT_EQ(TEMPLATE_CLASS_NAMES[2], "not_set");
}

TEST(HeaderConstants, FileNames)
{
    const struct {
        const std::string& value;
        const char* expected;
    } cases[] = {
        {PARAMETERS_FILE_NAME, "ParametersFile.xml"},
        {CALIBRATION_FILE_NAME, "vusk001.xml"},
        {ENGINE_LOG_FILE_NAME, "zarun_log.bin"},
        {RECORDINGS_FOLDER_NAME, "Videos"},
        {INTER_RLT_FILE_NAME, "InterRlt.csv"},
        {TEMPLATE_MAP_FILE_NAME, "TemplateMap.csv"},
        {INTERACTION_ZONE_INFO_FILE_NAME, "InteractionZoneInfo.csv"},
        {INTER_RLT_LISTENING_FILE_NAME, "InterRltListening.csv"},
        {PIPELINE_STATES_FILE_NAME, "PipelineStates.xml"},
        {DEFAULT_CAMERA_CONTROLLER_NAME, "FIXED"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value, c.expected);
}
