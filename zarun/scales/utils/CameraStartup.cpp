#include "zarun/scales/utils/CameraStartup.h"

#include <cstdint>
#include <limits>

#include "data_abstraction/ConfigLoader.h"
#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "data_abstraction/PipelineParams.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::utils {

using data_abstraction::ParameterSet;
using video_capture::CAPTURE_SETTING;

RESULT ConvertToCameraSettings(const ParameterSet& cameraParams, CAPTURE_SETTING& settings)
{
    uint32_t height = 0, width = 0, rate = 0;
    if (readFrameSetting(cameraParams, "frame_height", height) != RESULT_OK ||
        readFrameSetting(cameraParams, "frame_width", width) != RESULT_OK ||
        readFrameSetting(cameraParams, "frame_rate", rate) != RESULT_OK)
        return RESULT_BAD_PARAMETER;
    // The rate is kept in 16 bits: a larger value would silently become
    // another rate.
    if (rate > std::numeric_limits<uint16_t>::max()) {
        ZARUN_REPORT_ERROR("Parameter frame_rate out of range: " + std::to_string(rate));
        return RESULT_BAD_PARAMETER;
    }
    settings.frameHeight = height;
    settings.frameWidth = width;
    settings.frameRate = static_cast<uint16_t>(rate);
    return RESULT_OK;
}

RESULT InitializeCamera(const std::string path)
{
    data_abstraction::PIPELINE_PARAMS params;
    const std::string file =
        path.empty() ? getZarunDataPath() + data_abstraction::PARAMETERS_FILE_NAME : path;
    // The file is the whole story of this failure (the loader said why it
    // could not be read): the report names it and nothing else.
    const RESULT loaded = data_abstraction::LoadConfigFile(file, params);
    if (loaded != RESULT_OK) {
        ZARUN_REPORT_ERROR("Cannot start: the parameter file " + file + " cannot be loaded.");
        return loaded;
    }

    const ParameterSet& camera = params.cameraParams;
    std::string kind;
    data_abstraction::ParameterReader read(camera);
    if (!read("default_camera_name", kind).ok()) return read.result();

    CAPTURE_SETTING settings;  // size and rate 0, no regions
    // Without a size and rate the camera would later divide by a zero rate.
    if (ConvertToCameraSettings(camera, settings) != RESULT_OK) return RESULT_BAD_PARAMETER;
    video_capture::api::SetCaptureSettings(settings);

    namespace api = video_capture::api;
    if (api::HasInitialisedCamera()) {
        std::unique_ptr<video_capture::Camera>& running = api::GetCamera("");
        if (!running || running->applySettings(settings) < 0) return RESULT_CAMERA_FAILURE;
    }
    if (!api::HasInitialisedCamera()) {
        std::unique_ptr<video_capture::Camera>& created = api::GetCamera(kind);
        if (!created) return RESULT_CAMERA_FAILURE;
        if (created->init(settings) < 0) return RESULT_CAMERA_FAILURE;
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::utils
