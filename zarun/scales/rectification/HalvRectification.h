#pragma once
// Stereo rectification of the camera pair: the calibration at full and at
// half resolution, the remap tables built from it, and the smaller tables
// that remap only the stereo window of the interaction zone.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/GeometricalCalibData.h"

namespace halvern_sdk::zarun {

class ZarunCache;

// Threads: LoadGeomCalib runs before any frame. getRectifiedFrames runs on
// the pipeline's frame thread; updateRectifiedFrame may run from parallel
// tasks for distinct ring entries. Both build the window tables under
// m_windowMutex and remap the two cameras in parallel (two tasks that each
// write one camera's image). unrectifyPoint and the getters read tables that
// only LoadGeomCalib writes.
class HalvRectification {
public:
    // rows x cols is the camera resolution; the pipeline mode does not change
    // what the rectification does. No calibration is loaded and every remap
    // table is empty until LoadGeomCalib.
    HalvRectification(int rows, int cols, int pipelineMode = 1);
    ~HalvRectification() = default;
    HalvRectification(const HalvRectification&) = delete;
    HalvRectification& operator=(const HalvRectification&) = delete;

    // Loads the stereo calibration file and builds both calibration records,
    // the remap tables, the valid masks and the valid areas.
    // RESULT_DATA_FILE_MISSING when the file does not open, is not a storage
    // or lacks a matrix the tables need (or holds one of the wrong shape);
    // RESULT_FAILURE (reported) when the back-projection cannot be computed
    // or a valid mask does not show four corners.
    RESULT LoadGeomCalib(const std::string path);

    // Rectifies the raw pair of `frame` into the newest entries of the
    // cache's two rectified rings, for the cache's interaction-zone handler,
    // and writes the window rectangles and scale into `frame`. A frame that
    // is already the newest rectified one changes nothing. RESULT_FAILURE
    // (rings unchanged) when a camera image is missing, the rings are empty
    // or the handler's layout does not fit the frame.
    RESULT getRectifiedFrames(const ZarunCache& cache, data_abstraction::ZarunFrame& frame);

    // Rectifies the raw pair into entry `index` (0 the newest) of the cache's
    // remapped ring for the current interaction zone. Safe to call for
    // distinct indices from parallel tasks. RESULT_FAILURE (reported) for an
    // index beyond the ring, while the handler is in the whole-frame state or
    // when a camera image is missing.
    RESULT updateRectifiedFrame(const ZarunCache& cache, const uint64_t index,
                                data_abstraction::ZarunFrame& raw);

    // Replaces a rectified master pixel position by the raw master pixel it
    // comes from (integer precision). RESULT_FAILURE, values unchanged, when
    // no tables are loaded or the position is negative, NaN or outside the
    // tables.
    RESULT unrectifyPoint(float& row, float& col) const;

    // Reprojection = inverse of P_master's left 3 x 3 (the rectified
    // camera matrix) times element (0, 3) of P_slave. RESULT_FAILURE unless
    // K_master is 3 x 3 and P_master and P_slave 3 x 4.
    static RESULT computeBackProjection(data_abstraction::GEOMETRICAL_CALIB_DATA& calib);

    const data_abstraction::GEOMETRICAL_CALIB_DATA& getCalibData() const { return m_calib; }
    const data_abstraction::GEOMETRICAL_CALIB_DATA& getCalibDataHalf() const { return m_calibHalf; }
    // Master coordinate, master interpolation, slave coordinate, slave
    // interpolation table.
    const std::array<cv::Mat, 4>& getMaps() const { return m_maps; }
    const std::array<cv::Mat, 4>& getMapsHalf() const { return m_mapsHalf; }
    // The stereo-window tables of the last call and the rectangles they were
    // built from (all zero when the whole tables were used).
    std::array<cv::Mat, 4> getWindowMaps() const;
    std::array<cv::Rect, 2> getWindowRects() const;
    int rows() const { return m_rows; }
    int cols() const { return m_cols; }

private:
    struct WindowTables {
        std::array<cv::Mat, 4> maps;
        int rows = 0;
        std::array<int, 2> cols{};
    };

    // Reads the twelve matrices into m_calib and derives m_calibHalf.
    RESULT readCalibration(const std::string& path);
    RESULT buildMasksAndAreas();
    // The windowed tables for `rects` (clamped, in source-table pixels)
    // scaled to `stereoSize`, rebuilt only when the rectangles changed.
    // Called with m_windowMutex held.
    WindowTables windowTablesLocked(const std::array<cv::Mat, 4>& source,
                                    const std::array<cv::Rect, 2>& rects, const cv::Size& stereoSize);

    data_abstraction::GEOMETRICAL_CALIB_DATA m_calib;
    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibHalf;
    std::array<cv::Mat, 4> m_maps;
    std::array<cv::Mat, 4> m_mapsHalf;
    std::array<cv::Rect, 2> m_windowRects{};
    std::array<cv::Mat, 4> m_windowMaps;
    // What else the window tables were built for: a new stereo-window size or
    // other source tables under the same rectangles also need new tables.
    cv::Size m_windowSize{};
    const uchar* m_windowSource = nullptr;
    data_abstraction::ZarunFrame m_lastFrame;
    int32_t m_rows = 0;
    int32_t m_cols = 0;
    // Guards m_windowRects and m_windowMaps: the flow-control pipeline
    // refreshes several history entries at once, and the tables must be
    // rebuilt by one of them before any remaps with them.
    mutable std::mutex m_windowMutex;
};

} // namespace halvern_sdk::zarun
