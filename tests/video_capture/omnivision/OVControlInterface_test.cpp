/*
 * Tests OV_Ext, the register interface to the two sensors of a simulated stereo camera, by
 * inspecting the camera's register bank directly. Each fixture test opens OV_Ext on a fresh device
 * and clears the access log, so writes() lists only the writes of the call under test, in order.
 * peek and poke read and set registers without going through OV_Ext, while freeze, failAccess and
 * the extension-unit switch inject faults. The checks cover gain codes, exposure and white balance
 * on both sensors, frame length and rate, reset re-applying cached values, warnings, failed
 * accesses and refusals when opening.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/omnivision/OVControlInterface.h"

namespace halvern_sdk::video_capture {
namespace {

using platform::RegisterAccess;

// Device ids of the sensors and the bridge, as used by peek and poke and as found in
// RegisterAccess.device.
constexpr uint8_t MASTER = 0xC1;
constexpr uint8_t SLAVE = 0xC2;
constexpr uint8_t BRIDGE = 0xC0;

class OVControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        device = platform::SimulatedStereoCamera::create(platform::SimulatedCameraConfig());
        ASSERT_GE(ov.Initialize(device), 0);
        bank().clearLog();
    }
    platform::RegisterBank& bank() { return device->registers(); }
    // Keeps the writes from the access log in the order they were made; reads are left out.
    std::vector<RegisterAccess> writes() const
    {
        std::vector<RegisterAccess> out;
        for (const RegisterAccess& a : device->registers().log())
            if (a.write) out.push_back(a);
        return out;
    }
    // The register pairs (high, low) of a sensor as one value.
    uint32_t pair(uint8_t sensor, uint32_t high)
    {
        // The high byte is at `high` and the low byte at the next address: 0x03 at 0x0340 and 0x4A
        // at 0x0341 give 842.
        return (bank().peek(sensor, high) << 8) | bank().peek(sensor, high + 1);
    }

    test::CameraLogCapture log;
    std::shared_ptr<platform::SimulatedStereoCamera> device;
    OV_Ext ov;
};

TEST(OVGain, CodeTable)
{
    // Gains under 1 give code 0, and gains over 15.5 give 127. The points in between are not
    // linear in the gain: 2 gives 16, 3 gives 24, 4 gives 48.
    const std::pair<float, uint32_t> cases[] = {{0.5f, 0},   {1.0f, 0},    {1.5f, 8},
                                                {2.0f, 16},  {3.0f, 24},   {4.0f, 48},
                                                {8.0f, 112}, {15.5f, 127}, {20.0f, 127}};
    for (const auto& [gain, code] : cases) EXPECT_EQ(OV_Ext::GainToCode(gain), code) << gain;

    // Codes on those points decode back to their gains: 0x7F to 15.5, 0x30 to 4, 0x08 to 1.5.
    const std::pair<uint32_t, float> back[] = {{0x7F, 15.5f}, {0x30, 4.0f}, {0x08, 1.5f}, {0x00, 1.0f}};
    for (const auto& [code, gain] : back) EXPECT_FLOAT_EQ(OV_Ext::CodeToGain(code), gain) << code;
}

TEST_F(OVControlTest, SetGainWritesTheCodeToBothSensorsAndCachesTheValueAskedFor)
{
    // Both ends of the clamp. The registers get the code, while cached().gain keeps the value
    // asked for, 0.5 or 20.
    for (const auto& [gain, code] : {std::pair{0.5f, 0u}, std::pair{20.0f, 127u}}) {
        ASSERT_GE(ov.SetGain(gain), 0);
        EXPECT_EQ(bank().peek(MASTER, 0x0205), code);
        EXPECT_EQ(bank().peek(SLAVE, 0x0205), code);
        EXPECT_EQ(ov.cached().gain, gain);
    }
    // Automatic exposure was switched to manual first.
    EXPECT_EQ(bank().peek(MASTER, 0x3503), 0x17);
    EXPECT_EQ(bank().peek(SLAVE, 0x3503), 0x17);

    // Different codes poked straight into each sensor show that GetGain reads the registers, not
    // the cache, and decodes each sensor on its own; a null slave pointer is accepted.
    bank().poke(MASTER, 0x0205, 0x30);
    bank().poke(SLAVE, 0x0205, 0x7F);
    float master = 0, slave = 0;
    ASSERT_GE(ov.GetGain(&master, &slave), 0);
    EXPECT_FLOAT_EQ(master, 4.0f);
    EXPECT_FLOAT_EQ(slave, 15.5f);
    ASSERT_GE(ov.GetGain(&master, nullptr), 0);
    EXPECT_TRUE(log.reports().empty());
}

TEST_F(OVControlTest, SetExposureSwitchesToManualThenWritesBothBytes)
{
    // 0x1234 is split into high byte 0x12 at 0x0202 and low byte 0x34 at 0x0203 on each sensor.
    ASSERT_GE(ov.SetExposure(0x1234), 0);
    for (uint8_t sensor : {MASTER, SLAVE}) {
        EXPECT_EQ(bank().peek(sensor, 0x0202), 0x12);
        EXPECT_EQ(bank().peek(sensor, 0x0203), 0x34);
        EXPECT_EQ(bank().peek(sensor, 0x3503), 0x17);
    }
    const auto w = writes();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.front().address, 0x3503u);  // manual before the first exposure byte
    EXPECT_EQ(ov.cached().exposure, 0x1234u);

    uint32_t master = 0, slave = 0;
    ASSERT_GE(ov.GetExposure(&master, &slave), 0);
    EXPECT_EQ(master, 0x1234u);
    EXPECT_EQ(slave, 0x1234u);

    // Already manual: no further mode writes.
    bank().clearLog();
    ASSERT_GE(ov.SetExposure(7), 0);
    for (const RegisterAccess& a : writes()) EXPECT_NE(a.address, 0x3503u);
}

TEST_F(OVControlTest, WhiteBalanceCodesAre128PerUnitAsBytePairs)
{
    // Each component is scaled by 128 into a byte pair: 1.0 becomes 0x0080, 1.5 becomes 0x00C0 and
    // 2.0 becomes 0x0100. 0x3406 is set to 1 on each sensor, and two bridge registers are set to
    // 0xFE.
    ASSERT_GE(ov.SetWhiteBal(1.0f, 1.5f, 2.0f), 0);
    for (uint8_t sensor : {MASTER, SLAVE}) {
        EXPECT_EQ(pair(sensor, 0x3400), 0x0080u);
        EXPECT_EQ(pair(sensor, 0x3402), 0x00C0u);
        EXPECT_EQ(pair(sensor, 0x3404), 0x0100u);
        EXPECT_EQ(bank().peek(sensor, 0x3406), 0x01);
    }
    EXPECT_EQ(bank().peek(BRIDGE, 0x186000), 0xFE);
    EXPECT_EQ(bank().peek(BRIDGE, 0x186800), 0xFE);

    float r = 0, g = 0, b = 0, sr = 0, sg = 0, sb = 0;
    // Both sensors' triples are read back through the same 128-per-unit scale.
    ASSERT_GE(ov.GetWhiteBal(&r, &g, &b, &sr, &sg, &sb), 0);
    EXPECT_FLOAT_EQ(r, 1.0f);
    EXPECT_FLOAT_EQ(g, 1.5f);
    EXPECT_FLOAT_EQ(sb, 2.0f);
    EXPECT_FLOAT_EQ(ov.cached().whiteBalance[1], 1.5f);
}

TEST_F(OVControlTest, FrameTimeIsMadeEvenAndGivesTheWholeRate)
{
    uint16_t rate = 0;
    // The odd count 841 is raised to 842, and the whole frame rate at 842 lines comes back as 29.
    ASSERT_GE(ov.SetFrameTime(841, &rate), 0);
    EXPECT_EQ(pair(MASTER, 0x0340), 842u);
    EXPECT_EQ(pair(SLAVE, 0x0340), 842u);
    EXPECT_EQ(rate, 29);

    // A frame without lines has no rate: refused, nothing written.
    bank().clearLog();
    // The out-parameter keeps 29 from the previous call, so a refusal leaves it untouched.
    EXPECT_LT(ov.SetFrameTime(0, &rate), 0);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(rate, 29);
}

TEST_F(OVControlTest, ResetWritesTheTableAndLengthensTheFrameForTheCachedExposure)
{
    // Gain, white balance and exposure 900 are cached. Then the frame length is set back to 840
    // and the gain register cleared behind OV_Ext's back.
    ASSERT_GE(ov.SetGain(2.0f), 0);
    ASSERT_GE(ov.SetWhiteBal(1.0f, 1.0f, 1.0f), 0);
    ASSERT_GE(ov.SetExposure(900), 0);
    for (uint8_t sensor : {MASTER, SLAVE}) {
        bank().poke(sensor, 0x0340, 840 >> 8);
        bank().poke(sensor, 0x0341, 840 & 0xFF);
        bank().poke(sensor, 0x0205, 0);  // lost by the sensor
    }
    bank().clearLog();

    uint16_t rate = 30;
    // The frame grows from 840 to 918 lines for exposure 900, and the rate drops from 30 to 27.
    // The cached gain code 16 and exposure 900 are written again.
    ASSERT_GE(ov.reset(rate), 0);
    EXPECT_EQ(rate, 27);
    EXPECT_EQ(pair(MASTER, 0x0340), 918u);
    EXPECT_EQ(pair(SLAVE, 0x0340), 918u);
    EXPECT_EQ(bank().peek(MASTER, 0x0205), 16);  // gain applied again
    EXPECT_EQ(pair(SLAVE, 0x0202), 900u);

    const uint32_t table[] = {0x5047, 0x5001, 0x5000, 0x5805, 0x580D, 0x5815, 0x5804,
                              0x580C, 0x5814, 0x3A10, 0x3A0F, 0x3A1E, 0x3A1B};
    const auto w = writes();
    // The first 26 writes are the table: entries 0 to 12 go to the master, and 13 to 25 repeat the
    // same addresses on the slave.
    ASSERT_GE(w.size(), 26u);
    for (size_t i = 0; i < 26; ++i) {
        EXPECT_EQ(w[i].device, i < 13 ? MASTER : SLAVE) << i;
        EXPECT_EQ(w[i].address, table[i % 13]) << i;
    }
    EXPECT_EQ(w[2].value, 0x86u);
}

TEST_F(OVControlTest, ResetKeepsAFrameLongEnoughForTheExposure)
{
    ASSERT_GE(ov.SetGain(1.0f), 0);
    ASSERT_GE(ov.SetExposure(500), 0);
    for (uint8_t sensor : {MASTER, SLAVE}) {
        bank().poke(sensor, 0x0340, 840 >> 8);
        bank().poke(sensor, 0x0341, 840 & 0xFF);
    }
    uint16_t rate = 30;
    // Exposure 500 already fits in 840 lines, so both the frame length and the rate of 30 stay as
    // they were.
    ASSERT_GE(ov.reset(rate), 0);
    EXPECT_EQ(rate, 30);
    EXPECT_EQ(pair(MASTER, 0x0340), 840u);
}

// What was never set is not written back as zero: a gain alone leaves the
// sensors' white balance and exposure as they are, and vice versa.
TEST_F(OVControlTest, ResetAppliesAgainOnlyWhatWasSet)
{
    struct Case {
        const char* what;
        bool whiteBalance, exposure;
    };
    const Case cases[] = {{"gain only", false, false},
                          {"gain and white balance", true, false},
                          {"gain and exposure", false, true}};
    for (const Case& c : cases) {
        // A fresh OV_Ext per case, so nothing cached by an earlier case carries over, while the
        // device and its registers are shared.
        OV_Ext fresh;
        ASSERT_GE(fresh.Initialize(device), 0);
        // Known values: mode 0x10, 0x3406 cleared, exposure 0x0190 and white balance pairs of
        // 0x0080, so anything reset writes back shows as a change.
        for (uint8_t sensor : {MASTER, SLAVE}) {
            bank().poke(sensor, 0x3503, 0x10);
            bank().poke(sensor, 0x3406, 0x00);
            bank().poke(sensor, 0x0202, 0x01);
            bank().poke(sensor, 0x0203, 0x90);
            for (uint32_t r = 0x3400; r <= 0x3405; ++r) bank().poke(sensor, r, (r & 1) ? 0x80 : 0x00);
        }
        ASSERT_GE(fresh.SetGain(2.0f), 0);
        if (c.whiteBalance) {
            ASSERT_GE(fresh.SetWhiteBal(1.0f, 1.5f, 2.0f), 0);
        }
        if (c.exposure) {
            ASSERT_GE(fresh.SetExposure(300), 0);
        }
        uint16_t rate = 30;
        ASSERT_GE(fresh.reset(rate), 0) << c.what;
        for (uint8_t sensor : {MASTER, SLAVE}) {
            EXPECT_EQ(bank().peek(sensor, 0x0205), 16) << c.what;
            EXPECT_EQ(pair(sensor, 0x3402), c.whiteBalance ? 0x00C0u : 0x0080u) << c.what;
            // An unset exposure keeps the poked 0x0190 (400), and an unset white balance keeps
            // 0x0080.
            EXPECT_EQ(pair(sensor, 0x0202), c.exposure ? 300u : 0x0190u) << c.what;
        }
    }
}

TEST_F(OVControlTest, AfterAutomaticExposureResetWritesOnlyTheTable)
{
    ASSERT_GE(ov.SetGain(2.0f), 0);
    ASSERT_GE(ov.SetExposure(900), 0);
    // Writes mode 0x10 and clears the cached gain and exposure to zero, so reset has nothing to
    // apply again.
    ASSERT_GE(ov.SetAutoExposureGain(), 0);
    EXPECT_EQ(bank().peek(SLAVE, 0x3503), 0x10);
    EXPECT_EQ(ov.cached().gain, 0.0f);
    EXPECT_EQ(ov.cached().exposure, 0u);
    bank().clearLog();
    uint16_t rate = 30;
    ASSERT_GE(ov.reset(rate), 0);
    // Only the 26 table writes; the rate passed in stays 30.
    EXPECT_EQ(writes().size(), 26u);
    EXPECT_EQ(rate, 30);
}

TEST_F(OVControlTest, RegisterThatKeepsItsValueIsOnlyWarnedAbout)
{
    // The slave's gain register ignores writes. The unchanged value is only warned about, the call
    // still succeeds, and the gain is cached.
    bank().freeze(SLAVE, 0x0205);
    EXPECT_GE(ov.SetGain(2.0f), 0);
    EXPECT_TRUE(log.has("camera register did not change value.", 1));
    EXPECT_EQ(ov.cached().gain, 2.0f);
}

TEST_F(OVControlTest, FailedAccessEndsTheOperationWithItsCode)
{
    // A failing access on the slave's low exposure byte ends SetExposure with the device failure
    // code and the logged HRESULT, and nothing is cached.
    bank().failAccess(SLAVE, 0x0203, false, true);
    const long hr = ov.SetExposure(0x0101);
    EXPECT_EQ(hr, platform::CAP_E_DEVICE_FAILURE);
    EXPECT_TRUE(log.contains("ERROR in:\n"));
    EXPECT_TRUE(log.contains("\nHRESULT: 0x8007001f\n"));
    EXPECT_EQ(ov.cached().exposure, 0u);  // not cached

    bank().clearFaults();
    // A failing access on the master's gain register makes GetGain return the same code.
    bank().failAccess(MASTER, 0x0205, true, false);
    float gain = 0;
    EXPECT_EQ(ov.GetGain(&gain, nullptr), platform::CAP_E_DEVICE_FAILURE);
}

TEST(OVControlOpen, RefusalsAreReported)
{
    test::CameraLogCapture log;
    OV_Ext ov;
    // A null device gives CAP_E_POINTER. A sink that is not a camera gives CAP_E_FAIL along with
    // the com_error report.
    EXPECT_EQ(ov.Initialize(nullptr), platform::CAP_E_POINTER);

    EXPECT_EQ(ov.Initialize(std::make_shared<platform::NullSink>()), platform::CAP_E_FAIL);
    EXPECT_TRUE(log.contains("OVCamUVC_Ext com_error: 0x"));

    auto device = platform::SimulatedStereoCamera::create(platform::SimulatedCameraConfig());
    // The registry is shared, so availability is restored before the next check, leaving later
    // tests unaffected.
    platform::DeviceRegistry::instance().setExtensionUnitAvailable(false);
    EXPECT_EQ(ov.Initialize(device), platform::CAP_E_FAIL);
    platform::DeviceRegistry::instance().setExtensionUnitAvailable(true);
    EXPECT_TRUE(log.has("OV dll not registered", 2));
    EXPECT_FALSE(ov.isOpen());

    // Without an open interface every access fails without touching anything.
    uint32_t value = 0;
    EXPECT_LT(ov.ReadRegister(0x0205, &value, MASTER), 0);
    EXPECT_LT(ov.SetGain(2.0f), 0);
}

TEST(OVControlOpen, ByFriendlyNameBeforeAnyCaptureGraph)
{
    test::CameraLogCapture log;
    OV_Ext ov;
    {
        // For this scope the device list is empty, so Initialize(0) searches and finds no camera.
        platform::ScopedDeviceList none({});
        EXPECT_LT(ov.Initialize(0), 0);
        EXPECT_TRUE(log.has("ERROR - Could not find camera.", 2));
    }
    log.clear();
    platform::SimulatedCameraConfig config;
    config.devicePath = "\\\\?\\pci#elsewhere";  // found by its name only
    platform::ScopedSimulatedCamera sim(config);
    // The search logs its start and success, and the interface opened this way writes to the
    // simulated camera: gain 4 gives code 48 on the master.
    ASSERT_GE(ov.Initialize(0), 0);
    EXPECT_TRUE(log.has("Searching for USB Camera_OVL05B camera... ", 0));
    EXPECT_TRUE(log.has("...camera found.", 0));
    ASSERT_GE(ov.SetGain(4.0f), 0);
    EXPECT_EQ(sim.camera().registers().peek(MASTER, 0x0205), 48);
}

} // namespace
} // namespace halvern_sdk::video_capture
