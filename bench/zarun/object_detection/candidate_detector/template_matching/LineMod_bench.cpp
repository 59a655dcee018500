// Matching one frame against 100 and 1,000 finger templates (gradient
// modality only) with our matcher, side by side with the contrib module's
// detector on the same features and the same T, at 320 x 240, 640 x 480 and
// 1280 x 800.
//
// Compared fairly: with "cores" 1 everything runs on one core (the calling
// thread and our pool's workers are pinned to it, and oneTBB's and OpenCV's
// own parallel loops are limited to one thread for both), and the time is
// the process's processor time, so a busy machine does not blur the
// comparison. The time
// is the whole frame's;
// the per-template cost ("per_template_us") is that time less the fixed cost
// of the same call with no template enabled ("fixed_us": quantising,
// spreading, response maps; measured right before each frame), divided by the
// template count. Our runs on all cores ("cores" 0) show how matching
// scales; the contrib detector has no parallel matching to set beside them.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/rgbd/linemod.hpp>

#include "bench/support/Pools.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"

namespace line_mod_bench {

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

void selectNone(lm::LineMod& matcher) { matcher.setRotationScaleThresholds({}, {20.0f, 20.0f}); }

// Microseconds of the whole process's processor time while everything runs
// on one core (what the work costs, however busy the machine is), else of
// wall time.
double nowMicroseconds(bool processorTime)
{
    if (processorTime) {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) * 1e-3;
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Pins the calling thread, and every thread it starts meanwhile, to one
// core (the same one for the whole process) for the life of a run.
class OneCore {
public:
    OneCore()
    {
        pthread_getaffinity_np(pthread_self(), sizeof(m_previous), &m_previous);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core(), &one);
        pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    }
    ~OneCore() { pthread_setaffinity_np(pthread_self(), sizeof(m_previous), &m_previous); }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    static int core()
    {
        static const int chosen = [] {
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed);
            for (int c = 0; c < CPU_SETSIZE; ++c) {
                if (CPU_ISSET(c, &allowed)) return c;
            }
            return 0;
        }();
        return chosen;
    }

    cpu_set_t m_previous;
};

// Frame time, fixed cost and the per-template cost derived from them.
void setCounters(benchmark::State& state, double templates, double frameMicroseconds, double fixedMicroseconds,
                 size_t matches)
{
    state.counters["templates"] = templates;
    state.counters["matches"] = static_cast<double>(matches);
    state.counters["fixed_us"] = fixedMicroseconds;
    state.counters["per_template_us"] = templates > 0 ? (frameMicroseconds - fixedMicroseconds) / templates : 0.0;
}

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
    const cv::Size size(width, width == 1280 ? 800 : width * 3 / 4);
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

// Times `frame` per iteration (manual time) after timing `empty`, the same
// call with nothing to match, right before it: both see the same load. The
// first of each is called untimed: it makes the matcher's buffers.
template <typename Frame, typename Empty>
void timeFrames(benchmark::State& state, bool processorTime, Frame&& frame, Empty&& empty,
                double& frameMicroseconds, double& fixedMicroseconds)
{
    double frames = 0.0;
    double fixed = 0.0;
    empty();
    frame();
    for (auto _ : state) {
        double start = nowMicroseconds(processorTime);
        empty();
        fixed += nowMicroseconds(processorTime) - start;
        start = nowMicroseconds(processorTime);
        frame();
        const double took = nowMicroseconds(processorTime) - start;
        frames += took;
        state.SetIterationTime(took * 1e-6);
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    frameMicroseconds = frames / n;
    fixedMicroseconds = fixed / n;
}

void runLineMod(benchmark::State& state, bool selected)
{
    const int width = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const bool oneCore = state.range(2) == 1;
    std::unique_ptr<OneCore> pinned = oneCore ? std::make_unique<OneCore>() : nullptr;
    std::optional<halvern_sdk::bench::ScopedPools> pools;
    if (oneCore) pools.emplace(1);
    // Made under the pin, so its workers share the one core.
    halvern_sdk::zarun::ThreadPool& pool = poolOf(oneCore ? 1 : std::thread::hardware_concurrency());
    lm::LineMod& matcher = *matcherWith(count).getLineMod();
    lm::LineMod& empty = *matcherWith(5).getLineMod();
    selectNone(empty);
    matcher.setThreadPool(&pool);
    empty.setThreadPool(&pool);
    if (selected) {
        selectNearMiddle(matcher);
    } else {
        selectAll(matcher);
    }
    const std::vector<uint8_t>& mask = matcher.getTemplateMask(0);
    const double templates = static_cast<double>(std::count(mask.begin(), mask.end(), uint8_t{1}));
    const cv::Mat& image = frame(width);
    std::vector<std::vector<lm::Match>> matches(2);
    std::vector<std::vector<lm::Match>> none(2);
    double frameTime = 0.0;
    double fixed = 0.0;
    timeFrames(
        state, oneCore,
        [&] {
            matcher.match(image, matches, {}, cv::noArray(), cv::Mat(), 0, nullptr);
            benchmark::DoNotOptimize(matches.data());
        },
        [&] { empty.match(image, none, {}, cv::noArray(), cv::Mat(), 0, nullptr); }, frameTime, fixed);
    setCounters(state, templates, frameTime, fixed, matches[0].size());
    state.counters["pool_threads"] = pool.threadCount();
    selectAll(matcher);
    matcher.setThreadPool(nullptr);
    empty.setThreadPool(nullptr);
}

void BM_LineMod(benchmark::State& state) { runLineMod(state, false); }
void BM_LineModSelected(benchmark::State& state) { runLineMod(state, true); }

cv::linemod::Detector& emptyContrib()
{
    static cv::linemod::Detector detector({cv::linemod::Modality::create("ColorGradient")}, std::vector<int>{kT});
    return detector;
}

void runContrib(benchmark::State& state, bool selected)
{
    const int width = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    const OneCore pinned;
    const halvern_sdk::bench::ScopedPools pools(1);
    cv::linemod::Detector& detector = contribWith(count, selected);
    const std::vector<cv::Mat> sources{frame(width)};
    std::vector<cv::linemod::Match> matches;
    std::vector<cv::linemod::Match> none;
    double frameTime = 0.0;
    double fixed = 0.0;
    timeFrames(
        state, true,
        [&] {
            detector.match(sources, kContribThreshold, matches);
            benchmark::DoNotOptimize(matches.data());
        },
        [&] { emptyContrib().match(sources, kContribThreshold, none); }, frameTime, fixed);
    setCounters(state, static_cast<double>(detector.numTemplates()), frameTime, fixed, matches.size());
}

void BM_ContribLineMod(benchmark::State& state) { runContrib(state, false); }
void BM_ContribLineModSelected(benchmark::State& state) { runContrib(state, true); }

// (frame width, templates, cores: 1 = one core, 0 = all). One core is the
// run to compare with the contrib detector.
BENCHMARK(BM_LineMod)
    ->ArgsProduct({{320, 640, 1280}, {100, 1000}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_ContribLineMod)
    ->ArgsProduct({{320, 640, 1280}, {100, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
// The same with the templates near one pose enabled, as while tracking.
BENCHMARK(BM_LineModSelected)->ArgsProduct({{320}, {100, 1000}, {1}})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ContribLineModSelected)->ArgsProduct({{320}, {100, 1000}})->Unit(benchmark::kMillisecond)->UseManualTime();
// How matching scales on all cores (no contrib counterpart).
BENCHMARK(BM_LineMod)->ArgsProduct({{640}, {1000}, {0}})->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace line_mod_bench
