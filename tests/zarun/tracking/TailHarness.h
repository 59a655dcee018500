#pragma once
// The tracking tail on scripted scenes: the renderer's true fingertip,
// stepped at 30 frames a second, becomes the candidate (rectified u, v, d
// through the rectification, x, y, z reprojected by the interaction-zone
// handler in its tracking state), with seeded jitter and dropouts, and runs
// through a prioritizer, the tracker of a tracking section and the
// go-to-sleep detector of the default tracking section. Options put the
// tracking section's data associator in place of a prioritizer that selects
// the first candidate, round the disparities to whole window pixels as
// sparse stereo gives them, and run an interaction-zone mover before each
// frame, as the flow control does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/ParameterReader.h"
#include "platform/capture/SceneRenderer.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "tools/fixtures/zarun/FlowControlSectionFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "tools/fixtures/zarun/TrackingTailSectionFixture.h"
#include "zarun/moving/RoiMover.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/candidate_prioritization/EmptyPrioritizer.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"
#include "zarun/tracking/tracker/TrackerDirector.h"
#include "zarun/tracking/tracker/TrackerLogic.h"

namespace halvern_sdk::test::tail {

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

// The tracking part of a session: from two seconds into the wake-up hold (the
// fine stage has confirmed the finger by then) to the drop.
inline std::pair<double, double> trackingPart(const platform::SceneScript& scene)
{
    double from = 0.0, to = scene.duration();
    for (const platform::SceneLabel& l : scene.labels) {
        if (l.name == fixtures::kLabelWakeHold) from = l.from + 2.0;
        if (l.name == fixtures::kLabelDrop) to = l.from;
    }
    return {from, to};
}

inline uint64_t frameMs(size_t k) { return static_cast<uint64_t>(std::llround(static_cast<double>(k) * kPeriodMs)); }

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

inline zarun::EventCallback callbackFor(const std::shared_ptr<Terminations>& record, uint64_t stamp)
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
    Candidate3D output;     // the first tracked candidate, when tracked
    BoundingBox3D zone;     // the interaction zone the frame was processed in
    bool moved = false;     // the mover moved the zone before the frame
    // The first prioritised candidate's status and selection (NOT_TRACKING
    // when none).
    data_abstraction::TRACK_STATUS prioritised = data_abstraction::NOT_TRACKING;
    bool selected = false;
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

inline TailConfig readConfig()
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

// What the tail runs besides the default tracking section's tracker logic
// and true-negative detector.
struct TailOptions {
    // The "tracker" entry.
    data_abstraction::PIPELINE_MODULE_PARAMS tracker = fixtures::trackerSection();
    // Disparities rounded to whole window pixels, as sparse stereo gives
    // them (x, y, z follow).
    bool wholePixelDisparity = false;
    // The tracking section's data associator (predicting each frame) in
    // place of the prioritizer that selects the first candidate.
    bool associate = false;
    // The "roi_mover" entry of a mover run before each frame on the previous
    // frame's prioritised candidates; the tracking starts in the zone that
    // the switch to tracking builds around the first visible tip. None: the
    // zone stays where it is.
    std::optional<data_abstraction::PIPELINE_MODULE_PARAMS> mover;
};

// The tail over a loaded rectification, the renderer of a scene through the
// same calibration, and the harness that hands the true fingertip over.
// Candidates carry the generator's finger template (0 degrees) in both
// cameras, and the intermediate results its matcher, as the detectors
// publish them.
class TailHarness {
public:
    explicit TailHarness(TailOptions options = {}) : m_config(readConfig()), m_options(std::move(options))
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
        auto tracker = m_options.tracker;
        auto detector = fixtures::trueNegativeDetectorSection();
        tracker.params.merge(common);
        detector.params.merge(common);
        if (m_options.associate) {
            auto section = fixtures::candidatePrioritizationSection();
            section.params.merge(common);
            section.params.merge(fixtures::trackingPipelineParams());
            m_prioritizer = zarun::CandidatePrioritization::create(section.type, zarun::TRACKING, cache());
            EXPECT_TRUE(m_prioritizer);
            if (m_prioritizer) {
                EXPECT_EQ(m_prioritizer->init(section.params), RESULT_OK);
            }
        } else {
            m_prioritizer = std::make_unique<FirstSelectingPrioritizer>(zarun::TRACKING, cache());
            ParameterSet none;
            EXPECT_EQ(m_prioritizer->init(none), RESULT_OK);
        }
        m_tracker = zarun::Tracker::create(tracker.type, zarun::TRACKING, cache());
        m_detector = zarun::TrueNegativeDetector::create(detector.type, zarun::TRACKING, cache());
        EXPECT_TRUE(m_tracker && m_detector);
        if (m_tracker) {
            EXPECT_EQ(m_tracker->init(tracker.params), RESULT_OK);
        }
        if (m_detector) {
            EXPECT_EQ(m_detector->init(detector.params), RESULT_OK);
        }
        if (m_options.mover) {
            auto mover = *m_options.mover;
            mover.params.merge(fixtures::flowControlOwnParams());
            m_mover = zarun::RoiMover::create(mover.type, zarun::LISTENING_COARSE, cache());
            EXPECT_TRUE(m_mover);
            if (m_mover) {
                EXPECT_EQ(m_mover->init(mover.params), RESULT_OK);
            }
        }
        m_intermediates = m_templates.published();
        EXPECT_EQ(cache().m_feedbackCand->reset(handler(), const_cast<zarun::linemod::TemplateDatabase&>(
                                                               m_templates.database()),
                                                static_cast<int>(kFps)),
                  RESULT_OK);
    }

    const TailConfig& config() const { return m_config; }
    const zarun::ZarunCache& cache() const { return *m_rectified.cache; }
    zarun::PhysicalROIHandler& handler() const { return *m_rectified.cache->m_physicalRoiHandler; }
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calibration() const
    {
        return m_rectified.rectification->getCalibData();
    }

    // The true fingertip in the engine's frame: rectified (u, v, d) from the
    // camera-frame position, reprojected by the handler. False when the tip is
    // outside either camera's valid rectified area.
    bool truthAt(const platform::GroundTruthRecord& g, Candidate3D& out) const
    {
        if (!g.handPresent || g.tip.z <= 0.0) return false;
        const auto& calib = calibration();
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
        const auto& box = calibration().ValidBox;
        const auto at = [&box](data_abstraction::VALID_BOX_INDEX i) { return static_cast<float>(box[i]); };
        using namespace data_abstraction;
        return u >= at(VALID_BOX_MASTER_COL_START) + columns && u <= at(VALID_BOX_MASTER_COL_END) - columns &&
               v >= at(VALID_BOX_MASTER_ROW_START) + rows && v <= at(VALID_BOX_MASTER_ROW_END) - rows &&
               u - d >= at(VALID_BOX_SLAVE_COL_START) + columns && u - d <= at(VALID_BOX_SLAVE_COL_END) - columns &&
               v >= at(VALID_BOX_SLAVE_ROW_START) + rows && v <= at(VALID_BOX_SLAVE_ROW_END) - rows;
    }

    // Whether a position (engine frame) is inside the usable volume when
    // moved to the corners of the box of +-(dx, dy, dz) around it: at some
    // corner (`any`) or at every corner. The volume is the valid areas less
    // (columns, rows) pixels and the depths from `nearest` to `farthest`
    // (default: the true-negative detector's margins and limits).
    bool insideVolume(const Candidate3D& p, float dx, float dy, float dz, bool any) const
    {
        const float md = m_config.margins[2];
        return insideVolume(p, dx, dy, dz, any, m_config.margins[0], m_config.margins[1],
                            static_cast<float>(m_config.minDistance) + md,
                            static_cast<float>(m_config.maxDistance) - md);
    }
    bool insideVolume(const Candidate3D& p, float dx, float dy, float dz, bool any, float columns, float rows,
                      float nearest, float farthest) const
    {
        int inside = 0, corners = 0;
        for (float sx : {-1.0f, 1.0f}) {
            for (float sy : {-1.0f, 1.0f}) {
                for (float sz : {-1.0f, 1.0f}) {
                    Candidate3D c;
                    c.x = p.x + sx * dx;
                    c.y = p.y + sy * dy;
                    c.z = p.z + sz * dz;
                    handler().project3Dto2D(c);
                    const bool in = inValidArea(c.u, c.v, c.d, columns, rows) && c.z >= nearest && c.z < farthest;
                    inside += in ? 1 : 0;
                    ++corners;
                }
            }
        }
        return any ? inside > 0 : inside == corners;
    }

    // The zone the switch to tracking builds around a tip: the tracking
    // zone's size about it, shifted into the admissible space.
    void wakeUpAround(const Candidate3D& tip)
    {
        std::vector<float> size;
        fixtures::flowControlOwnParams()["roi_width_tracking_xyz"] >> size;
        data_abstraction::PhysicalROI zone;
        zone.box3D.xRange = {tip.x - size[0] / 2, tip.x + size[0] / 2};
        zone.box3D.yRange = {tip.y - size[1] / 2, tip.y + size[1] / 2};
        zone.box3D.zRange = {tip.z - size[2] / 2, tip.z + size[2] / 2};
        int side = 0;
        EXPECT_EQ(utils::shiftPhysicalROIToAdmissible(handler(), zone, side, {200.0f, 700.0f}, false, {}), RESULT_OK);
        EXPECT_EQ(cache().update(zone), RESULT_OK);
        // As the tracking pipeline's reset: every stage starts in the zone.
        const data_abstraction::PhysicalROI& current = handler().getRoi();
        EXPECT_EQ(m_prioritizer->reset(current), RESULT_OK);
        EXPECT_EQ(m_tracker->reset(current), RESULT_OK);
        EXPECT_EQ(m_detector->reset(current), RESULT_OK);
    }

    // Steps a scene at 30 fps for `seconds` and runs every frame through the
    // tail; time stamps start at 0. Without `jitter` the candidates lie on
    // the truth (less the disparity's rounding); without `dropouts` every
    // frame with the tip in view has its candidate.
    std::vector<FrameLog> run(const platform::SceneScript& scene, double seconds, uint32_t seed,
                              const std::shared_ptr<Terminations>& record, bool jitter = true, bool dropouts = true)
    {
        const platform::SceneRenderer renderer(scene, m_rig);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> jitterXY(-kJitterXY, kJitterXY), jitterZ(-kJitterZ, kJitterZ);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        std::uniform_int_distribution<int> dropLength(1, 3);
        int dropping = 0;
        bool woken = !m_mover;

        std::unique_ptr<ITrackerCandidates> prioritized, tracked, detected;
        const zarun::TrackerLogic* logic = trackerLogic();
        auto* pda = dynamic_cast<zarun::ProbabilisticDataAssociator*>(m_prioritizer.get());
        std::vector<FrameLog> log;
        for (size_t k = 0; static_cast<double>(frameMs(k)) <= seconds * 1000.0; ++k) {
            FrameLog f;
            f.t = frameMs(k);
            const platform::GroundTruthRecord g = renderer.groundTruth(static_cast<double>(f.t) / 1000.0,
                                                                       m_rig.imageSize);
            f.visible = truthAt(g, f.truth);
            if (dropouts && dropping == 0 && unit(rng) < kDropoutRate) dropping = dropLength(rng);
            f.delivered = f.visible && dropping == 0;
            if (dropping > 0) --dropping;

            data_abstraction::ZarunFrame frame;
            frame.timeStamp = {f.t, f.t};
            frame.rows = static_cast<uint32_t>(handler().getRoiSize().height);
            frame.cols = static_cast<uint32_t>(handler().getRoiSize().width);
            if (!woken && f.visible) {
                wakeUpAround(f.truth);
                woken = true;
            } else if (m_mover && woken) {
                // As the flow control runs it: before the frame, on the
                // previous frame's prioritised candidates unless stale.
                const ListTrackerCandidates previous = cache().m_feedbackCand->getCandidates(f.t);
                EXPECT_EQ(m_mover->process(frame, previous, nullptr), RESULT_OK) << "frame at " << f.t << " ms";
                f.moved = m_mover->m_roiMoved;
            }
            f.zone = handler().getRoi().box3D;

            ListCandidates3D input;
            if (f.delivered) {
                Candidate3D c = f.truth;
                if (jitter) {
                    c.x += jitterXY(rng);
                    c.y += jitterXY(rng);
                    c.z += jitterZ(rng);
                }
                handler().project3Dto2DInROI(c);
                if (m_options.wholePixelDisparity) {
                    c.d = std::round(c.d);
                    handler().reproject2DInROIto3D(c);
                }
                const data_abstraction::DatabaseEntryReference finger(m_templates.indexOf(0),
                                                                      &m_templates.database());
                c.templateRef = {finger, finger};
                c.templateClass = {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER};
                input.add(c);
            }
            ITrackerCandidates* p = prioritized.release();
            ITrackerCandidates* q = tracked.release();
            ITrackerCandidates* r = detected.release();
            if (pda != nullptr) pda->predictState(frame);
            const RESULT a = m_prioritizer->process(frame, input, &p, &m_intermediates);
            prioritized.reset(p);
            if (a == RESULT_OK) cache().m_feedbackCand->update(*prioritized, f.t);
            const RESULT b = a == RESULT_OK ? m_tracker->process(frame, *prioritized, &q, &m_intermediates) : a;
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
            if (f.tracked > 0) f.output = dynamic_cast<ListTrackerCandidates&>(*tracked)[0];
            if (prioritized->size() > 0) {
                const TrackerCandidate& first = dynamic_cast<ListTrackerCandidates&>(*prioritized)[0];
                f.prioritised = first.trackStatus;
                f.selected = first.selected;
            }
            log.push_back(f);
        }
        m_detector->m_eventCallback = nullptr;
        return log;
    }

private:
    // The tracker logic the tracker runs last (itself or a director's last).
    const zarun::TrackerLogic* trackerLogic() const
    {
        zarun::Tracker* t = m_tracker.get();
        while (auto* director = dynamic_cast<zarun::TrackerDirector*>(t)) {
            if (director->moduleCount() == 0) return nullptr;
            t = director->subTracker(director->moduleCount() - 1);
        }
        return dynamic_cast<const zarun::TrackerLogic*>(t);
    }

    TailConfig m_config;
    TailOptions m_options;
    RectifiedCache m_rectified;
    MatcherFixture m_templates;
    ParameterSet m_intermediates;
    platform::StereoCalibration m_rig;
    std::unique_ptr<zarun::CandidatePrioritization> m_prioritizer;
    std::unique_ptr<zarun::Tracker> m_tracker;
    std::unique_ptr<zarun::TrueNegativeDetector> m_detector;
    std::unique_ptr<zarun::RoiMover> m_mover;
};

} // namespace halvern_sdk::test::tail
