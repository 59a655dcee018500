/*
 * Static helpers that assemble a capture graph. FindCaptureDevice enumerates device monikers and
 * binds the first whose path, or failing that whose friendly name, contains the search text.
 * SetFormat and the two read-back methods scan a capture pin's stream capabilities, considering
 * only video-info entries. The connect helpers join the first output pin of one filter to the
 * first input pin of another, and AddNullRenderer adds a NullSink. Platform failures on capability
 * and pin paths are reported through VC_REPORT_HR and returned as VC_DEVICE_FAILURE; the device
 * search and AddNullRenderer return platform codes unchanged.
 */
#include "video_capture/CaptureGraph.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

#include "video_capture/CameraLog.h"

namespace halvern_sdk::video_capture {

using namespace platform;

namespace {

// The platform converted names into an 80-byte ANSI buffer before comparing.
std::string comparable(std::string text, size_t limit)
{
    // Cuts to `limit` characters before upper-casing. A device value is cut to 79, so only its
    // first 79 characters are searched.
    if (text.size() > limit) text.resize(limit);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool qualifies(const MediaType& type)
{
    // Both tests are needed: the format must be video-info, and its block must be large enough for
    // the video fields that callers read.
    return type.formatType == FORMAT_VIDEO_INFO && type.formatSize >= VIDEO_INFO_FORMAT_SIZE;
}

// The stream configuration of a capture pin and how many capabilities it
// offers; the caller reports a failure where it happened.
HResult openCapabilities(Pin& pin, StreamConfig*& config, int& count)
{
    // Only a CaptureFilter can supply a stream configuration, so a pin on any other filter gives
    // CAP_E_NOINTERFACE.
    auto* capture = dynamic_cast<CaptureFilter*>(&pin.filter());
    config = capture ? capture->streamConfig(pin) : nullptr;
    if (!config) return CAP_E_NOINTERFACE;
    int recordSize = 0;
    // Only the capability count is used; the record size is discarded.
    return config->getNumberOfCapabilities(count, recordSize);
}

// The first video-info capability of a capture pin in `type` (`found`
// false when there is none). A capability that cannot be read is reported
// and skipped; a pin without a stream configuration is reported and gives
// VC_DEVICE_FAILURE.
HResult firstVideoInfoCapability(Pin& pin, MediaType& type, bool& found)
{
    // Cleared first so that a pin with no qualifying capability never leaves an earlier result
    // standing.
    found = false;
    StreamConfig* config = nullptr;
    int count = 0;
    HResult hr = openCapabilities(pin, config, count);
    if (capFailed(hr)) {
        VC_REPORT_HR(hr);
        return VC_DEVICE_FAILURE;
    }
    for (int i = 0; i < count; ++i) {
        MediaType candidate;
        hr = config->getStreamCaps(i, candidate);
        if (capFailed(hr)) {
            VC_REPORT_HR(hr);
            // An unreadable entry is skipped here, whereas SetFormat aborts on the same failure.
            continue;
        }
        if (!qualifies(candidate)) continue;
        type = candidate;
        found = true;
        break;
    }
    return CAP_S_OK;
}

} // namespace

uint16_t DShowUtils::truncatedRate(int64_t avgTimePerFrame)
{
    if (avgTimePerFrame <= 0) return 0;
    // Rates are truncated: 333333 gives 30.00003, so 30; 333334 gives 29.99994, so 29.
    const double rate = 1000.0 / static_cast<double>(avgTimePerFrame) * 10000.0;
    // A rate of 65536 or more does not fit in uint16_t and gives 0.
    return rate >= 65536.0 ? 0 : static_cast<uint16_t>(std::trunc(rate));
}

uint16_t DShowUtils::roundedRate(int64_t avgTimePerFrame)
{
    if (avgTimePerFrame <= 0) return 0;
    const double rate = 1.0 / (static_cast<double>(avgTimePerFrame) / 10000000.0);
    // Rates are rounded: 333334 gives 29.99994, so 30. Any rate from 65535.5 upward would round
    // past the uint16_t range, so it gives 0.
    return rate >= 65535.5 ? 0 : static_cast<uint16_t>(std::lround(rate));
}

DShowUtils::HResult DShowUtils::FindCaptureDevice(std::shared_ptr<CaptureFilter>& out,
                                                  std::string text)
{
    // A search text of 260 characters or more is rejected before any enumeration.
    if (text.size() >= 260) return CAP_E_INVALIDARG;
    std::vector<std::shared_ptr<DeviceMoniker>> devices;
    const HResult listed = DeviceEnumerator().enumerate(devices);
    if (capFailed(listed)) return listed;
    // S_FALSE from the enumerator, or an empty list, is reported as CAP_E_NOTIMPL, the same code
    // as "no match".
    if (listed == CAP_S_FALSE || devices.empty()) return CAP_E_NOTIMPL;

    const std::string wanted = comparable(text, text.size());
    // The property loop is outside the device loop, so a DevicePath match on any device wins over
    // a FriendlyName match on an earlier one.
    for (const char* property : {"DevicePath", "FriendlyName"}) {
        for (const auto& device : devices) {
            if (!device) continue;
            std::string value;
            if (capFailed(device->readProperty(property, value))) continue;
            if (comparable(value, 79).find(wanted) == std::string::npos) continue;
            std::shared_ptr<CaptureFilter> filter;
            const HResult bound = device->bindToFilter(filter);
            if (capSucceeded(bound)) out = std::move(filter);
            // The first matching device ends the search even when binding fails; `out` changes
            // only on success.
            return bound;
        }
    }
    return CAP_E_NOTIMPL;
}

DShowUtils::HResult DShowUtils::GetPin(PinDirection direction, int index, Pin*& out,
                                       const Filter& filter)
{
    Pin* pin = filter.findPin(direction, index);
    if (!pin) return CAP_E_FAIL;
    out = pin;
    return CAP_S_OK;
}

DShowUtils::HResult DShowUtils::SetFormat(Pin& pin, uint32_t height, uint32_t width, uint16_t rate)
{
    StreamConfig* config = nullptr;
    int count = 0;
    HResult hr = openCapabilities(pin, config, count);
    if (capFailed(hr)) {
        VC_REPORT_HR(hr);
        return VC_DEVICE_FAILURE;
    }
    uint16_t wanted = rate;
    int match = -1;
    // Stops at the first match. An unreadable capability ends the whole call, unlike the read-back
    // path.
    for (int i = 0; i < count && match < 0; ++i) {
        MediaType type;
        hr = config->getStreamCaps(i, type);
        if (capFailed(hr)) {
            VC_REPORT_HR(hr);
            return VC_DEVICE_FAILURE;
        }
        if (!qualifies(type)) continue;
        const uint16_t capabilityRate = truncatedRate(type.video.avgTimePerFrame);
        // With rate 0, the first qualifying capability fixes the rate. For example, if it has
        // frame time 333333, only 30 fps entries of the asked size can match.
        if (wanted == 0) wanted = capabilityRate;
        if (type.video.height == static_cast<int64_t>(height) &&
            type.video.width == static_cast<int64_t>(width) && capabilityRate == wanted)
            match = i;
    }
    if (match < 0) {
        VC_REPORT_ERROR("Selected format not supported!");
        return CAP_E_FAIL;
    }
    MediaType chosen;
    // The chosen entry is read again by index; the copy read inside the loop went out of scope.
    hr = config->getStreamCaps(match, chosen);
    if (capFailed(hr)) {
        VC_REPORT_HR(hr);
        return VC_DEVICE_FAILURE;
    }
    hr = config->setFormat(chosen);
    if (capFailed(hr)) {
        VC_REPORT_HR(hr);
        return VC_DEVICE_FAILURE;
    }
    return 0;
}

DShowUtils::HResult DShowUtils::GetFrameRate(Pin& pin, uint16_t& rate)
{
    rate = 0;
    MediaType type;
    bool found = false;
    if (firstVideoInfoCapability(pin, type, found) != CAP_S_OK) return VC_DEVICE_FAILURE;
    if (found) rate = roundedRate(type.video.avgTimePerFrame);
    // A missing capability, or a rate outside uint16_t, leaves the rate at 0 and gives CAP_E_FAIL.
    return rate != 0 ? 0 : CAP_E_FAIL;
}

DShowUtils::HResult DShowUtils::GetFrameResolution(Pin& pin, uint32_t& width, uint32_t& height)
{
    // Like the rate: a pin without a video-info capability must not pass the
    // caller's earlier values off as its own.
    width = 0;
    height = 0;
    MediaType type;
    bool found = false;
    if (firstVideoInfoCapability(pin, type, found) != CAP_S_OK) return VC_DEVICE_FAILURE;
    if (found) {
        // Negative sizes clamp to 0 and so produce CAP_E_FAIL below.
        width = static_cast<uint32_t>(std::max(type.video.width, 0));
        height = static_cast<uint32_t>(std::max(type.video.height, 0));
    }
    return width != 0 && height != 0 ? 0 : CAP_E_FAIL;
}

DShowUtils::HResult DShowUtils::ConnectPinFilter(FilterGraph& graph, Pin& output,
                                                 Filter& downstream)
{
    Pin* input = nullptr;
    // Always uses the downstream filter's first input pin.
    HResult hr = GetPin(PinDirection::Input, 0, input, downstream);
    if (capFailed(hr)) {
        VC_REPORT_HR(hr);
        return VC_DEVICE_FAILURE;
    }
    hr = graph.connect(output, *input);
    if (capFailed(hr)) {
        VC_REPORT_HR(hr);
        return VC_DEVICE_FAILURE;
    }
    // Returns connect's own success code, which need not be 0.
    return hr;
}

DShowUtils::HResult DShowUtils::ConnectFilters(FilterGraph& graph, Filter& upstream,
                                               Filter& downstream)
{
    Pin* output = nullptr;
    HResult hr = GetPin(PinDirection::Output, 0, output, upstream);
    if (capFailed(hr)) {
        VC_REPORT_HR(hr);
        return VC_DEVICE_FAILURE;
    }
    return ConnectPinFilter(graph, *output, downstream);
}

DShowUtils::HResult DShowUtils::AddNullRenderer(FilterGraph& graph, std::shared_ptr<Filter>& out)
{
    auto sink = std::make_shared<NullSink>();
    // `out` is set only after the graph accepts the sink.
    const HResult hr = graph.addFilter(sink, "Null Renderer");
    if (capFailed(hr)) return hr;
    out = std::move(sink);
    return hr;
}

} // namespace halvern_sdk::video_capture
