/*
 * Two gradient-based mask elements and their shared threshold rule. MagnitudeFGC blurs each
 * selected plane in place, takes the per-pixel largest |Sobel x| + |Sobel y| over the planes and
 * keeps what exceeds binary_thresh. AdaptiveThreshFGC computes a Scharr magnitude per plane in
 * parallel and keeps a pixel where its magnitude is far from its local box mean on every selected
 * plane. Both AND their result into the running mask.
 */
#include "zarun/object_detection/segmentor/GradientFGC.h"

#include <cmath>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "platform/threading/ParallelInvoke.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;

void thresholdDistanceFromMean(const cv::Mat& values, const cv::Mat& mean, cv::Mat& dst, double maxValue,
                               double delta)
{
    const int imax = cv::saturate_cast<uint8_t>(maxValue);
    // Pixels pass where the distance exceeds limit. With delta = -20 the limit is 20; a positive
    // delta makes the limit negative, so every pixel passes.
    const double limit = -std::ceil(delta);
    cv::Mat distance;
    cv::absdiff(values, mean, distance);
    cv::threshold(distance, dst, limit, imax, cv::THRESH_BINARY);
}

RESULT MagnitudeFGC::initImpl(ParameterSet& params)
{
    int kernel = 0, thresh = 0;
    data_abstraction::ParameterReader read(params);
    read("magnitude_kernel", kernel)
        .require(kernel > 0 && kernel % 2 == 1, "magnitude_kernel must be odd and positive")(
            "binary_thresh", thresh);
    if (!read.ok()) return read.result();
    m_magnitudeKernel = kernel;
    m_binaryThresh = thresh;
    return RESULT_OK;
}

RESULT MagnitudeFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                             cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&, ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    cv::Mat image;
    frame.getImage(image, m_camera);
    // A 16-bit signed image, so the sum of two Sobel magnitudes does not wrap. With no selected
    // plane, the maximum stays all zero.
    cv::Mat largest(image.size(), CV_16SC1, cv::Scalar(0));
    cv::Mat dx, dy, magnitude;
    for (int k = 0; k < 3; ++k) {
        if (!usesPlane(k)) continue;
        cv::GaussianBlur(planes[k], planes[k], cv::Size(m_magnitudeKernel, m_magnitudeKernel), 0.0, 0.0,
                         cv::BORDER_REFLECT_101);
        cv::Sobel(planes[k], dy, CV_16S, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
        cv::Sobel(planes[k], dx, CV_16S, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT_101);
        // absdiff against zero gives the absolute value, saturated to the 16-bit range.
        cv::absdiff(dx, cv::Scalar::all(0), dx);
        cv::absdiff(dy, cv::Scalar::all(0), dy);
        cv::add(dx, dy, magnitude);
        cv::max(largest, magnitude, largest);
    }
    // Example: Sobel x = -40 and y = 25 give 65, which keeps the pixel when binary_thresh is 60.
    cv::compare(largest, cv::Scalar::all(m_binaryThresh), m_mask, cv::CMP_GT);
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

AdaptiveThreshFGC::~AdaptiveThreshFGC() = default;

RESULT AdaptiveThreshFGC::initImpl(ParameterSet& params)
{
    int adaptive = 0, median = 0, thresh = 0;
    data_abstraction::ParameterReader read(params);
    read("adaptive_kernel", adaptive)("magnitude_kernel", median)("binary_thresh", thresh)
        .require(adaptive >= 3 && adaptive % 2 == 1, "adaptive_kernel must be odd and at least 3")
        .require(median <= 1 || median % 2 == 1, "magnitude_kernel must be odd (or 1 or less for no blur)");
    if (!read.ok()) return read.result();
    m_adaptiveKernel = adaptive;
    m_magnitudeKernel = median;
    m_binaryThresh = thresh;
    return RESULT_OK;
}

RESULT AdaptiveThreshFGC::adaptiveThreshold(const cv::Mat& src, cv::Mat& dst, double maxValue, int, int,
                                            int blockSize, double delta)
{
    CV_Assert(src.type() == CV_8UC1);
    CV_Assert(blockSize % 2 == 1 && blockSize > 1);
    cv::Mat mean;
    // Normalised mean over a blockSize by blockSize box, with edge pixels repeated outside the
    // image.
    cv::boxFilter(src, mean, CV_8U, cv::Size(blockSize, blockSize), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
    thresholdDistanceFromMean(src, mean, dst, maxValue, delta);
    return RESULT_OK;
}

RESULT AdaptiveThreshFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                                  cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                                  ParameterSet& intermediateResults)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    cv::Mat image;
    frame.getImage(image, m_camera);
    // The window follows the zone: a mask of an earlier size is made anew.
    if (m_mask.size() == image.size() && m_mask.type() == CV_8UC1) {
        m_mask.setTo(255);
    } else {
        m_mask = cv::Mat(image.size(), CV_8UC1, cv::Scalar(255));
    }
    // Each worker writes only its own planes' entries of m_channelImages and m_channelMasks, so
    // the workers share no written state.
    platform::parallelFor(0, 3, [&](int begin, int end) {
        for (int k = begin; k < end; ++k) {
            if (!usesPlane(k)) continue;
            cv::Mat blurred;
            cv::medianBlur(planes[k], blurred, m_magnitudeKernel);
            utils::scharrMagnitude(blurred, m_channelImages[k]);
            // binary_thresh is negated into delta, so a pixel is kept where its distance from the
            // mean is greater than binary_thresh.
            adaptiveThreshold(m_channelImages[k], m_channelMasks[k], 255.0, 0, 0, m_adaptiveKernel,
                              -static_cast<double>(m_binaryThresh));
        }
    });
    intermediateResults.set(cameraWord() + "_gradient_magnitude_image",
                            std::make_shared<cv::Mat>(m_channelImages[2].clone()));
    for (int k = 0; k < 3; ++k) {
        // Runs after the parallel loop has joined. With no selected plane the mask stays all 255.
        if (usesPlane(k)) cv::bitwise_and(m_mask, m_channelMasks[k], m_mask);
    }
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
