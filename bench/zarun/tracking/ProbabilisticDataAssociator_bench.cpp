// One tracking frame of the data association (predictState plus process)
// with 1, 10 and 30 candidates near the track, against cv::KalmanFilter's
// predict plus correct with the same 10-state, 7-measurement matrices.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <opencv2/video/tracking.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"

namespace probabilistic_data_associator_bench {

using namespace halvern_sdk;

// A one-pose template database.
class OnePose : public data_abstraction::Database {
public:
    OnePose() : m_reference(0, this)
    {
        m_template.rotation = 0;
        m_template.scale = 1.0f;
    }
    const data_abstraction::DatabaseEntry& getEntry(int32_t, float) const override { return m_template; }
    const data_abstraction::DatabaseEntry& getEntry(uint64_t) const override { return m_template; }
    RESULT addEntry(const cv::FileNode&) override { return RESULT_NOT_IMPLEMENTED; }
    const data_abstraction::DatabaseEntryReference& getReference(int32_t, float) const override { return m_reference; }
    const data_abstraction::DatabaseEntryReference& getReference(uint64_t) const override { return m_reference; }
    uint64_t size() const override { return 1; }

private:
    zarun::linemod::Template m_template;
    data_abstraction::DatabaseEntryReference m_reference;
};

data_abstraction::ParameterSet params()
{
    data_abstraction::ParameterSet p;
    p.set("use_parametricPDA", false);
    p.set("use_row_rank", true);
    p.set("v_bias", 0.0f);
    p.set("target_detection_probability", 0.9f);
    p.set("gate_probability", 0.99f);
    p.set("lambda", 1e-4f);
    for (const char* k : {"x_variance", "y_variance", "z_variance", "x_variance_steady", "y_variance_steady",
                          "z_variance_steady"}) {
        p.set(k, 0.5f);
    }
    p.set("scale_variance", 0.001f);
    p.set("rotation_variance", 1.0f);
    for (const char* k : {"x_noise_variance", "y_noise_variance", "z_noise_variance", "x_noise_variance_steady",
                          "y_noise_variance_steady", "z_noise_variance_steady"}) {
        p.set(k, 4.0f);
    }
    p.set("scale_noise_variance", 0.01f);
    p.set("rotation_noise_variance", 4.0f);
    p.set("bbox_shrink_ratio", 0.5f);
    p.set("max_blob_distance", 800);
    p.set("min_blob_distance", 200);
    p.set("dense_stereo_disparity_correction", false);
    p.set("num_frames_to_start_track", 3);
    p.set("num_frames_to_retrieve_track", 5);
    p.set("context_min_var_c", 4.0f);
    p.set("context_min_var_r", 4.0f);
    p.set("context_min_var_disp", 1.0f);
    return p;
}

constexpr int kFrames = 64;

// Inputs of kFrames frames along a circle: the tip and `count` - 1 clutter
// candidates inside the gate.
std::vector<data_abstraction::ListCandidates3D> inputs(int count, const OnePose& database)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    std::vector<data_abstraction::ListCandidates3D> out(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        const float angle = 2.0f * 3.1415927f * static_cast<float>(f) / kFrames;
        const float u = 320.0f + 30.0f * std::cos(angle), v = 240.0f + 30.0f * std::sin(angle);
        for (int i = 0; i < count; ++i) {
            const float spread = i == 0 ? 1.0f : 1.5f;
            data_abstraction::Candidate3D c(0, 0, 400, u + spread * noise(rng), v + spread * noise(rng),
                                            30.0f + 0.5f * noise(rng), 1.0f, 0.0f);
            c.templateRef[0] = database.getReference(uint64_t{0});
            c.templateRef[1] = database.getReference(uint64_t{0});
            out[f].add(c);
        }
    }
    return out;
}

void BM_AssociatorFrame(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    OnePose database;
    auto cache = std::make_shared<zarun::ZarunCache>(
        nullptr, std::make_shared<zarun::FeedbackCand>(), std::make_shared<zarun::FrameCache>(), nullptr, nullptr,
        nullptr, nullptr, nullptr);
    zarun::ProbabilisticDataAssociator pda(zarun::TRACKING, *cache);
    auto p = params();
    if (pda.init(p) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    data_abstraction::PhysicalROI zone;
    zone.box2D[0].colRange = {160, 480};
    zone.box2D[0].rowRange = {120, 360};
    pda.reset(zone);
    const auto frames = inputs(count, database);
    data_abstraction::ListTrackerCandidates out;
    data_abstraction::ITrackerCandidates* slot = &out;
    data_abstraction::ZarunFrame frame;
    frame.rows = 480;
    size_t k = 0;
    double outputs = 0;
    for (auto _ : state) {
        const auto& input = frames[k++ % kFrames];
        pda.predictState(frame);
        if (pda.process(frame, input, &slot, nullptr) != RESULT_OK) {
            state.SkipWithError("process failed");
            return;
        }
        outputs += out.size();
    }
    // Candidates handed out per frame: the track and the gated ones.
    state.counters["out"] = benchmark::Counter(outputs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AssociatorFrame)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond);

// The baseline: the same model through OpenCV's filter, one measurement.
void BM_KalmanFilterFrame(benchmark::State& state)
{
    OnePose database;
    auto cache = std::make_shared<zarun::ZarunCache>(
        nullptr, std::make_shared<zarun::FeedbackCand>(), std::make_shared<zarun::FrameCache>(), nullptr, nullptr,
        nullptr, nullptr, nullptr);
    zarun::ProbabilisticDataAssociator pda(zarun::TRACKING, *cache);
    auto p = params();
    pda.init(p);
    data_abstraction::PhysicalROI zone;
    zone.box2D[0].colRange = {160, 480};
    zone.box2D[0].rowRange = {120, 360};
    pda.reset(zone);

    cv::KalmanFilter kf(10, 7, 0, CV_32F);
    kf.transitionMatrix = pda.transition().clone();
    kf.measurementMatrix = pda.measurementMatrix().clone();
    kf.processNoiseCov = pda.processNoise(1).clone();
    kf.measurementNoiseCov = pda.measurementNoise(1).clone();
    kf.errorCovPost = pda.initialCovariance().clone();
    kf.statePost = cv::Mat::zeros(10, 1, CV_32F);
    std::vector<cv::Mat> measurements;
    for (const auto& list : inputs(1, database)) {
        auto* it = list.createIterator();
        const auto* c = it->first();
        measurements.push_back((cv::Mat_<float>(7, 1) << c->u, c->v, c->d, 1, 0, 1, 0));
        delete it;
    }
    size_t k = 0;
    for (auto _ : state) {
        kf.predict();
        benchmark::DoNotOptimize(kf.correct(measurements[k++ % kFrames]).data);
    }
}
BENCHMARK(BM_KalmanFilterFrame)->Unit(benchmark::kMicrosecond);

} // namespace probabilistic_data_associator_bench
