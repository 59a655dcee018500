// The tracking tail on scripted scenes: the renderer's true fingertip,
// stepped at 30 frames a second, becomes the candidate (rectified u, v, d
// through the rectification, x, y, z reprojected by the interaction-zone
// handler in its tracking state), with seeded jitter and dropouts, and runs
// through a prioritizer that selects the first candidate, the tracker logic
// and the go-to-sleep detector of the default tracking section. A finger that
// stays is tracked for a minute without an end; a finger that leaves
// sideways, backs away or drops ends its track with the reason and at the
// time that the configuration gives for the scene's ground truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHarness.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/TrackingScenes.h"
#include "data_abstraction/ParameterReader.h"
#include "platform/capture/SceneRenderer.h"
#include "tests/zarun/scales/algos/HogTestSupport.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/capture/RoomScenes.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "tools/fixtures/zarun/HogModelFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/zarun/TrackingTailSectionFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/shared_modules/color_model/ColorModel.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/true_negative_detector/ColorBasedTNDetector.h"
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"
#include "zarun/tracking/candidate_prioritization/EmptyPrioritizer.h"
#include "zarun/tracking/tracker/TrackerLogic.h"

namespace halvern_sdk::test {
namespace {

using namespace tail;

// Waits (bounded) until every event thread has run: each holds a copy of a
// callback and with it a share of the record.
bool settle(std::shared_ptr<Terminations>& record, double seconds = 30.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (record.use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// When the configuration says a reason must first be raised, on the scene's
// ground truth: `at` on the true tip, `earliest` with the tip moved within the
// jitter toward the condition. Both are frame times; nothing when the scene
// never meets the condition.
struct Expected {
    std::optional<uint64_t> at;
    std::optional<uint64_t> earliest;
};

// The tracked position of each frame as the tracker logic passes it on: the
// frame's own true tip, or during a hold the last delivered one. Negative:
// no tracked candidate.
std::vector<long> trackedSource(const std::vector<FrameLog>& log, const TailConfig& config)
{
    std::vector<long> source(log.size(), -1);
    long last = -1;
    for (size_t k = 0; k < log.size(); ++k) {
        if (log[k].delivered) {
            last = static_cast<long>(k);
            source[k] = last;
        } else if (last >= 0 && log[k].t - log[static_cast<size_t>(last)].t <= config.holdMs) {
            source[k] = last;
        } else {
            last = -1;
        }
    }
    return source;
}

// NO_CANDIDATE_TIMEOUT: the last delivered candidate before the tip left
// the view for good, plus the hold, plus the timeout.
std::optional<uint64_t> noCandidateTime(const std::vector<FrameLog>& log, const TailConfig& config)
{
    long last = -1;
    for (size_t k = 0; k < log.size(); ++k) {
        if (log[k].delivered) last = static_cast<long>(k);
    }
    if (last < 0) return std::nullopt;
    const uint64_t due = log[static_cast<size_t>(last)].t + config.holdMs + config.noCandidateMs;
    // Only when the run goes on long enough to see it.
    if (static_cast<double>(log.back().t) < static_cast<double>(due) + 2.0 * kPeriodMs) return std::nullopt;
    return due;
}

// The first frame ending a run of tracked frames for which `out` holds whose
// time span exceeds the wait.
std::optional<uint64_t> outOfLimitsTime(const std::vector<FrameLog>& log, const std::vector<long>& source,
                                        const TailConfig& config, const std::function<bool(const Candidate3D&)>& out)
{
    std::optional<uint64_t> since;
    for (size_t k = 0; k < log.size(); ++k) {
        if (source[k] < 0 || !out(log[static_cast<size_t>(source[k])].truth)) {
            since.reset();
            continue;
        }
        if (!since) since = log[k].t;
        if (log[k].t - *since > static_cast<uint64_t>(config.outOfLimitsWaitMs)) return log[k].t;
    }
    return std::nullopt;
}

// The first frame completing `count` consecutive down steps between the
// tracked positions of consecutive tracked frames (a held position is a
// step of zero).
std::optional<uint64_t> goToSleepTime(const std::vector<FrameLog>& log, const std::vector<long>& source,
                                      const TailConfig& config, float slackX, float slackY)
{
    int count = 0;
    std::optional<Candidate3D> previous;
    for (size_t k = 0; k < log.size(); ++k) {
        if (source[k] < 0) continue;
        const Candidate3D& now = log[static_cast<size_t>(source[k])].truth;
        if (previous) {
            const bool down = std::fabs(previous->x - now.x) <= config.maxDeltaX + slackX &&
                              previous->y - now.y >= config.minDeltaY - slackY;
            count = down ? count + 1 : 0;
            if (count >= config.downCount) return log[k].t;
        }
        previous = now;
    }
    return std::nullopt;
}

std::map<int32_t, Expected> expectations(const TailHarness& h, const std::vector<FrameLog>& log)
{
    const TailConfig& config = h.config();
    const auto source = trackedSource(log, config);
    std::map<int32_t, Expected> e;
    if (auto t = noCandidateTime(log, config)) e[zarun::NO_CANDIDATE_TIMEOUT] = {t, t};
    const auto at = outOfLimitsTime(log, source, config,
                                    [&](const Candidate3D& p) { return !h.insideVolume(p, 0, 0, 0, true); });
    if (at) {
        e[zarun::OUT_OF_LIMITS_TIMEOUT] = {
            at, outOfLimitsTime(log, source, config, [&](const Candidate3D& p) {
                return !h.insideVolume(p, kJitterXY, kJitterXY, kJitterZ, false);
            })};
    }
    // Two jittered positions make a step: twice the jitter either way.
    if (auto t = goToSleepTime(log, source, config, 0.0f, 0.0f)) {
        e[zarun::GO_TO_SLEEP] = {t, goToSleepTime(log, source, config, 2 * kJitterXY, 2 * kJitterXY)};
    }
    return e;
}

const char* reasonName(int32_t r)
{
    switch (r) {
    case zarun::NO_CANDIDATE_TIMEOUT:
        return "no candidate";
    case zarun::JUMPY_TRACK:
        return "jumpy";
    case zarun::GO_TO_SLEEP:
        return "go to sleep";
    case zarun::OUT_OF_LIMITS_TIMEOUT:
        return "out of limits";
    default:
        return "other";
    }
}

// Runs a scene that must end its track and checks every reason the ground
// truth calls for: raised first not before its earliest time and at most two
// frame periods after its time; the first TRACK_TERMINATED has the reason due
// first, which must be one of `reasons`.
void checkTermination(const platform::SceneScript& scene, const std::string& name, uint32_t seed,
                      const std::vector<int32_t>& reasons)
{
    SCOPED_TRACE(name);
    CapturingSink sink;
    TailHarness h;
    auto record = std::make_shared<Terminations>();
    const std::vector<FrameLog> log = h.run(scene, scene.duration() + 0.5, seed, record);
    ASSERT_TRUE(settle(record)) << "event threads still running";
    EXPECT_EQ(record->foreign, 0);

    const auto expected = expectations(h, log);
    ASSERT_FALSE(expected.empty()) << "the scene never meets a condition";
    int32_t reason = expected.begin()->first;
    for (const auto& [r, e] : expected) {
        if (*e.at < *expected.at(reason).at) reason = r;
    }
    EXPECT_NE(std::find(reasons.begin(), reasons.end(), reason), reasons.end())
        << reasonName(reason) << " is due first";
    const auto first = record->earliest();
    ASSERT_TRUE(first.has_value()) << "never terminated";
    EXPECT_EQ(first->second, reason) << "first TRACK_TERMINATED at " << first->first << " ms";
    std::printf("%-22s first TRACK_TERMINATED: %s at %llu ms\n", name.c_str(), reasonName(first->second),
                static_cast<unsigned long long>(first->first));
    EXPECT_NE(record->first(zarun::JUMPY_TRACK).has_value(), true) << "a smooth path is not jumpy";

    for (const auto& [r, e] : expected) {
        const auto raised = record->first(r);
        std::printf("%-22s %-14s due %6llu ms (earliest %6llu), raised %6s ms, delay %+6.0f ms\n", name.c_str(),
                    reasonName(r), static_cast<unsigned long long>(*e.at),
                    static_cast<unsigned long long>(e.earliest.value_or(*e.at)),
                    raised ? std::to_string(*raised).c_str() : "never",
                    raised ? static_cast<double>(*raised) - static_cast<double>(*e.at) : 0.0);
        ASSERT_TRUE(raised.has_value()) << reasonName(r) << " never raised";
        EXPECT_GE(*raised, e.earliest.value_or(*e.at)) << reasonName(r) << " raised too early";
        // Frame stamps are whole milliseconds.
        EXPECT_LE(static_cast<double>(*raised), static_cast<double>(*e.at) + 2.0 * kPeriodMs + 1.0)
            << reasonName(r) << " raised too late";
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TrackingTailScenes, AFingerThatStaysIsTrackedForAMinuteAndNeverTerminated)
{
    for (uint32_t i = 0; i < 3; ++i) {
        const uint64_t seed = fixtures::trackingSuiteSceneSeed(fixtures::TrackingSceneKind::Stay, 18, static_cast<int>(i));
        SCOPED_TRACE(::testing::Message() << "stay scene " << i);
        CapturingSink sink;
        TailHarness h;
        auto record = std::make_shared<Terminations>();
        const auto log = h.run(fixtures::buildStayScene(seed), fixtures::kStaySceneSeconds, 100 + i, record);
        ASSERT_TRUE(settle(record));
        ASSERT_GE(log.size(), 1800u);

        size_t tracking = 0, extrapolating = 0, bad = 0;
        bool started = false;
        for (const FrameLog& f : log) {
            ASSERT_TRUE(f.visible) << "the tip left the view at " << f.t << " ms";
            started = started || f.status == data_abstraction::ON_TRACKING;
            if (!started) continue;
            const auto want = f.delivered ? data_abstraction::ON_TRACKING : data_abstraction::EXTRAPOLATING;
            if (f.status != want || f.tracked != 1) {
                ADD_FAILURE() << "status " << f.status << " at " << f.t << " ms";
                if (++bad > 5) break;
            }
            (f.status == data_abstraction::ON_TRACKING ? tracking : extrapolating) += 1;
        }
        EXPECT_TRUE(started);
        std::printf("stay %u: %zu frames, %zu tracking, %zu extrapolating, %zu terminations\n", i, log.size(),
                    tracking, extrapolating, record->events.size());
        EXPECT_TRUE(record->events.empty()) << "first reason " << record->events.front().second << " at "
                                            << record->events.front().first << " ms";
        EXPECT_EQ(sink.count(), 0u);
    }
}

// A frame inside the margin's strip gives the out-of-limits end; a hand fast
// enough to cross the strip between two frames ends for lack of candidates.
TEST(TrackingTailScenes, ASidewaysExitEndsAtTheMarginOrForLackOfCandidates)
{
    for (int i = 0; i < 8; ++i) {
        const uint64_t seed = fixtures::suiteSceneSeed(fixtures::SceneKind::SidewaysExit, 18, i);
        checkTermination(fixtures::buildSidewaysExitScene(seed), "sideways_exit " + std::to_string(i),
                         200 + static_cast<uint32_t>(i), {zarun::OUT_OF_LIMITS_TIMEOUT, zarun::NO_CANDIDATE_TIMEOUT});
    }
}

TEST(TrackingTailScenes, BackingAwayEndsBeyondTheSupportedDistance)
{
    for (int i = 0; i < 4; ++i) {
        const uint64_t seed = fixtures::trackingSuiteSceneSeed(fixtures::TrackingSceneKind::BackAway, 18, i);
        checkTermination(fixtures::buildBackAwayScene(seed), "back_away " + std::to_string(i),
                         300 + static_cast<uint32_t>(i), {zarun::OUT_OF_LIMITS_TIMEOUT});
    }
}

TEST(TrackingTailScenes, ADroppedHandEndsWithTheGoToSleepGesture)
{
    for (int i = 0; i < 4; ++i) {
        const uint64_t seed = fixtures::suiteSceneSeed(fixtures::SceneKind::Drop, 18, i);
        checkTermination(fixtures::buildDropScene(seed), "drop " + std::to_string(i), 400 + static_cast<uint32_t>(i),
                         {zarun::GO_TO_SLEEP});
    }
}

// ---------------------------------------------------------------------------
// The appearance of the track: the runs below also render each frame's master
// view and rectify it into the interaction-zone window the engine tracks in
// (the zone the flow control builds around the wake-up tip, which does not
// follow the hand), give the candidate the template of the true pose (the
// default finger database at the nearest rotation and scale) at its
// zone-window position, and train the colour model on the second before the
// track with the hand's mask, as the calibration stage trains it. Two
// detectors see the same frames: the HOG-verified member and the default.

// The HOG-verified member as the tracking section configures it.
data_abstraction::PIPELINE_MODULE_PARAMS hogMemberSection()
{
    data_abstraction::PIPELINE_MODULE_PARAMS section = fixtures::trueNegativeDetectorSection();
    section.type = "HOG_TIMEOUT_JUMPY_COLOR_TN_DETECTOR";
    return section;
}

// How the candidate leaves the finger: it jumps onto something beside the
// finger and stays there (frozen on clutter: the scenes have none, so a spot
// of background 25 to 45 mm beside the tip, off the hand), or it slides onto
// the index knuckle or into the palm and moves with the hand there.
enum class Drift { None, Clutter, Knuckle, Palm };

const char* driftName(Drift d)
{
    switch (d) {
    case Drift::None:
        return "none";
    case Drift::Clutter:
        return "clutter";
    case Drift::Knuckle:
        return "knuckle";
    case Drift::Palm:
        return "palm";
    }
    return "?";
}

struct DriftPlan {
    Drift kind = Drift::None;
    double at = 0.0; // scene seconds: the candidate starts to leave the tip
};

// A candidate this far (window pixels) from the true tip is no finger any
// more.
constexpr float kDriftedPixels = 15.0f;
// A slide from the tip onto the knuckle or palm takes this long.
constexpr double kSlideSeconds = 0.13;

struct AppearanceLog {
    std::vector<uint64_t> times;
    std::optional<uint64_t> driftStart; // the first frame whose candidate lies kDriftedPixels off the tip
    std::vector<std::shared_ptr<Terminations>> records; // per detector
    size_t delivered = 0;
    size_t withTemplate = 0;
    // The most negative votes the member's HOG and colour parts held at
    // once (their ends need more than their counts).
    size_t hogPeak = 0, colourPeak = 0;
};

class RenderedTailHarness {
public:
    explicit RenderedTailHarness(const std::vector<data_abstraction::PIPELINE_MODULE_PARAMS>& detectors)
        : m_config(readConfig())
    {
        const std::string calibration = installGeneratedHogModels();
        EXPECT_EQ(m_views.open(calibration), RESULT_OK);
        EXPECT_EQ(fixtures::writeDefaultTemplates(zarunDataRoot(), false), RESULT_OK);
        cv::FileStorage fs((zarunDataRoot() / fixtures::kTemplateFolderName / "fingers.yml").string(),
                           cv::FileStorage::READ);
        m_lineMod.read(fs.root());
        EXPECT_EQ(m_lineMod.readClass(fs["classes"][0], data_abstraction::TEMPLATE_CLASS_NOT_SET),
                  data_abstraction::TEMPLATE_CLASS_FINGER);
        m_intermediates.set("master_linemode_detector", static_cast<const zarun::linemod::LineMod*>(&m_lineMod));
        m_intermediates.set("master_template_matcher_roi", static_cast<const cv::Rect*>(&m_window));

        ParameterSet common;
        common.set("calibration_data", m_views.rectification().getCalibData());
        auto tracker = fixtures::trackerSection();
        tracker.params.merge(common);
        m_prioritizer = std::make_unique<FirstSelectingPrioritizer>(zarun::TRACKING, cache());
        m_tracker = zarun::Tracker::create(tracker.type, zarun::TRACKING, cache());
        ParameterSet none;
        EXPECT_EQ(m_prioritizer->init(none), RESULT_OK);
        EXPECT_TRUE(m_tracker != nullptr);
        if (m_tracker) {
            EXPECT_EQ(m_tracker->init(tracker.params), RESULT_OK);
        }
        for (auto section : detectors) {
            section.params.merge(common);
            m_detectors.push_back(zarun::TrueNegativeDetector::create(section.type, zarun::TRACKING, cache()));
            EXPECT_TRUE(m_detectors.back() != nullptr) << section.type;
            if (m_detectors.back()) {
                EXPECT_EQ(m_detectors.back()->init(section.params), RESULT_OK) << section.type;
            }
        }
    }

    const zarun::ZarunCache& cache() const { return m_views.cache(); }

    // Tracks a scene from `from` to `to` (scene seconds) in a zone built
    // around the tip at `from`.
    AppearanceLog run(const platform::SceneScript& scene, double from, double to, uint32_t seed, const DriftPlan& drift)
    {
        AppearanceLog log;
        for (size_t i = 0; i < m_detectors.size(); ++i) log.records.push_back(std::make_shared<Terminations>());
        platform::SceneRenderer renderer(scene, m_views.rig());
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> jitterXY(-kJitterXY, kJitterXY), jitterZ(-kJitterZ, kJitterZ);
        std::uniform_real_distribution<double> unit(0.0, 1.0), wakeError(-fixtures::kWakeTipError,
                                                                          fixtures::kWakeTipError);
        std::uniform_int_distribution<int> dropLength(1, 3);

        platform::HandKeyframe start;
        if (!scene.handAt(from, start)) {
            ADD_FAILURE() << "no hand at the start of the track";
            return log;
        }
        const cv::Vec3d error(wakeError(rng), wakeError(rng), wakeError(rng));
        if (m_views.placeZone(m_views.toEngine(start.tip), error) != RESULT_OK) {
            ADD_FAILURE() << "no zone around the start of the track";
            return log;
        }
        data_abstraction::PhysicalROI zone = cache().m_physicalRoiHandler->getRoi();
        EXPECT_EQ(m_tracker->reset(zone), RESULT_OK);
        EXPECT_EQ(m_prioritizer->reset(zone), RESULT_OK);
        for (auto& d : m_detectors) EXPECT_EQ(d->reset(zone), RESULT_OK);
        trainColourModel(renderer, from);

        const zarun::PhysicalROIHandler& handler = *cache().m_physicalRoiHandler;
        data_abstraction::DatabaseEntryReference templateRef; // the last true pose's
        cv::Vec3d frozen;
        bool frozenSet = false;
        int dropping = 0;
        std::unique_ptr<ITrackerCandidates> prioritized, tracked;
        std::vector<std::unique_ptr<ITrackerCandidates>> outputs(m_detectors.size());
        for (size_t k = 0;; ++k) {
            const double t = from + static_cast<double>(k) / kFps;
            if (t > to) break;
            const uint64_t ms = static_cast<uint64_t>(std::llround(t * 1000.0));
            fixtures::HandView view;
            EXPECT_EQ(m_views.render(renderer, t, false, view, static_cast<uint32_t>(k)), RESULT_OK);
            m_window = cv::Rect(0, 0, view.image.cols, view.image.rows);

            // Where the candidate is.
            platform::HandKeyframe key;
            const bool hand = scene.handAt(t, key);
            bool point = hand;
            cv::Vec3d p = key.tip;
            const bool drifting = drift.kind != Drift::None && t >= drift.at;
            if (drifting && drift.kind == Drift::Clutter) {
                if (!frozenSet && hand) frozenSet = clutterBeside(renderer, t, key, rng, frozen);
                p = frozen;
                point = frozenSet;
            } else if (drifting && hand) {
                const cv::Vec3d f = key.direction / std::max(cv::norm(key.direction), 1e-9);
                const double behind = scene.fingerLength + (drift.kind == Drift::Palm ? 25.0 : 0.0);
                const double w = std::min(1.0, (t - drift.at) / kSlideSeconds);
                p = key.tip * (1.0 - w) + (key.tip - f * behind) * w;
            }
            if (hand && view.tipInWindow && !drifting) {
                const float scale = 2.0f * view.fingerRadius / fixtures::FingerGeometry().width;
                templateRef = m_lineMod.getDatabase(0).getReference(static_cast<int32_t>(view.angle), scale);
            }
            if (drifting && !log.driftStart && hand && view.tipInWindow) {
                cv::Point2f at;
                if (m_views.toWindow(p, at) && cv::norm(at - view.tip) >= kDriftedPixels) log.driftStart = ms;
            }

            ListCandidates3D input;
            if (dropping == 0 && unit(rng) < kDropoutRate) dropping = dropLength(rng);
            Candidate3D c;
            if (point && dropping == 0 && m_views.toRectified(p, c.u, c.v, c.d)) {
                // The engine's own reprojection of the true image position,
                // jittered, and back into the window: a candidate where the
                // matcher would find it, whatever the engine's 3-D frame.
                handler.reproject2Dto3D(c);
                c.x += jitterXY(rng);
                c.y += jitterXY(rng);
                c.z += jitterZ(rng);
                handler.project3Dto2DInROI(c);
                c.templateRef[0] = templateRef;
                // The matcher searches the window only.
                if (c.u >= 0 && c.v >= 0 && c.u < static_cast<float>(m_window.width) &&
                    c.v < static_cast<float>(m_window.height)) {
                    input.add(c);
                    ++log.delivered;
                    log.withTemplate += templateRef.getDatabase() == &m_lineMod.getDatabase(0) ? 1 : 0;
                }
            }
            if (dropping > 0) --dropping;

            data_abstraction::ZarunFrame frame = m_views.zoneFrame(); // shares the window's pixels
            frame.timeStamp = {ms, ms};
            ITrackerCandidates* a = prioritized.release();
            ITrackerCandidates* b = tracked.release();
            EXPECT_EQ(m_prioritizer->process(frame, input, &a, nullptr), RESULT_OK);
            prioritized.reset(a);
            EXPECT_EQ(m_tracker->process(frame, *prioritized, &b, nullptr), RESULT_OK);
            tracked.reset(b);
            for (size_t i = 0; i < m_detectors.size(); ++i) {
                m_detectors[i]->m_eventCallback = callbackFor(log.records[i], ms);
                ITrackerCandidates* out = outputs[i].release();
                data_abstraction::PhysicalROI unset;
                EXPECT_EQ(m_detectors[i]->processImpl(frame, *prioritized, *tracked, &out, &unset, &m_intermediates),
                          RESULT_OK)
                    << "detector " << i << " at " << ms << " ms";
                outputs[i].reset(out);
                m_detectors[i]->m_eventCallback = nullptr;
                if (const auto* hog = dynamic_cast<const zarun::HogTNDetector*>(m_detectors[i].get())) {
                    log.hogPeak = std::max(log.hogPeak, hog->negativeVotes());
                }
                if (const auto* colour = dynamic_cast<const zarun::ColorBasedTNDetector*>(m_detectors[i].get())) {
                    log.colourPeak = std::max(log.colourPeak, colour->negativeVotes());
                }
            }
            log.times.push_back(ms);
        }
        for (auto& record : log.records) EXPECT_TRUE(settle(record));
        return log;
    }

private:
    // Something 15 to 60 px beside the tip that is no part of the hand:
    // furniture or the other hand when the window shows some there, else the
    // background. The candidate keeps the tip's depth.
    bool clutterBeside(platform::SceneRenderer& renderer, double t, const platform::HandKeyframe& key,
                       std::mt19937& rng, cv::Vec3d& out)
    {
        fixtures::HandView view;
        EXPECT_EQ(m_views.render(renderer, t, true, view), RESULT_OK);
        if (!view.tipInWindow) return false;
        std::vector<cv::Point> things, background;
        for (int y = 0; y < view.labels.rows; ++y) {
            for (int x = 0; x < view.labels.cols; ++x) {
                const double off = cv::norm(cv::Point2f(static_cast<float>(x), static_cast<float>(y)) - view.tip);
                if (off < 15.0 || off > 60.0 || view.handMask.at<uint8_t>(y, x) != 0) continue;
                const uint8_t label = view.labels.at<uint8_t>(y, x);
                if (label == platform::PIXEL_CLUTTER || label == platform::PIXEL_SECOND_HAND) things.emplace_back(x, y);
                if (label == platform::PIXEL_BACKGROUND) background.emplace_back(x, y);
            }
        }
        const std::vector<cv::Point>& pool = things.size() > 20 ? things : background;
        if (pool.empty()) return false;
        const cv::Point at = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(rng)];
        out = m_views.fromWindow(cv::Point2f(static_cast<float>(at.x), static_cast<float>(at.y)), key.tip);
        return true;
    }

    // The colour model learns the hand over the second before the track.
    void trainColourModel(platform::SceneRenderer& renderer, double from)
    {
        zarun::IColorModel& model = *cache().m_colorModel;
        model.resetTraining();
        for (int k = 0; k < 60 && model.getTrainingState() != zarun::CM_TRAINED; ++k) {
            const double t = std::max(0.0, from - 1.0 + k / kFps);
            fixtures::HandView view;
            EXPECT_EQ(m_views.render(renderer, t, true, view, static_cast<uint32_t>(k)), RESULT_OK);
            if (!view.handPresent) continue;
            cv::Mat mask;
            cv::cvtColor(view.handMask, mask, cv::COLOR_GRAY2BGR);
            EXPECT_EQ(model.train(view.image, mask), RESULT_OK);
        }
        EXPECT_EQ(model.getTrainingState(), zarun::CM_TRAINED);
    }

    TailConfig m_config;
    fixtures::HandViewRenderer m_views;
    zarun::linemod::LineMod m_lineMod{data_abstraction::VC_MASTER, {4}, nullptr};
    cv::Rect m_window;
    ParameterSet m_intermediates;
    std::unique_ptr<FirstSelectingPrioritizer> m_prioritizer;
    std::unique_ptr<zarun::Tracker> m_tracker;
    std::vector<std::unique_ptr<zarun::TrueNegativeDetector>> m_detectors;
};

// The first time a reason (any of `reasons`) was raised at or after `since`.
std::optional<uint64_t> firstRaised(Terminations& record, const std::vector<int32_t>& reasons, uint64_t since = 0)
{
    std::lock_guard<std::mutex> lock(record.mutex);
    std::optional<uint64_t> at;
    for (const auto& [t, r] : record.events) {
        if (t >= since && std::find(reasons.begin(), reasons.end(), r) != reasons.end() && (!at || t < *at)) at = t;
    }
    return at;
}

const std::vector<int32_t> kAllReasons{zarun::NO_CANDIDATE_TIMEOUT, zarun::JUMPY_TRACK,  zarun::GO_TO_SLEEP,
                                       zarun::HOG_NEGATIVE,         zarun::OUT_OF_LIMITS_TIMEOUT, zarun::COLOR_NEGATIVE};
const std::vector<int32_t> kAppearanceReasons{zarun::HOG_NEGATIVE, zarun::COLOR_NEGATIVE};

// Session `index` of a kind at a depth, in a furnished room (a picture, the
// furniture, the other hand resting nearby) for every second index.
platform::SceneScript appearanceSession(fixtures::SessionKind kind, uint64_t seed, double depth, int index)
{
    platform::SceneScript scene = fixtures::buildSessionScene(kind, seed, depth);
    if (index % 2 == 1) {
        fixtures::SceneDice dice(seed ^ 0x5A5A5A5Aull);
        fixtures::furnishRoom(scene, dice);
        platform::HandKeyframe key;
        if (scene.handAt(trackingPart(scene).first, key)) {
            fixtures::restOtherHand(scene, dice, key.tip, scene.duration());
        }
    }
    return scene;
}

int hogNegativeCount()
{
    int count = 0;
    fixtures::trueNegativeDetectorSection().params["hog_negative_count_to_shutdown"] >> count;
    return count;
}

// Good tracks of sessions of a kind: neither appearance reason is raised by
// the member while the finger is tracked.
void checkGoodTracks(fixtures::SessionKind kind, int first, int count)
{
    CapturingSink sink;
    RenderedTailHarness h({hogMemberSection(), fixtures::trueNegativeDetectorSection()});
    double seconds = 0.0;
    for (int i = first; i < first + count; ++i) {
        const uint64_t seed = fixtures::mixSuiteSeed(4141, static_cast<uint64_t>(kind), i);
        const double depth = 350.0 + 250.0 * (static_cast<double>(seed % 1000) / 1000.0);
        const platform::SceneScript scene = appearanceSession(kind, seed, depth, i);
        const auto [from, to] = trackingPart(scene);
        SCOPED_TRACE(::testing::Message() << fixtures::sessionKindName(kind) << " " << i << " at " << depth << " mm");
        const AppearanceLog log = h.run(scene, from, to, 500 + static_cast<uint32_t>(i), DriftPlan{});
        ASSERT_FALSE(log.times.empty());
        seconds += to - from;
        const auto ended = firstRaised(*log.records[0], kAppearanceReasons);
        const auto defaultEnd = firstRaised(*log.records[1], kAllReasons);
        std::printf("%-6s %2d at %3.0f mm%s: %5.1f s, %zu of %zu frames delivered (%zu with a template); member: %s "
                    "(at most %zu HOG and %zu colour negatives at once), default: %s\n",
                    fixtures::sessionKindName(kind), i, depth, i % 2 ? " (room)" : "", to - from, log.delivered,
                    log.times.size(),
                    log.withTemplate, ended ? ("ended at " + std::to_string(*ended) + " ms").c_str() : "no end",
                    log.hogPeak, log.colourPeak,
                    defaultEnd ? ("ended at " + std::to_string(*defaultEnd) + " ms").c_str() : "no end");
        EXPECT_GE(log.delivered, log.times.size() * 8 / 10) << "the finger left the zone";
        EXPECT_FALSE(ended.has_value()) << "an appearance end of a good track at " << *ended << " ms";
    }
    std::printf("%.1f s of good %s tracks\n", seconds, fixtures::sessionKindName(kind));
    EXPECT_EQ(sink.count(), 0u);
}

// Five minutes of good tracks in all: held, moving and tapping fingers, five
// sessions a case.
TEST(TrackingTailAppearance, HeldFingersAreNotEndedForTheirLooks) { checkGoodTracks(fixtures::SessionKind::Still, 0, 5); }
TEST(TrackingTailAppearance, MoreHeldFingersAreNotEndedForTheirLooks)
{
    checkGoodTracks(fixtures::SessionKind::Still, 5, 5);
}
TEST(TrackingTailAppearance, MovingFingersAreNotEndedForTheirLooks) { checkGoodTracks(fixtures::SessionKind::Track, 0, 5); }
TEST(TrackingTailAppearance, MoreMovingFingersAreNotEndedForTheirLooks)
{
    checkGoodTracks(fixtures::SessionKind::Track, 5, 5);
}
TEST(TrackingTailAppearance, StillMoreMovingFingersAreNotEndedForTheirLooks)
{
    checkGoodTracks(fixtures::SessionKind::Track, 10, 5);
}
TEST(TrackingTailAppearance, YetMoreMovingFingersAreNotEndedForTheirLooks)
{
    checkGoodTracks(fixtures::SessionKind::Track, 15, 5);
}
TEST(TrackingTailAppearance, TappingFingersAreNotEndedForTheirLooks) { checkGoodTracks(fixtures::SessionKind::Taps, 0, 5); }
TEST(TrackingTailAppearance, MoreTappingFingersAreNotEndedForTheirLooks)
{
    checkGoodTracks(fixtures::SessionKind::Taps, 5, 5);
}
TEST(TrackingTailAppearance, StillMoreTappingFingersAreNotEndedForTheirLooks)
{
    checkGoodTracks(fixtures::SessionKind::Taps, 10, 5);
}
TEST(TrackingTailAppearance, YetMoreTappingFingersAreNotEndedForTheirLooks)
{
    checkGoodTracks(fixtures::SessionKind::Taps, 15, 5);
}

// Drifts of moving fingers: the candidate frozen on clutter beside the
// finger, or slid onto the knuckle or into the palm, a second or more into the
// finger's motion. The member must end nine in ten of them with HOG_NEGATIVE within
// its negative count and four more frames of the drift; the default's ends
// are printed beside.
void checkDrifts(int first, int count)
{
    CapturingSink sink;
    RenderedTailHarness h({hogMemberSection(), fixtures::trueNegativeDetectorSection()});
    const int allowed = hogNegativeCount() + 4;
    int drifts = 0, ended = 0, falseEnds = 0;
    for (int i = first; i < first + count; ++i) {
        const Drift kind = std::array<Drift, 3>{Drift::Clutter, Drift::Knuckle, Drift::Palm}[static_cast<size_t>(i % 3)];
        const uint64_t seed = fixtures::mixSuiteSeed(4242, 7, i);
        const double depth = 350.0 + 250.0 * (static_cast<double>(seed % 1000) / 1000.0);
        const platform::SceneScript scene = appearanceSession(fixtures::SessionKind::Track, seed, depth, i);
        const auto [from, to] = trackingPart(scene);
        double motion = from;
        for (const platform::SceneLabel& l : scene.labels) {
            if (l.name == fixtures::kLabelMotion) motion = l.from;
        }
        std::mt19937 rng(static_cast<uint32_t>(seed));
        DriftPlan plan{kind, std::max(from + 1.5, motion + 0.5) + std::uniform_real_distribution<double>(0.0, 1.0)(rng)};
        SCOPED_TRACE(::testing::Message() << driftName(kind) << " drift " << i);
        const AppearanceLog log = h.run(scene, from, std::min(to, plan.at + 3.0), 700 + static_cast<uint32_t>(i), plan);
        ASSERT_FALSE(log.times.empty());
        if (!log.driftStart) {
            std::printf("drift %2d (%s): the candidate never left the finger\n", i, driftName(kind));
            continue;
        }
        ++drifts;
        const uint64_t start = *log.driftStart;
        const auto before = firstRaised(*log.records[0], kAppearanceReasons);
        if (before && *before < start) ++falseEnds;
        const auto hog = firstRaised(*log.records[0], {zarun::HOG_NEGATIVE}, start);
        const auto colour = firstRaised(*log.records[0], {zarun::COLOR_NEGATIVE}, start);
        const auto byDefault = firstRaised(*log.records[1], kAllReasons, start);
        const auto byMember = firstRaised(*log.records[0], kAllReasons, start);
        const auto frames = [&](const std::optional<uint64_t>& t) {
            return t ? static_cast<long>(std::lround(static_cast<double>(*t - start) / kPeriodMs)) : -1L;
        };
        const bool inTime = hog && frames(hog) <= allowed;
        ended += inTime ? 1 : 0;
        std::printf("drift %2d (%-7s) at %3.0f mm%s: member ends after %3ld frames (HOG %3ld, colour %3ld), default after "
                    "%3ld (-1: never within %.1f s)%s\n",
                    i, driftName(kind), depth, i % 2 ? " (room)" : "", frames(byMember), frames(hog), frames(colour), frames(byDefault),
                    (static_cast<double>(log.times.back()) - static_cast<double>(start)) / 1000.0,
                    before && *before < start ? ", an appearance end before the drift" : "");
    }
    std::printf("%d of %d drifts ended by HOG_NEGATIVE within %d frames; %d ended before they began\n", ended, drifts,
                allowed, falseEnds);
    EXPECT_GE(drifts, count * 8 / 10);
    EXPECT_GE(ended * 10, drifts * 9);
    EXPECT_EQ(falseEnds, 0);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TrackingTailAppearance, DriftsAreEndedByTheFingerModel) { checkDrifts(0, 10); }
TEST(TrackingTailAppearance, MoreDriftsAreEndedByTheFingerModel) { checkDrifts(10, 10); }
TEST(TrackingTailAppearance, StillMoreDriftsAreEndedByTheFingerModel) { checkDrifts(20, 10); }

} // namespace
} // namespace halvern_sdk::test
