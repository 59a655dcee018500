// A source that is not live (the simulated camera in free pacing) held to
// the pairs the host asks for: when a sample waits, that the host gets every
// pair and each made after it asked, and that nothing (closing, resets,
// dropped samples, a host that stopped asking) leaves it waiting longer than
// it must. A live source is never held.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/TestSink.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/CamOV9726.h"
#include "video_capture/SampleRing.h"

namespace halvern_sdk::video_capture {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- when a sample waits ------------------------------------------------------

// The pacing state before a sample arrives, and whether that sample waits.
// A wait is told by its running out (the limit is short), so no case depends
// on the machine's speed.
TEST(SourcePacing, WhichSamplesWait)
{
    struct Case {
        const char* name;
        bool held, pairing, suspended;
        int64_t formed, handedOut, stored0, stored1;
        int camera;
        int64_t sequence;
        bool waits;
    };
    const Case cases[] = {
        {"the pair before was not taken", true, true, false, 5, 4, 5, 5, 0, 6, true},
        {"the pair before was taken", true, true, false, 5, 5, 5, 5, 0, 6, false},
        {"live source", false, true, false, 5, 4, 5, 5, 0, 6, false},
        {"pairing stopped", true, false, false, 5, 4, 5, 5, 0, 6, false},
        {"pairing not started, both stored 1", true, false, false, -1, -1, 1, 1, 0, 2, true},
        {"settings changing, the camera's first sample since", true, true, true, 5, 4, 5, 5, 0, 6, false},
        {"nothing formed yet", true, true, false, -1, -1, -1, -1, 1, 1, false},
        {"both stored 6, its pair not formed", true, true, false, 5, 5, 6, 6, 1, 7, true},
        {"the other camera dropped 6", true, true, false, 5, 5, 5, 6, 0, 7, false},
        {"the other camera is a sample ahead", true, true, false, 6, 6, 6, 7, 0, 7, false},
        {"the counter went back", true, true, false, 5, 4, 5, 5, 0, 3, false},
        {"the same sample again", true, true, false, 5, 4, 5, 5, 0, 5, false},
    };
    for (const Case& c : cases) {
        SourcePacing pacing;
        pacing.setHoldLimit(30ms);
        pacing.setHeld(c.camera, c.held);
        pacing.setPairing(c.pairing);
        if (c.stored0 >= 0) pacing.stored(0, c.stored0);
        if (c.stored1 >= 0) pacing.stored(1, c.stored1);
        if (c.formed >= 0) pacing.formed(c.formed);
        if (c.handedOut >= 0) pacing.handedOut(c.handedOut);
        pacing.setSuspended(c.suspended);
        EXPECT_TRUE(pacing.admit(c.camera, c.sequence)) << c.name;
        EXPECT_EQ(pacing.holdsRunOut(), c.waits ? 1u : 0u) << c.name;
    }
}

// After storing: the camera that completed a pair waits until the host,
// having taken it, asks for the next one.
TEST(SourcePacing, TheCameraThatCompletesAPairWaitsForTheNextRequest)
{
    struct Case {
        const char* name;
        int64_t otherStored, taken;
        bool asked;     // the host asked again after taking `taken`
        bool declined;  // a waiting request has pair 6 already
        bool waits;
    };
    const Case cases[] = {
        {"pair 6 complete, not taken", 6, 5, true, false, true},
        {"pair 6 taken, no new request", 6, 6, false, false, true},
        {"pair 6 taken and the next asked for", 6, 6, true, false, false},
        {"pair 6 declined by a waiting request", 6, 5, true, true, false},
        {"the other camera has not stored 6 yet", 5, 5, true, false, false},
        {"the other camera dropped 6 and went on", 7, 5, true, false, false},
    };
    for (const Case& c : cases) {
        SourcePacing pacing;
        pacing.setHoldLimit(30ms);
        pacing.setHeld(0, true);
        pacing.setPairing(true);
        pacing.stored(1, c.otherStored);
        pacing.formed(c.taken);
        pacing.handedOut(c.taken);
        if (c.asked) pacing.requested();
        if (c.declined) pacing.declined(6);
        pacing.stored(0, 6);
        pacing.awaitRequest(0, 6);
        EXPECT_EQ(pacing.holdsRunOut(), c.waits ? 1u : 0u) << c.name;
    }
}

// A settings change lets each camera's next sample through, whatever the
// host took (the change waits for both to deliver), and then holds again:
// a source left free until the change ends would run ahead for as long as
// the change takes, and the host would lose every pair made meanwhile.
TEST(SourcePacing, ASettingsChangeLetsEachCameraDeliverOnce)
{
    SourcePacing pacing;
    pacing.setHoldLimit(30ms);
    pacing.setHeld(0, true);
    pacing.setHeld(1, true);
    pacing.setPairing(true);
    pacing.stored(0, 5);
    pacing.stored(1, 5);
    pacing.formed(5);
    pacing.handedOut(4);
    pacing.setSuspended(true);
    for (int camera = 0; camera < 2; ++camera) {
        EXPECT_TRUE(pacing.admit(camera, 6));
        pacing.stored(camera, 6);
    }
    pacing.formed(6);
    EXPECT_EQ(pacing.holdsRunOut(), 0u);
    // Both delivered: the next sample waits for the host.
    EXPECT_TRUE(pacing.admit(0, 7));
    EXPECT_EQ(pacing.holdsRunOut(), 1u);
}

// Each time the stream starts to run free it says so once: the host loses
// the pairs made meanwhile.
TEST(SourcePacing, AWaitThatRanOutHoldsNothingUntilThePairIsTaken)
{
    test::CameraLogCapture log;
    const auto runOutWarnings = [&log] {
        const auto reports = log.reports();
        return std::count_if(reports.begin(), reports.end(), [](const test::CameraReport& r) {
            return r.level == 1 && r.message.find("the camera runs free") != std::string::npos;
        });
    };
    SourcePacing pacing;
    pacing.setHoldLimit(30ms);
    pacing.setHeld(0, true);
    pacing.setPairing(true);
    pacing.formed(5);
    EXPECT_TRUE(pacing.admit(0, 6));
    EXPECT_EQ(pacing.holdsRunOut(), 1u);
    EXPECT_EQ(runOutWarnings(), 1);
    EXPECT_TRUE(pacing.admit(0, 7));  // the host stopped asking: free
    EXPECT_TRUE(pacing.admit(0, 8));
    EXPECT_EQ(pacing.holdsRunOut(), 1u);
    EXPECT_EQ(runOutWarnings(), 1);
    pacing.handedOut(5);  // it asks again
    pacing.formed(8);
    EXPECT_TRUE(pacing.admit(0, 9));
    EXPECT_EQ(pacing.holdsRunOut(), 2u);
    EXPECT_EQ(runOutWarnings(), 2);
}

// Each way of ending a wait, from another thread, while a sample waits.
TEST(SourcePacing, WaitEndsAtOnceWhenReleased)
{
    struct Case {
        const char* name;
        void (*release)(SourcePacing&);
        bool stored;  // whether the waiting sample may still be stored
    };
    const Case cases[] = {
        {"pair taken", [](SourcePacing& p) { p.handedOut(5); }, true},
        {"stream stopped", [](SourcePacing& p) { p.setHeld(0, false); }, true},
        {"pairing stopped", [](SourcePacing& p) { p.setPairing(false); }, true},
        {"settings change", [](SourcePacing& p) { p.setSuspended(true); }, true},
        {"closed", [](SourcePacing& p) { p.close(); }, true},
        {"cleared", [](SourcePacing& p) { p.clear(); }, false},
    };
    for (const Case& c : cases) {
        SourcePacing pacing;
        pacing.setHoldLimit(60s);
        pacing.setHeld(0, true);
        pacing.setPairing(true);
        pacing.formed(5);
        auto admitted = std::async(std::launch::async, [&] { return pacing.admit(0, 6); });
        const auto giveUp = Clock::now() + 10s;
        while (pacing.waiting() == 0 && Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(pacing.waiting(), 1) << c.name;
        c.release(pacing);
        ASSERT_EQ(admitted.wait_for(10s), std::future_status::ready) << c.name;
        EXPECT_EQ(admitted.get(), c.stored) << c.name;
        EXPECT_EQ(pacing.holdsRunOut(), 0u) << c.name;
    }
}

// --- the camera on the simulated camera ---------------------------------------

// Holds long enough that only a fault of the pacing (never a slow machine)
// lets a wait run out within a test.
class PacedCamera : public CamOV9726 {
public:
    explicit PacedCamera(std::chrono::milliseconds holdLimit = 20s, std::chrono::milliseconds startLimit = 20s)
    {
        m_pacing.setHoldLimit(holdLimit);
        m_pacing.setStartHoldLimit(startLimit);
    }
};

SimulatedCameraConfig paced(Pacing pacing, std::vector<SensorFault> faults = {})
{
    SimulatedCameraConfig config;
    config.capabilities = {{320, 240, 60}};
    config.scene.pacing = pacing;
    config.scene.faults = std::move(faults);
    return config;
}

int64_t sequenceOf(const CameraFrame& frame) { return std::llround(frame.timeStamp[VC_MASTER] * 60.0 / 1000.0); }

// Waits (bounded) until a sample of the camera waits for the host.
bool sampleWaits(const MJPEGCamera& camera)
{
    const auto giveUp = Clock::now() + 10s;
    while (camera.sourcePacing().waiting() == 0 && Clock::now() < giveUp) std::this_thread::sleep_for(2ms);
    return camera.sourcePacing().waiting() > 0;
}

struct HostRun {
    std::vector<int64_t> sequences;
    int failedRequests = 0;
    bool sensorsRanAhead = false;
};

// A host that takes `pairs` pairs, pausing between requests; after each
// pause but the first the sensors must not have delivered beyond the pair
// after the one taken last (frame n carries sequence n + 1). The first pair
// may find more delivered: nothing is held while the camera starts.
HostRun host(SimulatedStereoCamera& sim, CamOV9726& camera, int pairs, std::chrono::milliseconds pause,
             bool checkAhead)
{
    HostRun run;
    CameraFrame raw;
    while (static_cast<int>(run.sequences.size()) < pairs && run.failedRequests < 5) {
        if (camera.getRawFrames(raw, &raw) != VC_OK) {
            ++run.failedRequests;
            continue;
        }
        run.sequences.push_back(sequenceOf(raw));
        std::this_thread::sleep_for(pause);
        for (int sensor = 0; sensor < 2 && checkAhead && run.sequences.size() > 1; ++sensor) {
            if (static_cast<int64_t>(sim.samplesDelivered(sensor)) > run.sequences.back() + 1)
                run.sensorsRanAhead = true;
        }
    }
    return run;
}

// Gaps between the sequences taken after the first `from` pairs.
int gaps(const std::vector<int64_t>& sequences, size_t from = 0)
{
    int n = 0;
    for (size_t i = from + 1; i < sequences.size(); ++i) n += sequences[i] != sequences[i - 1] + 1 ? 1 : 0;
    return n;
}

// One camera on the simulated camera in free pacing, started, with the
// hold limit given in milliseconds.
template <int HoldLimitMs>
class StartedStream : public ::testing::Test {
protected:
    void SetUp() override
    {
        CAPTURE_SETTING settings = test::settingsOf(320, 240, 60);
        ASSERT_EQ(camera.init(settings), VC_OK);
    }

    test::CapturingSink sink;
    test::CameraLogCapture log;
    ScopedSimulatedCamera sim{paced(Pacing::Free)};
    PacedCamera camera{std::chrono::milliseconds(HoldLimitMs)};
};
using FreeStream = StartedStream<20000>;
using ShortHoldStream = StartedStream<200>;

TEST(FreePacing, HostGetsEveryPairWhateverItsPaceAndRealTimeStillSkips)
{
    struct Case {
        const char* name;
        Pacing pacing;
        std::chrono::milliseconds pause;
        bool consecutive;
    };
    const Case cases[] = {
        {"free, host without pause", Pacing::Free, 0ms, true},
        {"free, host slower than the frame rate", Pacing::Free, 40ms, true},
        {"real time, host slower than the frame rate", Pacing::Realtime, 40ms, false},
    };
    for (const Case& c : cases) {
        test::CapturingSink sink;
        test::CameraLogCapture log;
        ScopedSimulatedCamera sim(paced(c.pacing));
        PacedCamera camera;
        CAPTURE_SETTING settings = test::settingsOf(320, 240, 60);
        ASSERT_EQ(camera.init(settings), VC_OK) << c.name;
        const HostRun run = host(sim.camera(), camera, 40, c.pause, c.consecutive);
        ASSERT_EQ(run.sequences.size(), 40u) << c.name;
        EXPECT_EQ(run.failedRequests, 0) << c.name;
        if (c.consecutive) {
            // The first pair may follow a burst of the start-up.
            EXPECT_EQ(gaps(run.sequences, 1), 0) << c.name << ": first " << run.sequences.front() << ", last "
                                              << run.sequences.back();
            EXPECT_FALSE(run.sensorsRanAhead) << c.name;
            EXPECT_EQ(camera.sourcePacing().holdsRunOut(), 0u) << c.name;
        } else {
            // 16.7 ms frames against 40 ms requests: a live source skips.
            EXPECT_GT(gaps(run.sequences), 0) << c.name;
            EXPECT_EQ(camera.sourcePacing().waiting(), 0) << c.name;
        }
        EXPECT_EQ(log.count(2), 0u) << c.name;
    }
}

// Each frame is made once the host asks for it: a sensor setting written
// between two requests shows in the pair the second request gets, never
// earlier or later.
TEST_F(FreeStream, EachPairShowsTheSettingsWrittenBeforeItWasAskedFor)
{
    // The pair after the first one taken may have been made while the
    // camera started, before anyone asked.
    CameraFrame image;
    ASSERT_EQ(camera.getFrames(image, nullptr), VC_OK);
    ASSERT_EQ(camera.getFrames(image, &image), VC_OK);
    std::vector<double> dark, bright;
    for (int i = 0; i < 12; ++i) {
        const bool darken = i % 2 == 0;
        for (uint8_t sensor : {uint8_t{0xC1}, uint8_t{0xC2}}) {
            // Manual exposure of 100 lines, or the sensor's own control.
            sim.camera().registers().poke(sensor, 0x0202, 0);
            sim.camera().registers().poke(sensor, 0x0203, 100);
            sim.camera().registers().poke(sensor, 0x3503, darken ? 0x17 : 0x00);
        }
        ASSERT_EQ(camera.getFrames(image, &image), VC_OK);
        const double mean = cv::mean(cv::Mat(image.rows, image.cols, CV_8UC3, image.buffer[VC_MASTER].get()))[0];
        (darken ? dark : bright).push_back(mean);
    }
    EXPECT_LT(*std::max_element(dark.begin(), dark.end()) * 2, *std::min_element(bright.begin(), bright.end()))
        << "darkest bright pair " << *std::min_element(bright.begin(), bright.end()) << ", brightest dark pair "
        << *std::max_element(dark.begin(), dark.end());
}

// A sample dropped on one sensor (or on both) loses its pair only; the next
// pairs come without a stall (a stalled stream would leave a request
// without a pair for the whole request limit, or make a wait run out).
TEST(FreePacing, DroppedSampleLosesItsPairOnly)
{
    test::CapturingSink sink;
    test::CameraLogCapture log;
    // Every 20th frame from frame 40 on, in turn on the master, the slave and
    // both: nothing is held while the camera starts, so the host's first pair
    // may come after any of them. Frame n carries sequence n + 1.
    std::vector<SensorFault> faults;
    std::vector<int64_t> dropped;
    for (int k = 0; k < 200; ++k) {
        SensorFault f;
        f.kind = FaultKind::Drop;
        f.sensor = k % 3 == 2 ? -1 : k % 3;
        f.frame = 40 + 20 * k;
        faults.push_back(f);
        dropped.push_back(f.frame + 1);
    }
    ScopedSimulatedCamera sim(paced(Pacing::Free, faults));
    PacedCamera camera;
    CAPTURE_SETTING settings = test::settingsOf(320, 240, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    // Counted from the second pair: the first may follow a burst of the
    // start-up.
    CameraFrame raw;
    ASSERT_EQ(camera.getRawFrames(raw, nullptr), VC_OK);
    ASSERT_EQ(camera.getRawFrames(raw, &raw), VC_OK);
    int64_t last = sequenceOf(raw);
    ASSERT_LT(last, dropped.back() - 60) << "the start-up passed the faults";
    std::vector<int64_t> missing, expected;
    while (expected.size() < 3) {
        ASSERT_EQ(camera.getRawFrames(raw, &raw), VC_OK) << "after " << last;
        const int64_t s = sequenceOf(raw);
        for (int64_t m = last + 1; m < s; ++m) missing.push_back(m);
        for (int64_t d : dropped) {
            if (d > last && d < s) expected.push_back(d);
        }
        last = s;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(missing, expected);
    EXPECT_EQ(camera.sourcePacing().holdsRunOut(), 0u);
}

// While a sample waits for the host: closing the camera, a reset with the
// same settings (the bridge pulse waits for both sensors to deliver) and a
// rebuild for a new size all end the wait at once, well within the hold
// limit, and the stream goes on after a reset.
TEST(FreePacing, ClosingAndResetsEndAWaitAtOnce)
{
    struct Case {
        const char* name;
        bool close;
        CAPTURE_SETTING next;
    };
    const Case cases[] = {
        {"close", true, {}},
        {"same settings", false, test::settingsOf(320, 240, 60)},
        {"new size", false, test::settingsOf(320, 240, 30)},
    };
    SimulatedCameraConfig config = paced(Pacing::Free);
    config.capabilities = {{320, 240, 60}, {320, 240, 30}};
    for (const Case& c : cases) {
        test::CapturingSink sink;
        test::CameraLogCapture log;
        ScopedSimulatedCamera sim(config);
        auto camera = std::make_unique<PacedCamera>();
        CAPTURE_SETTING settings = test::settingsOf(320, 240, 60);
        ASSERT_EQ(camera->init(settings), VC_OK) << c.name;
        // The second pair is made once asked for (the first may follow a
        // burst of the start-up): nothing is made ahead of it.
        CameraFrame raw;
        ASSERT_EQ(camera->getRawFrames(raw, nullptr), VC_OK) << c.name;
        ASSERT_EQ(camera->getRawFrames(raw, &raw), VC_OK) << c.name;
        const int64_t taken = sequenceOf(raw);
        ASSERT_TRUE(sampleWaits(*camera)) << c.name;
        const auto start = Clock::now();
        if (c.close) {
            camera.reset();
        } else {
            CAPTURE_SETTING next = c.next;
            EXPECT_EQ(camera->applySettings(next), VC_OK) << c.name;
            EXPECT_EQ(camera->lastPulseResult(), VC_OK) << c.name;
        }
        // Far below the 20 s hold limit, whatever the machine's load.
        EXPECT_LT(Clock::now() - start, 10s) << c.name;
        if (camera) {
            EXPECT_EQ(camera->sourcePacing().holdsRunOut(), 0u) << c.name;
            // Held again: from the second pair after a rebuild on, the
            // pairs follow each other; a reset with the same settings
            // loses none, however long it takes.
            const int rate = c.next.frameRate;
            const bool rebuilt = rate != settings.frameRate;
            std::vector<int64_t> after;
            if (!rebuilt) after.push_back(taken);
            for (int i = 0; i < 4; ++i) {
                ASSERT_EQ(camera->getRawFrames(raw, &raw), VC_OK) << c.name;
                after.push_back(std::llround(raw.timeStamp[VC_MASTER] * rate / 1000.0));
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_EQ(gaps(after, rebuilt ? 1 : 0), 0) << c.name << ": " << after[0] << ", " << after[1] << ".."
                                                       << after.back();
        }
        EXPECT_EQ(log.count(2), 0u) << c.name;
    }
}

// A reader beside the host (the recorder) asking as fast as it can neither
// makes the source run ahead of a slow host nor costs the host a pair, and
// it reads the pairs the host's requests make.
TEST_F(FreeStream, AReaderBesideTheHostFollowsItsPace)
{
    std::atomic<bool> stop{false};
    std::vector<int64_t> followed;
    std::thread reader([&] {
        CameraFrame pair;
        const CameraFrame* previous = nullptr;
        while (!stop.load()) {
            if (camera.followFrames(pair, previous) != VC_OK) continue;
            followed.push_back(sequenceOf(pair));
            previous = &pair;
        }
    });
    const HostRun run = host(sim.camera(), camera, 20, 40ms, true);
    stop = true;
    reader.join();

    ASSERT_EQ(run.sequences.size(), 20u);
    EXPECT_EQ(gaps(run.sequences, 1), 0) << "first " << run.sequences.front() << ", last " << run.sequences.back();
    EXPECT_FALSE(run.sensorsRanAhead);
    EXPECT_EQ(camera.sourcePacing().holdsRunOut(), 0u);
    // 40 ms between the host's requests leave the reader time for every pair.
    ASSERT_FALSE(followed.empty());
    EXPECT_LE(followed.back(), run.sequences.back() + 1);
    EXPECT_GE(followed.size(), run.sequences.size() - 2);
}

// A host still starting up (loading its data) is not a host that stopped
// asking: however long it takes to ask for its first pair, the stream waits
// with the first pair and the host misses nothing.
TEST_F(ShortHoldStream, AHostThatStartsSlowlyMissesNothing)
{
    std::this_thread::sleep_for(1s);  // five hold limits
    EXPECT_LE(sim.camera().samplesDelivered(0), 2u);

    const HostRun run = host(sim.camera(), camera, 10, 0ms, true);
    ASSERT_EQ(run.sequences.size(), 10u);
    EXPECT_LE(run.sequences.front(), 2);
    EXPECT_EQ(gaps(run.sequences), 0);
    EXPECT_EQ(camera.sourcePacing().holdsRunOut(), 0u);
}

// A host that stops asking does not stall the stream for ever: the wait
// runs out, the stream runs free, and pacing resumes once it asks again.
TEST_F(ShortHoldStream, HostThatStopsAskingLeavesTheStreamRunningFree)
{
    CameraFrame raw;
    ASSERT_EQ(camera.getRawFrames(raw, nullptr), VC_OK);
    const int64_t taken = sequenceOf(raw);
    const auto giveUp = Clock::now() + 60s;
    while (static_cast<int64_t>(sim.camera().samplesDelivered(0)) < taken + 20 && Clock::now() < giveUp)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(static_cast<int64_t>(sim.camera().samplesDelivered(0)), taken + 20);
    EXPECT_GE(camera.sourcePacing().holdsRunOut(), 1u);

    const HostRun run = host(sim.camera(), camera, 10, 20ms, false);
    ASSERT_EQ(run.sequences.size(), 10u);
    EXPECT_GT(run.sequences.front(), taken + 1);  // the newest pair, not the one after the last taken
    // The first request finds the stream running free; from the pair it took
    // on the stream is held again (the pair after it may still have been
    // passed while it ran free).
    EXPECT_EQ(gaps(run.sequences, 2), 0);
}

} // namespace
} // namespace halvern_sdk::video_capture
