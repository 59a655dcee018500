#pragma once
// A small capture framework of our own: what the camera layer needs of a
// media platform, and nothing more.
//
//  * Devices are listed by a DeviceEnumerator; each DeviceMoniker gives the
//    "DevicePath" and "FriendlyName" properties and binds to the device's
//    capture filter. The camera finds its device by the text of either.
//  * A capture device is a Filter with output pins only (the simulated stereo
//    camera has two, one per sensor). Each output pin offers capabilities
//    (MediaType records carrying a VideoInfo: width, height and frame time
//    in 100 ns units) through StreamConfig, and one is chosen with
//    StreamConfig::setFormat.
//  * PassThroughStage is an in-place stage with one input and one output
//    pin: it hands each sample to transform() on the streaming thread and
//    passes it on unchanged. By default transform() calls the sample
//    callback set with setSampleCallback (data pointer by reference, buffer
//    size, end time); a derived class may override any of its hooks instead.
//  * NullSink consumes every sample as soon as it arrives.
//  * FilterGraph holds filters, connects pins (direct connections only;
//    "render" completes an output pin's chain with a NullSink), and runs,
//    pauses and stops them. While running, each connected output pin of a
//    capture device delivers samples on its own streaming thread.
//
// Results are HResult values (32-bit, negative on failure) so that callers
// can report them as "0x%x". Objects are shared through std::shared_ptr;
// pins belong to their filter and live as long as it.
//
// Thread safety: graph control (add, connect, run, pause, stop) is meant for
// one controlling thread at a time; samples arrive on streaming threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace halvern_sdk::platform {

using HResult = std::int32_t;

constexpr HResult hresultFromBits(std::uint32_t bits) { return static_cast<HResult>(bits); }

// Result codes, with the values the camera layer reports.
inline constexpr HResult CAP_S_OK = 0;
inline constexpr HResult CAP_S_FALSE = 1;
inline constexpr HResult CAP_S_NO_MORE_ITEMS = hresultFromBits(0x00040103u);
inline constexpr HResult CAP_E_NOTIMPL = hresultFromBits(0x80004001u);
inline constexpr HResult CAP_E_NOINTERFACE = hresultFromBits(0x80004002u);
inline constexpr HResult CAP_E_POINTER = hresultFromBits(0x80004003u);
inline constexpr HResult CAP_E_FAIL = hresultFromBits(0x80004005u);
inline constexpr HResult CAP_E_UNEXPECTED = hresultFromBits(0x8000FFFFu);
inline constexpr HResult CAP_E_INVALIDARG = hresultFromBits(0x80070057u);
inline constexpr HResult CAP_E_CLASS_NOT_REGISTERED = hresultFromBits(0x80040154u);
inline constexpr HResult CAP_E_INVALID_MEDIA_TYPE = hresultFromBits(0x80040200u);
inline constexpr HResult CAP_E_ALREADY_CONNECTED = hresultFromBits(0x80040204u);
inline constexpr HResult CAP_E_NOT_CONNECTED = hresultFromBits(0x80040209u);
inline constexpr HResult CAP_E_TYPE_NOT_ACCEPTED = hresultFromBits(0x8004022Au);
inline constexpr HResult CAP_E_WRONG_STATE = hresultFromBits(0x80040227u);
inline constexpr HResult CAP_E_NOT_STOPPED = hresultFromBits(0x80040224u);
inline constexpr HResult CAP_E_SAMPLE_REJECTED_EOS = hresultFromBits(0x80040249u);
inline constexpr HResult CAP_E_DEVICE_FAILURE = hresultFromBits(0x8007001Fu);

inline constexpr bool capSucceeded(HResult hr) { return hr >= 0; }
inline constexpr bool capFailed(HResult hr) { return hr < 0; }

// A 128-bit identifier, laid out as the media platform's GUIDs.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::uint8_t data4[8] = {};
    friend bool operator==(const Guid& a, const Guid& b);
    friend bool operator!=(const Guid& a, const Guid& b) { return !(a == b); }
};

inline constexpr Guid MEDIATYPE_VIDEO{0x73646976u, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid MEDIASUBTYPE_MJPG{0x47504A4Du, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid MEDIASUBTYPE_YUY2{0x32595559u, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr Guid FORMAT_VIDEO_INFO{0x05589F80u, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr Guid FORMAT_NONE{};

// Size in bytes of a whole video-info format block; a capability qualifies
// as a video format only when its formatSize is at least this.
inline constexpr std::uint32_t VIDEO_INFO_FORMAT_SIZE = 88;

// The video-info record of a capability.
struct VideoInfo {
    std::int32_t width = 0;            // columns
    std::int32_t height = 0;           // rows (positive: top-down)
    std::int64_t avgTimePerFrame = 0;  // frame time in 100 ns units
    std::uint32_t imageSize = 0;       // bytes of one sample buffer
};

struct MediaType {
    Guid majorType{};
    Guid subtype{};
    Guid formatType{};             // FORMAT_VIDEO_INFO when `video` is valid
    std::uint32_t formatSize = 0;  // bytes of the format block
    VideoInfo video{};
    std::uint32_t sampleSize = 0;  // bytes of one sample buffer

    // An MJPG video type of the given size and whole frame rate.
    static MediaType mjpg(std::int32_t width, std::int32_t height, std::uint32_t framesPerSecond);
};

// 100 ns units per second.
inline constexpr std::int64_t REFERENCE_TIME_PER_SECOND = 10'000'000;

// One sample travelling through the graph. Its buffer belongs to the pin
// that delivers it and is reused for later samples.
class MediaSample {
public:
    MediaSample(std::uint8_t* data, std::int32_t bufferSize, std::int64_t start, std::int64_t end);
    virtual ~MediaSample() = default;
    // The buffer; E_POINTER when there is none.
    virtual HResult getPointer(std::uint8_t*& data) const;
    // The allocated size of the buffer, not the valid-data length.
    virtual std::int32_t getSize() const;
    // Media start and end time in 100 ns units since the graph ran.
    virtual HResult getTime(std::int64_t& start, std::int64_t& end) const;

private:
    std::uint8_t* m_data;
    std::int32_t m_size;
    std::int64_t m_start;
    std::int64_t m_end;
};

enum class PinDirection : int { Input = 0, Output = 1 };
enum class FilterState : int { Stopped = 0, Paused = 1, Running = 2 };

class Filter;
class FilterGraph;

class Pin {
public:
    Pin(Filter& owner, PinDirection direction, std::string name);
    virtual ~Pin() = default;
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

    PinDirection direction() const { return m_direction; }
    const std::string& name() const { return m_name; }
    Filter& filter() const { return m_owner; }
    // The connected peer, or nullptr.
    Pin* connectedTo() const;
    // The media type of the connection; CAP_E_NOT_CONNECTED when none.
    HResult connectionMediaType(MediaType& out) const;

    // Input pins: called on the streaming thread for each sample.
    virtual HResult receive(MediaSample& sample);
    // Input pins: the upstream stream ended.
    virtual HResult endOfStream();
    bool atEndOfStream() const { return m_endOfStream.load(); }

private:
    friend class FilterGraph;
    friend class Filter;
    Filter& m_owner;
    PinDirection m_direction;
    std::string m_name;
    mutable std::mutex m_mutex;
    Pin* m_peer = nullptr;
    MediaType m_type{};
    std::atomic<bool> m_endOfStream{false};
};

class Filter {
public:
    explicit Filter(std::string name);
    virtual ~Filter() = default;
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    const std::string& name() const { return m_name; }
    // Pins in their fixed order.
    std::vector<Pin*> pins() const;
    // The index-th pin of a direction, or nullptr.
    Pin* findPin(PinDirection direction, int index) const;
    FilterState state() const { return m_state.load(); }
    FilterGraph* graph() const { return m_graph; }

    // Whether an input pin of this filter accepts the type (S_OK or an error).
    virtual HResult checkInputType(const MediaType& type);
    // The type an output pin offers for a connection; S_OK, CAP_S_NO_MORE_ITEMS
    // past the last position, or an error.
    virtual HResult getMediaType(int position, MediaType& type);

    virtual HResult run();
    virtual HResult pause();
    virtual HResult stop();

    // Input pins forward here. The default accepts and drops the sample.
    virtual HResult receive(Pin& input, MediaSample& sample);
    virtual HResult endOfStream(Pin& input);

protected:
    Pin& addPin(PinDirection direction, std::string name);
    void setState(FilterState state) { m_state.store(state); }

private:
    friend class FilterGraph;
    std::string m_name;
    std::vector<std::unique_ptr<Pin>> m_pins;
    std::atomic<FilterState> m_state{FilterState::Stopped};
    FilterGraph* m_graph = nullptr;
};

// Called for each sample with its data pointer (set it to nullptr to end the
// stream), the buffer size and the sample's end time in 100 ns units.
using SampleCallback = std::function<void(std::uint8_t*& data, std::int32_t bufferSize, std::int64_t endTime)>;

// In-place pass-through: one input pin ("Input"), one output pin ("Output").
// Its output offers exactly the input's connected type.
class PassThroughStage : public Filter {
public:
    explicit PassThroughStage(std::string name = "PassThrough");

    Pin& inputPin() { return *m_input; }
    Pin& outputPin() { return *m_output; }

    // Stored without a lock: set it before the graph runs, clear it after
    // the graph stopped.
    void setSampleCallback(SampleCallback callback);

    // Accepts any type by default.
    HResult checkInputType(const MediaType& type) override;
    // Position 0: the input's connected type. CAP_E_UNEXPECTED while the input
    // is unconnected, CAP_E_INVALIDARG below 0, CAP_S_NO_MORE_ITEMS above 0.
    HResult getMediaType(int position, MediaType& type) override;
    // Waits in 50 ms steps while paused, then transform() and delivery of the
    // sample downstream unchanged. Samples after an end of stream are refused.
    HResult receive(Pin& input, MediaSample& sample) override;
    // Passes the end of stream downstream.
    HResult endOfStream(Pin& input) override;
    // By default: CAP_E_FAIL without a sample's pointer or time, else the
    // callback (if set) and, if it cleared the pointer, an end of stream on
    // the input pin.
    virtual HResult transform(MediaSample& sample);

    // Delivers a sample to whatever the output pin is connected to.
    HResult deliver(MediaSample& sample);

private:
    Pin* m_input;
    Pin* m_output;
    SampleCallback m_callback;
};

// Renders every sample as soon as it arrives, with no clock.
class NullSink : public Filter {
public:
    NullSink();
    Pin& inputPin() { return *m_input; }
    HResult receive(Pin& input, MediaSample& sample) override;
    std::uint64_t samplesReceived() const { return m_received.load(); }

private:
    Pin* m_input;
    std::atomic<std::uint64_t> m_received{0};
};

// A capture output pin's format choice (the stream-configuration face).
class StreamConfig {
public:
    virtual ~StreamConfig() = default;
    // Number of capabilities and the size of a capability record.
    virtual HResult getNumberOfCapabilities(int& count, int& recordSize) = 0;
    virtual HResult getStreamCaps(int index, MediaType& type) = 0;
    // Chooses the format of later samples; the pin must not be streaming.
    virtual HResult setFormat(const MediaType& type) = 0;
    virtual HResult getFormat(MediaType& type) = 0;
};

// A filter that produces samples: its output pins are capture pins.
class CaptureFilter : public Filter {
public:
    using Filter::Filter;
    // The stream configuration of an output pin, or nullptr.
    virtual StreamConfig* streamConfig(Pin& outputPin) = 0;
    // A live source produces at its own pace and loses what is not taken in
    // time; one that is not (a file, a simulated source running free)
    // produces as fast as it is consumed, so a stage downstream may hold
    // its samples back to the pace it needs.
    virtual bool isLiveSource() const { return true; }
    // A consumer that passes samples on to a host at the host's asking says
    // so before the graph runs (awaitHost), and tells the source once the
    // host took its first sample of that run (hostStarted). A source that
    // films a script may hold the script at its start until then: a user in
    // front of a camera begins once the program is up, not while it loads.
    virtual void awaitHost() {}
    virtual void hostStarted() {}
};

// A filter belongs to the graph that added it last (a device bound twice is
// one object); a graph runs, pauses, stops and releases only the filters
// it owns.
class FilterGraph {
public:
    FilterGraph();
    ~FilterGraph();  // stops the graph and releases its filters
    FilterGraph(const FilterGraph&) = delete;
    FilterGraph& operator=(const FilterGraph&) = delete;

    HResult addFilter(const std::shared_ptr<Filter>& filter, const std::string& name);
    HResult removeFilter(const std::shared_ptr<Filter>& filter);
    const std::vector<std::shared_ptr<Filter>>& filters() const { return m_filters; }

    // Connects an output pin to an input pin. The type is the output's format
    // (a capture pin's current format, a stage's getMediaType(0)); the input's
    // filter must accept it. Both filters must be in this graph and stopped.
    HResult connect(Pin& output, Pin& input);
    // Breaks the connection of a pin on both sides; S_FALSE when unconnected.
    HResult disconnect(Pin& pin);
    // Completes the chain from an output pin down to a sink: an unconnected
    // pin (or the unconnected output of a stage it leads to) gets a new
    // NullSink. A chain that already ends in a sink is left as it is.
    HResult render(Pin& output);

    HResult run();
    HResult pause();
    // Stops every filter; streaming threads are joined before it returns.
    HResult stop();
    FilterState state() const { return m_state; }

private:
    std::vector<std::shared_ptr<Filter>> m_filters;
    FilterState m_state = FilterState::Stopped;
};

// One entry of the device list.
class DeviceMoniker {
public:
    virtual ~DeviceMoniker() = default;
    // "DevicePath" or "FriendlyName"; CAP_E_INVALIDARG for other names.
    virtual HResult readProperty(const std::string& name, std::string& value) const = 0;
    // The device's capture filter (the same object for every bind).
    virtual HResult bindToFilter(std::shared_ptr<CaptureFilter>& filter) = 0;
};

// The video-input devices present, in enumeration order.
class DeviceEnumerator {
public:
    // CAP_S_FALSE (and an empty list) when there is no device.
    HResult enumerate(std::vector<std::shared_ptr<DeviceMoniker>>& devices) const;
};

// The process's device list (the stand-in for what the system would list).
// By default it holds one simulated stereo camera, made on first use from
// the default scene (or the scene file named by ZARUN_SIM_SCENE) and the
// calibration CALIB_DATA + "vusk001.xml". Tests replace the list with
// ScopedDeviceList.
class DeviceRegistry {
public:
    static DeviceRegistry& instance();

    std::vector<std::shared_ptr<DeviceMoniker>> devices();
    // Replaces the list (an empty list means: no camera attached).
    void setDevices(std::vector<std::shared_ptr<DeviceMoniker>> devices);
    // Back to the default list (made again on next use).
    void restoreDefault();

    // Whether the register-interface component can be created.
    bool extensionUnitAvailable() const { return m_extensionUnitAvailable.load(); }
    void setExtensionUnitAvailable(bool available) { m_extensionUnitAvailable.store(available); }

private:
    DeviceRegistry() = default;
    std::mutex m_mutex;
    bool m_custom = false;
    std::vector<std::shared_ptr<DeviceMoniker>> m_devices;
    std::atomic<bool> m_extensionUnitAvailable{true};
};

// Installs a device list for its lifetime and restores the default after.
class ScopedDeviceList {
public:
    explicit ScopedDeviceList(std::vector<std::shared_ptr<DeviceMoniker>> devices);
    ~ScopedDeviceList();
    ScopedDeviceList(const ScopedDeviceList&) = delete;
    ScopedDeviceList& operator=(const ScopedDeviceList&) = delete;
};

} // namespace halvern_sdk::platform
