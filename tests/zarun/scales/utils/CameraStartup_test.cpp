/*
 * Tests that turn a parameter file into capture settings and a started camera. The two helper
 * functions build an XML parameter file whose pipeline carries a camera section, leaving out any
 * key passed as empty or negative. ConvertToCameraSettings is checked on ParameterSet values
 * directly, and InitializeCamera on files written into a temporary folder. The fixture releases
 * the capture API's camera before and after each case and resets its stored settings afterwards,
 * so every case starts without a camera, while a simulated stereo camera with free pacing stays
 * installed for the fixture's lifetime.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/CamOV9726.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/scales/utils/CameraStartup.h"

namespace halvern_sdk::utils {
namespace {

using data_abstraction::ParameterSet;
using video_capture::CAPTURE_SETTING;
using video_capture::CameraFrame;
namespace api = video_capture::api;

// A parameter file whose pipeline has the given camera section.
std::string parameterFile(const std::string& cameraSection)
{
    // Nests the section in zarun, then the FLOW_CONTROL pipeline, then camera; the section text is
    // pasted in as given, so its own indentation and newlines must already be there.
    return "<zarun>\n  <pipeline name=\"FLOW_CONTROL\">\n    <camera>\n" + cameraSection +
           "    </camera>\n  </pipeline>\n</zarun>\n";
}

// An empty kind, or a negative width, height or rate, leaves that key out, which is how the cases
// get a section missing exactly one key; for example cameraSection("OV9726", 640, -1, 60) writes
// the name, width and rate lines but no frame_height.
std::string cameraSection(const std::string& kind, int width, int height, int rate)
{
    std::string text;
    if (!kind.empty())
        text += "      <default_camera_name type=\"STRING\">" + kind + "</default_camera_name>\n";
    if (height >= 0) text += "      <frame_height type=\"UINT\">" + std::to_string(height) + "</frame_height>\n";
    if (width >= 0) text += "      <frame_width type=\"UINT\">" + std::to_string(width) + "</frame_width>\n";
    if (rate >= 0) text += "      <frame_rate type=\"UINT\">" + std::to_string(rate) + "</frame_rate>\n";
    return text;
}

TEST(ConvertToCameraSettings, ReadsTheThreeFrameKeys)
{
    test::CapturingSink sink;
    ParameterSet complete;
    complete.set("frame_height", 480u);
    complete.set("frame_width", 640u);
    complete.set("frame_rate", 60);  // INT occurs too
    CAPTURE_SETTING settings;
    // A region value set beforehand, so the check below can tell whether the conversion writes
    // anything besides the three frame fields.
    settings.cameraROI[0].firstRow = 5;
    ASSERT_EQ(ConvertToCameraSettings(complete, settings), RESULT_OK);
    EXPECT_EQ(settings.frameHeight, 480u);
    EXPECT_EQ(settings.frameWidth, 640u);
    EXPECT_EQ(settings.frameRate, 60);
    EXPECT_EQ(settings.cameraROI[0].firstRow, 5);  // regions untouched

    // Each case leaves out one or two keys; with both width and height gone the single expected
    // report names only frame_height.
    struct Case {
        const char* drop;
        const char* alsoDrop;
        std::string message;
    };
    const Case missing[] = {{"frame_rate", nullptr, "Parameter frame_rate not found!"},
                            {"frame_width", "frame_height", "Parameter frame_height not found!"}};
    for (const Case& c : missing) {
        sink.clear();
        ParameterSet params;
        // Every key except the dropped ones is set, each to 100.
        for (const char* key : {"frame_height", "frame_width", "frame_rate"})
            if (std::string(key) != c.drop && (!c.alsoDrop || std::string(key) != c.alsoDrop))
                params.set(key, 100u);
        CAPTURE_SETTING untouched;
        EXPECT_EQ(ConvertToCameraSettings(params, untouched), RESULT_BAD_PARAMETER);
        // frameHeight staying 0 shows a failed conversion writes nothing, not even the keys that
        // were present.
        EXPECT_EQ(untouched.frameHeight, 0u);
        EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
        EXPECT_EQ(sink.count(), 1u);
    }

    // A text, or a rate beyond 16 bits, is refused rather than misread.
    for (auto bad : {std::pair<std::string, bool>{"frame_rate", true}, {"frame_width", false}}) {
        // Starting from the complete set means only the one bad key differs; 70000 is above 65535,
        // the largest 16-bit value.
        ParameterSet params = complete;
        if (bad.second)
            params.set(bad.first, 70000u);
        else
            params.set(bad.first, std::string("640"));
        CAPTURE_SETTING untouched;
        EXPECT_EQ(ConvertToCameraSettings(params, untouched), RESULT_BAD_PARAMETER) << bad.first;
        // frameWidth staying 0 in both cases shows a refused key stops the whole conversion, not
        // just that field.
        EXPECT_EQ(untouched.frameWidth, 0u);
    }
}

// TearDown also clears the stored capture settings, because InitializeCamera stores them even when
// no camera is made.
class InitializeCameraTest : public ::testing::Test {
protected:
    static platform::SimulatedCameraConfig config()
    {
        platform::SimulatedCameraConfig c;
        c.scene.pacing = platform::Pacing::Free;
        return c;
    }
    void SetUp() override { api::ReleaseCapture(); }
    void TearDown() override
    {
        api::ReleaseCapture();
        api::SetCaptureSettings(CAPTURE_SETTING{});
    }
    // The default file name is the one InitializeCamera reads from the ZARUN_DATA folder when it
    // is given an empty path.
    std::string write(const std::string& section, const std::string& name = "ParametersFile.xml")
    {
        return test::writeFile(dir / name, parameterFile(section)).string();
    }

    test::CapturingSink sink;
    test::CameraLogCapture cameraLog;
    test::TempDir dir;
    // As a member it is constructed with the fixture, so the simulated camera is in place before
    // SetUp runs and stays until the fixture is destroyed.
    platform::ScopedSimulatedCamera sim{config()};
};

TEST_F(InitializeCameraTest, CreatesTheCameraThenReconfiguresIt)
{
    // A kind the factory makes and a rate the camera accepts, so start-up succeeds.
    ASSERT_EQ(InitializeCamera(write(cameraSection("OV9726", 640, 480, 60))), RESULT_OK);
    video_capture::Camera* camera = api::GetCamera("").get();
    ASSERT_NE(camera, nullptr);
    EXPECT_TRUE(camera->isInitialised());
    // The plain kind gives a camera that is not reversed.
    EXPECT_FALSE(dynamic_cast<video_capture::CamOV9726&>(*camera).reversed());

    CAPTURE_SETTING current;
    ASSERT_EQ(api::GetProperty(video_capture::CAPTURE_SETTINGS, &current, 44), video_capture::VC_OK);
    EXPECT_EQ(current.frameWidth, 640u);
    EXPECT_EQ(current.frameRate, 60);
    EXPECT_EQ(current.cameraROI[1].lastRow, -1);

    // Pairs of equal sequences, time stamps from the sequence, never twice.
    CameraFrame frame;
    uint64_t last = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(api::GetMultiresFrames(frame), video_capture::VC_OK);
        EXPECT_EQ(frame.timeStamp[0], frame.timeStamp[1]);
        EXPECT_GT(frame.timeStamp[0], last);
        last = frame.timeStamp[0];
        // The stamp is a sequence number times 1000/60, truncated: sequence 1 gives 16 (from
        // 16.67), and 16 * 60 / 1000 = 0.96 rounds back to 1, so the stamp must equal the
        // truncated product exactly.
        const double sequence = std::round(frame.timeStamp[0] * 60.0 / 1000.0);
        EXPECT_EQ(frame.timeStamp[0], static_cast<uint64_t>(1000.0 / 60 * sequence));
    }

    // Another size, rate and even kind: the same camera, reconfigured.
    ASSERT_EQ(InitializeCamera(write(cameraSection("OV9726_Rev", 320, 240, 30))), RESULT_OK);
    EXPECT_EQ(api::GetCamera("").get(), camera);
    EXPECT_EQ(camera->settings().frameWidth, 320u);
    ASSERT_EQ(api::GetFrames(frame), video_capture::VC_OK);
    EXPECT_EQ(frame.rows, 240);
    // size[0] is the byte count of one image at three bytes per pixel: 320 * 240 * 3 = 230400.
    EXPECT_EQ(frame.size[0], 320u * 240 * 3);
    // Neither start-up produced any report.
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(InitializeCameraTest, MultiResolutionKindsStartAtTheirWorkingSize)
{
    for (const char* kind : {"OV9726_Multires", "OV9726_Multires_Rev"}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(InitializeCamera(write(cameraSection(kind, 640, 480, 30))), RESULT_OK);
        ASSERT_NE(api::GetCamera("").get(), nullptr);
        // Both multi-resolution kinds give the wrapper camera, and its frames come out at the size
        // the file asks for.
        EXPECT_EQ(api::GetCamera("")->name(), "CamOVWrapper");
        video_capture::CameraFrame frame;
        ASSERT_EQ(api::GetFrames(frame), video_capture::VC_OK);
        EXPECT_EQ(frame.rows, 480);
        EXPECT_EQ(frame.size[0], 640u * 480 * 3);
    }
}

TEST_F(InitializeCameraTest, KindsTheFactoryDoesNotMakeGiveMinusEleven)
{
    // Kind names are matched with case: OV9726_multires differs from the accepted OV9726_Multires
    // only in one letter and is still refused.
    for (const char* kind : {"webcam", "OV9726_multires"}) {
        EXPECT_EQ(InitializeCamera(write(cameraSection(kind, 640, 480, 60))), RESULT_CAMERA_FAILURE)
            << kind;
        EXPECT_EQ(api::GetCamera("").get(), nullptr);
    }
    // The settings were stored all the same.
    EXPECT_EQ(api::GetCaptureSettings().frameHeight, 480u);
}

TEST_F(InitializeCameraTest, CameraThatCannotStartGivesMinusEleven)
{
    // The kind is valid but 45 is a rate the camera refuses, so the failure comes from starting
    // the camera and the camera log holds the format message.
    EXPECT_EQ(InitializeCamera(write(cameraSection("OV9726", 640, 480, 45))), RESULT_CAMERA_FAILURE);
    EXPECT_TRUE(cameraLog.has("Selected format not supported!", 2));
}

TEST_F(InitializeCameraTest, IncompleteCameraSectionCreatesNoCamera)
{
    struct Case {
        std::string section;
        std::string message;
    };
    // Three sections each miss one key; the last prepends an INT-typed name to a section built
    // without one.
    const Case cases[] = {
        {cameraSection("", 640, 480, 60), "Parameter default_camera_name not found!"},
        {cameraSection("OV9726", 640, 480, -1), "Parameter frame_rate not found!"},
        {cameraSection("OV9726", 640, -1, 60), "Parameter frame_height not found!"},
        {"      <default_camera_name type=\"INT\">9726</default_camera_name>\n" +
             cameraSection("", 640, 480, 60),
         "Parameter default_camera_name has the wrong type!"},
    };
    for (const Case& c : cases) {
        sink.clear();
        EXPECT_EQ(InitializeCamera(write(c.section)), RESULT_BAD_PARAMETER) << c.message;
        EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
        EXPECT_EQ(api::GetCamera("").get(), nullptr);
    }
    EXPECT_EQ(api::GetCaptureSettings().frameRate, 0);  // a failed read stores nothing
}

// The start-up ends with one error, which names the file, rather than with a
// failure of the camera start-up.
TEST_F(InitializeCameraTest, UnreadableFileGivesTheLoadersResult)
{
    const std::string missing = (dir / "missing.xml").string();
    // The path lies in the temporary folder but was never written.
    EXPECT_EQ(InitializeCamera(missing), RESULT_CONFIG_NOT_LOADABLE);
    std::vector<std::string> errors;
    for (const test::Report& r : sink.reports())
        if (r.level == 2) errors.push_back(r.message);
    // Only level-2 reports are gathered, and exactly one must be there, worded with the full path.
    ASSERT_EQ(errors.size(), 1u) << errors.back();
    EXPECT_EQ(errors[0], "Cannot start: the parameter file " + missing + " cannot be loaded.");
    EXPECT_EQ(api::GetCamera("").get(), nullptr);
}

TEST_F(InitializeCameraTest, EmptyPathReadsTheParameterFileOfTheDataFolder)
{
    // A separate folder for CALIB_DATA, because the data-path lookup refuses ZARUN_DATA and
    // CALIB_DATA naming the same folder.
    test::TempDir calib;
    ::setenv("ZARUN_DATA", dir.str().c_str(), 1);
    ::setenv("CALIB_DATA", calib.str().c_str(), 1);
    // Written under the default name into the ZARUN_DATA folder, which is where the empty path
    // below makes InitializeCamera look.
    write(cameraSection("OV9726", 320, 240, 60));
    ASSERT_EQ(InitializeCamera(""), RESULT_OK);
    EXPECT_EQ(api::GetCamera("")->settings().frameWidth, 320u);
}

} // namespace
} // namespace halvern_sdk::utils
