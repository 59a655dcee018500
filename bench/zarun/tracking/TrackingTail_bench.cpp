// One frame of the tracking tail (pass-through prioritisation, a tracker
// director running the tracker logic, the go-to-sleep detector with its
// timeout and jump tests) against its floor, three plain copies of the same
// tracker list, with 1 and 20 candidates. And the tracker of a frame: each
// smoother run before the tracker logic against its floor, the tracker
// logic alone (argument 0), on one moving finger.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/HandlerFixture.h"
#include "tools/fixtures/zarun/TrackingTailSectionFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/candidate_prioritization/EmptyPrioritizer.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/tracker/TrackerDirector.h"

namespace tracking_tail_bench {

using namespace halvern_sdk;
using data_abstraction::GEOMETRICAL_CALIB_DATA;
using data_abstraction::ParameterSet;

void quietReports()
{
    // Every report the modules send to the sink is dropped, so no report output is interleaved
    // with the benchmark's.
    data_abstraction::setLogSink([](const char*, const char*, int) {});
}

// A calibration with its derived parts (masks included, as the
// rectification fills them) and a handler in the tracking state.
std::shared_ptr<zarun::ZarunCache> trackingCache(GEOMETRICAL_CALIB_DATA& full)
{
    fixtures::HandlerCalibrations calib;
    // Any failed step returns null, which the benchmarks turn into a skipped run.
    if (fixtures::makeHandlerCalibrations(calib) != RESULT_OK) return nullptr;
    // Copied out so the caller can pass the full calibration to the modules as "calibration_data".
    full = calib.full;
    const ParameterSet p = fixtures::handlerParameters(calib.full, calib.half);
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    if (handler->init(p) != RESULT_OK) return nullptr;
    // The zone spans x from -60 to 60, y from -50 to 50 and z from 350 to 450; the candidates
    // built below start at z 450.
    data_abstraction::PhysicalROI zone;
    zone.box3D.xRange = {-60.0f, 60.0f};
    zone.box3D.yRange = {-50.0f, 50.0f};
    zone.box3D.zRange = {350.0f, 450.0f};
    if (handler->update(zone, zarun::ROI_HANDLER_WINDOW) != RESULT_OK) return nullptr;
    // Only the handler is configured; the other cache parts are default-constructed.
    return std::make_shared<zarun::ZarunCache>(
        handler, std::make_shared<zarun::FeedbackCand>(), std::make_shared<zarun::FrameCache>(),
        std::make_shared<zarun::IColorModel>("UNDEFINED"), std::make_shared<zarun::DescriptorBuilder>(),
        std::make_shared<zarun::RawFrameBuffer>(), std::make_shared<zarun::RemappedBandedFrameBuffer>(),
        std::make_shared<zarun::RemappedFrameBuffer>());
}

data_abstraction::ListCandidates3D candidates3D(int count)
{
    data_abstraction::ListCandidates3D list;
    for (int i = 0; i < count; ++i) {
        // Candidate i sits at (-20 + i, 10 - i, 450 + i), so with 20 candidates the last is at
        // (-1, -9, 469).
        list.add(data_abstraction::Candidate3D(-20.0f + i, 10.0f - i, 450.0f + i, 0, 0, 0, 1.0f, 0.0f));
    }
    return list;
}

void BM_TrackingTailFrame(benchmark::State& state)
{
    quietReports();
    GEOMETRICAL_CALIB_DATA calib;
    auto cache = trackingCache(calib);
    if (!cache) {
        state.SkipWithError("no cache");
        return;
    }
    ParameterSet params;
    params.set("calibration_data", calib);
    // The default tracking section's tracker logic, chained by a director,
    // and its detector.
    data_abstraction::PIPELINE_MODULE_PARAMS entry = fixtures::trackerSection();
    // The director finds the tracker section under the key "additional_module_1", with the entry's
    // name set to match.
    entry.name = "additional_module_1";
    ParameterSet trackerParams = params;
    trackerParams.set("additional_module_1", entry);
    const data_abstraction::PIPELINE_MODULE_PARAMS tn = fixtures::trueNegativeDetectorSection();
    ParameterSet tnParams = tn.params;
    // The detector's section parameters gain the calibration data.
    tnParams.merge(params);

    zarun::EmptyPrioritizer prioritizer(zarun::TRACKING, *cache);
    zarun::TrackerDirector tracker(zarun::TRACKING, *cache);
    auto detector = zarun::TrueNegativeDetector::create(tn.type, zarun::TRACKING, *cache);
    // The pass-through prioritizer is initialised from an empty set.
    ParameterSet none;
    if (prioritizer.init(none) != RESULT_OK || tracker.init(trackerParams) != RESULT_OK || !detector ||
        detector->init(tnParams) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    const auto input = candidates3D(static_cast<int>(state.range(0)));
    std::unique_ptr<data_abstraction::ITrackerCandidates> prioritized, tracked, detected;
    data_abstraction::ZarunFrame frame;
    // Timestamps start at 1000 and advance 33 per frame, as at 30 fps.
    uint64_t t = 1000;
    for (auto _ : state) {
        frame.timeStamp = {t, t};
        t += 33;
        // Each module gets the previous frame's output back through its out-pointer, and the smart
        // pointer then owns whatever pointer the call leaves there.
        data_abstraction::ITrackerCandidates* p = prioritized.release();
        data_abstraction::ITrackerCandidates* k = tracked.release();
        data_abstraction::ITrackerCandidates* d = detected.release();
        const RESULT a = prioritizer.process(frame, input, &p, nullptr);
        prioritized.reset(p);
        // The selection the prioritizers of the engine make.
        static_cast<data_abstraction::ListTrackerCandidates&>(*prioritized)[0].selected = true;
        const RESULT b = tracker.process(frame, *prioritized, &k, nullptr);
        tracked.reset(k);
        // The detector sees both the prioritized input and the tracker's output of the same frame.
        const RESULT c = detector->processImpl(frame, *prioritized, *tracked, &d, nullptr, nullptr);
        detected.reset(d);
        // Results are checked only after the resets, so every output is owned even when a stage
        // fails.
        if (a != RESULT_OK || b != RESULT_OK || c != RESULT_OK) {
            state.SkipWithError("frame failed");
            return;
        }
        benchmark::DoNotOptimize(detected->size());
    }
}
BENCHMARK(BM_TrackingTailFrame)->Arg(1)->Arg(20);

void BM_Floor_ThreeListCopies(benchmark::State& state)
{
    data_abstraction::ListTrackerCandidates source;
    const auto input = candidates3D(static_cast<int>(state.range(0)));
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(input.createIterator());
    // The conversion to tracker candidates happens once, before timing.
    for (auto* c = it->first(); !it->isDone(); c = it->next()) source.add(data_abstraction::TrackerCandidate(*c));
    data_abstraction::ListTrackerCandidates a, b, c;
    // Assigning through interface references calls the virtual operator= taking
    // ITrackerCandidates, which for a source of the same class copies directly.
    data_abstraction::ITrackerCandidates& ia = a;
    data_abstraction::ITrackerCandidates& ib = b;
    data_abstraction::ITrackerCandidates& ic = c;
    for (auto _ : state) {
        ia = source;
        ib = source;
        ic = source;
        benchmark::DoNotOptimize(c.size());
    }
}
BENCHMARK(BM_Floor_ThreeListCopies)->Arg(1)->Arg(20);

// The tracker of the default section, or a smoothed one (range 0: none, 1:
// the 3-D smoother, 2: the image smoother with templates, 3: without), on
// one selected finger moving a little every frame.
void BM_TrackerOfAFrame(benchmark::State& state)
{
    quietReports();
    GEOMETRICAL_CALIB_DATA calib;
    auto cache = trackingCache(calib);
    if (!cache) {
        state.SkipWithError("no cache");
        return;
    }
    const data_abstraction::PIPELINE_MODULE_PARAMS sections[] = {
        fixtures::trackerSection(), fixtures::exponentialSmootherTrackerSection(),
        fixtures::fixedLagSmootherTrackerSection(), fixtures::fixedLagNoTemplatesSmootherTrackerSection()};
    // The order of the sections matches the arguments 0 to 3 registered for this benchmark.
    data_abstraction::PIPELINE_MODULE_PARAMS section = sections[state.range(0)];
    // The calibration is added to the chosen section only.
    section.params.set("calibration_data", calib);
    auto tracker = zarun::Tracker::create(section.type, zarun::TRACKING, *cache);
    if (!tracker || tracker->init(section.params) != RESULT_OK) {
        state.SkipWithError("init failed");
        return;
    }
    // What the template-matching detector publishes (not read per frame).
    ParameterSet intermediates;
    // A null template matcher is stored under the key the smoothed trackers look up.
    intermediates.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(nullptr));
    data_abstraction::ListTrackerCandidates input;
    data_abstraction::TrackerCandidate finger(-20.0f, 10.0f, 450.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    finger.selected = true;
    // Fills the finger's image position, which the loop offsets every frame.
    cache->m_physicalRoiHandler->project3Dto2DInROI(finger);
    input.add(finger);
    std::unique_ptr<data_abstraction::ITrackerCandidates> tracked;
    data_abstraction::ZarunFrame frame;
    uint64_t t = 1000;
    int step = 0;
    for (auto _ : state) {
        frame.timeStamp = {t, t};
        t += 33;
        // The u offset cycles 0..6 and the v offset 0..4, repeating every 35 frames; e.g. step 12
        // moves the finger by +5 and +2.
        input[0].u = finger.u + static_cast<float>(step % 7);
        input[0].v = finger.v + static_cast<float>(step % 5);
        ++step;
        // Same hand-back of the previous output as in the tail benchmark.
        data_abstraction::ITrackerCandidates* k = tracked.release();
        const RESULT r = tracker->process(frame, input, &k, &intermediates);
        tracked.reset(k);
        if (r != RESULT_OK) {
            state.SkipWithError("frame failed");
            return;
        }
        benchmark::DoNotOptimize(tracked->size());
    }
}
BENCHMARK(BM_TrackerOfAFrame)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

} // namespace tracking_tail_bench
