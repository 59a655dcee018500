/*
 * Drives a stereo camera whose single capture device has two MJPEG outputs. initImpl finds the
 * device and builds a filter graph in which each output pin (master and slave, swapped when
 * reversed) feeds a grab filter carrying that side's callback, followed by a null renderer; it
 * then initialises the sensor and leaves the graph stopped. resetImpl stops the graph, reconnects
 * the pins in the requested format, runs it, sets the windows and the sensor rate, and only then
 * stores the settings. Frame getters tell the device once per reset that the host took a pair.
 */
#include "video_capture/CamOV9726.h"

#include <cmath>

#include "video_capture/CameraLog.h"

namespace halvern_sdk::video_capture {

using namespace platform;

// A failed platform call: reported where it happened, -8 to the caller.
#define OV9726_FAIL(hr)            \
    do {                           \
        VC_REPORT_HR(hr);          \
        return VC_DEVICE_FAILURE;  \
    } while (0)

namespace {

// Negative platform codes map to VC_FAILURE and every other value maps to VC_OK. The sensor's own
// code is not passed on.
VC_RESULT sensorResult(long hr) { return hr < 0 ? VC_FAILURE : VC_OK; }

// A bound of -1 anywhere means no region was requested, and resetImpl then keeps the full-frame
// windows.
bool hasRegion(const CameraROI& roi)
{
    return roi.firstRow != -1 && roi.lastRow != -1 && roi.firstCol != -1 && roi.lastCol != -1;
}

} // namespace

CamOV9726::CamOV9726(bool reversed) : MJPEGCamera("OV9726"), m_reversed(reversed) {}

CamOV9726::CamOV9726(std::string name, bool reversed) : MJPEGCamera(std::move(name)), m_reversed(reversed) {}

CamOV9726::~CamOV9726()
{
    releaseGraph();
}

// Stopping first joins the streaming threads, so no callback is running while the grab filters
// lose their callbacks. The raw pins taken from the device are cleared before the device itself is
// released.
void CamOV9726::releaseGraph()
{
    if (m_graph) m_graph->stop();  // joins the streaming threads
    if (m_masterGrab) m_masterGrab->SetCallback(nullptr);
    if (m_slaveGrab) m_slaveGrab->SetCallback(nullptr);
    m_masterPin = nullptr;
    m_slavePin = nullptr;
    m_graph.reset();
    m_masterGrab.reset();
    m_slaveGrab.reset();
    m_masterRenderer.reset();
    m_slaveRenderer.reset();
    m_device.reset();
}

SensorWindow CamOV9726::window(int camera) const
{
    // Indices other than 0 and 1 get an empty SensorWindow instead of a read past the two stored
    // windows.
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return camera == 0 || camera == 1 ? m_windows[camera] : SensorWindow{};
}

void CamOV9726::setWindow(int camera, const SensorWindow& window)
{
    // Callers in this file pass only the two camera indices. The mutex pairs with window(),
    // because getCameraInfo reads the windows that resets write.
    std::lock_guard<std::mutex> lock(m_windowMutex);
    m_windows[camera] = window;
}

VC_RESULT CamOV9726::initImpl(CAPTURE_SETTING& settings)
{
    // A camera whose earlier initialisation or reset failed starts from
    // nothing: the settings in effect go back to none as well, so the reset
    // that follows runs the new graph even for the same size and rate.
    releaseGraph();
    m_initialised.store(false);
    storeSettings(CAPTURE_SETTING{});

    m_graph = std::make_shared<FilterGraph>();

    // A success code that returns no device still counts as not found, and is reported by name
    // rather than by code.
    HResult hr = FindCaptureDevice(m_device, m_devicePath);
    if (capFailed(hr) || !m_device) {
        VC_REPORT_ERROR(m_friendlyName + " camera not Found!\n");
        return VC_DEVICE_FAILURE;
    }
    hr = m_graph->addFilter(m_device, "Camera");
    if (capFailed(hr)) OV9726_FAIL(hr);

    // Not reversed, the master is the device's second output.
    hr = GetPin(PinDirection::Output, m_reversed ? 0 : 1, m_masterPin, *m_device);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = GetPin(PinDirection::Output, m_reversed ? 1 : 0, m_slavePin, *m_device);
    if (capFailed(hr)) OV9726_FAIL(hr);

    // The size is set on both pins only when both dimensions are non-zero. Otherwise the master
    // pin's current size is read back into the caller's settings: for example, width 0 with height
    // 480 becomes the device's own width and height.
    const bool sizeGiven = settings.frameHeight != 0 && settings.frameWidth != 0;
    if (sizeGiven) {
        hr = SetFormat(*m_masterPin, settings.frameHeight, settings.frameWidth, settings.frameRate);
        if (capFailed(hr)) OV9726_FAIL(hr);
        hr = SetFormat(*m_slavePin, settings.frameHeight, settings.frameWidth, settings.frameRate);
        if (capFailed(hr)) OV9726_FAIL(hr);
    } else {
        hr = GetFrameResolution(*m_masterPin, settings.frameWidth, settings.frameHeight);
        if (capFailed(hr)) OV9726_FAIL(hr);
    }
    // The device's rate is taken only where the caller left it open: a rate
    // asked for was matched exactly by the format above.
    if (!sizeGiven || settings.frameRate == 0) {
        hr = GetFrameRate(*m_masterPin, settings.frameRate);
        if (capFailed(hr)) OV9726_FAIL(hr);
    }

    // Each grab filter reports its construction result through hr, so hr is checked before the
    // filter is used.
    m_masterGrab = std::make_shared<CGrabFilter>(&hr, MEDIASUBTYPE_MJPG);
    if (capFailed(hr)) OV9726_FAIL(hr);
    m_slaveGrab = std::make_shared<CGrabFilter>(&hr, MEDIASUBTYPE_MJPG);
    if (capFailed(hr)) OV9726_FAIL(hr);
    if (capFailed(m_masterGrab->SetCallback(m_callbacks[VC_MASTER].get())) ||
        capFailed(m_slaveGrab->SetCallback(m_callbacks[VC_SLAVE].get())))
        return VC_FAILURE;

    hr = m_graph->addFilter(m_masterGrab, "");
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = m_graph->addFilter(m_slaveGrab, "");
    if (capFailed(hr)) OV9726_FAIL(hr);

    // Per side, the chain runs from the output pin to the grab filter to the null renderer, which
    // ends the chain.
    hr = ConnectPinFilter(*m_graph, *m_masterPin, *m_masterGrab);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = ConnectPinFilter(*m_graph, *m_slavePin, *m_slaveGrab);
    if (capFailed(hr)) OV9726_FAIL(hr);

    hr = AddNullRenderer(*m_graph, m_masterRenderer);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = AddNullRenderer(*m_graph, m_slaveRenderer);
    if (capFailed(hr)) OV9726_FAIL(hr);

    hr = ConnectFilters(*m_graph, *m_masterGrab, *m_masterRenderer);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = ConnectFilters(*m_graph, *m_slaveGrab, *m_slaveRenderer);
    if (capFailed(hr)) OV9726_FAIL(hr);

    hr = m_graph->render(*m_masterPin);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = m_graph->render(*m_slavePin);
    if (capFailed(hr)) OV9726_FAIL(hr);

    // The sensor is set up only once the graph is complete. A negative result fails without a
    // platform report and leaves m_initialised false.
    if (m_sensor.Initialize(m_device) < 0) return VC_DEVICE_FAILURE;

    // The graph runs once the reset of init's applySettings starts it.
    m_initialised.store(true);
    return VC_OK;
}

VC_RESULT CamOV9726::resetImpl(CAPTURE_SETTING& settings)
{
    // A request matching the stored rate and size is a no-op, even when its regions differ. After
    // initImpl the stored settings are all zero, so the first reset with real values goes through.
    const CAPTURE_SETTING current = this->settings();
    if (settings.frameRate == current.frameRate && settings.frameHeight == current.frameHeight &&
        settings.frameWidth == current.frameWidth)
        return VC_OK;
    if (!m_initialised.load() || !m_graph) {
        VC_REPORT_ERROR("Cannot reset the camera: camera is not initialized.");
        return VC_FAILURE;
    }

    // The graph must be stopped before pins are disconnected. m_initialised goes false and the
    // gate is raised before any link is touched.
    HResult hr = m_graph->stop();
    if (capFailed(hr)) OV9726_FAIL(hr);
    m_initialised.store(false);
    raiseResetGate();
    // Samples of the old configuration must never pair with new ones.
    clearSampleState();

    Pin* masterInput = nullptr;
    Pin* slaveInput = nullptr;
    hr = GetPin(PinDirection::Input, 0, masterInput, *m_masterGrab);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = GetPin(PinDirection::Input, 0, slaveInput, *m_slaveGrab);
    if (capFailed(hr)) OV9726_FAIL(hr);

    // Only the device-to-grab links are broken, at both ends of each; the grab-to-renderer links
    // stay in place.
    for (Pin* pin : {masterInput, m_masterPin, slaveInput, m_slavePin}) {
        hr = m_graph->disconnect(*pin);
        if (capFailed(hr)) OV9726_FAIL(hr);
    }

    // A zero dimension keeps the master's current size and writes it into settings, which
    // storeSettings then records.
    if (settings.frameHeight == 0 || settings.frameWidth == 0) {
        hr = GetFrameResolution(*m_masterPin, settings.frameWidth, settings.frameHeight);
        if (capFailed(hr)) OV9726_FAIL(hr);
    } else {
        hr = SetFormat(*m_masterPin, settings.frameHeight, settings.frameWidth, settings.frameRate);
        if (capFailed(hr)) OV9726_FAIL(hr);
        hr = SetFormat(*m_slavePin, settings.frameHeight, settings.frameWidth, settings.frameRate);
        if (capFailed(hr)) OV9726_FAIL(hr);
    }

    hr = m_graph->connect(*m_masterPin, *masterInput);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = m_graph->connect(*m_slavePin, *slaveInput);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = m_graph->render(*m_masterPin);
    if (capFailed(hr)) OV9726_FAIL(hr);
    hr = m_graph->render(*m_slavePin);
    if (capFailed(hr)) OV9726_FAIL(hr);
    // This camera hands pairs out at the host's asking; a source filming a
    // script waits for the host's first pair before it starts the script.
    m_hostTookPair.store(false);
    m_device->awaitHost();
    hr = m_graph->run();
    if (capFailed(hr)) OV9726_FAIL(hr);

    // Both windows start at full frame from the origin, and getCameraInfo reports these when no
    // region is set.
    const SensorWindow full{0, 0, static_cast<uint16_t>(settings.frameHeight),
                            static_cast<uint16_t>(settings.frameWidth)};
    setWindow(VC_MASTER, full);
    setWindow(VC_SLAVE, full);

    // Regions are applied only when both sides ask for one; setCameraROI's windows then replace
    // the full-frame ones.
    if (hasRegion(settings.cameraROI[VC_MASTER]) && hasRegion(settings.cameraROI[VC_SLAVE])) {
        if (setCameraROI(settings.cameraROI[VC_MASTER], settings.cameraROI[VC_SLAVE]) < 0)
            return VC_FAILURE;
    }

    uint16_t rate = settings.frameRate;
    hr = static_cast<HResult>(m_sensor.reset(rate));
    if (capFailed(hr)) OV9726_FAIL(hr);

    // Settings are stored only after every step has succeeded. A failed reset therefore leaves the
    // old values, and a retry of the same request is not skipped as unchanged.
    m_initialised.store(true);
    lowerResetGate();
    storeSettings(settings);
    return VC_OK;
}

VC_RESULT CamOV9726::setCameraROI(const CameraROI& master, const CameraROI& slave)
{
    // Bounds are checked against the size held in the stored settings.
    const CAPTURE_SETTING current = this->settings();
    const uint32_t width = current.frameWidth;
    const uint32_t height = current.frameHeight;
    const CameraROI* regions[2] = {&master, &slave};
    for (const CameraROI* roi : regions) {
        // The cast sends a negative bound past any size: lastRow -1 becomes 4294967295 and fails.
        // A last bound equal to the size is allowed.
        if (static_cast<uint32_t>(roi->lastRow) > height ||
            static_cast<uint32_t>(roi->lastCol) > width) {
            VC_REPORT_ERROR("Cannot set camera ROI: ROI out of boundary.");
            return VC_FAILURE;
        }
        // The start is scaled by the region's extent, which must not be empty.
        if (roi->lastRow <= roi->firstRow || roi->lastCol <= roi->firstCol) {
            VC_REPORT_ERROR("Cannot set camera ROI: ROI has no rows or columns.");
            return VC_FAILURE;
        }
    }

    SensorWindow windows[2];
    for (int camera = 0; camera < 2; ++camera) {
        const CameraROI& roi = *regions[camera];
        // The start is the first bound scaled by size over extent: height 480 with rows 60 to 300
        // gives 60*480/240 = 120.
        const double y = std::trunc(static_cast<double>(roi.firstRow) * height /
                                    static_cast<double>(roi.lastRow - roi.firstRow));
        // Columns count back from the right edge: width 640 with columns 80 to 400 gives 640 -
        // 80*640/320 = 480.
        const double x =
            width - std::trunc(static_cast<double>(roi.firstCol) * width /
                               static_cast<double>(roi.lastCol - roi.firstCol));
        // The value is cut to 16 bits, then the low bit is cleared so the start is even; 121
        // becomes 120.
        const uint16_t evenY = static_cast<uint16_t>(static_cast<int64_t>(y)) & 0xFFFEu;
        const uint16_t evenX = static_cast<uint16_t>(static_cast<int64_t>(x)) & 0xFFFEu;
        // Only the start moves, offset by m_rowBase and m_colBase; the window keeps the full frame
        // height and width.
        windows[camera] = SensorWindow{static_cast<uint16_t>(m_rowBase + evenY),
                                       static_cast<uint16_t>(m_colBase + evenX),
                                       static_cast<uint16_t>(height), static_cast<uint16_t>(width)};
        // Windows are stored before any register write, so a failed write leaves them showing the
        // new start.
        setWindow(camera, windows[camera]);
    }

    const uint8_t sensors[2] = {OV_Ext::MASTER_SENSOR, OV_Ext::SLAVE_SENSOR};
    for (int camera = 0; camera < 2; ++camera) {
        const SensorWindow& w = windows[camera];
        // Each start is split across two registers: colStart 0x01E0 writes 0xE0 to 0x0345 and 0x01
        // to 0x0344. Rows go to 0x0347 and 0x0346 in the same way. The first failed write ends the
        // call.
        const struct {
            uint32_t address;
            uint32_t value;
        } writes[] = {{0x0345, w.colStart & 0xFFu},
                      {0x0344, static_cast<uint32_t>(w.colStart >> 8) & 0xFFu},
                      {0x0347, w.rowStart & 0xFFu},
                      {0x0346, static_cast<uint32_t>(w.rowStart >> 8) & 0xFFu}};
        for (const auto& write : writes) {
            if (m_sensor.WriteRegister(write.address, write.value, sensors[camera]) < 0)
                return VC_FAILURE;
        }
    }
    return VC_OK;
}

VC_RESULT CamOV9726::getFrames(CameraFrame& out, const CameraFrame* previous)
{
    return noteHostPair(requestPair(out, previous, true));
}

VC_RESULT CamOV9726::followFrames(CameraFrame& out, const CameraFrame* previous)
{
    return noteHostPair(requestPair(out, previous, true, false));
}

VC_RESULT CamOV9726::getRawFrames(CameraFrame& out, const CameraFrame* previous)
{
    return noteHostPair(requestPair(out, previous, false));
}

VC_RESULT CamOV9726::followRawFrames(CameraFrame& out, const CameraFrame* previous)
{
    return noteHostPair(requestPair(out, previous, false, false));
}

VC_RESULT CamOV9726::noteHostPair(VC_RESULT result)
{
    // exchange makes the notice fire once per reset: the first successful pair sets
    // m_hostTookPair, which resetImpl clears before running the graph. A null device skips the
    // notice.
    if (result == VC_OK && !m_hostTookPair.exchange(true)) {
        if (const std::shared_ptr<platform::CaptureFilter> device = m_device) device->hostStarted();
    }
    return result;
}

VC_RESULT CamOV9726::getCameraInfo(CAMERA_INFO& info)
{
    // Gain, white balance and exposure come from the sensor's cached values, and the windows are
    // read under their mutex.
    const OV_Ext::Cached values = m_sensor.cached();
    info.gain = values.gain;
    for (int c = 0; c < 3; ++c) info.whiteBalance[c] = values.whiteBalance[c];
    info.exposure = values.exposure;
    info.windows[VC_MASTER] = window(VC_MASTER);
    info.windows[VC_SLAVE] = window(VC_SLAVE);
    info.unused1 = 0;
    return VC_OK;
}

VC_RESULT CamOV9726::SetManualExposureGain() { return sensorResult(m_sensor.SetManualExposureGain()); }
VC_RESULT CamOV9726::SetAutoExposureGain() { return sensorResult(m_sensor.SetAutoExposureGain()); }
VC_RESULT CamOV9726::SetManualWhite() { return sensorResult(m_sensor.SetManualWhite()); }
VC_RESULT CamOV9726::SetExposure(uint32_t exposure)
{
    return sensorResult(m_sensor.SetExposure(exposure));
}
VC_RESULT CamOV9726::GetExposure(uint32_t* master, uint32_t* slave)
{
    return sensorResult(m_sensor.GetExposure(master, slave));
}
VC_RESULT CamOV9726::SetGain(float gain) { return sensorResult(m_sensor.SetGain(gain)); }
VC_RESULT CamOV9726::GetGain(float* master, float* slave)
{
    return sensorResult(m_sensor.GetGain(master, slave));
}
VC_RESULT CamOV9726::SetWhiteBal(float red, float green, float blue)
{
    return sensorResult(m_sensor.SetWhiteBal(red, green, blue));
}
VC_RESULT CamOV9726::GetWhiteBal(float* masterRed, float* masterGreen, float* masterBlue,
                                 float* slaveRed, float* slaveGreen, float* slaveBlue)
{
    return sensorResult(
        m_sensor.GetWhiteBal(masterRed, masterGreen, masterBlue, slaveRed, slaveGreen, slaveBlue));
}

} // namespace halvern_sdk::video_capture
