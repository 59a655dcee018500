/*
 * Builds full- and half-resolution undistort-and-rectify tables for a master and a slave camera
 * from a calibration file, derives rectified validity masks and valid boxes from them, and
 * rectifies frames into the cache's rings. LoadGeomCalib must succeed first: the frame methods
 * refuse to run while the full tables are empty. getRectifiedFrames remaps a new frame's stereo
 * window, or whole frame, into the banded ring and cuts the interaction-zone window from it into
 * the rectified ring; updateRectifiedFrame redoes one buffered rectified entry. Window tables
 * sampled for the current stereo window are cached under m_windowMutex, which also guards what
 * getWindowMaps and getWindowRects return.
 */
#include "zarun/scales/rectification/HalvRectification.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include "platform/threading/ParallelInvoke.h"

#include "data_abstraction/EncryptedFileStorage.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::failedCalleeMessage;
using data_abstraction::GEOMETRICAL_CALIB_DATA;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;

namespace {

// Black border put around each mask before its corner search.
constexpr int MASK_PADDING = 10;

bool hasShape(const cv::Mat& m, int rows, int cols)
{
    // One channel is required too, so a multi-channel matrix of the right size fails.
    return m.rows == rows && m.cols == cols && m.channels() == 1;
}

// Element (r, c) of a single-channel matrix of any depth, as a double.
double element(const cv::Mat& m, int r, int c)
{
    // Converting a 1x1 view to CV_64F reads the value whatever the matrix depth.
    cv::Mat value;
    m(cv::Rect(c, r, 1, 1)).convertTo(value, CV_64F);
    return value.at<double>(0, 0);
}

// The half-resolution form of a camera or projection matrix: every element
// halved except element (2, 2).
void halveCameraMatrix(cv::Mat& m)
{
    if (m.empty()) {
        return;
    }
    // Example: fx 800 and cx 640 become 400 and 320; in a projection matrix the translation column
    // is halved as well. The at<double> write needs a CV_64F matrix.
    m *= 0.5;
    m.at<double>(2, 2) = 1.0;
}

// Clamps a rectangle to a rows x cols frame: the start raised to 0, the end
// (start + size - 1) lowered to the last row or column.
cv::Rect clampToFrame(const cv::Rect& r, int rows, int cols)
{
    // Example: (-5, 10, 20, 30) in a 480 x 640 frame gives x 0 to 14, so (0, 10, 15, 30); a
    // rectangle wholly outside gets zero width or height.
    const int x0 = std::max(0, r.x);
    const int y0 = std::max(0, r.y);
    const int x1 = std::min(r.x + r.width - 1, cols - 1);
    const int y1 = std::min(r.y + r.height - 1, rows - 1);
    return cv::Rect(x0, y0, std::max(0, x1 - x0 + 1), std::max(0, y1 - y0 + 1));
}

cv::Rect scaleRect(const cv::Rect& r, float ratio)
{
    // Each component is scaled and truncated on its own: (101, 51, 201, 99) at 0.5 gives (50, 25,
    // 100, 49), so the end can shift by a pixel from the scaled end.
    return cv::Rect(static_cast<int>(static_cast<float>(r.x) * ratio),
                    static_cast<int>(static_cast<float>(r.y) * ratio),
                    static_cast<int>(static_cast<float>(r.width) * ratio),
                    static_cast<int>(static_cast<float>(r.height) * ratio));
}

bool allZero(const cv::Rect& r)
{
    // An all-zero rectangle is what getRectifiedFrames treats as no window set.
    return r.x == 0 && r.y == 0 && r.width == 0 && r.height == 0;
}

// Gives one camera buffer of `frame` exactly `bytes` bytes (array new), keeping
// a buffer that already has that size.
void sizeBuffer(ZarunFrame& frame, int camera, uint64_t bytes)
{
    // The frame owns these buffers as array-new memory; zero bytes leaves a null pointer.
    if (frame.image[camera] != nullptr && frame.size[camera] == bytes) {
        return;
    }
    delete[] frame.image[camera];
    frame.image[camera] = bytes ? new uint8_t[bytes] : nullptr;
    frame.size[camera] = bytes;
}

// Runs one remap per camera as two parallel tasks and waits for both.
// RESULT_FAILURE (reported) when either fails. The tasks run on the
// process's task pool: starting a thread per frame would cost more than the
// remap of a small window.
RESULT remapBoth(const std::array<cv::Mat, 2>& src, std::array<cv::Mat, 2>& dst,
                 const std::array<cv::Mat, 4>& maps)
{
    // Both results start as failures, so a task that throws or never runs still fails; when both
    // fail the master's result is the one returned.
    std::array<RESULT, 2> results{RESULT_FAILURE, RESULT_FAILURE};
    // Every exception is caught inside the task; only parallelInvoke itself throwing reaches the
    // outer handler.
    const auto run = [&](int camera) noexcept {
        try {
            cv::remap(src[camera], dst[camera], maps[2 * camera], maps[2 * camera + 1], cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar());
            results[camera] = RESULT_OK;
        } catch (const std::exception& e) {
            ZARUN_REPORT_ERROR(std::string("Rectification failed: ") + e.what());
        } catch (...) {
            ZARUN_REPORT_ERROR("Rectification failed");
        }
    };
    try {
        platform::parallelInvoke([&] { run(VC_MASTER); }, [&] { run(VC_SLAVE); });
    } catch (const std::exception& e) {
        ZARUN_REPORT_ERROR(std::string("Rectification tasks could not run: ") + e.what());
        return RESULT_FAILURE;
    }
    return results[VC_MASTER] != RESULT_OK ? results[VC_MASTER] : results[VC_SLAVE];
}

// True when the cache has its handler and rectified ring (with `bothRings`
// also the banded ring, both filled: a new frame goes into the newest entry
// of each) and a calibration is loaded; else false after the report.
bool ready(const ZarunCache& cache, const cv::Mat& table, bool bothRings)
{
    // Without bothRings only the rectified ring's presence is checked; updateRectifiedFrame checks
    // its index against the ring size itself.
    bool rings = cache.m_physicalRoiHandler && cache.m_remappedFrameBuffer;
    if (rings && bothRings) {
        rings = cache.m_remappedBandedFrameBuffer && !cache.m_remappedFrameBuffer->buffer.empty() &&
                !cache.m_remappedBandedFrameBuffer->buffer.empty();
    }
    if (!rings) {
        ZARUN_REPORT_ERROR("The cache's frame rings are not set up");
        return false;
    }
    if (table.empty()) {
        ZARUN_REPORT_ERROR("No calibration loaded");
        return false;
    }
    return true;
}

// Blackens `image` when the remap fills only its top-left `used` part; a
// remap that covers it whole writes every pixel anyway.
void clearUnlessCovered(cv::Mat& image, const cv::Size& used)
{
    // cv::remap writes only the target view, so without this the uncovered part of the buffer
    // would keep an earlier frame's pixels.
    if (used.width < image.cols || used.height < image.rows) {
        image.setTo(cv::Scalar::all(0));
    }
}

} // namespace

// rows x cols is the raw frame size the full-resolution tables are built for.
HalvRectification::HalvRectification(int rows, int cols, int /*pipelineMode*/) : m_rows(rows), m_cols(cols) {}

std::array<cv::Mat, 4> HalvRectification::getWindowMaps() const
{
    // Copied under the lock, so a concurrent rebuild never hands out a half-replaced array.
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return m_windowMaps;
}

std::array<cv::Rect, 2> HalvRectification::getWindowRects() const
{
    std::lock_guard<std::mutex> lock(m_windowMutex);
    return m_windowRects;
}

RESULT HalvRectification::computeBackProjection(GEOMETRICAL_CALIB_DATA& calib)
{
    // The rectified images follow P_master, not the raw camera matrix: a
    // back-projection through K_master would put every x and y off by the
    // two matrices' ratio and principal-point offset.
    if (!hasShape(calib.K_master, 3, 3) || !hasShape(calib.P_master, 3, 4) || !hasShape(calib.P_slave, 3, 4)) {
        return RESULT_FAILURE;
    }
    // The back-projection is the inverse of the rectified camera matrix scaled by P_slave's
    // element (0, 3). A shape failure returns RESULT_FAILURE without a report.
    const cv::Mat k = data_abstraction::rectifiedCameraMatrix(calib);
    calib.Reprojection = k.inv(cv::DECOMP_LU) * element(calib.P_slave, 0, 3);
    return RESULT_OK;
}

RESULT HalvRectification::readCalibration(const std::string& path)
{
    // The reader checks shapes and values and gives every matrix 64-bit
    // elements, which the half-resolution derivation below writes.
    GEOMETRICAL_CALIB_DATA calib;
    const RESULT read = data_abstraction::readCalibrationFile(path, calib);
    if (read != RESULT_OK) {
        return read;
    }

    // From here the new calibration is in place even if LoadGeomCalib fails later; the tables are
    // replaced only after every check there passes.
    m_calib = calib;
    m_calibHalf = m_calib;
    if (!m_calibHalf.Error.empty()) {
        m_calibHalf.Error *= 0.5;
    }
    halveCameraMatrix(m_calibHalf.K_master);
    halveCameraMatrix(m_calibHalf.K_slave);
    halveCameraMatrix(m_calibHalf.P_master);
    halveCameraMatrix(m_calibHalf.P_slave);
    if (!m_calibHalf.Q.empty()) {
        // Net effect on Q: (0,0) and (1,1) become 1, (3,2) keeps its value (halved, then doubled),
        // and every other element is halved. In the layout cv::stereoRectify produces, (3,2) is
        // -1/Tx, which does not depend on the pixel size.
        cv::Mat& q = m_calibHalf.Q;
        q *= 0.5;
        q.at<double>(0, 0) = 1.0;
        q.at<double>(1, 1) = 1.0;
        q.at<double>(3, 2) *= 2.0;
    }
    return RESULT_OK;
}

RESULT HalvRectification::LoadGeomCalib(const std::string path)
{
    const RESULT read = readCalibration(path);
    if (read != RESULT_OK) {
        return read;
    }

    // The back-projection first: a record without its camera or projection
    // matrix fails here, before the tables need them.
    ZARUN_CHECK(computeBackProjection(m_calib));
    ZARUN_CHECK(computeBackProjection(m_calibHalf));

    struct Needed {
        const char* name;
        const cv::Mat* m;
        int cols;
    };
    const Needed needed[] = {
        {"K_slave", &m_calib.K_slave, 3},
        {"P_master", &m_calib.P_master, 4},
        {"R_master", &m_calib.R_master, 3},
        {"R_slave", &m_calib.R_slave, 3},
    };
    // Only these four are checked here; K_master, P_master and P_slave already passed
    // computeBackProjection's check.
    for (const auto& [name, m, cols] : needed) {
        if (!hasShape(*m, 3, cols)) {
            ZARUN_REPORT_ERROR(std::string("Calibration matrix ") + name + " of " + path +
                               " is missing or has the wrong shape");
            return RESULT_DATA_FILE_MISSING;
        }
    }
    // At least 2 x 2, so the half tables and masks are at least 1 x 1.
    if (m_rows < 2 || m_cols < 2) {
        ZARUN_REPORT_ERROR("Rectification frame size " + std::to_string(m_rows) + " x " +
                           std::to_string(m_cols) + " is too small");
        return RESULT_BAD_PARAMETER;
    }

    try {
        const cv::Size size(m_cols, m_rows);
        // With CV_16SC2 each pair is fixed-point: the first table holds whole source coordinates
        // (x, y), the second a CV_16UC1 index of sub-pixel interpolation weights.
        // windowTablesLocked and unrectifyPoint rely on this layout.
        cv::initUndistortRectifyMap(m_calib.K_master, m_calib.D_master, m_calib.R_master, m_calib.P_master,
                                    size, CV_16SC2, m_maps[0], m_maps[1]);
        cv::initUndistortRectifyMap(m_calib.K_slave, m_calib.D_slave, m_calib.R_slave, m_calib.P_slave, size,
                                    CV_16SC2, m_maps[2], m_maps[3]);
        // The half tables still address full-resolution source pixels: they
        // make a half-size rectified image straight from a full-size raw one.
        const cv::Size half(m_cols / 2, m_rows / 2);
        for (size_t i = 0; i < m_maps.size(); ++i) {
            // Nearest-neighbour resizing takes one full-resolution entry per half pixel, so
            // interpolation indices are never averaged into other values.
            cv::resize(m_maps[i], m_mapsHalf[i], half, 0.0, 0.0, cv::INTER_NEAREST);
        }
        {
            // Clearing the cached window forces the next windowed call to rebuild it from the new
            // tables.
            std::lock_guard<std::mutex> lock(m_windowMutex);
            m_windowRects = {};
            m_windowMaps = {};
            m_windowSize = cv::Size();
            m_windowSource = nullptr;
        }
        return buildMasksAndAreas();
    } catch (const std::exception& e) {
        ZARUN_REPORT_ERROR("Rectification tables cannot be built from " + path + ": " + e.what());
        return RESULT_FAILURE;
    }
}

RESULT HalvRectification::buildMasksAndAreas()
{
    // Remapping an all-255 image marks each rectified pixel whose source lies inside the raw
    // frame; the constant border gives 0 elsewhere, and cubic interpolation softens the edge.
    const cv::Mat full(m_rows, m_cols, CV_8UC1, cv::Scalar(255));
    cv::Mat* masks[2] = {&m_calib.Mask_master, &m_calib.Mask_slave};
    cv::Mat* halfMasks[2] = {&m_calibHalf.Mask_master, &m_calibHalf.Mask_slave};
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat mask;
        cv::remap(full, mask, m_maps[2 * camera], m_maps[2 * camera + 1], cv::INTER_CUBIC, cv::BORDER_CONSTANT,
                  cv::Scalar());
        // The default border of an erosion is the maximum: the image edge
        // itself does not erode.
        cv::erode(mask, mask, cv::Mat());
        *masks[camera] = mask;
        // The half masks are linearly resized, so their edges hold values between 0 and 255.
        cv::resize(mask, *halfMasks[camera], cv::Size(m_cols / 2, m_rows / 2), 0.0, 0.0, cv::INTER_LINEAR);
    }

    std::array<std::vector<cv::Point2f>, 2> corners;
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat padded;
        // Padding gives a region that reaches the image edge a black surround, so its corners
        // there can still be found.
        cv::copyMakeBorder(*masks[camera], padded, MASK_PADDING, MASK_PADDING, MASK_PADDING, MASK_PADDING,
                           cv::BORDER_CONSTANT, cv::Scalar());
        // Shi-Tomasi corners (Harris off): at most four, quality 0.01 of the best, no minimum
        // distance, 3 x 3 blocks.
        cv::goodFeaturesToTrack(padded, corners[camera], 4, 0.01, 0.0, cv::noArray(), 3, false, 0.04);
    }
    // Fewer than four corners for either camera fails the load, after the tables and masks are
    // already built.
    if (corners[0].size() != 4 || corners[1].size() != 4) {
        ZARUN_REPORT_ERROR("Mask corners not found. Please report this error to your system administrator.");
        return RESULT_FAILURE;
    }

    for (int camera = 0; camera < 2; ++camera) {
        std::array<int, 4> xs{};
        std::array<int, 4> ys{};
        for (int i = 0; i < 4; ++i) {
            // Coordinates are shifted back by the padding and truncated toward zero.
            xs[i] = static_cast<int>(corners[camera][i].x - static_cast<float>(MASK_PADDING));
            ys[i] = static_cast<int>(corners[camera][i].y - static_cast<float>(MASK_PADDING));
        }
        // Sorted, the second and third values are the inner bounds of the four corners: xs 12, 15,
        // 630, 633 give columns 15 to 630.
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        // Four entries per camera, master first: top row, bottom row, left column, right column.
        const int base = 4 * camera;
        m_calib.ValidBox[base + 0] = ys[1];
        m_calib.ValidBox[base + 1] = ys[2];
        m_calib.ValidBox[base + 2] = xs[1];
        m_calib.ValidBox[base + 3] = xs[2];
    }
    for (size_t i = 0; i < m_calib.ValidBox.size(); ++i) {
        // The shift halves rounding down: 631 becomes 315.
        m_calibHalf.ValidBox[i] = m_calib.ValidBox[i] >> 1;
    }
    return RESULT_OK;
}

// The caller holds m_windowMutex. Builds stereoSize tables that sample the given full or half
// tables inside each camera's rect by nearest neighbour. The stored tables are reused while rects,
// size and source stay the same.
HalvRectification::WindowTables HalvRectification::windowTablesLocked(const std::array<cv::Mat, 4>& source,
                                                                      const std::array<cv::Rect, 2>& rects,
                                                                      const cv::Size& stereoSize)
{
    WindowTables out;
    out.rows = stereoSize.height;
    // rect width / (rect width / stereo width) is the stereo width itself.
    out.cols = {stereoSize.width, stereoSize.width};

    // The source is keyed by its data pointer, so each switch between full and half tables forces
    // a rebuild.
    if (rects != m_windowRects || m_windowMaps[0].empty() || stereoSize != m_windowSize ||
        source[0].data != m_windowSource) {
        // Rows use the master rect's height for both cameras, columns each camera's own width.
        // Example: rect width 320 into stereo width 160 gives sx 2, so output column 10 reads
        // table column rect.x + 20.
        const float sy = static_cast<float>(rects[0].height) / static_cast<float>(stereoSize.height);
        std::array<cv::Mat, 4> maps;
        for (int camera = 0; camera < 2; ++camera) {
            const cv::Rect& rect = rects[camera];
            const float sx = static_cast<float>(rect.width) / static_cast<float>(stereoSize.width);
            const cv::Mat& xy = source[2 * camera];
            const cv::Mat& a = source[2 * camera + 1];
            cv::Mat wxy(out.rows, out.cols[camera], CV_16SC2);
            cv::Mat wa(out.rows, out.cols[camera], CV_16UC1);
            for (int r = 0; r < out.rows; ++r) {
                const int sr = static_cast<int>(static_cast<float>(r) * sy);
                const int tr = rect.y + sr;
                const bool rowInside = sr >= 0 && sr < rect.height && tr >= 0 && tr < xy.rows;
                cv::Vec2s* dxy = wxy.ptr<cv::Vec2s>(r);
                uint16_t* da = wa.ptr<uint16_t>(r);
                for (int k = 0; k < out.cols[camera]; ++k) {
                    const int sc = static_cast<int>(static_cast<float>(k) * sx);
                    const int tc = rect.x + sc;
                    if (rowInside && sc >= 0 && sc < rect.width && tc >= 0 && tc < xy.cols) {
                        dxy[k] = xy.at<cv::Vec2s>(tr, tc);
                        da[k] = a.at<uint16_t>(tr, tc);
                    } else {
                        // A source outside the image, with the weight all on
                        // that pixel, so the border value (black) is all that
                        // shows.
                        dxy[k] = cv::Vec2s(-1, -1);
                        da[k] = 0;
                    }
                }
            }
            maps[2 * camera] = wxy;
            maps[2 * camera + 1] = wa;
        }
        // Fresh matrices: a call still remapping with the old tables keeps them.
        m_windowMaps = maps;
        m_windowRects = rects;
        m_windowSize = stereoSize;
        m_windowSource = source[0].data;
    }
    // Both branches hand back the stored tables, so out.maps shares data with m_windowMaps.
    out.maps = m_windowMaps;
    return out;
}

// Rectifies a new frame into the back entry of the banded ring (the whole stereo window) and of
// the rectified ring (the interaction-zone cut of it). It writes the scaled rects and scale back
// into `frame` and recycles both rings only after every step succeeded; a failure returns before
// recycling.
RESULT HalvRectification::getRectifiedFrames(const ZarunCache& cache, ZarunFrame& frame)
{
    if (!ready(cache, m_maps[0], true)) {
        return RESULT_FAILURE;
    }
    const PhysicalROIHandler& handler = *cache.m_physicalRoiHandler;
    auto& rectified = cache.m_remappedFrameBuffer->buffer;
    auto& banded = cache.m_remappedBandedFrameBuffer->buffer;

    const int workingRows = static_cast<int>(handler.getWorkingRows());
    const int workingCols = static_cast<int>(handler.getWorkingCols());
    if (workingRows == 0 || workingCols == 0) {
        // Both ratios would be undefined: nothing sensible can be made.
        if (workingRows == 0 && workingCols == 0) {
            ZARUN_REPORT_WARNING("Rectification resampling frame size is (0, 0)");
        } else {
            ZARUN_REPORT_WARNING("Rectification resampling frame size is (" + std::to_string(workingRows) +
                                 ", " + std::to_string(workingCols) + ")");
        }
        return RESULT_FAILURE;
    }

    // Keyed on a rectified entry as well as the time stamp: the rings start
    // with time stamp 0, which a camera's first frame may carry too.
    const ZarunFrame& newest = rectified.front();
    const ZarunFrame& newestBand = banded.front();
    if (newestBand.image[VC_MASTER] != nullptr && newest.image[VC_MASTER] != nullptr &&
        frame.timeStamp[VC_MASTER] == newest.timeStamp[VC_MASTER] &&
        frame.timeStamp[VC_MASTER] == newestBand.timeStamp[VC_MASTER]) {
        return RESULT_OK;
    }

    // colRatio scales the rects and rowRatio the scale; unequal ratios are only logged.
    const float colRatio = static_cast<float>(frame.cols) / static_cast<float>(workingCols);
    const float rowRatio = static_cast<float>(frame.rows) / static_cast<float>(workingRows);
    if (colRatio != rowRatio) {
        ZARUN_REPORT_INFO("Height and width are down sampled with different ratios");
    }

    std::array<cv::Rect, 2> rects;
    for (int camera = 0; camera < 2; ++camera) {
        rects[camera] = clampToFrame(scaleRect(handler.getRectificationRects()[camera], colRatio), frame.rows,
                                     frame.cols);
    }

    std::array<cv::Mat, 2> raw;
    frame.getImage(raw[VC_MASTER], VC_MASTER);
    frame.getImage(raw[VC_SLAVE], VC_SLAVE);
    if (raw[VC_MASTER].empty() || raw[VC_SLAVE].empty()) {
        return RESULT_FAILURE;
    }

    // Any difference between working and frame size selects the half tables, not only an exact
    // halving.
    const bool halfTables = workingRows != frame.rows || workingCols != frame.cols;
    const std::array<cv::Mat, 4>& chosen = halfTables ? m_mapsHalf : m_maps;
    const cv::Size stereoSize = handler.getStereoSize();
    // Whole-frame mode: no window, an empty stereo size, or the handler in its whole-frame state;
    // the band is then the chosen tables' full size.
    const bool whole = (allZero(rects[0]) && allZero(rects[1])) || stereoSize.area() == 0 ||
                       handler.getState() == ROI_HANDLER_WHOLE_FRAME;

    WindowTables tables;
    cv::Size bandSize;
    if (whole) {
        tables.maps = chosen;
        tables.rows = chosen[0].rows;
        tables.cols = {chosen[0].cols, chosen[2].cols};
        bandSize = cv::Size(chosen[0].cols, chosen[0].rows);
    } else {
        if (rects[0].area() == 0 || rects[1].area() == 0 || stereoSize.width <= 0 || stereoSize.height <= 0) {
            ZARUN_REPORT_ERROR("The stereo window lies outside the frame");
            return RESULT_FAILURE;
        }
        bandSize = stereoSize;
    }

    // The interaction-zone window inside the band images.
    const cv::Size roiSize = handler.getRoiSize();
    const int shift = handler.getDisparityShift();
    const int range = handler.getNumDisparities();
    // The master's cut starts at shift plus range, the slave's at range: with shift 8, range 64
    // and a 320-wide zone the master takes columns 72 to 391, so the band must be at least 392
    // wide.
    const std::array<cv::Rect, 2> cuts{cv::Rect(shift + range, 0, roiSize.width, roiSize.height),
                                       cv::Rect(range, 0, roiSize.width, roiSize.height)};
    const cv::Rect band(cv::Point(0, 0), bandSize);
    for (const cv::Rect& cut : cuts) {
        if (cut.area() <= 0 || (cut & band) != cut) {
            ZARUN_REPORT_ERROR("The interaction-zone window does not fit the stereo window");
            return RESULT_FAILURE;
        }
    }

    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        if (whole) {
            // Whole mode publishes the chosen tables with empty keys, so getWindowMaps returns
            // them and the next windowed call rebuilds.
            m_windowMaps = chosen;
            m_windowRects = {};
            m_windowSize = cv::Size();
            m_windowSource = nullptr;
        } else {
            tables = windowTablesLocked(chosen, rects, stereoSize);
        }
    }

    ZarunFrame& r = rectified.back();
    ZarunFrame& b = banded.back();
    // `frame` is rebuilt from this copy at the end, so it gains the scaled rects and scale.
    m_lastFrame = frame;

    // Three 8-bit channels per pixel.
    const uint64_t bandBytes = static_cast<uint64_t>(bandSize.area()) * 3u;
    if (b.image[VC_MASTER] == nullptr || b.image[VC_SLAVE] == nullptr || b.size[VC_MASTER] != bandBytes ||
        b.size[VC_SLAVE] != bandBytes) {
        b.allocate(bandSize.height, bandSize.width, bandBytes);
    }
    b.rows = bandSize.height;
    b.cols = bandSize.width;

    std::array<cv::Mat, 2> bandImages;
    std::array<cv::Mat, 2> targets;
    for (int camera = 0; camera < 2; ++camera) {
        b.getImage(bandImages[camera], camera);
        // Only the part the tables cover is remapped; clearUnlessCovered blackens the rest.
        const int cols = std::min(tables.cols[camera], bandSize.width);
        const int rows = std::min(tables.rows, bandSize.height);
        clearUnlessCovered(bandImages[camera], cv::Size(cols, rows));
        targets[camera] = bandImages[camera](cv::Rect(0, 0, cols, rows));
    }
    // The maps are cut to the target size because cv::remap sizes its output like the map: with
    // equal size and type the target view is written in place, otherwise remap would allocate a
    // new matrix and the ring buffer would receive nothing.
    std::array<cv::Mat, 4> maps = tables.maps;
    for (int camera = 0; camera < 2; ++camera) {
        const cv::Rect used(0, 0, targets[camera].cols, targets[camera].rows);
        maps[2 * camera] = tables.maps[2 * camera](used);
        maps[2 * camera + 1] = tables.maps[2 * camera + 1](used);
    }
    if (const RESULT result = remapBoth(raw, targets, maps); result != RESULT_OK) {
        return result;
    }
    // The band's time stamp is set only after the remap succeeded.
    b.timeStamp = frame.timeStamp;

    const uint64_t roiBytes = static_cast<uint64_t>(roiSize.area()) * 3u;
    for (int camera = 0; camera < 2; ++camera) {
        sizeBuffer(r, camera, roiBytes);
        // A header over the entry's own buffer, so copyTo with matching size and type fills the
        // ring memory itself.
        cv::Mat target(roiSize, CV_8UC3, r.image[camera]);
        bandImages[camera](cuts[camera]).copyTo(target);
    }
    r.rows = roiSize.height;
    r.cols = roiSize.width;
    r.timeStamp = frame.timeStamp;

    const std::array<cv::Rect, 2>& roiRects = handler.getRoiRects();
    for (int camera = 0; camera < 2; ++camera) {
        // Both axes use colRatio, as the rectification rects do.
        const cv::Rect scaled = scaleRect(roiRects[camera], colRatio);
        r.rect[camera] = scaled;
        b.rect[camera] = scaled;
        m_lastFrame.rect[camera] = scaled;
    }
    // Example: handler scale 1 with frame rows 960 over working rows 480 gives scale 2.
    const float scale = handler.getScale() * rowRatio;
    r.scale = scale;
    b.scale = scale;
    m_lastFrame.scale = scale;
    frame = m_lastFrame;

    cache.m_remappedFrameBuffer->recycleOldest();
    cache.m_remappedBandedFrameBuffer->recycleOldest();
    return RESULT_OK;
}

// Re-rectifies ring entry `index` from a buffered raw frame. It always uses the full-resolution
// tables and the handler's rects clamped but not rescaled. It cuts only the interaction-zone
// window out of the window tables and writes it straight into the entry.
RESULT HalvRectification::updateRectifiedFrame(const ZarunCache& cache, const uint64_t index, ZarunFrame& raw)
{
    if (!ready(cache, m_maps[0], false)) {
        return RESULT_FAILURE;
    }
    const PhysicalROIHandler& handler = *cache.m_physicalRoiHandler;
    auto& ring = cache.m_remappedFrameBuffer->buffer;

    std::array<cv::Rect, 2> rects;
    for (int camera = 0; camera < 2; ++camera) {
        rects[camera] = clampToFrame(handler.getRectificationRects()[camera], raw.rows, raw.cols);
    }
    if (index >= ring.size()) {
        ZARUN_REPORT_ERROR("circular_buffer: history index " + std::to_string(index) + " out of range");
        return RESULT_FAILURE;
    }
    if (handler.getState() == ROI_HANDLER_WHOLE_FRAME) {
        ZARUN_REPORT_ERROR("While FORWARDING no physical ROI is available");
        return RESULT_FAILURE;
    }

    std::array<cv::Mat, 2> src;
    raw.getImage(src[VC_MASTER], VC_MASTER);
    raw.getImage(src[VC_SLAVE], VC_SLAVE);
    const cv::Size stereoSize = handler.getStereoSize();
    const cv::Size roiSize = handler.getRoiSize();
    if (src[VC_MASTER].empty() || src[VC_SLAVE].empty()) {
        ZARUN_REPORT_ERROR("A camera image of the buffered frame is missing");
        return RESULT_FAILURE;
    }
    if (rects[0].area() == 0 || rects[1].area() == 0 || stereoSize.width <= 0 || stereoSize.height <= 0 ||
        roiSize.width <= 0 || roiSize.height <= 0) {
        ZARUN_REPORT_ERROR("The stereo window lies outside the frame");
        return RESULT_FAILURE;
    }

    WindowTables tables;
    {
        std::lock_guard<std::mutex> lock(m_windowMutex);
        // Keyed on m_maps, so after a half-table getRectifiedFrames call this rebuilds the window
        // tables, and the next such call rebuilds them again.
        tables = windowTablesLocked(m_maps, rects, stereoSize);
    }

    // The zone's window inside the stereo window, as the current frame's
    // rectification cuts it out; kept inside the tables.
    const int offsets[2] = {handler.getDisparityShift() + handler.getNumDisparities(),
                            handler.getNumDisparities()};
    std::array<cv::Mat, 4> maps;
    std::array<cv::Rect, 2> used;
    for (int camera = 0; camera < 2; ++camera) {
        const int tableCols = tables.cols[camera];
        // The cut is pulled left to fit, then clipped: offset 96, zone 320 and table width 400
        // give x 80; a zone wider than the tables starts at 0 with a narrower cut.
        int x = offsets[camera];
        if (x + roiSize.width > tableCols) {
            x = tableCols - roiSize.width;
        }
        const cv::Rect cut = cv::Rect(std::max(0, x), 0, roiSize.width, roiSize.height) &
                             cv::Rect(0, 0, tableCols, tables.rows);
        if (cut.area() <= 0) {
            ZARUN_REPORT_ERROR("The interaction-zone window does not fit the stereo window");
            return RESULT_FAILURE;
        }
        used[camera] = cut;
        maps[2 * camera] = tables.maps[2 * camera](cut);
        maps[2 * camera + 1] = tables.maps[2 * camera + 1](cut);
    }

    ZarunFrame& entry = ring.at(index);
    const uint64_t bytes = static_cast<uint64_t>(roiSize.area()) * 3u;
    if (entry.image[VC_MASTER] == nullptr || entry.image[VC_SLAVE] == nullptr || entry.size[VC_MASTER] != bytes ||
        entry.size[VC_SLAVE] != bytes) {
        const std::array<cv::Rect, 2> keepRects = entry.rect;
        const float keepScale = entry.scale;
        entry.allocate(stereoSize.height, roiSize.width, bytes);
        // The entry's rectangles and scale describe the window and stay.
        entry.rect = keepRects;
        entry.scale = keepScale;
    }
    entry.rows = roiSize.height;
    entry.cols = roiSize.width;

    std::array<cv::Mat, 2> targets;
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat image;
        entry.getImage(image, camera);
        // A clipped cut leaves part of the buffer uncovered, which is blackened first.
        clearUnlessCovered(image, used[camera].size());
        targets[camera] = image(cv::Rect(0, 0, used[camera].width, used[camera].height));
    }
    if (const RESULT result = remapBoth(src, targets, maps); result != RESULT_OK) {
        return result;
    }
    // The entry takes the raw frame's time stamp only on success.
    entry.timeStamp = raw.timeStamp;
    return RESULT_OK;
}

// Maps a full-resolution rectified master pixel to its raw source pixel through the master table.
// Only the whole-pixel part of the fixed-point entry is used, so the result is an integer
// position.
RESULT HalvRectification::unrectifyPoint(float& row, float& col) const
{
    const cv::Mat& table = m_maps[0];
    if (table.empty() || table.type() != CV_16SC2) {
        return RESULT_FAILURE;
    }
    // Negative and NaN inputs fail before rounding, so -0.3 fails even though it would round to 0;
    // with ties to even, 10.5 becomes 10 and 11.5 becomes 12.
    if (std::isnan(row) || std::isnan(col) || row < 0.0f || col < 0.0f) {
        return RESULT_FAILURE;
    }
    // Nearest integer, ties to even.
    const double r = std::nearbyint(static_cast<double>(row));
    const double c = std::nearbyint(static_cast<double>(col));
    if (r >= static_cast<double>(table.rows) || c >= static_cast<double>(table.cols)) {
        return RESULT_FAILURE;
    }
    const cv::Vec2s source = table.at<cv::Vec2s>(static_cast<int>(r), static_cast<int>(c));
    // The table stores (x, y), so the second element is the row.
    row = static_cast<float>(source[1]);
    col = static_cast<float>(source[0]);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
