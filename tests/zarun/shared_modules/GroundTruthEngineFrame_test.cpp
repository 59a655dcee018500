// The simulated camera's ground truth in the engine's frame: a true position
// (as far from the camera as the scene's tip), and the fingertip projected
// with the engine's own geometry (the interaction-zone handler) lands,
// through the engine's own rectification tables, on the tip the renderer
// drew, in both cameras.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "platform/capture/SceneRenderer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/HandlerTestSupport.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "zarun/scales/rectification/HalvRectification.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;
using platform::GroundTruthImages;
using platform::GroundTruthRecord;
using platform::SceneRenderer;
using platform::SceneScript;
using platform::StereoCalibration;
using zarun::PhysicalROIHandler;

// Bilinear sample of a float table at a sub-pixel position.
double sampleAt(const cv::Mat& table, double x, double y)
{
    cv::Mat out;
    cv::getRectSubPix(table, cv::Size(1, 1), cv::Point2f(static_cast<float>(x), static_cast<float>(y)), out, CV_32F);
    return out.at<float>(0, 0);
}

TEST(GroundTruthInTheEngineFrame, ProjectsOntoTheRenderedTipInBothCameras)
{
    CapturingSink sink;
    TempDir dir;
    ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
    const std::string file = (dir / "vusk001.xml").string();

    zarun::HalvRectification rectification(480, 640);
    ASSERT_EQ(rectification.LoadGeomCalib(file), RESULT_OK);
    const TestCalibrations engineCalib{rectification.getCalibData(), rectification.getCalibDataHalf()};
    // Raw pixel of each rectified pixel, per camera, as the engine remaps.
    std::array<cv::Mat, 2> mapX, mapY;
    for (int camera = 0; camera < 2; ++camera) {
        const auto& maps = rectification.getMaps();
        cv::convertMaps(maps[2 * camera], maps[2 * camera + 1], mapX[camera], mapY[camera], CV_32FC1);
    }

    StereoCalibration calib;
    std::string error;
    ASSERT_TRUE(StereoCalibration::load(file, calib, error)) << error;

    const cv::Size frame(640, 480);
    // Tips across the view and the working depths, in the master camera's
    // frame (x right, y down).
    const cv::Vec3d tips[] = {{0, 0, 450},     {-120, -60, 380}, {140, 70, 600},
                              {-60, 50, 300},  {90, -80, 650},   {170, 0, 420}};
    for (const cv::Vec3d& tip : tips) {
        SCOPED_TRACE(::testing::Message() << "tip " << tip);
        SceneScript scene;
        scene.noise = 0.0;
        scene.path = {{0.0, tip, {0.0, -0.25, -1.0}, 1.0}};
        SceneRenderer renderer(scene, calib);
        const GroundTruthRecord g = renderer.groundTruth(0.0, frame, GroundTruthImages::HandMaskAndDepth);
        ASSERT_TRUE(g.handPresent);
        ASSERT_TRUE(g.inEngineFrame);
        // The engine's axis signs: x to the left, y up, z the depth (the
        // rectifying rotation moves a tip on the raw axis slightly off it).
        if (tip[0] != 0.0) {
            EXPECT_EQ(g.engineTip.x < 0.0, tip[0] > 0.0);
        }
        if (tip[1] != 0.0) {
            EXPECT_EQ(g.engineTip.y < 0.0, tip[1] > 0.0);
        }
        EXPECT_NEAR(g.engineTip.z, tip[2], 0.05 * tip[2]);
        // A true position: turning the camera's frame into the rectified one
        // keeps the tip's distance from the optical centre.
        EXPECT_NEAR(cv::norm(g.engineTip), cv::norm(tip), 1e-6 * cv::norm(tip));

        for (const zarun::ROI_HANDLER_STATE state : {zarun::ROI_HANDLER_WHOLE_FRAME, zarun::ROI_HANDLER_WINDOW}) {
            SCOPED_TRACE(::testing::Message() << "handler state " << state);
            PhysicalROIHandler handler;
            ASSERT_EQ(handler.init(handlerParams(engineCalib)), RESULT_OK);
            const float x = static_cast<float>(g.engineTip.x), y = static_cast<float>(g.engineTip.y),
                        z = static_cast<float>(g.engineTip.z);
            PhysicalROI zone;
            zone.box3D = box(x - 100, x + 100, y - 100, y + 100, z - 80, z + 80);
            ASSERT_EQ(handler.update(zone, state), RESULT_OK);
            // Whole frame: half-resolution coordinates; window state: the
            // full-resolution calibration.
            const double scale = state == zarun::ROI_HANDLER_WHOLE_FRAME ? 2.0 : 1.0;

            Candidate3D c;
            c.x = x;
            c.y = y;
            c.z = z;
            handler.project3Dto2D(c);
            const double u = c.u * scale, v = c.v * scale, d = c.d * scale;
            EXPECT_NEAR(u, g.rectified[0].x, 0.05);
            EXPECT_NEAR(v, g.rectified[0].y, 0.05);
            EXPECT_NEAR(d, g.disparity, 0.05);

            const cv::Point2d rectified[2] = {{u, v}, {u - d, v}};
            for (int camera = 0; camera < 2; ++camera) {
                const cv::Point2d raw(sampleAt(mapX[camera], rectified[camera].x, rectified[camera].y),
                                      sampleAt(mapY[camera], rectified[camera].x, rectified[camera].y));
                EXPECT_LT(cv::norm(raw - g.image[camera]), 0.5) << "camera " << camera << ": " << raw << " vs "
                                                                << g.image[camera];
                // The renderer drew the hand there.
                ASSERT_TRUE(g.inImage[camera]);
                const cv::Point px(cvRound(raw.x), cvRound(raw.y));
                EXPECT_EQ(g.handMask[camera].at<std::uint8_t>(px), 255) << "camera " << camera;
            }
        }
        EXPECT_EQ(sink.count(), 0u);
    }
}

} // namespace
} // namespace halvern_sdk::test
