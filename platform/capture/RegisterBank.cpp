/*
 * Simulates the camera module's registers as one byte per (device, address) key, plus data blocks
 * keyed by selector. read and write check the device, consult the fault sets and append to a
 * bounded access log; peek and poke skip all of that. brightness and whiteBalanceBgr turn the
 * sensor registers into factors for rendering. One mutex guards every map, the log and the data
 * blocks; peek takes it on its own each time, so frameLength, brightness and whiteBalanceBgr lock
 * once per register they read.
 */
#include "platform/capture/RegisterBank.h"

#include <algorithm>
#include <cstring>

namespace halvern_sdk::platform {

namespace {
// Only the sensors get power-up values; every bridge register reads 0 until written.
constexpr std::uint8_t SENSORS[2] = {0xC1, 0xC2};
} // namespace

RegisterBank::RegisterBank()
{
    for (std::uint8_t s : SENSORS) {
        const auto exposure = static_cast<std::uint32_t>(REFERENCE_EXPOSURE_LINES);
        // REFERENCE_EXPOSURE_LINES of 400 is 0x0190: high byte 0x01, low byte 0x90.
        m_values[{s, REG_EXPOSURE_HIGH}] = static_cast<std::uint8_t>(exposure >> 8);
        m_values[{s, REG_EXPOSURE_LOW}] = static_cast<std::uint8_t>(exposure & 0xFF);
        // Anything but 0x17 means automatic, so a fresh bank renders at brightness 1.0.
        m_values[{s, REG_AEC_CONTROL}] = 0x10;
        // Three gain pairs, R, G and B at 0x3400..0x3405, each set to 0x0080, which is 128 or a
        // gain of 1.0.
        for (std::uint32_t a = REG_WB_RED_HIGH; a < REG_WB_RED_HIGH + 6; a += 2) {
            m_values[{s, a}] = 0x00;
            m_values[{s, a + 1}] = 0x80;
        }
    }
    // At 30 frames per second: 25200 / 30 = 840 lines, stored as 0x03 and 0x48.
    setFrameRate(30);
}

// The same three addresses that ExtensionUnit accepts: 0xC0..0xC2.
bool RegisterBank::knownDevice(std::uint8_t device) { return device >= 0xC0 && device <= 0xC2; }

HResult RegisterBank::read(std::uint32_t address, std::uint32_t* value, std::uint8_t device)
{
    if (!value)
        return CAP_E_POINTER;
    if (!knownDevice(device))
        return CAP_E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Key key{device, address};
    // A failing read leaves *value untouched and is not logged.
    if (m_failReads.count(key))
        return CAP_E_DEVICE_FAILURE;
    auto it = m_values.find(key);
    *value = it == m_values.end() ? 0u : it->second;
    m_log.push_back({false, device, address, *value});
    // Keeps only the newest LOG_CAPACITY entries, dropping the oldest.
    if (m_log.size() > LOG_CAPACITY)
        m_log.pop_front();
    return CAP_S_OK;
}

HResult RegisterBank::write(std::uint32_t address, std::uint32_t value, std::uint8_t device)
{
    if (!knownDevice(device))
        return CAP_E_INVALIDARG;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Key key{device, address};
    if (m_failWrites.count(key))
        return CAP_E_DEVICE_FAILURE;
    // Logged before the freeze test, so a frozen register's write still shows in the log with the
    // full value given.
    m_log.push_back({true, device, address, value});
    if (m_log.size() > LOG_CAPACITY)
        m_log.pop_front();
    if (!m_frozen.count(key))
        m_values[key] = static_cast<std::uint8_t>(value & 0xFF);
    return CAP_S_OK;
}

std::uint8_t RegisterBank::peek(std::uint8_t device, std::uint32_t address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Uses find rather than operator[], so a peek never creates an entry, and it accepts any
    // device byte.
    auto it = m_values.find({device, address});
    return it == m_values.end() ? 0 : it->second;
}

void RegisterBank::poke(std::uint8_t device, std::uint32_t address, std::uint8_t value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Bypasses freezes and failures, so tests can set a frozen register.
    m_values[{device, address}] = value;
}

void RegisterBank::setFrameRate(std::uint32_t framesPerSecond)
{
    // Zero is ignored, leaving the previous frame length in place.
    if (framesPerSecond == 0)
        return;
    // Integer division truncates; 60 frames per second gives 420 lines.
    auto lines = static_cast<std::uint32_t>(SENSOR_LINES_PER_SECOND / framesPerSecond);
    lines = std::min<std::uint32_t>(lines, 0xFFFF);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::uint8_t s : SENSORS) {
        m_values[{s, REG_FRAME_LENGTH_HIGH}] = static_cast<std::uint8_t>(lines >> 8);
        m_values[{s, REG_FRAME_LENGTH_LOW}] = static_cast<std::uint8_t>(lines & 0xFF);
    }
}

std::uint32_t RegisterBank::frameLength(std::uint8_t device) const
{
    return (static_cast<std::uint32_t>(peek(device, REG_FRAME_LENGTH_HIGH)) << 8) |
           peek(device, REG_FRAME_LENGTH_LOW);
}

double RegisterBank::brightness(std::uint8_t device) const
{
    if (peek(device, REG_AEC_CONTROL) != 0x17)
        return 1.0;
    const double exposure =
        static_cast<double>((static_cast<std::uint32_t>(peek(device, REG_EXPOSURE_HIGH)) << 8) |
                            peek(device, REG_EXPOSURE_LOW));
    const std::uint8_t code = peek(device, REG_GAIN);
    // Bits 7..4 each double the gain and the low nibble adds sixteenths: 0x38 sets bits 5 and 4
    // and a nibble of 8, giving 2 x 2 x 1.5 = 6.0.
    const double gain = (1 + ((code >> 7) & 1)) * (1 + ((code >> 6) & 1)) * (1 + ((code >> 5) & 1)) *
                        (1 + ((code >> 4) & 1)) * (1.0 + (code & 0x0F) * 0.0625);
    // The sensor cannot expose longer than its frame.
    const double lines = std::min(exposure, static_cast<double>(std::max<std::uint32_t>(frameLength(device), 1)));
    // With an exposure of 1000 lines, a frame length of 840 and gain 1.0, the result is 840 / 400
    // = 2.1.
    return lines / REFERENCE_EXPOSURE_LINES * gain;
}

std::array<double, 3> RegisterBank::whiteBalanceBgr(std::uint8_t device) const
{
    if (peek(device, REG_WB_CONTROL) != 0x01)
        return {1.0, 1.0, 1.0};
    auto gainAt = [&](std::uint32_t high) {
        // A 16-bit pair divided by 128: 0x0100 gives 2.0.
        return static_cast<double>((static_cast<std::uint32_t>(peek(device, high)) << 8) | peek(device, high + 1)) /
               128.0;
    };
    const double r = gainAt(REG_WB_RED_HIGH), g = gainAt(REG_WB_RED_HIGH + 2), b = gainAt(REG_WB_RED_HIGH + 4);
    // Reordered to match the B, G, R channel order of the images.
    return {b, g, r};
}

void RegisterBank::setDataBlock(std::uint8_t selector, std::vector<std::uint8_t> bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_dataBlocks[selector] = std::move(bytes);
}

HResult RegisterBank::readDataBlock(std::uint8_t selector, std::uint8_t* buffer, std::uint32_t length,
                                    std::uint32_t* returned)
{
    if (!buffer || !returned)
        return CAP_E_POINTER;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_dataBlocks.find(selector);
    // An unknown selector leaves *returned unset.
    if (it == m_dataBlocks.end())
        return CAP_E_INVALIDARG;
    // Truncated to the smaller size: a 6-byte block read with length 4 returns 4, and with length
    // 10 returns 6.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(length, it->second.size()));
    // Skipped for a zero count, so an empty block or a zero length copies nothing.
    if (n > 0)
        std::memcpy(buffer, it->second.data(), n);
    *returned = n;
    return CAP_S_OK;
}

void RegisterBank::freeze(std::uint8_t device, std::uint32_t address, bool frozen)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (frozen)
        m_frozen.insert({device, address});
    else
        m_frozen.erase({device, address});
}

void RegisterBank::failAccess(std::uint8_t device, std::uint32_t address, bool failReads, bool failWrites)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Key key{device, address};
    // Each call sets both flags, so passing false lifts that kind of failure.
    if (failReads)
        m_failReads.insert(key);
    else
        m_failReads.erase(key);
    if (failWrites)
        m_failWrites.insert(key);
    else
        m_failWrites.erase(key);
}

void RegisterBank::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Register values and the log stay as they are.
    m_frozen.clear();
    m_failReads.clear();
    m_failWrites.clear();
}

std::vector<RegisterAccess> RegisterBank::log() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A copy, oldest access first.
    return {m_log.begin(), m_log.end()};
}

void RegisterBank::clearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log.clear();
}

} // namespace halvern_sdk::platform
