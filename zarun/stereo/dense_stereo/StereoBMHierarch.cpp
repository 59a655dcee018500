/*
 * Computes a disparity map for a master/slave pair over an image pyramid. compute prepares level
 * 0, optionally padding it on the left by m_D zero columns, and shrinks it into the coarser
 * levels. It matches the two coarsest levels in parallel, then walks down to level 0, matching
 * each finer level, zeroing badly exposed pixels and folding the coarser result in through
 * propagate. Disparities are 16-bit with four fractional bits throughout. The per-level matchers
 * are configured on the first frame, and the grey masters in m_masterGrey live for one frame.
 */
#include "zarun/stereo/dense_stereo/StereoBMHierarch.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <opencv2/imgproc.hpp>

#include "platform/threading/ParallelInvoke.h"

namespace halvern_sdk::zarun {
namespace {

// Rows round(k * rows / stripes) .. round((k + 1) * rows / stripes) of stripe k.
cv::Range stripeRows(int k, int rows, int stripes)
{
    // Consecutive stripes share their boundary, so the stripes cover every row once; e.g. k = 1,
    // rows 10, stripes 8: lround(1.25) = 1 to lround(2.5) = 3.
    const int begin = static_cast<int>(std::lround(static_cast<double>(k) * rows / stripes));
    const int end = static_cast<int>(std::lround(static_cast<double>(k + 1) * rows / stripes));
    return cv::Range(std::min(begin, rows), std::min(end, rows));
}

// Where the bilinear value departs from the nearest one by more than
// `threshold` pixels, the nearest one is taken: no blend across a depth edge.
class RejectAbsDiff16sRunner {
public:
    // threshold is in pixels and is turned into fixed point, so 1 becomes 16.
    RejectAbsDiff16sRunner(cv::Mat& bilinear, const cv::Mat& nearest, int threshold, int stripes)
        : m_bilinear(bilinear), m_nearest(nearest), m_limit(16 * threshold), m_stripes(stripes)
    {
    }
    void operator()(int begin, int end) const
    {
        const int groups = m_bilinear.cols / 8 * 8;
        for (int k = begin; k < end; ++k) {
            const cv::Range rows = stripeRows(k, m_bilinear.rows, m_stripes);
            for (int y = rows.start; y < rows.end; ++y) {
                int16_t* b = m_bilinear.ptr<int16_t>(y);
                const int16_t* n = m_nearest.ptr<int16_t>(y);
                for (int x = 0; x < groups; ++x) {
                    if (std::abs(b[x] - n[x]) > m_limit) b[x] = n[x];
                }
            }
        }
    }

private:
    cv::Mat& m_bilinear;
    const cv::Mat& m_nearest;
    int m_limit;
    int m_stripes;
};

// A fine value far above the dilated coarse one is an outlier; outliers and
// holes take the edge-aware upsampled coarse value. Where the dilated coarse
// map holds no disparity (the coarse matcher found none anywhere near) it
// bounds nothing: its invalid marker is not a disparity, and taking it for
// one would throw away every fine value above a few pixels.
class RejectCombineRunner {
public:
    // beta is in pixels, e.g. 2 gives a margin of 32.
    RejectCombineRunner(cv::Mat& fine, const cv::Mat& dilated, const cv::Mat& upsampled, int beta, int stripes)
        : m_fine(fine), m_dilated(dilated), m_upsampled(upsampled), m_margin(16 * beta), m_stripes(stripes)
    {
    }
    void operator()(int begin, int end) const
    {
        const int groups = m_fine.cols / 8 * 8;
        for (int k = begin; k < end; ++k) {
            const cv::Range rows = stripeRows(k, m_fine.rows, m_stripes);
            for (int y = rows.start; y < rows.end; ++y) {
                int16_t* f = m_fine.ptr<int16_t>(y);
                const int16_t* m = m_dilated.ptr<int16_t>(y);
                const int16_t* e = m_upsampled.ptr<int16_t>(y);
                for (int x = 0; x < groups; ++x) {
                    // Example: dilated 320 (20 px) and beta 2 give a bound of 352, so a fine 360
                    // is dropped. Every value at or below zero, whether dropped here or marked
                    // invalid by a matcher, then takes the upsampled value. saturate_cast keeps
                    // the bound inside int16.
                    if (m[x] > 0 && f[x] > cv::saturate_cast<int16_t>(m[x] + m_margin)) f[x] = -1;
                    if (f[x] <= 0) f[x] = e[x];
                }
            }
        }
    }

private:
    cv::Mat& m_fine;
    const cv::Mat& m_dilated;
    const cv::Mat& m_upsampled;
    int m_margin;
    int m_stripes;
};

// The radius is a quarter of size, at least 1; e.g. size 20 gives an 11x11 element anchored at its
// centre. fastDilate applies it at quarter resolution, so at the source scale it reaches about
// size pixels.
cv::Mat structuringElement(int shape, int size)
{
    const int q = std::max(1, size / 4);
    return cv::getStructuringElement(shape, cv::Size(2 * q + 1, 2 * q + 1), cv::Point(q, q));
}

// Example: 37 becomes 48, and 48 stays 48.
int roundUp16(int v)
{
    return (v + 15) / 16 * 16;
}

// A one-channel input is shared, not copied; four channels are taken as BGRA, and anything else as
// BGR.
void toGrey(const cv::Mat& in, cv::Mat& out)
{
    if (in.channels() == 1) {
        out = in;
    } else if (in.channels() == 4) {
        cv::cvtColor(in, out, cv::COLOR_BGRA2GRAY);
    } else {
        cv::cvtColor(in, out, cv::COLOR_BGR2GRAY);
    }
}

} // namespace

// Example: 70 disparities become 64, and 10 become 16. With pyramidSubsample 2 and three levels
// the scales are 1, 2 and 4. The pads stay 0 until the first compute.
StereoBMHierarch::StereoBMHierarch(int levels, int pyramidSubsample, int numDisparities, int secondLevelMethod,
                                   int coarseLevelMethod, const STEREO_BM_PARAMS& bmParams,
                                   const STEREO_BM_PARAMS& sgbmParams, const STEREO_NLCA_PARAMS& nlcaParams,
                                   int colorModel, bool subpixel)
    : m_coarseLevelMethod(coarseLevelMethod),
      m_secondLevelMethod(secondLevelMethod),
      m_D(std::max(16, numDisparities / 16 * 16)),
      m_bmParams(bmParams),
      m_sgbmParams(sgbmParams),
      m_nlcaParams(nlcaParams),
      m_colorModel(colorModel),
      m_subpixel(subpixel)
{
    const int L = std::max(1, levels);
    const int sub = std::max(1, pyramidSubsample);
    m_levels.resize(static_cast<size_t>(L));
    m_matchers.resize(static_cast<size_t>(L));
    m_scale.resize(static_cast<size_t>(L));
    m_pad.assign(static_cast<size_t>(L), 0);
    for (int i = 0; i < L; ++i) {
        const double s = std::pow(static_cast<double>(sub), i);
        m_scale[static_cast<size_t>(i)] =
            static_cast<int>(std::min(s, static_cast<double>(std::numeric_limits<int>::max())));
    }
    for (Matchers& m : m_matchers) {
        // The NLCA matchers are made once here; configure only sets their fields.
        m.nlca = std::make_unique<StereoNLCA>(0, 0.05);
    }
    m_regionMatchers.nlca = std::make_unique<StereoNLCA>(0, 0.05);
}

int StereoBMHierarch::getScale(int level) const
{
    // An out-of-range level is reported and treated as scale 1.
    if (level < 0 || level >= static_cast<int>(m_scale.size())) {
        ZARUN_REPORT_ERROR("Dense Stereo: Trying to get scale for invalid pyramid level");
        return 1;
    }
    return m_scale[static_cast<size_t>(level)];
}

// The minimum disparity is fixed at 0 and the disparity count is set before each compute. The
// speckle window is divided by the level's scale, e.g. 200 becomes 50 at scale 4.
void StereoBMHierarch::configureBM(cv::StereoBM& bm, int scale) const
{
    bm.setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
    bm.setPreFilterCap(m_bmParams.preFilterCap);
    bm.setBlockSize(m_bmParams.SADWindowSize);
    bm.setMinDisparity(0);
    bm.setTextureThreshold(m_bmParams.textureThreshold);
    bm.setUniquenessRatio(static_cast<int>(m_bmParams.uniquenessRatio));
    bm.setSpeckleRange(m_bmParams.speckleRange);
    bm.setSpeckleWindowSize(m_bmParams.speckleWindowSize / scale);
}

void StereoBMHierarch::configureSGBM(cv::StereoSGBM& sgbm, int scale) const
{
    // Grey input (colour model 0) counts one channel, any other model three. E.g. a window of 5 on
    // grey gives P1 = 200 and P2 = 800.
    const int cn = m_colorModel == 0 ? 1 : 3;
    const int S = m_sgbmParams.SADWindowSize;
    sgbm.setMinDisparity(0);
    sgbm.setBlockSize(S);
    sgbm.setPreFilterCap(m_sgbmParams.preFilterCap);
    sgbm.setP1(8 * cn * S * S);
    sgbm.setP2(32 * cn * S * S);
    sgbm.setUniquenessRatio(static_cast<int>(m_sgbmParams.uniquenessRatio));
    sgbm.setSpeckleWindowSize(100 / scale);
    sgbm.setSpeckleRange(m_sgbmParams.speckleRange);
    sgbm.setMode(cv::StereoSGBM::MODE_HH);
}

// Copies the NLCA parameters onto a matcher. The median half size is half the post-filter size,
// e.g. 5 gives 2, and the long-edge settings are fixed.
void StereoBMHierarch::configureNLCA(StereoNLCA& nlca) const
{
    nlca.similaritySigma = m_nlcaParams.sigma;
    nlca.similarityLimit = m_nlcaParams.neighborDistThresh;
    nlca.similarityOffset = m_nlcaParams.similarityOffset;
    nlca.costTruncation = m_nlcaParams.maxSADScore;
    nlca.colorModel = m_colorModel;
    nlca.leftRightTolerance = m_nlcaParams.leftRightCheck;
    nlca.prefilterCap = m_nlcaParams.preFilterCap;
    nlca.prefilterType = m_nlcaParams.preFilterType;
    nlca.prefilterWindow = 7;
    nlca.speckleRange = m_nlcaParams.speckleRange;
    nlca.speckleWindow = m_nlcaParams.speckleWindowSize;
    nlca.uniquenessRatio = m_nlcaParams.uniquenessRatio;
    nlca.supportType = m_nlcaParams.supportType;
    nlca.superpixelCount = m_nlcaParams.superpixelNum;
    nlca.aggregationMode = m_nlcaParams.aggregationMode;
    nlca.subpixel = m_subpixel;
    nlca.medianHalfSize = m_nlcaParams.postFilterSize / 2;
    nlca.longEdgeLength = 16;
    nlca.longEdgeFactor = 1.0f;
    nlca.costVolumeType = m_nlcaParams.costVolumeType;
}

RESULT StereoBMHierarch::configure()
{
    // The matchers are created with 16 disparities; matchWhole and matchRegions set the real count
    // before each compute. A creation or setting error thrown as an exception becomes
    // RESULT_FAILURE.
    try {
        for (size_t i = 0; i < m_matchers.size(); ++i) {
            Matchers& m = m_matchers[i];
            m.bm = cv::StereoBM::create(16, m_bmParams.SADWindowSize);
            configureBM(*m.bm, m_scale[i]);
            m.sgbm = cv::StereoSGBM::create(0, 16, m_sgbmParams.SADWindowSize);
            configureSGBM(*m.sgbm, m_scale[i]);
            configureNLCA(*m.nlca);
        }
        m_regionMatchers.bm = cv::StereoBM::create(16, m_bmParams.SADWindowSize);
        m_regionMatchers.sgbm = cv::StereoSGBM::create(0, 16, m_sgbmParams.SADWindowSize);
        configureNLCA(*m_regionMatchers.nlca);
    } catch (const std::exception&) {
        ZARUN_REPORT_ERROR("Dense Stereo: unable to initialize stereo algorithm");
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT StereoBMHierarch::compute(const cv::Mat& master, const cv::Mat& slave, cv::Mat& disparity, cv::Mat& valid,
                                 bool useMotion)
{
    const int L = levels();
    // NLCA on the second level combined with coarse method 3 matches level 0 alone, so only that
    // path runs with fewer than two levels.
    const bool nlcaOnly = m_secondLevelMethod == STEREO_METHOD_NLCA && m_coarseLevelMethod == 3;
    if (!nlcaOnly && L < 2) {
        // The hierarchical path matches levels L-1 and L-2.
        ZARUN_REPORT_ERROR("Dense Stereo: the pyramid needs at least two levels");
        return RESULT_FAILURE;
    }

    // Grey masters live for one frame only (see exposureFilter).
    m_masterGrey.assign(static_cast<size_t>(L), cv::Mat());
    // The guard empties m_masterGrey on every return path, including early failures.
    struct ForgetGrey {
        std::vector<cv::Mat>& grey;
        ~ForgetGrey() { grey.clear(); }
    } forgetGrey{m_masterGrey};

    // Level 0, the two images side by side.
    const int border = m_leftBorder ? m_D : 0;
    PYRAMID_LEVEL& l0 = m_levels[0];
    // Images are kept in colour for colour models 1 and 2 and made grey otherwise. The clone keeps
    // level 0 from sharing the caller's data.
    auto prepare = [&](const cv::Mat& in, cv::Mat& out) {
        cv::Mat kept;
        if (m_colorModel == 1 || m_colorModel == 2) {
            kept = in;
        } else {
            toGrey(in, kept);
        }
        if (border > 0) {
            cv::copyMakeBorder(kept, out, 0, 0, border, 0, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        } else {
            out = kept.clone();
        }
    };
    platform::parallelInvoke([&] { prepare(master, l0.master); }, [&] { prepare(slave, l0.slave); });
    l0.border = border;
    l0.disparity = cv::Mat::zeros(l0.master.size(), CV_16SC1);

    // The pads are computed once, from the first frame's level-0 width, e.g. width 1000 at scale
    // 2: 500 rounds up to 512, so the pad is 12.
    if (!m_configured) {
        const int width0 = l0.master.cols;
        for (int i = 0; i < L; ++i) {
            const int w = width0 / m_scale[static_cast<size_t>(i)];
            m_pad[static_cast<size_t>(i)] = roundUp16(w) - w;
        }
        if (configure() != RESULT_OK) return RESULT_FAILURE;
        m_configured = true;
    }

    if (nlcaOnly) {
        if (matchLevel(0, STEREO_METHOD_NLCA, m_onlyInRoi) != RESULT_OK) return RESULT_FAILURE;
        if (m_exposureFilter) exposureFilter(0);
    } else {
        // Each coarser level is resized from level 0, and its size truncates, e.g. 1001 / 2 = 500.
        // Its border is scaled the same way.
        for (int i = 1; i < L; ++i) {
            PYRAMID_LEVEL& li = m_levels[static_cast<size_t>(i)];
            const int s = m_scale[static_cast<size_t>(i)];
            const cv::Size size(l0.master.cols / s, l0.master.rows / s);
            if (size.width < 1 || size.height < 1) {
                ZARUN_REPORT_ERROR("Dense Stereo: image too small for the pyramid");
                return RESULT_FAILURE;
            }
            platform::parallelInvoke([&] { cv::resize(l0.master, li.master, size, 0, 0, cv::INTER_LINEAR); },
                           [&] { cv::resize(l0.slave, li.slave, size, 0, 0, cv::INTER_LINEAR); });
            li.disparity = cv::Mat::zeros(size, CV_16SC1);
            li.border = border / s;
        }
        RESULT coarse = RESULT_OK, second = RESULT_OK;
        const int secondMethod = m_onlyInRoi ? m_regionMethod : m_secondLevelMethod;
        // The two coarsest levels are matched at once. The coarse call never uses regions, so only
        // the second can touch the shared region matchers.
        platform::parallelInvoke([&] { coarse = matchLevel(L - 1, m_coarseLevelMethod, false); },
                       [&] { second = matchLevel(L - 2, secondMethod, m_onlyInRoi); });
        if (coarse != RESULT_OK || second != RESULT_OK) return RESULT_FAILURE;
        if (m_exposureFilter) exposureFilter(L - 1);
        // Level L-2 was matched above, so matching inside the loop starts at L-3.
        for (int i = L - 2; i >= 0; --i) {
            if (i < L - 2) {
                const int method = m_onlyInRoi ? m_regionMethod : STEREO_METHOD_BM;
                if (matchLevel(i, method, m_onlyInRoi) != RESULT_OK) return RESULT_FAILURE;
            }
            // Exposure masking comes before propagate, so masked pixels become holes that the
            // default propagation rule fills from the coarser level.
            if (m_exposureFilter) exposureFilter(i);
            propagate(i);
        }
    }

    if (useMotion) {
        // The background model is created on first use and runs on the level-0 master;
        // temporalSmoothing smooths only the pixels it reports as static.
        if (!m_background) {
            m_background = cv::createBackgroundSubtractorMOG2(4, 12, false);
            m_background->setNMixtures(1);
        }
        cv::Mat foreground, resized;
        m_background->apply(l0.master, foreground);
        cv::resize(foreground, resized, l0.disparity.size(), 0, 0, cv::INTER_NEAREST);
        temporalSmoothing(l0.disparity, resized);
    }

    // The border columns are cropped off. Within the first m_D columns, a disparity above half the
    // column index is marked invalid with -16, e.g. above 80 (5 px) at x = 10.
    if (border > 0) {
        cv::Mat out = cv::Mat::zeros(master.size(), CV_16SC1);
        l0.disparity(cv::Rect(border, 0, master.cols, master.rows)).copyTo(out);
        const int limit = std::min(out.cols, m_D);
        for (int y = 0; y < out.rows; ++y) {
            int16_t* row = out.ptr<int16_t>(y);
            for (int x = 0; x < limit; ++x) {
                if (row[x] > 8 * x) row[x] = -16;
            }
        }
        disparity = out;
    } else {
        disparity = l0.disparity;
    }
    // valid is 255 exactly where the disparity is positive, so 0 and the negative markers count as
    // invalid.
    cv::compare(disparity, 0, valid, cv::CMP_GT);
    return RESULT_OK;
}

RESULT StereoBMHierarch::matchLevel(int levelIndex, int method, bool withRegions)
{
    const RESULT result = withRegions ? matchRegions(levelIndex, method) : matchWhole(levelIndex, method);
    return result;
}

RESULT StereoBMHierarch::matchWhole(int levelIndex, int method)
{
    PYRAMID_LEVEL& lv = m_levels[static_cast<size_t>(levelIndex)];
    Matchers& m = m_matchers[static_cast<size_t>(levelIndex)];
    const int s = m_scale[static_cast<size_t>(levelIndex)];
    // The disparity count at this scale, rounded up to a multiple of 16 and at least 16: with m_D
    // 64, scale 1 gives 64, scale 2 gives 32 and scale 4 gives 16.
    const int n = std::max(16, 16 * (((m_D - 1) / s) / 16 + 1));
    switch (method) {
    case STEREO_METHOD_BM: {
        // The grey master is kept in m_masterGrey so that exposureFilter can reuse it during the
        // same frame.
        cv::Mat& a = m_masterGrey[static_cast<size_t>(levelIndex)];
        cv::Mat b;
        platform::parallelInvoke([&] { toGrey(lv.master, a); }, [&] { toGrey(lv.slave, b); });
        m.bm->setNumDisparities(n);
        m.bm->compute(a, b, lv.disparity);
        break;
    }
    case STEREO_METHOD_SGBM: {
        // The SGBM input is padded on the left to the width computed in compute, and the result is
        // cut back to the level's width.
        const int pad = m_pad[static_cast<size_t>(levelIndex)];
        cv::Mat a, b, d;
        cv::copyMakeBorder(lv.master, a, 0, 0, pad, 0, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::copyMakeBorder(lv.slave, b, 0, 0, pad, 0, cv::BORDER_CONSTANT, cv::Scalar::all(0));
        m.sgbm->setNumDisparities(n);
        m.sgbm->compute(a, b, d);
        d(cv::Rect(pad, 0, lv.disparity.cols, lv.disparity.rows)).copyTo(lv.disparity);
        break;
    }
    case STEREO_METHOD_NLCA: {
        // NLCA always gets at least 32 disparities, rounded up to a multiple of 16.
        m.nlca->numberOfDisparities = roundUp16(std::max(32, n));
        if (m.nlca->compute(lv.master, lv.slave, lv.disparity) != RESULT_OK) return RESULT_FAILURE;
        break;
    }
    // An unknown method leaves the level's disparity as it was and still succeeds.
    default:
        break;
    }
    return RESULT_OK;
}

RESULT StereoBMHierarch::matchRegions(int levelIndex, int method)
{
    PYRAMID_LEVEL& lv = m_levels[static_cast<size_t>(levelIndex)];
    const int s = m_scale[static_cast<size_t>(levelIndex)];
    // The level is cleared first, so pixels outside every region, and regions with an unknown
    // method, end up 0.
    lv.disparity.setTo(0);
    const cv::Rect image(0, 0, lv.master.cols, lv.master.rows);
    for (const STEREO_REGION& region : m_regions) {
        const float fs = static_cast<float>(s);
        const cv::Rect R = cv::Rect(static_cast<int>((lv.border + region.x) / fs), static_cast<int>(region.y / fs),
                                    static_cast<int>(region.width / fs), static_cast<int>(region.height / fs)) &
                           image;
        // A region that misses this level's image has nothing to match.
        if (R.empty()) continue;
        // The search window extends the region m_D columns to the left, clipped to the image.
        // offset is the number of columns actually added and is used to cut the region back out of
        // the result.
        const cv::Rect search = cv::Rect(R.x - m_D, R.y, R.width + m_D, R.height) & image;
        const int offset = search.width - R.width;
        const int minDisparity = region.minDisparity / s;
        // The region's disparity count is scaled to the level and rounded down to 16, at least 16;
        // e.g. 100 at scale 2 gives 48.
        const int count = std::max(16, region.numDisparities / s / 16 * 16);
        cv::Mat result;
        switch (method) {
        case STEREO_METHOD_BM: {
            cv::Mat a, b;
            toGrey(lv.master(search), a);
            toGrey(lv.slave(search), b);
            configureBM(*m_regionMatchers.bm, s);
            m_regionMatchers.bm->setMinDisparity(minDisparity);
            m_regionMatchers.bm->setNumDisparities(count);
            m_regionMatchers.bm->compute(a, b, result);
            break;
        }
        case STEREO_METHOD_SGBM: {
            configureSGBM(*m_regionMatchers.sgbm, s);
            m_regionMatchers.sgbm->setMinDisparity(minDisparity);
            m_regionMatchers.sgbm->setNumDisparities(count);
            m_regionMatchers.sgbm->compute(lv.master(search), lv.slave(search), result);
            break;
        }
        case STEREO_METHOD_NLCA: {
            configureNLCA(*m_regionMatchers.nlca);
            m_regionMatchers.nlca->numberOfDisparities = roundUp16(std::max(32, m_D));
            if (m_regionMatchers.nlca->compute(lv.master(search).clone(), lv.slave(search).clone(), result) !=
                RESULT_OK) {
                return RESULT_FAILURE;
            }
            break;
        }
        default:
            continue;
        }
        cv::Mat target = lv.disparity(R);
        result(cv::Rect(offset, 0, R.width, R.height)).copyTo(target);
        // With a minimum disparity, values at or below 16 * (min - 1), the matchers' invalid mark,
        // are set to 0; e.g. minimum 4 clears everything up to 48.
        if (minDisparity > 0) {
            cv::Mat low;
            cv::compare(target, 16 * minDisparity - 16, low, cv::CMP_LE);
            target.setTo(0, low);
        }
    }
    return RESULT_OK;
}

// Dilation runs on a quarter-size copy and the result is resized bilinearly to target, which is
// cheaper than dilating at full size.
void StereoBMHierarch::fastDilate(const cv::Mat& src, cv::Mat& dst, int shape, int size, cv::Size target)
{
    cv::Mat small, dilated;
    const cv::Size quarter(std::max(1, src.cols / 4), std::max(1, src.rows / 4));
    cv::resize(src, small, quarter, 0, 0, cv::INTER_LINEAR);
    cv::dilate(small, dilated, structuringElement(shape, size), cv::Point(-1, -1), 1);
    cv::resize(dilated, dst, target, 0, 0, cv::INTER_LINEAR);
}

// The nearest-neighbour upsampling goes to scratch. Where the bilinear value differs from it by
// more than one pixel, the nearest value is used, and the result is written into fine.
void StereoBMHierarch::edgeAwareUpsample(const cv::Mat& coarse, cv::Mat& fine, cv::Mat& scratch) const
{
    const cv::Size size = fine.size();
    cv::Mat bilinear;
    platform::parallelInvoke([&] { cv::resize(coarse, bilinear, size, 0, 0, cv::INTER_LINEAR); },
                   [&] { cv::resize(coarse, scratch, size, 0, 0, cv::INTER_NEAREST); });
    const int stripes = 8;
    platform::parallelFor(0, stripes, RejectAbsDiff16sRunner(bilinear, scratch, 1, stripes));
    bilinear.copyTo(fine);
}

void StereoBMHierarch::propagate(int fineLevel)
{
    PYRAMID_LEVEL& fineRec = m_levels[static_cast<size_t>(fineLevel)];
    PYRAMID_LEVEL& coarseRec = m_levels[static_cast<size_t>(fineLevel + 1)];
    const int sf = m_scale[static_cast<size_t>(fineLevel)];
    const int sc = m_scale[static_cast<size_t>(fineLevel + 1)];
    // r is the scale ratio between the two levels. Coarse disparities are multiplied by it, e.g.
    // 160 (10 px) at ratio 2 becomes 320.
    const int r = std::max(1, sc / sf);
    // The first m_D / scale columns of each level are left out of propagation; e.g. with m_D 64,
    // the fine level at scale 1 skips 64 and the coarse one at scale 2 skips 32.
    const int fineSkip = std::min(m_D / sf, fineRec.disparity.cols);
    const int coarseSkip = std::min(m_D / sc, coarseRec.disparity.cols);
    // fine is a view into the level's disparity, so the copies below write straight into the
    // level.
    cv::Mat fine = fineRec.disparity.colRange(fineSkip, fineRec.disparity.cols);
    const cv::Mat coarseView = coarseRec.disparity.colRange(coarseSkip, coarseRec.disparity.cols);
    if (fine.empty() || coarseView.empty()) return;
    cv::Mat U;
    coarseView.convertTo(U, CV_16SC1, r);

    // Rules 0 and 1 keep the fine matcher's result. Rule 2 replaces it with the edge-aware
    // upsampled coarse map, rule 3 with the dilated one, and rule 4 with an eroded one upsampled
    // by nearest neighbour. Any other rule drops outliers and fills holes through
    // RejectCombineRunner.
    switch (m_propagationRule) {
    case 0:
    case 1:
        break;
    case 2:
        edgeAwareUpsample(U, fine, m_scratch);
        break;
    case 3: {
        cv::Mat dilated;
        fastDilate(U, dilated, cv::MORPH_ELLIPSE, m_alpha / r, fine.size());
        dilated.copyTo(fine);
        break;
    }
    case 4: {
        cv::Mat eroded, resized;
        cv::erode(U, eroded, structuringElement(cv::MORPH_RECT, 12 / r), cv::Point(-1, -1), 1);
        cv::resize(eroded, resized, fine.size(), 0, 0, cv::INTER_NEAREST);
        resized.copyTo(fine);
        break;
    }
    default: {
        cv::Mat dilated, upsampled(fine.size(), CV_16SC1), nearest;
        platform::parallelInvoke([&] { fastDilate(U, dilated, cv::MORPH_RECT, m_alpha / r, fine.size()); },
                       [&] { edgeAwareUpsample(U, upsampled, nearest); });
        // One stripe is used per CPU.
        const int stripes = std::max(1, cv::getNumberOfCPUs());
        platform::parallelFor(0, stripes, RejectCombineRunner(fine, dilated, upsampled, m_beta, stripes));
        break;
    }
    }
}

void StereoBMHierarch::exposureFilter(int levelIndex)
{
    PYRAMID_LEVEL& lv = m_levels[static_cast<size_t>(levelIndex)];
    // The block matcher of this frame may have made the grey master already.
    cv::Mat grey = m_masterGrey.empty() ? cv::Mat() : m_masterGrey[static_cast<size_t>(levelIndex)];
    if (grey.empty() || grey.size() != lv.master.size()) toGrey(lv.master, grey);
    const int lo = m_exposureMin, hi = m_exposureMax;
    // Pixels whose grey value lies outside the exposure range are set to 0, which compute and
    // propagate treat as invalid.
    const int blocks = lv.disparity.cols / 16 * 16;
    for (int y = 0; y < lv.disparity.rows; ++y) {
        const uint8_t* g = grey.ptr<uint8_t>(y);
        int16_t* d = lv.disparity.ptr<int16_t>(y);
        for (int x = 0; x < blocks; ++x) {
            if (g[x] < lo || g[x] > hi) d[x] = 0;
        }
        // The tail after the last full block of 16 has always compared
        // inclusively.
        for (int x = blocks; x < lv.disparity.cols; ++x) {
            if (g[x] <= lo || g[x] >= hi) d[x] = 0;
        }
    }
}

void StereoBMHierarch::temporalSmoothing(cv::Mat& disparity, const cv::Mat& foreground)
{
    // The history restarts at -16, meaning none, whenever the disparity size changes.
    if (m_history.size() != disparity.size()) {
        m_history = cv::Mat(disparity.size(), CV_16SC1, cv::Scalar(-16));
    }
    const float w = m_temporalWeight;
    for (int y = 0; y < disparity.rows; ++y) {
        int16_t* d = disparity.ptr<int16_t>(y);
        int16_t* h = m_history.ptr<int16_t>(y);
        const uint8_t* f = foreground.ptr<uint8_t>(y);
        for (int x = 0; x < disparity.cols; ++x) {
            // On static pixels, a valid disparity is blended into the history, e.g. w 0.25,
            // history 320, new 400 gives 340; the first valid value is taken as is. The output is
            // the history, so an invalid value is replaced by the last smoothed one. Moving pixels
            // keep their value and reset their history.
            if (f[x] == 0) {
                if (d[x] >= 0) {
                    h[x] = h[x] < 0 ? d[x] : static_cast<int16_t>((1.0f - w) * h[x] + w * d[x]);
                }
                d[x] = h[x];
            } else {
                h[x] = -16;
            }
        }
    }
}

} // namespace halvern_sdk::zarun
