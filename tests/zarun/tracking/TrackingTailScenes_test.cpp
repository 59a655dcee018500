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

#include "data_abstraction/ParameterReader.h"
#include "platform/capture/SceneRenderer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/TrackingScenes.h"
#include "tools/fixtures/zarun/TrackingTailSectionFixture.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/candidate_prioritization/EmptyPrioritizer.h"
#include "zarun/tracking/tracker/TrackerLogic.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;

constexpr double kFps = 30.0;
constexpr double kPeriodMs = 1000.0 / kFps;
// Bounds of the uniform tracker jitter, millimetres.
constexpr float kJitterXY = 1.0f;
constexpr float kJitterZ = 3.0f;
// A dropout (no candidate) of 1 to 3 frames starts on a frame with this
// probability.
constexpr double kDropoutRate = 0.02;

uint64_t frameMs(size_t k) { return static_cast<uint64_t>(std::llround(static_cast<double>(k) * kPeriodMs)); }

// Stands in for the engine's prioritizers: passes the candidates on and
// selects the first.
class FirstSelectingPrioritizer : public zarun::EmptyPrioritizer {
public:
    using EmptyPrioritizer::EmptyPrioritizer;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   ITrackerCandidates** output, ParameterSet* intermediates) override
    {
        ZARUN_CHECK(EmptyPrioritizer::process(frame, candidates, output, intermediates));
        auto& list = dynamic_cast<ListTrackerCandidates&>(**output);
        if (list.size() > 0) list[0].selected = true;
        return RESULT_OK;
    }
};

// TRACK_TERMINATED with the master time stamp of the frame that raised it.
// The frame's callback carries the stamp, so the order in which the event
// threads run does not matter.
struct Terminations {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, int32_t>> events;
    int foreign = 0;

    std::optional<uint64_t> first(int32_t reason)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::optional<uint64_t> at;
        for (const auto& [t, r] : events) {
            if (r == reason && (!at || t < *at)) at = t;
        }
        return at;
    }
    std::optional<std::pair<uint64_t, int32_t>> earliest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::optional<std::pair<uint64_t, int32_t>> e;
        for (const auto& ev : events) {
            if (!e || ev.first < e->first || (ev.first == e->first && ev.second < e->second)) e = ev;
        }
        return e;
    }
};

zarun::EventCallback callbackFor(const std::shared_ptr<Terminations>& record, uint64_t stamp)
{
    return [record, stamp](zarun::ZARUN_EVENT event, void* data, size_t size) {
        std::lock_guard<std::mutex> lock(record->mutex);
        if (event == zarun::TRACK_TERMINATED && data != nullptr && size == sizeof(int32_t)) {
            record->events.emplace_back(stamp, *static_cast<int32_t*>(data));
        } else {
            ++record->foreign;
        }
        return RESULT_OK;
    };
}

// What one frame of a run gave.
struct FrameLog {
    uint64_t t = 0;
    bool visible = false;   // the true tip lies in both valid rectified areas
    bool delivered = false; // visible and not dropped out: the frame has a candidate
    Candidate3D truth;      // engine frame, when visible
    data_abstraction::TRACK_STATUS status = data_abstraction::NOT_TRACKING;
    size_t tracked = 0;
};

// The configuration the expectations are derived from.
struct TailConfig {
    unsigned holdMs = 0;
    unsigned noCandidateMs = 0;
    int outOfLimitsWaitMs = 0;
    std::vector<float> margins;
    int minDistance = 0;
    int maxDistance = 0;
    int downCount = 0;
    float maxDeltaX = 0.0f;
    float minDeltaY = 0.0f;
};

TailConfig readConfig()
{
    TailConfig c;
    ParameterSet tracker = fixtures::trackerSection().params;
    ParameterSet detector = fixtures::trueNegativeDetectorSection().params;
    data_abstraction::ParameterReader t(tracker);
    t("hold_max_time_ms", c.holdMs);
    data_abstraction::ParameterReader d(detector);
    d("nocand_timeout_ms", c.noCandidateMs)("PLCT_cand_first_cand_wait", c.outOfLimitsWaitMs)(
        "margin_fov_pollicatee", c.margins)("min_supported_distance", c.minDistance)(
        "max_supported_distance", c.maxDistance)("go_to_sleep_down_frame_count", c.downCount)(
        "down_motion_max_delta_x", c.maxDeltaX)("down_motion_min_delta_y", c.minDeltaY);
    EXPECT_TRUE(t.ok() && d.ok());
    EXPECT_GE(c.margins.size(), 3u);
    c.margins.resize(3, 0.0f);
    return c;
}

// The tail of the default tracking section over a loaded rectification, the
// renderer of a scene through the same calibration, and the harness that
// hands the true fingertip over.
class TailHarness {
public:
    TailHarness() : m_config(readConfig())
    {
        m_rectified.enterWindow();
        std::string error;
        EXPECT_TRUE(platform::StereoCalibration::load((m_rectified.dir / "vusk001.xml").string(), m_rig, error))
            << error;
        const ParameterSet common = [&] {
            ParameterSet p;
            p.set("calibration_data", m_rectified.rectification->getCalibData());
            return p;
        }();
        auto tracker = fixtures::trackerSection();
        auto detector = fixtures::trueNegativeDetectorSection();
        tracker.params.merge(common);
        detector.params.merge(common);
        m_prioritizer = std::make_unique<FirstSelectingPrioritizer>(zarun::TRACKING, cache());
        m_tracker = zarun::Tracker::create(tracker.type, zarun::TRACKING, cache());
        m_detector = zarun::TrueNegativeDetector::create(detector.type, zarun::TRACKING, cache());
        ParameterSet none;
        EXPECT_EQ(m_prioritizer->init(none), RESULT_OK);
        EXPECT_TRUE(m_tracker && m_detector);
        if (m_tracker) {
            EXPECT_EQ(m_tracker->init(tracker.params), RESULT_OK);
        }
        if (m_detector) {
            EXPECT_EQ(m_detector->init(detector.params), RESULT_OK);
        }
    }

    const TailConfig& config() const { return m_config; }
    const zarun::ZarunCache& cache() const { return *m_rectified.cache; }
    const zarun::PhysicalROIHandler& handler() const { return *m_rectified.cache->m_physicalRoiHandler; }

    // The true fingertip in the engine's frame: rectified (u, v, d) from the
    // camera-frame position, reprojected by the handler. False when the tip is
    // outside either camera's valid rectified area.
    bool truthAt(const platform::GroundTruthRecord& g, Candidate3D& out) const
    {
        if (!g.handPresent || g.tip.z <= 0.0) return false;
        const auto& calib = m_rectified.rectification->getCalibData();
        const cv::Mat r = calib.R_master * cv::Mat(cv::Vec3d(g.tip.x, g.tip.y, g.tip.z));
        const cv::Mat h = (cv::Mat_<double>(4, 1) << r.at<double>(0), r.at<double>(1), r.at<double>(2), 1.0);
        const cv::Mat m = calib.P_master * h;
        const cv::Mat s = calib.P_slave * h;
        if (m.at<double>(2) <= 0.0) return false;
        out = Candidate3D();
        out.u = static_cast<float>(m.at<double>(0) / m.at<double>(2));
        out.v = static_cast<float>(m.at<double>(1) / m.at<double>(2));
        out.d = out.u - static_cast<float>(s.at<double>(0) / s.at<double>(2));
        if (!inValidArea(out.u, out.v, out.d, 0.0f, 0.0f)) return false;
        handler().reproject2Dto3D(out);
        return true;
    }

    // Whether master (u, v) and slave (u - d, v) lie in the valid rectified
    // areas shrunk by (columns, rows) pixels.
    bool inValidArea(float u, float v, float d, float columns, float rows) const
    {
        const auto& box = m_rectified.rectification->getCalibData().ValidBox;
        const auto at = [&box](data_abstraction::VALID_BOX_INDEX i) { return static_cast<float>(box[i]); };
        using namespace data_abstraction;
        return u >= at(VALID_BOX_MASTER_COL_START) + columns && u <= at(VALID_BOX_MASTER_COL_END) - columns &&
               v >= at(VALID_BOX_MASTER_ROW_START) + rows && v <= at(VALID_BOX_MASTER_ROW_END) - rows &&
               u - d >= at(VALID_BOX_SLAVE_COL_START) + columns && u - d <= at(VALID_BOX_SLAVE_COL_END) - columns &&
               v >= at(VALID_BOX_SLAVE_ROW_START) + rows && v <= at(VALID_BOX_SLAVE_ROW_END) - rows;
    }

    // Whether a position (engine frame) is inside the usable volume when
    // moved to the corners of the box of +-(dx, dy, dz) around it: at some
    // corner (`any`) or at every corner.
    bool insideVolume(const Candidate3D& p, float dx, float dy, float dz, bool any) const
    {
        const float mc = m_config.margins[0], mr = m_config.margins[1], md = m_config.margins[2];
        int inside = 0, corners = 0;
        for (float sx : {-1.0f, 1.0f}) {
            for (float sy : {-1.0f, 1.0f}) {
                for (float sz : {-1.0f, 1.0f}) {
                    Candidate3D c;
                    c.x = p.x + sx * dx;
                    c.y = p.y + sy * dy;
                    c.z = p.z + sz * dz;
                    handler().project3Dto2D(c);
                    const bool in = inValidArea(c.u, c.v, c.d, mc, mr) &&
                                    c.z >= static_cast<float>(m_config.minDistance) + md &&
                                    c.z < static_cast<float>(m_config.maxDistance) - md;
                    inside += in ? 1 : 0;
                    ++corners;
                }
            }
        }
        return any ? inside > 0 : inside == corners;
    }

    // Steps a scene at 30 fps for `seconds` and runs every frame through the
    // tail; time stamps start at 0.
    std::vector<FrameLog> run(const platform::SceneScript& scene, double seconds, uint32_t seed,
                              const std::shared_ptr<Terminations>& record)
    {
        const platform::SceneRenderer renderer(scene, m_rig);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> jitterXY(-kJitterXY, kJitterXY), jitterZ(-kJitterZ, kJitterZ);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> dropLength(1, 3);
        int dropping = 0;

        std::unique_ptr<ITrackerCandidates> prioritized, tracked, detected;
        const auto* logic = dynamic_cast<const zarun::TrackerLogic*>(m_tracker.get());
        std::vector<FrameLog> log;
        for (size_t k = 0; static_cast<double>(frameMs(k)) <= seconds * 1000.0; ++k) {
            FrameLog f;
            f.t = frameMs(k);
            const platform::GroundTruthRecord g = renderer.groundTruth(static_cast<double>(f.t) / 1000.0,
                                                                       m_rig.imageSize);
            f.visible = truthAt(g, f.truth);
            if (dropping == 0 && unit(rng) < kDropoutRate) dropping = dropLength(rng);
            f.delivered = f.visible && dropping == 0;
            if (dropping > 0) --dropping;

            ListCandidates3D input;
            if (f.delivered) {
                Candidate3D c = f.truth;
                c.x += jitterXY(rng);
                c.y += jitterXY(rng);
                c.z += jitterZ(rng);
                handler().project3Dto2D(c);
                input.add(c);
            }
            data_abstraction::ZarunFrame frame;
            frame.timeStamp = {f.t, f.t};
            ITrackerCandidates* p = prioritized.release();
            ITrackerCandidates* q = tracked.release();
            ITrackerCandidates* r = detected.release();
            const RESULT a = m_prioritizer->process(frame, input, &p, nullptr);
            prioritized.reset(p);
            const RESULT b = a == RESULT_OK ? m_tracker->process(frame, *prioritized, &q, nullptr) : a;
            tracked.reset(q);
            m_detector->m_eventCallback = callbackFor(record, f.t);
            data_abstraction::PhysicalROI zone;
            const RESULT c = b == RESULT_OK ? m_detector->processImpl(frame, *prioritized, *tracked, &r, &zone, nullptr)
                                            : b;
            detected.reset(r);
            EXPECT_EQ(c, RESULT_OK) << "frame at " << f.t << " ms";
            if (c != RESULT_OK) break;
            f.status = logic ? logic->state() : data_abstraction::NOT_TRACKING;
            f.tracked = tracked->size();
            log.push_back(f);
        }
        m_detector->m_eventCallback = nullptr;
        return log;
    }

private:
    TailConfig m_config;
    RectifiedCache m_rectified;
    platform::StereoCalibration m_rig;
    std::unique_ptr<FirstSelectingPrioritizer> m_prioritizer;
    std::unique_ptr<zarun::Tracker> m_tracker;
    std::unique_ptr<zarun::TrueNegativeDetector> m_detector;
};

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
