#pragma once
// The register bank of the simulated camera module: the bridge (0xC0) and
// the two sensors (0xC1 master, 0xC2 slave), one byte per register, plus
// the firmware data block. Registers never written read as their power-up
// value (0 unless listed in the constructor).
//
// Test hooks: a register can be frozen (writes are accepted but change
// nothing, so a read-back differs) or made to fail (reads and/or writes
// give CAP_E_DEVICE_FAILURE); the latest accesses (up to LOG_CAPACITY) are
// logged in order.

#include <array>
#include <deque>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/capture/CaptureFramework.h"

namespace halvern_sdk::platform {

// Sensor registers with an effect on the simulated images.
inline constexpr std::uint32_t REG_EXPOSURE_HIGH = 0x0202;
inline constexpr std::uint32_t REG_EXPOSURE_LOW = 0x0203;
inline constexpr std::uint32_t REG_GAIN = 0x0205;
inline constexpr std::uint32_t REG_FRAME_LENGTH_HIGH = 0x0340;
inline constexpr std::uint32_t REG_FRAME_LENGTH_LOW = 0x0341;
inline constexpr std::uint32_t REG_WB_RED_HIGH = 0x3400;  // .. 0x3405: R, G, B, high then low, 128 = 1.0
inline constexpr std::uint32_t REG_WB_CONTROL = 0x3406;   // 0x01 manual
inline constexpr std::uint32_t REG_AEC_CONTROL = 0x3503;  // 0x17 manual exposure and gain

// Lines per second of the sensors: a frame of L lines lasts L / 25200 s.
inline constexpr double SENSOR_LINES_PER_SECOND = 25200.0;
// Exposure (in lines) that renders at brightness 1.0 with gain 1.0.
inline constexpr double REFERENCE_EXPOSURE_LINES = 400.0;

struct RegisterAccess {
    bool write = false;
    std::uint8_t device = 0;
    std::uint32_t address = 0;
    std::uint32_t value = 0;  // written, or read back
};

class RegisterBank {
public:
    static constexpr std::size_t LOG_CAPACITY = 4096;

    RegisterBank();

    HResult read(std::uint32_t address, std::uint32_t* value, std::uint8_t device);
    HResult write(std::uint32_t address, std::uint32_t value, std::uint8_t device);

    // Bank state without logging, for the renderer and for tests.
    std::uint8_t peek(std::uint8_t device, std::uint32_t address) const;
    void poke(std::uint8_t device, std::uint32_t address, std::uint8_t value);

    // Sets both sensors' frame length to match a frame rate (done when a
    // format is chosen).
    void setFrameRate(std::uint32_t framesPerSecond);
    // Lines per frame of a sensor (0xC1 or 0xC2).
    std::uint32_t frameLength(std::uint8_t device) const;
    // What a sensor's exposure, gain and white balance do to its image.
    // Automatic exposure (0x3503 not 0x17) renders at brightness 1.0, and
    // automatic white balance (0x3406 not 0x01) at neutral colour.
    double brightness(std::uint8_t device) const;
    std::array<double, 3> whiteBalanceBgr(std::uint8_t device) const;

    void setDataBlock(std::uint8_t selector, std::vector<std::uint8_t> bytes);
    HResult readDataBlock(std::uint8_t selector, std::uint8_t* buffer, std::uint32_t length, std::uint32_t* returned);

    void freeze(std::uint8_t device, std::uint32_t address, bool frozen = true);
    void failAccess(std::uint8_t device, std::uint32_t address, bool failReads, bool failWrites);
    void clearFaults();

    std::vector<RegisterAccess> log() const;
    void clearLog();

private:
    using Key = std::pair<std::uint8_t, std::uint32_t>;
    static bool knownDevice(std::uint8_t device);

    mutable std::mutex m_mutex;
    std::map<Key, std::uint8_t> m_values;
    std::map<std::uint8_t, std::vector<std::uint8_t>> m_dataBlocks;
    std::set<Key> m_frozen;
    std::set<Key> m_failReads;
    std::set<Key> m_failWrites;
    std::deque<RegisterAccess> m_log;
};

} // namespace halvern_sdk::platform
