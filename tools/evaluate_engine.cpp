// Measures how well the engine does its job: runs it through its public
// interface on a suite of scripted sessions (simulated stereo camera in free
// pacing: it renders each pair when the engine asks for it, so the engine
// sees every frame however long it takes), compares what it reports with the
// renderer's ground truth and prints one table. Writes a picture per session: the reported fingertip
// over the true one (x, y and z against time).
//
//   evaluate_engine <ZARUN_DATA> <CALIB_DATA> <output folder> [sessions per kind] [seed ...]
//
// One seed is not a result: the suite runs once per seed (2026, 7 and 31337
// unless seeds are given) and the table gives the measures over all of them,
// then each measure per seed with its spread, the error per session depth
// and the sessions whose track stays off the tip. The data folders are those
// ./run.sh fills. Run it pinned to two cores (taskset -c 0,1) for the
// processing-time figure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/capture/SimulatedStereoCamera.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "zarun/api/ZarunApi.h"

namespace {

using namespace halvern_sdk;
namespace api = zarun::api;
namespace fs = std::filesystem;

constexpr double kFps = 30.0;
// A tracked frame this far from the true tip follows another point.
constexpr double kOffTipMm = 25.0;
// A reported tip this far (mm, sideways) from the true one is off the finger.
constexpr double kDrifted = 20.0;
constexpr int kDriftFrames = 3;

// What the engine's notification threads tell, stamped with the time of the
// frame last polled.
struct Events {
    std::mutex mutex;
    std::atomic<double> frameTime{0.0};
    std::vector<double> listeningCompleted;
    std::vector<std::pair<double, int>> actions;  // time, kind
    std::vector<double> trackTerminated;
    std::vector<int32_t> terminationReasons;
    std::vector<std::pair<double, int32_t>> wakeupFailures;  // frame time, value
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        listeningCompleted.clear();
        actions.clear();
        trackTerminated.clear();
        terminationReasons.clear();
        wakeupFailures.clear();
    }
};
Events g_events;

void onListening(void*, size_t)
{
    std::lock_guard<std::mutex> lock(g_events.mutex);
    g_events.listeningCompleted.push_back(g_events.frameTime);
}

void onAction(void* data, size_t size)
{
    if (data == nullptr || size != sizeof(zarun::ZARUN_ACTION_DESCRIPTOR))
        return;
    const auto* action = static_cast<const zarun::ZARUN_ACTION_DESCRIPTOR*>(data);
    std::lock_guard<std::mutex> lock(g_events.mutex);
    g_events.actions.emplace_back(g_events.frameTime, action->kind);
}

void onTrackTerminated(void* data, size_t size)
{
    int32_t reason = -1;
    if (data != nullptr && size == sizeof(reason))
        std::memcpy(&reason, data, sizeof(reason));
    std::lock_guard<std::mutex> lock(g_events.mutex);
    g_events.trackTerminated.push_back(g_events.frameTime);
    g_events.terminationReasons.push_back(reason);
}

void onWakeupFailure(void* data, size_t size)
{
    int32_t value = -1;
    if (data != nullptr && size == sizeof(value))
        std::memcpy(&value, data, sizeof(value));
    std::lock_guard<std::mutex> lock(g_events.mutex);
    g_events.wakeupFailures.emplace_back(g_events.frameTime, value);
}

struct Sample {
    long sequence = 0;  // the frame number, from its time stamp
    double t = 0.0;
    int32_t state = -1;
    bool reported = false;
    cv::Point3d finger;
    double wallMs = 0.0;
    // The engine's own time for the frame (decoding and the pipelines, the
    // camera's rendering left out), from its smoothed processing rate.
    double processingMs = NAN;
    // The interaction zone the engine tracked in on this frame, when
    // tracking.
    bool zoneKnown = false;
    BoundingBox3D zone;
    // Ground truth of the same frame.
    bool truthKnown = false;
    bool inView = false;
    // The tip inside both images (not only in front of the cameras).
    bool inBothImages = false;
    cv::Point3d truth;
    std::vector<std::string> labels;
};

struct SessionResult {
    std::string name;
    fixtures::SessionKind kind{};
    double depth = 0.0;
    bool started = false;
    bool wokeUp = false;
    bool reachedFine = false;  // the coarse stage confirmed a wave
    double duration = 0.0;
    std::vector<Sample> samples;
    data_abstraction::PhysicalROI zone;
    bool zoneKnown = false;
    std::vector<std::pair<double, int>> actions;
    std::vector<std::pair<double, int32_t>> wakeupFailures;
    std::vector<double> trackEnds;  // frame times of TRACK_TERMINATED
    std::vector<int32_t> trackEndReasons;
    std::vector<platform::SceneLabel> labels;
};

bool insideBox(const BoundingBox3D& b, const cv::Point3d& p)
{
    return p.x >= b.xRange.first && p.x <= b.xRange.second && p.y >= b.yRange.first && p.y <= b.yRange.second &&
           p.z >= b.zRange.first && p.z <= b.zRange.second;
}

bool hasLabel(const Sample& s, const char* label)
{
    return std::find(s.labels.begin(), s.labels.end(), label) != s.labels.end();
}

// Inside the zone the engine tracked in on that frame (the first tracking
// zone when the frame's was not read).
bool insideZone(const SessionResult& r, const Sample& s)
{
    if (s.zoneKnown) return insideBox(s.zone, s.truth);
    return r.zoneKnown && insideBox(r.zone.box3D, s.truth);
}

SessionResult runSession(fixtures::SessionKind kind, uint64_t seed, double depth,
                         const platform::StereoCalibration& calibration)
{
    SessionResult result;
    result.kind = kind;
    result.depth = depth;
    std::ostringstream name;
    name << fixtures::sessionKindName(kind) << "_" << static_cast<int>(depth) << "mm_" << seed;
    result.name = name.str();

    platform::SimulatedCameraConfig config;
    config.scene = fixtures::buildSessionScene(kind, seed, depth);
    config.scene.pacing = platform::Pacing::Free;
    config.calibration = calibration;
    result.duration = config.scene.duration();
    result.labels = config.scene.labels;
    platform::ScopedSimulatedCamera sim(config);
    g_events.clear();

    if (api::ZarunStartup() != RESULT_OK) {
        api::ZarunShutdown();
        return result;
    }
    result.started = true;
    api::RegisterNotification(zarun::LISTENING_COMPLETED, &onListening);
    api::RegisterNotification(zarun::ACTION_DETECTED, &onAction);
    api::RegisterNotification(zarun::TRACK_TERMINATED, &onTrackTerminated);
    api::RegisterNotification(zarun::WAKEUP_FAILURE, &onWakeupFailure);
    int32_t mode = zarun::AUTO;
    api::SetProperty(zarun::STATE_SWITCHING_MODE, &mode, sizeof(mode));
    bool enabled = true;
    api::SetProperty(zarun::DETECTION_ENABLED, &enabled, sizeof(enabled));
    int32_t listening = zarun::LISTENING_COARSE;
    api::SetProperty(zarun::STATE, &listening, sizeof(listening));

    api::Frame frame;
    std::vector<api::Point3D> points;
    std::map<uint16_t, size_t> bySequence;
    const auto started = std::chrono::steady_clock::now();
    const double wallLimit = 10.0 * result.duration + 120.0;
    while (true) {
        const auto before = std::chrono::steady_clock::now();
        if (api::PollFingers(frame, points) != RESULT_OK)
            break;
        const auto after = std::chrono::steady_clock::now();
        Sample s;
        const long sequence = std::lround(static_cast<double>(frame.timeStamp[0]) * kFps / 1000.0);
        s.sequence = sequence;
        s.t = static_cast<double>(sequence - config.scene.counterStart) / kFps;
        g_events.frameTime = s.t;
        s.wallMs = std::chrono::duration<double, std::milli>(after - before).count();
        api::GetProperty(zarun::STATE, &s.state, sizeof(s.state));
        double fps = 0.0;
        if (api::GetProperty(zarun::PROCESSING_FPS, &fps, sizeof(fps)) == RESULT_OK && fps > 0.0)
            s.processingMs = 1000.0 / fps;
        if (!points.empty()) {
            s.reported = true;
            s.finger = cv::Point3d(points[0].x, points[0].y, points[0].z);
        }
        if (s.state == zarun::TRACKING && !result.zoneKnown) {
            result.zoneKnown =
                api::GetProperty(zarun::TRACKING_ROI, &result.zone, sizeof(result.zone)) == RESULT_OK;
        }
        if (s.state == zarun::TRACKING) {
            // The zone may follow the finger: read it on every poll.
            data_abstraction::PhysicalROI zone;
            s.zoneKnown = api::GetProperty(zarun::TRACKING_ROI, &zone, sizeof(zone)) == RESULT_OK;
            s.zone = zone.box3D;
        }
        if (s.state == zarun::TRACKING)
            result.wokeUp = true;
        if (s.state == zarun::LISTENING_FINE || s.state == zarun::COLOR_CALIBRATED)
            result.reachedFine = true;
        bySequence[static_cast<uint16_t>(sequence)] = result.samples.size();
        result.samples.push_back(s);
        if (s.t > result.duration + 0.5)
            break;
        if (std::chrono::duration<double>(after - started).count() > wallLimit) {
            std::cerr << result.name << ": stopped after " << wallLimit << " s of wall time" << std::endl;
            break;
        }
    }
    api::ZarunShutdown();
    {
        std::lock_guard<std::mutex> lock(g_events.mutex);
        result.actions = g_events.actions;
        result.wakeupFailures = g_events.wakeupFailures;
        result.trackEnds = g_events.trackTerminated;
        result.trackEndReasons = g_events.terminationReasons;
        result.wokeUp = result.wokeUp || !g_events.listeningCompleted.empty();
    }
    for (const platform::GroundTruthRecord& record : sim.camera().groundTruth()) {
        const auto it = bySequence.find(record.counter[0]);
        if (it == bySequence.end())
            continue;
        Sample& s = result.samples[it->second];
        s.truthKnown = true;
        s.inView = record.inEngineFrame && record.handPresent;
        s.inBothImages = s.inView && record.inImage[0] && record.inImage[1];
        s.truth = record.engineTip;
        s.labels = record.labels;
    }
    return result;
}

// The reported (red) over the true (black) fingertip, x, y and z against time.
void drawSession(const SessionResult& r, const fs::path& file)
{
    const int width = 1000;
    const int rowHeight = 220;
    cv::Mat image(3 * rowHeight, width, CV_8UC3, cv::Scalar::all(255));
    const char* axes[3] = {"x", "y", "z"};
    const double duration = std::max(r.duration, 1.0);
    for (int a = 0; a < 3; ++a) {
        double lo = 1e9;
        double hi = -1e9;
        for (const Sample& s : r.samples) {
            const double values[2] = {s.inView ? (&s.truth.x)[a] : NAN, s.reported ? (&s.finger.x)[a] : NAN};
            for (double v : values)
                if (std::isfinite(v)) {
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
        }
        if (lo > hi) {
            lo = 0;
            hi = 1;
        }
        const double pad = 0.05 * (hi - lo) + 1.0;
        lo -= pad;
        hi += pad;
        const int top = a * rowHeight;
        cv::rectangle(image, cv::Rect(0, top, width, rowHeight), cv::Scalar::all(200));
        cv::putText(image, std::string(axes[a]) + " [" + std::to_string(static_cast<int>(lo)) + ", " +
                               std::to_string(static_cast<int>(hi)) + "] mm",
                    {8, top + 18}, cv::FONT_HERSHEY_SIMPLEX, 0.5, cv::Scalar::all(0));
        const auto at = [&](double t, double v) {
            return cv::Point(static_cast<int>(t / duration * (width - 1)),
                             top + rowHeight - 1 - static_cast<int>((v - lo) / (hi - lo) * (rowHeight - 1)));
        };
        for (size_t i = 1; i < r.samples.size(); ++i) {
            const Sample& p = r.samples[i - 1];
            const Sample& s = r.samples[i];
            if (p.inView && s.inView)
                cv::line(image, at(p.t, (&p.truth.x)[a]), at(s.t, (&s.truth.x)[a]), cv::Scalar::all(0), 1);
        }
        for (const Sample& s : r.samples)
            if (s.reported)
                cv::circle(image, at(s.t, (&s.finger.x)[a]), 1, cv::Scalar(0, 0, 255), cv::FILLED);
    }
    cv::imwrite(file.string(), image);
}

// Error of the tracked tip over the sessions made at one depth.
struct BandError {
    double squared = 0.0;
    double zBias = 0.0;
    int frames = 0;
};

struct Totals {
    std::map<int, BandError> bands;  // by the session's depth, mm
    int wakeScenes = 0, woke = 0, fine = 0;
    int quietScenes = 0, falseWakeups = 0;
    double squaredError = 0.0;
    cv::Point3d bias;
    int errorSamples = 0;
    double jitterSquared = 0.0;
    int jitterSamples = 0;
    int inZone = 0, trackedInZone = 0;
    // From the wake-up to the hand's drop, frames with the tip in both views
    // and the working range; the same for the sweep sessions alone.
    int inViewAndRange = 0, trackedInViewAndRange = 0;
    int sweepInViewAndRange = 0, sweepTrackedInViewAndRange = 0;
    std::vector<int> lags;
    int tapsTrue = 0, tapsDetected = 0, tapsMatched = 0;
    int freeMotionGestures = 0;
    int openHandActions = 0;
    double freeMotionSeconds = 0.0;
    std::vector<double> wallMs;
    std::vector<double> processingMs;
    int trackEnds = 0, goodEnds = 0;
    int drifts = 0, driftsEnded = 0;
    std::vector<double> driftEndFrames;
};

void score(const SessionResult& r, Totals& totals)
{
    const bool wakes = fixtures::sessionWakes(r.kind);
    if (wakes) {
        ++totals.wakeScenes;
        totals.woke += r.wokeUp ? 1 : 0;
        totals.fine += r.reachedFine ? 1 : 0;
    } else {
        ++totals.quietScenes;
        totals.falseWakeups += r.wokeUp ? 1 : 0;
    }
    // Track rate while the finger is where the engine can track it, whether
    // or not it is in the zone the engine woke up around.
    double awake = -1.0, dropFrom = 1e300;
    for (const Sample& s : r.samples) {
        if (s.state == zarun::TRACKING) {
            awake = s.t;
            break;
        }
    }
    for (const platform::SceneLabel& label : r.labels)
        if (label.name == fixtures::kLabelDrop)
            dropFrom = std::min(dropFrom, label.from);
    if (awake >= 0.0) {
        for (const Sample& s : r.samples) {
            if (s.t < awake || s.t >= dropFrom || !s.inBothImages || s.truth.z < 300.0 || s.truth.z > 650.0)
                continue;
            const bool sweep = r.kind == fixtures::SessionKind::Sweep;
            ++totals.inViewAndRange;
            totals.sweepInViewAndRange += sweep ? 1 : 0;
            totals.trackedInViewAndRange += s.reported ? 1 : 0;
            totals.sweepTrackedInViewAndRange += sweep && s.reported ? 1 : 0;
        }
    }
    // Accuracy and track rate over tracking frames with the tip in view.
    std::vector<const Sample*> still;
    for (const Sample& s : r.samples) {
        if (s.state != zarun::TRACKING || !s.inView)
            continue;
        totals.wallMs.push_back(s.wallMs);
        if (std::isfinite(s.processingMs))
            totals.processingMs.push_back(s.processingMs);
        if (insideZone(r, s)) {
            ++totals.inZone;
            totals.trackedInZone += s.reported ? 1 : 0;
        }
        if (!s.reported || s.truth.z < 300.0 || s.truth.z > 600.0)
            continue;
        const cv::Point3d e = s.finger - s.truth;
        totals.squaredError += e.dot(e);
        totals.bias += e;
        ++totals.errorSamples;
        BandError& band = totals.bands[static_cast<int>(r.depth)];
        band.squared += e.dot(e);
        band.zBias += e.z;
        ++band.frames;
        if (hasLabel(s, fixtures::kLabelStill))
            still.push_back(&s);
    }
    if (still.size() > 5) {
        cv::Point3d mean;
        for (const Sample* s : still)
            mean += s->finger;
        mean *= 1.0 / static_cast<double>(still.size());
        for (const Sample* s : still) {
            const cv::Point3d d = s->finger - mean;
            totals.jitterSquared += d.dot(d);
            ++totals.jitterSamples;
        }
    }
    // Latency: the lag (frames) that best aligns the reported with the true
    // path over moving, tracked frames with the tip in the zone (outside it
    // the engine only holds the last position until the track ends). The
    // past frame is found by its number: the poll returns the latest
    // result and may skip frames, so a sample index is no frame count.
    std::map<long, size_t> bySequence;
    for (size_t i = 0; i < r.samples.size(); ++i)
        bySequence[r.samples[i].sequence] = i;
    std::vector<size_t> moving;
    for (size_t i = 5; i < r.samples.size(); ++i) {
        const Sample& s = r.samples[i];
        if (s.state == zarun::TRACKING && s.reported && s.inView && hasLabel(s, fixtures::kLabelMotion) &&
            insideZone(r, s))
            moving.push_back(i);
    }
    if (moving.size() > 30) {
        int best = 0;
        double bestCost = 1e300;
        for (int lag = 0; lag <= 4; ++lag) {
            double cost = 0.0;
            int n = 0;
            for (size_t i : moving) {
                const auto found = bySequence.find(r.samples[i].sequence - lag);
                if (found == bySequence.end())
                    continue;
                const Sample& past = r.samples[found->second];
                if (!past.inView)
                    continue;
                const cv::Point3d d = r.samples[i].finger - past.truth;
                cost += d.dot(d);
                ++n;
            }
            if (n > 0 && cost / n < bestCost) {
                bestCost = cost / n;
                best = lag;
            }
        }
        totals.lags.push_back(best);
    }
    // Taps: a detected tap (kind 2) matches a true one within its interval
    // or half a second after it.
    std::vector<double> taps;
    for (const auto& [t, kind] : r.actions)
        if (kind == 2)
            taps.push_back(t);
    totals.tapsDetected += static_cast<int>(taps.size());
    std::vector<bool> used(taps.size(), false);
    for (const platform::SceneLabel& label : r.labels) {
        if (label.name == fixtures::kLabelTap) {
            ++totals.tapsTrue;
            for (size_t k = 0; k < taps.size(); ++k)
                if (!used[k] && taps[k] >= label.from && taps[k] <= label.to + 0.5) {
                    used[k] = true;
                    ++totals.tapsMatched;
                    break;
                }
        }
    }
    // Track ends before the hand drops, with the finger in the zone: the
    // user was still pointing there. An end of a track whose reported tip
    // lay on the true one (sideways within kDrifted) ended a good track; one
    // that had drifted off it ended a drift, as it should.
    double drop = INFINITY;
    for (const platform::SceneLabel& label : r.labels)
        if (label.name == fixtures::kLabelDrop)
            drop = std::min(drop, label.from);
    const auto sideways = [](const Sample& s) { return std::hypot(s.finger.x - s.truth.x, s.finger.y - s.truth.y); };
    for (const double t : r.trackEnds) {
        ++totals.trackEnds;
        if (t >= drop || !r.zoneKnown)
            continue;
        const Sample* last = nullptr;  // the last frame reported before the end
        for (const Sample& s : r.samples)
            if (s.t <= t + 1e-6 && s.reported && s.inView)
                last = &s;
        if (last == nullptr || !insideZone(r, *last))
            continue;
        if (sideways(*last) <= kDrifted)
            ++totals.goodEnds;
    }
    // Drifts: the reported tip off the true one sideways by more than
    // kDrifted on kDriftFrames tracked frames in a row with the finger in the
    // zone before the hand drops; ended when a TRACK_TERMINATED follows
    // within the drift or a second after its start.
    int run = 0;
    for (size_t i = 0; i < r.samples.size(); ++i) {
        const Sample& s = r.samples[i];
        const bool off = s.state == zarun::TRACKING && s.reported && s.inView && s.t < drop && r.zoneKnown &&
                         insideZone(r, s) && sideways(s) > kDrifted;
        run = off ? run + 1 : 0;
        if (run != kDriftFrames)
            continue;
        ++totals.drifts;
        const double start = r.samples[i + 1 - kDriftFrames].t;
        double end = INFINITY;
        for (const double t : r.trackEnds)
            if (t >= start)
                end = std::min(end, t);
        if (end - start <= 1.0) {
            ++totals.driftsEnded;
            totals.driftEndFrames.push_back((end - start) * kFps);
        }
    }
    if (r.kind == fixtures::SessionKind::Track || r.kind == fixtures::SessionKind::Still) {
        int tracked = 0;
        for (const Sample& s : r.samples)
            tracked += s.state == zarun::TRACKING ? 1 : 0;
        totals.freeMotionSeconds += tracked / kFps;
        // Taps and open hands: no session's user does either in free motion.
        for (const auto& [t, kind] : r.actions)
            totals.freeMotionGestures += kind == 2 || kind == 4 ? 1 : 0;
    }
    // No session's user opens the hand while tracked.
    for (const auto& [t, kind] : r.actions)
        totals.openHandActions += kind == 4 ? 1 : 0;
}

// A session whose track stays off the tip: most of its scored frames (as
// the RMS counts them) lie more than kOffTipMm from the true tip. Empty
// when the track holds the tip.
std::string offTip(const SessionResult& r)
{
    std::vector<double> errors;
    cv::Point3d mean(0, 0, 0);
    double firstOff = -1.0;
    for (const Sample& s : r.samples) {
        if (s.state != zarun::TRACKING || !s.inView || !s.reported || s.truth.z < 300.0 || s.truth.z > 600.0)
            continue;
        const cv::Point3d e = s.finger - s.truth;
        errors.push_back(cv::norm(e));
        mean += e;
        if (firstOff < 0.0 && errors.back() > kOffTipMm)
            firstOff = s.t;
    }
    const size_t off = static_cast<size_t>(
        std::count_if(errors.begin(), errors.end(), [](double e) { return e > kOffTipMm; }));
    if (errors.size() < 15 || 2 * off < errors.size())
        return {};
    mean *= 1.0 / static_cast<double>(errors.size());
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << r.name << ": " << off << " of " << errors.size()
         << " scored frames off the tip (first at " << std::setprecision(2) << firstOff << " s), median error "
         << std::setprecision(1) << sorted[sorted.size() / 2] << " mm, mean error (" << mean.x << ", " << mean.y
         << ", " << mean.z << ") mm";
    return text.str();
}

std::string percent(int a, int b)
{
    if (b == 0)
        return "n/a";
    std::ostringstream s;
    s << std::fixed << std::setprecision(1) << 100.0 * a / b << "% (" << a << "/" << b << ")";
    return s.str();
}

std::string number(double v, int digits, const char* unit)
{
    if (!std::isfinite(v))
        return "n/a";
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << v << unit;
    return s.str();
}

} // namespace

// The measures of one set of sessions, as numbers for the spread.
struct Measures {
    double wake = NAN, falseWakeups = NAN, rms = NAN, jitter = NAN, trackRate = NAN, lag = NAN, f1 = NAN,
           falsePer10 = NAN, processing = NAN;
};

// Writes the table of the measures of `totals` to `os` and gives them.
Measures report(Totals totals, std::ostream& os)
{
    const double rms = totals.errorSamples ? std::sqrt(totals.squaredError / totals.errorSamples) : NAN;
    const cv::Point3d bias = totals.errorSamples ? totals.bias * (1.0 / totals.errorSamples) : cv::Point3d(NAN, NAN, NAN);
    const double jitter = totals.jitterSamples ? std::sqrt(totals.jitterSquared / totals.jitterSamples) : NAN;
    double lag = NAN;
    if (!totals.lags.empty()) {
        std::sort(totals.lags.begin(), totals.lags.end());
        lag = totals.lags[totals.lags.size() / 2];
    }
    const double precision = totals.tapsDetected ? static_cast<double>(totals.tapsMatched) / totals.tapsDetected : 0.0;
    const double recall = totals.tapsTrue ? static_cast<double>(totals.tapsMatched) / totals.tapsTrue : 0.0;
    const double f1 = precision + recall > 0.0 ? 2.0 * precision * recall / (precision + recall) : 0.0;
    const double falsePer10 = totals.freeMotionSeconds > 0.0
                                  ? totals.freeMotionGestures * 600.0 / totals.freeMotionSeconds
                                  : NAN;
    const auto median = [](std::vector<double>& values) -> double {
        if (values.empty())
            return NAN;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double wall = median(totals.wallMs);
    const double processing = median(totals.processingMs);
    std::ostringstream biasText;
    biasText << std::fixed << std::setprecision(2) << " (bias x " << bias.x << ", y " << bias.y << ", z " << bias.z
             << " mm; " << totals.errorSamples << " frames)";

    os << "| measure | goal | measured |\n|---|---|---|\n";
    os << "| wake-up success on waving scenes | >= 95% | " << percent(totals.woke, totals.wakeScenes)
              << " (coarse stage confirmed the wave in " << percent(totals.fine, totals.wakeScenes) << ") |\n";
    os << "| false wake-ups on hand-free and non-waving scenes | 0 | " << totals.falseWakeups << " of "
              << totals.quietScenes << " |\n";
    os << "| fingertip 3-D RMS error vs ground truth, 30-60 cm | <= 2 mm | " << number(rms, 2, " mm")
              << biasText.str() << " |\n";
    os << "| jitter of a still finger (RMS about its mean) | <= 0.5 mm | " << number(jitter, 2, " mm")
              << " |\n";
    os << "| frames with a track while the finger is in the zone | >= 99% | "
              << percent(totals.trackedInZone, totals.inZone) << " |\n";
    os << "| frames with a track while the finger is in view and range | >= 95% | "
              << percent(totals.trackedInViewAndRange, totals.inViewAndRange) << " (sweep sessions "
              << percent(totals.sweepTrackedInViewAndRange, totals.sweepInViewAndRange) << ") |\n";
    os << "| good tracks ended before the hand drops (finger in the zone, reported tip on it) | 0 | "
       << totals.goodEnds << " (of " << totals.trackEnds << " ends) |\n";
    os << "| drifts (reported tip more than " << kDrifted << " mm off sideways, finger in the zone) ended "
       << "within a second | all | " << percent(totals.driftsEnded, totals.drifts) << ", median "
       << number(median(totals.driftEndFrames), 0, " frames") << " |\n";
    os << "| output latency (frames between a move and the reported move) | <= 1 | "
              << number(lag, 0, " frames") << " (median of " << totals.lags.size() << " sessions) |\n";
    os << "| tap precision / recall (F1) | F1 >= 0.95 | " << number(precision, 2, "") << " / "
              << number(recall, 2, "") << " (F1 " << number(f1, 2, "") << "; " << totals.tapsTrue << " taps) |\n";
    os << "| false gestures per 10 minutes of free motion | <= 1 | " << number(falsePer10, 1, "") << " ("
              << number(totals.freeMotionSeconds, 0, " s") << " tracked) |\n";
    os << "| open-hand actions (no session opens the hand) | 0 | " << totals.openHandActions << " |\n";
    os << "| processing time per 640x480 pair, whole road | <= 8 ms | " << number(processing, 1, " ms")
              << " (median per tracked frame, decoding included; " << number(wall, 1, " ms")
              << " from poll to poll with the simulated camera's rendering) |\n";
    // 60 frames a second leave 16.7 ms a frame; the road is to take half.
    os << "\nAgainst the frame period at 60 fps (16.7 ms): "
              << number(100.0 * processing / (1000.0 / 60.0), 0, " %") << " (goal: at most 50 %)\n";
    Measures measures;
    measures.wake = totals.wakeScenes ? 100.0 * totals.woke / totals.wakeScenes : NAN;
    measures.falseWakeups = totals.falseWakeups;
    measures.rms = rms;
    measures.jitter = jitter;
    measures.trackRate = totals.inZone ? 100.0 * totals.trackedInZone / totals.inZone : NAN;
    measures.lag = lag;
    measures.f1 = f1;
    measures.falsePer10 = falsePer10;
    measures.processing = processing;
    return measures;
}

// Each measure per seed and its spread (the largest less the smallest).
void printSpread(const std::vector<uint64_t>& seeds, const std::vector<Measures>& perSeed)
{
    std::cout << "\nPer seed:\n\n| measure |";
    for (const uint64_t seed : seeds)
        std::cout << " seed " << seed << " |";
    std::cout << " spread |\n|---|";
    for (size_t i = 0; i <= seeds.size(); ++i)
        std::cout << "---|";
    std::cout << "\n";
    const struct {
        const char* name;
        double Measures::*value;
        int digits;
    } rows[] = {{"wake-up success (%)", &Measures::wake, 1},
                {"false wake-ups", &Measures::falseWakeups, 0},
                {"3-D RMS error (mm)", &Measures::rms, 2},
                {"still-finger jitter (mm)", &Measures::jitter, 2},
                {"frames tracked in the zone (%)", &Measures::trackRate, 1},
                {"latency (frames)", &Measures::lag, 0},
                {"tap F1", &Measures::f1, 2},
                {"false gestures per 10 min", &Measures::falsePer10, 1},
                {"engine time per frame (ms)", &Measures::processing, 1}};
    for (const auto& row : rows) {
        std::cout << "| " << row.name << " |";
        double lo = INFINITY, hi = -INFINITY;
        for (const Measures& m : perSeed) {
            const double v = m.*row.value;
            std::cout << " " << number(v, row.digits, "") << " |";
            if (std::isfinite(v)) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        }
        std::cout << " " << (lo <= hi ? number(hi - lo, row.digits, "") : std::string("n/a")) << " |\n";
    }
}

// The error per session depth, over all seeds and per seed.
void printBands(const std::vector<uint64_t>& seeds, const Totals& all, const std::vector<Totals>& perSeed)
{
    std::cout << "\nPer session depth (3-D RMS error, mm; z bias, mm; frames):\n\n| depth | all seeds |";
    for (const uint64_t seed : seeds)
        std::cout << " seed " << seed << " |";
    std::cout << "\n|---|---|";
    for (size_t i = 0; i < seeds.size(); ++i)
        std::cout << "---|";
    std::cout << "\n";
    const auto cell = [](const std::map<int, BandError>& bands, int depth) {
        const auto it = bands.find(depth);
        if (it == bands.end() || it->second.frames == 0)
            return std::string("n/a");
        const BandError& b = it->second;
        std::ostringstream text;
        text << std::fixed << std::setprecision(1) << std::sqrt(b.squared / b.frames) << " (z "
             << std::showpos << b.zBias / b.frames << std::noshowpos << "; " << b.frames << ")";
        return text.str();
    };
    for (const auto& [depth, band] : all.bands) {
        std::cout << "| " << depth << " mm | " << cell(all.bands, depth) << " |";
        for (const Totals& t : perSeed)
            std::cout << " " << cell(t.bands, depth) << " |";
        std::cout << "\n";
    }
}

int main(int argc, char* argv[])
{
    if (argc < 4) {
        std::cerr << "usage: " << argv[0]
                  << " <ZARUN_DATA> <CALIB_DATA> <output folder> [sessions per kind] [seed ...]" << std::endl;
        return 1;
    }
    const std::string zarunData = fs::absolute(argv[1]).string() + "/";
    const std::string calibData = fs::absolute(argv[2]).string() + "/";
    const fs::path out = argv[3];
    const int perKind = argc > 4 ? std::max(1, std::atoi(argv[4])) : 2;
    std::vector<uint64_t> seeds;
    for (int a = 5; a < argc; ++a)
        seeds.push_back(std::strtoull(argv[a], nullptr, 10));
    if (seeds.empty())
        seeds = {2026, 7, 31337};
    ::setenv("ZARUN_DATA", zarunData.c_str(), 1);
    ::setenv("CALIB_DATA", calibData.c_str(), 1);
    std::error_code ec;
    fs::create_directories(out, ec);

    platform::StereoCalibration calibration = platform::StereoCalibration::builtIn();
    std::string error;
    if (!platform::StereoCalibration::load(calibData + "vusk001.xml", calibration, error))
        std::cerr << "calibration: " << error << "; the built-in rig is used" << std::endl;

    // Reports of the engine go to the error stream, never to a key wait.
    data_abstraction::setLogSink([](const char* context, const char* message, int level) {
        if (level >= 2)
            std::cerr << "ERROR (" << context << "): " << message << std::endl;
    });

    const double depths[] = {300.0, 400.0, 500.0, 600.0};
    Totals totals;
    std::vector<Totals> perSeed(seeds.size());
    std::vector<std::string> offTipSessions;
    for (size_t k = 0; k < seeds.size(); ++k) {
        const uint64_t seed = seeds[k];
        int index = 0;
        for (const fixtures::SessionKind kind : fixtures::allSessionKinds()) {
            for (int i = 0; i < perKind; ++i, ++index) {
                const double depth = depths[index % 4];
                const SessionResult r =
                    runSession(kind, seed + static_cast<uint64_t>(index) * 7919, depth, calibration);
                int tracked = 0;
                for (const Sample& s : r.samples)
                    tracked += s.state == zarun::TRACKING ? 1 : 0;
                std::cerr << r.name << ": " << (r.started ? "" : "start-up failed, ") << r.samples.size()
                          << " frames, fine stage " << (r.reachedFine ? "reached" : "not reached") << ", woke "
                          << (r.wokeUp ? "yes" : "no") << ", " << tracked << " tracking frames";
                for (size_t e = 0; e < r.trackEnds.size() && e < r.trackEndReasons.size(); ++e)
                    std::cerr << ", TRACK_TERMINATED " << r.trackEndReasons[e] << " at " << std::fixed
                              << std::setprecision(2) << r.trackEnds[e] << " s" << std::defaultfloat;
                for (const auto& [time, value] : r.wakeupFailures)
                    std::cerr << ", WAKEUP_FAILURE " << value << " at " << std::fixed << std::setprecision(2)
                              << time << " s" << std::defaultfloat;
                std::cerr << std::endl;
                drawSession(r, out / (r.name + ".png"));
                score(r, totals);
                score(r, perSeed[k]);
                const std::string off = offTip(r);
                if (!off.empty())
                    offTipSessions.push_back(off);
            }
        }
    }

    std::cout << "Seeds";
    for (const uint64_t seed : seeds)
        std::cout << " " << seed;
    std::cout << ", " << perKind << " sessions per kind and seed\n\n";
    report(totals, std::cout);
    std::vector<Measures> measures;
    for (const Totals& t : perSeed) {
        std::ostringstream table;  // only the numbers are wanted here
        measures.push_back(report(t, table));
    }
    printSpread(seeds, measures);
    printBands(seeds, totals, perSeed);
    std::cout << "\nSessions whose track stays off the tip (more than " << kOffTipMm
              << " mm on most scored frames): " << offTipSessions.size() << "\n";
    for (const std::string& line : offTipSessions)
        std::cout << "- " << line << "\n";
    std::cout << "\nPictures: " << fs::absolute(out).string() << std::endl;
    return 0;
}
