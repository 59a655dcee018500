// The wake-up blob stages on rendered scenes, as the coarse listening
// pipeline runs them at the listening resolution (whole-frame handler):
// rendered pairs rectified into the cache's ring and digested by the
// appearance-descriptor module; the mask and the disparity (sixteenths of a
// pixel) from the renderer's ground-truth hand mask and depth, rectified like
// the images; the mask opened as the pipeline opens it; then blobs,
// association and testing. Waving scenes must turn a hypothesis positive
// while the wave lasts; hand-free and still-hand scenes never; other motion
// at most once per five minutes. The HOG wake-up detector, run beside the
// optical-flow one on the same frames, must mark raised open hands soon after
// they come into view and pointing hands never. The figures are printed.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "platform/capture/SceneRenderer.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tools/fixtures/capture/ListeningScenes.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/zarun/WakeupSectionFixture.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobAssociator.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobTester.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/DepthTemporalBlobDetector.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::HandBlobCandidate;
using data_abstraction::ZarunFrame;
using platform::HandKeyframe;
using platform::SceneLabel;
using platform::SceneScript;
using zarun::WakeupHypothesis;

// The listening pipeline's frames are thinned; 15 per second is its rate.
constexpr double kFps = 15.0;
constexpr double PI = 3.14159265358979323846;

// --- scenes the builders do not make ---------------------------------------

// This file's draws.
struct Dice : fixtures::SceneDice {
    explicit Dice(uint64_t seed) : SceneDice(seed * 0x9E3779B97F4A7C15ull + 12345u) {}
};

// Fingers up, the palm toward the camera (as a waving hand is held).
void openHand(SceneScript& s, double t, const cv::Vec3d& tip, double tilt = 0.0)
{
    s.path.push_back({t, tip, {tilt, -1.0, -0.35}, 0.0});
}

void pointing(SceneScript& s, double t, const cv::Vec3d& tip)
{
    s.path.push_back({t, tip, {0.0, -0.25, -1.0}, 1.0});
}

cv::Vec3d spot(Dice& dice, double z) { return {dice.uniform(-0.1, 0.1) * z, dice.uniform(-0.1, 0.04) * z, z}; }

// An open hand raised into view, then waving left and right.
SceneScript waveScene(uint64_t seed)
{
    Dice dice(seed);
    SceneScript s = fixtures::drawAppearance(dice, {});
    const double z = dice.uniform(350, 650);
    const cv::Vec3d centre = spot(dice, z);
    const double amplitude = dice.uniform(50, 120), period = dice.uniform(0.5, 1.2);
    const double raise = dice.uniform(0.5, 0.8);
    openHand(s, 0.0, centre + cv::Vec3d(0, 0.55 * z, 0));  // below the view
    openHand(s, raise, centre);
    const double start = raise + 0.1;
    const int cycles = static_cast<int>(std::ceil(3.2 / period));
    const int samples = 16 * cycles;
    for (int i = 0; i <= samples; ++i) {
        const double u = static_cast<double>(i) / samples;
        const double x = amplitude * std::sin(2 * PI * cycles * u);
        openHand(s, start + u * cycles * period, centre + cv::Vec3d(x, 0, 0), 0.004 * x);
    }
    const double end = start + cycles * period;
    openHand(s, end + 0.3, centre);
    s.labels.push_back({"wave", start, end});
    return s;
}

SceneScript stillScene(uint64_t seed)
{
    Dice dice(seed);
    SceneScript s = fixtures::drawAppearance(dice, {});
    const cv::Vec3d at = spot(dice, dice.uniform(350, 650));
    const bool open = dice.uniform(0, 1) < 0.5;
    for (double t = 0.0; t <= 4.0; t += 0.1) {
        const cv::Vec3d tremor(dice.uniform(-0.3, 0.3), dice.uniform(-0.3, 0.3), dice.uniform(-0.3, 0.3));
        if (open) {
            openHand(s, t, at + tremor);
        } else {
            pointing(s, t, at + tremor);
        }
    }
    s.labels.push_back({"hold", 0.0, 4.0});
    return s;
}

// A periodic motion of an open or pointing hand: offset(phase in turns).
SceneScript periodicScene(uint64_t seed, const char* label, bool open, double seconds,
                          const std::function<cv::Vec3d(Dice&, double)>& offset, double periodLow,
                          double periodHigh)
{
    Dice dice(seed);
    SceneScript s = fixtures::drawAppearance(dice, {});
    const cv::Vec3d centre = spot(dice, dice.uniform(420, 560));
    const double period = dice.uniform(periodLow, periodHigh);
    const int steps = static_cast<int>(seconds * 20);
    for (int i = 0; i <= steps; ++i) {
        const double t = seconds * i / steps;
        const cv::Vec3d at = centre + offset(dice, t / period);
        if (open) {
            openHand(s, t, at);
        } else {
            pointing(s, t, at);
        }
    }
    s.labels.push_back({label, 0.0, seconds});
    return s;
}

SceneScript verticalScene(uint64_t seed)
{
    Dice amplitudeDice(seed + 7);
    const double a = amplitudeDice.uniform(60, 100);
    return periodicScene(
        seed, "vertical", true, 4.0, [a](Dice&, double turns) { return cv::Vec3d(0, a * std::sin(2 * PI * turns), 0); },
        0.8, 1.5);
}

SceneScript approachScene(uint64_t seed)
{
    Dice amplitudeDice(seed + 7);
    const double a = amplitudeDice.uniform(80, 120);
    return periodicScene(
        seed, "approach_retreat", false, 4.0,
        [a](Dice&, double turns) { return cv::Vec3d(0, 0, a * std::sin(2 * PI * turns)); }, 1.5, 2.0);
}

SceneScript drawingScene(uint64_t seed)
{
    Dice amplitudeDice(seed + 7);
    const double r = amplitudeDice.uniform(30, 60);
    return periodicScene(
        seed, "drawing", false, 4.0,
        [r](Dice&, double turns) {
            return cv::Vec3d(r * std::cos(2 * PI * turns), r * std::sin(2 * PI * turns), 0);
        },
        1.2, 2.0);
}

// One swipe across the view and a rest on either side.
SceneScript swipeScene(uint64_t seed)
{
    Dice dice(seed);
    SceneScript s = fixtures::drawAppearance(dice, {});
    const double z = dice.uniform(380, 600);
    const double side = dice.uniform(0, 1) < 0.5 ? -1.0 : 1.0;
    const cv::Vec3d from(-side * 0.18 * z, dice.uniform(-0.08, 0.02) * z, z);
    const cv::Vec3d to(side * 0.18 * z, from[1], z);
    const double start = dice.uniform(0.8, 1.2), duration = dice.uniform(0.4, 0.8);
    openHand(s, 0.0, from);
    openHand(s, start, from);
    for (int i = 1; i <= 8; ++i) {
        const double u = 0.5 - 0.5 * std::cos(PI * i / 8.0);
        openHand(s, start + duration * i / 8.0, from + (to - from) * u);
    }
    openHand(s, start + duration + 1.5, to);
    s.labels.push_back({"swipe", start, start + duration});
    return s;
}

// --- the harness --------------------------------------------------------------

struct SceneRun {
    double seconds = 0.0;
    std::vector<double> onsets;  // times at which a further hypothesis turned positive
    int frames = 0;
    std::vector<std::pair<double, int>> handPixels;  // per frame: time, pixels of the (opened) hand mask
};

// When the hand came into view: the first frame that shows at least half as
// much of it as the frame at `settled` (once raised); -1 when none. A hand
// waiting below the view may show a sliver at the bottom edge long before.
double handEntry(const SceneRun& run, double settled)
{
    int settledPixels = 0;
    for (const auto& [t, pixels] : run.handPixels) {
        if (t <= settled) settledPixels = pixels;
    }
    if (settledPixels == 0) return -1.0;
    for (const auto& [t, pixels] : run.handPixels) {
        if (2 * pixels >= settledPixels) return t;
    }
    return -1.0;
}

class WakeupHarness {
public:
    WakeupHarness() : m_rc(2)
    {
        std::string error;
        EXPECT_TRUE(platform::StereoCalibration::load((m_rc.dir / "vusk001.xml").string(), m_calibration, error))
            << error;
        const auto& maps = m_rc.rectification->getMapsHalf();
        m_map1 = maps[0];
        m_map2 = maps[1];
        const auto& half = m_rc.rectification->getCalibDataHalf();
        m_k = -half.P_slave.at<double>(0, 3);
        // Depth along the rectified axis from depth along the raw one.
        const cv::Mat P = half.P_master(cv::Rect(0, 0, 3, 3));
        const cv::Mat Pinv = P.inv();
        const cv::Mat Rt = m_rc.rectification->getCalibData().R_master.t();
        m_depthFactor.create(m_map1.rows, m_map1.cols, CV_32F);
        for (int r = 0; r < m_map1.rows; ++r) {
            for (int c = 0; c < m_map1.cols; ++c) {
                const cv::Mat ray = Rt * (Pinv * (cv::Mat_<double>(3, 1) << c, r, 1.0));
                m_depthFactor.at<float>(r, c) = static_cast<float>(1.0 / ray.at<double>(2));
            }
        }
        EXPECT_EQ(m_rc.cache->m_descriptorBuilder->init(fixtures::opticalFlowBuilderParams()), RESULT_OK);
    }

    using DetectorEntries = std::vector<data_abstraction::PIPELINE_MODULE_PARAMS>;

    SceneRun run(const SceneScript& scene) { return run(scene, {{fixtures::opticalFlowDetectorSection()}}).front(); }

    // One blob chain per list of gesture detector entries (the tester's
    // detectors), all on the same frames.
    std::vector<SceneRun> run(const SceneScript& scene, const std::vector<DetectorEntries>& gestureDetectors)
    {
        auto& cache = *m_rc.cache;
        auto sections = fixtures::wakeupBlobSections();
        sections["blob_detector"].params.set("calibration_data", m_rc.rectification->getCalibDataHalf());
        struct Chain {
            std::shared_ptr<zarun::DepthTemporalBlobDetector> detector;
            std::shared_ptr<zarun::BlobAssociator> associator;
            std::shared_ptr<zarun::BlobTester> tester;
            std::list<WakeupHypothesis> hypotheses;
            int positives = 0;
        };
        std::vector<Chain> chains(gestureDetectors.size());
        for (size_t i = 0; i < chains.size(); ++i) {
            Chain& c = chains[i];
            c.detector = zarun::DepthTemporalBlobDetector::create(sections["blob_detector"].type,
                                                                  zarun::PIPELINE_STATE(0), cache);
            c.associator =
                zarun::BlobAssociator::create(sections["blob_associator"].type, zarun::PIPELINE_STATE(0), cache);
            c.tester = zarun::BlobTester::create(sections["blob_tester"].type, zarun::PIPELINE_STATE(0), cache);
            EXPECT_TRUE(c.detector && c.associator && c.tester);
            data_abstraction::ParameterSet testerParams = sections["blob_tester"].params;
            for (size_t n = 0; n < gestureDetectors[i].size(); ++n) {
                testerParams.set("additional_module_" + std::to_string(n + 1), gestureDetectors[i][n]);
            }
            EXPECT_EQ(c.detector->init(sections["blob_detector"].params), RESULT_OK);
            EXPECT_EQ(c.associator->init(sections["blob_associator"].params), RESULT_OK);
            EXPECT_EQ(c.tester->init(testerParams), RESULT_OK);
        }
        cache.m_descriptorBuilder->reset(cache.m_physicalRoiHandler->getRoi());

        const cv::Size size(640, 480);
        platform::SceneRenderer renderer(scene, m_calibration);
        ZarunFrame raw;
        raw.allocate(size.height, size.width, static_cast<size_t>(size.area()) * 3);
        const cv::Mat opening = cv::getStructuringElement(
            cv::MORPH_RECT, cv::Size(fixtures::kWakeupOpeningSize, fixtures::kWakeupOpeningSize));
        std::vector<SceneRun> out(chains.size());
        for (SceneRun& r : out) r.seconds = scene.duration();
        std::vector<std::pair<double, int>> handPixels;
        const double seconds = scene.duration();
        int frames = 0;
        for (int k = 0; k / kFps <= seconds; ++k, ++frames) {
            const double t = k / kFps;
            const uint64_t stamp = 5000 + static_cast<uint64_t>(std::llround(t * 1000.0));
            for (int view = 0; view < 2; ++view) {
                cv::Mat image, target;
                renderer.render(view, t, size, platform::SensorResponse{}, static_cast<uint32_t>(k % 4), image);
                raw.getImage(target, view);
                image.copyTo(target);
                raw.timeStamp[view] = stamp;
            }
            EXPECT_EQ(m_rc.rectification->getRectifiedFrames(cache, raw), RESULT_OK);
            const ZarunFrame current = cache.m_remappedFrameBuffer->buffer.front();
            EXPECT_EQ(cache.m_descriptorBuilder->process(cache), RESULT_OK);

            const platform::GroundTruthRecord truth =
                renderer.groundTruth(t, size, platform::GroundTruthImages::HandMaskAndDepth);
            cv::Mat mask(m_map1.size(), CV_8U, cv::Scalar(0));
            cv::Mat disparity(m_map1.size(), CV_16S, cv::Scalar(0));
            if (!truth.handMask[0].empty()) {
                cv::Mat depth;
                cv::remap(truth.handMask[0], mask, m_map1, m_map2, cv::INTER_NEAREST);
                cv::remap(truth.depth[0], depth, m_map1, m_map2, cv::INTER_NEAREST);
                depth = depth.mul(m_depthFactor);
                for (int r = 0; r < depth.rows; ++r) {
                    const float* z = depth.ptr<float>(r);
                    int16_t* d = disparity.ptr<int16_t>(r);
                    for (int c = 0; c < depth.cols; ++c) {
                        if (z[c] > 0.0f) d[c] = cv::saturate_cast<int16_t>(16.0 * m_k / z[c]);
                    }
                }
            }
            cv::morphologyEx(mask, mask, cv::MORPH_OPEN, opening, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                             cv::morphologyDefaultBorderValue());
            handPixels.emplace_back(t, cv::countNonZero(mask));

            for (size_t i = 0; i < chains.size(); ++i) {
                Chain& c = chains[i];
                std::vector<HandBlobCandidate> blobs;
                EXPECT_EQ(c.detector->process(mask, stamp, disparity, blobs), RESULT_OK);
                EXPECT_EQ(c.associator->process(current, mask, blobs, c.hypotheses), RESULT_OK);
                EXPECT_EQ(c.tester->process(current, mask, c.hypotheses), RESULT_OK);
                int now = 0;
                for (const WakeupHypothesis& h : c.hypotheses) now += h.positive ? 1 : 0;
                for (int p = c.positives; p < now; ++p) out[i].onsets.push_back(t);
                c.positives = now;
            }
        }
        for (SceneRun& r : out) {
            r.frames = frames;
            r.handPixels = handPixels;
        }
        raw.release();
        return out;
    }

private:
    RectifiedCache m_rc;
    platform::StereoCalibration m_calibration;
    cv::Mat m_map1, m_map2, m_depthFactor;
    double m_k = 0.0;
};

bool onsetWithin(const SceneRun& run, const SceneLabel& label)
{
    for (double t : run.onsets) {
        if (label.contains(t)) return true;
    }
    return false;
}

TEST(WakeupOnRenderedScenes, WavesTurnPositiveOtherMotionRarelyStillHandsNever)
{
    CapturingSink sink;
    WakeupHarness harness;

    // Under a sanitizer fewer of the same users' scenes fit the case's time
    // limit; each share checked below stays the same or rises.
    const int perKind = kUnderSanitizer ? 1 : 2;

    // Waving.
    const int waves = kUnderSanitizer ? 3 : 12;
    int detected = 0;
    double waveSeconds = 0.0;
    for (int i = 0; i < waves; ++i) {
        const SceneScript scene = waveScene(100 + static_cast<uint64_t>(i));
        const SceneRun run = harness.run(scene);
        waveSeconds += run.seconds;
        const bool hit = onsetWithin(run, scene.labels.front());
        detected += hit ? 1 : 0;
        std::printf("wave %2d: %s (%zu onsets, first %.2f s, wave %.2f..%.2f s)\n", i, hit ? "detected" : "MISSED",
                    run.onsets.size(), run.onsets.empty() ? -1.0 : run.onsets.front(), scene.labels.front().from,
                    scene.labels.front().to);
    }

    // No positive ever.
    struct Named {
        std::string name;
        SceneScript scene;
    };
    std::vector<Named> never;
    for (int i = 0; i < perKind; ++i) {
        never.push_back({"hand_free", fixtures::buildHandFreeScene(200 + static_cast<uint64_t>(i))});
        never.push_back({"still_hand", stillScene(300 + static_cast<uint64_t>(i))});
    }
    int stillOnsets = 0;
    for (const Named& n : never) {
        const SceneRun run = harness.run(n.scene);
        stillOnsets += static_cast<int>(run.onsets.size());
        std::printf("%-16s %zu onsets over %.1f s\n", n.name.c_str(), run.onsets.size(), run.seconds);
    }

    // Other motion. The goal is at most one positive per five minutes; this
    // short suite cannot measure such a rate, so the check here is the floor
    // that a detector firing on any lateral motion breaks: most of these
    // scenes must stay negative. The rate is printed against the goal.
    std::vector<Named> other;
    for (int i = 0; i < perKind; ++i) {
        const uint64_t seed = 400 + static_cast<uint64_t>(i);
        other.push_back({"vertical", verticalScene(seed)});
        other.push_back({"approach_retreat", approachScene(seed)});
        other.push_back({"swipe", swipeScene(seed)});
        other.push_back({"drawing", drawingScene(seed)});
        other.push_back({"free_motion", fixtures::buildFreeMotionScene(seed)});
    }
    int otherOnsets = 0;
    int otherPositiveScenes = 0;
    double otherSeconds = 0.0;
    for (const Named& n : other) {
        const SceneRun run = harness.run(n.scene);
        otherOnsets += static_cast<int>(run.onsets.size());
        otherPositiveScenes += run.onsets.empty() ? 0 : 1;
        otherSeconds += run.seconds;
        std::printf("%-16s %zu onsets over %.1f s\n", n.name.c_str(), run.onsets.size(), run.seconds);
    }
    const double perFiveMinutes = otherOnsets * 300.0 / otherSeconds;
    std::printf("waves detected: %d of %d (%.0f%%, %.0f s of waving scenes)\n", detected, waves,
                100.0 * detected / waves, waveSeconds);
    std::printf("hand-free and still-hand positives: %d\n", stillOnsets);
    std::printf("other motion: %d positives over %.1f s (%.2f per 5 min; goal at most 1)\n", otherOnsets,
                otherSeconds, perFiveMinutes);

    EXPECT_GE(detected * 10, waves * 9);
    EXPECT_EQ(stillOnsets, 0);
    EXPECT_LE(otherPositiveScenes * 5, static_cast<int>(other.size())) << "positives in " << otherPositiveScenes
                                                                       << " of " << other.size() << " scenes";
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

// The HOG wake-up detector marks a hypothesis by the open hand's look, so it
// should turn positive soon after an open hand comes into view, and never
// for a pointing hand; an open hand held still looks the same as a waving
// one to it, so those scenes are printed, not checked. Beside it, on the same
// frames, today's optical-flow detector alone and the two together.
TEST(WakeupOnRenderedScenes, HogWakeupMarksOpenHandsSoonAndPointingHandsNever)
{
    CapturingSink sink;
    installGeneratedHogModels();
    WakeupHarness harness;
    struct Member {
        const char* name;
        WakeupHarness::DetectorEntries detectors;
    };
    const std::vector<Member> members = {
        {"optical flow", {fixtures::opticalFlowDetectorSection()}},
        {"HOG", {fixtures::hogWakeupDetectorSection()}},
        {"both", {fixtures::opticalFlowDetectorSection(), fixtures::hogWakeupDetectorSection()}},
    };
    std::vector<WakeupHarness::DetectorEntries> chains;
    for (const Member& m : members) chains.push_back(m.detectors);

    struct Tally {
        int waves = 0, wavesWithin = 0, wavesAtAll = 0;
        std::vector<double> delays;  // first positive after the hand's entry, waves that have one
        int pointingScenes = 0, pointingPositives = 0;
        int stillScenes = 0, stillPositives = 0;
    };
    std::vector<Tally> tallies(members.size());
    const uint64_t base = 42;
    const auto firstAfter = [](const SceneRun& run, double entry) {
        for (double t : run.onsets) {
            if (t >= entry) return t - entry;
        }
        return -1.0;
    };
    // Under a sanitizer fewer of the same users' scenes fit the case's time
    // limit; the share of waves checked stays the same or rises.
    constexpr int kWaves = kUnderSanitizer ? 3 : 12, kPointing = kUnderSanitizer ? 1 : 4,
                  kStill = kUnderSanitizer ? 1 : 3;
    for (int i = 0; i < kWaves + kPointing + kStill; ++i) {
        const fixtures::ListeningSceneKind kind = i < kWaves ? fixtures::ListeningSceneKind::Wave
                                                  : i < kWaves + kPointing ? fixtures::ListeningSceneKind::RaisedPointing
                                                                           : fixtures::ListeningSceneKind::StillOpenHand;
        const int index = i < kWaves ? i : i < kWaves + kPointing ? i - kWaves : i - kWaves - kPointing;
        const SceneScript scene =
            fixtures::buildListeningScene(kind, fixtures::listeningSuiteSceneSeed(kind, base, index));
        const std::vector<SceneRun> runs = harness.run(scene, chains);
        const double entry = handEntry(runs.front(), scene.labels.front().from);
        std::printf("%-16s %2d: hand in view at %.2f s;", fixtures::listeningSceneKindName(kind), index, entry);
        for (size_t m = 0; m < members.size(); ++m) {
            const SceneRun& run = runs[m];
            Tally& tally = tallies[m];
            const double delay = entry >= 0.0 ? firstAfter(run, entry) : -1.0;
            std::printf(" %s %zu onsets (first %.2f s after entry);", members[m].name, run.onsets.size(), delay);
            if (kind == fixtures::ListeningSceneKind::Wave) {
                ++tally.waves;
                tally.wavesAtAll += delay >= 0.0 ? 1 : 0;
                tally.wavesWithin += delay >= 0.0 && delay <= 1.0 ? 1 : 0;
                if (delay >= 0.0) tally.delays.push_back(delay);
            } else if (kind == fixtures::ListeningSceneKind::RaisedPointing) {
                // Counted from the start, not from the entry: a positive while
                // the pointing hand comes up is as false.
                ++tally.pointingScenes;
                tally.pointingPositives += static_cast<int>(run.onsets.size());
            } else {
                ++tally.stillScenes;
                tally.stillPositives += run.onsets.empty() ? 0 : 1;
            }
        }
        std::printf("\n");
    }
    for (size_t m = 0; m < members.size(); ++m) {
        const Tally& t = tallies[m];
        std::vector<double> delays = t.delays;
        std::sort(delays.begin(), delays.end());
        const double median = delays.empty() ? -1.0 : delays[delays.size() / 2];
        std::printf("%-12s waves positive within 1 s of entry %d of %d (%.0f%%; at all %d), median time to positive "
                    "%.2f s; pointing-hand positives %d in %d scenes; still open hands positive in %d of %d\n",
                    members[m].name, t.wavesWithin, t.waves, 100.0 * t.wavesWithin / std::max(t.waves, 1),
                    t.wavesAtAll, median, t.pointingPositives, t.pointingScenes, t.stillPositives, t.stillScenes);
    }
    const Tally& hog = tallies[1];
    EXPECT_GE(hog.wavesWithin * 10, hog.waves * 9);
    EXPECT_EQ(hog.pointingPositives, 0);
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

} // namespace
} // namespace halvern_sdk::test
