#pragma once
// The interaction zone of one pipeline: the 3-D box the engine works in, its
// image boxes, the active calibration and everything the stages need to work
// on a cut-out window of the rectified images instead of the whole frame.

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/shared_modules/SharedModule.h"

namespace halvern_sdk::zarun {

// 0: whole working frame at half resolution with the half-resolution
// calibration (listening); 1: interaction-zone window of the full-resolution
// frame with the full-resolution calibration (tracking).
enum ROI_HANDLER_STATE : int32_t {
    ROI_HANDLER_WHOLE_FRAME = 0,
    ROI_HANDLER_WINDOW = 1,
};

// With g the greatest common divisor of a and b: 0 when g is 0, else |a / g * b|.
int leastCommonMultiple(const int& a, const int& b);

// Threads: init and update run on the pipeline's frame thread between
// frames and take m_mutex; lockedGeometry takes it too, for threads that run
// beside the frame thread. Every other const call (conversions, accessors)
// reads without a lock and writes nothing, so the per-camera workers call
// them at once; this holds because no update runs while a frame's stages do.
class PhysicalROIHandler : public SharedModule, public data_abstraction::IPhysicalROIGeometry {
public:
    PhysicalROIHandler();
    ~PhysicalROIHandler() override = default;

    // Reads the configuration and both calibrations, and enters state 0.
    RESULT init(const data_abstraction::ParameterSet& params);
    // Switches to `state` and recomputes the zone, the rectangles, the window
    // size and scale and the dense-stereo disparity range from `roi`.
    RESULT update(const data_abstraction::PhysicalROI& roi, const ROI_HANDLER_STATE& state);

    // Moves one image box into the working frame, keeping its size.
    void fitInFov(BoundingBox2D& box) const;
    // Widens both camera boxes to `width` columns around their middles, then
    // fits each into the working frame.
    void fitBoxesToWidth(std::array<BoundingBox2D, 2>& boxes, unsigned width) const;
    // Puts a single-channel window image of `camera` back at its place in a
    // working-frame image (zero elsewhere).
    void roiToFullFrame(const cv::Mat& window, cv::Mat& full, data_abstraction::VC_CAMERA camera) const;
    // Working-frame coordinates of a zone to window coordinates (state 1).
    void toRoiWindow(data_abstraction::PhysicalROI& roi) const;
    // Dense-stereo disparity shift, range and rectangles for a zone whose near
    // side lies at `nearDepth` millimetres. Part of update; called outside it
    // only on the frame thread between frames, like update.
    void updateDisparityRange(float nearDepth);

    // Conversions between 3-D positions and image positions with the active
    // calibration; the window forms use the window rectangles and scale.
    void project3Dto2D(data_abstraction::Candidate3D& c) const override;
    void project3Dto2DInROI(data_abstraction::Candidate3D& c) const;
    void reproject2Dto3D(data_abstraction::Candidate3D& c) const;
    void reproject2DInROIto3D(data_abstraction::Candidate3D& c) const;
    float depth2Disparity(float depth) const;
    void toInputResolution(data_abstraction::Candidate3D& c) const;
    float physicalWidth2Pixels(const float& length, const float& depth) const;
    float depthResolution(float depth, float disparityStep) const;
    // The conversions bound to the handler's current state.
    data_abstraction::CameraGeometry geometry() const;
    // The same, taken under the handler's mutex: for threads that run beside
    // the frame thread (action-module workers), which must never see half of
    // an update.
    data_abstraction::CameraGeometry lockedGeometry() const;

    // The data model's view of the handler (hand-blob zones, result export).
    RESULT xyzRanges2PhysicalROI(const std::pair<float, float>& colRange,
                                 const std::pair<float, float>& rowRange,
                                 const std::pair<float, float>& disparityRange,
                                 data_abstraction::PhysicalROI& roi) const override;
    bool isRegionState() const override { return m_state == ROI_HANDLER_WINDOW; }
    float regionScale() const override { return m_scale; }
    cv::Rect regionRect(data_abstraction::VC_CAMERA camera) const override;
    int inputWidth() const override { return static_cast<int>(m_inputCols); }
    int inputHalfWidth() const override { return static_cast<int>(m_halfCols); }

    // Read accessors. Stages read without a lock; the engine never runs an
    // update while a frame's stages read the handler.
    const data_abstraction::GEOMETRICAL_CALIB_DATA& getCalibData() const { return m_calibData; }
    const data_abstraction::GEOMETRICAL_CALIB_DATA& getCalibDataFull() const { return m_calibDataFull; }
    const data_abstraction::GEOMETRICAL_CALIB_DATA& getCalibDataHalf() const { return m_calibDataHalf; }
    const std::vector<float>& getRoiWidthXYZ() const { return m_roiWidthXYZ; }
    float getOutputHeightIzHeightRatio() const { return m_outputHeightIzHeightRatio; }
    float getFingerHeightMm() const { return m_fingerHeightMm; }
    int getInterpolationMethod() const { return m_interpolationMethod; }
    int getBlockSize() const { return m_blockSize; }
    uint32_t getWorkingRows() const { return m_workingRows; }
    uint32_t getWorkingCols() const { return m_workingCols; }
    uint32_t getInputRows() const { return m_inputRows; }
    uint32_t getInputCols() const { return m_inputCols; }
    uint32_t getHalfRows() const { return m_halfRows; }
    uint32_t getHalfCols() const { return m_halfCols; }
    int getMinBlobDistance() const { return m_minBlobDistance; }
    int getMaxBlobDistance() const { return m_maxBlobDistance; }
    int getMinSupportedDistance() const { return m_minSupportedDistance; }
    int getMaxSupportedDistance() const { return m_maxSupportedDistance; }
    float getDenseStereoDispResolution() const { return m_denseStereoDispResolution; }
    int getDisparityShift() const { return m_disparityShift; }
    int getNumDisparities() const { return m_numDisparities; }
    ROI_HANDLER_STATE getState() const { return m_state; }
    const data_abstraction::PhysicalROI& getRoi() const { return m_roi; }
    const data_abstraction::PhysicalROI& getPreviousRoi() const { return m_previousRoi; }
    const std::array<cv::Rect, 2>& getRoiRects() const { return m_roiRects; }
    const std::array<cv::Rect, 2>& getStereoRects() const { return m_stereoRects; }
    const std::array<cv::Rect, 2>& getRoiInStereoRects() const { return m_roiInStereoRects; }
    const std::array<cv::Rect, 2>& getRectificationRects() const { return m_rectificationRects; }
    cv::Size getRoiSize() const { return m_roiSize; }
    cv::Size getStereoSize() const { return m_stereoSize; }
    float getScale() const { return m_scale; }

private:
    RESULT updateLocked(const data_abstraction::PhysicalROI& roi, const ROI_HANDLER_STATE& state);

    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibData;
    std::vector<float> m_roiWidthXYZ;
    float m_outputHeightIzHeightRatio = 0.0f;
    float m_fingerHeightMm = 0.0f;
    int m_interpolationMethod = 0;
    int m_blockSize = 0;
    uint32_t m_workingRows = 0;
    uint32_t m_workingCols = 0;
    uint32_t m_inputRows = 0;
    uint32_t m_inputCols = 0;
    uint32_t m_halfRows = 0;
    uint32_t m_halfCols = 0;
    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibDataFull;
    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibDataHalf;
    int m_minBlobDistance = 0;
    int m_maxBlobDistance = 0;
    int m_minSupportedDistance = 0;
    int m_maxSupportedDistance = 0;
    float m_denseStereoDispResolution = 0.0f;
    int m_disparityShift = 0;
    int m_numDisparities = 0;
    ROI_HANDLER_STATE m_state = ROI_HANDLER_WHOLE_FRAME;
    data_abstraction::PhysicalROI m_roi;
    data_abstraction::PhysicalROI m_previousRoi;
    std::array<cv::Rect, 2> m_roiRects{};
    std::array<cv::Rect, 2> m_stereoRects{};
    std::array<cv::Rect, 2> m_roiInStereoRects{};
    std::array<cv::Rect, 2> m_rectificationRects{};
    cv::Size m_roiSize{};
    cv::Size m_stereoSize{};
    float m_scale = 0.0f;
    mutable std::mutex m_mutex;
};

} // namespace halvern_sdk::zarun
