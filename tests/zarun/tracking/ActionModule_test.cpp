/*
 * Tests the action module's base class, which runs a subclass's processing on a worker thread.
 * ProbeModule forwards init, process and reset to std::function hooks that each test scripts, and
 * Journal records under a mutex what each processed frame looked like. FrameSource keeps every
 * frame alive while the worker may still read it. The tests cover the factory table,
 * newest-input-only queuing, snapshots of the input, stopping after failure, the ordering of reset
 * against processing, destruction mid-process, and the projection and copying of event
 * descriptors. Threads are coordinated with condition variables and waits bounded by timeouts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "zarun/tracking/ActionModule.h"

using namespace halvern_sdk;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::ZarunFrame;
using zarun::ActionModule;
using zarun::ZARUN_ACTION_DESCRIPTOR;

namespace {

// A module whose three operations the test scripts. Its destructor stops the
// worker first, as every concrete module's does.
class ProbeModule final : public ActionModule {
public:
    // The probe registers as "Probe" in the TRACKING state.
    explicit ProbeModule(const zarun::ZarunCache& cache) : ActionModule("Probe", zarun::TRACKING, cache) {}
    ~ProbeModule() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            destroying = true;
        }
        condition.notify_all();
        stopWorker();
    }

    // Each hook that is not set falls back to RESULT_OK.
    RESULT initImpl(ParameterSet& params) override { return onInit ? onInit(params) : RESULT_OK; }
    RESULT processImpl(const ZarunFrame& frame, const ITrackerCandidates& candidates,
                       ParameterSet* intermediates) override
    {
        return onProcess ? onProcess(frame, candidates, intermediates) : RESULT_OK;
    }
    RESULT resetImpl(const PhysicalROI& roi) override
    {
        // The base reset runs before the scripted one.
        ActionModule::resetImpl(roi);
        return onReset ? onReset(roi) : RESULT_OK;
    }

    using ActionModule::throwActionEvent;
    using ActionModule::workerStarted;

    // Every test sets the hooks before init, so they are in place before the worker starts.
    std::function<RESULT(ParameterSet&)> onInit;
    std::function<RESULT(const ZarunFrame&, const ITrackerCandidates&, ParameterSet*)> onProcess;
    std::function<RESULT(const PhysicalROI&)> onReset;

    std::mutex mutex;
    std::condition_variable condition;
    bool destroying = false;
    // A process hook reads this value to show that the module's members are still intact while it
    // runs.
    std::vector<int> canary{42};
};

// What the worker saw of each frame it processed.
struct Seen {
    uint64_t time;
    float x;
    uint8_t firstPixel;
    bool hadMarker;
};

class Journal {
public:
    void add(const Seen& s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(s);
        m_condition.notify_all();
    }
    // Returns what waitUntil returns for the predicate that at least n frames have been recorded.
    bool waitForCount(size_t n) { return test::waitUntil(m_mutex, m_condition, [&] { return m_seen.size() >= n; }); }
    std::vector<Seen> seen()
    {
        // Returns a copy taken under the lock, so the caller can read it while the worker keeps
        // adding entries.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<Seen> m_seen;
};

Seen look(const ZarunFrame& frame, const ITrackerCandidates& candidates, const ParameterSet* intermediates)
{
    data_abstraction::TrackerCandidate first;
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::TrackerCandidate>> it(
        candidates.createIterator());
    // x stays -1 when there is no iterator or no candidate. firstPixel is 0 when the frame has no
    // first image, and hadMarker needs a non-null set that defines "marker".
    float x = -1.0f;
    if (it && it->first() && !it->isDone()) x = it->current()->x;
    return {frame.timeStamp[0], x, frame.image[0] ? frame.image[0][0] : uint8_t{0},
            intermediates && intermediates->isDefined("marker")};
}

// Frames of 6 x 8 pixels whose first byte and time stamp tell them apart.
struct FrameSource {
    // The vector holds unique_ptrs, so each OwnedFrame stays at its address as the vector grows.
    // That keeps the references returned by make valid for the worker.
    std::vector<std::unique_ptr<test::OwnedFrame>> frames;
    const ZarunFrame& make(uint64_t time, uint8_t value)
    {
        frames.push_back(std::make_unique<test::OwnedFrame>(test::makeRawFrame(6, 8, time)));
        frames.back()->frame.image[0][0] = value;
        return frames.back()->frame;
    }
};

struct ActionModuleTest : ::testing::Test {
    test::CapturingSink sink;
    std::shared_ptr<zarun::ZarunCache> cache = test::makeCache();
    FrameSource frames;
    ParameterSet noParams;
};

} // namespace

TEST(ActionModuleFactory, BuildsTheTableInOrderAndNothingElse)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    struct Row {
        const char* type;
        // A null name means create must return null for that type.
        const char* name;  // null: no module in this build
    };
    // The accepted spellings are exactly those shown, including OPTICAL_FLOW__BASEDFLICK_DETECTOR.
    // The other spelling, a lowercase name, a leading space and an empty string all give null.
    const Row rows[] = {
        {"HARLEM_TAP", "HarlemTap"},
        {"STEADY_DETECTOR_DIRECTOR", "SteadyDetectorDirector"},
        {"EMPTY_STEADY_DETECTOR", "EmptySteadyDetector"},
        {"CENTROID_DISTANCE_STEADY_DETECTOR", "CentroidDistanceSteadyDetector"},
        {"SPEED_STEADY_DETECTOR", "SpeedSteadyDetector"},
        {"SVD_STEADY_DETECTOR", "SVDSteadyDetector"},
        {"FLICK_DETECTOR_DIRECTOR", "FlickDetectorDirector"},
        {"EMPTY_FLICK_DETECTOR", "EmptyFlickDetector"},
        {"TRACKER_BASED_FLICK_DETECTOR", "TrackerBasedFlickDetector"},
        {"APPEARANCE_BASED_FLICK_DETECTOR", "AppearanceBasedFlickDetector"},
        {"OPTICAL_FLOW__BASEDFLICK_DETECTOR", "OpticalFlowBasedFlickDetector"},
        {"HOG_OPEN_HAND", "HogOpenHand"},
        {"OPTICAL_FLOW_BASED_FLICK_DETECTOR", nullptr},
        {"harlem_tap", nullptr},
        {" HARLEM_TAP", nullptr},
        {"", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        std::unique_ptr<ActionModule> module = ActionModule::create(row.type, zarun::TRACKING, *cache);
        if (row.name == nullptr) {
            EXPECT_EQ(module, nullptr);
            continue;
        }
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->getName(), row.name);
        EXPECT_EQ(module->getState(), zarun::TRACKING);
        EXPECT_EQ(&module->getCache(), cache.get());
    }
    // No report is expected, even for the refused names.
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ActionModuleFactory, UnimplementedFlickDetectorsFailInitialisationAndStartNothing)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    for (const char* type : {"APPEARANCE_BASED_FLICK_DETECTOR", "OPTICAL_FLOW__BASEDFLICK_DETECTOR"}) {
        auto module = ActionModule::create(type, zarun::TRACKING, *cache);
        ASSERT_NE(module, nullptr);
        ParameterSet params;
        // initImpl and init give RESULT_BAD_PARAMETER for both types, and so does processImpl,
        // which is called directly here since no worker is running.
        EXPECT_EQ(module->initImpl(params), RESULT_BAD_PARAMETER) << type;
        EXPECT_EQ(module->init(params), RESULT_BAD_PARAMETER) << type;
        EXPECT_EQ(module->processImpl(test::frameAt(0), ListTrackerCandidates(), nullptr), RESULT_BAD_PARAMETER);
    }
}

TEST_F(ActionModuleTest, TwoInputsBeforeTheWorkerWakesAreProcessedOnceAsTheNewest)
{
    ProbeModule module(*cache);
    Journal journal;
    module.onProcess = [&](const ZarunFrame& f, const ITrackerCandidates& c, ParameterSet* p) {
        journal.add(look(f, c, p));
        return RESULT_OK;
    };
    // A reset that holds the worker mutex keeps the worker from taking input.
    std::mutex gateMutex;
    std::condition_variable gate;
    bool inReset = false, release = false;
    module.onReset = [&](const PhysicalROI&) {
        std::unique_lock<std::mutex> lock(gateMutex);
        inReset = true;
        gate.notify_all();
        gate.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return RESULT_OK;
    };
    ASSERT_EQ(module.init(noParams), RESULT_OK);
    EXPECT_TRUE(module.workerStarted());

    // The reset runs on its own thread because its hook blocks until release is set.
    std::thread resetter([&] { module.reset(PhysicalROI()); });
    ASSERT_TRUE(test::waitUntil(gateMutex, gate, [&] { return inReset; }));
    ParameterSet marked;
    marked.set("marker", 1);
    // Both frames are queued while the worker is shut out by the reset. Only frame 200, which
    // carries the marker, should be processed.
    module.enqueue(frames.make(100, 1), test::candidatesAt(1, 0, 400), nullptr);
    module.enqueue(frames.make(200, 2), test::candidatesAt(2, 0, 400), &marked);
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        release = true;
    }
    gate.notify_all();
    resetter.join();

    // The test waits for the first frame to be processed before queuing frame 300, so that frame
    // 300 is not merged with frame 200 as newest-only input.
    ASSERT_TRUE(journal.waitForCount(1));
    module.enqueue(frames.make(300, 3), test::candidatesAt(3, 0, 400), nullptr);
    ASSERT_TRUE(journal.waitForCount(2));
    const auto seen = journal.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].time, 200u);
    EXPECT_EQ(seen[0].x, 2.0f);
    EXPECT_EQ(seen[0].firstPixel, 2);
    EXPECT_TRUE(seen[0].hadMarker);
    EXPECT_EQ(seen[1].time, 300u);
    EXPECT_FALSE(seen[1].hadMarker) << "a frame without intermediate results gets an empty set";
}

TEST_F(ActionModuleTest, InputDuringProcessingLeavesTheSnapshotAloneAndIsProcessedNext)
{
    ProbeModule module(*cache);
    Journal journal;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, proceed = false;
    std::atomic<int> changedUnderUs{0};
    module.onProcess = [&](const ZarunFrame& f, const ITrackerCandidates& c, ParameterSet* p) {
        const Seen before = look(f, c, p);
        // The hook stops inside frame 100 until frame 200 has been queued, to show that new input
        // does not overwrite the frame, candidates or set being processed.
        if (before.time == 100) {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return proceed; });
        }
        const Seen after = look(f, c, p);
        if (after.time != before.time || after.x != before.x || after.firstPixel != before.firstPixel) {
            ++changedUnderUs;
        }
        // Writes into the private intermediate results never reach the next frame.
        p->set("marker", 1);
        journal.add(before);
        return RESULT_OK;
    };
    ASSERT_EQ(module.init(noParams), RESULT_OK);
    module.enqueue(frames.make(100, 1), test::candidatesAt(1, 0, 400), nullptr);
    ASSERT_TRUE(test::waitUntil(m, cv, [&] { return entered; }));
    module.enqueue(frames.make(200, 2), test::candidatesAt(2, 0, 400), nullptr);
    {
        std::lock_guard<std::mutex> lock(m);
        proceed = true;
    }
    cv.notify_all();
    ASSERT_TRUE(journal.waitForCount(2));
    const auto seen = journal.seen();
    EXPECT_EQ(changedUnderUs, 0);
    EXPECT_EQ(seen[0].time, 100u);
    EXPECT_EQ(seen[1].time, 200u);
    EXPECT_EQ(seen[1].firstPixel, 2);
    // Frame 200 must get a fresh set, not the one frame 100 wrote its marker into.
    EXPECT_FALSE(seen[1].hadMarker);
}

TEST_F(ActionModuleTest, AFailingOrThrowingProcessStopsTheWorkerWithOneReport)
{
    const std::string stopped = "Cannot process action: action processing failed. Action module will be stopped.";
    // The first pass returns RESULT_FAILURE and the second throws. Both must stop the worker with
    // a single level-2 report.
    for (int throwing = 0; throwing < 2; ++throwing) {
        SCOPED_TRACE(throwing ? "throws" : "fails");
        sink.clear();
        std::atomic<int> calls{0};
        {
            ProbeModule module(*cache);
            module.onProcess = [&](const ZarunFrame&, const ITrackerCandidates&, ParameterSet*) -> RESULT {
                ++calls;
                if (throwing) throw std::runtime_error("broken gesture");
                return RESULT_FAILURE;
            };
            ASSERT_EQ(module.init(noParams), RESULT_OK);
            module.enqueue(frames.make(100, 1), test::candidatesAt(1, 0, 400), nullptr);
            // The test polls for up to 2000 × 5 ms, that is 10 s, for the stop report.
            for (int i = 0; i < 2000 && !sink.has(stopped); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(sink.has(stopped, 2));
            // Still accepted, never processed.
            EXPECT_EQ(module.enqueue(frames.make(200, 2), test::candidatesAt(2, 0, 400), nullptr), RESULT_OK);
            EXPECT_EQ(module.reset(PhysicalROI()), RESULT_OK);
            // The pause gives a still-running worker time to process frame 200. The module is
            // destroyed at the end of the block, before the calls and reports are counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(calls, 1);
        int stops = 0;
        for (const auto& r : sink.reports()) stops += r.message == stopped;
        EXPECT_EQ(stops, 1);
    }
}

TEST_F(ActionModuleTest, AThrowingLogSinkNeverEscapesTheWorker)
{
    std::atomic<int> thrown{0};
    data_abstraction::LogSink previous = data_abstraction::getLogSink();
    // The sink throws on every level-2 report, which is the level the stop report is seen at in
    // the other tests.
    data_abstraction::setLogSink([&](const char*, const char*, int level) {
        if (level == 2) {
            ++thrown;
            throw std::runtime_error("host exception");
        }
    });
    {
        std::atomic<int> calls{0};
        ProbeModule module(*cache);
        module.onProcess = [&](const ZarunFrame&, const ITrackerCandidates&, ParameterSet*) {
            ++calls;
            ZARUN_REPORT_ERROR("a module's own report");  // throws out of processImpl
            return RESULT_OK;
        };
        ASSERT_EQ(module.init(noParams), RESULT_OK);
        module.enqueue(frames.make(100, 1), test::candidatesAt(1, 0, 400), nullptr);
        // The test polls until both the module's own report and the stop report have thrown, for
        // at most 10 s.
        for (int i = 0; i < 2000 && thrown < 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        module.enqueue(frames.make(200, 2), test::candidatesAt(2, 0, 400), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(calls, 1);
    }
    // The previous sink is restored before the count is checked.
    data_abstraction::setLogSink(previous);
    EXPECT_GE(thrown, 2) << "the module's report, then the stop report, both thrown and contained";
}

TEST_F(ActionModuleTest, AFailingInitStartsNoWorker)
{
    ProbeModule module(*cache);
    std::atomic<int> calls{0};
    module.onInit = [](ParameterSet&) { return RESULT_BAD_PARAMETER; };
    module.onProcess = [&](const ZarunFrame&, const ITrackerCandidates&, ParameterSet*) {
        ++calls;
        return RESULT_OK;
    };
    // When initImpl fails, init returns its result and the worker is never started. Queuing still
    // succeeds but nothing is processed within 50 ms.
    EXPECT_EQ(module.init(noParams), RESULT_BAD_PARAMETER);
    EXPECT_FALSE(module.workerStarted());
    EXPECT_EQ(module.enqueue(frames.make(100, 1), test::candidatesAt(1, 0, 400), nullptr), RESULT_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls, 0);
}

TEST_F(ActionModuleTest, DestructionRightAfterInitOrDuringProcessingIsClean)
{
    {
        // The first module is destroyed straight after init with nothing queued.
        ProbeModule module(*cache);
        ASSERT_EQ(module.init(noParams), RESULT_OK);
    }
    std::atomic<int> canarySeen{0};
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    auto module = std::make_unique<ProbeModule>(*cache);
    ProbeModule* raw = module.get();
    // The hook captures raw rather than module, because module.reset() clears the unique_ptr while
    // the hook is still running.
    module->onProcess = [&, raw](const ZarunFrame&, const ITrackerCandidates&, ParameterSet*) {
        {
            std::lock_guard<std::mutex> lock(m);
            entered = true;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(raw->mutex);
        raw->condition.wait_for(lock, std::chrono::seconds(20), [&] { return raw->destroying; });
        canarySeen = raw->canary.at(0);  // still alive: the destructor waits for us
        return RESULT_OK;
    };
    ASSERT_EQ(module->init(noParams), RESULT_OK);
    module->enqueue(frames.make(100, 1), test::candidatesAt(1, 0, 400), nullptr);
    ASSERT_TRUE(test::waitUntil(m, cv, [&] { return entered; }));
    // Destroying the module sets destroying, which releases the hook. The hook must still read 42
    // from canary before the members go away.
    module.reset();
    EXPECT_EQ(canarySeen, 42);
}

TEST_F(ActionModuleTest, ResetNeverOverlapsProcessing)
{
    ProbeModule module(*cache);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> processed{0};
    module.onProcess = [&](const ZarunFrame&, const ITrackerCandidates&, ParameterSet*) {
        // inside counts the process and reset hooks that are currently running. A value other than
        // 0 on entry means the two overlapped.
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        ++processed;
        return RESULT_OK;
    };
    module.onReset = [&](const PhysicalROI&) {
        if (inside.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        inside.fetch_sub(1);
        return RESULT_OK;
    };
    ASSERT_EQ(module.init(noParams), RESULT_OK);
    const ZarunFrame& frame = frames.make(100, 1);
    const ListTrackerCandidates list = test::candidatesAt(1, 0, 400);
    // The test alternates 400 queued frames with 400 resets from the test thread.
    for (int i = 0; i < 400; ++i) {
        module.enqueue(frame, list, nullptr);
        module.reset(PhysicalROI());
    }
    // The loop may have kept the worker from ever getting in; one more frame.
    module.enqueue(frame, list, nullptr);
    for (int i = 0; i < 2000 && processed == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(overlaps, 0);
    EXPECT_GT(processed, 0);
}

TEST_F(ActionModuleTest, EventsCarryTheProjectionOfTheirPosition)
{
    test::RectifiedCache rc;
    rc.enterWindow();
    ProbeModule module(*rc.cache);

    ZARUN_ACTION_DESCRIPTOR d;
    d.x = 12.0f;
    d.y = -7.0f;
    d.z = 420.0f;
    // The row and column set here are ignored. The sent event must carry the handler's projection
    // of x, y and z instead.
    d.row = 1.0e6f;
    d.col = -5.0f;
    d.kind = 2;
    d.actionClass = 3;
    // With no callback registered, the call fails and reports at level 2.
    EXPECT_EQ(module.throwActionEvent(d, true), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Cannot throw event: callback function is not defined.", 2));

    data_abstraction::Candidate3D expected;
    expected.x = d.x;
    expected.y = d.y;
    expected.z = d.z;
    rc.cache->m_physicalRoiHandler->project3Dto2D(expected);

    test::EventRecorder recorder;
    module.registerCallback(recorder.callback(RESULT_NOT_IMPLEMENTED));
    // The synchronous call returns whatever the callback returns.
    EXPECT_EQ(module.throwActionEvent(d, true), RESULT_NOT_IMPLEMENTED) << "the callback's own result";
    ASSERT_EQ(recorder.events().size(), 1u);
    const ZARUN_ACTION_DESCRIPTOR got = recorder.events()[0];
    EXPECT_EQ(got.x, d.x);
    EXPECT_EQ(got.y, d.y);
    EXPECT_EQ(got.z, d.z);
    EXPECT_FLOAT_EQ(got.row, expected.v);
    EXPECT_FLOAT_EQ(got.col, expected.u);
    EXPECT_EQ(got.kind, 2);
    EXPECT_EQ(got.actionClass, 3);
}

TEST_F(ActionModuleTest, AsynchronousEventsDeliverTheDescriptorAsItWasAtTheCall)
{
    test::RectifiedCache rc;
    rc.enterWindow();
    ProbeModule module(*rc.cache);
    std::mutex m;
    std::condition_variable cv;
    bool go = false, delivered = false;
    std::vector<unsigned char> bytes;
    size_t size = 0;
    std::thread::id callbackThread;
    // The callback blocks until go is set, so it runs only after the caller has overwritten and
    // freed its descriptor.
    module.registerCallback([&](zarun::ZARUN_EVENT event, void* data, size_t n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return go; });
        EXPECT_EQ(event, zarun::ACTION_DETECTED);
        bytes.assign(static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + n);
        size = n;
        callbackThread = std::this_thread::get_id();
        delivered = true;
        cv.notify_all();
        return RESULT_FAILURE;  // nobody waits for it
    });

    ZARUN_ACTION_DESCRIPTOR sent;
    {
        auto d = std::make_unique<ZARUN_ACTION_DESCRIPTOR>();
        d->x = 5.0f;
        d->y = 6.0f;
        d->z = 380.0f;
        d->kind = 4;
        d->actionClass = 4;
        // With false the call returns RESULT_OK before the callback has run. The callback's own
        // RESULT_FAILURE is never seen by this caller.
        EXPECT_EQ(module.throwActionEvent(*d, false), RESULT_OK);
        sent = *d;
        // Filling and freeing the descriptor shows that the event delivers a copy taken at the
        // call, not the caller's memory.
        std::memset(static_cast<void*>(d.get()), 0xAB, sizeof(*d));  // then freed
    }
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(test::waitUntil(m, cv, [&] { return delivered; }));
    // The callback receives 28 bytes, which are copied back into a descriptor to be checked.
    ASSERT_EQ(size, 28u);
    ZARUN_ACTION_DESCRIPTOR got;
    std::memcpy(&got, bytes.data(), sizeof(got));
    data_abstraction::Candidate3D expected;
    expected.x = sent.x;
    expected.y = sent.y;
    expected.z = sent.z;
    rc.cache->m_physicalRoiHandler->project3Dto2D(expected);
    EXPECT_EQ(got.x, 5.0f);
    EXPECT_EQ(got.y, 6.0f);
    EXPECT_EQ(got.z, 380.0f);
    EXPECT_FLOAT_EQ(got.row, expected.v);
    EXPECT_FLOAT_EQ(got.col, expected.u);
    EXPECT_EQ(got.kind, 4);
    EXPECT_EQ(got.actionClass, 4);
    // The callback ran on a thread other than the test's.
    EXPECT_NE(callbackThread, std::this_thread::get_id());
}

// The detection thread moves the zone (whole frame <-> window, with the
// calibration changing resolution) while the worker raises events: each
// event carries one of the two projections, never a mix.
TEST_F(ActionModuleTest, EventsNeverCarryATornProjectionWhileTheZoneMoves)
{
    test::RectifiedCache rc;
    auto& handler = *rc.cache->m_physicalRoiHandler;
    PhysicalROI zone;
    zone.box3D = test::box(-60.0f, 60.0f, -50.0f, 50.0f, 350.0f, 450.0f);

    data_abstraction::Candidate3D p;
    p.x = 15.0f;
    p.y = 9.0f;
    p.z = 400.0f;
    data_abstraction::Candidate3D whole = p, window = p;
    // Both projections of the same point are computed first, and they must differ by more than 10
    // columns for a mix of the two to be noticed.
    ASSERT_EQ(handler.update(PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    handler.project3Dto2D(whole);
    ASSERT_EQ(handler.update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    handler.project3Dto2D(window);
    ASSERT_GT(std::abs(whole.u - window.u), 10.0f);

    test::EventRecorder recorder;
    ProbeModule module(*rc.cache);
    module.registerCallback(recorder.callback());
    ZARUN_ACTION_DESCRIPTOR d;
    d.x = p.x;
    d.y = p.y;
    d.z = p.z;
    std::atomic<bool> stop{false};
    std::atomic<int> raised{0};
    module.onProcess = [&](const ZarunFrame&, const ITrackerCandidates&, ParameterSet*) {
        // Each processed frame raises 50 synchronous events while the mover thread keeps switching
        // the zone.
        for (int i = 0; i < 50; ++i) module.throwActionEvent(d, true);
        raised += 50;
        return RESULT_OK;
    };
    ASSERT_EQ(module.init(noParams), RESULT_OK);
    std::thread mover([&] {
        // The mover makes at most 200 updates, alternating between the whole frame on even steps
        // and the window on odd ones.
        for (int i = 0; i < 200 && !stop; ++i) {
            handler.update(i % 2 ? zone : PhysicalROI(),
                           i % 2 ? zarun::ROI_HANDLER_WINDOW : zarun::ROI_HANDLER_WHOLE_FRAME);
        }
    });
    const ZarunFrame& frame = frames.make(100, 1);
    for (int i = 0; i < 20; ++i) {
        module.enqueue(frame, test::candidatesAt(0, 0, 400), nullptr);
        // Waiting for 50 × (i + 1) events makes each queued frame be processed on its own, rather
        // than merged with the next one.
        recorder.waitForCount(static_cast<size_t>(50 * (i + 1)));
    }
    stop = true;
    mover.join();

    int torn = 0;
    for (const auto& e : recorder.events()) {
        // An event counts as torn unless both its column and its row match the same projection to
        // within 1e-3.
        const bool isWhole = std::abs(e.col - whole.u) < 1e-3f && std::abs(e.row - whole.v) < 1e-3f;
        const bool isWindow = std::abs(e.col - window.u) < 1e-3f && std::abs(e.row - window.v) < 1e-3f;
        torn += !(isWhole || isWindow);
    }
    EXPECT_GT(recorder.events().size(), 0u);
    EXPECT_EQ(torn, 0);
}
