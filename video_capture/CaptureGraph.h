#pragma once
// The capture graph's building blocks, stateless: finding the capture
// device, choosing an MJPG format of a given size and whole frame rate on a
// capture pin, reading a pin's first format, finding pins, connecting, and
// adding a null renderer.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/capture/CaptureFramework.h"

namespace halvern_sdk::video_capture {

class DShowUtils {
public:
    using HResult = platform::HResult;

    // The first device whose "DevicePath" contains `text` (upper-case
    // comparison), else the first whose "FriendlyName" does. E_NOTIMPL when
    // none matches or no device exists.
    static HResult FindCaptureDevice(std::shared_ptr<platform::CaptureFilter>& out,
                                     std::string text);
    // The index-th pin of the direction, or E_FAIL.
    static HResult GetPin(platform::PinDirection direction, int index, platform::Pin*& out,
                          const platform::Filter& filter);
    // Chooses the capability of exactly this height, width and whole frame
    // rate (rate 0: that of the first video capability). 0; E_FAIL with
    // "Selected format not supported!" when none matches; -8 after a
    // reported failure.
    static HResult SetFormat(platform::Pin& pin, uint32_t height, uint32_t width, uint16_t rate);
    // Rate (rounded) and size of the pin's first video capability.
    static HResult GetFrameRate(platform::Pin& pin, uint16_t& rate);
    static HResult GetFrameResolution(platform::Pin& pin, uint32_t& width, uint32_t& height);
    static HResult ConnectPinFilter(platform::FilterGraph& graph, platform::Pin& output,
                                    platform::Filter& downstream);
    static HResult ConnectFilters(platform::FilterGraph& graph, platform::Filter& upstream,
                                  platform::Filter& downstream);
    static HResult AddNullRenderer(platform::FilterGraph& graph,
                                   std::shared_ptr<platform::Filter>& out);

    // Whole frames per second of a frame time in 100 ns units: truncated as
    // the format choice does, rounded as the rate read-back does.
    static uint16_t truncatedRate(int64_t avgTimePerFrame);
    static uint16_t roundedRate(int64_t avgTimePerFrame);

protected:
    DShowUtils() = default;
    ~DShowUtils() = default;
};

} // namespace halvern_sdk::video_capture
