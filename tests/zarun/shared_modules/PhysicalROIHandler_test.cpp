/*
 * Exercises PhysicalROIHandler through gtest: the fixture initialises a handler from the shared
 * test calibrations and parameters, and each test then calls init or update and checks the
 * getters, the captured log, or projection results. Update takes a zone and a state. State 0
 * (whole frame) works on the half-resolution record at 320x240. State 1 (window) switches to the
 * 640x480 input frame and lays out master and slave windows plus a stereo widening for
 * disparities. Failure tests check the returned code, the logged message and that earlier
 * configuration or state survives.
 */
#include "zarun/shared_modules/PhysicalROIHandler.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/HandlerTestSupport.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using zarun::PhysicalROIHandler;
using zarun::ROI_HANDLER_STATE;

// Only box3D is set; every other member keeps its default, which is all that update needs as a
// request in these tests.
PhysicalROI zoneOf(const BoundingBox3D& b)
{
    PhysicalROI roi;
    roi.box3D = b;
    return roi;
}

class HandlerTest : public ::testing::Test {
protected:
    // ASSERT here aborts the test before its body runs if init fails, so every TEST_F starts from
    // an initialised handler in the whole-frame state.
    void SetUp() override
    {
        calib = makeTestCalibrations();
        ASSERT_EQ(handler.init(handlerParams(calib)), RESULT_OK);
    }

    // Takes a plain int so tests can send values outside the enum, such as 2 and -1, and reach the
    // rejection path of update.
    RESULT toState(const BoundingBox3D& b, int state)
    {
        return handler.update(zoneOf(b), static_cast<ROI_HANDLER_STATE>(state));
    }

    // Element (0, 3) of the slave projection; the tests treat -tx / z as the disparity at depth z,
    // so a negative tx gives positive disparities.
    double tx(const GEOMETRICAL_CALIB_DATA& c) const { return c.P_slave.at<double>(0, 3); }

    // Declared before the handler, so it is constructed first and destroyed last and captures
    // messages from the handler's whole lifetime.
    CapturingSink sink;
    TestCalibrations calib;
    PhysicalROIHandler handler;
};

// A zero argument yields 0 rather than an error, and a negative argument still gives a positive
// result: lcm(-4, 6) is 12.
TEST(LeastCommonMultiple, Table)
{
    const struct {
        int a, b, expected;
    } cases[] = {{16, 8, 16}, {16, 12, 48}, {16, 16, 16}, {16, 32, 32}, {16, 0, 0}, {0, 0, 0}, {-4, 6, 12}};
    for (const auto& c : cases) {
        EXPECT_EQ(zarun::leastCommonMultiple(c.a, c.b), c.expected) << c.a << ", " << c.b;
    }
}

// Listening halves the 480x640 input to a 240x320 working frame, with scale 1 and no disparity
// range until a window is laid out.
TEST_F(HandlerTest, InitEntersWholeFrameStateAtHalfResolution)
{
    EXPECT_EQ(handler.getState(), zarun::ROI_HANDLER_WHOLE_FRAME);
    EXPECT_EQ(handler.getInputRows(), 480u);
    EXPECT_EQ(handler.getInputCols(), 640u);
    EXPECT_EQ(handler.getWorkingRows(), 240u);
    EXPECT_EQ(handler.getWorkingCols(), 320u);
    EXPECT_EQ(handler.getRoiSize(), cv::Size(320, 240));
    EXPECT_EQ(handler.getScale(), 1.0f);
    EXPECT_EQ(handler.getDisparityShift(), 0);
    EXPECT_EQ(handler.getNumDisparities(), 0);
    EXPECT_EQ(handler.getBlockSize(), 16);
    EXPECT_EQ(handler.getMinSupportedDistance(), 200);
    EXPECT_EQ(handler.getMaxSupportedDistance(), 700);
    // The active record is a copy of the half-resolution one.
    EXPECT_DOUBLE_EQ(handler.getCalibData().K_master.at<double>(0, 0), calib.half.K_master.at<double>(0, 0));
    // Different data pointers show a deep copy of the matrix, not a second header on the
    // half-resolution record's buffer.
    EXPECT_NE(handler.getCalibData().K_master.data, calib.half.K_master.data);
    EXPECT_EQ(handler.getRoiWidthXYZ(), (std::vector<float>{210.0f, 200.0f, 190.0f}));
    EXPECT_EQ(sink.count(), 0u);
}

// The configured block size is replaced by its lcm with 16: 12 becomes 48, and 8 becomes 16.
TEST_F(HandlerTest, BlockSizeIsTheCommonMultipleWithSixteen)
{
    const struct {
        int value, expected;
    } cases[] = {{8, 16}, {12, 48}, {16, 16}, {32, 32}};
    for (const auto& c : cases) {
        ParameterSet p = handlerParams(calib);
        p.set("block_size", c.value);
        PhysicalROIHandler h;
        ASSERT_EQ(h.init(p), RESULT_OK);
        EXPECT_EQ(h.getBlockSize(), c.expected) << c.value;
    }
    // lcm would turn 0 into a block size of 0, so init refuses zero explicitly instead.
    ParameterSet zero = handlerParams(calib);
    zero.set("block_size", 0);
    PhysicalROIHandler h;
    EXPECT_EQ(h.init(zero), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("block_size must not be 0", 2));
}

// Pairs of omitted keys fix the reading order: for example, finger_height_mm is reported when
// block_size is missing too, so it is read first.
TEST_F(HandlerTest, MissingKeysFailInTheirOrder)
{
    // Each row removes some keys; the first one in test order is the one reported.
    const struct {
        std::vector<std::string> omit;
        std::string reported;
    } cases[] = {
        {{"calibration_data"}, "calibration_data"},
        {{"calibration_data_half_resolution"}, "calibration_data_half_resolution"},
        {{"block_size", "finger_height_mm"}, "finger_height_mm"},
        {{"dense_stereo_disp_resolution", "input_frame_size_row_col"}, "input_frame_size_row_col"},
        {{"max_blob_distance", "roi_increase_x"}, "max_blob_distance"},
        {{"dense_stereo_disp_resolution"}, "dense_stereo_disp_resolution"},
        {{"supported_distance_tracking_slack"}, "supported_distance_tracking_slack"},
        {{"roi_width_xyz"}, "roi_width_xyz"},
        {{"roi_increase_y", "roi_increase_z"}, "roi_increase_y"},
        {{"roi_increase_z"}, "roi_increase_z"},
    };
    for (const auto& c : cases) {
        // Cleared per row so that the count of one below covers only this row's init.
        sink.clear();
        PhysicalROIHandler h;
        RESULT result = RESULT_OK;
        EXPECT_NO_THROW(result = h.init(handlerParams(calib, c.omit))) << c.reported;
        EXPECT_EQ(result, RESULT_BAD_PARAMETER) << c.reported;
        EXPECT_TRUE(sink.has("Parameter " + c.reported + " not found!", 2)) << c.reported;
        // Exactly one message shows that init stops at the first missing key instead of reporting
        // each one.
        EXPECT_EQ(sink.count(), 1u) << c.reported;
    }
}

// The fixture's handler, already initialised, is re-initialised with each bad set; a refused init
// must keep every value from the first one.
TEST_F(HandlerTest, MistypedKeysAreRefusedAndLeaveTheHandlerAsItWas)
{
    ParameterSet finger = handlerParams(calib);
    finger.set("finger_height_mm", 35.0);  // DOUBLE where FLOAT is read
    ParameterSet block = handlerParams(calib);
    // Each set below stores a plausible value under a type other than the one init reads, for
    // example vector<int> where the frame size is read as vector<unsigned int>.
    block.set("block_size", 32.0f);
    ParameterSet frame = handlerParams(calib);
    frame.set("input_frame_size_row_col", std::vector<int>{240, 320});
    ParameterSet increase = handlerParams(calib);
    increase.set("roi_increase_z", 5);
    const struct {
        // Held by reference; the four ParameterSets above outlive the loop.
        const ParameterSet& params;
        const char* key;
    } cases[] = {{finger, "finger_height_mm"},
                 {block, "block_size"},
                 {frame, "input_frame_size_row_col"},
                 {increase, "roi_increase_z"}};
    for (const auto& c : cases) {
        sink.clear();
        EXPECT_EQ(handler.init(c.params), RESULT_BAD_PARAMETER) << c.key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + c.key + " has the wrong type!", 2)) << c.key;
        // The configuration of the first init stays whole.
        EXPECT_EQ(handler.getFingerHeightMm(), 20.0f) << c.key;
        EXPECT_EQ(handler.getBlockSize(), 16) << c.key;
        EXPECT_EQ(handler.getInputRows(), 480u) << c.key;
        EXPECT_EQ(handler.getRoiWidthXYZ(), (std::vector<float>{210.0f, 200.0f, 190.0f})) << c.key;
    }
}

TEST_F(HandlerTest, WidthVectorSources)
{
    ParameterSet both = handlerParams(calib);
    both.set("roi_width_tracking_xyz", std::vector<float>{1.0f, 2.0f, 3.0f});
    PhysicalROIHandler h;
    // Setting roi_width_tracking_xyz changes the result from the default {210, 200, 190} to {11,
    // 22, 33}, so the getter depends on both width keys.
    ASSERT_EQ(h.init(both), RESULT_OK);
    EXPECT_EQ(h.getRoiWidthXYZ(), (std::vector<float>{11.0f, 22.0f, 33.0f}));

    const struct {
        const char* key;
        std::vector<float> value;
    } bad[] = {{"roi_width_xyz", {1.0f, 2.0f}}, {"roi_width_tracking_xyz", {1.0f, 2.0f, 3.0f, 4.0f}}};
    for (const auto& c : bad) {
        sink.clear();
        ParameterSet p = handlerParams(calib);
        p.set(c.key, c.value);
        PhysicalROIHandler other;
        EXPECT_EQ(other.init(p), RESULT_BAD_PARAMETER) << c.key;
        EXPECT_TRUE(sink.has("roi_width_tracking_xyz must be a vector<float> of size 3", 2)) << c.key;
    }
}

TEST_F(HandlerTest, FrameSizeMustHaveTwoValues)
{
    ParameterSet p = handlerParams(calib);
    // The element type is right; only the count of three is refused.
    p.set("input_frame_size_row_col", std::vector<unsigned int>{480u, 640u, 3u});
    PhysicalROIHandler h;
    EXPECT_EQ(h.init(p), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("input_frame_size_row_col must be a size 2 uint", 2));
}

TEST_F(HandlerTest, IncompleteCalibrationIsRefused)
{
    // Keys and types are all valid here; only the calibration contents are damaged, which yields
    // RESULT_FAILURE rather than RESULT_BAD_PARAMETER.
    TestCalibrations broken = calib;
    broken.half.ValidBox[5] = -1;
    PhysicalROIHandler a;
    EXPECT_EQ(a.init(handlerParams(broken)), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("invalid calibration data", 2));

    broken = calib;
    broken.full.Reprojection.release();
    PhysicalROIHandler b;
    EXPECT_EQ(b.init(handlerParams(broken)), RESULT_FAILURE);
}

TEST_F(HandlerTest, WholeFrameUpdate)
{
    // Tracking first, so that the return to state 0 can be seen to keep the window zone as the
    // previous one.
    ASSERT_EQ(toState(box(-100, 100, -80, 120, 350, 550), 1), RESULT_OK);
    const PhysicalROI tracked = handler.getRoi();

    // State 0 ignores the zone it is given, even an unset one.
    EXPECT_EQ(handler.update(PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    EXPECT_EQ(handler.getState(), zarun::ROI_HANDLER_WHOLE_FRAME);
    EXPECT_TRUE(handler.getPreviousRoi() == tracked);
    EXPECT_EQ(handler.getWorkingRows(), 240u);
    EXPECT_EQ(handler.getWorkingCols(), 320u);
    for (int k = 0; k < 2; ++k) {
        // While listening, all three rectangle sets collapse to the whole 320x240 working frame.
        EXPECT_EQ(handler.getRoiRects()[k], cv::Rect(0, 0, 320, 240));
        EXPECT_EQ(handler.getRectificationRects()[k], handler.getRoiRects()[k]);
        EXPECT_EQ(handler.getRoiInStereoRects()[k], handler.getRoiRects()[k]);
    }
    EXPECT_EQ(handler.getRoiSize(), cv::Size(320, 240));
    EXPECT_EQ(handler.getDisparityShift(), 0);
    EXPECT_EQ(handler.getNumDisparities(), 0);
    EXPECT_DOUBLE_EQ(handler.getCalibData().K_master.at<double>(0, 0), calib.half.K_master.at<double>(0, 0));

    // The listening zone spans the blob distances over the whole working frame.
    PhysicalROI expected;
    // The z range 250..650 differs from the supported 200..700 that the getters report, so the
    // listening zone's depths are not those two limits.
    ASSERT_EQ(zarun::blobDistances2PhysicalROI(handler, 320, 240, {250, 650}, expected), RESULT_OK);
    EXPECT_TRUE(handler.getRoi() == expected);
    EXPECT_EQ(handler.getRoi().box3D.zRange, (std::pair<float, float>{250.0f, 650.0f}));
}

// One centred zone, one near each side edge, and one taller than it is wide, to push the window
// against each frame limit.
TEST_F(HandlerTest, WindowUpdateLaysOutTheWindow)
{
    const struct {
        const char* name;
        BoundingBox3D zone;
    } cases[] = {
        {"centred", box(-100, 100, -80, 120, 350, 550)},
        {"left edge", box(150, 380, -50, 60, 300, 450)},
        {"right edge", box(-380, -150, -50, 60, 300, 450)},
        {"tall", box(-60, 60, -400, 400, 300, 400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(toState(c.zone, 1), RESULT_OK);
        const int block = handler.getBlockSize();
        EXPECT_EQ(handler.getState(), zarun::ROI_HANDLER_WINDOW);
        // Tracking works on the full input frame rather than the half-resolution one.
        EXPECT_EQ(handler.getWorkingRows(), 480u);
        EXPECT_EQ(handler.getWorkingCols(), 640u);
        const cv::Size size = handler.getRoiSize();
        EXPECT_GT(size.width, 0);
        EXPECT_GT(size.height, 0);
        // The window image is padded to whole blocks so that stereo can run on it.
        EXPECT_EQ(size.width % block, 0);
        EXPECT_EQ(size.height % block, 0);

        const auto& rects = handler.getRoiRects();
        EXPECT_EQ(rects[0].height, rects[1].height);
        EXPECT_EQ(rects[0].y, rects[1].y);
        // The window image is the master rectangle scaled by getScale; the height agrees to within
        // a pixel of rounding.
        EXPECT_NEAR(size.height, rects[0].height * handler.getScale(), 1.0);
        for (const cv::Rect& r : rects) {
            EXPECT_GE(r.x, 0);
            EXPECT_GE(r.y, 0);
            EXPECT_LE(r.x + r.width, 640);
            EXPECT_LE(r.y + r.height, 480);
        }
        // Both windows have the width that the window image needs.
        EXPECT_EQ(rects[0].width, rects[1].width);
        // The width may differ by up to one block plus a pixel, the padding to a block multiple.
        EXPECT_LE(std::abs(rects[0].width * handler.getScale() - size.width), block * 1.0f + 1.0f);

        // The zone itself is the requested box, its image boxes in window coordinates.
        const PhysicalROI& roi = handler.getRoi();
        // The 3D box is stored unchanged, while the centre is expressed in window coordinates, the
        // same as project3Dto2DInROI gives.
        EXPECT_TRUE(roi.box3D == c.zone);
        Candidate3D centre(0.5f * (c.zone.xRange.first + c.zone.xRange.second),
                           0.5f * (c.zone.yRange.first + c.zone.yRange.second),
                           0.5f * (c.zone.zRange.first + c.zone.zRange.second), 0, 0, 0, 0, 0);
        handler.project3Dto2DInROI(centre);
        EXPECT_NEAR(roi.centre.u, centre.u, 1e-3);
        EXPECT_NEAR(roi.centre.v, centre.v, 1e-3);
        EXPECT_NEAR(roi.centre.d, centre.d, 1e-3);
    }
}

// Recomputes the shift and count from the calibration, independently of the handler, and checks
// them against it.
TEST_F(HandlerTest, WindowDisparityRange)
{
    const BoundingBox3D zone = box(-100, 100, -80, 120, 350, 550);
    ASSERT_EQ(toState(zone, 1), RESULT_OK);
    const auto& rects = handler.getRoiRects();
    const float s = handler.getScale();
    // Master minus slave window column; window disparities are full-frame disparities less this
    // offset, times the scale.
    const float offset = static_cast<float>(rects[0].x - rects[1].x);

    // Far end: a point at infinity; near end: the zone's near side less the
    // dense-stereo margin.
    const float z = 350.0f;
    const float t = static_cast<float>(tx(calib.full));
    // Twice the depth step of one disparity at z, since depthResolution(z, 1) is z * z / -Tx.
    const float margin = z * z / (-t) * 2.0f;
    const float dmax = (-t / (z - margin) - offset) * s;
    // A point at infinity has full-frame disparity 0, so in the window it lies at -offset * s,
    // which is negative whenever the master window starts right of the slave one.
    const float dmin = (0.0f - offset) * s;
    ASSERT_LT(dmin, 0.0f);
    // -dmin rounded down to a multiple of 16: dmin = -37 gives floor(37 / 16) = 2, so a shift of
    // 32; the count likewise floors dmax, with 90 giving 80, and never goes below 0.
    const int shift = 16 * static_cast<int>(std::floor(-dmin / 16.0f));
    const int num = std::max(0, 16 * static_cast<int>(std::floor(dmax / 16.0f)));
    EXPECT_EQ(handler.getDisparityShift(), shift);
    EXPECT_EQ(handler.getNumDisparities(), num);
    EXPECT_EQ(handler.getDisparityShift() % 16, 0);

    const cv::Size stereo = handler.getStereoSize();
    // The stereo image adds shift + num columns to the window image, all of it on the left, as the
    // rectangle checks below show.
    EXPECT_EQ(stereo.width, handler.getRoiSize().width + shift + num);
    EXPECT_EQ(stereo.height, handler.getRoiSize().height);
    // The master window sits shift columns further right in the stereo image than the slave one.
    EXPECT_EQ(handler.getRoiInStereoRects()[0],
              cv::Rect(num + shift, 0, handler.getRoiSize().width, stereo.height));
    EXPECT_EQ(handler.getRoiInStereoRects()[1], cv::Rect(num, 0, handler.getRoiSize().width, stereo.height));
    EXPECT_EQ(handler.getRectificationRects(), handler.getStereoRects());
    // The stereo windows reach further left, by the widening in working-frame pixels.
    EXPECT_LT(handler.getStereoRects()[0].x, rects[0].x);
    EXPECT_EQ(handler.getStereoRects()[0].x + handler.getStereoRects()[0].width, rects[0].x + rects[0].width);
}

TEST_F(HandlerTest, UnsetOrUnknownRequestsChangeNothing)
{
    // Tracking then back to listening, so that the current and previous zones differ before the
    // failures.
    ASSERT_EQ(toState(box(-100, 100, -80, 120, 350, 550), 1), RESULT_OK);
    ASSERT_EQ(handler.update(PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    const PhysicalROI current = handler.getRoi();

    const struct {
        const char* name;
        BoundingBox3D zone;
        int state;
    } cases[] = {
        {"unset z", box(-100, 100, -80, 120, -32768.0f, -32768.0f), 1},
        {"unset x min", box(-32768.0f, 100, -80, 120, 350, 550), 1},
        {"near side on the camera plane", box(-100, 100, -80, 120, 0, 550), 1},
        {"behind the camera", box(-100, 100, -80, 120, -300, -100), 1},
        {"unknown state", box(-100, 100, -80, 120, 350, 550), 2},
        {"negative state", box(-100, 100, -80, 120, 350, 550), -1},
    };
    for (const auto& c : cases) {
        sink.clear();
        EXPECT_EQ(toState(c.zone, c.state), RESULT_FAILURE) << c.name;
        EXPECT_TRUE(sink.has("Invalid new state request", 2)) << c.name;
        EXPECT_EQ(handler.getState(), zarun::ROI_HANDLER_WHOLE_FRAME) << c.name;
        EXPECT_EQ(handler.getWorkingCols(), 320u) << c.name;
        EXPECT_TRUE(handler.getRoi() == current) << c.name;
        // The previous zone starts as the tracked one, yet equals the current one after even the
        // first refusal, so a refused request still copies the current zone into the previous one
        // and changes nothing else.
        EXPECT_TRUE(handler.getPreviousRoi() == current) << c.name;
    }
}

TEST_F(HandlerTest, BoxesWidenAroundTheirMiddleAndStayInTheFrame)
{
    ASSERT_EQ(toState(box(-100, 100, -80, 120, 350, 550), 1), RESULT_OK);
    const struct {
        const char* name;
        std::pair<int32_t, int32_t> cols;
        unsigned width;
        std::pair<int32_t, int32_t> expected;
    } cases[] = {
        {"middle", {300, 339}, 100, {270, 369}},
        {"odd growth", {300, 340}, 100, {271, 370}},
        {"right edge", {600, 639}, 100, {540, 639}},
        {"left edge", {5, 20}, 100, {0, 99}},
        {"kept", {10, 109}, 100, {10, 109}},
    };
    for (const auto& c : cases) {
        std::array<BoundingBox2D, 2> boxes;
        boxes[0].colRange = c.cols;
        boxes[0].rowRange = {10, 20};
        boxes[1] = boxes[0];
        handler.fitBoxesToWidth(boxes, c.width);
        for (const BoundingBox2D& b : boxes) {
            EXPECT_EQ(b.colRange, c.expected) << c.name;
            EXPECT_EQ(b.rowRange, (std::pair<int32_t, int32_t>{10, 20})) << c.name;
        }
    }
    EXPECT_EQ(sink.count(), 0u);

    BoundingBox2D rows;
    rows.colRange = {0, 9};
    rows.rowRange = {470, 489};
    // Rows are shifted, not clipped: 470..489 moves up by 10 to 460..479, and -5..4 moves down to
    // 0..9.
    handler.fitInFov(rows);
    EXPECT_EQ(rows.rowRange, (std::pair<int32_t, int32_t>{460, 479}));
    rows.rowRange = {-5, 4};
    handler.fitInFov(rows);
    EXPECT_EQ(rows.rowRange, (std::pair<int32_t, int32_t>{0, 9}));

    BoundingBox2D wide;
    wide.colRange = {-10, 700};
    wide.rowRange = {0, 9};
    // 711 columns cannot fit in 640: the box is logged and shifted to start at 0, keeping its
    // width past the frame edge.
    handler.fitInFov(wide);
    EXPECT_TRUE(sink.has("too large 2d physical ROI", 2));
    EXPECT_EQ(wide.colRange, (std::pair<int32_t, int32_t>{0, 710}));
}

TEST_F(HandlerTest, ProjectionsRoundTripInBothStates)
{
    const float points[][3] = {{0, 0, 400}, {40, -30, 380}, {-90, 60, 520}, {75, 75, 300}};
    for (int state : {0, 1}) {
        SCOPED_TRACE(state);
        if (state == 1) {
            ASSERT_EQ(toState(box(-100, 100, -80, 120, 300, 550), 1), RESULT_OK);
        }
        // The listening state projects with the half-resolution record and the tracking state with
        // the full one.
        const GEOMETRICAL_CALIB_DATA& active = state == 0 ? calib.half : calib.full;
        for (const auto& p : points) {
            Candidate3D c(p[0], p[1], p[2], 0, 0, 0, 0, 0);
            handler.project3Dto2D(c);
            // d = -Tx / z with the active record.
            EXPECT_NEAR(c.d, -tx(active) / p[2], 1e-3);
            Candidate3D back(0, 0, 0, c.u, c.v, c.d, 0, 0);
            handler.reproject2Dto3D(back);
            EXPECT_NEAR(back.x, p[0], 1e-2);
            EXPECT_NEAR(back.y, p[1], 1e-2);
            EXPECT_NEAR(back.z, p[2], 1e-2);

            Candidate3D w(p[0], p[1], p[2], 0, 0, 0, 0, 0);
            // The InROI variants work in window coordinates; reprojection writes x, y and z but
            // leaves u and d as given.
            handler.project3Dto2DInROI(w);
            Candidate3D wb(0, 0, 0, w.u, w.v, w.d, 0, 0);
            handler.reproject2DInROIto3D(wb);
            EXPECT_NEAR(wb.x, p[0], 1e-2);
            EXPECT_NEAR(wb.y, p[1], 1e-2);
            EXPECT_NEAR(wb.z, p[2], 1e-2);
            EXPECT_EQ(wb.u, w.u);
            EXPECT_EQ(wb.d, w.d);

            // The working-frame disparity, in window coordinates while tracking.
            const float expected = state == 0 ? c.d : w.d;
            EXPECT_NEAR(handler.depth2Disparity(p[2]), expected, 1e-3);

            // Input-frame pixels: twice the half-resolution position while
            // listening, the working position while tracking.
            Candidate3D in = state == 0 ? c : w;
            // While listening this doubles the half-resolution pixel; while tracking it maps
            // window coordinates back to the working position c.
            handler.toInputResolution(in);
            EXPECT_NEAR(in.u, state == 0 ? 2.0f * c.u : c.u, 1e-2);
            EXPECT_NEAR(in.v, state == 0 ? 2.0f * c.v : c.v, 1e-2);
            EXPECT_NEAR(in.d, state == 0 ? 2.0f * c.d : c.d, 1e-2);
        }
        // One unit of disparity at z = 400 spans 400 * 400 / -Tx millimetres of depth in the
        // active record.
        EXPECT_NEAR(handler.depthResolution(400.0f, 1.0f), 400.0 * 400.0 / -tx(active), 1e-2);
    }
}

TEST_F(HandlerTest, WindowImageGoesBackToItsPlace)
{
    ASSERT_EQ(toState(box(-100, 100, -80, 120, 350, 550), 1), RESULT_OK);
    for (int camera : {0, 1}) {
        // A uniform value of 200 makes it possible to count both where the window lands and what
        // lands there.
        const cv::Mat window(handler.getRoiSize(), CV_8UC1, cv::Scalar(200));
        cv::Mat full;
        handler.roiToFullFrame(window, full, static_cast<data_abstraction::VC_CAMERA>(camera));
        ASSERT_EQ(full.size(), cv::Size(640, 480));
        ASSERT_EQ(full.type(), CV_8UC1);
        const cv::Rect r = handler.getRoiRects()[camera];
        // The nonzero count equals the rectangle area, so nothing is written outside the rectangle
        // and the whole rectangle is filled.
        EXPECT_EQ(cv::countNonZero(full), r.area()) << camera;
        EXPECT_EQ(cv::countNonZero(full(r) == 200), r.area()) << camera;
    }
    // An empty or colour window has no place in the one-channel frame.
    for (const cv::Mat& bad : {cv::Mat(), cv::Mat(handler.getRoiSize(), CV_8UC3, cv::Scalar::all(200))}) {
        sink.clear();
        cv::Mat untouched;
        handler.roiToFullFrame(bad, untouched, data_abstraction::VC_MASTER);
        EXPECT_TRUE(sink.contains("does not fit"));
        // Even when refused, the output is allocated at the input size and left all zero.
        EXPECT_EQ(untouched.size(), cv::Size(640, 480));
        EXPECT_EQ(cv::countNonZero(untouched), 0);
    }
}

TEST_F(HandlerTest, WindowWithoutWideningIsItsOwnStereoWindow)
{
    // A widened layout first, then a zone whose windows both start at the
    // left image edge: no disparity offset, so nothing to widen. The stereo
    // layout must follow the new zone, not keep the old one.
    ASSERT_EQ(toState(box(-100, 100, -80, 120, 350, 550), 1), RESULT_OK);
    ASSERT_GT(handler.getDisparityShift() + handler.getNumDisparities(), 0);
    ASSERT_EQ(toState(box(140, 380, -50, 60, 300, 450), 1), RESULT_OK);
    const auto& rects = handler.getRoiRects();
    ASSERT_EQ(rects[0].x, 0);
    ASSERT_EQ(rects[1].x, 0);
    EXPECT_EQ(handler.getDisparityShift(), 0);
    EXPECT_EQ(handler.getNumDisparities(), 0);
    // With no widening, the stereo and rectification rectangles are the window rectangles
    // themselves.
    EXPECT_EQ(handler.getStereoRects(), rects);
    EXPECT_EQ(handler.getRectificationRects(), rects);
    EXPECT_EQ(handler.getStereoSize(), handler.getRoiSize());
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(handler.getRoiInStereoRects()[k], cv::Rect(cv::Point(0, 0), handler.getRoiSize()));
    }
}

TEST_F(HandlerTest, FailedZoneProjectionIsReturned)
{
    // init only needs the geometry the window layout uses; the projection of
    // a zone checks the whole record.
    TestCalibrations partial = calib;
    partial.full.Q.release();
    PhysicalROIHandler h;
    ASSERT_EQ(h.init(handlerParams(partial)), RESULT_OK);
    // Init succeeded because it does not need Q; the zone projection inside update does, and its
    // failure is returned from update.
    EXPECT_EQ(h.update(zoneOf(box(-100, 100, -80, 120, 350, 550)), zarun::ROI_HANDLER_WINDOW), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Calibration data not loaded correctly", 2));
    // The projection's error code is logged in this fixed two-line form.
    EXPECT_TRUE(sink.contains("ERROR:\nRESULT: -1\n"));
    // State, calibration and working size were already switched.
    EXPECT_EQ(h.getState(), zarun::ROI_HANDLER_WINDOW);
    EXPECT_EQ(h.getWorkingCols(), 640u);
}

TEST_F(HandlerTest, ZoneThatNeverFitsTheRowsFailsInsteadOfLooping)
{
    // A valid area reaching far above and below the frame and a zone almost
    // at the camera plane: no lowering of the zone makes its rows fit.
    TestCalibrations tall = calib;
    tall.full.ValidBox[0] = -1000;
    tall.full.ValidBox[1] = 1500;
    PhysicalROIHandler h;
    ASSERT_EQ(h.init(handlerParams(tall)), RESULT_OK);
    // The near face at 0.01 mm with rows extending far beyond the frame makes the fitting give up
    // with a message instead of looping.
    EXPECT_EQ(h.update(zoneOf(box(-100, 100, -80, 120, 0.01f, 500)), zarun::ROI_HANDLER_WINDOW), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("something went wrong with roi", 2));
}

TEST_F(HandlerTest, HandBlobZonesComeFromTheHandler)
{
    data_abstraction::HandBlobCandidate blob;
    blob.weight = 1.0f;
    blob.rect = cv::Rect(100, 50, 60, 80);
    blob.disparityMin = 20.0f;
    blob.disparityMax = 40.0f;
    PhysicalROI fromBlob;
    // The blob's rectangle becomes columns x..x + width and rows y..y + height, with its disparity
    // range, as the direct call below spells out.
    ASSERT_EQ(blob.getROIEstimate(handler, fromBlob), RESULT_OK);
    PhysicalROI direct;
    ASSERT_EQ(zarun::xyzRanges2PhysicalROI(handler, {100.0f, 160.0f}, {50.0f, 130.0f}, {20.0f, 40.0f}, direct),
              RESULT_OK);
    EXPECT_TRUE(fromBlob == direct);
}

} // namespace
} // namespace halvern_sdk::test
