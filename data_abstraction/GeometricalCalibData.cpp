/*
 * Loads, validates and copies a stereo calibration record, and turns its projection matrices into
 * the per-point conversions of CameraGeometry. readCalibrationFile walks the kFileNodes table and
 * reads each node through readNode. It then checks shapes, distortion lengths and value ranges,
 * and writes the caller's record only after every check has passed. The copy operations walk
 * kMatrices so each member gets its own buffer. CameraGeometry copies P_master's left 3 x 3,
 * Reprojection and P_slave(0, 3) into plain doubles when it is built, then maps between the 3-D
 * frame, rectified pixels and region-window pixels using those numbers and its GeometryWindow.
 */
#include "data_abstraction/GeometricalCalibData.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>

#include "data_abstraction/EncryptedFileStorage.h"
#include "data_abstraction/StorageNodes.h"

namespace halvern_sdk::data_abstraction {

namespace {

// Fills every slot that cannot be read, so later arithmetic yields NaN rather than stale or zero
// values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// True only for a two-dimensional matrix of exactly rows x cols; an empty matrix fails for any
// positive size.
bool hasShape(const cv::Mat& m, int rows, int cols)
{
    return m.dims == 2 && m.rows == rows && m.cols == cols;
}

// Element (r, c) as a double whether the matrix was stored with 64-bit or
// 32-bit floats; NaN for any other element type.
double element(const cv::Mat& m, int r, int c)
{
    switch (m.type()) {
    case CV_64FC1: return m.at<double>(r, c);
    case CV_32FC1: return m.at<float>(r, c);
    default: return kNaN;
    }
}

// Copies a 3 x 3 matrix into a plain array; a wrong shape makes all nine entries NaN, and an
// element of another type makes that entry NaN.
void copy3x3(const cv::Mat& m, double (&out)[3][3])
{
    const bool ok = hasShape(m, 3, 3);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[r][c] = ok ? element(m, r, c) : kNaN;
}

// Every matrix of the record, for the copies.
constexpr cv::Mat GEOMETRICAL_CALIB_DATA::*kMatrices[] = {
    &GEOMETRICAL_CALIB_DATA::Error,        &GEOMETRICAL_CALIB_DATA::K_master,
    &GEOMETRICAL_CALIB_DATA::K_slave,      &GEOMETRICAL_CALIB_DATA::D_master,
    &GEOMETRICAL_CALIB_DATA::D_slave,      &GEOMETRICAL_CALIB_DATA::R,
    &GEOMETRICAL_CALIB_DATA::T,            &GEOMETRICAL_CALIB_DATA::P_master,
    &GEOMETRICAL_CALIB_DATA::P_slave,      &GEOMETRICAL_CALIB_DATA::Q,
    &GEOMETRICAL_CALIB_DATA::R_master,     &GEOMETRICAL_CALIB_DATA::R_slave,
    &GEOMETRICAL_CALIB_DATA::Reprojection, &GEOMETRICAL_CALIB_DATA::Mask_master,
    &GEOMETRICAL_CALIB_DATA::Mask_slave,
};

// Limits beyond any real camera pair: a focal length or baseline outside
// them makes disparities, and the tables sized by them, absurd.
constexpr double MAX_FOCAL_LENGTH = 100000.0;  // pixels
constexpr double MAX_BASELINE = 1000.0;        // millimetres

// One row of the file layout: the node's name, the member it fills, the shape it must have and
// whether its absence refuses the file.
struct CalibNode {
    const char* name;
    cv::Mat GEOMETRICAL_CALIB_DATA::*matrix;
    int rows;      // required shape; 0: any
    int cols;
    bool required;
};

// The order of the file's nodes.
constexpr CalibNode kFileNodes[] = {
    {"Error", &GEOMETRICAL_CALIB_DATA::Error, 0, 0, false},
    {"K_master", &GEOMETRICAL_CALIB_DATA::K_master, 3, 3, true},
    {"K_slave", &GEOMETRICAL_CALIB_DATA::K_slave, 3, 3, true},
    {"D_master", &GEOMETRICAL_CALIB_DATA::D_master, 0, 0, false},
    {"D_slave", &GEOMETRICAL_CALIB_DATA::D_slave, 0, 0, false},
    {"R", &GEOMETRICAL_CALIB_DATA::R, 3, 3, false},
    {"T", &GEOMETRICAL_CALIB_DATA::T, 0, 0, false},
    {"P_master", &GEOMETRICAL_CALIB_DATA::P_master, 3, 4, true},
    {"P_slave", &GEOMETRICAL_CALIB_DATA::P_slave, 3, 4, true},
    {"Q", &GEOMETRICAL_CALIB_DATA::Q, 4, 4, false},
    {"R_master", &GEOMETRICAL_CALIB_DATA::R_master, 3, 3, true},
    {"R_slave", &GEOMETRICAL_CALIB_DATA::R_slave, 3, 3, true},
};

// No matrix of a calibration is larger: the longest is a distortion vector
// of 14 coefficients, the largest Q with 4 x 4.
constexpr MatrixNodeLimits CALIBRATION_MATRIX_LIMITS{16, 16, 1};

// Reads one node into a single-channel 64-bit matrix: a matrix node, or a
// plain number as a 1 x 1 matrix. Empty text when it fits, else why not.
std::string readNode(const cv::FileNode& node, cv::Mat& out)
{
    // A bare number such as an "Error" of 0.35 becomes a 1 x 1 matrix holding 0.35.
    if (node.isInt() || node.isReal()) {
        out = (cv::Mat_<double>(1, 1) << static_cast<double>(node));
        return {};
    }
    if (!node.isMap()) return "is neither a matrix nor a number";
    cv::Mat m;
    // Size checks are left to readMatrixNode with the calibration limits; its message is passed
    // through unchanged.
    const std::string problem = readMatrixNode(node, CALIBRATION_MATRIX_LIMITS, m);
    if (!problem.empty()) return problem;
    if (m.empty()) return "is an empty matrix";
    if (m.dims != 2 || m.channels() != 1) return "is not a plain two-dimensional matrix";
    // Every matrix leaves here as CV_64F, which checkValues relies on when it reads elements with
    // at<double>.
    m.convertTo(out, CV_64F);
    return {};
}

// A distortion vector as the rectification accepts it: 4, 5, 8, 12 or 14
// coefficients in one row or column.
bool distortionShape(const cv::Mat& m)
{
    // A 2 x 4 matrix holds 8 values but is refused because it is neither one row nor one column; 1
    // x 5 and 5 x 1 are both accepted.
    if (m.rows != 1 && m.cols != 1) return false;
    const int n = m.rows * m.cols;
    return n == 4 || n == 5 || n == 8 || n == 12 || n == 14;
}

std::string number(double value)
{
    // %g keeps messages short: 100000 prints as 100000, one million as 1e+06.
    char text[64];
    std::snprintf(text, sizeof(text), "%g", value);
    return text;
}

// The value checks; empty text when the record is sound, else the node and why.
std::string checkValues(const GEOMETRICAL_CALIB_DATA& c)
{
    // cv::checkRange with its defaults rejects NaN and infinities; empty optional matrices are
    // skipped.
    for (const CalibNode& node : kFileNodes) {
        const cv::Mat& m = c.*node.matrix;
        if (!m.empty() && !cv::checkRange(m)) return std::string(node.name) + " holds a value that is not finite";
    }
    // The element reads below assume 64-bit matrices of at least 2 x 2, which readCalibrationFile
    // guarantees before calling: these four nodes are required, shape-checked and converted by
    // readNode.
    const std::pair<const char*, const cv::Mat*> focal[] = {
        {"K_master", &c.K_master}, {"K_slave", &c.K_slave}, {"P_master", &c.P_master}, {"P_slave", &c.P_slave}};
    for (const auto& [name, m] : focal) {
        for (int i = 0; i < 2; ++i) {
            const double f = m->at<double>(i, i);
            // Written negated so that NaN fails too; (0, 0) and (1, 1) are the horizontal and
            // vertical focal lengths.
            if (!(f > 0.0 && f <= MAX_FOCAL_LENGTH))
                return std::string(name) + ": focal length " + number(f) + " is outside (0, " +
                       number(MAX_FOCAL_LENGTH) + "]";
        }
    }
    // P_slave(0, 3) is the focal length times the signed baseline, so dividing by P_slave(0, 0)
    // gives the baseline: -60000 / 1000 = -60, magnitude 60 mm. The focal check above has already
    // ruled out a zero divisor.
    const double baseline = std::fabs(c.P_slave.at<double>(0, 3) / c.P_slave.at<double>(0, 0));
    if (!(baseline > 0.0 && baseline <= MAX_BASELINE))
        return "P_slave: baseline " + number(baseline) + " is outside (0, " + number(MAX_BASELINE) + "]";
    return {};
}

} // namespace

GEOMETRICAL_CALIB_DATA::GEOMETRICAL_CALIB_DATA()
{
    ValidBox.fill(-1);
}

GEOMETRICAL_CALIB_DATA::GEOMETRICAL_CALIB_DATA(const GEOMETRICAL_CALIB_DATA& other)
    : ValidBox(other.ValidBox)
{
    // clone gives each matrix its own buffer; a plain cv::Mat copy would share the source's data
    // and reference count.
    for (cv::Mat GEOMETRICAL_CALIB_DATA::*matrix : kMatrices)
        this->*matrix = (other.*matrix).clone();
}

GEOMETRICAL_CALIB_DATA& GEOMETRICAL_CALIB_DATA::operator=(const GEOMETRICAL_CALIB_DATA& other)
{
    // Self-assignment returns early and leaves the buffers untouched.
    if (this == &other)
        return *this;
    // Fresh buffers rather than copyTo: a target matrix may share its data
    // with another holder, which must not see this copy.
    for (cv::Mat GEOMETRICAL_CALIB_DATA::*matrix : kMatrices)
        this->*matrix = (other.*matrix).clone();
    ValidBox = other.ValidBox;
    return *this;
}

RESULT GEOMETRICAL_CALIB_DATA::checkCalibrationData() const
{
    // Stricter than the file reader: T must be a 3 x 1 column. Q, R, Reprojection and both masks,
    // which the file may omit or which are derived later, must all be present.
    const bool ok = hasShape(K_master, 3, 3) && hasShape(K_slave, 3, 3) && hasShape(R, 3, 3) &&
                    hasShape(T, 3, 1) && hasShape(P_master, 3, 4) && hasShape(P_slave, 3, 4) &&
                    hasShape(Q, 4, 4) && hasShape(R_master, 3, 3) && hasShape(R_slave, 3, 3) &&
                    hasShape(Reprojection, 3, 3) && !Mask_master.empty() && !Mask_slave.empty();
    if (!ok) {
        ZARUN_REPORT_ERROR("Calibration data not loaded correctly");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

cv::Mat rectifiedCameraMatrix(const GEOMETRICAL_CALIB_DATA& calib)
{
    // Only the shape is checked; an element type other than 32- or 64-bit float yields NaN entries
    // through element.
    if (!hasShape(calib.P_master, 3, 4)) return cv::Mat();
    cv::Mat k(3, 3, CV_64F);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            k.at<double>(r, c) = element(calib.P_master, r, c);
    return k;
}

CameraGeometry::CameraGeometry(const GEOMETRICAL_CALIB_DATA& calib, const GeometryWindow& window)
    : m_window(window)
{
    // An empty matrix from a malformed P_master becomes nine NaNs here.
    copy3x3(rectifiedCameraMatrix(calib), m_K);
    copy3x3(calib.Reprojection, m_Rp);
    // NaN here makes every disparity from project and depth2Disparity NaN too.
    m_p = hasShape(calib.P_slave, 3, 4) ? element(calib.P_slave, 0, 3) : kNaN;
}

float CameraGeometry::regionShift() const
{
    // Example: a master region at x = 400 and a slave region at x = 300 give a shift of 100
    // pixels.
    return static_cast<float>(m_window.masterRect.x - m_window.slaveRect.x);
}

void CameraGeometry::project(float x, float y, float z, float& u, float& v, float& d) const
{
    // The third homogeneous coordinate is -z, and n is -z for a camera matrix whose last row is
    // (0, 0, 1). With fx = fy = 1000, centre (640, 360), x = y = 0 and z = 500, this gives u = 640
    // and v = 360, and P_slave(0, 3) = -60000 gives d = -60000 / -500 = 120.
    const double X = x, Y = y, W = -static_cast<double>(z);
    const double n = m_K[2][0] * X + m_K[2][1] * Y + m_K[2][2] * W;
    u = static_cast<float>((m_K[0][0] * X + m_K[0][1] * Y + m_K[0][2] * W) / n);
    v = static_cast<float>((m_K[1][0] * X + m_K[1][1] * Y + m_K[1][2] * W) / n);
    d = static_cast<float>(m_p / W);
}

void CameraGeometry::reproject(float u, float v, float d, float& x, float& y, float& z) const
{
    const double U = u, V = v;
    // Reprojection maps the homogeneous pixel (u, v, 1) to a vector that dividing by d turns into
    // the point. Continuing the project example, s = (0, 0, -60000) and d = 120 give z = 500. A
    // zero d yields infinities or NaN from the float division.
    const float sx = static_cast<float>(m_Rp[0][0] * U + m_Rp[0][1] * V + m_Rp[0][2]);
    const float sy = static_cast<float>(m_Rp[1][0] * U + m_Rp[1][1] * V + m_Rp[1][2]);
    const float sz = static_cast<float>(m_Rp[2][0] * U + m_Rp[2][1] * V + m_Rp[2][2]);
    x = sx / d;
    y = sy / d;
    z = -(sz / d);
}

void CameraGeometry::toWindow(float& u, float& v, float& d) const
{
    const float s = m_window.scale;
    // Disparity is the master column minus the slave column; measured inside two regions whose
    // origins differ by regionShift, it shrinks by that shift before scaling. With a shift of 100
    // and a scale of 0.5, d = 120 becomes 10.
    u = (u - static_cast<float>(m_window.masterRect.x)) * s;
    v = (v - static_cast<float>(m_window.masterRect.y)) * s;
    d = (d - regionShift()) * s;
}

void CameraGeometry::fromWindow(float& u, float& v, float& d) const
{
    const float s = m_window.scale;
    // Exact inverse of toWindow, so a round trip returns the input up to float rounding.
    u = u / s + static_cast<float>(m_window.masterRect.x);
    v = v / s + static_cast<float>(m_window.masterRect.y);
    d = d / s + regionShift();
}

void CameraGeometry::toInput(float& u, float& v, float& d) const
{
    // In region state the values are region-window coordinates. Otherwise each is scaled by
    // inputWidth / halfWidth; for example 1280 / 640 = 2 doubles u, v and d.
    if (inRegion()) {
        fromWindow(u, v, d);
        return;
    }
    const float ratio =
        static_cast<float>(m_window.inputWidth) / static_cast<float>(m_window.halfWidth);
    u *= ratio;
    v *= ratio;
    d *= ratio;
}

float CameraGeometry::depth2Disparity(float depth) const
{
    // The same disparity project gives for a point at this depth, since W = -depth there: depth
    // 500 with P_slave(0, 3) = -60000 gives 120. In region state the toWindow adjustment then
    // applies.
    float d = -(static_cast<float>(m_p) / depth);
    if (inRegion())
        d = (d - regionShift()) * m_window.scale;
    return d;
}

float CameraGeometry::physicalWidth2Pixels(const float& length, const float& depth) const
{
    float uA, vA, dA, uB, vB, dB;
    // Two points length apart on the x axis at the same depth; their column difference is the
    // width in pixels, so 10 mm at 500 mm with fx = 1000 gives 20. In region state the origin
    // shift cancels in the difference and only the scale changes the result.
    project(0.0f, 0.0f, depth, uA, vA, dA);
    project(length, 0.0f, depth, uB, vB, dB);
    if (inRegion()) {
        const float mx = static_cast<float>(m_window.masterRect.x);
        uA = (uA - mx) * m_window.scale;
        uB = (uB - mx) * m_window.scale;
    }
    return std::fabs(uA - uB);
}

float CameraGeometry::depthResolution(float depth, float disparityStep) const
{
    // Derivative of depth with respect to disparity from d = -P_slave(0, 3) / z, which is z^2 /
    // -P_slave(0, 3). At z = 500 with -60000 this is about 4.17 mm per disparity pixel, times
    // disparityStep.
    return depth * depth / (-static_cast<float>(m_p)) * disparityStep;
}

RESULT readCalibrationFile(const std::string& path, GEOMETRICAL_CALIB_DATA& calib)
{
    // Everything is read into this local record so the caller's record stays untouched on any
    // refusal.
    GEOMETRICAL_CALIB_DATA read;
    // Every refusal is reported with the file path and gives the same code as a missing file.
    const auto refuse = [&path](const std::string& why) {
        ZARUN_REPORT_ERROR("Calibration file " + path + " refused: " + why);
        return RESULT_DATA_FILE_MISSING;
    };
    try {
        EncryptedFileStorage fs;
        // An unopenable file returns here without going through refuse, so it is the one failure
        // without a report.
        if (!fs.openPlainFile(path)) return RESULT_DATA_FILE_MISSING;
        for (const CalibNode& node : kFileNodes) {
            const cv::FileNode value = fs[node.name];
            // An absent node and an explicit null both count as missing.
            if (value.empty() || value.isNone()) {
                if (node.required) return refuse(std::string(node.name) + " is missing");
                continue;
            }
            cv::Mat& m = read.*node.matrix;
            const std::string problem = readNode(value, m);
            if (!problem.empty()) return refuse(std::string(node.name) + " " + problem);
            // rows == 0 in the table accepts any shape here; D_master, D_slave and T get their own
            // checks after the loop.
            const bool shapeOk = node.rows == 0 ? true : m.rows == node.rows && m.cols == node.cols;
            if (!shapeOk)
                return refuse(std::string(node.name) + " is " + std::to_string(m.rows) + " x " +
                              std::to_string(m.cols) + ", not " + std::to_string(node.rows) + " x " +
                              std::to_string(node.cols));
        }
    } catch (const std::exception& e) {
        // The storage library's parse error of a malformed file.
        return refuse(std::string("it cannot be parsed: ") + e.what());
    }
    // These checks run after the whole file has been read, so parse errors take precedence.
    // checkValues comes last because it indexes elements that only the shape checks make sure
    // exist.
    for (cv::Mat* d : {&read.D_master, &read.D_slave}) {
        if (!d->empty() && !distortionShape(*d))
            return refuse(std::string(d == &read.D_master ? "D_master" : "D_slave") +
                          " does not hold 4, 5, 8, 12 or 14 coefficients");
    }
    // A row or a column of three values is accepted here.
    if (!read.T.empty() && read.T.total() != 3) return refuse("T does not hold 3 values");
    const std::string problem = checkValues(read);
    if (!problem.empty()) return refuse(problem);

    // Only the twelve file nodes are assigned, leaving Reprojection, the masks and ValidBox as
    // they were. An optional node absent from the file replaces the caller's matrix with an empty
    // one.
    for (const CalibNode& node : kFileNodes) calib.*node.matrix = read.*node.matrix;
    return RESULT_OK;
}

} // namespace halvern_sdk::data_abstraction
