#pragma once
// Sensor control of the stereo camera module, register by register through
// its extension unit: exposure, gain, white balance, frame time and the
// sensor reset. Caches the last exposure, gain and white balance written so
// a reset can apply them again and the camera can report them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/capture/CaptureFramework.h"
#include "platform/capture/ExtensionUnit.h"

namespace halvern_sdk::video_capture {

using HRESULT_T = long;

class OV_Ext {
public:
    // Device addresses on the register interface.
    static constexpr uint8_t BRIDGE = 0xC0;
    static constexpr uint8_t MASTER_SENSOR = 0xC1;
    static constexpr uint8_t SLAVE_SENSOR = 0xC2;
    // The sensors run at this many lines per second.
    static constexpr double LINES_PER_SECOND = 25200.0;

    OV_Ext() = default;
    OV_Ext(const OV_Ext&) = delete;
    OV_Ext& operator=(const OV_Ext&) = delete;

    // Opens the register interface on the capture device's filter.
    HRESULT_T Initialize(const std::shared_ptr<platform::Filter>& deviceFilter);
    // Finds the camera module by its friendly name in a graph of its own and
    // opens the register interface on it, before any capture graph exists.
    HRESULT_T Initialize(int unused);
    // The first video-input device whose friendly name contains `name`
    // (upper-case comparison). E_NOTIMPL when there is none.
    static HRESULT_T GetCapDevice(std::shared_ptr<platform::CaptureFilter>& out, std::string name,
                                  int unused);
    bool isOpen() const;
    // Closes the register interface (the cached values stay).
    void close();

    // Reads the component's data block `selector` (1: the firmware block);
    // failures are returned, not reported.
    HRESULT_T ReadDataBlock(uint8_t selector, uint8_t* buffer, uint32_t length);
    // Plain register access; failures are returned, not reported.
    HRESULT_T ReadRegister(uint32_t address, uint32_t* value, uint8_t device);
    // Writes, reads back and warns "camera register did not change value."
    // when the value read differs; the write's result is returned.
    HRESULT_T WriteRegister(uint32_t address, uint32_t value, uint8_t device);

    HRESULT_T SetManualExposureGain();
    HRESULT_T SetAutoExposureGain();
    HRESULT_T SetManualWhite();
    HRESULT_T SetExposure(uint32_t exposure);
    HRESULT_T GetExposure(uint32_t* master, uint32_t* slave);
    HRESULT_T SetGain(float gain);
    HRESULT_T GetGain(float* master, float* slave);
    HRESULT_T SetWhiteBal(float red, float green, float blue);
    HRESULT_T GetWhiteBal(float* masterRed, float* masterGreen, float* masterBlue, float* slaveRed,
                          float* slaveGreen, float* slaveBlue);
    // Frame length in lines (made even) on both sensors; `rate` (may be null)
    // receives the resulting whole frame rate.
    HRESULT_T SetFrameTime(uint32_t lines, uint16_t* rate);
    // Writes the reset table and re-applies the cached settings; lengthens
    // the frame when the cached exposure no longer fits and lowers `rate`.
    HRESULT_T reset(uint16_t& rate);

    // The sensor's 7-bit analogue gain code for a gain of 1.0 to 15.5.
    static uint32_t GainToCode(float gain);
    static float CodeToGain(uint32_t code);

    // What was last written (0 when nothing, or after automatic exposure).
    struct Cached {
        float gain = 0.0f;
        uint32_t exposure = 0;
        float whiteBalance[3] = {0.0f, 0.0f, 0.0f};
    };
    Cached cached() const;

private:
    // Master first, then slave; `times` writes to each in a row.
    HRESULT_T writeBothSensors(uint32_t address, uint32_t value, int times = 1);

    float m_gain = 0.0f;
    uint32_t m_exposure = 0;
    float m_whiteBalance[3] = {0.0f, 0.0f, 0.0f};
    uint8_t m_sensors[2] = {MASTER_SENSOR, SLAVE_SENSOR};
    std::shared_ptr<platform::ExtensionUnit> m_extension;
    mutable std::mutex m_mutex;
};

} // namespace halvern_sdk::video_capture
