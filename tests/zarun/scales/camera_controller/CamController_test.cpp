// The controller factory, the trivial controllers, the fixed-band trainer's
// control law and hold phase, and the histogram trainer's response table,
// settling, bracketing and ends, on the simulated camera's registers.

#include "zarun/scales/camera_controller/CamController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "tests/support/TestSink.h"
#include "tests/zarun/scales/camera_controller/SimulatedLightCamera.h"
#include "tools/fixtures/capture/LightScenes.h"
#include "zarun/scales/camera_controller/HistoBasedController.h"

namespace halvern_sdk::video_capture {
namespace {

using data_abstraction::ParameterSet;

int errorsIn(const test::CapturingSink& sink)
{
    int n = 0;
    for (const auto& r : sink.reports()) {
        if (r.level >= 2) {
            ++n;
            ADD_FAILURE() << r.message;
        }
    }
    return n;
}

std::unique_ptr<ICamController> create(const std::string& type)
{
    return std::unique_ptr<ICamController>(CreateCamController(type));
}

ParameterSet fixedParams()
{
    ParameterSet p;
    p.set("whiteBalanceGains", std::vector<float>{1.0f, 1.0f, 1.0f});
    p.set("okRegionUpperBound", 170);
    p.set("okRegionLowerBound", 90);
    p.set("exposureMaxDesired", 400.0f);
    p.set("gainMaxAllowed", 8.0f);
    p.set("reallyMaxExposure", 800.0f);
    p.set("decreaseStepRatio", 0.5f);
    p.set("desiredMinImgValue", 10.0f);
    p.set("percentile", 0.5f);
    p.set("compensate_gamma", false);
    p.set("okRegionTargetValue", 130.0f);
    p.set("settlingTime_ms", 0);
    return p;
}

ParameterSet histogramParams()
{
    ParameterSet p;
    p.set("whiteBalanceGains", std::vector<float>{1.0f, 1.0f, 1.0f});
    p.set("gainMaxAllowed", 8.0f);
    p.set("exposureMaxAllowed", 800.0f);
    p.set("min_change_ratio_to_continue", 0.15f);
    p.set("min_improvement_to_continue", 0.05f);
    p.set("settling_time_frames", 4);
    p.set("high_irradiance_weight", 0.5f);
    p.set("saturated_weight", 1.0f);
    p.set("num_bins", 64);
    p.set("extrapolated_value_max", 400.0f);
    p.set("hist_target_region_lb", 60.0f);
    p.set("hist_target_region_ub", 200.0f);
    p.set("hist_saturation_tresh", 235.0f);
    p.set("hist_push_up_to", 150.0f);
    p.set("saturated_area_threshold", 0.1f);
    p.set("max_iterations", 12);
    return p;
}

// A master image whose red channel has median `p` and least value `least`.
cv::Mat redImage(int p, int least)
{
    cv::Mat image(48, 64, CV_8UC3, cv::Scalar(40, 50, p));
    image.at<cv::Vec3b>(0, 0)[2] = static_cast<uchar>(least);
    return image;
}

cv::Mat fullMask(const cv::Mat& image, int channels = 3)
{
    return cv::Mat(image.size(), CV_8UC(channels), cv::Scalar::all(255));
}

void setCamera(uint32_t exposure, float gain)
{
    auto& camera = api::GetCamera("");
    ASSERT_TRUE(camera);
    ASSERT_EQ(camera->SetExposure(exposure), VC_OK);
    ASSERT_EQ(camera->SetGain(gain), VC_OK);
}

TEST(CamControllerFactory, ExactTypeStringsOnly)
{
    test::CapturingSink sink;
    for (const char* unknown : {"FIXED", "", "fixed_trainer", "NONE ", "HISTOGRAM"})
        EXPECT_EQ(create(unknown), nullptr) << unknown;
    const struct {
        const char* type;
        const char* name;
    } known[] = {{"FIXED_TRAINER", "FIXED_TRAINER"},
                 {"HISTOGRAM_TRAINER", "HISTOGRAM_TRAINER"},
                 {"SIMULATED", "SIMULATED"},
                 {"NONE", "NONE"}};
    for (const auto& k : known) {
        auto controller = create(k.type);
        ASSERT_NE(controller, nullptr) << k.type;
        EXPECT_EQ(controller->m_name, k.name);
        EXPECT_FALSE(controller->m_initialized);
        EXPECT_EQ(controller->m_converged, 0);
    }
    EXPECT_NE(dynamic_cast<HistoBasedController*>(create("HISTOGRAM_TRAINER").get()), nullptr);
    EXPECT_NE(dynamic_cast<NoneCamController*>(create("SIMULATED").get()), nullptr);
}

TEST(CamControllerTrivial, NoneAfterOneCallSimulatedAfterTheFourth)
{
    test::CapturingSink sink;
    ParameterSet none;
    const cv::Mat image = redImage(100, 10);
    auto plain = create("NONE");
    EXPECT_EQ(plain->init(), VC_OK);
    EXPECT_EQ(plain->trainInit(none), VC_OK);
    EXPECT_EQ(plain->m_converged, 0);
    EXPECT_EQ(plain->process(image, cv::Mat()), VC_OK);
    EXPECT_EQ(plain->m_converged, 1);
    EXPECT_EQ(plain->trainInit(none), VC_OK);
    EXPECT_EQ(plain->m_converged, 1);  // its trainInit changes nothing

    auto simulated = create("SIMULATED");
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(simulated->trainInit(none), VC_OK);
        for (int call = 1; call <= 5; ++call) {
            EXPECT_EQ(simulated->process(cv::Mat(), cv::Mat()), VC_OK);
            EXPECT_EQ(simulated->m_converged, call >= 4 ? 1 : 0) << round << " " << call;
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(FixedTrainer, RefusesWithoutCameraOrWithBadKeys)
{
    test::CapturingSink sink;
    api::ReleaseCapture();
    auto fixed = create("FIXED_TRAINER");
    ParameterSet params = fixedParams();
    EXPECT_EQ(fixed->trainInit(params), -8);
    EXPECT_TRUE(sink.has("Controller initialization failed: uninitialized camera.", 2));
    EXPECT_EQ(fixed->init(), -8);
    EXPECT_TRUE(sink.has("Obsloete, use ::trainInit(Camera* cam, data_abstraction::ParameterSet& params) instead", 2));
    EXPECT_EQ(fixed->process(redImage(100, 10), fullMask(redImage(100, 10))), VC_NOT_INITIALISED);

    test::SimulatedLightCamera camera(fixtures::buildConstantLightScene(1, 1.0));
    ASSERT_TRUE(camera.started());
    const struct {
        const char* key;
        bool remove;
        float percentile;
        std::vector<float> whiteBalance;
        const char* text;
    } cases[] = {
        {"okRegionLowerBound", true, 0.5f, {1, 1, 1}, "Parameter okRegionLowerBound not found!"},
        {"settlingTime_ms", true, 0.5f, {1, 1, 1}, "Parameter settlingTime_ms not found!"},
        {"", false, 0.5f, {1, 1}, "Parameter whiteBalanceGains size has to be 3"},
        {"", false, 1.5f, {1, 1, 1}, "Parameter percentile must lie in [0, 1]"},
        {"", false, -0.1f, {1, 1, 1}, "Parameter percentile must lie in [0, 1]"},
    };
    for (const auto& c : cases) {
        sink.clear();
        ParameterSet p = fixedParams();
        if (c.remove) {
            ParameterSet q;
            for (const auto& [k, v] : p.entries()) {
                if (k != c.key) q.set(k, v);
            }
            p = q;
        }
        p.set("percentile", c.percentile);
        p.set("whiteBalanceGains", c.whiteBalance);
        auto controller = create("FIXED_TRAINER");
        EXPECT_EQ(controller->trainInit(p), -8) << c.text;
        EXPECT_TRUE(sink.has(c.text, 2)) << c.text;
        EXPECT_FALSE(controller->m_initialized);
    }
}

class FixedTrainerOnCamera : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(camera.started()); }
    // A trained controller that starts from (e, g).
    std::unique_ptr<ICamController> trained(uint32_t e, float g, ParameterSet params = fixedParams())
    {
        setCamera(e, g);
        auto controller = create("FIXED_TRAINER");
        EXPECT_EQ(controller->trainInit(params), VC_OK);
        return controller;
    }

    test::CapturingSink sink;
    test::SimulatedLightCamera camera{fixtures::buildConstantLightScene(1, 1.0)};
};

TEST_F(FixedTrainerOnCamera, ControlLawOverItsThreeBranches)
{
    // (p, min, e, g) -> written (E, G), or a finish with the settings in force.
    const struct {
        int p, least;
        uint32_t e;
        float g;
        bool finishes;
        uint32_t E;
        float G;
        bool gamma;
    } cases[] = {
        {65, 20, 400, 1.0f, false, 400, 2.0f, false},   // dark: twice the light, gain past the desired exposure
        {65, 20, 400, 1.0f, false, 400, 1.375f, true},  // dark, gamma compensated: sqrt(2), gain code 1.375
        {0, 0, 400, 1.0f, false, 800, 8.0f, false},     // p = 0: the limits, no failure
        {50, 5, 800, 8.0f, true, 800, 8.0f, false},     // dark at the limits: finished
        {200, 40, 400, 1.0f, false, 100, 1.0f, false},  // bright: s = 10 / 40
        {200, 0, 400, 2.0f, false, 400, 1.0f, false},   // min = 0: s = decreaseStepRatio
        {200, 40, 600, 12.0f, false, 225, 8.0f, false}, // bright, gain above its limit
        {200, 40, 800, 2.0f, false, 400, 1.0f, false},  // bright, long exposure
        {130, 20, 200, 2.0f, false, 400, 1.0f, false},  // in band: gain moved into exposure
        {130, 20, 400, 2.0f, true, 400, 2.0f, false},   // in band at the desired exposure
        {130, 20, 300, 1.0f, true, 300, 1.0f, false},   // in band at unity gain
        {130, 20, 800, 8.0f, true, 800, 8.0f, false},   // in band, long and at the gain limit
        {130, 20, 800, 2.0f, false, 400, 4.0f, false},  // in band, long: as if dark, r = 1
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "p " << c.p << " min " << c.least << " e " << c.e << " g " << c.g);
        ParameterSet params = fixedParams();
        params.set("compensate_gamma", c.gamma);
        auto controller = trained(c.e, c.g, params);
        // Switching to automatic at trainInit keeps the registers: the first
        // reading is (e, g), equal to what trainInit read.
        const cv::Mat image = redImage(c.p, c.least);
        EXPECT_EQ(controller->process(image, fullMask(image)), VC_OK);
        EXPECT_EQ(controller->m_converged, c.finishes ? 1 : 0);
        uint32_t E = 0;
        float G = 0.0f;
        camera.settings(E, G);
        EXPECT_EQ(E, c.E);
        EXPECT_FLOAT_EQ(G, c.G);
    }
    EXPECT_EQ(errorsIn(sink), 0);
}

TEST_F(FixedTrainerOnCamera, OutOfRangeFinishIsAFailure)
{
    // In band with an exposure past the hard limit and the gain at its limit.
    auto controller = trained(820, 8.0f);
    const cv::Mat image = redImage(130, 20);
    EXPECT_EQ(controller->process(image, fullMask(image)), VC_FAILURE);
    EXPECT_EQ(controller->m_converged, 1);
    EXPECT_TRUE(sink.has("Error in exposure algo, exposure = 820, gain = 8", 2));
}

// A camera that delivers no pair in time (a busy machine) while the
// controller lets it settle after a change: the change stands, and the
// controller neither fails nor reports an error.
TEST_F(FixedTrainerOnCamera, APairThatComesTooLateIsNoFailure)
{
    auto controller = trained(400, 1.0f);
    ASSERT_EQ(camera.device().pause(), platform::CAP_S_OK);
    const cv::Mat image = redImage(65, 20);
    EXPECT_EQ(controller->process(image, fullMask(image)), VC_OK);
    EXPECT_EQ(camera.device().run(), platform::CAP_S_OK);
    uint32_t E = 0;
    float G = 0.0f;
    camera.settings(E, G);
    EXPECT_EQ(E, 400u);
    EXPECT_FLOAT_EQ(G, 2.0f);
    EXPECT_EQ(errorsIn(sink), 0);
}

TEST_F(FixedTrainerOnCamera, TwoUnchangedReadingsFinish)
{
    // A step factor of 1 writes back what it read.
    ParameterSet params = fixedParams();
    params.set("decreaseStepRatio", 1.0f);
    params.set("desiredMinImgValue", 255.0f);
    auto controller = trained(300, 2.0f, params);
    const cv::Mat image = redImage(200, 200);
    EXPECT_EQ(controller->process(image, fullMask(image)), VC_OK);
    EXPECT_EQ(controller->m_converged, 0);
    EXPECT_EQ(controller->process(image, fullMask(image)), VC_OK);
    EXPECT_EQ(controller->m_converged, 1);
    EXPECT_EQ(controller->m_exposure, 300u);
    EXPECT_EQ(controller->m_gain, 2.0f);
}

TEST_F(FixedTrainerOnCamera, HoldPhaseReappliesOnItsFirstCallAndEvery600th)
{
    auto controller = trained(400, 2.0f);
    const cv::Mat image = redImage(130, 20);
    ASSERT_EQ(controller->process(image, fullMask(image)), VC_OK);
    ASSERT_EQ(controller->m_converged, 1);
    uint32_t e = 0;
    float g = 0.0f;
    for (int call = 0; call <= 1200; ++call) {
        setCamera(123, 1.5f);
        ASSERT_EQ(controller->process(image, fullMask(image)), VC_OK);
        camera.settings(e, g);
        const bool reapplied = call % 600 == 0;
        ASSERT_EQ(e, reapplied ? 400u : 123u) << call;
        ASSERT_EQ(g, reapplied ? 2.0f : 1.5f) << call;
    }
}

TEST_F(FixedTrainerOnCamera, RefusesBadImagesAndMasksAndSkipsAnEmptyMask)
{
    auto controller = trained(400, 1.0f);
    const cv::Mat image = redImage(65, 20);
    EXPECT_EQ(controller->process(image, fullMask(image, 1)), VC_FAILURE);
    EXPECT_TRUE(sink.has("input mask should have same channels as input image", 2));
    EXPECT_EQ(controller->process(cv::Mat(), fullMask(image)), VC_FAILURE);
    cv::Mat grey(image.size(), CV_8UC1, cv::Scalar(100));
    EXPECT_EQ(controller->process(grey, fullMask(image)), VC_FAILURE);
    EXPECT_TRUE(sink.has("input image invalid", 2));

    // A mask that selects nothing measures nothing, and touches no camera.
    const cv::Mat nothing(image.size(), CV_8UC3, cv::Scalar::all(0));
    api::ReleaseCapture();
    EXPECT_EQ(controller->process(image, nothing), VC_OK);
    EXPECT_EQ(controller->m_converged, 0);
    EXPECT_EQ(controller->m_exposure, 400u);
}

// --- histogram trainer ----------------------------------------------------

// An independent reading of the response table: linear between the knots,
// along the end segments beyond them.
float interpolate(float v)
{
    static const float x[] = {0, 8, 20, 42, 78, 95, 110, 124, 137, 151, 162, 179, 193, 214, 228, 240, 255};
    static const float y[] = {0, 16, 32, 64, 128, 160, 192, 224, 256, 288, 320, 384, 448, 576, 704, 832, 1023};
    int k = 0;
    while (k < 15 && v > x[k + 1]) ++k;
    return y[k] + (y[k + 1] - y[k]) * (v - x[k]) / (x[k + 1] - x[k]);
}

TEST(HistoBasedControllerResponse, LinearisesThroughTheSeventeenKnots)
{
    test::CapturingSink sink;
    for (float v = -20.0f; v <= 300.0f; v += 0.25f)
        ASSERT_NEAR(HistoBasedController::linearizePixelValue(v), interpolate(v), 1e-3f * std::max(1.0f, std::abs(interpolate(v)))) << v;
    EXPECT_FLOAT_EQ(HistoBasedController::linearizePixelValue(-8.0f), -16.0f);
    EXPECT_FLOAT_EQ(HistoBasedController::linearizePixelValue(270.0f), 1023.0f + 191.0f);
    EXPECT_FLOAT_EQ(HistoBasedController::linearizePixelValue(137.0f), 256.0f);
}

class HistogramTrainerOnCamera : public ::testing::Test {
protected:
    std::unique_ptr<HistoBasedController> trained(ParameterSet params = histogramParams())
    {
        auto controller = std::make_unique<HistoBasedController>();
        EXPECT_EQ(controller->trainInit(params), VC_OK);
        return controller;
    }
    // Runs the controller on the camera's frames until it converged or
    // `frames` passed; the frames used.
    int run(HistoBasedController& controller, int frames)
    {
        cv::Mat image;
        uint64_t stamp = 0;
        for (int i = 0; i < frames; ++i) {
            if (!camera->grab(image, stamp)) return -1;
            if (controller.process(image, fullMask(image)) != VC_OK) return -1;
            if (controller.m_converged == 1) return i + 1;
        }
        return frames;
    }

    test::CapturingSink sink;
    std::unique_ptr<test::SimulatedLightCamera> camera;
};

TEST_F(HistogramTrainerOnCamera, RefusesBadSettingsAndSkipsEmptyHistograms)
{
    camera = std::make_unique<test::SimulatedLightCamera>(fixtures::buildConstantLightScene(2, 1.0));
    ASSERT_TRUE(camera->started());
    for (int frames : {1, 0, -3}) {
        sink.clear();
        ParameterSet p = histogramParams();
        p.set("settling_time_frames", frames);
        HistoBasedController controller;
        EXPECT_EQ(controller.trainInit(p), -8) << frames;
        EXPECT_TRUE(sink.has("Parameter settling_time_frames must be 2 or more", 2));
        EXPECT_FALSE(controller.m_initialized);
    }
    {
        ParameterSet p = histogramParams();
        p.set("whiteBalanceGains", std::vector<float>{1.0f});
        HistoBasedController controller;
        EXPECT_EQ(controller.trainInit(p), -8);
        EXPECT_TRUE(sink.has("Parameter whiteBalanceGains size has to be 3", 2));
    }

    // Every masked value beyond the histogram's range: no mass, no step.
    ParameterSet p = histogramParams();
    p.set("extrapolated_value_max", 100.0f);
    setCamera(400, 1.0f);
    auto controller = trained(p);
    const cv::Mat white(48, 64, CV_8UC3, cv::Scalar::all(255));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(controller->process(white, fullMask(white)), VC_OK);
    uint32_t e = 0;
    float g = 0.0f;
    camera->settings(e, g);
    EXPECT_EQ(e, 400u);
    EXPECT_EQ(g, 1.0f);
    // Its readings never changed: it finished with the settings in force.
    EXPECT_EQ(controller->m_exposure, 400u);
    EXPECT_EQ(controller->m_gain, 1.0f);
    EXPECT_EQ(controller->m_iterations, 2);

    // An empty mask changes nothing at all.
    auto fresh = trained();
    const cv::Mat nothing(48, 64, CV_8UC1, cv::Scalar(0));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fresh->process(white, nothing), VC_OK);
    EXPECT_EQ(fresh->m_settleCounter, 0);
    EXPECT_EQ(fresh->m_iterations, 0);
    EXPECT_EQ(fresh->m_settling, 1);
    EXPECT_EQ(fresh->process(cv::Mat(), fullMask(white)), VC_FAILURE);
    EXPECT_TRUE(sink.has("input image invalid", 2));
    EXPECT_EQ(HistoBasedController().process(white, fullMask(white)), VC_NOT_INITIALISED);
}

TEST_F(HistogramTrainerOnCamera, FirstCallRunsLaterChangesSettle)
{
    camera = std::make_unique<test::SimulatedLightCamera>(fixtures::buildConstantLightScene(3, 0.3));
    ASSERT_TRUE(camera->started());
    setCamera(400, 1.0f);
    auto controller = trained();
    cv::Mat image;
    uint64_t stamp = 0;
    ASSERT_TRUE(camera->grab(image, stamp));
    ASSERT_EQ(controller->process(image, fullMask(image)), VC_OK);
    EXPECT_EQ(controller->m_iterations, 1);
    ASSERT_EQ(controller->m_settling, 1);  // a dim scene: a change was written
    for (int skipped = 1; skipped < 4; ++skipped) {
        ASSERT_TRUE(camera->grab(image, stamp));
        ASSERT_EQ(controller->process(image, fullMask(image)), VC_OK);
        EXPECT_EQ(controller->m_iterations, 1) << skipped;
        EXPECT_EQ(controller->m_settling, 1);
    }
    ASSERT_TRUE(camera->grab(image, stamp));
    ASSERT_EQ(controller->process(image, fullMask(image)), VC_OK);
    EXPECT_EQ(controller->m_iterations, 2);
}

TEST_F(HistogramTrainerOnCamera, SaturatedFirstFrameTakesAShortExposure)
{
    camera = std::make_unique<test::SimulatedLightCamera>(fixtures::buildConstantLightScene(4, 5.0));
    ASSERT_TRUE(camera->started());
    setCamera(400, 1.0f);
    auto controller = trained();
    cv::Mat image;
    uint64_t stamp = 0;
    ASSERT_TRUE(camera->grab(image, stamp));
    ASSERT_EQ(controller->process(image, fullMask(image)), VC_OK);
    EXPECT_EQ(controller->m_bracketing, 1);
    EXPECT_EQ(controller->m_storedExposure, 400.0f);
    uint32_t e = 0;
    float g = 0.0f;
    camera->settings(e, g);
    // Half the factor that moves the saturation bin onto the window's start.
    const float expected = 0.5f *
                           std::exp(static_cast<float>(controller->m_lbBin - controller->m_satBin) *
                                    controller->m_binWidth) *
                           400.0f;
    EXPECT_EQ(e, static_cast<uint32_t>(expected));
    EXPECT_EQ(g, 1.0f);
    // After settling the short frame extends the long one's histogram and
    // the step is taken from the long exposure's settings.
    for (int i = 0; i < 4 && controller->m_bracketing == 1; ++i) {
        ASSERT_TRUE(camera->grab(image, stamp));
        ASSERT_EQ(controller->process(image, fullMask(image)), VC_OK);
    }
    EXPECT_EQ(controller->m_bracketing, 2);
    EXPECT_EQ(controller->m_storedExposure, static_cast<float>(static_cast<uint32_t>(expected)));
    camera->settings(e, g);
    EXPECT_LT(e, 400u);
    EXPECT_GT(e, static_cast<uint32_t>(expected));
}

TEST_F(HistogramTrainerOnCamera, EndsAtTheSmallestOrLargestSettings)
{
    // Saturated even at the shortest exposure: from a short start one step
    // wants P < 1 and ends at (1, 1.0). From the reference exposure the
    // extended histogram (all of it in the top bin, the current window's
    // score negative) keeps the search going until the exposure falls below
    // the short one, whose histogram then holds nothing to extend with: it
    // ends there, short enough for the light check to call the scene too
    // bright.
    for (uint32_t start : {4u, 400u}) {
        camera.reset();
        camera = std::make_unique<test::SimulatedLightCamera>(fixtures::buildSaturatingLightScene(5));
        ASSERT_TRUE(camera->started());
        setCamera(start, 1.0f);
        auto controller = trained();
        const int frames = run(*controller, 80);
        std::printf("saturating scene from %u: converged after %d frames, %d steps, at (%u, %g)\n", start, frames,
                    controller->m_iterations, controller->m_exposure, controller->m_gain);
        EXPECT_EQ(controller->m_converged, 1) << start;
        if (start == 4u) {
            EXPECT_EQ(controller->m_exposure, 1u);
        }
        EXPECT_LE(controller->m_exposure, 20u) << start;
        EXPECT_EQ(controller->m_gain, 1.0f) << start;
        EXPECT_LT(controller->m_iterations, 12) << start;
    }
    {
        camera.reset();
        camera = std::make_unique<test::SimulatedLightCamera>(fixtures::buildConstantLightScene(6, 0.003));
        ASSERT_TRUE(camera->started());
        setCamera(400, 1.0f);
        auto controller = trained();
        const int frames = run(*controller, 80);
        std::printf("too dark scene: converged after %d frames at (%u, %g)\n", frames, controller->m_exposure,
                    controller->m_gain);
        EXPECT_EQ(controller->m_converged, 1);
        EXPECT_EQ(controller->m_gain, 8.0f);
        EXPECT_LE(controller->m_exposure, 800u);
    }
    EXPECT_EQ(errorsIn(sink), 0);
}

} // namespace
} // namespace halvern_sdk::video_capture
