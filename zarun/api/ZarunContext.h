#pragma once
// The engine's one process-wide object: owns the top pipeline and a
// rectification of its own, takes frame pairs from the camera on its
// detection thread, keeps the newest frame and finger points for the host,
// dispatches events to the host's notifications and answers properties.
//
// Lifetime: held through shared pointers. Every interface call and every
// task the context starts holds one while it runs; release() takes the
// context out of reach, stops its threads and destroys it only after the last
// holder let go, so nothing frees it under a running call.
//
// Lock order: m_pollMutex, then m_frameMutex, then m_pipelineMutex;
// m_fingersMutex never together with the frame or pipeline mutex (the poller
// takes it under m_pollMutex once m_frameMutex is let go); m_recordingMutex
// never together with the frame or pipeline mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/api/ContextSeams.h"
#include "zarun/api/RecordingInfo.h"
#include "zarun/api/ZarunApi.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/scales/utils/CircularFramesBuffer.h"

namespace halvern_sdk::zarun {
class DetectionPipeline;
class HalvRectification;
class IColorModel;
}

namespace halvern_sdk::zarun::api {

using NotificationFunction = std::function<void(void*, size_t)>;

class ZarunContext : public std::enable_shared_from_this<ZarunContext> {
public:
    // The context, created and started when there is none; null when the
    // start-up failed (reported as "ZARUN intialization failed"). A host
    // thread waits for a release in progress; an engine thread gets null.
    // An exception out of the start-up (the default sink's) leaves no
    // context behind and is passed on.
    static std::shared_ptr<ZarunContext> get();
    // The RESULT of the last start-up.
    static RESULT lastStartupResult();
    // Stops and destroys the context; nothing when there is none (a host
    // thread then still waits for a release in progress to finish). Called on
    // one of the engine's own threads (a notification), the destruction is
    // finished on a thread of its own once that call has returned.
    // `afterRelease` (may be empty) runs once the context is destroyed and
    // every engine thread has stopped: before a host's call returns, or on
    // the releasing thread, before a host waiting for that release goes on.
    static void release(std::function<void()> afterRelease = {});

    ~ZarunContext();
    ZarunContext(const ZarunContext&) = delete;
    ZarunContext& operator=(const ZarunContext&) = delete;

    // The first start-up step: the data folders and the calibration file.
    RESULT checkDirectories();
    // Fills the candidate's u, v and d (raw master image) from x, y and z.
    RESULT to2D(data_abstraction::Candidate3D& candidate);

    // Waits for the next published result, at most the camera's silence
    // limit and a grace beyond it; -1 with a report when detection is not
    // running (or ends meanwhile) or nothing was published in that time.
    RESULT pollFingers(Frame& frame, std::vector<Point3D>& points);

    // The pipeline's event callback. PIPELINE_STATE_CHANGED that reaches the
    // context through the callback registered with the pipeline is delivered
    // here on the context's event thread, in the order it was raised; a
    // raiser therefore calls the callback directly, from any thread.
    RESULT eventDispatcher(ZARUN_EVENT event, void* data, size_t size);
    RESULT registerNotification(const ZARUN_EVENT event, NotificationFunction notification);

    RESULT setProperty(const ZARUN_PROPERTY property, void* data, size_t size);
    RESULT getProperty(const ZARUN_PROPERTY property, void* data, size_t size);

    // Checks, then prepares the folder and starts the recording on a task
    // of its own; 0 once the task is started (its failures are reported,
    // and IsRecording stays false).
    RESULT startRecording(std::string folder);
    // Checks, then stops the recording on a task of its own (which sends
    // RECORDING_STOPPED); 0 once the task is started. Reached from the
    // state changes only.
    RESULT stopRecording();
    // True when the camera layer's recorder records.
    bool isRecording() const;

private:
    ZarunContext();

    // Takes the registered context out of reach (the registry's mutex is
    // held through `lock`, which is let go) and destroys it.
    static void releaseLocked(std::unique_lock<std::mutex>& lock);

    // The start-up, run once by get().
    RESULT init();
    RESULT initCamera();
    // The detection thread.
    void mainRoutine();

    class CameraWatch;
    RESULT detectionLoop(video_capture::CameraFrame& cameraFrame,
                         data_abstraction::ICandidates3D*& output);
    void copyRawPair(const video_capture::CameraFrame& cameraFrame);
    void copyLatestFrame(Frame& frame);
    void publishResult();
    void recordFrame(uint64_t masterTimeStamp, const PIPELINE_INFO& info);
    void startRecordingTask(const std::string& folder);
    void stopRecordingTask();
    // The colour model of the pipeline that tracks; null when there is none.
    std::shared_ptr<IColorModel> trackingColorModel();
    // Ends the detection and event threads and wakes every poller.
    void stopThreads();
    // From here on the context answers its callers as a stopped engine does
    // (polls and properties fail) and wakes every poller; the threads stop
    // later, in stopThreads. Takes no lock and waits for nothing, so that a
    // shut-down asked inside a notification takes effect before it returns,
    // whatever locks the notifying thread holds.
    void refuseCalls() noexcept;

    EventCallback makePipelineCallback();
    void queueStateEvent(int32_t state);
    void stateEventLoop();
    RESULT dispatchStateChange(int32_t state);
    RESULT dispatchTrackTerminated(void* data);
    NotificationFunction notification(int event) const;
    void notifyDetached(int event, std::shared_ptr<void> payload, size_t size);
    double nowMs() const;

    std::thread m_detectionThread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_newResult{false};
    std::atomic<bool> m_recordingStopping{false};
    std::mutex m_pollMutex;
    std::mutex m_fingersMutex;
    std::mutex m_pipelineMutex;
    std::mutex m_recordingMutex;
    std::array<NotificationFunction, ZARUN_EVENT_COUNT> m_notifications;
    mutable std::mutex m_notificationsMutex;
    debug::RECORDING_INFO m_recordingInfo;
    std::condition_variable m_newResultCondition;
    std::unique_ptr<HalvRectification> m_rectification;
    std::unique_ptr<DetectionPipeline> m_pipeline;
    utils::CircularFramesBuffer m_framesBuffer;
    std::atomic<int32_t> m_state{PIPELINE_STATE_NONE};
    data_abstraction::ParameterSet m_intermediateResults;
    data_abstraction::ZarunFrame m_frame;
    // The master time stamp of the last pair the detection thread took from
    // the camera, processed or not (0 before the first); detection thread only.
    uint64_t m_lastPairTimeStamp = 0;
    std::mutex m_frameMutex;
    data_abstraction::ListCandidates3D m_fingers;
    double m_processingFps = 0.0;  // guarded by m_pipelineMutex
    // The running average of the frame times the rate is taken from (0 before
    // the first frame); guarded by m_pipelineMutex.
    double m_averageFrameMs = 0.0;
    std::atomic<bool> m_detectionEnabled{true};
    std::atomic<bool> m_frameBuffering{false};
    std::atomic<int32_t> m_lastActionKind{5};
    std::atomic<int32_t> m_stateSwitchingMode{AUTO};

    // Taken from the seams when the context is created.
    std::unique_ptr<FrameSource> m_frameSource;
    std::function<double()> m_clock;
    // Wall time without a usable pair before detection ends.
    std::chrono::milliseconds m_silenceLimit{DEFAULT_CAMERA_SILENCE_LIMIT};

    // State changes waiting for the event thread, oldest first.
    std::mutex m_stateEventMutex;
    std::condition_variable m_stateEventCondition;
    std::deque<int32_t> m_stateEvents;
    bool m_stateEventStop = false;
    std::thread m_stateEventThread;
};

} // namespace halvern_sdk::zarun::api
