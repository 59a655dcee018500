#pragma once
// The stereo calibration of the camera pair and the conversions between 3-D
// positions and image positions that the interaction-zone handler offers.

#include <array>
#include <cstdint>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::data_abstraction {

// Index of each of the eight ints of GEOMETRICAL_CALIB_DATA::ValidBox.
enum VALID_BOX_INDEX : int {
    VALID_BOX_MASTER_ROW_START = 0,
    VALID_BOX_MASTER_ROW_END = 1,
    VALID_BOX_MASTER_COL_START = 2,
    VALID_BOX_MASTER_COL_END = 3,
    VALID_BOX_SLAVE_ROW_START = 4,
    VALID_BOX_SLAVE_ROW_END = 5,
    VALID_BOX_SLAVE_COL_START = 6,
    VALID_BOX_SLAVE_COL_END = 7,
};

// One stereo calibration, either at the input resolution or at half of it.
// The first twelve matrices carry the names of the calibration file's nodes;
// Reprojection, the masks and ValidBox are derived when the rectification is
// set up. Copies never share matrix data with their source.
//
// The engine's 3-D frame is the rectified master camera's, in millimetres,
// x to the left, y up, z the depth: the rectified images follow P_master
// (the rectification maps use it as their new camera matrix), so every
// conversion between that frame and rectified pixels goes through
// P_master's left 3 x 3, never K_master (which describes the raw image).
struct GEOMETRICAL_CALIB_DATA {
    cv::Mat Error;
    cv::Mat K_master;
    cv::Mat K_slave;
    cv::Mat D_master;
    cv::Mat D_slave;
    cv::Mat R;
    cv::Mat T;
    cv::Mat P_master;
    cv::Mat P_slave;
    cv::Mat Q;
    cv::Mat R_master;
    cv::Mat R_slave;
    cv::Mat Reprojection;
    cv::Mat Mask_master;
    cv::Mat Mask_slave;
    // Master then slave: row start, row end, column start, column end of the
    // valid rectified area (see VALID_BOX_INDEX); -1 until derived.
    std::array<int32_t, 8> ValidBox;

    GEOMETRICAL_CALIB_DATA();
    GEOMETRICAL_CALIB_DATA(const GEOMETRICAL_CALIB_DATA& other);
    GEOMETRICAL_CALIB_DATA& operator=(const GEOMETRICAL_CALIB_DATA& other);
    ~GEOMETRICAL_CALIB_DATA() = default;

    // 0 when every matrix the geometry relies on has its required shape;
    // otherwise reports "Calibration data not loaded correctly" and gives -1.
    RESULT checkCalibrationData() const;
};

// Reads the twelve nodes of a stereo calibration file ("Error", "K_master",
// "K_slave", "D_master", "D_slave", "R", "T", "P_master", "P_slave", "Q",
// "R_master", "R_slave") into `calib`, every matrix as 64-bit floats; the
// derived fields are left as they are. "Error" may be a matrix or a plain
// number (as OpenCV's stereo-calibration samples write it) and may be
// missing, as may the distortion vectors, "R", "T" and "Q"; the camera,
// projection and rectification matrices must be there. A matrix node is read
// only when its stated size (at most 16 x 16, one channel) matches the
// values it holds, so a damaged size never asks for memory. Values are checked:
// every element finite, focal lengths in (0, 100000] pixels and the baseline
// of P_slave in (0, 1000] millimetres.
// 0; RESULT_DATA_FILE_MISSING (-9) without a report when the file cannot be
// read, and with a report naming the file and the node when it is refused.
// `calib` is written only on success. Safe on any thread; takes no lock.
RESULT readCalibrationFile(const std::string& path, GEOMETRICAL_CALIB_DATA& calib);

// P_master's left 3 x 3 (64-bit floats): the camera matrix of the rectified
// master image. Empty unless P_master is 3 x 4. Safe on any thread.
cv::Mat rectifiedCameraMatrix(const GEOMETRICAL_CALIB_DATA& calib);

// What the conversions need to know of the handler besides its calibration.
struct GeometryWindow {
    int state = 0;          // 0 whole frame, 1 region of interest
    cv::Rect masterRect{};  // region rectangles in input-frame pixels
    cv::Rect slaveRect{};
    float scale = 1.0f;     // region-window pixels per input-frame pixel
    int inputWidth = 0;     // columns of the input frame
    int halfWidth = 0;      // inputWidth / 2
};

// The eight conversions between a candidate's 3-D position (x, y, z) and its
// master-image column u, row v and disparity d. A CameraGeometry takes the
// numbers it needs from the calibration when it is made, so it stays valid
// when the record changes afterwards. Positions project through the
// rectified camera matrix (rectifiedCameraMatrix) and reproject through
// Reprojection, its inverse times P_slave(0, 3). With a record whose
// P_master, P_slave or Reprojection lacks its shape, the results are NaN.
//
// The candidate operations accept any record with float members x, y, z, u,
// v and d (Candidate3D and the records derived from it).
class CameraGeometry {
public:
    CameraGeometry(const GEOMETRICAL_CALIB_DATA& calib, const GeometryWindow& window);

    // Sets u, v and d from x, y and z.
    template <class Candidate>
    void project3Dto2D(Candidate& c) const
    {
        project(c.x, c.y, c.z, c.u, c.v, c.d);
    }

    // Sets u, v and d in region-window coordinates.
    template <class Candidate>
    void project3Dto2DInROI(Candidate& c) const
    {
        project(c.x, c.y, c.z, c.u, c.v, c.d);
        toWindow(c.u, c.v, c.d);
    }

    // Sets x, y and z from u, v and d.
    template <class Candidate>
    void reproject2Dto3D(Candidate& c) const
    {
        reproject(c.u, c.v, c.d, c.x, c.y, c.z);
    }

    // Sets x, y and z from u, v and d given in region-window coordinates;
    // u, v and d keep their values.
    template <class Candidate>
    void reproject2DInROIto3D(Candidate& c) const
    {
        float u = c.u, v = c.v, d = c.d;
        fromWindow(u, v, d);
        reproject(u, v, d, c.x, c.y, c.z);
    }

    // Rewrites u, v and d in input-frame pixels.
    template <class Candidate>
    void toInputResolution(Candidate& c) const
    {
        toInput(c.u, c.v, c.d);
    }

    float depth2Disparity(float depth) const;
    float physicalWidth2Pixels(const float& length, const float& depth) const;
    float depthResolution(float depth, float disparityStep) const;

    // The plain forms behind the candidate operations.
    void project(float x, float y, float z, float& u, float& v, float& d) const;
    void reproject(float u, float v, float d, float& x, float& y, float& z) const;
    void toWindow(float& u, float& v, float& d) const;
    void fromWindow(float& u, float& v, float& d) const;
    void toInput(float& u, float& v, float& d) const;

private:
    bool inRegion() const { return m_window.state != 0; }
    // Horizontal offset of the slave region against the master region.
    float regionShift() const;

    double m_K[3][3];
    double m_Rp[3][3];
    double m_p;  // element (0, 3) of P_slave
    GeometryWindow m_window;
};

} // namespace halvern_sdk::data_abstraction
