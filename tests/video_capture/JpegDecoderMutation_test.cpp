// Damaged camera samples must reach the decoder through the sample callback
// and ring without harm, and the decoder must answer each with VC_OK or
// VC_NOT_DECODABLE (reported), never writing outside the destination.

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "tests/data_abstraction/MutationSupport.h"
#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/JpegDecoder.h"
#include "video_capture/SampleRing.h"

namespace halvern_sdk::video_capture {
namespace {

using test::CameraLogCapture;
namespace mutation = test::mutation;

constexpr int kWidth = 160;
constexpr int kHeight = 120;
constexpr uint64_t kImageBytes = uint64_t{kWidth} * kHeight * 3;
constexpr size_t kBufferSize = 40000;  // the grab filter's zero-padded sample buffer

std::string asString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Checks one decode's contract; the destination is `capacity` bytes with a
// guard band behind it that must stay untouched.
void expectCleanDecode(const CAPTURE_SETTING& settings, const uint8_t* source, uint64_t size, uint64_t capacity,
                       const std::string& what)
{
    CameraLogCapture log;
    constexpr uint64_t kGuard = 64;
    std::vector<uint8_t> destination(capacity + kGuard, 0xA5);
    uint64_t written = 0;
    const VC_RESULT result =
        JpegDecoder::decodeInto(settings, VC_MASTER, source, size, destination.data(), capacity, written);
    if (result == VC_OK) {
        EXPECT_LE(written, capacity) << what;
    } else {
        EXPECT_EQ(result, VC_NOT_DECODABLE) << what;
        EXPECT_GT(log.count(), 0u) << "refused without a report: " << what;
    }
    for (uint64_t i = capacity; i < destination.size(); ++i) {
        ASSERT_EQ(destination[i], 0xA5) << "wrote past the destination: " << what;
    }
}

class JpegDecoderMutation : public ::testing::Test {
protected:
    std::vector<uint8_t> m_sample = test::makeSample(test::testImage(kWidth, kHeight, 3), 41);
    CAPTURE_SETTING m_settings = test::settingsOf(kWidth, kHeight, 30);
};

} // namespace

TEST_F(JpegDecoderMutation, DamagedSamples)
{
    ASSERT_FALSE(m_sample.empty());
    {
        CameraLogCapture log;
        std::vector<uint8_t> image(kImageBytes);
        uint64_t written = 0;
        ASSERT_EQ(JpegDecoder::decodeInto(m_settings, VC_MASTER, m_sample.data(), m_sample.size(), image.data(),
                                          image.size(), written),
                  VC_OK);
        ASSERT_EQ(written, kImageBytes);
    }
    CAPTURE_SETTING region = m_settings;
    region.cameraROI[VC_MASTER] = CameraROI{10, 50, 0, kWidth - 1};
    for (const auto& m : mutation::mutants(asString(m_sample), 300, 501u)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(m.bytes.data());
        expectCleanDecode(m_settings, bytes, m.bytes.size(), kImageBytes, m.what);
        expectCleanDecode(region, bytes, m.bytes.size(), kImageBytes, m.what + " (region)");
        if (HasFatalFailure()) return;
    }
}

// Regions come from the host through the programming interface: any of
// them, on damaged samples too, decodes within the destination or is refused.
TEST_F(JpegDecoderMutation, RegionsAtTheEdges)
{
    const CameraROI regions[] = {
        {0, 0, 0, 0},           {0, 1, 0, 1},           {50, 10, 0, kWidth - 1},
        {0, kHeight - 1, 0, 0}, {0, kHeight, 0, 0},     {0, 0x7fffffff, 0, 0},
        {-2, -2, -2, -2},       {0, -5, 0, 0},          {0, INT32_MIN, 0, 0},
    };
    const auto damaged = mutation::mutants(asString(m_sample), 20, 504u);
    for (const CameraROI& roi : regions) {
        CAPTURE_SETTING settings = m_settings;
        settings.cameraROI[VC_MASTER] = roi;
        const std::string what = "region rows " + std::to_string(roi.firstRow) + ".." + std::to_string(roi.lastRow);
        expectCleanDecode(settings, m_sample.data(), m_sample.size(), kImageBytes, what);
        for (const auto& m : damaged) {
            expectCleanDecode(settings, reinterpret_cast<const uint8_t*>(m.bytes.data()), m.bytes.size(),
                              kImageBytes, what + ", " + m.what);
        }
        if (HasFatalFailure()) return;
    }
}

// The headers decide the image's size and layout: damage there most of all.
TEST_F(JpegDecoderMutation, DamagedHeaders)
{
    size_t headerEnd = 0;  // just past the start-of-scan segment
    for (size_t i = 2; i + 1 < m_sample.size(); ++i) {
        if (m_sample[i] == 0xFF && m_sample[i + 1] == 0xDA) {
            headerEnd = std::min(m_sample.size(), i + 2 + (m_sample[i + 2] << 8 | m_sample[i + 3]));
            break;
        }
    }
    ASSERT_GT(headerEnd, 0u);
    const std::string header = asString(m_sample).substr(0, headerEnd);
    const std::string rest = asString(m_sample).substr(headerEnd);
    for (const auto& m : mutation::mutants(header, 400, 502u, 1024)) {
        const std::string bytes = m.bytes + rest;
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        // Exactly the image's size, and one byte less than it.
        expectCleanDecode(m_settings, data, bytes.size(), kImageBytes, m.what);
        expectCleanDecode(m_settings, data, bytes.size(), kImageBytes - 1, m.what + " (short destination)");
        if (HasFatalFailure()) return;
    }
}

// The whole sample path: the grab filter's padded buffer through the
// callback into the ring, then decoded from the ring as the pairing thread does.
TEST_F(JpegDecoderMutation, DamagedSamplesThroughTheRing)
{
    SampleRing ring;
    SampleSignals signals;
    MJPEGCameraCallback callback{0, ring, signals};
    JpegDecoder decoder;
    RawFrame destination;
    destination.reserve(kImageBytes);

    for (const auto& m : mutation::mutants(asString(m_sample), 200, 503u)) {
        CameraLogCapture log;
        std::vector<uint8_t> buffer(m.bytes.begin(), m.bytes.end());
        if (buffer.size() < kBufferSize) buffer.resize(kBufferSize, 0);
        uint8_t* data = buffer.data();
        callback.onSample(data, static_cast<int32_t>(buffer.size()), 0);
        std::lock_guard<std::mutex> lock(ring.mutex);
        const RawFrame& stored = ring.slots[ring.newest()];
        ASSERT_LE(stored.size, buffer.size()) << m.what;
        const VC_RESULT result = decoder.m_decoder(m_settings, VC_MASTER, stored, destination);
        EXPECT_TRUE(result == VC_OK || result == VC_NOT_DECODABLE) << result << ": " << m.what;
        EXPECT_EQ(destination.capacity, kImageBytes) << "destination grew: " << m.what;
    }
    (void)signals.acquireEither(std::chrono::milliseconds(0));
}

namespace {

// A sample made by the library itself, so that grey and progressive forms
// can be had; `grey` gives one component.
std::vector<uint8_t> librarySample(int width, int height, bool grey, bool progressive)
{
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = static_cast<JDIMENSION>(width);
    c.image_height = static_cast<JDIMENSION>(height);
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    if (progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    const cv::Mat image = test::testImage(width, height, 3);
    std::vector<uint8_t> row(static_cast<size_t>(width) * c.input_components);
    while (c.next_scanline < c.image_height) {
        const auto* pixels = image.ptr<uint8_t>(static_cast<int>(c.next_scanline));
        for (size_t i = 0; i < row.size(); ++i) row[i] = pixels[grey ? 3 * i : i];
        JSAMPROW rowPointer = row.data();
        jpeg_write_scanlines(&c, &rowPointer, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return bytes;
}

// The sample with the frame header's image size replaced.
std::vector<uint8_t> withHeaderSize(std::vector<uint8_t> bytes, uint16_t width, uint16_t height)
{
    for (size_t i = 2; i + 8 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
            bytes[i + 5] = static_cast<uint8_t>(height >> 8);
            bytes[i + 6] = static_cast<uint8_t>(height & 0xFF);
            bytes[i + 7] = static_cast<uint8_t>(width >> 8);
            bytes[i + 8] = static_cast<uint8_t>(width & 0xFF);
            return bytes;
        }
    }
    ADD_FAILURE() << "no frame header";
    return bytes;
}

} // namespace

// Samples that cannot be the session's: a header claiming another size (a
// forged one of 65500 x 65500 most of all), or another component count. Each
// is refused as damaged before anything is decoded or allocated, through
// both entries, and a destination without an array stays without one.
TEST_F(JpegDecoderMutation, SamplesThatDoNotFitTheSessionAreRefused)
{
    const std::vector<uint8_t> progressive = librarySample(kWidth, kHeight, false, true);
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        CAPTURE_SETTING settings;
        const char* fragment;
    } cases[] = {
        {"forged progressive 65500x65500", withHeaderSize(progressive, 65500, 65500), m_settings,
         "does not match the session"},
        {"forged progressive 65500x65500 without a session", withHeaderSize(progressive, 65500, 65500),
         CAPTURE_SETTING{}, "larger than any camera"},
        {"forged baseline 65500x65500", withHeaderSize(m_sample, 65500, 65500), m_settings,
         "does not match the session"},
        {"a smaller image", test::makeSample(test::testImage(kWidth / 2, kHeight / 2, 3), 41), m_settings,
         "does not match the session"},
        {"one row more", withHeaderSize(m_sample, kWidth, kHeight + 1), m_settings, "does not match the session"},
        {"a grey image of the session's size", librarySample(kWidth, kHeight, true, false), m_settings,
         "does not match the session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        {
            CameraLogCapture log;
            std::vector<uint8_t> image(kImageBytes, 0xA5);
            uint64_t written = 0;
            EXPECT_EQ(JpegDecoder::decodeInto(c.settings, VC_MASTER, c.bytes.data(), c.bytes.size(), image.data(),
                                              image.size(), written),
                      VC_NOT_DECODABLE);
            EXPECT_EQ(written, 0u);
            EXPECT_TRUE(log.contains(c.fragment));
        }
        {
            CameraLogCapture log;
            JpegDecoder decoder;
            RawFrame source;
            source.assign(c.bytes.data(), c.bytes.size(), 7);
            RawFrame destination;
            EXPECT_EQ(decoder.m_decoder(c.settings, VC_MASTER, source, destination), VC_NOT_DECODABLE);
            EXPECT_EQ(destination.capacity, 0u) << "the refused sample was given memory";
            EXPECT_EQ(destination.sequence, -1);
        }
    }

    // The session's own size decodes, in progressive form too, with the
    // library's memory capped.
    for (const auto& bytes : {m_sample, progressive}) {
        CameraLogCapture log;
        JpegDecoder decoder;
        RawFrame source;
        source.assign(bytes.data(), bytes.size(), 7);
        RawFrame destination;
        ASSERT_EQ(decoder.m_decoder(m_settings, VC_MASTER, source, destination), VC_OK);
        EXPECT_EQ(destination.size, kImageBytes);
        EXPECT_EQ(destination.sequence, 7);
    }
}

// Buffers the callback must ignore rather than read: too short, not a JPEG,
// no data at all.
TEST(SampleCallbackMutation, UnusableBuffersAreIgnored)
{
    SampleRing ring;
    SampleSignals signals;
    MJPEGCameraCallback callback{0, ring, signals};
    const std::vector<std::vector<uint8_t>> buffers = {
        {}, {0xFF}, {0xFF, 0xD8}, {0xFF, 0xD8, 0, 0, 0, 0, 1}, {0x00, 0xD8, 0, 0, 0, 0, 1, 0, 0, 0},
    };
    for (const auto& bytes : buffers) {
        std::vector<uint8_t> copy = bytes;
        uint8_t* data = copy.empty() ? nullptr : copy.data();
        callback.onSample(data, static_cast<int32_t>(copy.size()), 0);
    }
    uint8_t* none = nullptr;
    callback.onSample(none, 100, 0);
    for (const RawFrame& slot : ring.slots) EXPECT_EQ(slot.sequence, -1);
    EXPECT_EQ(signals.acquireEither(std::chrono::milliseconds(0)), -1);
}

} // namespace halvern_sdk::video_capture
