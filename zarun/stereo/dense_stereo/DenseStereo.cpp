/*
 * Produces per-frame disparity maps for both cameras with a hierarchical block matcher and
 * publishes them to the frame cache. init() reads four batches of keys, checking that each batch
 * is present before reading it. It validates the ranges, copies everything into the members under
 * m_mutex and drops the matcher. process() rebuilds the matcher on the first frame after init or
 * on a new zone, matches the master/slave pair and projects the master disparity onto the slave.
 * It then crops, rescales, removes the padding and range-filters both maps, and updateFrameCache()
 * stores them. init(), process() and getDisparityImage() touch the shared members only under
 * m_mutex.
 */
#include "zarun/stereo/dense_stereo/DenseStereo.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "platform/threading/ParallelInvoke.h"
#include "zarun/pipeline/TypeFactory.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;

namespace {

// Marks pixels without a disparity; it is negative, and every test below treats a negative value
// as no disparity.
constexpr int16_t NO_DISPARITY = -1000;

// The full image and its halvings down to one pixel of the largest image.
constexpr int kMostPyramidLevels = 13;
// Ties the level count to the largest image side: shifted right 12 times, that side is exactly 1,
// so 13 levels take it down to one pixel.
static_assert(data_abstraction::LARGEST_IMAGE_SIDE >> (kMostPyramidLevels - 1) == 1);

// Every key of a batch is checked before any of it is read.
RESULT requireAll(const ParameterSet& params, const std::vector<const char*>& keys)
{
    // Reports only the first missing key and returns RESULT_BAD_PARAMETER; an empty list passes.
    for (const char* key : keys) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR("Parameter " + std::string(key) + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    return RESULT_OK;
}

} // namespace

DenseStereo::DenseStereo(const ZarunCache& cache) : m_cache(cache)
{
    // init() starts its semi-global batch from a copy of m_sgbmParams, so any field that no key
    // sets keeps these values. The zone variants start equal to the general ones.
    m_sgbmParams.uniquenessRatio = 50.0f;
    m_sgbmParams.SADWindowSize = 3;
    m_bmParamsRoi = m_bmParams;
    m_sgbmParamsRoi = m_sgbmParams;
}

// The int argument is ignored; both members are built from the cache alone.
std::unique_ptr<DenseStereo> DenseStereo::create(const std::string& type, int /*unused*/, const ZarunCache& cache)
{
    using Factory = TypeFactory<DenseStereo, const ZarunCache&>;
    static const Factory factory({
        {"DENSE_STEREO", Factory::make<DenseStereo>},
        {"EMPTY_DENSE_STEREO", Factory::make<EmptyDenseStereo>},
    });
    return factory.create(type, cache);
}

RESULT DenseStereo::init(const ParameterSet& params)
{
    // Batch 1: the matcher settings.
    if (const RESULT r = requireAll(params, {"bmh_nlca_only", "bmh_pyr_levels", "bmh_pyr_subsample",
                                             "bmh_propagation_rule", "subsample", "bmh_motion_threshold",
                                             "bmh_roi_motion_threshold", "bmh_use_motion", "bmh_color_model",
                                             "bmh_merge_fact", "bmh_alpha", "bmh_beta", "bmh_exposure_filter",
                                             "bmh_exposure_min", "bmh_exposure_max", "bmh_subpixel"});
        r != RESULT_OK) {
        return r;
    }
    // These are locals, so the members stay untouched until every check has passed and a failed
    // init leaves the previous configuration in place.
    bool nlcaOnly = false, useMotion = false, exposureFilter = false, subpixel = false, onlyInRoi = false;
    int levels = 0, pyrSubsample = 0, rule = 0, motion = 0, roiMotion = 0, colorModel = 0, alpha = 0, beta = 0;
    int exposureMin = 0, exposureMax = 0;
    double subsample = 0.0;
    float mergeFactor = 0.0f;
    {
        ParameterReader read(params);
        read("bmh_nlca_only", nlcaOnly)("bmh_pyr_levels", levels)("bmh_pyr_subsample", pyrSubsample)(
            "bmh_propagation_rule", rule)("subsample", subsample)("bmh_motion_threshold", motion)(
            "bmh_roi_motion_threshold", roiMotion)("bmh_use_motion", useMotion)("bmh_color_model", colorModel)(
            "bmh_merge_fact", mergeFactor)("bmh_alpha", alpha)("bmh_beta", beta)(
            "bmh_exposure_filter", exposureFilter)("bmh_exposure_min", exposureMin)(
            "bmh_exposure_max", exposureMax)("bmh_subpixel", subpixel)("do_only_in_roi", onlyInRoi);
        // The propagation dilates by a square of about half of bmh_alpha,
        // and a subsample beyond the image leaves no coarser level.
        read.requireImageSide("bmh_alpha", alpha).requireImageSide("bmh_pyr_subsample", pyrSubsample);
        if (!read.ok()) return read.result();
    }

    // Batch 2: block matching.
    if (const RESULT r = requireAll(params, {"bmh_bm_speckle_range", "bmh_bm_speckle_window_size",
                                             "bmh_bm_prefilter_cap", "bmh_bm_uniqueness_ratio",
                                             "bmh_bm_sad_window_size", "bmh_bm_texture_thresh"});
        r != RESULT_OK) {
        return r;
    }
    STEREO_BM_PARAMS bm;
    {
        ParameterReader read(params);
        read("bmh_bm_speckle_range", bm.speckleRange)("bmh_bm_speckle_window_size", bm.speckleWindowSize)(
            "bmh_bm_prefilter_cap", bm.preFilterCap)("bmh_bm_uniqueness_ratio", bm.uniquenessRatio)(
            "bmh_bm_sad_window_size", bm.SADWindowSize)("bmh_bm_texture_thresh", bm.textureThreshold);
        if (!read.ok()) return read.result();
    }

    // Batch 3: semi-global matching.
    if (const RESULT r = requireAll(params, {"bmh_sgbm_speckle_range", "bmh_sgbm_prefilter_cap",
                                             "bmh_sgbm_uniqueness_ratio", "bmh_sgbm_sad_window_size"});
        r != RESULT_OK) {
        return r;
    }
    STEREO_BM_PARAMS sgbm = m_sgbmParams;
    {
        ParameterReader read(params);
        read("bmh_sgbm_speckle_range", sgbm.speckleRange)("bmh_sgbm_prefilter_cap", sgbm.preFilterCap)(
            "bmh_sgbm_uniqueness_ratio", sgbm.uniquenessRatio)("bmh_sgbm_sad_window_size", sgbm.SADWindowSize);
        if (!read.ok()) return read.result();
    }

    // Batch 4: non-local aggregation.
    if (const RESULT r = requireAll(
            params, {"bmh_nlca_max_sad_score", "bmh_nlca_uniqueness_ratio", "bmh_nlca_sigma",
                     "bmh_nlca_neighbor_distance_thresh", "bmh_nlca_speckle_range", "bmh_nlca_speckle_window_size",
                     "bmh_nlca_prefilter_type", "bmh_nlca_prefilter_cap", "bmh_nlca_postfilter_size",
                     "bmh_nlca_left_right_check", "bmh_nlca_support_type", "bmh_nlca_superpixel_num"});
        r != RESULT_OK) {
        return r;
    }
    STEREO_NLCA_PARAMS nlca;
    float roiSigma = 0.0f;
    int roiSadWindow = 0;
    {
        ParameterReader read(params);
        read("bmh_nlca_max_sad_score", nlca.maxSADScore)("bmh_nlca_uniqueness_ratio", nlca.uniquenessRatio)(
            "bmh_nlca_sigma", nlca.sigma)("bmh_nlca_neighbor_distance_thresh", nlca.neighborDistThresh)(
            "bmh_nlca_speckle_range", nlca.speckleRange)("bmh_nlca_speckle_window_size", nlca.speckleWindowSize)(
            "bmh_nlca_prefilter_type", nlca.preFilterType)("bmh_nlca_prefilter_cap", nlca.preFilterCap)(
            "bmh_nlca_postfilter_size", nlca.postFilterSize)("bmh_nlca_left_right_check", nlca.leftRightCheck)(
            "bmh_nlca_support_type", nlca.supportType)("bmh_nlca_superpixel_num", nlca.superpixelNum);
        // These two keys, like do_only_in_roi, are not in the presence list, so only the reader's
        // result covers them.
        read("bmh_nlca_roi_sigma", roiSigma)("bmh_bm_roi_sad_window_size", roiSadWindow);
        if (!read.ok()) return read.result();
    }

    // The negated test also rejects NaN.
    if (!(subsample > 0.0)) {
        ZARUN_REPORT_ERROR("subsample must be a positive value");
        return RESULT_BAD_PARAMETER;
    }
    // The similarity weights divide by the sigmas.
    if (!(nlca.sigma > 0.0 && std::isfinite(nlca.sigma)) || !(roiSigma > 0.0f && std::isfinite(roiSigma))) {
        ZARUN_REPORT_ERROR("bmh_nlca_sigma and bmh_nlca_roi_sigma must be positive numbers");
        return RESULT_BAD_PARAMETER;
    }
    // The scale table divides by powers of the pyramid subsample, and the
    // hierarchical path matches the two coarsest levels.
    if (pyrSubsample < 1) {
        ZARUN_REPORT_ERROR("bmh_pyr_subsample must be at least 1");
        return RESULT_BAD_PARAMETER;
    }
    // bmh_pyr_levels 1 passes with bmh_nlca_only set and fails without it; 14 fails either way.
    if (levels < (nlcaOnly ? 1 : 2)) {
        ZARUN_REPORT_ERROR(nlcaOnly ? "bmh_pyr_levels must be at least 1"
                                    : "bmh_pyr_levels must be at least 2 unless bmh_nlca_only is set");
        return RESULT_BAD_PARAMETER;
    }
    // Each level holds its images and matchers; halving the largest image
    // more often than this leaves no pixel at the coarsest level.
    if (levels > kMostPyramidLevels) {
        ZARUN_REPORT_ERROR("bmh_pyr_levels must be at most " + std::to_string(kMostPyramidLevels) + ": " +
                           std::to_string(levels));
        return RESULT_BAD_PARAMETER;
    }

    // The calibration must be present and hold the geometrical type; a wrong type is caught here
    // with a RESULT_BAD_PARAMETER report instead of reaching the reader.
    if (!params.isDefined("calibration_data") ||
        !params["calibration_data"].holds<data_abstraction::GEOMETRICAL_CALIB_DATA>()) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_BAD_PARAMETER, __FILE__, __LINE__));
        return RESULT_BAD_PARAMETER;
    }
    data_abstraction::GEOMETRICAL_CALIB_DATA calib;
    int minBlob = 0, maxBlob = 0;
    {
        ParameterReader read(params);
        read("calibration_data", calib)("min_blob_distance", minBlob)("max_blob_distance", maxBlob);
        if (!read.ok()) return read.result();
    }
    // The disparity margin and every later depth conversion come from this handler, and process()
    // relies on it being present.
    if (!m_cache.m_physicalRoiHandler) {
        ZARUN_REPORT_ERROR("Dense Stereo: the pipeline has no interaction-zone handler");
        return RESULT_FAILURE;
    }

    // From here the configuration is written as a whole under the lock, so no other locked access
    // sees it half written.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_nlcaOnly = nlcaOnly;
    m_pyrLevels = levels;
    m_pyrSubsample = pyrSubsample;
    m_propagationRule = rule;
    m_subsample = subsample;
    m_motionThreshold = motion;
    m_roiMotionThreshold = roiMotion;
    m_useMotion = useMotion;
    m_colorModel = colorModel;
    m_mergeFactor = mergeFactor;
    m_alpha = alpha;
    m_beta = beta;
    m_exposureFilter = exposureFilter;
    m_exposureMin = exposureMin;
    m_exposureMax = exposureMax;
    m_subpixel = subpixel;
    m_onlyInRoi = onlyInRoi;
    m_bmParams = bm;
    m_sgbmParams = sgbm;
    m_nlcaParams = nlca;
    m_bmParamsRoi = bm;
    m_sgbmParamsRoi = sgbm;
    m_nlcaParamsRoi = nlca;
    // The zone variants equal the general ones except for the zone sigma and the zone SAD window.
    m_nlcaParamsRoi.sigma = roiSigma;
    m_bmParamsRoi.SADWindowSize = roiSadWindow;
    m_calibData = calib;
    m_minBlobDistance = minBlob;
    m_maxBlobDistance = maxBlob;
    m_dispMargin = m_cache.m_physicalRoiHandler->getDenseStereoDispResolution();
    // A new configuration builds a new matcher on the next frame.
    m_stereo.reset();
    // Together with the null matcher, this makes the next process() rebuild whatever the zone is.
    m_lastRoi = PhysicalROI();
    // reset ignores its zone and returns RESULT_OK, so a successful init returns that.
    return reset(PhysicalROI());
}

RESULT DenseStereo::reset(const PhysicalROI& /*roi*/)
{
    return RESULT_OK;
}

RESULT DenseStereo::resetStereo(bool roi)
{
    // The aggregation mode and cost volume type are forced on both parameter sets at every
    // rebuild, whatever init read.
    m_nlcaParams.aggregationMode = 2;
    m_nlcaParamsRoi.aggregationMode = 2;
    m_nlcaParams.costVolumeType = CV_32F;
    m_nlcaParamsRoi.costVolumeType = CV_32F;
    // The disparity count covers the padding plus the largest disparity, in subsampled pixels:
    // padding 8, m_dispMax 40 and scale 0.5 give (8 + 40) * 0.5 = 24.
    const double range = m_padding > 0 ? (m_padding + m_dispMax) * m_scale : m_dispMax * m_scale;
    const int count = static_cast<int>(std::ceil(range));
    std::shared_ptr<StereoBMHierarch> stereo;
    try {
        // A construction that throws becomes a null pointer and then RESULT_FAILURE with m_stereo
        // untouched; only a fully configured matcher replaces the old one.
        stereo = std::make_shared<StereoBMHierarch>(
            m_pyrLevels, m_pyrSubsample, count, m_nlcaOnly ? 2 : 0, m_nlcaOnly ? 3 : 2,
            roi ? m_bmParamsRoi : m_bmParams, roi ? m_sgbmParamsRoi : m_sgbmParams,
            roi ? m_nlcaParamsRoi : m_nlcaParams, m_colorModel, m_subpixel);
    } catch (const std::exception&) {
        stereo.reset();
    }
    if (!stereo) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    stereo->setPropagationRule(m_propagationRule);
    // The zone variant takes the zone motion threshold; every other setting is the same for both.
    stereo->setMotionThreshold(roi ? m_roiMotionThreshold : m_motionThreshold);
    stereo->setAlpha(m_alpha);
    stereo->setBeta(m_beta);
    stereo->setMergeFactor(m_mergeFactor);
    stereo->setExposureFilter(m_exposureFilter);
    stereo->setExposureMin(m_exposureMin);
    stereo->setExposureMax(m_exposureMax);
    m_stereo = std::move(stereo);
    return RESULT_OK;
}

void DenseStereo::updateRange(float nearDepth, float farDepth)
{
    const PhysicalROIHandler& h = *m_cache.m_physicalRoiHandler;
    // The near depth is pulled closer and the far depth pushed farther by the depth that
    // m_dispMargin pixels of disparity span there. Each is then turned into a disparity: the near
    // end gives m_dispMax and the far end gives m_dispMin.
    m_dispMax = h.depth2Disparity(nearDepth - h.depthResolution(nearDepth, m_dispMargin));
    m_dispMin = h.depth2Disparity(farDepth + h.depthResolution(farDepth, m_dispMargin));
}

RESULT DenseStereo::process(const data_abstraction::ZarunFrame& frame)
{
    // This relies on init() having succeeded, which guarantees the handler exists.
    const PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
    const PhysicalROI& roi = handler.getRoi();
    // The matcher is built on the first frame whatever the zone, so that no
    // frame goes unmatched; later only a new zone rebuilds it.
    if (!m_stereo || !(roi == m_lastRoi)) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lastRoi = roi;
        // The padding, disparity count and crop rectangles are read from the handler only on a
        // rebuild and kept for the frames after it.
        m_padding = handler.getDisparityShift();
        m_numDisparities = handler.getNumDisparities();
        m_crop = handler.getRoiInStereoRects();
        // The blob-distance range sets the output band for the subsample path; the window path
        // overrides it below once its matcher is built.
        updateRange(static_cast<float>(m_minBlobDistance), static_cast<float>(m_maxBlobDistance));
        RESULT result = RESULT_OK;
        if (handler.getState() == ROI_HANDLER_WINDOW) {
            // In the window state the matcher is built at full scale over the handler's disparity
            // count. Only afterwards is the band narrowed to the zone's z range, so the narrowing
            // affects the output filter and not the search.
            m_dispMax = m_numDisparities;
            m_scale = 1.0;
            result = resetStereo(true);
            if (result == RESULT_OK) {
                m_stereo->setOnlyInRoi(m_onlyInRoi);
                m_stereo->setLeftBorder(false);
                if (m_onlyInRoi) {
                    // The window of the zone plus the columns its disparities
                    // reach to the left, in full rows of 16.
                    const cv::Size window = handler.getRoiSize();
                    STEREO_REGION region;
                    // A 100x70 window with padding 8 and 64 disparities gives width 172, height 64
                    // and numDisparities max(16, 72 / 16 * 16) = 64.
                    region.width = window.width + m_padding + m_numDisparities;
                    region.height = std::max(16, window.height / 16 * 16);
                    region.minDisparity = 0;
                    region.numDisparities =
                        std::max(16, static_cast<int>(std::ceil((m_padding + m_dispMax) * m_scale)) / 16 * 16);
                    m_stereo->addRegion(region);
                }
                updateRange(roi.box3D.zRange.first, roi.box3D.zRange.second);
            }
        } else {
            m_scale = m_subsample;
            result = resetStereo(false);
        }
        if (result != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(result, __FILE__, __LINE__));
            // m_lastRoi already equals the zone, so dropping the matcher is what makes the next
            // frame try the rebuild again.
            m_stereo.reset();
            return result;
        }
        // The crop rectangles are scaled to the subsampled images, truncating each field: x 101 at
        // 0.5 becomes 50.
        if (m_scale != 1.0) {
            for (cv::Rect& r : m_crop) {
                r = cv::Rect(static_cast<int>(r.x * m_scale), static_cast<int>(r.y * m_scale),
                             static_cast<int>(r.width * m_scale), static_cast<int>(r.height * m_scale));
            }
        }
    }

    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Views of the frame: the matcher only reads them (it keeps copies of
        // its own), and a subsample resizes into new images.
        cv::Mat master, slave;
        if (utils::getFrameImages(frame, master, slave, false) != RESULT_OK || master.empty()) {
            ZARUN_REPORT_ERROR("Dense Stereo: the frame has no image pair");
            return RESULT_NO_IMAGE;
        }
        if (m_scale != 1.0) {
            const cv::Size size(static_cast<int>(master.cols * m_scale), static_cast<int>(master.rows * m_scale));
            // A frame of 3 columns at subsample 0.25 gives width 0, which is refused here.
            if (size.width < 1 || size.height < 1) {
                ZARUN_REPORT_ERROR("Dense Stereo: the frame is too small for the subsample");
                return RESULT_NO_IMAGE;
            }
            // Each index resizes only its own image, so the two tasks share nothing.
            platform::parallelForOnOpenCV(0, 2, [&](int begin, int end) {
                for (int i = begin; i < end; ++i) {
                    cv::Mat& image = i == 0 ? master : slave;
                    cv::resize(image, image, size, 0, 0, cv::INTER_LINEAR);
                }
            });
        }

        // Master disparity.
        cv::Mat disparity(master.size(), CV_16SC1, cv::Scalar(NO_DISPARITY)), valid;
        RESULT matched = RESULT_OK;
        try {
            // compute fills the disparity and a validity image. An exception is written to
            // standard error and becomes RESULT_FAILURE without a report.
            matched = m_stereo->compute(master, slave, disparity, valid, m_useMotion);
        } catch (const std::exception& e) {
            std::cerr << "Exception in DenseStereo: " << e.what() << "\n";
            return RESULT_FAILURE;
        }
        if (matched != RESULT_OK) {
            ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(matched, __FILE__, __LINE__));
            return matched;
        }
        // Pixels with a validity of zero or less get the marker. One 3x3 closing then fills marker
        // holes narrower than the element that lie between valid pixels.
        disparity.setTo(NO_DISPARITY, valid <= 0);
        const cv::Mat closing = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
        cv::morphologyEx(disparity, disparity, cv::MORPH_CLOSE, closing, cv::Point(-1, -1), 1);

        // Slave disparity: each master pixel forward to its slave column; the
        // nearest surface wins where two land on one pixel.
        cv::Mat slaveDisparity(disparity.size(), CV_16SC1, cv::Scalar(NO_DISPARITY));
        platform::parallelForOnOpenCV(0, disparity.rows, [&](int begin, int end) {
            for (int y = begin; y < end; ++y) {
                const int16_t* d = disparity.ptr<int16_t>(y);
                int16_t* s = slaveDisparity.ptr<int16_t>(y);
                for (int x = 0; x < disparity.cols; ++x) {
                    // Disparities are in sixteenths of a pixel: d 80 gives a shift of 5, so the
                    // master pixel at column 20 writes 80 into slave column 15. Any k of 0 or more
                    // beats the starting marker, and a larger value replaces a smaller one. Each
                    // task writes only its own rows, so the tasks need no lock.
                    if (d[x] < 0) continue;
                    const int k = d[x] / 16;
                    const int xs = x - k;
                    if (xs >= 0 && xs < disparity.cols && s[xs] < 16 * k) s[xs] = static_cast<int16_t>(16 * k);
                }
            }
        });
        cv::morphologyEx(slaveDisparity, slaveDisparity, cv::MORPH_CLOSE, closing, cv::Point(-1, -1), 1);

        std::array<cv::Mat, 2> results{disparity, slaveDisparity};
        const double scale = m_scale;
        const int padding = m_padding;
        // Cropping runs when there is padding or the handler gives at least one disparity.
        const bool cut = m_padding > 0 || m_numDisparities >= 1;
        const double low = 16.0 * m_dispMin, high = 16.0 * m_dispMax;
        platform::parallelForOnOpenCV(0, 2, [&](int begin, int end) {
            for (int c = begin; c < end; ++c) {
                cv::Mat d = results[static_cast<size_t>(c)];
                // The scaling is per pixel, so the crop may come first and
                // only the window is converted.
                if (cut) d = d(m_crop[static_cast<size_t>(c)] & cv::Rect(0, 0, d.cols, d.rows));
                // The mask is taken before scaling because at scale 0.5 the marker would become
                // -2000; it is written back after the conversion.
                cv::Mat invalid = d < 0;
                cv::Mat scaled;
                // Dividing by the scale turns subsampled disparities back into full-resolution
                // ones: 96 at scale 0.5 becomes 192.
                d.convertTo(scaled, CV_16SC1, 1.0 / scale);
                // Padding is removed only from valid pixels: with padding 8 and scale 1, 192
                // becomes 192 - 128 = 64, which is 4 pixels.
                if (cut && padding > 0) cv::subtract(scaled, cv::Scalar(16.0 * padding), scaled, ~invalid);
                // The marker means "no disparity" whatever the scale and padding.
                scaled.setTo(NO_DISPARITY, invalid);
                cv::Mat ranged(scaled.size(), CV_16SC1, cv::Scalar(NO_DISPARITY));
                // The ranged map keeps only values strictly between 16*m_dispMin and 16*m_dispMax;
                // every other pixel stays at the marker.
                scaled.copyTo(ranged, (scaled > low) & (scaled < high));
                // The maps return to the size before subsampling with nearest-neighbour
                // resampling, so no disparity is blended with a marker: a 160x120 crop at 0.5
                // becomes 320x240. An unchanged or zero size skips the resize.
                const cv::Size out(static_cast<int>(scaled.cols / scale), static_cast<int>(scaled.rows / scale));
                if (out != scaled.size() && out.width > 0 && out.height > 0) {
                    cv::resize(scaled, scaled, out, 0, 0, cv::INTER_NEAREST);
                    cv::resize(ranged, ranged, out, 0, 0, cv::INTER_NEAREST);
                    cv::resize(invalid, invalid, out, 0, 0, cv::INTER_NEAREST);
                }
                // Each task writes only its own camera's slot.
                m_disparity[static_cast<size_t>(c)] = scaled;
                m_rangeDisparity[static_cast<size_t>(c)] = ranged;
                m_invalid[static_cast<size_t>(c)] = invalid;
            }
        });
    }

    // Runs after the lock above is released, because updateFrameCache takes the lock again.
    ZARUN_CHECK(updateFrameCache());
    return RESULT_OK;
}

RESULT DenseStereo::updateFrameCache()
{
    // The frame cache stores copies of its own, so the images are handed
    // over under the lock rather than copied twice.
    std::lock_guard<std::mutex> guard(m_mutex);
    // Kind 0 is the disparity, 1 the ranged disparity and 2 the invalid mask, for camera 0 and
    // then camera 1. The first failed store is reported and returned, and the later stores are not
    // made.
    for (int kind = 0; kind < 3; ++kind) {
        for (size_t camera = 0; camera < 2; ++camera) {
            const cv::Mat& image = kind == 1 ? m_rangeDisparity[camera] : kind == 2 ? m_invalid[camera]
                                                                                     : m_disparity[camera];
            ZARUN_CHECK(m_cache.m_frameCache->storeImage(static_cast<int>(camera), kind, image));
        }
    }
    return RESULT_OK;
}

RESULT DenseStereo::getDisparityImage(cv::Mat& out, int camera, int kind) const
{
    // A camera outside 0..1 also empties out.
    if (camera < 0 || camera > 1) {
        ZARUN_REPORT_ERROR("Dense Stereo: invalid camera");
        out.release();
        return RESULT_BAD_PARAMETER;
    }
    std::lock_guard<std::mutex> guard(m_mutex);
    const size_t c = static_cast<size_t>(camera);
    // Any kind other than 1 or 2 gives the disparity.
    const cv::Mat& source = kind == 1 ? m_rangeDisparity[c] : kind == 2 ? m_invalid[c] : m_disparity[c];
    // A clone, so the caller's image shares no buffer with the module's maps.
    out = source.clone();
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
