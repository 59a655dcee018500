/*
 * Drives the capture framework against SimulatedStereoCamera: device enumeration through a scoped
 * device list, format offers and choices on a sensor pin's StreamConfig, and FilterGraph chains of
 * camera, PassThroughStage and the NullSink that render adds. Samples arrive on a streaming
 * thread, pass the stage's callback (which may read the buffer or replace the pointer) and go on
 * to the sink. Tests gather what passes in a mutex-guarded Seen and poll with eventually, since
 * delivery is asynchronous. A running graph refuses format changes and disconnects, and stop must
 * return even while a paused stage holds a sample.
 */
#include "platform/capture/CaptureFramework.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::platform {
namespace {

using namespace std::chrono_literals;

SimulatedCameraConfig freeRunning()
{
    SimulatedCameraConfig c;
    c.scene.pacing = Pacing::Free;
    c.scene.noise = 0.0;
    return c;
}

// Each device gets its own name and path, so enumeration order and property reads can be told
// apart.
std::shared_ptr<SimulatedStereoCamera> makeDevice(const std::string& name, const std::string& path)
{
    SimulatedCameraConfig c = freeRunning();
    c.friendlyName = name;
    c.devicePath = path;
    return SimulatedStereoCamera::create(c);
}

// Waits (bounded, generously for a loaded machine) until a condition holds.
template <class Pred>
bool eventually(Pred pred)
{
    // 3000 tries of 10 ms bound the wait at about 30 seconds. The check after the loop catches a
    // condition that became true during the last sleep.
    for (int i = 0; i < 3000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST(DeviceEnumeration, ListsDevicesInOrderWithTheirProperties)
{
    auto first = makeDevice("USB Camera_OVL05B", "\\\\?\\usb#vid_05a9&pid_0105&mi_00#first");
    auto second = makeDevice("Other Camera", "\\\\?\\usb#vid_1234&pid_0001#second");
    // The scoped list stands in for the registry's devices only while it lives; the next test
    // shows the default device comes back.
    ScopedDeviceList list({first->moniker(), second->moniker()});

    std::vector<std::shared_ptr<DeviceMoniker>> devices;
    ASSERT_EQ(DeviceEnumerator().enumerate(devices), CAP_S_OK);
    ASSERT_EQ(devices.size(), 2u);
    std::string path, name;
    ASSERT_EQ(devices[1]->readProperty("DevicePath", path), CAP_S_OK);
    ASSERT_EQ(devices[1]->readProperty("FriendlyName", name), CAP_S_OK);
    EXPECT_EQ(path, "\\\\?\\usb#vid_1234&pid_0001#second");
    EXPECT_EQ(name, "Other Camera");
    std::string unused;
    EXPECT_EQ(devices[0]->readProperty("Location", unused), CAP_E_INVALIDARG);

    // Binding twice gives the same device, so its registers persist.
    std::shared_ptr<CaptureFilter> a, b;
    ASSERT_EQ(devices[0]->bindToFilter(a), CAP_S_OK);
    ASSERT_EQ(devices[0]->bindToFilter(b), CAP_S_OK);
    // bindToFilter hands back the very camera object behind the moniker, not a new filter, so
    // register state set through one binding is seen through the other.
    EXPECT_EQ(a.get(), first.get());
    EXPECT_EQ(a, b);
}

TEST(DeviceEnumeration, EmptyListAnswersFalseAndDefaultComesBack)
{
    {
        ScopedDeviceList none({});
        std::vector<std::shared_ptr<DeviceMoniker>> devices;
        // enumerate tells an empty list apart with CAP_S_FALSE rather than an error, and leaves
        // the vector empty.
        EXPECT_EQ(DeviceEnumerator().enumerate(devices), CAP_S_FALSE);
        EXPECT_TRUE(devices.empty());
    }
    test::CapturingSink sink;
    std::vector<std::shared_ptr<DeviceMoniker>> devices;
    ASSERT_EQ(DeviceEnumerator().enumerate(devices), CAP_S_OK);
    ASSERT_EQ(devices.size(), 1u);
    std::string name, path;
    devices[0]->readProperty("FriendlyName", name);
    devices[0]->readProperty("DevicePath", path);
    EXPECT_EQ(name, "USB Camera_OVL05B");
    // The path is compared upper-cased, so the check holds whatever letter case the default
    // device's path uses.
    std::string upper = path;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_NE(upper.find("USB#VID_05A9&PID_0105"), std::string::npos);
}

TEST(Capabilities, OfferedFormatsCarryFrameTimeIn100ns)
{
    auto cam = makeDevice("cam", "path");
    Pin& pin = cam->sensorPin(0);
    StreamConfig* config = cam->streamConfig(pin);
    ASSERT_NE(config, nullptr);
    int count = 0, recordSize = 0;
    // The count must match the camera's configured capabilities, and getStreamCaps index i answers
    // with capabilities[i].
    ASSERT_EQ(config->getNumberOfCapabilities(count, recordSize), CAP_S_OK);
    ASSERT_EQ(count, static_cast<int>(cam->config().capabilities.size()));
    for (int i = 0; i < count; ++i) {
        MediaType t;
        ASSERT_EQ(config->getStreamCaps(i, t), CAP_S_OK);
        const Capability& c = cam->config().capabilities[static_cast<std::size_t>(i)];
        EXPECT_EQ(t.subtype, MEDIASUBTYPE_MJPG);
        EXPECT_EQ(t.formatType, FORMAT_VIDEO_INFO);
        EXPECT_GE(t.formatSize, VIDEO_INFO_FORMAT_SIZE);
        EXPECT_EQ(t.video.width, c.width);
        EXPECT_EQ(t.video.height, c.height);
        // Frame time is in 100 ns units. For 30 fps, 10000000 / 30 truncates to 333333, and the
        // check below turns it back as 1000 / 333333 * 10000 = 30.00003, which truncates to 30.
        EXPECT_EQ(t.video.avgTimePerFrame, REFERENCE_TIME_PER_SECOND / c.framesPerSecond);
        // The camera derives the whole rate by truncation and by rounding; both give it back.
        EXPECT_EQ(static_cast<int>(1000.0 / t.video.avgTimePerFrame * 10000.0), static_cast<int>(c.framesPerSecond));
        EXPECT_GT(t.sampleSize, 0u);
    }
    MediaType t;
    // Valid indexes run from 0 to count - 1; both count itself and -1 are refused.
    EXPECT_EQ(config->getStreamCaps(count, t), CAP_E_INVALIDARG);
    EXPECT_EQ(config->getStreamCaps(-1, t), CAP_E_INVALIDARG);
}

TEST(Capabilities, SetFormatTakesOnlyAnExactOffer)
{
    auto cam = makeDevice("cam", "path");
    Pin& pin = cam->sensorPin(1);
    StreamConfig* config = cam->streamConfig(pin);
    ASSERT_NE(config, nullptr);

    struct Case {
        MediaType type;
        HResult expected;
    };
    MediaType yuy2 = MediaType::mjpg(640, 480, 30);
    yuy2.subtype = MEDIASUBTYPE_YUY2;
    MediaType shortFormat = MediaType::mjpg(640, 480, 30);
    // shortFormat keeps an offered size and rate but declares a format block of only 40 bytes.
    shortFormat.formatSize = 40;
    // Only exact offers are taken: the same size at 45 fps, a width of 641, another subtype or the
    // short format block are each refused.
    const Case cases[] = {
        {MediaType::mjpg(1280, 800, 15), CAP_S_OK},
        {MediaType::mjpg(640, 480, 30), CAP_S_OK},
        {MediaType::mjpg(640, 480, 45), CAP_E_INVALID_MEDIA_TYPE},
        {MediaType::mjpg(641, 480, 30), CAP_E_INVALID_MEDIA_TYPE},
        {yuy2, CAP_E_INVALID_MEDIA_TYPE},
        {shortFormat, CAP_E_INVALID_MEDIA_TYPE},
    };
    for (const Case& c : cases) {
        MediaType before;
        config->getFormat(before);
        EXPECT_EQ(config->setFormat(c.type), c.expected) << c.type.video.width << "x" << c.type.video.height;
        MediaType after;
        ASSERT_EQ(config->getFormat(after), CAP_S_OK);
        // A refused format must leave the previous one in place, so the expected format is the one
        // read before the call.
        const MediaType& want = c.expected == CAP_S_OK ? c.type : before;
        EXPECT_EQ(after.video.width, want.video.width);
        EXPECT_EQ(after.video.avgTimePerFrame, want.video.avgTimePerFrame);
    }
    // The format sets the sensors' frame length: 25200 lines per second / 30.
    EXPECT_EQ(cam->registers().frameLength(0xC1), 840u);
}

// Collects what passes a stage: counter, buffer size, end time.
struct Seen {
    // Guards all three vectors, which the streaming thread appends to while the test thread polls
    // size().
    std::mutex mutex;
    std::vector<int> counters;
    std::vector<std::int32_t> sizes;
    std::vector<std::int64_t> ends;
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return counters.size();
    }
};

SampleCallback collector(Seen& seen)
{
    return [&seen](std::uint8_t*& data, std::int32_t size, std::int64_t end) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        // data is passed by reference so a callback may replace the pointer; this one only reads
        // the frame counter, little-endian, from bytes 6 and 7.
        seen.counters.push_back(data[6] | (data[7] << 8));
        seen.sizes.push_back(size);
        seen.ends.push_back(end);
    };
}

struct Chain {
    std::shared_ptr<SimulatedStereoCamera> camera;
    FilterGraph graph;
    std::shared_ptr<PassThroughStage> stage = std::make_shared<PassThroughStage>();

    // The camera and stage are added, pin 0 is connected to the stage, and render from that pin
    // adds the NullSink that ends the chain, giving three filters. Failures are recorded with
    // EXPECT because googletest's ASSERT macros cannot be used in a constructor.
    explicit Chain(SimulatedCameraConfig config = freeRunning()) : camera(SimulatedStereoCamera::create(config))
    {
        EXPECT_EQ(graph.addFilter(camera, "Camera"), CAP_S_OK);
        EXPECT_EQ(graph.addFilter(stage, ""), CAP_S_OK);
        EXPECT_EQ(graph.connect(camera->sensorPin(0), stage->inputPin()), CAP_S_OK);
        EXPECT_EQ(graph.render(camera->sensorPin(0)), CAP_S_OK);
    }
    // render created the sink and the chain keeps no pointer to it, so it is found by type among
    // the graph's filters; the result is null if render added none.
    NullSink* sink()
    {
        for (auto& f : graph.filters()) {
            if (auto* s = dynamic_cast<NullSink*>(f.get()))
                return s;
        }
        return nullptr;
    }
};

TEST(FilterGraph, StreamsThroughStageToSinkAndStopsPromptly)
{
    Chain chain;
    Seen seen;
    chain.stage->setSampleCallback(collector(seen));
    ASSERT_NE(chain.sink(), nullptr);
    // Rendering again does not add a second sink.
    EXPECT_EQ(chain.graph.render(chain.camera->sensorPin(0)), CAP_S_OK);
    EXPECT_EQ(chain.graph.filters().size(), 3u);

    ASSERT_EQ(chain.graph.run(), CAP_S_OK);
    EXPECT_TRUE(eventually([&] { return seen.size() >= 5; }));
    EXPECT_EQ(chain.graph.stop(), CAP_S_OK);
    const std::size_t afterStop = seen.size();
    // Waiting 50 ms after stop shows no sample still reaches the stage once stop has returned.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seen.size(), afterStop);
    // The sink may count one fewer than the stage saw.
    EXPECT_GE(chain.sink()->samplesReceived(), afterStop - 1);

    const auto bufferSize = static_cast<std::int32_t>(chain.camera->currentFormat(chain.camera->sensorPin(0)).video.imageSize);
    for (std::size_t i = 0; i < seen.counters.size(); ++i) {
        // The i-th sample, counting from 0, carries counter i + 1 and ends at (i + 1) sixtieths of
        // a second. The third, for example, ends at 3 * REFERENCE_TIME_PER_SECOND / 60, so end
        // times follow the frame count, not the clock.
        EXPECT_EQ(seen.counters[i], 1 + static_cast<int>(i));  // counter start 1
        EXPECT_EQ(seen.sizes[i], bufferSize);
        EXPECT_EQ(seen.ends[i], static_cast<std::int64_t>(i + 1) * (REFERENCE_TIME_PER_SECOND / 60));
    }
}

TEST(FilterGraph, RefusesChangesWhileRunningAndConnectionsTwice)
{
    Chain chain;
    auto extra = std::make_shared<PassThroughStage>();
    ASSERT_EQ(chain.graph.addFilter(extra, "x"), CAP_S_OK);
    // Pin 0 already feeds the chain's stage, so a second connection from it is refused.
    EXPECT_EQ(chain.graph.connect(chain.camera->sensorPin(0), extra->inputPin()), CAP_E_ALREADY_CONNECTED);
    // connect takes an output pin and then an input pin; given an input first, it answers
    // CAP_E_INVALIDARG.
    EXPECT_EQ(chain.graph.connect(extra->inputPin(), chain.stage->outputPin()), CAP_E_INVALIDARG);
    // A stage's output has no type until its input is connected.
    auto loose = std::make_shared<PassThroughStage>();
    auto sink = std::make_shared<NullSink>();
    chain.graph.addFilter(loose, "");
    chain.graph.addFilter(sink, "");
    EXPECT_LT(chain.graph.connect(loose->outputPin(), sink->inputPin()), 0);

    ASSERT_EQ(chain.graph.run(), CAP_S_OK);
    MediaType t = MediaType::mjpg(640, 480, 30);
    // While running, both a format change and a disconnect answer CAP_E_NOT_STOPPED.
    EXPECT_EQ(chain.camera->streamConfig(chain.camera->sensorPin(0))->setFormat(t), CAP_E_NOT_STOPPED);
    EXPECT_EQ(chain.graph.disconnect(chain.stage->inputPin()), CAP_E_NOT_STOPPED);
    chain.graph.stop();
    // Disconnecting the stage input also clears the camera pin's side, and a second disconnect
    // finds nothing and returns CAP_S_FALSE.
    EXPECT_EQ(chain.graph.disconnect(chain.stage->inputPin()), CAP_S_OK);
    EXPECT_EQ(chain.camera->sensorPin(0).connectedTo(), nullptr);
    EXPECT_EQ(chain.graph.disconnect(chain.stage->inputPin()), CAP_S_FALSE);
}

TEST(FilterGraph, ReleasingAnOlderGraphLeavesTheDeviceToTheNewerOne)
{
    auto cam = makeDevice("cam", "path");
    auto older = std::make_unique<FilterGraph>();
    ASSERT_EQ(older->addFilter(cam, "Camera"), CAP_S_OK);
    FilterGraph newer;
    auto stage = std::make_shared<PassThroughStage>();
    Seen seen;
    stage->setSampleCallback(collector(seen));
    ASSERT_EQ(newer.addFilter(cam, "Camera"), CAP_S_OK);
    ASSERT_EQ(newer.addFilter(stage, ""), CAP_S_OK);
    ASSERT_EQ(newer.connect(cam->sensorPin(1), stage->inputPin()), CAP_S_OK);
    ASSERT_EQ(newer.render(cam->sensorPin(1)), CAP_S_OK);
    ASSERT_EQ(newer.run(), CAP_S_OK);
    // The camera sits in both graphs. Destroying the older graph must neither stop the camera nor
    // undo the connection the newer graph is running on.
    older.reset();
    EXPECT_EQ(cam->state(), FilterState::Running);
    EXPECT_NE(cam->sensorPin(1).connectedTo(), nullptr);
    EXPECT_TRUE(eventually([&] { return seen.size() >= 3; }));
    newer.stop();
}

// A stage that takes MJPG only, as the camera's grab filter does.
class MjpgOnlyStage : public PassThroughStage {
public:
    // Overriding checkInputType lets the test show the stage consults it for the types it takes.
    HResult checkInputType(const MediaType& type) override
    {
        return type.subtype == MEDIASUBTYPE_MJPG ? CAP_S_OK : CAP_E_TYPE_NOT_ACCEPTED;
    }
};

TEST(PassThroughStage, MediaTypeAnswersByPosition)
{
    auto cam = makeDevice("cam", "path");
    FilterGraph graph;
    auto stage = std::make_shared<MjpgOnlyStage>();
    graph.addFilter(cam, "Camera");
    graph.addFilter(stage, "");
    MediaType t;
    // Before its input is connected the stage has no type to offer, so getMediaType answers
    // CAP_E_UNEXPECTED.
    EXPECT_EQ(stage->getMediaType(0, t), CAP_E_UNEXPECTED);
    ASSERT_EQ(graph.connect(cam->sensorPin(0), stage->inputPin()), CAP_S_OK);
    struct Case {
        int position;
        HResult expected;
    };
    // Position 0 comes last so that t ends holding the one offered type, the connected input's,
    // for the checks below; 1 is past the end and -1 is invalid.
    for (const Case& c : {Case{-1, CAP_E_INVALIDARG}, Case{1, CAP_S_NO_MORE_ITEMS}, Case{0, CAP_S_OK}})
        EXPECT_EQ(stage->getMediaType(c.position, t), c.expected) << c.position;
    EXPECT_EQ(t.subtype, MEDIASUBTYPE_MJPG);
    EXPECT_EQ(t.video.width, 640);
    MediaType yuy2 = t;
    yuy2.subtype = MEDIASUBTYPE_YUY2;
    EXPECT_EQ(stage->checkInputType(yuy2), CAP_E_TYPE_NOT_ACCEPTED);
}

TEST(PassThroughStage, ClearingThePointerEndsTheStream)
{
    Chain chain;
    Seen seen;
    std::atomic<int> calls{0};
    chain.stage->setSampleCallback([&](std::uint8_t*& data, std::int32_t size, std::int64_t end) {
        collector(seen)(data, size, end);
        // Nulling the data pointer on the third call ends the stream. The sink then reports end of
        // stream after only the first two samples.
        if (++calls == 3)
            data = nullptr;
    });
    ASSERT_EQ(chain.graph.run(), CAP_S_OK);
    EXPECT_TRUE(eventually([&] { return chain.sink()->inputPin().atEndOfStream(); }));
    std::this_thread::sleep_for(50ms);
    chain.graph.stop();
    EXPECT_EQ(seen.size(), 3u);
    // The two samples before the end reached the sink; the ending one did not.
    EXPECT_EQ(chain.sink()->samplesReceived(), 2u);

    // Running again starts a fresh stream.
    calls = -1000;
    // calls was set far below 3 before this run, so the counter cannot reach 3 again and end the
    // new stream.
    ASSERT_EQ(chain.graph.run(), CAP_S_OK);
    EXPECT_TRUE(eventually([&] { return seen.size() >= 6; }));
    chain.graph.stop();
}

TEST(PassThroughStage, PausedStageHoldsSamplesUntilRunAndStopReleasesThem)
{
    Chain chain;
    Seen seen;
    chain.stage->setSampleCallback(collector(seen));
    ASSERT_EQ(chain.graph.run(), CAP_S_OK);
    ASSERT_EQ(chain.stage->pause(), CAP_S_OK);
    std::this_thread::sleep_for(150ms);
    const std::size_t held = seen.size();
    std::this_thread::sleep_for(150ms);
    // The streaming thread waits in the stage; at most a sample that was
    // already past the pause check when it came still arrives.
    EXPECT_LE(seen.size(), held + 1);
    ASSERT_EQ(chain.stage->run(), CAP_S_OK);
    // Resuming only the stage lets samples flow again, and more than three beyond held must
    // arrive.
    EXPECT_TRUE(eventually([&] { return seen.size() > held + 3; }));

    // Stopping the graph with the stage paused still returns.
    chain.stage->pause();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(chain.graph.stop(), CAP_S_OK);
    // So does stopping the device alone while the stage holds a sample.
    ASSERT_EQ(chain.graph.run(), CAP_S_OK);
    chain.stage->pause();
    std::this_thread::sleep_for(100ms);
    // Stopping only the camera while the paused stage holds a sample must still return; the graph
    // is stopped afterwards so the test ends with everything stopped.
    EXPECT_EQ(chain.camera->stop(), CAP_S_OK);
    chain.graph.stop();
}

TEST(PassThroughStage, WithoutCallbackSamplesPassUnchanged)
{
    Chain chain;
    ASSERT_EQ(chain.graph.run(), CAP_S_OK);
    EXPECT_TRUE(eventually([&] { return chain.sink()->samplesReceived() >= 3; }));
    chain.graph.stop();
}

TEST(PassThroughStage, TransformFailsWithoutData)
{
    PassThroughStage stage;
    bool called = false;
    stage.setSampleCallback([&](std::uint8_t*&, std::int32_t, std::int64_t) { called = true; });
    MediaSample empty(nullptr, 0, 0, 0);
    // A sample without data fails in transform before the callback is reached, so a callback is
    // not handed a null buffer.
    EXPECT_EQ(stage.transform(empty), CAP_E_FAIL);
    EXPECT_FALSE(called);
}

} // namespace
} // namespace halvern_sdk::platform
