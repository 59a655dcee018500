#pragma once
// Disparity of a rectified pair on an image pyramid: the coarsest level by
// non-local cost aggregation, finer levels by OpenCV block matching (or
// semi-global matching inside matching regions), each coarser result carried
// down to the next finer level by a propagation rule, and optionally the
// disparity of static pixels smoothed over time.
//
// Threads: one matcher serves one caller at a time (the dense-stereo stage
// calls it under its own mutex); compute runs fork-join work (parallel
// invoke and loops) that ends before it returns. It takes no lock of its
// own. OpenCV errors during matching propagate as exceptions.

#include <array>
#include <memory>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include "data_abstraction/ErrorReport.h"
#include "zarun/stereo/dense_stereo/StereoNLCA.h"
#include "zarun/stereo/dense_stereo/StereoParams.h"

namespace halvern_sdk::zarun {

struct PYRAMID_LEVEL {
    cv::Mat master;
    cv::Mat slave;
    cv::Mat disparity; // CV_16SC1, sixteenths of a pixel
    int border = 0;    // left border width in pixels
};

// Method codes of a level.
enum STEREO_METHOD : int {
    STEREO_METHOD_BM = 0,
    STEREO_METHOD_SGBM = 1,
    STEREO_METHOD_NLCA = 2,
};

class StereoBMHierarch {
public:
    // levels >= 1 and pyramidSubsample >= 1 are the caller's to check (the
    // stage refuses others); smaller values are taken as 1 here so that the
    // scale table never holds 0.
    StereoBMHierarch(int levels, int pyramidSubsample, int numDisparities, int secondLevelMethod,
                     int coarseLevelMethod, const STEREO_BM_PARAMS& bmParams, const STEREO_BM_PARAMS& sgbmParams,
                     const STEREO_NLCA_PARAMS& nlcaParams, int colorModel, bool subpixel);
    StereoBMHierarch(const StereoBMHierarch&) = delete;
    StereoBMHierarch& operator=(const StereoBMHierarch&) = delete;

    // disparity: CV_16SC1 of the master's size (sixteenths of a pixel);
    // valid: CV_8UC1, 255 where the disparity is positive. 0, or -1 when the
    // matchers cannot be configured or a level cannot be matched (reported).
    RESULT compute(const cv::Mat& master, const cv::Mat& slave, cv::Mat& disparity, cv::Mat& valid,
                   bool useMotion);

    // scale[level]; an invalid level is reported and gives 1.
    int getScale(int level) const;
    int levels() const { return static_cast<int>(m_levels.size()); }
    int numDisparities() const { return m_D; }

    void setPropagationRule(int rule) { m_propagationRule = rule; }
    void setMotionThreshold(int threshold) { m_motionThreshold = threshold; }
    void setAlpha(int alpha) { m_alpha = alpha; }
    void setBeta(int beta) { m_beta = beta; }
    void setMergeFactor(float factor) { m_mergeFactor = factor; }
    void setExposureFilter(bool on) { m_exposureFilter = on; }
    void setExposureMin(int value) { m_exposureMin = value; }
    void setExposureMax(int value) { m_exposureMax = value; }
    void setOnlyInRoi(bool on) { m_onlyInRoi = on; }
    void setLeftBorder(bool on) { m_leftBorder = on; }
    void setRegions(const std::vector<STEREO_REGION>& regions) { m_regions = regions; }
    void addRegion(const STEREO_REGION& region) { m_regions.push_back(region); }
    void setRegionMethod(int method) { m_regionMethod = method; }

    bool onlyInRoi() const { return m_onlyInRoi; }
    bool leftBorder() const { return m_leftBorder; }
    const std::vector<STEREO_REGION>& regions() const { return m_regions; }
    int propagationRule() const { return m_propagationRule; }

    // The steps of compute, open so that each can be checked on constructed
    // maps. level(i) is the working record of level i.
    PYRAMID_LEVEL& level(int i) { return m_levels[static_cast<size_t>(i)]; }
    // Carries level i + 1 down into level i by the propagation rule.
    void propagate(int fineLevel);
    // Zeroes the level's disparity where its master is under- or over-exposed.
    void exposureFilter(int levelIndex);
    // Smooths `disparity` over time where `foreground` is 0.
    void temporalSmoothing(cv::Mat& disparity, const cv::Mat& foreground);

private:
    struct Matchers {
        cv::Ptr<cv::StereoBM> bm;
        cv::Ptr<cv::StereoSGBM> sgbm;
        std::unique_ptr<StereoNLCA> nlca;
    };

    RESULT configure();
    void configureBM(cv::StereoBM& bm, int scale) const;
    void configureSGBM(cv::StereoSGBM& sgbm, int scale) const;
    void configureNLCA(StereoNLCA& nlca) const;
    RESULT matchLevel(int levelIndex, int method, bool withRegions);
    RESULT matchWhole(int levelIndex, int method);
    RESULT matchRegions(int levelIndex, int method);
    void edgeAwareUpsample(const cv::Mat& coarse, cv::Mat& fine, cv::Mat& scratch) const;
    static void fastDilate(const cv::Mat& src, cv::Mat& dst, int shape, int size, cv::Size target);

    std::vector<Matchers> m_matchers;
    Matchers m_regionMatchers;
    std::vector<PYRAMID_LEVEL> m_levels;
    std::vector<int> m_scale;
    std::vector<int> m_pad;
    int m_coarseLevelMethod;
    int m_secondLevelMethod;
    int m_D;
    STEREO_BM_PARAMS m_bmParams;
    STEREO_BM_PARAMS m_sgbmParams;
    STEREO_NLCA_PARAMS m_nlcaParams;
    int m_colorModel;
    bool m_subpixel;

    int m_propagationRule = 0;
    int m_alpha = 48;
    int m_beta = 6;
    // Kept for the owner; they change nothing in the computation.
    float m_mergeFactor = 0.2f;
    int m_motionThreshold = 10;
    bool m_exposureFilter = true;
    int m_exposureMin = 5;
    int m_exposureMax = 250;
    float m_temporalWeight = 0.25f;

    bool m_onlyInRoi = false;
    std::vector<STEREO_REGION> m_regions;
    int m_regionMethod = 0;
    bool m_leftBorder = true;

    bool m_configured = false;
    cv::Mat m_scratch;
    // Per level, the grey master the block matcher made during compute;
    // empty outside compute, so that a level changed by hand is converted
    // anew.
    std::vector<cv::Mat> m_masterGrey;
    cv::Ptr<cv::BackgroundSubtractorMOG2> m_background;
    cv::Mat m_history;
};

} // namespace halvern_sdk::zarun
