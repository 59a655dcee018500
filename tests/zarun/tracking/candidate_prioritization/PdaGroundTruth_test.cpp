// The data association on the simulated camera's ground truth: the default
// scene's pointing phase at 30 frames a second, projected through the
// generated calibration into the tracking window, measured with noise and
// with clutter candidates below the fingertip. Then every prioritiser of the
// table on rendered pointing-hold and free-motion scenes (GroundTruthStreams.h),
// over five seeds that no section was tuned on.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/SceneRenderer.h"
#include "platform/capture/SceneScript.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/GroundTruthStreams.h"
#include "tests/zarun/tracking/candidate_prioritization/PdaTestSupport.h"
#include "tools/fixtures/capture/SceneBuilders.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;

TEST(ProbabilisticDataAssociatorGroundTruth, FollowsThePointingFingertipThroughClutter)
{
    CapturingSink sink;
    RectifiedCache rectified;
    data_abstraction::PhysicalROI zone;
    // The zone spans x from -120 to 120, y from -100 to 100 and z from 300 to 700. It is pushed
    // into the rectified cache's handler before the rig below shares that handler, so the reset at
    // the end of the setup already sees this window.
    zone.box3D = box(-120.0f, 120.0f, -100.0f, 100.0f, 300.0f, 700.0f);
    ASSERT_EQ(rectified.cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    const auto& handler = *rectified.cache->m_physicalRoiHandler;

    platform::StereoCalibration calibration;
    std::string error;
    // The calibration comes from the same directory as the rectified cache, so the rendered ground
    // truth and the handler's projection use one camera model; on failure the loader's error text
    // is streamed into the assertion message.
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
    // The variances are 1 along x and y and 0.1 along z, and a track starts after 3 frames; the
    // row rank is used and the parametric form is switched off.
    params.set("num_frames_to_start_track", 3);
    PdaRig rig(params);
    // The rig's cache is pointed at the rectified handler, so the associator and the projection of
    // the truth below work in the same tracking window; the reset must come after this assignment
    // to pick up that window's ROI.
    rig.handlerCache.cache->m_physicalRoiHandler = rectified.cache->m_physicalRoiHandler;
    ASSERT_EQ(rig.pda->reset(handler.getRoi()), RESULT_OK);

    // A fixed seed keeps the noise and the clutter identical on every run, so the RMS comparison
    // at the end is reproducible.
    std::mt19937 rng(11);
    std::normal_distribution<float> unit(0.0f, 1.0f);
    // Sums of squared (u, v) errors over all frames: one for the reported track, one for the raw
    // noisy tip measurement that the track has to beat.
    double trackSquared = 0.0, measuredSquared = 0.0;
    int frames = 0;
    // Pointing from 2.4 s (hand closed) to 7.6 s (backed away).
    for (double t = 2.4; t <= 7.6; t += 1.0 / 30.0) {
        // Each step takes the renderer's ground truth at time t for a 640 by 480 image; a frame
        // whose tip lies outside the engine frame stops the test at that time.
        const platform::GroundTruthRecord g = renderer.groundTruth(t, cv::Size(640, 480));
        ASSERT_TRUE(g.inEngineFrame) << t;
        Candidate3D truth;
        truth.x = static_cast<float>(g.engineTip.x);
        truth.y = static_cast<float>(g.engineTip.y);
        truth.z = static_cast<float>(g.engineTip.z);
        // Projection fills truth.u, truth.v and truth.d from the 3-D tip, so the noise and clutter
        // below are built in window pixels and disparity.
        handler.project3Dto2DInROI(truth);

        std::vector<Candidate3D> input;
        // The tip is measured with a standard deviation of 2 px on u and v and 1 on d. These same
        // values feed measuredSquared, so the baseline is exactly what the associator was given.
        const float mu = truth.u + 2.0f * unit(rng), mv = truth.v + 2.0f * unit(rng), md = truth.d + unit(rng);
        // Clutter first, the tip last: the order must not matter.
        for (int i = 1; i <= 3; ++i) {
            // Clutter i sits 22 x i rows from the tip, at about 22, 44 and 66 rows, each with 8 px
            // of column spread and the same row and disparity noise as the tip.
            input.push_back(rig.candidate(truth.u + 8.0f * unit(rng), truth.v + 22.0f * i + 2.0f * unit(rng),
                                          truth.d + unit(rng)));
        }
        input.push_back(rig.candidate(mu, mv, md));
        ASSERT_EQ(rig.step(input), RESULT_OK) << t;
        // The track must be reported on every frame of the phase; the first dropped frame stops
        // the test and names its time.
        ASSERT_GE(rig.out.size(), 1u) << "track dropped at " << t;
        ASSERT_FALSE(rig.pda->needsInitialisation()) << t;
        // The first output is taken as the track.
        const auto& tracked = rig.out[0];
        // The start is checked only on the first frame: 8 px in v is well short of the 22-row gap
        // to the nearest clutter.
        if (frames == 0) {
            EXPECT_NEAR(tracked.v, truth.v, 8.0f); // started on the tip, not on the clutter below
        }
        // Only u and v enter the error; disparity is not scored.
        trackSquared += std::pow(tracked.u - truth.u, 2) + std::pow(tracked.v - truth.v, 2);
        measuredSquared += std::pow(mu - truth.u, 2) + std::pow(mv - truth.v, 2);
        ++frames;
    }
    // With 157 frames, for example, each RMS is the square root of its sum divided by 157. The
    // test passes only when the tracked positions lie closer to the truth than the noisy
    // measurements.
    const double trackRms = std::sqrt(trackSquared / frames), measuredRms = std::sqrt(measuredSquared / frames);
    std::printf("frames %d: tracked (u, v) rms %.3f px, measured %.3f px\n", frames, trackRms, measuredRms);
    EXPECT_LT(trackRms, measuredRms);
}

// Per seed: a pointing hold and a free motion. Floors on every seed and
// member: the track kept on at least 70 % of the frames, and no more
// switches to clutter than the tip's dropout runs and the distractor
// episodes gave occasion for.
class PrioritizerGroundTruth : public ::testing::TestWithParam<uint64_t> {};

// For each seed, every member of the prioritiser table runs on both scenes and must meet the
// floors described above.
TEST_P(PrioritizerGroundTruth, EveryMemberKeepsTheTipThroughClutter)
{
    CapturingSink sink;
    const uint64_t seed = GetParam();
    GroundTruthStreams streams;
    std::vector<data_abstraction::PIPELINE_MODULE_PARAMS> sections;
    // Sections are built in the order of prioritizerMembers(), so scores[i] and
    // prioritizerMembers()[i] refer to the same member in the loop below.
    for (const PrioritizerMember& member : prioritizerMembers()) sections.push_back(member.section());
    std::vector<StreamScore> scores;
    StreamEvents events;
    streams.run(fixtures::buildPointingHoldScene(seed), seed, sections, scores, events);
    // The free-motion scene uses seed + 1000, so its noise differs from the pointing hold's. Both
    // runs share scores and events, and after them there is one score per section.
    streams.run(fixtures::buildFreeMotionScene(seed), seed + 1000, sections, scores, events);
    ASSERT_EQ(scores.size(), sections.size());
    // At least one frame must put the tip in the zone; otherwise the kept share has no frames to
    // count.
    ASSERT_GT(events.framesInZone, 0);

    // Each dropout run and each distractor episode allows one switch: 3 runs and 2 episodes allow
    // 5.
    const int allowed = events.dropoutRuns + events.distractorEpisodes;
    std::printf("seed %llu: %d frames, %d with the tip in the zone, %d dropout runs, %d distractor episodes\n",
                static_cast<unsigned long long>(seed), events.frames, events.framesInZone, events.dropoutRuns,
                events.distractorEpisodes);
    for (size_t i = 0; i < scores.size(); ++i) {
        const StreamScore& s = scores[i];
        const char* name = prioritizerMembers()[i].name;
        std::printf("| %llu | %-30s | kept %5.1f %% | switches %2d (%5.2f / min) | 3-D RMS %6.2f |\n",
                    static_cast<unsigned long long>(seed), name, 100.0 * s.keptShare(), s.switches,
                    s.switchesPerMinute(), s.rms());
        // A frame whose processing fails counts against the member, whatever its kept share.
        EXPECT_EQ(s.failedFrames, 0) << name;
        EXPECT_GE(s.keptShare(), 0.70) << name;
        EXPECT_LE(s.switches, allowed) << name;
    }
}

// The multi-track prioritiser with its depth corrected from dense stereo,
// which runs on the rendered frames, beside the same without: the same
// floors, and the error of the reported disparity printed for both.
TEST_P(PrioritizerGroundTruth, MultiTrackDepthFromDenseStereo)
{
    CapturingSink sink;
    const uint64_t seed = GetParam();
    GroundTruthStreams streams;
    // Dense stereo has to run on the rendered frames for the second section's correction to have
    // data.
    streams.runDenseStereo(true);
    std::vector<data_abstraction::PIPELINE_MODULE_PARAMS> sections{fixtures::multiTrackModularPrioritizerSection(),
                                                                   fixtures::multiTrackModularPrioritizerSection()};
    data_abstraction::PIPELINE_MODULE_PARAMS confidences;
    // The confidence step's parameters are read into a local, changed, and written back with set.
    // Only the second section gets the correction, so the two columns differ in that flag alone.
    sections[1].params["additional_module_1"] >> confidences;
    confidences.params.set("correct_using_dense_stereo", true);
    sections[1].params.set("additional_module_1", confidences);
    std::vector<StreamScore> scores;
    StreamEvents events;
    streams.run(fixtures::buildPointingHoldScene(seed), seed, sections, scores, events);
    streams.run(fixtures::buildFreeMotionScene(seed), seed + 1000, sections, scores, events);
    // Exactly one score per section: index 0 is the sparse-depth run and index 1 the dense-depth
    // run, matching the names below.
    ASSERT_EQ(scores.size(), 2u);
    const int allowed = events.dropoutRuns + events.distractorEpisodes;
    const char* names[] = {"multi-track, sparse depth", "multi-track, dense depth"};
    for (size_t i = 0; i < 2; ++i) {
        const StreamScore& s = scores[i];
        std::printf("| %llu | %-26s | kept %5.1f %% | switches %2d | 3-D RMS %6.2f | d RMS %5.2f px |\n",
                    static_cast<unsigned long long>(seed), names[i], 100.0 * s.keptShare(), s.switches, s.rms(),
                    s.disparityRms());
        EXPECT_EQ(s.failedFrames, 0) << names[i];
        EXPECT_GE(s.keptShare(), 0.70) << names[i];
        EXPECT_LE(s.switches, allowed) << names[i];
    }
}

// How the prioritisers' sections were tuned: every combination of a few
// keys, side by side on five seeds that the table does not use; the best
// misses the table's floors on the fewest seeds, then has the fewest
// switches, then keeps the track longest, then has the smallest 3-D error.
// Run on request (it prints the best combinations).
TEST(PrioritizerTuning, DISABLED_OnOtherSeeds)
{
    CapturingSink sink;
    using Choice = std::vector<KeyValue>;
    using Axis = std::vector<Choice>;
    // A grid pairs a section factory with axes. Each axis is a list of choices, and each choice is
    // a list of keys stored together into one section.
    struct Grid {
        const char* name;
        data_abstraction::PIPELINE_MODULE_PARAMS (*section)();
        std::vector<Axis> axes;
    };
    // Gives one choice per value, each a single key; the fold keeps the values in the order they
    // are written.
    auto values = [](const std::string& key, auto... v) {
        Axis axis;
        (axis.push_back({keyValue(key, v)}), ...);
        return axis;
    };
    // Each choice sets the same distance on x, y and z.
    auto cube = [](std::vector<float> mm) {
        Axis axis;
        for (float d : mm) {
            axis.push_back({keyValue("track_dist_max_x", d), keyValue("track_dist_max_y", d),
                            keyValue("track_dist_max_z", d)});
        }
        return axis;
    };
    // Pairs mm[i] with px[i] into one choice, so the 3-D and 2-D gates change together; px needs
    // at least as many entries as mm.
    auto distances = [](std::vector<float> mm, std::vector<int> px) {
        Axis axis;
        for (size_t i = 0; i < mm.size(); ++i) {
            axis.push_back({keyValue("max_dist_X_3D", mm[i]), keyValue("max_dist_Y_3D", mm[i]),
                            keyValue("max_dist_Z_3D", mm[i]), keyValue("max_dist_U_2D", px[i]),
                            keyValue("max_dist_V_2D", px[i])});
        }
        return axis;
    };
    // A key of one of the multi-track prioritiser's steps (1 confidences,
    // 2 association, 3 selection).
    auto step = [](int module, const std::string& key, auto... v) {
        Axis axis;
        const std::string entry = "additional_module_" + std::to_string(module);
        auto one = [&](auto value) {
            // The store lambda captures entry, key and value by copy because it runs long after
            // step returns. It reads the nested module's parameters, sets the one key and writes
            // the module back.
            return KeyValue{key, [entry, key, value](data_abstraction::ParameterSet& p) {
                                data_abstraction::PIPELINE_MODULE_PARAMS m;
                                p[entry] >> m;
                                m.params.set(key, value);
                                p.set(entry, m);
                            }};
        };
        (axis.push_back({one(v)}), ...);
        return axis;
    };
    // The steps' shared keys are tuned with the speeds alone; the patch and
    // flow members then only on their own keys.
    auto multiTrack = [&](data_abstraction::PIPELINE_MODULE_PARAMS (*section)(), std::vector<Axis> own) {
        std::vector<Axis> axes = own;
        // Only a grid given no axes of its own gets the shared step keys; the patch and flow grids
        // tune their own keys alone.
        if (axes.empty()) {
            axes = {
                step(1, "beta", 0.02f, 0.05f, 0.1f),
                step(1, "theta", 0.9f, 0.99f),
                step(1, "threshold_at_sigma", 3.0f, 4.0f),
                step(3, "num_frames_to_win", 4u, 5u, 6u),
                step(2, "decay_rate", 0.98f, 0.99f),
                step(2, "num_frames_to_die", 8u, 12u),
            };
        }
        return Grid{"", section, axes};
    };
    std::vector<Grid> multiTrackGrids{
        multiTrack([] { return fixtures::multiTrackModularPrioritizerSection("OSTREL_BAYESIAN_POSTERIOR", kLeastCost); },
                   {}),
        multiTrack([] { return fixtures::multiTrackModularPrioritizerSection("OSTREL_BAYESIAN_POSTERIOR", kSorted); },
                   {}),
        multiTrack([] { return fixtures::multiTrackModularPrioritizerSection(kPatches, kLeastCost); },
                   {step(1, "sigma_appearance", 0.02f, 0.05f, 0.1f, 0.3f, 1.0f), step(1, "metric", 1, 3)}),
        multiTrack([] { return fixtures::multiTrackModularPrioritizerSection(kFlow, kLeastCost); },
                   {step(1, "of_distance_from_winner_th", 2.0f, 3.0f, 10.0f),
                    step(1, "of_sigma_distance_from_winner", 5.0, 10.0, 20.0)}),
    };
    const char* multiTrackNames[] = {"multi-track, speeds, least cost", "multi-track, speeds, sorted",
                                     "multi-track, patches, least cost", "multi-track, flow, least cost"};
    // Names are assigned by index after the grids are built with empty names, so the array must
    // stay as long as multiTrackGrids.
    for (size_t i = 0; i < multiTrackGrids.size(); ++i) multiTrackGrids[i].name = multiTrackNames[i];
    std::vector<Grid> grids{
        {"Bayesian data associator",
         fixtures::bayesianDataAssociatorSection,
         {values("sigma_xy", 24.0f, 32.0f, 48.0f), values("sigma_z", 40.0f, 80.0f),
          values("sigma_rowRank", 3.0f, 4.0f, 6.0f, 8.0f),
          values("track_max_candidates", static_cast<unsigned short>(2), static_cast<unsigned short>(3),
                 static_cast<unsigned short>(5))}},
        {"multi-weight",
         fixtures::multiWeightPrioritizerSection,
         {values("posterior_calc_method", std::string("sum"), std::string("max")),
          values("cons_type", std::string("SOFT"), std::string("NO")),
          distances({40.0f, 60.0f, 90.0f}, {40, 60, 90}), values("wp_distance_2d", 0.0f, 1.0f, 3.0f),
          values("wp_distance_3d", 0.0f, 1.0f, 3.0f), values("confidence_thres", 0.05f, 0.2f),
          values("wp_appearance", 0.0f, 1.0f)}},
        {"new Bayesian",
         fixtures::newBayesianPrioritizerSection,
         {values("theta", 0.95f, 1.0f), values("beta", 2.0f, 4.0f), distances({40.0f, 60.0f, 90.0f}, {40, 60, 90}),
          values("cons_type", std::string("SOFT"), std::string("NO")),
          {{keyValue("p_rank_0", 0.7f), keyValue("p_rank_1", 0.3f)},
           {keyValue("p_rank_0", 0.6f), keyValue("p_rank_1", 0.4f)}},
          values("wp_distance_2d", 1.0f, 3.0f)}},
        {"multi-hypothesis, image gate",
         fixtures::multiHypothesisAssociatorSection,
         {values("num_frames_to_win", 3u, 5u, 8u), values("num_frames_to_die", 3u, 8u),
          values("update_rate", 0.6f, 0.8f, 0.95f), values("decay_rate", 0.8f, 0.9f, 0.95f),
          {{keyValue("track_dist_max_x", 25.0f), keyValue("track_dist_max_y", 25.0f)},
           {keyValue("track_dist_max_x", 30.0f), keyValue("track_dist_max_y", 30.0f)},
           {keyValue("track_dist_max_x", 40.0f), keyValue("track_dist_max_y", 40.0f)}}}},
        {"multi-hypothesis, space gate",
         fixtures::multiHypothesisAssociator3dSection,
         {values("num_frames_to_win", 1u, 2u, 3u, 5u), values("num_frames_to_die", 3u, 8u),
          values("update_rate", 0.6f, 0.8f, 0.95f), values("decay_rate", 0.8f, 0.9f),
          cube({16.0f, 20.0f, 25.0f, 30.0f})}},
    };
    grids.insert(grids.end(), multiTrackGrids.begin(), multiTrackGrids.end());
    // When PRIORITIZER_TUNE is set, only the grid whose name equals it exactly is run.
    const char* only = std::getenv("PRIORITIZER_TUNE");
    for (const Grid& grid : grids) {
        if (only != nullptr && std::string(only) != grid.name) continue;
        std::vector<data_abstraction::PIPELINE_MODULE_PARAMS> sections;
        std::vector<std::vector<size_t>> picks;
        std::vector<size_t> pick(grid.axes.size(), 0);
        // Enumerates every combination by counting pick like an odometer, with axis 0 turning
        // fastest. Axes of sizes 2 and 3 give (0,0), (1,0), (0,1), (1,1), (0,2), (1,2); the carry
        // past the last axis ends the loop. A grid with no axes yields a single section.
        for (;;) {
            data_abstraction::PIPELINE_MODULE_PARAMS section = grid.section();
            for (size_t a = 0; a < grid.axes.size(); ++a) {
                // Choices are stored in axis order, so a key set by two axes keeps the later
                // axis's value.
                for (const KeyValue& k : grid.axes[a][pick[a]]) k.store(section.params);
            }
            sections.push_back(section);
            // picks runs parallel to sections, so the printout can name each section's choices.
            picks.push_back(pick);
            size_t a = 0;
            while (a < pick.size() && ++pick[a] == grid.axes[a].size()) pick[a++] = 0;
            if (a == pick.size()) break;
        }
        std::vector<StreamScore> total(sections.size());
        std::vector<double> worstKept(sections.size(), 1.0);
        std::vector<int> seedsBelowFloor(sections.size(), 0);
        // Seeds 11 to 15 do not overlap the table's seeds 1 to 5.
        for (uint64_t seed = 11; seed <= 15; ++seed) {
            GroundTruthStreams streams;
            std::vector<StreamScore> scores;
            StreamEvents events;
            streams.run(fixtures::buildPointingHoldScene(seed), seed, sections, scores, events);
            streams.run(fixtures::buildFreeMotionScene(seed), seed + 1000, sections, scores, events);
            for (size_t i = 0; i < sections.size(); ++i) {
                // worstKept starts at 1.0 and keeps the lowest share seen over the five seeds.
                worstKept[i] = std::min(worstKept[i], scores[i].keptShare());
                const int allowed = events.dropoutRuns + events.distractorEpisodes;
                // A seed counts against a combination under the same floors as the table: kept
                // share below 0.7, or more switches than allowed.
                if (scores[i].keptShare() < 0.7 || scores[i].switches > allowed) {
                    ++seedsBelowFloor[i];
                }
                // The totals add across seeds, so rms() and keptShare() of a total weigh every
                // frame of every seed alike.
                total[i].framesInZone += scores[i].framesInZone;
                total[i].kept += scores[i].kept;
                total[i].switches += scores[i].switches;
                total[i].squaredError += scores[i].squaredError;
                total[i].failedFrames += scores[i].failedFrames;
            }
        }
        std::vector<size_t> order(sections.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        // A lexicographic comparison. std::sort is not stable, so combinations equal on all four
        // keys may print in either order.
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            if (seedsBelowFloor[a] != seedsBelowFloor[b]) return seedsBelowFloor[a] < seedsBelowFloor[b];
            if (total[a].switches != total[b].switches) return total[a].switches < total[b].switches;
            if (total[a].kept != total[b].kept) return total[a].kept > total[b].kept;
            return total[a].rms() < total[b].rms();
        });
        std::printf("%s: %zu combinations\n", grid.name, sections.size());
        // At most the eight best combinations are printed for each grid.
        for (size_t r = 0; r < std::min<size_t>(8, order.size()); ++r) {
            const size_t i = order[r];
            std::printf("  seeds below a floor %d, switches %3d kept %5.1f %% (worst seed %5.1f %%) rms %5.2f "
                        "failed %d:",
                        seedsBelowFloor[i], total[i].switches, 100.0 * total[i].keptShare(), 100.0 * worstKept[i],
                        total[i].rms(), total[i].failedFrames);
            for (size_t a = 0; a < grid.axes.size(); ++a) {
                // A choice is shown by its first key and its index on the axis: "max_dist_X_3D#2"
                // is the third distance choice.
                std::printf(" %s", grid.axes[a][picks[i][a]].front().key.c_str());
                std::printf("#%zu", picks[i][a]);
            }
            std::printf("\n");
        }
    }
}

// Each TEST_P above runs once for each of the seeds 1 to 5.
INSTANTIATE_TEST_SUITE_P(Seeds, PrioritizerGroundTruth, ::testing::Values(1u, 2u, 3u, 4u, 5u));

} // namespace
} // namespace halvern_sdk::test
