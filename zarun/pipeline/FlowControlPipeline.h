#pragma once
// The engine's top pipeline in normal operation. It owns three managed
// sub-pipelines (0 coarse listening, 1 tracking, 2 fine listening) and an
// interaction-zone mover, keeps the PIPELINE_STATE that selects which of them
// runs, decodes each encoded frame pair itself (only the part of each image
// the interaction zone needs, while listening fine or tracking online) and
// switches between the states as the wake-up goes on.
//
// Threads. The pipeline has no lock of its own: processImpl, the switches,
// setState, resetImpl and the queries run one at a time (the engine context
// serialises them; switchToTracking usually runs nested in processImpl,
// inside the LISTENING_COMPLETED callback). The two decodes of a frame run
// as parallel tasks that each write their own camera's image; the history
// refresh decodes and re-rectifies distinct ring entries in parallel.
// PIPELINE_STATE_CHANGED and LISTENING_COMPLETED are handed to the callback
// on the calling thread, in the order the changes are made; the receiver must
// not block on the caller (the engine context queues state changes).
// WAKEUP_FAILURE is raised from a detached thread of its own.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/persistence.hpp>

#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/PipelineParams.h"
#include "zarun/pipeline/DetectionPipeline.h"
#include "zarun/pipeline/ManagedPipeline.h"
#include "zarun/scales/algos/FrameRateLimiter.h"

namespace halvern_sdk::zarun {

class RoiMover;

class FlowControlPipeline : public DetectionPipeline {
public:
    static constexpr int SUB_PIPELINES = 3;

    FlowControlPipeline(const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params);
    // The pipeline-state store first, then the sub-pipelines coarse, fine,
    // tracking, then the mover.
    ~FlowControlPipeline() override;

    RESULT registerCallback(EventCallback callback) override;
    RESULT getModules(std::vector<BaseModule*>& modules) override;
    RESULT initIntermediateResults(const std::string& folder) override;
    RESULT getInfo(PIPELINE_INFO& info) override;
    // The tracking sub-pipeline's current zone.
    RESULT getTrackedRoi(data_abstraction::PhysicalROI& roi) override;
    // Builds the tracking zone around the wake-up candidate, moves it into
    // the admissible space and starts tracking there; a zone that cannot be
    // made admissible raises WAKEUP_FAILURE and returns to coarse listening.
    // The state becomes TRACKING only when the tracking sub-pipeline took the
    // zone; any other failure leaves the state as it was.
    RESULT switchToTracking(data_abstraction::Candidate3D& wakeup) override;
    RESULT switchToListeningCoarse();
    RESULT switchToListeningFine();
    // The roi_width_xyz values, truncated to whole units (negative: 0).
    RESULT getRoiSize(uint32_t* width, uint32_t* height, uint32_t* depth) override;
    RESULT getSecondaryRoi(data_abstraction::PhysicalROI& roi) override;
    RESULT seedTracking(data_abstraction::ZarunFrame& frame, cv::Point masterPoint, cv::Point slavePoint,
                        float masterWidth, float slaveWidth, float masterAngle, float slaveAngle) override;
    PIPELINE_STATE getState() override { return m_state; }
    RESULT setState(PIPELINE_STATE state) override;
    RESULT initImpl() override;
    RESULT resetImpl() override;
    // The top pipeline takes encoded pairs only: -4.
    RESULT processImpl(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;
    // One encoded pair: 0, 3 when coarse listening skips it, or an error.
    RESULT processImpl(const video_capture::CameraFrame& cameraFrame, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;

    // The decode request for two zone windows (rectified pixels, master then
    // slave): whole images (every region -1) when a window has no width or
    // height, else per camera the bounds of the source pixels that the
    // remap table maps the window's border to. Source values are compared as
    // unsigned 32-bit numbers, so a negative one never becomes a minimum.
    static video_capture::CAPTURE_SETTING decodeRequest(const std::array<cv::Mat, 2>& remapTables,
                                                        const std::array<cv::Rect, 2>& windows);

    ManagedPipeline* getSubPipeline(PIPELINE_STATE state) const;
    // The WAKEUP_FAILURE_ID of the last refused switch to tracking; -1 after
    // initImpl until one is refused.
    int32_t getLastWakeupFailure() const { return m_lastWakeupFailure; }
    const std::array<cv::Mat, 2>& getRemapTables() const { return m_remapTables; }
    const video_capture::CAPTURE_SETTING& getCaptureSetting(int index) const { return m_captureSettings[index]; }
    const data_abstraction::PIPELINE_PARAMS& getSubPipelineParams(int index) const { return m_subParams[index]; }
    RoiMover* getRoiMover() const { return m_roiMover.get(); }

private:
    RESULT createSubPipeline(int index);
    RESULT decodeFrames(const video_capture::CameraFrame& cameraFrame, const std::array<cv::Rect, 2>& windows,
                        data_abstraction::ZarunFrame& frame) const;
    RESULT decodeSamples(const video_capture::CAPTURE_SETTING& request,
                         const video_capture::CameraFrame& cameraFrame, data_abstraction::ZarunFrame& frame) const;
    RESULT recycleRawRing(ZarunCache& cache, const video_capture::CameraFrame& cameraFrame);
    void refreshHistory(ZarunCache& cache, const std::array<cv::Rect, 2>& windows, uint64_t index);
    RESULT insertCandidateRlt(const std::string& tag, const data_abstraction::Candidate3D& candidate);
    RESULT writePipelineState();
    RESULT processCoarse(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                         data_abstraction::ParameterSet* intermediateResults);
    RESULT processFine(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults);
    RESULT processTracking(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                           data_abstraction::ParameterSet* intermediateResults);
    // Hands a state change to the callback on this thread.
    void raiseStateChanged();
    // Raises a 4-byte event from a detached thread.
    void raiseDetached(ZARUN_EVENT event, int32_t value) const;

    std::array<data_abstraction::PIPELINE_PARAMS, SUB_PIPELINES> m_subParams;
    std::array<video_capture::CAPTURE_SETTING, SUB_PIPELINES> m_captureSettings{};
    std::array<std::unique_ptr<ManagedPipeline>, SUB_PIPELINES> m_subPipelines;
    algos::FrameRateLimiter m_limiter;
    PIPELINE_STATE m_state = PIPELINE_STATE_NONE;
    std::unique_ptr<RoiMover> m_roiMover;
    data_abstraction::InterRltWriter m_wakeupWriter;
    std::vector<float> m_roiWidthXYZ;
    std::vector<float> m_roiWidthTrackingXYZ;
    float m_roiIncreaseX = 0.0f;
    float m_roiIncreaseY = 0.0f;
    float m_roiIncreaseZ = 0.0f;
    bool m_getXYZFromUV = false;
    bool m_allowRoiShift = false;
    int32_t m_nearBlobDistance = 0;
    int32_t m_farBlobDistance = 0;
    int32_t m_lastWakeupFailure = 0;
    // Per camera the first (two-channel 16-bit) map of the full-resolution
    // rectification: the source pixel of every rectified pixel.
    std::array<cv::Mat, 2> m_remapTables;
    // The info of the frame in process: master time stamp (ms) and three
    // values the pipeline keeps at 0.
    uint64_t m_infoTimeStamp = 0;
    std::array<int32_t, 3> m_infoValues{};
    cv::FileStorage m_stateStore;
};

} // namespace halvern_sdk::zarun
