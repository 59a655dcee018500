// The video recorder: pair selection, file naming, periods and drop
// warnings, back-pressure, stopping a recorder that is behind or whose
// camera went quiet, and recordings of the simulated camera read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/video_capture/recorder/RecorderTestSupport.h"
#include "video_capture/CamOV9726.h"

namespace halvern_sdk::video_capture {
namespace {

using test::DeliveredPair;
using test::readVideo;
using test::sameImage;
using test::ScriptedCamera;
using test::asDecoded;

// Small frame size used by every test here except the busy-core and simulated ones.
constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Tests queue equal seeds to script repeated images.
cv::Mat image(int seed) { return test::testImage(kWidth, kHeight, seed); }

// Counter time stamps of a 30 fps camera: frame n at trunc(n * 1000 / 30).
uint64_t stampOf(int frame) { return static_cast<uint64_t>(frame * 1000 / 30); }

// Output files go to a temporary folder; master() and slave() are the default names inside it.
class RecorderTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }
    std::string master() const { return path("master.avi"); }
    std::string slave() const { return path("slave.avi"); }

    test::CapturingSink sink;
    test::CameraLogCapture cameraLog;
    test::TempDir dir;
};

TEST(DeepCopyCameraFrame, OwnsItsBytesAndKeepsABufferOfTheRightSize)
{
    CameraFrame source;
    for (int camera = 0; camera < 2; ++camera) {
        source.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[6]{1, 2, 3, 4, 5, static_cast<uint8_t>(camera)});
        source.size[camera] = 6;
        source.timeStamp[camera] = 100 + camera;
    }
    source.rows = 1;
    source.cols = 2;

    // Four destinations: buffers of the source's size, buffers too small, no buffers, and buffers
    // shared with the source by plain copy.
    struct Case {
        const char* name;
        uint64_t destinationSize;  // 0: no destination buffer
        bool shareSource;
        bool keepsBuffer;
    };
    const Case cases[] = {
        {"same size keeps its buffer", 6, false, true},
        {"other size gets a new one", 4, false, false},
        {"no buffer gets one", 0, false, false},
        {"a destination sharing the source's bytes gets its own", 6, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraFrame destination;
        if (c.shareSource) {
            // Assignment copies the shared_ptrs, so the destination starts out sharing the
            // source's bytes. The checks below require it to end with its own.
            destination = source;
        } else if (c.destinationSize) {
            for (int camera = 0; camera < 2; ++camera) {
                destination.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[c.destinationSize]{});
                destination.size[camera] = c.destinationSize;
            }
        }
        // Compared after the copy to tell a reused buffer from a newly allocated one.
        const uint8_t* before = destination.buffer[0].get();
        deepCopyCameraFrame(source, destination);
        for (int camera = 0; camera < 2; ++camera) {
            ASSERT_NE(destination.buffer[camera], nullptr);
            EXPECT_NE(destination.buffer[camera].get(), source.buffer[camera].get());
            EXPECT_EQ(std::memcmp(destination.buffer[camera].get(), source.buffer[camera].get(), 6), 0);
            EXPECT_EQ(destination.size[camera], 6u);
            EXPECT_EQ(destination.timeStamp[camera], 100u + camera);
        }
        EXPECT_EQ(destination.buffer[0].get() == before, c.keepsBuffer);
        EXPECT_EQ(destination.rows, 1);
        EXPECT_EQ(destination.cols, 2);
        // Later changes of the source do not reach the copy.
        const uint8_t saved = source.buffer[0][0];
        source.buffer[0][0] = 99;
        EXPECT_EQ(destination.buffer[0][0], 1);
        source.buffer[0][0] = saved;
    }

    // Copying an empty frame clears the destination's buffer and size instead of keeping the old
    // ones.
    CameraFrame empty;
    CameraFrame destination = source;
    deepCopyCameraFrame(empty, destination);
    EXPECT_EQ(destination.buffer[0], nullptr);
    EXPECT_EQ(destination.size[1], 0u);
}

TEST_F(RecorderTest, PathsTakeTheRecordersExtension)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    CVRecorder recorder(&camera, ".avi");
    // What follows the last dot of the file name is replaced by .avi, or .avi is added when there
    // is no dot. A dot in a folder name is left alone, and a trailing dot is replaced.
    const std::pair<std::string, std::string> cases[] = {
        {"a/master", "a/master.avi"},
        {"a/master.avi", "a/master.avi"},
        {"a/clip.mp4", "a/clip.avi"},
        {"a/clip.tar.gz", "a/clip.tar.avi"},
        {"run.3/Videos/1/master", "run.3/Videos/1/master.avi"},  // a dotted folder
        {"master.", "master.avi"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(recorder.withExtension(given), expected) << given;

    // Through start: the extension is put in place, and a file of that name
    // is replaced by the new recording.
    {
        std::ofstream old(path("old.avi"));
        old << "not a video";
    }
    // Two pairs, so that exactly one is written to each file, the first pair of a recording being
    // left out.
    camera.queue(stampOf(1), image(1), image(2));
    camera.queue(stampOf(2), image(3), image(4));
    ASSERT_EQ(recorder.start(path("old.mp4"), path("other"), 0, 0), VC_OK);
    ASSERT_TRUE(camera.waitServed());
    ASSERT_EQ(recorder.stop(), VC_OK);
    // old.mp4 is never created: the recording went to old.avi, replacing the text file, and to
    // other.avi.
    EXPECT_FALSE(std::filesystem::exists(path("old.mp4")));
    EXPECT_EQ(readVideo(path("old.avi")).size(), 1u);
    EXPECT_EQ(readVideo(path("other.avi")).size(), 1u);
}

TEST_F(RecorderTest, FramePeriodComesFromTheRateRoundedHalfToEven)
{
    struct Case {
        uint16_t cameraRate;
        uint16_t asked;
        int32_t period;
    };
    // Period is 1000 divided by the asked rate, or by the camera's rate when 0 is asked, rounded
    // half to even. For example 1000/60 = 16.67 gives 17, 1000/16 = 62.5 gives 62, 1000/80 = 12.5
    // gives 12, 1000/400 = 2.5 gives 2, 1000/15 = 66.67 gives 67, and 1000/120 = 8.33 gives 8.
    const Case cases[] = {{30, 0, 33}, {60, 0, 17}, {30, 25, 40}, {30, 120, 8},
                          {16, 0, 62},  {80, 0, 12}, {400, 0, 2}, {15, 0, 67}};
    for (const Case& c : cases) {
        ScriptedCamera camera(kWidth, kHeight, c.cameraRate);
        CVRecorder recorder(&camera, ".avi");
        ASSERT_EQ(recorder.start(master(), slave(), c.asked, 0), VC_OK);
        EXPECT_EQ(recorder.framePeriodMs(), c.period) << c.cameraRate << " " << c.asked;
        EXPECT_EQ(recorder.stop(), VC_OK);
    }
}

TEST_F(RecorderTest, RefusalsLeaveTheRecorderIdle)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    CVRecorder recorder(&camera, ".avi");
    EXPECT_EQ(recorder.stop(), VC_FAILURE);  // not recording

    // An uninitialised camera, a null camera and a camera with rate 0 are each refused with
    // VC_FAILURE.
    camera.setInitialised(false);
    EXPECT_EQ(recorder.start(master(), slave(), 0, 0), VC_FAILURE);
    camera.setInitialised(true);

    CVRecorder without(nullptr, ".avi");
    EXPECT_EQ(without.start(master(), slave(), 0, 0), VC_FAILURE);

    ScriptedCamera rateless(kWidth, kHeight, 0);
    CVRecorder noRate(&rateless, ".avi");
    EXPECT_EQ(noRate.start(master(), slave(), 0, 0), VC_FAILURE);

    // A file that cannot be opened: no thread left behind, a later start works.
    EXPECT_EQ(recorder.start(path("missing/master"), slave(), 0, 0), VC_DEVICE_FAILURE);
    EXPECT_EQ(recorder.start(master(), path("missing/slave"), 0, 0), VC_DEVICE_FAILURE);
    EXPECT_FALSE(recorder.isRecording());

    ASSERT_EQ(recorder.start(master(), slave(), 0, 0), VC_OK);
    EXPECT_TRUE(recorder.isRecording());
    EXPECT_EQ(recorder.start(master(), slave(), 0, 0), VC_FAILURE);  // already recording
    EXPECT_EQ(recorder.stop(), VC_OK);
    EXPECT_FALSE(recorder.isRecording());
    EXPECT_EQ(recorder.stop(), VC_FAILURE);
}

TEST_F(RecorderTest, WritesNewPairsOnlyUprightInTrueColoursAndInStep)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    CVRecorder recorder(&camera, ".avi");
    struct Step {
        int frame;
        int masterSeed;
        int slaveSeed;
        bool written;
    };
    const Step steps[] = {
        {1, 1, 1, false},  // the first pair of a recording
        {2, 2, 2, true},
        {2, 3, 3, false},  // not newer than the last
        {3, 3, 3, false},  // both images repeat the last
        {4, 4, 3, true},   // a new master image keeps its repeated slave image
        {5, 5, 5, true},
        {6, 6, 6, true},
    };
    // Each step queues one pair with its frame's counter stamp; frames 2 and 3 reuse stamps or
    // images to reach each skip rule.
    for (const Step& s : steps) camera.queue(stampOf(s.frame), image(s.masterSeed), image(s.slaveSeed));

    // Stderr is captured to show that none of the skips here is reported as a dropped frame.
    testing::internal::CaptureStderr();
    ASSERT_EQ(recorder.start(master(), slave(), 0, 0), VC_OK);
    ASSERT_TRUE(camera.waitServed());
    ASSERT_EQ(recorder.stop(), VC_OK);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "");

    const std::vector<cv::Mat> masters = readVideo(master());
    const std::vector<cv::Mat> slaves = readVideo(slave());
    std::vector<const Step*> expected;
    // Only the steps marked as written, in order, should appear in both files.
    for (const Step& s : steps)
        if (s.written) expected.push_back(&s);
    ASSERT_EQ(masters.size(), expected.size());
    ASSERT_EQ(slaves.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(sameImage(asDecoded(masters[k]), image(expected[k]->masterSeed))) << k;
        EXPECT_TRUE(sameImage(asDecoded(slaves[k]), image(expected[k]->slaveSeed))) << k;
    }
}

TEST_F(RecorderTest, StoppedRightAfterTheSecondPairWritesOneImagePerFile)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    CVRecorder recorder(&camera, ".avi");
    camera.queue(stampOf(1), image(1), image(2));
    camera.queue(stampOf(2), image(3), image(4));
    ASSERT_EQ(recorder.start(master(), slave(), 0, 0), VC_OK);
    ASSERT_TRUE(camera.waitServed());
    ASSERT_EQ(recorder.stop(), VC_OK);
    const std::vector<cv::Mat> masters = readVideo(master());
    const std::vector<cv::Mat> slaves = readVideo(slave());
    ASSERT_EQ(masters.size(), 1u);
    ASSERT_EQ(slaves.size(), 1u);
    // Images 3 and 4 belong to the second pair, confirming that the first pair (1 and 2) is the
    // one left out.
    EXPECT_TRUE(sameImage(asDecoded(masters[0]), image(3)));
    EXPECT_TRUE(sameImage(asDecoded(slaves[0]), image(4)));
}

TEST_F(RecorderTest, DropWarningsOnlyBeyondTheCountersJitter)
{
    // 30 fps counter stamps step 33, 33, 34 ms against a period of 33 ms;
    // only the gap of a lost frame (frame 9 missing: 67 ms) is a drop.
    ScriptedCamera camera(kWidth, kHeight, 30);
    CVRecorder recorder(&camera, ".avi");
    // Frame 9 is missing, so the gap from frame 8 (stamp 266) to frame 10 (stamp 333) is 67 ms;
    // every other gap is 33 or 34.
    for (int frame : {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12})
        camera.queue(stampOf(frame), image(frame), image(100 + frame));

    testing::internal::CaptureStderr();
    ASSERT_EQ(recorder.start(master(), slave(), 0, 0), VC_OK);
    ASSERT_TRUE(camera.waitServed());
    ASSERT_EQ(recorder.stop(), VC_OK);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(warnings, "[WARNING] VC_MASTER Frame dropped, time difference: 67\n"
                        "[WARNING] SLAVE Frame dropped, time difference: 67\n");
    // Ten of the eleven pairs are written, the first being left out.
    EXPECT_EQ(readVideo(master()).size(), 10u);
    EXPECT_EQ(readVideo(slave()).size(), 10u);
}

TEST_F(RecorderTest, AFullBufferDropsThePairWithAWarning)
{
    // The consumer writes only while more than one pair waits, so with room
    // for one pair every pair after the first queued one finds it full.
    ScriptedCamera camera(kWidth, kHeight, 30);
    CVRecorder recorder(&camera, ".avi");
    for (int frame = 1; frame <= 4; ++frame) camera.queue(stampOf(frame), image(frame), image(frame + 10));

    testing::internal::CaptureStderr();
    // The last start argument sets the room in the buffer: one pair here.
    ASSERT_EQ(recorder.start(master(), slave(), 0, 1), VC_OK);
    ASSERT_TRUE(camera.waitServed());
    ASSERT_EQ(recorder.stop(), VC_OK);
    const std::string warnings = testing::internal::GetCapturedStderr();
    // One warning each for pairs 3 and 4. Pair 2, still queued at stop, is the one written, and
    // pair 1 is left out as the first.
    EXPECT_EQ(warnings, "[WARNING] Frame dropped: buffer is full\n"
                        "[WARNING] Frame dropped: buffer is full\n");
    const std::vector<cv::Mat> masters = readVideo(master());
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_TRUE(sameImage(asDecoded(masters[0]), image(2)));
    EXPECT_EQ(readVideo(slave()).size(), 1u);
}

TEST_F(RecorderTest, StopReturnsWhenTheCameraStopsDeliveringOrCloses)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    CVRecorder recorder(&camera, ".avi");
    for (int frame = 1; frame <= 3; ++frame) camera.queue(stampOf(frame), image(frame), image(frame));
    // Failed and refused requests between pairs: a pair whose decoding
    // failed, then a camera that is closing and answers at once.
    camera.queueResult(VC_FAILURE);
    camera.queue(stampOf(5), image(5), image(5));
    // Twenty immediate refusals after the last pair, then nothing. Stop must still return, keeping
    // pairs 2, 3 and 5.
    for (int i = 0; i < 20; ++i) camera.queueResult(VC_NOT_INITIALISED);
    ASSERT_EQ(recorder.start(master(), slave(), 0, 0), VC_OK);
    ASSERT_TRUE(camera.waitServed());
    // Then nothing arrives at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(recorder.stop(), VC_OK);
    EXPECT_EQ(readVideo(master()).size(), 3u);
    EXPECT_EQ(readVideo(slave()).size(), 3u);
}

TEST_F(RecorderTest, StopWithEveryCoreBusyWritesEverythingQueued)
{
    // 150 pairs cycle through 8 images with the slave three images ahead, so a pair written out of
    // order shows in the comparison.
    constexpr int kPairs = 150;
    ScriptedCamera camera(320, 240, 30);
    CVRecorder recorder(&camera, ".avi");
    std::vector<cv::Mat> images;
    for (int i = 0; i < 8; ++i) images.push_back(test::testImage(320, 240, i));
    for (int frame = 1; frame <= kPairs; ++frame)
        camera.queue(stampOf(frame), images[frame % 8], images[(frame + 3) % 8]);

    std::atomic<bool> busy{true};
    std::vector<std::thread> spinners;
    // At least two spinners, otherwise one per core, to keep the writer behind when stop is
    // called.
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
        spinners.emplace_back([&busy] {
            volatile uint64_t n = 0;
            while (busy.load(std::memory_order_relaxed)) n = n + 1;
        });
    ASSERT_EQ(recorder.start(master(), slave(), 0, 0), VC_OK);
    // Allows up to 120 s for every pair to be served under load.
    const bool served = camera.waitServed(std::chrono::seconds(120));
    // Stopped while the writer is still behind the producer.
    const VC_RESULT stopped = recorder.stop();
    // Spinners are stopped and joined before the asserts, so a failing assert does not leave them
    // running.
    busy = false;
    for (std::thread& t : spinners) t.join();
    ASSERT_TRUE(served);
    ASSERT_EQ(stopped, VC_OK);

    const std::vector<cv::Mat> masters = readVideo(master());
    const std::vector<cv::Mat> slaves = readVideo(slave());
    // Every pair but the first, in order: file entry k holds frame k + 2.
    ASSERT_EQ(masters.size(), static_cast<size_t>(kPairs - 1));
    ASSERT_EQ(slaves.size(), static_cast<size_t>(kPairs - 1));
    for (int k = 0; k < kPairs - 1; ++k) {
        const int frame = k + 2;
        ASSERT_TRUE(sameImage(asDecoded(masters[k]), images[frame % 8])) << k;
        ASSERT_TRUE(sameImage(asDecoded(slaves[k]), images[(frame + 3) % 8])) << k;
    }
}

TEST_F(RecorderTest, DestroyingARecordingRecorderClosesCompleteFiles)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    {
        // Destroyed while still recording; both files must still read back with pairs 2 to 5.
        CVRecorder recorder(&camera, ".avi");
        for (int frame = 1; frame <= 5; ++frame) camera.queue(stampOf(frame), image(frame), image(frame));
        ASSERT_EQ(recorder.start(master(), slave(), 0, 0), VC_OK);
        ASSERT_TRUE(camera.waitServed());
    }
    EXPECT_EQ(readVideo(master()).size(), 4u);
    EXPECT_EQ(readVideo(slave()).size(), 4u);
}

// ------------------------------------------------ on the simulated camera

struct FaultCase {
    const char* name;
    std::vector<platform::SensorFault> faults;
};

// Names each parameter in test output by its case name.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class SimulatedRecording : public RecorderTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimulatedRecording, EveryDeliveredPairButTheFirstIsWrittenBitExactAndInStep)
{
    platform::SimulatedCameraConfig config;
    config.scene.pacing = platform::Pacing::Free;
    config.scene.faults = GetParam().faults;
    platform::ScopedSimulatedCamera sim(config);

    CamOV9726 ov;
    CAPTURE_SETTING settings = test::settingsOf(320, 240, 30);
    ASSERT_EQ(ov.init(settings), VC_OK);
    // Records each pair handed to the recorder, whole or short, so the expected files are derived
    // from what was actually delivered.
    test::TappedCamera camera(ov);
    CVRecorder recorder(&camera, ".avi");

    constexpr size_t kPairs = 24;
    ASSERT_EQ(recorder.start(path("master"), path("slave"), 0, 0), VC_OK);
    // A fault that breaks the pairing for good delivers fewer pairs.
    camera.waitDelivered(kPairs, std::chrono::seconds(30));
    ASSERT_EQ(recorder.stop(), VC_OK);
    const std::vector<DeliveredPair> delivered = camera.delivered();
    // At least two pairs are needed, since the first is not written.
    ASSERT_GE(delivered.size(), 2u);
    // With no fault, or only drops, every delivered pair must be whole; other faults may give
    // short pairs.
    if (GetParam().faults.empty() || GetParam().faults[0].kind == platform::FaultKind::Drop) {
        for (const DeliveredPair& p : delivered) EXPECT_TRUE(p.whole);
    }
    // What the recorder must write, pair by pair against the pair fetched
    // before: a whole pair that is newer and not a repeat. A damaged sample
    // that decodes short cannot go into a file of whole frames; a camera
    // that hands out an older pair (a late sample paired after a newer one)
    // gets it skipped. The log line shows what came, should a count differ.
    std::vector<const DeliveredPair*> expected;
    std::string arrivals;
    for (size_t k = 1; k < delivered.size(); ++k) {
        const DeliveredPair& p = delivered[k];
        const DeliveredPair& last = delivered[k - 1];
        // A pair counts as a repeat only against a previous pair that was whole.
        const bool repeat = last.whole && sameImage(p.image[0], last.image[0]) &&
                            sameImage(p.image[1], last.image[1]);
        if (p.whole && p.timeStamp[0] > last.timeStamp[0] && !repeat) expected.push_back(&p);
        arrivals += std::to_string(p.timeStamp[0]) + (p.whole ? " " : "(short) ");
    }

    const std::vector<cv::Mat> masters = readVideo(master());
    const std::vector<cv::Mat> slaves = readVideo(slave());
    ASSERT_EQ(masters.size(), expected.size()) << arrivals;
    ASSERT_EQ(slaves.size(), expected.size());
    int64_t lastSequence = -1;
    for (size_t k = 0; k < masters.size(); ++k) {
        const DeliveredPair& pair = *expected[k];
        EXPECT_TRUE(sameImage(asDecoded(masters[k]), pair.image[0])) << k;
        EXPECT_TRUE(sameImage(asDecoded(slaves[k]), pair.image[1])) << k;
        EXPECT_EQ(pair.timeStamp[0], pair.timeStamp[1]);
        // Counter stamps map back to frame numbers at 30 fps: 333 × 30 / 1000 = 9.99 rounds to 10.
        // The number must rise strictly from pair to pair.
        const int64_t sequence = std::llround(static_cast<double>(pair.timeStamp[0]) * 30 / 1000.0);
        EXPECT_GT(sequence, lastSequence);
        lastSequence = sequence;
    }
    // Without faults nothing but the first pair is left out.
    if (GetParam().faults.empty()) {
        EXPECT_EQ(masters.size(), delivered.size() - 1);
    }
}

// Builds a fault of one kind on one sensor at one frame; the delay of 120 ms, keep 0.4 and amount
// 3 are the same for every case.
platform::SensorFault fault(platform::FaultKind kind, int sensor, int64_t frame)
{
    platform::SensorFault f;
    f.kind = kind;
    f.sensor = sensor;
    f.frame = frame;
    f.delayMs = 120;
    f.keep = 0.4;
    f.amount = 3;
    return f;
}

// One case per fault kind, mostly on sensor 0 at frame 6 and sensor 1 at frame 9. Truncate's
// second fault uses sensor -1, and counter_jump has a single fault on sensor 1 at frame 8. The
// lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Faults, SimulatedRecording,
    ::testing::Values(
        FaultCase{"none", {}},
        FaultCase{"drop", {fault(platform::FaultKind::Drop, 0, 6), fault(platform::FaultKind::Drop, 1, 9)}},
        FaultCase{"delay", {fault(platform::FaultKind::Delay, 0, 6), fault(platform::FaultKind::Delay, 1, 9)}},
        FaultCase{"corrupt", {fault(platform::FaultKind::Corrupt, 0, 6), fault(platform::FaultKind::Corrupt, 1, 9)}},
        FaultCase{"truncate", {fault(platform::FaultKind::Truncate, 0, 6), fault(platform::FaultKind::Truncate, -1, 9)}},
        FaultCase{"counter_jump", {fault(platform::FaultKind::CounterJump, 1, 8)}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace halvern_sdk::video_capture
