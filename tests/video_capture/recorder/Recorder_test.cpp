// The choice of the process's recorder and the camera layer's recording
// calls around it.
#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/video_capture/recorder/RecorderTestSupport.h"
#include "video_capture/VideoCaptureApi.h"
#include "video_capture/recorder/CVRecorder.h"
#include "video_capture/recorder/MFRecorder.h"
#include "video_capture/recorder/MultiresRecorder.h"
#include "video_capture/recorder/Recorder.h"

namespace halvern_sdk::video_capture {
namespace {

using test::ScriptedCamera;

// getInstance keeps one recorder for the process: the first valid camera decides its kind, later
// calls with any camera return that same object, and a call with no camera empties it and logs a
// level-2 report.
TEST(RecorderInstance, MadeForTheFirstCameraAndReusedUntilEmptied)
{
    test::CapturingSink sink;
    test::CameraLogCapture log;

    // getInstance returns a reference to the process's shared pointer, so a null camera leaves it
    // null, and the comparison reads that slot itself.
    std::shared_ptr<Recorder>& empty = Recorder::getInstance(nullptr);
    EXPECT_EQ(empty, nullptr);
    EXPECT_TRUE(log.has("Cannot create recorder: invalid camera.", 2));

    ScriptedCamera first(64, 48, 30);
    ScriptedCamera second(64, 48, 60);
    // The test relies on this run's default predicate reporting no media foundation, so the first
    // camera gets the OpenCV recorder writing ".avi".
    EXPECT_FALSE(isMediaFoundationSystem());
    const std::shared_ptr<Recorder> made = Recorder::getInstance(&first);
    ASSERT_NE(made, nullptr);
    EXPECT_NE(dynamic_cast<CVRecorder*>(made.get()), nullptr);
    EXPECT_EQ(made->extension(), ".avi");
    EXPECT_EQ(Recorder::getInstance(&second), made);  // whatever the camera

    log.clear();
    EXPECT_EQ(Recorder::getInstance(nullptr), nullptr);
    EXPECT_TRUE(log.has("Cannot create recorder: invalid camera.", 2));

    // The multi-resolution camera gets the frame recorder whatever the
    // system; other cameras the media-foundation recorder where it records.
    struct Case {
        const char* name;
        bool mediaFoundation;
        bool multires;
        bool mf;
        const char* extension;
    };
    // CamOVWrapper gets MultiresRecorder and ".wmv" either way; OV9726 gets MFRecorder with media
    // foundation, ".wmv", and neither kind without it, ".avi".
    const Case cases[] = {{"CamOVWrapper", false, true, false, ".wmv"},
                          {"CamOVWrapper", true, true, false, ".wmv"},
                          {"OV9726", true, false, true, ".wmv"},
                          {"OV9726", false, false, false, ".avi"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.mediaFoundation ? " with" : " without") + " media foundation");
        // The lambda captures c by reference, so it is only valid inside this iteration; the empty
        // predicate set after the loop keeps later tests from seeing the last case.
        setMediaFoundationPredicate([&] { return c.mediaFoundation; });
        ScriptedCamera camera(64, 48, 30, c.name);
        const std::shared_ptr<Recorder> chosen = Recorder::getInstance(&camera);
        ASSERT_NE(chosen, nullptr);
        EXPECT_EQ(dynamic_cast<MultiresRecorder*>(chosen.get()) != nullptr, c.multires);
        EXPECT_EQ(dynamic_cast<MFRecorder*>(chosen.get()) != nullptr, c.mf);
        EXPECT_EQ(chosen->extension(), c.extension);
        // Emptying the recorder here makes the next case build a fresh one; otherwise it would get
        // this case's recorder back.
        Recorder::getInstance(nullptr);
    }
    setMediaFoundationPredicate({});
}

class LayerRecording : public ::testing::Test {
protected:
    // Released on both sides so no camera or recorder from another test is found by the layer.
    void SetUp() override { api::ReleaseCapture(); }
    void TearDown() override { api::ReleaseCapture(); }
    ScriptedCamera& install()
    {
        auto camera = std::make_unique<ScriptedCamera>(64, 48, 30);
        ScriptedCamera& ref = *camera;
        // The layer takes ownership; ref stays valid until ReleaseCapture destroys the camera.
        api::GetCamera("") = std::move(camera);
        return ref;
    }
    // Ends in a slash because file names such as "master.avi" are appended to it.
    std::string folder() const { return dir.path().string() + "/"; }

    test::CapturingSink sink;
    test::CameraLogCapture log;
    test::TempDir dir;
};

TEST_F(LayerRecording, StartAndStopThroughTheLayer)
{
    // With no initialised camera, starting fails with VC_NOT_INITIALISED and writes no report.
    EXPECT_EQ(api::debug::StartRecording(folder()), VC_NOT_INITIALISED);
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(api::debug::StopRecording(), VC_FAILURE);
    EXPECT_TRUE(log.has("StopRecording failed: recording is not running", 2));
    EXPECT_FALSE(api::debug::IsRecording());

    ScriptedCamera& camera = install();
    // Pairs get time stamps 33, 66 and 99; each slave image uses the master's frame number plus
    // five, so the two differ.
    for (int frame = 1; frame <= 3; ++frame)
        camera.queue(static_cast<uint64_t>(frame * 33), test::testImage(64, 48, frame),
                     test::testImage(64, 48, frame + 5));
    ASSERT_EQ(api::debug::StartRecording(folder()), VC_OK);
    EXPECT_TRUE(api::debug::IsRecording());
    ASSERT_NE(api::GetRecorder(), nullptr);
    log.clear();
    EXPECT_EQ(api::debug::StartRecording(folder()), VC_FAILURE);
    EXPECT_TRUE(log.has("StartRecording failed: recording is already running", 2));
    // Stopping only after all three requests were answered makes the frame counts below fixed.
    ASSERT_TRUE(camera.waitServed());
    EXPECT_EQ(api::debug::StopRecording(), VC_OK);
    EXPECT_FALSE(api::debug::IsRecording());
    EXPECT_EQ(test::readVideo(folder() + "master.avi").size(), 2u);
    EXPECT_EQ(test::readVideo(folder() + "slave.avi").size(), 2u);

    // The recorder is kept for the next recording.
    const std::shared_ptr<Recorder> kept = api::GetRecorder();
    // A second recording reuses the same recorder object that the first recording used.
    ASSERT_EQ(api::debug::StartRecording(folder()), VC_OK);
    EXPECT_EQ(api::GetRecorder(), kept);

    // Releasing the capture stops the recording and drops the recorder
    // before the camera goes.
    EXPECT_EQ(api::ReleaseCapture(), VC_OK);
    EXPECT_EQ(api::GetRecorder(), nullptr);
    EXPECT_FALSE(api::debug::IsRecording());
    EXPECT_FALSE(kept->isRecording());
    log.clear();
    ScriptedCamera other(64, 48, 30);
    // After ReleaseCapture, a new camera gets a new recorder with no report; releaseInstance then
    // leaves none for later tests.
    EXPECT_NE(Recorder::getInstance(&other), kept);  // a new one
    EXPECT_EQ(log.count(), 0u);
    Recorder::releaseInstance();
}

} // namespace
} // namespace halvern_sdk::video_capture
