/*
 * Checks JpegDecoder's two entries, the member m_decoder working on RawFrame source and
 * destination and the static decodeInto writing into caller memory, against OpenCV's decode of the
 * same sample turned to RGB. Samples come from test::makeSample over test::testImage, and each
 * fixture test holds a CameraLogCapture so the decoder's reports can be counted and matched. Cases
 * cover full decodes, decodes cut below the eight-row block of a region's last row, refusal of
 * non-JPEG and oversized input with the destination untouched, truncated input, and
 * lastRowToDecode's rule on its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/video_capture/CameraTestSupport.h"
#include "video_capture/JpegDecoder.h"

namespace halvern_sdk::video_capture {
namespace {

using test::CameraLogCapture;

// Source frame for m_decoder; the sequence given here is what the full decode expects to find
// again in the destination.
RawFrame sampleFrame(const std::vector<uint8_t>& bytes, int64_t sequence)
{
    RawFrame frame;
    frame.assign(bytes.data(), bytes.size(), sequence);
    return frame;
}

// What the decoder should give: the library's RGB output.
cv::Mat referenceRgb(const std::vector<uint8_t>& bytes)
{
    // imdecode gives BGR, so the reference is converted to match the decoder's RGB order; a
    // NORM_INF of 0 then means every byte is equal.
    cv::Mat bgr = cv::imdecode(bytes, cv::IMREAD_COLOR);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

cv::Mat asImage(const RawFrame& frame, int rows, int cols)
{
    // The Mat wraps the frame's memory without copying, so the frame must outlive it and hold at
    // least rows * cols * 3 bytes.
    return cv::Mat(rows, cols, CV_8UC3, frame.data.get());
}

CAPTURE_SETTING withMasterRegion(int lastRow)
{
    // Only the master's region is set, rows 0..lastRow and columns 0..100; everything else keeps
    // the defaults.
    CAPTURE_SETTING settings;
    settings.cameraROI[VC_MASTER] = CameraROI{0, lastRow, 0, 100};
    return settings;
}

class JpegDecoderTest : public ::testing::Test {
protected:
    JpegDecoder decoder;
    CameraLogCapture log;
};

TEST_F(JpegDecoderTest, FullDecodeMatchesTheLibraryInRgbOrder)
{
    // 640 * 480 * 3 = 921600, the size checked below.
    const auto bytes = test::makeSample(test::testImage(640, 480, 3), 77, 200000);
    const RawFrame source = sampleFrame(bytes, 77);
    RawFrame destination;
    ASSERT_EQ(decoder.m_decoder(CAPTURE_SETTING{}, VC_MASTER, source, destination), VC_OK);
    EXPECT_EQ(destination.size, 921600u);
    EXPECT_EQ(destination.sequence, 77);
    EXPECT_EQ(cv::norm(asImage(destination, 480, 640), referenceRgb(bytes), cv::NORM_INF), 0.0);
    EXPECT_EQ(log.count(), 0u) << (log.count() ? log.reports()[0].message : "");
}

TEST_F(JpegDecoderTest, RegionDecodeStopsBelowTheBlockOfTheLastRow)
{
    const auto bytes = test::makeSample(test::testImage(640, 480, 5), 1);
    const cv::Mat reference = referenceRgb(bytes);
    struct Case {
        int lastRow;
        int decodedRows;
    };
    // The cases fit a cut at the end of the eight-row block holding lastRow - 1: 240 gives row
    // 239, so 240 rows; 241 gives 240 | 7 = 247, so 248 rows; 8 gives row 7.
    for (const Case c : {Case{240, 240}, Case{241, 248}, Case{8, 8}}) {
        RawFrame destination;
        // The 0xEE fill shows that rows below the cut end up zero rather than keeping old bytes,
        // which the countNonZero check relies on.
        destination.reallocate(921600);
        std::memset(destination.data.get(), 0xEE, 921600);
        ASSERT_EQ(decoder.m_decoder(withMasterRegion(c.lastRow), VC_MASTER, sampleFrame(bytes, 1),
                                    destination),
                  VC_OK);
        const cv::Mat image = asImage(destination, 480, 640);
        EXPECT_EQ(cv::norm(image.rowRange(0, c.decodedRows), reference.rowRange(0, c.decodedRows),
                           cv::NORM_INF),
                  0.0)
            << c.lastRow;
        // reshape(1) because countNonZero accepts only one channel.
        EXPECT_EQ(cv::countNonZero(image.rowRange(c.decodedRows, 480).reshape(1)), 0) << c.lastRow;
    }
    // The region of the other camera does not limit the master.
    RawFrame whole;
    CAPTURE_SETTING slaveOnly;
    slaveOnly.cameraROI[VC_SLAVE] = CameraROI{0, 16, 0, 16};
    ASSERT_EQ(decoder.m_decoder(slaveOnly, VC_MASTER, sampleFrame(bytes, 1), whole), VC_OK);
    EXPECT_EQ(cv::norm(asImage(whole, 480, 640), reference, cv::NORM_INF), 0.0);
    EXPECT_EQ(log.count(), 0u);
}

// A region whose last row's block ends below the image (a last row of 0
// wraps around; one taken from a remap table may point below the image)
// decodes every row and asks the library for none beyond the last: such a
// read was its "Application transferred too many scanlines" warning.
TEST_F(JpegDecoderTest, RegionEndingBelowTheImageDecodesEverythingWithoutAWarning)
{
    // 236 rows end in a partial block (232..235), so 236, 237, 240 and 500 all reach past the
    // image, as does 0 and -3.
    const auto bytes = test::makeSample(test::testImage(320, 236, 1), 1);
    for (const int lastRow : {0, 236, 237, 240, 500, -3}) {
        SCOPED_TRACE(lastRow);
        // Cleared per case so the zero-warning check applies to this lastRow alone.
        log.clear();
        RawFrame destination;
        ASSERT_EQ(decoder.m_decoder(withMasterRegion(lastRow), VC_MASTER, sampleFrame(bytes, 1), destination),
                  VC_OK);
        EXPECT_EQ(cv::norm(asImage(destination, 236, 320), referenceRgb(bytes), cv::NORM_INF), 0.0);
        EXPECT_EQ(log.count(), 0u) << (log.count() ? log.reports()[0].message : "");
    }
}

TEST_F(JpegDecoderTest, NonJpegSampleGivesMinusTenAfterOneWarning)
{
    // Bytes of 0x33 lack the start marker, so the library's "Not a JPEG file" report is expected
    // once, at level 1.
    std::vector<uint8_t> garbage(4096, 0x33);
    RawFrame destination;
    destination.reallocate(64);
    std::memset(destination.data.get(), 0x11, 64);
    EXPECT_EQ(decoder.m_decoder(CAPTURE_SETTING{}, VC_MASTER, sampleFrame(garbage, 3), destination),
              VC_NOT_DECODABLE);
    ASSERT_EQ(log.count(), 1u);
    EXPECT_EQ(log.reports()[0].level, 1);
    EXPECT_TRUE(log.contains("Not a JPEG file"));
    EXPECT_EQ(destination.data[0], 0x11);  // nothing decoded, nothing written

    log.clear();
    RawFrame empty;
    // An empty source is refused too, again with exactly one report.
    EXPECT_EQ(decoder.m_decoder(CAPTURE_SETTING{}, VC_MASTER, empty, destination), VC_NOT_DECODABLE);
    EXPECT_EQ(log.count(), 1u);
}

TEST_F(JpegDecoderTest, TruncatedSampleGivesTheTopPartAndOneWarning)
{
    auto bytes = test::makeSample(test::testImage(640, 480, 9), 1);
    const cv::Mat reference = referenceRgb(bytes);
    // Halving drops the tail of the entropy data; the decode still reports VC_OK with the full
    // size, plus one "Premature end" warning.
    bytes.resize(bytes.size() / 2);
    RawFrame destination;
    ASSERT_EQ(decoder.m_decoder(CAPTURE_SETTING{}, VC_MASTER, sampleFrame(bytes, 1), destination),
              VC_OK);
    EXPECT_EQ(destination.size, 921600u);
    EXPECT_EQ(log.count(), 1u);
    EXPECT_TRUE(log.contains("Premature end"));
    // The first rows came from the data that was there.
    const cv::Mat image = asImage(destination, 480, 640);
    EXPECT_EQ(cv::norm(image.rowRange(0, 64), reference.rowRange(0, 64), cv::NORM_INF), 0.0);
}

TEST_F(JpegDecoderTest, ImageLargerThanTheDestinationIsRefusedUntouched)
{
    const auto bytes = test::makeSample(test::testImage(640, 480, 2), 1);
    RawFrame destination;
    // 320 * 240 * 3 = 230400 bytes, too small for the 640x480 image; capacity must not grow and
    // every byte must stay 0x42.
    destination.reallocate(320 * 240 * 3);
    std::memset(destination.data.get(), 0x42, destination.capacity);
    EXPECT_EQ(decoder.m_decoder(CAPTURE_SETTING{}, VC_MASTER, sampleFrame(bytes, 1), destination),
              VC_NOT_DECODABLE);
    EXPECT_EQ(destination.capacity, 320u * 240 * 3);
    for (uint64_t i = 0; i < destination.capacity; ++i) ASSERT_EQ(destination.data[i], 0x42);
    EXPECT_EQ(log.count(1), 1u);

    // The same through caller-owned memory.
    std::vector<uint8_t> small(1000, 0x42), exact(921600);
    // Starts at 7 so the next checks show a refusal sets it back to 0.
    uint64_t written = 7;
    EXPECT_EQ(JpegDecoder::decodeInto(CAPTURE_SETTING{}, VC_SLAVE, bytes.data(), bytes.size(),
                                      small.data(), small.size(), written),
              VC_NOT_DECODABLE);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0x42; }));
    EXPECT_EQ(JpegDecoder::decodeInto(CAPTURE_SETTING{}, VC_SLAVE, bytes.data(), bytes.size(),
                                      exact.data(), exact.size(), written),
              VC_OK);
    EXPECT_EQ(written, 921600u);
}

TEST_F(JpegDecoderTest, LastRowRule)
{
    struct Case {
        CameraROI roi;
        int64_t expected;
    };
    // The expected values fit (lastRow - 1) | 7 taken as a 32-bit unsigned: 240 gives 239, 241
    // gives 247, 1 gives 7, and 0 wraps to 0xFFFFFFFF; a negative first row or last column gives
    // -1.
    const Case cases[] = {
        {{0, 240, 0, 10}, 239},  {{0, 241, 0, 10}, 247}, {{5, 1, 5, 9}, 7},
        {{0, 0, 0, 10}, 0xFFFFFFFF}, {{-1, 240, 0, 10}, -1}, {{0, 240, 0, -1}, -1},
    };
    for (const Case& c : cases) {
        CAPTURE_SETTING settings;
        settings.cameraROI[VC_SLAVE] = c.roi;
        EXPECT_EQ(JpegDecoder::lastRowToDecode(settings, VC_SLAVE), c.expected) << c.roi.lastRow;
    }
    CAPTURE_SETTING settings;
    settings.cameraROI[VC_MASTER] = {0, 240, 0, 10};
    // A camera other than master or slave gives -1 even when the master has a region.
    EXPECT_EQ(JpegDecoder::lastRowToDecode(settings, VC_UNKNOWN), -1);
}

} // namespace
} // namespace halvern_sdk::video_capture
