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

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/TailHarness.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/TrackingScenes.h"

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

} // namespace
} // namespace halvern_sdk::test
