// The steady-wave detector on scripted scenes: per frame the renderer's
// ground-truth fingertip (its rectified master position and disparity,
// reprojected by the interaction-zone handler) with scripted sub-pixel
// noise and dropped frames, at 30 frames per second. Steady holds must be
// confirmed within a second with the centre on the mean tip; sweeps and
// approaches of 200 mm/s and more, and hand-free scenes (with scattered
// false detections), never. The figures are printed.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/SceneRenderer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/capture/FineScenes.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/SteadyWaveDetecor.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using fixtures::FineSceneKind;
using platform::SceneScript;

constexpr double kFps = 30.0;
// Each frame draws its drop decision independently, so about one frame in ten loses its candidate.
constexpr double kDropRate = 0.10;
constexpr double kPixelNoise = 0.5;      // px, standard deviation of u and v
constexpr double kDisparityNoise = 0.2;  // px, standard deviation of d

// One configuration serves every scene, so holds and the scenes that must never confirm are judged
// alike.
ParameterSet detectorParams()
{
    ParameterSet p;
    p.set("wait_min_time_ms", 300);
    p.set("acceptance_ratio", 0.8f);
    p.set("hold_max_time_ms", 100);
    p.set("wakeup_dist_max_xyz", std::vector<float>{20.0f, 20.0f, 20.0f});
    return p;
}

// The -1 values mean "never confirmed" and "no centre measured"; the test checks for them before
// comparing times or distances.
struct SceneRun {
    int frames = 0;
    int confirmedFrames = 0;
    double firstConfirmed = -1.0;  // s
    double centreError = -1.0;     // mm, at the end of the scene
};

// The calibration and the window zone are set once and shared by every run, while each run builds
// its own detector, so no detector state carries from one scene to the next.
class SteadyHarness {
public:
    SteadyHarness()
    {
        std::string error;
        // A load failure is reported through the expectation, but construction still goes on.
        EXPECT_TRUE(platform::StereoCalibration::load((m_rc.dir / "vusk001.xml").string(), m_calibration, error))
            << error;
        // The window state works in the full-resolution calibration, as the
        // calibration pipeline's handler does after its reset.
        data_abstraction::PhysicalROI zone;
        zone.box3D = box(-250, 250, -200, 200, 300, 700);
        // The zone must be in place before run() calls reproject2Dto3D on this same handler.
        EXPECT_EQ(m_rc.cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    }

    SceneRun run(const SceneScript& scene, uint64_t noiseSeed, double clutterRate = 0.0)
    {
        // The detector is initialised and then reset with a default zone before the first frame.
        zarun::SteadyWaveDetecor detector(zarun::LISTENING_FINE, *m_rc.cache);
        ParameterSet params = detectorParams();
        EXPECT_EQ(detector.init(params), RESULT_OK);
        EXPECT_EQ(detector.reset(data_abstraction::PhysicalROI()), RESULT_OK);
        const auto& handler = *m_rc.cache->m_physicalRoiHandler;
        platform::SceneRenderer renderer(scene, m_calibration);
        // Seeding from noiseSeed makes the drops, the noise and the clutter repeat exactly for a
        // given scene.
        cv::RNG rng(noiseSeed);

        SceneRun out;
        data_abstraction::ZarunFrame frame;
        ListCandidates3D output;
        std::vector<cv::Point3d> acceptedTips;
        cv::Point3d lastTip;
        // Both ends of the scene are included: for a 3 s scene, k runs from 0 to 90, which gives
        // 91 frames.
        for (int k = 0; k / kFps <= fixtures::kFineSceneSeconds; ++k, ++out.frames) {
            const double t = k / kFps;
            // Both timestamps are milliseconds from 5000, rounded: 5000, 5033, 5067 and so on.
            frame.timeStamp[0] = frame.timeStamp[1] = 5000 + static_cast<uint64_t>(std::llround(t * 1000.0));
            const platform::GroundTruthRecord g = renderer.groundTruth(t, cv::Size(640, 480));
            ListCandidates3D in;
            // The drop draw happens on every frame, whether or not a hand is present.
            const bool dropped = rng.uniform(0.0, 1.0) < kDropRate;
            if (g.inEngineFrame && !dropped) {
                Candidate3D c;
                // The noise goes on the rectified master position and disparity, and the handler
                // then derives the 3-D position from u, v and d.
                c.u = static_cast<float>(g.rectified[0].x + rng.gaussian(kPixelNoise));
                c.v = static_cast<float>(g.rectified[0].y + rng.gaussian(kPixelNoise));
                c.d = static_cast<float>(g.disparity + rng.gaussian(kDisparityNoise));
                handler.reproject2Dto3D(c);
                in.add(c);
            } else if (!g.handPresent && rng.uniform(0.0, 1.0) < clutterRate) {
                // A false detection anywhere in the working volume.
                Candidate3D c;
                // Clutter spans 40 to 600 by 40 to 440 px with a disparity of 55 to 120. It
                // appears only when no hand is present, so a dropped hand frame stays empty.
                c.u = static_cast<float>(rng.uniform(40.0, 600.0));
                c.v = static_cast<float>(rng.uniform(40.0, 440.0));
                c.d = static_cast<float>(rng.uniform(55.0, 120.0));
                handler.reproject2Dto3D(c);
                in.add(c);
            }
            // The count is read before processing, so that the change tells whether this frame was
            // taken, ignored or restarted.
            const float samplesBefore = detector.getSampleCount();
            ICandidates3D* slot = &output;
            // The detector writes its confirmation through the pointer-to-pointer into the
            // harness's own list.
            EXPECT_EQ(detector.process(frame, in, &slot, nullptr), RESULT_OK);
            // Follow the detector's mean: a restart forgets the tips so far.
            if (detector.getSampleCount() < samplesBefore || detector.getSampleCount() == 0.0f) acceptedTips.clear();
            if (detector.getSampleCount() > samplesBefore) {
                // A count of exactly 1 after a rise starts a new mean, so any older tips are
                // discarded.
                if (detector.getSampleCount() == 1.0f) acceptedTips.clear();
                // The ground-truth tip is stored rather than the noisy candidate, so the centre
                // error is measured against the true position.
                acceptedTips.push_back(g.engineTip);
            }
            if (output.size() > 0) {
                ++out.confirmedFrames;
                if (out.firstConfirmed < 0.0) out.firstConfirmed = t;
            }
        }
        Candidate3D centre;
        // If the detector holds no samples at the end of the scene, centreError stays -1 and the
        // hold fails the centring check.
        if (!acceptedTips.empty() && detector.getSampleCount() > 0.0f) {
            cv::Point3d mean(0, 0, 0);
            for (const cv::Point3d& p : acceptedTips) mean += p;
            mean *= 1.0 / static_cast<double>(acceptedTips.size());
            // If getRoiCenter fails, centreError also stays -1.
            if (detector.getRoiCenter(centre) == RESULT_OK) {
                out.centreError = cv::norm(cv::Point3d(centre.x, centre.y, centre.z) - mean);
            }
        }
        return out;
    }

private:
    RectifiedCache m_rc;
    platform::StereoCalibration m_calibration;
};

TEST(SteadyWaveOnScenes, HoldsConfirmWithinASecondMotionAndEmptyViewsNever)
{
    // The sink is made first, so that it also collects reports from the harness constructor.
    CapturingSink sink;
    SteadyHarness harness;
    const uint64_t base = 23;

    int holdsConfirmed = 0, holdsCentred = 0;
    double worstConfirm = 0.0, worstCentre = 0.0;
    const int holds = 10;
    for (int i = 0; i < holds; ++i) {
        const SceneScript scene =
            fixtures::buildFineHoldScene(fixtures::fineSuiteSceneSeed(FineSceneKind::Hold, base, i));
        // Holds use noise seeds from 1000 and the other scenes from 2000, so their noise never
        // shares a seed.
        const SceneRun run = harness.run(scene, 1000 + static_cast<uint64_t>(i));
        // A hold passes only if it was first confirmed at 1.0 s or sooner; -1 fails.
        const bool inTime = run.firstConfirmed >= 0.0 && run.firstConfirmed <= 1.0;
        const bool centred = run.centreError >= 0.0 && run.centreError <= 3.0;
        holdsConfirmed += inTime ? 1 : 0;
        holdsCentred += centred ? 1 : 0;
        worstConfirm = std::max(worstConfirm, run.firstConfirmed);
        worstCentre = std::max(worstCentre, run.centreError);
        std::printf("fine_hold %2d (z %.0f mm): first confirmed %.3f s, %d of %d frames confirmed, centre off by "
                    "%.2f mm\n",
                    i, scene.path.front().tip[2], run.firstConfirmed, run.confirmedFrames, run.frames,
                    run.centreError);
        EXPECT_TRUE(inTime) << "hold " << i;
        EXPECT_TRUE(centred) << "hold " << i;
    }

    struct Named {
        const char* name;
        FineSceneKind kind;
        int count;
        double clutter;
    };
    // Only the empty scenes get clutter, because clutter is added only on frames without a hand.
    const Named never[] = {{"fine_sweep", FineSceneKind::Sweep, 6, 0.0},
                           {"fine_approach", FineSceneKind::Approach, 6, 0.0},
                           {"fine_empty", FineSceneKind::Empty, 3, 0.3}};
    int neverFrames = 0, neverConfirmed = 0;
    for (const Named& n : never) {
        for (int i = 0; i < n.count; ++i) {
            const SceneScript scene = fixtures::buildFineScene(n.kind, fixtures::fineSuiteSceneSeed(n.kind, base, i));
            const SceneRun run = harness.run(scene, 2000 + static_cast<uint64_t>(i), n.clutter);
            neverFrames += run.frames;
            neverConfirmed += run.confirmedFrames;
            std::printf("%-13s %2d: %d of %d frames confirmed\n", n.name, i, run.confirmedFrames, run.frames);
            // Every frame of these scenes must go unconfirmed.
            EXPECT_EQ(run.confirmedFrames, 0) << n.name << " " << i;
        }
    }
    std::printf("steady holds confirmed within 1 s: %d of %d (slowest %.3f s); centre within 3 mm: %d of %d "
                "(worst %.2f mm)\n",
                holdsConfirmed, holds, worstConfirm, holdsCentred, holds, worstCentre);
    std::printf("sweeps, approaches and hand-free: %d confirmed frames of %d\n", neverConfirmed, neverFrames);
    // No captured report may reach level 2.
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

} // namespace
} // namespace halvern_sdk::test
