/*
 * Builds and adjusts PhysicalROI zones from the handler's active calibration: from two blob
 * depths, from column, row and disparity ranges, or from a 3-D box, and shifts a zone until its
 * image boxes fit admissible limits. Each function fills box2D[0] for the master camera and
 * box2D[1] for the slave camera, whose column is u - d at the master row. The functions use
 * handler.geometry() and the handler's getters, not lockedGeometry(). The two rounding helpers
 * turn floats into ints with saturation, so extreme or non-finite projections still give usable
 * rectangles.
 */
#include "zarun/shared_modules/PhysicalROIUtils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace halvern_sdk {
namespace {
// Toward zero, saturated to the int range (NaN gives 0).
int truncToInt(float value)
{
    // NaN is the only value unequal to itself; converting NaN or an out-of-range float to int is
    // undefined, hence these guards.
    if (!(value == value)) {
        return 0;
    }
    // 2147483647.0f is stored as 2^31 in float, so >= catches every value that would overflow int.
    if (value >= 2147483647.0f) {
        return INT_MAX;
    }
    if (value <= -2147483648.0f) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}

// Nearest integer, ties to even, kept within +-2^29 so that a corner at the
// camera plane (an infinite projection) neither overflows the conversion nor
// the rectangle arithmetic after it (NaN gives 0).
int roundToInt(float value)
{
    // 2^29 leaves headroom: x = -2^29 plus a width of 2^30 still fits in int.
    constexpr float LIMIT = 536870912.0f;
    if (!(value == value)) {
        return 0;
    }
    // Under the default rounding mode nearbyint rounds ties to even: 2.5 gives 2, 3.5 gives 4.
    return static_cast<int>(std::nearbyint(std::clamp(value, -LIMIT, LIMIT)));
}
} // namespace
} // namespace halvern_sdk

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::GEOMETRICAL_CALIB_DATA;
using data_abstraction::PhysicalROI;

namespace {

// Any depth other than CV_32F is read as double, so callers check hasShape first.
double element(const cv::Mat& m, int r, int c)
{
    return m.depth() == CV_32F ? static_cast<double>(m.at<float>(r, c)) : m.at<double>(r, c);
}

// True only for a non-empty single-channel float or double matrix of exactly rows x cols.
bool hasShape(const cv::Mat& m, int rows, int cols)
{
    return !m.empty() && m.rows == rows && m.cols == cols && m.channels() == 1 &&
           (m.depth() == CV_32F || m.depth() == CV_64F);
}

} // namespace

// Zone spanning the whole width x height image between the two depths, with x and y bounds taken
// from the view frustum at the far depth.
RESULT blobDistances2PhysicalROI(const PhysicalROIHandler& handler, unsigned width, unsigned height,
                                 const std::pair<int, int>& distances, PhysicalROI& roi)
{
    const GEOMETRICAL_CALIB_DATA& calib = handler.getCalibData();
    // The working frame is rectified: its camera matrix is P_master's.
    const cv::Mat k = data_abstraction::rectifiedCameraMatrix(calib);
    // Fails before roi is written when the camera matrix is empty or P_slave is not a 3x4 float or
    // double matrix.
    if (k.empty() || !hasShape(calib.P_slave, 3, 4)) {
        return RESULT_FAILURE;
    }
    const double fx = k.at<double>(0, 0);
    const double fy = k.at<double>(1, 1);
    const double cx = k.at<double>(0, 2);
    const double cy = k.at<double>(1, 2);
    // Ratio of P_slave's fourth-column entry to its focal entry; it widens the far x bound.
    const double b = element(calib.P_slave, 0, 3) / element(calib.P_slave, 0, 0);
    const double zmin = distances.first;
    const double zmax = distances.second;
    const double W = width;
    const double H = height;

    Candidate3D centre;
    centre.x = 0.0f;
    centre.y = 0.0f;
    centre.z = static_cast<float>((zmin + zmax) * 0.5);
    centre.u = 0.0f;
    centre.v = 0.0f;
    roi.centre = centre;
    // Example: fx 500, cx 320, W 640, zmax 1000 gives x from -640 to 640 + b.
    roi.box3D.xRange = {static_cast<float>(-zmax / fx * cx), static_cast<float>(zmax / fx * (W - cx) + b)};
    roi.box3D.yRange = {static_cast<float>(-zmax / fy * cy), static_cast<float>(zmax / fy * (H - cy))};
    roi.box3D.zRange = {static_cast<float>(distances.first), static_cast<float>(distances.second)};
    // Both cameras get the full image whatever the depths.
    for (BoundingBox2D& box : roi.box2D) {
        box.rowRange = {0, static_cast<int32_t>(height)};
        box.colRange = {0, static_cast<int32_t>(width)};
    }
    return RESULT_OK;
}

// Reprojects the six face centres of the image-space box (each axis at one extreme, the other two
// at their middles) and keeps the min and max of each 3-D coordinate. Box corners are not sampled.
// Example: cols 100..200, rows 50..150, disparities 20..40 give points such as (100, 100, 30),
// whose slave column is 70.
RESULT xyzRanges2PhysicalROI(const PhysicalROIHandler& handler, const std::pair<float, float>& colRange,
                             const std::pair<float, float>& rowRange,
                             const std::pair<float, float>& disparityRange, PhysicalROI& roi)
{
    const float colMid = (colRange.first + colRange.second) * 0.5f;
    const float rowMid = (rowRange.first + rowRange.second) * 0.5f;
    const float dispMid = (disparityRange.first + disparityRange.second) * 0.5f;
    const float points[6][3] = {
        {colRange.first, rowMid, dispMid},       {colRange.second, rowMid, dispMid},
        {colMid, rowRange.first, dispMid},       {colMid, rowRange.second, dispMid},
        {colMid, rowMid, disparityRange.first},  {colMid, rowMid, disparityRange.second},
    };
    const data_abstraction::CameraGeometry geometry = handler.geometry();
    // In window state the ranges are read as window coordinates.
    const bool window = handler.getState() == ROI_HANDLER_WINDOW;

    float lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    float slaveMin = 0.0f, slaveMax = 0.0f;
    for (int i = 0; i < 6; ++i) {
        Candidate3D p;
        p.u = points[i][0];
        p.v = points[i][1];
        p.d = points[i][2];
        if (window) {
            geometry.reproject2DInROIto3D(p);
        } else {
            geometry.reproject2Dto3D(p);
        }
        const float xyz[3] = {p.x, p.y, p.z};
        const float slaveCol = p.u - p.d;
        for (int a = 0; a < 3; ++a) {
            // The first point seeds both bounds, so no sentinel is needed.
            lo[a] = i == 0 ? xyz[a] : std::min(lo[a], xyz[a]);
            hi[a] = i == 0 ? xyz[a] : std::max(hi[a], xyz[a]);
        }
        slaveMin = i == 0 ? slaveCol : std::min(slaveMin, slaveCol);
        slaveMax = i == 0 ? slaveCol : std::max(slaveMax, slaveCol);
    }

    roi.box3D.xRange = {lo[0], hi[0]};
    roi.box3D.yRange = {lo[1], hi[1]};
    roi.box3D.zRange = {lo[2], hi[2]};
    Candidate3D centre;
    centre.x = (lo[0] + hi[0]) * 0.5f;
    centre.y = (lo[1] + hi[1]) * 0.5f;
    centre.z = (lo[2] + hi[2]) * 0.5f;
    // The centre's u and v come from the frame form project3Dto2D even in window state.
    geometry.project3Dto2D(centre);
    roi.centre = centre;

    BoundingBox2D& master = roi.box2D[0];
    // Truncation toward zero: 99.7 gives 99 and -0.5 gives 0.
    master.rowRange = {truncToInt(rowRange.first), truncToInt(rowRange.second)};
    master.colRange = {truncToInt(colRange.first), truncToInt(colRange.second)};
    BoundingBox2D& slave = roi.box2D[1];
    // The slave shares the master rows; only its columns move by the disparity.
    slave.rowRange = master.rowRange;
    slave.colRange = {truncToInt(slaveMin), truncToInt(slaveMax)};
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun

namespace halvern_sdk::utils {

using data_abstraction::CameraGeometry;
using data_abstraction::GEOMETRICAL_CALIB_DATA;
using data_abstraction::PhysicalROI;

namespace {

// The eight corners in the order x min before x max, then y, then z.
std::array<std::array<float, 3>, 8> corners(const BoundingBox3D& box)
{
    // Index = xi + 2*yi + 4*zi, so out[5] is (x max, y min, z max).
    std::array<std::array<float, 3>, 8> out{};
    const float xs[2] = {box.xRange.first, box.xRange.second};
    const float ys[2] = {box.yRange.first, box.yRange.second};
    const float zs[2] = {box.zRange.first, box.zRange.second};
    int i = 0;
    for (float z : zs) {
        for (float y : ys) {
            for (float x : xs) {
                out[i++] = {x, y, z};
            }
        }
    }
    return out;
}

void moveX(PhysicalROI& roi, float delta)
{
    // Box and centre move together, so the centre stays mid-box; its u and v are not updated.
    roi.box3D.xRange.first += delta;
    roi.box3D.xRange.second += delta;
    roi.centre.x += delta;
}

void moveY(PhysicalROI& roi, float delta)
{
    roi.box3D.yRange.first += delta;
    roi.box3D.yRange.second += delta;
    roi.centre.y += delta;
}

void moveZ(PhysicalROI& roi, float delta)
{
    roi.box3D.zRange.first += delta;
    roi.box3D.zRange.second += delta;
    roi.centre.z += delta;
}

} // namespace

// Projects the eight corners and keeps the master column, row and slave column extremes, each
// clamped to ValidBox. Example: corner u values of -20 and 600 with valid columns 0..639 give
// colRange 0..600.
RESULT boundingBox3D2PhysicalROI(const zarun::PhysicalROIHandler& handler, const BoundingBox3D& box,
                                 PhysicalROI& roi)
{
    const GEOMETRICAL_CALIB_DATA& calib = handler.getCalibData();
    ZARUN_CHECK(calib.checkCalibrationData());

    roi.box3D = box;
    const CameraGeometry geometry = handler.geometry();
    const auto& valid = calib.ValidBox;
    // Sentinels of plus and minus 2^31. If every projection is NaN, no comparison succeeds and
    // truncToInt saturates them to INT_MAX and INT_MIN.
    float minU = 2147483648.0f, maxU = -2147483648.0f;
    float minV = 2147483648.0f, maxV = -2147483648.0f;
    float minS = 2147483648.0f, maxS = -2147483648.0f;
    // The bound is applied only when a new extreme appears, so the kept minimum never goes below
    // it.
    const auto keepMin = [](float& current, float value, int bound) {
        if (value < current) {
            current = std::max(value, static_cast<float>(bound));
        }
    };
    const auto keepMax = [](float& current, float value, int bound) {
        if (value > current) {
            current = std::min(value, static_cast<float>(bound));
        }
    };
    for (const auto& corner : corners(box)) {
        float u, v, d;
        geometry.project(corner[0], corner[1], corner[2], u, v, d);
        const float s = u - d;
        keepMin(minU, u, valid[data_abstraction::VALID_BOX_MASTER_COL_START]);
        keepMax(maxU, u, valid[data_abstraction::VALID_BOX_MASTER_COL_END]);
        keepMin(minV, v, valid[data_abstraction::VALID_BOX_MASTER_ROW_START]);
        keepMax(maxV, v, valid[data_abstraction::VALID_BOX_MASTER_ROW_END]);
        keepMin(minS, s, valid[data_abstraction::VALID_BOX_SLAVE_COL_START]);
        keepMax(maxS, s, valid[data_abstraction::VALID_BOX_SLAVE_COL_END]);
    }
    roi.box2D[0].rowRange = {truncToInt(minV), truncToInt(maxV)};
    roi.box2D[0].colRange = {truncToInt(minU), truncToInt(maxU)};
    roi.box2D[1].rowRange = roi.box2D[0].rowRange;
    roi.box2D[1].colRange = {truncToInt(minS), truncToInt(maxS)};

    roi.centre.x = (box.xRange.first + box.xRange.second) * 0.5f;
    roi.centre.y = (box.yRange.first + box.yRange.second) * 0.5f;
    roi.centre.z = (box.zRange.first + box.zRange.second) * 0.5f;
    geometry.project3Dto2D(roi.centre);
    return RESULT_OK;
}

// Fills unset (-1) admissible boxes from ValidBox, fits the z range into depthRange, then nudges
// the box in x and y until both projected rectangles fit. side is 1 when the zone ends nearer than
// the range and 2 when it ends farther.
RESULT shiftPhysicalROIToAdmissible(const zarun::PhysicalROIHandler& handler, PhysicalROI& roi, int& side,
                                    const std::pair<float, float>& depthRange, bool,
                                    std::array<BoundingBox2D, 2> admissible)
{
    side = 0;
    const GEOMETRICAL_CALIB_DATA& calib = handler.getCalibData();
    ZARUN_CHECK(calib.checkCalibrationData());

    for (int k = 0; k < 2; ++k) {
        BoundingBox2D& box = admissible[k];
        if (box.rowRange.first == -1 || box.rowRange.second == -1 || box.colRange.first == -1 ||
            box.colRange.second == -1) {
            // ValidBox is read as four values per camera: row start, row end, col start, col end.
            box.rowRange = {calib.ValidBox[4 * k + 0], calib.ValidBox[4 * k + 1]};
            box.colRange = {calib.ValidBox[4 * k + 2], calib.ValidBox[4 * k + 3]};
        }
    }

    const float nearest = depthRange.first;
    const float farthest = depthRange.second;
    // Example: range 200..800, z 100..900. The near shift of +100 gives 200..1000 and the far
    // shift of -200 gives 0..800; the near side is still outside, so side is 1 and the call fails.
    if (roi.box3D.zRange.first < nearest) {
        moveZ(roi, nearest - roi.box3D.zRange.first);
    }
    if (roi.box3D.zRange.second > farthest) {
        moveZ(roi, farthest - roi.box3D.zRange.second);
    }
    if (roi.box3D.zRange.first < nearest || roi.box3D.zRange.second > farthest) {
        side = roi.box3D.zRange.second > farthest ? 2 : (roi.box3D.zRange.first < nearest ? 1 : 0);
        return RESULT_FAILURE;
    }

    const CameraGeometry geometry = handler.geometry();
    constexpr int MAX_PASSES = 5000;
    std::array<cv::Rect, 2> rects{};
    int passes = 0;
    // Each pass moves the 3-D box by one unit along x or y for every violated edge of either
    // camera. A zone wider than the admissible box gets opposite moves that cancel, so the loop
    // runs 5001 passes and the call fails.
    while (true) {
        ++passes;
        std::array<std::vector<cv::Point>, 2> points;
        for (const auto& corner : corners(roi.box3D)) {
            float u, v, d;
            geometry.project(corner[0], corner[1], corner[2], u, v, d);
            const int row = roundToInt(v);
            points[0].emplace_back(roundToInt(u), row);
            points[1].emplace_back(roundToInt(u - d), row);
        }
        bool moved = false;
        for (int k = 0; k < 2; ++k) {
            // For points, boundingRect counts both end pixels: u from 10 to 20 gives x 10, width
            // 11, right edge 21.
            rects[k] = cv::boundingRect(points[k]);
            const BoundingBox2D& limit = admissible[k];
            if (rects[k].x < limit.colRange.first) {
                moveX(roi, -1.0f);
                moved = true;
            }
            if (rects[k].x + rects[k].width > limit.colRange.second) {
                moveX(roi, 1.0f);
                moved = true;
            }
            if (rects[k].y < limit.rowRange.first) {
                moveY(roi, -1.0f);
                moved = true;
            }
            if (rects[k].y + rects[k].height > limit.rowRange.second) {
                moveY(roi, 1.0f);
                moved = true;
            }
        }
        if (!moved || passes > MAX_PASSES) {
            break;
        }
    }

    for (const cv::Rect& r : rects) {
        // Rectangles with negative coordinates fail whatever the admissible limits are.
        if (r.x < 0 || r.y < 0 || r.x + r.width < 0 || r.y + r.height < 0) {
            return RESULT_FAILURE;
        }
    }
    // Stopping on the pass cap counts as not fitting, even if the last pass moved nothing.
    bool inside = passes <= MAX_PASSES;
    for (int k = 0; k < 2; ++k) {
        BoundingBox2D& box = roi.box2D[k];
        // Range ends are exclusive, taken from x + width.
        box.rowRange = {rects[k].y, rects[k].y + rects[k].height};
        box.colRange = {rects[k].x, rects[k].x + rects[k].width};
        const BoundingBox2D& limit = admissible[k];
        inside = inside && box.colRange.first >= limit.colRange.first &&
                 box.colRange.second <= limit.colRange.second &&
                 box.rowRange.first >= limit.rowRange.first && box.rowRange.second <= limit.rowRange.second;
    }
    return inside ? RESULT_OK : RESULT_FAILURE;
}

} // namespace halvern_sdk::utils
