// Both trainers close the loop through the simulated sensor: from a scene
// too dark and one too bright at the reference exposure, with the tuned
// set-ups, they bring the masked image into their target band within a few
// control steps.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/scales/camera_controller/SimulatedLightCamera.h"
#include "tools/fixtures/capture/LightScenes.h"
#include "tools/fixtures/zarun/CamControllerSectionFixture.h"
#include "zarun/scales/camera_controller/CamController.h"
#include "zarun/scales/camera_controller/HistoBasedController.h"

namespace halvern_sdk::video_capture {
namespace {

// Checks that both trainer kinds close the loop on the simulated light camera. Each case builds a
// scene from its seed and trains the controller with the fixture set-up for its kind. Grabbed
// frames go to the controller under an all-255 mask until it sets m_converged or kMaxFrames pass.
// After six more grabs, the fixed trainer's red-channel percentile must lie within its ok-region
// bounds. The histogram trainer's median grey must lie in [hist_target_region_lb,
// hist_saturation_tresh), reached before max_iterations.
constexpr int kMaxControlSteps = 15;
constexpr int kMaxFrames = 200;

// The masked values' element at (n - 1) x q of the sorted sample.
int quantileOf(const cv::Mat& channel, const cv::Mat& mask, float q)
{
    std::vector<uchar> values;
    for (int y = 0; y < channel.rows; ++y) {
        for (int x = 0; x < channel.cols; ++x) {
            if (mask.at<uchar>(y, x)) values.push_back(channel.at<uchar>(y, x));
        }
    }
    // A mask that selects nothing yields -1, which also keeps values.size() - 1 below from
    // wrapping around on an empty vector.
    if (values.empty()) return -1;
    // The product truncates toward zero: with 5 values and q = 0.5, k = 4 x 0.5 = 2, the third
    // smallest; with q = 1 it is the largest.
    const auto k = static_cast<size_t>(static_cast<float>(values.size() - 1) * q);
    // nth_element only guarantees the element at k, which is all that is read.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

struct Case {
    const char* kind;
    const char* scene;
    // Each case's scene builder is called with its seed and default options, so one seed always
    // gives the same scene.
    platform::SceneScript (*build)(std::uint64_t, const fixtures::SceneBuildOptions&);
    std::uint64_t seed;
};

// Lets gtest print a case as its kind, scene and seed in failure messages instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.kind << " on " << c.scene << " " << c.seed; }

class ClosedLoop : public ::testing::TestWithParam<Case> {};

TEST_P(ClosedLoop, BringsTheMaskedImageIntoTheBand)
{
    test::CapturingSink sink;
    const Case c = GetParam();
    test::SimulatedLightCamera camera(c.build(c.seed, {}));
    ASSERT_TRUE(camera.started());
    data_abstraction::ParameterSet params = fixtures::camControllerSetupParams(c.kind);
    std::unique_ptr<ICamController> controller(CreateCamController(c.kind));
    ASSERT_NE(controller, nullptr);
    ASSERT_EQ(controller->trainInit(params), VC_OK);

    cv::Mat image;
    uint64_t stamp = 0;
    ASSERT_TRUE(camera.grab(image, stamp));
    const uint64_t firstStamp = stamp;
    // Every pixel is marked valid, so the controller measures the whole image.
    const cv::Mat mask(image.size(), CV_8UC3, cv::Scalar::all(255));
    cv::Mat grey, channels[3];
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    const int startMedian = quantileOf(grey, mask, 0.5f);

    // Null for the fixed trainer; this pointer decides both how steps are counted and which band
    // is checked.
    auto* histogram = dynamic_cast<HistoBasedController*>(controller.get());
    int frames = 0, steps = 0;
    for (; frames < kMaxFrames && controller->m_converged == 0; ++frames) {
        // The first frame was already grabbed to measure the starting median, so it is fed to the
        // controller without a fresh grab.
        if (frames > 0) {
            ASSERT_TRUE(camera.grab(image, stamp));
        }
        if (!histogram) ++steps;  // every call of the fixed trainer's control phase is a step
        ASSERT_EQ(controller->process(image, mask), VC_OK) << frames;
    }
    // The histogram trainer skips frames while settling, so its own iteration count replaces the
    // per-call count.
    if (histogram) steps = histogram->m_iterations;
    // The fixed trainer also takes pairs itself while the camera settles.
    const uint64_t usedMs = stamp - firstStamp;
    // The settings in force now, seen once the pair in flight has passed.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(camera.grab(image, stamp));
    cv::split(image, channels);
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    const cv::Mat single(image.size(), CV_8UC1, cv::Scalar(255));

    std::printf("%s on %s (seed %llu): median grey %d at the start; converged after %d frames (%llu ms of "
                "stream), %d control steps, at exposure %u gain %g; ",
                c.kind, c.scene, static_cast<unsigned long long>(c.seed), startMedian, frames,
                static_cast<unsigned long long>(usedMs), steps,
                controller->m_exposure, controller->m_gain);
    // The asserts come after the printout, so the log shows the reached settings even when the
    // case fails.
    ASSERT_EQ(controller->m_converged, 1);
    EXPECT_LE(steps, kMaxControlSteps);
    if (!histogram) {
        float q = 0.0f;
        int lower = 0, upper = 0;
        // The band is read from the same parameters the controller trained with, so the check
        // follows any change to the fixture.
        params["percentile"] >> q;
        params["okRegionLowerBound"] >> lower;
        params["okRegionUpperBound"] >> upper;
        const int p = quantileOf(channels[2], single, q);
        std::printf("red percentile %d in [%d, %d]\n", p, lower, upper);
        EXPECT_GE(p, lower);
        EXPECT_LE(p, upper);
    } else {
        float lb = 0.0f, sat = 0.0f;
        int maxIterations = 0;
        params["hist_target_region_lb"] >> lb;
        params["hist_saturation_tresh"] >> sat;
        params["max_iterations"] >> maxIterations;
        // The single-channel mask selects every pixel of the grey image.
        const int median = quantileOf(grey, single, 0.5f);
        std::printf("median grey %d in [%g, %g)\n", median, lb, sat);
        EXPECT_GE(median, lb);
        EXPECT_LT(median, sat);
        // Reaching max_iterations would end the search without the band being met, so the count
        // must stay below it.
        EXPECT_LT(histogram->m_iterations, maxIterations) << "stopped by max_iterations, not by its stop test";
    }
    // Any report at level 2 or above fails the case, even when the band is reached.
    for (const auto& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

INSTANTIATE_TEST_SUITE_P(
    LightScenes, ClosedLoop,
    ::testing::Values(Case{"FIXED_TRAINER", "dim_light", &fixtures::buildDimLightScene, 11},
                      Case{"FIXED_TRAINER", "bright_light", &fixtures::buildBrightLightScene, 12},
                      Case{"HISTOGRAM_TRAINER", "dim_light", &fixtures::buildDimLightScene, 13},
                      Case{"HISTOGRAM_TRAINER", "bright_light", &fixtures::buildBrightLightScene, 14},
                      Case{"FIXED_TRAINER", "dim_light", &fixtures::buildDimLightScene, 15},
                      Case{"HISTOGRAM_TRAINER", "bright_light", &fixtures::buildBrightLightScene, 16}),
    [](const ::testing::TestParamInfo<Case>& info) {
        // Gives names such as FIXED_TRAINER_dim_light_11; the seeds differ, so the two repeated
        // kind and scene pairs still get distinct names.
        return std::string(info.param.kind) + "_" + info.param.scene + "_" + std::to_string(info.param.seed);
    });

} // namespace
} // namespace halvern_sdk::video_capture
