/*
 * Builds the top pipeline from the parameter and calibration files and gives every pipeline kind
 * its shared start-up and default answers. create checks the parameter file and forces online
 * mode. It requires the camera resolution in order to load the geometric calibration, stores the
 * calibration data in the parameters and hands them to the pipeline factory. init loads the
 * calibration again for the instance and then runs initImpl and resetImpl. Every other query and
 * process entry here answers RESULT_NOT_IMPLEMENTED unless a concrete pipeline overrides it.
 */
#include "zarun/pipeline/DetectionPipeline.h"

#include <utility>

#include "data_abstraction/ConfigLoader.h"
#include "data_abstraction/HeaderConstants.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::PIPELINE_PARAMS;

namespace {

// Reads the camera resolution; a missing or mistyped value is reported by
// the reader.
RESULT readResolution(const data_abstraction::ParameterSet& camera, int& height, int& width)
{
    // Height is read first; when that read fails, width is not read and keeps its value.
    RESULT result = utils::readFrameSetting(camera, "frame_height", height);
    if (result != RESULT_OK) return result;
    return utils::readFrameSetting(camera, "frame_width", width);
}

} // namespace

DetectionPipeline::DetectionPipeline(std::string name, const PIPELINE_MODE& mode,
                                     const PIPELINE_PARAMS& params,
                                     std::string intermediateResultsFolder)
    : m_name(std::move(name)),
      m_mode(mode),
      m_params(params),
      m_intermediateResultsFolder(std::move(intermediateResultsFolder))
{
}

// The two frames are views of frames their owners (the cache's rings) free.
DetectionPipeline::~DetectionPipeline() = default;

DetectionPipeline* DetectionPipeline::create()
{
    PIPELINE_PARAMS params;
    const PIPELINE_MODE mode = PIPELINE_MODE_ONLINE;

    // The data path and the file name are joined with no separator added between them.
    const std::string parameterFile =
        utils::getZarunDataPath() + data_abstraction::PARAMETERS_FILE_NAME;
    if (data_abstraction::LoadConfigFile(parameterFile, params) != RESULT_OK) {
        ZARUN_REPORT_ERROR("Invalid parameter file: " + parameterFile);
        return nullptr;
    }
    const std::string calibrationFile =
        utils::getCalibDataPath() + data_abstraction::CALIBRATION_FILE_NAME;

    // Whatever the file says, the engine's pipelines run online.
    params.params.set("pipeline_mode", mode);

    // Checked before reading, so a missing entry gets this message and not only the reader's.
    if (!params.cameraParams.isDefined("frame_height") ||
        !params.cameraParams.isDefined("frame_width")) {
        ZARUN_REPORT_ERROR("Camera resolution is not defined");
        return nullptr;
    }
    int height = 0;
    int width = 0;
    if (readResolution(params.cameraParams, height, width) != RESULT_OK) return nullptr;

    // This rectification exists only to load the calibration file once; its data travels on in the
    // parameters, and the object is gone when create returns.
    HalvRectification rectification(height, width, mode);
    if (rectification.LoadGeomCalib(calibrationFile) != RESULT_OK) {
        ZARUN_REPORT_ERROR("Invalid calibration file");
        return nullptr;
    }
    // The calibration goes into the dedicated fields and also, as values, into the general
    // parameter set, where stages that see only that set can read it.
    params.calibData = rectification.getCalibData();
    params.calibDataHalf = rectification.getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);

    // Handed straight on: the caller of create owns it.
    return CreatePipelineByMode(params.name, mode, params, PIPELINE_STATE_NONE);
}

RESULT DetectionPipeline::init()
{
    // A missing size is reported and refused here rather than thrown out of
    // the caller's start-up.
    int height = 0;
    int width = 0;
    ZARUN_CHECK(readResolution(m_params.cameraParams, height, width));

    m_rectification = std::make_shared<HalvRectification>(height, width, m_mode);
    const RESULT loaded = m_rectification->LoadGeomCalib(utils::getCalibDataPath() +
                                                         data_abstraction::CALIBRATION_FILE_NAME);
    if (loaded != RESULT_OK) {
        // Stages that need the calibration find it missing themselves.
        ZARUN_REPORT_ERROR(
            data_abstraction::failedCalleeMessage(loaded, __FILE__, __LINE__));
    }
    ZARUN_CHECK(initImpl());
    // The reset runs last, after initImpl has built what it resets, and its result is init's
    // result.
    return resetImpl();
}

RESULT DetectionPipeline::registerCallback(EventCallback /*callback*/)
{
    // A pipeline that raises no events refuses the callback rather than storing it.
    return RESULT_NOT_IMPLEMENTED;
}

RESULT DetectionPipeline::initIntermediateResults(const std::string& folder)
{
    // Only the folder name is kept; nothing is created or checked here.
    m_intermediateResultsFolder = folder;
    return RESULT_OK;
}

RESULT DetectionPipeline::getInfo(PIPELINE_INFO& /*info*/) { return RESULT_NOT_IMPLEMENTED; }

RESULT DetectionPipeline::getTrackedRoi(data_abstraction::PhysicalROI& /*roi*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT DetectionPipeline::switchToTracking(data_abstraction::Candidate3D& /*candidate*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT DetectionPipeline::getRoiSize(uint32_t* /*width*/, uint32_t* /*height*/,
                                     uint32_t* /*depth*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT DetectionPipeline::getSecondaryRoi(data_abstraction::PhysicalROI& /*roi*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT DetectionPipeline::seedTracking(data_abstraction::ZarunFrame& /*frame*/,
                                       cv::Point /*masterPoint*/, cv::Point /*slavePoint*/,
                                       float /*masterWidth*/, float /*slaveWidth*/,
                                       float /*masterAngle*/, float /*slaveAngle*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

// A pipeline that does not override this reports PIPELINE_STATE_NONE whatever it is doing.
PIPELINE_STATE DetectionPipeline::getState() { return PIPELINE_STATE_NONE; }

RESULT DetectionPipeline::setState(PIPELINE_STATE /*state*/) { return RESULT_NOT_IMPLEMENTED; }

RESULT DetectionPipeline::processImpl(data_abstraction::ZarunFrame& /*frame*/,
                                      data_abstraction::ICandidates3D** /*output*/,
                                      data_abstraction::ParameterSet* /*intermediateResults*/)
{
    // A pipeline that does not override this entry refuses every frame.
    return RESULT_NOT_IMPLEMENTED;
}

RESULT DetectionPipeline::processImpl(const video_capture::CameraFrame& /*cameraFrame*/,
                                      data_abstraction::ZarunFrame& /*frame*/,
                                      data_abstraction::ICandidates3D** /*output*/,
                                      data_abstraction::ParameterSet* /*intermediateResults*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

} // namespace halvern_sdk::zarun
