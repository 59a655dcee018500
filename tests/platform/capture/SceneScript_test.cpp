#include "platform/capture/SceneScript.h"

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"

namespace halvern_sdk::platform {
namespace {

TEST(SceneScript, PathIsInterpolatedAndLooped)
{
    SceneScript s;
    s.path = {{0.0, {0, 0, 400}, {1, 0, 0}, 0.0}, {2.0, {100, 0, 600}, {0, 1, 0}, 1.0}};
    struct Case {
        double time;
        double x, z, pointing;
    };
    s.loop = true;
    for (const Case& c : {Case{0.0, 0, 400, 0.0}, Case{1.0, 50, 500, 0.5}, Case{2.5, 25, 450, 0.25}}) {
        HandKeyframe k;
        ASSERT_TRUE(s.handAt(c.time, k));
        EXPECT_NEAR(k.tip[0], c.x, 1e-9) << c.time;
        EXPECT_NEAR(k.tip[2], c.z, 1e-9) << c.time;
        EXPECT_NEAR(k.pointing, c.pointing, 1e-9) << c.time;
    }
    s.loop = false;
    HandKeyframe k;
    ASSERT_TRUE(s.handAt(7.0, k));
    EXPECT_EQ(k.tip, cv::Vec3d(100, 0, 600));
    s.path.clear();
    EXPECT_FALSE(s.handAt(0.0, k));
}

TEST(SceneScript, DefaultSceneWavesThenPointsWithinReach)
{
    const SceneScript s = defaultScene();
    ASSERT_FALSE(s.path.empty());
    bool open = false, pointing = false;
    for (double t = 0.0; t <= s.pathDuration(); t += 0.05) {
        HandKeyframe k;
        ASSERT_TRUE(s.handAt(t, k));
        EXPECT_GE(k.tip[2], 300.0);
        EXPECT_LE(k.tip[2], 700.0);
        open = open || k.pointing == 0.0;
        pointing = pointing || (open && k.pointing == 1.0);
    }
    EXPECT_TRUE(open);
    EXPECT_TRUE(pointing);
}

TEST(SceneScript, FileOverridesOnlyWhatItGives)
{
    test::TempDir dir;
    const auto file = test::writeFile(dir / "s.yml",
                                      "%YAML:1.0\n---\n"
                                      "background: { colour: [ 10, 20, 30 ] }\n"
                                      "path:\n"
                                      "  - { t: 0, tip: [ 1, 2, 300 ], direction: [ 0, 0, -1 ] }\n"
                                      "  - { t: 1.5, tip: [ 4, 5, 600 ], direction: [ 1, 0, 0 ], pointing: 0 }\n"
                                      "faults:\n"
                                      "  - { kind: \"truncate\", sensor: 1, frame: 9, keep: 0.25 }\n"
                                      "  - { kind: \"counter_jump\", sensor: -1, frame: 3, amount: -2 }\n"
                                      "stream: { pacing: \"free\", counter_start: 65535 }\n");
    SceneScript s;
    std::string error;
    ASSERT_TRUE(loadSceneScript(file.string(), s, error)) << error;
    EXPECT_EQ(s.backgroundColour, cv::Vec3d(10, 20, 30));
    EXPECT_DOUBLE_EQ(s.backgroundGradient, SceneScript().backgroundGradient);
    ASSERT_EQ(s.path.size(), 2u);
    EXPECT_EQ(s.path[1].tip, cv::Vec3d(4, 5, 600));
    EXPECT_DOUBLE_EQ(s.path[0].pointing, 1.0);
    ASSERT_EQ(s.faults.size(), 2u);
    EXPECT_EQ(s.faults[0].kind, FaultKind::Truncate);
    EXPECT_EQ(s.faults[0].sensor, 1);
    EXPECT_EQ(s.faults[0].frame, 9);
    EXPECT_DOUBLE_EQ(s.faults[0].keep, 0.25);
    EXPECT_EQ(s.faults[1].amount, -2);
    EXPECT_EQ(s.pacing, Pacing::Free);
    EXPECT_EQ(s.counterStart, 0xFFFF);
}

TEST(SceneScript, BadFilesAreRefusedAndLeaveTheSceneAlone)
{
    test::TempDir dir;
    struct Case {
        const char* what;
        const char* text;
        const char* fragment;
    };
    const Case cases[] = {
        {"unknown fault", "faults:\n  - { kind: \"melt\", frame: 1 }\n", "unknown fault kind"},
        {"fault without frame", "faults:\n  - { kind: \"drop\", sensor: 0 }\n", "needs a 'frame'"},
        {"sensor 2", "faults:\n  - { kind: \"drop\", sensor: 2, frame: 1 }\n", "faults.sensor"},
        {"keep above 1", "faults:\n  - { kind: \"truncate\", frame: 1, keep: 1.5 }\n", "faults.keep"},
        {"colour of 2", "background: { colour: [ 1, 2 ] }\n", "background.colour"},
        {"colour above 255", "hand: { skin: [ 1, 2, 300 ] }\n", "hand.skin"},
        {"time going back", "path:\n  - { t: 2, tip: [0, 0, 400] }\n  - { t: 1, tip: [0, 0, 500] }\n", "time order"},
        {"zero direction", "path:\n  - { t: 0, direction: [0, 0, 0] }\n", "must not be zero"},
        {"pacing", "stream: { pacing: \"warp\" }\n", "stream.pacing"},
        {"counter too big", "stream: { counter_start: 70000 }\n", "stream.counter_start"},
        {"quality as text", "stream: { jpeg_quality: \"high\" }\n", "stream.jpeg_quality"},
        {"not a file format", "this is { not yaml", "cannot be"},
    };
    for (const Case& c : cases) {
        const auto file = test::writeFile(dir / "bad.yml", std::string("%YAML:1.0\n---\n") + c.text);
        SceneScript s;
        s.counterStart = 77;
        std::string error;
        EXPECT_FALSE(loadSceneScript(file.string(), s, error)) << c.what;
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(s.counterStart, 77) << c.what;
        EXPECT_EQ(s.path.size(), SceneScript().path.size()) << c.what;
    }
    SceneScript s;
    std::string error;
    EXPECT_FALSE(loadSceneScript((dir / "absent.yml").string(), s, error));
    EXPECT_NE(error.find("not found"), std::string::npos);
}

} // namespace
} // namespace halvern_sdk::platform
