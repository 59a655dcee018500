/*
 * Tests the colour model base: the factory's type strings, the RESULT_NOT_IMPLEMENTED answers for
 * operations a model lacks, and the training driver's walk through the collecting, building,
 * thresholding and trained states. ScriptedModel overrides the build, threshold and classification
 * steps with counters, and its build result can be set, so each train call's effect on the state
 * can be traced. frame and handMask give a 6 x 8 image and a full mask.
 */
#include "zarun/shared_modules/color_model/ColorModel.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "zarun/shared_modules/color_model/BackProjectColorModel.h"
#include "zarun/shared_modules/color_model/LabLutColorModel.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_CAMERA;
using zarun::IColorModel;

// A model whose build, threshold and classification steps are scripted, to
// watch the training driver.
class ScriptedModel : public IColorModel {
public:
    // Sets the protected set size and stop criterion directly, since this model has no init.
    ScriptedModel(int setSize, const std::string& stop) : IColorModel("SCRIPTED")
    {
        m_trainingSetSize = setSize;
        m_stopCriterion = stop;
    }
    // Counts the call and returns the scripted result, so a failing build can be forced.
    RESULT trainBuildModel() override
    {
        ++builds;
        return buildResult;
    }
    // Sets the trained state itself and records which camera was asked for.
    RESULT computeThreshold(VC_CAMERA camera) override
    {
        ++thresholds;
        lastCamera = camera;
        m_trainingState = zarun::CM_TRAINED;
        return RESULT_OK;
    }
    // Fills the mask with 77 so a test can tell this output from anything else.
    RESULT process(const cv::Mat& image, cv::Mat& mask, VC_CAMERA camera) override
    {
        lastCamera = camera;
        mask = cv::Mat(image.size(), CV_8UC1, cv::Scalar(77));
        return RESULT_OK;
    }
    const std::vector<cv::Mat>& masks() const { return m_trainingMasks; }
    const std::vector<cv::Mat>& images() const { return m_trainingImages; }

    int builds = 0;
    int thresholds = 0;
    // Stays -1 until a threshold or process call records a camera.
    int lastCamera = -1;
    RESULT buildResult = RESULT_OK;
};

cv::Mat frame() { return cv::Mat(6, 8, CV_8UC3, cv::Scalar(10, 20, 30)); }
cv::Mat handMask() { return cv::Mat(6, 8, CV_8UC1, cv::Scalar(255)); }

TEST(ColorModelFactory, TypeStrings)
{
    const struct {
        const char* type;
        const char* name;
    } known[] = {{"BACKPROJECT", "BACKPROJECT"}, {"LUT", "LUT"}, {"LABLUT", "LABLUT"}};
    for (const auto& c : known) {
        std::unique_ptr<IColorModel> model(IColorModel::create(c.type));
        ASSERT_NE(model, nullptr) << c.type;
        EXPECT_EQ(model->getName(), c.name);
    }
    // The "LUT" type string gives a LutColorModel.
    EXPECT_NE(dynamic_cast<zarun::BackProjectCM*>(std::unique_ptr<IColorModel>(IColorModel::create("BACKPROJECT")).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<zarun::LutColorModel*>(std::unique_ptr<IColorModel>(IColorModel::create("LUT")).get()),
              nullptr);

    CapturingSink sink;
    // Matching is exact: a different case, a leading or trailing space, an empty string or
    // UNDEFINED all give null, and none of them is reported.
    for (const char* type : {"backproject", "Lut", "LUT ", " LABLUT", "", "UNDEFINED"}) {
        EXPECT_EQ(std::unique_ptr<IColorModel>(IColorModel::create(type)), nullptr) << '"' << type << '"';
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ColorModelFamily, UnimplementedOperationsAnswerNotImplemented)
{
    CapturingSink sink;
    IColorModel undefined("UNDEFINED");
    std::unique_ptr<IColorModel> lablut(IColorModel::create("LABLUT"));
    ASSERT_NE(lablut, nullptr);
    // LABLUT has a training set size of 5. The base defaults are 30, ExternalStop and 0.
    EXPECT_EQ(lablut->getTrainingSetSize(), 5);
    EXPECT_EQ(undefined.getTrainingSetSize(), 30);
    EXPECT_EQ(undefined.getStopCriterion(), "ExternalStop");
    EXPECT_EQ(undefined.getAcquireClosestObject(), 0);

    for (IColorModel* model : {&undefined, lablut.get()}) {
        SCOPED_TRACE(model->getName());
        cv::Mat mask;
        EXPECT_EQ(model->init(ParameterSet()), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->initModel(PhysicalROI()), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->process(frame(), mask, data_abstraction::VC_MASTER), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->visualize("master"), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->onlineUpdate(frame(), {cv::Point(1, 1)}, data_abstraction::VC_MASTER),
                  RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->saveColorModel("unused.xml"), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->loadColorModel("unused.xml"), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->trainBuildModel(), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(model->computeThreshold(data_abstraction::VC_MASTER), RESULT_NOT_IMPLEMENTED);
    }
    // The lookup-table model has no init of its own either.
    std::unique_ptr<IColorModel> lut(IColorModel::create("LUT"));
    EXPECT_EQ(lut->init(ParameterSet()), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(lut->trainBuildModel(), RESULT_NOT_IMPLEMENTED);
}

TEST(ColorModelTraining, FixedSetSizeRunsThroughAllStates)
{
    CapturingSink sink;
    ScriptedModel model(3, "FixedSetSize");
    cv::Mat mask = handMask();
    // With a set size of 3, the first two calls only collect.
    for (int call = 1; call <= 2; ++call) {
        EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
        EXPECT_EQ(model.getTrainingState(), zarun::CM_COLLECTING);
        EXPECT_EQ(model.getFrameCount(), call);
    }
    // The third frame fills the set and builds in the same call.
    EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
    EXPECT_EQ(model.builds, 1);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_BUILDING);
    EXPECT_EQ(model.getFrameCount(), 3);

    EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
    EXPECT_EQ(model.builds, 2);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_THRESHOLDING);
    EXPECT_EQ(model.getFrameCount(), 3);

    EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
    EXPECT_EQ(model.thresholds, 1);
    EXPECT_EQ(model.lastCamera, 2);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_TRAINED);

    // Trained: the mask argument receives the master camera's classification.
    EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
    // Once trained, train calls process for camera 0 and collects no further frames.
    EXPECT_EQ(model.lastCamera, 0);
    EXPECT_EQ(cv::countNonZero(mask != 77), 0);
    EXPECT_EQ(model.getFrameCount(), 3);
    EXPECT_EQ(sink.count(), 0u);

    // Resetting returns the model to collecting and clears the frame count and both stored lists.
    EXPECT_EQ(model.resetTraining(), RESULT_OK);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_COLLECTING);
    EXPECT_EQ(model.getFrameCount(), 0);
    EXPECT_TRUE(model.images().empty());
    EXPECT_TRUE(model.masks().empty());
}

TEST(ColorModelTraining, FailedBuildIsRetriedWithoutCollecting)
{
    CapturingSink sink;
    ScriptedModel model(2, "FixedSetSize");
    cv::Mat mask = handMask();
    model.buildResult = RESULT_FAILURE;
    // With a set size of 2, the second call fills the set and runs the failing build.
    EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
    EXPECT_EQ(model.train(frame(), mask), RESULT_FAILURE);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_BUILDING);
    ASSERT_EQ(sink.count(), 1u);
    const Report report = sink.reports()[0];
    // A single level-2 report starts with the error header and the result code -1, and names
    // IColorModel::train as its context.
    EXPECT_EQ(report.level, 2);
    EXPECT_EQ(report.message.rfind("ERROR:\nRESULT: -1\n", 0), 0u);
    EXPECT_NE(report.context.find("IColorModel::train"), std::string::npos);

    // Each further call retries the build without collecting: three builds in all, still two
    // frames.
    EXPECT_EQ(model.train(frame(), mask), RESULT_FAILURE);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_BUILDING);
    model.buildResult = RESULT_OK;
    EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
    EXPECT_EQ(model.getTrainingState(), zarun::CM_THRESHOLDING);
    EXPECT_EQ(model.builds, 3);
    EXPECT_EQ(model.getFrameCount(), 2);
    EXPECT_EQ(model.images().size(), 2u);
}

TEST(ColorModelTraining, ExternalStopKeepsCollecting)
{
    ScriptedModel model(3, "ExternalStop");
    cv::Mat mask = handMask();
    // ExternalStop never builds; frames keep being counted past the set size of 3.
    for (int call = 1; call <= 8; ++call) {
        EXPECT_EQ(model.train(frame(), mask), RESULT_OK);
    }
    EXPECT_EQ(model.getTrainingState(), zarun::CM_COLLECTING);
    EXPECT_EQ(model.getFrameCount(), 8);
    EXPECT_EQ(model.builds, 0);
}

TEST(ColorModelTraining, MasksAreKeptAsSingleChannelCopies)
{
    ScriptedModel model(10, "FixedSetSize");
    cv::Mat image = frame();
    // A three-channel mask with 7 in one channel over the left 4 x 6 half becomes a one-channel
    // mask with 255 in those 24 pixels and 0 elsewhere.
    cv::Mat colourMask(6, 8, CV_8UC3, cv::Scalar(0, 0, 0));
    colourMask(cv::Rect(0, 0, 4, 6)).setTo(cv::Scalar(0, 0, 7));
    EXPECT_EQ(model.train(image, colourMask), RESULT_OK);
    cv::Mat greyMask(6, 8, CV_8UC1, cv::Scalar(3));
    EXPECT_EQ(model.train(image, greyMask), RESULT_OK);

    ASSERT_EQ(model.masks().size(), 2u);
    const cv::Mat& first = model.masks()[0];
    ASSERT_EQ(first.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(first == 255), 24);
    EXPECT_EQ(cv::countNonZero(first), 24);
    // A one-channel mask is kept as it is.
    EXPECT_EQ(cv::countNonZero(model.masks()[1] != 3), 0);

    // Deep copies: changing the caller's images afterwards changes nothing.
    image.setTo(cv::Scalar(0, 0, 0));
    greyMask.setTo(0);
    EXPECT_EQ(model.images()[1].at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(model.masks()[1].at<uchar>(0, 0), 3);

    cv::Mat empty;
    // An empty mask throws cv::Exception, and the frame count stays at 2.
    EXPECT_THROW(model.train(image, empty), cv::Exception);
    EXPECT_EQ(model.getFrameCount(), 2);
}

} // namespace
} // namespace halvern_sdk::test
