// The hysteresis mover on the tracking tail's candidates (the tail harness
// with the data associator and the real interaction-zone handler): fingers
// sweep sideways, up or down, towards and away from the cameras at
// 100..400 mm/s after the wake-up. Wherever a zone about the finger fits the
// views and the working range, the zone the engine works in holds the tip;
// a finger at rest never moves it; and the associator keeps its track across
// the moves. Without a mover the zone stays where the finger woke the
// engine; its figure is printed beside.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHarness.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "tools/fixtures/capture/TrackingScenes.h"
#include "tools/fixtures/zarun/FlowControlSectionFixture.h"

namespace halvern_sdk::test {
namespace {

using namespace tail;

// The zone the flow control builds at the wake-up.
std::vector<float> zoneSize()
{
    std::vector<float> size;
    fixtures::flowControlOwnParams()["roi_width_tracking_xyz"] >> size;
    return size;
}

bool inside(const BoundingBox3D& b, const Candidate3D& p)
{
    return p.x >= b.xRange.first && p.x <= b.xRange.second && p.y >= b.yRange.first && p.y <= b.yRange.second &&
           p.z >= b.zRange.first && p.z <= b.zRange.second;
}

struct Tally {
    int roomy = 0;       // frames with room for a zone about the tip
    int held = 0;        // of those, with the tip in the zone
    int restMoves = 0;   // zone moves while the finger rests
    int restarts = 0;    // new tracks of the associator after its first
    int moves = 0;
};

void runKind(fixtures::TrackingSceneKind kind, const data_abstraction::PIPELINE_MODULE_PARAMS& mover, int seeds,
             Tally& tally)
{
    const std::vector<float> size = zoneSize();
    for (int i = 0; i < seeds; ++i) {
        const uint64_t seed = fixtures::trackingSuiteSceneSeed(kind, 34, i);
        const platform::SceneScript scene = fixtures::buildTrackingScene(kind, seed);
        SCOPED_TRACE(std::string(fixtures::trackingSceneKindName(kind)) + " " + std::to_string(i));
        TailOptions options;
        options.associate = true;
        options.wholePixelDisparity = true;
        options.mover = mover;
        TailHarness h(options);
        auto record = std::make_shared<Terminations>();
        const std::vector<FrameLog> log = h.run(scene, scene.duration(), 600 + static_cast<uint32_t>(i), record,
                                                true, false);
        bool tracking = false;
        for (const FrameLog& f : log) {
            const double t = static_cast<double>(f.t) / 1000.0;
            bool resting = false;
            for (const platform::SceneLabel& l : scene.labels) {
                // Still from a few frames after the finger stopped (or the
                // wake-up), when the last move has been caught up.
                resting = resting || (l.name == fixtures::kLabelRest && l.contains(t) && t > l.from + 0.2 && t > 0.3);
            }
            tally.restMoves += resting && f.moved ? 1 : 0;
            tally.moves += f.moved ? 1 : 0;
            if (tracking && f.prioritised == data_abstraction::TRACK_INITIATED) ++tally.restarts;
            tracking = tracking || f.prioritised == data_abstraction::ON_TRACKING;
            if (!f.visible || f.t < 200) continue;
            // Room for the whole zone about the tip: in both valid areas and
            // the working range.
            if (!h.insideVolume(f.truth, size[0] / 2, size[1] / 2, size[2] / 2, false, 0.0f, 0.0f,
                                static_cast<float>(fixtures::kWorkingDepth[0]),
                                static_cast<float>(fixtures::kWorkingDepth[1]))) {
                continue;
            }
            ++tally.roomy;
            tally.held += inside(f.zone, f.truth) ? 1 : 0;
        }
    }
}

TEST(HysteresisRoiMoverScenes, TheZoneHoldsASweepingFingerWhereverAZoneFits)
{
    CapturingSink sink;
    data_abstraction::PIPELINE_MODULE_PARAMS none;
    none.name = "roi_mover";
    none.type = "EMPTY_ROI_MOVER";
    const data_abstraction::PIPELINE_MODULE_PARAMS hysteresis = fixtures::hysteresisRoiMoverSection();
    for (const fixtures::TrackingSceneKind kind :
         {fixtures::TrackingSceneKind::SweepSideways, fixtures::TrackingSceneKind::SweepVertical,
          fixtures::TrackingSceneKind::Approach, fixtures::TrackingSceneKind::Retreat}) {
        Tally moving, fixed;
        runKind(kind, hysteresis, 4, moving);
        runKind(kind, none, 4, fixed);
        const auto share = [](const Tally& t) { return t.roomy > 0 ? 100.0 * t.held / t.roomy : 0.0; };
        std::printf("%-15s tip in the zone on %5.1f %% of %d frames with room for a zone (%d moves, %d while "
                    "resting, %d new tracks); without a mover %5.1f %%\n",
                    fixtures::trackingSceneKindName(kind), share(moving), moving.roomy, moving.moves,
                    moving.restMoves, moving.restarts, share(fixed));
        ASSERT_GT(moving.roomy, 40);
        EXPECT_GE(share(moving), 99.0) << fixtures::trackingSceneKindName(kind);
        EXPECT_EQ(moving.restMoves, 0) << fixtures::trackingSceneKindName(kind);
        EXPECT_EQ(moving.restarts, 0) << fixtures::trackingSceneKindName(kind);
        EXPECT_GT(moving.moves, 0) << fixtures::trackingSceneKindName(kind);
    }
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

} // namespace
} // namespace halvern_sdk::test
