// The template-matching detector on the simulated camera: a pointing hand
// rendered through the calibration the engine loads, sent through the MJPEG
// round trip, rectified into the tracking window around the true tip, masked
// by an "Empty" chain and matched with the generator's database. The truth
// is the renderer's fingertip carried into each rectified window.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/candidate_detector/SimulatedCameraRun.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;

constexpr int kFrames = SimulatedPointingRun::kFrames;

struct Camera {
    SimulatedCameraDetector detector;
    std::vector<double> errors;
    std::map<int, std::pair<int, int>> bands;  // 10-cm band -> (hits, frames)
    int hits = 0;
};

TEST(SimulatedCameraDetection, FindsTheRenderedFingertipInBothWindows)
{
    CapturingSink sink;
    const std::string folder = "sim_templates";
    ASSERT_TRUE(writeSimulatedCameraDatabase(folder));

    SimulatedPointingRun run;
    ASSERT_TRUE(run.loaded());

    std::array<Camera, 2> cameras;
    for (int c = 0; c < 2; ++c) ASSERT_TRUE(cameras[c].detector.init(c, run.cache(), folder));

    for (int i = 0; i < kFrames; ++i) {
        SimulatedWindowTruth truth;
        ASSERT_TRUE(run.prepare(i, truth));
        ParameterSet intermediates;
        for (int c = 0; c < 2; ++c) {
            Camera& cam = cameras[c];
            ICandidates2D* out = nullptr;
            ASSERT_TRUE(cam.detector.detect(run.window(), intermediates, out)) << i << " " << c;

            double err = 1e9;
            std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate2D>> it(out->createIterator());
            for (auto* cand = it ? it->first() : nullptr; it && !it->isDone(); cand = it->next()) {
                if (cand->templateClass == data_abstraction::TEMPLATE_CLASS_FINGER) {
                    err = std::hypot(cand->x - truth.tip[c].x, cand->y - truth.tip[c].y);
                    break;
                }
            }
            const bool hit = err <= truth.hitRadius(c);
            cam.hits += hit;
            cam.errors.push_back(err);
            cam.bands[truth.band()].first += hit;
            cam.bands[truth.band()].second += 1;
        }
    }

    for (int c = 0; c < 2; ++c) {
        Camera& cam = cameras[c];
        std::vector<double> sorted = cam.errors;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        const double rate = static_cast<double>(cam.hits) / kFrames;
        std::printf("%s: hit rate %.1f%% (%d/%d), median error %.2f px\n", c == 0 ? "master" : "slave", 100.0 * rate,
                    cam.hits, kFrames, median);
        for (const auto& [band, counts] : cam.bands) {
            std::printf("  %d-%d mm: %d/%d hits\n", band, band + 100, counts.first, counts.second);
        }
        // Floors that catch a broken detector; the goals are 90 % and 3 px.
        EXPECT_GE(rate, 0.8) << c;
        EXPECT_LE(median, 4.0) << c;
    }
}

} // namespace
} // namespace halvern_sdk::test
