#pragma once
// The first stage of the wake-up: the cheap, always-running search for a
// hand raised in front of the camera. Each frame it rectifies the pair,
// computes dense stereo, drives the camera controller and the light check,
// segments the master image, finds depth blobs, follows them as wake-up
// hypotheses across frames and turns the first positive ones into a wake-up
// region (a PhysicalROI). The flow-control pipeline reads m_switchToFine
// after each frame and, when it is set, takes the region with getTrackedRoi.
// It raises WAKEUP_FAILURE (a hand that stays too close or too far) and
// BAD_LIGHTING (a change of the light condition), each on a detached thread
// of its own that owns copies of the callback and of the 4-byte value. It
// produces no output candidates.
//
// Configuration: module keys "dense_stereo", "commonParameters" (a plain
// parameter set shared by the others), "cam_controller_runner",
// "segmentor", "blob_detector", "blob_associator" and "blob_tester"; the
// pipeline parameter "p_wakeup_intermediate_results_object" (an
// InterRltWriter*, not owned) is optional.
//
// Threads: every operation runs on the thread that runs the flow-control
// pipeline (the detection thread), one at a time; the pipeline takes no lock
// of its own. The shared modules of its cache lock themselves. Event threads
// touch nothing of the pipeline.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/InterRltWriter.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"
#include "zarun/scales/light_conditions_checker/LightConditionsChecker.h"

namespace halvern_sdk::zarun {

class CamControllerRunner;
class Segmentor;
class DepthTemporalBlobDetector;
class BlobAssociator;
class BlobTester;

// The 4-byte payload of WAKEUP_FAILURE.
enum WAKEUP_FAILURE_ID : int32_t {
    WAKEUP_FAILURE_TOO_CLOSE = 0,
    WAKEUP_FAILURE_TOO_FAR = 1,
};
static_assert(sizeof(WAKEUP_FAILURE_ID) == 4);

class ListeningCoarsePipeline : public StandardDetectionPipeline {
public:
    // `mode` is the engine's pipeline mode; the state is always 0.
    ListeningCoarsePipeline(const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params);
    ~ListeningCoarsePipeline() override;

    // Stores the callback; no sub-module gets it.
    RESULT registerCallback(EventCallback callback) override;
    // These three provide nothing and return 0.
    RESULT getModules(std::vector<BaseModule*>& modules) override;
    RESULT initIntermediateResults(const std::string& folder) override;
    RESULT getInfo(PIPELINE_INFO& info) override;
    // The wake-up region (unset until one was found since the last reset).
    RESULT getTrackedRoi(data_abstraction::PhysicalROI& roi) override;
    // Not offered here: -4.
    RESULT switchToTracking(data_abstraction::Candidate3D& candidate) override;
    RESULT getRoiSize(uint32_t* width, uint32_t* height, uint32_t* depth) override;
    RESULT getSecondaryRoi(data_abstraction::PhysicalROI& roi) override;
    RESULT setState(PIPELINE_STATE state) override;

    // Builds the six sub-modules and reads "commonParameters". -2 for a
    // missing module key or common key or a malformed "roi_width_xyz", -1
    // for a module that cannot be built, else a sub-module's failure.
    RESULT initImpl() override;
    // Restarts the wake-up: no hypotheses, no region, fresh feedback
    // candidates, every sub-module reset with the unset region.
    RESULT resetImpl() override;
    // One frame; a null *output receives a new ListCandidates3D (the caller
    // owns it), which stays empty. `intermediateResults` only goes to the
    // segmentor.
    RESULT processImpl(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;
    // Encoded camera pairs are not taken here: -4.
    RESULT processImpl(const video_capture::CameraFrame& cameraFrame, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;

    // A valid wake-up region has been stored since the last reset.
    bool m_roiFound = false;
    // The region is confirmed and the controller has settled.
    bool m_switchToFine = false;

    // For inspection.
    const std::list<WakeupHypothesis>& hypotheses() const { return m_hypotheses; }
    const CamControllerRunner* camControllerRunner() const { return m_camControllerRunner.get(); }
    // The region size in use (mm, x, y, z) and the admissible depth range.
    const std::vector<float>& roiWidthXyz() const { return m_roiWidthXyz; }
    const std::pair<float, float>& blobDistanceRange() const { return m_blobDistanceRange; }
    LIGHT_CONDITION_ID lightCondition() const { return m_lightCondition; }
    int32_t wakeupFailureId() const { return m_wakeupFailureId; }

protected:
    RESULT checkHypothesesSwitchToFine();
    // Re-centres `roi` on the raised hand with the configured size and makes
    // it admissible; a region that cannot be placed becomes the unset one.
    RESULT shiftROIonFinger(data_abstraction::PhysicalROI& roi);
    // Accumulates the time a hand stays too close or too far and raises
    // WAKEUP_FAILURE once that time exceeds "min_interval_expose_event".
    RESULT checkWakeupFailure(const data_abstraction::PhysicalROI& roi, bool& outOfRange);
    RESULT raiseLightConditionEvent(LIGHT_CONDITION_ID light, bool changed);
    RESULT resetVariables();
    // Calls the registered callback with a copy of `value` on a detached
    // thread; nothing without a callback.
    void raiseAsync(ZARUN_EVENT event, int32_t value) const;

    int32_t m_tooCloseTimeMs = 0;
    int32_t m_tooFarTimeMs = 0;
    uint64_t m_currentTimeMs = 0;
    uint64_t m_previousTimeMs = 0;
    std::list<WakeupHypothesis> m_hypotheses;
    int32_t m_wakeupFailureId = -1;
    LIGHT_CONDITION_ID m_lightCondition = LIGHT_CONDITION_UNKNOWN;
    // The dense stereo is the base's m_denseStereo.
    int32_t m_maxClosestHypCount = 0;
    cv::Mat m_openingKernel;
    std::vector<float> m_roiWidthXyz;
    std::pair<float, float> m_blobDistanceRange{0.0f, 0.0f};
    float m_yDownShiftMm = 0.0f;
    int32_t m_minSupportedDistance = 0;
    int32_t m_maxSupportedDistance = 0;
    int32_t m_minIntervalExposeEvent = 0;
    std::shared_ptr<CamControllerRunner> m_camControllerRunner;
    std::shared_ptr<Segmentor> m_segmentor;
    std::shared_ptr<DepthTemporalBlobDetector> m_blobDetector;
    std::shared_ptr<BlobAssociator> m_blobAssociator;
    std::shared_ptr<BlobTester> m_blobTester;
    cv::Mat m_cacheImage;
    std::vector<data_abstraction::HandBlobCandidate> m_blobs;
    data_abstraction::InterRltWriter* m_interRltWriter = nullptr;
    // The frame's foreground mask; the segmentor's own container is
    // read-only, so it is copied here (one buffer, reused every frame).
    cv::Mat m_mask;
};

} // namespace halvern_sdk::zarun
