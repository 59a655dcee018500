/*
 * Tests the api layer of video capture against the camera it holds in the slot that GetCamera
 * returns. The areas covered are frame requests, property ids with their payload sizes, capture
 * settings stored without a camera, replacing the log handler, recording calls and release.
 * install puts a RecordingCamera into that slot. RecordingCamera logs each call name and returns
 * whatever result the test sets, so every check covers both the return code and which camera
 * methods were reached, in what order. The fixture releases capture before and after each test and
 * resets the stored settings afterwards, so no test sees another's camera or settings.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/SampleRing.h"
#include "video_capture/VideoCaptureApi.h"

namespace halvern_sdk::video_capture {
namespace {

// A camera of another class than the OV9726 camera that records what the
// layer asks of it.
class RecordingCamera : public Camera {
public:
    // Marks itself initialised at once, so the layer treats it as ready without init being called;
    // setInitialised can take that back.
    RecordingCamera() : Camera("recording") { m_initialised.store(true); }
    VC_RESULT init(CAPTURE_SETTING&) override { return VC_OK; }
    VC_RESULT applySettings(CAPTURE_SETTING& settings) override
    {
        applied = settings;
        calls.push_back("applySettings");
        return result;
    }
    VC_RESULT getFrames(CameraFrame& out, const CameraFrame* previous) override
    {
        calls.push_back("getFrames");
        // Records whether the layer passed its own output frame as the previous frame.
        sawOutAsPrevious = previous == &out;
        // A negative result returns before anything is allocated, so a failing request leaves the
        // caller's buffers empty.
        if (result < 0) return result;
        // Allocates only on the first call into a frame: a 2 x 3 frame with 18-byte buffers. Later
        // calls keep those buffers.
        if (!out.buffer[0]) allocateCameraFrame(out, 2, 3, 18);
        out.timeStamp[0] = 1234;
        return result;
    }
    VC_RESULT SetManualExposureGain() override { return record("SetManualExposureGain"); }
    VC_RESULT SetAutoExposureGain() override { return record("SetAutoExposureGain"); }
    VC_RESULT SetExposure(uint32_t e) override
    {
        exposure = e;
        return record("SetExposure");
    }
    VC_RESULT GetExposure(uint32_t* master, uint32_t* slave) override
    {
        *master = 777;
        // Starts true, so only a call with a null slave pointer turns it false.
        sawSlavePointer = slave != nullptr;
        return record("GetExposure");
    }
    VC_RESULT SetGain(float g) override
    {
        gain = g;
        return record("SetGain");
    }
    VC_RESULT GetGain(float* master, float*) override
    {
        *master = 2.5f;
        return record("GetGain");
    }
    VC_RESULT SetWhiteBal(float r, float g, float b) override
    {
        white = {r, g, b};
        return record("SetWhiteBal");
    }
    void setInitialised(bool value) { m_initialised.store(value); }

    // Shared by the property setters and getters: logs the call name so the order can be compared,
    // then returns the scripted result.
    VC_RESULT record(const char* name)
    {
        calls.push_back(name);
        return result;
    }

    // Returned by every overridden method; tests set failure codes here to see them passed through
    // unchanged.
    VC_RESULT result = VC_OK;
    std::vector<std::string> calls;
    CAPTURE_SETTING applied;
    uint32_t exposure = 0;
    float gain = 0;
    std::vector<float> white;
    bool sawOutAsPrevious = false;
    bool sawSlavePointer = true;
};

class VideoCaptureApiTest : public ::testing::Test {
protected:
    // Drops any camera a previous test left installed, so each test starts with none.
    void SetUp() override { api::ReleaseCapture(); }
    void TearDown() override
    {
        api::ReleaseCapture();
        // Resets the stored capture settings, which SetProperty keeps even when no camera is
        // present.
        api::SetCaptureSettings(CAPTURE_SETTING{});
    }
    // Moves a new RecordingCamera into the slot that GetCamera returns for an empty kind. The
    // layer owns it from then on, so the returned reference is good only until the camera is
    // released or replaced.
    RecordingCamera& install()
    {
        auto camera = std::make_unique<RecordingCamera>();
        RecordingCamera& ref = *camera;
        api::GetCamera("") = std::move(camera);
        return ref;
    }
    test::CameraLogCapture log;
};

TEST_F(VideoCaptureApiTest, WithoutACameraFrameRequestsGiveMinusThreeAndTouchNothing)
{
    // Fields set to values no request would write, so the checks can show that a request without a
    // camera leaves the frame alone.
    CameraFrame frame;
    frame.rows = 7;
    frame.timeStamp[1] = 9;
    EXPECT_EQ(api::GetFrames(frame), VC_NO_CAMERA);
    EXPECT_EQ(api::GetMultiresFrames(frame), VC_NO_CAMERA);
    EXPECT_EQ(frame.rows, 7);
    EXPECT_EQ(frame.timeStamp[1], 9u);
    EXPECT_EQ(api::GetCamera("").get(), nullptr);  // an empty kind never creates one
    EXPECT_EQ(api::GetCamera("no such kind").get(), nullptr);
}

TEST_F(VideoCaptureApiTest, FramesComeFromTheCameraThroughTheLayersPair)
{
    RecordingCamera& camera = install();
    CameraFrame frame;
    ASSERT_EQ(api::GetFrames(frame), VC_OK);
    EXPECT_TRUE(camera.sawOutAsPrevious);
    EXPECT_EQ(frame.timeStamp[0], 1234u);
    EXPECT_EQ(frame.rows, 2);
    // The caller shares the layer's buffers.
    CameraFrame again;
    // A second request into a fresh frame gets the same buffer pointer as the first, so callers
    // share the layer's allocation instead of receiving copies.
    ASSERT_EQ(api::GetFrames(again), VC_OK);
    EXPECT_EQ(again.buffer[0], frame.buffer[0]);

    // From here the camera fails. The layer returns its code as is, and the new frame gets no
    // buffer.
    camera.result = VC_FAILURE;
    CameraFrame untouched;
    EXPECT_EQ(api::GetFrames(untouched), VC_FAILURE);
    EXPECT_EQ(untouched.buffer[0], nullptr);

    // Only the OV9726 camera delivers encoded pairs.
    EXPECT_EQ(api::GetMultiresFrames(untouched), VC_NOT_SUPPORTED);
}

// Each row is set or get, a raw id, the payload length, the expected result and the expected
// report. Ids 1, 9 and -1 are unknown for set, and ids 1, 7 and 8 for get. Id 0 refuses 40 and 48
// bytes; 2 and 3 refuse 8 and 2 but pass with 4; 4 and 5 pass with 1; 6 passes with 12. With no
// camera, a correct size ends in VC_NOT_INITIALISED.
TEST_F(VideoCaptureApiTest, PropertyIdsAndPayloadSizes)
{
    struct Case {
        bool set;
        int id;
        uint64_t length;
        VC_RESULT result;
        const char* message;  // nullptr: no report
    };
    const char* invalid = "Unable to get property: invalid property";
    const char* container = "Unable to get property: invalid property container.";
    const Case cases[] = {
        {true, 1, 0, VC_UNKNOWN_PROPERTY, invalid},
        {true, 9, 4, VC_UNKNOWN_PROPERTY, invalid},
        {true, -1, 4, VC_UNKNOWN_PROPERTY, invalid},
        {false, 1, 0, VC_UNKNOWN_PROPERTY, invalid},
        {false, 7, 0, VC_UNKNOWN_PROPERTY, invalid},
        {false, 8, sizeof(CameraLogHandler), VC_UNKNOWN_PROPERTY, invalid},
        {true, 7, 0, VC_NOT_SUPPORTED, nullptr},
        {true, 0, 40, VC_WRONG_SIZE, container},
        {false, 0, 48, VC_WRONG_SIZE, container},
        {true, 2, 8, VC_WRONG_SIZE, container},
        {true, 3, 2, VC_WRONG_SIZE, container},
        {true, 4, 4, VC_WRONG_SIZE, container},
        {true, 6, 8, VC_WRONG_SIZE, container},
        {false, 4, 1, VC_WRONG_SIZE, container},
        {false, 5, 1, VC_WRONG_SIZE, container},
        {false, 6, 12, VC_WRONG_SIZE, container},
        {true, 8, 3, VC_FAILURE, "Unable to set property: invalid property container."},
        {true, 2, 4, VC_NOT_INITIALISED, nullptr},
        {true, 3, 4, VC_NOT_INITIALISED, nullptr},
        {true, 4, 1, VC_NOT_INITIALISED, nullptr},
        {true, 5, 1, VC_NOT_INITIALISED, nullptr},
        {true, 6, 12, VC_NOT_INITIALISED, nullptr},
        {false, 2, 4, VC_NOT_INITIALISED, nullptr},
        {false, 3, 4, VC_NOT_INITIALISED, nullptr},
    };
    for (const Case& c : cases) {
        log.clear();
        // Zeroed and 8-byte aligned, so reading any length up to 64 bytes from it is defined in
        // every case.
        alignas(8) uint8_t payload[64] = {};
        const auto property = static_cast<CAPTURE_PROPERTY>(c.id);
        const VC_RESULT result = c.set ? api::SetProperty(property, payload, c.length)
                                       : api::GetProperty(property, payload, c.length);
        EXPECT_EQ(result, c.result) << (c.set ? "set " : "get ") << c.id << " / " << c.length;
        // Bad ids and bad containers are reported; a missing camera or an unsupported property
        // returns its code silently.
        if (c.message)
            EXPECT_TRUE(log.has(c.message, 2)) << c.id;
        else
            EXPECT_EQ(log.count(), 0u) << c.id;
    }
    // A missing payload is a container fault, not a crash.
    EXPECT_EQ(api::SetProperty(CAPTURE_SETTINGS, nullptr, sizeof(CAPTURE_SETTING)), VC_WRONG_SIZE);
    EXPECT_EQ(api::GetProperty(CAPTURE_GAIN, nullptr, 4), VC_WRONG_SIZE);
}

TEST_F(VideoCaptureApiTest, CaptureSettingsAreKeptWithoutACamera)
{
    CAPTURE_SETTING settings;
    settings.frameHeight = 480;
    settings.frameWidth = 640;
    settings.frameRate = 60;
    settings.cameraROI[1].lastCol = 99;
    EXPECT_EQ(api::SetProperty(CAPTURE_SETTINGS, &settings, 44), VC_OK);
    uint8_t bytes[44];
    // Filled with 0xAB first, so a get that skipped any byte would fail the comparison.
    std::memset(bytes, 0xAB, sizeof(bytes));
    EXPECT_EQ(api::GetProperty(CAPTURE_SETTINGS, bytes, 44), VC_OK);
    EXPECT_EQ(std::memcmp(bytes, &settings, 44), 0);
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(VideoCaptureApiTest, PropertiesReachTheInitialisedCamera)
{
    RecordingCamera& camera = install();
    CAPTURE_SETTING settings;
    settings.frameWidth = 320;
    // The camera's failure code comes back from SetProperty, yet applied shows the camera still
    // received the new width.
    camera.result = VC_DEVICE_FAILURE;
    EXPECT_EQ(api::SetProperty(CAPTURE_SETTINGS, &settings, 44), VC_DEVICE_FAILURE);
    EXPECT_EQ(camera.applied.frameWidth, 320u);
    EXPECT_EQ(api::GetCaptureSettings().frameWidth, 320u);  // stored before it was applied
    camera.result = VC_OK;

    const float gain = 3.5f;
    EXPECT_EQ(api::SetProperty(CAPTURE_GAIN, &gain, 4), VC_OK);
    EXPECT_EQ(camera.gain, 3.5f);
    const uint32_t exposure = 600;
    EXPECT_EQ(api::SetProperty(CAPTURE_EXPOSURE, &exposure, 4), VC_OK);
    EXPECT_EQ(camera.exposure, 600u);
    // One-byte bools: true for auto exposure reaches SetAutoExposureGain, and false for auto gain
    // reaches SetManualExposureGain, as the call list shows.
    const bool on = true, off = false;
    EXPECT_EQ(api::SetProperty(CAPTURE_AUTO_EXPOSURE, &on, 1), VC_OK);
    EXPECT_EQ(api::SetProperty(CAPTURE_AUTO_GAIN, &off, 1), VC_OK);
    const float white[3] = {1.0f, 1.25f, 2.0f};
    EXPECT_EQ(api::SetProperty(CAPTURE_WHITE_BALANCE, white, 12), VC_OK);
    EXPECT_EQ(camera.white, (std::vector<float>{1.0f, 1.25f, 2.0f}));

    float gainOut = 0;
    uint32_t exposureOut = 0;
    EXPECT_EQ(api::GetProperty(CAPTURE_GAIN, &gainOut, 4), VC_OK);
    // 2.5 and 777 are what RecordingCamera writes to the master pointer, so the getters return the
    // camera's values, not cached ones.
    EXPECT_EQ(gainOut, 2.5f);
    EXPECT_EQ(api::GetProperty(CAPTURE_EXPOSURE, &exposureOut, 4), VC_OK);
    EXPECT_EQ(exposureOut, 777u);
    EXPECT_FALSE(camera.sawSlavePointer);  // the master's value only

    const std::vector<std::string> expected = {
        "applySettings", "SetGain",     "SetExposure", "SetAutoExposureGain",
        "SetManualExposureGain", "SetWhiteBal", "GetGain", "GetExposure"};
    // Eight calls in request order, the failed applySettings first.
    EXPECT_EQ(camera.calls, expected);

    // A camera that is not initialised is as good as none.
    camera.setInitialised(false);
    // The gain is refused while the settings are still stored with VC_OK, and the unchanged call
    // count shows that neither reached the camera.
    EXPECT_EQ(api::SetProperty(CAPTURE_GAIN, &gain, 4), VC_NOT_INITIALISED);
    EXPECT_EQ(api::SetProperty(CAPTURE_SETTINGS, &settings, 44), VC_OK);
    EXPECT_EQ(camera.calls.size(), expected.size());
}

TEST_F(VideoCaptureApiTest, LogHandlerCanBeReplacedThroughItsProperty)
{
    std::vector<std::string> seen;
    CameraLogHandler handler = [&seen](const char*, const char* message, int) {
        seen.push_back(message);
    };
    // The handler object is passed by address, with sizeof(CameraLogHandler) as the length.
    EXPECT_EQ(api::SetProperty(CAPTURE_LOGGER, &handler, sizeof(handler)), VC_OK);
    // Its report goes only to the new handler, which is why the capture log stays empty.
    EXPECT_EQ(api::debug::StopRecording(), VC_FAILURE);
    EXPECT_EQ(seen, (std::vector<std::string>{"StopRecording failed: recording is not running"}));
    EXPECT_EQ(log.count(), 0u);
}

TEST_F(VideoCaptureApiTest, RecordingAndReleaseWithoutACamera)
{
    // Starting is refused as not initialised and logs nothing, whereas stopping fails with a
    // report.
    EXPECT_EQ(api::debug::StartRecording("/tmp/x/"), VC_NOT_INITIALISED);
    EXPECT_EQ(log.count(), 0u);
    EXPECT_EQ(api::debug::StopRecording(), VC_FAILURE);
    EXPECT_TRUE(log.has("StopRecording failed: recording is not running", 2));
    // Releasing twice with nothing to release succeeds both times.
    EXPECT_EQ(api::ReleaseCapture(), VC_OK);
    EXPECT_EQ(api::ReleaseCapture(), VC_OK);

    install();
    CameraFrame frame;
    ASSERT_EQ(api::GetFrames(frame), VC_OK);
    // Release drops the installed camera, so GetCamera("") is null again and a later request
    // returns VC_NO_CAMERA without writing into the caller's frame.
    EXPECT_EQ(api::ReleaseCapture(), VC_OK);
    EXPECT_EQ(api::GetCamera("").get(), nullptr);
    EXPECT_EQ(api::GetFrames(frame), VC_NO_CAMERA);
    EXPECT_EQ(frame.timeStamp[0], 1234u);  // the caller's copy outlives the layer's pair
    EXPECT_EQ(api::ReleaseCapture(), VC_OK);
}

} // namespace
} // namespace halvern_sdk::video_capture
