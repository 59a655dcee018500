/*
 * Checks ExtensionUnit against a simulated camera: creation by class name, opening on a device
 * that has registers, reading the firmware data block, and one-byte register reads and writes per
 * device code, including frozen and failing registers set up through the camera's RegisterBank. A
 * unit must be created and then opened on a camera before register calls succeed, and Opened does
 * both in that order. Writes made through the unit land in the camera's own bank and its log, so
 * tests can check them from the camera side.
 */
#include "platform/capture/ExtensionUnit.h"

#include <gtest/gtest.h>

#include "platform/capture/SimulatedStereoCamera.h"

namespace halvern_sdk::platform {
namespace {

struct Opened {
    // Built from an empty configuration; these tests use its registers, not its streams.
    std::shared_ptr<SimulatedStereoCamera> camera = SimulatedStereoCamera::create({});
    std::shared_ptr<ExtensionUnit> unit;
    Opened()
    {
        // Creation comes before open, and before open every register call answers
        // CAP_E_UNEXPECTED.
        EXPECT_EQ(ExtensionUnit::create(EXTENSION_UNIT_CLASS_NAME, unit), CAP_S_OK);
        EXPECT_EQ(unit->open(camera), CAP_S_OK);
    }
};

TEST(ExtensionUnit, CreatedOnlyByItsClassNameWhileAvailable)
{
    std::shared_ptr<ExtensionUnit> unit;
    // Only the exact class name constant is known; any other name is refused and the out pointer
    // stays null.
    EXPECT_EQ(ExtensionUnit::create("OVCamUVC_Ext.Other", unit), CAP_E_CLASS_NOT_REGISTERED);
    EXPECT_EQ(unit, nullptr);
    {
        ScopedDeviceList list({});
        // With availability switched off, even the right class name is refused.
        DeviceRegistry::instance().setExtensionUnitAvailable(false);
        EXPECT_EQ(ExtensionUnit::create(EXTENSION_UNIT_CLASS_NAME, unit), CAP_E_CLASS_NOT_REGISTERED);
    }
    // The scoped list makes the component available again.
    EXPECT_EQ(ExtensionUnit::create(EXTENSION_UNIT_CLASS_NAME, unit), CAP_S_OK);
    ASSERT_NE(unit, nullptr);
    EXPECT_FALSE(unit->isOpen());
}

TEST(ExtensionUnit, OpenNeedsADeviceWithRegisters)
{
    std::shared_ptr<ExtensionUnit> unit;
    ASSERT_EQ(ExtensionUnit::create(EXTENSION_UNIT_CLASS_NAME, unit), CAP_S_OK);
    std::uint32_t v = 0;
    // Before open, register calls fail with CAP_E_UNEXPECTED instead of reaching a device.
    EXPECT_EQ(unit->readRegister(0x3503, &v, 0xC1), CAP_E_UNEXPECTED);
    EXPECT_EQ(unit->writeRegister(0x3503, 0x17, 0xC1), CAP_E_UNEXPECTED);
    EXPECT_EQ(unit->open(nullptr), CAP_E_POINTER);
    // A NullSink has no register bank, so opening on it gives CAP_E_NOINTERFACE and the unit stays
    // closed.
    EXPECT_EQ(unit->open(std::make_shared<NullSink>()), CAP_E_NOINTERFACE);
    EXPECT_FALSE(unit->isOpen());
}

TEST(ExtensionUnit, FirmwareBlockGivesVersionBytes)
{
    Opened o;
    std::uint8_t buf[6] = {};
    std::uint32_t returned = 0;
    // Block 1 is the firmware block; bytes 2 to 5 are checked against the simulated firmware's
    // values.
    ASSERT_EQ(o.unit->readDataBlock(1, buf, 6, &returned), CAP_S_OK);
    EXPECT_EQ(returned, 6u);
    EXPECT_EQ(buf[2], 13);
    EXPECT_EQ(buf[3], 9);
    EXPECT_EQ(buf[4], 15);
    EXPECT_EQ(buf[5], 1);
    // A shorter buffer gets what fits; no buffer is refused.
    std::uint8_t two[2] = {};
    ASSERT_EQ(o.unit->readDataBlock(1, two, 2, &returned), CAP_S_OK);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(o.unit->readDataBlock(1, nullptr, 6, &returned), CAP_E_POINTER);
    EXPECT_EQ(o.unit->readDataBlock(7, buf, 6, &returned), CAP_E_INVALIDARG);
}

TEST(ExtensionUnit, RegistersArePerDeviceAndHoldOneByte)
{
    Opened o;
    struct Case {
        std::uint8_t device;
        std::uint32_t address;
        std::uint32_t value;
        std::uint32_t readBack;
    };
    // The same address holds its own value under 0xC1 and under 0xC2. The last case writes 0x1FF
    // and reads back 0xFF.
    const Case cases[] = {
        {0xC1, 0x0205, 0x30, 0x30},
        {0xC2, 0x0205, 0x7F, 0x7F},
        {0xC0, 0x182801, 0x03, 0x03},
        {0xC1, 0x3400, 0x1FF, 0xFF},  // only the low byte is kept
    };
    for (const Case& c : cases) {
        ASSERT_EQ(o.unit->writeRegister(c.address, c.value, c.device), CAP_S_OK);
        std::uint32_t v = 0;
        ASSERT_EQ(o.unit->readRegister(c.address, &v, c.device), CAP_S_OK);
        EXPECT_EQ(v, c.readBack) << std::hex << c.address;
    }
    std::uint32_t master = 0, slave = 0;
    o.unit->readRegister(0x0205, &master, 0xC1);
    o.unit->readRegister(0x0205, &slave, 0xC2);
    // 0x30 went to 0xC1 and 0x7F to 0xC2 at the same address, so different values here prove
    // separate storage.
    EXPECT_NE(master, slave);
    std::uint32_t v = 0;
    // Device codes other than those accepted above, here 0xC3 and 0x00, are refused.
    EXPECT_EQ(o.unit->readRegister(0x0205, &v, 0xC3), CAP_E_INVALIDARG);
    EXPECT_EQ(o.unit->writeRegister(0x0205, 1, 0x00), CAP_E_INVALIDARG);
    EXPECT_EQ(o.unit->readRegister(0x0205, nullptr, 0xC1), CAP_E_POINTER);

    // Writes reach the camera's own bank, in order.
    const auto log = o.camera->registers().log();
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log.front().write);
    EXPECT_EQ(log.front().address, 0x0205u);
    EXPECT_EQ(log.front().device, 0xC1);
}

TEST(ExtensionUnit, FrozenAndFailingRegistersForFaultTests)
{
    Opened o;
    RegisterBank& bank = o.camera->registers();
    // A frozen register takes a write with CAP_S_OK but keeps its old value, which lets fault
    // tests model a write that silently does not take.
    bank.freeze(0xC1, 0x0202);
    ASSERT_EQ(o.unit->writeRegister(0x0202, 0x12, 0xC1), CAP_S_OK);
    std::uint32_t v = 0;
    ASSERT_EQ(o.unit->readRegister(0x0202, &v, 0xC1), CAP_S_OK);
    EXPECT_NE(v, 0x12u);  // the write was taken but changed nothing

    // failAccess takes the device, the address, then whether reads fail and whether writes fail.
    // The second call replaces the first, so reads work again once only writes fail.
    bank.failAccess(0xC2, 0x3503, true, false);
    EXPECT_EQ(o.unit->readRegister(0x3503, &v, 0xC2), CAP_E_DEVICE_FAILURE);
    EXPECT_EQ(o.unit->writeRegister(0x3503, 0x17, 0xC2), CAP_S_OK);
    bank.failAccess(0xC2, 0x3503, false, true);
    EXPECT_EQ(o.unit->writeRegister(0x3503, 0x10, 0xC2), CAP_E_DEVICE_FAILURE);
    EXPECT_EQ(o.unit->readRegister(0x3503, &v, 0xC2), CAP_S_OK);
    // The write of 0x17 made while only reads failed did land, and the failing write of 0x10 did
    // not.
    EXPECT_EQ(v, 0x17u);
    // clearFaults lifts the freeze as well as the access faults, so the write of 0x12 now takes.
    bank.clearFaults();
    ASSERT_EQ(o.unit->writeRegister(0x0202, 0x12, 0xC1), CAP_S_OK);
    o.unit->readRegister(0x0202, &v, 0xC1);
    EXPECT_EQ(v, 0x12u);
}

} // namespace
} // namespace halvern_sdk::platform
