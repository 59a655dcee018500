#pragma once
// The simulated camera's pointing-hand run that the checks on real detector
// output share: 60 frames of a pointing hand 300-600 mm away, finger turned
// up to 60 degrees either way, rendered through the calibration the engine
// loads, sent through the MJPEG round trip and rectified into the tracking
// window around the true tip; and each camera's "Empty" chain and
// template-matching detector with the generator's database. The truth is the
// renderer's fingertip carried into each rectified window.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include "platform/capture/MjpegEncoder.h"
#include "platform/capture/SceneRenderer.h"
#include "tests/zarun/object_detection/candidate_detector/DetectorTestSupport.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/Segmentor.h"

namespace halvern_sdk::test {

// The renderer's tip in one frame's tracking window.
struct SimulatedWindowTruth {
    double depth = 0.0;                     // mm, the renderer's tip
    std::array<cv::Point2d, 2> tip;         // per camera, window pixels
    std::array<double, 2> fingerWidth{};    // per camera, window pixels

    // The frame's 10-cm depth band (its lower bound in mm).
    int band() const { return static_cast<int>(depth / 100.0) * 100; }
    // A candidate names the tip within a third of the finger's width, and
    // never less than 5 px.
    double hitRadius(int camera) const { return std::max(5.0, fingerWidth[camera] / 3.0); }
};

class SimulatedPointingRun {
public:
    static constexpr int kFrames = 60;
    static constexpr double kFramePeriod = 0.1; // seconds between the scene's keyframes

    // Tips 300..600 mm away spread over the view, the finger turned up to 60
    // degrees either way; one keyframe per frame.
    static platform::SceneScript scene()
    {
        platform::SceneScript scene;
        scene.loop = false;
        cv::RNG rng(2024);
        for (int i = 0; i < kFrames; ++i) {
            platform::HandKeyframe k;
            k.time = i * kFramePeriod;
            const double z = 300.0 + 300.0 * (i + 0.5) / kFrames;
            const double angle = (rng.uniform(-60.0, 60.0)) * CV_PI / 180.0;
            k.tip = cv::Vec3d(rng.uniform(-0.08, 0.08) * z, rng.uniform(-0.06, 0.06) * z, z);
            k.direction = cv::Vec3d(std::sin(angle), -std::cos(angle), -0.15);
            k.pointing = 1.0;
            scene.path.push_back(k);
        }
        return scene;
    }

    SimulatedPointingRun() : m_raw(makeRawFrame(kSize.height, kSize.width, 0))
    {
        if (platform::StereoCalibration::load(m_rc.dir.str() + data_abstraction::CALIBRATION_FILE_NAME, m_calibration,
                                              m_error)) {
            m_renderer = std::make_unique<platform::SceneRenderer>(scene(), m_calibration);
        }
    }

    // Whether the calibration loaded (the renderer exists).
    ::testing::AssertionResult loaded() const
    {
        if (m_renderer) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << m_error;
    }

    // Renders frame `i` in both views, sends it through the MJPEG round
    // trip, centres the tracking zone on the true tip, rectifies into the
    // cache's window (window()) and sets the frame cache to it.
    ::testing::AssertionResult prepare(int i, SimulatedWindowTruth& truth)
    {
        if (!m_renderer) return loaded();
        const double t = i * kFramePeriod;
        const platform::GroundTruthRecord record = m_renderer->groundTruth(t, kSize);
        if (!(record.handPresent && record.inImage[0] && record.inImage[1])) {
            return ::testing::AssertionFailure() << "frame " << i << ": the tip is not in both views";
        }
        for (int view = 0; view < 2; ++view) {
            cv::Mat rendered;
            m_renderer->render(view, t, kSize, platform::SensorResponse{}, static_cast<uint32_t>(i), rendered);
            if (!m_encoder.encode(rendered, static_cast<uint16_t>(i), 85, m_sample, m_error)) {
                return ::testing::AssertionFailure() << "frame " << i << ": " << m_error;
            }
            const cv::Mat decoded = cv::imdecode(m_sample, cv::IMREAD_COLOR);
            decoded.copyTo(imageOf(m_raw.frame, view));
            m_raw.frame.timeStamp[view] = static_cast<uint64_t>(1000 + 100 * i);
        }

        const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = m_rc.rectification->getCalibData();
        const std::array<const cv::Mat*, 2> K{&calib.K_master, &calib.K_slave};
        const std::array<const cv::Mat*, 2> D{&calib.D_master, &calib.D_slave};
        const std::array<const cv::Mat*, 2> R{&calib.R_master, &calib.R_slave};
        const std::array<const cv::Mat*, 2> P{&calib.P_master, &calib.P_slave};

        // The true tip in both rectified full frames.
        std::array<cv::Point2d, 2> rectified;
        for (int c = 0; c < 2; ++c) {
            std::vector<cv::Point2d> in{record.image[c]}, out;
            cv::undistortPoints(in, out, *K[c], *D[c], *R[c], *P[c]);
            rectified[c] = out[0];
        }
        // The zone centred on the tip, in the engine's frame.
        data_abstraction::Candidate3D tip(0, 0, 0, static_cast<float>(rectified[0].x),
                                          static_cast<float>(rectified[0].y),
                                          static_cast<float>(rectified[0].x - rectified[1].x), 0, 0);
        const cv::Mat q = (cv::Mat_<double>(3, 1) << tip.u, tip.v, 1.0);
        // engine reprojection through the rectified camera: z = -Tx / d
        const cv::Mat ray = P[0]->colRange(0, 3).inv() * q;
        const double z = -P[1]->at<double>(0, 3) / tip.d;
        // The engine's x points left and its y up.
        const double ex = -ray.at<double>(0) * z, ey = -ray.at<double>(1) * z;
        data_abstraction::PhysicalROI zone;
        zone.box3D = box(static_cast<float>(ex - kZoneHalf[0]), static_cast<float>(ex + kZoneHalf[0]),
                         static_cast<float>(ey - kZoneHalf[1]), static_cast<float>(ey + kZoneHalf[1]),
                         static_cast<float>(z - kZoneHalf[2]), static_cast<float>(z + kZoneHalf[2]));
        if (m_rc.cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW) != RESULT_OK) {
            return ::testing::AssertionFailure() << "frame " << i << ": zone not taken";
        }
        data_abstraction::ZarunFrame frame = m_raw.frame;
        if (m_rc.rectification->getRectifiedFrames(*m_rc.cache, frame) != RESULT_OK) {
            return ::testing::AssertionFailure() << "frame " << i << ": not rectified";
        }
        if (m_rc.cache->m_frameCache->setFrame(window()) != RESULT_OK) {
            return ::testing::AssertionFailure() << "frame " << i << ": frame cache refused the window";
        }

        const zarun::PhysicalROIHandler& handler = *m_rc.cache->m_physicalRoiHandler;
        const float scale = handler.getScale();
        truth.depth = record.tip.z;
        for (int c = 0; c < 2; ++c) {
            const cv::Rect rect = handler.getRoiRects()[c];
            truth.tip[c] = cv::Point2d((rectified[c].x - rect.x) * scale, (rectified[c].y - rect.y) * scale);
            truth.fingerWidth[c] =
                2.0 * m_renderer->scene().fingerRadius * P[c]->at<double>(0, 0) / truth.depth * scale;
        }
        return ::testing::AssertionSuccess();
    }

    // The rectified window of the last prepared frame.
    const data_abstraction::ZarunFrame& window() const { return m_rc.cache->m_remappedFrameBuffer->buffer.front(); }
    zarun::ZarunCache& cache() { return *m_rc.cache; }

private:
    static inline const cv::Size kSize{640, 480};
    // Half sizes (mm) of the tracking zone around the tip: the handler's zone
    // of a tracked finger.
    static constexpr double kZoneHalf[3] = {100.0, 90.0, 80.0};

    RectifiedCache m_rc;
    platform::StereoCalibration m_calibration;
    std::unique_ptr<platform::SceneRenderer> m_renderer;
    OwnedFrame m_raw;
    platform::MjpegEncoder m_encoder;
    std::vector<uint8_t> m_sample;
    std::string m_error;
};

// The generator's full database in ZARUN_DATA/<folder>/fingers.yml.
inline ::testing::AssertionResult writeSimulatedCameraDatabase(const std::string& folder)
{
    if (fixtures::writeFingerTemplates(zarunDataRoot() / folder / "fingers.yml") == RESULT_OK) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no template database in " << folder;
}

// One camera's "Empty" chain and template-matching detector ("block_size" 4,
// finger widths 10..30 px) with the database in `folder`.
struct SimulatedCameraDetector {
    std::unique_ptr<zarun::Segmentor> segmentor;
    std::unique_ptr<zarun::CandidateDetector> detector;
    std::unique_ptr<data_abstraction::ICandidates2D> output; // the detector's list, ours once handed out

    ::testing::AssertionResult init(int camera, const zarun::ZarunCache& cache, const std::string& folder)
    {
        const auto cam = static_cast<data_abstraction::VC_CAMERA>(camera);
        segmentor = zarun::Segmentor::create("STACKED_FGC", zarun::TRACKING, cam, cache);
        data_abstraction::ParameterSet chain = chainParams({{"Empty", emptyElement()}});
        if (!segmentor || segmentor->init(chain) != RESULT_OK) {
            return ::testing::AssertionFailure() << "camera " << camera << ": no chain";
        }
        detector = zarun::CandidateDetector::create("TEMPLATE_MATCHER", zarun::TRACKING, cam, cache);
        data_abstraction::ParameterSet params = detectorParams(folder, 4);
        params.set("min_finger_width", 10);
        params.set("max_finger_width", 30);
        if (!detector || detector->init(params) != RESULT_OK) {
            return ::testing::AssertionFailure() << "camera " << camera << ": no detector";
        }
        return ::testing::AssertionSuccess();
    }

    // Masks and matches the window; `candidates` is the detector's list, the
    // matcher lands in `intermediates` ("<camera>_template_matcher").
    ::testing::AssertionResult detect(const data_abstraction::ZarunFrame& window,
                                      data_abstraction::ParameterSet& intermediates,
                                      data_abstraction::ICandidates2D*& candidates)
    {
        data_abstraction::ICandidates2D* mask = nullptr;
        if (segmentor->process(window, &mask, &intermediates, false) != RESULT_OK) {
            return ::testing::AssertionFailure() << "chain failed";
        }
        data_abstraction::ICandidates2D* out = output.get();
        if (detector->process(window, *mask, &out, &intermediates) != RESULT_OK) {
            if (!output) output.reset(out);
            return ::testing::AssertionFailure() << "detector failed";
        }
        if (!output) output.reset(out);
        candidates = out;
        return ::testing::AssertionSuccess();
    }
};

} // namespace halvern_sdk::test
