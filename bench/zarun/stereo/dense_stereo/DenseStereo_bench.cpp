// Cost aggregation on a 320 x 240 cost volume (D 64, float): the tree filter
// on step-2 and step-1 trees beside the 5 x 5 box aggregation (a reference
// of another kind: a plainer aggregation); tree building; the plain and
// vectorised cost computation of the same volume (checked equal before the
// timing); and the whole matcher beside OpenCV's semi-global matcher on the
// quarter-size aloe pair, both in colour. Everything on one thread (oneTBB
// and OpenCV capped for each benchmark: the matcher's bands and views would
// otherwise run beside the calling thread), timed by the process's CPU time.
// The first call of each run is not timed (WarmTiming.h). A call that fails
// is an error, never a fast iteration.

#include <benchmark/benchmark.h>

#include <filesystem>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/Pools.h"
#include "bench/support/WarmTiming.h"
#include "zarun/stereo/dense_stereo/StereoNLCA.h"

namespace dense_stereo_bench {

using namespace halvern_sdk::zarun;
using halvern_sdk::bench::ScopedPools;

struct PlainVolume : DisparityCostVolume {};

constexpr int kD = 64;

// A textured pair: smooth colour regions with a horizontal shift of 12.
struct Pair {
    cv::Mat left, right, guide;
    int cols = 0, rows = 0, pixels = 0;

    Pair(int c, int r) : cols(c), rows(r), pixels(c - kD)
    {
        cv::Mat base(r / 4, (c + 16) / 4, CV_8UC3);
        cv::RNG rng(1);
        rng.fill(base, cv::RNG::UNIFORM, 0, 256);
        cv::Mat big;
        cv::resize(base, big, cv::Size(c + 16, r), 0, 0, cv::INTER_LINEAR);
        right = big(cv::Rect(12, 0, c, r)).clone();
        left = big(cv::Rect(0, 0, c, r)).clone();
        guide = left(cv::Rect(kD, 0, pixels, r)).clone();
    }
};

const Pair& pair320()
{
    static const Pair p(320, 240);
    return p;
}

// Empty when the volume could not be computed.
cv::Mat costVolume(StereoNLCA& m, const Pair& p)
{
    cv::Mat cost(p.rows, p.pixels * kD, CV_32FC1);
    if (m.computeCostVolume(cost, p.left, p.right, nullptr, nullptr, p.cols, p.rows, kD, 30, kD, 1, false) != 0)
        return cv::Mat();
    return cost;
}

StereoNLCA& matcher()
{
    static StereoNLCA m;
    m.initWeightTable(0.1, 255, 0.0);
    m.initWeights(0.1, 255, 0.0);
    return m;
}

// The 320 x 240 cost volume and the spanning tree of its guide with `step`.
struct TreeCase {
    StereoNLCA& m = matcher();
    const Pair& p = pair320();
    const cv::Mat cost = costVolume(m, p);
    MinimumSpanningTree mst;
    TreeStructure tree;

    explicit TreeCase(int step)
    {
        mst.allocate(p.rows, p.pixels, 0);
        mst.buildFromImage(tree, p.guide, step, false, m.treeSimilarityTable(), 16, 1.0f);
    }
};

void BM_Reference_AggregateBox(benchmark::State& state)
{
    const ScopedPools pools(1);
    StereoNLCA& m = matcher();
    const Pair& p = pair320();
    const cv::Mat cost = costVolume(m, p);
    if (cost.empty()) {
        state.SkipWithError("no cost volume");
        return;
    }
    cv::Mat work;
    cost.copyTo(work);
    if (m.aggregateBox(work, 5, p.pixels, p.rows, kD) != 0) {
        state.SkipWithError("aggregation refused the volume");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        cost.copyTo(work);
        state.ResumeTiming();
        if (m.aggregateBox(work, 5, p.pixels, p.rows, kD) != 0) {
            state.SkipWithError("aggregation refused the volume");
            break;
        }
        benchmark::DoNotOptimize(work.data);
    }
}
BENCHMARK(BM_Reference_AggregateBox)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_TreeFilterStep2Cells(benchmark::State& state)
{
    const ScopedPools pools(1);
    TreeCase c(2);
    if (c.cost.empty()) {
        state.SkipWithError("no cost volume");
        return;
    }
    cv::Mat work;
    const auto filter = [&] {
        c.m.foldCells(work, c.p.guide, c.p.pixels, c.p.rows, kD);
        c.m.filter(work, kD, c.tree);
        c.m.spreadCells(work, c.p.guide, c.p.pixels, c.p.rows, kD);
        benchmark::DoNotOptimize(work.data);
    };
    c.cost.copyTo(work);
    filter();
    for (auto _ : state) {
        state.PauseTiming();
        c.cost.copyTo(work);
        state.ResumeTiming();
        filter();
    }
}
BENCHMARK(BM_TreeFilterStep2Cells)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_TreeFilterStep1(benchmark::State& state)
{
    const ScopedPools pools(1);
    TreeCase c(1);
    if (c.cost.empty()) {
        state.SkipWithError("no cost volume");
        return;
    }
    cv::Mat work;
    c.cost.copyTo(work);
    c.m.filter(work, kD, c.tree);
    for (auto _ : state) {
        state.PauseTiming();
        c.cost.copyTo(work);
        state.ResumeTiming();
        c.m.filter(work, kD, c.tree);
        benchmark::DoNotOptimize(work.data);
    }
}
BENCHMARK(BM_TreeFilterStep1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_SpanningTreeBuild(benchmark::State& state)
{
    const ScopedPools pools(1);
    const Pair p(static_cast<int>(state.range(0)) + kD, static_cast<int>(state.range(1)));
    const StereoNLCA& m = matcher();
    MinimumSpanningTree mst;
    TreeStructure tree;
    halvern_sdk::bench::timeWarm(state, [&] {
        mst.allocate(p.rows, p.pixels, 0);
        mst.buildFromImage(tree, p.guide, 1, false, m.treeSimilarityTable(), 16, 1.0f);
        benchmark::DoNotOptimize(tree.nodeCount);
        return true;
    });
}
BENCHMARK(BM_SpanningTreeBuild)
    ->Args({160, 120})
    ->Args({320, 240})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The plain and the vectorised form must fill the same volume, or the two
// figures time different work.
bool sameVolumes()
{
    static const bool same = [] {
        const Pair& p = pair320();
        PlainVolume plain;
        cv::Mat planar, a(p.rows, p.pixels * kD, CV_32FC1), b(a.size(), a.type());
        DisparityCostVolume::makePlanar(planar, p.right);
        const int x =
            plain.computeCostVolume(a, p.left, p.right, nullptr, nullptr, p.cols, p.rows, kD, 30, kD, 1, false);
        const int y =
            matcher().computeCostVolume(b, p.left, p.right, nullptr, &planar, p.cols, p.rows, kD, 30, kD, 1, false);
        return x == 0 && y == 0 && cv::norm(a, b, cv::NORM_INF) == 0.0;
    }();
    return same;
}

void BM_CostVolumePlain(benchmark::State& state)
{
    const ScopedPools pools(1);
    if (!sameVolumes()) {
        state.SkipWithError("the plain and vectorised volumes differ");
        return;
    }
    PlainVolume v;
    const Pair& p = pair320();
    cv::Mat cost(p.rows, p.pixels * kD, CV_32FC1);
    halvern_sdk::bench::timeWarm(state, [&] {
        const int r =
            v.computeCostVolume(cost, p.left, p.right, nullptr, nullptr, p.cols, p.rows, kD, 30, kD, 1, false);
        benchmark::DoNotOptimize(cost.data);
        return r == 0;
    });
}
BENCHMARK(BM_CostVolumePlain)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_CostVolumeVector(benchmark::State& state)
{
    const ScopedPools pools(1);
    if (!sameVolumes()) {
        state.SkipWithError("the plain and vectorised volumes differ");
        return;
    }
    StereoNLCA& m = matcher();
    const Pair& p = pair320();
    cv::Mat planar;
    DisparityCostVolume::makePlanar(planar, p.right);
    cv::Mat cost(p.rows, p.pixels * kD, CV_32FC1);
    halvern_sdk::bench::timeWarm(state, [&] {
        const int r =
            m.computeCostVolume(cost, p.left, p.right, nullptr, &planar, p.cols, p.rows, kD, 30, kD, 1, false);
        benchmark::DoNotOptimize(cost.data);
        return r == 0;
    });
}
BENCHMARK(BM_CostVolumeVector)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The quarter-size aloe pair of the Debian package opencv-doc.
bool aloe(cv::Mat& left, cv::Mat& right)
{
    const std::filesystem::path dir = "/usr/share/doc/opencv-doc/examples/data";
    const cv::Mat l = cv::imread((dir / "aloeL.jpg").string(), cv::IMREAD_COLOR);
    const cv::Mat r = cv::imread((dir / "aloeR.jpg").string(), cv::IMREAD_COLOR);
    if (l.empty() || r.empty())
        return false;
    cv::resize(l, left, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    cv::resize(r, right, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    return true;
}

void BM_StereoNLCAAloe(benchmark::State& state)
{
    const ScopedPools pools(1);
    cv::Mat left, right;
    if (!aloe(left, right)) {
        state.SkipWithError("aloe pair (opencv-doc) not found");
        return;
    }
    StereoNLCA m;
    m.numberOfDisparities = kD;
    m.colorModel = 2;
    m.prefilterType = 3;
    m.costTruncation = 30;
    m.similaritySigma = 0.1;
    m.similarityLimit = 255;
    m.uniquenessRatio = 0.05f;
    m.aggregationMode = 2;
    m.supportType = 0;
    m.medianHalfSize = 2;
    cv::Mat disp;
    halvern_sdk::bench::timeWarm(state, [&] {
        const bool ok = m.compute(left, right, disp) == RESULT_OK;
        benchmark::DoNotOptimize(disp.data);
        return ok;
    });
}
BENCHMARK(BM_StereoNLCAAloe)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StereoSGBMAloe(benchmark::State& state)
{
    const ScopedPools pools(1);
    cv::Mat left, right;
    if (!aloe(left, right)) {
        state.SkipWithError("aloe pair (opencv-doc) not found");
        return;
    }
    cv::Ptr<cv::StereoSGBM> sgbm = cv::StereoSGBM::create(0, kD, 3, 216, 864, 0, 0, 10, 100, 2);
    cv::Mat disp;
    halvern_sdk::bench::timeWarm(state, [&] {
        sgbm->compute(left, right, disp);
        benchmark::DoNotOptimize(disp.data);
        return true;
    });
}
BENCHMARK(BM_StereoSGBMAloe)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace dense_stereo_bench
