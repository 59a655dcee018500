// The mean-shift removers against one O(n^2) sweep of cv::partition over the
// same points with the same window predicate: a reference of another kind
// (a one-pass grouping, not a mean shift). Single-threaded both.

#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include <filesystem>
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/object_detection/outlier_remover_2d/OrMeanShift.h"
#include "zarun/stereo/outlier_remover_3d/MeanShift3D.h"

namespace mean_shift_bench {

using namespace halvern_sdk;
using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;

// The handler's keys for a generated 640 x 480 calibration (and its half).
data_abstraction::ParameterSet handlerParams()
{
    // Generates the full and half calibrations on every call and turns both into one parameter set
    // for the handler's init.
    fixtures::HandlerCalibrations calib;
    fixtures::makeHandlerCalibrations(calib);
    return fixtures::handlerParameters(calib.full, calib.half);
}

// Shared state for every benchmark in this namespace: a temporary folder holding the finger
// templates, a matcher loaded from them, and a cache whose ROI handler and remapped frame buffer
// are replaced in the constructor.
struct Setup {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "zarun_meanshift_bench";
    std::unique_ptr<zarun::linemod::TemplateMatcher> matcher;
    std::shared_ptr<zarun::ZarunCache> cache = std::make_shared<zarun::ZarunCache>(
        std::make_shared<zarun::PhysicalROIHandler>(), std::make_shared<zarun::FeedbackCand>(),
        std::make_shared<zarun::FrameCache>(), std::make_shared<zarun::IColorModel>("UNDEFINED"),
        std::make_shared<zarun::DescriptorBuilder>(), std::make_shared<zarun::RawFrameBuffer>(),
        std::make_shared<zarun::RemappedBandedFrameBuffer>(), std::make_shared<zarun::RemappedFrameBuffer>());

    Setup()
    {
        // Discards every log message, so logging costs nothing inside the timed loops.
        data_abstraction::setLogSink([](const char*, const char*, int) {});
        std::filesystem::create_directories(dir);
        const auto file = dir / "fingers.yml";
        // The template file must exist before the matcher is built, because the matcher is given
        // its path.
        fixtures::writeFingerTemplates(file);
        matcher = std::make_unique<zarun::linemod::TemplateMatcher>(
            data_abstraction::VC_MASTER, std::vector<std::string>{file.string()}, 4,
            std::vector<std::pair<std::string, float>>{{"finger", 80.0f}},
            static_cast<const zarun::ZarunCache*>(nullptr));
        auto handler = std::make_shared<zarun::PhysicalROIHandler>();
        // The handler gets its calibration first and then the whole-frame zone; the finished
        // handler replaces the default one the cache was built with.
        handler->init(handlerParams());
        handler->update(data_abstraction::PhysicalROI{}, zarun::ROI_HANDLER_WHOLE_FRAME);
        cache->m_physicalRoiHandler = handler;
        // One remapped frame of 320 x 240, the same extent as the 240 x 320 list that candidates2D
        // builds.
        cache->m_remappedFrameBuffer = std::make_shared<zarun::RemappedFrameBuffer>(1);
        cache->m_remappedFrameBuffer->buffer[0].rows = 240;
        cache->m_remappedFrameBuffer->buffer[0].cols = 320;
    }

    ~Setup()
    {
        // The error_code overload reports failure through `ignored` instead of throwing during
        // teardown.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Database 0 of the matcher; the candidate generators draw their template references from it,
    // and the partition references read box, rotation and scale back from it.
    const zarun::linemod::TemplateDatabase& db() const { return matcher->getLineMod()->getDatabase(0); }
};

Setup& setup()
{
    // Built on first call and destroyed at exit, so the templates are written and loaded once per
    // process rather than once per benchmark.
    static Setup s;
    return s;
}

// Matches as a detector leaves them: clusters of a few fingers, each many
// matches of neighbouring poses, plus scattered false ones.
data_abstraction::ListCandidates2D candidates2D(int n, unsigned seed)
{
    // The fixed seed makes the points the same on every run, and both 2D benchmarks pass seed 11,
    // so the mean shift and the partition reference see identical input.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> around(-6.0f, 6.0f), anywhere(0.0f, 1.0f), score(0.8f, 1.0f);
    std::uniform_int_distribution<uint64_t> pick(0, setup().db().size() - 1);
    const float fingers[4][2] = {{80, 60}, {150, 90}, {220, 120}, {260, 200}};
    data_abstraction::ListCandidates2D list(240, 320);
    for (int i = 0; i < n; ++i) {
        Candidate2D c;
        // Every fifth candidate lands anywhere in the 320 x 240 frame; the rest cycle over the
        // four fingers by i % 4. For n = 50 that gives 10 scattered points and 40 clustered ones.
        if (i % 5 == 4) {
            c.x = 320 * anywhere(rng);
            c.y = 240 * anywhere(rng);
        } else {
            // Clustered points lie within 6 pixels of their finger in x and y.
            c.x = fingers[i % 4][0] + around(rng);
            c.y = fingers[i % 4][1] + around(rng);
        }
        c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
        c.templateRef = setup().db().getReference(pick(rng));
        c.score = score(rng);
        list.add(c);
    }
    return list;
}

data_abstraction::ParameterSet removerParams()
{
    data_abstraction::ParameterSet p;
    p.set("apply_on_slave", true);
    p.set("sorting_criteria", std::string("scale"));
    p.set("dist_bandwidth", 1.0f);
    p.set("angle_bandwidth", 20);
    p.set("scale_bandwidth", 0.35f);
    p.set("max_iterations", 10);
    p.set("termination_difference", 2);
    return p;
}

// Only process is timed; the remover, its parameters and the input are all built before the loop.
void BM_OrMeanShift(benchmark::State& state)
{
    zarun::OrMeanShift remover(zarun::TRACKING, data_abstraction::VC_MASTER, *setup().cache);
    auto params = removerParams();
    remover.init(params);
    const auto input = candidates2D(static_cast<int>(state.range(0)), 11);
    data_abstraction::ParameterSet results;
    results.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(setup().matcher.get()));
    // Starts null and is filled by the first process call; later calls get the same slot back, and
    // its size after the last iteration is reported as "modes".
    data_abstraction::ICandidates2D* slot = nullptr;
    for (auto _ : state) {
        remover.process(data_abstraction::ZarunFrame{}, input, &slot, &results);
        benchmark::DoNotOptimize(slot->size());
    }
    state.counters["modes"] = slot->size();
}
BENCHMARK(BM_OrMeanShift)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// The same points and the same window (position from the data point's
// template box, angle and scale), one sweep of all pairs.
void BM_Reference_Partition2D(benchmark::State& state)
{
    // The same seed and count as BM_OrMeanShift, so both sides partition the same points.
    const auto input = candidates2D(static_cast<int>(state.range(0)), 11);
    struct P {
        float x, y, hw, hh, s;
        int a;
    };
    std::vector<P> points;
    auto* it = input.createIterator();
    for (Candidate2D* c = it->first(); !it->isDone(); c = it->next()) {
        const auto& t = setup().db().getTemplate(c->templateRef.index);
        // The window copies the remover's dist_bandwidth of 1.0 times the template box's shorter
        // side: half-width bw, half-height bw / 2, each at least 10. A 30 x 40 box gives 30 and
        // 15; a 16 x 24 box gives 16 and 10.
        const float bw = 1.0f * static_cast<float>(std::min(t.box.width, t.box.height));
        points.push_back({c->x, c->y, std::max(bw, 10.0f), std::max(0.5f * bw, 10.0f), t.scale, t.rotation});
    }
    // The iterator comes from createIterator and is deleted here once the copy is done.
    delete it;
    std::vector<int> labels;
    for (auto _ : state) {
        // cv::partition joins any two points for which the predicate holds and counts the
        // resulting classes, so chains of nearby points merge into one class. Angle 20 and scale
        // 0.35 are the remover's angle and scale bandwidths.
        const int classes = cv::partition(points, labels, [](const P& a, const P& b) {
            return std::fabs(a.x - b.x) <= b.hw && std::fabs(a.y - b.y) <= b.hh && std::abs(a.a - b.a) <= 20 &&
                   std::fabs(a.s - b.s) <= 0.35f;
        });
        benchmark::DoNotOptimize(classes);
    }
}
BENCHMARK(BM_Reference_Partition2D)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// Three clusters within 4 units of fixed points at depths 380 to 430, with no scattered points.
// Each candidate gets two template references drawn independently.
std::vector<Candidate3D> candidates3D(int n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> around(-4.0f, 4.0f), conf(0.5f, 1.0f);
    std::uniform_int_distribution<uint64_t> pick(0, setup().db().size() - 1);
    const float fingers[3][3] = {{-30, 0, 380}, {10, 20, 400}, {40, -10, 430}};
    std::vector<Candidate3D> out;
    for (int i = 0; i < n; ++i) {
        Candidate3D c(fingers[i % 3][0] + around(rng), fingers[i % 3][1] + around(rng), fingers[i % 3][2] + around(rng),
                      0, 0, 0, conf(rng), 0);
        c.templateClass = {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER};
        c.templateRef[0] = setup().db().getReference(pick(rng));
        c.templateRef[1] = setup().db().getReference(pick(rng));
        out.push_back(c);
    }
    return out;
}

void BM_MeanShift3D(benchmark::State& state)
{
    zarun::MeanShift3D remover(zarun::TRACKING, *setup().cache);
    data_abstraction::ParameterSet p;
    // The per-axis bandwidths 10, 10 and 15 reappear as the x, y and z limits of
    // BM_Reference_Partition3D.
    p.set("dist_bandwidth_xyz", std::vector<float>{10.0f, 10.0f, 15.0f});
    p.set("angle_bandwidth", 20);
    p.set("scale_bandwidth", 0.35f);
    p.set("max_iterations", 10);
    p.set("termination_difference", 2);
    remover.init(p);
    data_abstraction::ListCandidates3D input;
    // Seed 5 is shared with BM_Reference_Partition3D, so both see the same candidates.
    for (const auto& c : candidates3D(static_cast<int>(state.range(0)), 5)) input.add(c);
    data_abstraction::ParameterSet results;
    results.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(setup().matcher.get()));
    data_abstraction::ICandidates3D* slot = nullptr;
    for (auto _ : state) {
        remover.process(data_abstraction::ZarunFrame{}, input, &slot, &results);
        benchmark::DoNotOptimize(slot->size());
    }
    state.counters["modes"] = slot->size();
}
BENCHMARK(BM_MeanShift3D)->Arg(100)->Unit(benchmark::kMicrosecond);

void BM_Reference_Partition3D(benchmark::State& state)
{
    struct P {
        float v[3];
        int am, as;
        float sm, ss;
    };
    std::vector<P> points;
    for (const auto& c : candidates3D(static_cast<int>(state.range(0)), 5)) {
        const auto& m = setup().db().getTemplate(c.templateRef[0].index);
        const auto& s = setup().db().getTemplate(c.templateRef[1].index);
        // Each point carries its position plus the rotation and scale of both of its templates,
        // taken from references 0 and 1.
        points.push_back({{c.x, c.y, c.z}, m.rotation, s.rotation, m.scale, s.scale});
    }
    std::vector<int> labels;
    for (auto _ : state) {
        const int classes = cv::partition(points, labels, [](const P& a, const P& b) {
            // A pair joins only when every limit holds: 10, 10 and 15 in x, y and z, 20 in each
            // rotation and 0.35 in each scale, the values MeanShift3D is given.
            return std::fabs(a.v[0] - b.v[0]) <= 10.0f && std::fabs(a.v[1] - b.v[1]) <= 10.0f &&
                   std::fabs(a.v[2] - b.v[2]) <= 15.0f && std::abs(a.am - b.am) <= 20 && std::abs(a.as - b.as) <= 20 &&
                   std::fabs(a.sm - b.sm) <= 0.35f && std::fabs(a.ss - b.ss) <= 0.35f;
        });
        benchmark::DoNotOptimize(classes);
    }
}
BENCHMARK(BM_Reference_Partition3D)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace mean_shift_bench
