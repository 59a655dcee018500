// The event dispatcher as the pipeline reaches it (through the callback it was
// given) and the host's notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/zarun/api/EngineHarness.h"

using namespace halvern_sdk;
using namespace halvern_sdk::test;
using zarun::ZARUN_EVENT;

namespace {

// What the host's notifications saw, per event.
struct Call {
    // Index of the event whose registration received this call, fixed when forEvent built the
    // lambda, so a call delivered through the wrong slot shows up as a mismatch.
    int event;
    // Bytes copied while the call runs, so tests can compare the contents even after the
    // dispatcher's buffer is gone; left empty when data is null or size is zero.
    std::vector<unsigned char> payload;
    size_t size;
    // Kept only for identity checks: equal to the raiser's pointer means no copy was made, and a
    // different pointer means one was.
    const void* data;
    // Compared with the test thread to tell synchronous delivery inside raise from delivery on a
    // thread of the dispatcher's own.
    std::thread::id thread;
};

// Collects every notification into one list behind a mutex, because some events arrive on the
// raising thread and others on dispatcher threads; waitFor blocks on the condition variable until
// enough calls have come.
class Recorder {
public:
    // The lambda holds only this, so the Recorder must outlive every registration made with it.
    api::NotificationFunction forEvent(int event)
    {
        return [this, event](void* data, size_t size) {
            Call call{event, {}, size, data, std::this_thread::get_id()};
            if (data && size) {
                const auto* bytes = static_cast<const unsigned char*>(data);
                call.payload.assign(bytes, bytes + size);
            }
            {
                // The lock is released before notify_all so that a woken waitFor can take the
                // mutex at once.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_calls.push_back(std::move(call));
            }
            m_changed.notify_all();
        };
    }
    // Returns a copy made under the lock, so callers can iterate while other threads keep
    // appending.
    std::vector<Call> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // The predicate also covers calls that were recorded before the wait began, and it absorbs
    // spurious wake-ups. The result is false after 20 s, which callers turn into a failed ASSERT
    // instead of a hang.
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return m_calls.size() >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// Registration goes through the context directly so that the recorder's
// lambdas can be used; the interface wraps plain function pointers the same way.
class Events : public EngineTest {
protected:
    // Registers a recorder lambda for every event index from 0 to ZARUN_EVENT_COUNT-1. A failed
    // ASSERT here only leaves this helper, so callers keep running after it.
    void registerAll()
    {
        auto context = api::ZarunContext::get();
        ASSERT_TRUE(context);
        for (int event = 0; event < zarun::ZARUN_EVENT_COUNT; ++event)
            ASSERT_EQ(context->registerNotification(static_cast<ZARUN_EVENT>(event),
                                                    recorder.forEvent(event)),
                      RESULT_OK);
    }
    // MANUAL is the mode the tests use to stop LISTENING_COMPLETED and TRACK_TERMINATED from
    // changing the pipeline state on their own.
    void setManual()
    {
        int32_t manual = zarun::MANUAL;
        ASSERT_EQ(api::SetProperty(zarun::STATE_SWITCHING_MODE, &manual, sizeof(manual)),
                  RESULT_OK);
    }
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    int32_t state()
    {
        int32_t value = 0;
        EXPECT_EQ(api::GetProperty(zarun::STATE, &value, sizeof(value)), RESULT_OK);
        return value;
    }

    // A fresh fixture is built for each test, so the recorded calls always start out empty.
    Recorder recorder;
};

TEST_F(Events, PassesPayloadEventsToTheirNotificationOnTheRaisingThread)
{
    registerAll();
    struct Case {
        ZARUN_EVENT event;
        size_t size;
    };
    // These are the sizes the dispatcher accepts. The refusal test below shows that neighbouring
    // sizes fail: 27 for ACTION_DETECTED, 4 for FINGER_OUTSIDE_IZ, 8 for WAKEUP_FAILURE and 0 for
    // BAD_LIGHTING.
    const Case cases[] = {
        {zarun::ACTION_DETECTED, 28},
        {zarun::FINGER_OUTSIDE_IZ, 8},
        {zarun::WAKEUP_FAILURE, 4},
        {zarun::BAD_LIGHTING, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        std::vector<unsigned char> payload(c.size);
        // Bytes 1, 2, 3, … (for size 4: 01 02 03 04), so a shifted, truncated or zeroed payload
        // would not compare equal.
        for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<unsigned char>(i + 1);
        // The count before the raise attributes exactly one new call to it. No waitFor is needed,
        // because these events are delivered inside raise.
        const size_t before = recorder.calls().size();
        EXPECT_EQ(script->raise(c.event, payload.data(), c.size), RESULT_OK);
        const std::vector<Call> calls = recorder.calls();
        ASSERT_EQ(calls.size(), before + 1);
        EXPECT_EQ(calls.back().event, c.event);
        EXPECT_EQ(calls.back().data, payload.data());  // unchanged, not a copy
        EXPECT_EQ(calls.back().size, c.size);
        EXPECT_EQ(calls.back().payload, payload);
        EXPECT_EQ(calls.back().thread, std::this_thread::get_id());
    }

    // GESTURE_DETECTED carries no payload. Even a non-null pointer with size 3 reaches the host as
    // null and 0.
    int anything = 5;
    EXPECT_EQ(script->raise(zarun::GESTURE_DETECTED, &anything, 3), RESULT_OK);
    const Call gesture = recorder.calls().back();
    EXPECT_EQ(gesture.event, zarun::GESTURE_DETECTED);
    EXPECT_EQ(gesture.data, nullptr);
    EXPECT_EQ(gesture.size, 0u);
}

TEST_F(Events, RefusesPayloadsOfTheWrongSizeAndUnknownEvents)
{
    registerAll();
    std::vector<unsigned char> payload(512, 0);
    struct Case {
        int event;
        size_t size;
        bool nullData;
        const char* report;
    };
    const char* const args = "Cannot dispatch event: invalid event arguments.";
    const char* const id = "Cannot dispatch event: invalid event ID";
    // State changes and track terminations accept only 4 non-null bytes, and LISTENING_COMPLETED
    // accepts exactly sizeof(Candidate3D). RECORDING_STOPPED and INVALID_EVENT are refused as
    // unknown IDs, just like 11 and -1.
    const Case cases[] = {
        {zarun::PIPELINE_STATE_CHANGED, 8, false, args},
        {zarun::PIPELINE_STATE_CHANGED, 4, true, args},
        {zarun::CAMERA_SETTINGS_CHANGED, 43, false, args},
        {zarun::ACTION_DETECTED, 27, false, args},
        {zarun::FINGER_OUTSIDE_IZ, 4, false, args},
        {zarun::LISTENING_COMPLETED, sizeof(Candidate3D) - 1, false, args},
        {zarun::WAKEUP_FAILURE, 8, false, args},
        {zarun::TRACK_TERMINATED, 2, false, args},
        {zarun::TRACK_TERMINATED, 4, true, args},
        {zarun::BAD_LIGHTING, 0, false, args},
        {zarun::RECORDING_STOPPED, 0, false, id},
        {zarun::INVALID_EVENT, 0, false, id},
        {11, 4, false, id},
        {-1, 4, false, id},
    };
    // Snapshot taken so the test can show that the refused 43-byte CAMERA_SETTINGS_CHANGED of
    // zeros was not applied.
    const video_capture::CAPTURE_SETTING settings = video_capture::api::GetCaptureSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.event << " / " << c.size);
        // Cleared on each case so that has() sees only this case's report.
        sink.clear();
        EXPECT_EQ(script->raise(static_cast<ZARUN_EVENT>(c.event),
                                c.nullData ? nullptr : payload.data(), c.size),
                  RESULT_FAILURE);
        EXPECT_TRUE(sink.has(c.report, 2));
    }
    // No refused event reaches any notification.
    EXPECT_TRUE(recorder.calls().empty());
    const video_capture::CAPTURE_SETTING after = video_capture::api::GetCaptureSettings();
    EXPECT_EQ(after.frameWidth, settings.frameWidth);
    EXPECT_EQ(after.frameRate, settings.frameRate);
    // No refused state change reached the STATE property, which still reads -1.
    EXPECT_EQ(state(), -1);
}

// Every event is registered, yet CAMERA_SETTINGS_CHANGED only replaces the engine's capture
// settings and must not notify.
TEST_F(Events, NewCaptureSettingsBecomeTheEnginesWithoutANotification)
{
    registerAll();
    video_capture::CAPTURE_SETTING settings;
    settings.frameHeight = 240;
    settings.frameWidth = 320;
    settings.frameRate = 15;
    // A nested field is set as well, to show the whole structure is taken and not only its
    // top-level fields.
    settings.cameraROI[1].lastCol = 77;
    EXPECT_EQ(script->raise(zarun::CAMERA_SETTINGS_CHANGED, &settings, sizeof(settings)),
              RESULT_OK);
    const video_capture::CAPTURE_SETTING now = video_capture::api::GetCaptureSettings();
    EXPECT_EQ(now.frameHeight, 240u);
    EXPECT_EQ(now.frameWidth, 320u);
    EXPECT_EQ(now.frameRate, 15);
    EXPECT_EQ(now.cameraROI[1].lastCol, 77);
    int32_t width = 0;
    // The FRAME_WIDTH property reads the new width straight away.
    EXPECT_EQ(api::GetProperty(zarun::FRAME_WIDTH, &width, sizeof(width)), RESULT_OK);
    EXPECT_EQ(width, 320);
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(Events, StateChangesArriveInTheOrderTheyWereRaised)
{
    // Guarded by a mutex and awaited by polling below, because state-change notifications may
    // arrive on another thread.
    std::mutex seenMutex;
    std::vector<int32_t> seen;
    auto context = api::ZarunContext::get();
    // The host reads the state back from inside its notification.
    ASSERT_EQ(context->registerNotification(zarun::PIPELINE_STATE_CHANGED,
                                            [&](void* data, size_t size) {
                                                // A state change reaches the host without a payload.
                                                // The host reads the state through GetProperty from
                                                // inside the notification.
                                                EXPECT_EQ(data, nullptr);
                                                EXPECT_EQ(size, 0u);
                                                const int32_t now = state();
                                                std::lock_guard<std::mutex> lock(seenMutex);
                                                seen.push_back(now);
                                            }),
              RESULT_OK);
    std::vector<int32_t> raised;
    // 40 rounds of four states make 160 raises, 40 of them TRACKING.
    for (int round = 0; round < 40; ++round)
        for (int32_t s : {zarun::LISTENING_FINE, zarun::COLOR_CALIBRATED, zarun::TRACKING,
                          zarun::LISTENING_COARSE})
            raised.push_back(s);
    // Each raise passes the address of the loop's copy s, 4 bytes long.
    for (int32_t s : raised) EXPECT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &s, 4), RESULT_OK);

    // Polls up to 2000 × 5 ms, that is 10 s, for all 160 notifications.
    for (int i = 0; i < 2000; ++i) {
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            if (seen.size() == raised.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(seenMutex);
    ASSERT_EQ(seen.size(), raised.size());
    for (size_t i = 0; i < raised.size(); ++i) {
        // The state property reads 4 (colour model trained) as 2.
        const int32_t expected = raised[i] == zarun::COLOR_CALIBRATED ? zarun::LISTENING_FINE : raised[i];
        ASSERT_EQ(seen[i], expected) << "at " << i;
    }
    // The tracked zone is read for every change to tracking and no other.
    EXPECT_EQ(script->trackedRoiQueries, 40);
}

// In AUTO, LISTENING_COMPLETED switches the pipeline with the candidate and returns the switch's
// result. The notification goes out on another thread with a copy of the payload.
TEST_F(Events, ListeningCompletedNotifiesOnItsOwnThreadAndSwitchesInAutoMode)
{
    registerAll();
    Candidate3D wakeup(10.0f, -20.0f, 400.0f, 300.0f, 200.0f, 30.0f, 0.9f, 1.0f);
    // The switch is scripted to fail, so the raise must return that failure and an error report
    // must reach the sink.
    script->switchResult = RESULT_BAD_PARAMETER;
    EXPECT_EQ(script->raise(zarun::LISTENING_COMPLETED, &wakeup, sizeof(wakeup)),
              RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.contains("ERROR:\nRESULT: -2\n"));
    {
        std::lock_guard<std::mutex> lock(script->callsMutex);
        ASSERT_EQ(script->switchedTo.size(), 1u);
        // z of 400 shows that the candidate given to the switch is the raised one.
        EXPECT_EQ(script->switchedTo[0].z, 400.0f);
    }
    // The notification comes from another thread and may arrive after raise returns, hence the
    // wait.
    ASSERT_TRUE(recorder.waitFor(1));
    const Call call = recorder.calls()[0];
    EXPECT_EQ(call.event, zarun::LISTENING_COMPLETED);
    EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_NE(call.data, &wakeup);  // a copy that lives as long as the call
    EXPECT_EQ(call.size, sizeof(Candidate3D));

    // In MANUAL the event is still notified, but the switch count below stays at 1.
    setManual();
    EXPECT_EQ(script->raise(zarun::LISTENING_COMPLETED, &wakeup, sizeof(wakeup)), RESULT_OK);
    ASSERT_TRUE(recorder.waitFor(2));
    std::lock_guard<std::mutex> lock(script->callsMutex);
    EXPECT_EQ(script->switchedTo.size(), 1u);
}

TEST_F(Events, TrackTerminatedInAutoModeReturnsToListeningCoarse)
{
    registerAll();
    struct Case {
        int32_t reason;
        RESULT setState;
        bool notified;
    };
    // NO_CANDIDATE_TIMEOUT is not passed to the host. JUMPY_TRACK and GO_TO_SLEEP are, even when
    // setState fails with RESULT_NOT_IMPLEMENTED, whose code raise then returns.
    const Case cases[] = {
        {zarun::JUMPY_TRACK, RESULT_OK, true},
        {zarun::NO_CANDIDATE_TIMEOUT, RESULT_OK, false},
        {zarun::GO_TO_SLEEP, RESULT_NOT_IMPLEMENTED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        script->setStateResult = c.setState;
        const size_t before = recorder.calls().size();
        int32_t reason = c.reason;
        // True-negative detectors raise it from a thread of their own.
        auto raised = std::async(std::launch::async, [&] {
            return script->raise(zarun::TRACK_TERMINATED, &reason, sizeof(reason));
        });
        EXPECT_EQ(raised.get(), c.setState);
        {
            std::lock_guard<std::mutex> lock(script->callsMutex);
            ASSERT_FALSE(script->setStates.empty());
            EXPECT_EQ(script->setStates.back(), zarun::LISTENING_COARSE);
        }
        const std::vector<Call> calls = recorder.calls();
        ASSERT_EQ(calls.size(), before + (c.notified ? 1 : 0));
        if (c.notified) {
            EXPECT_EQ(calls.back().event, zarun::TRACK_TERMINATED);
            EXPECT_EQ(calls.back().size, 4u);
            EXPECT_EQ(calls.back().data, &reason);
        }
    }
}

// After a hold, a TRACK_TERMINATED produces an extra ACTION_DETECTED on a dispatcher thread,
// closing the hold. That makes three calls: the hold, the termination and the closing action.
TEST_F(Events, TrackTerminatedAfterAHoldClosesTheTapFirst)
{
    registerAll();
    zarun::ZARUN_ACTION_DESCRIPTOR hold;
    hold.x = 1.0f;
    hold.kind = 0;
    hold.actionClass = 4;
    ASSERT_EQ(script->raise(zarun::ACTION_DETECTED, &hold, sizeof(hold)), RESULT_OK);
    int32_t reason = zarun::HOG_NEGATIVE;
    ASSERT_EQ(script->raise(zarun::TRACK_TERMINATED, &reason, sizeof(reason)), RESULT_OK);
    ASSERT_TRUE(recorder.waitFor(3));

    zarun::ZARUN_ACTION_DESCRIPTOR closing;
    bool found = false;
    for (const Call& call : recorder.calls()) {
        // The hold was delivered with the caller's own pointer, so any other ACTION_DETECTED is
        // the closing one.
        if (call.event != zarun::ACTION_DETECTED || call.data == &hold) continue;
        ASSERT_EQ(call.size, sizeof(closing));
        // Read from the copied bytes, since the dispatcher's pointer need not be valid after the
        // call.
        std::memcpy(&closing, call.payload.data(), sizeof(closing));
        found = true;
        EXPECT_NE(call.thread, std::this_thread::get_id());
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(closing.kind, 3);
    EXPECT_EQ(closing.actionClass, 3);
    // All five coordinates of the closing action are expected to hold the same value.
    for (float coordinate : {closing.x, closing.y, closing.z, closing.row, closing.col})
        EXPECT_EQ(coordinate, -32768.0f);
}

// A state change between the hold and the termination clears the remembered action, so no closing
// action follows.
TEST_F(Events, AStateChangeForgetsTheLastAction)
{
    registerAll();
    zarun::ZARUN_ACTION_DESCRIPTOR hold;
    hold.kind = 0;
    ASSERT_EQ(script->raise(zarun::ACTION_DETECTED, &hold, sizeof(hold)), RESULT_OK);
    int32_t tracking = zarun::TRACKING;
    ASSERT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &tracking, 4), RESULT_OK);
    ASSERT_TRUE(recorder.waitFor(2));  // the hold, then the state change
    int32_t reason = zarun::JUMPY_TRACK;
    ASSERT_EQ(script->raise(zarun::TRACK_TERMINATED, &reason, sizeof(reason)), RESULT_OK);
    ASSERT_TRUE(recorder.waitFor(3));
    // An absence cannot be waited for, so 50 ms is given for a late closing action to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int closings = 0;
    for (const Call& call : recorder.calls())
        if (call.event == zarun::ACTION_DETECTED && call.data != &hold) ++closings;
    EXPECT_EQ(closings, 0);
}

// In MANUAL, TRACK_TERMINATED is dropped: setState is never called, so the scripted failure never
// surfaces, raise returns OK and the host is not notified.
TEST_F(Events, TrackTerminatedInManualModeIsDropped)
{
    registerAll();
    setManual();
    zarun::ZARUN_ACTION_DESCRIPTOR hold;
    hold.kind = 0;
    ASSERT_EQ(script->raise(zarun::ACTION_DETECTED, &hold, sizeof(hold)), RESULT_OK);
    int32_t reason = zarun::JUMPY_TRACK;
    script->setStateResult = RESULT_BAD_PARAMETER;
    EXPECT_EQ(script->raise(zarun::TRACK_TERMINATED, &reason, sizeof(reason)), RESULT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recorder.calls().size(), 1u);  // only the hold
    std::lock_guard<std::mutex> lock(script->callsMutex);
    EXPECT_TRUE(script->setStates.empty());
}

TEST_F(Events, ATrackTerminatedNotificationMayReadProperties)
{
    auto context = api::ZarunContext::get();
    // Carries GetProperty's result out of the notification, which runs on the raising thread.
    std::promise<RESULT> readInside;
    ASSERT_EQ(context->registerNotification(zarun::TRACK_TERMINATED,
                                            [&](void*, size_t) {
                                                int32_t value = 0;
                                                readInside.set_value(api::GetProperty(
                                                    zarun::STATE, &value, sizeof(value)));
                                            }),
              RESULT_OK);
    int32_t reason = zarun::JUMPY_TRACK;
    auto raised = std::async(std::launch::async, [&] {
        return script->raise(zarun::TRACK_TERMINATED, &reason, sizeof(reason));
    });
    // Were the host called with the pipeline mutex held, this would never finish.
    ASSERT_EQ(raised.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(raised.get(), RESULT_OK);
    EXPECT_EQ(readInside.get_future().get(), RESULT_OK);
}

// Registers through the plain-function interface with captureless lambdas. That is why the
// counters are statics, reset here so every run starts from zero.
TEST_F(Events, RegistrationRefusesUnknownEventsAndKeepsTheSlots)
{
    static std::atomic<int> gestures{0};
    static std::atomic<int> states{0};
    gestures = 0;
    states = 0;
    ASSERT_EQ(api::RegisterNotification(zarun::GESTURE_DETECTED,
                                        [](void*, size_t) { ++gestures; }),
              RESULT_OK);
    // The interface also accepts a callback without parameters for PIPELINE_STATE_CHANGED.
    ASSERT_EQ(api::RegisterNotification(zarun::PIPELINE_STATE_CHANGED, [] { ++states; }),
              RESULT_OK);
    // 10 and 11 are refused just like 100 and -1, and the registrations made above must survive
    // these failures.
    for (int event : {10, 11, 100, -1}) {
        SCOPED_TRACE(event);
        sink.clear();
        EXPECT_EQ(api::RegisterNotification(static_cast<ZARUN_EVENT>(event),
                                            [](void*, size_t) {}),
                  RESULT_FAILURE);
        EXPECT_TRUE(sink.has("Unable to register for notification: invalid event", 2));
    }
    // The gesture is counted right after raise, so it is delivered synchronously.
    EXPECT_EQ(script->raise(zarun::GESTURE_DETECTED, nullptr, 0), RESULT_OK);
    EXPECT_EQ(gestures, 1);
    int32_t coarse = zarun::LISTENING_COARSE;
    ASSERT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &coarse, 4), RESULT_OK);
    // The state change is polled for up to 10 s, since it may be delivered on another thread.
    for (int i = 0; i < 2000 && states == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(states, 1);

    // A null function clears the slot.
    ASSERT_EQ(api::RegisterNotification(zarun::GESTURE_DETECTED, api::Notification{nullptr}),
              RESULT_OK);
    // After the slot is cleared, raising still succeeds but nothing is called.
    EXPECT_EQ(script->raise(zarun::GESTURE_DETECTED, nullptr, 0), RESULT_OK);
    EXPECT_EQ(gestures, 1);
}

TEST_F(Events, ShutdownWaitsForANotificationStillRunning)
{
    registerAll();
    std::promise<void> entered;
    std::promise<void> proceed;
    // Shared, so the lambda can hold its own copy of the future by value.
    std::shared_future<void> proceedFuture = proceed.get_future().share();
    auto context = api::ZarunContext::get();
    ASSERT_EQ(context->registerNotification(zarun::LISTENING_COMPLETED,
                                            [&, proceedFuture](void* data, size_t) {
                                                entered.set_value();
                                                proceedFuture.wait();
                                                // The payload copy is still alive here.
                                                EXPECT_EQ(static_cast<Candidate3D*>(data)->z,
                                                          400.0f);
                                            }),
              RESULT_OK);
    // The test drops its own context reference before it shuts down.
    context.reset();
    // MANUAL keeps LISTENING_COMPLETED from switching the pipeline, so the raise only notifies.
    setManual();
    Candidate3D wakeup(0.0f, 0.0f, 400.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f);
    ASSERT_EQ(script->raise(zarun::LISTENING_COMPLETED, &wakeup, sizeof(wakeup)), RESULT_OK);
    // From here on the notification is running and blocked in proceedFuture.wait().
    entered.get_future().wait();

    auto shutdown = std::async(std::launch::async, [] { return api::ZarunShutdown(); });
    // After 100 ms the shutdown must still be waiting and the pipeline still alive.
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(script->pipelinesDestroyed, 0);
    // Releasing the notification lets the shutdown finish and destroy exactly one pipeline.
    proceed.set_value();
    EXPECT_EQ(shutdown.get(), RESULT_OK);
    EXPECT_EQ(script->pipelinesDestroyed, 1);
    // Late events find no context.
    int32_t reason = zarun::JUMPY_TRACK;
    EXPECT_EQ(script->raise(zarun::TRACK_TERMINATED, &reason, 4), RESULT_FAILURE);
}

TEST_F(Events, ShutdownFromInsideANotificationDoesNotDeadlock)
{
    std::promise<RESULT> inside;
    auto context = api::ZarunContext::get();
    ASSERT_EQ(context->registerNotification(zarun::PIPELINE_STATE_CHANGED,
                                            [&](void*, size_t) {
                                                inside.set_value(api::ZarunShutdown());
                                            }),
              RESULT_OK);
    // The test's reference is dropped, so the shutdown inside the notification is not held up by
    // it.
    context.reset();
    int32_t coarse = zarun::LISTENING_COARSE;
    ASSERT_EQ(script->raise(zarun::PIPELINE_STATE_CHANGED, &coarse, 4), RESULT_OK);
    auto result = inside.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), RESULT_OK);
    // The release finishes on a thread of its own once the notification
    // returned; the host's own shut-down waits for it to be done.
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    // One pipeline destroyed and one source released: the shutdown inside the notification and the
    // host's own call together release everything exactly once.
    EXPECT_EQ(script->pipelinesDestroyed, 1);
    EXPECT_EQ(script->sourcesReleased, 1);
    // And a host call after it starts a new context rather than failing.
    EXPECT_EQ(api::ZarunStartup(), RESULT_OK);
    EXPECT_EQ(script->pipelinesMade, 2);
}

} // namespace
