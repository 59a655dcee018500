/*
 * Sets up and drives the shared-module cache of a pipeline that can run as a sub-pipeline. The
 * constructor builds the cache's members unconfigured. `init` reads the camera's frame size,
 * builds the rectification and loads its calibration, completes the shared modules' parameters and
 * initialises the cache, and only then calls the subclass's `initImpl`. `prepareFrame` depends on
 * that rectification and fails until `init` has made it. The static helpers let subclasses reach a
 * detector's template data, and `resetFeedbackCandidates` gives it to the feedback candidates.
 */
#include "zarun/pipeline/ManagedPipeline.h"

#include <memory>
#include <utility>

#include "data_abstraction/DatabaseReference.h"
#include "data_abstraction/HeaderConstants.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun {

using data_abstraction::PhysicalROI;

namespace {

// The shared modules whose parameters the pipeline completes, in order.
const char* const SHARED_MODULE_KEYS[] = {"appearance_descriptor", "color_model", "frame_cache", "feedback_cand",
                                          "interaction_zone_handler"};

// True only when none of the six bounds equals UNSET_COORDINATE; a single unset bound, say
// zRange.second, gives false, and `reset` then falls back to the whole frame.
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
    // Both keys are checked before either is read, so a missing one is reported by name and
    // RESULT_BAD_PARAMETER is returned before any rectification is built.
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

    // Built for the frame size just read, and replaces any rectification an earlier `init` made;
    // the cache below receives this one.
    m_rectification = std::make_shared<HalvRectification>(height, width, m_mode);
    ZARUN_CHECK(m_rectification->LoadGeomCalib(utils::getCalibDataPath() + data_abstraction::CALIBRATION_FILE_NAME));

    // Modules without an entry are skipped. `calibration_data` is set after the merge, so the
    // pipeline's value is the final one whatever the merge brought in.
    for (const char* key : SHARED_MODULE_KEYS) {
        auto entry = m_params.sharedModules.find(key);
        if (entry == m_params.sharedModules.end()) continue;
        entry->second.params.merge(m_params.params);
        entry->second.params.set("calibration_data", m_params.calibData);
    }

    // Without a "cache" module entry the cache is initialised with an empty parameter set.
    data_abstraction::ParameterSet cacheParams;
    if (auto entry = m_params.modules.find("cache"); entry != m_params.modules.end()) {
        cacheParams = entry->second.params;
    }
    ZARUN_CHECK(m_cache.init(m_rectification, cacheParams, m_params.sharedModules));
    return initImpl();
}

RESULT ManagedPipeline::reset(const PhysicalROI& roi)
{
    // Example: a ROI with all six bounds given selects ROI_HANDLER_WINDOW; a default ROI, or one
    // missing any bound, selects ROI_HANDLER_WHOLE_FRAME.
    const ROI_HANDLER_STATE mode = all3DBoundsSet(roi) ? ROI_HANDLER_WINDOW : ROI_HANDLER_WHOLE_FRAME;
    ZARUN_CHECK(m_cache.m_physicalRoiHandler->update(roi, mode));
    // The ROI is read back from the handler rather than taken from the argument, so the colour
    // model and the descriptor builder get the handler's version of it.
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

RESULT ManagedPipeline::prepareFrame(data_abstraction::ZarunFrame& frame)
{
    // Short-circuits: with no rectification (`init` not run) the rectifier is never called, and
    // both rings must hold a frame before their fronts are read below.
    if (!m_rectification || m_rectification->getRectifiedFrames(m_cache, frame) != RESULT_OK ||
        m_cache.m_remappedFrameBuffer->buffer.empty() || m_cache.m_remappedBandedFrameBuffer->buffer.empty()) {
        ZARUN_REPORT_ERROR("Decoding/Rectification Failed");
        return RESULT_FAILURE;
    }
    m_currentFrame = m_cache.m_remappedFrameBuffer->buffer.front();
    m_bandedFrame = m_cache.m_remappedBandedFrameBuffer->buffer.front();
    return m_cache.m_frameCache->setFrame(m_currentFrame);
}

// The dynamic_cast yields null for any other prioritisation type, including a null pointer, so
// those frames get no prediction.
void ManagedPipeline::predictTrackState(CandidatePrioritization* prioritization, data_abstraction::ZarunFrame& frame)
{
    // The prediction's own result does not end the frame.
    if (auto* pda = dynamic_cast<ProbabilisticDataAssociator*>(prioritization)) pda->predictState(frame);
}

const TemplateMatcherInterface* ManagedPipeline::templateMatcherOf(const CandidateDetector* detector)
{
    const auto* matcher = dynamic_cast<const TemplateMatcherInterface*>(detector);
    // The checks run in order, so `getMatcher()` is only dereferenced once the cast succeeded and
    // the matcher is non-null.
    if (matcher == nullptr || matcher->getMatcher() == nullptr || !matcher->getMatcher()->isValid()) {
        return nullptr;
    }
    return matcher;
}

const data_abstraction::Database* ManagedPipeline::templateDatabaseOf(const CandidateDetector* detector)
{
    const TemplateMatcherInterface* matcher = templateMatcherOf(detector);
    if (matcher == nullptr) return nullptr;
    // Reached only after `templateMatcherOf` accepted the detector, so the matcher pointer is
    // non-null here.
    return &matcher->getMatcher()->getLineMod()->getDatabase(0);
}

RESULT ManagedPipeline::resetFeedbackCandidates(const CandidateDetector* masterDetector, int32_t frameRate)
{
    // A detector without template data (an AR-tag detector) resets the
    // feedback with the invalid database rather than with none.
    const data_abstraction::Database* templates = templateDatabaseOf(masterDetector);
    // The fallback keeps the reference bound to an object, since `reset` takes a database and not
    // a pointer.
    const data_abstraction::Database& database =
        templates != nullptr ? *templates
                             : static_cast<const data_abstraction::Database&>(
                                   data_abstraction::INVALID_DB_ENTRY_REF::InvalidDatabase::instance());
    // The feedback only looks templates up; it takes the database as non-const.
    return m_cache.m_feedbackCand->reset(*m_cache.m_physicalRoiHandler, const_cast<data_abstraction::Database&>(database),
                                         frameRate);
}

PhysicalROI ManagedPipeline::getDefaultRoi() { return PhysicalROI(); }

PhysicalROI ManagedPipeline::getCurrentRoi() { return PhysicalROI(); }

} // namespace halvern_sdk::zarun
