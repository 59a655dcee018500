/*
 * Marks this frame's pixels that lie far from the box-filtered mean of the previous frame's same
 * plane, for each selected plane, and narrows the running mask with the result. process stores a
 * copy of each used plane as the next frame's reference, so calls must come in frame order.
 * initImpl supplies the kernel size and threshold.
 */
#include "zarun/object_detection/segmentor/AdaptiveThreshPrevFGC.h"

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/object_detection/segmentor/GradientFGC.h"

namespace halvern_sdk::zarun {

AdaptiveThreshPrevFGC::~AdaptiveThreshPrevFGC() = default;

RESULT AdaptiveThreshPrevFGC::initImpl(data_abstraction::ParameterSet& params)
{
    int adaptive = 0, thresh = 0;
    data_abstraction::ParameterReader read(params);
    // require sees adaptive after its read; members change only when every read and check passed.
    read("adaptive_kernel", adaptive)
        .require(adaptive >= 3 && adaptive % 2 == 1, "adaptive_kernel must be odd and at least 3")(
            "binary_thresh", thresh);
    if (!read.ok()) return read.result();
    m_adaptiveKernel = adaptive;
    m_binaryThresh = thresh;
    return RESULT_OK;
}

RESULT AdaptiveThreshPrevFGC::adaptiveThreshold(const cv::Mat& previous, const cv::Mat& current, cv::Mat& dst,
                                                double maxValue, int, int, int blockSize, double delta)
{
    const cv::Mat& src = previous;
    CV_Assert(src.type() == CV_8UC1);
    CV_Assert(blockSize % 2 == 1 && blockSize > 1);
    CV_Assert(current.size() == previous.size() && current.type() == CV_8UC1);
    // A normalised box mean rounded to 8 bits; replicated borders keep means at the image edge
    // from being pulled toward 0.
    cv::Mat mean;
    cv::boxFilter(previous, mean, CV_8U, cv::Size(blockSize, blockSize), cv::Point(-1, -1), true,
                  cv::BORDER_REPLICATE);
    thresholdDistanceFromMean(current, mean, dst, maxValue, delta);
    return RESULT_OK;
}

RESULT AdaptiveThreshPrevFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                                      cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                                      data_abstraction::ParameterSet&)
{
    // Returning here leaves the stored reference untouched.
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    cv::Mat image;
    frame.getImage(image, m_camera);
    m_mask = cv::Mat(image.size(), CV_8UC1, cv::Scalar(0));
    // A window that changed size with the zone shows other scene points:
    // such a frame is treated as a first one.
    bool comparable = !m_prevChannels.empty();
    // Only the planes the element uses decide comparability; the sizes of the others are ignored.
    for (int k = 0; k < 3 && comparable; ++k) {
        if (usesPlane(k)) comparable = m_prevChannels[k].size() == planes[k].size();
    }
    if (comparable) {
        cv::Mat changed;
        for (int k = 0; k < 3; ++k) {
            if (!usesPlane(k)) continue;
            // delta is the negated threshold, e.g. binary_thresh 15 passes -15.
            adaptiveThreshold(m_prevChannels[k], planes[k], changed, 255.0, 0, 0, m_adaptiveKernel,
                              -static_cast<double>(m_binaryThresh));
            // OR: a pixel marked by any used plane stays marked.
            cv::bitwise_or(m_mask, changed, m_mask);
        }
        cv::Mat eroded;
        // The 3x3 cross erosion drops isolated marks; the 3x3 square dilation then regrows what
        // survived.
        cv::erode(m_mask, eroded, cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)));
        cv::dilate(eroded, m_mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    }
    // Unused planes are stored empty; clone copies the pixels so later writes to the caller's
    // planes leave the reference intact.
    m_prevChannels.assign(3, cv::Mat());
    for (int k = 0; k < 3; ++k) {
        if (usesPlane(k)) m_prevChannels[k] = planes[k].clone();
    }
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
