// The room around the hand: a picture on the far wall, clutter that hides
// the hand or is hidden by it, a lamp that clips, the second hand, the fist,
// and the label images that say what each pixel sees.

#include "platform/capture/SceneRenderer.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TempDir.h"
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

ClutterObject object(ClutterKind kind, const cv::Vec3d& size, const cv::Vec3d& position,
                     const cv::Vec3d& colour = {40, 160, 90}, double brightness = 1.0)
{
    ClutterObject o;
    o.kind = kind;
    o.size = size;
    o.colour = colour;
    o.brightness = brightness;
    o.path = {{0.0, position, {0.0, 1.0, 0.0}}};
    return o;
}

cv::Point tipPixel(const GroundTruthRecord& g, int view) { return {cvRound(g.image[view].x), cvRound(g.image[view].y)}; }

cv::Mat render(SceneRenderer& r, double time, int view = 0)
{
    cv::Mat out;
    r.render(view, time, FRAME, SensorResponse{}, 0, out);
    return out;
}

TEST(SceneRendererRoom, TheNearestThingIsWhatAPixelSeesAndItsLabel)
{
    test::CapturingSink sink;
    struct Case {
        const char* what;
        double blockZ;          // a 30 x 30 x 20 mm block around the tip's line of sight
        std::uint8_t atTip;     // the tip pixel's label
    };
    const Case cases[] = {{"block in front", 380.0, PIXEL_CLUTTER}, {"block behind", 470.0, PIXEL_INDEX_FINGER}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SceneScript scene = stillHand();
        scene.clutter = {object(ClutterKind::Block, {30, 30, 20}, {10.0, -10.0, c.blockZ})};
        SceneRenderer renderer(scene, StereoCalibration::builtIn());
        SceneScript plain = scene;
        plain.path.clear();
        SceneRenderer roomOnly(plain, StereoCalibration::builtIn());
        const GroundTruthRecord g = renderer.groundTruth(0.0, FRAME, GroundTruthImages::HandMaskAndDepth);
        for (int view = 0; view < 2; ++view) {
            SCOPED_TRACE(view);
            const cv::Mat& labels = g.pixelLabels[view];
            ASSERT_EQ(labels.type(), CV_8UC1);
            EXPECT_EQ(labels.at<std::uint8_t>(tipPixel(g, view)), c.atTip);
            // The hand's mask is what its labels cover, and the clutter's
            // pixels are where the block is seen.
            const cv::Mat hand = (labels == PIXEL_INDEX_FINGER) | (labels == PIXEL_REST_OF_HAND);
            EXPECT_EQ(cv::countNonZero(hand != g.handMask[view]), 0);
            EXPECT_GT(cv::countNonZero(labels == PIXEL_CLUTTER), 300);
            EXPECT_GT(cv::countNonZero(labels == PIXEL_REST_OF_HAND), 1000);
            // The image shows the hand exactly where it is seen.
            cv::Mat diff;
            cv::absdiff(render(renderer, 0.0, view), render(roomOnly, 0.0, view), diff);
            cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
            EXPECT_EQ(cv::countNonZero((diff > 0) != g.handMask[view]), 0);
        }
    }
}

TEST(SceneRendererRoom, ALampClipsAndThePictureHangsOnTheWall)
{
    test::CapturingSink sink;
    test::TempDir dir;
    // Blue on the left, red on the right.
    cv::Mat picture(300, 400, CV_8UC3, cv::Scalar(200, 40, 40));
    picture.colRange(200, 400).setTo(cv::Scalar(40, 40, 200));
    const std::string file = (dir / "wall.png").string();
    cv::imwrite(file, picture);
    SceneScript scene = stillHand();
    scene.path.clear();
    scene.backgroundGradient = 0.0;
    scene.backdrop.image = file;
    scene.backdrop.distance = 1000.0;
    scene.backdrop.width = 400.0; // 1 px a millimetre, about 240 px across in the view
    scene.clutter = {object(ClutterKind::Lamp, {40, 0, 0}, {-200.0, -150.0, 800.0}, {200, 230, 255}, 2.5)};
    SceneRenderer renderer(scene, StereoCalibration::builtIn());
    const cv::Mat image = render(renderer, 0.0);
    const cv::Vec3b left = image.at<cv::Vec3b>(240, 300), right = image.at<cv::Vec3b>(240, 340);
    EXPECT_GT(left[0], 2 * left[2]);
    EXPECT_GT(right[2], 2 * right[0]);
    // Beyond the picture the plain background.
    SceneScript bare = scene;
    bare.backdrop.image.clear();
    bare.clutter.clear();
    SceneRenderer plain(bare, StereoCalibration::builtIn());
    EXPECT_EQ(image.at<cv::Vec3b>(240, 20), render(plain, 0.0).at<cv::Vec3b>(240, 20));
    // The lamp's middle is white, clipped in every channel.
    const GroundTruthRecord g = renderer.groundTruth(0.0, FRAME, GroundTruthImages::HandMaskAndDepth);
    cv::Mat lamp = g.pixelLabels[0] == PIXEL_CLUTTER;
    ASSERT_GT(cv::countNonZero(lamp), 100);
    const cv::Moments m = cv::moments(lamp, true);
    const cv::Point centre(cvRound(m.m10 / m.m00), cvRound(m.m01 / m.m00));
    EXPECT_EQ(image.at<cv::Vec3b>(centre), cv::Vec3b(255, 255, 255));
    EXPECT_EQ(cv::countNonZero(g.pixelLabels[0] == PIXEL_BACKGROUND) + cv::countNonZero(lamp), FRAME.area());
}

TEST(SceneRendererRoom, TheSecondHandAndMovingClutterHaveTheirOwnPaths)
{
    test::CapturingSink sink;
    SceneScript scene = stillHand();
    scene.secondHand.path = {{0.0, {150.0, 80.0, 450.0}, {-0.3, 0.1, -1.0}, 0.5, 0.5}};
    scene.secondHand.ownSkin = true;
    scene.secondHand.skin = {60, 200, 60}; // green, to tell it in the image
    ClutterObject bar = object(ClutterKind::Bar, {300, 15, 0}, {-300.0, 0.0, 700.0});
    bar.path.push_back({2.0, {-200.0, 0.0, 700.0}, {0.0, 1.0, 0.0}});
    scene.clutter = {bar};
    SceneRenderer renderer(scene, StereoCalibration::builtIn());
    double barX[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
        const GroundTruthRecord g = renderer.groundTruth(2.0 * i, FRAME, GroundTruthImages::HandMaskAndDepth);
        EXPECT_TRUE(g.secondHandPresent);
        const cv::Mat second = g.pixelLabels[0] == PIXEL_SECOND_HAND;
        ASSERT_GT(cv::countNonZero(second), 1000);
        EXPECT_EQ(cv::countNonZero(second & g.handMask[0]), 0);
        const cv::Mat image = render(renderer, 2.0 * i);
        const cv::Scalar colour = cv::mean(image, second);
        EXPECT_GT(colour[1], 2.0 * colour[0]);
        const cv::Moments m = cv::moments(g.pixelLabels[0] == PIXEL_CLUTTER, true);
        ASSERT_GT(m.m00, 100.0);
        barX[i] = m.m10 / m.m00;
    }
    // 100 mm at 700 mm: about 85 px to the right.
    EXPECT_NEAR(barX[1] - barX[0], 85.0, 15.0);
}

TEST(SceneRendererRoom, AFistCurlsTheIndexFingerAway)
{
    test::CapturingSink sink;
    int indexPixels[2] = {0, 0};
    for (int closed = 0; closed < 2; ++closed) {
        // The finger raised toward the camera above the screen, its length in view.
        SceneScript scene = stillHand();
        scene.path[0].direction = {0.0, -1.0, -0.6};
        scene.path[0].fist = closed;
        SceneRenderer renderer(scene, StereoCalibration::builtIn());
        const GroundTruthRecord g = renderer.groundTruth(0.0, FRAME, GroundTruthImages::HandMaskAndDepth);
        EXPECT_DOUBLE_EQ(g.fist, closed);
        indexPixels[closed] = cv::countNonZero(g.pixelLabels[0] == PIXEL_INDEX_FINGER);
        // The stretched tip's place shows the finger only while it points;
        // in a fist what lies there is well behind it.
        const cv::Point tip = tipPixel(g, 0);
        if (closed == 0) {
            EXPECT_EQ(g.pixelLabels[0].at<std::uint8_t>(tip), PIXEL_INDEX_FINGER);
        } else {
            EXPECT_TRUE(g.handMask[0].at<std::uint8_t>(tip) == 0 || g.depth[0].at<float>(tip) > g.tip.z + 20.0);
        }
    }
    EXPECT_LT(indexPixels[1], indexPixels[0] / 2);
}

} // namespace
} // namespace halvern_sdk::platform
