#pragma once
// The register interface of the camera module, standing in for the vendor's
// extension-unit component: created by its class name, opened on a capture
// device filter, then a data block read and register reads and writes per
// device address (0xC0 the module's bridge, 0xC1 the master sensor, 0xC2
// the slave sensor). Register addresses are 32-bit; values hold one byte.
//
// Usage:
//   std::shared_ptr<ExtensionUnit> unit;
//   HResult hr = ExtensionUnit::create(EXTENSION_UNIT_CLASS_NAME, unit);
//   hr = unit->open(deviceFilter);      // the filter bound from the moniker
//   hr = unit->readDataBlock(1, buf, 6, &returned);  // firmware bytes 2..5
//   hr = unit->writeRegister(0x3503, 0x17, 0xC1);
//
// All calls return HResult (negative on failure) and never throw.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture/CaptureFramework.h"

namespace halvern_sdk::platform {

inline constexpr const char* EXTENSION_UNIT_CLASS_NAME = "OVCamUVC_Ext.ExtensionUnit";

inline constexpr std::uint8_t DEVICE_BRIDGE = 0xC0;
inline constexpr std::uint8_t DEVICE_MASTER_SENSOR = 0xC1;
inline constexpr std::uint8_t DEVICE_SLAVE_SENSOR = 0xC2;

// What a capture device offers to the register interface. The simulated
// stereo camera's filter implements it.
class RegisterDevice {
public:
    virtual ~RegisterDevice() = default;
    virtual HResult readDataBlock(std::uint8_t selector, std::uint8_t* buffer, std::uint32_t length,
                                  std::uint32_t* returned) = 0;
    virtual HResult readRegister(std::uint32_t address, std::uint32_t* value, std::uint8_t device) = 0;
    virtual HResult writeRegister(std::uint32_t address, std::uint32_t value, std::uint8_t device) = 0;
};

class ExtensionUnit {
public:
    // CAP_E_CLASS_NOT_REGISTERED for another class name, or when the
    // component is switched off (DeviceRegistry::setExtensionUnitAvailable).
    static HResult create(const std::string& className, std::shared_ptr<ExtensionUnit>& out);

    // CAP_E_POINTER for no filter; CAP_E_NOINTERFACE when the filter has no
    // register interface.
    HResult open(const std::shared_ptr<Filter>& deviceFilter);
    bool isOpen() const;

    // Copies up to `length` bytes of data block `selector` (1: the firmware
    // block, 6 bytes, bytes 2..5 the version's parts) and sets *returned.
    HResult readDataBlock(std::uint8_t selector, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* returned);
    // CAP_E_POINTER for an empty value pointer; CAP_E_UNEXPECTED before open;
    // CAP_E_INVALIDARG for an unknown device address.
    HResult readRegister(std::uint32_t address, std::uint32_t* value, std::uint8_t device);
    HResult writeRegister(std::uint32_t address, std::uint32_t value, std::uint8_t device);

private:
    ExtensionUnit() = default;
    // The opened device (kept alive by the returned pointer), or nullptr.
    std::shared_ptr<RegisterDevice> device() const;

    mutable std::mutex m_mutex;
    std::shared_ptr<RegisterDevice> m_device;
};

} // namespace halvern_sdk::platform
