/*
 * Tests the free functions that turn blob distances, image ranges and 3D boxes into PhysicalROIs,
 * and that shift a zone into an admissible area. Expectations are computed independently from the
 * active record's projection matrices through the Pinhole helper, then compared with the utilities
 * run against a handler in listening state or, after track(), in window state. Failure cases use a
 * handler that was never initialised and check the return code, the logged messages and that
 * outputs stay untouched.
 */
#include "zarun/shared_modules/PhysicalROIUtils.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/HandlerTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;
using zarun::PhysicalROIHandler;

using Range = std::pair<int32_t, int32_t>;

// Pinhole numbers of a record's rectified master camera, for expectations
// computed independently of the handler: u = cx - fx x / z,
// v = cy - fy y / z, d = -Tx / z.
struct Pinhole {
    double fx, fy, cx, cy, tx;
    // fx, fy, cx and cy come from the master projection; tx is element (0, 3) of the slave
    // projection.
    explicit Pinhole(const GEOMETRICAL_CALIB_DATA& c)
        : fx(c.P_master.at<double>(0, 0)), fy(c.P_master.at<double>(1, 1)), cx(c.P_master.at<double>(0, 2)),
          cy(c.P_master.at<double>(1, 2)), tx(c.P_slave.at<double>(0, 3))
    {
    }
    double u(double x, double z) const { return cx - fx * x / z; }
    double v(double y, double z) const { return cy - fy * y / z; }
    double d(double z) const { return -tx / z; }
    // Inverse of u with z = -tx / d: x = (cx - u) z / fx = tx (u - cx) / (fx d).
    double x(double u, double d) const { return tx * (u - cx) / (fx * d); }
    double y(double v, double d) const { return tx * (v - cy) / (fy * d); }
    double z(double d) const { return -tx / d; }
};

class UtilsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        calib = makeTestCalibrations();
        ASSERT_EQ(handler.init(handlerParams(calib)), RESULT_OK);
        // Starts every test in listening with a fresh whole-frame zone, so that the handler's
        // previous zone is set too.
        ASSERT_EQ(handler.update(PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    }

    // An ASSERT failure in a void helper only returns from the helper; the calling test keeps
    // running.
    void track()
    {
        PhysicalROI zone;
        zone.box3D = box(-100, 100, -80, 120, 350, 550);
        ASSERT_EQ(handler.update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    }

    CapturingSink sink;
    TestCalibrations calib;
    PhysicalROIHandler handler;
};

TEST_F(UtilsTest, BlobDistancesSpanTheWorkingFrame)
{
    PhysicalROI roi;
    ASSERT_EQ(zarun::blobDistances2PhysicalROI(handler, 320, 240, {300, 600}, roi), RESULT_OK);
    const Pinhole p(calib.half);
    // The slave's Tx over its fx, a length that widens the far x limit to cover the slave view as
    // well.
    const double b = calib.half.P_slave.at<double>(0, 3) / calib.half.P_slave.at<double>(0, 0);
    // Only the far distance 600 sets the x and y limits, since the frame's edges spread furthest
    // at the largest depth.
    EXPECT_NEAR(roi.box3D.xRange.first, -600.0 / p.fx * p.cx, 1e-3);
    EXPECT_NEAR(roi.box3D.xRange.second, 600.0 / p.fx * (320 - p.cx) + b, 1e-3);
    EXPECT_NEAR(roi.box3D.yRange.first, -600.0 / p.fy * p.cy, 1e-3);
    EXPECT_NEAR(roi.box3D.yRange.second, 600.0 / p.fy * (240 - p.cy), 1e-3);
    EXPECT_EQ(roi.box3D.zRange, (std::pair<float, float>{300.0f, 600.0f}));
    EXPECT_EQ(roi.centre.z, 450.0f);
    EXPECT_EQ(roi.centre.x, 0.0f);
    EXPECT_EQ(roi.centre.u, 0.0f);
    EXPECT_EQ(roi.centre.d, data_abstraction::UNSET_COORDINATE);
    for (const BoundingBox2D& b2 : roi.box2D) {
        EXPECT_EQ(b2.rowRange, Range(0, 240));
        EXPECT_EQ(b2.colRange, Range(0, 320));
    }

    PhysicalROIHandler empty;
    PhysicalROI untouched;
    // A handler without calibration fails without logging and leaves the output exactly default.
    EXPECT_EQ(zarun::blobDistances2PhysicalROI(empty, 320, 240, {300, 600}, untouched), RESULT_FAILURE);
    EXPECT_TRUE(untouched == PhysicalROI());
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(UtilsTest, ImageRangesBecomeAZone)
{
    const std::pair<float, float> cols{100.7f, 200.2f}, rows{50.0f, 150.9f}, disp{20.0f, 40.0f};
    for (int state : {0, 1}) {
        SCOPED_TRACE(state);
        if (state == 1) {
            track();
        }
        PhysicalROI roi;
        ASSERT_EQ(zarun::xyzRanges2PhysicalROI(handler, cols, rows, disp, roi), RESULT_OK);

        // The six face centres, in working-frame pixels.
        const float cm = (cols.first + cols.second) / 2, rm = (rows.first + rows.second) / 2,
                    dm = (disp.first + disp.second) / 2;
        // The zone is the bounding box of these six face centres reprojected to 3D.
        const float faces[6][3] = {{cols.first, rm, dm}, {cols.second, rm, dm}, {cm, rows.first, dm},
                                   {cm, rows.second, dm}, {cm, rm, disp.first}, {cm, rm, disp.second}};
        const Pinhole p(state == 0 ? calib.half : calib.full);
        const cv::Rect m = handler.getRoiRects()[0];
        const cv::Rect s = handler.getRoiRects()[1];
        const double scale = handler.getScale();
        double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
        double slaveLo = 1e30, slaveHi = -1e30;
        for (const auto& f : faces) {
            double u = f[0], v = f[1], d = f[2];
            if (state == 1) {
                // In the tracking state, window coordinates are mapped back by dividing by the
                // scale and adding the master origin; the disparity regains the master minus slave
                // column offset.
                u = u / scale + m.x;
                v = v / scale + m.y;
                d = d / scale + (m.x - s.x);
            }
            const double xyz[3] = {p.x(u, d), p.y(v, d), p.z(d)};
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], xyz[a]);
                hi[a] = std::max(hi[a], xyz[a]);
            }
            // The slave column of a point is u - d in the coordinates given.
            slaveLo = std::min<double>(slaveLo, f[0] - f[2]);
            slaveHi = std::max<double>(slaveHi, f[0] - f[2]);
        }
        EXPECT_NEAR(roi.box3D.xRange.first, lo[0], 1e-2);
        EXPECT_NEAR(roi.box3D.xRange.second, hi[0], 1e-2);
        EXPECT_NEAR(roi.box3D.yRange.first, lo[1], 1e-2);
        EXPECT_NEAR(roi.box3D.yRange.second, hi[1], 1e-2);
        EXPECT_NEAR(roi.box3D.zRange.first, lo[2], 1e-2);
        EXPECT_NEAR(roi.box3D.zRange.second, hi[2], 1e-2);

        // The centre is projected into the working frame in both states.
        const double cx = (lo[0] + hi[0]) / 2, cy = (lo[1] + hi[1]) / 2, cz = (lo[2] + hi[2]) / 2;
        EXPECT_NEAR(roi.centre.z, cz, 1e-2);
        EXPECT_NEAR(roi.centre.u, p.u(cx, cz), 1e-2);
        EXPECT_NEAR(roi.centre.v, p.v(cy, cz), 1e-2);
        EXPECT_NEAR(roi.centre.d, p.d(cz), 1e-3);

        // The master box truncates the float ranges: 100.7 becomes 100 and 150.9 becomes 150.
        EXPECT_EQ(roi.box2D[0].colRange, Range(100, 200));
        EXPECT_EQ(roi.box2D[0].rowRange, Range(50, 150));
        EXPECT_EQ(roi.box2D[1].rowRange, Range(50, 150));
        EXPECT_EQ(roi.box2D[1].colRange, Range(static_cast<int32_t>(std::trunc(slaveLo)),
                                              static_cast<int32_t>(std::trunc(slaveHi))));
    }
}

// Projects all eight corners of each zone by hand and compares the clamped extremes with
// boundingBox3D2PhysicalROI.
TEST_F(UtilsTest, BoxProjectionMatchesBruteForce)
{
    const struct {
        const char* name;
        BoundingBox3D zone;
        bool window;
    } cases[] = {
        {"inside, listening", box(-50, 60, -40, 30, 320, 480), false},
        {"inside, tracking", box(-50, 60, -40, 30, 320, 480), true},
        {"beyond the field of view", box(-2000, 2000, -2000, 2000, 300, 900), true},
        {"partly left", box(100, 400, -20, 20, 350, 400), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.window) {
            track();
        } else {
            ASSERT_EQ(handler.update(PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
        }
        const GEOMETRICAL_CALIB_DATA& active = c.window ? calib.full : calib.half;
        const Pinhole p(active);
        const auto& vb = active.ValidBox;
        double minU = 1e30, maxU = -1e30, minV = 1e30, maxV = -1e30, minS = 1e30, maxS = -1e30;
        for (float x : {c.zone.xRange.first, c.zone.xRange.second}) {
            for (float y : {c.zone.yRange.first, c.zone.yRange.second}) {
                for (float z : {c.zone.zRange.first, c.zone.zRange.second}) {
                    // The slave column of the corner, u minus its disparity.
                    const double u = p.u(x, z), v = p.v(y, z), s = u - p.d(z);
                    minU = std::min(minU, u), maxU = std::max(maxU, u);
                    minV = std::min(minV, v), maxV = std::max(maxV, v);
                    minS = std::min(minS, s), maxS = std::max(maxS, s);
                }
            }
        }
        // Lower ends are clamped only from below by the valid area's start, upper ends only from
        // above by its end, then truncated toward zero.
        const auto clampTrunc = [](double value, double lo, double hi) {
            return static_cast<int32_t>(std::trunc(std::clamp(value, lo, hi)));
        };
        PhysicalROI roi;
        ASSERT_EQ(utils::boundingBox3D2PhysicalROI(handler, c.zone, roi), RESULT_OK);
        EXPECT_TRUE(roi.box3D == c.zone);
        // ValidBox indices 0 and 1 hold the master rows, 2 and 3 the master columns, 6 and 7 the
        // slave columns, as used here.
        EXPECT_EQ(roi.box2D[0].colRange, Range(clampTrunc(minU, vb[2], 1e9), clampTrunc(maxU, -1e9, vb[3])));
        EXPECT_EQ(roi.box2D[0].rowRange, Range(clampTrunc(minV, vb[0], 1e9), clampTrunc(maxV, -1e9, vb[1])));
        EXPECT_EQ(roi.box2D[1].colRange, Range(clampTrunc(minS, vb[6], 1e9), clampTrunc(maxS, -1e9, vb[7])));
        EXPECT_EQ(roi.box2D[1].rowRange, roi.box2D[0].rowRange);
        EXPECT_NEAR(roi.centre.u, p.u((c.zone.xRange.first + c.zone.xRange.second) / 2,
                                      (c.zone.zRange.first + c.zone.zRange.second) / 2),
                    1e-2);
    }
    // A box larger than the field of view covers exactly the valid areas.
    track();
    PhysicalROI all;
    ASSERT_EQ(utils::boundingBox3D2PhysicalROI(handler, box(-5000, 5000, -5000, 5000, 300, 900), all), RESULT_OK);
    EXPECT_EQ(all.box2D[0].rowRange, Range(kFullValidBox[0], kFullValidBox[1]));
    EXPECT_EQ(all.box2D[0].colRange, Range(kFullValidBox[2], kFullValidBox[3]));
    EXPECT_EQ(all.box2D[1].colRange, Range(kFullValidBox[6], kFullValidBox[7]));
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(UtilsTest, IncompleteCalibrationIsReported)
{
    PhysicalROIHandler empty;
    PhysicalROI roi;
    EXPECT_EQ(utils::boundingBox3D2PhysicalROI(empty, box(-1, 1, -1, 1, 300, 400), roi), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Calibration data not loaded correctly", 2));
    EXPECT_TRUE(sink.contains("ERROR:\nRESULT: -1\n"));
    EXPECT_TRUE(roi == PhysicalROI());

    sink.clear();
    // Preset to 7 so the test sees that a failure writes 0 into it.
    int side = 7;
    std::array<BoundingBox2D, 2> any{};
    EXPECT_EQ(utils::shiftPhysicalROIToAdmissible(empty, roi, side, {300.0f, 600.0f}, false, any),
              RESULT_FAILURE);
    EXPECT_EQ(side, 0);
    EXPECT_TRUE(sink.has("Calibration data not loaded correctly", 2));
}

// Builds an admissible area for the shift tests from inclusive row and column limits.
BoundingBox2D limits(int32_t r0, int32_t r1, int32_t c0, int32_t c1)
{
    BoundingBox2D b;
    b.rowRange = {r0, r1};
    b.colRange = {c0, c1};
    return b;
}

TEST_F(UtilsTest, ShiftIntoTheAdmissibleSpace)
{
    // Listening state: half-resolution valid areas are master rows 4..235,
    // columns 5..314, slave columns 2..311.
    const std::array<BoundingBox2D, 2> valid{};
    const struct {
        const char* name;
        BoundingBox3D zone;
        std::pair<float, float> depth;
        std::array<BoundingBox2D, 2> admissible;
        RESULT result;
        int side;
    } cases[] = {
        {"inside", box(-20, 20, -20, 20, 400, 450), {300, 600}, valid, RESULT_OK, 0},
        {"too near, moved away", box(-20, 20, -20, 20, 200, 250), {300, 600}, valid, RESULT_OK, 0},
        {"too deep", box(-20, 20, -20, 20, 100, 900), {300, 600}, valid, RESULT_FAILURE, 1},
        // Moving 1e8 mm nearer in floats overshoots by 3 mm, so the far face
        // stays beyond the limit.
        {"far face still beyond", box(-20, 20, -20, 20, 99999984.0f, 100000000.0f), {0, 5}, valid,
         RESULT_FAILURE, 2},
        {"left of the admissible columns", box(60, 100, -20, 20, 400, 420), {300, 600},
         {limits(4, 235, 100, 300), limits(4, 235, 2, 311)}, RESULT_OK, 0},
        {"wider than admissible", box(-100, 100, -20, 20, 400, 420), {300, 600},
         {limits(4, 235, 100, 110), limits(4, 235, 2, 311)}, RESULT_FAILURE, 0},
        {"admissible but negative", box(400, 420, -20, 20, 400, 420), {300, 600},
         {limits(4, 235, -300, 300), limits(4, 235, -300, 300)}, RESULT_FAILURE, 0},
    };
    const Pinhole p(calib.half);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PhysicalROI roi;
        ASSERT_EQ(utils::boundingBox3D2PhysicalROI(handler, c.zone, roi), RESULT_OK);
        // Preset to -1 so that every row shows a value written by the call.
        int side = -1;
        EXPECT_EQ(utils::shiftPhysicalROIToAdmissible(handler, roi, side, c.depth, false, c.admissible),
                  c.result);
        EXPECT_EQ(side, c.side);
        const float zDepth = c.zone.zRange.second - c.zone.zRange.first;
        // Shifting moves the zone but never changes its depth extent, even when it fails.
        EXPECT_FLOAT_EQ(roi.box3D.zRange.second - roi.box3D.zRange.first, zDepth);
        if (c.result != RESULT_OK) {
            continue;
        }
        // On success the zone lies within the depth limits; the "too near" zone at 200..250 must
        // have moved to at least 300.
        EXPECT_GE(roi.box3D.zRange.first, c.depth.first);
        EXPECT_LE(roi.box3D.zRange.second, c.depth.second);

        // The image boxes are the bounding rectangles of the rounded corner
        // projections, ending at x + width and y + height.
        int minU = 1 << 30, maxU = -(1 << 30), minV = 1 << 30, maxV = -(1 << 30);
        for (float x : {roi.box3D.xRange.first, roi.box3D.xRange.second}) {
            for (float y : {roi.box3D.yRange.first, roi.box3D.yRange.second}) {
                for (float z : {roi.box3D.zRange.first, roi.box3D.zRange.second}) {
                    const int u = static_cast<int>(std::nearbyint(static_cast<float>(p.u(x, z))));
                    const int v = static_cast<int>(std::nearbyint(static_cast<float>(p.v(y, z))));
                    minU = std::min(minU, u), maxU = std::max(maxU, u);
                    minV = std::min(minV, v), maxV = std::max(maxV, v);
                }
            }
        }
        // Unlike the boxes from boundingBox3D2PhysicalROI, these use rounded corners and end one
        // past the largest corner.
        EXPECT_EQ(roi.box2D[0].colRange, Range(minU, maxU + 1));
        EXPECT_EQ(roi.box2D[0].rowRange, Range(minV, maxV + 1));
        EXPECT_EQ(roi.box2D[1].rowRange, roi.box2D[0].rowRange);
    }
}

// Decreasing x increases u, since u = cx - fx x / z, so a zone left of the admissible columns
// moves toward smaller x.
TEST_F(UtilsTest, ShiftMovesInWholeMillimetresTowardSmallerX)
{
    PhysicalROI roi;
    const BoundingBox3D zone = box(60, 100, -20, 20, 400, 420);
    ASSERT_EQ(utils::boundingBox3D2PhysicalROI(handler, zone, roi), RESULT_OK);
    int side = -1;
    const std::array<BoundingBox2D, 2> admissible{limits(4, 235, 100, 300), limits(4, 235, 2, 311)};
    ASSERT_EQ(utils::shiftPhysicalROIToAdmissible(handler, roi, side, {300, 600}, false, admissible), RESULT_OK);
    const float moved = roi.box3D.xRange.first - zone.xRange.first;
    EXPECT_LT(moved, 0.0f);
    EXPECT_EQ(moved, std::round(moved));
    EXPECT_FLOAT_EQ(roi.box3D.xRange.second - zone.xRange.second, moved);
    EXPECT_FLOAT_EQ(roi.box3D.yRange.first, zone.yRange.first);
    EXPECT_GE(roi.box2D[0].colRange.first, 100);
    // One millimetre less would still start left of the admissible columns.
    const Pinhole p(calib.half);
    const float xLess = roi.box3D.xRange.second + 1.0f;
    // The largest x gives the leftmost column; one millimetre less shift would put it left of
    // column 100, so the shift found is the smallest whole-millimetre one that fits.
    EXPECT_LT(std::nearbyint(static_cast<float>(p.u(xLess, 400.0f))), 100.0f);
}

} // namespace
} // namespace halvern_sdk::test
