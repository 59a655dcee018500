#pragma once
// Renders the scene into the two sensor images through the stereo
// calibration (lens distortion included), and computes where the fingertip
// lands in each image (the ground truth).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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

    // A plain rig: 640 x 480, focal length 600 px, 60 mm baseline along x,
    // slight radial distortion.
    static StereoCalibration builtIn();

    // Reads K_master, K_slave, D_master, D_slave, R and T of a calibration
    // file through cv::FileStorage. The image size comes from
    // "image_width"/"image_height" when present, else from the frame size
    // the principal point is nearest to. False (error set) for a missing
    // file, a missing node or a matrix of the wrong shape.
    static bool load(const std::string& path, StereoCalibration& out, std::string& error);

    // The intrinsics of view `view` scaled to a frame size.
    cv::Mat scaledK(int view, cv::Size frame) const;
};

// Linear-light gains the sensor registers apply to what is rendered.
struct SensorResponse {
    double brightness = 1.0;                // exposure x gain relative to the reference
    cv::Vec3d whiteBalance{1.0, 1.0, 1.0};  // B, G, R gains
};

// Where the fingertip is in one frame.
struct GroundTruthRecord {
    std::int64_t frame = 0;               // sample index since the run started
    double time = 0.0;                    // scene time, seconds
    std::array<std::uint16_t, 2> counter{};  // counter stamped per sensor (0 master, 1 slave)
    bool handPresent = false;
    cv::Point3d tip;                      // master camera frame
    std::array<cv::Point2d, 2> image{};   // pixel position in each delivered image
    std::array<bool, 2> inImage{};        // the position lies inside the image
};

class SceneRenderer {
public:
    SceneRenderer(SceneScript scene, StereoCalibration calibration);

    const SceneScript& scene() const { return m_scene; }
    const StereoCalibration& calibration() const { return m_calibration; }

    // Renders view 0 (master) or 1 (slave) at a scene time into a BGR image
    // of the frame size. `variant` picks one of a few noise patterns.
    // Thread-safe: the two views may be rendered at once.
    void render(int view, double time, cv::Size frame, const SensorResponse& response,
                std::uint32_t variant, cv::Mat& out);

    // The fingertip's position at a time and where it projects in both views.
    GroundTruthRecord groundTruth(double time, cv::Size frame) const;

private:
    struct ViewCache;
    std::shared_ptr<ViewCache> cacheFor(int view, cv::Size frame);

    SceneScript m_scene;
    StereoCalibration m_calibration;
    std::mutex m_cacheMutex;
    std::array<std::shared_ptr<ViewCache>, 2> m_cache;
};

} // namespace halvern_sdk::platform
