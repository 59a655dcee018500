// Where the sensor noise enters: after exposure, gain and light level, so
// only the signal is scaled; at level 1 with neutral registers the image is
// the one rendered before.

#include "platform/capture/SceneRenderer.h"

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::platform {
namespace {

const cv::Size FRAME(640, 480);

cv::Mat renderAt(SceneRenderer& r, double time, double brightness, std::uint32_t variant = 0)
{
    SensorResponse response;
    response.brightness = brightness;
    cv::Mat out;
    r.render(0, time, FRAME, response, variant, out);
    return out;
}

TEST(SceneRendererNoise, DefaultSceneAtNeutralRegistersRendersAsBefore)
{
    test::CapturingSink sink;
    SceneRenderer renderer(defaultScene(), StereoCalibration::builtIn());
    for (std::uint32_t variant = 0; variant < 4; ++variant) {
        const cv::Mat neutral = renderAt(renderer, 1.0, 1.0, variant);
        // A response a hair off neutral takes the scaled path: the same image
        // up to the rounding of one grey level.
        const cv::Mat scaled = renderAt(renderer, 1.0, 1.0 + 1e-7, variant);
        EXPECT_LE(cv::norm(neutral, scaled, cv::NORM_INF), 1.0) << variant;
        EXPECT_LT(cv::countNonZero(cv::Mat(neutral != scaled).reshape(1)), static_cast<int>(neutral.total() / 1000))
            << variant;
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(SceneRendererNoise, NoiseIsAddedAfterTheGain)
{
    test::CapturingSink sink;
    SceneScript scene;  // background only
    scene.noise = 2.0;
    scene.lightLevels = {{0.0, 0.1}};
    SceneRenderer noisy(scene, StereoCalibration::builtIn());
    scene.noise = 0.0;
    SceneRenderer clean(scene, StereoCalibration::builtIn());
    // A dim scene brought up by ten times the exposure: the signal is the
    // reference again, the noise stays the sensor's.
    cv::Mat a, b, diff;
    renderAt(noisy, 0.0, 10.0).convertTo(a, CV_32F);
    renderAt(clean, 0.0, 10.0).convertTo(b, CV_32F);
    cv::Scalar mean, stddev;
    const cv::Mat noise = a - b;
    cv::meanStdDev(noise.reshape(1), mean, stddev);
    EXPECT_NEAR(stddev[0], 2.0, 0.3);
    EXPECT_NEAR(mean[0], 0.0, 0.2);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::platform
