#include "data_abstraction/GeometricalCalibData.h"

#include <cmath>
#include <limits>

namespace halvern_sdk::data_abstraction {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

} // namespace

GEOMETRICAL_CALIB_DATA::GEOMETRICAL_CALIB_DATA()
{
    ValidBox.fill(-1);
}

GEOMETRICAL_CALIB_DATA::GEOMETRICAL_CALIB_DATA(const GEOMETRICAL_CALIB_DATA& other)
    : ValidBox(other.ValidBox)
{
    for (cv::Mat GEOMETRICAL_CALIB_DATA::*matrix : kMatrices)
        this->*matrix = (other.*matrix).clone();
}

GEOMETRICAL_CALIB_DATA& GEOMETRICAL_CALIB_DATA::operator=(const GEOMETRICAL_CALIB_DATA& other)
{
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

CameraGeometry::CameraGeometry(const GEOMETRICAL_CALIB_DATA& calib, const GeometryWindow& window)
    : m_window(window)
{
    copy3x3(calib.K_master, m_K);
    copy3x3(calib.Reprojection, m_Rp);
    m_p = hasShape(calib.P_slave, 3, 4) ? element(calib.P_slave, 0, 3) : kNaN;
}

float CameraGeometry::regionShift() const
{
    return static_cast<float>(m_window.masterRect.x - m_window.slaveRect.x);
}

void CameraGeometry::project(float x, float y, float z, float& u, float& v, float& d) const
{
    const double X = x, Y = y, W = -static_cast<double>(z);
    const double n = m_K[2][0] * X + m_K[2][1] * Y + m_K[2][2] * W;
    u = static_cast<float>((m_K[0][0] * X + m_K[0][1] * Y + m_K[0][2] * W) / n);
    v = static_cast<float>((m_K[1][0] * X + m_K[1][1] * Y + m_K[1][2] * W) / n);
    d = static_cast<float>(m_p / W);
}

void CameraGeometry::reproject(float u, float v, float d, float& x, float& y, float& z) const
{
    const double U = u, V = v;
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
    u = (u - static_cast<float>(m_window.masterRect.x)) * s;
    v = (v - static_cast<float>(m_window.masterRect.y)) * s;
    d = (d - regionShift()) * s;
}

void CameraGeometry::fromWindow(float& u, float& v, float& d) const
{
    const float s = m_window.scale;
    u = u / s + static_cast<float>(m_window.masterRect.x);
    v = v / s + static_cast<float>(m_window.masterRect.y);
    d = d / s + regionShift();
}

void CameraGeometry::toInput(float& u, float& v, float& d) const
{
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
    float d = -(static_cast<float>(m_p) / depth);
    if (inRegion())
        d = (d - regionShift()) * m_window.scale;
    return d;
}

float CameraGeometry::physicalWidth2Pixels(const float& length, const float& depth) const
{
    float uA, vA, dA, uB, vB, dB;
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
    return depth * depth / (-static_cast<float>(m_p)) * disparityStep;
}

} // namespace halvern_sdk::data_abstraction
