/*
 * Tests GEOMETRICAL_CALIB_DATA and CameraGeometry together. The record's check accepts only the
 * required matrix shapes, and both copying and assignment give each record matrices of its own.
 * CameraGeometry is built from a record plus a GeometryWindow. It converts between a 3-D position
 * (x, y, z) and an image position (u, v, d), either over the whole frame or inside a scaled
 * window. Most expected numbers are traced from simpleRecord's camera, so a change there must be
 * carried into every worked value below, while the fixture supplies a second, rectified record for
 * the round trip.
 */
#include "data_abstraction/GeometricalCalibData.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

// Anything with the candidate's six position members.
struct Point {
    // All six members start at one shared value, so a test can see which members a conversion left
    // alone.
    float x = -32768.0f, y = -32768.0f, z = -32768.0f;
    float u = -32768.0f, v = -32768.0f, d = -32768.0f;
};

// A record with every shape the check demands and the simple camera of the
// worked examples: f = 400, centre (320, 240), P_slave(0, 3) = -800.
GEOMETRICAL_CALIB_DATA simpleRecord()
{
    GEOMETRICAL_CALIB_DATA c;
    c.Error = (cv::Mat_<double>(1, 1) << 0.3);
    c.K_master = (cv::Mat_<double>(3, 3) << 400, 0, 320, 0, 400, 240, 0, 0, 1);
    c.K_slave = c.K_master.clone();
    c.D_master = cv::Mat::zeros(1, 5, CV_64F);
    c.D_slave = cv::Mat::zeros(1, 5, CV_64F);
    c.R = cv::Mat::eye(3, 3, CV_64F);
    // With f = 400 this baseline matches P_slave(0, 3) = -2 * 400 = -800, the value behind every
    // disparity below: d = 800 / z.
    c.T = (cv::Mat_<double>(3, 1) << -2, 0, 0);
    c.P_master = (cv::Mat_<double>(3, 4) << 400, 0, 320, 0, 0, 400, 240, 0, 0, 0, 1, 0);
    c.P_slave = (cv::Mat_<double>(3, 4) << 400, 0, 320, -800, 0, 400, 240, 0, 0, 0, 1, 0);
    c.Q = cv::Mat::eye(4, 4, CV_64F);
    c.R_master = cv::Mat::eye(3, 3, CV_64F);
    c.R_slave = cv::Mat::eye(3, 3, CV_64F);
    // Reprojection is K_master inverted and scaled by P_slave(0, 3), the form CameraGeometry reads
    // to turn (u, v, d) back into a position; the round-trip test rebuilds the fixture's record
    // the same way.
    c.Reprojection = c.K_master.inv(cv::DECOMP_LU) * c.P_slave.at<double>(0, 3);
    // Full 480x640 masks filled with 255 satisfy the mask part of the check.
    c.Mask_master = cv::Mat(480, 640, CV_8U, cv::Scalar(255));
    c.Mask_slave = cv::Mat(480, 640, CV_8U, cv::Scalar(255));
    // Eight distinct entries, so a copy that swapped or dropped one is caught by the copy tests.
    c.ValidBox = {1, 478, 2, 637, 3, 476, 4, 635};
    return c;
}

// State 0 with a 640 / 320 input ratio, which toInputResolution applies as a factor of 2.
GeometryWindow wholeFrame()
{
    GeometryWindow w;
    w.state = 0;
    w.inputWidth = 640;
    w.halfWidth = 320;
    return w;
}

// The region of the worked example: Mx = 100, My = 50, Lx = 60, s = 2.
GeometryWindow region()
{
    GeometryWindow w;
    w.state = 1;
    // Master x 100 minus slave x 60 gives the disparity offset 40 that the window tests subtract.
    w.masterRect = cv::Rect(100, 50, 200, 120);
    w.slaveRect = cv::Rect(60, 50, 200, 120);
    w.scale = 2.0f;
    w.inputWidth = 640;
    w.halfWidth = 320;
    return w;
}

// Sets only the position; u, v and d keep their start value.
Point at(float x, float y, float z)
{
    Point p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

// Sets only the image position, as input to reprojection and to the coordinate tests.
Point pixel(float u, float v, float d)
{
    Point p;
    p.u = u;
    p.v = v;
    p.d = d;
    return p;
}

// ---------------------------------------------------------------- record

TEST(GeometricalCalibData, NewRecordIsEmptyAndFailsTheCheck)
{
    CapturingSink sink;
    // A default record has every matrix empty and every ValidBox entry at -1.
    const GEOMETRICAL_CALIB_DATA c;
    for (const cv::Mat* m : {&c.Error, &c.K_master, &c.K_slave, &c.D_master, &c.D_slave, &c.R, &c.T,
                             &c.P_master, &c.P_slave, &c.Q, &c.R_master, &c.R_slave, &c.Reprojection,
                             &c.Mask_master, &c.Mask_slave})
        EXPECT_TRUE(m->empty());
    for (int v : c.ValidBox)
        EXPECT_EQ(v, -1);

    EXPECT_EQ(c.checkCalibrationData(), RESULT_FAILURE);
    // The failed check must also reach the sink as this message with 2.
    EXPECT_TRUE(sink.has("Calibration data not loaded correctly", 2));
}

TEST(GeometricalCalibData, CheckDemandsEveryShape)
{
    struct Case {
        const char* name;
        std::function<void(GEOMETRICAL_CALIB_DATA&)> change;
        RESULT expected;
    };
    // Error and both distortion vectors are optional; every other matrix must be present with its
    // exact shape, and a transposed or swapped size fails just like an empty one.
    const std::vector<Case> cases = {
        {"complete record", [](auto&) {}, RESULT_OK},
        {"no error value", [](auto& c) { c.Error.release(); }, RESULT_OK},
        {"no distortion", [](auto& c) { c.D_master.release(); c.D_slave.release(); }, RESULT_OK},
        {"K_master 3x4", [](auto& c) { c.K_master = cv::Mat::zeros(3, 4, CV_64F); }, RESULT_FAILURE},
        {"K_slave empty", [](auto& c) { c.K_slave.release(); }, RESULT_FAILURE},
        {"R 2x3", [](auto& c) { c.R = cv::Mat::zeros(2, 3, CV_64F); }, RESULT_FAILURE},
        {"T as a row", [](auto& c) { c.T = cv::Mat::zeros(1, 3, CV_64F); }, RESULT_FAILURE},
        {"P_master 3x3", [](auto& c) { c.P_master = cv::Mat::zeros(3, 3, CV_64F); }, RESULT_FAILURE},
        {"P_slave 4x3", [](auto& c) { c.P_slave = cv::Mat::zeros(4, 3, CV_64F); }, RESULT_FAILURE},
        {"Q 3x4", [](auto& c) { c.Q = cv::Mat::zeros(3, 4, CV_64F); }, RESULT_FAILURE},
        {"R_master empty", [](auto& c) { c.R_master.release(); }, RESULT_FAILURE},
        {"R_slave 3x1", [](auto& c) { c.R_slave = cv::Mat::zeros(3, 1, CV_64F); }, RESULT_FAILURE},
        {"no reprojection", [](auto& c) { c.Reprojection.release(); }, RESULT_FAILURE},
        {"no master mask", [](auto& c) { c.Mask_master.release(); }, RESULT_FAILURE},
        {"no slave mask", [](auto& c) { c.Mask_slave.release(); }, RESULT_FAILURE},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        CapturingSink sink;
        GEOMETRICAL_CALIB_DATA c = simpleRecord();
        tc.change(c);
        EXPECT_EQ(c.checkCalibrationData(), tc.expected);
        // The message appears exactly when the check fails and never on success.
        EXPECT_EQ(sink.has("Calibration data not loaded correctly", 2), tc.expected != RESULT_OK);
    }
}

TEST(GeometricalCalibData, CopiesShareNoMatrixData)
{
    const GEOMETRICAL_CALIB_DATA source = simpleRecord();

    GEOMETRICAL_CALIB_DATA constructed(source);
    GEOMETRICAL_CALIB_DATA assigned;
    assigned = source;
    for (GEOMETRICAL_CALIB_DATA* copy : {&constructed, &assigned}) {
        EXPECT_EQ(copy->ValidBox, source.ValidBox);
        EXPECT_EQ(cv::norm(copy->K_master, source.K_master, cv::NORM_INF), 0.0);
        EXPECT_EQ(cv::norm(copy->Mask_slave, source.Mask_slave, cv::NORM_INF), 0.0);
        // Different data pointers show a deep copy rather than a shared reference-counted buffer.
        EXPECT_NE(copy->K_master.data, source.K_master.data);
        EXPECT_NE(copy->Reprojection.data, source.Reprojection.data);

        // Writing through each copy must leave source untouched, which shared cv::Mat data would
        // not.
        copy->K_master.at<double>(0, 0) = 1.0;
        copy->P_slave.at<double>(0, 3) = 5.0;
        copy->Mask_master.at<uchar>(0, 0) = 0;
        copy->ValidBox[0] = 99;
    }
    EXPECT_EQ(source.K_master.at<double>(0, 0), 400.0);
    EXPECT_EQ(source.P_slave.at<double>(0, 3), -800.0);
    EXPECT_EQ(source.Mask_master.at<uchar>(0, 0), 255);
    EXPECT_EQ(source.ValidBox[0], 1);
}

TEST(GeometricalCalibData, AssignmentNeverWritesIntoDataAnotherHolderShares)
{
    GEOMETRICAL_CALIB_DATA target = simpleRecord();
    // Plain cv::Mat assignment shares the buffer, so this header sees anything later written into
    // target's old K_master data.
    const cv::Mat sharedWithTarget = target.K_master;  // same data
    GEOMETRICAL_CALIB_DATA source = simpleRecord();
    source.K_master.at<double>(0, 0) = 123.0;

    target = source;

    EXPECT_EQ(target.K_master.at<double>(0, 0), 123.0);
    // Record assignment must give target new storage rather than write into the old buffer;
    // otherwise the outside holder would read 123.
    EXPECT_EQ(sharedWithTarget.at<double>(0, 0), 400.0);
}

TEST(GeometricalCalibData, SelfAssignmentKeepsTheRecord)
{
    GEOMETRICAL_CALIB_DATA c = simpleRecord();
    GEOMETRICAL_CALIB_DATA& alias = c;
    // Self-assignment must not release the matrices before copying them.
    c = alias;
    EXPECT_EQ(c.P_slave.at<double>(0, 3), -800.0);
    EXPECT_EQ(c.ValidBox[7], 635);
    EXPECT_EQ(c.Mask_slave.rows, 480);
}

// ------------------------------------------------------------ conversions

TEST(CameraGeometry, ProjectsTheWorkedExamples)
{
    const GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    const CameraGeometry g(calib, wholeFrame());
    struct Case {
        float x, y, z;
        float u, v, d;
    };
    // Traced: u = 320 - 400 * x / z, v = 240 - 400 * y / z, d = 800 / z; for (-80, 20, 800) that
    // is 320 + 40 = 360, 240 - 10 = 230 and 1.
    const Case cases[] = {
        {0, 0, 400, 320, 240, 2},
        {40, 0, 400, 280, 240, 2},
        {0, 40, 400, 320, 200, 2},
        {-80, 20, 800, 360, 230, 1},
        {0, 0, 200, 320, 240, 4},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.x << ", " << tc.y << ", " << tc.z);
        Point p = at(tc.x, tc.y, tc.z);
        g.project3Dto2D(p);
        EXPECT_FLOAT_EQ(p.u, tc.u);
        EXPECT_FLOAT_EQ(p.v, tc.v);
        EXPECT_FLOAT_EQ(p.d, tc.d);
        // the position itself is not touched
        EXPECT_EQ(p.x, tc.x);
        EXPECT_EQ(p.y, tc.y);
        EXPECT_EQ(p.z, tc.z);
    }
}

TEST(CameraGeometry, DisparityAndDepthStepOfTheWorkedExamples)
{
    const GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    const CameraGeometry whole(calib, wholeFrame());
    // Disparity is 800 / z and the depth step is z * z * step / 800, so z = 400 gives 2 and 160000
    // / 800 = 200.
    EXPECT_FLOAT_EQ(whole.depth2Disparity(400.0f), 2.0f);
    EXPECT_FLOAT_EQ(whole.depth2Disparity(100.0f), 8.0f);
    EXPECT_FLOAT_EQ(whole.depthResolution(400.0f, 1.0f), 200.0f);
    EXPECT_FLOAT_EQ(whole.depthResolution(400.0f, 0.5f), 100.0f);

    // In the region the disparity moves by Mx - Lx = 40 and scales by 2.
    const CameraGeometry inRegion(calib, region());
    EXPECT_FLOAT_EQ(inRegion.depth2Disparity(400.0f), (2.0f - 40.0f) * 2.0f);
    // The depth step does not depend on the state.
    EXPECT_FLOAT_EQ(inRegion.depthResolution(400.0f, 1.0f), 200.0f);
}

TEST(CameraGeometry, WindowAndInputCoordinates)
{
    const GEOMETRICAL_CALIB_DATA calib = simpleRecord();

    const CameraGeometry inRegion(calib, region());
    float u = 300, v = 150, d = 70;
    // toWindow subtracts the master rect origin and the disparity offset, then multiplies by s:
    // (300 - 100) * 2 = 400, (150 - 50) * 2 = 200, (70 - 40) * 2 = 60.
    inRegion.toWindow(u, v, d);
    EXPECT_FLOAT_EQ(u, 400);
    EXPECT_FLOAT_EQ(v, 200);
    EXPECT_FLOAT_EQ(d, 60);

    Point p = pixel(400, 200, 60);
    // toInputResolution undoes the same steps exactly.
    inRegion.toInputResolution(p);
    EXPECT_FLOAT_EQ(p.u, 300);
    EXPECT_FLOAT_EQ(p.v, 150);
    EXPECT_FLOAT_EQ(p.d, 70);

    const CameraGeometry whole(calib, wholeFrame());
    Point q = pixel(100, 50.5f, 7);
    // In state 0 it multiplies by inputWidth / halfWidth = 2, fractional v included: 50.5 becomes
    // 101.
    whole.toInputResolution(q);
    EXPECT_FLOAT_EQ(q.u, 200);
    EXPECT_FLOAT_EQ(q.v, 101);
    EXPECT_FLOAT_EQ(q.d, 14);
}

TEST(CameraGeometry, WindowProjectionIsThePlainOneMovedIntoTheWindowInEitherState)
{
    const GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    // State 0 with the region's rects and scale still set: the windowed projection applies them
    // whatever the state.
    GeometryWindow notInRegion = region();
    notInRegion.state = 0;
    for (const GeometryWindow& w : {region(), notInRegion}) {
        SCOPED_TRACE(w.state);
        const CameraGeometry g(calib, w);
        Point plain = at(25, -10, 350);
        Point windowed = plain;
        g.project3Dto2D(plain);
        g.project3Dto2DInROI(windowed);
        EXPECT_FLOAT_EQ(windowed.u, (plain.u - 100) * 2);
        EXPECT_FLOAT_EQ(windowed.v, (plain.v - 50) * 2);
        EXPECT_FLOAT_EQ(windowed.d, (plain.d - 40) * 2);
    }
}

TEST(CameraGeometry, PixelWidthOfALength)
{
    const GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    const CameraGeometry whole(calib, wholeFrame());
    // Pixel width is f * |w| / z: 400 * 40 / 400 = 40, and 400 * 40 / 800 = 20 for the negative
    // length; the region doubles it by s to 80.
    EXPECT_FLOAT_EQ(whole.physicalWidth2Pixels(40.0f, 400.0f), 40.0f);
    EXPECT_FLOAT_EQ(whole.physicalWidth2Pixels(-40.0f, 800.0f), 20.0f);
    const CameraGeometry inRegion(calib, region());
    EXPECT_FLOAT_EQ(inRegion.physicalWidth2Pixels(40.0f, 400.0f), 80.0f);
}

// Projection and reprojection invert each other, plainly and through the
// window, for the simple camera and for a rectified pair of the fixture.
TEST(CameraGeometry, ProjectionAndReprojectionRoundTrip)
{
    GEOMETRICAL_CALIB_DATA rectified;
    {
        CapturingSink sink;
        // This sink catches the fixture's messages for this block only.
        ASSERT_EQ(fixtures::makeStereoCalibration({}, rectified), RESULT_OK);
    }
    // K_master is replaced by the rectified intrinsics held in P_master, and Reprojection is
    // rebuilt from it, so projection and reprojection describe one camera.
    rectified.K_master = rectified.P_master.colRange(0, 3).clone();
    rectified.Reprojection =
        rectified.K_master.inv(cv::DECOMP_LU) * rectified.P_slave.at<double>(0, 3);

    const GEOMETRICAL_CALIB_DATA simple = simpleRecord();
    const Point positions[] = {at(0, 0, 400), at(35.5f, -20.25f, 250), at(-120, 80, 900),
                               at(5, 5, 150)};
    for (const GEOMETRICAL_CALIB_DATA* calib : {&simple, static_cast<const GEOMETRICAL_CALIB_DATA*>(&rectified)}) {
        for (const GeometryWindow& w : {wholeFrame(), region()}) {
            const CameraGeometry g(*calib, w);
            for (const Point& start : positions) {
                SCOPED_TRACE(testing::Message() << "state " << w.state << " at " << start.x << ", "
                                                << start.y << ", " << start.z);
                Point p = start;
                g.project3Dto2D(p);
                // Zeroing the position makes the comparison rest only on what reprojection derives
                // from u, v and d.
                p.x = p.y = p.z = 0;
                g.reproject2Dto3D(p);
                // The tolerance grows with depth: 0.4 at z = 400, 0.9 at z = 900.
                EXPECT_NEAR(p.x, start.x, 1e-3f * start.z);
                EXPECT_NEAR(p.y, start.y, 1e-3f * start.z);
                EXPECT_NEAR(p.z, start.z, 1e-3f * start.z);

                Point q = start;
                g.project3Dto2DInROI(q);
                const Point window = q;
                q.x = q.y = q.z = 0;
                g.reproject2DInROIto3D(q);
                EXPECT_NEAR(q.x, start.x, 1e-3f * start.z);
                EXPECT_NEAR(q.y, start.y, 1e-3f * start.z);
                EXPECT_NEAR(q.z, start.z, 1e-3f * start.z);
                // the window coordinates are given back unchanged
                EXPECT_EQ(q.u, window.u);
                EXPECT_EQ(q.v, window.v);
                EXPECT_EQ(q.d, window.d);
            }
        }
    }
}

TEST(CameraGeometry, ReprojectsTheWorkedExample)
{
    const GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    const CameraGeometry g(calib, wholeFrame());
    // (280, 240, 2) is the projection of (40, 0, 400) traced above, so reprojection must give that
    // position back.
    Point p = pixel(280, 240, 2);
    g.reproject2Dto3D(p);
    EXPECT_FLOAT_EQ(p.x, 40);
    EXPECT_FLOAT_EQ(p.y, 0);
    EXPECT_FLOAT_EQ(p.z, 400);
    EXPECT_EQ(p.u, 280);  // the image position stays
    EXPECT_EQ(p.d, 2);
}

TEST(CameraGeometry, WorksOnTheEngineCandidateRecords)
{
    const GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    const CameraGeometry g(calib, wholeFrame());
    // The conversions take the engine's TrackerCandidate and its Candidate3D base as well as the
    // test Point.
    TrackerCandidate c;
    c.x = 40;
    c.y = 0;
    c.z = 400;
    g.project3Dto2D(c);
    EXPECT_FLOAT_EQ(c.u, 280);
    EXPECT_FLOAT_EQ(c.v, 240);
    EXPECT_FLOAT_EQ(c.d, 2);
    Candidate3D& base = c;
    base.x = base.y = base.z = 0;
    g.reproject2Dto3D(base);
    EXPECT_FLOAT_EQ(c.x, 40);
    EXPECT_FLOAT_EQ(c.z, 400);
}

TEST(CameraGeometry, MatricesStoredAsSingleFloatsGiveTheSameResults)
{
    GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    // Converting to CV_32F checks that the class reads single floats as well as doubles.
    calib.K_master.convertTo(calib.K_master, CV_32F);
    calib.P_slave.convertTo(calib.P_slave, CV_32F);
    calib.Reprojection.convertTo(calib.Reprojection, CV_32F);
    const CameraGeometry g(calib, wholeFrame());
    Point p = at(40, 0, 400);
    g.project3Dto2D(p);
    EXPECT_FLOAT_EQ(p.u, 280);
    EXPECT_FLOAT_EQ(p.d, 2);
    g.reproject2Dto3D(p);
    EXPECT_FLOAT_EQ(p.x, 40);
    EXPECT_FLOAT_EQ(p.z, 400);
}

TEST(CameraGeometry, AnIncompleteRecordGivesNaNRatherThanReadingPastIt)
{
    struct Case {
        const char* name;
        std::function<void(GEOMETRICAL_CALIB_DATA&)> change;
    };
    // Each broken record lacks a matrix, has one too small, or stores it as integers; at least one
    // output must then be NaN.
    const std::vector<Case> cases = {
        {"empty record", [](auto& c) { c = GEOMETRICAL_CALIB_DATA(); }},
        {"P_master 2x2", [](auto& c) { c.P_master = cv::Mat::eye(2, 2, CV_64F); }},
        {"P_slave 1x1", [](auto& c) { c.P_slave = cv::Mat::ones(1, 1, CV_64F); }},
        {"integer Reprojection", [](auto& c) { c.Reprojection = cv::Mat::eye(3, 3, CV_32S); }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        GEOMETRICAL_CALIB_DATA calib = simpleRecord();
        tc.change(calib);
        const CameraGeometry g(calib, wholeFrame());
        Point p = at(40, 0, 400);
        g.project3Dto2D(p);
        g.reproject2Dto3D(p);
        const bool anyNaN = std::isnan(p.u) || std::isnan(p.d) || std::isnan(p.x) ||
                            std::isnan(p.z) || std::isnan(g.depth2Disparity(400.0f));
        EXPECT_TRUE(anyNaN);
    }
}

TEST(CameraGeometry, KeepsItsNumbersWhenTheRecordChangesLater)
{
    GEOMETRICAL_CALIB_DATA calib = simpleRecord();
    const CameraGeometry g(calib, wholeFrame());
    // Emptying the record after construction must not change g, so CameraGeometry holds its own
    // values.
    calib = GEOMETRICAL_CALIB_DATA();
    EXPECT_FLOAT_EQ(g.depth2Disparity(400.0f), 2.0f);
}

} // namespace
} // namespace halvern_sdk::data_abstraction
