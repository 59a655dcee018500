/*
 * Builds, once per process, the data the road benchmarks share, and the configurations and start
 * they use. RoadData's constructor writes the stereo calibration, default templates and colour
 * model into the data folders, loads that calibration into a rectification at the segment's size,
 * then keeps both samples, the frame number and a tip for every frame. Any failure stops it early
 * and leaves a message in error. The two configuration builders and startRoad all read roadData(),
 * so its error should be checked first.
 */
#include "bench/zarun/pipeline/RoadSetup.h"

#include "bench/support/DataFolders.h"
#include "data_abstraction/HeaderConstants.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/PointingSegmentFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"

namespace halvern_sdk::bench {

using data_abstraction::PIPELINE_PARAMS;
using fixtures::PointingSegment;

RoadData::RoadData()
{
    const DataFolders& folders = dataFolders();
    if (!folders.ok) {
        error = "no data folders";
        return;
    }
    const std::filesystem::path& zarun = folders.zarun;
    const std::filesystem::path& calib = folders.calib;
    if (fixtures::writeStereoCalibration(calib) != RESULT_OK ||
        fixtures::writeDefaultTemplates(zarun, false) != RESULT_OK ||
        fixtures::writeBackProjectColorModel(calib / fixtures::kBackProjectColorModelFileName) != RESULT_OK) {
        // Returning here leaves samples, frames, tips and rectification empty, which callers
        // detect only through error.
        error = "no data";
        return;
    }
    const std::string calibrationFile = (calib / data_abstraction::CALIBRATION_FILE_NAME).string();
    rectification = std::make_shared<zarun::HalvRectification>(PointingSegment::kRows, PointingSegment::kCols);
    PointingSegment segment;
    if (rectification->LoadGeomCalib(calibrationFile) != RESULT_OK || segment.open(calibrationFile) != RESULT_OK) {
        error = "no calibration";
        return;
    }
    const cv::Mat& R = rectification->getCalibData().R_master;
    // The range is inclusive, and each pass appends to samples, frames and tips together, so index
    // i of each refers to the same frame.
    for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
        std::array<std::vector<uint8_t>, 2> jpeg;
        if (segment.samples(f, jpeg) != RESULT_OK) {
            error = "no samples";
            return;
        }
        samples.push_back(std::move(jpeg));
        frames.push_back(f);
        const platform::GroundTruthRecord g = segment.truth(f);
        // The ground-truth tip is rotated by the master camera's R_master; the next line negates
        // its x and y and keeps z.
        const cv::Mat r = R * (cv::Mat_<double>(3, 1) << g.tip.x, g.tip.y, g.tip.z);
        tips.emplace_back(-r.at<double>(0), -r.at<double>(1), r.at<double>(2));
    }
}

RoadData::~RoadData() = default;

RoadData& roadData()
{
    // A function-local static: the first caller constructs it, and every later call returns the
    // same object.
    static RoadData d;
    return d;
}

RESULT RoadPipeline::rectify(data_abstraction::ZarunFrame& frame)
{
    return m_rectification->getRectifiedFrames(m_cache, frame);
}

PIPELINE_PARAMS roadConfiguration(bool passThrough, bool predict)
{
    PIPELINE_PARAMS params = fixtures::trackingPipelineSection();
    if (predict) {
        const data_abstraction::PIPELINE_MODULE_PARAMS validator = fixtures::constAccelerationValidatorSection();
        params.modules[validator.name] = validator;
        params.sharedModules["appearance_descriptor"].params.set("of_flow_from_previous_frame", true);
    }
    params.params.set("pipeline_mode", zarun::PIPELINE_MODE_ONLINE);
    // Dereferences rectification, which stays null when the constructor stopped before making it.
    params.calibData = roadData().rectification->getCalibData();
    params.calibDataHalf = roadData().rectification->getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    // Every module except cache and visualization_param becomes FAKE, including the validator
    // added when predict is also set.
    if (passThrough) {
        for (auto& [key, module] : params.modules) {
            if (key != "cache" && key != "visualization_param") module.type = "FAKE";
        }
    }
    return params;
}

PIPELINE_PARAMS roadConfigurationWithoutDisparity()
{
    PIPELINE_PARAMS params = fixtures::trackingSectionWithoutDisparity();
    params.params.set("pipeline_mode", zarun::PIPELINE_MODE_ONLINE);
    params.calibData = roadData().rectification->getCalibData();
    params.calibDataHalf = roadData().rectification->getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    return params;
}

bool startRoad(zarun::ManagedPipeline& pipeline, data_abstraction::PhysicalROI& zone)
{
    // Init and a whole-zone reset come first, since the zone below is computed with the pipeline
    // cache's physical ROI handler.
    if (pipeline.init() != RESULT_OK || pipeline.reset(data_abstraction::PhysicalROI()) != RESULT_OK) return false;
    std::vector<float> width;
    fixtures::trackingSharedModules()["interaction_zone_handler"].params["roi_width_xyz"] >> width;
    const cv::Point3d& tip = roadData().tips.front();
    BoundingBox3D around;
    // The box is centred on the tip with the configured widths: for example, tip x 50 and width
    // 200 give an x range of -50 to 150.
    around.xRange = {static_cast<float>(tip.x - width[0] / 2), static_cast<float>(tip.x + width[0] / 2)};
    around.yRange = {static_cast<float>(tip.y - width[1] / 2), static_cast<float>(tip.y + width[1] / 2)};
    around.zRange = {static_cast<float>(tip.z - width[2] / 2), static_cast<float>(tip.z + width[2] / 2)};
    utils::boundingBox3D2PhysicalROI(*pipeline.getCache().m_physicalRoiHandler, around, zone);
    int side = 0;
    // The zone is shifted to an admissible place before use. On failure the pipeline stays in the
    // whole-zone reset from above.
    if (utils::shiftPhysicalROIToAdmissible(*pipeline.getCache().m_physicalRoiHandler, zone, side, {200.0f, 700.0f},
                                            false, {}) != RESULT_OK) {
        return false;
    }
    return pipeline.reset(zone) == RESULT_OK;
}

} // namespace halvern_sdk::bench
