/*
 * Runs three sub-pipelines, indexed by PIPELINE_STATE, as a state machine: coarse listening, fine
 * listening and tracking. For each camera pair, processImpl lets the ROI mover act while tracking,
 * rate-limits coarse listening, recycles the pair into the active pipeline's raw ring, and decodes
 * both samples in parallel. The decode is narrowed through the rectification maps to what the
 * active window needs, and the frame then goes to the active stage. A coarse wake-up switches to
 * fine, and the fine time limit returns to coarse. A fine candidate goes out as
 * LISTENING_COMPLETED, and switchToTracking centres the tracking zone on it.
 */
#include "zarun/pipeline/FlowControlPipeline.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/calib3d.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "platform/threading/ParallelInvoke.h"
#include "video_capture/JpegDecoder.h"
#include "video_capture/SampleRing.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/moving/RoiMover.h"
#include "zarun/pipeline/IntermediateFrameNumber.h"
#include "zarun/pipeline/ListeningIndications.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/pipeline/wakeuppipeline/ListeningCoarsePipeline.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/scales/utils/CameraStartup.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::PIPELINE_PARAMS;
using data_abstraction::ZarunFrame;
using video_capture::CAPTURE_SETTING;
using video_capture::CameraFrame;

namespace {

// The name the base pipeline stores for this kind.
constexpr const char* PIPELINE_NAME = "FlowControlPipeline";

// The zone of the listening states: no centre, no bounds.
PhysicalROI unsetRoi() { return PhysicalROI(); }

// Reports a callee's failure code with the file and line where the macro is used; it does not
// return.
#define FLOW_REPORT_FAILED(result) \
    ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage((result), __FILE__, __LINE__))

ListeningIndications* indications(DetectionPipeline* pipeline)
{
    // Null for pipelines that do not implement ListeningIndications and for a null pipeline, so
    // callers test the result.
    return dynamic_cast<ListeningIndications*>(pipeline);
}

// The coarse stage's confirmed wake-up.
bool switchToFineIndicated(DetectionPipeline* pipeline)
{
    // The coarse pipeline's own flag is asked first, other kinds answer through
    // ListeningIndications, and any other kind never indicates a switch.
    if (const auto* coarse = dynamic_cast<const ListeningCoarsePipeline*>(pipeline)) return coarse->m_switchToFine;
    const ListeningIndications* said = indications(pipeline);
    return said != nullptr && said->switchToFineIndicated();
}

// Copies a sample pair into `target`, keeping the target's buffers whenever
// they are large enough, so a recycled ring entry costs no allocation.
void copyPairInto(const CameraFrame& source, CameraFrame& target)
{
    for (int camera = 0; camera < 2; ++camera) {
        const uint64_t bytes = source.size[camera];
        // Example: a target buffer with 64 KB of capacity takes a 50 KB sample as it is; a 70 KB
        // sample gets a new buffer.
        if (!target.buffer[camera] || video_capture::cameraBufferCapacity(target.buffer[camera]) < bytes) {
            target.buffer[camera] = video_capture::makeCameraBuffer(bytes);
        }
        if (bytes > 0 && source.buffer[camera]) {
            std::copy_n(source.buffer[camera].get(), bytes, target.buffer[camera].get());
        }
        // A camera without a source buffer is recorded with size 0 whatever size the source
        // states, so refreshHistory skips such an entry.
        target.size[camera] = source.buffer[camera] ? bytes : 0;
        target.timeStamp[camera] = source.timeStamp[camera];
    }
    target.rows = source.rows;
    target.cols = source.cols;
}

} // namespace

FlowControlPipeline::FlowControlPipeline(const PIPELINE_MODE& mode, const PIPELINE_PARAMS& params)
    : DetectionPipeline(PIPELINE_NAME, mode, params, std::string())
{
}

FlowControlPipeline::~FlowControlPipeline()
{
    // Releases in a fixed order: the state file first, then the three sub-pipelines, then the ROI
    // mover.
    m_stateStore.release();
    m_subPipelines[LISTENING_COARSE].reset();
    m_subPipelines[LISTENING_FINE].reset();
    m_subPipelines[TRACKING].reset();
    m_roiMover.reset();
}

ManagedPipeline* FlowControlPipeline::getSubPipeline(PIPELINE_STATE state) const
{
    // Any state outside 0 to SUB_PIPELINES - 1 has no sub-pipeline, so a bad state yields null
    // rather than an out-of-range index.
    if (state < 0 || state >= SUB_PIPELINES) return nullptr;
    return m_subPipelines[static_cast<size_t>(state)].get();
}

// ------------------------------------------------------------ configuration

RESULT FlowControlPipeline::createSubPipeline(int index)
{
    // Index 0 reads additional_pipeline_1, index 1 reads additional_pipeline_2, and so on; the
    // pipeline for state `index` takes that module's parameters.
    const std::string key = "additional_pipeline_" + std::to_string(index + 1);
    auto entry = m_params.modules.find(key);
    if (entry == m_params.modules.end() || !entry->second.params.isDefined("pipeline_params") ||
        !entry->second.params["pipeline_params"].holds<PIPELINE_PARAMS>()) {
        return RESULT_BAD_PARAMETER;
    }
    // The parameters stay in m_subParams, because switchToTracking later reads the tracking entry
    // again.
    PIPELINE_PARAMS& sub = m_subParams[static_cast<size_t>(index)];
    entry->second.params["pipeline_params"] >> sub;
    // Each sub-pipeline also receives the top-level parameters, the camera parameters, the shared
    // modules and the calibration.
    sub.params.merge(m_params.params);
    sub.cameraParams.merge(m_params.cameraParams);
    sub.sharedModules = m_params.sharedModules;
    sub.calibData = m_params.calibData;
    sub.calibDataHalf = m_params.calibDataHalf;

    // The settings of entry 0 are the ones registerCallback sends to the camera.
    ZARUN_CHECK(utils::ConvertToCameraSettings(sub.cameraParams, m_captureSettings[static_cast<size_t>(index)]));
    // The coarse listening pipeline writes its rows through this writer.
    sub.params.set("p_wakeup_intermediate_results_object", &m_wakeupWriter);

    std::unique_ptr<DetectionPipeline> created(
        CreatePipelineByMode(sub.name, m_mode, sub, static_cast<PIPELINE_STATE>(index)));
    if (!created) return RESULT_BAD_PARAMETER;
    // Only a pipeline with a cache of its own can be switched to: another
    // flow-control pipeline (or any unmanaged kind) has no zone to reset.
    auto* managed = dynamic_cast<ManagedPipeline*>(created.get());
    // On this path `created` still owns the pipeline and frees it on return.
    if (managed == nullptr) {
        ZARUN_REPORT_ERROR("Pipeline " + sub.name + " cannot run inside the flow-control pipeline");
        return RESULT_BAD_PARAMETER;
    }
    // Ownership passes to the slot before `created` lets go, so the pipeline has exactly one owner
    // at every step.
    m_subPipelines[static_cast<size_t>(index)].reset(managed);
    created.release();
    // A pipeline whose init fails stays in its slot, but initImpl fails with it.
    if (managed->init() != RESULT_OK) return RESULT_BAD_PARAMETER;

    if (index == TRACKING) {
        int32_t minDistance = 0;
        int32_t maxDistance = 0;
        int32_t slack = 0;
        ParameterReader read(sub.params);
        read("min_blob_distance", minDistance)("max_blob_distance", maxDistance)(
            "supported_distance_tracking_slack", slack);
        if (!read.ok()) return read.result();
        // Example: min 200, max 600 and slack 50 give the range 150 to 650.
        m_nearBlobDistance = minDistance - slack;
        m_farBlobDistance = maxDistance + slack;
        // Widened after the sub-pipeline's initialisation: only the switch to
        // tracking reads the widened range.
        sub.params.set("min_blob_distance", m_nearBlobDistance);
        sub.params.set("max_blob_distance", m_farBlobDistance);
    }
    return RESULT_OK;
}

RESULT FlowControlPipeline::initImpl()
{
    {
        float fps = 0.0f;
        ParameterReader read(m_params.params);
        // The coarse frame-rate limit is read first, so a missing rate stops initialisation before
        // any sub-pipeline is built.
        read("target_coarse_wakeup_fps", fps);
        if (!read.ok()) return read.result();
        ZARUN_CHECK(m_limiter.init(fps));
    }

    int nested = 0;
    for (const auto& [key, module] : m_params.modules) {
        if (module.type == "ADDITIONAL_PIPELINE") ++nested;
    }
    // Exactly SUB_PIPELINES such modules are required; more are refused as well as fewer.
    if (nested != SUB_PIPELINES) {
        ZARUN_REPORT_ERROR("No pipelines found!");
        return RESULT_BAD_PARAMETER;
    }

    // Earlier sub-pipelines are dropped, so initImpl can run again.
    for (auto& pipeline : m_subPipelines) pipeline.reset();
    // operator[] creates the entry when the parameters have none, so the mover always gets a named
    // entry that carries the top-level parameters.
    data_abstraction::PIPELINE_MODULE_PARAMS& moverEntry = m_params.modules["roi_mover"];
    if (moverEntry.name.empty()) moverEntry.name = "roi_mover";
    moverEntry.params.merge(m_params.params);

    for (int i = 0; i < SUB_PIPELINES; ++i) {
        const RESULT created = createSubPipeline(i);
        // The first sub-pipeline that cannot be created ends initialisation and leaves the later
        // slots empty.
        if (created != RESULT_OK) return created;
    }

    {
        ParameterReader read(m_params.params);
        for (const char* key : {"roi_width_xyz", "roi_width_tracking_xyz", "roi_increase_x", "roi_increase_y",
                                "roi_increase_z", "get_xyz_from_uv", "allow_roi_shift"}) {
            // Every key is checked for presence before any of them is read.
            read.require(m_params.params.isDefined(key), std::string("Parameter ") + key + " not found!");
        }
        std::vector<float> width;
        std::vector<float> trackingWidth;
        read("roi_width_xyz", width);
        // The size rule is tested only after a successful read, so a failed read does not also
        // break the size rule.
        read.require(!read.ok() || width.size() == 3, "roi_width_xyz parameter must have 3 elements");
        read("roi_width_tracking_xyz", trackingWidth);
        read.require(!read.ok() || trackingWidth.size() == 3, "roi_width_tracking_xyz parameter must have 3 elements");
        read("roi_increase_x", m_roiIncreaseX)("roi_increase_y", m_roiIncreaseY)("roi_increase_z", m_roiIncreaseZ);
        read("get_xyz_from_uv", m_getXYZFromUV)("allow_roi_shift", m_allowRoiShift);
        if (!read.ok()) return read.result();
        // The widths are stored only once all reads have passed.
        m_roiWidthXYZ = width;
        m_roiWidthTrackingXYZ = trackingWidth;
    }

    m_state = LISTENING_COARSE;
    // -1 records that no wake-up has failed yet.
    m_lastWakeupFailure = -1;

    // One colour model and one feedback list for the whole wake-up: what the
    // fine stage trains is what tracking uses.
    ZarunCache& trackingCache = m_subPipelines[TRACKING]->getCache();
    for (PIPELINE_STATE listening : {LISTENING_COARSE, LISTENING_FINE}) {
        ZarunCache& cache = m_subPipelines[static_cast<size_t>(listening)]->getCache();
        cache.setColorModel(trackingCache.getColorModel());
        cache.setFeedbackCand(trackingCache.getFeedbackCand());
    }

    // The mover works on the tracking cache, the one the tracking stages use.
    m_roiMover = RoiMover::create(moverEntry.type, LISTENING_COARSE, trackingCache);
    // A mover that cannot be created is only reported; processing then runs without ROI moves,
    // because every use checks m_roiMover.
    if (!m_roiMover) {
        ZARUN_REPORT_ERROR("Cannot create roi_mover: " + moverEntry.type);
    } else if (m_roiMover->init(moverEntry.params) != RESULT_OK) {
        return RESULT_BAD_PARAMETER;
    }

    CAPTURE_SETTING capture;
    const video_capture::VC_RESULT read =
        video_capture::api::GetProperty(video_capture::CAPTURE_SETTINGS, &capture, sizeof(capture));
    // The live capture settings give the frame size that the decoding tables are built for.
    if (read < 0) {
        FLOW_REPORT_FAILED(read);
        return RESULT_CAMERA_FAILURE;
    }

    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = m_params.calibData;
    const cv::Size size(static_cast<int>(capture.frameWidth), static_cast<int>(capture.frameHeight));
    try {
        cv::Mat unusedMap;
        // The tables map every rectified pixel to its source pixel as CV_16SC2, and decodeRequest
        // reads them to find the part of each sample a window needs. The second, interpolation map
        // is not kept.
        cv::initUndistortRectifyMap(calib.K_master, calib.D_master, calib.R_master, calib.P_master, size, CV_16SC2,
                                    m_remapTables[0], unusedMap);
        cv::initUndistortRectifyMap(calib.K_slave, calib.D_slave, calib.R_slave, calib.P_slave, size, CV_16SC2,
                                    m_remapTables[1], unusedMap);
    } catch (const cv::Exception& e) {
        // Without tables every frame is decoded whole.
        ZARUN_REPORT_ERROR(std::string("Cannot build the decoding tables: ") + e.what());
        m_remapTables = {};
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

// ------------------------------------------------------------ events

void FlowControlPipeline::raiseStateChanged()
{
    if (!m_eventCallback) return;
    // Sent synchronously, with the current state as a 32-bit value.
    int32_t state = m_state;
    // The receiver queues it; its result is nobody's business here, as it
    // was for the detached raise this replaces.
    (void)m_eventCallback(PIPELINE_STATE_CHANGED, &state, sizeof(state));
}

void FlowControlPipeline::raiseDetached(ZARUN_EVENT event, int32_t value) const
{
    if (!m_eventCallback) return;
    try {
        // The callback and the value are copied into the thread, so the pointer the receiver gets
        // stays valid after this returns; the caller never waits.
        std::thread([callback = m_eventCallback, event, value]() mutable {
            try {
                (void)callback(event, &value, sizeof(value));
            } catch (const std::exception& e) {
                // No exception leaves the detached thread; it is reported and the event is lost.
                data_abstraction::reportMessage(ZARUN_LOCATION().c_str(), e.what(), 2, std::cerr);
            } catch (...) {
                data_abstraction::reportMessage(ZARUN_LOCATION().c_str(), "unknown exception in an event", 2,
                                                std::cerr);
            }
        }).detach();
    } catch (const std::system_error& e) {
        // When a thread cannot start, the event is dropped after the report.
        ZARUN_REPORT_ERROR(std::string("Cannot raise an event: ") + e.what());
    }
}

RESULT FlowControlPipeline::registerCallback(EventCallback callback)
{
    m_eventCallback = std::move(callback);
    for (auto& pipeline : m_subPipelines) {
        // Sub-pipelines get the same callback, and an empty callback clears it in all of them;
        // their refusals are ignored.
        if (pipeline) (void)pipeline->registerCallback(m_eventCallback);
    }
    if (m_eventCallback) {
        CAPTURE_SETTING settings = m_captureSettings[0];
        // The camera is told the first sub-pipeline's capture settings synchronously; a refusal is
        // reported, but registration still succeeds.
        const RESULT applied = m_eventCallback(CAMERA_SETTINGS_CHANGED, &settings, sizeof(settings));
        if (applied != RESULT_OK) FLOW_REPORT_FAILED(applied);
        raiseStateChanged();
    }
    if (m_roiMover) m_roiMover->m_eventCallback = m_eventCallback;
    return RESULT_OK;
}

// ------------------------------------------------------------ switching

RESULT FlowControlPipeline::switchToTracking(Candidate3D& wakeup)
{
    ManagedPipeline* fine = m_subPipelines[LISTENING_FINE].get();
    ManagedPipeline* tracking = m_subPipelines[TRACKING].get();
    if (fine == nullptr || tracking == nullptr || m_roiWidthTrackingXYZ.size() != 3) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }

    PhysicalROI zone;
    ZARUN_CHECK(fine->getTrackedRoi(zone));
    zone.centre = wakeup;
    const PhysicalROIHandler& fineHandler = *fine->getCache().m_physicalRoiHandler;
    BoundingBox3D box;
    // Example: a tracking width of 120, 120, 200 around a wake-up at (10, 20, 400) gives x from
    // -50 to 70, y from -40 to 80 and z from 300 to 500.
    const float half[3] = {m_roiWidthTrackingXYZ[0] / 2.0f, m_roiWidthTrackingXYZ[1] / 2.0f,
                           m_roiWidthTrackingXYZ[2] / 2.0f};
    box.xRange = {wakeup.x - half[0], wakeup.x + half[0]};
    box.yRange = {wakeup.y - half[1], wakeup.y + half[1]};
    box.zRange = {wakeup.z - half[2], wakeup.z + half[2]};
    (void)utils::boundingBox3D2PhysicalROI(fineHandler, box, zone);

    int32_t nearDistance = 0;
    int32_t farDistance = 0;
    {
        ParameterReader read(m_subParams[TRACKING].params);
        // These are the widened distances that createSubPipeline wrote back for tracking.
        read("min_blob_distance", nearDistance)("max_blob_distance", farDistance);
        if (!read.ok()) return read.result();
    }
    int outcome = 0;
    std::array<BoundingBox2D, 2> anywhere{};
    const RESULT admissible = utils::shiftPhysicalROIToAdmissible(
        fineHandler, zone, outcome,
        {static_cast<float>(nearDistance), static_cast<float>(farDistance)}, false, anywhere);
    if (admissible != RESULT_OK) {
        if (m_eventCallback) {
            // An outcome of 2 is recorded as too far and any other outcome as too close; the event
            // is raised without waiting for the receiver.
            m_lastWakeupFailure = outcome == 2 ? WAKEUP_FAILURE_TOO_FAR : WAKEUP_FAILURE_TOO_CLOSE;
            raiseDetached(WAKEUP_FAILURE, m_lastWakeupFailure);
        }
        // A wake-up whose zone cannot be placed returns to coarse listening rather than staying in
        // fine.
        return switchToListeningCoarse();
    }

    PhysicalROIHandler& trackingHandler = *tracking->getCache().m_physicalRoiHandler;
    if (trackingHandler.update(zone, ROI_HANDLER_WINDOW) != RESULT_OK) return switchToListeningCoarse();
    // Read back from the tracking handler, so the stages and m_currentRoi get the zone the handler
    // holds after its update.
    zone = trackingHandler.getRoi();
    ZARUN_CHECK(tracking->reset(zone));
    // Only now: a state of TRACKING on a zone the tracking stages never took
    // would track in whatever zone they had before.
    m_currentRoi = zone;
    m_state = TRACKING;
    raiseStateChanged();
    return RESULT_OK;
}

RESULT FlowControlPipeline::switchToListeningCoarse()
{
    ManagedPipeline* coarse = m_subPipelines[LISTENING_COARSE].get();
    ManagedPipeline* fine = m_subPipelines[LISTENING_FINE].get();
    if (coarse == nullptr || fine == nullptr) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    const PhysicalROI unset = unsetRoi();
    // The fine stage is returned to the whole frame only when it was the active one; the coarse
    // stage is reset on every switch, including when it was already active.
    if (m_state == LISTENING_FINE) {
        ZARUN_CHECK(fine->getCache().m_physicalRoiHandler->update(unset, ROI_HANDLER_WHOLE_FRAME));
        ZARUN_CHECK(fine->reset(unset));
    }
    ZARUN_CHECK(coarse->getCache().m_physicalRoiHandler->update(unset, ROI_HANDLER_WHOLE_FRAME));
    ZARUN_CHECK(coarse->reset(unset));
    m_state = LISTENING_COARSE;
    raiseStateChanged();
    return RESULT_OK;
}

RESULT FlowControlPipeline::switchToListeningFine()
{
    ManagedPipeline* coarse = m_subPipelines[LISTENING_COARSE].get();
    ManagedPipeline* fine = m_subPipelines[LISTENING_FINE].get();
    if (coarse == nullptr || fine == nullptr) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    PhysicalROI zone;
    // The fine zone is the coarse stage's tracked zone, placed as a window by the fine handler and
    // read back as the handler holds it.
    ZARUN_CHECK(coarse->getTrackedRoi(zone));
    PhysicalROIHandler& handler = *fine->getCache().m_physicalRoiHandler;
    ZARUN_CHECK(handler.update(zone, ROI_HANDLER_WINDOW));
    zone = handler.getRoi();
    ZARUN_CHECK(fine->reset(zone));
    m_currentRoi = zone;
    m_state = LISTENING_FINE;
    raiseStateChanged();
    return RESULT_OK;
}

RESULT FlowControlPipeline::setState(PIPELINE_STATE state)
{
    // A request for the current state succeeds with no reset and no event.
    if (state == m_state) return RESULT_OK;
    if (state == TRACKING && (m_state == LISTENING_COARSE || m_state == LISTENING_FINE)) {
        // Only offline runs may jump to tracking this way, and the state changes with no zone,
        // reset or event; online the jump is refused.
        if (m_mode != PIPELINE_MODE_OFFLINE) return RESULT_NOT_IMPLEMENTED;
        m_state = TRACKING;
        return RESULT_OK;
    }
    if (state == LISTENING_COARSE) return switchToListeningCoarse();
    if (state == LISTENING_FINE) return switchToListeningFine();
    // Any other target, such as PIPELINE_STATE_NONE, is refused.
    return RESULT_FAILURE;
}

RESULT FlowControlPipeline::resetImpl()
{
    // Resets only the active sub-pipeline, on the zone chosen by the last switch.
    ManagedPipeline* active = getSubPipeline(m_state);
    if (active == nullptr) return RESULT_FAILURE;
    ZARUN_CHECK(active->reset(m_currentRoi));
    if (m_state == LISTENING_COARSE) {
        ListeningIndications* fine = indications(m_subPipelines[LISTENING_FINE].get());
        // In coarse listening the fine stage's variables are cleared as well; a kind without
        // ListeningIndications has nothing to clear.
        return fine != nullptr ? fine->resetVariables() : RESULT_OK;
    }
    if (m_state == TRACKING && m_roiMover) {
        // In tracking the mover starts again from the same zone; its failure is reported and
        // returned.
        const RESULT reset = m_roiMover->reset(m_currentRoi);
        if (reset != RESULT_OK) FLOW_REPORT_FAILED(reset);
        return reset;
    }
    return RESULT_OK;
}

// ------------------------------------------------------------ queries

RESULT FlowControlPipeline::getModules(std::vector<BaseModule*>& modules)
{
    // Modules are appended in the order coarse, tracking, fine; a missing sub-pipeline adds none.
    for (PIPELINE_STATE s : {LISTENING_COARSE, TRACKING, LISTENING_FINE}) {
        ManagedPipeline* pipeline = getSubPipeline(s);
        if (pipeline == nullptr) continue;
        ZARUN_CHECK(pipeline->getModules(modules));
    }
    return RESULT_OK;
}

RESULT FlowControlPipeline::getTrackedRoi(PhysicalROI& roi)
{
    ManagedPipeline* tracking = m_subPipelines[TRACKING].get();
    if (tracking == nullptr) return RESULT_FAILURE;
    // The tracking pipeline's zone is returned in every state, including while listening.
    roi = tracking->getCurrentRoi();
    return RESULT_OK;
}

RESULT FlowControlPipeline::getSecondaryRoi(PhysicalROI& roi)
{
    ManagedPipeline* tracking = m_subPipelines[TRACKING].get();
    if (tracking == nullptr) return RESULT_FAILURE;
    roi = tracking->getDefaultRoi();
    return RESULT_OK;
}

RESULT FlowControlPipeline::getRoiSize(uint32_t* width, uint32_t* height, uint32_t* depth)
{
    if (width == nullptr || height == nullptr || depth == nullptr || m_roiWidthXYZ.size() != 3) {
        return RESULT_FAILURE;
    }
    // Values at or below 0, and NaN, give 0; the cap keeps the cast within 32 bits, and fractions
    // are cut, so 120.7 gives 120.
    const auto whole = [](float v) { return v > 0.0f ? static_cast<uint32_t>(std::min(v, 4.0e9f)) : 0u; };
    *width = whole(m_roiWidthXYZ[0]);
    *height = whole(m_roiWidthXYZ[1]);
    *depth = whole(m_roiWidthXYZ[2]);
    return RESULT_OK;
}

RESULT FlowControlPipeline::seedTracking(ZarunFrame& frame, cv::Point masterPoint, cv::Point slavePoint,
                                         float masterWidth, float slaveWidth, float masterAngle, float slaveAngle)
{
    ManagedPipeline* tracking = m_subPipelines[TRACKING].get();
    if (tracking == nullptr) return RESULT_FAILURE;
    return tracking->seedTracking(frame, masterPoint, slavePoint, masterWidth, slaveWidth, masterAngle, slaveAngle);
}

RESULT FlowControlPipeline::getInfo(PIPELINE_INFO& info)
{
    ManagedPipeline* active = getSubPipeline(m_state);
    if (active == nullptr) return RESULT_FAILURE;
    // The active stage's failure is reported, yet the common fields below are still filled and its
    // result is returned.
    const RESULT filled = active->getInfo(info);
    if (filled != RESULT_OK) FLOW_REPORT_FAILED(filled);
    info.timeStamp = m_infoTimeStamp;
    info.state = m_state;
    // Each region is row, column, height, width: rows 40 to 200 and columns 60 to 300 give {40,
    // 60, 160, 240}.
    const auto region = [](const BoundingBox2D& box, uint16_t (&out)[4]) {
        out[0] = static_cast<uint16_t>(box.rowRange.first);
        out[1] = static_cast<uint16_t>(box.colRange.first);
        out[2] = static_cast<uint16_t>(box.rowRange.second - box.rowRange.first);
        out[3] = static_cast<uint16_t>(box.colRange.second - box.colRange.first);
    };
    region(m_currentRoi.box2D[0], info.masterRegion);
    region(m_currentRoi.box2D[1], info.slaveRegion);
    // The reserved fields carry m_infoValues, which processImpl clears at each frame.
    for (size_t i = 0; i < m_infoValues.size(); ++i) info.reserved[i] = m_infoValues[i];
    return filled;
}

// ------------------------------------------------------------ intermediate results

RESULT FlowControlPipeline::initIntermediateResults(const std::string& folder)
{
    namespace fs = std::filesystem;
    m_intermediateResultsFolder = folder;
    std::error_code error;
    // The folder itself must already exist; only its two subfolders are made here.
    if (!fs::is_directory(folder, error)) {
        ZARUN_REPORT_ERROR("INTERMEDIATE RESULTS DIRECTORY DOESN'T EXIST");
        return RESULT_FAILURE;
    }
    const fs::path listening = fs::path(folder) / "listening";
    const fs::path tracking = fs::path(folder) / "tracking";
    // create_directory does not fail for a folder that already exists, so repeated calls reuse the
    // subfolders.
    fs::create_directory(listening, error);
    if (error || !fs::is_directory(listening)) {
        ZARUN_REPORT_ERROR("Impossible to create listening folder for intermediate results");
        return RESULT_FAILURE;
    }
    fs::create_directory(tracking, error);
    if (error || !fs::is_directory(tracking)) {
        ZARUN_REPORT_ERROR("Impossible to create tracking folder for intermediate results");
        return RESULT_FAILURE;
    }
    // The coarse stage gets an empty folder because its rows go through this writer, whose pointer
    // createSubPipeline put in its parameters.
    ZARUN_CHECK(m_wakeupWriter.init(listening.string(), data_abstraction::INTER_RLT_LISTENING_FILE_NAME));
    if (auto* fine = getSubPipeline(LISTENING_FINE)) (void)fine->initIntermediateResults(listening.string());
    if (auto* coarse = getSubPipeline(LISTENING_COARSE)) (void)coarse->initIntermediateResults(std::string());
    if (auto* trackingPipeline = getSubPipeline(TRACKING)) (void)trackingPipeline->initIntermediateResults(tracking.string());
    try {
        // cv::FileStorage can throw on a bad path; that is reported like a failed open.
        m_stateStore.open((fs::path(folder) / data_abstraction::PIPELINE_STATES_FILE_NAME).string(),
                          cv::FileStorage::WRITE | cv::FileStorage::FORMAT_XML);
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.what());
        return RESULT_FAILURE;
    }
    return m_stateStore.isOpened() ? RESULT_OK : RESULT_FAILURE;
}

RESULT FlowControlPipeline::insertCandidateRlt(const std::string& tag, const Candidate3D& candidate)
{
    // Wake-up rows are written offline only; online this is a no-op that succeeds.
    if (m_mode != PIPELINE_MODE_OFFLINE) return RESULT_OK;
    if (!m_wakeupWriter.isOpen()) return RESULT_FAILURE;
    const auto whole = [](float v) { return static_cast<int>(v); };
    // A row is the frame number followed by x, y, z, u, v and d, each cut toward zero.
    return m_wakeupWriter.insertRlt(tag, std::vector<int>{intermediateFrameNumber().load(), whole(candidate.x),
                                                          whole(candidate.y), whole(candidate.z), whole(candidate.u),
                                                          whole(candidate.v), whole(candidate.d)});
}

RESULT FlowControlPipeline::writePipelineState()
{
    if (!m_stateStore.isOpened()) return RESULT_FAILURE;
    // The file tells listening (0) from tracking (1) only.
    const int state = m_state == LISTENING_FINE ? 0 : static_cast<int>(m_state);
    try {
        // One key per frame number, so each processed frame adds one entry.
        m_stateStore << "PipelineState_" + std::to_string(intermediateFrameNumber().load()) << state;
    } catch (const cv::Exception& e) {
        ZARUN_REPORT_ERROR(e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

// ------------------------------------------------------------ decoding

CAPTURE_SETTING FlowControlPipeline::decodeRequest(const std::array<cv::Mat, 2>& remapTables,
                                                   const std::array<cv::Rect, 2>& windows)
{
    CAPTURE_SETTING request;  // frame size and rate 0, every region -1
    // An empty window for either camera means no narrowing, and both cameras decode whole.
    if (windows[0].width == 0 || windows[0].height == 0 || windows[1].width == 0 || windows[1].height == 0) {
        return request;
    }
    for (int camera = 0; camera < 2; ++camera) {
        const cv::Mat& table = remapTables[static_cast<size_t>(camera)];
        // Without a table of the expected kind nothing narrows the decode.
        if (table.empty() || table.type() != CV_16SC2) continue;
        const cv::Rect& w = windows[static_cast<size_t>(camera)];
        const int rows = table.rows;
        const int cols = table.cols;
        // A window that starts outside the table is scanned from its nearest
        // edge rather than read out of bounds.
        const int x = std::clamp(w.x, 0, cols - 1);
        const int y = std::clamp(w.y, 0, rows - 1);
        // The end is one past the window's last column or row, capped at the table's last index.
        const int x1 = std::min(cols - 1, w.x + w.width);
        const int y1 = std::min(rows - 1, w.y + w.height);
        uint32_t firstRow = 0xFFFFFFFFu;
        uint32_t lastRow = 0;
        uint32_t firstCol = 0xFFFFFFFFu;
        uint32_t lastCol = 0;
        // Each visit widens the source box by the source pixel the table gives for one rectified
        // pixel: channel 0 is the column and channel 1 the row.
        const auto visit = [&](int row, int col) {
            const cv::Vec2s& source = table.at<cv::Vec2s>(row, col);
            const auto sx = static_cast<uint32_t>(static_cast<int32_t>(source[0]));
            const auto sy = static_cast<uint32_t>(static_cast<int32_t>(source[1]));
            firstRow = std::min(firstRow, sy);
            lastRow = std::max(lastRow, sy);
            firstCol = std::min(firstCol, sx);
            lastCol = std::max(lastCol, sx);
        };
        // Only the window's border is visited: both end columns of every row and both end rows of
        // every column. Example: window (100, 50, 40x30) is visited along rows 50 to 80 at columns
        // 100 and 140, and along columns 100 to 140 at rows 50 and 80.
        for (int row = y; row <= y1; ++row) {
            visit(row, x);
            visit(row, x1 >= x ? x1 : x);
        }
        for (int col = x; col <= x1; ++col) {
            visit(y, col);
            visit(y1 >= y ? y1 : y, col);
        }
        video_capture::CameraROI& roi = request.cameraROI[camera];
        roi.firstRow = static_cast<int32_t>(firstRow);
        roi.lastRow = static_cast<int32_t>(lastRow);
        roi.firstCol = static_cast<int32_t>(firstCol);
        roi.lastCol = static_cast<int32_t>(lastCol);
    }
    return request;
}

RESULT FlowControlPipeline::decodeFrames(const CameraFrame& cameraFrame, const std::array<cv::Rect, 2>& windows,
                                         ZarunFrame& frame) const
{
    // Any decode failure becomes RESULT_FAILURE.
    return decodeSamples(decodeRequest(m_remapTables, windows), cameraFrame, frame) == RESULT_OK ? RESULT_OK
                                                                                                 : RESULT_FAILURE;
}

RESULT FlowControlPipeline::decodeSamples(const CAPTURE_SETTING& request, const CameraFrame& cameraFrame,
                                          ZarunFrame& frame) const
{
    // The images are allocated once, at the camera pair's full size with three bytes per pixel.
    if (frame.image[0] == nullptr || frame.image[1] == nullptr) {
        frame.allocate(cameraFrame.rows, cameraFrame.cols,
                       static_cast<size_t>(cameraFrame.rows) * static_cast<size_t>(cameraFrame.cols) * 3);
    }
    // -1 marks a camera that was not decoded, so a missing sample or an exception fails the frame.
    std::array<int, 2> results{-1, -1};
    const auto decode = [&](int camera) {
        try {
            if (!cameraFrame.buffer[camera]) return;
            uint64_t written = 0;
            results[static_cast<size_t>(camera)] = video_capture::JpegDecoder::decodeInto(
                request, static_cast<video_capture::VC_CAMERA>(camera), cameraFrame.buffer[camera].get(),
                cameraFrame.size[camera], frame.image[camera], frame.size[camera], written);
        } catch (const std::exception& e) {
            data_abstraction::reportMessage(ZARUN_LOCATION().c_str(), e.what(), 2, std::cerr);
        }
    };
    // The cameras decode in parallel, and each task writes only its own result slot and image.
    platform::parallelInvoke([&] { decode(0); }, [&] { decode(1); });
    if (results[0] < 0 || results[1] < 0) return RESULT_FAILURE;
    // The time stamps are taken only for a decoded pair.
    frame.timeStamp = cameraFrame.timeStamp;
    return RESULT_OK;
}

RESULT FlowControlPipeline::recycleRawRing(ZarunCache& cache, const CameraFrame& cameraFrame)
{
    auto& ring = cache.m_rawFrameBuffer->buffer;
    if (ring.empty()) {
        ZARUN_REPORT_ERROR("The raw frame ring of the active pipeline is empty");
        return RESULT_FAILURE;
    }
    // The oldest entry's buffers carry the newest pair.
    CameraFrame recycled = std::move(ring.back());
    ring.pop_back();
    copyPairInto(cameraFrame, recycled);
    // The ring keeps its length, with the newest pair at index 0; refreshHistory counts back from
    // there.
    ring.push_front(std::move(recycled));
    return RESULT_OK;
}

void FlowControlPipeline::refreshHistory(ZarunCache& cache, const std::array<cv::Rect, 2>& windows, uint64_t index)
{
    const auto& ring = cache.m_rawFrameBuffer->buffer;
    // The history length must fit the ring; if it does not, the overflow is reported and the slot
    // is left as it was.
    if (index >= ring.size()) {
        ZARUN_REPORT_ERROR("remapped_frame_buffer_history exceeds the raw frame ring");
        return;
    }
    const CameraFrame& entry = ring[index];
    if (!entry.buffer[0] || !entry.buffer[1] || entry.size[0] == 0 || entry.size[1] == 0) return;
    ZarunFrame decoded;
    // The older pair is decoded with the current windows, so its rectified history slot matches
    // the moved zone.
    if (decodeFrames(entry, windows, decoded) == RESULT_OK) {
        (void)m_rectification->updateRectifiedFrame(cache, index, decoded);
    }
    decoded.release();
}

// ------------------------------------------------------------ frames

RESULT FlowControlPipeline::processImpl(ZarunFrame& /*frame*/, ICandidates3D** /*output*/,
                                        ParameterSet* /*intermediateResults*/)
{
    // This pipeline takes only encoded camera pairs.
    return RESULT_NOT_IMPLEMENTED;
}

RESULT FlowControlPipeline::processImpl(const CameraFrame& cameraFrame, ZarunFrame& frame, ICandidates3D** output,
                                        ParameterSet* intermediateResults)
{
    // The info time stamp and values are reset first, so even a skipped or failed frame leaves no
    // old values behind.
    m_infoTimeStamp = cameraFrame.timeStamp[0];
    m_infoValues = {};
    ManagedPipeline* active = getSubPipeline(m_state);
    if (active == nullptr || output == nullptr) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    ZarunCache& cache = active->getCache();

    if (m_state == TRACKING) {
        // The previous tracking frame's candidates, unless they are too old
        // to say where the hand is now.
        data_abstraction::ListTrackerCandidates previous = cache.getFeedbackCand()->getCandidates(frame.timeStamp[0]);
        // The mover runs before the windows are read below; its failure ends the frame before the
        // pair is stored or decoded.
        if (m_roiMover && m_roiMover->process(frame, previous, intermediateResults) != RESULT_OK) {
            return RESULT_FAILURE;
        }
    }
    // The rate limit applies to coarse listening only, and a skipped frame never enters the raw
    // ring.
    if (m_state == LISTENING_COARSE && !m_limiter.processThisFrame(cameraFrame)) return RESULT_FRAME_SKIPPED;

    std::array<cv::Rect, 2> windows{};
    // Coarse listening and offline runs keep zero windows, which decodeRequest turns into a
    // whole-frame decode.
    if ((m_state == LISTENING_FINE || m_state == TRACKING) && m_mode != PIPELINE_MODE_OFFLINE) {
        windows = cache.m_physicalRoiHandler->getRoiRects();
    }

    // The pair enters the ring before decoding, so history index 0 is this frame.
    if (recycleRawRing(cache, cameraFrame) != RESULT_OK) return RESULT_FAILURE;
    const RESULT decoded = decodeFrames(cameraFrame, windows, frame);
    if (decoded != RESULT_OK) {
        FLOW_REPORT_FAILED(decoded);
        return RESULT_FAILURE;
    }

    if (m_roiMover && m_roiMover->m_roiMoved) {
        const int history = cache.m_remappedFrameBufferHistory;
        // Two entries at a time: each decodes into its own record and
        // rewrites its own history slot.
        for (int i = 1; i < history; i += 2) {
            const auto refresh = [&](int index) {
                if (index < history) refreshHistory(cache, windows, static_cast<uint64_t>(index));
            };
            platform::parallelInvoke([&] { refresh(i); }, [&] { refresh(i + 1); });
        }
    }
    // The state is written before dispatch, so the record shows the state this frame is processed
    // in.
    if (!m_intermediateResultsFolder.empty()) (void)writePipelineState();

    switch (m_state) {
    case LISTENING_COARSE:
        return processCoarse(frame, output, intermediateResults);
    case LISTENING_FINE:
        return processFine(frame, output, intermediateResults);
    case TRACKING:
        return processTracking(frame, output, intermediateResults);
    default:
        return RESULT_FAILURE;
    }
}

RESULT FlowControlPipeline::processCoarse(ZarunFrame& frame, ICandidates3D** output, ParameterSet* intermediateResults)
{
    ManagedPipeline* coarse = m_subPipelines[LISTENING_COARSE].get();
    ZARUN_CHECK(coarse->processImpl(frame, output, intermediateResults));
    // Without a wake-up, the frame ends in coarse listening.
    if (!switchToFineIndicated(coarse)) return RESULT_OK;
    if (m_mode == PIPELINE_MODE_OFFLINE) {
        PhysicalROI zone;
        if (coarse->getTrackedRoi(zone) == RESULT_OK) {
            Candidate3D centre = zone.centre;
            // Offline logs record the coarse centre in input-image resolution.
            coarse->getCache().m_physicalRoiHandler->toInputResolution(centre);
            (void)insertCandidateRlt("WakeupXYZuvdCoarse", centre);
        }
    }
    // The switch's result becomes the frame's result.
    return switchToListeningFine();
}

RESULT FlowControlPipeline::processFine(ZarunFrame& frame, ICandidates3D** output, ParameterSet* intermediateResults)
{
    ManagedPipeline* fine = m_subPipelines[LISTENING_FINE].get();
    ZARUN_CHECK(fine->processImpl(frame, output, intermediateResults));
    RESULT result = RESULT_OK;
    const ListeningIndications* said = indications(fine);
    // Reaching the time limit returns to coarse listening, but a candidate found in this last fine
    // frame is still announced below.
    if (said != nullptr && said->timeLimitReached()) result = switchToListeningCoarse();

    // Without candidates, the frame ends with the switch's result, if there was a switch.
    if (*output == nullptr || (*output)->size() == 0) return result;
    auto* list = dynamic_cast<ListCandidates3D*>(*output);
    if (list == nullptr) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(list->createIterator());
    Candidate3D* first = it->first();
    if (m_mode == PIPELINE_MODE_OFFLINE) {
        Candidate3D converted = *first;
        fine->getCache().m_physicalRoiHandler->toInputResolution(converted);
        (void)insertCandidateRlt("WakeupXYZuvdFine", converted);
    }
    if (m_eventCallback) {
        // Only the first candidate is announced, synchronously; a refusal leaves the list as it is
        // and becomes the frame's result.
        const RESULT completed = m_eventCallback(LISTENING_COMPLETED, first, sizeof(Candidate3D));
        if (completed != RESULT_OK) {
            FLOW_REPORT_FAILED(completed);
            return completed;
        }
    }
    // The wake-up candidate is no finger to report for this frame.
    list->clear();
    return result;
}

RESULT FlowControlPipeline::processTracking(ZarunFrame& frame, ICandidates3D** output,
                                            ParameterSet* intermediateResults)
{
    ManagedPipeline* tracking = m_subPipelines[TRACKING].get();
    ZARUN_CHECK(tracking->processImpl(frame, output, intermediateResults));
    // A null or non-list output fails here, because the candidates must be walked.
    auto* list = dynamic_cast<ListCandidates3D*>(*output);
    if (list == nullptr) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    const PhysicalROIHandler& handler = *tracking->getCache().m_physicalRoiHandler;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(list->createIterator());
    for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) {
        // Each candidate gets its image coordinates from the tracking handler's projection.
        handler.project3Dto2D(*c);
        // Unless xyz come from uv, x and y are made relative to the zone centre, so x 35 with a
        // centre at x 10 becomes 25; z stays absolute.
        if (!m_getXYZFromUV) {
            c->x -= m_currentRoi.centre.x;
            c->y -= m_currentRoi.centre.y;
        }
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
