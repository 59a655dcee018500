// The multi-image HOG detection against OpenCV's single-image detection with
// the same arguments (the point classifier's stripe: 640 x 168, a 64 x 128
// window, the cell as stride, no padding), and the upright classification
// against its floor, the warp and descriptor it is made of. One thread for
// all, timed by the process's CPU time.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include "bench/support/DataFolders.h"
#include "bench/support/Pools.h"
#include "data_abstraction/Candidates.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "zarun/scales/algos/HogSvmClassifier.h"
#include "zarun/scales/algos/MultiModalHogDescriptor.h"

namespace {

namespace fs = std::filesystem;
using namespace halvern_sdk;

// Fills every channel with uniform bytes in [0, 256), then blurs with sigma 3 (kernel size derived
// from sigma, since the size is 0 x 0). Neighbouring pixels therefore correlate and gradients vary
// smoothly. The same seed always gives the same image, so runs are repeatable.
cv::Mat texture(cv::Size size, uint64_t seed)
{
    cv::RNG rng(seed);
    cv::Mat image(size, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 3.0);
    return image;
}

// Draws n values from a normal distribution with sigma 0.1 and the given seed. Callers ask for one
// more value than the descriptor size, the length OpenCV's setSVMDetector accepts with a trailing
// bias term.
std::vector<float> weights(size_t n, uint64_t seed)
{
    cv::RNG rng(seed);
    std::vector<float> w(n);
    for (float& v : w) v = static_cast<float>(rng.gaussian(0.1));
    return w;
}

// ours and theirs receive the same weight vector, so the grey-only cases score one model with two
// implementations. ours2 is given 2 * d + 1 weights: room for two descriptors of d values and one
// bias, matching the two images of the grey-and-depth case.
struct Stripe {
    cv::Mat grey, depth;
    zarun::MultiModalHogDescriptor ours, ours2;
    cv::HOGDescriptor theirs;

    Stripe()
    {
        cv::cvtColor(texture({640, 168}, 1), grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(texture({640, 168}, 2), depth, cv::COLOR_BGR2GRAY);
        // d comes from ours' default descriptor, yet the same vector also goes to theirs. Both
        // default descriptors must therefore agree on d for setSVMDetector to accept it.
        const size_t d = ours.getDescriptorSize();
        const std::vector<float> one = weights(d + 1, 3);
        ours.setMultiModalSVMDetector(one);
        theirs.setSVMDetector(one);
        ours2.setMultiModalSVMDetector(weights(2 * d + 1, 4));
    }
};

// Function-local static: built once, on the first call, which each benchmark makes before its
// timing loop. The rendering and SVM set-up are therefore never timed.
const Stripe& stripe()
{
    static const Stripe s;
    return s;
}

void BM_OpenCVDetect_Grey(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    const Stripe& s = stripe();
    std::vector<cv::Point> hits;
    std::vector<double> scores;
    for (auto _ : state) {
        // OpenCV's detect clears hits and scores itself before filling them, so they need no
        // clearing here.
        s.theirs.detect(s.grey, hits, scores, 0.0, cv::Size(), cv::Size());
        // Keeps the detection's output observable so the call cannot be optimised away.
        benchmark::DoNotOptimize(hits.data());
    }
}

void BM_MultiModalDetect_Grey(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    const Stripe& s = stripe();
    std::vector<cv::Point> hits;
    std::vector<double> scores;
    // A one-element image list is the multi-modal detector's form of the single-image detection
    // that theirs runs.
    const std::vector<cv::Mat> images{s.grey};
    for (auto _ : state) {
        // Cleared so each call starts from an empty score list, as OpenCV's detect does for its
        // own outputs.
        scores.clear();
        s.ours.detect(images, hits, scores, 0.0, cv::Size(), cv::Size(), {});
        benchmark::DoNotOptimize(hits.data());
    }
}

void BM_MultiModalDetect_GreyAndDepth(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    const Stripe& s = stripe();
    std::vector<cv::Point> hits;
    std::vector<double> scores;
    // Grey first, then depth, paired with ours2, whose weights were sized for two descriptors.
    const std::vector<cv::Mat> images{s.grey, s.depth};
    for (auto _ : state) {
        scores.clear();
        s.ours2.detect(images, hits, scores, 0.0, cv::Size(), cv::Size(), {});
        benchmark::DoNotOptimize(hits.data());
    }
}

// The finger model's geometry (48 x 64 window, crop 48 x 64 at a 30 degree
// template) with a small SVM, loaded from a model file.
struct Upright {
    fs::path folder;
    algos::UprightHogSvmClassifier classifier;
    // Seed 5 differs from the stripe's seeds 1 and 2. The same texture is copied into both camera
    // images of frame.
    cv::Mat image = texture({224, 224}, 5);
    data_abstraction::ZarunFrame frame;
    // Becomes true only when the model file is written and the classifier accepts it;
    // BM_UprightClassify skips when it stays false.
    bool ok = false;

    // A one-entry database: every lookup, whatever its key, returns the same entry (rotation 30)
    // or the same reference. A candidate pointing at it therefore always resolves to the 30-degree
    // template. addEntry refuses all input.
    struct OneAngle : data_abstraction::Database {
        data_abstraction::DatabaseEntry entry;
        // Refers back to this database with index 0; the candidate below copies it into its
        // template slot.
        data_abstraction::DatabaseEntryReference reference{0, this};
        OneAngle() { entry.rotation = 30; }
        const data_abstraction::DatabaseEntry& getEntry(int32_t, float) const override { return entry; }
        const data_abstraction::DatabaseEntry& getEntry(uint64_t) const override { return entry; }
        RESULT addEntry(const cv::FileNode&) override { return RESULT_NOT_IMPLEMENTED; }
        const data_abstraction::DatabaseEntryReference& getReference(int32_t, float) const override { return reference; }
        const data_abstraction::DatabaseEntryReference& getReference(uint64_t) const override { return reference; }
        uint64_t size() const override { return 1; }
    } database;

    Upright()
    {
        // Reports go to stderr with their level and context, so a failed set-up can be traced.
        data_abstraction::setLogSink([](const char* context, const char* message, int level) {
            std::cerr << "report (" << level << ") " << message << "\n  " << context << "\n";
        });
        // Without data folders the constructor returns with ok still false.
        if (!bench::dataFolders().ok) return;
        folder = bench::dataFolders().zarun;
        fixtures::HogModelFile model;
        model.hog.winSize = {48, 64};
        model.cropRatioUp = 0.4f;
        // The window size 48 x 64 and these ratios are the same values the floor passes to
        // uprightCrop.
        model.cropRatioLeft = 48.0f;
        const int d = static_cast<int>(model.hog.getDescriptorSize());
        cv::Mat samples(40, d, CV_32F), labels(40, 1, CV_32S);
        cv::randu(samples, 0.0, 0.3);
        // Labels alternate: even rows are finger, odd rows other, 20 of each.
        for (int i = 0; i < 40; ++i) labels.at<int>(i) = i % 2 ? fixtures::kHogOtherLabel : fixtures::kHogFingerLabel;
        samples.rowRange(0, 20) += 0.05;
        model.svm = fixtures::trainLinearSvm(samples, labels, 1.0);
        // The name written here is the one passed as model_file below.
        if (fixtures::writeHogModelFile(folder / "finger", model, false) != RESULT_OK) return;
        data_abstraction::ParameterSet p;
        p.set("model_file", std::string("finger"));
        p.set("hog_svm_thresh", 0.0f);
        ok = classifier.init(p, nullptr) == RESULT_OK;
        // Room for a three-channel 8-bit image per view (rows times cols times 3 bytes). Both
        // views get the same texture.
        frame.allocate(image.rows, image.cols, image.total() * 3);
        for (int c = 0; c < 2; ++c) {
            cv::Mat target;
            frame.getImage(target, c);
            image.copyTo(target);
        }
    }
    // Releases the storage allocated for frame in the constructor.
    ~Upright() { frame.release(); }
};

Upright& upright()
{
    static Upright u;
    return u;
}

void BM_Floor_WarpAffineAndCompute(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Upright& u = upright();
    // Centre (100, 80), angle 30, a 48 x 64 size and ratio 0.4. These are the values
    // BM_UprightClassify hands the classifier through its candidate and the one-entry database.
    const cv::RotatedRect crop = algos::UprightHogSvmClassifier::uprightCrop(100.0f, 80.0f, 30, 48.0f, 64.0f, 0.4f);
    // Uses the classifier's own HOG, so the descriptor the floor computes has the model's length.
    const cv::HOGDescriptor& hog = *u.classifier.descriptor();
    cv::Mat patch;
    std::vector<float> descriptor;
    for (auto _ : state) {
        // Rotates about the crop's centre, then shifts the offsets so the crop's top-left corner
        // lands at (0, 0). For a centre of (100, 80) and size 48 x 64, x drops by 76 and y by 48.
        cv::Mat m = cv::getRotationMatrix2D(crop.center, crop.angle, 1.0);
        m.at<double>(0, 2) -= crop.center.x - crop.size.width / 2.0;
        m.at<double>(1, 2) -= crop.center.y - crop.size.height / 2.0;
        // Nearest-neighbour sampling; pixels falling outside the image become black.
        cv::warpAffine(u.image, patch, m, cv::Size(48, 64), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar());
        hog.compute(patch, descriptor);
        benchmark::DoNotOptimize(descriptor.data());
    }
}

void BM_UprightClassify(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    Upright& u = upright();
    if (!u.ok) {
        state.SkipWithError("no model");
        return;
    }
    data_abstraction::Candidate3D candidate;
    candidate.u = 100.0f;
    candidate.v = 80.0f;
    // The only template reference, so the classifier finds rotation 30 at pixel (100, 80).
    candidate.templateRef[0] = u.database.reference;
    float verdict = 0.0f;
    for (auto _ : state) {
        u.classifier.classify(u.frame, candidate, verdict, nullptr, data_abstraction::VC_MASTER);
        benchmark::DoNotOptimize(verdict);
    }
}

BENCHMARK(BM_OpenCVDetect_Grey)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MultiModalDetect_Grey)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_MultiModalDetect_GreyAndDepth)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Floor_WarpAffineAndCompute)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_UprightClassify)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

} // namespace

