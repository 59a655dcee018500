// The OV9726 camera on the simulated stereo camera: graph building, resets,
// sensor windows and register work, frame pairs, and injected faults.
#include <gtest/gtest.h>

#include <chrono>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/CamOV9726.h"

namespace halvern_sdk::video_capture {
namespace {

using namespace platform;

constexpr uint8_t MASTER = 0xC1;
constexpr uint8_t SLAVE = 0xC2;

SimulatedCameraConfig freeRunning()
{
    SimulatedCameraConfig config;
    config.scene.pacing = Pacing::Free;
    return config;
}

using test::settingsOf;

// Turns a time stamp into a frame sequence as round(t * rate / 1000); at rate 60 a stamp of 2000
// gives 120, so consecutive frames differ by one and a larger step shows lost pairs.
int64_t sequenceOf(const CameraFrame& frame, int camera, int rate)
{
    return std::llround(static_cast<double>(frame.timeStamp[camera]) * rate / 1000.0);
}

// Wraps one camera's decoded buffer without copying it, so the Mat is valid only while the frame
// keeps that buffer.
cv::Mat decoded(const CameraFrame& frame, int camera)
{
    return cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.buffer[camera].get());
}

TEST(CameraFactory, KindsMadeAndRefused)
{
    struct Case {
        const char* kind;
        bool made;
        bool reversed;
        // Cases that give no name expect this one.
        const char* name = "OV9726";
    };
    const Case cases[] = {{"OV9726", true, false},
                          {"OV9726_Rev", true, true},
                          {"ov9726", false, false},
                          {"", false, false},
                          {"OV9726_Multires", true, false, "CamOVWrapper"},
                          {"OV9726_Multires_Rev", true, true, "CamOVWrapper"},
                          {"OV9726_Multires ", false, false},
                          {"OV9726 ", false, false}};
    for (const Case& c : cases) {
        // Matching is exact: lower case, an empty kind or a trailing space yields null, and only
        // the _Rev kinds make reversed cameras.
        std::unique_ptr<Camera> camera = createCamera(c.kind);
        ASSERT_EQ(camera != nullptr, c.made) << c.kind;
        if (!camera) continue;
        EXPECT_EQ(camera->name(), c.name);
        EXPECT_FALSE(camera->isInitialised());
        auto* ov = dynamic_cast<CamOV9726*>(camera.get());
        ASSERT_NE(ov, nullptr);
        EXPECT_EQ(ov->reversed(), c.reversed) << c.kind;
        // A camera that is made but not initialised has zero width and a slave region whose
        // lastCol is -1.
        const CAPTURE_SETTING settings = camera->settings();
        EXPECT_EQ(settings.frameWidth, 0u);
        EXPECT_EQ(settings.cameraROI[1].lastCol, -1);
    }
}

class SimulatedCameraTest : public ::testing::Test {
protected:
    // Runs with Pacing::Free unless a subclass passes another config.
    explicit SimulatedCameraTest(SimulatedCameraConfig config = freeRunning()) : sim(config) {}
    RegisterBank& bank() { return sim.camera().registers(); }

    // Declared before sim, so it is built first and destroyed last, and reports made while the
    // simulation is torn down are still captured.
    test::CameraLogCapture log;
    ScopedSimulatedCamera sim;
};

TEST_F(SimulatedCameraTest, RunningCameraDeliversMatchingPairsThatDecodeLikeTheLibrary)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    EXPECT_TRUE(camera.isInitialised());
    EXPECT_TRUE(camera.pairingRunning());

    CameraFrame raw;
    int64_t last = -1;
    for (int i = 0; i < 5; ++i) {
        // Passing the last pair as the previous one asks for a newer pair, which the increasing
        // sequence checks.
        ASSERT_EQ(camera.getRawFrames(raw, &raw), VC_OK);
        // Both halves of a pair carry the same stamp.
        EXPECT_EQ(raw.timeStamp[VC_MASTER], raw.timeStamp[VC_SLAVE]);
        const int64_t sequence = sequenceOf(raw, VC_MASTER, 60);
        EXPECT_GT(sequence, last);
        last = sequence;
        // Each master sample begins with the JPEG start-of-image marker.
        EXPECT_EQ(raw.buffer[VC_MASTER][0], 0xFF);
        EXPECT_EQ(raw.buffer[VC_MASTER][1], 0xD8);
        EXPECT_LT(raw.size[VC_MASTER], 640u * 480 * 2);  // the JPEG data, not the padding
    }

    CameraFrame image;
    // With the last raw pair as the previous one, the decoded request returns a newer pair, hence
    // the later stamp checked below.
    ASSERT_EQ(camera.getFrames(image, &raw), VC_OK);
    EXPECT_EQ(image.rows, 480);
    EXPECT_EQ(image.cols, 640);
    // 640 * 480 * 3 = 921600 bytes of decoded pixels for each camera.
    EXPECT_EQ(image.size[VC_SLAVE], 921600u);
    EXPECT_GT(image.timeStamp[VC_MASTER], raw.timeStamp[VC_MASTER]);
    EXPECT_EQ(camera.lastPulseResult(), VC_OK);
    // A healthy stream logs no level-2 report.
    EXPECT_EQ(log.count(2), 0u);
}

// Whether anything but the camera explains a pair missing after a request:
// a simulated sensor did not deliver that frame or delivered it late, the
// pairing thread lagged behind the samples, the consumer asked after a newer
// sample had come, or more than one new pair was formed while it waited. A
// slow or loaded machine explains its losses; a camera that loses pairs on
// its own does not.
struct LossObserver {
    SimulatedStereoCamera& sim;
    CamOV9726& camera;
    // Snapshots taken by before() and compared in explained().
    uint64_t lag = 0, formed = 0;
    bool behind = false;

    // Called right before a request that follows the pair `last`.
    void before(int64_t last)
    {
        lag = camera.pairingLag();
        formed = camera.pairsFormed();
        // True when either sensor had already seen a sequence past the last pair, that is, a newer
        // sample came before the request.
        behind = std::max(static_cast<int64_t>(camera.sampleCallback(VC_MASTER)->lastSequence()),
                          static_cast<int64_t>(camera.sampleCallback(VC_SLAVE)->lastSequence())) > last;
    }
    // Called after the request returned, for a pair it skipped (frame n
    // carries sequence n + 1).
    bool explained(int64_t missingSequence) const
    {
        // Sequence 121, for example, is frame 120.
        const int64_t frame = missingSequence - 1;
        for (int sensor = 0; sensor < 2; ++sensor) {
            // A sample of either sensor that was not on time explains the loss.
            if (sim.sampleFate(sensor, frame) != SimulatedStereoCamera::SampleFate::OnTime) return true;
        }
        // Otherwise the loss counts as explained only when the consumer asked late or the counters
        // moved since the snapshots taken by before().
        return behind || camera.pairingLag() != lag || camera.pairsFormed() - formed > 1;
    }
};

class RealtimeCameraTest : public SimulatedCameraTest {
protected:
    // Uses the default config instead of the free-running one.
    RealtimeCameraTest() : SimulatedCameraTest(SimulatedCameraConfig()) {}
};

TEST_F(RealtimeCameraTest, DecodedPairEqualsTheLibraryDecodingOfItsSamples)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 30);
    ASSERT_EQ(camera.init(settings), VC_OK);
    // Ask for the encoded pair, then for the decoded one with the same
    // previous pair: both are the newest pair when no new one came between.
    bool compared = false;
    CameraFrame previous, raw, image;
    // Up to 20 tries to catch a raw request and a decoded request that returned the same pair.
    for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
        ASSERT_EQ(camera.getRawFrames(raw, &previous), VC_OK);
        std::vector<uint8_t> bytes[2];
        // Keeps its own copy of the encoded bytes for the comparison after the decoded request.
        for (int c = 0; c < 2; ++c) bytes[c].assign(raw.buffer[c].get(), raw.buffer[c].get() + raw.size[c]);
        const uint64_t rawTime = raw.timeStamp[VC_MASTER];
        ASSERT_EQ(camera.getFrames(image, &previous), VC_OK);
        // The next try passes only the decoded pair's stamps as the previous pair, so it waits for
        // a newer pair.
        previous = CameraFrame{};
        previous.timeStamp = image.timeStamp;
        // A new pair came between the two requests, so the two results cannot be compared.
        if (image.timeStamp[VC_MASTER] != rawTime) continue;
        for (int c = 0; c < 2; ++c) {
            cv::Mat rgb;
            // imdecode yields BGR; after conversion to RGB the camera's pixels must equal it
            // exactly, as NORM_INF of 0 means no pixel differs.
            cv::cvtColor(cv::imdecode(bytes[c], cv::IMREAD_COLOR), rgb, cv::COLOR_BGR2RGB);
            EXPECT_EQ(cv::norm(decoded(image, c), rgb, cv::NORM_INF), 0.0) << c;
        }
        compared = true;
    }
    EXPECT_TRUE(compared);
}

TEST_F(RealtimeCameraTest, ConsumerThatKeepsUpLosesNoPairForTenSecondsOfStream)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    CameraFrame raw;
    // The first pair fixes the starting sequence; 600 more make the ten seconds.
    ASSERT_EQ(camera.getRawFrames(raw, &raw), VC_OK);
    const int64_t first = sequenceOf(raw, VC_MASTER, 60);
    int64_t last = first;
    std::vector<int64_t> unexplained;
    uint64_t explained = 0;
    LossObserver observer{sim.camera(), camera};
    while (last - first < 600) {  // ten seconds of camera frames
        observer.before(last);
        ASSERT_EQ(camera.getRawFrames(raw, &raw), VC_OK);
        EXPECT_EQ(raw.timeStamp[VC_MASTER], raw.timeStamp[VC_SLAVE]);
        const int64_t sequence = sequenceOf(raw, VC_MASTER, 60);
        // An older or repeated pair ends the test here, because the gap count below relies on
        // rising sequences.
        ASSERT_GT(sequence, last);
        // Each sequence strictly between the last pair and this one is a lost pair, sorted into
        // explained and unexplained.
        for (int64_t missing = last + 1; missing < sequence; ++missing) {
            if (observer.explained(missing))
                ++explained;
            else
                unexplained.push_back(missing);
        }
        last = sequence;
    }
    // The message, and so front(), is evaluated only when the expectation fails, that is, when the
    // list is not empty.
    EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " pairs lost, the first " << unexplained.front() << " ("
                                     << explained << " pairs lost to a slow machine)";
}

TEST_F(SimulatedCameraTest, ZeroSizeTakesTheDevicesFirstFormat)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings;  // all zero
    ASSERT_EQ(camera.init(settings), VC_OK);
    // init writes the device's first format back into the caller's settings.
    EXPECT_EQ(settings.frameWidth, 640u);
    EXPECT_EQ(settings.frameHeight, 480u);
    EXPECT_EQ(settings.frameRate, 60);
    EXPECT_EQ(camera.settings().frameWidth, 640u);
    CameraFrame raw;
    // A null previous pair accepts any pair.
    ASSERT_EQ(camera.getRawFrames(raw, nullptr), VC_OK);
    EXPECT_EQ(raw.cols, 640);
}

TEST_F(SimulatedCameraTest, RequestedRateIsKeptWhenTheFirstFormatHasAnother)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(1280, 800, 30);
    ASSERT_EQ(camera.init(settings), VC_OK);
    // The requested 30 survives, while the device's first sensor output is switched to the
    // 1280-wide format.
    EXPECT_EQ(settings.frameRate, 30);
    EXPECT_EQ(sim.camera().currentFormat(sim.camera().sensorPin(0)).video.width, 1280);
}

TEST_F(SimulatedCameraTest, UnsupportedFormatOrMissingDeviceFailsWithMinusEight)
{
    {
        CamOV9726 camera;
        CAPTURE_SETTING settings = settingsOf(640, 480, 45);
        // The simulated device offers no 45-frame format, so init fails, stays uninitialised and
        // logs the reports checked below.
        EXPECT_EQ(camera.init(settings), VC_DEVICE_FAILURE);
        EXPECT_FALSE(camera.isInitialised());
        EXPECT_TRUE(log.has("Selected format not supported!", 2));
        EXPECT_TRUE(log.contains("ERROR: hr = 0x80004005\n"));
    }
    // An empty device list for the rest of the test, so no camera is found.
    ScopedDeviceList none({});
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    EXPECT_EQ(camera.init(settings), VC_DEVICE_FAILURE);
    EXPECT_TRUE(log.has("USB Camera_OVL05B camera not Found!\n", 2));
    // A camera that never initialised refuses a reset.
    EXPECT_EQ(camera.applySettings(settings), VC_FAILURE);
    EXPECT_TRUE(log.has("Cannot reset the camera: camera is not initialized.", 2));
    CameraFrame frame;
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);  // gives up, no pair ever
}

TEST_F(SimulatedCameraTest, SensorControlNeedsTheRegisterInterface)
{
    // The registry is one shared instance, so the register interface is turned back on right after
    // init for the tests that follow.
    DeviceRegistry::instance().setExtensionUnitAvailable(false);
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    EXPECT_EQ(camera.init(settings), VC_DEVICE_FAILURE);
    DeviceRegistry::instance().setExtensionUnitAvailable(true);
    EXPECT_TRUE(log.has("OV dll not registered", 2));
}

TEST_F(SimulatedCameraTest, ReversedKindTakesTheMasterFromTheFirstOutput)
{
    // Darken the slave sensor (0xC2), which the device offers on its first output.
    bank().poke(SLAVE, 0x3503, 0x17);
    bank().poke(SLAVE, 0x0202, 0);
    bank().poke(SLAVE, 0x0203, 100);
    // The same darkened slave is seen under both kinds; reversing swaps which output becomes the
    // master.
    for (bool reversed : {false, true}) {
        CamOV9726 camera(reversed);
        CAPTURE_SETTING settings = settingsOf(320, 240, 60);
        ASSERT_EQ(camera.init(settings), VC_OK);
        CameraFrame image;
        ASSERT_EQ(camera.getFrames(image, nullptr), VC_OK);
        // The mean of the first channel measures brightness.
        const double master = cv::mean(decoded(image, VC_MASTER))[0];
        const double slave = cv::mean(decoded(image, VC_SLAVE))[0];
        // A factor of two keeps the darkened side clearly apart from the other.
        if (reversed)
            EXPECT_LT(master * 2, slave);
        else
            EXPECT_LT(slave * 2, master);
    }
}

TEST_F(SimulatedCameraTest, UnchangedSettingsKeepTheGraphAndPulseTheBridge)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    CameraFrame raw;
    ASSERT_EQ(camera.getRawFrames(raw, nullptr), VC_OK);
    const int64_t before = sequenceOf(raw, VC_MASTER, 60);

    // Known starting values for the two bridge registers, so the toggles written by the reset can
    // be seen.
    bank().poke(0xC0, 0x182801, 0x10);
    bank().poke(0xC0, 0x182808, 0x0F);
    // Only writes made by applySettings are left in the log.
    bank().clearLog();
    CAPTURE_SETTING same = settings;
    ASSERT_EQ(camera.applySettings(same), VC_OK);
    EXPECT_EQ(camera.lastPulseResult(), VC_OK);

    std::vector<std::pair<uint32_t, uint32_t>> bridgeWrites;
    for (const RegisterAccess& a : bank().log())
        if (a.write && a.device == 0xC0) bridgeWrites.emplace_back(a.address, a.value);
    // Each register is written to another value and back: 0x10 to 0x13 and back, 0x0F to 0xF0 and
    // back.
    const std::vector<std::pair<uint32_t, uint32_t>> expected = {
        {0x182801, 0x13}, {0x182801, 0x10}, {0x182808, 0xF0}, {0x182808, 0x0F}};
    EXPECT_EQ(bridgeWrites, expected);
    for (const RegisterAccess& a : bank().log())
        EXPECT_FALSE(a.write && a.address == 0x5047) << "no sensor reset";

    // The stream went on: the counters did not start over.
    ASSERT_EQ(camera.getRawFrames(raw, &raw), VC_OK);
    EXPECT_GT(sequenceOf(raw, VC_MASTER, 60), before);
}

TEST_F(SimulatedCameraTest, NewSizeRebuildsResetsTheSensorsAndReappliesTheirSettings)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    ASSERT_EQ(camera.SetGain(2.0f), VC_OK);
    ASSERT_EQ(camera.SetExposure(300), VC_OK);
    ASSERT_EQ(camera.SetWhiteBal(1.0f, 1.25f, 1.5f), VC_OK);
    // Overwritten so the checks below show the reset table and the reapplied settings writing them
    // again.
    bank().poke(MASTER, 0x5000, 0);
    bank().poke(SLAVE, 0x0205, 0);

    CAPTURE_SETTING smaller = settingsOf(320, 240, 30);
    ASSERT_EQ(camera.applySettings(smaller), VC_OK);
    EXPECT_EQ(camera.settings().frameWidth, 320u);
    EXPECT_EQ(bank().peek(MASTER, 0x5000), 0x86);  // the reset table
    EXPECT_EQ(bank().peek(SLAVE, 0x0205), 16);     // gain 2.0 again
    EXPECT_EQ(bank().peek(SLAVE, 0x3403), 160);    // green 1.25

    CameraFrame frame;
    ASSERT_EQ(camera.getFrames(frame, nullptr), VC_OK);
    EXPECT_EQ(frame.rows, 240);
    // 320 * 240 * 3 = 230400 bytes per camera after the smaller size.
    EXPECT_EQ(frame.size[VC_MASTER], 320u * 240 * 3);

    CAMERA_INFO info;
    ASSERT_EQ(camera.getCameraInfo(info), VC_OK);
    float gainAtZero = 0;
    // Reads the first four bytes of CAMERA_INFO as a float, where the gain is expected.
    std::memcpy(&gainAtZero, &info, sizeof(float));
    EXPECT_EQ(gainAtZero, 2.0f);
    EXPECT_EQ(info.exposure, 300u);
    EXPECT_EQ(info.whiteBalance[2], 1.5f);
    EXPECT_EQ(info.windows[VC_SLAVE].rows, 240);
    EXPECT_EQ(info.windows[VC_SLAVE].cols, 320);

    float masterGain = 0, slaveGain = 0;
    ASSERT_EQ(camera.GetGain(&masterGain, &slaveGain), VC_OK);
    EXPECT_EQ(slaveGain, 2.0f);
    uint32_t exposure = 0;
    // A null slave output is accepted.
    ASSERT_EQ(camera.GetExposure(&exposure, nullptr), VC_OK);
    EXPECT_EQ(exposure, 300u);
}

TEST_F(SimulatedCameraTest, SensorWindowFromARegionOfTheFrame)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);

    // Rows 120 to 360 and columns 160 to 480 of the 640 by 480 frame.
    const CameraROI region{120, 360, 160, 480};
    ASSERT_EQ(camera.setCameraROI(region, region), VC_OK);
    EXPECT_EQ(camera.window(VC_MASTER).rowStart, 280);
    EXPECT_EQ(camera.window(VC_MASTER).colStart, 322);
    for (uint8_t sensor : {MASTER, SLAVE}) {
        // Each start is written as a low byte and a high byte at adjacent addresses: 322 gives 66
        // and 1, 280 gives 24 and 1.
        EXPECT_EQ(bank().peek(sensor, 0x0345), 322 & 0xFF);
        EXPECT_EQ(bank().peek(sensor, 0x0344), 322 >> 8);
        EXPECT_EQ(bank().peek(sensor, 0x0347), 280 & 0xFF);
        EXPECT_EQ(bank().peek(sensor, 0x0346), 280 >> 8);
    }

    struct Refused {
        CameraROI region;
        const char* message;
    };
    // A last row of 481 or a last column of 641 lies past the frame, while the region above shows
    // that 480 itself is accepted; equal first and last values leave nothing.
    const Refused refused[] = {
        {{120, 481, 160, 480}, "Cannot set camera ROI: ROI out of boundary."},
        {{120, 360, 160, 641}, "Cannot set camera ROI: ROI out of boundary."},
        {{120, 120, 160, 480}, "Cannot set camera ROI: ROI has no rows or columns."},
        {{120, 360, 200, 200}, "Cannot set camera ROI: ROI has no rows or columns."},
    };
    for (const Refused& r : refused) {
        log.clear();
        bank().clearLog();
        EXPECT_EQ(camera.setCameraROI(region, r.region), VC_FAILURE);
        EXPECT_TRUE(log.has(r.message, 2)) << r.message;
        // A refused region writes no register.
        for (const RegisterAccess& a : bank().log()) EXPECT_FALSE(a.write);
    }

    // Through a reset: regions with the new settings, refused ones fail it.
    CAPTURE_SETTING withRegion = settingsOf(320, 240, 30);
    withRegion.cameraROI[VC_MASTER] = region;
    withRegion.cameraROI[VC_SLAVE] = region;
    EXPECT_EQ(camera.applySettings(withRegion), VC_OK);
    EXPECT_EQ(camera.window(VC_SLAVE).rowStart, 280);
    CAPTURE_SETTING outside = settingsOf(640, 480, 60);
    outside.cameraROI[VC_MASTER] = CameraROI{0, 300, 0, 100};  // beyond 240 rows
    outside.cameraROI[VC_SLAVE] = region;
    EXPECT_EQ(camera.applySettings(outside), VC_FAILURE);
    // A reset refused for its region leaves the camera uninitialised.
    EXPECT_FALSE(camera.isInitialised());
    CameraFrame frame;
    EXPECT_EQ(camera.getRawFrames(frame, nullptr), VC_NO_PAIR_IN_TIME);  // bounded, then gives up
}

TEST_F(SimulatedCameraTest, CameraWhoseResetFailedCanBeInitialisedAgain)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    CAPTURE_SETTING unsupported = settingsOf(640, 480, 45);
    // An unsupported rate makes the reset fail and drops initialisation.
    EXPECT_EQ(camera.applySettings(unsupported), VC_DEVICE_FAILURE);
    EXPECT_FALSE(camera.isInitialised());

    CAPTURE_SETTING again = settingsOf(640, 480, 60);  // the size and rate it had
    // init works again on a camera whose reset failed.
    ASSERT_EQ(camera.init(again), VC_OK);
    CameraFrame raw;
    EXPECT_EQ(camera.getRawFrames(raw, nullptr), VC_OK);
    EXPECT_EQ(raw.cols, 640);
}

TEST_F(SimulatedCameraTest, FailedSensorWriteBecomesMinusOne)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(640, 480, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    // Arms a fault on a slave register, after which SetGain reports failure.
    bank().failAccess(SLAVE, 0x0205, false, true);
    EXPECT_EQ(camera.SetGain(3.0f), VC_FAILURE);
    bank().failAccess(SLAVE, 0x3400, true, false);
    float r, g, b;
    EXPECT_EQ(camera.GetWhiteBal(&r, &g, &b, &r, &g, &b), VC_FAILURE);
    // The same call succeeds when it is given no slave outputs.
    EXPECT_EQ(camera.GetWhiteBal(&r, &g, &b, nullptr, nullptr, nullptr), VC_OK);
}

// Faults on a stream at 60 frames per second: a dropped sample loses
// exactly its pair; damaged samples still pair and decode with a warning;
// counters that run apart stop the pairs without hanging anyone. The faults
// come two seconds into the stream, so a slow start-up still sees them.
class FaultTest : public SimulatedCameraTest {
protected:
    static constexpr int64_t DROPPED = 121;    // master frame 120
    static constexpr int64_t TRUNCATED = 131;  // slave frame 130
    static constexpr int64_t CORRUPT = 141;    // master frame 140
    static constexpr int64_t LAST_PAIR = 180;  // slave counters jump at frame 180

    static SimulatedCameraConfig withFaults()
    {
        SimulatedCameraConfig config;
        // The device offers a single format, 320 by 240 at 60.
        config.capabilities = {{320, 240, 60}};
        auto fault = [](FaultKind kind, int sensor, int64_t frame) {
            SensorFault f;
            f.kind = kind;
            f.sensor = sensor;
            f.frame = frame;
            return f;
        };
        // Each fault sits at its constant minus one, because frame n carries sequence n + 1.
        config.scene.faults = {fault(FaultKind::Drop, 0, DROPPED - 1), fault(FaultKind::Truncate, 1, TRUNCATED - 1),
                               fault(FaultKind::Corrupt, 0, CORRUPT - 1)};
        // The jump is at frame 180 itself, so 180 is the last sequence that can pair.
        SensorFault jump = fault(FaultKind::CounterJump, 1, LAST_PAIR);
        jump.amount = 5000;  // far beyond anything the rings could still hold
        config.scene.faults.push_back(jump);
        return config;
    }
    FaultTest() : SimulatedCameraTest(withFaults()) {}
};

TEST_F(FaultTest, InjectedFaultsLoseExactlyThePredictedPairs)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(320, 240, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);

    // Frame n carries counter n + 1.
    LossObserver observer{sim.camera(), camera};
    std::vector<int64_t> seen;
    std::vector<int64_t> unexplained;
    CameraFrame raw;
    // Gaps before the first pair are not losses; the loop below skips them while seen is empty.
    int64_t last = 0;
    for (;;) {
        observer.before(last);
        // The loop ends at the first failed request, expected once the counters ran apart.
        if (camera.getRawFrames(raw, &raw) != VC_OK) break;
        const int64_t s = sequenceOf(raw, VC_MASTER, 60);
        for (int64_t missing = last + 1; !seen.empty() && missing < s; ++missing) {
            // The dropped pair is the predicted loss; any other gap needs an explanation.
            if (missing != DROPPED && !observer.explained(missing)) unexplained.push_back(missing);
        }
        seen.push_back(s);
        last = s;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_LT(seen.front(), DROPPED) << "the stream passed the faults before the first pair";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), DROPPED), 0);
    EXPECT_LE(seen.back(), LAST_PAIR);  // nothing pairs once the counters ran apart
    EXPECT_GT(seen.back(), CORRUPT);
    // front() runs only when the expectation fails, so never on an empty list.
    EXPECT_TRUE(unexplained.empty()) << unexplained.size() << " pairs lost, the first " << unexplained.front();
}

TEST_F(FaultTest, DamagedSamplesDecodeWithAWarning)
{
    CamOV9726 camera;
    CAPTURE_SETTING settings = settingsOf(320, 240, 60);
    ASSERT_EQ(camera.init(settings), VC_OK);
    LossObserver observer{sim.camera(), camera};
    CameraFrame image;
    std::vector<int64_t> warned, damagedSeen, damagedMissed;
    int64_t last = 0;
    // A busy machine may leave a request without a pair in time; the stream
    // goes on, so ask again (bounded).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        observer.before(last);
        // Passing the last image as the previous pair asks for a newer one.
        const VC_RESULT result = camera.getFrames(image, &image);
        // Retries until 120 seconds have passed.
        if (result == VC_NO_PAIR_IN_TIME && std::chrono::steady_clock::now() < giveUp) {
            log.clear();  // its report is about the missing pair, not a damaged one
            continue;
        }
        if (result != VC_OK) break;
        const int64_t s = sequenceOf(image, VC_MASTER, 60);
        // Any level-1 report during this request marks this pair as warned.
        if (log.count(1) > 0) warned.push_back(s);
        if (s == TRUNCATED || s == CORRUPT) damagedSeen.push_back(s);
        for (int64_t missing : {TRUNCATED, CORRUPT}) {
            // A damaged sequence skipped between the last pair and this one must be explained; the
            // first request, with last still 0, is not checked.
            if (last != 0 && missing > last && missing < s && !observer.explained(missing))
                damagedMissed.push_back(missing);
        }
        // Cleared so the next pair's warnings are counted on their own.
        log.clear();
        last = s;
        if (s >= CORRUPT + 10) break;
    }
    // Exactly the damaged pairs warned; one may be missed only where a
    // loaded machine explains it.
    EXPECT_EQ(warned, damagedSeen);
    EXPECT_TRUE(damagedMissed.empty());
    EXPECT_GE(last, CORRUPT + 10);
}

} // namespace
} // namespace halvern_sdk::video_capture
