// The smoothers measured on the tracking tail's candidates (the tail harness:
// the renderer's true tip with tracker jitter, dropouts and disparities in
// whole window pixels, as sparse stereo gives them), each run before the
// default tracker logic ("MULTIPLE_TRACKER") against that tracker alone, on
// the same frames: the jitter of a resting finger (RMS about its mean), the
// lag on sweeps of 100..400 mm/s (the frame shift that best aligns the output
// with the truth) and the RMS error. A smoother must take at least 30 % off
// the jitter and may lag by at most one frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHarness.h"
#include "tools/fixtures/capture/TrackingScenes.h"
#include "tools/fixtures/zarun/TrackingTailSectionFixture.h"

namespace halvern_sdk::test {
namespace {

using namespace tail;

struct Figures {
    double jitterSquared = 0.0;
    int jitterFrames = 0;
    double errorSquared = 0.0;
    int errorFrames = 0;
    std::vector<int> lags; // per sweep
    std::vector<double> jitterPerRun;

    double jitter() const { return jitterFrames > 0 ? std::sqrt(jitterSquared / jitterFrames) : NAN; }
    double rms() const { return errorFrames > 0 ? std::sqrt(errorSquared / errorFrames) : NAN; }
    int worstLag() const { return lags.empty() ? -1 : *std::max_element(lags.begin(), lags.end()); }
    double meanLag() const
    {
        double sum = 0.0;
        for (int l : lags) sum += l;
        return lags.empty() ? NAN : sum / static_cast<double>(lags.size());
    }
};

double squaredDistance(const Candidate3D& a, const Candidate3D& b)
{
    return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
}

bool labelled(const platform::SceneScript& s, const char* name, double t)
{
    for (const platform::SceneLabel& l : s.labels) {
        if (l.name == name && l.contains(t)) return true;
    }
    return false;
}

void measure(const data_abstraction::PIPELINE_MODULE_PARAMS& tracker, int seeds, Figures& figures)
{
    for (const fixtures::TrackingSceneKind kind :
         {fixtures::TrackingSceneKind::SweepSideways, fixtures::TrackingSceneKind::SweepVertical,
          fixtures::TrackingSceneKind::Approach, fixtures::TrackingSceneKind::Retreat}) {
        for (int i = 0; i < seeds; ++i) {
            const platform::SceneScript scene =
                fixtures::buildTrackingScene(kind, fixtures::trackingSuiteSceneSeed(kind, 102, i));
            TailOptions options;
            options.tracker = tracker;
            options.wholePixelDisparity = true;
            TailHarness h(options);
            auto record = std::make_shared<Terminations>();
            const std::vector<FrameLog> log = h.run(scene, scene.duration(), 900 + static_cast<uint32_t>(i), record);

            for (const FrameLog& f : log) {
                if (f.tracked > 0 && f.visible) {
                    figures.errorSquared += squaredDistance(f.output, f.truth);
                    ++figures.errorFrames;
                }
            }
            // Each rest from 0.4 s on, once the track has started or the
            // sweep has been caught up: the spread about that rest's mean.
            for (const platform::SceneLabel& label : scene.labels) {
                if (label.name != std::string(fixtures::kLabelRest)) continue;
                std::vector<const FrameLog*> rest;
                for (const FrameLog& f : log) {
                    const double t = static_cast<double>(f.t) / 1000.0;
                    if (f.tracked > 0 && f.visible && label.contains(t) && t >= label.from + 0.4) rest.push_back(&f);
                }
                if (rest.size() < 5) continue;
                double x = 0.0, y = 0.0, z = 0.0;
                for (const FrameLog* f : rest) {
                    x += f->output.x;
                    y += f->output.y;
                    z += f->output.z;
                }
                const double n = static_cast<double>(rest.size());
                double run = 0.0;
                for (const FrameLog* f : rest) {
                    run += (f->output.x - x / n) * (f->output.x - x / n) + (f->output.y - y / n) * (f->output.y - y / n) +
                           (f->output.z - z / n) * (f->output.z - z / n);
                }
                figures.jitterSquared += run;
                figures.jitterFrames += static_cast<int>(rest.size());
                figures.jitterPerRun.push_back(std::sqrt(run / n));
            }
            // The shift (frames) that best aligns the output of the sweep
            // with the truth of earlier frames.
            int best = -1;
            double bestCost = 1e300;
            for (int lag = 0; lag <= 4; ++lag) {
                double cost = 0.0;
                int n = 0;
                for (size_t k = static_cast<size_t>(lag); k < log.size(); ++k) {
                    const FrameLog& f = log[k];
                    const FrameLog& past = log[k - static_cast<size_t>(lag)];
                    if (f.tracked == 0 || !past.visible ||
                        !labelled(scene, fixtures::kLabelSweep, static_cast<double>(f.t) / 1000.0)) {
                        continue;
                    }
                    cost += squaredDistance(f.output, past.truth);
                    ++n;
                }
                if (n > 5 && cost / n < bestCost) {
                    bestCost = cost / n;
                    best = lag;
                }
            }
            if (best >= 0) figures.lags.push_back(best);
        }
    }
}

TEST(SmootherScenes, SmoothersCalmARestingFingerWithoutLaggingASweep)
{
    CapturingSink sink;
    constexpr int kSeeds = 3;
    Figures baseline;
    measure(fixtures::trackerSection(), kSeeds, baseline);
    const auto spread = [](const std::vector<double>& v) {
        if (v.empty()) return std::string("n/a");
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        char text[64];
        std::snprintf(text, sizeof(text), "%.2f..%.2f", *lo, *hi);
        return std::string(text);
    };
    std::printf("%-34s jitter %.2f mm (per run %s), lag %.2f frames (worst %d), RMS %.2f mm\n", "tracker logic alone",
                baseline.jitter(), spread(baseline.jitterPerRun).c_str(), baseline.meanLag(), baseline.worstLag(),
                baseline.rms());
    const struct {
        const char* name;
        data_abstraction::PIPELINE_MODULE_PARAMS section;
    } smoothers[] = {
        {"EXPONENTIAL_SMOOTHER", fixtures::exponentialSmootherTrackerSection()},
        {"SMOOTHER_FIXEDLAG_2D", fixtures::fixedLagSmootherTrackerSection()},
        {"SMOOTHER_FIXEDLAG_2D_NO_TEMPLATES", fixtures::fixedLagNoTemplatesSmootherTrackerSection()},
    };
    for (const auto& s : smoothers) {
        Figures f;
        measure(s.section, kSeeds, f);
        std::printf("%-34s jitter %.2f mm (per run %s), lag %.2f frames (worst %d), RMS %.2f mm\n", s.name,
                    f.jitter(), spread(f.jitterPerRun).c_str(), f.meanLag(), f.worstLag(), f.rms());
        ASSERT_GT(f.jitterFrames, 100) << s.name;
        EXPECT_LE(f.jitter(), 0.7 * baseline.jitter()) << s.name;
        EXPECT_LE(f.worstLag(), 1) << s.name;
    }
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
