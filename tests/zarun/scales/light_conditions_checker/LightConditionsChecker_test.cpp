// The light judgement on generated images, its gate and its debounce, with
// and without a running camera.

#include "zarun/scales/light_conditions_checker/LightConditionsChecker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/scales/camera_controller/SimulatedLightCamera.h"
#include "tools/fixtures/capture/LightScenes.h"
#include "tools/fixtures/zarun/CamControllerSectionFixture.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {
namespace {

using data_abstraction::ParameterSet;

constexpr int kBadInterval = 2000;  // "min_interval_bad_light"
constexpr int kResetEvery = 3000;   // "reset_exposure_every_ms"

ParameterSet checkerParams(bool offline)
{
    ParameterSet p = fixtures::lightCheckerSetup().params;
    p.set("light_check_offline", offline);
    p.set("min_interval_bad_light", kBadInterval);
    p.set("reset_exposure_every_ms", kResetEvery);
    p.merge(fixtures::camControllerSetupParams("HISTOGRAM_TRAINER"));
    return p;
}

ZarunCache& emptyCache()
{
    static ZarunCache cache(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return cache;
}

// A grey image made of fractions of the frame at given grey levels.
cv::Mat greyLevels(std::initializer_list<std::pair<double, int>> parts)
{
    cv::Mat image(120, 160, CV_8UC3, cv::Scalar::all(128));
    int row = 0;
    for (const auto& [fraction, level] : parts) {
        const int rows = static_cast<int>(fraction * image.rows + 0.5);
        image.rowRange(row, std::min(image.rows, row + rows)).setTo(cv::Scalar::all(level));
        row += rows;
    }
    return image;
}

void setFrame(test::OwnedFrame& owned, const cv::Mat& image, uint64_t stamp)
{
    auto& f = owned.frame;
    const size_t bytes = image.total() * 3;
    if (f.rows != image.rows || f.cols != image.cols || !f.image[0]) f.allocate(image.rows, image.cols, bytes);
    for (int c = 0; c < 2; ++c) {
        std::memcpy(f.image[c], image.data, bytes);
        f.timeStamp[c] = stamp;
    }
}

struct Checked {
    RESULT result;
    LIGHT_CONDITION_ID light;
    bool changed;
};

class CheckerTest : public ::testing::Test {
protected:
    std::unique_ptr<LightConditionsChecker> make(bool offline)
    {
        std::unique_ptr<LightConditionsChecker> c(
            LightConditionsChecker::create("GRAY_HIST_LIGHT_CHECK", LISTENING_COARSE, data_abstraction::VC_MASTER,
                                           emptyCache()));
        EXPECT_NE(c, nullptr);
        ParameterSet p = checkerParams(offline);
        EXPECT_EQ(c->init(p), RESULT_OK);
        return c;
    }
    Checked check(LightConditionsChecker& c, const cv::Mat& image, uint64_t stamp, float exposure = 400.0f,
                  float gain = 1.0f, cv::Mat mask = cv::Mat())
    {
        setFrame(frame, image, stamp);
        if (mask.empty()) mask = cv::Mat(image.size(), CV_8UC3, cv::Scalar::all(255));
        Checked out{RESULT_OK, LIGHT_CONDITION_UNKNOWN, true};
        out.result = c.process(frame.frame, mask, exposure, gain, out.light, out.changed);
        return out;
    }

    test::CapturingSink sink;
    test::OwnedFrame frame;
};

// Dark fraction (bins 0..11 of 128), bright fraction (bin 127) and the
// contrast rule, from cv::calcHist of the grey image.
struct Fractions {
    double dark, bright;
    bool contrast;
};
Fractions fractionsOf(const cv::Mat& image)
{
    cv::Mat grey, hist;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    const int channels[] = {0}, sizes[] = {128};
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    cv::calcHist(&grey, 1, channels, cv::Mat(), hist, 1, sizes, ranges);
    const double total = cv::sum(hist)[0];
    const double dark = cv::sum(hist.rowRange(0, 12))[0] / total;
    const double middle = cv::sum(hist.rowRange(1, 127))[0];
    const float* h = hist.ptr<float>();
    return {dark, h[127] / total, h[127] > h[126] && h[0] > h[1] && 2.0 * h[127] > middle};
}

TEST_F(CheckerTest, JudgesGeneratedImages)
{
    auto checker = make(true);  // no camera: offline checks allow dark and bright
    const struct {
        cv::Mat image;
        LIGHT_CONDITION_ID expected;
    } cases[] = {
        {greyLevels({{0.8, 10}, {0.2, 128}}), LIGHT_CONDITION_TOO_DARK},
        {greyLevels({{0.4, 255}, {0.6, 128}}), LIGHT_CONDITION_TOO_BRIGHT},
        {greyLevels({{0.3, 0}, {0.28, 255}, {0.42, 128}}), LIGHT_CONDITION_HIGH_CONTRAST},
        {greyLevels({{0.3, 0}, {0.2, 255}, {0.5, 128}}), LIGHT_CONDITION_GOOD},  // 2 x bin 127 below the middle
        {greyLevels({{1.0, 128}}), LIGHT_CONDITION_GOOD},
    };
    const float darkRatio = checker->m_minTooDarkPixelRatio, brightRatio = checker->m_minTooBrightPixelRatio;
    uint64_t t = 1000;
    for (const auto& c : cases) {
        const Fractions f = fractionsOf(c.image);
        SCOPED_TRACE(::testing::Message() << "expected " << c.expected << " dark " << f.dark << " bright " << f.bright);
        EXPECT_EQ(f.dark > darkRatio, c.expected == LIGHT_CONDITION_TOO_DARK);
        EXPECT_EQ(f.dark <= darkRatio && f.bright > brightRatio, c.expected == LIGHT_CONDITION_TOO_BRIGHT);
        if (c.expected == LIGHT_CONDITION_HIGH_CONTRAST) {
            EXPECT_TRUE(f.contrast);
        }
        const Checked r = check(*checker, c.image, t += 100);
        EXPECT_EQ(r.result, RESULT_OK);
        EXPECT_EQ(r.light, c.expected);
    }

    // The checker's histogram is OpenCV's under the same mask.
    cv::Mat noise(120, 160, CV_8UC3), mask(120, 160, CV_8UC1), mine, theirs, grey;
    cv::randu(noise, 0, 256);
    cv::randu(mask, 0, 2);
    LightConditionsChecker::greyHistogram(noise, mask, 128, mine);
    cv::cvtColor(noise, grey, cv::COLOR_BGR2GRAY);
    const int channels[] = {0}, sizes[] = {128};
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    cv::calcHist(&grey, 1, channels, mask, theirs, 1, sizes, ranges);
    EXPECT_EQ(cv::norm(mine, theirs, cv::NORM_INF), 0.0);
}

TEST_F(CheckerTest, RefusesBadInputAndSettings)
{
    EXPECT_EQ(LightConditionsChecker::create("GRAY_HIST", LISTENING_COARSE, data_abstraction::VC_MASTER, emptyCache()),
              nullptr);
    EXPECT_TRUE(sink.has("Specified Light Checker is not defined", 2));

    LightConditionsChecker fresh("GRAY_HIST_LIGHT_CHECK", LISTENING_COARSE, emptyCache());
    LIGHT_CONDITION_ID light = LIGHT_CONDITION_GOOD;
    bool changed = false;
    EXPECT_EQ(fresh.process(frame.frame, cv::Mat(), 1.0f, 1.0f, light, changed), RESULT_NO_IMAGE);
    EXPECT_EQ(light, LIGHT_CONDITION_UNKNOWN);
    for (const char* key : {"debug_light_conditions", "min_interval_bad_light", "settling_time_frames"}) {
        ParameterSet all = checkerParams(true), p;
        for (const auto& [k, v] : all.entries()) {
            if (k != key) p.set(k, v);
        }
        EXPECT_EQ(fresh.init(p), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
        EXPECT_FALSE(fresh.m_initialised);
    }

    auto checker = make(true);
    test::OwnedFrame empty;  // no image buffers
    EXPECT_EQ(checker->process(empty.frame, cv::Mat(), 400.0f, 1.0f, light, changed), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("input image invalid", 2));
    EXPECT_EQ(checker->m_lastCheckTimeMs, 0u);
    // A mask without pixels: light 0, no debounce step.
    const cv::Mat dark = greyLevels({{1.0, 5}});
    const Checked none = check(*checker, dark, 200, 400.0f, 1.0f, cv::Mat(dark.size(), CV_8UC1, cv::Scalar(0)));
    EXPECT_EQ(none.result, RESULT_OK);
    EXPECT_EQ(none.light, LIGHT_CONDITION_GOOD);
    EXPECT_EQ(checker->m_lastCheckTimeMs, 0u);

    // Without a camera and without offline checks nothing is judged.
    auto idle = make(false);
    const Checked skipped = check(*idle, dark, 300);
    EXPECT_EQ(skipped.result, RESULT_OK);
    EXPECT_EQ(skipped.light, LIGHT_CONDITION_UNKNOWN);
}

TEST_F(CheckerTest, DebouncesBadAndGoodConditions)
{
    auto checker = make(true);
    const cv::Mat dark = greyLevels({{1.0, 5}}), good = greyLevels({{1.0, 128}});
    // The first judgement starts the timer; bad is reported once it has
    // lasted strictly more than the interval.
    uint64_t t = 10000;
    int changes = 0;
    for (uint64_t dt = 0; dt <= kBadInterval + 100; dt += 100) {
        const Checked r = check(*checker, dark, t + dt);
        EXPECT_EQ(r.light, LIGHT_CONDITION_TOO_DARK);
        if (r.changed) {
            ++changes;
            EXPECT_EQ(dt, static_cast<uint64_t>(kBadInterval + 100)) << "reported at " << dt;
        }
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(checker->m_reportedCondition, LIGHT_CONDITION_TOO_DARK);
    // Good is reported after strictly more than 1.1 x the reset period.
    t += kBadInterval + 100;
    const uint64_t goodAfter = static_cast<uint64_t>(1.1 * kResetEvery);  // 3300
    changes = 0;
    for (uint64_t dt = 100; dt <= goodAfter + 100; dt += 100) {
        const Checked r = check(*checker, good, t + dt);
        EXPECT_EQ(r.light, LIGHT_CONDITION_GOOD);
        if (r.changed) {
            ++changes;
            EXPECT_EQ(dt, goodAfter + 100);
        }
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(checker->m_reportedCondition, LIGHT_CONDITION_GOOD);
}

TEST_F(CheckerTest, WithARunningCameraChecksOncePerSecondAndShortExposuresOnly)
{
    test::SimulatedLightCamera camera(fixtures::buildConstantLightScene(7, 1.0));
    ASSERT_TRUE(camera.started());
    auto checker = make(false);
    ASSERT_TRUE(checker->m_cameraAvailable);
    EXPECT_EQ(checker->m_exposure, 400.0f);
    EXPECT_EQ(checker->m_gain, 1.0f);

    const cv::Mat bright = greyLevels({{0.4, 255}, {0.6, 128}});
    // The first call always checks; 20.0 counts as a short exposure.
    EXPECT_EQ(check(*checker, bright, 5000, 20.0f).light, LIGHT_CONDITION_TOO_BRIGHT);
    // Within a second with the same settings: no check.
    EXPECT_EQ(check(*checker, bright, 5999, 20.0f).light, LIGHT_CONDITION_UNKNOWN);
    // A changed exposure checks at once; 20.5 is not short.
    EXPECT_EQ(check(*checker, bright, 6100, 20.5f).light, LIGHT_CONDITION_GOOD);
    // So does a changed gain.
    EXPECT_EQ(check(*checker, bright, 6200, 20.5f, 2.0f).light, LIGHT_CONDITION_GOOD);
    EXPECT_EQ(check(*checker, bright, 7199, 20.5f, 2.0f).light, LIGHT_CONDITION_UNKNOWN);
    EXPECT_EQ(check(*checker, bright, 7200, 20.5f, 2.0f).light, LIGHT_CONDITION_GOOD);
    // Too dark only at an allowed maximum.
    const cv::Mat dark = greyLevels({{1.0, 5}});
    EXPECT_EQ(check(*checker, dark, 8300, 400.0f, 2.0f).light, LIGHT_CONDITION_GOOD);
    EXPECT_EQ(check(*checker, dark, 8400, 800.0f, 2.0f).light, LIGHT_CONDITION_TOO_DARK);
    EXPECT_EQ(check(*checker, dark, 8500, 400.0f, 8.0f).light, LIGHT_CONDITION_TOO_DARK);
}

} // namespace
} // namespace halvern_sdk::zarun
