// One tracking frame of the data association (predictState plus process)
// with 1, 10 and 30 candidates near the track, against its floor,
// cv::KalmanFilter's predict plus correct with the same 10-state,
// 7-measurement matrices; and one frame of each other prioritiser with 30
// candidates after a frame of 30 (the multi-weight kinds comparing every
// candidate with every previous one, the patches included), beside the
// associator's frame of 30, a reference of another kind. All by the
// process's CPU time (the image members' library calls may run beside the
// calling thread).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/video/tracking.hpp>

#include "bench/support/PrioritizerFixture.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"

namespace probabilistic_data_associator_bench {

using namespace halvern_sdk;

// A one-pose template database.
class OnePose : public data_abstraction::Database {
public:
    // m_reference is built from 0 and this database. The getReference overloads return it whatever
    // their arguments, so every candidate made from this database names the single template below.
    OnePose() : m_reference(0, this)
    {
        m_template.rotation = 0;
        m_template.scale = 1.0f;
    }
    // Both getEntry overloads ignore their arguments and return m_template, so any rotation, scale
    // or id resolves to the one entry that size() counts.
    const data_abstraction::DatabaseEntry& getEntry(int32_t, float) const override { return m_template; }
    const data_abstraction::DatabaseEntry& getEntry(uint64_t) const override { return m_template; }
    // addEntry refuses every entry, so the database keeps exactly its one template.
    RESULT addEntry(const cv::FileNode&) override { return RESULT_NOT_IMPLEMENTED; }
    const data_abstraction::DatabaseEntryReference& getReference(int32_t, float) const override { return m_reference; }
    const data_abstraction::DatabaseEntryReference& getReference(uint64_t) const override { return m_reference; }
    uint64_t size() const override { return 1; }

private:
    // Declared before m_reference, so m_template is constructed first; m_reference's constructor
    // receives `this` after that.
    zarun::linemod::Template m_template;
    data_abstraction::DatabaseEntryReference m_reference;
};

// Builds the whole section the associator's init reads for these benches: non-parametric
// association with row rank, detection probability 0.9 and gate probability 0.99, with lambda as
// given.
data_abstraction::ParameterSet params()
{
    data_abstraction::ParameterSet p;
    p.set("use_parametricPDA", false);
    p.set("use_row_rank", true);
    p.set("v_bias", 0.0f);
    p.set("target_detection_probability", 0.9f);
    p.set("gate_probability", 0.99f);
    p.set("lambda", 1e-4f);
    // The ordinary and steady position variances share one value, as the noise variances below do,
    // so either set of variances gives the same numbers.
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

// The inputs cycle through 64 frames. Each step turns the circle by 2π/64 ≈ 0.098 rad, so at
// radius 30 px the tip moves about 2.9 px per frame, and frame 63 leads back smoothly to frame 0.
constexpr int kFrames = 64;

// Inputs of kFrames frames along a circle: the tip and `count` - 1 clutter
// candidates inside the gate.
std::vector<data_abstraction::ListCandidates3D> inputs(int count, const OnePose& database)
{
    // The fixed seed gives the same positions on every run. Noise has a standard deviation of 2
    // px.
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    std::vector<data_abstraction::ListCandidates3D> out(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        // For example, f = 16 gives angle π/2, so u = 320 and v = 270.
        const float angle = 2.0f * 3.1415927f * static_cast<float>(f) / kFrames;
        const float u = 320.0f + 30.0f * std::cos(angle), v = 240.0f + 30.0f * std::sin(angle);
        for (int i = 0; i < count; ++i) {
            // Candidate 0, the tip, gets σ 2 px. The clutter gets spread 1.5, so σ 3 px about the
            // same circle point, which keeps it close to the tip.
            const float spread = i == 0 ? 1.0f : 1.5f;
            // The 3D position stays at (0, 0, 400) while u and v move. The disparity is 30 with σ
            // 1 px.
            data_abstraction::Candidate3D c(0, 0, 400, u + spread * noise(rng), v + spread * noise(rng),
                                            30.0f + 0.5f * noise(rng), 1.0f, 0.0f);
            // Both cameras name the one reference, so every candidate resolves to the same
            // template.
            c.templateRef[0] = database.getReference(uint64_t{0});
            c.templateRef[1] = database.getReference(uint64_t{0});
            out[f].add(c);
        }
    }
    return out;
}

void BM_AssociatorFrame(benchmark::State& state)
{
    // Takes 1, 10 or 30 from the registered Args.
    const int count = static_cast<int>(state.range(0));
    OnePose database;
    // Only the feedback candidate and the frame cache are supplied; the other six slots of the
    // cache are null.
    auto cache = std::make_shared<zarun::ZarunCache>(
        nullptr, std::make_shared<zarun::FeedbackCand>(), std::make_shared<zarun::FrameCache>(), nullptr, nullptr,
        nullptr, nullptr, nullptr);
    zarun::ProbabilisticDataAssociator pda(zarun::TRACKING, *cache);
    auto p = params();
    // A failed init skips the run, so nothing is timed without configuration.
    if (pda.init(p) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    // The 320 x 240 box is centred on (320, 240). It holds the whole circle, u from 290 to 350 and
    // v from 210 to 270, with room for the noise. reset receives it before the first frame.
    data_abstraction::PhysicalROI zone;
    zone.box2D[0].colRange = {160, 480};
    zone.box2D[0].rowRange = {120, 360};
    pda.reset(zone);
    const auto frames = inputs(count, database);
    data_abstraction::ListTrackerCandidates out;
    data_abstraction::ITrackerCandidates* slot = &out;
    // Only the row count is set on this frame; no images are allocated.
    data_abstraction::ZarunFrame frame;
    frame.rows = 480;
    size_t k = 0;
    double outputs = 0;
    for (auto _ : state) {
        const auto& input = frames[k++ % kFrames];
        // Each iteration times a full tracking frame: prediction first, then association of that
        // frame's candidates.
        pda.predictState(frame);
        if (pda.process(frame, input, &slot, nullptr) != RESULT_OK) {
            state.SkipWithError("process failed");
            return;
        }
        // Summed over the iterations, so the counter below reports the average list size per
        // frame.
        outputs += out.size();
    }
    // Candidates handed out per frame: the track and the gated ones.
    state.counters["out"] = benchmark::Counter(outputs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AssociatorFrame)->Arg(1)->Arg(10)->Arg(30)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The floor: the same model through OpenCV's filter, one measurement.
void BM_Floor_KalmanFilterFrame(benchmark::State& state)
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

    // Ten states, seven measurements and no control input, in float. Every matrix is cloned from
    // the associator, so the filter owns copies that its updates write without touching pda.
    cv::KalmanFilter kf(10, 7, 0, CV_32F);
    kf.transitionMatrix = pda.transition().clone();
    kf.measurementMatrix = pda.measurementMatrix().clone();
    kf.processNoiseCov = pda.processNoise(1).clone();
    kf.measurementNoiseCov = pda.measurementNoise(1).clone();
    kf.errorCovPost = pda.initialCovariance().clone();
    // The state starts at zero, while the covariance comes from the associator's initial
    // covariance.
    kf.statePost = cv::Mat::zeros(10, 1, CV_32F);
    std::vector<cv::Mat> measurements;
    // The same seed as the associator bench with count 1, so these are the tip positions
    // BM_AssociatorFrame/1 feeds.
    for (const auto& list : inputs(1, database)) {
        auto* it = list.createIterator();
        const auto* c = it->first();
        // The seven rows take u, v and d from the candidate and fixed values for the remaining
        // four.
        measurements.push_back((cv::Mat_<float>(7, 1) << c->u, c->v, c->d, 1, 0, 1, 0));
        // The caller owns the iterator that createIterator returns, so it is deleted after the
        // first candidate is read.
        delete it;
    }
    size_t k = 0;
    for (auto _ : state) {
        // Predict then correct, one measurement per frame; the corrected state's data goes to
        // DoNotOptimize.
        kf.predict();
        benchmark::DoNotOptimize(kf.correct(measurements[k++ % kFrames]).data);
    }
}
BENCHMARK(BM_Floor_KalmanFilterFrame)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

using MemberFixture = bench::PrioritizerFixture;

// Frames of 30 candidates along a circle, each naming a template of the
// database, with positions in space that move with them.
std::vector<data_abstraction::ListCandidates3D> memberInputs(const data_abstraction::Database& database)
{
    // A seed different from inputs(), with a 60 px circle and σ 16 px (8 × 2) per candidate.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 2.0f);
    std::vector<data_abstraction::ListCandidates3D> out(kFrames);
    for (int f = 0; f < kFrames; ++f) {
        const float angle = 2.0f * 3.1415927f * static_cast<float>(f) / kFrames;
        const float u = 320.0f + 60.0f * std::cos(angle), v = 240.0f + 60.0f * std::sin(angle);
        for (int i = 0; i < 30; ++i) {
            const float cu = u + 8.0f * noise(rng), cv = v + 8.0f * noise(rng);
            // x and y follow u and v at 0.2 per pixel around (320, 240); for example, cu = 380
            // gives x = 12. So the spatial positions move with the image ones, and z stays near
            // 400.
            data_abstraction::Candidate3D c(0.2f * (cu - 320.0f), 0.2f * (cv - 240.0f), 400.0f + noise(rng), cu, cv,
                                            30.0f + 0.5f * noise(rng), 85.0f + noise(rng), 0.0f);
            for (int k = 0; k < 2; ++k) {
                // The templates cycle 0, 1, 2, 0, … through the fixture's database.
                c.templateRef[k] = database.getReference(static_cast<uint64_t>(i % 3));
                c.templateClass[k] = data_abstraction::TEMPLATE_CLASS_FINGER;
            }
            out[f].add(c);
        }
    }
    return out;
}

// Returns the Bayesian section, a section shared by both multi-hypothesis kinds, or else the
// section shared by both multi-weight kinds. The branch depends on the type string alone.
data_abstraction::ParameterSet memberParams(const std::string& type)
{
    data_abstraction::ParameterSet p;
    if (type == "BAYESIAN_DATA_ASSOCIATOR") {
        // The list length equals kFrames, and the candidate limit equals the 30 candidates per
        // frame.
        p.set("track_max_list_length", 64u);
        p.set("track_max_candidates", static_cast<unsigned short>(30));
        p.set("sigma_xy", 10.0f);
        p.set("sigma_z", 10.0f);
        p.set("sigma_rowRank", 1.0f);
        return p;
    }
    if (type == "MULTI_HYPOTHESIS_ASSOCIATOR" || type == "MULTI_HYPOTHESIS_ASSOCIATOR_3D") {
        p.set("num_frames_to_win", 2u);
        p.set("num_frames_to_die", 3u);
        p.set("association_method", std::string("closest"));
        p.set("update_rate", 0.3f);
        p.set("decay_rate", 0.7f);
        p.set("track_dist_max_x", 20.0f);
        p.set("track_dist_max_y", 20.0f);
        p.set("track_dist_max_z", 20.0f);
        p.set("output_during_extrapolation", true);
        data_abstraction::GEOMETRICAL_CALIB_DATA calibration;
        // An identity 3 x 4 projection stands in the calibration section.
        calibration.P_master = cv::Mat::eye(3, 4, CV_64F);
        p.set("calibration_data", calibration);
        return p;
    }
    // Both multi-weight kinds: "sum" over every previous candidate, the
    // appearance on.
    p.set("posterior_calc_method", std::string("sum"));
    p.set("use_tracker_output", false);
    p.set("cons_type", std::string("SOFT"));
    // Every weight is 1.0, the appearance weight included; BM_PrioritizerFrame may zero that one
    // afterwards.
    for (const char* k : {"wl_row_rank", "wl_detection", "wp_distance_2d", "wp_distance_3d", "wp_orientation",
                          "wp_scale", "wp_appearance", "w_likelihood"}) {
        p.set(k, 1.0f);
    }
    p.set("confidence_thres", 0.0f);
    for (const char* k : {"max_dist_X_3D", "max_dist_Y_3D", "max_dist_Z_3D"}) p.set(k, 20.0f);
    p.set("max_dist_U_2D", 20);
    p.set("max_dist_V_2D", 20);
    p.set("max_diff_orientation", 30);
    p.set("max_diff_scale", 0.3f);
    p.set("max_diff_appearance", 0.5f);
    // Close to the 33-unit steps between the timestamps that step() writes.
    p.set("default_sampling_period", 33.3f);
    p.set("priorFingertipProb", 0.5f);
    p.set("beta", 1.0f);
    p.set("theta", 0.9f);
    p.set("p_rank_0", 0.9f);
    p.set("p_rank_1", 0.1f);
    return p;
}

// One frame of a prioritiser: process with 30 candidates after a frame of 30.
// Without `appearance` the multi-weight kinds compare no patches, as their
// tuned sections do.
void BM_PrioritizerFrame(benchmark::State& state, const std::string& type, bool appearance = true)
{
    // The fixture supplies the cache, the frame, the template database and the published values
    // handed to process.
    MemberFixture fixture;
    if (!fixture.valid()) {
        state.SkipWithError("no template matcher");
        return;
    }
    auto module = zarun::CandidatePrioritization::create(type, zarun::TRACKING, *fixture.cache);
    auto p = memberParams(type);
    // Set after memberParams, so it replaces the 1.0 there.
    if (!appearance) p.set("wp_appearance", 0.0f);
    if (!module || module->init(p) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    // Cleared with a default zone before the first frame.
    module->reset(data_abstraction::PhysicalROI());
    const auto frames = memberInputs(fixture.database());
    data_abstraction::ListTrackerCandidates out;
    data_abstraction::ITrackerCandidates* slot = &out;
    // A copy, so step() can rewrite its timestamps.
    data_abstraction::ZarunFrame frame = fixture.frame;
    size_t k = 0;
    uint64_t time = 1000;
    // Each call advances both timestamps by 33 and takes the next of the 64 frames, wrapping.
    auto step = [&]() {
        frame.timeStamp = {time, time};
        time += 33;
        return module->process(frame, frames[k++ % kFrames], &slot, &fixture.published);
    };
    // This frame runs once before the timing, so every timed call has a previous frame of 30.
    if (step() != RESULT_OK) { // the first frame has nothing to compare with
        state.SkipWithError("process failed");
        return;
    }
    for (auto _ : state) {
        if (step() != RESULT_OK) {
            state.SkipWithError("process failed");
            return;
        }
        benchmark::DoNotOptimize(out.size());
    }
}
// With no flag the appearance weight stays on; the kinds without that weight take the default too.
BENCHMARK_CAPTURE(BM_PrioritizerFrame, BayesianDataAssociator, std::string("BAYESIAN_DATA_ASSOCIATOR"))
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_PrioritizerFrame, MultiWeightSumWithAppearance, std::string("MULTI_WEIGHT_PRIORITIZER"))
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_PrioritizerFrame, NewBayesianWithAppearance, std::string("NEW_BAYESIAN_PRIORITIZER"))
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
// false sets the appearance weight to 0, so no patches are compared.
BENCHMARK_CAPTURE(BM_PrioritizerFrame, MultiWeightSum, std::string("MULTI_WEIGHT_PRIORITIZER"), false)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_PrioritizerFrame, NewBayesian, std::string("NEW_BAYESIAN_PRIORITIZER"), false)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_PrioritizerFrame, MultiHypothesisImage, std::string("MULTI_HYPOTHESIS_ASSOCIATOR"))
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_PrioritizerFrame, MultiHypothesisSpace, std::string("MULTI_HYPOTHESIS_ASSOCIATOR_3D"))
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime();

} // namespace probabilistic_data_associator_bench
