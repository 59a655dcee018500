#pragma once
// The skin-colour model family: a per-pixel classifier that turns a camera
// image into a 0/255 mask. One model object is shared by the tracking and the
// listening pipelines; the wake-up calibration trains it through train().

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/shared_modules/SharedModule.h"

namespace halvern_sdk::zarun {

// Training states of IColorModel::train.
enum COLOR_MODEL_TRAINING_STATE : int {
    CM_COLLECTING = 0,
    CM_BUILDING = 1,
    CM_THRESHOLDING = 2,
    CM_TRAINED = 3,
};

class IColorModel : public SharedModule {
public:
    explicit IColorModel(std::string name);
    ~IColorModel() override = default;

    // Every operation below answers -4 unless a concrete model overrides it.
    virtual RESULT init(const data_abstraction::ParameterSet& params);
    virtual RESULT initModel(const data_abstraction::PhysicalROI& roi);
    virtual RESULT process(const cv::Mat& image, cv::Mat& mask, data_abstraction::VC_CAMERA camera);
    virtual RESULT visualize(const std::string& cameraName);
    virtual RESULT onlineUpdate(const cv::Mat& image, const std::vector<cv::Point>& pixels,
                                data_abstraction::VC_CAMERA camera);
    virtual RESULT saveColorModel(std::string fileName);
    virtual RESULT loadColorModel(const std::string& fileName);
    virtual RESULT trainBuildModel();
    // camera 2 (VC_UNKNOWN) derives one threshold for both cameras.
    virtual RESULT computeThreshold(data_abstraction::VC_CAMERA camera);

    // "LABLUT", "BACKPROJECT" or "LUT" (exact); anything else gives null.
    // The caller owns the result.
    static IColorModel* create(std::string type);

    // One step of the training state machine; see COLOR_MODEL_TRAINING_STATE.
    // A trained model writes the master camera's classification into `mask`.
    RESULT train(const cv::Mat& image, cv::Mat& mask);
    RESULT resetTraining();

    const std::string& getName() const { return m_name; }
    int getTrainingState() const { return m_trainingState; }
    int getFrameCount() const { return m_frameCount; }
    int getTrainingSetSize() const { return m_trainingSetSize; }
    const std::string& getStopCriterion() const { return m_stopCriterion; }
    int getAcquireClosestObject() const { return acquire_closest_object; }

protected:
    std::string m_name;
    std::vector<cv::Mat> m_trainingImages;
    std::vector<cv::Mat> m_trainingMasks;
    int m_frameCount = 0;
    int m_trainingState = CM_COLLECTING;
    int m_trainingSetSize = 30;
    std::string m_stopCriterion = "ExternalStop";
    int acquire_closest_object = 0;
};

} // namespace halvern_sdk::zarun
