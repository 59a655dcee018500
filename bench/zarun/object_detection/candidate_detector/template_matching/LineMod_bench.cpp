// Matching one frame against 100 and 1,000 finger templates (gradient
// modality only) with our matcher on pools of 2 and of all cores, side by
// side with the contrib module's detector on the same features and the same
// T. Both report the time per template ("per_template").

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/rgbd/linemod.hpp>

#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"

namespace {

namespace lm = halvern_sdk::zarun::linemod;
namespace fx = halvern_sdk::fixtures;

constexpr int kT = 4;
// Ours: (raw - 2 nf) / 2 nf > 80 %; the contrib detector: raw / 4 nf > 90 %.
constexpr float kThreshold = 80.0f;
constexpr float kContribThreshold = 90.0f;

// The matcher with `count` finger templates, made once per count.
lm::TemplateMatcher& matcherWith(int count)
{
    static std::map<int, std::unique_ptr<lm::TemplateMatcher>> matchers;
    auto& slot = matchers[count];
    if (slot) return *slot;
    fx::FingerTemplateOptions options;
    options.scales = {70, 85, 100, 115, 130};
    const int rotations = count / static_cast<int>(options.scales.size());
    options.rotations.clear();
    for (int i = 0; i < rotations; ++i) options.rotations.push_back(-90 + (180 * i) / std::max(1, rotations - 1));
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("linemod_bench_" + std::to_string(getpid()) + "_" + std::to_string(count) + ".yml");
    if (fx::writeFingerTemplates(file, options) != RESULT_OK) std::abort();
    slot = std::make_unique<lm::TemplateMatcher>(halvern_sdk::data_abstraction::VC_MASTER,
                                                 std::vector<std::string>{file.string()}, kT,
                                                 std::vector<std::pair<std::string, float>>{{"finger", kThreshold}},
                                                 static_cast<const halvern_sdk::zarun::ZarunCache*>(nullptr));
    std::filesystem::remove(file);
    if (!slot->isValid() || slot->init() != 0) std::abort();
    slot->getLineMod()->initTemplateMasks(0.1f, 15);
    return *slot;
}

// While tracking, the detector enables only the templates near the last
// finger's pose: here those within 15 degrees and 0.1 in scale of the middle
// template.
void selectNearMiddle(lm::LineMod& matcher)
{
    const size_t middle = matcher.getDatabase(0).size() / 2;
    matcher.setRotationScaleThresholds({std::vector<size_t>{middle}, {}}, {0.0f, 10.0f});
}

void selectAll(lm::LineMod& matcher) { matcher.setRotationScaleThresholds({}, {0.0f, 10.0f}); }

// The same templates (only those enabled when `selected`), gradient features
// only, in the contrib detector.
cv::linemod::Detector& contribWith(int count, bool selected)
{
    static std::map<std::pair<int, bool>, std::unique_ptr<cv::linemod::Detector>> detectors;
    auto& slot = detectors[{count, selected}];
    if (slot) return *slot;
    std::vector<cv::Ptr<cv::linemod::Modality>> modalities{cv::linemod::Modality::create("ColorGradient")};
    slot = std::make_unique<cv::linemod::Detector>(modalities, std::vector<int>{kT});
    lm::LineMod& matcher = *matcherWith(count).getLineMod();
    if (selected) selectNearMiddle(matcher);
    const std::vector<uint8_t> mask = matcher.getTemplateMask(0);
    selectAll(matcher);
    const lm::TemplateDatabase& db = matcher.getDatabase(0);
    for (uint64_t i = 0; i < db.size(); ++i) {
        if (mask[i] == 0) continue;
        const lm::Template& t = db.getTemplate(i);
        cv::linemod::Template templ;
        templ.width = t.width;
        templ.height = t.height;
        templ.pyramid_level = 0;
        for (const lm::Feature& f : t.features[lm::MODALITY_SILHOUETTE_GRADIENT]) {
            templ.features.emplace_back(f.x, f.y, f.label);
        }
        slot->addSyntheticTemplate({templ}, "finger");
    }
    return *slot;
}

// A cluttered frame with one finger in it, blurred like the engine's input.
const cv::Mat& frame(int width)
{
    static std::map<int, cv::Mat> frames;
    cv::Mat& image = frames[width];
    if (!image.empty()) return image;
    const cv::Size size(width, width * 3 / 4);
    image = cv::Mat(size, CV_8UC3, cv::Scalar(70, 80, 90));
    cv::RNG rng(3);
    for (int i = 0; i < 40; ++i) {
        const cv::Point a(rng.uniform(0, size.width), rng.uniform(0, size.height));
        const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
        if (i % 2) {
            cv::circle(image, a, rng.uniform(5, 30), colour, cv::FILLED, cv::LINE_AA);
        } else {
            cv::rectangle(image, a, a + cv::Point(rng.uniform(5, 60), rng.uniform(5, 60)), colour, cv::FILLED);
        }
    }
    fx::drawFinger(image, cv::Point2f(size.width / 2.0f, size.height / 3.0f), 20.0f, 100.0f, fx::FingerGeometry{},
                   400.0f, cv::Scalar(120, 150, 210));
    cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
    return image;
}

halvern_sdk::zarun::ThreadPool& poolOf(unsigned workers)
{
    static std::map<unsigned, std::unique_ptr<halvern_sdk::zarun::ThreadPool>> pools;
    auto& slot = pools[workers];
    if (!slot) slot = std::make_unique<halvern_sdk::zarun::ThreadPool>(workers);
    return *slot;
}

void runLineMod(benchmark::State& state, bool selected)
{
    const int width = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const unsigned workers = state.range(2) == 0 ? std::thread::hardware_concurrency() : static_cast<unsigned>(state.range(2));
    lm::LineMod& matcher = *matcherWith(count).getLineMod();
    matcher.setThreadPool(&poolOf(workers));
    if (selected) selectNearMiddle(matcher);
    const std::vector<uint8_t>& mask = matcher.getTemplateMask(0);
    const double templates = static_cast<double>(std::count(mask.begin(), mask.end(), uint8_t{1}));
    const cv::Mat& image = frame(width);
    std::vector<std::vector<lm::Match>> matches(2);
    for (auto _ : state) {
        matcher.match(image, matches, {}, cv::noArray(), cv::Mat(), 0, nullptr);
        benchmark::DoNotOptimize(matches.data());
    }
    state.counters["templates"] = templates;
    state.counters["workers"] = poolOf(workers).threadCount();
    state.counters["matches"] = static_cast<double>(matches[0].size());
    state.counters["per_template"] = benchmark::Counter(templates, benchmark::Counter::kIsIterationInvariantRate |
                                                                       benchmark::Counter::kInvert);
    selectAll(matcher);
    matcher.setThreadPool(nullptr);
}

void BM_LineMod(benchmark::State& state) { runLineMod(state, false); }
void BM_LineModSelected(benchmark::State& state) { runLineMod(state, true); }

void runContrib(benchmark::State& state, bool selected)
{
    const int width = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    cv::linemod::Detector& detector = contribWith(count, selected);
    const std::vector<cv::Mat> sources{frame(width)};
    std::vector<cv::linemod::Match> matches;
    for (auto _ : state) {
        detector.match(sources, kContribThreshold, matches);
        benchmark::DoNotOptimize(matches.data());
    }
    const double templates = static_cast<double>(detector.numTemplates());
    state.counters["templates"] = templates;
    state.counters["matches"] = static_cast<double>(matches.size());
    state.counters["per_template"] = benchmark::Counter(templates, benchmark::Counter::kIsIterationInvariantRate |
                                                                       benchmark::Counter::kInvert);
}

void BM_ContribLineMod(benchmark::State& state) { runContrib(state, false); }
void BM_ContribLineModSelected(benchmark::State& state) { runContrib(state, true); }

// (frame width, templates, workers: 0 = all cores)
BENCHMARK(BM_LineMod)
    ->ArgsProduct({{640, 320}, {100, 1000}, {2, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ContribLineMod)->ArgsProduct({{640, 320}, {100, 1000}})->Unit(benchmark::kMillisecond)->UseRealTime();
// The same with the templates near one pose enabled, as while tracking.
BENCHMARK(BM_LineModSelected)->ArgsProduct({{320}, {100, 1000}, {2, 0}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContribLineModSelected)->ArgsProduct({{320}, {100, 1000}})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
