#pragma once
// The fine listening stage of the wake-up ("CALIBRATION_PIPELINE"). The
// flow-control pipeline resets it with an interaction zone around the hand
// that coarse listening found and then runs it frame by frame: it runs the
// standard detection stages on the zone, drives a camera controller on the
// zone's part of the master image, hands the 3-D finger candidates to a fine
// wave detector that confirms a steady finger, trains the shared colour
// model on that finger in both cameras once the exposure has settled, and,
// once the model is trained, outputs the confirmed finger position (the
// wake-up candidate, also the zone's new centre). It gives up through its
// failure flag (timeLimitReached) when no usable finger has been seen for
// "reset_time_ms" after the exposure settled; such a frame outputs nothing.
//
// Configuration, besides the standard detection stages: "camController"
// (a controller type; "SIMULATED" is used in offline mode whatever it
// says), "fine_wave_detector" ("STEADY" or "EMPTY"), "visualization_param",
// "wakeupPipeline" (keys "exposure_erosion_size", "color_erosion_size",
// "exposure_erosion_rotation", "color_erosion_rotation", "reset_time_ms")
// and at most one "ADDITIONAL_PIPELINE" entry "additional_pipeline_1" whose
// "pipeline_params" module entries join this pipeline's (its own win). The
// colour model must train on the finger ("acquire_closest_object" 0).
//
// Own state: 2 (LISTENING_FINE) after every reset, 4 (COLOR_CALIBRATED) in
// every frame that trains the colour model; each change raises one
// PIPELINE_STATE_CHANGED (4 bytes) on a detached thread that owns copies of
// the callback and of the state, nothing without a callback.
//
// Threads: every operation runs on the thread that runs the flow-control
// pipeline (the detection thread), one at a time; no lock of its own. The
// base stages use the base's workers, finished before processImpl goes on.
// Event threads touch nothing of the pipeline.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/pipeline/ListeningIndications.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"

namespace halvern_sdk::video_capture {
class ICamController;
}

namespace halvern_sdk::zarun {

class FineWaveDetector;

namespace linemod {
class TemplateMatcher;
}

class CalibrationPipeline : public StandardDetectionPipeline, public ListeningIndications {
public:
    // `mode` is the engine's pipeline mode; the module state is always 2.
    CalibrationPipeline(const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params);
    ~CalibrationPipeline() override;

    RESULT initImpl() override;
    RESULT resetImpl() override;
    // A null *output receives a new ListCandidates3D, which the caller owns.
    // After a successful frame the output is empty or holds the wake-up
    // candidate. `intermediateResults` only reaches the fine wave detector.
    RESULT processImpl(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;
    using StandardDetectionPipeline::processImpl;
    // -1 with "Intermediate Results Directory doesn't exist" unless `folder`
    // is an existing folder.
    RESULT initIntermediateResults(const std::string& folder) override;
    // The base stages, then the fine wave detector.
    RESULT getModules(std::vector<BaseModule*>& modules) override;
    RESULT getInfo(PIPELINE_INFO& info) override;
    // Stores the callback; no stage gets it.
    RESULT registerCallback(EventCallback callback) override;
    // The current zone; its centre is the wake-up candidate once handed over.
    RESULT getTrackedRoi(data_abstraction::PhysicalROI& roi) override;

    // The per-wake-up state: counters, training images, own state 2, the
    // controller's exposure search and the wave detector restarted.
    RESULT resetVariables() override;
    // The failure flag: set by a frame in which the time without a usable
    // finger reached "reset_time_ms" after the exposure settled.
    bool timeLimitReached() const override { return m_failureFlag; }

    // Training image and mask from the first candidate's matched template in
    // both cameras; a candidate without a usable template or with a mask
    // under the minimum size empties the candidate list (0). A candidate
    // without a class (a tracked one) takes the class of the master
    // matcher's database that its template reference points into.
    RESULT createFingerMask(const data_abstraction::ZarunFrame& frame);
    // Training image and mask from the whole master image under `mask`.
    RESULT createClosestObjectMask(const data_abstraction::ZarunFrame& frame, const cv::Mat& mask);

    // For inspection.
    PIPELINE_STATE getOwnState() const { return m_ownState; }
    int32_t getExposureSettled() const { return m_exposureSettled; }
    int32_t getColorTrainingState() const { return m_colorTrainingState; }
    int32_t getNoCandidateTime() const { return m_noCandidateTime; }
    int32_t getFrameInterval() const { return m_frameInterval; }
    const cv::Mat& getTrainingImage() const { return m_trainingImage; }
    const cv::Mat& getTrainingMask() const { return m_trainingMask; }
    const data_abstraction::ListCandidates3D& getCandidates() const { return m_candidates; }
    const video_capture::ICamController* getCamController() const { return m_camController.get(); }
    const FineWaveDetector* getFineWaveDetector() const { return m_fineWaveDetector.get(); }
    cv::Size getExposureErosionSize() const { return m_exposureErosionSize; }
    cv::Size getColorErosionSize() const { return m_colorErosionSize; }
    int32_t getResetTime() const { return m_resetTimeMs; }

protected:
    // Raises PIPELINE_STATE_CHANGED with `state` from a detached thread.
    void raiseStateChanged(PIPELINE_STATE state) const;
    // One control step of the camera controller on the zone of the master
    // image: -11 when the controller fails.
    RESULT controlExposure();

    data_abstraction::ParameterSet m_ownIntermediateResults;
    PIPELINE_STATE m_ownState = LISTENING_FINE;
    int32_t m_frameInterval = 0;
    uint64_t m_lastTimeStamp = 0;
    cv::Mat m_trainingImage;
    cv::Mat m_trainingMask;
    cv::Size m_exposureErosionSize;
    cv::Size m_colorErosionSize;
    const linemod::TemplateMatcher* m_templateMatcher = nullptr;
    int32_t m_exposureSettled = 0;
    int32_t m_colorTrainingState = 0;
    data_abstraction::ListCandidates3D m_candidates;
    int32_t m_noCandidateTime = 0;
    int32_t m_resetTimeMs = 0;
    int32_t m_minMaskSize = 20;
    bool m_failureFlag = false;
    std::shared_ptr<video_capture::ICamController> m_camController;
    std::shared_ptr<FineWaveDetector> m_fineWaveDetector;
};

} // namespace halvern_sdk::zarun
