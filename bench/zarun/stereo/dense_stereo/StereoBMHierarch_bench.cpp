// The hierarchical matcher (2 levels, pyramid subsample 2, aggregation on the
// coarse level, block matching below, rule 5) beside OpenCV's semi-global
// matcher (three-way mode, its fastest) on the same textured 320 x 240
// colour pair and disparity count, all on pools of 2 threads and by wall
// time. The semi-global matcher matches the grey images, as the full-size
// level does (its penalties for one channel), converted inside the timing
// as the hierarchical matcher converts its own. OpenCV's block matcher is a
// floor: the full-size level alone. The first call of each run is not timed.

#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "bench/support/Pools.h"
#include "bench/support/WarmTiming.h"
#include "zarun/stereo/dense_stereo/StereoBMHierarch.h"

namespace stereo_bmhierarch_bench {

using namespace halvern_sdk::zarun;

constexpr int kD = 64;

struct Pair {
    cv::Mat left, right;
    Pair()
    {
        cv::Mat base(240 / 4, (320 + 64) / 4, CV_8UC3);
        cv::RNG rng(3);
        rng.fill(base, cv::RNG::UNIFORM, 0, 256);
        cv::Mat big;
        cv::resize(base, big, cv::Size(320 + 64, 240), 0, 0, cv::INTER_LINEAR);
        right = big(cv::Rect(24, 0, 320, 240)).clone();
        left = big(cv::Rect(0, 0, 320, 240)).clone();
    }
};

const Pair& pair()
{
    static const Pair p;
    return p;
}

void BM_StereoBMHierarch(benchmark::State& state)
{
    const halvern_sdk::bench::ScopedPools pools(2);
    STEREO_BM_PARAMS bm;
    bm.SADWindowSize = 9;
    bm.uniquenessRatio = 10.0f;
    STEREO_BM_PARAMS sgbm;
    sgbm.SADWindowSize = 3;
    STEREO_NLCA_PARAMS nlca;
    nlca.aggregationMode = 2;
    nlca.preFilterType = 3;
    nlca.maxSADScore = 30;
    nlca.neighborDistThresh = 255;
    StereoBMHierarch m(2, 2, kD, 0, 2, bm, sgbm, nlca, 2, false);
    m.setPropagationRule(5);
    cv::Mat d, valid;
    halvern_sdk::bench::timeWarm(state, [&] {
        const bool ok = m.compute(pair().left, pair().right, d, valid, false) == RESULT_OK;
        benchmark::DoNotOptimize(d.data);
        return ok;
    });
}
BENCHMARK(BM_StereoBMHierarch)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_HierarchBaselineSGBM3Way(benchmark::State& state)
{
    const halvern_sdk::bench::ScopedPools pools(2);
    auto sgbm = cv::StereoSGBM::create(0, kD, 3, 8 * 3 * 3, 32 * 3 * 3, 0, 0, 10, 100, 2,
                                       cv::StereoSGBM::MODE_SGBM_3WAY);
    cv::Mat d, greyL, greyR;
    halvern_sdk::bench::timeWarm(state, [&] {
        cv::cvtColor(pair().left, greyL, cv::COLOR_BGR2GRAY);
        cv::cvtColor(pair().right, greyR, cv::COLOR_BGR2GRAY);
        sgbm->compute(greyL, greyR, d);
        benchmark::DoNotOptimize(d.data);
        return true;
    });
}
BENCHMARK(BM_HierarchBaselineSGBM3Way)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_Floor_HierarchBM(benchmark::State& state)
{
    const halvern_sdk::bench::ScopedPools pools(2);
    auto bm = cv::StereoBM::create(kD, 9);
    bm->setPreFilterType(cv::StereoBM::PREFILTER_XSOBEL);
    cv::Mat d, greyL, greyR;
    halvern_sdk::bench::timeWarm(state, [&] {
        cv::cvtColor(pair().left, greyL, cv::COLOR_BGR2GRAY);
        cv::cvtColor(pair().right, greyR, cv::COLOR_BGR2GRAY);
        bm->compute(greyL, greyR, d);
        benchmark::DoNotOptimize(d.data);
        return true;
    });
}
BENCHMARK(BM_Floor_HierarchBM)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

} // namespace stereo_bmhierarch_bench
