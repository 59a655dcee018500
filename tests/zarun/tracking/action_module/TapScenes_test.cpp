// The tap on scripted finger paths: labelled taps, still fingers and free
// motion, seen the way the tracker hands the fingertip over (rectified u, v,
// d of the true fingertip, reprojected by the interaction-zone handler in its
// tracking state, with tracker jitter), 30 frames a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/action_module/ActionTestSupport.h"
#include "tools/fixtures/zarun/TapSectionFixture.h"
#include "zarun/tracking/action_module/HarlemTap.h"

using namespace halvern_sdk;
using data_abstraction::Candidate3D;
using data_abstraction::ListTrackerCandidates;
using zarun::ZARUN_ACTION_DESCRIPTOR;

namespace {

constexpr double kFps = 30.0;

uint64_t frameTime(size_t k) { return static_cast<uint64_t>(std::llround(static_cast<double>(k) * 1000.0 / kFps)); }

struct Interval {
    uint64_t from;
    uint64_t to;
    cv::Point3d at;  // camera frame, for holds
};

// A finger path in the master camera's frame (mm; x right, y down, z ahead),
// one point per frame, with its labelled taps and holds.
struct Scene {
    std::string name;
    std::vector<cv::Point3d> path;
    std::vector<Interval> taps;
    std::vector<Interval> holds;

    double seconds() const { return static_cast<double>(path.size()) / kFps; }

    // Appends the frames that fall into the next `duration` seconds, at
    // fraction s in [0, 1) of the segment.
    void segment(double duration, const std::function<cv::Point3d(double)>& at)
    {
        const double start = m_clock;
        m_clock += duration;
        while (static_cast<double>(path.size()) / kFps < m_clock) {
            const double s = (static_cast<double>(path.size()) / kFps - start) / duration;
            path.push_back(at(std::clamp(s, 0.0, 1.0)));
        }
    }
    uint64_t nowMs() const { return static_cast<uint64_t>(std::llround(m_clock * 1000.0)); }

private:
    double m_clock = 0.0;
};

cv::Point3d randomSpot(std::mt19937& rng)
{
    std::uniform_real_distribution<double> x(-80, 80), y(-60, 60), z(300, 650);
    return {x(rng), y(rng), z(rng)};
}

// A spot on the screen-parallel plane at `depth`, give or take 40 mm.
cv::Point3d spotNear(std::mt19937& rng, double depth)
{
    std::uniform_real_distribution<double> x(-80, 80), y(-60, 60), z(-40, 40);
    return {x(rng), y(rng), std::clamp(depth + z(rng), 300.0, 650.0)};
}

// Taps at one working depth (300-650 mm): an eased move to a new spot across
// the screen, a 0.4-1 s hold, a flick 15-40 mm down and back in 0.1-0.3 s,
// slightly sideways, and a short pause.
Scene tapScene(uint32_t seed, int taps)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const auto in = [&](double a, double b) { return a + (b - a) * unit(rng); };
    Scene scene;
    scene.name = "taps-" + std::to_string(seed);
    const double depth = in(300.0, 650.0);
    cv::Point3d here = spotNear(rng, depth);
    scene.segment(0.5, [&](double) { return here; });
    for (int i = 0; i < taps; ++i) {
        const cv::Point3d from = here, to = spotNear(rng, depth);
        const double distance = cv::norm(to - from);
        scene.segment(distance / in(60.0, 150.0), [&](double s) {
            return from + (to - from) * (0.5 - 0.5 * std::cos(CV_PI * s));
        });
        here = to;
        const uint64_t holdStart = scene.nowMs();
        scene.segment(in(0.4, 1.0), [&](double) { return here; });
        scene.holds.push_back({holdStart, scene.nowMs(), here});
        const double down = in(15.0, 40.0);
        const double side = in(-0.2, 0.2) * down;
        const uint64_t flickStart = scene.nowMs();
        scene.segment(in(0.1, 0.3), [&](double s) {
            const double bump = std::sin(CV_PI * s);
            return here + cv::Point3d(side * bump, down * bump, 0.0);
        });
        scene.taps.push_back({flickStart, scene.nowMs(), here});
        scene.segment(in(0.0, 0.3), [&](double) { return here; });
    }
    return scene;
}

Scene stillScene(uint32_t seed)
{
    std::mt19937 rng(seed);
    Scene scene;
    scene.name = "still-" + std::to_string(seed);
    const cv::Point3d here = randomSpot(rng);
    scene.segment(10.0, [&](double) { return here; });
    scene.holds.push_back({0, scene.nowMs(), here});
    return scene;
}

// Smooth free motion: speed drifting within 50-250 mm/s, heading turning at
// most 2 rad/s, pulled back towards the middle near the edges; never still.
Scene freeMotionScene(uint32_t seed, double seconds)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    Scene scene;
    scene.name = "free-" + std::to_string(seed);
    cv::Point3d p = randomSpot(rng);
    double speed = 120.0, heading = 0.0, turn = 0.0, vz = 0.0;
    const double dt = 1.0 / kFps;
    for (size_t k = 0; static_cast<double>(k) * dt < seconds; ++k) {
        scene.path.push_back(p);
        speed = std::clamp(speed + 60.0 * noise(rng) * std::sqrt(dt) * 3.0, 50.0, 250.0);
        turn = std::clamp(turn + 3.0 * noise(rng) * std::sqrt(dt), -2.0, 2.0);
        const double home = std::atan2(-p.y, -p.x);
        double off = std::remainder(home - heading, 2 * CV_PI);
        if (std::abs(p.x) > 90 || std::abs(p.y) > 70) turn = std::clamp(off * 2.0, -2.0, 2.0);
        heading += turn * dt;
        vz = std::clamp(vz + 20.0 * noise(rng) * std::sqrt(dt), -40.0, 40.0);
        if ((p.z < 320 && vz < 0) || (p.z > 630 && vz > 0)) vz = -vz;
        p += cv::Point3d(std::cos(heading), std::sin(heading), 0.0) * (speed * dt) + cv::Point3d(0, 0, vz * dt);
    }
    return scene;
}

// What the tracker would hand over for a fingertip: rectified u, v, d of the
// true position, reprojected by the handler, with jitter.
struct Tracker {
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib;
    const zarun::PhysicalROIHandler& handler;

    Candidate3D truth(const cv::Point3d& camera) const
    {
        const cv::Mat pr = calib.R_master * cv::Mat(cv::Vec3d(camera.x, camera.y, camera.z));
        const cv::Mat h = (cv::Mat_<double>(4, 1) << pr.at<double>(0), pr.at<double>(1), pr.at<double>(2), 1.0);
        const cv::Mat m = calib.P_master * h;
        const cv::Mat s = calib.P_slave * h;
        Candidate3D c;
        c.u = static_cast<float>(m.at<double>(0) / m.at<double>(2));
        c.v = static_cast<float>(m.at<double>(1) / m.at<double>(2));
        c.d = c.u - static_cast<float>(s.at<double>(0) / s.at<double>(2));
        handler.reproject2Dto3D(c);
        return c;
    }

    std::vector<ListTrackerCandidates> track(const Scene& scene, uint32_t seed) const
    {
        std::mt19937 rng(seed);
        std::normal_distribution<float> xy(0.0f, 1.0f), z(0.0f, 3.0f);
        std::vector<ListTrackerCandidates> frames(scene.path.size());
        for (size_t k = 0; k < scene.path.size(); ++k) {
            data_abstraction::TrackerCandidate c(truth(scene.path[k]));
            c.x += xy(rng);
            c.y += xy(rng);
            c.z += z(rng);
            c.trackStatus = data_abstraction::ON_TRACKING;
            frames[k].add(c);
        }
        return frames;
    }
};

struct Event {
    uint64_t t;
    ZARUN_ACTION_DESCRIPTOR d;
};

// Runs the tap through initImpl / processImpl, so that no frame is dropped.
std::vector<Event> runDirect(const zarun::ZarunCache& cache, const std::vector<ListTrackerCandidates>& frames)
{
    std::vector<Event> events;
    uint64_t now = 0;
    zarun::HarlemTap tap(zarun::TRACKING, cache);
    tap.registerCallback([&](zarun::ZARUN_EVENT, void* data, size_t size) {
        Event e{now, {}};
        EXPECT_EQ(size, sizeof(e.d));
        std::memcpy(&e.d, data, sizeof(e.d));
        events.push_back(e);
        return RESULT_OK;
    });
    data_abstraction::ParameterSet params = fixtures::tapSection().params;
    EXPECT_EQ(tap.initImpl(params), RESULT_OK);
    for (size_t k = 0; k < frames.size(); ++k) {
        now = frameTime(k);
        EXPECT_EQ(tap.processImpl(test::frameAt(now), frames[k], nullptr), RESULT_OK);
    }
    return events;
}

struct Tally {
    int labels = 0, matched = 0, taps = 0, falseTaps = 0;
    std::map<int, int> kinds;
    int holdsChecked = 0;
    double worstHoldMm = 0.0, worstHoldXyMm = 0.0, worstHoldPx = 0.0, worstHoldPxTruth = 0.0;
    int holdsWithin5Mm = 0;
};

void score(const Scene& scene, const std::vector<Event>& events, const Tracker& tracker, Tally& tally)
{
    std::vector<bool> used(scene.taps.size(), false);
    tally.labels += static_cast<int>(scene.taps.size());
    for (const Event& e : events) {
        ++tally.kinds[e.d.kind];
        if (e.d.kind == zarun::ACTION_TAP) {
            ++tally.taps;
            bool hit = false;
            for (size_t i = 0; i < scene.taps.size() && !hit; ++i) {
                if (!used[i] && e.t >= scene.taps[i].from && e.t <= scene.taps[i].to + 500) {
                    used[i] = hit = true;
                }
            }
            tally.matched += hit;
            tally.falseTaps += !hit;
        }
        if (e.d.kind == zarun::ACTION_STEADY_HOLD) {
            for (const Interval& h : scene.holds) {
                if (e.t < h.from || e.t > h.to) continue;
                const Candidate3D truth = tracker.truth(h.at);
                const double mm = std::sqrt(std::pow(e.d.x - truth.x, 2) + std::pow(e.d.y - truth.y, 2) +
                                            std::pow(e.d.z - truth.z, 2));
                // Row and col against the rectified projection of the true
                // hold (what the tracker handed over for it).
                const double px = std::max(std::abs(e.d.row - truth.v), std::abs(e.d.col - truth.u));
                // And against the event's own position projected through the
                // rectification's master projection (engine x and y point the
                // other way): shows whether the engine projects with the
                // rectified camera.
                const cv::Mat m = tracker.calib.P_master * (cv::Mat_<double>(4, 1) << -e.d.x, -e.d.y, e.d.z, 1.0);
                const double u = m.at<double>(0) / m.at<double>(2), v = m.at<double>(1) / m.at<double>(2);
                const double pxTruth = std::max(std::abs(e.d.row - v), std::abs(e.d.col - u));
                tally.worstHoldMm = std::max(tally.worstHoldMm, mm);
                tally.worstHoldXyMm = std::max(tally.worstHoldXyMm, static_cast<double>(std::hypot(e.d.x - truth.x, e.d.y - truth.y)));
                tally.holdsWithin5Mm += mm <= 5.0;
                tally.worstHoldPx = std::max(tally.worstHoldPx, px);
                tally.worstHoldPxTruth = std::max(tally.worstHoldPxTruth, pxTruth);
                ++tally.holdsChecked;
            }
        }
    }
}

std::string kindsText(const std::map<int, int>& kinds)
{
    std::string s;
    for (const auto& [k, n] : kinds) s += " kind" + std::to_string(k) + "=" + std::to_string(n);
    return s;
}

struct TapScenes : ::testing::Test {
    test::CapturingSink sink;
    test::RectifiedCache rc;
    void SetUp() override { rc.enterWindow(-120.0f, 120.0f, 280.0f, 680.0f); }
    Tracker tracker() { return Tracker{rc.rectification->getCalibData(), *rc.cache->m_physicalRoiHandler}; }
};

} // namespace

TEST_F(TapScenes, TapsAreFoundAndHoldsArePlacedWhereTheFingerStood)
{
    const Tracker t = tracker();
    Tally tally;
    for (uint32_t seed : {11u, 12u, 13u}) {
        const Scene scene = tapScene(seed, 16);
        score(scene, runDirect(*rc.cache, t.track(scene, seed + 100)), t, tally);
    }
    const double recall = static_cast<double>(tally.matched) / tally.labels;
    const double precision = tally.taps ? static_cast<double>(tally.matched) / tally.taps : 0.0;
    std::cout << "[ figures  ] tap scenes: " << tally.labels << " labelled taps, " << tally.taps
              << " reported, recall " << recall << ", precision " << precision << ";" << kindsText(tally.kinds)
              << "; holds checked " << tally.holdsChecked << ", within 5 mm " << tally.holdsWithin5Mm
              << ", worst hold error " << tally.worstHoldMm << " mm (x, y: " << tally.worstHoldXyMm << " mm), "
              << tally.worstHoldPx << " px (own position through P_master: " << tally.worstHoldPxTruth << " px)"
              << std::endl;
    EXPECT_GE(tally.labels, 40);
    EXPECT_GE(recall, 0.9);
    EXPECT_GE(precision, 0.95);
    EXPECT_GT(tally.holdsChecked, 0);
    // The hold is judged on x and y only, so depth travel at the end of an
    // approach can reach its z (goal: 5 mm in 3-D). Floors: within the
    // hold distance in x and y; a wrong position is off by centimetres.
    EXPECT_LE(tally.worstHoldXyMm, 5.0);
    EXPECT_LE(tally.worstHoldMm, 10.0);
    // Goal 1 px; the floor catches a wrong projection (half resolution,
    // swapped axes), which is off by tens of pixels.
    EXPECT_LE(tally.worstHoldPx, 5.0);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(TapScenes, StillFingersNeverTap)
{
    const Tracker t = tracker();
    Tally tally;
    for (uint32_t seed : {21u, 22u, 23u, 24u}) {
        const Scene scene = stillScene(seed);
        score(scene, runDirect(*rc.cache, t.track(scene, seed + 100)), t, tally);
    }
    std::cout << "[ figures  ] still scenes (40 s): taps " << tally.taps << ";" << kindsText(tally.kinds)
              << "; worst hold error " << tally.worstHoldMm << " mm, " << tally.worstHoldPx << " px (own position through P_master: " << tally.worstHoldPxTruth << " px)" << std::endl;
    EXPECT_EQ(tally.taps, 0);
    EXPECT_GT(tally.holdsChecked, 0);
    EXPECT_LE(tally.worstHoldMm, 5.0);
    // Goal 1 px; the floor catches a wrong projection (half resolution,
    // swapped axes), which is off by tens of pixels.
    EXPECT_LE(tally.worstHoldPx, 5.0);
}

TEST_F(TapScenes, FreeMotionRarelyTaps)
{
    const Tracker t = tracker();
    Tally tally;
    double seconds = 0.0;
    for (uint32_t seed : {31u, 32u, 33u}) {
        const Scene scene = freeMotionScene(seed, 120.0);
        seconds += scene.seconds();
        score(scene, runDirect(*rc.cache, t.track(scene, seed + 100)), t, tally);
    }
    const double perMinute = tally.taps / (seconds / 60.0);
    std::cout << "[ figures  ] free motion: " << seconds / 60.0 << " min, false taps " << tally.taps << " ("
              << perMinute << " per minute);" << kindsText(tally.kinds) << std::endl;
    EXPECT_GE(seconds, 300.0);
    EXPECT_LE(perMinute, 1.0);
}

// The tap on a worker of its own, as a pipeline starts it, counting the
// frames the worker took, so that a feeder can keep to the worker's pace
// where a loaded machine cannot keep the frames' pace (the mailbox keeps the
// newest frame only).
class CountingTap final : public zarun::ActionModule {
public:
    CountingTap(const zarun::ZarunCache& cache, test::EventRecorder& recorder)
        : ActionModule("CountingTap", zarun::TRACKING, cache), m_tap(zarun::TRACKING, cache)
    {
        m_tap.registerCallback(recorder.callback());
    }
    ~CountingTap() override { stopWorker(); }

    RESULT initImpl(data_abstraction::ParameterSet& params) override { return m_tap.initImpl(params); }
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                       data_abstraction::ParameterSet* intermediateResults) override
    {
        const RESULT result = m_tap.processImpl(frame, candidates, intermediateResults);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_taken;
        }
        m_condition.notify_all();
        return result;
    }
    // Waits (a bounded time) until the worker has processed `count` frames.
    bool waitForTaken(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_taken >= count; });
    }

private:
    zarun::HarlemTap m_tap;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    size_t m_taken = 0;
};

// The same scene through init / enqueue at frame pace (or the worker's, on
// a machine too loaded for that): the worker gives the events of the direct
// run.
TEST_F(TapScenes, TheWorkerRaisesTheSameEventsAtFramePace)
{
    const Tracker t = tracker();
    const Scene scene = tapScene(41, 3);
    const std::vector<ListTrackerCandidates> frames = t.track(scene, 141);
    const std::vector<Event> direct = runDirect(*rc.cache, frames);

    test::EventRecorder recorder;
    {
        CountingTap tap(*rc.cache, recorder);
        data_abstraction::ParameterSet params = fixtures::tapSection().params;
        ASSERT_EQ(tap.init(params), RESULT_OK);
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < frames.size(); ++k) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<int64_t>(k * 1e6 / kFps)));
            ASSERT_TRUE(tap.waitForTaken(k)) << "the worker took no frame for 10 s, at frame " << k;
            tap.enqueue(test::frameAt(frameTime(k)), frames[k], nullptr);
        }
        ASSERT_TRUE(tap.waitForTaken(frames.size()));
        recorder.waitForCount(direct.size());
    }
    // Holds, taps and abandoned taps must match, positions to within a
    // millimetre (a flick's start is left out).
    const auto steps = [](std::vector<ZARUN_ACTION_DESCRIPTOR> all) {
        all.erase(std::remove_if(all.begin(), all.end(),
                                 [](const ZARUN_ACTION_DESCRIPTOR& d) { return d.kind == zarun::ACTION_FLICK_STARTED; }),
                  all.end());
        return all;
    };
    std::vector<ZARUN_ACTION_DESCRIPTOR> directAll;
    for (const Event& e : direct) directAll.push_back(e.d);
    const auto paced = steps(recorder.events());
    const auto expected = steps(directAll);
    ASSERT_EQ(paced.size(), expected.size());
    int taps = 0;
    for (size_t i = 0; i < paced.size(); ++i) {
        EXPECT_EQ(paced[i].kind, expected[i].kind) << i;
        EXPECT_NEAR(paced[i].x, expected[i].x, 1.0f) << i;
        EXPECT_NEAR(paced[i].y, expected[i].y, 1.0f) << i;
        taps += paced[i].kind == zarun::ACTION_TAP;
    }
    EXPECT_GE(taps, 2);
}
