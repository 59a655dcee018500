#pragma once
// The dense-stereo stage: once per frame pair it matches the rectified images
// within the depth band where a hand is expected and publishes, per camera,
// the disparity, the range-limited disparity and the invalid mask in the
// pipeline's frame cache (kinds 0, 1, 2 of channel 0). Disparities are 16-bit
// signed in sixteenths of a pixel at input resolution (slave column = master
// column - disparity / 16); -1000 marks no disparity.
//
// Threads: process, init and reset run on the thread that runs the pipeline's
// frames. m_mutex covers the reconfiguration on a zone change and the whole
// matching and finishing; getDisparityImage takes it too, so another thread
// may read the images; the frame cache locks itself per stored image.

#include <array>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/stereo/dense_stereo/StereoBMHierarch.h"
#include "zarun/stereo/dense_stereo/StereoParams.h"

namespace halvern_sdk::zarun {

class ZarunCache;

class DenseStereo {
public:
    // The cache must outlive the stage.
    explicit DenseStereo(const ZarunCache& cache);
    virtual ~DenseStereo() = default;
    DenseStereo(const DenseStereo&) = delete;
    DenseStereo& operator=(const DenseStereo&) = delete;

    // "DENSE_STEREO" a DenseStereo, "EMPTY_DENSE_STEREO" an EmptyDenseStereo,
    // anything else null. `unused` is not read. The owning pipeline keeps and
    // releases the result.
    static std::unique_ptr<DenseStereo> create(const std::string& type, int unused, const ZarunCache& cache);

    // Stores kinds 0..2 of both cameras in the frame cache.
    virtual RESULT updateFrameCache();
    virtual RESULT init(const data_abstraction::ParameterSet& params);
    // Does nothing: the matcher follows the zone by itself.
    virtual RESULT reset(const data_abstraction::PhysicalROI& roi);
    virtual RESULT process(const data_abstraction::ZarunFrame& frame);

    // Builds a new matcher from the ROI (`roi`) or the normal records.
    RESULT resetStereo(bool roi);
    // A deep copy: kind 1 the range-limited disparity, 2 the invalid mask,
    // any other kind the disparity.
    RESULT getDisparityImage(cv::Mat& out, int camera, int kind) const;

    // For inspection: the current matcher (null before the first frame) and
    // the state chosen on the last zone change.
    std::shared_ptr<StereoBMHierarch> matcher() const { return m_stereo; }
    double workingScale() const { return m_scale; }
    double disparityMin() const { return m_dispMin; }
    double disparityMax() const { return m_dispMax; }
    const std::array<cv::Rect, 2>& cropRects() const { return m_crop; }

private:
    void updateRange(float nearDepth, float farDepth);

    // Matcher settings.
    int m_pyrLevels = 2;
    int m_pyrSubsample = 2;
    int m_propagationRule = 5;
    int m_motionThreshold = 10;
    int m_roiMotionThreshold = 10;
    float m_mergeFactor = 0.2f;
    int m_alpha = 48;
    int m_beta = 6;
    bool m_exposureFilter = true;
    int m_exposureMin = 5;
    int m_exposureMax = 250;
    bool m_subpixel = false;
    bool m_useMotion = false;

    // [camera] disparity, range-limited disparity, invalid mask.
    std::array<cv::Mat, 2> m_disparity;
    std::array<cv::Mat, 2> m_rangeDisparity;
    std::array<cv::Mat, 2> m_invalid;

    std::shared_ptr<StereoBMHierarch> m_stereo;
    bool m_nlcaOnly = false;

    STEREO_BM_PARAMS m_bmParams;
    STEREO_BM_PARAMS m_sgbmParams;
    STEREO_NLCA_PARAMS m_nlcaParams;
    STEREO_BM_PARAMS m_bmParamsRoi;
    STEREO_BM_PARAMS m_sgbmParamsRoi;
    STEREO_NLCA_PARAMS m_nlcaParamsRoi;

    int m_colorModel = 2;
    double m_subsample = 1.0;
    double m_scale = 1.0;
    double m_dispMin = 0.0;
    double m_dispMax = 0.0;
    bool m_onlyInRoi = false;
    int m_padding = 0;
    int m_numDisparities = 0;
    std::array<cv::Rect, 2> m_crop{};
    int m_minBlobDistance = 0;
    int m_maxBlobDistance = 0;
    float m_dispMargin = 0.0f;
    data_abstraction::GEOMETRICAL_CALIB_DATA m_calibData;
    const ZarunCache& m_cache;
    mutable std::mutex m_mutex;
    data_abstraction::PhysicalROI m_lastRoi;
};

// The stage of pipelines that run without dense stereo: publishes nothing.
class EmptyDenseStereo : public DenseStereo {
public:
    explicit EmptyDenseStereo(const ZarunCache& cache) : DenseStereo(cache) {}
    RESULT updateFrameCache() override { return RESULT_OK; }
    RESULT init(const data_abstraction::ParameterSet&) override { return RESULT_OK; }
    RESULT reset(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    RESULT process(const data_abstraction::ZarunFrame&) override { return RESULT_OK; }
};

} // namespace halvern_sdk::zarun
