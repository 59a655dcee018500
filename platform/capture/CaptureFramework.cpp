/*
 * Implements the framework's samples, pins, filters, the pass-through stage, the null sink, the
 * graph and the device list. FilterGraph::connect takes a media type from the upstream filter,
 * asks the downstream filter to accept it, then writes peer and type into both pins under both pin
 * mutexes. A sample handed to an input pin goes to its owner's receive(); PassThroughStage waits
 * while paused, runs transform() and delivers the sample to its output's peer. Graph run and stop
 * change every owned filter that is not a CaptureFilter before the sources. The registry builds
 * its default simulated camera on the first devices() call, unless a list was installed.
 */
#include "platform/capture/CaptureFramework.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/capture/SimulatedStereoCamera.h"

namespace halvern_sdk::platform {

bool operator==(const Guid& a, const Guid& b)
{
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

MediaType MediaType::mjpg(std::int32_t width, std::int32_t height, std::uint32_t framesPerSecond)
{
    MediaType t;
    t.majorType = MEDIATYPE_VIDEO;
    t.subtype = MEDIASUBTYPE_MJPG;
    t.formatType = FORMAT_VIDEO_INFO;
    t.formatSize = VIDEO_INFO_FORMAT_SIZE;
    t.video.width = width;
    t.video.height = height;
    // Integer division: 30 fps gives 10,000,000 / 30 = 333,333; 0 fps gives 0 instead of dividing
    // by zero.
    t.video.avgTimePerFrame = framesPerSecond > 0 ? REFERENCE_TIME_PER_SECOND / framesPerSecond : 0;
    // A sample buffer holds the worst case of two bytes per pixel.
    const std::int64_t bytes = std::max<std::int64_t>(0, static_cast<std::int64_t>(width) * height * 2);
    // The product is taken in 64 bits, so 65536 x 65536 x 2 cannot overflow; it is then capped at
    // INT32_MAX. 640 x 480 gives 614,400 bytes, and a negative size gives 0.
    t.video.imageSize = static_cast<std::uint32_t>(std::min<std::int64_t>(bytes, INT32_MAX));
    t.sampleSize = t.video.imageSize;
    return t;
}

// --- MediaSample -----------------------------------------------------------

MediaSample::MediaSample(std::uint8_t* data, std::int32_t bufferSize, std::int64_t start, std::int64_t end)
    : m_data(data), m_size(bufferSize), m_start(start), m_end(end)
{
}

HResult MediaSample::getPointer(std::uint8_t*& data) const
{
    data = m_data;
    // `data` is written even on failure, where it becomes null.
    return m_data ? CAP_S_OK : CAP_E_POINTER;
}

std::int32_t MediaSample::getSize() const { return m_size; }

HResult MediaSample::getTime(std::int64_t& start, std::int64_t& end) const
{
    start = m_start;
    end = m_end;
    return CAP_S_OK;
}

// --- Pin -------------------------------------------------------------------

Pin::Pin(Filter& owner, PinDirection direction, std::string name)
    : m_owner(owner), m_direction(direction), m_name(std::move(name))
{
}

Pin* Pin::connectedTo() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // connect and disconnect write m_peer while holding this mutex, so the peer is read under it
    // as well.
    return m_peer;
}

HResult Pin::connectionMediaType(MediaType& out) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_peer)
        return CAP_E_NOT_CONNECTED;
    out = m_type;
    return CAP_S_OK;
}

HResult Pin::receive(MediaSample& sample)
{
    if (m_direction != PinDirection::Input)
        return CAP_E_UNEXPECTED;
    // The flag stays set until run(), or pause() from Stopped, clears it.
    if (m_endOfStream.load())
        return CAP_E_SAMPLE_REJECTED_EOS;
    return m_owner.receive(*this, sample);
}

HResult Pin::endOfStream()
{
    if (m_direction != PinDirection::Input)
        return CAP_E_UNEXPECTED;
    // exchange lets only the first end of stream of a run reach the filter; repeats return
    // CAP_S_OK without forwarding.
    if (m_endOfStream.exchange(true))
        return CAP_S_OK;
    return m_owner.endOfStream(*this);
}

// --- Filter ----------------------------------------------------------------

Filter::Filter(std::string name) : m_name(std::move(name)) {}

std::vector<Pin*> Filter::pins() const
{
    std::vector<Pin*> out;
    out.reserve(m_pins.size());
    for (const auto& p : m_pins)
        out.push_back(p.get());
    return out;
}

Pin* Filter::findPin(PinDirection direction, int index) const
{
    // The index counts only pins of the given direction: with pins In, Out0 and Out1,
    // findPin(Output, 1) gives Out1.
    if (index < 0)
        return nullptr;
    for (const auto& p : m_pins) {
        if (p->direction() != direction)
            continue;
        if (index == 0)
            return p.get();
        --index;
    }
    return nullptr;
}

HResult Filter::checkInputType(const MediaType&) { return CAP_S_OK; }

HResult Filter::getMediaType(int, MediaType&) { return CAP_S_NO_MORE_ITEMS; }

HResult Filter::run()
{
    // Clearing the flags lets a stream that ended in the previous run carry samples again.
    for (auto& p : m_pins)
        p->m_endOfStream.store(false);
    setState(FilterState::Running);
    return CAP_S_OK;
}

HResult Filter::pause()
{
    // Only a pause coming from Stopped clears the flags; pausing a running filter keeps an end of
    // stream it already saw.
    if (state() == FilterState::Stopped) {
        for (auto& p : m_pins)
            p->m_endOfStream.store(false);
    }
    setState(FilterState::Paused);
    return CAP_S_OK;
}

HResult Filter::stop()
{
    setState(FilterState::Stopped);
    return CAP_S_OK;
}

HResult Filter::receive(Pin&, MediaSample&) { return CAP_S_OK; }

HResult Filter::endOfStream(Pin&) { return CAP_S_OK; }

Pin& Filter::addPin(PinDirection direction, std::string name)
{
    m_pins.push_back(std::make_unique<Pin>(*this, direction, std::move(name)));
    return *m_pins.back();
}

// --- PassThroughStage ------------------------------------------------------

PassThroughStage::PassThroughStage(std::string name) : Filter(std::move(name))
{
    // The input is added first, so pins() lists it first and findPin(Output, 0) is m_output.
    m_input = &addPin(PinDirection::Input, "Input");
    m_output = &addPin(PinDirection::Output, "Output");
}

void PassThroughStage::setSampleCallback(SampleCallback callback) { m_callback = std::move(callback); }

HResult PassThroughStage::checkInputType(const MediaType&) { return CAP_S_OK; }

HResult PassThroughStage::getMediaType(int position, MediaType& type)
{
    // The stage has a type to offer only after its input is connected, so its input must be
    // connected before its output.
    if (!m_input->connectedTo())
        return CAP_E_UNEXPECTED;
    if (position < 0)
        return CAP_E_INVALIDARG;
    if (position > 0)
        return CAP_S_NO_MORE_ITEMS;
    return m_input->connectionMediaType(type);
}

HResult PassThroughStage::receive(Pin&, MediaSample& sample)
{
    // A paused stage holds the streaming thread; stopping either this stage
    // or the source upstream releases it.
    auto upstreamStopped = [this] {
        Pin* peer = m_input->connectedTo();
        return peer && peer->filter().state() == FilterState::Stopped;
    };
    // The loop ends when this stage leaves Paused or its upstream filter stops. A stage still
    // paused after that falls to the next check and refuses the sample.
    while (state() == FilterState::Paused && !upstreamStopped())
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (state() != FilterState::Running)
        return CAP_E_WRONG_STATE;
    const HResult hr = transform(sample);
    if (capFailed(hr))
        return hr;
    // When the callback cleared the pointer, transform() has already set the input's end-of-stream
    // flag, so this sample is not delivered.
    if (m_input->atEndOfStream())
        return CAP_S_FALSE;
    return deliver(sample);
}

HResult PassThroughStage::endOfStream(Pin&)
{
    if (Pin* peer = m_output->connectedTo())
        return peer->endOfStream();
    return CAP_S_OK;
}

HResult PassThroughStage::transform(MediaSample& sample)
{
    std::uint8_t* data = nullptr;
    if (capFailed(sample.getPointer(data)))
        return CAP_E_FAIL;
    std::int64_t start = 0, end = 0;
    if (capFailed(sample.getTime(start, end)))
        return CAP_E_FAIL;
    if (m_callback) {
        // `data` is a local copy: the callback may set it to null without changing the sample. The
        // callback receives the end time, not the start time.
        m_callback(data, sample.getSize(), end);
        // This sets the input's flag and, through this stage's endOfStream(), passes the end of
        // stream to the downstream peer.
        if (!data)
            m_input->endOfStream();
    }
    return CAP_S_OK;
}

HResult PassThroughStage::deliver(MediaSample& sample)
{
    Pin* peer = m_output->connectedTo();
    if (!peer)
        return CAP_E_NOT_CONNECTED;
    return peer->receive(sample);
}

// --- NullSink --------------------------------------------------------------

NullSink::NullSink() : Filter("Null Renderer") { m_input = &addPin(PinDirection::Input, "In"); }

HResult NullSink::receive(Pin&, MediaSample&)
{
    // A paused sink still counts samples; only a stopped one refuses them.
    if (state() == FilterState::Stopped)
        return CAP_E_WRONG_STATE;
    m_received.fetch_add(1);
    return CAP_S_OK;
}

// --- FilterGraph -----------------------------------------------------------

FilterGraph::FilterGraph() = default;

FilterGraph::~FilterGraph()
{
    // Stopping first also sets m_state to Stopped, which disconnect() requires.
    stop();
    for (auto& f : m_filters) {
        // A device may have joined another graph since; that graph keeps it.
        if (f->m_graph != this)
            continue;
        for (Pin* p : f->pins()) {
            if (p->connectedTo())
                disconnect(*p);
        }
        f->m_graph = nullptr;
    }
}

HResult FilterGraph::addFilter(const std::shared_ptr<Filter>& filter, const std::string&)
{
    if (!filter)
        return CAP_E_POINTER;
    // The same filter added twice is refused; this check comes before the state check.
    if (std::find(m_filters.begin(), m_filters.end(), filter) != m_filters.end())
        return CAP_E_INVALIDARG;
    if (m_state != FilterState::Stopped)
        return CAP_E_NOT_STOPPED;
    m_filters.push_back(filter);
    // Adding a filter to a second graph moves ownership there; the first graph keeps its pointer
    // but skips the filter from then on.
    filter->m_graph = this;
    return CAP_S_OK;
}

HResult FilterGraph::removeFilter(const std::shared_ptr<Filter>& filter)
{
    auto it = std::find(m_filters.begin(), m_filters.end(), filter);
    if (it == m_filters.end())
        return CAP_E_INVALIDARG;
    if (m_state != FilterState::Stopped)
        return CAP_E_NOT_STOPPED;
    for (Pin* p : filter->pins()) {
        if (p->connectedTo())
            disconnect(*p);
    }
    // If another graph has since taken the filter, its link to that graph is kept.
    if (filter->m_graph == this)
        filter->m_graph = nullptr;
    m_filters.erase(it);
    return CAP_S_OK;
}

HResult FilterGraph::connect(Pin& output, Pin& input)
{
    if (output.direction() != PinDirection::Output || input.direction() != PinDirection::Input)
        return CAP_E_INVALIDARG;
    // Both pins' filters must be owned by this graph; if not, CAP_E_NOT_CONNECTED is returned.
    if (output.filter().graph() != this || input.filter().graph() != this)
        return CAP_E_NOT_CONNECTED;
    if (m_state != FilterState::Stopped)
        return CAP_E_NOT_STOPPED;
    if (output.connectedTo() || input.connectedTo())
        return CAP_E_ALREADY_CONNECTED;

    MediaType type;
    Filter& upstream = output.filter();
    if (auto* capture = dynamic_cast<CaptureFilter*>(&upstream)) {
        StreamConfig* config = capture->streamConfig(output);
        if (!config)
            return CAP_E_FAIL;
        const HResult hr = config->getFormat(type);
        if (capFailed(hr))
            return hr;
    } else {
        // A success other than CAP_S_OK, such as CAP_S_NO_MORE_ITEMS, means no type was offered,
        // so it becomes CAP_E_INVALID_MEDIA_TYPE.
        const HResult hr = upstream.getMediaType(0, type);
        if (hr != CAP_S_OK)
            return capFailed(hr) ? hr : CAP_E_INVALID_MEDIA_TYPE;
    }
    const HResult accept = input.filter().checkInputType(type);
    // CAP_S_FALSE from checkInputType counts as a refusal.
    if (accept != CAP_S_OK)
        return capFailed(accept) ? accept : CAP_E_TYPE_NOT_ACCEPTED;

    // scoped_lock takes both mutexes in a deadlock-free order, and both sides are written before
    // either is released.
    std::scoped_lock lock(output.m_mutex, input.m_mutex);
    output.m_peer = &input;
    output.m_type = type;
    input.m_peer = &output;
    input.m_type = type;
    return CAP_S_OK;
}

HResult FilterGraph::disconnect(Pin& pin)
{
    if (m_state != FilterState::Stopped)
        return CAP_E_NOT_STOPPED;
    Pin* peer = pin.connectedTo();
    if (!peer)
        return CAP_S_FALSE;
    std::scoped_lock lock(pin.m_mutex, peer->m_mutex);
    pin.m_peer = nullptr;
    peer->m_peer = nullptr;
    return CAP_S_OK;
}

HResult FilterGraph::render(Pin& output)
{
    if (output.direction() != PinDirection::Output || output.filter().graph() != this)
        return CAP_E_INVALIDARG;
    Pin* open = &output;
    // Follow the chain through stages with one output until it ends.
    for (int depth = 0; depth < 64; ++depth) {
        Pin* peer = open->connectedTo();
        if (!peer)
            break;
        Pin* next = peer->filter().findPin(PinDirection::Output, 0);
        if (!next)
            return CAP_S_OK;  // ends in a sink
        open = next;
    }
    // A pin that is still connected here means the 64-step cap was reached.
    if (open->connectedTo())
        return CAP_E_UNEXPECTED;
    auto sink = std::make_shared<NullSink>();
    HResult hr = addFilter(sink, "Null Renderer");
    if (capFailed(hr))
        return hr;
    hr = connect(*open, sink->inputPin());
    // A sink that could not be connected is removed again; the failure from connect is returned.
    if (capFailed(hr))
        removeFilter(sink);
    return hr;
}

namespace {

bool isSource(const Filter& f) { return dynamic_cast<const CaptureFilter*>(&f) != nullptr; }

// Changes the state of the filters `graph` owns, the sources last; the first
// failure is the result.
HResult changeSourcesLast(const std::vector<std::shared_ptr<Filter>>& filters, const FilterGraph* graph,
                          HResult (Filter::*change)())
{
    HResult result = CAP_S_OK;
    // The first pass handles non-sources and the second handles sources. For camera, stage and
    // sink, the order is stage, sink, then camera.
    for (const bool sources : {false, true}) {
        for (const auto& f : filters) {
            if (f->graph() != graph || isSource(*f) != sources)
                continue;
            const HResult hr = ((*f).*change)();
            // Only the first failure is kept as the result, but the remaining filters are still
            // changed.
            if (capFailed(hr) && capSucceeded(result))
                result = hr;
        }
    }
    return result;
}

} // namespace

HResult FilterGraph::run()
{
    // Downstream filters first, so that the first sample finds them running.
    const HResult result = changeSourcesLast(m_filters, this, &Filter::run);
    if (capFailed(result)) {
        // Filters already running are stopped again, and the graph state remains Stopped.
        stop();
        return result;
    }
    m_state = FilterState::Running;
    return CAP_S_OK;
}

HResult FilterGraph::pause()
{
    HResult result = CAP_S_OK;
    // Pausing follows list order, with no sources-last pass. The graph is marked Paused even when
    // a filter failed.
    for (auto& f : m_filters) {
        if (f->m_graph != this)
            continue;
        const HResult hr = f->pause();
        if (capFailed(hr) && capSucceeded(result))
            result = hr;
    }
    m_state = FilterState::Paused;
    return result;
}

HResult FilterGraph::stop()
{
    // Downstream filters first: a held streaming thread is released before
    // the source waits for it.
    const HResult result = changeSourcesLast(m_filters, this, &Filter::stop);
    // The graph is marked Stopped even when a filter failed, so connections can be changed
    // afterwards.
    m_state = FilterState::Stopped;
    return result;
}

// --- devices ---------------------------------------------------------------

HResult DeviceEnumerator::enumerate(std::vector<std::shared_ptr<DeviceMoniker>>& devices) const
{
    devices = DeviceRegistry::instance().devices();
    return devices.empty() ? CAP_S_FALSE : CAP_S_OK;
}

DeviceRegistry& DeviceRegistry::instance()
{
    static DeviceRegistry registry;
    return registry;
}

std::vector<std::shared_ptr<DeviceMoniker>> DeviceRegistry::devices()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The default camera is built only when no list was installed. An installed empty list sets
    // m_custom, so no camera is made. The camera is created while the mutex is held.
    if (!m_custom && m_devices.empty())
        m_devices.push_back(SimulatedStereoCamera::create(SimulatedCameraConfig::fromEnvironment())->moniker());
    return m_devices;
}

void DeviceRegistry::setDevices(std::vector<std::shared_ptr<DeviceMoniker>> devices)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_devices = std::move(devices);
    m_custom = true;
}

void DeviceRegistry::restoreDefault()
{
    std::vector<std::shared_ptr<DeviceMoniker>> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old.swap(m_devices);
        // With m_custom cleared, the next devices() call builds a new default camera.
        m_custom = false;
    }
    // `old` is released here, outside the lock.
}

ScopedDeviceList::ScopedDeviceList(std::vector<std::shared_ptr<DeviceMoniker>> devices)
{
    DeviceRegistry::instance().setDevices(std::move(devices));
}

ScopedDeviceList::~ScopedDeviceList()
{
    DeviceRegistry::instance().restoreDefault();
    // This also undoes any setExtensionUnitAvailable(false) made while the list was installed.
    DeviceRegistry::instance().setExtensionUnitAvailable(true);
}

} // namespace halvern_sdk::platform
