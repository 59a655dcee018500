// The media-foundation recorder over the platform's sink-writer stand-in:
// file naming, refused opens, the writer's media type and time line, and
// recordings read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "platform/media/SinkWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/video_capture/recorder/RecorderTestSupport.h"
#include "video_capture/recorder/MFRecorder.h"
#include "video_capture/recorder/VideoWriter.h"

namespace halvern_sdk::video_capture {
namespace {

using test::ScriptedCamera;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Stamps are whole milliseconds at 30 frames a second, truncated by integer division: frame 4
// gives 4000 / 30 = 133.
uint64_t stampOf(int frame) { return static_cast<uint64_t>(frame * 1000 / 30); }

// Every frame of a recording with its position in milliseconds.
struct ReadFrame {
    cv::Mat image;
    double ms = 0.0;
};

// Reads with the FFmpeg backend and returns an empty vector when the file cannot be opened, so a
// missing recording fails the size check rather than the read.
std::vector<ReadFrame> readTimed(const std::string& path)
{
    std::vector<ReadFrame> frames;
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    if (!capture.isOpened()) return frames;
    // Each read reuses this one buffer, so every kept image is cloned before the next read
    // overwrites it.
    cv::Mat frame;
    // The position is the time of the frame read last.
    while (capture.read(frame)) frames.push_back({frame.clone(), capture.get(cv::CAP_PROP_POS_MSEC)});
    return frames;
}

// A frame read back, turned upright, in the order of the decoded images.
cv::Mat upright(const cv::Mat& readBack)
{
    cv::Mat flipped;
    // Flip code 0 mirrors the rows top to bottom.
    cv::flip(readBack, flipped, 0);
    return test::asDecoded(flipped);
}

// The sink and camera log capture output for the length of each test, and path() places a name
// inside the temporary folder.
struct MFRecorderTest : ::testing::Test {
    std::string path(const std::string& name) const { return (dir.path() / name).string(); }

    test::CapturingSink sink;
    test::CameraLogCapture cameraLog;
    test::TempDir dir;
};

TEST_F(MFRecorderTest, RecordedFramesReadBackUprightAtTheirTimes)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    MFRecorder recorder(&camera, ".wmv");
    std::vector<std::array<cv::Mat, 2>> delivered;
    for (int frame = 1; frame <= 6; ++frame) {
        std::array<cv::Mat, 2> pair = {test::testImage(kWidth, kHeight, frame),
                                       test::testImage(kWidth, kHeight, 50 + frame)};
        camera.queue(stampOf(frame), pair[0], pair[1]);
        delivered.push_back(pair);
    }
    // The extension given to the constructor replaces the one in the path, so "slave.avi" is
    // recorded as "slave.wmv" and no ".avi" file appears.
    ASSERT_EQ(recorder.start(path("master"), path("slave.avi"), 0, 0), VC_OK);
    EXPECT_TRUE(recorder.isRecording());
    // Waits until the camera has handed out every queued pair, so stop() runs only after all six
    // pairs reached the recorder.
    ASSERT_TRUE(camera.waitServed());
    ASSERT_EQ(recorder.stop(), VC_OK);
    // Once stopped, the recorder is no longer recording, so a second stop is refused.
    EXPECT_EQ(recorder.stop(), VC_FAILURE);
    EXPECT_FALSE(std::filesystem::exists(path("slave.avi")));

    const std::string files[2] = {path("master.wmv"), path("slave.wmv")};
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(files[camera]);
        const std::vector<ReadFrame> frames = readTimed(files[camera]);
        // The first pair of a recording is never written.
        ASSERT_EQ(frames.size(), delivered.size() - 1);
        const VideoWriter* writer = recorder.writer(camera);
        ASSERT_NE(writer, nullptr);
        ASSERT_NE(writer->sinkWriter(), nullptr);
        const std::vector<int64_t>& times = writer->sinkWriter()->sampleTimes();
        ASSERT_EQ(times.size(), frames.size());
        for (size_t n = 0; n < frames.size(); ++n) {
            // Frame n read back is delivered pair n + 1, because pair 1 is skipped.
            EXPECT_TRUE(test::sameImage(upright(frames[n].image), delivered[n + 1][camera])) << "frame " << n;
            // Sample times run as whole multiples of the frame duration from zero, for example 2 *
            // 333333 = 666666 for the third frame written.
            EXPECT_EQ(times[n], static_cast<int64_t>(n) * writer->frameDuration());
            // Frame 3 should read back at about 3 * 1000 / 30 = 100 ms, within one millisecond.
            EXPECT_NEAR(frames[n].ms, n * 1000.0 / 30.0, 1.0) << "frame " << n;
        }
    }
}

TEST_F(MFRecorderTest, AWriterThatCannotOpenRefusesTheStartWithoutAThread)
{
    ScriptedCamera camera(kWidth, kHeight, 30);
    MFRecorder recorder(&camera, ".wmv");
    camera.queue(stampOf(1), test::testImage(kWidth, kHeight, 1), test::testImage(kWidth, kHeight, 2));
    struct Case {
        const char* name;
        std::string master;
        std::string slave;
    };
    // In each case exactly one path lies in a folder that does not exist, so only that writer
    // fails to open.
    const Case cases[] = {
        {"master", path("missing/master"), path("slave")},
        {"slave", path("master"), path("missing/slave")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recorder.start(c.master, c.slave, 0, 0), VC_DEVICE_FAILURE);
        EXPECT_FALSE(recorder.isRecording());
        EXPECT_EQ(recorder.stop(), VC_FAILURE);
    }
    // Nobody took the queued pair.
    EXPECT_FALSE(camera.waitServed(std::chrono::seconds(0)));
}

TEST(VideoWriterTest, WritesOnlyOnceOpenedWithTheFormatsMediaType)
{
    test::CapturingSink sink;
    test::TempDir dir;
    VideoWriter writer;
    std::vector<uint8_t> frame(640 * 480 * 3, 7);
    // Before open there is no sink writer, so writing fails.
    EXPECT_EQ(writer.write(frame.data()), -1);
    EXPECT_EQ(writer.sinkWriter(), nullptr);

    ASSERT_EQ(writer.open(640, 480, 30, (dir.path() / "clip.wmv").string()), 0);
    // Even once the writer is open, null frame data is refused.
    EXPECT_EQ(writer.write(nullptr), -1);
    const platform::SinkWriter& sink_writer = *writer.sinkWriter();
    const platform::VideoMediaType& output = sink_writer.outputType();
    // 640 * 480 * 3 bytes * 8 bits * 30 frames = 221184000.
    EXPECT_EQ(output.averageBitRate, 221184000u);
    EXPECT_EQ(output.subtype, "RGB24");
    // One RGB24 frame holds 640 * 480 * 3 = 921600 bytes.
    EXPECT_EQ(output.sampleSize, 921600u);
    // The upper 32 bits hold the row length 640 * 3 = 1920 and the lower 32 bits hold 1.
    EXPECT_EQ(output.defaultStride, (uint64_t{1920} << 32) | 1u);
    EXPECT_EQ(output.frameRateNumerator, 30u);
    EXPECT_EQ(output.frameRateDenominator, 1u);
    EXPECT_EQ(sink_writer.inputType().averageBitRate, 0u);
    // 10000000 / 30 truncated gives 333333.
    EXPECT_EQ(writer.frameDuration(), 333333);
    for (int n = 0; n < 3; ++n) EXPECT_EQ(writer.write(frame.data()), 0);
    // Times are multiples of the truncated duration, so the third is 666666 and not 666667.
    EXPECT_EQ(sink_writer.sampleTimes(), (std::vector<int64_t>{0, 333333, 666666}));
    EXPECT_EQ(writer.finalize(), 0);
    // A finalised writer is not written again.
    EXPECT_EQ(writer.write(frame.data()), -1);
    // Finalising works once only.
    EXPECT_EQ(writer.finalize(), -1);
}

} // namespace
} // namespace halvern_sdk::video_capture
