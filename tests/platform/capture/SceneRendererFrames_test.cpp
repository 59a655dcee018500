// The rendered frames stay what they were, byte for byte: the renderer is
// made cheaper without the engine's input changing. Each case renders a few
// frames of a scene through both views and several sensor responses (the
// neutral copy, a gain under 1 with white balance, a gain that clips) and
// compares one hash of every byte with the hash the renderer gave before.
// A case whose hash differs names itself; a change meant to alter the
// images renews the hashes and says why.

#include "platform/capture/SceneRenderer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/capture/RegisterBank.h"
#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::platform {
namespace {

// FNV-1a over an image's bytes, row by row.
void hashInto(std::uint64_t& h, const std::uint8_t* data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        h ^= data[i];
        h *= 0x100000001B3ull;
    }
}

void hashImage(std::uint64_t& h, const cv::Mat& image)
{
    for (int y = 0; y < image.rows; ++y)
        hashInto(h, image.ptr<std::uint8_t>(y), image.cols * image.elemSize());
}

std::string hex(std::uint64_t h)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(h));
    return text;
}

SensorResponse response(double brightness, cv::Vec3d whiteBalance = {1.0, 1.0, 1.0})
{
    SensorResponse r;
    r.brightness = brightness;
    r.whiteBalance = whiteBalance;
    return r;
}

const std::vector<SensorResponse>& responses()
{
    static const std::vector<SensorResponse> all{response(1.0), response(0.62, {1.08, 1.0, 0.87}),
                                                 response(2.7, {0.95, 1.0, 1.2})};
    return all;
}

HandKeyframe key(double t, cv::Vec3d tip, cv::Vec3d direction, double pointing, double fist = 0.0)
{
    HandKeyframe k;
    k.time = t;
    k.tip = tip;
    k.direction = direction;
    k.pointing = pointing;
    k.fist = fist;
    return k;
}

ClutterObject object(ClutterKind kind, cv::Vec3d size, cv::Vec3d colour, double brightness, double texture,
                     std::vector<ClutterKeyframe> path)
{
    ClutterObject o;
    o.kind = kind;
    o.size = size;
    o.colour = colour;
    o.brightness = brightness;
    o.texture = texture;
    o.path = std::move(path);
    return o;
}

// A hand that points, opens, closes into a fist, dims and brightens the
// scene, and leaves for a hand-free interval.
SceneScript handAlone()
{
    SceneScript s;
    s.noise = 3.5;
    s.path = {key(0.0, {10, -20, 380}, {0.1, -0.3, -1}, 1.0), key(0.5, {-60, 30, 520}, {-0.2, -1, -0.3}, 0.0),
              key(1.0, {40, 10, 450}, {0.0, -1, -0.35}, 0.3, 1.0)};
    s.lightLevels = {{0.0, 0.4}, {1.0, 2.5}};
    s.handFree = {{1.2, 1.5}};
    s.loop = false;
    return s;
}

// The hand in a furnished room: a picture on the wall, still and moving
// clutter of every kind (a lamp that clips), and the other hand.
SceneScript room(const std::string& picture)
{
    SceneScript s = handAlone();
    s.lightLevels.clear();
    s.backdrop.image = picture;
    s.backdrop.distance = 1400.0;
    s.backdrop.width = 1600.0;
    s.backdrop.centre = {50.0, -30.0};
    s.backdrop.brightness = 0.9;
    s.clutter = {
        object(ClutterKind::Block, {60, 90, 40}, {40, 160, 90}, 1.0, 0.6, {{0.0, {-40, 0, 430}, {0.2, 1, 0}}}),
        object(ClutterKind::Bar, {300, 12, 0}, {160, 90, 40}, 1.2, 0.4, {{0.0, {80, 60, 700}, {1, 0.3, 0}}}),
        object(ClutterKind::Lamp, {45, 0, 0}, {220, 240, 250}, 1.6, 0.0, {{0.0, {-150, -110, 900}, {0, 1, 0}}}),
        object(ClutterKind::Block, {50, 50, 50}, {90, 90, 200}, 0.8, 0.9,
               {{0.0, {150, 80, 600}, {0, 1, 0}}, {1.5, {-120, 40, 500}, {1, 1, 0}}}),
    };
    s.secondHand.path = {key(0.0, {-160, 120, 560}, {0.3, -1, -0.2}, 0.0, 1.0),
                         key(1.5, {120, 150, 480}, {-0.3, -1, -0.2}, 0.0, 0.0)};
    s.secondHand.ownSkin = true;
    s.secondHand.skin = {90.0, 120.0, 185.0};
    return s;
}

// A hand so near that part of it reaches behind the camera, then out of
// view below it.
SceneScript nearAndGone()
{
    SceneScript s;
    s.path = {key(0.0, {0, 0, 60}, {0, 0.2, -1}, 1.0), key(1.0, {0, 900, 400}, {0, -1, -0.3}, 0.0)};
    s.loop = false;
    return s;
}

// A tilted rig with eight distortion coefficients.
StereoCalibration tiltedRig()
{
    StereoCalibration c = StereoCalibration::builtIn();
    c.K[1] = (cv::Mat_<double>(3, 3) << 590.0, 0.0, 330.0, 0.0, 596.0, 236.0, 0.0, 0.0, 1.0);
    c.D[0] = (cv::Mat_<double>(1, 8) << -0.08, 0.02, 0.001, -0.0005, 0.0, 0.01, 0.0, 0.0);
    cv::Mat r;
    cv::Rodrigues(cv::Vec3d(0.01, -0.03, 0.005), r);
    c.R = r;
    std::string error;
    EXPECT_TRUE(c.rectify(error)) << error;
    return c;
}

struct Case {
    const char* name;
    std::function<SceneScript(const std::string& picture)> scene;
    std::function<StereoCalibration()> calibration;
    cv::Size frame;
    std::vector<double> times;
    std::uint64_t hash;
};

TEST(SceneRendererFrames, EveryFrameIsTheOneRenderedBefore)
{
    test::CapturingSink sink;
    test::TempDir dir;
    // A picture of hard edges and smooth ramps, so that a change of the
    // picture's sampling shows.
    cv::Mat picture(120, 160, CV_8UC3);
    cv::RNG rng(7);
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < 80; ++x)
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(2 * y), static_cast<uchar>(3 * x), 128);
    const std::string picturePath = (dir / "picture.png").string();
    ASSERT_TRUE(cv::imwrite(picturePath, picture));

    const auto builtIn = [] { return StereoCalibration::builtIn(); };
    const Case cases[] = {
        {"default scene", [](const std::string&) { return defaultScene(); }, builtIn, {640, 480},
         {0.0, 0.9, 2.3, 4.1, 7.7}, 0xf997611d14946946ull},
        {"hand alone", [](const std::string&) { return handAlone(); }, builtIn, {320, 240},
         {0.0, 0.25, 0.5, 0.8, 1.0, 1.3}, 0x9a45c9c3d4eae2bdull},
        {"hand alone, no noise, tilted rig",
         [](const std::string&) {
             SceneScript s = handAlone();
             s.noise = 0.0;
             return s;
         },
         tiltedRig, {320, 240}, {0.1, 0.6, 0.95}, 0xf7a8c3c1fbdbcb7full},
        {"room", [](const std::string& p) { return room(p); }, builtIn, {320, 240}, {0.0, 0.4, 0.75, 1.1, 1.35},
         0x35e7ab3b455e5e05ull},
        {"room, tilted rig", [](const std::string& p) { return room(p); }, tiltedRig, {320, 240}, {0.3, 1.0},
         0x5230b8ad5b6bc03eull},
        {"hand near and gone", [](const std::string&) { return nearAndGone(); }, builtIn, {320, 240},
         {0.0, 0.5, 1.0}, 0xdacca0baf99fe350ull},
    };
    for (const Case& c : cases) {
        SceneRenderer renderer(c.scene(picturePath), c.calibration());
        std::uint64_t h = 0xCBF29CE484222325ull;
        cv::Mat out;
        for (const double t : c.times) {
            for (int view = 0; view < 2; ++view) {
                for (std::size_t r = 0; r < responses().size(); ++r) {
                    const auto variant = static_cast<std::uint32_t>(r + view + static_cast<int>(t * 10.0));
                    renderer.render(view, t, c.frame, responses()[r], variant, out);
                    ASSERT_EQ(out.type(), CV_8UC3);
                    ASSERT_EQ(out.size(), c.frame);
                    hashImage(h, out);
                }
            }
        }
        EXPECT_EQ(hex(h), hex(c.hash)) << c.name;
    }
    EXPECT_EQ(sink.count(), 0u);
}

// What the camera delivers: rendered through the sensors' registers and
// encoded, the counter stamped.
TEST(SceneRendererFrames, EverySampleIsTheOneEncodedBefore)
{
    test::CapturingSink sink;
    SimulatedCameraConfig config;
    auto camera = SimulatedStereoCamera::create(config);
    // Manual exposure and white balance on the slave only: the master takes
    // the neutral path, the slave the scaled one.
    RegisterBank& regs = camera->registers();
    const std::uint8_t slave = DEVICE_SLAVE_SENSOR;
    regs.poke(slave, REG_AEC_CONTROL, 0x17);
    regs.poke(slave, REG_EXPOSURE_HIGH, 0x01);
    regs.poke(slave, REG_EXPOSURE_LOW, 0x2C);
    regs.poke(slave, REG_GAIN, 0x13);
    regs.poke(slave, REG_WB_CONTROL, 0x01);
    const std::uint8_t wb[6] = {0, 150, 0, 128, 0, 110};
    for (std::uint32_t i = 0; i < 6; ++i)
        regs.poke(slave, REG_WB_RED_HIGH + i, wb[i]);
    std::uint64_t h = 0xCBF29CE484222325ull;
    std::vector<std::uint8_t> jpeg;
    cv::Mat scratch;
    std::string error;
    for (const std::int64_t frame : {0, 45, 130, 260}) {
        for (int sensor = 0; sensor < 2; ++sensor) {
            ASSERT_TRUE(camera->makeSample(sensor, frame, {320, 240}, jpeg, scratch, error)) << error;
            hashInto(h, jpeg.data(), jpeg.size());
        }
    }
    EXPECT_EQ(hex(h), hex(0x97f8eef7f834f906ull));
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::platform
