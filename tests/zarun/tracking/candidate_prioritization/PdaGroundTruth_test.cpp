// The data association on the simulated camera's ground truth: the default
// scene's pointing phase at 30 frames a second, projected through the
// generated calibration into the tracking window, measured with noise and
// with clutter candidates below the fingertip.

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/SceneRenderer.h"
#include "platform/capture/SceneScript.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/PdaTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;

TEST(ProbabilisticDataAssociatorGroundTruth, FollowsThePointingFingertipThroughClutter)
{
    CapturingSink sink;
    RectifiedCache rectified;
    data_abstraction::PhysicalROI zone;
    zone.box3D = box(-120.0f, 120.0f, -100.0f, 100.0f, 300.0f, 700.0f);
    ASSERT_EQ(rectified.cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    const auto& handler = *rectified.cache->m_physicalRoiHandler;

    platform::StereoCalibration calibration;
    std::string error;
    ASSERT_TRUE(platform::StereoCalibration::load((rectified.dir / "vusk001.xml").string(), calibration, error))
        << error;
    const platform::SceneRenderer renderer(platform::defaultScene(), calibration);

    data_abstraction::ParameterSet params = pdaParams();
    params.set("use_row_rank", true);
    params.set("use_parametricPDA", false);
    params.set("target_detection_probability", 0.95f);
    params.set("gate_probability", 0.999f);
    for (const char* k : {"x_variance", "y_variance"}) params.set(k, 1.0f);
    params.set("z_variance", 0.1f);
    params.set("num_frames_to_start_track", 3);
    PdaRig rig(params);
    rig.handlerCache.cache->m_physicalRoiHandler = rectified.cache->m_physicalRoiHandler;
    ASSERT_EQ(rig.pda->reset(handler.getRoi()), RESULT_OK);

    std::mt19937 rng(11);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    double trackSquared = 0.0, measuredSquared = 0.0;
    int frames = 0;
    // Pointing from 2.4 s (hand closed) to 7.6 s (backed away).
    for (double t = 2.4; t <= 7.6; t += 1.0 / 30.0) {
        const platform::GroundTruthRecord g = renderer.groundTruth(t, cv::Size(640, 480));
        ASSERT_TRUE(g.inEngineFrame) << t;
        Candidate3D truth;
        truth.x = static_cast<float>(g.engineTip.x);
        truth.y = static_cast<float>(g.engineTip.y);
        truth.z = static_cast<float>(g.engineTip.z);
        handler.project3Dto2DInROI(truth);

        std::vector<Candidate3D> input;
        const float mu = truth.u + 2.0f * unit(rng), mv = truth.v + 2.0f * unit(rng), md = truth.d + unit(rng);
        // Clutter first, the tip last: the order must not matter.
        for (int i = 1; i <= 3; ++i) {
            input.push_back(rig.candidate(truth.u + 8.0f * unit(rng), truth.v + 22.0f * i + 2.0f * unit(rng),
                                          truth.d + unit(rng)));
        }
        input.push_back(rig.candidate(mu, mv, md));
        ASSERT_EQ(rig.step(input), RESULT_OK) << t;
        ASSERT_GE(rig.out.size(), 1u) << "track dropped at " << t;
        ASSERT_FALSE(rig.pda->needsInitialisation()) << t;
        const auto& tracked = rig.out[0];
        if (frames == 0) {
            EXPECT_NEAR(tracked.v, truth.v, 8.0f); // started on the tip, not on the clutter below
        }
        trackSquared += std::pow(tracked.u - truth.u, 2) + std::pow(tracked.v - truth.v, 2);
        measuredSquared += std::pow(mu - truth.u, 2) + std::pow(mv - truth.v, 2);
        ++frames;
    }
    const double trackRms = std::sqrt(trackSquared / frames), measuredRms = std::sqrt(measuredSquared / frames);
    std::printf("frames %d: tracked (u, v) rms %.3f px, measured %.3f px\n", frames, trackRms, measuredRms);
    EXPECT_LT(trackRms, measuredRms);
}

} // namespace
} // namespace halvern_sdk::test
