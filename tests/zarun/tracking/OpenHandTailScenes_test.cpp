// The open-hand action on rendered tracking scenes. Each frame's master view
// is rendered and rectified into the interaction-zone window the engine
// tracks in, with the depth image dense stereo would publish; the true
// fingertip, jittered and with dropouts, becomes the selected candidate, and
// the action modules run on every frame as the tracking pipeline feeds them
// (the open-hand action on the prioritised candidates, the tap on the
// tracked ones). Several open-hand configurations see the same rendered
// frames. The zone is built around the tip where the track starts and, as
// the zone mover does, built again around the tip when the finger nears its
// edge.
//
// Users opening the hand while tracked ("open_hand" labels) must raise one
// open-hand action each within half a second of the opening; users pointing,
// tapping and moving the finger freely must not raise it, and the tap's
// actions must be those it raises alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/Sanitizer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tests/zarun/tracking/TailHarness.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "tools/fixtures/capture/HandPoseScenes.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "tools/fixtures/zarun/OpenHandModelFixture.h"
#include "tools/fixtures/zarun/TapSectionFixture.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/action_module/HarlemTap.h"
#include "zarun/tracking/action_module/HogOpenHand.h"

namespace halvern_sdk::test::open_hand_tail {

using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;
using tail::FirstSelectingPrioritizer;
using tail::kFps;

// The finger near the zone window's edge (this share of its size from it) or
// its depth range's has the zone built again around it.
constexpr double kZoneEdgeShare = 0.15;

// An open-hand configuration: its section, and whether the frame cache
// holds the frame's depth image when it runs (the tracking pipeline's dense
// stereo runs on the frames that detect, not on those that follow a
// prediction, and the cache is emptied for every frame).
struct Configuration {
    PIPELINE_MODULE_PARAMS section;
    bool depth = true;
};

// What one open-hand configuration did over a run: the frames in which it
// raised its action (the frame whose votes passed the trigger count).
struct OpenHandRun {
    std::vector<uint64_t> actions;
    size_t events = 0; // actions delivered to the callback
};

struct Run {
    std::vector<uint64_t> times;
    std::vector<OpenHandRun> openHand; // per configuration
    std::vector<uint64_t> taps;        // frames of the tap module's tap actions
    std::vector<ListTrackerCandidates> tracked; // the tap's input, per frame
    size_t classified = 0; // frames with a selected candidate
    size_t zoneMoves = 0;
    double renderSeconds = 0.0, moduleSeconds = 0.0;
};

class OpenHandTail {
public:
    explicit OpenHandTail(std::vector<Configuration> configurations) : m_configurations(std::move(configurations))
    {
        const std::string calibration = installOpenHandModels();
        EXPECT_EQ(m_views.open(calibration), RESULT_OK);
        ParameterSet common;
        common.set("calibration_data", m_views.rectification().getCalibData());
        m_trackerSection = fixtures::trackerSection();
        m_trackerSection.params.merge(common);
    }

    const zarun::ZarunCache& cache() const { return m_views.cache(); }

    // Tracks a scene from `from` to `to` (scene seconds).
    Run run(const platform::SceneScript& scene, double from, double to, uint32_t seed)
    {
        Run out;
        out.openHand.resize(m_configurations.size());
        platform::SceneRenderer renderer(scene, m_views.rig());
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> jitterXY(-tail::kJitterXY, tail::kJitterXY),
            jitterZ(-tail::kJitterZ, tail::kJitterZ);
        std::uniform_real_distribution<double> unit(0.0, 1.0),
            wakeError(-fixtures::kWakeTipError, fixtures::kWakeTipError);
        std::uniform_int_distribution<int> dropLength(1, 3);

        platform::HandKeyframe start;
        if (!scene.handAt(from, start)) {
            ADD_FAILURE() << "no hand at the start of the track";
            return out;
        }
        const cv::Vec3d error(wakeError(rng), wakeError(rng), wakeError(rng));
        if (m_views.placeZone(m_views.toEngine(start.tip), error) != RESULT_OK) {
            ADD_FAILURE() << "no zone around the start of the track";
            return out;
        }

        // Every module starts afresh, as the tracking pipeline's are made for
        // a track.
        FirstSelectingPrioritizer prioritizer(zarun::TRACKING, cache());
        ParameterSet none;
        EXPECT_EQ(prioritizer.init(none), RESULT_OK);
        std::unique_ptr<zarun::Tracker> tracker = zarun::Tracker::create(m_trackerSection.type, zarun::TRACKING, cache());
        EXPECT_TRUE(tracker != nullptr);
        if (!tracker) return out;
        EXPECT_EQ(tracker->init(m_trackerSection.params), RESULT_OK);
        std::vector<std::unique_ptr<zarun::HogOpenHand>> modules;
        std::vector<std::unique_ptr<EventRecorder>> recorders;
        for (const Configuration& configuration : m_configurations) {
            modules.push_back(std::make_unique<zarun::HogOpenHand>(zarun::TRACKING, cache()));
            recorders.push_back(std::make_unique<EventRecorder>());
            modules.back()->registerCallback(recorders.back()->callback());
            ParameterSet p = configuration.section.params;
            EXPECT_EQ(modules.back()->initImpl(p), RESULT_OK) << configuration.section.name;
        }
        uint64_t now = 0;
        zarun::HarlemTap tap(zarun::TRACKING, cache());
        tap.registerCallback([&](zarun::ZARUN_EVENT, void* data, size_t size) {
            zarun::ZARUN_ACTION_DESCRIPTOR d{};
            if (size == sizeof(d)) std::memcpy(&d, data, sizeof(d));
            if (d.kind == zarun::ACTION_TAP) out.taps.push_back(now);
            return RESULT_OK;
        });
        ParameterSet tapParams = fixtures::tapSection().params;
        EXPECT_EQ(tap.initImpl(tapParams), RESULT_OK);
        const data_abstraction::PhysicalROI& zone = cache().m_physicalRoiHandler->getRoi();
        EXPECT_EQ(prioritizer.reset(zone), RESULT_OK);
        EXPECT_EQ(tracker->reset(zone), RESULT_OK);
        for (auto& m : modules) EXPECT_EQ(m->reset(zone), RESULT_OK);
        EXPECT_EQ(tap.reset(zone), RESULT_OK);

        const zarun::PhysicalROIHandler& handler = *cache().m_physicalRoiHandler;
        int dropping = 0;
        std::unique_ptr<ITrackerCandidates> prioritized, tracked;
        for (size_t k = 0;; ++k) {
            const double t = from + static_cast<double>(k) / kFps;
            if (t > to) break;
            now = static_cast<uint64_t>(std::llround(t * 1000.0));
            const auto renderStart = std::chrono::steady_clock::now();
            fixtures::HandView view;
            EXPECT_EQ(m_views.render(renderer, t, true, view, static_cast<uint32_t>(k)), RESULT_OK);
            // The depth image dense stereo publishes for the frame.
            EXPECT_EQ(cache().m_frameCache->storeImage(0, 1, view.depth), RESULT_OK);
            out.renderSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - renderStart).count();

            platform::HandKeyframe key;
            const bool hand = scene.handAt(t, key);
            ListCandidates3D input;
            if (dropping == 0 && unit(rng) < tail::kDropoutRate) dropping = dropLength(rng);
            data_abstraction::Candidate3D c;
            if (hand && dropping == 0 && m_views.toRectified(key.tip, c.u, c.v, c.d)) {
                // The engine's reprojection of the true image position,
                // jittered, and back into the window, where the matcher finds
                // the finger.
                handler.reproject2Dto3D(c);
                c.x += jitterXY(rng);
                c.y += jitterXY(rng);
                c.z += jitterZ(rng);
                handler.project3Dto2DInROI(c);
                if (c.u >= 0 && c.v >= 0 && c.u < static_cast<float>(view.image.cols) &&
                    c.v < static_cast<float>(view.image.rows)) {
                    input.add(c);
                }
            }
            if (dropping > 0) --dropping;

            const auto moduleStart = std::chrono::steady_clock::now();
            data_abstraction::ZarunFrame frame = m_views.zoneFrame(); // shares the window's pixels
            frame.timeStamp = {now, now};
            ITrackerCandidates* a = prioritized.release();
            ITrackerCandidates* b = tracked.release();
            EXPECT_EQ(prioritizer.process(frame, input, &a, nullptr), RESULT_OK);
            prioritized.reset(a);
            EXPECT_EQ(tracker->process(frame, *prioritized, &b, nullptr), RESULT_OK);
            tracked.reset(b);
            out.classified += input.size() > 0 ? 1 : 0;
            for (size_t i = 0; i < modules.size(); ++i) {
                EXPECT_EQ(cache().m_frameCache->storeImage(0, 1, m_configurations[i].depth ? view.depth : cv::Mat()),
                          RESULT_OK);
                const bool before = modules[i]->triggered();
                EXPECT_EQ(modules[i]->processImpl(frame, *prioritized, nullptr), RESULT_OK);
                if (!before && modules[i]->triggered()) out.openHand[i].actions.push_back(now);
            }
            EXPECT_EQ(tap.processImpl(frame, *tracked, nullptr), RESULT_OK);
            out.tracked.push_back(dynamic_cast<const ListTrackerCandidates&>(*tracked));
            out.moduleSeconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - moduleStart).count();
            out.times.push_back(now);

            // Before the next frame, as the zone mover: the zone is built
            // again around a finger near its edge (the stages go on).
            if (hand && nearZoneEdge(key.tip, view) && m_views.placeZone(m_views.toEngine(key.tip)) == RESULT_OK) {
                ++out.zoneMoves;
            }
        }
        for (size_t i = 0; i < modules.size(); ++i) {
            const size_t expected = out.openHand[i].actions.size();
            EXPECT_TRUE(recorders[i]->waitForCount(expected, 30.0));
            modules[i].reset(); // joins its event threads
            out.openHand[i].events = recorders[i]->events().size();
        }
        return out;
    }

private:
    bool nearZoneEdge(const cv::Vec3d& tip, const fixtures::HandView& view) const
    {
        cv::Point2f at;
        if (!m_views.toWindow(tip, at)) return true;
        const double mx = kZoneEdgeShare * view.image.cols, my = kZoneEdgeShare * view.image.rows;
        if (at.x < mx || at.y < my || at.x > view.image.cols - mx || at.y > view.image.rows - my) return true;
        const BoundingBox3D& box = cache().m_physicalRoiHandler->getRoi().box3D;
        const double z = m_views.toEngine(tip).z;
        const double margin = kZoneEdgeShare * (box.zRange.second - box.zRange.first);
        return z < box.zRange.first + margin || z > box.zRange.second - margin;
    }

    std::vector<Configuration> m_configurations;
    PIPELINE_MODULE_PARAMS m_trackerSection;
    fixtures::HandViewRenderer m_views;
};

// The tap actions of a tap module alone on the tracked candidates of a run.
std::vector<uint64_t> tapsAlone(const zarun::ZarunCache& cache, const Run& run)
{
    std::vector<uint64_t> taps;
    uint64_t now = 0;
    zarun::HarlemTap tap(zarun::TRACKING, cache);
    tap.registerCallback([&](zarun::ZARUN_EVENT, void* data, size_t size) {
        zarun::ZARUN_ACTION_DESCRIPTOR d{};
        if (size == sizeof(d)) std::memcpy(&d, data, sizeof(d));
        if (d.kind == zarun::ACTION_TAP) taps.push_back(now);
        return RESULT_OK;
    });
    ParameterSet params = fixtures::tapSection().params;
    EXPECT_EQ(tap.initImpl(params), RESULT_OK);
    for (size_t k = 0; k < run.times.size(); ++k) {
        now = run.times[k];
        EXPECT_EQ(tap.processImpl(frameAt(now), run.tracked[k], nullptr), RESULT_OK);
    }
    return taps;
}

// The configurations compared on the same frames: the section's default
// first, then the grey model, the default without the depth image, and the
// trigger count the section had before the five-minute runs.
std::vector<Configuration> configurations()
{
    Configuration grey{fixtures::openHandSection()};
    grey.section.params.set("model_file", std::string(fixtures::kOpenHandHogModel));
    grey.section.name = "grey model";
    Configuration noDepth{fixtures::openHandSection(), false};
    noDepth.section.name = "no depth image";
    Configuration looser{fixtures::openHandSection(500, 3)};
    looser.section.name = "more than 3 votes";
    return {{fixtures::openHandSection()}, grey, noDepth, looser};
}

struct LabelScore {
    int labels = 0;
    int inTime = 0;       // exactly one action during the label, its first within 0.5 s of the start
    int late = 0;         // the first action after 0.5 s
    int repeated = 0;     // more than one action during the label
    int outside = 0;      // actions outside every label (the user pointing)
    double pointingSeconds = 0.0;
};

// Scores the actions of a run of an open-hand scene against its labels: an
// action belongs to a label from its start to half a second after its end.
void scoreLabels(const platform::SceneScript& scene, const std::vector<uint64_t>& actions, double from, double to,
                 LabelScore& score)
{
    std::vector<bool> used(actions.size(), false);
    double labelled = 0.0;
    for (const platform::SceneLabel& l : scene.labels) {
        if (l.name != fixtures::kLabelOpenHand || l.from < from || l.to > to) continue;
        ++score.labels;
        labelled += l.to + 0.5 - l.from;
        const uint64_t begin = static_cast<uint64_t>(std::llround(l.from * 1000.0));
        const uint64_t end = static_cast<uint64_t>(std::llround((l.to + 0.5) * 1000.0));
        int count = 0;
        std::optional<uint64_t> first;
        for (size_t i = 0; i < actions.size(); ++i) {
            if (actions[i] < begin || actions[i] > end) continue;
            used[i] = true;
            ++count;
            if (!first) first = actions[i];
        }
        if (count > 1) ++score.repeated;
        if (first && *first > begin + 500) ++score.late;
        if (count == 1 && *first <= begin + 500) ++score.inTime;
    }
    for (bool u : used) score.outside += u ? 0 : 1;
    score.pointingSeconds += (to - from) - labelled;
}

// Around each opening of the open-hand scenes of a suite seed, tracked from
// a second before it (the vote window's length twice over, so the module
// has seen the finger as it would have) to half a second after its end:
// the rendering goes to the frames that decide.
constexpr double kBeforeOpening = 1.0;
constexpr double kAfterOpening = 0.5;

void checkOpenings(uint64_t suiteSeed, int scenes)
{
    CapturingSink sink;
    const auto sections = configurations();
    OpenHandTail h(sections);
    std::vector<LabelScore> scores(sections.size());
    Run total;
    for (int i = 0; i < scenes; ++i) {
        const uint64_t seed = fixtures::handPoseSuiteSceneSeed(fixtures::HandPoseSceneKind::OpenHand, suiteSeed, i);
        const platform::SceneScript scene = fixtures::buildHandPoseScene(fixtures::HandPoseSceneKind::OpenHand, seed);
        int opening = 0;
        for (const platform::SceneLabel& label : scene.labels) {
            if (label.name != fixtures::kLabelOpenHand) continue;
            const double from = std::max(0.0, label.from - kBeforeOpening);
            const double to = std::min(scene.duration(), label.to + kAfterOpening);
            SCOPED_TRACE(::testing::Message() << "open_hand " << i << ", opening " << opening);
            const Run run = h.run(scene, from, to, static_cast<uint32_t>(seed) + static_cast<uint32_t>(opening++));
            ASSERT_FALSE(run.times.empty());
            for (size_t c = 0; c < sections.size(); ++c) {
                EXPECT_EQ(run.openHand[c].events, run.openHand[c].actions.size());
                scoreLabels(scene, run.openHand[c].actions, from, to, scores[c]);
            }
            total.classified += run.classified;
            total.zoneMoves += run.zoneMoves;
            total.renderSeconds += run.renderSeconds;
            total.moduleSeconds += run.moduleSeconds;
            total.times.insert(total.times.end(), run.times.begin(), run.times.end());
        }
    }
    std::printf("suite %llu: %zu frames (%zu with a candidate, %zu zone moves), %.1f ms a frame rendering, %.1f ms "
                "in the modules\n",
                static_cast<unsigned long long>(suiteSeed), total.times.size(), total.classified, total.zoneMoves,
                1000.0 * total.renderSeconds / std::max<size_t>(1, total.times.size()),
                1000.0 * total.moduleSeconds / std::max<size_t>(1, total.times.size()));
    for (size_t c = 0; c < sections.size(); ++c) {
        const LabelScore& s = scores[c];
        std::printf("%-40s %d of %d openings in time (%d late, %d repeated), %d actions in %.0f s of pointing\n",
                    sections[c].section.name.c_str(), s.inTime, s.labels, s.late, s.repeated, s.outside, s.pointingSeconds);
    }
    const LabelScore& s = scores.front();
    // Every open-hand scene opens the hand at least four times.
    EXPECT_GE(s.labels, 4 * scenes);
    EXPECT_GE(s.inTime * 10, s.labels * 9);
    EXPECT_EQ(sink.count(), 0u);
}

// Under a sanitizer one scene of the same users fits the case's time limit;
// the share of openings to meet stays the same.
TEST(OpenHandTailScenes, OpeningTheHandRaisesOneActionWithinHalfASecond)
{
    checkOpenings(2026, kUnderSanitizer ? 1 : 5);
}
// The second measured seed.
TEST(OpenHandTailScenes, DISABLED_OpeningTheHandRaisesOneActionWithinHalfASecondOnMoreScenes) { checkOpenings(7, 5); }

// Tracked sessions of users who never open the hand: holding the finger
// still, moving it freely, tapping; each kind in turn, from `first`, until
// `seconds` of tracking are seen. No open-hand action may be raised more
// often than once in five minutes, and the tap raises the taps it raises
// alone.
void checkNoOpenHand(uint64_t suiteSeed, int first, double seconds, int allowedPerFiveMinutes)
{
    CapturingSink sink;
    const auto sections = configurations();
    OpenHandTail h(sections);
    const fixtures::SessionKind kinds[] = {fixtures::SessionKind::Still, fixtures::SessionKind::Track,
                                           fixtures::SessionKind::Taps};
    std::vector<int> actions(sections.size(), 0);
    double seen = 0.0;
    size_t frames = 0, taps = 0;
    double renderSeconds = 0.0;
    // Every kind at least once, however few seconds are asked for.
    for (int i = first; seen < seconds || i < first + 3; ++i) {
        const fixtures::SessionKind kind = kinds[static_cast<size_t>(i) % 3];
        const uint64_t seed = fixtures::mixSuiteSeed(suiteSeed, static_cast<uint64_t>(kind), i);
        const double depth = 350.0 + 250.0 * (static_cast<double>(seed % 1000) / 1000.0);
        const platform::SceneScript scene = fixtures::buildSessionScene(kind, seed, depth);
        const auto [from, to] = tail::trackingPart(scene);
        SCOPED_TRACE(::testing::Message() << fixtures::sessionKindName(kind) << " " << i);
        const Run run = h.run(scene, from, to, static_cast<uint32_t>(seed));
        ASSERT_FALSE(run.times.empty());
        seen += to - from;
        frames += run.times.size();
        renderSeconds += run.renderSeconds;
        taps += run.taps.size();
        EXPECT_EQ(run.taps, tapsAlone(h.cache(), run)) << "the tap changed beside the open-hand action";
        for (size_t c = 0; c < sections.size(); ++c) {
            EXPECT_EQ(run.openHand[c].events, run.openHand[c].actions.size());
            actions[c] += static_cast<int>(run.openHand[c].actions.size());
            if (!run.openHand[c].actions.empty()) {
                std::printf("%s %d at %.0f mm: %zu open-hand actions (%s), the first at %.2f s of %.2f .. %.2f\n",
                            fixtures::sessionKindName(kind), i, depth, run.openHand[c].actions.size(),
                            sections[c].section.name.c_str(), static_cast<double>(run.openHand[c].actions.front()) / 1000.0,
                            from, to);
            }
        }
    }
    std::printf("suite %llu: %.1f s of tracking, %zu frames (%.1f ms a frame rendering), %zu taps\n",
                static_cast<unsigned long long>(suiteSeed), seen, frames, 1000.0 * renderSeconds / std::max<size_t>(1, frames),
                taps);
    for (size_t c = 0; c < sections.size(); ++c) {
        std::printf("%-28s %d open-hand actions, %.1f per 5 minutes\n", sections[c].section.name.c_str(), actions[c],
                    actions[c] * 300.0 / seen);
    }
    EXPECT_LE(actions.front(), allowedPerFiveMinutes * seen / 300.0);
    EXPECT_EQ(sink.count(), 0u);
}

// A minute of tracking in CI: at most one action in five minutes allows none
// in it. Under a sanitizer a session of each kind (some 20 s of tracking)
// fits the case's time limit, and none is allowed there either.
TEST(OpenHandTailScenes, PointingTappingAndMovingRaiseNoOpenHandAction)
{
    checkNoOpenHand(2026, 0, kUnderSanitizer ? 20.0 : 60.0, 1);
}

// Five minutes on each of the two measured suite seeds (some 20 minutes of
// a core each): at most one action each.
TEST(OpenHandTailScenes, DISABLED_FiveMinutesOfPointingTappingAndMovingRaiseAtMostOneOpenHandAction)
{
    for (const uint64_t suite : {2026ull, 7ull}) {
        SCOPED_TRACE(suite);
        checkNoOpenHand(suite, 0, 300.0, 1);
    }
}

} // namespace halvern_sdk::test::open_hand_tail
