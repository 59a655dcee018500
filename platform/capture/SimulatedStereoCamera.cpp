/*
 * Simulates a two-sensor MJPEG capture device: each connected output pin gets its own thread that
 * renders the scene for its sensor, encodes it as JPEG, applies the scripted faults and passes a
 * zero-padded sample to the connected pin. PinConfig offers the configured capabilities; a format
 * chosen while stopped updates the shared register bank and prebuilds the renderer's view. With
 * real-time pacing both threads claim frames from one FrameClock guarded by m_stepMutex. With free
 * pacing they advance in lockstep through m_stepDone and m_stepCond. run resets the clock, fates
 * and step state before it starts the threads, stop joins them, and ground truth and delivery
 * fates are recorded as samples go out.
 */
#include "platform/capture/SimulatedStereoCamera.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "data_abstraction/ErrorReport.h"
#include "platform/capture/MjpegEncoder.h"

namespace halvern_sdk::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Sensor 0 maps to the master device; every other index maps to the slave, so callers may pass any
// nonzero value for the slave.
std::uint8_t sensorDevice(int sensor) { return sensor == 0 ? DEVICE_MASTER_SENSOR : DEVICE_SLAVE_SENSOR; }

// The whole frame rate a format stands for (frame times are truncated).
double framesPerSecond(const MediaType& t)
{
    // Rounds rather than truncates, so a period of 333333 ticks at 10^7 ticks per second gives
    // 30.00003, which rounds to 30; a format with no period counts as 30 fps.
    return t.video.avgTimePerFrame > 0
               ? std::round(static_cast<double>(REFERENCE_TIME_PER_SECOND) / t.video.avgTimePerFrame)
               : 30.0;
}

// Frame period of a format in 100 ns units (that of 30 fps when it has none).
std::int64_t formatPeriodTicks(const MediaType& t)
{
    // Falls back to a 30 fps period so that callers taking a maximum or dividing never see zero.
    return t.video.avgTimePerFrame > 0 ? t.video.avgTimePerFrame : REFERENCE_TIME_PER_SECOND / 30;
}

// How long a sensor's frame lasts at its frame length, 100 ns units.
std::int64_t frameLengthTicks(const RegisterBank& registers, std::uint8_t device)
{
    // The multiplication comes before the division so that a frame length that is not a whole
    // multiple of the line rate keeps its fraction until the final truncation; for example, half
    // of SENSOR_LINES_PER_SECOND lines gives 5,000,000 ticks.
    return static_cast<std::int64_t>(registers.frameLength(device) * REFERENCE_TIME_PER_SECOND /
                                     SENSOR_LINES_PER_SECOND);
}

// Offset of the first byte after the start-of-scan header, or 0.
std::size_t entropyStart(const std::vector<std::uint8_t>& jpeg)
{
    // Scans from offset 2, past the JPEG start-of-image marker, for the start-of-scan marker FF
    // DA; `i + 3 < size` guarantees that both length bytes are readable.
    for (std::size_t i = 2; i + 3 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
            // The segment length is big-endian and counts its own two bytes, so the data starts at
            // i + 2 + len: a marker at 100 with length 12 gives 114.
            const std::size_t len = (static_cast<std::size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
            // Clamped so that a length running past the buffer cannot yield an offset beyond its
            // end.
            return std::min(jpeg.size(), i + 2 + len);
        }
    }
    // 0 doubles as "not found", because no start-of-scan header can end at offset 0; callers treat
    // it as "leave the data alone".
    return 0;
}

// A device-list entry that hands out the camera itself; it holds a shared owner, so the camera
// lives at least as long as any moniker.
class SimulatedMoniker : public DeviceMoniker {
public:
    explicit SimulatedMoniker(std::shared_ptr<SimulatedStereoCamera> camera) : m_camera(std::move(camera)) {}

    // Only the two property names below are answered; any other name fails with CAP_E_INVALIDARG
    // and leaves value untouched.
    HResult readProperty(const std::string& name, std::string& value) const override
    {
        if (name == "DevicePath")
            value = m_camera->config().devicePath;
        else if (name == "FriendlyName")
            value = m_camera->config().friendlyName;
        else
            return CAP_E_INVALIDARG;
        return CAP_S_OK;
    }

    // Binding creates nothing: every bind returns the same camera object, so all binds share its
    // pins and state.
    HResult bindToFilter(std::shared_ptr<CaptureFilter>& filter) override
    {
        filter = m_camera;
        return CAP_S_OK;
    }

private:
    std::shared_ptr<SimulatedStereoCamera> m_camera;
};

} // namespace

// --- configuration ---------------------------------------------------------

SimulatedCameraConfig SimulatedCameraConfig::fromEnvironment()
{
    // Starts from the built-in defaults; each environment source below only replaces its part when
    // that source loads successfully.
    SimulatedCameraConfig config;
    const char* scene = std::getenv(SIM_SCENE_ENV);
    // An unset or empty variable is treated alike and skipped without a warning.
    if (scene && *scene) {
        std::string error;
        if (!loadSceneScript(scene, config.scene, error))
            ZARUN_REPORT_WARNING(("Simulated camera: " + error + "; the default scene is used.").c_str());
    }
    const char* calib = std::getenv("CALIB_DATA");
    if (calib && *calib) {
        // CALIB_DATA names a directory; the calibration file name is appended to it.
        const std::string path = (std::filesystem::path(calib) / "vusk001.xml").string();
        std::string error;
        if (!StereoCalibration::load(path, config.calibration, error))
            ZARUN_REPORT_WARNING(("Simulated camera: " + error + "; a built-in calibration is used.").c_str());
    }
    return config;
}

// --- pins ------------------------------------------------------------------

class SimulatedStereoCamera::PinConfig : public StreamConfig {
public:
    // The default format is the first capability, so getFormat answers before any setFormat; with
    // no capabilities m_format stays default-constructed.
    PinConfig(SimulatedStereoCamera& owner, std::vector<Capability> caps) : m_owner(owner), m_caps(std::move(caps))
    {
        if (!m_caps.empty())
            m_format = MediaType::mjpg(m_caps[0].width, m_caps[0].height, m_caps[0].framesPerSecond);
    }

    // recordSize is the size of one MediaType, the unit in which getStreamCaps returns each entry.
    HResult getNumberOfCapabilities(int& count, int& recordSize) override
    {
        count = static_cast<int>(m_caps.size());
        recordSize = static_cast<int>(sizeof(MediaType));
        return CAP_S_OK;
    }

    HResult getStreamCaps(int index, MediaType& type) override
    {
        // Indexes outside [0, capability count) are rejected without touching type.
        if (index < 0 || index >= static_cast<int>(m_caps.size()))
            return CAP_E_INVALIDARG;
        const Capability& c = m_caps[static_cast<std::size_t>(index)];
        type = MediaType::mjpg(c.width, c.height, c.framesPerSecond);
        return CAP_S_OK;
    }

    // Accepts only MJPEG with a video-info format block large enough to read, only while the
    // filter is stopped, and only for a size and period that exactly match one of the offered
    // capabilities.
    HResult setFormat(const MediaType& type) override
    {
        if (type.subtype != MEDIASUBTYPE_MJPG || type.formatType != FORMAT_VIDEO_INFO ||
            type.formatSize < VIDEO_INFO_FORMAT_SIZE)
            return CAP_E_INVALID_MEDIA_TYPE;
        if (m_owner.state() != FilterState::Stopped)
            return CAP_E_NOT_STOPPED;
        for (const Capability& c : m_caps) {
            const MediaType offered = MediaType::mjpg(c.width, c.height, c.framesPerSecond);
            // The period is compared as the exact tick value that MediaType::mjpg produces for a
            // capability, so a caller must pass a period taken from getStreamCaps rather than its
            // own rounded one.
            if (offered.video.width == type.video.width && offered.video.height == type.video.height &&
                offered.video.avgTimePerFrame == type.video.avgTimePerFrame) {
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Only m_format is guarded here; getFormat runs on streaming threads through
                    // currentFormat.
                    m_format = offered;
                }
                // The register bank is shared by both pins, so a format set on either pin changes
                // the frame rate that both sensors' frame lengths are derived from.
                m_owner.m_registers.setFrameRate(c.framesPerSecond);
                // The view's tables are built here, on the caller's thread,
                // rather than by the first sample: under load they take
                // seconds, longer than a consumer waits for a pair.
                m_owner.prepareView(*this, cv::Size(c.width, c.height));
                return CAP_S_OK;
            }
        }
        // A type matching no capability is refused and the current format stays as it was.
        return CAP_E_INVALID_MEDIA_TYPE;
    }

    HResult getFormat(MediaType& type) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With no capabilities there is no valid format, so the call fails instead of returning a
        // zeroed type.
        if (m_caps.empty())
            return CAP_E_FAIL;
        type = m_format;
        return CAP_S_OK;
    }

private:
    // A reference to the owning camera, used to check its state and to reach its registers and
    // renderer.
    SimulatedStereoCamera& m_owner;
    std::vector<Capability> m_caps;
    std::mutex m_mutex;
    MediaType m_format{};
};

// Per-output state of one streaming thread; apart from active, its fields are touched only by that
// thread once run has started it.
struct SimulatedStereoCamera::Stream {
    // Index into m_outputs, m_pinConfigs and m_stepDone.
    int output = 0;
    // 0 for the master, 1 for the slave, fixed by the wiring in the constructor.
    int sensor = 0;
    std::thread thread;
    // True from run until the loop ends; waitForStep ignores inactive streams, so an ended stream
    // never stalls the other.
    std::atomic<bool> active{false};
    bool recordsTruth = false;  // the master's stream, or the only one
    // The encoded JPEG, reused across frames; faults modify it in place.
    std::vector<std::uint8_t> jpeg;
    // The sample's backing store, sized to the format's imageSize on every frame.
    std::vector<std::uint8_t> buffer;
    // Scratch image the renderer draws into.
    cv::Mat image;
    // Limits the oversize warning to once per stream.
    bool warnedOversize = false;
};

// --- camera ----------------------------------------------------------------

std::shared_ptr<SimulatedStereoCamera> SimulatedStereoCamera::create(SimulatedCameraConfig config)
{
    // The constructor is private, so every camera is owned by a shared_ptr and m_self can always
    // be locked by moniker.
    std::shared_ptr<SimulatedStereoCamera> camera(new SimulatedStereoCamera(std::move(config)));
    // Stored as a weak pointer so that the camera does not keep itself alive.
    camera->m_self = camera;
    return camera;
}

SimulatedStereoCamera::SimulatedStereoCamera(SimulatedCameraConfig config)
    : CaptureFilter(config.friendlyName), m_config(std::move(config))
{
    // Selector 1 of the register bank serves the configured firmware bytes.
    m_registers.setDataBlock(1, m_config.firmware);
    m_renderer = std::make_unique<SceneRenderer>(m_config.scene, m_config.calibration);
    for (int o = 0; o < 2; ++o) {
        // Without reversed wiring, output 0 gets sensor 1 (the slave) and output 1 gets sensor 0
        // (the master); reversedWiring flips both.
        const int sensor = (o == 1) != m_config.reversedWiring ? 0 : 1;
        std::ostringstream name;
        // Pin names are the sensor's device byte in uppercase hexadecimal.
        name << "Sensor 0x" << std::uppercase << std::hex << static_cast<int>(sensorDevice(sensor));
        m_outputs[o] = &addPin(PinDirection::Output, name.str());
        m_pinConfigs[o] = std::make_unique<PinConfig>(*this, m_config.capabilities);
        m_streams[o] = std::make_unique<Stream>();
        m_streams[o]->output = o;
        m_streams[o]->sensor = sensor;
    }
    // The sensors start at the default format's rate, matching what PinConfig reports before any
    // setFormat.
    if (!m_config.capabilities.empty())
        m_registers.setFrameRate(m_config.capabilities[0].framesPerSecond);
    if (!m_config.scene.groundTruthFile.empty()) {
        // The file is truncated, so each camera writes one fresh CSV with a single header row.
        m_truthFile.open(m_config.scene.groundTruthFile, std::ios::out | std::ios::trunc);
        if (!m_truthFile)
            ZARUN_REPORT_WARNING(("Simulated camera: ground truth file cannot be written: " +
                                  m_config.scene.groundTruthFile).c_str());
        else
            m_truthFile << "frame,time,counter_master,counter_slave,hand,x,y,z,u_master,v_master,u_slave,v_slave,"
                           "engine,x_engine,y_engine,z_engine,u_rectified,v_rectified,disparity,light_level,labels\n";
    }
}

// Joins the streaming threads before the members they use are destroyed.
SimulatedStereoCamera::~SimulatedStereoCamera() { stopStreams(); }

void SimulatedStereoCamera::prepareView(const StreamConfig& config, cv::Size size)
{
    for (int o = 0; o < 2; ++o) {
        // Matched by identity of the StreamConfig object, so only the sensor behind the calling
        // pin is prepared.
        if (m_pinConfigs[o].get() == &config)
            m_renderer->prepare(m_streams[o]->sensor, size);
    }
}

int SimulatedStereoCamera::sensorOfPin(const Pin& pin) const
{
    for (int o = 0; o < 2; ++o) {
        if (m_outputs[o] == &pin)
            return m_streams[o]->sensor;
    }
    // -1 for a pin that is not one of this camera's outputs.
    return -1;
}

Pin& SimulatedStereoCamera::sensorPin(int sensor)
{
    for (int o = 0; o < 2; ++o) {
        // Any nonzero sensor selects the slave. Each sensor value is assigned to one output in the
        // constructor, so the fallback below is reached only when m_streams holds neither.
        if (m_streams[o]->sensor == (sensor == 0 ? 0 : 1))
            return *m_outputs[o];
    }
    return *m_outputs[0];
}

MediaType SimulatedStereoCamera::currentFormat(const Pin& pin) const
{
    // For a pin not owned by this camera the default-constructed MediaType is returned.
    MediaType t;
    for (int o = 0; o < 2; ++o) {
        if (m_outputs[o] == &pin)
            m_pinConfigs[o]->getFormat(t);
    }
    return t;
}

std::shared_ptr<DeviceMoniker> SimulatedStereoCamera::moniker()
{
    // Locks the weak self-pointer; create has stored it before any caller can reach this.
    return std::make_shared<SimulatedMoniker>(m_self.lock());
}

StreamConfig* SimulatedStereoCamera::streamConfig(Pin& outputPin)
{
    for (int o = 0; o < 2; ++o) {
        if (m_outputs[o] == &outputPin)
            return m_pinConfigs[o].get();
    }
    return nullptr;
}

// Only free pacing produces samples at the consumer's speed; both clocked pacings report live.
bool SimulatedStereoCamera::isLiveSource() const { return m_config.scene.pacing != Pacing::Free; }

std::vector<GroundTruthRecord> SimulatedStereoCamera::groundTruth() const
{
    std::lock_guard<std::mutex> lock(m_truthMutex);
    // Copied under the lock so the caller gets a snapshot while the streams keep appending.
    return {m_truth.begin(), m_truth.end()};
}

std::uint64_t SimulatedStereoCamera::samplesDelivered(int sensor) const
{
    return m_delivered[sensor == 0 ? 0 : 1].load();
}

std::uint64_t SimulatedStereoCamera::framesSkipped(int sensor) const
{
    return m_skipped[sensor == 0 ? 0 : 1].load();
}

// Derives a fate from the ring of slots and the latest delivered frame: a slot holding this frame
// gives OnTime or Late; an empty or reused slot gives Missing once a later frame was delivered,
// and Unknown otherwise.
SimulatedStereoCamera::SampleFate SimulatedStereoCamera::sampleFate(int sensor, std::int64_t frame) const
{
    sensor = sensor == 0 ? 0 : 1;
    std::lock_guard<std::mutex> lock(m_fateMutex);
    // Frames at least FATE_HISTORY behind the latest delivery may have lost their slot: with 5000
    // delivered and a history of 4096, frame 904 is Unknown and 905 is still checked.
    if (frame < 0 || m_fates[sensor].empty() || frame <= m_lastDelivered[sensor] - FATE_HISTORY)
        return SampleFate::Unknown;
    const FateSlot& slot = m_fates[sensor][static_cast<std::size_t>(frame % FATE_HISTORY)];
    if (slot.frame == frame)
        return slot.late ? SampleFate::Late : SampleFate::OnTime;
    // A frame not in its slot but older than the latest delivery was never delivered; one at or
    // after it may still come.
    return frame < m_lastDelivered[sensor] ? SampleFate::Missing : SampleFate::Unknown;
}

HResult SimulatedStereoCamera::readDataBlock(std::uint8_t selector, std::uint8_t* buffer, std::uint32_t length,
                                             std::uint32_t* returned)
{
    return m_registers.readDataBlock(selector, buffer, length, returned);
}

HResult SimulatedStereoCamera::readRegister(std::uint32_t address, std::uint32_t* value, std::uint8_t device)
{
    return m_registers.read(address, value, device);
}

HResult SimulatedStereoCamera::writeRegister(std::uint32_t address, std::uint32_t value, std::uint8_t device)
{
    return m_registers.write(address, value, device);
}

// Each CounterJump fault for this sensor (or for both, sensor -1) adds its amount from its frame
// onward, and the sum wraps to 16 bits: a start of 65530 plus frame 10 gives 4.
std::uint16_t SimulatedStereoCamera::counterFor(int sensor, std::int64_t frame) const
{
    std::int64_t counter = static_cast<std::int64_t>(m_config.scene.counterStart) + frame;
    for (const SensorFault& f : m_config.scene.faults) {
        if (f.kind == FaultKind::CounterJump && (f.sensor == -1 || f.sensor == sensor) && frame >= f.frame)
            counter += f.amount;
    }
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(counter) & 0xFFFFu);
}

// Returns the first matching fault for exactly this frame; a fault with sensor -1 applies to both
// sensors.
const SensorFault* SimulatedStereoCamera::faultFor(FaultKind kind, int sensor, std::int64_t frame) const
{
    for (const SensorFault& f : m_config.scene.faults) {
        if (f.kind == kind && f.frame == frame && (f.sensor == -1 || f.sensor == sensor))
            return &f;
    }
    return nullptr;
}

// Frames before the scene's start, including every frame while SCENE_HELD is stored, map to 0. At
// 30 fps with the scene starting at frame 31, frame 61 is at 1.0 s.
double SimulatedStereoCamera::sceneSeconds(std::int64_t frame, int sensor)
{
    const std::int64_t start = m_sceneStart.load();
    if (frame < start)
        return 0.0;
    // The rate comes from the sensor's current pin format, so a format change rescales the scene
    // time of later frames.
    return static_cast<double>(frame - start) / framesPerSecond(currentFormat(sensorPin(sensor)));
}

bool SimulatedStereoCamera::makeSample(int sensor, std::int64_t frame, cv::Size size, std::vector<std::uint8_t>& jpeg,
                                       cv::Mat& scratch, std::string& error)
{
    sensor = sensor == 0 ? 0 : 1;
    SensorResponse response;
    const std::uint8_t device = sensorDevice(sensor);
    // Brightness and white balance are read from the registers for every frame, so a register
    // write shows from the next rendered frame on.
    response.brightness = m_registers.brightness(device);
    const auto wb = m_registers.whiteBalanceBgr(device);
    response.whiteBalance = cv::Vec3d(wb[0], wb[1], wb[2]);
    m_renderer->render(sensor, sceneSeconds(frame, sensor), size, response,
                       static_cast<std::uint32_t>(frame & 0x3), scratch);
    // The encoder embeds the frame's counter, including any CounterJump offset, in the JPEG.
    return MjpegEncoder().encode(scratch, counterFor(sensor, frame), m_config.scene.jpegQuality, jpeg, error);
}

void SimulatedStereoCamera::recordGroundTruth(std::int64_t frame, cv::Size size)
{
    // Uses the master's scene time; both sensors render the same frame number at the same scene
    // time, so one record serves both.
    GroundTruthRecord g = m_renderer->groundTruth(sceneSeconds(frame), size);
    g.frame = frame;
    // Records both sensors' counters, which differ only when a CounterJump targets one sensor.
    g.counter = {counterFor(0, frame), counterFor(1, frame)};
    std::lock_guard<std::mutex> lock(m_truthMutex);
    m_truth.push_back(g);
    // Keeps at most GROUND_TRUTH_CAPACITY records by dropping the oldest.
    if (m_truth.size() > GROUND_TRUTH_CAPACITY)
        m_truth.pop_front();
    if (m_truthFile.is_open()) {
        m_truthFile << g.frame << ',' << std::setprecision(9) << g.time << ',' << g.counter[0] << ',' << g.counter[1]
                    << ',' << (g.handPresent ? 1 : 0) << ',' << g.tip.x << ',' << g.tip.y << ',' << g.tip.z << ','
                    << g.image[0].x << ',' << g.image[0].y << ',' << g.image[1].x << ',' << g.image[1].y << ','
                    << (g.inEngineFrame ? 1 : 0) << ',' << g.engineTip.x << ',' << g.engineTip.y << ','
                    << g.engineTip.z << ',' << g.rectified[0].x << ',' << g.rectified[0].y << ',' << g.disparity
                    << ',' << g.lightLevel << ',';
        // Labels are joined with '|' so that they stay in one CSV column.
        for (std::size_t i = 0; i < g.labels.size(); ++i)
            m_truthFile << (i ? "|" : "") << g.labels[i];
        m_truthFile << '\n';
        // Flushed after every row so the file is complete up to the latest frame even if the
        // process ends abruptly.
        m_truthFile.flush();
    }
}

HResult SimulatedStereoCamera::run()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    // Threads that still exist mean a resume from pause: the filter state changes, but clocks,
    // fates and threads are left running.
    const bool started = m_streams[0]->thread.joinable() || m_streams[1]->thread.joinable();
    m_paused.store(false);
    Filter::run();
    if (started)
        return CAP_S_OK;
    m_stopping.store(false);
    {
        std::lock_guard<std::mutex> step(m_stepMutex);
        // Both streams begin with no step done, so each may take frame 0 at once in free pacing.
        m_stepDone = {-1, -1};
        // Frame 0 of both sensors starts now; the period is set by the
        // first stream to ask.
        m_clock = FrameClock{Clock::now(), 0, 0, 0};
        m_lastClaimed = -1;
        // Free pacing holds the sensors themselves until the host asks.
        const bool held = m_hostAnnounced && m_config.scene.pacing == Pacing::Realtime;
        // SCENE_HELD keeps sceneSeconds at 0 until hostStarted stores a real start frame;
        // otherwise the scene time counts from frame 0.
        m_sceneStart.store(held ? SCENE_HELD : 0);
        // An announcement applies to one run only; the next run must be announced again.
        m_hostAnnounced = false;
    }
    {
        std::lock_guard<std::mutex> fates(m_fateMutex);
        for (auto& f : m_fates)
            f.clear();
        // Fates start empty each run; the slot vectors are reallocated on first delivery.
        m_lastDelivered = {-1, -1};
    }
    for (auto& s : m_streams)
        s->active.store(m_outputs[s->output]->connectedTo() != nullptr);
    for (auto& s : m_streams)
        s->recordsTruth = s->active.load() && (s->sensor == 0 || !m_streams[1 - s->output]->active.load());
    for (auto& s : m_streams) {
        if (s->active.load()) {
            const MediaType format = currentFormat(*m_outputs[s->output]);
            // Prepares the view for pins never given a format, so the first sample costs no more
            // than later ones.
            m_renderer->prepare(s->sensor, cv::Size(format.video.width, format.video.height));
        }
    }
    for (auto& s : m_streams) {
        if (s->active.load())
            s->thread = std::thread([this, stream = s.get()] { streamLoop(*stream); });
    }
    return CAP_S_OK;
}

HResult SimulatedStereoCamera::pause()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    // Streaming threads poll this flag and idle; the threads themselves keep running.
    m_paused.store(true);
    return Filter::pause();
}

HResult SimulatedStereoCamera::stop()
{
    std::lock_guard<std::mutex> lock(m_controlMutex);
    // The filter's state changes before the join, so no new run can start while this thread still
    // holds the control lock.
    Filter::stop();
    stopStreams();
    return CAP_S_OK;
}

void SimulatedStereoCamera::awaitHost()
{
    std::lock_guard<std::mutex> step(m_stepMutex);
    m_hostAnnounced = true;
}

void SimulatedStereoCamera::hostStarted()
{
    std::lock_guard<std::mutex> step(m_stepMutex);
    // Only a run that was held reacts; further calls, or calls on a run that was not held, change
    // nothing.
    if (m_sceneStart.load() != SCENE_HELD)
        return;
    // After every frame a stream took on already, so that both sensors
    // render each frame at the same scene time.
    std::int64_t current = m_lastClaimed;
    const FrameClock& c = m_clock;
    if (c.periodTicks > 0) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - c.anchorTime).count();
        if (elapsed >= 0)
            current = std::max(current, c.anchorFrame + elapsed / (c.periodTicks * 100));
    }
    // With no period set yet, current stays at the last claimed frame (-1 if none), so the scene
    // starts at frame 0.
    m_sceneStart.store(current + 1);
}

void SimulatedStereoCamera::stopStreams()
{
    {
        // Setting the flag under the step mutex keeps a thread from checking it and then missing
        // the notification below.
        std::lock_guard<std::mutex> step(m_stepMutex);
        m_stopping.store(true);
    }
    m_stepCond.notify_all();
    for (auto& s : m_streams) {
        if (s && s->thread.joinable())
            s->thread.join();
        if (s)
            s->active.store(false);
    }
    // Clears the pause so that the next run starts unpaused.
    m_paused.store(false);
}

bool SimulatedStereoCamera::waitForStep(std::int64_t frame)
{
    // Free pacing: frame n may start only once every active stream has finished frame n - 1, so
    // neither sensor gets more than one frame ahead.
    std::unique_lock<std::mutex> lock(m_stepMutex);
    // Each stream waits until the other has delivered the previous frame.
    for (;;) {
        if (m_stopping.load())
            return false;
        bool ready = true;
        for (int o = 0; o < 2; ++o) {
            if (m_streams[o]->active.load() && m_stepDone[o] < frame - 1)
                ready = false;
        }
        if (ready)
            return true;
        // The timed wait rechecks the condition every 100 ms in addition to each notification.
        m_stepCond.wait_for(lock, std::chrono::milliseconds(100));
    }
}

std::int64_t SimulatedStereoCamera::sharedPeriodTicks(const MediaType& format) const
{
    // Frame period in 100 ns units: the format's, or the sensors' frame
    // length when that is longer. One sensor paces the other, so the slower
    // of the two sets the period of both.
    std::int64_t ticks = formatPeriodTicks(format);
    for (const std::uint8_t device : {DEVICE_MASTER_SENSOR, DEVICE_SLAVE_SENSOR})
        ticks = std::max(ticks, frameLengthTicks(m_registers, device));
    // At least one tick, because the period is later used as a divisor.
    return std::max<std::int64_t>(ticks, 1);
}

std::int64_t SimulatedStereoCamera::nextClockFrame(std::int64_t last, std::int64_t periodTicks, Clock::time_point& start,
                                                   std::int64_t& mediaStart)
{
    std::lock_guard<std::mutex> lock(m_stepMutex);
    FrameClock& c = m_clock;
    const auto now = Clock::now();
    auto frameAt = [&c](Clock::time_point t) {
        // Times before the anchor count as the frame before it, so after a re-anchor the caller's
        // last + 1 decides the frame.
        if (t < c.anchorTime)
            return c.anchorFrame - 1;
        const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(t - c.anchorTime).count();
        return c.anchorFrame + elapsed / (c.periodTicks * 100);
    };
    auto startOf = [&c](std::int64_t frame) {
        return c.anchorTime + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::nanoseconds((frame - c.anchorFrame) * c.periodTicks * 100));
    };
    // The first stream to ask fixes the period; the other stream then runs on the same grid.
    if (c.periodTicks <= 0) {
        c.periodTicks = periodTicks;
    } else if (periodTicks != c.periodTicks) {
        // A new rate takes effect with the next frame of the old one; the
        // numbering and the media time carry on without a jump.
        const std::int64_t frame = std::max(frameAt(now) + 1, c.anchorFrame);
        const Clock::time_point at = startOf(frame);
        c.anchorTicks += (frame - c.anchorFrame) * c.periodTicks;
        c.anchorTime = at;
        c.anchorFrame = frame;
        c.periodTicks = periodTicks;
    }
    // At least one frame after the stream's last one; if the stream fell behind, it jumps to the
    // frame now in progress, and the gap is counted as skipped.
    const std::int64_t frame = std::max(last + 1, frameAt(now));
    // Kept for hostStarted, so that the scene never starts on a frame one stream has already
    // rendered.
    m_lastClaimed = std::max(m_lastClaimed, frame);
    start = startOf(frame);
    mediaStart = c.anchorTicks + (frame - c.anchorFrame) * c.periodTicks;
    return frame;
}

void SimulatedStereoCamera::streamLoop(Stream& stream)
{
    // A report handler may throw (a host's sink may); nothing leaves this
    // thread, so the entry's own reports are contained and fall back to the
    // error stream.
    const auto reportStop = [](const std::string& message) noexcept {
        try {
            ZARUN_REPORT_ERROR(message);
        } catch (...) {
            try {
                std::cerr << "ERROR (Simulated camera): " << message << std::endl;
            } catch (...) {
            }
        }
    };
    try {
        Pin& pin = *m_outputs[stream.output];
        const bool free = m_config.scene.pacing == Pacing::Free;
        const std::uint8_t device = sensorDevice(stream.sensor);
        std::int64_t frame = 0;
        // -1 means nothing has been produced yet, so the skip count below ignores the first frame.
        std::int64_t last = -1;      // the frame produced last (real time)
        std::int64_t mediaTime = 0;  // 100 ns units
        auto sleepUntil = [&](Clock::time_point t) {
            std::unique_lock<std::mutex> lock(m_stepMutex);
            // Returns false when woken by stop, so callers can leave the loop at once; a plain
            // timeout returns true.
            return !m_stepCond.wait_until(lock, t, [&] { return m_stopping.load(); });
        };
        while (!m_stopping.load()) {
            if (m_paused.load()) {
                // The sensors keep their clock while paused; frames that pass
                // meanwhile are skipped on resume.
                sleepUntil(Clock::now() + std::chrono::milliseconds(10));
                continue;
            }
            Pin* peer = pin.connectedTo();
            // A disconnected or finished consumer ends the loop; the stream's cleanup below then
            // releases its peer.
            if (!peer || peer->atEndOfStream())
                break;
            const MediaType format = currentFormat(pin);
            const cv::Size size(format.video.width, format.video.height);
            std::int64_t periodTicks = 0;
            std::int64_t start = 0;
            Clock::time_point due{};
            if (free) {
                // Each stream keeps its own period, from the format and its
                // own frame length.
                periodTicks = std::max(formatPeriodTicks(format), frameLengthTicks(m_registers, device));
                if (!waitForStep(frame))
                    break;
                // The media time continues from the previous sample's end, without gaps.
                start = mediaTime;
            } else {
                periodTicks = sharedPeriodTicks(format);
                frame = nextClockFrame(last, periodTicks, due, start);
                if (!sleepUntil(due))
                    break;
                // Counts frames passed over: last 10 and frame 13 count 2 skipped.
                if (frame > last + 1 && last >= 0)
                    m_skipped[stream.sensor].fetch_add(static_cast<std::uint64_t>(frame - last - 1));
                last = frame;
            }
            std::string error;
            // An encoding failure ends this stream; the other stream continues.
            if (!makeSample(stream.sensor, frame, size, stream.jpeg, stream.image, error)) {
                ZARUN_REPORT_ERROR(("Simulated camera: " + error).c_str());
                break;
            }
            // Ground truth is recorded before fault handling, so dropped frames still have a
            // record.
            if (stream.recordsTruth)
                recordGroundTruth(frame, size);

            mediaTime = start + periodTicks;
            // A Drop fault skips delivery but still marks the step as done below, so the other
            // stream in free pacing is not stalled.
            if (!faultFor(FaultKind::Drop, stream.sensor, frame)) {
                if (const SensorFault* d = faultFor(FaultKind::Delay, stream.sensor, frame))
                    sleepUntil(Clock::now() + std::chrono::milliseconds(d->delayMs));
                std::vector<std::uint8_t>& jpeg = stream.jpeg;
                if (faultFor(FaultKind::Corrupt, stream.sensor, frame)) {
                    // Only data after the scan header is overwritten, so the headers stay readable
                    // and the image still decodes.
                    const std::size_t begin = entropyStart(jpeg);
                    if (begin > 0 && jpeg.size() > begin + 16) {
                        // Seeded from the frame number, so a given frame is corrupted the same way
                        // on every run.
                        cv::RNG rng(static_cast<std::uint64_t>(frame) * 7919u + 17u);
                        // Starts one third into the entropy data; the last two bytes of the JPEG
                        // are never touched.
                        const std::size_t from = begin + (jpeg.size() - begin) / 3;
                        const std::size_t n = std::min<std::size_t>(256, jpeg.size() - 2 - from);
                        for (std::size_t i = 0; i < n; ++i)
                            jpeg[from + i] = static_cast<std::uint8_t>(rng.uniform(0, 255));  // never 0xFF
                    }
                }
                std::size_t length = jpeg.size();
                if (const SensorFault* t = faultFor(FaultKind::Truncate, stream.sensor, frame))
                    length = std::max<std::size_t>(8, static_cast<std::size_t>(t->keep * static_cast<double>(length)));
                // Every sample has the fixed size of the format's imageSize, whatever the JPEG
                // length.
                const std::size_t bufferSize = format.video.imageSize;
                if (length > bufferSize) {
                    if (!stream.warnedOversize)
                        ZARUN_REPORT_WARNING("Simulated camera: an encoded image exceeds the sample buffer; it is cut.");
                    stream.warnedOversize = true;
                    length = bufferSize;
                }
                stream.buffer.resize(bufferSize);
                std::memcpy(stream.buffer.data(), jpeg.data(), length);
                // Zero padding after the data: a 100,000-byte buffer with a 40,000-byte JPEG gets
                // 60,000 zero bytes.
                std::memset(stream.buffer.data() + length, 0, bufferSize - length);
                MediaSample sample(stream.buffer.data(), static_cast<std::int32_t>(bufferSize), start, mediaTime);
                // A stop that arrived during encoding or a delay prevents delivery to a graph that
                // is shutting down.
                if (!m_stopping.load()) {
                    peer->receive(sample);
                    if (!free) {
                        // Late once taken in: a stream held up before or while
                        // its consumer took the sample.
                        const bool late = Clock::now() - due > std::chrono::nanoseconds(periodTicks * 100);
                        std::lock_guard<std::mutex> lock(m_fateMutex);
                        auto& fates = m_fates[stream.sensor];
                        if (fates.empty())
                            fates.resize(static_cast<std::size_t>(FATE_HISTORY));
                        // The slot for frame % FATE_HISTORY is overwritten, replacing a frame
                        // FATE_HISTORY earlier.
                        fates[static_cast<std::size_t>(frame % FATE_HISTORY)] = FateSlot{frame, late};
                        m_lastDelivered[stream.sensor] = std::max(m_lastDelivered[stream.sensor], frame);
                    }
                    m_delivered[stream.sensor].fetch_add(1);
                }
            }
            {
                std::lock_guard<std::mutex> step(m_stepMutex);
                // Marked for every frame, including dropped or undelivered ones, so that
                // waitForStep never waits on a frame that will not come.
                m_stepDone[stream.output] = frame;
            }
            m_stepCond.notify_all();
            ++frame;
        }
    } catch (const std::exception& e) {
        reportStop(std::string("Simulated camera: streaming stopped: ") + e.what());
    } catch (...) {
        reportStop("Simulated camera: streaming stopped by an unknown failure.");
    }
    // A stream that ended no longer holds the other one back.
    {
        std::lock_guard<std::mutex> step(m_stepMutex);
        // Cleared under the step mutex, so a peer in waitForStep cannot check the flag and then
        // miss the notification below.
        stream.active.store(false);
    }
    m_stepCond.notify_all();
}

// --- scoped device -----------------------------------------------------------

ScopedSimulatedCamera::ScopedSimulatedCamera(SimulatedCameraConfig config)
    : m_camera(SimulatedStereoCamera::create(std::move(config))), m_list({m_camera->moniker()})
{
}

} // namespace halvern_sdk::platform
