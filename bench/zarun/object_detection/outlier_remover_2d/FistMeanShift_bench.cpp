// The fist remover beside the mean-shift remover on the same candidates
// around a fist: the curled fingers' many matches at nearby poses, a few on
// the pointing finger above them. The mean shift is a reference of another
// kind (the fist remover runs a mean shift of its own and finds the fist).
// Both on one thread (oneTBB and OpenCV capped for each benchmark), timed by
// the process's CPU time.

#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "bench/support/Pools.h"
#include "data_abstraction/CandidateContainers.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/object_detection/outlier_remover_2d/OrMeanShift.h"
#include "zarun/object_detection/outlier_remover_2d/parts_based_outlier_removers/OrFistMeanShift.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace {

using namespace halvern_sdk;
using data_abstraction::Candidate2D;

// Times the fist remover and the plain mean-shift remover on one synthetic candidate list, through
// a Setup that setup() keeps as a function-local static. Its first use, from whichever benchmark
// runs first, writes the finger template file, builds the matcher from it and stores the matcher
// in the results set; the destructor removes the directory at exit. Each benchmark sets fixed
// parameters and builds the candidates before its loop. It passes the shared cache at construction
// and the results set to every process call, then reads process's output pointer for its counters.
struct Setup {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zarun_fist_bench";
    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;
    std::shared_ptr<zarun::ZarunCache> cache = std::make_shared<zarun::ZarunCache>(
        std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
        std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
        std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
        std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());
    // Holds only the matcher pointer set in the constructor; both benchmarks pass its address to
    // every process call.
    data_abstraction::ParameterSet results;

    Setup()
    {
        // Every log message goes to a sink that ignores all three arguments, so logging adds no
        // output while timing.
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        std::filesystem::create_directories(dir);
        const auto file = dir / "fingers.yml";
        fixtures::writeFingerTemplates(file);
        // Master view, the one template file, 4, a threshold of 80 for the finger class, and no
        // cache.
        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{file.string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
            static_cast<const zarun::ZarunCache*>(nullptr));
        results.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(matcher.get()));
    }

    ~Setup()
    {
        std::error_code ignored;
        // The error_code overload reports a failed removal in ignored instead of throwing from a
        // destructor that runs at exit.
        std::filesystem::remove_all(dir, ignored);
    }

    const zarun::linemod::TemplateDatabase& db() const { return matcher->getLineMod()->getDatabase(0); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

// Nine in ten around the fist at poses within 15 degrees of upright, the
// rest on the pointing finger.
data_abstraction::ListCandidates2D aroundAFist(int n)
{
    // Fixed seed: equal n gives equal lists, so both removers see the same input.
    std::mt19937 rng(7);
    // Fist points lie within ±35 px of (320, 300), finger points within ±4 px of (330, 200), and
    // scores fall in [0.8, 1).
    std::uniform_real_distribution<float> fist(-35.0f, 35.0f), finger(-4.0f, 4.0f), score(0.8f, 1.0f);
    // Indices of templates whose rotation has a magnitude of at most 15: 15 and -15 qualify, 20
    // does not.
    std::vector<uint64_t> upright;
    for (uint64_t i = 0; i < setup().db().size(); ++i) {
        if (std::abs(setup().db().getTemplate(i).rotation) <= 15) upright.push_back(i);
    }
    // Needs at least one upright template, since upright.size() - 1 on an empty vector wraps to
    // the largest size_t.
    std::uniform_int_distribution<size_t> pick(0, upright.size() - 1);
    data_abstraction::ListCandidates2D list(480, 640);
    for (int i = 0; i < n; ++i) {
        Candidate2D c;
        // Every tenth candidate (i = 9, 19, ...) is on the finger: n = 50 gives 45 fist and 5
        // finger candidates, and n = 200 gives 180 and 20.
        const bool onFist = i % 10 != 9;
        c.x = onFist ? 320.0f + fist(rng) : 330.0f + finger(rng);
        c.y = onFist ? 300.0f + fist(rng) : 200.0f + finger(rng);
        c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
        c.templateRef = setup().db().getReference(upright[pick(rng)]);
        c.score = score(rng);
        list.add(c);
    }
    return list;
}

void BM_OrFistMeanShift(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    zarun::OrFistMeanShift remover(zarun::TRACKING, data_abstraction::VC_MASTER, *setup().cache);
    data_abstraction::ParameterSet p;
    p.set("dist_x_bandwidth", 2.0f);
    p.set("dist_y_bandwidth", 1.0f);
    p.set("apply_on_slave", true);
    p.set("fist_tracker_implementation", std::string("FIST_EMPTY_TRACKER"));
    p.set("min_cluster_width_factor", 1.5f);
    p.set("feedback_safety_zone_width_factor", 1.5f);
    p.set("feedback_safety_zone_height_factor", 1.5f);
    p.set("toggle_fist_tracker", true);
    p.set("toggle_smartOR", false);
    p.set("toggle_cluster_clamping", false);
    p.set("toggle_mask_erosion", true);
    p.set("toggle_feedback_shield", true);
    p.set("factor_clamp", 1.0f);
    p.set("constant_clamp", 80.0f);
    p.set("scale_bandwidth", 0.35f);
    p.set("angle_bandwidth", 20);
    remover.init(p);
    // Built before the loop, so only process is timed.
    const auto input = aroundAFist(static_cast<int>(state.range(0)));
    // One default frame is reused by every iteration, whereas the reference builds a new one
    // inside its timed loop.
    data_abstraction::ZarunFrame frame;
    data_abstraction::ICandidates2D* slot = nullptr;
    for (auto _ : state) {
        remover.process(frame, input, &slot, &setup().results);
        benchmark::DoNotOptimize(slot->size());
    }
    state.counters["kept"] = slot->size();
    // Fists known to the remover after the last process call.
    state.counters["fists"] = static_cast<double>(remover.fists().size());
}
BENCHMARK(BM_OrFistMeanShift)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_Reference_OrMeanShiftAroundAFist(benchmark::State& state)
{
    const bench::ScopedPools pools(1);
    zarun::OrMeanShift remover(zarun::TRACKING, data_abstraction::VC_MASTER, *setup().cache);
    data_abstraction::ParameterSet p;
    p.set("apply_on_slave", true);
    p.set("sorting_criteria", std::string("scale"));
    p.set("dist_bandwidth", 1.0f);
    p.set("angle_bandwidth", 20);
    p.set("scale_bandwidth", 0.35f);
    p.set("max_iterations", 10);
    p.set("termination_difference", 2);
    remover.init(p);
    const auto input = aroundAFist(static_cast<int>(state.range(0)));
    data_abstraction::ICandidates2D* slot = nullptr;
    for (auto _ : state) {
        remover.process(data_abstraction::ZarunFrame{}, input, &slot, &setup().results);
        benchmark::DoNotOptimize(slot->size());
    }
    state.counters["kept"] = slot->size();
}
BENCHMARK(BM_Reference_OrMeanShiftAroundAFist)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

} // namespace

