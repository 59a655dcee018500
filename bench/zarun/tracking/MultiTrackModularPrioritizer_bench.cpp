// One frame of the multi-track prioritiser with its tracks already there:
// 3 tracks x 5 candidates and 10 x 30, the confidences by speeds alone with
// either association and by speeds and patches (gradient and colour
// differences, searched one pixel each way) with the least-cost one. The
// associator's frame of 30 candidates (ProbabilisticDataAssociator_bench)
// is the reference, of another kind (one track): run both with
//   --benchmark_filter='MultiTrackFrame|AssociatorFrame/30'
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/PrioritizerFixture.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/PipelineParams.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/scales/utils/ImageOperations.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace multi_track_modular_prioritizer_bench {

using namespace halvern_sdk;

// The frame that starts `tracks` tracks and the one that follows: each
// track's candidate a few millimetres on, and the rest clutter around
// random tracks, some of it inside their gates.
struct Frames {
    data_abstraction::ListCandidates3D start, next;
};

Frames frames(int tracks, int candidates, const data_abstraction::Database& database)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> near(-3.0f, 3.0f), around(-30.0f, 30.0f);
    auto candidate = [&](float x, float y, float z, int pose) {
        data_abstraction::Candidate3D c(x, y, z, 320.0f + 2.0f * x, 240.0f + 2.0f * y, 40.0f, 85.0f, 0.0f);
        for (int k = 0; k < 2; ++k) {
            c.templateRef[k] = database.getReference(static_cast<uint64_t>(pose % 3));
            c.templateClass[k] = data_abstraction::TEMPLATE_CLASS_FINGER;
        }
        return c;
    };
    Frames out;
    std::vector<cv::Point3f> at;
    for (int i = 0; i < tracks; ++i) {
        // Apart by more than a gate.
        at.emplace_back(-60.0f + 40.0f * static_cast<float>(i % 4), -50.0f + 35.0f * static_cast<float>(i / 4), 400.0f);
        out.start.add(candidate(at.back().x, at.back().y, at.back().z, i));
        out.next.add(candidate(at.back().x + near(rng), at.back().y + near(rng), at.back().z + near(rng), i));
    }
    for (int j = tracks; j < candidates; ++j) {
        const cv::Point3f& p = at[static_cast<size_t>(j) % at.size()];
        out.next.add(candidate(p.x + around(rng), p.y + around(rng), p.z + around(rng), j));
    }
    return out;
}

void BM_MultiTrackFrame(benchmark::State& state, const std::string& confidences, const std::string& association)
{
    bench::PrioritizerFixture fixture;
    if (!fixture.valid()) {
        state.SkipWithError("no template matcher");
        return;
    }
    // The patch member compares in both cameras; the regions are not read.
    const cv::Rect region(0, 0, 640, 480);
    fixture.published.set("slave_template_matcher",
                          static_cast<const zarun::linemod::TemplateMatcher*>(fixture.matcher.get()));
    // Sparse stereo publishes each camera's gradient magnitude every frame.
    for (const char* camera : {"master", "slave"}) {
        fixture.published.set(std::string(camera) + "_template_matcher_roi", static_cast<const cv::Rect*>(&region));
        cv::Mat image;
        fixture.frame.getImage(image, std::string(camera) == "master" ? 0 : 1);
        auto gradient = std::make_shared<cv::Mat>();
        utils::computeScharrGradients(image, *gradient);
        fixture.published.set(std::string(camera) + "_gradient_magnitude_image", gradient);
    }
    auto module = zarun::CandidatePrioritization::create("MULTI_TRACK_MODULAR_PRIORITIZER", zarun::TRACKING,
                                                         *fixture.cache);
    data_abstraction::PIPELINE_MODULE_PARAMS section =
        fixtures::multiTrackModularPrioritizerSection(confidences, association);
    section.params.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
    if (association == "SORTED_TRACK_POSTERIOR") {
        // The sorted member keeps the calibration's reprojection matrix.
        data_abstraction::GEOMETRICAL_CALIB_DATA calibration;
        calibration.Reprojection = cv::Mat::eye(3, 3, CV_64F);
        section.params.set("calibration_data", calibration);
    }
    if (!module || module->init(section.params) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    const int tracks = static_cast<int>(state.range(0)), candidates = static_cast<int>(state.range(1));
    const Frames input = frames(tracks, candidates, fixture.database());
    data_abstraction::ListTrackerCandidates out;
    data_abstraction::ITrackerCandidates* slot = &out;
    data_abstraction::ZarunFrame frame = fixture.frame;
    uint64_t time = 1000;
    auto run = [&](const data_abstraction::ListCandidates3D& list) {
        frame.timeStamp = {time, time};
        time += 33;
        return module->process(frame, list, &slot, &fixture.published);
    };
    for (auto _ : state) {
        state.PauseTiming();
        module->reset(data_abstraction::PhysicalROI());
        const RESULT started = run(input.start);
        state.ResumeTiming();
        if (started != RESULT_OK || run(input.next) != RESULT_OK) {
            state.SkipWithError("process failed");
            return;
        }
        benchmark::DoNotOptimize(out.size());
    }
}

// The process's CPU time: the library calls of the patch member may run
// beside the calling thread.
void sizes(benchmark::internal::Benchmark* b)
{
    b->Args({3, 5})->Args({10, 30})->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
}

BENCHMARK_CAPTURE(BM_MultiTrackFrame, SpeedsLeastCost, std::string("OSTREL_BAYESIAN_POSTERIOR"),
                  std::string("MIN_DISTANCE_TRACK_POSTERIOR"))
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_MultiTrackFrame, SpeedsSorted, std::string("OSTREL_BAYESIAN_POSTERIOR"),
                  std::string("SORTED_TRACK_POSTERIOR"))
    ->Apply(sizes);
BENCHMARK_CAPTURE(BM_MultiTrackFrame, PatchesLeastCost, std::string("OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER"),
                  std::string("MIN_DISTANCE_TRACK_POSTERIOR"))
    ->Apply(sizes);

} // namespace multi_track_modular_prioritizer_bench
