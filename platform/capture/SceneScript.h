#pragma once
// The scene the simulated stereo camera films: background, a hand with a
// pointing finger moving along a 3-D path, the faults to inject into the
// sensors' samples, and how the streams run.
//
// Coordinates are those of the master sensor's camera frame in the
// calibration's units (millimetres): x right, y down, z away from the
// camera. The path gives the fingertip (the centre of the index finger's
// rounded end) and the finger's direction from knuckle to tip; between
// keyframes both are interpolated linearly, and the path repeats when
// `loop` is set.
//
// Scene file (YAML or XML read through cv::FileStorage), every key optional:
//   background: { colour: [B, G, R], gradient: 0.3, noise: 2.0 }
//   hand: { skin: [B, G, R], finger_length: 75, finger_radius: 9,
//           palm_width: 80, palm_length: 90, palm_thickness: 28 }
//   light: [x, y, z]                       # direction the light travels
//   path:
//     - { t: 0.0, tip: [x, y, z], direction: [dx, dy, dz], pointing: 1.0 }
//   loop: 1
//   faults:
//     - { kind: "drop", sensor: 0, frame: 30 }
//     - { kind: "delay", sensor: 1, frame: 40, ms: 80 }
//     - { kind: "corrupt", sensor: 0, frame: 50 }
//     - { kind: "truncate", sensor: 1, frame: 60, keep: 0.5 }
//     - { kind: "counter_jump", sensor: -1, frame: 70, amount: 5 }
//   stream: { counter_start: 1, pacing: "realtime", jpeg_quality: 85 }
//   ground_truth_file: "/path/to/ground_truth.csv"
//   light_level:
//     - { t: 0.0, level: 1.0 }
//     - { t: 4.0, level: 3.0 }
//   hand_free:
//     - { from: 2.0, to: 3.5 }
//   labels:
//     - { name: "wave", from: 0.5, to: 2.0 }
//   backdrop: { image: "/path/to/picture.jpg", distance: 1500, width: 2000,
//               centre: [x, y], brightness: 1.0 }
//   clutter:
//     - { kind: "bar", colour: [B, G, R], brightness: 1.0, texture: 0.3,
//         size: [a, b, c], path: [ { t: 0.0, position: [x, y, z],
//                                   direction: [dx, dy, dz] } ] }
//   second_hand: { skin: [B, G, R], path: [ { t: 0.0, tip: [x, y, z],
//                  direction: [dx, dy, dz], pointing: 0.0, fist: 1.0 } ] }
// `pointing` blends an open hand (0, fingers stretched) into a pointing hand
// (1, only the index finger stretched). Sensor 0 is the master (0xC1),
// 1 the slave (0xC2), -1 both. `frame` counts the samples of a sensor since
// the graph last started running, from 0.
//
// `light_level` scales the light the scene sends into the sensors (1 is the
// reference; keyframes interpolated linearly, the first and last held);
// the sensors' exposure and gain act on that linear light before the 8-bit
// clamp, so a short exposure keeps a bright scene from saturating. Without
// keyframes the level is 1 and the scene renders as it always did.
// `hand_free` intervals [from, to) have no hand in the scene at all, while
// the path keeps its own time. `labels` name intervals [from, to) of the
// scene (a "wave", a "tap", a "hold", "hand_free"...) for checks that
// compare what the engine saw with what the scene did; they change nothing
// in the images. Intervals may overlap and nest. A label's name is up to 64
// letters, digits, '_', '-' or '.'.
//
// A keyframe's `fist` (default 0) closes the hand further: at 1 the index
// finger is curled like the others, a closed fist (the path still names
// where the stretched fingertip would be).
//
// The room. `backdrop` hangs a picture (any image file OpenCV reads; a
// relative path is taken from the scene file's folder) on the plane
// z = `distance`, `width` millimetres wide, centred at (x, y) of that plane;
// rays that miss it see the plain background. `clutter` objects stand
// between: a "bar" (a rod `size[0]` long with radius `size[1]`, along its
// direction), a "block" (a box `size[0]` wide, `size[1]` along its direction
// and `size[2]` deep) and a "lamp" (a glowing ball of radius `size[0]`, not
// shaded: above brightness 1 it clips). `colour` times `brightness` is an
// object's colour; `texture` (0..1) stripes a bar and chequers a block. An
// object with one keyframe stands still; with more it moves along its path
// as the hand does. `second_hand` is a second hand (the other hand: its
// thumb on the other side) with a path of its own, the main hand's size and
// its own skin (the main hand's when absent); hand-free intervals do not
// apply to it. Without these keys a scene renders as it always did.
//
// Scene time: the stream's time in seconds. With `loop` the whole scene
// (path, light, hand-free intervals and labels alike) repeats with the
// period duration(); without it the last state holds. Every number is
// checked: a non-finite or out-of-range value refuses the whole file with
// a report naming its key (and entry index).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace halvern_sdk::platform {

struct HandKeyframe {
    double time = 0.0;                  // seconds since the stream started
    cv::Vec3d tip{0.0, 0.0, 450.0};     // fingertip centre
    cv::Vec3d direction{0.0, 0.0, -1.0};  // knuckle to tip (need not be unit)
    double pointing = 1.0;              // 0 open hand .. 1 pointing
    double fist = 0.0;                  // 0 as `pointing` says .. 1 closed fist
};

enum class ClutterKind { Bar, Block, Lamp };

struct ClutterKeyframe {
    double time = 0.0;
    cv::Vec3d position{0.0, 0.0, 800.0};  // the object's centre
    cv::Vec3d direction{0.0, 1.0, 0.0};   // its long axis (need not be unit)
};

// An object of the room between the backdrop and the camera.
struct ClutterObject {
    ClutterKind kind = ClutterKind::Block;
    cv::Vec3d colour{128.0, 128.0, 128.0};  // B, G, R
    double brightness = 1.0;
    double texture = 0.0;                   // 0 plain .. 1 strong pattern
    cv::Vec3d size{40.0, 40.0, 40.0};       // millimetres, by kind (see above)
    std::vector<ClutterKeyframe> path;      // sorted by time; one keyframe: still

    // Still when it has at most one place.
    bool still() const;
};

// A picture on a plane facing the camera.
struct Backdrop {
    std::string image;                 // empty: no picture
    double distance = 1500.0;          // millimetres along z
    double width = 2000.0;             // millimetres on the plane
    cv::Vec2d centre{0.0, 0.0};        // x, y of the picture's centre on the plane
    double brightness = 1.0;
};

// The hand that does not point: its own path and skin.
struct SecondHand {
    std::vector<HandKeyframe> path;    // sorted by time; empty: no second hand
    bool ownSkin = false;              // else the main hand's
    cv::Vec3d skin{105.0, 140.0, 200.0};
};

// The clutter objects a scene may hold at most (each is traced per pixel).
inline constexpr std::size_t SCENE_CLUTTER_LIMIT = 64;
// Largest clutter size, backdrop width or distance (millimetres).
inline constexpr double SCENE_SIZE_LIMIT = 100000.0;

enum class FaultKind { Drop, Delay, Corrupt, Truncate, CounterJump };

struct SensorFault {
    FaultKind kind = FaultKind::Drop;
    int sensor = 0;            // 0 master, 1 slave, -1 both
    std::int64_t frame = 0;    // sample index since the run started
    int delayMs = 0;           // Delay: how late the sample comes
    double keep = 0.5;         // Truncate: fraction of the JPEG data kept
    int amount = 0;            // CounterJump: added to the counter from `frame` on
};

enum class Pacing {
    Realtime,  // one sample per frame period
    Free,      // as fast as the samples are consumed; the sensors stay in step
};

// A span of scene time, [from, to).
struct SceneInterval {
    double from = 0.0;
    double to = 0.0;
    bool contains(double time) const { return time >= from && time < to; }
};

// A named span of scene time ("wave", "tap", "hold", "hand_free", ...).
struct SceneLabel {
    std::string name;
    double from = 0.0;
    double to = 0.0;
    bool contains(double time) const { return time >= from && time < to; }
};

struct LightKeyframe {
    double time = 0.0;   // seconds
    double level = 1.0;  // linear light relative to the reference, >= 0
};

// Largest magnitude of a coordinate in a scene (millimetres): far beyond any
// camera's reach, small enough that no projection overflows.
inline constexpr double SCENE_COORDINATE_LIMIT = 1.0e6;
// Scene times and interval ends lie in 0..SCENE_TIME_LIMIT seconds.
inline constexpr double SCENE_TIME_LIMIT = 1.0e6;
// Upper limit of a light level.
inline constexpr double SCENE_LIGHT_LIMIT = 1000.0;

struct SceneScript {
    cv::Vec3d backgroundColour{70.0, 80.0, 90.0};  // B, G, R
    double backgroundGradient = 0.35;  // darkening from top to bottom, 0..1
    double noise = 2.0;                // sensor noise, standard deviation in grey levels

    cv::Vec3d skin{105.0, 140.0, 200.0};  // B, G, R
    double fingerLength = 75.0;
    double fingerRadius = 9.0;
    double palmWidth = 80.0;
    double palmLength = 90.0;
    double palmThickness = 28.0;
    cv::Vec3d light{-0.3, 0.4, 1.0};  // direction the light travels

    std::vector<HandKeyframe> path;  // sorted by time; empty: no hand
    bool loop = true;
    std::vector<SensorFault> faults;

    std::uint16_t counterStart = 1;
    Pacing pacing = Pacing::Realtime;
    int jpegQuality = 85;
    std::string groundTruthFile;  // empty: ground truth kept in memory only

    std::vector<LightKeyframe> lightLevels;  // sorted by time; empty: level 1
    std::vector<SceneInterval> handFree;     // no hand within these
    std::vector<SceneLabel> labels;

    Backdrop backdrop;
    std::vector<ClutterObject> clutter;
    SecondHand secondHand;

    // The hand state at a stream time (path interpolated; looped when
    // `loop`). False when the path is empty or the time is hand-free.
    bool handAt(double time, HandKeyframe& out) const;
    // The second hand at a stream time; false without its path.
    bool secondHandAt(double time, HandKeyframe& out) const;
    // Clutter object `index` at a stream time; false for an object without
    // a path (or no such object).
    bool clutterAt(std::size_t index, double time, ClutterKeyframe& out) const;
    // The light level at a stream time.
    double lightLevelAt(double time) const;
    // The names of the labels in force at a stream time, in file order.
    std::vector<std::string> labelsAt(double time) const;
    // Time of the last path keyframe (0 without a path).
    double pathDuration() const;
    // The scene's period: the latest time a keyframe or interval names.
    double duration() const;
    // A stream time mapped into the scene (wrapped when `loop`).
    double sceneTime(double time) const;
};

// The scene used when no scene file is given: a hand 300..700 mm in front
// of the camera, waving with an open hand, then pointing and moving.
SceneScript defaultScene();

// Reads a scene file over the defaults. False (and `error` set, the scene
// untouched) for a missing or unreadable file or a bad value. A key given
// in the file replaces the default's list or value whole.
bool loadSceneScript(const std::string& path, SceneScript& scene, std::string& error);

// Writes a scene in the file format above; false when it cannot be written.
bool saveSceneScript(const std::string& path, const SceneScript& scene, std::string& error);

} // namespace halvern_sdk::platform
