#include "zarun/scales/rectification/HalvRectification.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/CalibrationFixture.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::GEOMETRICAL_CALIB_DATA;
using data_abstraction::ZarunFrame;

const std::string kFile = data_abstraction::CALIBRATION_FILE_NAME;

// ---------------------------------------------------------------- loading

struct LoadedCalibration {
    TempDir dir;
    GEOMETRICAL_CALIB_DATA written;
    HalvRectification rectification{480, 640};
    RESULT result = RESULT_FAILURE;

    explicit LoadedCalibration(const fixtures::StereoCalibrationOptions& options = {})
    {
        EXPECT_EQ(fixtures::writeStereoCalibration(dir.path(), options, &written), RESULT_OK);
        result = rectification.LoadGeomCalib(dir.str() + kFile);
    }
};

TEST(HalvRectificationLoad, TablesAreTheFixedPointUndistortRectifyMaps)
{
    CapturingSink sink;
    LoadedCalibration loaded;
    ASSERT_EQ(loaded.result, RESULT_OK);
    const GEOMETRICAL_CALIB_DATA& c = loaded.written;
    std::array<cv::Mat, 4> expected;
    cv::initUndistortRectifyMap(c.K_master, c.D_master, c.R_master, c.P_master, cv::Size(640, 480), CV_16SC2,
                                expected[0], expected[1]);
    cv::initUndistortRectifyMap(c.K_slave, c.D_slave, c.R_slave, c.P_slave, cv::Size(640, 480), CV_16SC2,
                                expected[2], expected[3]);
    const auto& maps = loaded.rectification.getMaps();
    const auto& half = loaded.rectification.getMapsHalf();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(maps[i].type(), expected[i].type());
        EXPECT_EQ(cv::norm(maps[i], expected[i], cv::NORM_INF), 0.0);
        cv::Mat resized;
        cv::resize(expected[i], resized, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
        ASSERT_EQ(half[i].size(), cv::Size(320, 240));
        EXPECT_EQ(cv::norm(half[i], resized, cv::NORM_INF), 0.0);
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(HalvRectificationLoad, HalfResolutionRecordIsDerivedFromTheFullOne)
{
    CapturingSink sink;
    LoadedCalibration loaded;
    ASSERT_EQ(loaded.result, RESULT_OK);
    const GEOMETRICAL_CALIB_DATA& full = loaded.rectification.getCalibData();
    const GEOMETRICAL_CALIB_DATA& half = loaded.rectification.getCalibDataHalf();

    EXPECT_DOUBLE_EQ(half.Error.at<double>(0, 0), 0.5 * full.Error.at<double>(0, 0));
    struct Halved {
        const cv::Mat& f;
        const cv::Mat& h;
    };
    for (const Halved& m : {Halved{full.K_master, half.K_master}, Halved{full.K_slave, half.K_slave},
                            Halved{full.P_master, half.P_master}, Halved{full.P_slave, half.P_slave}}) {
        ASSERT_EQ(m.h.type(), CV_64F);
        for (int r = 0; r < m.f.rows; ++r) {
            for (int k = 0; k < m.f.cols; ++k) {
                const double want = (r == 2 && k == 2) ? 1.0 : 0.5 * m.f.at<double>(r, k);
                EXPECT_DOUBLE_EQ(m.h.at<double>(r, k), want) << r << "," << k;
            }
        }
    }
    // Q: halved, the unit diagonal restored and the inverse baseline kept.
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 4; ++k) {
            double want = 0.5 * full.Q.at<double>(r, k);
            if ((r == 0 && k == 0) || (r == 1 && k == 1)) {
                want = 1.0;
            } else if (r == 3 && k == 2) {
                want = full.Q.at<double>(3, 2);
            }
            EXPECT_DOUBLE_EQ(half.Q.at<double>(r, k), want) << r << "," << k;
        }
    }
    // Distortion, rotations and translation do not depend on the resolution.
    for (const Halved& m : {Halved{full.D_master, half.D_master}, Halved{full.D_slave, half.D_slave},
                            Halved{full.R, half.R}, Halved{full.T, half.T}, Halved{full.R_master, half.R_master},
                            Halved{full.R_slave, half.R_slave}}) {
        EXPECT_EQ(cv::norm(m.f, m.h, cv::NORM_INF), 0.0);
    }

    // Back-projection of each record from its own rectified camera matrix.
    for (const GEOMETRICAL_CALIB_DATA* c : {&full, &half}) {
        const cv::Mat expected = c->P_master.colRange(0, 3).inv() * c->P_slave.at<double>(0, 3);
        ASSERT_EQ(c->Reprojection.size(), cv::Size(3, 3));
        EXPECT_LT(cv::norm(c->Reprojection, expected, cv::NORM_INF), 1e-9);
    }

    // Masks at both resolutions; valid areas halved by a shift.
    EXPECT_EQ(full.Mask_master.size(), cv::Size(640, 480));
    EXPECT_EQ(half.Mask_slave.size(), cv::Size(320, 240));
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(half.ValidBox[i], full.ValidBox[i] >> 1) << i;
    }
    EXPECT_EQ(full.checkCalibrationData(), RESULT_OK);
    EXPECT_EQ(half.checkCalibrationData(), RESULT_OK);
}

TEST(HalvRectificationLoad, ValidAreaIsTheInnerBoxOfTheMaskCorners)
{
    CapturingSink sink;
    LoadedCalibration loaded;
    ASSERT_EQ(loaded.result, RESULT_OK);
    const GEOMETRICAL_CALIB_DATA& full = loaded.rectification.getCalibData();
    const cv::Mat* masks[2] = {&full.Mask_master, &full.Mask_slave};
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        const cv::Mat& mask = *masks[camera];
        const int r0 = full.ValidBox[4 * camera + 0];
        const int r1 = full.ValidBox[4 * camera + 1];
        const int c0 = full.ValidBox[4 * camera + 2];
        const int c1 = full.ValidBox[4 * camera + 3];
        ASSERT_TRUE(0 <= r0 && r0 < r1 && r1 < 480) << r0 << " " << r1;
        ASSERT_TRUE(0 <= c0 && c0 < c1 && c1 < 640) << c0 << " " << c1;
        // With the fixture's free scaling the valid area is a four-cornered
        // region inside a black border, its edges bowed by the distortion:
        // the box runs between its corners, so nearly all of it is valid and
        // it holds nearly all of the valid area.
        const cv::Rect boxRect(c0, r0, c1 - c0 + 1, r1 - r0 + 1);
        const double boxValid = cv::countNonZero(mask(boxRect));
        EXPECT_GT(boxValid / boxRect.area(), 0.98);
        EXPECT_GT(boxValid / cv::countNonZero(mask), 0.98);
        // Each box corner sits at a corner of the valid area: valid a few
        // pixels inwards, invalid (or off the image) a few pixels outwards.
        const cv::Rect image(0, 0, mask.cols, mask.rows);
        for (const auto& [row, col, dr, dc] : {std::array<int, 4>{r0, c0, 1, 1}, std::array<int, 4>{r0, c1, 1, -1},
                                               std::array<int, 4>{r1, c0, -1, 1}, std::array<int, 4>{r1, c1, -1, -1}}) {
            SCOPED_TRACE(::testing::Message() << row << "," << col);
            EXPECT_NE(mask.at<uint8_t>(row + 4 * dr, col + 4 * dc), 0);
            const cv::Point outside(col - 4 * dc, row - 4 * dr);
            EXPECT_TRUE(!image.contains(outside) || mask.at<uint8_t>(outside) == 0);
        }
    }
    // A point of the box corners in the full record maps into the raw frame.
    float row = static_cast<float>(full.ValidBox[0]);
    float col = static_cast<float>(full.ValidBox[2]);
    EXPECT_EQ(loaded.rectification.unrectifyPoint(row, col), RESULT_OK);
    EXPECT_GE(row, 0.0f);
    EXPECT_GE(col, 0.0f);
}

TEST(HalvRectificationLoad, MatricesOfOtherElementTypesAreConverted)
{
    CapturingSink sink;
    TempDir dir;
    GEOMETRICAL_CALIB_DATA calib;
    ASSERT_EQ(fixtures::makeStereoCalibration({}, calib), RESULT_OK);
    GEOMETRICAL_CALIB_DATA narrow = calib;
    for (cv::Mat* m : {&narrow.K_master, &narrow.K_slave, &narrow.P_master, &narrow.P_slave, &narrow.Q}) {
        m->convertTo(*m, CV_32F);
    }
    ASSERT_EQ(fixtures::writeCalibrationFile(dir / kFile, narrow), RESULT_OK);

    HalvRectification rectification(480, 640);
    ASSERT_EQ(rectification.LoadGeomCalib(dir.str() + kFile), RESULT_OK);
    const GEOMETRICAL_CALIB_DATA& half = rectification.getCalibDataHalf();
    for (const cv::Mat* m : {&half.K_master, &half.K_slave, &half.P_master, &half.P_slave, &half.Q}) {
        ASSERT_EQ(m->type(), CV_64F);
    }
    EXPECT_NEAR(half.K_master.at<double>(0, 2), 0.5 * calib.K_master.at<double>(0, 2), 1e-3);
    EXPECT_DOUBLE_EQ(half.K_master.at<double>(2, 2), 1.0);
    EXPECT_NEAR(half.P_slave.at<double>(0, 3), 0.5 * calib.P_slave.at<double>(0, 3), 1e-2);
    EXPECT_DOUBLE_EQ(half.Q.at<double>(1, 1), 1.0);
    EXPECT_EQ(rectification.getCalibData().K_master.type(), CV_64F);
}

TEST(HalvRectificationLoad, OptionalNodesMayBeMissing)
{
    CapturingSink sink;
    TempDir dir;
    GEOMETRICAL_CALIB_DATA calib;
    ASSERT_EQ(fixtures::makeStereoCalibration({}, calib), RESULT_OK);
    calib.Error.release();
    calib.D_master.release();
    calib.D_slave.release();
    ASSERT_EQ(fixtures::writeCalibrationFile(dir / kFile, calib), RESULT_OK);

    HalvRectification rectification(480, 640);
    ASSERT_EQ(rectification.LoadGeomCalib(dir.str() + kFile), RESULT_OK);
    EXPECT_TRUE(rectification.getCalibData().Error.empty());
    EXPECT_TRUE(rectification.getCalibDataHalf().Error.empty());
    EXPECT_TRUE(rectification.getCalibData().D_master.empty());
    EXPECT_FALSE(rectification.getMaps()[0].empty());
}

TEST(HalvRectificationLoad, UnusableFilesAreRefused)
{
    GEOMETRICAL_CALIB_DATA good;
    ASSERT_EQ(fixtures::makeStereoCalibration({}, good), RESULT_OK);
    struct Case {
        const char* name;
        void (*spoil)(GEOMETRICAL_CALIB_DATA&);
        const char* rawText;  // written instead of a calibration when set
        RESULT expected;
        bool reported;
    };
    const Case cases[] = {
        {"missing file", nullptr, nullptr, RESULT_DATA_FILE_MISSING, false},
        {"not a storage", nullptr, "this is not a calibration\n", RESULT_DATA_FILE_MISSING, true},
        {"no K_master", [](GEOMETRICAL_CALIB_DATA& c) { c.K_master.release(); }, nullptr, RESULT_DATA_FILE_MISSING,
         true},
        {"no P_slave", [](GEOMETRICAL_CALIB_DATA& c) { c.P_slave.release(); }, nullptr, RESULT_DATA_FILE_MISSING,
         true},
        {"no K_slave", [](GEOMETRICAL_CALIB_DATA& c) { c.K_slave.release(); }, nullptr, RESULT_DATA_FILE_MISSING,
         true},
        {"no R_slave", [](GEOMETRICAL_CALIB_DATA& c) { c.R_slave.release(); }, nullptr, RESULT_DATA_FILE_MISSING,
         true},
        {"K_master 2 x 2", [](GEOMETRICAL_CALIB_DATA& c) { c.K_master = cv::Mat::eye(2, 2, CV_64F); }, nullptr,
         RESULT_DATA_FILE_MISSING, true},
        {"Q 3 x 3", [](GEOMETRICAL_CALIB_DATA& c) { c.Q = cv::Mat::eye(3, 3, CV_64F); }, nullptr,
         RESULT_DATA_FILE_MISSING, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        CapturingSink sink;
        TempDir dir;
        if (test.rawText) {
            writeFile(dir / kFile, test.rawText);
        } else if (test.spoil) {
            GEOMETRICAL_CALIB_DATA calib = good;
            test.spoil(calib);
            ASSERT_EQ(fixtures::writeCalibrationFile(dir / kFile, calib), RESULT_OK);
        }
        HalvRectification rectification(480, 640);
        EXPECT_EQ(rectification.LoadGeomCalib(dir.str() + kFile), test.expected);
        EXPECT_EQ(sink.count() > 0, test.reported);
        float row = 10.0f;
        float col = 10.0f;
        EXPECT_EQ(rectification.unrectifyPoint(row, col), RESULT_FAILURE);
    }
}

TEST(HalvRectificationLoad, MaskWithoutFourCornersIsReported)
{
    CapturingSink sink;
    TempDir dir;
    GEOMETRICAL_CALIB_DATA calib;
    ASSERT_EQ(fixtures::makeStereoCalibration({}, calib), RESULT_OK);
    // A principal point far off the image: no rectified master pixel has a
    // source pixel, so the master mask is black.
    calib.P_master.at<double>(0, 2) = 1.0e5;
    ASSERT_EQ(fixtures::writeCalibrationFile(dir / kFile, calib), RESULT_OK);

    HalvRectification rectification(480, 640);
    EXPECT_EQ(rectification.LoadGeomCalib(dir.str() + kFile), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Mask corners not found. Please report this error to your system administrator.", 2));
}

TEST(HalvRectificationLoad, ComputeBackProjectionNeedsItsShapesAndUsesTheRectifiedCamera)
{
    GEOMETRICAL_CALIB_DATA calib;
    EXPECT_EQ(HalvRectification::computeBackProjection(calib), RESULT_FAILURE);
    calib.K_master = (cv::Mat_<double>(3, 3) << 500, 0, 150, 0, 500, 110, 0, 0, 1);
    calib.P_slave = cv::Mat::zeros(3, 3, CV_64F);
    EXPECT_EQ(HalvRectification::computeBackProjection(calib), RESULT_FAILURE);
    calib.P_slave = cv::Mat::zeros(3, 4, CV_64F);
    calib.P_slave.at<double>(0, 3) = -24000.0;
    EXPECT_EQ(HalvRectification::computeBackProjection(calib), RESULT_FAILURE);  // no P_master
    // The rectified camera differs from the raw one in focal length and
    // principal point; the rectified images follow the former.
    calib.P_master = (cv::Mat_<double>(3, 4) << 400, 0, 160, 0, 0, 400, 120, 0, 0, 0, 1, 0);
    ASSERT_EQ(HalvRectification::computeBackProjection(calib), RESULT_OK);
    // A rectified pixel (u, v) with disparity d back-projects to
    // Reprojection * (u, v, 1) / d.
    const cv::Mat p = calib.Reprojection * (cv::Mat_<double>(3, 1) << 160.0 + 40.0, 120.0, 1.0) / 60.0;
    EXPECT_NEAR(p.at<double>(0), -24000.0 / 400.0 * 40.0 / 60.0, 1e-9);
    EXPECT_NEAR(p.at<double>(1), 0.0, 1e-9);
    EXPECT_NEAR(p.at<double>(2), -24000.0 / 60.0, 1e-9);
}

// The engine's 3-D frame against OpenCV's own reprojection through Q, which
// is built from the rectified cameras alone: random rectified pixels and
// disparities of each record back-project to the same points (the engine
// has x and y the other way round) and project back onto themselves.
TEST(HalvRectificationLoad, TheEngineFrameAgreesWithTheReprojectionThroughQ)
{
    CapturingSink sink;
    LoadedCalibration loaded;
    ASSERT_EQ(loaded.result, RESULT_OK);
    struct Record {
        const char* name;
        const GEOMETRICAL_CALIB_DATA& calib;
        cv::Size size;
    };
    const Record records[] = {{"full", loaded.rectification.getCalibData(), cv::Size(640, 480)},
                              {"half", loaded.rectification.getCalibDataHalf(), cv::Size(320, 240)}};
    for (const Record& record : records) {
        SCOPED_TRACE(record.name);
        const double scale = record.size.width / 640.0;
        // Disparities of depths from about 200 mm to several metres.
        cv::Mat disparity(record.size, CV_32F);
        cv::RNG rng(2026);
        rng.fill(disparity, cv::RNG::UNIFORM, 3.0 * scale, 110.0 * scale);
        cv::Mat points;
        cv::reprojectImageTo3D(disparity, points, record.calib.Q, false, CV_32F);
        const data_abstraction::CameraGeometry geometry(record.calib, data_abstraction::GeometryWindow{});
        double worstRelative = 0.0, worstPixel = 0.0;
        for (int i = 0; i < 10000; ++i) {
            const int u = rng.uniform(0, record.size.width), v = rng.uniform(0, record.size.height);
            const float d = disparity.at<float>(v, u);
            float x = 0, y = 0, z = 0;
            geometry.reproject(static_cast<float>(u), static_cast<float>(v), d, x, y, z);
            const cv::Vec3f q = points.at<cv::Vec3f>(v, u);
            const cv::Vec3d expected(-q[0], -q[1], q[2]);
            worstRelative = std::max(worstRelative, cv::norm(cv::Vec3d(x, y, z) - expected) / cv::norm(expected));
            float pu = 0, pv = 0, pd = 0;
            geometry.project(x, y, z, pu, pv, pd);
            worstPixel = std::max({worstPixel, std::abs(pu - static_cast<double>(u)),
                                   std::abs(pv - static_cast<double>(v)), std::abs(static_cast<double>(pd - d))});
        }
        EXPECT_LT(worstRelative, 1e-4);
        EXPECT_LT(worstPixel, 0.01);
    }
    EXPECT_EQ(sink.count(), 0u);
}

// ---------------------------------------------------------------- rectifying

// The whole-frame (listening) state: a full-size raw frame through the half
// tables.
TEST(HalvRectificationFrames, WholeFrameStateRemapsThroughTheHalfTables)
{
    CapturingSink sink;
    RectifiedCache setup;
    OwnedFrame raw(makeRawFrame(480, 640, 1000));
    ZarunFrame frame = raw.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);

    const auto& half = setup.rectification->getMapsHalf();
    const ZarunFrame& r = setup.cache->m_remappedFrameBuffer->buffer.front();
    const ZarunFrame& b = setup.cache->m_remappedBandedFrameBuffer->buffer.front();
    ASSERT_EQ(r.rows, 240);
    ASSERT_EQ(r.cols, 320);
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        cv::Mat expected;
        cv::remap(imageOf(raw.frame, camera), expected, half[2 * camera], half[2 * camera + 1], cv::INTER_LINEAR,
                  cv::BORDER_CONSTANT, cv::Scalar());
        EXPECT_EQ(maxDifference(imageOf(r, camera), expected), 0.0);
        EXPECT_EQ(maxDifference(imageOf(b, camera), expected), 0.0);
        EXPECT_EQ(r.timeStamp[camera], 1000u);
        EXPECT_EQ(b.timeStamp[camera], 1000u);
        // Working-frame rectangles doubled to input pixels.
        EXPECT_EQ(r.rect[camera], cv::Rect(0, 0, 640, 480));
        EXPECT_EQ(frame.rect[camera], cv::Rect(0, 0, 640, 480));
    }
    EXPECT_FLOAT_EQ(r.scale, 2.0f * setup.cache->m_physicalRoiHandler->getScale());
    EXPECT_FLOAT_EQ(frame.scale, r.scale);
    // The caller's frame keeps its raw buffers.
    EXPECT_EQ(frame.image[0], raw.frame.image[0]);
    EXPECT_EQ(frame.rows, 480);
    // The whole tables serve as window tables; no window rectangles.
    EXPECT_EQ(setup.rectification->getWindowRects()[0], cv::Rect());
    EXPECT_EQ(setup.rectification->getWindowMaps()[0].data, half[0].data);
    EXPECT_EQ(sink.count(), 0u);
}

// The window (tracking) state: the stereo window of the full remap, sampled
// at the window's steps, and the zone's window cut out of it.
TEST(HalvRectificationFrames, WindowStateIsTheCropOfAFullRemap)
{
    CapturingSink sink;
    RectifiedCache setup;
    setup.enterWindow();
    const zarun::PhysicalROIHandler& handler = *setup.cache->m_physicalRoiHandler;
    OwnedFrame raw(makeRawFrame(480, 640, 2000, 3));
    ZarunFrame frame = raw.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);

    const cv::Size stereo = handler.getStereoSize();
    const cv::Size roi = handler.getRoiSize();
    const auto& rects = handler.getRectificationRects();
    const auto& maps = setup.rectification->getMaps();
    const ZarunFrame& r = setup.cache->m_remappedFrameBuffer->buffer.front();
    const ZarunFrame& b = setup.cache->m_remappedBandedFrameBuffer->buffer.front();
    ASSERT_EQ(b.cols, stereo.width);
    ASSERT_EQ(b.rows, stereo.height);
    ASSERT_EQ(r.cols, roi.width);
    ASSERT_EQ(r.rows, roi.height);
    const float sy = static_cast<float>(rects[0].height) / static_cast<float>(stereo.height);
    const int offsets[2] = {handler.getDisparityShift() + handler.getNumDisparities(), handler.getNumDisparities()};
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        cv::Mat full;
        cv::remap(imageOf(raw.frame, camera), full, maps[2 * camera], maps[2 * camera + 1], cv::INTER_LINEAR,
                  cv::BORDER_CONSTANT, cv::Scalar());
        const cv::Rect rect = rects[camera] & cv::Rect(0, 0, 640, 480);
        const float sx = static_cast<float>(rect.width) / static_cast<float>(stereo.width);
        cv::Mat expected(stereo, CV_8UC3, cv::Scalar::all(0));
        for (int y = 0; y < stereo.height; ++y) {
            for (int x = 0; x < stereo.width; ++x) {
                const int sr = static_cast<int>(static_cast<float>(y) * sy);
                const int sc = static_cast<int>(static_cast<float>(x) * sx);
                if (sr < rect.height && sc < rect.width) {
                    expected.at<cv::Vec3b>(y, x) = full.at<cv::Vec3b>(rect.y + sr, rect.x + sc);
                }
            }
        }
        EXPECT_EQ(maxDifference(imageOf(b, camera), expected), 0.0);
        const cv::Mat cut = expected(cv::Rect(offsets[camera], 0, roi.width, roi.height));
        EXPECT_EQ(maxDifference(imageOf(r, camera), cut), 0.0);
        EXPECT_EQ(r.rect[camera], handler.getRoiRects()[camera]);
    }
    EXPECT_FLOAT_EQ(r.scale, handler.getScale());
    EXPECT_EQ(setup.rectification->getWindowRects()[0], rects[0] & cv::Rect(0, 0, 640, 480));
}

// A raw frame of another aspect than the working frame: noted as
// information, and the frame is still rectified.
TEST(HalvRectificationFrames, DifferentRatiosAreReportedAsInformation)
{
    CapturingSink sink;
    RectifiedCache setup;
    OwnedFrame raw(makeRawFrame(480, 600, 77));
    ZarunFrame frame = raw.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    EXPECT_TRUE(sink.has("Height and width are down sampled with different ratios", 0));
    const ZarunFrame& r = setup.cache->m_remappedFrameBuffer->buffer.front();
    EXPECT_EQ(r.timeStamp[0], 77u);
    // The column ratio (600 / 320) scales the rectangles, the row ratio the scale.
    EXPECT_EQ(r.rect[0], cv::Rect(0, 0, 600, 450));
    EXPECT_FLOAT_EQ(r.scale, 2.0f);
}

TEST(HalvRectificationFrames, RingsAdvanceByRecyclingTheOldestEntry)
{
    CapturingSink sink;
    RectifiedCache setup(3);
    auto& ring = setup.cache->m_remappedFrameBuffer->buffer;
    std::vector<OwnedFrame*> frames;
    OwnedFrame a(makeRawFrame(480, 640, 100, 1));
    OwnedFrame b(makeRawFrame(480, 640, 133, 2));
    OwnedFrame c(makeRawFrame(480, 640, 166, 3));
    OwnedFrame d(makeRawFrame(480, 640, 200, 4));
    std::vector<uint8_t*> buffers;
    for (OwnedFrame* f : {&a, &b, &c}) {
        ZarunFrame frame = f->frame;
        ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
        buffers.push_back(ring.front().image[0]);
    }
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0].timeStamp[0], 166u);
    EXPECT_EQ(ring[1].timeStamp[0], 133u);
    EXPECT_EQ(ring[2].timeStamp[0], 100u);
    // The fourth frame reuses the buffers of the oldest entry.
    ZarunFrame frame = d.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    EXPECT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0].timeStamp[0], 200u);
    EXPECT_EQ(ring[0].image[0], buffers[0]);
    EXPECT_EQ(ring[2].timeStamp[0], 133u);
    EXPECT_EQ(setup.cache->m_remappedBandedFrameBuffer->buffer.size(), 1u);
}

TEST(HalvRectificationFrames, TheSameFrameTwiceChangesNothing)
{
    CapturingSink sink;
    RectifiedCache setup(2);
    OwnedFrame raw(makeRawFrame(480, 640, 500));
    ZarunFrame frame = raw.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    auto& ring = setup.cache->m_remappedFrameBuffer->buffer;
    const ZarunFrame newest = ring.front();
    const ZarunFrame older = ring.back();
    const cv::Mat before = imageOf(newest, 0).clone();

    // Same time stamp, other pixels: recognised as rectified already.
    imageOf(raw.frame, 0).setTo(cv::Scalar::all(7));
    ZarunFrame again = raw.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, again), RESULT_OK);
    EXPECT_EQ(ring.front().image[0], newest.image[0]);
    EXPECT_EQ(ring.back().image[0], older.image[0]);
    EXPECT_EQ(maxDifference(imageOf(ring.front(), 0), before), 0.0);
}

// The rings start with time stamp 0; a camera whose first frame carries 0
// must still get it rectified.
TEST(HalvRectificationFrames, FirstFrameWithTimeStampZeroIsRectified)
{
    CapturingSink sink;
    RectifiedCache setup(2);
    OwnedFrame raw(makeRawFrame(480, 640, 0));
    ZarunFrame frame = raw.frame;
    ASSERT_EQ(setup.cache->m_remappedFrameBuffer->buffer.front().timeStamp[0], 0u);
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    const ZarunFrame& r = setup.cache->m_remappedFrameBuffer->buffer.front();
    ASSERT_NE(r.image[0], nullptr);
    EXPECT_EQ(r.rows, 240);
    EXPECT_GT(cv::countNonZero(imageOf(r, 0).reshape(1)), 0);
}

TEST(HalvRectificationFrames, RefusalsLeaveTheRingsUnchanged)
{
    CapturingSink sink;
    RectifiedCache setup(2);
    OwnedFrame first(makeRawFrame(480, 640, 40));
    ZarunFrame frame = first.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    auto& ring = setup.cache->m_remappedFrameBuffer->buffer;
    auto& band = setup.cache->m_remappedBandedFrameBuffer->buffer;
    const uint8_t* newest = ring.front().image[0];
    const uint8_t* oldest = ring.back().image[0];
    const uint8_t* banded = band.front().image[0];

    for (int missing = 0; missing < 2; ++missing) {
        SCOPED_TRACE(missing);
        OwnedFrame raw(makeRawFrame(480, 640, 80 + missing));
        ZarunFrame incomplete = raw.frame;
        incomplete.image[missing] = nullptr;
        EXPECT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, incomplete), RESULT_FAILURE);
        EXPECT_EQ(ring.front().image[0], newest);
        EXPECT_EQ(ring.back().image[0], oldest);
        EXPECT_EQ(ring.front().timeStamp[0], 40u);
        EXPECT_EQ(band.front().image[0], banded);
        EXPECT_EQ(band.front().timeStamp[0], 40u);
    }
}

TEST(HalvRectificationFrames, CacheWithoutRingsOrHandlerIsRefused)
{
    TempDir dir;
    ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
    HalvRectification rectification(480, 640);
    ASSERT_EQ(rectification.LoadGeomCalib(dir.str() + kFile), RESULT_OK);
    OwnedFrame raw(makeRawFrame(480, 640, 10));

    {
        CapturingSink sink;
        auto cache = makeCache();  // rings of capacity 0
        ZarunFrame frame = raw.frame;
        EXPECT_EQ(rectification.getRectifiedFrames(*cache, frame), RESULT_FAILURE);
        EXPECT_GT(sink.count(), 0u);
    }
    {
        // Rings built, handler never initialised: no working size.
        CapturingSink sink;
        auto cache = makeCache();
        cache->m_remappedFrameBuffer = std::make_shared<zarun::RemappedFrameBuffer>(2);
        cache->m_remappedBandedFrameBuffer = std::make_shared<zarun::RemappedBandedFrameBuffer>(1);
        ZarunFrame frame = raw.frame;
        EXPECT_EQ(rectification.getRectifiedFrames(*cache, frame), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("Rectification resampling frame size is (0, 0)", 1));
        EXPECT_EQ(cache->m_remappedFrameBuffer->buffer.front().image[0], nullptr);
    }
}

TEST(HalvRectificationFrames, WindowTablesAreRebuiltOnlyWhenTheRectanglesChange)
{
    CapturingSink sink;
    RectifiedCache setup(2);
    setup.enterWindow();
    OwnedFrame a(makeRawFrame(480, 640, 10));
    OwnedFrame b(makeRawFrame(480, 640, 20));
    OwnedFrame c(makeRawFrame(480, 640, 30));
    ZarunFrame frame = a.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    const auto first = setup.rectification->getWindowMaps();
    const auto firstRects = setup.rectification->getWindowRects();

    frame = b.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    const auto second = setup.rectification->getWindowMaps();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(second[i].data, first[i].data) << i;
    }

    setup.enterWindow(-20.0f, 100.0f, 380.0f, 480.0f);
    frame = c.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    const auto third = setup.rectification->getWindowMaps();
    EXPECT_NE(third[0].data, first[0].data);
    EXPECT_NE(setup.rectification->getWindowRects()[0], firstRects[0]);
}

// ---------------------------------------------------------------- history refresh

// Both entry points refuse a cache without its rings and a rectification
// without a calibration, with the report naming what is missing.
TEST(HalvRectificationFrames, RefusedWithoutRingsOrCalibration)
{
    CapturingSink sink;
    RectifiedCache setup(2);
    setup.enterWindow();
    OwnedFrame raw(makeRawFrame(480, 640, 10));
    HalvRectification unloaded(480, 640);
    ZarunCache noRings = *setup.cache;
    noRings.m_remappedFrameBuffer.reset();
    ZarunCache noBand = *setup.cache;
    noBand.m_remappedBandedFrameBuffer.reset();
    const struct {
        const char* name;
        HalvRectification& rectification;
        const ZarunCache& cache;
        bool frames;  // getRectifiedFrames, else updateRectifiedFrame
        const char* report;
    } cases[] = {
        {"frames, no rectified ring", *setup.rectification, noRings, true, "The cache's frame rings are not set up"},
        {"frames, no banded ring", *setup.rectification, noBand, true, "The cache's frame rings are not set up"},
        {"frames, no calibration", unloaded, *setup.cache, true, "No calibration loaded"},
        {"refresh, no rectified ring", *setup.rectification, noRings, false, "The cache's frame rings are not set up"},
        {"refresh, no calibration", unloaded, *setup.cache, false, "No calibration loaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        ZarunFrame frame = raw.frame;
        const RESULT result = c.frames ? c.rectification.getRectifiedFrames(c.cache, frame)
                                       : c.rectification.updateRectifiedFrame(c.cache, 0, frame);
        EXPECT_EQ(result, RESULT_FAILURE);
        EXPECT_TRUE(sink.has(c.report, 2));
    }
    // A refresh needs no banded ring.
    EXPECT_EQ(setup.rectification->updateRectifiedFrame(noBand, 0, raw.frame), RESULT_OK);
}

TEST(HalvRectificationRefresh, RefusedInTheWholeFrameStateAndBeyondTheRing)
{
    CapturingSink sink;
    RectifiedCache setup(2);
    OwnedFrame raw(makeRawFrame(480, 640, 10));
    EXPECT_EQ(setup.rectification->updateRectifiedFrame(*setup.cache, 0, raw.frame), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("While FORWARDING no physical ROI is available", 2));

    setup.enterWindow();
    sink.clear();
    EXPECT_EQ(setup.rectification->updateRectifiedFrame(*setup.cache, 2, raw.frame), RESULT_FAILURE);
    EXPECT_TRUE(sink.contains("circular_buffer"));

    sink.clear();
    ZarunFrame incomplete = raw.frame;
    incomplete.image[1] = nullptr;
    EXPECT_EQ(setup.rectification->updateRectifiedFrame(*setup.cache, 1, incomplete), RESULT_FAILURE);
    EXPECT_GT(sink.count(), 0u);
}

// A refreshed history entry must look exactly as the rectification of the
// current frame made it for the same zone.
TEST(HalvRectificationRefresh, RefreshedEntryMatchesTheCurrentFrameRectification)
{
    CapturingSink sink;
    RectifiedCache setup(3);
    setup.enterWindow();
    OwnedFrame old(makeRawFrame(480, 640, 300, 5));
    OwnedFrame current(makeRawFrame(480, 640, 333, 6));
    ZarunFrame frame = old.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    auto& ring = setup.cache->m_remappedFrameBuffer->buffer;
    const cv::Mat expected[2] = {imageOf(ring.front(), 0).clone(), imageOf(ring.front(), 1).clone()};
    const cv::Rect rect = ring.front().rect[0];
    const float scale = ring.front().scale;

    frame = current.frame;
    ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    // Spoil entry 1, then refresh it from the old raw frame.
    imageOf(ring[1], 0).setTo(cv::Scalar::all(99));
    ring[1].timeStamp = {0, 0};
    ASSERT_EQ(setup.rectification->updateRectifiedFrame(*setup.cache, 1, old.frame), RESULT_OK);
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        EXPECT_EQ(maxDifference(imageOf(ring[1], camera), expected[camera]), 0.0);
        EXPECT_EQ(ring[1].timeStamp[camera], 300u);
    }
    EXPECT_EQ(ring[1].rect[0], rect);
    EXPECT_FLOAT_EQ(ring[1].scale, scale);
}

// The flow-control pipeline refreshes several entries at once after a zone
// move; the window tables are rebuilt once and every entry comes out as a
// serial refresh makes it.
TEST(HalvRectificationRefresh, ParallelRefreshesAfterAZoneMove)
{
    CapturingSink sink;
    RectifiedCache setup(4);
    setup.enterWindow();
    std::vector<std::unique_ptr<OwnedFrame>> raws;
    for (int i = 0; i < 4; ++i) {
        raws.push_back(std::make_unique<OwnedFrame>(makeRawFrame(480, 640, 100 + 33 * i, i)));
        ZarunFrame frame = raws.back()->frame;
        ASSERT_EQ(setup.rectification->getRectifiedFrames(*setup.cache, frame), RESULT_OK);
    }
    setup.enterWindow(-30.0f, 90.0f, 360.0f, 460.0f);
    auto& ring = setup.cache->m_remappedFrameBuffer->buffer;

    std::vector<std::thread> workers;
    std::array<RESULT, 4> results{};
    results.fill(RESULT_FAILURE);
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&, i]() {
            results[i] = setup.rectification->updateRectifiedFrame(*setup.cache, static_cast<uint64_t>(i),
                                                                   raws[3 - i]->frame);
        });
    }
    for (std::thread& t : workers) {
        t.join();
    }
    std::array<cv::Mat, 4> parallel;
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(results[i], RESULT_OK) << i;
        parallel[i] = imageOf(ring[i], 0).clone();
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(setup.rectification->updateRectifiedFrame(*setup.cache, static_cast<uint64_t>(i),
                                                            raws[3 - i]->frame),
                  RESULT_OK);
        EXPECT_EQ(maxDifference(imageOf(ring[i], 0), parallel[i]), 0.0) << i;
        EXPECT_EQ(ring[i].timeStamp[0], 100u + 33u * static_cast<unsigned>(3 - i));
    }
}

// ---------------------------------------------------------------- points

TEST(HalvRectificationPoints, UnrectifyPointRoundsAndRefuses)
{
    CapturingSink sink;
    HalvRectification empty(480, 640);
    float row = 5.0f;
    float col = 5.0f;
    EXPECT_EQ(empty.unrectifyPoint(row, col), RESULT_FAILURE);

    LoadedCalibration loaded;
    ASSERT_EQ(loaded.result, RESULT_OK);
    const cv::Mat& table = loaded.rectification.getMaps()[0];
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float row;
        float col;
        RESULT expected;
        int tableRow;
        int tableCol;
    };
    const Case cases[] = {
        {10.5f, 20.5f, RESULT_OK, 10, 20},      // ties to even
        {11.5f, 21.5f, RESULT_OK, 12, 22},
        {0.0f, 0.0f, RESULT_OK, 0, 0},
        {479.4f, 639.4f, RESULT_OK, 479, 639},
        {479.5f, 10.0f, RESULT_FAILURE, 0, 0},  // rounds to 480
        {10.0f, 639.5f, RESULT_FAILURE, 0, 0},
        {-0.1f, 10.0f, RESULT_FAILURE, 0, 0},
        {10.0f, -3.0f, RESULT_FAILURE, 0, 0},
        {nan, 10.0f, RESULT_FAILURE, 0, 0},
        {10.0f, nan, RESULT_FAILURE, 0, 0},
        {1.0e30f, 10.0f, RESULT_FAILURE, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.row << ", " << test.col);
        float r = test.row;
        float c = test.col;
        ASSERT_EQ(loaded.rectification.unrectifyPoint(r, c), test.expected);
        if (test.expected == RESULT_OK) {
            const cv::Vec2s source = table.at<cv::Vec2s>(test.tableRow, test.tableCol);
            EXPECT_EQ(r, static_cast<float>(source[1]));
            EXPECT_EQ(c, static_cast<float>(source[0]));
        } else {
            EXPECT_TRUE((std::isnan(test.row) && std::isnan(r)) || r == test.row);
            EXPECT_TRUE((std::isnan(test.col) && std::isnan(c)) || c == test.col);
        }
    }
}

} // namespace
} // namespace halvern_sdk::test
