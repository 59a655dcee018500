/*
 * Declares a back-projection colour model with one trained histogram and, per camera, several
 * histograms, a history list, a peak bin and a threshold. The per-camera state sits in two-element
 * arrays, one slot per camera. All public operations are IColorModel overrides or read-only
 * getters. A single mutex, mutable so the const getters can lock it, is the class's only lock.
 * computeThreshold has a private computeThresholdLocked counterpart, and buildKernels sits beside
 * the erosion and dilation sizes and their kernel fields.
 */
#pragma once
// Skin classification by back-projecting a learnt colour histogram. Each
// camera blends the trained histogram with a histogram of its own recent
// finger pixels, so the model follows that camera's lighting.

#include <array>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::zarun {

class BackProjectCM : public IColorModel {
public:
    BackProjectCM();
    ~BackProjectCM() override = default;

    RESULT init(const data_abstraction::ParameterSet& params) override;
    RESULT initModel(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const cv::Mat& image, cv::Mat& mask, data_abstraction::VC_CAMERA camera) override;
    RESULT visualize(const std::string& cameraName) override;
    RESULT onlineUpdate(const cv::Mat& image, const std::vector<cv::Point>& pixels,
                        data_abstraction::VC_CAMERA camera) override;
    RESULT saveColorModel(std::string fileName) override;
    RESULT loadColorModel(const std::string& fileName) override;
    RESULT trainBuildModel() override;
    RESULT computeThreshold(data_abstraction::VC_CAMERA camera) override;

    // Read access for owners and tests; each copy is taken under the lock.
    int getThreshold(data_abstraction::VC_CAMERA camera) const;
    cv::Mat getTrainedHistogram() const;
    cv::Mat getCombinedHistogram(data_abstraction::VC_CAMERA camera) const;
    cv::Point getPeakBin(data_abstraction::VC_CAMERA camera) const;
    size_t getHistoryCount(data_abstraction::VC_CAMERA camera) const;

private:
    RESULT computeThresholdLocked(data_abstraction::VC_CAMERA camera);
    void buildKernels();
    void calcHistogram(const cv::Mat& image, const cv::Mat& mask, cv::Mat& hist, bool accumulate) const;

    mutable std::mutex m_lock;
    int m_colorSpace = 0;
    int m_histDims = 2;
    int m_thresholds[2] = {0, 0};
    float m_keepProbability = 0.0f;
    int m_bins[2] = {0, 0};
    // Each histogram dimension has a lower and upper bound pair, all zero until set.
    float m_ranges[2][2] = {{0.0f, 0.0f}, {0.0f, 0.0f}};
    // Channel indices default to the first two image channels, matching the default of two
    // histogram dimensions.
    int m_channels[2] = {0, 1};
    int m_erosion = 0;
    int m_dilation = 0;
    cv::Mat m_erosionKernel;
    cv::Mat m_dilationKernel;
    cv::Mat m_trainedHist;
    cv::Mat m_onlineHist[2];
    cv::Mat m_frameHist[2];
    cv::Mat m_historySum[2];
    cv::Mat m_combinedHist[2];
    float m_onlineColorContribution = 0.0f;
    size_t m_historyLength = 0;
    std::list<cv::Mat> m_history[2];
    cv::Point m_peakBin[2];
    int m_maxColorDistance = 0;
};

} // namespace halvern_sdk::zarun
