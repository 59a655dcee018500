#pragma once
// Depth blobs of the foreground: every outer contour of the (closed) mask is
// measured in physical units (area in mm², a robust disparity range, a 3-D
// centre), filtered by size and distance, merged with blobs whose centres lie
// close by, ordered by depth, optionally filtered by the plane it spans and
// by the size of the near surface it belongs to, and given a fingertip.
//
// Disparities in the records are working-image pixels (larger is nearer);
// positions are those of the working images the pipeline hands over (whole
// rectified frame, or the zone's scaled windows while the interaction-zone
// handler works inside the zone).
//
// Threads: as its family (DepthTemporalBlobDetector.h); no lock.

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/GeometricalCalibData.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/DepthTemporalBlobDetector.h"

namespace halvern_sdk::zarun {

class MultiModalBlobClustering : public DepthTemporalBlobDetector {
public:
    // What computeBlobStatistics measures over a rectangle.
    struct BlobStatistics {
        float area = 0.0f;    // mm²
        float low = 0.0f;     // disparity pixels
        float high = 0.0f;
        float median = 0.0f;
    };

    MultiModalBlobClustering(PIPELINE_STATE state, const ZarunCache& cache);
    ~MultiModalBlobClustering() override;

    // Reads the keys (see the tests for the full list); -2 with a report for
    // a missing or mistyped key or an "area_range_mm2" that is not 2 values.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // The detector carries nothing from frame to frame.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Always 0. On return the caller's mask holds the closed mask and every
    // negative value of the caller's disparity image is 0.
    RESULT process(const cv::Mat& mask, uint64_t timeStampMs, const cv::Mat& disparity,
                   std::vector<data_abstraction::HandBlobCandidate>& blobs) override;

    // Counted pixels: mask non-zero and disparity above 0, inside `rect`
    // (clipped to the disparity image). The low, high and median disparity
    // come from the spread around the median of all counted values but the
    // last; the area sums what each pixel covers at its own depth.
    BlobStatistics computeBlobStatistics(const cv::Mat& mask, const cv::Mat& disparity, const cv::Rect& rect) const;

    // Read back by the tests.
    float areaMin() const { return m_areaRange.first; }
    float areaMax() const { return m_areaRange.second; }
    float maxDistance() const { return m_maxDistance; }
    double proximitySquared() const { return m_proximitySquared; }

private:
    // Depth (mm) of a working-image disparity, and back.
    float depthOf(float disparity) const;
    float disparityOf(float depth) const;
    void reproject(data_abstraction::Candidate3D& c) const;
    void mergeCloseBlobs(std::vector<data_abstraction::HandBlobCandidate>& blobs) const;
    void removeLargeBlobComponents(std::vector<data_abstraction::HandBlobCandidate>& blobs) const;
    void estimateBlobTip(data_abstraction::HandBlobCandidate& blob) const;

    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibration;
    int32_t m_minDistance = 0;
    int32_t m_secondDistance = 0;
    double m_proximitySquared = 0.0;
    int32_t m_minPlaneArea = 0;
    float m_maxBlobDepth = 0.0f;
    float m_disparityResolution = 0.0f;
    std::pair<float, float> m_areaRange{0.0f, 0.0f};
    cv::Mat m_disparity;  // header on the caller's buffer
    cv::Mat m_mask;       // header on the caller's buffer, closed
    bool m_planeCheck = false;
    bool m_componentCheck = false;
    bool m_shallowCheck = false;
    float m_maxDistance = 0.0f;
};

} // namespace halvern_sdk::zarun
