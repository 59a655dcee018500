/*
 * Turns the pipeline's events into context updates and calls of the host's registered
 * notifications. makePipelineCallback builds the callback handed to the pipeline. That callback
 * queues state changes for stateEventLoop, which runs them on its own thread, and sends every
 * other event through eventDispatcher on the raising thread. eventDispatcher checks each payload's
 * size and forwards it to the host. For some events it also acts itself: it applies camera
 * settings, switches to tracking after listening, or returns to coarse listening after a track
 * ends. dispatchStateChange keeps the state and the zone and time stamps a recording writes.
 * Payloads that must outlive the raiser go through notifyDetached.
 */
#include "zarun/api/ZarunContext.h"

#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "video_capture/VideoCaptureApi.h"
#include "zarun/api/ZarunContextInternal.h"
#include "zarun/pipeline/DetectionPipeline.h"

// Events from the pipeline and the host's notifications.

namespace halvern_sdk::zarun::api {

using namespace detail;

using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;

// ---------------------------------------------------------------- events

EventCallback ZarunContext::makePipelineCallback()
{
    // Only a weak reference is captured, so a callback kept by the pipeline does not keep the
    // context alive.
    std::weak_ptr<ZarunContext> weak = weak_from_this();
    return [weak](ZARUN_EVENT event, void* data, size_t size) -> RESULT {
        // Once the context is being destroyed, late events find nobody.
        const std::shared_ptr<ZarunContext> self = weak.lock();
        if (!self) return RESULT_FAILURE;
        // While the event is handled, this thread counts as an engine thread, so reports made here
        // are not raised as exceptions.
        EngineThreadMark mark;
        if (event == PIPELINE_STATE_CHANGED) {
            // A state payload must be exactly one int32; for example, an 8-byte payload or a null
            // pointer is refused.
            if (data == nullptr || size != sizeof(int32_t)) {
                ZARUN_REPORT_ERROR(INVALID_EVENT_ARGUMENTS);
                return RESULT_FAILURE;
            }
            // The state is handled later, in arrival order, on the state-event thread. The raiser
            // gets RESULT_OK even if that dispatch fails.
            self->queueStateEvent(readInt32(data));
            return RESULT_OK;
        }
        // Every other event is dispatched synchronously on the pipeline's thread.
        return self->eventDispatcher(event, data, size);
    };
}

// Once m_stateEventStop is set, new states are dropped. The notify comes after the lock is
// released, so the woken loop can take the mutex at once.
void ZarunContext::queueStateEvent(int32_t state)
{
    {
        std::lock_guard<std::mutex> lock(m_stateEventMutex);
        if (m_stateEventStop) return;
        m_stateEvents.push_back(state);
    }
    m_stateEventCondition.notify_one();
}

// Drains the queue one state at a time and calls dispatchStateChange without holding
// m_stateEventMutex, so new states can be queued while a dispatch runs.
void ZarunContext::stateEventLoop()
{
    EngineThreadMark mark;
    for (;;) {
        int32_t state = 0;
        {
            std::unique_lock<std::mutex> lock(m_stateEventMutex);
            m_stateEventCondition.wait(lock,
                                       [this] { return m_stateEventStop || !m_stateEvents.empty(); });
            // Stop takes precedence over pending work: states still queued when the stop is set
            // are never dispatched.
            if (m_stateEventStop) return;
            state = m_stateEvents.front();
            m_stateEvents.pop_front();
        }
        // Exceptions are contained here, because one escaping a std::thread function would end the
        // process through std::terminate.
        try {
            // Like every asynchronous raiser, nobody is there for the result.
            (void)dispatchStateChange(state);
        } catch (const std::exception& e) {
            reportContained(ZARUN_LOCATION(), e.what());
        } catch (...) {
            reportContained(ZARUN_LOCATION(), "unknown exception while dispatching a state change");
        }
    }
}

// Returns a copy, so the caller can invoke it after the lock is released. An empty function means
// nothing is registered. The event must already be in range, which registerNotification checks
// when storing.
NotificationFunction ZarunContext::notification(int event) const
{
    std::lock_guard<std::mutex> lock(m_notificationsMutex);
    return m_notifications[static_cast<size_t>(event)];
}

// Runs the host's function on a new detached thread, so the raiser does not wait. The shared
// payload lives until the call ends. Nothing happens if no function is registered or the context
// is already being destroyed.
void ZarunContext::notifyDetached(int event, std::shared_ptr<void> payload, size_t size)
{
    NotificationFunction call = notification(event);
    if (!call) return;
    // The thread keeps the context (and so the host's registrations) alive.
    std::shared_ptr<ZarunContext> self = weak_from_this().lock();
    if (!self) return;
    try {
        // The thread owns the context reference, the callable and the payload; the caller's copies
        // are moved out.
        std::thread([self = std::move(self), call = std::move(call), payload = std::move(payload),
                     size]() mutable {
            EngineThreadMark mark;
            try {
                call(payload.get(), size);
            } catch (const std::exception& e) {
                reportContained(ZARUN_LOCATION(), e.what());
            } catch (...) {
                reportContained(ZARUN_LOCATION(), "unknown exception in a notification");
            }
            // The host's callable and the payload go before the context is
            // let go: once it is, a waiting shut-down may return and the
            // host leave the process.
            call = nullptr;
            payload.reset();
            self.reset();
        }).detach();
    } catch (const std::system_error& e) {
        reportContained(ZARUN_LOCATION(), e.what());
    }
}

// Checks each event's payload, then forwards it to the host, acts on it, or both. The host's
// function is called synchronously, so the raiser waits for it.
RESULT ZarunContext::eventDispatcher(ZARUN_EVENT event, void* data, size_t size)
{
    // Payloads the context reads or the host expects in a fixed form.
    const auto refused = [&](size_t expected) {
        if (data != nullptr && size == expected) return false;
        ZARUN_REPORT_ERROR(INVALID_EVENT_ARGUMENTS);
        return true;
    };
    const auto notify = [this](int id, void* payload, size_t bytes) {
        if (NotificationFunction call = notification(id)) call(payload, bytes);
    };

    switch (event) {
    case GESTURE_DETECTED:
        notify(GESTURE_DETECTED, nullptr, 0);
        return RESULT_OK;
    case PIPELINE_STATE_CHANGED:
        if (refused(sizeof(int32_t))) return RESULT_FAILURE;
        // The callback from makePipelineCallback queues this event instead, so this synchronous
        // path is used only by direct callers of eventDispatcher.
        return dispatchStateChange(readInt32(data));
    case CAMERA_SETTINGS_CHANGED: {
        if (refused(sizeof(video_capture::CAPTURE_SETTING))) return RESULT_FAILURE;
        video_capture::CAPTURE_SETTING settings;
        // The settings are copied into a local, so nothing depends on how `data` is aligned.
        std::memcpy(&settings, data, sizeof(settings));
        // The settings are stored even when no camera is open, or when applying them fails with
        // RESULT_CAMERA_FAILURE.
        video_capture::api::SetCaptureSettings(settings);
        if (video_capture::api::HasInitialisedCamera()) {
            std::unique_ptr<video_capture::Camera>& camera = video_capture::api::GetCamera("");
            if (camera && camera->applySettings(settings) < 0) return RESULT_CAMERA_FAILURE;
        }
        return RESULT_OK;
    }
    case ACTION_DETECTED: {
        if (refused(sizeof(ZARUN_ACTION_DESCRIPTOR))) return RESULT_FAILURE;
        ZARUN_ACTION_DESCRIPTOR action;
        std::memcpy(&action, data, sizeof(action));
        // Kept so that dispatchTrackTerminated can decide whether to send a closing action.
        m_lastActionKind = action.kind;
        notify(ACTION_DETECTED, data, size);
        return RESULT_OK;
    }
    case FINGER_OUTSIDE_IZ:
        if (refused(sizeof(int32_t) + sizeof(float))) return RESULT_FAILURE;
        notify(FINGER_OUTSIDE_IZ, data, size);
        return RESULT_OK;
    case WAKEUP_FAILURE:
    case BAD_LIGHTING:
        if (refused(sizeof(int32_t))) return RESULT_FAILURE;
        notify(event, data, size);
        return RESULT_OK;
    case LISTENING_COMPLETED: {
        if (refused(sizeof(Candidate3D))) return RESULT_FAILURE;
        // This refers to the raiser's buffer and is valid only during this call. That is why the
        // detached notification gets its own copy.
        auto& candidate = *static_cast<Candidate3D*>(data);
        if (notification(LISTENING_COMPLETED))
            notifyDetached(LISTENING_COMPLETED, std::make_shared<Candidate3D>(candidate), size);
        // Outside AUTO, the host switches to tracking itself by setting TRACKING_ROI.
        if (m_stateSwitchingMode != AUTO) return RESULT_OK;
        if (!m_pipeline) return RESULT_FAILURE;
        const RESULT switched = m_pipeline->switchToTracking(candidate);
        if (switched != RESULT_OK)
            ZARUN_REPORT_ERROR(
                data_abstraction::failedCalleeMessage(switched, __FILE__, __LINE__));
        return switched;
    }
    case TRACK_TERMINATED:
        if (refused(sizeof(int32_t))) return RESULT_FAILURE;
        return dispatchTrackTerminated(data);
    default:
        ZARUN_REPORT_ERROR("Cannot dispatch event: invalid event ID");
        return RESULT_FAILURE;
    }
}

// exchange returns the previous state, which is what detects a fall from TRACKING to
// LISTENING_COARSE.
RESULT ZarunContext::dispatchStateChange(int32_t state)
{
    const int32_t previous = m_state.exchange(state);
    if (state == TRACKING) {
        PhysicalROI zone;
        RESULT zoneResult = RESULT_FAILURE;
        {
            // Between frames, so the zone is not read half-updated.
            std::lock_guard<std::mutex> lock(m_pipelineMutex);
            if (m_pipeline) zoneResult = m_pipeline->getTrackedRoi(zone);
        }
        std::lock_guard<std::mutex> lock(m_recordingMutex);
        m_recordingInfo.interactionZone = zone;
        // If there is no pipeline or the read fails, the zone stays unset and zoneValid is false,
        // so no zone file is written.
        m_recordingInfo.zoneValid = zoneResult == RESULT_OK;
        m_recordingInfo.trackingStartTs = m_recordingInfo.lastFrameTs;
        // A recording started later writes the zone file from zoneValid in startRecordingTask.
        if (m_recordingInfo.zoneValid && isRecording())
            (void)debug::writeInteractionZoneFile(m_recordingInfo);
    } else if (state == COLOR_CALIBRATED) {
        std::lock_guard<std::mutex> lock(m_recordingMutex);
        m_recordingInfo.colourCalibratedTs = m_recordingInfo.lastFrameTs;
    } else {
        // The fall-back from tracking to coarse listening ends a recording.
        if (state == LISTENING_COARSE && previous == TRACKING && isRecording()) {
            const RESULT stopped = stopRecording();
            // A failed stop is returned at once. The action-kind reset and the host's notification
            // are then skipped.
            if (stopped != RESULT_OK) return stopped;
        }
        std::lock_guard<std::mutex> lock(m_recordingMutex);
        // Any other state invalidates the zone, so a later recording does not write a stale one.
        m_recordingInfo.zoneValid = false;
    }
    // Each completed change sets the kind to 5. The closing action in dispatchTrackTerminated
    // therefore needs an action of kind 0 after the last state change.
    m_lastActionKind = 5;
    // No payload is sent; the host reads STATE, which reports COLOR_CALIBRATED as LISTENING_FINE.
    if (NotificationFunction call = notification(PIPELINE_STATE_CHANGED)) call(nullptr, 0);
    return RESULT_OK;
}

// Acts only in AUTO mode. It may send a closing action and tells the host the reason, except for
// NO_CANDIDATE_TIMEOUT. It then returns the pipeline to coarse listening.
RESULT ZarunContext::dispatchTrackTerminated(void* data)
{
    if (m_stateSwitchingMode != AUTO) return RESULT_OK;
    const int32_t reason = readInt32(data);
    {
        // Waits for the frame in progress.
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        // The closing action is detached, so the host's handler does not run while this lock is
        // held.
        if (m_lastActionKind == 0 && notification(ACTION_DETECTED)) {
            // The tap that began has ended with the track.
            auto closing = std::make_shared<ZARUN_ACTION_DESCRIPTOR>();
            closing->kind = 3;
            closing->actionClass = 3;
            notifyDetached(ACTION_DETECTED, closing, sizeof(ZARUN_ACTION_DESCRIPTOR));
        }
    }
    // The host may call back into the interface, whose property calls take
    // the pipeline mutex: it is called with no lock held.
    if (reason != NO_CANDIDATE_TIMEOUT) {
        if (NotificationFunction call = notification(TRACK_TERMINATED))
            call(data, sizeof(int32_t));
    }
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    // This returns RESULT_FAILURE when the pipeline is gone.
    return m_pipeline ? m_pipeline->setState(LISTENING_COARSE) : RESULT_FAILURE;
}

RESULT ZarunContext::registerNotification(const ZARUN_EVENT event,
                                          NotificationFunction notification)
{
    // The bound protects the array index used by notification(); for example, ZARUN_EVENT_COUNT
    // itself is refused.
    if (event < 0 || event >= ZARUN_EVENT_COUNT) {
        ZARUN_REPORT_ERROR("Unable to register for notification: invalid event");
        return RESULT_FAILURE;
    }
    std::lock_guard<std::mutex> lock(m_notificationsMutex);
    // Storing an empty function unregisters the event, because callers skip empty functions. A
    // copy already taken by a running dispatch is still called once.
    m_notifications[static_cast<size_t>(event)] = std::move(notification);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun::api
