/*
 * Drives the stereo module's two sensors and its bridge through one extension unit, register by
 * register. Initialize opens the unit, either on a given filter or after finding the module by
 * name. Every later call copies the unit pointer under the mutex, so close may run on another
 * thread. Setters read each sensor's mode register, switch it to manual when needed, then write
 * master and slave. The cache is updated only after both succeed, and reset writes a fixed table
 * and replays that cache. Multi-byte values are split across high and low byte registers and
 * recombined on read.
 */
#include "video_capture/omnivision/OVControlInterface.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "video_capture/CameraLog.h"

namespace halvern_sdk::video_capture {

namespace {

// Exposure and frame length are 16-bit values split over a high and a low 8-bit register.
constexpr uint32_t REG_EXPOSURE_HIGH = 0x0202;
constexpr uint32_t REG_EXPOSURE_LOW = 0x0203;
constexpr uint32_t REG_GAIN = 0x0205;
constexpr uint32_t REG_FRAME_LENGTH_HIGH = 0x0340;
constexpr uint32_t REG_FRAME_LENGTH_LOW = 0x0341;
// Three channels of two bytes each, high byte first, at offsets 2c and 2c+1.
constexpr uint32_t REG_WHITE_BALANCE = 0x3400;  // 0x3400 .. 0x3405
constexpr uint32_t REG_WHITE_BALANCE_MODE = 0x3406;
constexpr uint32_t REG_EXPOSURE_GAIN_MODE = 0x3503;
constexpr uint32_t MANUAL_EXPOSURE_GAIN = 0x17;
constexpr uint32_t AUTO_EXPOSURE_GAIN = 0x10;
constexpr uint32_t MANUAL_WHITE = 0x01;
constexpr uint32_t BRIDGE_WHITE_A = 0x186000;
constexpr uint32_t BRIDGE_WHITE_B = 0x186800;

// One register write of the reset table.
struct RegisterValue {
    uint32_t address;
    uint32_t value;
};

constexpr RegisterValue RESET_TABLE[] = {
    {0x5047, 0x01}, {0x5001, 0x00}, {0x5000, 0x86}, {0x5805, 0x04}, {0x580D, 0x04},
    {0x5815, 0x04}, {0x5804, 0x1F}, {0x580C, 0x16}, {0x5814, 0x11}, {0x3A10, 0x22},
    {0x3A0F, 0x26}, {0x3A1E, 0x22}, {0x3A1B, 0x26},
};

// Masks to 32 bits so a negative result prints as its 32-bit code; -1, for example, gives
// "ffffffff".
std::string hexLower(long value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(value) & 0xFFFFFFFFUL);
    return text;
}

} // namespace

// Reports through sensorFailureMessage, with the enclosing function's signature as the location.
#define OV_REPORT_FAILURE(hr) \
    VC_REPORT_ERROR(sensorFailureMessage(__PRETTY_FUNCTION__, static_cast<long>(hr)))

HRESULT_T OV_Ext::Initialize(const std::shared_ptr<platform::Filter>& deviceFilter)
{
    if (!deviceFilter) return platform::CAP_E_POINTER;
    std::shared_ptr<platform::ExtensionUnit> unit;
    // A failed unit creation is reported and returns CAP_E_FAIL, not the creation's own code.
    HRESULT_T hr = platform::ExtensionUnit::create(platform::EXTENSION_UNIT_CLASS_NAME, unit);
    if (hr < 0 || !unit) {
        VC_REPORT_ERROR("OV dll not registered");
        return platform::CAP_E_FAIL;
    }
    hr = unit->open(deviceFilter);
    if (hr < 0) {
        VC_REPORT_ERROR("OVCamUVC_Ext com_error: 0x" + hexLower(hr));
        return platform::CAP_E_FAIL;
    }
    // The open runs outside the lock, and only the swap into m_extension is guarded. open's own
    // result is returned, which may be a positive success code.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_extension = std::move(unit);
    return hr;
}

HRESULT_T OV_Ext::GetCapDevice(std::shared_ptr<platform::CaptureFilter>& out, std::string name,
                               int /*unused*/)
{
    auto upper = [](std::string text) {
        // Truncation applies to both the wanted name and each device name, so matching compares at
        // most their first 79 characters.
        if (text.size() > 79) text.resize(79);  // the platform's 80-byte name buffer
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        return text;
    };
    std::vector<std::shared_ptr<platform::DeviceMoniker>> devices;
    const HRESULT_T listed = platform::DeviceEnumerator().enumerate(devices);
    if (listed < 0) {
        VC_REPORT_ERROR(sensorFailureMessage(__PRETTY_FUNCTION__, listed));
        return listed;
    }
    const std::string wanted = upper(name);
    for (const auto& device : devices) {
        std::string friendly;
        // Devices without a readable friendly name are skipped rather than failing the search.
        if (!device || device->readProperty("FriendlyName", friendly) < 0) continue;
        if (upper(friendly).find(wanted) == std::string::npos) continue;
        std::shared_ptr<platform::CaptureFilter> filter;
        const HRESULT_T bound = device->bindToFilter(filter);
        // The first name match ends the search even when binding fails. In that case out is left
        // unchanged and the bind's error is returned.
        if (bound >= 0) out = std::move(filter);
        return bound;
    }
    return platform::CAP_E_NOTIMPL;
}

HRESULT_T OV_Ext::Initialize(int /*unused*/)
{
    const std::string name = "USB Camera_OVL05B";
    // A graph local to this call holds the device while the unit is opened on it.
    platform::FilterGraph graph;
    VC_REPORT_INFO("Searching for " + name + " camera... ");
    std::shared_ptr<platform::CaptureFilter> device;
    HRESULT_T hr = GetCapDevice(device, name, 0);
    if (hr < 0 || !device) {
        VC_REPORT_ERROR("ERROR - Could not find camera.");
        return hr < 0 ? hr : platform::CAP_E_FAIL;
    }
    VC_REPORT_INFO("...camera found.");
    hr = graph.addFilter(device, "Camera");
    if (hr < 0) {
        VC_REPORT_ERROR("ERROR - AddFilter failed.");
        return hr;
    }
    hr = Initialize(device);
    // The filter leaves the graph whatever Initialize returned.
    graph.removeFilter(device);
    return hr;
}

bool OV_Ext::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_extension != nullptr;
}

void OV_Ext::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_extension.reset();
}

HRESULT_T OV_Ext::ReadDataBlock(uint8_t selector, uint8_t* buffer, uint32_t length)
{
    std::shared_ptr<platform::ExtensionUnit> unit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The pointer is copied under the lock so a concurrent close cannot destroy the unit
        // during the call; the call itself runs unlocked.
        unit = m_extension;
    }
    if (!unit) return platform::CAP_E_UNEXPECTED;
    uint32_t returned = 0;
    // The count of bytes actually returned is not passed back to the caller.
    return unit->readDataBlock(selector, buffer, length, &returned);
}

HRESULT_T OV_Ext::ReadRegister(uint32_t address, uint32_t* value, uint8_t device)
{
    std::shared_ptr<platform::ExtensionUnit> unit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unit = m_extension;
    }
    if (!unit) return platform::CAP_E_UNEXPECTED;
    return unit->readRegister(address, value, device);
}

HRESULT_T OV_Ext::WriteRegister(uint32_t address, uint32_t value, uint8_t device)
{
    std::shared_ptr<platform::ExtensionUnit> unit;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        unit = m_extension;
    }
    if (!unit) return platform::CAP_E_UNEXPECTED;
    // A failed read-back returns its error even though the write succeeded. A mismatch only warns
    // and still returns the write's result.
    const HRESULT_T written = unit->writeRegister(address, value, device);
    if (written < 0) return written;
    uint32_t readBack = 0;
    const HRESULT_T read = unit->readRegister(address, &readBack, device);
    if (read < 0) return read;
    if (readBack != value) VC_REPORT_WARNING("camera register did not change value.");
    return written;
}

HRESULT_T OV_Ext::writeBothSensors(uint32_t address, uint32_t value, int times)
{
    HRESULT_T hr = 0;
    // Stops at the first failing write, so a failure on the master leaves the slave untouched.
    // With times 2, each sensor gets the same write twice before the next sensor.
    for (uint8_t sensor : m_sensors) {
        for (int write = 0; write < times; ++write) {
            hr = WriteRegister(address, value, sensor);
            if (hr < 0) return hr;
        }
    }
    return hr;
}

HRESULT_T OV_Ext::SetManualExposureGain()
{
    const HRESULT_T hr = writeBothSensors(REG_EXPOSURE_GAIN_MODE, MANUAL_EXPOSURE_GAIN, 2);
    if (hr < 0) OV_REPORT_FAILURE(hr);
    return hr;
}

HRESULT_T OV_Ext::SetAutoExposureGain()
{
    const HRESULT_T hr = writeBothSensors(REG_EXPOSURE_GAIN_MODE, AUTO_EXPOSURE_GAIN, 2);
    if (hr < 0) {
        OV_REPORT_FAILURE(hr);
        return hr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Clearing the cache makes reset skip replaying gain and exposure, since it treats a zero gain
    // as nothing set.
    m_gain = 0.0f;
    m_exposure = 0;
    return hr;
}

HRESULT_T OV_Ext::SetManualWhite()
{
    HRESULT_T hr = writeBothSensors(REG_WHITE_BALANCE_MODE, MANUAL_WHITE);
    // The two bridge writes run only after both sensors accepted manual mode; the first failure
    // ends the chain.
    if (hr >= 0) hr = WriteRegister(BRIDGE_WHITE_A, 0xFE, BRIDGE);
    if (hr >= 0) hr = WriteRegister(BRIDGE_WHITE_B, 0xFE, BRIDGE);
    if (hr < 0) OV_REPORT_FAILURE(hr);
    return hr;
}

HRESULT_T OV_Ext::SetExposure(uint32_t exposure)
{
    HRESULT_T hr = 0;
    for (uint8_t sensor : m_sensors) {
        uint32_t mode = 0;
        hr = ReadRegister(REG_EXPOSURE_GAIN_MODE, &mode, sensor);
        if (hr < 0) {
            OV_REPORT_FAILURE(hr);
            return hr;
        }
        // SetManualExposureGain switches both sensors, so once the master's check has switched
        // them, the slave reads manual and is not written again.
        if (mode != MANUAL_EXPOSURE_GAIN) {
            hr = SetManualExposureGain();
            if (hr < 0) {
                OV_REPORT_FAILURE(hr);
                return hr;
            }
        }
        // For example, 1000 (0x3E8) writes 0x03 high and 0xE8 low; bits above 16 are dropped.
        hr = WriteRegister(REG_EXPOSURE_HIGH, (exposure >> 8) & 0xFF, sensor);
        if (hr >= 0) hr = WriteRegister(REG_EXPOSURE_LOW, exposure & 0xFF, sensor);
        if (hr < 0) {
            OV_REPORT_FAILURE(hr);
            return hr;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The cache changes only after both sensors took the value, so a failure part way keeps the
    // previous one.
    m_exposure = exposure;
    return hr;
}

HRESULT_T OV_Ext::GetExposure(uint32_t* master, uint32_t* slave)
{
    // Index 0 is the master and 1 the slave; a null pointer skips that sensor. A failure returns
    // at once, possibly after the master's value was already written.
    uint32_t* out[2] = {master, slave};
    for (int i = 0; i < 2; ++i) {
        if (!out[i]) continue;
        uint32_t high = 0, low = 0;
        HRESULT_T hr = ReadRegister(REG_EXPOSURE_HIGH, &high, m_sensors[i]);
        if (hr >= 0) hr = ReadRegister(REG_EXPOSURE_LOW, &low, m_sensors[i]);
        if (hr < 0) return hr;
        *out[i] = ((high & 0xFF) << 8) | (low & 0xFF);
    }
    return 0;
}

uint32_t OV_Ext::GainToCode(float gain)
{
    float g = gain;
    // Clamped to 1.0..15.5 before the logarithm, so the code stays within 7 bits.
    if (!(g < 15.5f)) g = 15.5f;  // also catches NaN
    if (g < 1.0f) g = 1.0f;
    // n counts whole doublings (0 to 3), and 16*(2^n - 1) sets one bit from bit 4 upward per
    // doubling. The low four bits hold the remainder in sixteenths: 3.0 gives n = 1 and 16 +
    // 16*(1.5 - 1) = 24, while 15.5 gives 112 + 15 = 127.
    const int n = static_cast<int>(std::floor(std::log(g) / std::log(2.0f)));
    const float power = static_cast<float>(1 << n);
    return static_cast<uint32_t>(16 * ((1 << n) - 1)) +
           static_cast<uint32_t>(16.0f * (g / power - 1.0f));
}

float OV_Ext::CodeToGain(uint32_t code)
{
    float gain = 1.0f;
    // Each set bit from 4 to 7 doubles the gain, and the low nibble adds sixteenths. 24 gives 2 *
    // (1 + 8/16) = 3.0, the inverse of GainToCode.
    for (int bit = 7; bit >= 4; --bit) gain *= 1.0f + static_cast<float>((code >> bit) & 1u);
    return gain * (1.0f + static_cast<float>(code & 0x0Fu) * 0.0625f);
}

HRESULT_T OV_Ext::SetGain(float gain)
{
    const uint32_t code = GainToCode(gain);
    HRESULT_T hr = 0;
    for (uint8_t sensor : m_sensors) {
        uint32_t mode = 0;
        hr = ReadRegister(REG_EXPOSURE_GAIN_MODE, &mode, sensor);
        if (hr < 0) return hr;
        // As in SetExposure, the switch covers both sensors at once.
        if (mode != MANUAL_EXPOSURE_GAIN) SetManualExposureGain();
        hr = WriteRegister(REG_GAIN, code, sensor);
        if (hr < 0) return hr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gain = gain;
    return hr;
}

HRESULT_T OV_Ext::GetGain(float* master, float* slave)
{
    float* out[2] = {master, slave};
    for (int i = 0; i < 2; ++i) {
        if (!out[i]) continue;
        uint32_t code = 0;
        const HRESULT_T hr = ReadRegister(REG_GAIN, &code, m_sensors[i]);
        if (hr < 0) return hr;
        *out[i] = CodeToGain(code);
    }
    return 0;
}

HRESULT_T OV_Ext::SetWhiteBal(float red, float green, float blue)
{
    const float gains[3] = {red, green, blue};
    int32_t codes[3];
    // Gains become fixed point with 7 fractional bits, truncated: 1.5 gives 192, written as high
    // 0x00 and low 0xC0.
    for (int c = 0; c < 3; ++c) codes[c] = static_cast<int32_t>(std::trunc(gains[c] * 128.0f));
    HRESULT_T hr = 0;
    for (uint8_t sensor : m_sensors) {
        uint32_t mode = 0;
        hr = ReadRegister(REG_WHITE_BALANCE_MODE, &mode, sensor);
        if (hr < 0) {
            OV_REPORT_FAILURE(hr);
            return hr;
        }
        if (mode != MANUAL_WHITE) {
            hr = SetManualWhite();
            if (hr < 0) {
                OV_REPORT_FAILURE(hr);
                return hr;
            }
        }
        // The channel loop stops at the first failed write, and the check below reports it.
        for (int c = 0; c < 3 && hr >= 0; ++c) {
            const uint32_t code = static_cast<uint32_t>(codes[c]);
            hr = WriteRegister(REG_WHITE_BALANCE + 2 * c, (code >> 8) & 0xFF, sensor);
            if (hr >= 0) hr = WriteRegister(REG_WHITE_BALANCE + 2 * c + 1, code & 0xFF, sensor);
        }
        if (hr < 0) {
            OV_REPORT_FAILURE(hr);
            return hr;
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_whiteBalance[0] = red;
    m_whiteBalance[1] = green;
    m_whiteBalance[2] = blue;
    return hr;
}

HRESULT_T OV_Ext::GetWhiteBal(float* masterRed, float* masterGreen, float* masterBlue,
                              float* slaveRed, float* slaveGreen, float* slaveBlue)
{
    float* out[2][3] = {{masterRed, masterGreen, masterBlue}, {slaveRed, slaveGreen, slaveBlue}};
    for (int i = 0; i < 2; ++i) {
        if (!out[i][0]) continue;  // the slave's red pointer decides for the slave
        for (int c = 0; c < 3; ++c) {
            uint32_t high = 0, low = 0;
            HRESULT_T hr = ReadRegister(REG_WHITE_BALANCE + 2 * c, &high, m_sensors[i]);
            if (hr >= 0) hr = ReadRegister(REG_WHITE_BALANCE + 2 * c + 1, &low, m_sensors[i]);
            if (hr < 0) {
                OV_REPORT_FAILURE(hr);
                return hr;
            }
            // Channels with a null pointer are still read, just not stored. The value is the code
            // divided by 128, so 192 reads back as 1.5.
            if (out[i][c])
                *out[i][c] = static_cast<float>(((high & 0xFF) << 8) | (low & 0xFF)) / 128.0f;
        }
    }
    return 0;
}

HRESULT_T OV_Ext::SetFrameTime(uint32_t lines, uint16_t* rate)
{
    // No frame has zero lines; the rate would be undefined.
    if (lines == 0) {
        VC_REPORT_ERROR(sensorFailureMessage(__PRETTY_FUNCTION__, platform::CAP_E_INVALIDARG));
        return platform::CAP_E_INVALIDARG;
    }
    // Rounded up to even: 501 lines become 502, which gives a rate of trunc(25200 / 502) = 50.
    const uint32_t length = lines + (lines & 1u);
    HRESULT_T hr = 0;
    for (uint8_t sensor : m_sensors) {
        hr = WriteRegister(REG_FRAME_LENGTH_HIGH, (length >> 8) & 0xFF, sensor);
        if (hr >= 0) hr = WriteRegister(REG_FRAME_LENGTH_LOW, length & 0xFF, sensor);
        // A failure on the master stops before the slave is written, and rate is left unchanged on
        // any failure.
        if (hr < 0) break;
    }
    if (hr < 0) {
        OV_REPORT_FAILURE(hr);
        return hr;
    }
    if (rate) *rate = static_cast<uint16_t>(std::trunc(LINES_PER_SECOND / length));
    return hr;
}

HRESULT_T OV_Ext::reset(uint16_t& rate)
{
    HRESULT_T hr = 0;
    for (uint8_t sensor : m_sensors) {
        // Every table entry goes to the master before any goes to the slave. The first failing
        // write ends the reset with the cache not replayed.
        for (const RegisterValue& entry : RESET_TABLE) {
            hr = WriteRegister(entry.address, entry.value, sensor);
            if (hr < 0) {
                OV_REPORT_FAILURE(hr);
                return hr;
            }
        }
    }
    // A snapshot taken under the lock, so the replay below uses one consistent set even if setters
    // run meanwhile.
    const Cached values = cached();
    // Nothing set since construction, or automatic exposure switched on.
    if (values.gain == 0.0f) return hr;

    hr = SetGain(values.gain);
    // A white balance or exposure never set is 0 in the cache, not a value
    // to apply: writing it would leave the sensors in manual mode with zero
    // colour gains or zero exposure, a black image. Only what was set is
    // applied again.
    const bool whiteBalanceSet =
        values.whiteBalance[0] != 0.0f || values.whiteBalance[1] != 0.0f || values.whiteBalance[2] != 0.0f;
    if (hr >= 0 && whiteBalanceSet)
        hr = SetWhiteBal(values.whiteBalance[0], values.whiteBalance[1], values.whiteBalance[2]);
    if (hr < 0) {
        OV_REPORT_FAILURE(hr);
        return hr;
    }
    if (values.exposure == 0) return hr;

    // The exposure plus a 2% margin must fit the frame. At exposure 600 and rate 50 this gives 612
    // lines against 25200 / 50 = 504; if the master's current frame is shorter, it becomes 612
    // lines and rate becomes trunc(25200 / 612) = 41. A rate of 0 makes frameLines 0.
    const double exposureLines = std::trunc(1.02 * values.exposure);
    const double frameLines = rate ? std::trunc(LINES_PER_SECOND / rate) : 0.0;
    uint32_t high = 0, low = 0;
    // Only the master's frame length is read; SetFrameTime writes both sensors together.
    hr = ReadRegister(REG_FRAME_LENGTH_HIGH, &high, MASTER_SENSOR);
    if (hr >= 0) hr = ReadRegister(REG_FRAME_LENGTH_LOW, &low, MASTER_SENSOR);
    if (hr < 0) {
        OV_REPORT_FAILURE(hr);
        return hr;
    }
    const double currentLines = static_cast<double>(((high & 0xFF) << 8) | (low & 0xFF));
    if (exposureLines >= frameLines && exposureLines > currentLines) {
        hr = SetFrameTime(static_cast<uint32_t>(exposureLines), &rate);
        if (hr < 0) {
            OV_REPORT_FAILURE(hr);
            return hr;
        }
    }
    // Exposure is applied last, after the frame has been lengthened when needed.
    hr = SetExposure(values.exposure);
    if (hr < 0) OV_REPORT_FAILURE(hr);
    return hr;
}

OV_Ext::Cached OV_Ext::cached() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // All three groups are copied under one lock, so gain, exposure and white balance come from
    // the same moment.
    Cached values;
    values.gain = m_gain;
    values.exposure = m_exposure;
    for (int c = 0; c < 3; ++c) values.whiteBalance[c] = m_whiteBalance[c];
    return values;
}

} // namespace halvern_sdk::video_capture
