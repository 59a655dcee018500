#pragma once
// Names fixed for the whole system: camera, template-class, modality and
// shared-module names, and the default file and folder names of the engine's
// data. One definition of each, read-only after start-up.

#include <array>
#include <string>

namespace halvern_sdk::data_abstraction {

// Inline definitions: a file that includes this header sees the tables built
// before any of its own static objects, whatever the link order.

// The two camera tables differ only in the spelling of their last entry:
// recording file names use the lower-case one.
inline const std::array<std::string, 3> VC_CAMERA_NAMES = {"master", "slave", "unknown"};
inline const std::array<std::string, 3> CAMERA_NAMES = {"master", "slave", "UNKNOWN"};
// Indexed by TEMPLATE_CLASS.
inline const std::array<std::string, 3> TEMPLATE_CLASS_NAMES = {"finger", "finger_inverted", "not_set"};
// Indexed by the matching modality; "Invalid" stands for no modality.
inline const std::array<std::string, 6> MODALITY_NAMES = {
    "SilhouetteGradient", "SkinColor",         "InternalTexture",
    "StereoSADSilhouette", "StereoSADInternal", "Invalid"};
// Indexed by the shared-module kind; "Invalid" stands for no module.
inline const std::array<std::string, 6> SHARED_MODULE_NAMES = {
    "appearance_descriptor",    "color_model", "frame_cache", "feedback_cand",
    "interaction_zone_handler", "Invalid"};

inline const std::string PARAMETERS_FILE_NAME = "ParametersFile.xml";
inline const std::string CALIBRATION_FILE_NAME = "vusk001.xml";
inline const std::string ENGINE_LOG_FILE_NAME = "zarun_log.bin";
inline const std::string RECORDINGS_FOLDER_NAME = "Videos";
inline const std::string INTER_RLT_FILE_NAME = "InterRlt.csv";
inline const std::string TEMPLATE_MAP_FILE_NAME = "TemplateMap.csv";
inline const std::string INTERACTION_ZONE_INFO_FILE_NAME = "InteractionZoneInfo.csv";
inline const std::string INTER_RLT_LISTENING_FILE_NAME = "InterRltListening.csv";
inline const std::string PIPELINE_STATES_FILE_NAME = "PipelineStates.xml";
inline const std::string DEFAULT_CAMERA_CONTROLLER_NAME = "FIXED";

} // namespace halvern_sdk::data_abstraction
