// The HOG wake-up detector's scoring of one hypothesis (3 depth steps of a
// 3 x 3 shift grid: 27 windows of a 64 x 64 model at 450 mm, in a 640 x 480
// frame) against its floor, as many window classifications on windows cut
// beforehand: what the cutting, scaling and bookkeeping around the
// classifications cost. One thread for both, timed by the process's CPU
// time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "bench/support/DataFolders.h"
#include "bench/support/Pools.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "zarun/scales/algos/HogDetector.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace hog_detector_bench {

namespace fs = std::filesystem;
using namespace halvern_sdk;

// Built once through scene(). The set-up scores the hypothesis once, untimed, so its window count
// is known before either benchmark runs.
struct Scene {
    fs::path folder;
    std::shared_ptr<zarun::ZarunCache> cache;
    std::unique_ptr<algos::HogDetector> detector;
    data_abstraction::ZarunFrame frame;
    zarun::WakeupHypothesis hypothesis;
    std::vector<cv::Mat> windows;  // the windows the scoring classifies, cut once
    bool ok = false;

    Scene()
    {
        // Reports are dropped; a failed step only leaves ok false.
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        if (!bench::dataFolders().ok) return;
        folder = bench::dataFolders().zarun;
        fixtures::HogModelFile model;
        model.hog.winSize = {64, 64};
        const int d = static_cast<int>(model.hog.getDescriptorSize());
        cv::Mat samples(40, d, CV_32F), labels(40, 1, CV_32S);
        cv::randu(samples, 0.0, 0.3);
        for (int i = 0; i < 40; ++i) labels.at<int>(i) = i % 2 ? fixtures::kHogOtherLabel : fixtures::kHogFingerLabel;
        samples.rowRange(0, 20) += 0.05;
        model.svm = fixtures::trainLinearSvm(samples, labels, 1.0);
        if (fixtures::writeHogModelFile(folder / "hand", model, false) != RESULT_OK) return;
        {
            // Opened in append mode, so these two keys are added after what writeHogModelFile
            // wrote. If the file cannot be opened, the scene stays not ok.
            std::FILE* file = std::fopen((folder / "hand.yml").c_str(), "a");
            if (file == nullptr) return;
            std::fputs("standardDepth: 450.\nuseMasks: 0\n", file);
            std::fclose(file);
        }

        fixtures::HandlerCalibrations calib;
        if (fixtures::makeHandlerCalibrations(calib) != RESULT_OK) return;
        auto handler = std::make_shared<zarun::PhysicalROIHandler>();
        if (handler->init(fixtures::handlerParameters(calib.full, calib.half)) != RESULT_OK) return;
        // Only the handler is given; the other seven modules are null. cache is declared before
        // detector, so it is destroyed after the detector built on it.
        cache = std::make_shared<zarun::ZarunCache>(handler, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                    nullptr);
        detector = std::make_unique<algos::HogDetector>(*cache);
        data_abstraction::ParameterSet p;
        const char* keys[] = {"shift_x_min_mm", "shift_x_max_mm", "shift_x_step_mm", "shift_y_min_mm",
                              "shift_y_max_mm", "shift_y_step_mm", "shift_z_min_mm", "shift_z_max_mm",
                              "shift_z_step_mm"};
        // Each axis gives min, max and step. x runs -20, 0, 20 and y runs the same; z runs -40, 0,
        // 40. That makes 3 x 3 x 3 = 27 windows.
        const float values[] = {-20, 20, 20, -20, 20, 20, -40, 40, 40};
        for (int i = 0; i < 9; ++i) p.set(keys[i], values[i]);
        p.set("positive_thresh", 0.5f);
        p.set("min_positive_count", 3);
        p.set("standartd_depth", 450.0f);
        p.set("positive_label", 3.0f);
        p.set("model_file", std::string("hand"));
        if (detector->init(p) != RESULT_OK) return;

        // A 640 x 480 blurred random image, copied into both views of the frame.
        cv::Mat image(480, 640, CV_8UC3);
        cv::randu(image, 0, 256);
        cv::GaussianBlur(image, image, cv::Size(0, 0), 3.0);
        frame.allocate(image.rows, image.cols, image.total() * 3);
        for (int c = 0; c < 2; ++c) {
            cv::Mat target;
            frame.getImage(target, c);
            image.copyTo(target);
        }
        hypothesis.blob.secondCandidate.x = 0.0f;
        hypothesis.blob.secondCandidate.y = 0.0f;
        // The hypothesis sits at the model's standard depth of 450 mm, centred on x and y.
        hypothesis.blob.secondCandidate.z = 450.0f;
        // prepare runs before scoring. The single untimed scoring fills the hypothesis's state,
        // whose score count sets how many windows are cut.
        if (detector->prepare(frame, cv::Mat()) != RESULT_OK) return;
        float confidence = 0.0f;
        if (detector->computeDescriptorAndConfidence(frame, hypothesis, cv::Mat(), confidence) != RESULT_OK) return;
        const size_t count = algos::HogDetector::stateOf(hypothesis)->scores.size();
        cv::Mat grey;
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        for (size_t i = 0; i < count; ++i) {
            // Window i starts at x = 200 + 4i. For 27 windows the last starts at 304 and ends at
            // 368, inside the 640 columns. clone gives each window its own storage.
            windows.push_back(grey(cv::Rect(200 + 4 * static_cast<int>(i), 150, 64, 64)).clone());
        }
        // The floor and the detector benchmark both need at least one window.
        ok = count > 0;
    }
    ~Scene() { frame.release(); }
};

Scene& scene()
{
    static Scene s;
    return s;
}

void BM_Floor_ClassifyPreCutWindows(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Scene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no scene");
        return;
    }
    algos::HogSvmClassifier& classifier = const_cast<algos::HogSvmClassifier&>(s.detector->classifier());
    for (auto _ : state) {
        // One classification per pre-cut window; no cutting or scaling happens inside the loop.
        for (const cv::Mat& window : s.windows) {
            float label = 0.0f;
            benchmark::DoNotOptimize(classifier.classify(window, label));
        }
    }
    // Reports the windows per iteration, so the time per window is the iteration time divided by
    // this count.
    state.counters["windows"] = static_cast<double>(s.windows.size());
}

void BM_HogDetectorOneHypothesis(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Scene& s = scene();
    if (!s.ok) {
        state.SkipWithError("no scene");
        return;
    }
    for (auto _ : state) {
        float confidence = 0.0f;
        benchmark::DoNotOptimize(s.detector->computeDescriptorAndConfidence(s.frame, s.hypothesis, cv::Mat(), confidence));
    }
    // Read after the runs, so it gives the window count of the last scoring.
    state.counters["windows"] = static_cast<double>(algos::HogDetector::stateOf(s.hypothesis)->scores.size());
}

BENCHMARK(BM_Floor_ClassifyPreCutWindows)->MeasureProcessCPUTime();
BENCHMARK(BM_HogDetectorOneHypothesis)->MeasureProcessCPUTime();

} // namespace hog_detector_bench
