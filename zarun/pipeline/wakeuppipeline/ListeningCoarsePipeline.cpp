/*
 * Runs the coarse wake-up search frame by frame. initImpl reads the shared parameters and builds
 * the sub-modules. processImpl pushes each frame through rectification, dense stereo, camera
 * control, segmentation, blob detection, association and testing; checkHypothesesSwitchToFine then
 * turns up to m_maxClosestHypCount positive hypotheses into m_currentRoi. Hypotheses, the region
 * and the too-close/too-far timers persist between frames, and resetImpl clears the hypotheses and
 * the region and resets every sub-module. initImpl must succeed before processImpl, which refuses
 * to run while any module pointer is empty.
 */
#include "zarun/pipeline/wakeuppipeline/ListeningCoarsePipeline.h"

#include <exception>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/MaskCandidates2D.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobAssociator.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobTester.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/DepthTemporalBlobDetector.h"
#include "zarun/scales/camera_controller/CamControllerRunner.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"
#include "zarun/pipeline/StageCalls.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::ZarunFrame;

namespace {

using stage_calls::reportQuietly;


// The pipeline state handed to the base constructor and to each sub-module built in initImpl; the
// cast keeps it typed as PIPELINE_STATE.
constexpr PIPELINE_STATE kState = static_cast<PIPELINE_STATE>(0);
// Prefix of the error reported by entryOf; the missing module key is appended to it.
const char* const kMissingModule = "ListeningCorasePipeline needs the following submodules: ";
const char* const kNullPointer = "ERROR: NULL Pointer\n";

// The common keys that must be present, in the order they are tested.
const char* const kRequiredCommonKeys[] = {
    "max_closest_hyp_count", "dilation_size",     "y_down_shift_mm",   "roi_width_xyz",
    "roi_increase_x",        "roi_increase_y",    "roi_increase_z",    "z_enlarge_factor",
    "min_blob_distance",     "max_blob_distance", "min_supported_distance", "max_supported_distance",
    "min_interval_expose_event"};

} // namespace

// Only forwards to the base; no sub-module exists until initImpl runs.
ListeningCoarsePipeline::ListeningCoarsePipeline(const PIPELINE_MODE& mode,
                                                 const data_abstraction::PIPELINE_PARAMS& params)
    : StandardDetectionPipeline(mode, params, kState)
{
}

ListeningCoarsePipeline::~ListeningCoarsePipeline() = default;

// A later call replaces the stored callback; event threads already started keep the copy they took
// in raiseAsync.
RESULT ListeningCoarsePipeline::registerCallback(EventCallback callback)
{
    m_eventCallback = std::move(callback);
    return RESULT_OK;
}

RESULT ListeningCoarsePipeline::getModules(std::vector<BaseModule*>&) { return RESULT_OK; }

RESULT ListeningCoarsePipeline::initIntermediateResults(const std::string&) { return RESULT_OK; }

RESULT ListeningCoarsePipeline::getInfo(PIPELINE_INFO&) { return RESULT_OK; }

RESULT ListeningCoarsePipeline::getTrackedRoi(PhysicalROI& roi)
{
    // Copies the region; after resetImpl, and until a valid region is stored, it is the
    // default-constructed PhysicalROI.
    roi = m_currentRoi;
    return RESULT_OK;
}

RESULT ListeningCoarsePipeline::switchToTracking(data_abstraction::Candidate3D&) { return RESULT_NOT_IMPLEMENTED; }

RESULT ListeningCoarsePipeline::getRoiSize(uint32_t*, uint32_t*, uint32_t*) { return RESULT_NOT_IMPLEMENTED; }

RESULT ListeningCoarsePipeline::getSecondaryRoi(PhysicalROI&) { return RESULT_NOT_IMPLEMENTED; }

RESULT ListeningCoarsePipeline::setState(PIPELINE_STATE) { return RESULT_NOT_IMPLEMENTED; }

RESULT ListeningCoarsePipeline::processImpl(const video_capture::CameraFrame&, ZarunFrame&, ICandidates3D**,
                                            ParameterSet*)
{
    return RESULT_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------- initImpl

RESULT ListeningCoarsePipeline::initImpl()
{
    auto& modules = m_params.modules;
    // Looks up a module entry by key and reports a missing key, so each caller only maps nullptr
    // to RESULT_BAD_PARAMETER. The pointer refers into m_params.modules, so merges made through it
    // stay in the pipeline's parameters.
    auto entryOf = [&](const char* key) -> data_abstraction::PIPELINE_MODULE_PARAMS* {
        auto entry = modules.find(key);
        if (entry == modules.end()) {
            ZARUN_REPORT_ERROR(std::string(kMissingModule) + key);
            return nullptr;
        }
        return &entry->second;
    };

    data_abstraction::PIPELINE_MODULE_PARAMS* dense = entryOf("dense_stereo");
    if (dense == nullptr) return RESULT_BAD_PARAMETER;
    // Dense stereo is built first, with the pipeline-level parameters merged into its own entry;
    // it does not depend on commonParameters.
    ZARUN_CHECK(dense->params.merge(m_params.params));
    m_denseStereo = DenseStereo::create(dense->type, 0, m_cache);
    if (!m_denseStereo) {
        ZARUN_REPORT_ERROR(kNullPointer);
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(m_denseStereo->init(dense->params));

    data_abstraction::PIPELINE_MODULE_PARAMS* commonEntry = entryOf("commonParameters");
    if (commonEntry == nullptr) return RESULT_BAD_PARAMETER;
    ParameterSet& common = commonEntry->params;
    ZARUN_CHECK(common.merge(m_params.params));

    // Keys are checked in kRequiredCommonKeys order, so only the first missing one is reported;
    // supported_distance_tracking_slack is not among them.
    for (const char* key : kRequiredCommonKeys) {
        if (!common.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }

    // The timers and the failure id restart on every init; resetImpl does not touch them.
    m_tooCloseTimeMs = 0;
    m_tooFarTimeMs = 0;
    m_currentTimeMs = 0;
    m_previousTimeMs = 0;
    m_wakeupFailureId = -1;

    // Read into locals first: a failed read leaves the members as they were.
    int maxClosest = 0, dilation = 0, slack = 0, minBlob = 0, maxBlob = 0, minSupported = 0, maxSupported = 0,
        minInterval = 0;
    float yDownShift = 0.0f, increaseX = 0.0f, increaseY = 0.0f, increaseZ = 0.0f, zEnlarge = 0.0f;
    std::vector<float> widths;
    data_abstraction::ParameterReader read(common);
    // Each call names one key and its local; the reader's ok() and result() are checked once after
    // the whole chain.
    read("max_closest_hyp_count", maxClosest)("dilation_size", dilation)("y_down_shift_mm", yDownShift)(
        "roi_width_xyz", widths)("supported_distance_tracking_slack", slack)("roi_increase_x", increaseX)(
        "roi_increase_y", increaseY)("roi_increase_z", increaseZ)("z_enlarge_factor", zEnlarge)(
        "min_blob_distance", minBlob)("max_blob_distance", maxBlob)("min_supported_distance", minSupported)(
        "max_supported_distance", maxSupported)("min_interval_expose_event", minInterval);
    read.requireImageSide("dilation_size", dilation);
    if (!read.ok()) return read.result();
    // Exactly three widths (x, y, z) are needed because shiftROIonFinger indexes m_roiWidthXyz
    // from 0 to 2.
    if (widths.size() != 3) {
        ZARUN_REPORT_ERROR("roi_width_xyz must be a vector<float> of size 3");
        return RESULT_BAD_PARAMETER;
    }
    // The kernel constructor refuses an empty size with an exception.
    if (dilation < 1) {
        ZARUN_REPORT_ERROR("dilation_size must be at least 1");
        return RESULT_BAD_PARAMETER;
    }

    m_maxClosestHypCount = maxClosest;
    m_yDownShiftMm = yDownShift;
    m_minSupportedDistance = minSupported;
    m_maxSupportedDistance = maxSupported;
    m_minIntervalExposeEvent = minInterval;
    // A dilation_size by dilation_size rectangle anchored at its centre; processImpl opens the
    // segmentation mask with it.
    m_openingKernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(dilation, dilation), cv::Point(-1, -1));
    // The admissible blob depth range is widened by the slack at both ends: min 300, max 900 and
    // slack 50 give {250, 950}.
    m_blobDistanceRange = {static_cast<float>(minBlob - slack), static_cast<float>(maxBlob + slack)};
    // Each width grows by its increase, and the z width is then scaled: widths {100, 100, 100},
    // increases 10, 20, 30 and z_enlarge_factor 2 give {110, 120, 260}.
    m_roiWidthXyz = {widths[0] + increaseX, widths[1] + increaseY, (widths[2] + increaseZ) * zEnlarge};

    // Each module: look up, take the common keys, build, initialise.
    auto prepare = [&](const char* key) -> data_abstraction::PIPELINE_MODULE_PARAMS* {
        data_abstraction::PIPELINE_MODULE_PARAMS* entry = entryOf(key);
        if (entry != nullptr && entry->params.merge(common) != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_FAILURE, __FILE__, __LINE__));
            return nullptr;
        }
        return entry;
    };
    // Reports a module that its factory could not build, and passes the test result through.
    auto built = [](bool ok) {
        if (!ok) ZARUN_REPORT_ERROR(kNullPointer);
        return ok;
    };

    data_abstraction::PIPELINE_MODULE_PARAMS* entry = prepare("cam_controller_runner");
    if (entry == nullptr) return RESULT_BAD_PARAMETER;
    // The runner is constructed directly rather than from a type string, so its entry's type is
    // not used.
    m_camControllerRunner = std::make_shared<CamControllerRunner>(m_mode, kState, m_cache);
    ZARUN_CHECK(m_camControllerRunner->init(entry->params));

    // Each module is built from its entry's type string and initialised before the next is looked
    // up, so a failure leaves the later members as they were.
    if ((entry = prepare("segmentor")) == nullptr) return RESULT_BAD_PARAMETER;
    m_segmentor = Segmentor::create(entry->type, kState, data_abstraction::VC_MASTER, m_cache);
    if (!built(m_segmentor != nullptr)) return RESULT_FAILURE;
    ZARUN_CHECK(m_segmentor->init(entry->params));

    if ((entry = prepare("blob_detector")) == nullptr) return RESULT_BAD_PARAMETER;
    m_blobDetector = DepthTemporalBlobDetector::create(entry->type, kState, m_cache);
    if (!built(m_blobDetector != nullptr)) return RESULT_FAILURE;
    ZARUN_CHECK(m_blobDetector->init(entry->params));

    if ((entry = prepare("blob_associator")) == nullptr) return RESULT_BAD_PARAMETER;
    m_blobAssociator = BlobAssociator::create(entry->type, kState, m_cache);
    if (!built(m_blobAssociator != nullptr)) return RESULT_FAILURE;
    ZARUN_CHECK(m_blobAssociator->init(entry->params));

    if ((entry = prepare("blob_tester")) == nullptr) return RESULT_BAD_PARAMETER;
    m_blobTester = BlobTester::create(entry->type, kState, m_cache);
    if (!built(m_blobTester != nullptr)) return RESULT_FAILURE;
    ZARUN_CHECK(m_blobTester->init(entry->params));

    // Cleared first so that a re-init without the key does not keep a writer from an earlier
    // configuration.
    m_interRltWriter = nullptr;
    if (m_params.params.isDefined("p_wakeup_intermediate_results_object")) {
        data_abstraction::ParameterReader writer(m_params.params);
        writer("p_wakeup_intermediate_results_object", m_interRltWriter);
        if (!writer.ok()) return writer.result();
    }
    return RESULT_OK;
}

// ---------------------------------------------------------------- processImpl

RESULT ListeningCoarsePipeline::processImpl(ZarunFrame& frame, ICandidates3D** output,
                                            ParameterSet* intermediateResults)
{
    // output must point to a slot; the slot itself may hold nullptr.
    if (output == nullptr) {
        ZARUN_REPORT_ERROR("No output slot given");
        return RESULT_FAILURE;
    }
    // Every module is checked before any is used, so a pipeline whose init stopped part-way is
    // refused instead of dereferencing an empty pointer.
    if (!m_rectification || !m_denseStereo || !m_camControllerRunner || !m_segmentor || !m_blobDetector ||
        !m_blobAssociator || !m_blobTester) {
        ZARUN_REPORT_ERROR(kNullPointer);
        return RESULT_FAILURE;
    }
    // The list is only cleared; this stage adds no candidates, so the caller always receives it
    // empty.
    if (*output == nullptr) *output = new ListCandidates3D();
    (*output)->clear();

    // The master camera's time stamp drives the blob detector and the too-close/too-far timers.
    m_currentTimeMs = frame.timeStamp[data_abstraction::VC_MASTER];

    // A pair that cannot be rectified leaves the rings holding the previous
    // frame; processing that again would pass it off as new.
    ZARUN_CHECK(m_rectification->getRectifiedFrames(m_cache, frame));
    if (m_cache.m_remappedFrameBuffer->buffer.empty() || m_cache.m_remappedBandedFrameBuffer->buffer.empty()) {
        ZARUN_REPORT_ERROR("Decoding/Rectification Failed");
        return RESULT_FAILURE;
    }
    // Copies the front entries of both rings. The plain frame feeds segmentation and everything
    // after it; the banded one feeds dense stereo.
    m_currentFrame = m_cache.m_remappedFrameBuffer->buffer.front();
    m_bandedFrame = m_cache.m_remappedBandedFrameBuffer->buffer.front();
    // The derived images and dense stereo's results belong to this frame.
    ZARUN_CHECK(m_cache.m_frameCache->setFrame(m_currentFrame));

    // Follows setFrame so the descriptor builder works on this frame's cached images.
    ZARUN_CHECK(m_cache.m_descriptorBuilder->process(m_cache));
    ZARUN_CHECK(m_denseStereo->process(m_bandedFrame));

    // Camera control and the light check run only until the switch to fine is set, and are skipped
    // after that.
    if (!m_switchToFine) {
        LIGHT_CONDITION_ID light = LIGHT_CONDITION_UNKNOWN;
        bool changed = false;
        cv::Mat master;
        m_currentFrame.getImage(master, data_abstraction::VC_MASTER);
        if (master.empty()) {
            ZARUN_REPORT_ERROR("No master image in the rectified frame");
            return RESULT_NO_IMAGE;
        }
        cv::Mat valid;
        // valid is 255 where the master pixel is above zero and 0 elsewhere; the camera controller
        // receives it together with the frame.
        cv::compare(master, cv::Scalar::all(0), valid, cv::CMP_GT);
        ZARUN_CHECK(m_camControllerRunner->process(m_currentFrame, valid, light, changed));
        ZARUN_CHECK(raiseLightConditionEvent(light, changed));
    }

    ICandidates2D* candidates = nullptr;
    ZARUN_CHECK(m_segmentor->process(m_currentFrame, &candidates, intermediateResults, false));
    // The segmentor must return a MaskCandidates2D with a buffer; any other candidate type counts
    // as a failure.
    const auto* mask = dynamic_cast<const data_abstraction::MaskCandidates2D*>(candidates);
    if (mask == nullptr || mask->data() == nullptr) {
        ZARUN_REPORT_ERROR(kNullPointer);
        return RESULT_FAILURE;
    }
    // Wraps the segmentor's buffer as a single-channel 8-bit image without copying; the const_cast
    // only satisfies the cv::Mat constructor, and view is only read.
    const cv::Mat view(static_cast<int>(mask->getHeight()), static_cast<int>(mask->getWidth()), CV_8UC1,
                       const_cast<uint8_t*>(mask->data()));
    // copyTo reuses m_mask's buffer when size and type match, so in steady state no new allocation
    // is made.
    view.copyTo(m_mask);
    // An opening (erosion, then dilation) removes foreground specks smaller than the kernel; the
    // default constant border keeps edge pixels from being eroded away.
    cv::morphologyEx(m_mask, m_mask, cv::MORPH_OPEN, m_openingKernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::morphologyDefaultBorderValue());

    FrameDescriptor depth;
    // Reads an image of this frame back from the frame cache; m_cacheImage shares its pixel data
    // instead of copying it.
    ZARUN_CHECK(m_cache.m_frameCache->getImage(data_abstraction::VC_MASTER, 0, 1, depth));
    m_cacheImage = depth.image;

    // Blobs are per frame, whereas m_hypotheses carry over between frames until resetImpl.
    m_blobs.clear();
    ZARUN_CHECK(m_blobDetector->process(m_mask, m_currentTimeMs, m_cacheImage, m_blobs));
    ZARUN_CHECK(m_blobAssociator->process(m_currentFrame, m_mask, m_blobs, m_hypotheses));
    ZARUN_CHECK(m_blobTester->process(m_currentFrame, m_mask, m_hypotheses));
    ZARUN_CHECK(checkHypothesesSwitchToFine());

    // Advanced only after a fully successful frame; an early return leaves it unchanged, so the
    // next dt also spans the failed frames.
    m_previousTimeMs = m_currentTimeMs;
    return RESULT_OK;
}

// ---------------------------------------------------------------- the region

RESULT ListeningCoarsePipeline::checkHypothesesSwitchToFine()
{
    const PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
    // Counts positive hypotheses in list order and stops once m_maxClosestHypCount have been seen;
    // with a count of 0, none is examined.
    int count = 0;
    for (const WakeupHypothesis& hypothesis : m_hypotheses) {
        if (count >= m_maxClosestHypCount) break;
        if (!hypothesis.positive) continue;
        ++count;
        // Once switched to fine, the count still advances but no region is recomputed.
        if (m_switchToFine) continue;

        PhysicalROI roi;
        ZARUN_CHECK(hypothesis.blob.getROIEstimate(handler, roi));
        bool outOfRange = false;
        ZARUN_CHECK(checkWakeupFailure(roi, outOfRange));
        // A hand outside the supported distance ends the search for this frame. Every call that
        // adds time breaks here, so each timer grows by dt at most once per frame.
        if (outOfRange) break;
        ZARUN_CHECK(shiftROIonFinger(roi));
        // A region that shiftROIonFinger could not place, or that is invalid, is skipped, and the
        // next positive hypothesis is tried.
        if (roi.centre.x == data_abstraction::UNSET_COORDINATE || !roi.isValid()) continue;

        // Each valid region overwrites the previous one, so the last valid region among the
        // counted hypotheses is kept.
        m_currentRoi = roi;
        m_roiFound = true;
        if (m_mode == PIPELINE_MODE_OFFLINE && m_interRltWriter != nullptr) {
            data_abstraction::Candidate3D centre = roi.centre;
            // Written only in offline mode with a writer, after conversion to input resolution.
            handler.toInputResolution(centre);
            ZARUN_CHECK(data_abstraction::insertCandidateRlt(centre, "WakeupXYZuvdCoarse", m_interRltWriter));
        }
    }
    // The switch needs both a region and a camera controller whose m_converged equals 1; until
    // then the region is refreshed each frame.
    if (m_roiFound && m_camControllerRunner && m_camControllerRunner->m_camController &&
        m_camControllerRunner->m_camController->m_converged == 1) {
        m_switchToFine = true;
    }
    return RESULT_OK;
}

RESULT ListeningCoarsePipeline::checkWakeupFailure(const PhysicalROI& roi, bool& outOfRange)
{
    outOfRange = false;
    // Judges distance by the middle of the region's z range.
    const float zc = (roi.box3D.zRange.first + roi.box3D.zRange.second) * 0.5f;
    // dt is the difference of the low 32 bits of the two stamps, so a 32-bit wrap does not break
    // it; stamps 1000 then 1033 give 33. It is 0 while the previous stamp is still 0, as on the
    // first frame after init.
    const int32_t dt = m_previousTimeMs == 0 ? 0
                                             : static_cast<int32_t>(static_cast<uint32_t>(m_currentTimeMs) -
                                                                    static_cast<uint32_t>(m_previousTimeMs));

    if (static_cast<float>(m_minSupportedDistance) > zc) {
        outOfRange = true;
        m_tooCloseTimeMs += dt;
        // With dt 33 and min_interval_expose_event 500, the event fires on the 16th consecutive
        // too-close frame (528 > 500) and the timer restarts. Without a callback the timer still
        // restarts, but m_wakeupFailureId is left unchanged.
        if (m_tooCloseTimeMs > m_minIntervalExposeEvent) {
            if (m_eventCallback) {
                m_wakeupFailureId = WAKEUP_FAILURE_TOO_CLOSE;
                raiseAsync(WAKEUP_FAILURE, m_wakeupFailureId);
            }
            m_tooCloseTimeMs = 0;
        }
    } else {
        // Any checked frame within the near limit clears the accumulated time, so only an unbroken
        // stretch counts.
        m_tooCloseTimeMs = 0;
    }

    if (zc > static_cast<float>(m_maxSupportedDistance)) {
        outOfRange = true;
        m_tooFarTimeMs += dt;
        // Mirrors the too-close branch, returning early while the far timer is still within the
        // interval.
        if (m_tooFarTimeMs <= m_minIntervalExposeEvent) return RESULT_OK;
        if (m_eventCallback) {
            m_wakeupFailureId = WAKEUP_FAILURE_TOO_FAR;
            raiseAsync(WAKEUP_FAILURE, m_wakeupFailureId);
        }
        m_tooFarTimeMs = 0;
    } else {
        m_tooFarTimeMs = 0;
    }
    return RESULT_OK;
}

RESULT ListeningCoarsePipeline::shiftROIonFinger(PhysicalROI& roi)
{
    const auto& b = roi.box3D;
    // The new box keeps the estimate's x and z centres and places its y centre m_yDownShiftMm
    // below the y range's upper bound. For example, x 100..200 with width 120 becomes 90..210, and
    // an upper y of 50 with a 30 mm shift gives a y centre of 20.
    const float cx = (b.xRange.first + b.xRange.second) * 0.5f;
    const float cz = (b.zRange.first + b.zRange.second) * 0.5f;
    const float cy = b.yRange.second - m_yDownShiftMm;
    const float w = m_roiWidthXyz[0], h = m_roiWidthXyz[1], d = m_roiWidthXyz[2];

    BoundingBox3D box;
    box.xRange = {cx - w / 2.0f, cx + w / 2.0f};
    box.yRange = {cy - h / 2.0f, cy + h / 2.0f};
    box.zRange = {cz - d / 2.0f, cz + d / 2.0f};
    const PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
    // Converts the resized box back into a region through the shared handler.
    ZARUN_CHECK(utils::boundingBox3D2PhysicalROI(handler, box, roi));

    int side = 0;
    std::array<BoundingBox2D, 2> anywhere{};
    // Tries to make the region admissible against m_blobDistanceRange; on failure the region
    // becomes default-constructed, and the caller skips it.
    if (utils::shiftPhysicalROIToAdmissible(handler, roi, side, m_blobDistanceRange, false, anywhere) !=
        RESULT_OK) {
        roi = PhysicalROI();
    }
    return RESULT_OK;
}

// ---------------------------------------------------------------- events

void ListeningCoarsePipeline::raiseAsync(ZARUN_EVENT event, int32_t value) const
{
    // Without a callback no thread is started.
    if (!m_eventCallback) return;
    // Copied so that the thread owns its callback and never touches the pipeline, which may be
    // reset or destroyed in the meantime.
    EventCallback callback = m_eventCallback;
    // Detached, so event threads are never joined and their order relative to one another is not
    // fixed.
    std::thread([callback = std::move(callback), event, value]() mutable {
        try {
            // The payload lives on the event thread's stack, so the pointer passed stays valid for
            // the whole call.
            int32_t payload = value;
            if (callback(event, &payload, sizeof(payload)) != RESULT_OK) {
                reportQuietly("Event notification failed");
            }
        } catch (const std::exception& e) {
            reportQuietly(std::string("Event notification failed: ") + e.what());
        } catch (...) {
            reportQuietly("Event notification failed");
        }
    }).detach();
}

RESULT ListeningCoarsePipeline::raiseLightConditionEvent(LIGHT_CONDITION_ID light, bool changed)
{
    // Only a change raises BAD_LIGHTING; m_lightCondition keeps the last changed value.
    if (!changed) return RESULT_OK;
    m_lightCondition = light;
    raiseAsync(BAD_LIGHTING, m_lightCondition);
    return RESULT_OK;
}

// ---------------------------------------------------------------- reset

RESULT ListeningCoarsePipeline::resetVariables()
{
    // New feedback candidates replace the shared ones in the cache.
    m_cache.setFeedbackCand(std::make_shared<FeedbackCand>());
    m_currentRoi = PhysicalROI();
    m_roiFound = false;
    m_switchToFine = false;
    return RESULT_OK;
}

RESULT ListeningCoarsePipeline::resetImpl()
{
    m_hypotheses.clear();
    // Runs before the module check, so the pipeline's own state is cleared even when modules are
    // missing.
    ZARUN_CHECK(resetVariables());
    if (!m_segmentor || !m_blobDetector || !m_blobAssociator || !m_denseStereo || !m_blobTester ||
        !m_camControllerRunner) {
        ZARUN_REPORT_ERROR(kNullPointer);
        return RESULT_FAILURE;
    }
    // m_currentRoi has just been reset, so every sub-module receives the unset region.
    const PhysicalROI roi = m_currentRoi;
    ZARUN_CHECK(m_segmentor->reset(roi));
    ZARUN_CHECK(m_blobDetector->reset(roi));
    ZARUN_CHECK(m_blobAssociator->reset(roi));
    ZARUN_CHECK(m_denseStereo->reset(roi));
    ZARUN_CHECK(m_blobTester->reset(roi));
    ZARUN_CHECK(m_camControllerRunner->reset(roi));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
