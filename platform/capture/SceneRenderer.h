#pragma once
// Renders the scene into the two sensor images through the stereo
// calibration (lens distortion included), and computes the ground truth:
// where the fingertip is in the camera's frame and in the engine's, where
// it lands in each raw and each rectified image, and on demand each view's
// hand mask and depth image.
//
// The engine's frame. The engine works in the rectified master camera's
// frame with its own axis signs: x to the left, y up, z the depth in front
// of the camera, in millimetres. `GroundTruthRecord::engineTip` is the
// true position there, computed from the scene alone: the tip in the master
// camera's frame turned by the rectifying rotation R_master, x and y
// negated. `rectified` and `disparity` are where the rectified projections
// (P_master, P_slave) put that point.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/capture/SceneScript.h"

namespace halvern_sdk::platform {

// The stereo rig: per view intrinsics and distortion; R, T take master
// camera coordinates to slave camera coordinates (X_s = R X_m + T).
struct StereoCalibration {
    std::array<cv::Mat, 2> K;  // 3x3, CV_64F; index 0 master, 1 slave
    std::array<cv::Mat, 2> D;  // 1xN, CV_64F (N = 4, 5, 8, 12 or 14)
    cv::Mat R;                 // 3x3, CV_64F
    cv::Mat T;                 // 3x1, CV_64F
    cv::Size imageSize;        // size the intrinsics belong to
    // The rectification the engine uses (R_master, R_slave, P_master,
    // P_slave of the calibration file): rotation of each raw camera frame
    // into its rectified frame (3x3) and the rectified projection (3x4).
    std::array<cv::Mat, 2> rectRotation;
    std::array<cv::Mat, 2> rectProjection;

    // A plain rig: 640 x 480, focal length 600 px, 60 mm baseline along x,
    // slight radial distortion; rectified as by rectify().
    static StereoCalibration builtIn();

    // Reads K_master, K_slave, D_master, D_slave, R and T of a calibration
    // file, and R_master, R_slave, P_master and P_slave when all four are
    // there (else they are computed by rectify()). The image size comes
    // from "image_width"/"image_height" when present, else from the frame
    // size the principal point is nearest to. False (error set, naming the
    // node) for a missing file, a missing node, a matrix of the wrong shape,
    // a value that is not finite or a focal length that is not positive.
    static bool load(const std::string& path, StereoCalibration& out, std::string& error);

    // Computes the rectification as the calibration generator does
    // (cv::stereoRectify with zero disparity at infinity, every source pixel
    // kept). False (error set) when OpenCV refuses the rig.
    bool rectify(std::string& error);

    // The intrinsics of view `view` scaled to a frame size.
    cv::Mat scaledK(int view, cv::Size frame) const;
    // The rectified projection of view `view` scaled to a frame size.
    cv::Mat scaledP(int view, cv::Size frame) const;
};

// Linear-light gains the sensor registers apply to what is rendered. They
// multiply the scene's light (and its light level) before the 8-bit clamp.
struct SensorResponse {
    double brightness = 1.0;                // exposure x gain relative to the reference
    cv::Vec3d whiteBalance{1.0, 1.0, 1.0};  // B, G, R gains
};

// What the scene holds in one frame. Index 0 is the master view, 1 the slave.
struct GroundTruthRecord {
    std::int64_t frame = 0;               // sample index since the run started
    double time = 0.0;                    // stream time, seconds
    std::array<std::uint16_t, 2> counter{};  // counter stamped per sensor
    bool handPresent = false;             // false also within a hand-free interval
    cv::Point3d tip;                      // fingertip centre, master camera frame (x right, y down)
    std::array<cv::Point2d, 2> image{};   // pixel position in each delivered (raw) image
    std::array<bool, 2> inImage{};        // the position lies inside the image
    // The fingertip in the engine's frame (see above) and where it lies in
    // each rectified image (the slave's column is the master's minus the
    // disparity). Valid when `inEngineFrame` (hand present, in front of
    // both rectified cameras).
    bool inEngineFrame = false;
    cv::Point3d engineTip;
    std::array<cv::Point2d, 2> rectified{};
    double disparity = 0.0;
    double lightLevel = 1.0;              // the scene's light level
    std::vector<std::string> labels;      // labels in force
    // Only when asked for (GroundTruthImages::HandMaskAndDepth), per view in
    // raw image pixels: CV_8U, 255 where the hand is seen, else 0; CV_32F,
    // the depth along the view's optical axis in millimetres where the hand
    // is seen, else 0. Empty otherwise.
    std::array<cv::Mat, 2> handMask;
    std::array<cv::Mat, 2> depth;
};

enum class GroundTruthImages { None, HandMaskAndDepth };

class SceneRenderer {
public:
    SceneRenderer(SceneScript scene, StereoCalibration calibration);

    const SceneScript& scene() const { return m_scene; }
    const StereoCalibration& calibration() const { return m_calibration; }

    // Renders view 0 (master) or 1 (slave) at a stream time into a BGR
    // image of the frame size. `variant` picks one of a few noise patterns.
    // The scene's light level and the response's gains act on linear light
    // before the 8-bit clamp, and the background's sensor noise is added
    // after them; at level 1 with a neutral response the image is the scene
    // as rendered. Thread-safe: the two views may be rendered
    // at once.
    void render(int view, double time, cv::Size frame, const SensorResponse& response,
                std::uint32_t variant, cv::Mat& out);

    // Builds a view's per-pixel tables for a frame size now (a few hundred
    // milliseconds for 640 x 480), so the first render costs no more than
    // any other. Rendering builds them when they are missing.
    void prepare(int view, cv::Size frame);
    // Whether a view's tables for a frame size are built.
    bool prepared(int view, cv::Size frame) const;

    // The ground truth at a stream time (frame and counters left 0).
    // Thread-safe.
    GroundTruthRecord groundTruth(double time, cv::Size frame,
                                  GroundTruthImages images = GroundTruthImages::None) const;

private:
    struct ViewCache;
    std::shared_ptr<ViewCache> cacheFor(int view, cv::Size frame) const;

    SceneScript m_scene;
    StereoCalibration m_calibration;
    // Per-view tables, built on first use (or by prepare()).
    mutable std::mutex m_cacheMutex;
    mutable std::array<std::shared_ptr<ViewCache>, 2> m_cache;
};

} // namespace halvern_sdk::platform
