/*
 * Tests the frame record types: camera index values, the byte layout of CAPTURE_SETTING, the
 * shared buffers of CameraFrame, and ZarunFrame. ZarunFrame holds raw per-camera pixel pointers
 * that only allocate, release and cloneTo create or free. Copying a ZarunFrame copies the
 * pointers, so Owned wraps the single frame whose buffers each test frees at the end. Copies made
 * by assignment are only views and are never released themselves.
 */
#include "data_abstraction/FrameRecords.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace halvern_sdk {
namespace {

using data_abstraction::ZarunFrame;
using video_capture::CAPTURE_SETTING;
using video_capture::CameraFrame;
using video_capture::CameraROI;

// Raw bytes of the struct, for checking its layout offset by offset.
std::vector<uint8_t> bytesOf(const CAPTURE_SETTING& s)
{
    std::vector<uint8_t> out(sizeof s);
    std::memcpy(out.data(), &s, sizeof s);
    return out;
}

// Releases the frame's buffers at the end of a test (the record never does).
struct Owned {
    ZarunFrame frame;
    // Frees the buffers once, even when an ASSERT ends the test early.
    ~Owned() { frame.release(); }
};

// ------------------------------------------------------------ VC_CAMERA

TEST(VcCamera, IndexValues)
{
    EXPECT_EQ(video_capture::VC_MASTER, 0);
    EXPECT_EQ(video_capture::VC_SLAVE, 1);
    EXPECT_EQ(video_capture::VC_UNKNOWN, 2);
}

// -------------------------------------------------------- CAPTURE_SETTING

TEST(CaptureSetting, DefaultBytes)
{
    const std::vector<uint8_t> b = bytesOf(CAPTURE_SETTING{});
    // 44 bytes: three fields in bytes 0 to 9, an unchecked pair at 10 and 11, then two ROI records
    // of four int32 each. By default the fields are zero and the ROIs are all -1, hence the 0xFF
    // bytes.
    ASSERT_EQ(b.size(), 44u);
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(b[i], 0x00) << "offset " << i;
    for (size_t i = 12; i < 44; ++i)
        EXPECT_EQ(b[i], 0xFF) << "offset " << i;

    const CameraROI roi;
    EXPECT_EQ(roi.firstRow, -1);
    EXPECT_EQ(roi.lastRow, -1);
    EXPECT_EQ(roi.firstCol, -1);
    EXPECT_EQ(roi.lastCol, -1);
}

TEST(CaptureSetting, FieldsSitAtTheirOffsetsLittleEndian)
{
    CAPTURE_SETTING s;
    s.frameHeight = 480;
    s.frameWidth = 640;
    s.frameRate = 60;
    s.cameraROI[0] = {0x01020304, 0x05060708, 16, 255};
    s.cameraROI[1] = {-2, 1, 2, 3};
    const std::vector<uint8_t> b = bytesOf(s);

    // 480 is 0x1E0, giving E0 01 00 00; 640 is 0x280, giving 80 02 00 00; 60 is 0x3C in a two-byte
    // field.
    const std::vector<uint8_t> head = {0xE0, 0x01, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x3C, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 10), head);

    // 0x01020304 is stored low byte first as 04 03 02 01; 255 becomes FF 00 00 00.
    const std::vector<uint8_t> master = {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05,
                                         0x10, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 12, b.begin() + 28), master);

    // -2 in two's complement is FE FF FF FF.
    const std::vector<uint8_t> slave = {0xFE, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x00,
                                        0x02, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 28, b.end()), slave);
}

TEST(CaptureSetting, ReadsBackFromItsBytesIgnoringTheUnusedPair)
{
    // Bytes 10 and 11 hold arbitrary values that must not disturb any field; 0x1E is a frame rate
    // of 30.
    std::vector<uint8_t> b = {0xE0, 0x01, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x1E, 0x00, 0xAB, 0xCD};
    // Appends each int32 in native order, which the previous test shows is little-endian.
    for (int32_t v : {10, 20, 30, 40, -1, -1, -1, -1}) {
        uint8_t le[4];
        std::memcpy(le, &v, 4);
        b.insert(b.end(), le, le + 4);
    }
    ASSERT_EQ(b.size(), sizeof(CAPTURE_SETTING));
    CAPTURE_SETTING s;
    std::memcpy(&s, b.data(), b.size());
    EXPECT_EQ(s.frameHeight, 480u);
    EXPECT_EQ(s.frameWidth, 640u);
    EXPECT_EQ(s.frameRate, 30u);
    EXPECT_EQ(s.cameraROI[0].firstRow, 10);
    EXPECT_EQ(s.cameraROI[0].lastRow, 20);
    EXPECT_EQ(s.cameraROI[0].firstCol, 30);
    EXPECT_EQ(s.cameraROI[0].lastCol, 40);
    EXPECT_EQ(s.cameraROI[1].lastCol, -1);
}

// ------------------------------------------------------------ CameraFrame

std::shared_ptr<uint8_t[]> bytes(size_t n, uint8_t value)
{
    // The array form of shared_ptr frees with delete[].
    std::shared_ptr<uint8_t[]> p(new uint8_t[n]);
    std::memset(p.get(), value, n);
    return p;
}

TEST(CameraFrame, DefaultIsEmpty)
{
    const CameraFrame f;
    for (int cam = 0; cam < 2; ++cam) {
        EXPECT_EQ(f.buffer[cam], nullptr);
        EXPECT_EQ(f.size[cam], 0u);
        EXPECT_EQ(f.timeStamp[cam], 0u);
    }
    EXPECT_EQ(f.rows, 0);
    EXPECT_EQ(f.cols, 0);
}

TEST(CameraFrame, AssignmentSharesBuffersThatOutliveTheSource)
{
    CameraFrame b;
    b.buffer[0] = bytes(8, 0x11);
    // Watches b's old buffer to see whether the assignment below lets it go.
    const std::weak_ptr<uint8_t[]> oldBuffer = b.buffer[0];
    {
        CameraFrame a;
        a.buffer = {bytes(16, 0xAA), bytes(16, 0xBB)};
        a.size = {16, 12};
        a.timeStamp = {1000, 1001};
        a.rows = 2;
        a.cols = 3;
        // Copy assignment shares a's buffers and drops b's old one.
        b = a;
        EXPECT_EQ(b.buffer[0].get(), a.buffer[0].get());  // shared, not copied
    }
    // the target's old buffer lost its only holder
    EXPECT_TRUE(oldBuffer.expired());
    ASSERT_NE(b.buffer[0], nullptr);
    ASSERT_NE(b.buffer[1], nullptr);
    // Once a is gone, b is the only holder of the shared buffer.
    EXPECT_EQ(b.buffer[0].use_count(), 1);
    EXPECT_EQ(b.buffer[0][15], 0xAA);
    EXPECT_EQ(b.buffer[1][15], 0xBB);
    EXPECT_EQ(b.size[1], 12u);
    EXPECT_EQ(b.timeStamp[1], 1001u);
    EXPECT_EQ(b.rows, 2);
    EXPECT_EQ(b.cols, 3);
}

TEST(CameraFrame, SelfAssignmentKeepsBothBuffers)
{
    CameraFrame a;
    a.buffer = {bytes(4, 1), bytes(4, 2)};
    a.size = {4, 4};
    CameraFrame& alias = a;
    // Self-assignment through a reference must keep both buffers alive.
    a = alias;
    ASSERT_NE(a.buffer[0], nullptr);
    ASSERT_NE(a.buffer[1], nullptr);
    EXPECT_EQ(a.buffer[0].use_count(), 1);
    EXPECT_EQ(a.buffer[1][3], 2);
    EXPECT_EQ(a.size[0], 4u);
}

// ------------------------------------------------------------- ZarunFrame

TEST(ZarunFrame, DefaultFrame)
{
    const ZarunFrame f;
    for (int cam = 0; cam < 2; ++cam) {
        EXPECT_EQ(f.image[cam], nullptr);
        EXPECT_EQ(f.size[cam], 0u);
        EXPECT_EQ(f.timeStamp[cam], 0u);
        EXPECT_EQ(f.rect[cam], cv::Rect());
    }
    EXPECT_EQ(f.rows, 0);
    EXPECT_EQ(f.cols, 0);
    EXPECT_EQ(f.scale, 1.0f);
}

TEST(ZarunFrame, AllocateAndRelease)
{
    Owned o;
    ZarunFrame& f = o.frame;
    f.timeStamp = {5, 6};
    f.scale = 0.5f;
    // Each camera gets its own buffer of the given byte size; rect becomes the full image and the
    // timestamps and scale are reset.
    f.allocate(4, 5, 4 * 5 * 3);
    for (int cam = 0; cam < 2; ++cam) {
        EXPECT_NE(f.image[cam], nullptr);
        EXPECT_EQ(f.size[cam], 60u);
        EXPECT_EQ(f.timeStamp[cam], 0u);
        EXPECT_EQ(f.rect[cam], cv::Rect(0, 0, 5, 4));
    }
    EXPECT_NE(f.image[0], f.image[1]);
    EXPECT_EQ(f.rows, 4);
    EXPECT_EQ(f.cols, 5);
    EXPECT_EQ(f.scale, 1.0f);

    // a second allocation replaces both buffers
    f.allocate(2, 2, 12);
    EXPECT_EQ(f.size[1], 12u);
    EXPECT_EQ(f.rect[1], cv::Rect(0, 0, 2, 2));

    f.rect[0] = cv::Rect(1, 2, 3, 4);
    f.timeStamp = {7, 8};
    f.scale = 2.0f;
    f.release();
    for (int cam = 0; cam < 2; ++cam) {
        EXPECT_EQ(f.image[cam], nullptr);
        EXPECT_EQ(f.size[cam], 0u);
        EXPECT_EQ(f.timeStamp[cam], 0u);
    }
    EXPECT_EQ(f.rows, 0);
    EXPECT_EQ(f.cols, 0);
    EXPECT_EQ(f.scale, 1.0f);
    // release resets everything except the rectangles.
    EXPECT_EQ(f.rect[0], cv::Rect(1, 2, 3, 4));  // the rectangles stay
    f.release();                                 // a second release is harmless
}

TEST(ZarunFrame, GetImageWrapsTheBufferWithoutCopying)
{
    Owned o;
    ZarunFrame& f = o.frame;
    f.allocate(3, 4, 3 * 4 * 3);
    for (int cam = 0; cam < 2; ++cam) {
        cv::Mat img;
        // getImage returns its argument, set to a header over the camera's buffer.
        cv::Mat& returned = f.getImage(img, cam);
        EXPECT_EQ(&returned, &img);
        ASSERT_EQ(img.rows, 3);
        ASSERT_EQ(img.cols, 4);
        EXPECT_EQ(img.type(), CV_8UC3);
        EXPECT_TRUE(img.isContinuous());
        // A row is 4 columns times 3 channels, 12 bytes.
        EXPECT_EQ(img.step[0], 12u);
        EXPECT_EQ(img.data, f.image[cam]);
        img.setTo(cv::Scalar(cam + 1, 0, 0));
        img.at<cv::Vec3b>(2, 3) = cv::Vec3b(9, 8, 7);
        EXPECT_EQ(f.image[cam][0], cam + 1);
        // Pixel (2, 3) starts at 2*12 + 3*3 = 33, and its channels fill bytes 33 to 35.
        EXPECT_EQ(f.image[cam][33], 9);
        EXPECT_EQ(f.image[cam][35], 7);
    }
}

TEST(ZarunFrame, GetImageGivesAnEmptyHeaderWhenThereAreNoPixelsToShow)
{
    struct Case {
        const char* name;
        int rows, cols;
        size_t bytes;
        int camera;
    };
    // The image needs 3*4*3 = 36 bytes, so 35 is too few, and only cameras 0 and 1 exist.
    const Case cases[] = {
        {"no buffer", 3, 4, 0, 0},
        {"camera 2", 3, 4, 36, 2},
        {"negative camera", 3, 4, 36, -1},
        {"buffer smaller than the image", 3, 4, 35, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Owned o;
        o.frame.allocate(tc.rows, tc.cols, tc.bytes);
        // The header starts out non-empty so the test can see getImage clear it.
        cv::Mat img(2, 2, CV_8UC1, cv::Scalar(1));
        o.frame.getImage(img, tc.camera);
        EXPECT_TRUE(img.empty());
    }
    Owned released;
    released.frame.allocate(3, 4, 36);
    released.frame.release();
    cv::Mat img;
    released.frame.getImage(img, 0);
    EXPECT_TRUE(img.empty());
}

ZarunFrame filledFrame(int rows, int cols, uint8_t base)
{
    ZarunFrame f;
    // The byte count is computed in size_t, so rows*cols*3 is not an int product.
    f.allocate(rows, cols, static_cast<size_t>(rows) * cols * 3);
    for (int cam = 0; cam < 2; ++cam)
        std::memset(f.image[cam], base + cam, f.size[cam]);
    f.timeStamp = {100, 101};
    f.rect = {cv::Rect(1, 2, 3, 4), cv::Rect(5, 6, 7, 8)};
    f.scale = 0.75f;
    return f;
}

TEST(ZarunFrame, CloneToCopiesPixelsIntoBuffersOfItsOwn)
{
    Owned src;
    // src.frame takes over the returned frame's pointers, and Owned frees them at the end.
    src.frame = filledFrame(4, 6, 10);

    struct Case {
        const char* name;
        int rows, cols;  // target allocation before the clone; 0: none
    };
    const Case cases[] = {{"empty target", 0, 0}, {"same size", 4, 6}, {"other size", 2, 2}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Owned dst;
        if (tc.rows)
            dst.frame.allocate(tc.rows, tc.cols, static_cast<size_t>(tc.rows) * tc.cols * 3);
        // The target's pointers before the clone, kept to check whether they are reused.
        const std::array<uint8_t*, 2> before = dst.frame.image;

        src.frame.cloneTo(dst.frame);

        for (int cam = 0; cam < 2; ++cam) {
            ASSERT_NE(dst.frame.image[cam], nullptr);
            EXPECT_NE(dst.frame.image[cam], src.frame.image[cam]);
            EXPECT_EQ(dst.frame.size[cam], src.frame.size[cam]);
            EXPECT_EQ(0, std::memcmp(dst.frame.image[cam], src.frame.image[cam], src.frame.size[cam]));
            if (tc.rows == 4) {
                // Reuse is checked only for the same 4x6 size; for the other sizes only the
                // content is compared.
                EXPECT_EQ(dst.frame.image[cam], before[cam]);  // same byte size: reused
            }
        }
        EXPECT_EQ(dst.frame.timeStamp, src.frame.timeStamp);
        EXPECT_EQ(dst.frame.rect, src.frame.rect);
        EXPECT_EQ(dst.frame.rows, 4);
        EXPECT_EQ(dst.frame.cols, 6);
        EXPECT_EQ(dst.frame.scale, 0.75f);

        // the clone is independent of its source
        dst.frame.image[0][0] = 0;
        EXPECT_EQ(src.frame.image[0][0], 10);
    }
}

TEST(ZarunFrame, CloneOfAFrameWithoutBuffersLeavesTheTargetWithout)
{
    const ZarunFrame empty;
    Owned dst;
    dst.frame = filledFrame(2, 2, 1);
    // Cloning a frame without buffers leaves the target with null pointers, zero sizes and zero
    // rows.
    empty.cloneTo(dst.frame);
    for (int cam = 0; cam < 2; ++cam) {
        EXPECT_EQ(dst.frame.image[cam], nullptr);
        EXPECT_EQ(dst.frame.size[cam], 0u);
    }
    EXPECT_EQ(dst.frame.rows, 0);

    Owned self;
    self.frame = filledFrame(2, 2, 7);
    // Cloning a frame into itself keeps its pixels: camera 1 was filled with 7+1, and byte 11 is
    // its last.
    self.frame.cloneTo(self.frame);
    EXPECT_EQ(self.frame.image[1][11], 8);
}

TEST(ZarunFrame, AssignmentCopiesFieldsButNoPixels)
{
    Owned src;
    src.frame = filledFrame(2, 3, 40);
    ZarunFrame view;
    view = src.frame;
    // Both assignment and copy construction copy pointers only; since only src is Owned, the
    // pixels are freed once.
    const ZarunFrame constructed(src.frame);
    for (const ZarunFrame* f : {static_cast<const ZarunFrame*>(&view), &constructed}) {
        EXPECT_EQ(f->image, src.frame.image);
        EXPECT_EQ(f->size, src.frame.size);
        EXPECT_EQ(f->timeStamp, src.frame.timeStamp);
        EXPECT_EQ(f->rect, src.frame.rect);
        EXPECT_EQ(f->rows, 2);
        EXPECT_EQ(f->cols, 3);
        EXPECT_EQ(f->scale, 0.75f);
    }
    view.image[0][0] = 1;
    EXPECT_EQ(src.frame.image[0][0], 1);  // a view, not a copy
}

} // namespace
} // namespace halvern_sdk
