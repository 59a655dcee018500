#pragma once
// The simulated stereo camera: a capture device of the capture framework
// with two output pins (one per sensor), a register bank reachable through
// ExtensionUnit, and a renderer that films a scripted scene.
//
// Wiring: output pin 0 ("Sensor 0xC2") carries the slave sensor and output
// pin 1 ("Sensor 0xC1") the master sensor; `reversedWiring` swaps them.
// While the graph runs, each connected pin delivers on its own streaming
// thread: the view rendered through the calibration, with the sensor's
// exposure, gain and white balance applied, JPEG-encoded, the frame counter
// at bytes 6 and 7, zero-padded to the sample buffer's size (the format's
// imageSize). Samples come every frame period (the longer of the format's
// period and the sensors' frame length / 25200 s), or as fast as they are
// consumed with Pacing::Free: then the camera is not a live source, and a
// consumer that holds a sample back holds its sensor (and, through the
// lockstep of the two sensors, the other one) back with it. Choosing a
// format sets both sensors' frame length to match its rate.
//
// In real time both sensors run off one clock, as the sensors of a real
// stereo module do: frame n is the one that starts n frame periods after the
// graph started running, for either sensor. A stream that falls behind (a
// slow consumer, a loaded machine) skips to the current frame and the frames
// it missed are lost on that sensor only, so equal frames always carry equal
// counters on both sensors.
//
// In real time a consumer that announces a host (awaitHost) holds the
// scene at its start until the host took its first sample (hostStarted):
// the frames run on from the graph's start as always, but the scene's time
// starts at the first frame after the host's first one, so however long the
// host takes to load, it sees the whole script. Without the announcement
// the scene's time is the frame's time since the graph started. In free
// pacing the consumer holds the sensors themselves, so the scene needs no
// hold of its own.
//
// The scene's faults act on the sample of the given sensor and frame:
// Drop (not delivered), Delay (delivered late; in real time the sensor then
// skips the frames that passed meanwhile), Corrupt (entropy-coded data
// overwritten: decodes with warnings), Truncate (only the first part of the
// JPEG data, the rest zero), CounterJump (counter offset from then on).
//
// Ground truth per frame is kept in memory (the latest GROUND_TRUTH_CAPACITY
// frames, without hand masks and depth images) and, when the scene names a
// file, appended to it as CSV:
// frame,time,counter_master,counter_slave,hand,x,y,z,u_master,v_master,u_slave,v_slave,
// engine,x_engine,y_engine,z_engine,u_rectified,v_rectified,disparity,light_level,labels
// (labels joined by '|'; see GroundTruthRecord). A check that needs a
// frame's hand masks and depth images asks the renderer:
// renderer().groundTruth(record.time, size, GroundTruthImages::HandMaskAndDepth).
//
// The renderer's per-view tables are built when a format is chosen on a pin
// (and, for a pin left at its first format, when the graph starts running),
// so the first sample of a run costs what any other does.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture/CaptureFramework.h"
#include "platform/capture/ExtensionUnit.h"
#include "platform/capture/RegisterBank.h"
#include "platform/capture/SceneRenderer.h"
#include "platform/capture/SceneScript.h"

namespace halvern_sdk::platform {

inline constexpr const char* SIM_CAMERA_FRIENDLY_NAME = "USB Camera_OVL05B";
inline constexpr const char* SIM_CAMERA_DEVICE_PATH =
    "\\\\?\\usb#vid_05a9&pid_0105&mi_00#6&2c4d1a3e&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
// Environment variable naming a scene file for the default device.
inline constexpr const char* SIM_SCENE_ENV = "ZARUN_SIM_SCENE";

struct Capability {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t framesPerSecond = 0;
};

struct SimulatedCameraConfig {
    std::string friendlyName = SIM_CAMERA_FRIENDLY_NAME;
    std::string devicePath = SIM_CAMERA_DEVICE_PATH;
    // Offered on both pins in this order; the first is the default format.
    std::vector<Capability> capabilities{{640, 480, 60}, {640, 480, 30}, {1280, 800, 30},
                                         {1280, 800, 15}, {320, 240, 60}, {320, 240, 30}};
    bool reversedWiring = false;
    // Firmware data block (selector 1): bytes 2..5 = 13, 9, 15, 1.
    std::vector<std::uint8_t> firmware{0, 0, 13, 9, 15, 1};
    SceneScript scene = defaultScene();
    StereoCalibration calibration = StereoCalibration::builtIn();

    // The default device: the scene file named by ZARUN_SIM_SCENE (else the
    // default scene) and the calibration CALIB_DATA + "vusk001.xml" (else
    // the built-in rig). What could not be read is reported as a warning.
    static SimulatedCameraConfig fromEnvironment();
};

class SimulatedStereoCamera : public CaptureFilter, public RegisterDevice {
public:
    static constexpr std::size_t GROUND_TRUTH_CAPACITY = 4096;

    static std::shared_ptr<SimulatedStereoCamera> create(SimulatedCameraConfig config);
    ~SimulatedStereoCamera() override;

    const SimulatedCameraConfig& config() const { return m_config; }
    RegisterBank& registers() { return m_registers; }
    SceneRenderer& renderer() { return *m_renderer; }

    // The output pin that carries sensor 0 (master) or 1 (slave).
    Pin& sensorPin(int sensor);
    // The format chosen on a pin (the first capability until set).
    MediaType currentFormat(const Pin& pin) const;

    // A device-list entry for this camera.
    std::shared_ptr<DeviceMoniker> moniker();

    // Ground truth of the latest frames, oldest first.
    std::vector<GroundTruthRecord> groundTruth() const;
    // Samples delivered per sensor since the device was created.
    std::uint64_t samplesDelivered(int sensor) const;
    // Frames a sensor skipped in real time because its stream fell behind
    // the shared clock (since the device was created).
    std::uint64_t framesSkipped(int sensor) const;
    // What became of a frame on a sensor in real time: not delivered (a
    // skipped or dropped frame), taken in by the consumer within a frame
    // period of the frame's start, or later than that (a loaded machine, a
    // slow consumer, a Delay fault). Kept for the latest FATE_HISTORY frames;
    // older frames are Unknown. A frame's fate is final once the sensor
    // delivered a later one.
    enum class SampleFate { Unknown, Missing, OnTime, Late };
    static constexpr std::int64_t FATE_HISTORY = 4096;
    SampleFate sampleFate(int sensor, std::int64_t frame) const;

    // The scene's time of a frame of the run, in seconds (0 while the scene
    // is held at its start), at the frame rate of a sensor's pin.
    double sceneSeconds(std::int64_t frame, int sensor = 0);

    // Renders and encodes what sensor `sensor` sees at a frame of the run,
    // as it would be delivered (faults aside); used by the streaming threads
    // and by tests.
    bool makeSample(int sensor, std::int64_t frame, cv::Size size, std::vector<std::uint8_t>& jpeg,
                    cv::Mat& scratch, std::string& error);

    // CaptureFilter
    StreamConfig* streamConfig(Pin& outputPin) override;
    // Not live in Pacing::Free.
    bool isLiveSource() const override;
    HResult run() override;
    HResult pause() override;
    HResult stop() override;
    void awaitHost() override;
    void hostStarted() override;

    // RegisterDevice
    HResult readDataBlock(std::uint8_t selector, std::uint8_t* buffer, std::uint32_t length,
                          std::uint32_t* returned) override;
    HResult readRegister(std::uint32_t address, std::uint32_t* value, std::uint8_t device) override;
    HResult writeRegister(std::uint32_t address, std::uint32_t value, std::uint8_t device) override;

private:
    class PinConfig;
    struct Stream;
    explicit SimulatedStereoCamera(SimulatedCameraConfig config);

    int sensorOfPin(const Pin& pin) const;
    // Builds the renderer's tables for the sensor behind a pin's stream
    // configuration at a frame size.
    void prepareView(const StreamConfig& config, cv::Size size);
    void streamLoop(Stream& stream);
    void stopStreams();
    bool waitForStep(std::int64_t frame);  // lockstep of Pacing::Free
    // The shared frame clock of Pacing::Realtime (guarded by m_stepMutex).
    struct FrameClock {
        std::chrono::steady_clock::time_point anchorTime;  // start of anchorFrame
        std::int64_t anchorFrame = 0;
        std::int64_t anchorTicks = 0;  // media time of anchorFrame, 100 ns units
        std::int64_t periodTicks = 0;
    };
    // The frame period both sensors run at, 100 ns units.
    std::int64_t sharedPeriodTicks(const MediaType& format) const;
    // The frame a stream that last produced `last` produces next, its start
    // time and its media start time; re-anchors the clock when the period
    // changed.
    std::int64_t nextClockFrame(std::int64_t last, std::int64_t periodTicks,
                                std::chrono::steady_clock::time_point& start, std::int64_t& mediaStart);
    void recordGroundTruth(std::int64_t frame, cv::Size size);
    std::uint16_t counterFor(int sensor, std::int64_t frame) const;
    const SensorFault* faultFor(FaultKind kind, int sensor, std::int64_t frame) const;

    SimulatedCameraConfig m_config;
    RegisterBank m_registers;
    std::unique_ptr<SceneRenderer> m_renderer;
    std::array<Pin*, 2> m_outputs{};  // by output index
    std::array<std::unique_ptr<PinConfig>, 2> m_pinConfigs;
    std::array<std::unique_ptr<Stream>, 2> m_streams;
    std::mutex m_controlMutex;  // run, pause, stop

    // Lockstep of the two streams in Pacing::Free.
    std::mutex m_stepMutex;
    std::condition_variable m_stepCond;
    std::array<std::int64_t, 2> m_stepDone{{-1, -1}};
    FrameClock m_clock;
    std::int64_t m_lastClaimed = -1;  // the latest frame a stream took on (real time)
    bool m_hostAnnounced = false;     // for the next run
    // The first frame of the scene's time; SCENE_HELD while held at its start.
    static constexpr std::int64_t SCENE_HELD = INT64_MAX;
    std::atomic<std::int64_t> m_sceneStart{0};
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_paused{false};

    mutable std::mutex m_truthMutex;
    std::deque<GroundTruthRecord> m_truth;
    std::ofstream m_truthFile;
    std::array<std::atomic<std::uint64_t>, 2> m_delivered{};
    std::array<std::atomic<std::uint64_t>, 2> m_skipped{};
    // Per sensor, by frame modulo FATE_HISTORY: the frame last delivered in
    // that slot and whether it was late.
    struct FateSlot {
        std::int64_t frame = -1;
        bool late = false;
    };
    mutable std::mutex m_fateMutex;
    std::array<std::vector<FateSlot>, 2> m_fates;
    std::array<std::int64_t, 2> m_lastDelivered{{-1, -1}};
    std::weak_ptr<SimulatedStereoCamera> m_self;
};

// Installs one simulated camera as the only device for its lifetime.
class ScopedSimulatedCamera {
public:
    explicit ScopedSimulatedCamera(SimulatedCameraConfig config = SimulatedCameraConfig());
    SimulatedStereoCamera& camera() { return *m_camera; }
    std::shared_ptr<SimulatedStereoCamera> shared() { return m_camera; }

private:
    std::shared_ptr<SimulatedStereoCamera> m_camera;
    ScopedDeviceList m_list;
};

} // namespace halvern_sdk::platform
