/*
 * Two mask elements that judge pixels by colour. NoOverExposedFGC compares the planes against
 * "overexposed_thresh", inverts the result into its mask and may grow it. SkinColorFGC runs the
 * pipeline's shared colour model on the camera image, grows the skin mask and publishes a copy
 * before ANDing it into the running mask. Both read their keys in initImpl and change members only
 * after every read succeeded.
 */
#include "zarun/object_detection/segmentor/ColorFGC.h"

#include <memory>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

RESULT NoOverExposedFGC::initImpl(data_abstraction::ParameterSet& params)
{
    int thresh = 0, dilations = 0;
    data_abstraction::ParameterReader read(params);
    read("overexposed_thresh", thresh)("num_dilations", dilations);
    if (!read.ok()) return read.result();
    m_overexposedThresh = thresh;
    m_numDilations = dilations;
    return RESULT_OK;
}

RESULT NoOverExposedFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                                 cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                                 data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    cv::Mat saturated, plane;
    for (int k = 0; k < 3; ++k) {
        // CMP_GT gives 255 where the value is strictly above the threshold, else 0.
        cv::compare(planes[k], cv::Scalar::all(m_overexposedThresh), plane, cv::CMP_GT);
        if (k == 0) {
            saturated = plane;
        } else {
            cv::bitwise_and(saturated, plane, saturated);
        }
    }
    // Inverted so that the marked pixels are removed and the rest kept.
    cv::bitwise_not(saturated, m_mask);
    if (m_numDilations > 0) {
        // Each iteration of the 3x3 square grows the kept region by one pixel, so num_dilations 2
        // shrinks each removed area by 2 pixels on every side.
        cv::dilate(m_mask, m_mask, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)), cv::Point(-1, -1),
                   m_numDilations);
    }
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

RESULT SkinColorFGC::initImpl(data_abstraction::ParameterSet& params)
{
    unsigned int size = 0;
    std::string type, file;
    data_abstraction::ParameterReader read(params);
    // The two colour-model keys only have to be present; their values are not kept.
    read("dilation_kernel_size", size)("color_model_type", type)("color_model_filename", file)
        .require(size < 100, "dilation_kernel_size must be below 100");
    if (!read.ok()) return read.result();
    m_dilationKernelSize = size;
    // process refuses to run until this is set.
    m_ready = true;
    return RESULT_OK;
}

RESULT SkinColorFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>&,
                             cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                             data_abstraction::ParameterSet& intermediateResults)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    if (!m_ready) return RESULT_FAILURE;
    cv::Mat image;
    frame.getImage(image, m_camera);
    // The model belongs to the pipeline's context, not to this element.
    const std::shared_ptr<IColorModel>& model = m_context->getColorModel();
    if (!model) {
        ZARUN_REPORT_ERROR("The pipeline has no colour model");
        return RESULT_FAILURE;
    }
    cv::Mat skin;
    ZARUN_CHECK(model->process(image, skin, m_camera));
    if (m_dilationKernelSize > 0) {
        const int k = static_cast<int>(m_dilationKernelSize);
        // A 1 x k dilation followed by a k x 1 one equals a k x k square dilation; k 5 grows the
        // skin region by 2 pixels on each side.
        cv::dilate(skin, m_dilationTemp, cv::Mat::ones(1, k, CV_8UC1));
        cv::dilate(m_dilationTemp, skin, cv::Mat::ones(k, 1, CV_8UC1));
    }
    m_mask = skin;
    // The published mask is a copy, so later writes to m_mask do not reach it.
    intermediateResults.set(cameraWord() + "_skinClassifier", std::make_shared<cv::Mat>(m_mask.clone()));
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
