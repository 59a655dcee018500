// The mean-shift remover on real detector output: the template-matching
// detector's candidates for the simulated camera's pointing-hand frames
// (the detector check's run) collapse, per camera, to one finger candidate
// at the rendered tip.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/candidate_detector/SimulatedCameraRun.h"
#include "zarun/object_detection/OutlierRemover2D.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;

constexpr int kFrames = SimulatedPointingRun::kFrames;

// Bandwidths from the generator's finger (TemplateDatabaseFixture.h): 18 px
// wide at scale 1, templates every 15 degrees and at scales 0.6 to 1.4, 0.2 apart.
ParameterSet removerParams()
{
    ParameterSet p;
    p.set("apply_on_slave", true);
    // The best-scoring of two close modes is the one kept.
    p.set("sorting_criteria", std::string("confidence"));
    // The window's half-width is this times the template box's smaller side,
    // which for an upright finger is its width: one finger width sideways
    // (half of it along the finger) holds the matches on one fingertip.
    p.set("dist_bandwidth", 1.0f);
    // Matches of one finger come from neighbouring poses: one step of the
    // rotation grid, one step of the scale grid (0.2, short of two).
    p.set("angle_bandwidth", 15);
    p.set("scale_bandwidth", 0.35f);
    p.set("max_iterations", 10);
    // Half the finger's width: two fingertips lie at least a width apart, so
    // modes closer than half of it name one tip. (It is also the step below
    // which a candidate stops where it is, so it must cover the spread of one
    // tip's matches, not just the accuracy asked of the result.)
    p.set("termination_difference", 9);
    return p;
}

struct Counts {
    int candidates = 0; // class-0 candidates
    int near = 0;       // of them within the hit radius
    double nearest = 1e9;
};

Counts countFingers(const ICandidates2D& list, const cv::Point2d& tip, double radius, double* firstError = nullptr)
{
    Counts counts;
    if (firstError != nullptr) *firstError = 1e9;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate2D>> it(list.createIterator());
    for (auto* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) {
        if (c->templateClass != data_abstraction::TEMPLATE_CLASS_FINGER) continue;
        const double error = std::hypot(c->x - tip.x, c->y - tip.y);
        if (firstError != nullptr && counts.candidates == 0) *firstError = error;
        ++counts.candidates;
        counts.near += error <= radius;
        counts.nearest = std::min(counts.nearest, error);
    }
    return counts;
}

struct Camera {
    SimulatedCameraDetector detector;
    std::unique_ptr<zarun::OutlierRemover2D> remover;
    ICandidates2D* slot = nullptr; // the remover's list
    Counts before, after;
    int detectorHits = 0;         // the detector check's hit: its first finger candidate at the tip
    int one = 0;                  // exactly one finger candidate at the tip after the remover
    int oneOnDetectorHits = 0;
    int noneAfter = 0, severalAfter = 0;
    std::vector<double> nearestWhenNone; // px, in the frames left without one at the tip
    std::map<int, std::pair<int, int>> bands; // 10-cm band -> (frames with one, frames)
};

TEST(OrMeanShiftSimulatedCamera, LeavesOneFingerCandidateAtTheRenderedTip)
{
    CapturingSink sink;
    const std::string folder = "sim_templates";
    ASSERT_TRUE(writeSimulatedCameraDatabase(folder));

    SimulatedPointingRun run;
    ASSERT_TRUE(run.loaded());

    std::array<Camera, 2> cameras;
    for (int c = 0; c < 2; ++c) {
        ASSERT_TRUE(cameras[c].detector.init(c, run.cache(), folder));
        cameras[c].remover = zarun::OutlierRemover2D::create(
            "MEAN_SHIFT_OUTLIER_REJECTOR", zarun::TRACKING, static_cast<data_abstraction::VC_CAMERA>(c), run.cache());
        ASSERT_NE(cameras[c].remover, nullptr);
        ParameterSet params = removerParams();
        ASSERT_EQ(cameras[c].remover->init(params), RESULT_OK);
    }

    for (int i = 0; i < kFrames; ++i) {
        SimulatedWindowTruth truth;
        ASSERT_TRUE(run.prepare(i, truth));
        ParameterSet intermediates;
        for (int c = 0; c < 2; ++c) {
            Camera& cam = cameras[c];
            ICandidates2D* candidates = nullptr;
            ASSERT_TRUE(cam.detector.detect(run.window(), intermediates, candidates)) << i << " " << c;
            ASSERT_EQ(cam.remover->process(run.window(), *candidates, &cam.slot, &intermediates), RESULT_OK)
                << i << " " << c;

            const double radius = truth.hitRadius(c);
            double firstError = 0.0;
            const Counts before = countFingers(*candidates, truth.tip[c], radius, &firstError);
            const Counts after = countFingers(*cam.slot, truth.tip[c], radius);
            cam.before.candidates += before.candidates;
            cam.before.near += before.near;
            cam.after.candidates += after.candidates;
            cam.after.near += after.near;
            const bool detectorHit = firstError <= radius;
            const bool one = after.near == 1;
            cam.detectorHits += detectorHit;
            cam.one += one;
            cam.oneOnDetectorHits += one && detectorHit;
            cam.noneAfter += after.near == 0;
            if (after.near == 0) cam.nearestWhenNone.push_back(after.nearest);
            cam.severalAfter += after.near > 1;
            cam.bands[truth.band()].first += one;
            cam.bands[truth.band()].second += 1;
        }
    }

    for (int c = 0; c < 2; ++c) {
        const Camera& cam = cameras[c];
        const double rate = static_cast<double>(cam.one) / kFrames;
        const double rateOnHits = cam.detectorHits == 0 ? 0.0 : static_cast<double>(cam.oneOnDetectorHits) / cam.detectorHits;
        std::printf("%s: finger candidates before %d (%.1f a frame, %d at the tip), after %d (%.1f a frame, %d at "
                    "the tip)\n",
                    c == 0 ? "master" : "slave", cam.before.candidates, double(cam.before.candidates) / kFrames,
                    cam.before.near, cam.after.candidates, double(cam.after.candidates) / kFrames, cam.after.near);
        std::printf("  exactly one at the tip: %.1f%% of all frames (%d/%d), %.1f%% of the detector's hits (%d/%d); "
                    "none %d, several %d\n",
                    100.0 * rate, cam.one, kFrames, 100.0 * rateOnHits, cam.oneOnDetectorHits, cam.detectorHits,
                    cam.noneAfter, cam.severalAfter);
        if (!cam.nearestWhenNone.empty()) {
            std::vector<double> sorted = cam.nearestWhenNone;
            std::sort(sorted.begin(), sorted.end());
            std::printf("  frames without one at the tip: nearest finger candidate %.1f px (median), %.1f px (max)\n",
                        sorted[sorted.size() / 2], sorted.back());
        }
        for (const auto& [band, counts] : cam.bands) {
            std::printf("  %d-%d mm: %d/%d\n", band, band + 100, counts.first, counts.second);
        }
        // A floor that catches a broken remover (one that merges nothing
        // leaves several candidates at the tip in most frames, one that loses
        // the finger none); the goal is 90 %.
        EXPECT_GE(rate, 0.7) << c;
        EXPECT_LT(cam.after.candidates, cam.before.candidates) << c;
    }
}

} // namespace
} // namespace halvern_sdk::test
