/*
 * Exercises the capture-graph helpers and the grab filter against simulated stereo cameras: device
 * lookup over a scoped enumeration, format choice on a sensor pin, frame-time-to-rate conversion,
 * pin lookup, and the grab filter's type checks and sample hand-off. Devices come from `device`,
 * and each lookup case installs its own enumeration order with ScopedDeviceList before searching.
 * RecordingCallback stands in for the host, recording every sample and optionally nulling the
 * pointer to end the stream.
 */
#include <gtest/gtest.h>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/CaptureGraph.h"
#include "video_capture/GrabFilter.h"

namespace halvern_sdk::video_capture {
namespace {

using namespace platform;

// An empty `caps` keeps the simulated camera's default capabilities, so only tests that pass a
// list choose the formats offered.
std::shared_ptr<SimulatedStereoCamera> device(std::string path, std::string name,
                                              std::vector<Capability> caps = {})
{
    SimulatedCameraConfig config;
    config.devicePath = std::move(path);
    config.friendlyName = std::move(name);
    if (!caps.empty()) config.capabilities = std::move(caps);
    return SimulatedStereoCamera::create(config);
}

// Upper case here while the device paths and names below are lower case, yet the expected lookups
// succeed, so matching ignores case.
const char* const WANTED = "USB#VID_05A9&PID_0105";

TEST(CaptureGraph, DevicePathWinsThenFriendlyNameInEnumerationOrder)
{
    auto other = device("\\\\?\\usb#vid_1111&pid_2222", "Other camera");
    auto first = device("\\\\?\\usb#vid_05a9&pid_0105&mi_00#1", "A");
    auto second = device("\\\\?\\usb#vid_05a9&pid_0105&mi_00#2", "B");
    auto byName = device("\\\\?\\pci#cam", "front usb#vid_05a9&pid_0105 cam");
    struct Case {
        std::vector<std::shared_ptr<SimulatedStereoCamera>> devices;
        SimulatedStereoCamera* expected;
    };
    // A path match anywhere in the list beats a name match earlier in it, and among path matches
    // the first enumerated wins; the name is tried only when no path matches.
    const Case cases[] = {
        {{other, first, second}, first.get()},
        {{second, first}, second.get()},
        {{byName, first}, first.get()},  // the path pass comes first
        {{other, byName}, byName.get()},
    };
    for (const Case& c : cases) {
        std::vector<std::shared_ptr<DeviceMoniker>> monikers;
        for (const auto& d : c.devices) monikers.push_back(d->moniker());
        ScopedDeviceList list(monikers);
        std::shared_ptr<CaptureFilter> found;
        ASSERT_EQ(DShowUtils::FindCaptureDevice(found, WANTED), CAP_S_OK);
        EXPECT_EQ(found.get(), c.expected);
    }

    std::shared_ptr<CaptureFilter> found;
    {
        ScopedDeviceList list({other->moniker()});
        // No match, or an empty list, yields CAP_E_NOTIMPL and leaves `found` null.
        EXPECT_EQ(DShowUtils::FindCaptureDevice(found, WANTED), CAP_E_NOTIMPL);
    }
    ScopedDeviceList none({});
    EXPECT_EQ(DShowUtils::FindCaptureDevice(found, WANTED), CAP_E_NOTIMPL);
    EXPECT_EQ(found, nullptr);
}

TEST(CaptureGraph, FormatIsChosenByExactSizeAndWholeRate)
{
    test::CameraLogCapture log;
    // The first capability, 1280 x 800 at 30, is what a rate of 0 and the getters fall back to.
    auto cam = device("p", "n", {{1280, 800, 30}, {640, 480, 60}, {640, 480, 30}, {320, 240, 15}});
    Pin& pin = cam->sensorPin(0);
    struct Case {
        uint32_t height, width;
        uint16_t rate;
        long result;
        int64_t chosenTime;  // frame time of the format in effect afterwards
    };
    // A failed SetFormat keeps the format set before, so both failing cases still see the 15 fps
    // frame time from the third case; a rate of 0 becomes 30, and 320 x 240 has no 30 fps
    // capability.
    const Case cases[] = {
        {480, 640, 60, 0, REFERENCE_TIME_PER_SECOND / 60},
        {480, 640, 0, 0, REFERENCE_TIME_PER_SECOND / 30},  // the first capability's rate
        {240, 320, 15, 0, REFERENCE_TIME_PER_SECOND / 15},
        {800, 1280, 60, CAP_E_FAIL, REFERENCE_TIME_PER_SECOND / 15},
        {240, 320, 0, CAP_E_FAIL, REFERENCE_TIME_PER_SECOND / 15},  // no 320 x 240 at 30
    };
    for (const Case& c : cases) {
        log.clear();
        EXPECT_EQ(DShowUtils::SetFormat(pin, c.height, c.width, c.rate), c.result) << c.width;
        EXPECT_EQ(cam->currentFormat(pin).video.avgTimePerFrame, c.chosenTime) << c.width;
        // The level-2 report appears only for the failing cases, and `log.clear()` keeps one
        // case's report from counting for the next.
        EXPECT_EQ(log.has("Selected format not supported!", 2), c.result != 0) << c.width;
    }

    uint16_t rate = 0;
    uint32_t width = 0, height = 0;
    EXPECT_EQ(DShowUtils::GetFrameRate(pin, rate), 0);
    // The getters read the first capability, not the format just set.
    EXPECT_EQ(rate, 30);  // of the first capability, not of the format set
    EXPECT_EQ(DShowUtils::GetFrameResolution(pin, width, height), 0);
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 800u);

    // A pin of a filter without stream configuration is a reported failure.
    NullSink sink;
    EXPECT_EQ(DShowUtils::SetFormat(sink.inputPin(), 480, 640, 60), -8);
    EXPECT_TRUE(log.contains("ERROR: hr = 0x80004002\n"));
}

TEST(CaptureGraph, FrameTimeToRate)
{
    struct Case {
        int64_t time;
        uint16_t truncated, rounded;
    };
    // 166666 gives 60 both ways, but 166667 truncates to 59 and rounds to 60; zero and negative
    // frame times give 0.
    const Case cases[] = {{333333, 30, 30}, {166666, 60, 60}, {166667, 59, 60},
                          {400000, 25, 25}, {0, 0, 0},        {-5, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(DShowUtils::truncatedRate(c.time), c.truncated) << c.time;
        EXPECT_EQ(DShowUtils::roundedRate(c.time), c.rounded) << c.time;
    }
}

TEST(CaptureGraph, PinsByDirectionAndIndex)
{
    auto cam = device("p", "n");
    Pin* pin = nullptr;
    // The simulated camera has an output pin at index 1 but none at 2, and no input pin at all.
    EXPECT_EQ(DShowUtils::GetPin(PinDirection::Output, 1, pin, *cam), CAP_S_OK);
    EXPECT_EQ(pin, cam->findPin(PinDirection::Output, 1));
    EXPECT_EQ(DShowUtils::GetPin(PinDirection::Output, 2, pin, *cam), CAP_E_FAIL);
    EXPECT_EQ(DShowUtils::GetPin(PinDirection::Input, 0, pin, *cam), CAP_E_FAIL);
}

// Setting `clear` nulls the caller's pointer, which the grab filter takes as the end of the
// stream.
class RecordingCallback : public CallbackInterface {
public:
    void onSample(uint8_t*& data, int32_t size, int64_t endTime) override
    {
        calls.push_back({data, size, endTime});
        if (clear) data = nullptr;
    }
    struct Call {
        uint8_t* data;
        int32_t size;
        int64_t end;
    };
    std::vector<Call> calls;
    bool clear = false;
};

TEST(GrabFilter, AcceptsOnlyItsSubtype)
{
    CGrabFilter filter(nullptr, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(filter.name(), "HalvGrabFilter");
    EXPECT_EQ(filter.checkInputType(MediaType::mjpg(640, 480, 30)), CAP_S_OK);
    MediaType yuy2 = MediaType::mjpg(640, 480, 30);
    yuy2.subtype = MEDIASUBTYPE_YUY2;
    EXPECT_EQ(filter.checkInputType(yuy2), CAP_E_TYPE_NOT_ACCEPTED);

    MediaType type;
    // Until its input is connected the filter has no type to offer.
    EXPECT_EQ(filter.getMediaType(0, type), CAP_E_UNEXPECTED);  // input not connected
}

TEST(GrabFilter, HandsEverySampleToTheCallbackUntouched)
{
    HResult constructed = CAP_E_FAIL;
    CGrabFilter filter(&constructed, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(constructed, CAP_S_OK);
    uint8_t bytes[32] = {0xFF, 0xD8};
    MediaSample sample(bytes, sizeof(bytes), 100, 433);

    // Without a callback a sample is accepted and simply passes.
    EXPECT_EQ(filter.transform(sample), CAP_S_OK);  // no callback: passes

    RecordingCallback callback;
    filter.SetCallback(&callback);
    EXPECT_EQ(filter.transform(sample), CAP_S_OK);
    ASSERT_EQ(callback.calls.size(), 1u);
    EXPECT_EQ(callback.calls[0].data, bytes);
    EXPECT_EQ(callback.calls[0].size, 32);
    EXPECT_EQ(callback.calls[0].end, 433);
    EXPECT_FALSE(filter.inputPin().atEndOfStream());

    MediaSample empty(nullptr, 0, 0, 0);
    // An empty sample fails and never reaches the callback, so the count stays at one.
    EXPECT_EQ(filter.transform(empty), CAP_E_FAIL);
    EXPECT_EQ(callback.calls.size(), 1u);

    // A callback that clears the pointer ends the stream; the end is heard
    // once more, without data.
    callback.clear = true;
    EXPECT_EQ(filter.transform(sample), CAP_S_OK);
    EXPECT_TRUE(filter.inputPin().atEndOfStream());
    // The cleared call is followed by a second one with a null pointer and size 0, which marks the
    // end of the stream.
    ASSERT_EQ(callback.calls.size(), 3u);
    EXPECT_EQ(callback.calls[2].data, nullptr);
    EXPECT_EQ(callback.calls[2].size, 0);
    filter.SetCallback(nullptr);
}

TEST(GrabFilter, SitsBetweenACaptureAndASinkAndOffersOneType)
{
    auto cam = device("p", "n");
    auto grab = std::make_shared<CGrabFilter>(nullptr, MEDIASUBTYPE_MJPG);
    FilterGraph graph;
    ASSERT_EQ(graph.addFilter(cam, "Camera"), CAP_S_OK);
    ASSERT_EQ(graph.addFilter(grab, ""), CAP_S_OK);
    // The grab filter sits between the sensor pin and a null renderer; once connected it offers
    // exactly one type, the MJPEG subtype it was built for.
    ASSERT_EQ(DShowUtils::ConnectPinFilter(graph, cam->sensorPin(0), *grab), CAP_S_OK);
    std::shared_ptr<Filter> sink;
    ASSERT_EQ(DShowUtils::AddNullRenderer(graph, sink), CAP_S_OK);
    ASSERT_EQ(DShowUtils::ConnectFilters(graph, *grab, *sink), CAP_S_OK);

    MediaType type;
    EXPECT_EQ(grab->getMediaType(0, type), CAP_S_OK);
    EXPECT_EQ(type.subtype, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(grab->getMediaType(1, type), CAP_S_NO_MORE_ITEMS);
    // A negative index is an argument error, whereas an index past the end only reports that there
    // are no more items.
    EXPECT_EQ(grab->getMediaType(-1, type), CAP_E_INVALIDARG);
}

} // namespace
} // namespace halvern_sdk::video_capture
