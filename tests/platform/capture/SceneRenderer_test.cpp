// The renderer's light model, its hand masks and depth images, and its
// per-view tables.

#include "platform/capture/SceneRenderer.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::platform {
namespace {

const cv::Size FRAME(640, 480);

SceneScript stillHand(double z = 420.0)
{
    SceneScript s;
    s.noise = 0.0;
    s.path = {{0.0, {10.0, -10.0, z}, {0.0, -0.25, -1.0}, 1.0}};
    return s;
}

cv::Mat renderAt(SceneRenderer& r, double time, double brightness = 1.0, int view = 0)
{
    SensorResponse response;
    response.brightness = brightness;
    cv::Mat out;
    r.render(view, time, FRAME, response, 0, out);
    return out;
}

int saturatedIn(const cv::Mat& image, const cv::Mat& mask)
{
    cv::Mat channels[3];
    cv::split(image, channels);
    return cv::countNonZero((channels[2] == 255) & mask);
}

TEST(SceneRendererLight, ExposureActsOnLinearLightBeforeTheClamp)
{
    test::CapturingSink sink;
    SceneScript scene = stillHand();
    scene.skin = cv::Vec3d(120.0, 160.0, 230.0);  // bright skin: near the top at level 1
    SceneRenderer reference(scene, StereoCalibration::builtIn());
    scene.lightLevels = {{0.0, 4.0}};
    SceneRenderer bright(scene, StereoCalibration::builtIn());

    const GroundTruthRecord truth = reference.groundTruth(0.0, FRAME, GroundTruthImages::HandMaskAndDepth);
    const cv::Mat& hand = truth.handMask[0];
    ASSERT_GT(cv::countNonZero(hand), 1000);
    EXPECT_DOUBLE_EQ(bright.groundTruth(0.0, FRAME).lightLevel, 4.0);

    // Level 1 at the reference exposure: the scene as rendered. A level 4
    // scene saturates at that exposure...
    const cv::Mat level1 = renderAt(reference, 0.0);
    const cv::Mat saturated = renderAt(bright, 0.0);
    EXPECT_GT(saturatedIn(saturated, hand), cv::countNonZero(hand) / 2);
    // ... and a quarter of the exposure brings back the level 1 image, hand
    // highlights included, within the rounding of one step.
    const cv::Mat shortExposure = renderAt(bright, 0.0, 0.25);
    EXPECT_LE(cv::norm(shortExposure, level1, cv::NORM_INF), 1.0);
    // A shorter exposure still keeps the skin off the clamp where level 1
    // with a long exposure saturates it: exposure and light are one factor.
    const cv::Mat dimmed = renderAt(bright, 0.0, 0.15);
    const cv::Mat longExposure = renderAt(reference, 0.0, 0.6);
    EXPECT_EQ(saturatedIn(dimmed, hand), 0);
    EXPECT_LE(cv::norm(dimmed, longExposure, cv::NORM_INF), 1.0);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(SceneRendererLight, LevelFollowsItsKeyframes)
{
    SceneScript scene = stillHand();
    scene.path.clear();
    scene.lightLevels = {{1.0, 1.0}, {2.0, 0.5}, {3.0, 2.0}};
    scene.loop = false;
    SceneRenderer renderer(scene, StereoCalibration::builtIn());
    const double base = cv::mean(renderAt(renderer, 0.0))[1];
    const struct {
        double time, level;
    } cases[] = {{0.0, 1.0}, {1.5, 0.75}, {2.0, 0.5}, {2.5, 1.25}, {10.0, 2.0}};
    for (const auto& c : cases) {
        EXPECT_NEAR(cv::mean(renderAt(renderer, c.time))[1] / base, c.level, 0.01) << c.time;
        EXPECT_DOUBLE_EQ(renderer.groundTruth(c.time, FRAME).lightLevel, c.level) << c.time;
    }
}

TEST(SceneRendererTruth, MaskAndDepthCoverWhatIsDrawn)
{
    SceneScript scene = stillHand();
    scene.handFree = {{1.0, 2.0}};
    scene.labels = {{"hold", 0.0, 1.0}, {"hand_free", 1.0, 2.0}};
    SceneScript empty = scene;
    empty.path.clear();
    SceneRenderer renderer(scene, StereoCalibration::builtIn());
    SceneRenderer backgroundOnly(empty, StereoCalibration::builtIn());

    const GroundTruthRecord g = renderer.groundTruth(0.5, FRAME, GroundTruthImages::HandMaskAndDepth);
    ASSERT_TRUE(g.handPresent);
    EXPECT_EQ(g.labels, std::vector<std::string>{"hold"});
    for (int view = 0; view < 2; ++view) {
        SCOPED_TRACE(view);
        ASSERT_EQ(g.handMask[view].type(), CV_8UC1);
        ASSERT_EQ(g.depth[view].type(), CV_32FC1);
        ASSERT_EQ(g.handMask[view].size(), FRAME);
        // The mask is where the image differs from the background alone.
        cv::Mat diff;
        cv::absdiff(renderAt(renderer, 0.5, 1.0, view), renderAt(backgroundOnly, 0.5, 1.0, view), diff);
        cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
        const cv::Mat drawn = diff > 0;
        EXPECT_EQ(cv::countNonZero(drawn != g.handMask[view]), 0);
        EXPECT_EQ(cv::countNonZero(g.depth[view] > 0), cv::countNonZero(g.handMask[view]));
        // The tip's pixel shows the finger's front, a radius before its centre.
        const cv::Point tip(cvRound(g.image[view].x), cvRound(g.image[view].y));
        ASSERT_EQ(g.handMask[view].at<std::uint8_t>(tip), 255);
        // (The built-in rig's slave is not rotated: both depths are the
        // master's z.)
        const double depth = g.depth[view].at<float>(tip);
        EXPECT_GT(depth, g.tip.z - 2.0 * scene.fingerRadius);
        EXPECT_LT(depth, g.tip.z);
        double nearest = 0.0, farthest = 0.0;
        cv::minMaxLoc(g.depth[view], &nearest, &farthest, nullptr, nullptr, g.handMask[view]);
        EXPECT_GT(nearest, g.tip.z - 2.0 * scene.fingerRadius);  // the pointing tip is nearest
        EXPECT_LT(farthest, g.tip.z + scene.fingerLength + scene.palmLength + 200.0);  // the forearm
    }
    // Hand-free: empty images, no hand, the interval's label.
    const GroundTruthRecord free = renderer.groundTruth(1.5, FRAME, GroundTruthImages::HandMaskAndDepth);
    EXPECT_FALSE(free.handPresent);
    EXPECT_FALSE(free.inEngineFrame);
    EXPECT_EQ(free.labels, std::vector<std::string>{"hand_free"});
    for (int view = 0; view < 2; ++view) {
        EXPECT_EQ(cv::countNonZero(free.handMask[view]), 0);
        EXPECT_EQ(cv::norm(renderAt(renderer, 1.5, 1.0, view), renderAt(backgroundOnly, 1.5, 1.0, view),
                           cv::NORM_INF),
                  0.0);
    }
    // Without asking, no images.
    EXPECT_TRUE(renderer.groundTruth(0.5, FRAME).handMask[0].empty());
}

TEST(SceneRendererTables, ChoosingAFormatPreparesTheViewsBeforeAnySample)
{
    SceneRenderer renderer(stillHand(), StereoCalibration::builtIn());
    EXPECT_FALSE(renderer.prepared(0, FRAME));
    renderer.prepare(0, FRAME);
    EXPECT_TRUE(renderer.prepared(0, FRAME));
    EXPECT_FALSE(renderer.prepared(1, FRAME));
    EXPECT_FALSE(renderer.prepared(0, cv::Size(320, 240)));

    // The camera builds them on the thread that chooses the format, so the
    // streams' first samples cost what any other does.
    auto camera = SimulatedStereoCamera::create(SimulatedCameraConfig());
    for (int sensor = 0; sensor < 2; ++sensor)
        EXPECT_FALSE(camera->renderer().prepared(sensor, cv::Size(320, 240)));
    for (int sensor = 0; sensor < 2; ++sensor) {
        StreamConfig* config = camera->streamConfig(camera->sensorPin(sensor));
        ASSERT_NE(config, nullptr);
        ASSERT_EQ(config->setFormat(MediaType::mjpg(320, 240, 30)), CAP_S_OK);
        EXPECT_TRUE(camera->renderer().prepared(sensor, cv::Size(320, 240))) << sensor;
    }
}

} // namespace
} // namespace halvern_sdk::platform
