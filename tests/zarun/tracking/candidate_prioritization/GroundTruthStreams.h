#pragma once
// The prioritisers on the simulated camera's scenes. A scene is filmed at
// 30 frames a second through the generated calibration: each frame is
// rendered once, rectified into the interaction zone's window and set into
// the frame cache, so that the caches and the template matcher see real
// pixels. The 3-D candidates of each frame model what sparse stereo hands
// on for a pointing hand: the fingertip (missing in seeded runs of 1 to 3
// frames, a tenth of the frames), the knuckles and the palm's edge moving
// with the hand, 0 to 3 random candidates in the zone, and every 3 s for 10
// frames a distractor 30 to 60 px above the tip. Every prioritiser of a run
// sees the same frames and candidates, each with the feedback module of its
// own, in the tracking pipeline's order (the probabilistic associator's
// prediction, process, the feedback update).
//
// A frame counts when the tip lies in the zone. Its first output candidate
// keeps the track when it lies within 8 px of the true tip in the window; it
// sits on clutter when it lies within 8 px of a clutter candidate and nearer
// to it than to the tip. A switch is a move from the tip to clutter (frames
// without output in between). The 3-D error of kept frames is taken against
// the engine's reprojection of the true tip.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/PipelineParams.h"
#include "platform/capture/SceneRenderer.h"
#include "platform/capture/SceneScript.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/PrioritizerTestSupport.h"
#include "tools/fixtures/zarun/DenseStereoSectionFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "tools/fixtures/zarun/WakeupSectionFixture.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"

namespace halvern_sdk::test {

// One row of the prioritiser tables: a name and its parameter section.
struct PrioritizerMember {
    const char* name;
    data_abstraction::PIPELINE_MODULE_PARAMS (*section)();
};

inline constexpr const char* kPatches = "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER";
inline constexpr const char* kFlow = "OSTREL_BAYESIAN_POSTERIOR_PATCH_COMPARER_OF";
inline constexpr const char* kLeastCost = "MIN_DISTANCE_TRACK_POSTERIOR";
inline constexpr const char* kSorted = "SORTED_TRACK_POSTERIOR";

// Today's default first.
inline const std::vector<PrioritizerMember>& prioritizerMembers()
{
    static const std::vector<PrioritizerMember> rows{
        {"probabilistic (default)", fixtures::candidatePrioritizationSection},
        {"Bayesian data associator", fixtures::bayesianDataAssociatorSection},
        {"multi-weight", fixtures::multiWeightPrioritizerSection},
        {"new Bayesian", fixtures::newBayesianPrioritizerSection},
        {"multi-hypothesis, image gate", fixtures::multiHypothesisAssociatorSection},
        {"multi-hypothesis, space gate", fixtures::multiHypothesisAssociator3dSection},
        {"multi-track, speeds, least cost",
         [] { return fixtures::multiTrackModularPrioritizerSection("OSTREL_BAYESIAN_POSTERIOR", kLeastCost); }},
        {"multi-track, speeds, sorted",
         [] { return fixtures::multiTrackModularPrioritizerSection("OSTREL_BAYESIAN_POSTERIOR", kSorted); }},
        {"multi-track, patches, least cost",
         [] { return fixtures::multiTrackModularPrioritizerSection(kPatches, kLeastCost); }},
        {"multi-track, patches, sorted", [] { return fixtures::multiTrackModularPrioritizerSection(kPatches, kSorted); }},
        {"multi-track, flow, least cost", [] { return fixtures::multiTrackModularPrioritizerSection(kFlow, kLeastCost); }},
        {"multi-track, flow, sorted", [] { return fixtures::multiTrackModularPrioritizerSection(kFlow, kSorted); }},
    };
    return rows;
}

// What one prioritiser did over the streams of a run.
struct StreamScore {
    int framesInZone = 0;
    int kept = 0;
    int switches = 0;
    int failedFrames = 0;
    double squaredError = 0.0; // over kept frames
    double disparitySquaredError = 0.0; // over kept frames, window pixels
    double keptShare() const { return framesInZone > 0 ? static_cast<double>(kept) / framesInZone : 0.0; }
    double switchesPerMinute() const
    {
        return framesInZone > 0 ? switches / (framesInZone / 30.0 / 60.0) : 0.0;
    }
    double rms() const { return kept > 0 ? std::sqrt(squaredError / kept) : NAN; }
    double disparityRms() const { return kept > 0 ? std::sqrt(disparitySquaredError / kept) : NAN; }
};

// The events every prioritiser of a run met.
struct StreamEvents {
    int dropoutRuns = 0;
    int distractorEpisodes = 0;
    int frames = 0;
    int framesInZone = 0;
};

class GroundTruthStreams {
public:
    static constexpr double kFps = 30.0;
    static constexpr double kKeptPixels = 8.0;

    GroundTruthStreams() : m_rectified(1), m_poses(fixtures::FingerTemplateOptions{}.rotations,
                                                   fixtures::FingerTemplateOptions{}.scales)
    {
        std::string error;
        EXPECT_TRUE(platform::StereoCalibration::load((m_rectified.dir / "vusk001.xml").string(), m_calibration,
                                                      error))
            << error;
        m_published = m_poses.published();
        // What the slave camera's detector publishes too, and both regions.
        m_published.set("slave_template_matcher",
                        static_cast<const zarun::linemod::TemplateMatcher*>(m_poses.matcher.get()));
        for (const char* camera : {"master", "slave"}) {
            m_published.set(std::string(camera) + "_template_matcher_roi", static_cast<const cv::Rect*>(&m_region));
        }
        // The appearance-descriptor module as the tracking pipeline
        // configures it.
        EXPECT_EQ(m_rectified.cache->m_descriptorBuilder->init(fixtures::opticalFlowBuilderParams()), RESULT_OK);
    }

    // Runs dense stereo on every frame before the prioritisers, as the
    // tracking pipeline does, publishing its disparities in the frame cache.
    void runDenseStereo(bool on) { m_denseStereo = on; }

    const data_abstraction::GEOMETRICAL_CALIB_DATA& calibration() const
    {
        return m_rectified.rectification->getCalibData();
    }

    // Runs `sections` side by side over the scene with the candidates of
    // `seed`, adding to `scores` (one per section) and `events`.
    void run(const platform::SceneScript& scene, uint64_t seed,
             const std::vector<data_abstraction::PIPELINE_MODULE_PARAMS>& sections, std::vector<StreamScore>& scores,
             StreamEvents& events)
    {
        scores.resize(sections.size());
        const cv::Size size(640, 480);
        platform::SceneRenderer renderer(scene, m_calibration);
        auto& cache = *m_rectified.cache;
        auto& handler = *cache.m_physicalRoiHandler;
        const int frames = static_cast<int>(std::floor(scene.duration() * kFps)) + 1;

        // The zone around the tip's whole path, as wide as the hand needs.
        // (The window state's full-resolution records reproject the tip.)
        data_abstraction::PhysicalROI zone;
        zone.box3D = box(-150.0f, 150.0f, -100.0f, 100.0f, 300.0f, 650.0f);
        ASSERT_EQ(handler.update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
        cv::Point3f low(1e9f, 1e9f, 1e9f), high(-1e9f, -1e9f, -1e9f);
        for (int k = 0; k < frames; ++k) {
            platform::HandKeyframe key;
            if (!scene.handAt(k / kFps, key)) continue;
            data_abstraction::Candidate3D tip;
            if (!engineCandidate(key.tip, size, tip, false, nullptr, nullptr, false)) continue;
            low = cv::Point3f(std::min(low.x, tip.x), std::min(low.y, tip.y), std::min(low.z, tip.z));
            high = cv::Point3f(std::max(high.x, tip.x), std::max(high.y, tip.y), std::max(high.z, tip.z));
        }
        ASSERT_LT(low.x, high.x) << "no tip in view";
        zone.box3D = box(low.x - 80.0f, high.x + 80.0f, low.y - 80.0f, high.y + 80.0f, low.z - 60.0f,
                         high.z + 60.0f);
        ASSERT_EQ(handler.update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
        ASSERT_EQ(cache.m_descriptorBuilder->reset(handler.getRoi()), RESULT_OK);
        m_region = cv::Rect(0, 0, static_cast<int>(handler.getWorkingCols()), static_cast<int>(handler.getWorkingRows()));

        std::unique_ptr<zarun::DenseStereo> dense;
        if (m_denseStereo) {
            dense = zarun::DenseStereo::create("DENSE_STEREO", 0, cache);
            data_abstraction::ParameterSet params = fixtures::denseStereoSection().params;
            params.set("calibration_data", calibration());
            params.set("min_blob_distance", 200);
            params.set("max_blob_distance", 800);
            ASSERT_EQ(dense->init(params), RESULT_OK);
        }

        std::vector<Running> members;
        for (const auto& section : sections) members.push_back(start(section));
        for (const Running& m : members) {
            if (!m.module) return;
        }

        std::mt19937 rng(static_cast<uint32_t>(seed));
        std::normal_distribution<float> unit(0.0f, 1.0f);
        std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
        // The tip's dropouts: runs of 1 to 3 frames, a tenth of the frames.
        std::vector<bool> missing(static_cast<size_t>(frames), false);
        for (int k = 0; k < frames;) {
            if (uniform(rng) < 0.055f) {
                const int length = 1 + static_cast<int>(uniform(rng) * 3.0f) % 3;
                for (int i = 0; i < length && k < frames; ++i) missing[static_cast<size_t>(k++)] = true;
                ++events.dropoutRuns;
                ++k; // a run ends before the next may start
            } else {
                ++k;
            }
        }

        data_abstraction::ZarunFrame raw;
        raw.allocate(size.height, size.width, static_cast<size_t>(size.area()) * 3);
        float distractorUp = 0.0f, distractorSide = 0.0f;
        for (int k = 0; k < frames; ++k) {
            const double t = k / kFps;
            const uint64_t stamp = 1000 + static_cast<uint64_t>(std::llround(k * 1000.0 / kFps));
            for (int view = 0; view < 2; ++view) {
                cv::Mat image;
                raw.getImage(image, view);
                renderer.render(view, t, size, platform::SensorResponse{}, static_cast<uint32_t>(k), image);
            }
            raw.timeStamp = {stamp, stamp};
            data_abstraction::ZarunFrame rectifiedFrame = raw;
            ASSERT_EQ(m_rectified.rectification->getRectifiedFrames(cache, rectifiedFrame), RESULT_OK) << t;
            const data_abstraction::ZarunFrame window = cache.m_remappedFrameBuffer->buffer.front();
            ASSERT_EQ(cache.m_frameCache->setFrame(window), RESULT_OK);
            if (dense) {
                ASSERT_EQ(dense->process(window), RESULT_OK) << t;
            }
            // The pipeline lets the descriptor builders digest every frame.
            ASSERT_EQ(cache.m_descriptorBuilder->process(cache), RESULT_OK);
            ++events.frames;

            // The candidates of the frame, in full-frame pixels first.
            std::vector<data_abstraction::Candidate3D> input, clutter;
            data_abstraction::Candidate3D truth;
            bool tipInZone = false;
            platform::HandKeyframe key;
            const bool hand = scene.handAt(t, key);
            auto measured = [&](const cv::Vec3d& p, float confidence, int rotation, float scale,
                                data_abstraction::Candidate3D& out) {
                if (!engineCandidate(p, size, out, true, &unit, &rng)) return false;
                out.confidence = std::min(100.0f, confidence);
                for (int c = 0; c < 2; ++c) {
                    out.templateRef[c] = m_poses.database().getReference(rotation, scale);
                    out.templateClass[c] = data_abstraction::TEMPLATE_CLASS_FINGER;
                }
                return inWindow(out, handler);
            };
            if (hand) {
                const Hand h = handPoints(scene, key);
                int rotation = 0;
                float scale = 1.0f;
                fingerPose(h, scene, size, rotation, scale);
                tipInZone = engineCandidate(key.tip, size, truth, false) && inWindow(truth, handler) &&
                            truth.z >= zone.box3D.zRange.first && truth.z <= zone.box3D.zRange.second;
                data_abstraction::Candidate3D c;
                const float tipConfidence = 90.0f + 3.0f * unit(rng);
                if (!missing[static_cast<size_t>(k)] && measured(key.tip, tipConfidence, rotation, scale, c)) {
                    input.push_back(c);
                }
                for (const cv::Vec3d& p : {h.indexKnuckle, h.middleKnuckle, h.palmEdge}) {
                    if (uniform(rng) < 0.7f &&
                        measured(p, 85.0f + 5.0f * unit(rng), rotation + static_cast<int>(10.0f * unit(rng)), scale,
                                 c)) {
                        input.push_back(c);
                        clutter.push_back(c);
                    }
                }
                // Every 3 s, 10 frames long: something finger-like above the tip.
                const int phase = (k + static_cast<int>(1.5 * kFps)) % static_cast<int>(3.0 * kFps);
                if (phase == 0) {
                    distractorUp = 30.0f + 30.0f * uniform(rng);
                    distractorSide = 10.0f * (2.0f * uniform(rng) - 1.0f);
                    if (tipInZone) ++events.distractorEpisodes;
                }
                if (phase < 10 && k >= static_cast<int>(1.5 * kFps) && tipInZone) {
                    c = truth;
                    c.u += distractorSide + unit(rng);
                    c.v -= distractorUp + unit(rng);
                    c.d += 0.3f * unit(rng);
                    handler.reproject2DInROIto3D(c);
                    c.confidence = std::min(100.0f, 88.0f + 4.0f * unit(rng));
                    for (int cam = 0; cam < 2; ++cam) {
                        c.templateRef[cam] = m_poses.database().getReference(rotation, scale);
                        c.templateClass[cam] = data_abstraction::TEMPLATE_CLASS_FINGER;
                    }
                    if (inWindow(c, handler)) {
                        input.push_back(c);
                        clutter.push_back(c);
                    }
                }
            }
            // Random ones anywhere in the zone.
            const int randomCount = static_cast<int>(uniform(rng) * 4.0f) % 4;
            for (int i = 0; i < randomCount; ++i) {
                data_abstraction::Candidate3D c;
                const float depth = zone.box3D.zRange.first +
                                    uniform(rng) * (zone.box3D.zRange.second - zone.box3D.zRange.first);
                c.u = uniform(rng) * static_cast<float>(handler.getWorkingCols());
                c.v = uniform(rng) * static_cast<float>(handler.getWorkingRows());
                c.d = handler.depth2Disparity(depth); // in the window
                handler.reproject2DInROIto3D(c);
                c.confidence = std::min(100.0f, 82.0f + 5.0f * unit(rng));
                const int rotation = static_cast<int>(120.0f * uniform(rng)) - 60;
                for (int cam = 0; cam < 2; ++cam) {
                    c.templateRef[cam] = m_poses.database().getReference(rotation, 1.0f);
                    c.templateClass[cam] = data_abstraction::TEMPLATE_CLASS_FINGER;
                }
                if (inWindow(c, handler)) {
                    input.push_back(c);
                    clutter.push_back(c);
                }
            }
            std::shuffle(input.begin(), input.end(), rng);
            data_abstraction::ListCandidates3D list;
            for (const auto& c : input) list.add(c);
            if (tipInZone) ++events.framesInZone;

            for (size_t i = 0; i < members.size(); ++i) {
                Running& m = members[i];
                StreamScore& s = scores[i];
                if (m.pda != nullptr) m.pda->predictState(window);
                if (m.module->process(window, list, &m.slot, &m_published) != RESULT_OK) ++s.failedFrames;
                m.cache->m_feedbackCand->update(*m.out, stamp);
                if (!tipInZone) continue;
                ++s.framesInZone;
                bool kept = false, onClutter = false;
                if (m.out->size() > 0) {
                    const data_abstraction::TrackerCandidate& first = (*m.out)[0];
                    const double toTip = std::hypot(first.u - truth.u, first.v - truth.v);
                    kept = toTip <= kKeptPixels;
                    double toClutter = 1e9;
                    for (const auto& c : clutter) {
                        toClutter = std::min(toClutter, static_cast<double>(std::hypot(first.u - c.u, first.v - c.v)));
                    }
                    onClutter = !kept && toClutter <= kKeptPixels && toClutter < toTip;
                    if (kept) {
                        const double dx = first.x - truth.x, dy = first.y - truth.y, dz = first.z - truth.z;
                        s.squaredError += dx * dx + dy * dy + dz * dz;
                        s.disparitySquaredError += (first.d - truth.d) * (first.d - truth.d);
                    }
                }
                s.kept += kept ? 1 : 0;
                // A frame without output leaves the track where it was.
                if (onClutter && m.on == On::Tip) ++s.switches;
                if (kept) m.on = On::Tip;
                if (onClutter) m.on = On::Clutter;
            }
        }
        raw.release();
    }

private:
    enum class On { Nothing, Tip, Clutter };

    // A prioritiser of a run: a cache of its own that shares every module of
    // the run's cache but the feedback.
    struct Running {
        std::shared_ptr<zarun::ZarunCache> cache;
        std::unique_ptr<zarun::CandidatePrioritization> module;
        zarun::ProbabilisticDataAssociator* pda = nullptr;
        std::unique_ptr<data_abstraction::ListTrackerCandidates> out =
            std::make_unique<data_abstraction::ListTrackerCandidates>();
        data_abstraction::ITrackerCandidates* slot = nullptr;
        On on = On::Nothing; // where the first output last was
    };

    Running start(const data_abstraction::PIPELINE_MODULE_PARAMS& section)
    {
        const auto& base = *m_rectified.cache;
        Running r;
        r.cache = std::make_shared<zarun::ZarunCache>(
            base.m_physicalRoiHandler, std::make_shared<zarun::FeedbackCand>(), base.m_frameCache,
            base.m_colorModel, base.m_descriptorBuilder, base.m_rawFrameBuffer, base.m_remappedBandedFrameBuffer,
            base.m_remappedFrameBuffer);
        r.cache->m_rectification = base.m_rectification;
        EXPECT_EQ(r.cache->m_feedbackCand->reset(*base.m_physicalRoiHandler,
                                                 const_cast<zarun::linemod::TemplateDatabase&>(m_poses.database()),
                                                 static_cast<int>(kFps)),
                  RESULT_OK);
        r.module = zarun::CandidatePrioritization::create(section.type, zarun::TRACKING, *r.cache);
        EXPECT_NE(r.module, nullptr) << section.type;
        if (!r.module) return r;
        // What the pipeline factory adds to every module's parameters.
        data_abstraction::ParameterSet params = section.params;
        if (!params.isDefined("calibration_data")) params.set("calibration_data", calibration());
        if (!params.isDefined("calibration_data_half_resolution")) {
            params.set("calibration_data_half_resolution", m_rectified.rectification->getCalibDataHalf());
        }
        EXPECT_EQ(r.module->init(params), RESULT_OK) << section.type;
        EXPECT_EQ(r.module->reset(base.m_physicalRoiHandler->getRoi()), RESULT_OK) << section.type;
        r.pda = dynamic_cast<zarun::ProbabilisticDataAssociator*>(r.module.get());
        r.slot = r.out.get();
        return r;
    }

    // The points of the scene's hand a detector also answers on.
    struct Hand {
        cv::Vec3d tip, knuckleDirection, indexKnuckle, middleKnuckle, palmEdge;
    };
    static Hand handPoints(const platform::SceneScript& s, const platform::HandKeyframe& k)
    {
        auto unitOf = [](const cv::Vec3d& v) {
            const double n = cv::norm(v);
            return n > 1e-12 ? v / n : cv::Vec3d(0, 0, 1);
        };
        const cv::Vec3d f = unitOf(k.direction);
        const cv::Vec3d toward(0.0, 0.0, -1.0);
        const cv::Vec3d n = unitOf(toward - f * toward.dot(f));
        const cv::Vec3d side = unitOf(f.cross(n));
        const double r = s.fingerRadius, spacing = s.palmWidth / 4.0;
        Hand h;
        h.tip = k.tip;
        h.knuckleDirection = f;
        // The surface the camera sees, a finger's radius in front of the axis.
        h.indexKnuckle = k.tip - f * s.fingerLength + n * r;
        const cv::Vec3d centre = k.tip - f * s.fingerLength - f * (s.palmLength / 2.0 - r) - side * (1.5 * spacing);
        h.middleKnuckle = centre + f * (s.palmLength / 2.0 - r) - side * (0.5 * spacing) + n * r;
        h.palmEdge = centre - side * (s.palmWidth / 2.0);
        return h;
    }

    // The rectified full-frame master pixel and disparity of a point of the
    // master camera's frame, as the rectified cameras see it.
    bool rectifiedPixel(const cv::Vec3d& p, const cv::Size& size, cv::Point2d& at, double& disparity) const
    {
        const cv::Vec3d r = cv::Matx33d(m_calibration.rectRotation[0]) * p;
        cv::Point2d seen[2];
        for (int v = 0; v < 2; ++v) {
            const cv::Matx34d P(m_calibration.scaledP(v, size));
            const cv::Vec3d h = P * cv::Vec4d(r[0], r[1], r[2], 1.0);
            if (!(h[2] > 1e-6)) return false;
            seen[v] = cv::Point2d(h[0] / h[2], h[1] / h[2]);
        }
        at = seen[0];
        disparity = seen[0].x - seen[1].x;
        return disparity > 0.0;
    }

    // A scene point as a 3-D candidate: its pixels (with measurement noise
    // when asked) in the zone's window and the engine's reprojection of them.
    bool engineCandidate(const cv::Vec3d& p, const cv::Size& size, data_abstraction::Candidate3D& out, bool noisy,
                         std::normal_distribution<float>* unit = nullptr, std::mt19937* rng = nullptr,
                         bool inWindow = true) const
    {
        cv::Point2d at;
        double disparity = 0.0;
        if (!rectifiedPixel(p, size, at, disparity)) return false;
        const auto& handler = *m_rectified.cache->m_physicalRoiHandler;
        out = data_abstraction::Candidate3D();
        out.u = static_cast<float>(at.x);
        out.v = static_cast<float>(at.y);
        out.d = static_cast<float>(disparity);
        if (noisy) {
            out.u += 1.0f * (*unit)(*rng);
            out.v += 1.0f * (*unit)(*rng);
            out.d += 0.3f * (*unit)(*rng);
        }
        handler.reproject2Dto3D(out);
        if (inWindow) handler.project3Dto2DInROI(out);
        return std::isfinite(out.z) && out.z > 0.0f;
    }

    // The finger's angle in the master image (0 pointing up, counter-
    // clockwise positive) and its width against the templates' finger.
    void fingerPose(const Hand& h, const platform::SceneScript& s, const cv::Size& size, int& rotation,
                    float& scale) const
    {
        cv::Point2d tip, knuckle;
        double dt = 0.0, dk = 0.0;
        if (!rectifiedPixel(h.tip, size, tip, dt) ||
            !rectifiedPixel(h.tip - h.knuckleDirection * 30.0, size, knuckle, dk)) {
            return;
        }
        rotation = static_cast<int>(std::lround(std::atan2(-(tip.x - knuckle.x), -(tip.y - knuckle.y)) * 180.0 / M_PI));
        const auto& handler = *m_rectified.cache->m_physicalRoiHandler;
        const float scaleWindow = handler.getState() == zarun::ROI_HANDLER_WINDOW ? handler.getScale() : 1.0f;
        const double focal = cv::Matx34d(m_calibration.scaledP(0, size))(0, 0);
        const double widthPixels = 2.0 * s.fingerRadius * focal / std::max(1.0, h.tip[2]) * scaleWindow;
        scale = static_cast<float>(widthPixels / fixtures::FingerGeometry{}.width);
    }

    static bool inWindow(const data_abstraction::Candidate3D& c, const zarun::PhysicalROIHandler& handler)
    {
        return c.u >= 0.0f && c.v >= 0.0f && c.u < static_cast<float>(handler.getWorkingCols()) &&
               c.v < static_cast<float>(handler.getWorkingRows());
    }

    RectifiedCache m_rectified;
    PoseMatcher m_poses;
    platform::StereoCalibration m_calibration;
    data_abstraction::ParameterSet m_published;
    cv::Rect m_region;
    bool m_denseStereo = false;
};

} // namespace halvern_sdk::test
