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
// `pointing` blends an open hand (0, fingers stretched) into a pointing hand
// (1, only the index finger stretched). Sensor 0 is the master (0xC1),
// 1 the slave (0xC2), -1 both. `frame` counts the samples of a sensor since
// the graph last started running, from 0.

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
};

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

    // The hand state at a time (path interpolated; looped when `loop`).
    // False when the path is empty.
    bool handAt(double time, HandKeyframe& out) const;
    double pathDuration() const;
};

// The scene used when no scene file is given: a hand 300..700 mm in front
// of the camera, waving with an open hand, then pointing and moving.
SceneScript defaultScene();

// Reads a scene file over the defaults. False (and `error` set, the scene
// untouched) for a missing or unreadable file or a bad value.
bool loadSceneScript(const std::string& path, SceneScript& scene, std::string& error);

// Writes a scene in the file format above; false when it cannot be written.
bool saveSceneScript(const std::string& path, const SceneScript& scene, std::string& error);

} // namespace halvern_sdk::platform
