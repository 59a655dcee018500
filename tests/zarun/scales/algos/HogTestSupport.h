#pragma once
// Small HOG + linear-SVM model files for the classifier tests (an SVM trained
// on random descriptors, so every decision value occurs) and frames that own
// their master image.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/HeaderConstants.h"
#include "tests/support/ProcessDataFolders.h"
#include "tests/support/TempDir.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "tools/fixtures/zarun/OpenHandModelFixture.h"

namespace halvern_sdk::test {

struct SyntheticHogModel {
    cv::Size window{48, 64};
    int useDepth = 0;       // the SVM then sees one (0) or two (5) descriptors
    int svmChannels = -1;   // descriptors the SVM is trained on; -1: as useDepth says
    float cropRatioUp = 0.4f;
    float cropRatioLeft = 36.0f;
    uint64_t seed = 1;
};

// Writes ZARUN_DATA/<name>.yml (and .bin when `enciphered`) and returns
// the "model_file" value.
inline std::string writeSyntheticHogModel(const std::string& name, const SyntheticHogModel& m = {},
                                          bool enciphered = false)
{
    fixtures::HogModelFile model;
    model.hog.winSize = m.window;
    model.cropRatioUp = m.cropRatioUp;
    model.cropRatioLeft = m.cropRatioLeft;
    model.useDepth = m.useDepth;
    const int channels = m.svmChannels >= 0 ? m.svmChannels : (m.useDepth == 5 ? 2 : 1);
    const int dims = channels * static_cast<int>(model.hog.getDescriptorSize());
    cv::RNG rng(m.seed);
    cv::Mat samples(40, dims, CV_32F), labels(40, 1, CV_32S);
    rng.fill(samples, cv::RNG::UNIFORM, 0.0, 0.3);
    for (int i = 0; i < samples.rows; ++i) {
        labels.at<int>(i) = i % 2 == 0 ? fixtures::kHogFingerLabel : fixtures::kHogOtherLabel;
        // The finger class a little brighter in the first half of the weights.
        if (i % 2 == 0) samples.row(i).colRange(0, dims / 2) += 0.05;
    }
    model.svm = fixtures::trainLinearSvm(samples, labels, 1.0);
    EXPECT_EQ(fixtures::writeHogModelFile(zarunDataRoot() / name, model, enciphered), RESULT_OK);
    return name;
}

// Replaces the first `from` of a written model file's text by `to`.
inline void editModelFile(const std::string& name, const std::string& from, const std::string& to)
{
    const std::filesystem::path file = zarunDataRoot() / (name + ".yml");
    std::string text = readFile(file);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    writeFile(file, text);
}

// The models make_hog_models writes and the calibration it renders through:
// those of the test run (made once by the test fixture "fixtures.HogModels"
// in ZARUN_TEST_HOG_MODELS), or, when the case runs without it, made once
// for this process.
struct GeneratedHogModels {
    std::filesystem::path zarunData;   // holds fixtures::kFingerHogModel, its depth twin, kWakeupHogModel
    std::filesystem::path calibration; // the engine's calibration file
};

inline const GeneratedHogModels& generatedHogModels()
{
    static const GeneratedHogModels models = [] {
        GeneratedHogModels m;
#ifdef ZARUN_TEST_HOG_MODELS
        const std::filesystem::path root(ZARUN_TEST_HOG_MODELS);
        m.zarunData = root / "zarun";
        m.calibration = root / "calib";
        m.calibration /= data_abstraction::CALIBRATION_FILE_NAME;
        std::filesystem::path finger = m.zarunData / fixtures::kFingerHogModel;
        finger += ".yml";
        std::filesystem::path wakeup = m.zarunData / fixtures::kWakeupHogModel;
        wakeup += ".yml";
        if (std::filesystem::exists(finger) && std::filesystem::exists(wakeup) && std::filesystem::exists(m.calibration)) {
            return m;
        }
#endif
        static TempDir* folder = new TempDir; // lives as long as the process
        m.zarunData = folder->path() / "zarun";
        m.calibration = folder->path() / "calib" / data_abstraction::CALIBRATION_FILE_NAME;
        EXPECT_EQ(fixtures::writeStereoCalibration(m.calibration.parent_path()), RESULT_OK);
        EXPECT_EQ(fixtures::writeDefaultHogModels(m.zarunData, m.calibration.string(), false), RESULT_OK);
        return m;
    }();
    return models;
}

// Copies one generated model (its ".yml") into this process's ZARUN_DATA
// under the same name.
inline void installGeneratedModel(const GeneratedHogModels& m, const char* model)
{
    std::filesystem::path source = m.zarunData / model, target = zarunDataRoot() / model;
    source += ".yml";
    target += ".yml";
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
}

// Copies the generated models into this process's ZARUN_DATA (same names)
// and gives the calibration file they were rendered through.
inline std::string installGeneratedHogModels()
{
    const GeneratedHogModels& m = generatedHogModels();
    for (const char* model : {fixtures::kFingerHogModel, fixtures::kFingerDepthHogModel, fixtures::kWakeupHogModel})
        installGeneratedModel(m, model);
    return m.calibration.string();
}

// The open-hand models of the test run (make_hog_models writes them beside
// the finger models), or made once for this process; installed into this
// process's ZARUN_DATA. Gives the calibration they were rendered through.
inline std::string installOpenHandModels()
{
    const GeneratedHogModels& m = generatedHogModels();
    std::filesystem::path made = m.zarunData / fixtures::kOpenHandHogModel;
    made += ".yml";
    if (!std::filesystem::exists(made)) {
        EXPECT_EQ(fixtures::writeOpenHandModels(m.zarunData, m.calibration.string(), false), RESULT_OK);
    }
    for (const char* model : {fixtures::kOpenHandHogModel, fixtures::kOpenHandDepthHogModel})
        installGeneratedModel(m, model);
    return m.calibration.string();
}

// A frame whose master (and slave) buffer holds a copy of `image`.
class ImageFrame {
public:
    explicit ImageFrame(const cv::Mat& image, uint64_t stamp = 0)
    {
        frame.allocate(image.rows, image.cols, image.total() * 3);
        for (int camera = 0; camera < 2; ++camera) {
            cv::Mat target;
            frame.getImage(target, camera);
            image.copyTo(target);
            frame.timeStamp[static_cast<size_t>(camera)] = stamp;
        }
    }
    ~ImageFrame() { frame.release(); }
    ImageFrame(const ImageFrame&) = delete;
    ImageFrame& operator=(const ImageFrame&) = delete;

    data_abstraction::ZarunFrame frame;
};

// Texture with edges of every orientation.
inline cv::Mat texturedImage(cv::Size size, uint32_t seed)
{
    cv::RNG rng(seed);
    cv::Mat image(size, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 3.0);
    for (int k = 0; k < 12; ++k) {
        cv::rectangle(image, cv::Rect(rng.uniform(0, size.width), rng.uniform(0, size.height), rng.uniform(5, 40),
                                      rng.uniform(5, 40)),
                      cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), cv::FILLED);
    }
    return image;
}

} // namespace halvern_sdk::test
