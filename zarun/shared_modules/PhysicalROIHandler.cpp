/*
 * Turns calibration and zone sizes into the image layout the stages use. The whole-frame state
 * works on the half-resolution image with a zone from the blob distances; the window state cuts
 * full-resolution rectangles around a requested 3D zone, scaled to a window whose width is a
 * multiple of the block size and whose height follows the zone height. init checks everything
 * before storing it under the mutex; update switches states and updateDisparityRange derives the
 * stereo window and the rectangles each stage cuts. The projection helpers build a CameraGeometry
 * from the current state on each call.
 */
#include "zarun/shared_modules/PhysicalROIHandler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::GEOMETRICAL_CALIB_DATA;
using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;

namespace {

// A 3D bound that was never set; a zone with any such bound is refused in the window state.
constexpr float UNSET = -32768.0f;

// Every ValidBox value and all three matrices must be set; either calibration failing this makes
// init refuse.
bool calibrationUsable(const GEOMETRICAL_CALIB_DATA& calib)
{
    for (int32_t value : calib.ValidBox) {
        if (value == -1) {
            return false;
        }
    }
    return !calib.P_master.empty() && !calib.P_slave.empty() && !calib.Reprojection.empty();
}

// Ranges include both ends: rows 10..19 count 10.
int rowCount(const BoundingBox2D& box) { return box.rowRange.second - box.rowRange.first + 1; }
int colCount(const BoundingBox2D& box) { return box.colRange.second - box.colRange.first + 1; }

} // namespace

// Euclid's algorithm gives the gcd g, and a / g * b divides first to keep the product small. A
// zero b leaves g = a and gives 0.
int leastCommonMultiple(const int& a, const int& b)
{
    int x = a;
    int y = b;
    while (y != 0) {
        const int r = x % y;
        x = y;
        y = r;
    }
    const int g = x;
    if (g == 0) {
        return 0;
    }
    return std::abs(a / g * b);
}

PhysicalROIHandler::PhysicalROIHandler() : m_scale(1.0f) {}

RESULT PhysicalROIHandler::init(const ParameterSet& params)
{
    // Read into locals and kept only once all of it is sound: a refused
    // configuration leaves the handler as it was.
    GEOMETRICAL_CALIB_DATA calibFull;
    GEOMETRICAL_CALIB_DATA calibHalf;
    float outputHeightIzHeightRatio = 0.0f;
    float fingerHeightMm = 0.0f;
    int interpolationMethod = 0;
    int blockSizeRead = 0;
    int minBlobDistance = 0;
    int maxBlobDistance = 0;
    std::vector<unsigned int> frameSize;
    float denseStereoDispResolution = 0.0f;
    int slack = 0;
    ParameterReader read(params);
    read("calibration_data", calibFull)("calibration_data_half_resolution", calibHalf)(
        "output_height_iz_height_ratio", outputHeightIzHeightRatio)("finger_height_mm", fingerHeightMm)(
        "interpolation_method", interpolationMethod)("block_size", blockSizeRead)(
        "min_blob_distance", minBlobDistance)("max_blob_distance", maxBlobDistance)(
        "input_frame_size_row_col", frameSize)("dense_stereo_disp_resolution", denseStereoDispResolution)(
        "supported_distance_tracking_slack", slack);
    if (!read.ok()) {
        return read.result();
    }

    // The least common multiple with 16: 8 gives 16, 24 gives 48, 0 gives 0, which is refused
    // below.
    const int blockSize = leastCommonMultiple(16, blockSizeRead);
    if (blockSize == 0) {
        // The window layout divides by the block size.
        ZARUN_REPORT_ERROR("block_size must not be 0");
        return RESULT_BAD_PARAMETER;
    }

    // The tracking width wins over the general one; without either the
    // general key is the one reported.
    std::vector<float> width;
    read(params.isDefined("roi_width_tracking_xyz") ? "roi_width_tracking_xyz" : "roi_width_xyz", width);
    if (!read.ok()) {
        return read.result();
    }
    if (width.size() != 3) {
        ZARUN_REPORT_ERROR("roi_width_tracking_xyz must be a vector<float> of size 3");
        return RESULT_BAD_PARAMETER;
    }
    std::array<float, 3> increase{};
    read("roi_increase_x", increase[0])("roi_increase_y", increase[1])("roi_increase_z", increase[2]);
    if (!read.ok()) {
        return read.result();
    }
    for (size_t i = 0; i < 3; ++i) {
        width[i] += increase[i];
    }

    if (frameSize.size() != 2) {
        ZARUN_REPORT_ERROR("input_frame_size_row_col must be a size 2 uint");
        return RESULT_BAD_PARAMETER;
    }
    if (!calibrationUsable(calibFull) || !calibrationUsable(calibHalf)) {
        ZARUN_REPORT_ERROR("invalid calibration data");
        return RESULT_FAILURE;
    }

    std::lock_guard<std::mutex> guard(m_mutex);
    m_calibDataFull = calibFull;
    m_calibDataHalf = calibHalf;
    m_fingerHeightMm = fingerHeightMm;
    m_outputHeightIzHeightRatio = outputHeightIzHeightRatio;
    m_interpolationMethod = interpolationMethod;
    m_minBlobDistance = minBlobDistance;
    m_maxBlobDistance = maxBlobDistance;
    // The supported range widens the blob range by the slack on both sides: blobs 200..600 with
    // slack 50 give 150..650.
    m_minSupportedDistance = minBlobDistance - slack;
    m_maxSupportedDistance = maxBlobDistance + slack;
    m_denseStereoDispResolution = denseStereoDispResolution;
    m_blockSize = blockSize;
    m_roiWidthXYZ = width;
    m_inputRows = frameSize[0];
    m_inputCols = frameSize[1];
    // Working size starts at half the input: a 480 x 640 input gives 240 x 320.
    m_halfRows = m_workingRows = m_inputRows / 2;
    m_halfCols = m_workingCols = m_inputCols / 2;

    // init leaves the whole-frame state with the half-resolution calibration, but sets neither
    // m_roi nor the rectangles; those come with the first update.
    m_calibData = m_calibDataHalf;
    m_roiSize = cv::Size(static_cast<int>(m_halfCols), static_cast<int>(m_halfRows));
    m_disparityShift = 0;
    m_numDisparities = 0;
    m_state = ROI_HANDLER_WHOLE_FRAME;
    m_scale = 1.0f;
    return RESULT_OK;
}

RESULT PhysicalROIHandler::update(const PhysicalROI& roi, const ROI_HANDLER_STATE& state)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return updateLocked(roi, state);
}

RESULT PhysicalROIHandler::updateLocked(const PhysicalROI& roi, const ROI_HANDLER_STATE& state)
{
    // Callers hold m_mutex. The zone before this call is kept even when the call then fails.
    m_previousRoi = m_roi;

    // The whole-frame state uses only the requested near depth; the zone comes from the blob
    // distances over the half-resolution frame, and a failure there is reported while the switch
    // still succeeds.
    if (state == ROI_HANDLER_WHOLE_FRAME) {
        m_state = ROI_HANDLER_WHOLE_FRAME;
        m_calibData = m_calibDataHalf;
        m_workingRows = m_halfRows;
        m_workingCols = m_halfCols;
        const RESULT result = blobDistances2PhysicalROI(*this, m_workingCols, m_workingRows,
                                                        {m_minBlobDistance, m_maxBlobDistance}, m_roi);
        if (result != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(result, __FILE__, __LINE__));
        }
        m_roiSize = cv::Size(static_cast<int>(m_workingCols), static_cast<int>(m_workingRows));
        // Both rectangles cover the whole working frame.
        m_roiRects[0] = m_roiRects[1] = cv::Rect(0, 0, m_roiSize.width, m_roiSize.height);
        updateDisparityRange(roi.box3D.zRange.first);
        return RESULT_OK;
    }

    const BoundingBox3D& requested = roi.box3D;
    // A bound left at UNSET, a state other than window or a near side at or behind the camera is
    // refused before state, calibration or sizes change.
    const bool unsetBound = requested.xRange.first == UNSET || requested.xRange.second == UNSET ||
                            requested.yRange.first == UNSET || requested.yRange.second == UNSET ||
                            requested.zRange.first == UNSET || requested.zRange.second == UNSET;
    // The near side must lie in front of the camera: at or behind the camera
    // plane a zone has no projection and no finite disparity range.
    const bool behindCamera = !(requested.zRange.first > 0.0f);
    if (state != ROI_HANDLER_WINDOW || unsetBound || behindCamera) {
        ZARUN_REPORT_ERROR("Invalid new state request");
        return RESULT_FAILURE;
    }

    // From here a failure returns with the state already switched to window and the
    // full-resolution calibration in use.
    m_state = ROI_HANDLER_WINDOW;
    m_calibData = m_calibDataFull;
    m_workingRows = m_inputRows;
    m_workingCols = m_inputCols;

    // The window reaches one finger height below the zone.
    BoundingBox3D lowered = requested;
    lowered.yRange.first -= m_fingerHeightMm;
    PhysicalROI scratch;
    ZARUN_CHECK(utils::boundingBox3D2PhysicalROI(*this, lowered, scratch));
    // While the master projection is taller than the frame, the lower y bound is raised by 1 and
    // projected again, until it fits or meets the upper bound.
    while (rowCount(scratch.box2D[0]) > static_cast<int>(m_workingRows)) {
        const float raised = lowered.yRange.first + 1.0f;
        if (raised >= lowered.yRange.second || raised == lowered.yRange.first) {
            // Nothing left to shrink (or a step too small to count): the
            // projection cannot fit the frame.
            ZARUN_REPORT_ERROR("something went wrong with roi");
            return RESULT_FAILURE;
        }
        lowered.yRange.first = raised;
        ZARUN_CHECK(utils::boundingBox3D2PhysicalROI(*this, lowered, scratch));
    }
    // One row count serves both rectangles, so both cameras must project to the same number of
    // rows.
    if (rowCount(scratch.box2D[0]) != rowCount(scratch.box2D[1])) {
        ZARUN_REPORT_ERROR("something went wrong with roi");
        return RESULT_FAILURE;
    }

    // The window width is the wider camera's column count, capped at the working width; both boxes
    // are recentred to it.
    const unsigned width = std::min<unsigned>(
        m_workingCols,
        static_cast<unsigned>(std::max(std::max(colCount(scratch.box2D[0]), colCount(scratch.box2D[1])), 0)));
    fitBoxesToWidth(scratch.box2D, width);

    const int rows = rowCount(scratch.box2D[0]);
    const float blockSize = static_cast<float>(m_blockSize);
    // Zone height (plus one) times the output ratio, rounded to the nearest multiple of the block
    // size. Example: y 0..199, ratio 1.2, block 16: 240 / 16 = 15, floor(15.5) = 15, height 240.
    const float height =
        blockSize *
        std::floor(((lowered.yRange.second - lowered.yRange.first + 1.0f) * m_outputHeightIzHeightRatio) /
                       blockSize +
                   0.5f);
    if (rows <= 0 || !(height > 0.0f)) {
        // An empty window has no scale; stages could not cut anything out.
        ZARUN_REPORT_ERROR("something went wrong with roi");
        return RESULT_FAILURE;
    }
    // Maps frame rows to window rows: 240 window rows over 120 frame rows give 2.
    m_scale = height / static_cast<float>(rows);

    // The scaled width is rounded up to a multiple of the block size and the boxes refitted in
    // frame pixels. Example: width 150, scale 2, block 16: 300 becomes 304, boxes refitted to 152
    // columns.
    int windowWidth = static_cast<int>(static_cast<float>(width) * m_scale);
    if (windowWidth % m_blockSize != 0) {
        windowWidth = (windowWidth / m_blockSize + 1) * m_blockSize;
        fitBoxesToWidth(scratch.box2D, static_cast<unsigned>(static_cast<float>(windowWidth) / m_scale));
    }

    m_roiSize = cv::Size(windowWidth, static_cast<int>(height));
    for (int k = 0; k < 2; ++k) {
        const BoundingBox2D& box = scratch.box2D[k];
        // Both rectangles take the master row count and each box's own column count.
        m_roiRects[k] = cv::Rect(box.colRange.first, box.rowRange.first, colCount(box), rows);
    }

    // m_roi is the requested zone, not the lowered one, converted once rectangles and scale are
    // final, since toRoiWindow reads them.
    ZARUN_CHECK(utils::boundingBox3D2PhysicalROI(*this, requested, m_roi));
    toRoiWindow(m_roi);
    updateDisparityRange(requested.zRange.first);
    return RESULT_OK;
}

void PhysicalROIHandler::fitBoxesToWidth(std::array<BoundingBox2D, 2>& boxes, unsigned width) const
{
    const int w = static_cast<int>(width);
    for (BoundingBox2D& box : boxes) {
        const int count = box.colRange.second - box.colRange.first;
        // Recentres each box at width w: a box 100..199 (count 99) widened to 120 starts at 100 -
        // floor((119 - 99) / 2) = 90 and ends at 209, then fitInFov moves it into the frame.
        const int start = box.colRange.first - static_cast<int>(std::floor((w - 1 - count) / 2.0));
        box.colRange = {start, start + w - 1};
        fitInFov(box);
    }
}

void PhysicalROIHandler::fitInFov(BoundingBox2D& box) const
{
    // A range longer than the limit is reported but still placed. One starting outside 0..limit-1
    // moves to start at 0; one ending past the limit moves back to end at limit-1, length kept.
    // Example: 600..699 with limit 640 becomes 540..639.
    const auto fit = [](std::pair<int32_t, int32_t>& range, int32_t limit) {
        const int32_t count = range.second - range.first + 1;
        if (count > limit) {
            ZARUN_REPORT_ERROR("too large 2d physical ROI");
        }
        if (range.first < 0 || range.first >= limit) {
            range = {0, count - 1};
        } else if (range.second >= limit) {
            range = {limit - count, limit - 1};
        }
    };
    fit(box.colRange, static_cast<int32_t>(m_workingCols));
    fit(box.rowRange, static_cast<int32_t>(m_workingRows));
}

void PhysicalROIHandler::roiToFullFrame(const cv::Mat& window, cv::Mat& full, VC_CAMERA camera) const
{
    if (camera != 0 && camera != 1) {
        ZARUN_REPORT_ERROR("Invalid camera for the interaction zone");
        return;
    }
    // A single-channel working-frame image of the window's depth, zero outside the rectangle; a
    // refused window leaves it all zeros.
    full = cv::Mat::zeros(static_cast<int>(m_workingRows), static_cast<int>(m_workingCols),
                          CV_MAKETYPE(window.depth(), 1));
    const cv::Rect rect = m_roiRects[camera];
    // A window of several channels would be resized into a new image instead
    // of into its place in `full`.
    if (window.empty() || window.channels() != 1 || rect.width <= 0 || rect.height <= 0 ||
        (rect & cv::Rect(0, 0, full.cols, full.rows)) != rect) {
        ZARUN_REPORT_ERROR("The window does not fit the working frame");
        return;
    }
    cv::Mat target = full(rect);
    // The window is scaled back to the rectangle's size in frame pixels with the configured
    // interpolation.
    cv::resize(window, target, rect.size(), 0, 0, m_interpolationMethod);
}

void PhysicalROIHandler::toRoiWindow(PhysicalROI& roi) const
{
    const cv::Rect& r0 = m_roiRects[0];
    const cv::Rect& r1 = m_roiRects[1];
    // Frame to window coordinates: subtract the rectangle's corner and multiply by the scale, e.g.
    // u 350, rect x 300, scale 2 gives 100. The centre's disparity also drops the two rectangles'
    // x offset.
    roi.centre.u = (roi.centre.u - static_cast<float>(r0.x)) * m_scale;
    roi.centre.v = (roi.centre.v - static_cast<float>(r0.y)) * m_scale;
    roi.centre.d = (roi.centre.d - static_cast<float>(r0.x - r1.x)) * m_scale;
    for (int k = 0; k < 2; ++k) {
        const cv::Rect& r = m_roiRects[k];
        BoundingBox2D& box = roi.box2D[k];
        const auto col = [&](int32_t c) {
            return static_cast<int32_t>(std::floor(static_cast<float>(c - r.x) * m_scale));
        };
        const auto row = [&](int32_t c) {
            return static_cast<int32_t>(std::floor(static_cast<float>(c - r.y) * m_scale));
        };
        box.colRange = {col(box.colRange.first), col(box.colRange.second)};
        box.rowRange = {row(box.rowRange.first), row(box.rowRange.second)};
    }
}

void PhysicalROIHandler::updateDisparityRange(float nearDepth)
{
    // The near disparity lies one dense-stereo margin in front of the zone;
    // the far one belongs to a point at infinity. Both in window disparities
    // while tracking (the geometry converts the near one).
    const data_abstraction::CameraGeometry geo = geometry();
    const float dmax =
        geo.depth2Disparity(nearDepth - geo.depthResolution(nearDepth, m_denseStereoDispResolution));
    const float dmin = m_state == ROI_HANDLER_WINDOW
                           ? (0.0f - static_cast<float>(m_roiRects[0].x - m_roiRects[1].x)) * m_scale
                           : 0.0f;
    // Both bounds round down to multiples of 16: dmin -37 gives a shift of 32, dmax 70 gives 64
    // disparities. With dmin at 0 or above, as always in the whole-frame state, both stay 0.
    if (dmin < 0.0f) {
        m_disparityShift = 16 * static_cast<int>(std::floor(-dmin / 16.0f));
        m_numDisparities = std::max(0, 16 * static_cast<int>(std::floor(dmax / 16.0f)));
    } else {
        m_disparityShift = 0;
        m_numDisparities = 0;
    }

    // The stereo window widens the zone window by the disparity count and shift, turned into frame
    // pixels with f; the slave rectangle moves left by the count only. Example: heights 240 and
    // 120 give f 2; 64 and 32 give a 32, b 48.
    if (m_disparityShift > 0 || m_numDisparities > 0) {
        m_stereoRects = m_roiRects;
        m_stereoSize = cv::Size(m_roiSize.width + m_numDisparities + m_disparityShift, m_roiSize.height);
        const float f = static_cast<float>(m_roiSize.height) / static_cast<float>(m_stereoRects[0].height);
        const int a = static_cast<int>(static_cast<float>(m_numDisparities) / f);
        const int b = static_cast<int>(static_cast<float>(m_numDisparities) / f +
                                       static_cast<float>(m_disparityShift) / f);
        m_stereoRects[1].x -= a;
        m_stereoRects[0].x -= b;
        m_stereoRects[0].width += b;
        m_stereoRects[1].width += b;
    } else if (m_state == ROI_HANDLER_WINDOW) {
        // Without a widening the stereo window is the zone's own window; a
        // layout left from an earlier zone would cut out the wrong region.
        m_stereoRects = m_roiRects;
        m_stereoSize = m_roiSize;
    }

    // In the window state the zone sits inside the stereo window after the margins: at column
    // count plus shift in the master, at column count in the slave, both of the zone's width.
    if (m_state == ROI_HANDLER_WHOLE_FRAME) {
        m_roiInStereoRects = m_roiRects;
        m_rectificationRects = m_roiRects;
    } else {
        const int inner = m_stereoSize.width - m_numDisparities - m_disparityShift;
        m_roiInStereoRects[0] =
            cv::Rect(m_numDisparities + m_disparityShift, 0, inner, m_stereoSize.height);
        m_roiInStereoRects[1] = cv::Rect(m_numDisparities, 0, inner, m_stereoSize.height);
        m_rectificationRects = m_stereoRects;
    }
}

// Built afresh from the current state; the helpers below call it without taking the mutex,
// lockedGeometry takes it.
data_abstraction::CameraGeometry PhysicalROIHandler::geometry() const
{
    data_abstraction::GeometryWindow window;
    window.state = m_state;
    window.masterRect = m_roiRects[0];
    window.slaveRect = m_roiRects[1];
    window.scale = m_scale;
    window.inputWidth = static_cast<int>(m_inputCols);
    window.halfWidth = static_cast<int>(m_halfCols);
    return data_abstraction::CameraGeometry(m_calibData, window);
}

data_abstraction::CameraGeometry PhysicalROIHandler::lockedGeometry() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return geometry();
}

void PhysicalROIHandler::project3Dto2D(Candidate3D& c) const { geometry().project3Dto2D(c); }
void PhysicalROIHandler::project3Dto2DInROI(Candidate3D& c) const { geometry().project3Dto2DInROI(c); }
void PhysicalROIHandler::reproject2Dto3D(Candidate3D& c) const { geometry().reproject2Dto3D(c); }
void PhysicalROIHandler::reproject2DInROIto3D(Candidate3D& c) const { geometry().reproject2DInROIto3D(c); }
float PhysicalROIHandler::depth2Disparity(float depth) const { return geometry().depth2Disparity(depth); }
void PhysicalROIHandler::toInputResolution(Candidate3D& c) const { geometry().toInputResolution(c); }

float PhysicalROIHandler::physicalWidth2Pixels(const float& length, const float& depth) const
{
    return geometry().physicalWidth2Pixels(length, depth);
}

float PhysicalROIHandler::depthResolution(float depth, float disparityStep) const
{
    return geometry().depthResolution(depth, disparityStep);
}

RESULT PhysicalROIHandler::xyzRanges2PhysicalROI(const std::pair<float, float>& colRange,
                                                 const std::pair<float, float>& rowRange,
                                                 const std::pair<float, float>& disparityRange,
                                                 PhysicalROI& roi) const
{
    return zarun::xyzRanges2PhysicalROI(*this, colRange, rowRange, disparityRange, roi);
}

cv::Rect PhysicalROIHandler::regionRect(VC_CAMERA camera) const
{
    return (camera == 0 || camera == 1) ? m_roiRects[camera] : cv::Rect();
}

} // namespace halvern_sdk::zarun
