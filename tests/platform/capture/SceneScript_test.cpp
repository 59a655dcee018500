/*
 * Exercises the scene script. A SceneScript turns its path keyframes, light levels, hand-free
 * intervals, labels, clutter and second hand into values at a given scene time, and
 * loadSceneScript and saveSceneScript move it through YAML and XML files. Tests either build
 * scenes in code or write file text into a TempDir and load it into a SceneScript whose fields
 * were set beforehand. They check the parsed values, and they check that a refused file leaves
 * those preset fields untouched. The time queries handAt, lightLevelAt, labelsAt and duration are
 * probed at chosen times with looping on and off, and saved scenes are read back to show each key
 * survives the round trip.
 */
#include "platform/capture/SceneScript.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "tests/support/TempDir.h"

namespace halvern_sdk::platform {
namespace {

TEST(SceneScript, PathIsInterpolatedAndLooped)
{
    SceneScript s;
    // Two keyframes 2 s apart: the tip moves 100 in x and 200 in z, and pointing rises from 0 to
    // 1, so every probe time maps linearly between them.
    s.path = {{0.0, {0, 0, 400}, {1, 0, 0}, 0.0}, {2.0, {100, 0, 600}, {0, 1, 0}, 1.0}};
    struct Case {
        double time;
        double x, z, pointing;
    };
    s.loop = true;
    // At t=1 the hand is halfway: x 50, z 500, pointing 0.5. With looping, t=2.5 wraps to 0.5 s
    // into the 2 s path, a quarter of the way: x 25, z 450, pointing 0.25.
    for (const Case& c : {Case{0.0, 0, 400, 0.0}, Case{1.0, 50, 500, 0.5}, Case{2.5, 25, 450, 0.25}}) {
        HandKeyframe k;
        ASSERT_TRUE(s.handAt(c.time, k));
        EXPECT_NEAR(k.tip[0], c.x, 1e-9) << c.time;
        EXPECT_NEAR(k.tip[2], c.z, 1e-9) << c.time;
        EXPECT_NEAR(k.pointing, c.pointing, 1e-9) << c.time;
    }
    s.loop = false;
    HandKeyframe k;
    // Without looping, a time past the last keyframe (7 s against a 2 s path) holds that
    // keyframe's tip rather than extrapolating or wrapping.
    ASSERT_TRUE(s.handAt(7.0, k));
    EXPECT_EQ(k.tip, cv::Vec3d(100, 0, 600));
    s.path.clear();
    // An empty path has no hand to give, so handAt reports false instead of filling k.
    EXPECT_FALSE(s.handAt(0.0, k));
}

TEST(SceneScript, DefaultSceneWavesThenPointsWithinReach)
{
    const SceneScript s = defaultScene();
    ASSERT_FALSE(s.path.empty());
    bool open = false, pointing = false;
    // Samples every 0.05 s across the whole default path, and every tip must stay between 300 and
    // 700 in z.
    for (double t = 0.0; t <= s.pathDuration(); t += 0.05) {
        HandKeyframe k;
        ASSERT_TRUE(s.handAt(t, k));
        EXPECT_GE(k.tip[2], 300.0);
        EXPECT_LE(k.tip[2], 700.0);
        open = open || k.pointing == 0.0;
        // Pointing only counts once an open hand has been seen. The check therefore needs a wave
        // (pointing 0) before a point (pointing 1), not merely both values somewhere in the path.
        pointing = pointing || (open && k.pointing == 1.0);
    }
    EXPECT_TRUE(open);
    EXPECT_TRUE(pointing);
}

TEST(SceneScript, FileOverridesOnlyWhatItGives)
{
    test::TempDir dir;
    // The file sets only part of the scene: the background colour but not its gradient, a
    // two-keyframe path, two faults and two stream keys. Everything else must keep its default.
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
    // A key the file leaves out keeps the value a default-built SceneScript has.
    EXPECT_DOUBLE_EQ(s.backgroundGradient, SceneScript().backgroundGradient);
    ASSERT_EQ(s.path.size(), 2u);
    EXPECT_EQ(s.path[1].tip, cv::Vec3d(4, 5, 600));
    // The first keyframe states no pointing and reads as the default 1.0. The second states 0
    // explicitly.
    EXPECT_DOUBLE_EQ(s.path[0].pointing, 1.0);
    ASSERT_EQ(s.faults.size(), 2u);
    EXPECT_EQ(s.faults[0].kind, FaultKind::Truncate);
    EXPECT_EQ(s.faults[0].sensor, 1);
    EXPECT_EQ(s.faults[0].frame, 9);
    EXPECT_DOUBLE_EQ(s.faults[0].keep, 0.25);
    EXPECT_EQ(s.faults[1].amount, -2);
    EXPECT_EQ(s.pacing, Pacing::Free);
    // 65535 is the largest value a 16-bit counter holds and is accepted; the counter_start of
    // 70000 among the bad files is refused.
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
    // Each case pairs a damaged file body with a fragment that the error text must contain. Most
    // fragments name the offending key, often with its list index such as path[1].tip or
    // labels[0].name.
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
        // Numbers that are not finite, wherever they stand.
        {"tip not a number", "path:\n  - { t: 0, tip: [ .nan, 0, 400 ] }\n", "'path[0].tip' holds a number that is not finite"},
        {"tip infinite", "path:\n  - { t: 0, tip: [0, 0, 400] }\n  - { t: 1, tip: [ 0, -.inf, 400 ] }\n",
         "'path[1].tip' holds a number that is not finite"},
        {"tip beyond reach", "path:\n  - { t: 0, tip: [ 1e300, 0, 400 ] }\n", "'path[0].tip' out of range"},
        {"direction not a number", "path:\n  - { t: 0, direction: [ 0, .nan, -1 ] }\n", "path[0].direction"},
        {"time not a number", "path:\n  - { t: .nan, tip: [0, 0, 400] }\n", "'path[0].t' is not a finite number"},
        {"light not a number", "light: [ .nan, 1, 1 ]\n", "'light' holds a number that is not finite"},
        {"skin not a number", "hand: { skin: [ 1, .nan, 3 ] }\n", "hand.skin"},
        {"finger length infinite", "hand: { finger_length: .inf }\n", "hand.finger_length"},
        {"noise not a number", "background: { noise: .nan }\n", "background.noise"},
        // The new keys.
        {"light level not a number", "light_level:\n  - { t: 0, level: .nan }\n", "light_level[0].level"},
        {"light level negative", "light_level:\n  - { t: 0, level: -1 }\n", "light_level[0].level"},
        {"light level without time", "light_level:\n  - { level: 2 }\n", "light_level[0]"},
        {"light going back", "light_level:\n  - { t: 2, level: 1 }\n  - { t: 1, level: 2 }\n", "time order"},
        {"light not a list", "light_level: 2\n", "'light_level' must be a list"},
        {"hand-free reversed", "hand_free:\n  - { from: 3, to: 2 }\n", "'hand_free[0]' ends before it starts"},
        {"hand-free infinite", "hand_free:\n  - { from: 0, to: .inf }\n", "hand_free[0].to"},
        {"hand-free open", "hand_free:\n  - { from: 1 }\n", "needs 'from' and 'to'"},
        {"label without name", "labels:\n  - { from: 0, to: 1 }\n", "labels[0].name"},
        {"label name a number", "labels:\n  - { name: 3, from: 0, to: 1 }\n", "labels[0].name"},
        {"label not a number", "labels:\n  - { name: \"tap\", from: .nan, to: 1 }\n", "labels[0].from"},
        {"label not a map", "labels:\n  - 4\n", "labels[0]"},
        {"label name breaking the CSV", "labels:\n  - { name: \"tap,hold\", from: 0, to: 1 }\n", "labels[0].name"},
        // The room's keys.
        {"fist above 1", "path:\n  - { t: 0, fist: 1.5 }\n", "path[0].fist"},
        {"backdrop unreadable", "backdrop: { image: \"no_such_picture.jpg\" }\n", "backdrop.image"},
        {"backdrop behind the camera", "backdrop: { distance: -5 }\n", "backdrop.distance"},
        {"backdrop centre of 3", "backdrop: { centre: [1, 2, 3] }\n", "backdrop.centre"},
        {"clutter kind", "clutter:\n  - { kind: \"sofa\", path: [ { position: [0, 0, 900] } ] }\n",
         "unknown clutter kind"},
        {"clutter without a path", "clutter:\n  - { kind: \"bar\" }\n", "clutter[0].path"},
        {"clutter size zero", "clutter:\n  - { kind: \"bar\", size: [100, 0, 0], path: [ { position: [0, 0, 900] } ] }\n",
         "clutter[0].size"},
        {"clutter texture", "clutter:\n  - { kind: \"block\", texture: 2, path: [ { position: [0, 0, 900] } ] }\n",
         "clutter[0].texture"},
        {"clutter position not a number",
         "clutter:\n  - { kind: \"lamp\", path: [ { position: [0, .nan, 900] } ] }\n", "clutter[0].path[0].position"},
        {"clutter going back",
         "clutter:\n  - { kind: \"lamp\", path: [ { t: 2, position: [0, 0, 900] }, { t: 1, position: [0, 0, 900] } ] }\n",
         "time order"},
        {"second hand not a map", "second_hand: 3\n", "'second_hand' must be a map"},
        {"second hand zero direction", "second_hand: { path: [ { t: 0, direction: [0, 0, 0] } ] }\n",
         "second_hand.path[0].direction"},
    };
    for (const Case& c : cases) {
        // The YAML header is put in front of every body, so only the listed text is damaged, not
        // the document start.
        const auto file = test::writeFile(dir / "bad.yml", std::string("%YAML:1.0\n---\n") + c.text);
        SceneScript s;
        // 77 marks the scene. A refused load must leave counterStart at 77 and the path at its
        // default size, which shows that no part of the file was applied before the error was
        // found.
        s.counterStart = 77;
        std::string error;
        EXPECT_FALSE(loadSceneScript(file.string(), s, error)) << c.what;
        EXPECT_NE(error.find(c.fragment), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(s.counterStart, 77) << c.what;
        EXPECT_EQ(s.path.size(), SceneScript().path.size()) << c.what;
    }
    SceneScript s;
    std::string error;
    // A file that does not exist is refused as well, and its error says 'not found'.
    EXPECT_FALSE(loadSceneScript((dir / "absent.yml").string(), s, error));
    EXPECT_NE(error.find("not found"), std::string::npos);
}

TEST(SceneScript, LabelsLightAndHandFreeIntervalsFollowTheSceneTime)
{
    SceneScript s;
    s.path = {{0.0, {0, 0, 400}, {0, 0, -1}, 1.0}, {4.0, {40, 0, 400}, {0, 0, -1}, 1.0}};
    s.lightLevels = {{1.0, 1.0}, {3.0, 3.0}};
    s.handFree = {{1.5, 2.5}};
    s.labels = {{"hold", 0.0, 1.0}, {"hand_free", 1.5, 2.5}, {"all", 0.0, 5.0}};
    s.loop = false;
    // The duration is the longest of the scene's timelines: the path ends at 4 s, but the 'all'
    // label runs to 5 s.
    EXPECT_DOUBLE_EQ(s.duration(), 5.0);
    struct Case {
        double time;
        bool hand;
        double level;
        std::vector<std::string> labels;
    };
    // Light level interpolates between (1 s, 1) and (3 s, 3), so 1.5 s gives 1.5; before the first
    // point it holds 1 and after the last it holds 3. The hand is absent inside the hand-free
    // interval 1.5..2.5 s, which, like labels, includes its start and excludes its end.
    const Case cases[] = {
        {0.0, true, 1.0, {"hold", "all"}},
        {1.0, true, 1.0, {"all"}},  // intervals end before their `to`
        {1.5, false, 1.5, {"hand_free", "all"}},
        {2.0, false, 2.0, {"hand_free", "all"}},
        {2.5, true, 2.5, {"all"}},
        {4.5, true, 3.0, {"all"}},
        {9.0, true, 3.0, {}},  // no loop: the last state holds
    };
    for (const Case& c : cases) {
        HandKeyframe k;
        EXPECT_EQ(s.handAt(c.time, k), c.hand) << c.time;
        EXPECT_NEAR(s.lightLevelAt(c.time), c.level, 1e-12) << c.time;
        EXPECT_EQ(s.labelsAt(c.time), c.labels) << c.time;
    }
    // Looped, the whole scene repeats with its duration, not the path's.
    s.loop = true;
    HandKeyframe k;
    // Looping wraps by the 5 s scene duration: 7 s becomes 2 s, which lies inside the hand-free
    // interval, so there is no hand.
    EXPECT_FALSE(s.handAt(7.0, k));
    // 5.5 s wraps to 0.5 s, where 'hold' (0..1) and 'all' (0..5) both apply.
    EXPECT_EQ(s.labelsAt(5.5), (std::vector<std::string>{"hold", "all"}));
    // 9 s wraps to 4 s, the path's last keyframe, so the tip stands at x 40.
    ASSERT_TRUE(s.handAt(9.0, k));
    EXPECT_NEAR(k.tip[0], 40.0, 1e-9);
    // Without the new keys nothing changes.
    SceneScript plain;
    // With no light levels the level is 1.0, with no labels none are active, and the scene lasts
    // exactly as long as its path.
    EXPECT_DOUBLE_EQ(plain.lightLevelAt(3.0), 1.0);
    EXPECT_TRUE(plain.labelsAt(3.0).empty());
    EXPECT_DOUBLE_EQ(plain.duration(), plain.pathDuration());
}

TEST(SceneScript, NewKeysSurviveTheFileAndOldFilesReadAsBefore)
{
    test::TempDir dir;
    SceneScript s = defaultScene();
    s.lightLevels = {{0.0, 1.0}, {2.0, 0.25}};
    s.handFree = {{1.0, 1.75}};
    s.labels = {{"wave", 0.5, 2.0}, {"tap", 3.0, 3.2}};
    std::string error;
    // Both formats are checked; the file extension chooses which one saveSceneScript writes.
    for (const char* name : {"s.yml", "s.xml"}) {
        ASSERT_TRUE(saveSceneScript((dir / name).string(), s, error)) << error;
        SceneScript loaded;
        ASSERT_TRUE(loadSceneScript((dir / name).string(), loaded, error)) << error;
        ASSERT_EQ(loaded.lightLevels.size(), 2u) << name;
        EXPECT_DOUBLE_EQ(loaded.lightLevels[1].level, 0.25);
        ASSERT_EQ(loaded.handFree.size(), 1u) << name;
        EXPECT_DOUBLE_EQ(loaded.handFree[0].to, 1.75);
        ASSERT_EQ(loaded.labels.size(), 2u) << name;
        EXPECT_EQ(loaded.labels[1].name, "tap");
        EXPECT_DOUBLE_EQ(loaded.labels[1].from, 3.0);
    }
    // A file written without the keys leaves the scene's own lists alone.
    SceneScript old = defaultScene();
    ASSERT_TRUE(saveSceneScript((dir / "old.yml").string(), old, error)) << error;
    // The file lacks the new keys, and it is loaded into a scene that already has two labels. The
    // labels stay, because a load only overwrites what the file gives.
    SceneScript loaded = s;
    ASSERT_TRUE(loadSceneScript((dir / "old.yml").string(), loaded, error)) << error;
    EXPECT_EQ(loaded.labels.size(), 2u);
    SceneScript fresh;
    // Loaded into a default scene instead, the same file leaves all three new lists empty.
    ASSERT_TRUE(loadSceneScript((dir / "old.yml").string(), fresh, error)) << error;
    EXPECT_TRUE(fresh.labels.empty());
    EXPECT_TRUE(fresh.lightLevels.empty());
    EXPECT_TRUE(fresh.handFree.empty());
}

TEST(SceneScript, TheRoomSurvivesTheFileAndMovesWithTheSceneTime)
{
    test::TempDir dir;
    // A picture named relative to the scene file is taken from its folder.
    cv::imwrite((dir / "wall.png").string(), cv::Mat(20, 30, CV_8UC3, cv::Scalar(10, 20, 30)));
    // The backdrop image is named relative to the scene file. The load turns it into a path inside
    // that file's folder, as the check on backdrop.image shows.
    const auto file = test::writeFile(dir / "room.yml", R"(%YAML:1.0
---
path:
  - { t: 0, tip: [0, 0, 400], fist: 0.5 }
backdrop: { image: "wall.png", distance: 1500, width: 1800, centre: [10, -20], brightness: 0.8 }
clutter:
  - { kind: "bar", colour: [10, 20, 30], brightness: 1.5, texture: 0.4, size: [500, 20, 0],
      path: [ { t: 0, position: [0, 0, 900], direction: [0, 1, 0] } ] }
  - { kind: "lamp", size: [50, 0, 0],
      path: [ { t: 0, position: [-100, 0, 900] }, { t: 6, position: [100, 0, 900] } ] }
second_hand: { skin: [90, 120, 180], path: [ { t: 0, tip: [150, 80, 450], pointing: 0.4, fist: 0.8 } ] }
loop: 0
)");
    SceneScript s;
    std::string error;
    ASSERT_TRUE(loadSceneScript(file.string(), s, error)) << error;
    EXPECT_EQ(s.backdrop.image, (dir / "wall.png").string());
    EXPECT_DOUBLE_EQ(s.backdrop.centre[1], -20.0);
    ASSERT_EQ(s.clutter.size(), 2u);
    EXPECT_EQ(s.clutter[0].kind, ClutterKind::Bar);
    // The bar has a single path keyframe and counts as still. The lamp has two keyframes and
    // moves.
    EXPECT_TRUE(s.clutter[0].still());
    EXPECT_FALSE(s.clutter[1].still());
    EXPECT_DOUBLE_EQ(s.duration(), 6.0); // the lamp's path is the longest
    ClutterKeyframe lamp;
    // The lamp goes from x -100 at 0 s to x 100 at 6 s, so at 3 s it is halfway, at x 0.
    ASSERT_TRUE(s.clutterAt(1, 3.0, lamp));
    EXPECT_NEAR(lamp.position[0], 0.0, 1e-9);
    HandKeyframe other, hand;
    // The second hand's path has one keyframe, so at 2 s it holds that keyframe's fist of 0.8.
    ASSERT_TRUE(s.secondHandAt(2.0, other));
    EXPECT_DOUBLE_EQ(other.fist, 0.8);
    // Giving second_hand a skin colour sets ownSkin, so it does not share the first hand's skin.
    EXPECT_TRUE(s.secondHand.ownSkin);
    ASSERT_TRUE(s.handAt(0.0, hand));
    EXPECT_DOUBLE_EQ(hand.fist, 0.5);
    // Hand-free intervals leave the second hand where it is.
    s.handFree = {{0.0, 5.0}};
    // A hand-free interval over 0..5 s hides the first hand at 1 s while the second hand stays
    // visible.
    EXPECT_FALSE(s.handAt(1.0, hand));
    EXPECT_TRUE(s.secondHandAt(1.0, other));

    // Saves the scene with its whole room and reads it back in both formats. The backdrop,
    // clutter, second hand and fist values must all survive.
    for (const char* name : {"again.yml", "again.xml"}) {
        ASSERT_TRUE(saveSceneScript((dir / name).string(), s, error)) << error;
        SceneScript loaded;
        ASSERT_TRUE(loadSceneScript((dir / name).string(), loaded, error)) << name << ": " << error;
        EXPECT_EQ(loaded.backdrop.image, s.backdrop.image) << name;
        EXPECT_DOUBLE_EQ(loaded.backdrop.brightness, 0.8) << name;
        ASSERT_EQ(loaded.clutter.size(), 2u) << name;
        EXPECT_EQ(loaded.clutter[1].kind, ClutterKind::Lamp) << name;
        ASSERT_EQ(loaded.clutter[1].path.size(), 2u) << name;
        EXPECT_DOUBLE_EQ(loaded.clutter[0].texture, 0.4) << name;
        ASSERT_EQ(loaded.secondHand.path.size(), 1u) << name;
        EXPECT_DOUBLE_EQ(loaded.secondHand.path[0].fist, 0.8) << name;
        EXPECT_EQ(loaded.secondHand.skin, cv::Vec3d(90, 120, 180)) << name;
        ASSERT_EQ(loaded.path.size(), 1u) << name;
        EXPECT_DOUBLE_EQ(loaded.path[0].fist, 0.5) << name;
    }
    // A scene without them writes none of their keys.
    ASSERT_TRUE(saveSceneScript((dir / "plain.yml").string(), defaultScene(), error)) << error;
    std::ifstream in(dir / "plain.yml");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search runs over substrings of the whole file text, so any other key that contains one
    // of these words would also fail the check.
    for (const char* key : {"backdrop", "clutter", "second_hand", "fist"}) {
        EXPECT_EQ(text.find(key), std::string::npos) << key;
    }
}

} // namespace
} // namespace halvern_sdk::platform
