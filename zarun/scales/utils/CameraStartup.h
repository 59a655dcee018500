#pragma once
// Turns the camera section of the parameter file into a running camera.

#include <string>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::utils {

// Fills height, width and rate from "frame_height", "frame_width" and
// "frame_rate" (the regions of interest are left as they are). 0, or -2 with
// a report when a key is missing or unreadable; `settings` is then untouched.
RESULT ConvertToCameraSettings(const data_abstraction::ParameterSet& cameraParams,
                               video_capture::CAPTURE_SETTING& settings);

// Loads the parameter file (empty path: ZARUN_DATA + "ParametersFile.xml"),
// stores its camera settings as the capture layer's current settings, and
// reconfigures the running camera or creates and initialises one of the kind
// "default_camera_name". 0; the loader's result; -2 for a missing or bad
// camera key; -11 when the camera cannot be had, initialised or reconfigured.
RESULT InitializeCamera(const std::string path);

} // namespace halvern_sdk::utils
