/*
 * Gives every IColorModel operation a default that returns RESULT_NOT_IMPLEMENTED and builds
 * concrete models from a type string. It also drives training as a state machine kept in
 * m_trainingState, with train called once per frame. While collecting, train stores image and
 * single-channel mask pairs; it then builds the model and then computes the threshold, and a
 * trained model only classifies. resetTraining returns to collecting and drops the stored frames.
 */
#include "zarun/shared_modules/color_model/ColorModel.h"

#include <opencv2/imgproc.hpp>

#include "zarun/shared_modules/color_model/BackProjectColorModel.h"
#include "zarun/shared_modules/color_model/LabLutColorModel.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;

namespace {
// A training mask may come as a colour image: any non-zero pixel counts.
void singleChannelMask(const cv::Mat& src, cv::Mat& dst)
{
    CV_Assert(!src.empty());
    // Three-channel masks are read as BGR, turned to grey and compared with zero, giving 255 where
    // grey exceeds zero and 0 elsewhere; masks with any other channel count are copied unchanged.
    if (src.channels() == 3) {
        cv::Mat grey;
        cv::cvtColor(src, grey, cv::COLOR_BGR2GRAY);
        cv::compare(grey, 0, dst, cv::CMP_GT);
    } else {
        src.copyTo(dst);
    }
}
} // namespace

IColorModel::IColorModel(std::string name) : m_name(std::move(name)) {}

RESULT IColorModel::init(const ParameterSet&) { return RESULT_NOT_IMPLEMENTED; }
RESULT IColorModel::initModel(const PhysicalROI&) { return RESULT_NOT_IMPLEMENTED; }
RESULT IColorModel::process(const cv::Mat&, cv::Mat&, VC_CAMERA) { return RESULT_NOT_IMPLEMENTED; }
RESULT IColorModel::visualize(const std::string&) { return RESULT_NOT_IMPLEMENTED; }
RESULT IColorModel::onlineUpdate(const cv::Mat&, const std::vector<cv::Point>&, VC_CAMERA)
{
    return RESULT_NOT_IMPLEMENTED;
}
RESULT IColorModel::saveColorModel(std::string) { return RESULT_NOT_IMPLEMENTED; }
RESULT IColorModel::loadColorModel(const std::string&) { return RESULT_NOT_IMPLEMENTED; }
RESULT IColorModel::trainBuildModel() { return RESULT_NOT_IMPLEMENTED; }
RESULT IColorModel::computeThreshold(VC_CAMERA) { return RESULT_NOT_IMPLEMENTED; }

IColorModel* IColorModel::create(std::string type)
{
    if (type == "LABLUT") {
        return new LabLutColorModel();
    }
    if (type == "BACKPROJECT") {
        return new BackProjectCM();
    }
    if (type == "LUT") {
        return new LutColorModel();
    }
    return nullptr;
}

RESULT IColorModel::train(const cv::Mat& image, cv::Mat& mask)
{
    cv::Mat single;
    singleChannelMask(mask, single);

    switch (m_trainingState) {
    case CM_COLLECTING:
        // Clones keep each stored pair independent of buffers the caller reuses for the next
        // frame.
        m_trainingImages.push_back(image.clone());
        m_trainingMasks.push_back(single.clone());
        ++m_frameCount;
        if (m_frameCount < m_trainingSetSize) {
            return RESULT_OK;
        }
        // With the default size of 30, frames 1 to 29 return above; from frame 30 on, only the
        // FixedSetSize criterion moves to building, while the default ExternalStop keeps storing
        // every further frame.
        if (m_stopCriterion != "FixedSetSize") {
            return RESULT_OK;
        }
        m_trainingState = CM_BUILDING;
        ZARUN_CHECK(trainBuildModel());
        return RESULT_OK;
    case CM_BUILDING:
        ZARUN_CHECK(trainBuildModel());
        m_trainingState = CM_THRESHOLDING;
        return RESULT_OK;
    case CM_THRESHOLDING:
        ZARUN_CHECK(computeThreshold(static_cast<VC_CAMERA>(2)));
        return RESULT_OK;
    case CM_TRAINED:
        // The caller's original mask, not the single-channel copy, receives the camera 0
        // classification.
        ZARUN_CHECK(process(image, mask, static_cast<VC_CAMERA>(0)));
        return RESULT_OK;
    default:
        return RESULT_OK;
    }
}

RESULT IColorModel::resetTraining()
{
    m_trainingState = CM_COLLECTING;
    m_frameCount = 0;
    m_trainingImages.clear();
    m_trainingMasks.clear();
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
