/*
 * Runs the fine listening stage of the wake-up, one frame at a time. initImpl merges the module
 * entries of an optional sub-pipeline, initialises the base stages, creates the camera controller
 * and the fine wave detector, reads the erosion sizes and reset time, and ends with
 * resetVariables, so it must succeed before any processImpl. Each processImpl then follows a fixed
 * order: the base detection stages, one exposure step, the frame interval, the wave detector, the
 * finger mask, colour training once the exposure has settled, and finally the wake-up candidate
 * once the model is trained. m_candidates, m_exposureSettled and the training image and mask carry
 * results from one step to the next within a frame. A state change is reported on a detached
 * thread.
 */
#include "zarun/pipeline/wakeuppipeline/CalibrationPipeline.h"

#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/FineWaveDetector.h"
#include "zarun/scales/camera_controller/CamController.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::ZarunFrame;

namespace {

// The sub-pipeline is counted by this type but read only from ADDITIONAL_PIPELINE_KEY. One entry
// of this type under any other key therefore fails initImpl with RESULT_BAD_PARAMETER.
const char* const ADDITIONAL_PIPELINE_TYPE = "ADDITIONAL_PIPELINE";
const char* const ADDITIONAL_PIPELINE_KEY = "additional_pipeline_1";
// The key under which the base stages' intermediate results hand over the master template
// matcher's pointer.
const char* const TEMPLATE_MATCHER_KEY = "master_template_matcher";

// The candidate's template for one camera, as the master matcher knows it:
// false for a class other than finger (0) or inverted finger (1), or an
// entry outside that class's database. A tracked candidate carries the
// references of its track's templates but no class (the associator looks
// its templates up by pose in the master finger database): its class is
// the one whose database the reference points into.
bool usableTemplate(const linemod::TemplateMatcher& matcher, const Candidate3D& candidate, int camera,
                    int& templateClass)
{
    // When this returns false here, templateClass keeps whatever the caller stored in it.
    if (!matcher.isValid()) return false;
    templateClass = static_cast<int>(candidate.templateClass[camera]);
    // For a candidate without a class, its database address is compared with each finger class's
    // database in the master matcher. If neither matches, the class stays NOT_SET and the class
    // test below rejects it.
    if (templateClass == data_abstraction::TEMPLATE_CLASS_NOT_SET) {
        const data_abstraction::Database* database = candidate.templateRef[camera].getDatabase();
        for (const int known :
             {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED}) {
            if (database == &matcher.getLineMod()->getDatabase(known)) templateClass = known;
        }
    }
    if (templateClass != data_abstraction::TEMPLATE_CLASS_FINGER &&
        templateClass != data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED) {
        return false;
    }
    // count > 0 is tested first, so a zero or negative count rejects the candidate before it is
    // cast to uint64_t. With count 5, only indices 0 to 4 pass.
    const int count = matcher.getNumTemplates(templateClass);
    return count > 0 && candidate.templateRef[camera].getIndex() < static_cast<uint64_t>(count);
}

// A pixel position from a float coordinate, or false when it is not a
// finite number within the int range.
bool roundedPosition(float value, int& out)
{
    // NaN, infinities and magnitudes above half of INT_MAX (about 1.07e9) are refused. Anything
    // else is rounded to the nearest integer, so 12.6 gives 13.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<float>(std::numeric_limits<int>::max() / 2)) {
        return false;
    }
    out = cvRound(value);
    return true;
}

} // namespace

// The module state handed to the base is always LISTENING_FINE, whatever the mode.
CalibrationPipeline::CalibrationPipeline(const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params)
    : StandardDetectionPipeline(mode, params, LISTENING_FINE)
{
}

CalibrationPipeline::~CalibrationPipeline() = default;

// ---------------------------------------------------------------- initImpl

RESULT CalibrationPipeline::initImpl()
{
    // This is a reference, so the merged sub-pipeline entries and every modules[...] below change
    // m_params itself. operator[] also inserts an empty entry for a key that is missing.
    auto& modules = m_params.modules;

    int additional = 0;
    for (const auto& [key, entry] : modules) {
        if (entry.type == ADDITIONAL_PIPELINE_TYPE) ++additional;
    }
    if (additional > 1) {
        ZARUN_REPORT_ERROR("FineWavePipeline only supports 1 StandardDetectionPipeline as sub-pipeline");
        return RESULT_BAD_PARAMETER;
    }
    if (additional == 1) {
        auto entry = modules.find(ADDITIONAL_PIPELINE_KEY);
        if (entry == modules.end() || !entry->second.params.isDefined("pipeline_params")) {
            return RESULT_BAD_PARAMETER;
        }
        data_abstraction::PIPELINE_PARAMS sub;
        data_abstraction::ParameterReader read(entry->second.params);
        // A failed read returns the reader's own result, not RESULT_BAD_PARAMETER.
        if (!read("pipeline_params", sub).ok()) return read.result();
        // Entries this pipeline already has keep their own values.
        for (const auto& [key, module] : sub.modules) modules.insert({key, module});
    }

    // The base stages are initialised only after the merge, so they see the sub-pipeline's module
    // entries.
    ZARUN_CHECK(StandardDetectionPipeline::initImpl());

    if (m_mode == PIPELINE_MODE_OFFLINE) {
        // In offline mode the configured controller type is ignored. The simulated controller is
        // trained at once with an empty parameter set.
        m_camController.reset(video_capture::CreateCamController("SIMULATED"));
        if (m_camController) {
            ParameterSet none;
            m_camController->trainInit(none);
        }
    } else {
        // A missing "camController" entry yields an empty type. A null controller from either
        // branch fails init below.
        m_camController.reset(video_capture::CreateCamController(modules["camController"].type));
    }
    if (!m_camController) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }

    // The detector receives the shared state and cache. A null result fails init.
    m_fineWaveDetector = FineWaveDetector::create(modules["fine_wave_detector"].type, m_state, m_cache);
    if (!m_fineWaveDetector) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }

    // The pipeline-wide parameters are merged in before the detector's init reads them. The
    // controller's merged set is the one that resetVariables later passes to trainInit.
    ZARUN_CHECK(modules["camController"].params.merge(m_params.params));
    ZARUN_CHECK(modules["fine_wave_detector"].params.merge(m_params.params));
    ZARUN_CHECK(modules["fine_wave_detector"].params.merge(modules["visualization_param"].params));

    ZARUN_CHECK(m_fineWaveDetector->init(modules["fine_wave_detector"].params));

    const ParameterSet& own = modules["wakeupPipeline"].params;
    // All five keys are checked before anything is read, so a missing key is reported by name.
    for (const char* key : {"exposure_erosion_size", "color_erosion_size", "exposure_erosion_rotation",
                            "color_erosion_rotation", "reset_time_ms"}) {
        if (!own.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    std::vector<int> exposureErosion;
    std::vector<int> colorErosion;
    int exposureRotation = 0;
    int colorRotation = 0;
    int resetTime = 0;
    data_abstraction::ParameterReader read(own);
    // Each group of reads is checked with ok(), and the first failure returns the reader's result.
    read("exposure_erosion_size", exposureErosion)("color_erosion_size", colorErosion);
    if (!read.ok()) return read.result();
    // Exactly two elements are required: {5, 3} becomes cv::Size(5, 3), with width 5 and height 3.
    if (exposureErosion.size() != 2 || colorErosion.size() != 2) {
        ZARUN_REPORT_ERROR("Erosion size must be a 2 element vector<int>");
        return RESULT_FAILURE;
    }
    read("exposure_erosion_rotation", exposureRotation)("color_erosion_rotation", colorRotation)("reset_time_ms",
                                                                                              resetTime);
    if (!read.ok()) return read.result();
    m_exposureErosionSize = cv::Size(exposureErosion[0], exposureErosion[1]);
    m_colorErosionSize = cv::Size(colorErosion[0], colorErosion[1]);
    m_resetTimeMs = resetTime;

    // Training on the closest object needs an object mask that nothing in
    // this pipeline makes: with it no wake-up could ever complete.
    if (m_cache.m_colorModel && m_cache.m_colorModel->getAcquireClosestObject() == 1) {
        ZARUN_REPORT_ERROR("The calibration pipeline trains the colour model on the finger only: the colour "
                           "model's acquire_closest_object must be 0");
        return RESULT_BAD_PARAMETER;
    }

    // Runs last because it needs both the controller and the detector.
    ZARUN_CHECK(resetVariables());
    return RESULT_OK;
}

RESULT CalibrationPipeline::resetVariables()
{
    // Guards a call made before initImpl has created both objects.
    if (!m_camController || !m_fineWaveDetector) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    m_frameInterval = 0;
    // A zero timestamp makes the next frame's interval 0 instead of the gap since an older
    // wake-up.
    m_lastTimeStamp = 0;
    m_exposureSettled = 0;
    m_colorTrainingState = 0;
    m_noCandidateTime = 0;
    // Empty training matrices keep the previous wake-up's finger out of the next colour training.
    m_trainingImage = cv::Mat(0, 0, CV_8UC3);
    m_trainingMask = cv::Mat(0, 0, CV_8UC3);
    m_ownIntermediateResults = ParameterSet();
    m_ownState = LISTENING_FINE;

    // Restarts the controller's exposure search. Any non-zero return is reported as a bad
    // parameter.
    if (m_camController->trainInit(m_params.modules["camController"].params) != 0) return RESULT_BAD_PARAMETER;
    // A default PhysicalROI is what the wave detector restarts with.
    ZARUN_CHECK(m_fineWaveDetector->reset(PhysicalROI()));
    return RESULT_OK;
}

RESULT CalibrationPipeline::resetImpl()
{
    // The base is reset first, then this pipeline's own per-wake-up state.
    ZARUN_CHECK(StandardDetectionPipeline::resetImpl());
    ZARUN_CHECK(resetVariables());
    return RESULT_OK;
}

// ---------------------------------------------------------------- queries

RESULT CalibrationPipeline::initIntermediateResults(const std::string& folder)
{
    // With the error_code overload, a missing path or a filesystem error gives false instead of
    // throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        ZARUN_REPORT_ERROR("Intermediate Results Directory doesn't exist");
        return RESULT_FAILURE;
    }
    m_intermediateResultsFolder = folder;
    ZARUN_CHECK(StandardDetectionPipeline::initIntermediateResults(folder));
    // Starts the frame interval afresh, as a reset does.
    m_lastTimeStamp = 0;
    return RESULT_OK;
}

RESULT CalibrationPipeline::getModules(std::vector<BaseModule*>& modules)
{
    ZARUN_CHECK(StandardDetectionPipeline::getModules(modules));
    // Before initImpl there is no detector, and only the base stages are listed.
    if (m_fineWaveDetector) ZARUN_CHECK(m_fineWaveDetector->getModules(modules));
    return RESULT_OK;
}

RESULT CalibrationPipeline::getInfo(PIPELINE_INFO& info) { return StandardDetectionPipeline::getInfo(info); }

RESULT CalibrationPipeline::registerCallback(EventCallback callback)
{
    m_eventCallback = std::move(callback);
    return RESULT_OK;
}

RESULT CalibrationPipeline::getTrackedRoi(PhysicalROI& roi)
{
    roi = m_currentRoi;
    return RESULT_OK;
}

void CalibrationPipeline::raiseStateChanged(PIPELINE_STATE state) const
{
    if (!m_eventCallback) return;
    // The thread captures copies of the callback and the state, so it needs nothing of the
    // pipeline while it runs. Every exception is caught, including one thrown by the error report
    // itself, because an exception leaving a thread's function calls std::terminate.
    std::thread([callback = m_eventCallback, state]() mutable {
        try {
            // The pointer refers to the thread's own copy of the state, which lives until the call
            // returns.
            callback(PIPELINE_STATE_CHANGED, &state, sizeof(state));
        } catch (const std::exception& e) {
            try {
                ZARUN_REPORT_ERROR(std::string("State event failed: ") + e.what());
            } catch (...) {
            }
        } catch (...) {
            try {
                ZARUN_REPORT_ERROR("State event failed");
            } catch (...) {
            }
        }
    }).detach();
}

// ---------------------------------------------------------------- processImpl

RESULT CalibrationPipeline::controlExposure()
{
    cv::Mat master;
    m_currentFrame.getImage(master, data_abstraction::VC_MASTER);
    if (master.empty()) {
        ZARUN_REPORT_ERROR("No master image to control the exposure on");
        return RESULT_NO_IMAGE;
    }
    // The mask is all zero except the controlled area: the whole image in region state, otherwise
    // the zone's box clipped to the frame. For a box with columns 600 to 700 on a 640-wide image,
    // this area is columns 600 to 639. An intersection outside the frame leaves the mask all zero.
    cv::Mat mask = cv::Mat::zeros(master.size(), CV_8UC3);
    const cv::Rect frame(0, 0, master.cols, master.rows);
    if (m_cache.m_physicalRoiHandler && m_cache.m_physicalRoiHandler->isRegionState()) {
        // Inside the zone the working image is the zone's window.
        mask.setTo(cv::Scalar::all(255));
    } else {
        const BoundingBox2D& box = m_currentRoi.box2D[data_abstraction::VC_MASTER];
        const cv::Rect zone(box.colRange.first, box.rowRange.first, box.colRange.second - box.colRange.first,
                            box.rowRange.second - box.rowRange.first);
        const cv::Rect inside = zone & frame;
        if (inside.area() > 0) mask(inside).setTo(cv::Scalar::all(255));
    }
    const video_capture::VC_RESULT result = m_camController->process(master, mask);
    if (result < 0) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(result, __FILE__, __LINE__));
        return RESULT_CAMERA_FAILURE;
    }
    // Only the value 1 counts as settled in processImpl and createFingerMask.
    m_exposureSettled = m_camController->m_converged;
    return RESULT_OK;
}

RESULT CalibrationPipeline::processImpl(ZarunFrame& frame, ICandidates3D** output, ParameterSet* intermediateResults)
{
    if (output == nullptr) {
        ZARUN_REPORT_ERROR("No output slot given");
        return RESULT_FAILURE;
    }
    if (!m_camController || !m_fineWaveDetector) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    if (*output == nullptr) *output = new ListCandidates3D();  // the caller owns it
    (*output)->clear();

    // The base rectifies the pair into the rings and refreshes the current
    // frame records; rectifying here as well would put every frame into the
    // rings twice, and the stages that compare with the previous frame
    // would compare it with itself. The controller therefore steps on the
    // frame the detection stages worked on, right after them.
    ZARUN_CHECK(StandardDetectionPipeline::processImpl(frame, output, &m_ownIntermediateResults));
    ZARUN_CHECK(controlExposure());

    // The master camera's timestamp is the clock both for the frame interval and for the time
    // without a finger.
    const uint64_t now = m_currentFrame.timeStamp[data_abstraction::VC_MASTER];
    // Only the low 32 bits are subtracted, as unsigned values, so a wrap still gives the short
    // difference. A last value of 0xFFFFFFF0 and a new one of 0x100000010 give 0x10 - 0xFFFFFFF0 =
    // 32.
    m_frameInterval =
        m_lastTimeStamp == 0 ? 0
                             : static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(m_lastTimeStamp));
    m_lastTimeStamp = now;

    // The matcher pointer is fetched once, on the first frame after init, from the results the
    // base stages just wrote. The stored value must hold exactly a const
    // linemod::TemplateMatcher*.
    if (m_templateMatcher == nullptr) {
        if (!m_ownIntermediateResults.isDefined(TEMPLATE_MATCHER_KEY) ||
            !m_ownIntermediateResults[TEMPLATE_MATCHER_KEY].holds<const linemod::TemplateMatcher*>()) {
            ZARUN_REPORT_ERROR("Parameter template_matcher_pointer not found!");
            return RESULT_FAILURE;
        }
        m_ownIntermediateResults[TEMPLATE_MATCHER_KEY] >> m_templateMatcher;
        if (m_templateMatcher == nullptr) {
            ZARUN_REPORT_ERROR("Parameter template_matcher_pointer not found!");
            return RESULT_FAILURE;
        }
    }

    // The base output is copied in as the detector's input. The detector's output is then copied
    // back, so the mask step sees only the candidates the detector confirmed.
    m_candidates = **output;
    RESULT result = m_fineWaveDetector->process(m_currentFrame, m_candidates, output, intermediateResults);
    m_candidates = **output;

    bool usable = false;
    IColorModel* colorModel = m_cache.m_colorModel.get();
    if (colorModel != nullptr && colorModel->getAcquireClosestObject() == 1) {
        cv::Mat objectMask;
        createClosestObjectMask(m_currentFrame, objectMask);
        usable = !objectMask.empty() && cv::countNonZero(objectMask) > 0 && m_candidates.size() > 0;
    } else {
        // The detector's result is replaced here. createFingerMask may empty m_candidates, which
        // is why usable is read after the call.
        result = createFingerMask(m_currentFrame);
        usable = m_candidates.size() > 0;
    }

    m_failureFlag = false;
    PIPELINE_STATE newState = LISTENING_FINE;
    // A frame with a usable finger clears the time without a finger. The colour model is trained
    // only once the exposure has settled, and that training frame alone sets COLOR_CALIBRATED;
    // every other frame reverts to LISTENING_FINE.
    if (usable) {
        m_noCandidateTime = 0;
        if (m_exposureSettled == 1) {
            newState = COLOR_CALIBRATED;
            if (colorModel == nullptr) {
                ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
                return RESULT_FAILURE;
            }
            const RESULT trained = colorModel->train(m_trainingImage, m_trainingMask);
            if (trained != RESULT_OK) {
                ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(trained, __FILE__, __LINE__));
                return trained;
            }
            m_colorTrainingState = colorModel->getTrainingState();
            result = trained;
        }
    } else if (m_exposureSettled == 1) {
        // The time without a finger only grows after the exposure has settled. With reset_time_ms
        // 2000 and 33 ms frames, the 61st such frame reaches 2013 and sets the failure flag.
        m_noCandidateTime += m_frameInterval;
        if (m_noCandidateTime >= m_resetTimeMs) {
            m_failureFlag = true;
            // A giving-up frame hands nothing on: the flow-control pipeline
            // would pass a candidate here to tracking with an untrained
            // colour model while it falls back.
            (*output)->clear();
            // This returns before the state comparison, so a giving-up frame raises no event.
            return RESULT_OK;
        }
    }

    // An event is raised only on a change, for example on entering or leaving a training frame.
    if (newState != m_ownState) {
        m_ownState = newState;
        raiseStateChanged(newState);
    }

    (*output)->clear();
    // Once the model is trained, every frame outputs the wave detector's ROI centre. It is
    // projected with the region variant in region state, and the same candidate becomes the zone's
    // new centre.
    if (m_colorTrainingState == CM_TRAINED) {
        Candidate3D wakeup;
        const RESULT centre = m_fineWaveDetector->getRoiCenter(wakeup);
        if (centre != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(centre, __FILE__, __LINE__));
            return centre;
        }
        const PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
        if (handler.isRegionState()) {
            handler.project3Dto2DInROI(wakeup);
        } else {
            handler.project3Dto2D(wakeup);
        }
        m_currentRoi.centre = wakeup;
        (*output)->add(wakeup);
        result = centre;
    }
    return result;
}

// ---------------------------------------------------------------- masks

RESULT CalibrationPipeline::createFingerMask(const ZarunFrame& frame)
{
    // With no candidate, the training image and mask keep their earlier contents. processImpl does
    // not train on them, because usable is false.
    if (m_candidates.size() == 0) return RESULT_OK;
    if (frame.image[data_abstraction::VC_MASTER] == nullptr) {
        ZARUN_REPORT_ERROR("The frame has no master image");
        return RESULT_NO_IMAGE;
    }
    cv::Mat images[2];
    {
        const RESULT r = utils::getFrameImages(frame, images[0], images[1], true);
        if (r != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
            return r;
        }
    }

    Candidate3D candidate;
    {
        // Only the first candidate is used. The iterator is freed at the end of the block.
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(m_candidates.createIterator());
        candidate = *it->first();
    }
    // The exposure erosion size applies until the controller reports convergence, and the colour
    // erosion size after that.
    const cv::Size erosion = m_exposureSettled == 0 ? m_exposureErosionSize : m_colorErosionSize;
    const cv::Size frameSize(frame.cols, frame.rows);

    cv::Mat masks[2];
    for (int camera = 0; camera < 2; ++camera) {
        int column = 0;
        int row = 0;
        int templateClass = data_abstraction::TEMPLATE_CLASS_NOT_SET;
        // In the slave image the finger sits at u minus the disparity d on the same row v: u 320
        // with d 40 gives column 280.
        const float u = camera == 0 ? candidate.u : candidate.u - candidate.d;
        // A candidate whose template the matcher cannot place (another
        // class, an entry outside its database, no position) is no usable
        // finger.
        if (m_templateMatcher == nullptr || !usableTemplate(*m_templateMatcher, candidate, camera, templateClass) ||
            !roundedPosition(u, column) || !roundedPosition(candidate.v, row)) {
            // Clearing the list turns this frame into one without a usable finger, yet the frame
            // itself does not fail.
            m_candidates.clear();
            return RESULT_OK;
        }
        try {
            m_templateMatcher->createTemplateHullMask(templateClass, candidate.templateRef[camera].getIndex(),
                                                      cv::Point(column, row), frameSize, masks[camera], erosion);
        } catch (const cv::Exception& e) {
            ZARUN_REPORT_ERROR(std::string("opencv exception: ") + e.what());
            return RESULT_FAILURE;
        } catch (const std::exception& e) {
            ZARUN_REPORT_ERROR(std::string("Finger mask failed: ") + e.what());
            m_candidates.clear();
            return RESULT_OK;
        }
        // A hull mask with fewer than m_minMaskSize (20) non-zero pixels is treated as no finger.
        if (masks[camera].empty() || cv::countNonZero(masks[camera]) < m_minMaskSize) {
            m_candidates.clear();
            return RESULT_OK;
        }
        // The masked pixels are overlaid onto the camera's image in place.
        const RESULT r = utils::overlayMask(images[camera], masks[camera], images[camera]);
        if (r != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
            return r;
        }
    }

    // The images and the masks of the two cameras are joined pairwise into one training image and
    // one training mask.
    RESULT r = utils::joinMaskedImgs(images[0], images[1], m_trainingImage);
    if (r != RESULT_OK) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
        return r;
    }
    cv::Mat joined;
    r = utils::joinMaskedImgs(masks[0], masks[1], joined);
    if (r != RESULT_OK) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
        return r;
    }
    // The joined single-channel mask is expanded to three channels.
    cv::cvtColor(joined, m_trainingMask, cv::COLOR_GRAY2BGR);
    return RESULT_OK;
}

RESULT CalibrationPipeline::createClosestObjectMask(const ZarunFrame& frame, const cv::Mat& mask)
{
    if (frame.image[data_abstraction::VC_MASTER] == nullptr) {
        ZARUN_REPORT_ERROR("The frame has no master image");
        return RESULT_NO_IMAGE;
    }
    cv::Mat master;
    cv::Mat slave;
    const RESULT r = utils::getFrameImages(frame, master, slave, true);
    if (r != RESULT_OK) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(r, __FILE__, __LINE__));
        return r;
    }
    // The whole master image becomes the training image, and the slave image is not used.
    m_trainingImage = master;
    // An empty mask leaves the training mask empty; any other mask is converted from one channel
    // to three.
    if (mask.empty()) {
        m_trainingMask = cv::Mat(0, 0, CV_8UC3);
    } else {
        cv::cvtColor(mask, m_trainingMask, cv::COLOR_GRAY2BGR);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
