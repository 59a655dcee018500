#include "zarun/pipeline/ManagedPipeline.h"

#include <memory>
#include <utility>

#include "data_abstraction/HeaderConstants.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::PhysicalROI;

namespace {

// The shared modules whose parameters the pipeline completes, in order.
const char* const SHARED_MODULE_KEYS[] = {"appearance_descriptor", "color_model", "frame_cache", "feedback_cand",
                                          "interaction_zone_handler"};

bool all3DBoundsSet(const PhysicalROI& roi)
{
    const auto& b = roi.box3D;
    for (float v : {b.xRange.first, b.xRange.second, b.yRange.first, b.yRange.second, b.zRange.first,
                    b.zRange.second}) {
        if (v == data_abstraction::UNSET_COORDINATE) return false;
    }
    return true;
}

} // namespace

ManagedPipeline::ManagedPipeline(std::string name, const PIPELINE_MODE& mode,
                                 const data_abstraction::PIPELINE_PARAMS& params, PIPELINE_STATE state)
    : DetectionPipeline(std::move(name), mode, params, std::string()),
      m_state(state),
      m_cache(std::make_shared<PhysicalROIHandler>(), std::make_shared<FeedbackCand>(),
              std::make_shared<FrameCache>(), std::make_shared<IColorModel>("UNDEFINED"),
              std::make_shared<DescriptorBuilder>(), std::make_shared<RawFrameBuffer>(),
              std::make_shared<RemappedBandedFrameBuffer>(), std::make_shared<RemappedFrameBuffer>())
{
}

ManagedPipeline::~ManagedPipeline() = default;

RESULT ManagedPipeline::init()
{
    const data_abstraction::ParameterSet& camera = m_params.cameraParams;
    for (const char* key : {"frame_height", "frame_width"}) {
        if (!camera.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    int height = 0;
    int width = 0;
    // Files write the frame size as INT or UINT; the reader takes both.
    if (const RESULT r = utils::readFrameSetting(camera, "frame_height", height); r != RESULT_OK) return r;
    if (const RESULT r = utils::readFrameSetting(camera, "frame_width", width); r != RESULT_OK) return r;

    m_rectification = std::make_shared<HalvRectification>(height, width, m_mode);
    ZARUN_CHECK(m_rectification->LoadGeomCalib(utils::getCalibDataPath() + data_abstraction::CALIBRATION_FILE_NAME));

    for (const char* key : SHARED_MODULE_KEYS) {
        auto entry = m_params.sharedModules.find(key);
        if (entry == m_params.sharedModules.end()) continue;
        entry->second.params.merge(m_params.params);
        entry->second.params.set("calibration_data", m_params.calibData);
    }

    data_abstraction::ParameterSet cacheParams;
    if (auto entry = m_params.modules.find("cache"); entry != m_params.modules.end()) {
        cacheParams = entry->second.params;
    }
    ZARUN_CHECK(m_cache.init(m_rectification, cacheParams, m_params.sharedModules));
    return initImpl();
}

RESULT ManagedPipeline::reset(const PhysicalROI& roi)
{
    const ROI_HANDLER_STATE mode = all3DBoundsSet(roi) ? ROI_HANDLER_WINDOW : ROI_HANDLER_WHOLE_FRAME;
    ZARUN_CHECK(m_cache.m_physicalRoiHandler->update(roi, mode));
    m_currentRoi = m_cache.m_physicalRoiHandler->getRoi();
    if (!m_cache.m_colorModel) {
        // An unknown colour-model type leaves the cache without one.
        ZARUN_REPORT_ERROR("No colour model in the pipeline's cache");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(m_cache.m_colorModel->initModel(m_currentRoi));
    ZARUN_CHECK(m_cache.m_descriptorBuilder->reset(m_currentRoi));
    return resetImpl();
}

PhysicalROI ManagedPipeline::getDefaultRoi() { return PhysicalROI(); }

PhysicalROI ManagedPipeline::getCurrentRoi() { return PhysicalROI(); }

} // namespace halvern_sdk::zarun
