/*
 * Gives a caller register reads, register writes and data-block reads on a capture device, all
 * passed through to the RegisterDevice behind a filter. create makes an instance only for the
 * expected class name while the registry reports the component available. open then binds the
 * filter. Each access copies the bound pointer under the mutex and calls the device with the lock
 * released. An access made before a successful open returns CAP_E_UNEXPECTED.
 */
#include "platform/capture/ExtensionUnit.h"

namespace halvern_sdk::platform {

namespace {
// Accepts exactly the bridge and the two sensor addresses; any other byte is rejected before the
// device sees it.
bool knownDevice(std::uint8_t device)
{
    return device == DEVICE_BRIDGE || device == DEVICE_MASTER_SENSOR || device == DEVICE_SLAVE_SENSOR;
}
} // namespace

HResult ExtensionUnit::create(const std::string& className, std::shared_ptr<ExtensionUnit>& out)
{
    // Cleared first, so a refused create leaves the caller holding no instance rather than an
    // earlier one.
    out.reset();
    if (className != EXTENSION_UNIT_CLASS_NAME || !DeviceRegistry::instance().extensionUnitAvailable())
        return CAP_E_CLASS_NOT_REGISTERED;
    out.reset(new ExtensionUnit());
    return CAP_S_OK;
}

HResult ExtensionUnit::open(const std::shared_ptr<Filter>& deviceFilter)
{
    if (!deviceFilter)
        return CAP_E_POINTER;
    // The filter must also derive from RegisterDevice; when it does not, the unit stays bound to
    // whatever device it had before.
    auto device = std::dynamic_pointer_cast<RegisterDevice>(deviceFilter);
    if (!device)
        return CAP_E_NOINTERFACE;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_device = std::move(device);
    return CAP_S_OK;
}

bool ExtensionUnit::isOpen() const { return device() != nullptr; }

std::shared_ptr<RegisterDevice> ExtensionUnit::device() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device;
}

HResult ExtensionUnit::readDataBlock(std::uint8_t selector, std::uint8_t* buffer, std::uint32_t length,
                                     std::uint32_t* returned)
{
    if (!buffer || !returned)
        return CAP_E_POINTER;
    auto d = device();
    if (!d)
        return CAP_E_UNEXPECTED;
    return d->readDataBlock(selector, buffer, length, returned);
}

HResult ExtensionUnit::readRegister(std::uint32_t address, std::uint32_t* value, std::uint8_t deviceAddress)
{
    if (!value)
        return CAP_E_POINTER;
    auto d = device();
    if (!d)
        return CAP_E_UNEXPECTED;
    // Checked after the open test, so an unopened unit reports CAP_E_UNEXPECTED even for a bad
    // device address.
    if (!knownDevice(deviceAddress))
        return CAP_E_INVALIDARG;
    return d->readRegister(address, value, deviceAddress);
}

HResult ExtensionUnit::writeRegister(std::uint32_t address, std::uint32_t value, std::uint8_t deviceAddress)
{
    auto d = device();
    if (!d)
        return CAP_E_UNEXPECTED;
    if (!knownDevice(deviceAddress))
        return CAP_E_INVALIDARG;
    return d->writeRegister(address, value, deviceAddress);
}

} // namespace halvern_sdk::platform
