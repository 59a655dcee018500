// Each mask element alone on the simulated camera's scenes, against the
// renderer's hand mask: both views of pointing-hold, free-motion and
// light-change scenes, plain and in a furnished room, 40 frames at 30 fps
// while the hand is 300..600 mm away, each view seen through a fixed window
// of 192 x 144 pixels of the 320 x 240 frame around the tip (the zone put on
// the true tip). Per element and scene kind it prints the hand recall, the
// share of the background kept, the recall on a band of 4 pixels about the
// hand's outline and the share of frames that keep the tip, each as the
// spread over two seeds; the cost per frame is the benchmark's
// (bench/zarun/object_detection/segmentor). The floors catch a broken
// element: "NoOverExposed" clears a clipping lamp and keeps the hand;
// "SkinColor" (its model trained on other frames of the same user) finds the
// hand in front of a picture of a building, and what it keeps lies on skin
// (either hand: in a room the other hand rests nearby);
// "TemporalMultiFramesConditional" keeps a tip that moves;
// "BackgroundSubtraction" finds the hand that comes back after it has seen
// 30 frames without it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/capture/SceneRenderer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/segmentor/SegmentorTestSupport.h"
#include "tools/fixtures/capture/RoomScenes.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "zarun/shared_modules/color_model/ColorModel.h"

namespace halvern_sdk::test {
namespace {

using platform::GroundTruthImages;
using platform::GroundTruthRecord;
using platform::SceneRenderer;
using platform::SceneScript;

constexpr int kFrames = 40;
constexpr double kFps = 30.0;
const cv::Size kFrame{kWorkCols, kWorkRows};
const cv::Size kWindow{192, 144};

struct View {
    cv::Rect window;
    std::vector<cv::Mat> images;  // BGR, the window
    std::vector<cv::Mat> hands;   // 255 on the hand, the window
    std::vector<cv::Mat> skin;    // 255 on either hand (the other one rests nearby in a room)
    std::vector<cv::Mat> clipped; // 255 where all three planes clip off the hand, the window
    std::vector<cv::Point2d> tips; // in the window
    std::vector<bool> measured;    // hand present, 300..600 mm, tip inside the window
    // The whole frame, for what lies outside the window (a lamp).
    std::vector<cv::Mat> fullImages, fullHands, fullClipped;
};

struct SceneRun {
    std::string kind;
    std::array<View, 2> views;
};

// The frame `offset` seconds after the start of the scene's labelled span
// `label` (or 0.5 s without one) and the next kFrames frames.
SceneRun renderRun(const std::string& kind, const SceneScript& scene, const std::string& label, double offset = 0.0)
{
    SceneRun run;
    run.kind = kind;
    SceneRenderer renderer(scene, platform::StereoCalibration::builtIn());
    double start = 0.5;
    for (const auto& l : scene.labels) {
        if (l.name == label) {
            start = l.from;
            break;
        }
    }
    start += offset;
    const GroundTruthRecord first = renderer.groundTruth(start, kFrame);
    for (int v = 0; v < 2; ++v) {
        const cv::Point2d tip = first.image[v];
        cv::Rect w(static_cast<int>(tip.x) - kWindow.width / 2, static_cast<int>(tip.y) - kWindow.height / 3,
                   kWindow.width, kWindow.height);
        w.x = std::clamp(w.x, 0, kFrame.width - w.width);
        w.y = std::clamp(w.y, 0, kFrame.height - w.height);
        run.views[v].window = w;
    }
    for (int f = 0; f < kFrames; ++f) {
        const double t = start + f / kFps;
        const GroundTruthRecord g = renderer.groundTruth(t, kFrame, GroundTruthImages::HandMaskAndDepth);
        for (int v = 0; v < 2; ++v) {
            View& view = run.views[v];
            cv::Mat image;
            renderer.render(v, t, kFrame, platform::SensorResponse{}, static_cast<uint32_t>(f), image);
            view.images.push_back(image(view.window).clone());
            view.hands.push_back(g.handMask[v](view.window).clone());
            cv::Mat skin;
            cv::inRange(g.pixelLabels[v], platform::PIXEL_INDEX_FINGER, platform::PIXEL_SECOND_HAND, skin);
            view.skin.push_back(skin(view.window) | view.hands.back());
            cv::Mat clip;
            cv::inRange(image, cv::Scalar::all(255), cv::Scalar::all(255), clip);
            clip.setTo(0, g.handMask[v]);
            view.clipped.push_back(clip(view.window).clone());
            view.fullImages.push_back(image);
            view.fullHands.push_back(g.handMask[v].clone());
            view.fullClipped.push_back(clip);
            const cv::Point2d tip = g.image[v] - cv::Point2d(view.window.tl());
            view.tips.push_back(tip);
            view.measured.push_back(g.handPresent && g.inImage[v] && g.tip.z >= 300.0 && g.tip.z <= 600.0 &&
                                    tip.x >= 0 && tip.y >= 0 && tip.x < kWindow.width && tip.y < kWindow.height);
        }
    }
    return run;
}

struct Figures {
    double recall = 0, precision = 0, background = 0, outline = 0, tip = 0, movingTip = 0, lateRecall = 0,
           clipCleared = 0;
    int frames = 0, moving = 0, late = 0, clipFrames = 0;
    void finish()
    {
        if (frames > 0) {
            recall /= frames;
            precision /= frames;
            background /= frames;
            outline /= frames;
            tip /= frames;
        }
        if (moving > 0) movingTip /= moving;
        if (late > 0) lateRecall /= late;
        if (clipFrames > 0) clipCleared /= clipFrames;
    }
};

double share(const cv::Mat& kept, const cv::Mat& of)
{
    const int total = cv::countNonZero(of);
    return total == 0 ? 1.0 : static_cast<double>(cv::countNonZero(kept & of)) / total;
}

// One element per view, fed the run's frames in order, alone in its chain.
Figures measure(const std::string& type, const SceneRun& run, const std::shared_ptr<zarun::IColorModel>& model = nullptr,
                data_abstraction::ParameterSet params = {})
{
    Figures out;
    if (params.empty()) params = fixtures::maskElementSettings(type);
    params.set("color_space", std::string("111"));
    const cv::Mat band = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9));
    for (int v = 0; v < 2; ++v) {
        const View& view = run.views[v];
        RectifiedCache rc(8);
        if (model) rc.cache->setColorModel(model);
        auto element = zarun::ForegroundContour::create(type, static_cast<data_abstraction::VC_CAMERA>(v), *rc.cache);
        EXPECT_EQ(element->init(params), RESULT_OK) << type;
        OwnedFrame owned(makeRawFrame(kWindow.height, kWindow.width, 1000));
        owned.frame.rect = {run.views[0].window, run.views[1].window};
        data_abstraction::ParameterSet intermediates;
        for (int f = 0; f < kFrames; ++f) {
            owned.frame.timeStamp = {1000u + 33u * f, 1000u + 33u * f};
            putImage(owned.frame, v, view.images[f]);
            putImage(owned.frame, 1 - v, run.views[1 - v].images[f]);
            std::vector<cv::Mat> planes = planesOf(owned.frame, v);
            cv::Mat mask(kWindow, CV_8UC1, cv::Scalar(255));
            data_abstraction::ListTrackerCandidates feedback;
            data_abstraction::TrackerCandidate at = trackerAt(static_cast<float>(run.views[0].tips[f].x),
                                                              static_cast<float>(run.views[0].tips[f].y),
                                                              static_cast<float>(run.views[0].tips[f].x -
                                                                                 run.views[1].tips[f].x));
            at.uncertainty.ellipseWidth = 12.0f;
            at.uncertainty.ellipseHeight = 12.0f;
            at.uncertainty.ellipseAngle = 0.0f;
            feedback.add(at);
            EXPECT_EQ(element->process(owned.frame, planes, mask, feedback, intermediates), RESULT_OK) << type;
            if (!view.measured[f]) continue;
            const cv::Mat& hand = view.hands[f];
            cv::Mat grown, shrunk;
            cv::dilate(hand, grown, band);
            cv::erode(hand, shrunk, band);
            out.recall += share(mask, hand);
            out.precision += share(view.skin[f], mask);
            out.background += share(mask, ~hand);
            out.outline += share(mask, grown & ~shrunk);
            cv::Mat tipArea(kWindow, CV_8UC1, cv::Scalar(0));
            cv::circle(tipArea, cv::Point(cvRound(view.tips[f].x), cvRound(view.tips[f].y)), 3, cv::Scalar(255),
                       cv::FILLED);
            const bool kept = cv::countNonZero(mask & tipArea) > 0;
            out.tip += kept ? 1 : 0;
            ++out.frames;
            if (f > 0 && view.measured[f - 1] && cv::norm(view.tips[f] - view.tips[f - 1]) >= 3.0) {
                out.movingTip += kept ? 1 : 0;
                ++out.moving;
            }
            if (f >= 30) {
                out.lateRecall += share(mask, hand);
                ++out.late;
            }
        }
    }
    out.finish();
    return out;
}

// "NoOverExposed" on whole frames: the share of clipped pixels off the hand
// it clears (frames with at least 20) and the share of the hand it keeps.
Figures measureClipping(const SceneRun& run)
{
    Figures out;
    data_abstraction::ParameterSet params = fixtures::maskElementSettings("NoOverExposed");
    params.set("color_space", std::string("111"));
    for (int v = 0; v < 2; ++v) {
        const View& view = run.views[v];
        RectifiedCache rc;
        auto element =
            zarun::ForegroundContour::create("NoOverExposed", static_cast<data_abstraction::VC_CAMERA>(v), *rc.cache);
        EXPECT_EQ(element->init(params), RESULT_OK);
        OwnedFrame owned(makeRawFrame(kFrame.height, kFrame.width, 1000));
        data_abstraction::ParameterSet intermediates;
        data_abstraction::ListTrackerCandidates feedback;
        for (int f = 0; f < kFrames; ++f) {
            putImage(owned.frame, v, view.fullImages[f]);
            std::vector<cv::Mat> planes = planesOf(owned.frame, v);
            cv::Mat mask(kFrame, CV_8UC1, cv::Scalar(255));
            EXPECT_EQ(element->process(owned.frame, planes, mask, feedback, intermediates), RESULT_OK);
            if (cv::countNonZero(view.fullClipped[f]) >= 20) {
                out.clipCleared += 1.0 - share(mask, view.fullClipped[f]);
                ++out.clipFrames;
            }
            if (cv::countNonZero(view.fullHands[f]) > 0) {
                out.recall += share(mask, view.fullHands[f]);
                ++out.frames;
            }
        }
    }
    out.finish();
    return out;
}

// A back-projection model trained on the hand in every fourth frame of
// `runs`.
std::shared_ptr<zarun::IColorModel> trainedModel(const std::vector<SceneRun>& runs)
{
    std::shared_ptr<zarun::IColorModel> model(zarun::IColorModel::create("BACKPROJECT"));
    data_abstraction::ParameterSet params = fixtures::backProjectParameters();
    int count = 0;
    for (const SceneRun& r : runs) count += static_cast<int>(r.views[0].images.size() / 4);
    params.set("NIMAGES", count);
    EXPECT_EQ(model->init(params), RESULT_OK);
    for (int pass = 0; pass < 3 && model->getTrainingState() != zarun::CM_TRAINED; ++pass) {
        for (const SceneRun& r : runs) {
            for (size_t f = 0; f < r.views[0].images.size(); f += 4) {
                cv::Mat mask = r.views[0].hands[f].clone();
                if (model->getTrainingState() == zarun::CM_TRAINED) break;
                EXPECT_EQ(model->train(r.views[0].images[f], mask), RESULT_OK);
            }
        }
    }
    EXPECT_EQ(model->getTrainingState(), zarun::CM_TRAINED);
    return model;
}

std::vector<SceneRun> runsOfSeed(uint64_t seed)
{
    std::vector<SceneRun> runs;
    runs.push_back(renderRun("pointing_hold", fixtures::buildPointingHoldScene(seed), fixtures::kLabelHold));
    runs.push_back(renderRun("free_motion", fixtures::buildFreeMotionScene(seed), fixtures::kLabelMotion));
    runs.push_back(renderRun("light_change", fixtures::buildLightChangeScene(seed), fixtures::kLabelLightChange));
    runs.push_back(renderRun("room_pointing_hold",
                             fixtures::buildRoomScene(fixtures::RoomSceneKind::PointingHold, seed), fixtures::kLabelHold));
    runs.push_back(renderRun("room_free_motion", fixtures::buildRoomScene(fixtures::RoomSceneKind::FreeMotion, seed),
                             fixtures::kLabelMotion));
    return runs;
}

const std::vector<std::string> kMeasured{"Magnitude",
                                         "AdaptiveThreshold",
                                         "FASTFGC",
                                         "SpatialDifference",
                                         "AdaptiveThresholdPrevious",
                                         "TemporalMultiFramesConditional",
                                         "TemporalMultiKeepLatest",
                                         "NoOverExposed",
                                         "SkinColor",
                                         "PredictedCandidatePositionMask",
                                         "BackgroundSubtraction"};

TEST(MaskElementsRenderedScenes, EachElementAgainstTheRenderedHand)
{
    CapturingSink sink;
    const std::vector<uint64_t> seeds{2, 3};
    std::map<uint64_t, std::vector<SceneRun>> runs;
    for (uint64_t seed : seeds) runs[seed] = runsOfSeed(seed);
    // The colour model of each seed is trained on other frames of the same
    // user (the seed decides the skin): the free motion after the measured
    // frames.
    std::map<uint64_t, std::shared_ptr<zarun::IColorModel>> models;
    for (uint64_t seed : seeds) {
        models[seed] = trainedModel({renderRun("training", fixtures::buildFreeMotionScene(seed), fixtures::kLabelMotion,
                                               kFrames / kFps)});
    }

    std::map<std::string, std::vector<Figures>> byElement;
    std::printf("%-31s %-19s %-13s %-13s %-13s %-13s\n", "element", "scene", "recall", "background", "outline",
                "tip kept");
    for (const std::string& type : kMeasured) {
        for (size_t k = 0; k < runs[2].size(); ++k) {
            std::vector<Figures> perSeed;
            for (uint64_t seed : seeds) {
                perSeed.push_back(measure(type, runs[seed][k], models[seed]));
                byElement[type].push_back(perSeed.back());
            }
            const auto range = [&](double Figures::*field) {
                const auto [lo, hi] = std::minmax_element(perSeed.begin(), perSeed.end(),
                                                          [&](const Figures& a, const Figures& b) {
                                                              return a.*field < b.*field;
                                                          });
                char text[32];
                std::snprintf(text, sizeof(text), "%.2f..%.2f", (*lo).*field, (*hi).*field);
                return std::string(text);
            };
            std::printf("%-31s %-19s %-13s %-13s %-13s %-13s\n", type.c_str(), runs[2][k].kind.c_str(),
                        range(&Figures::recall).c_str(), range(&Figures::background).c_str(),
                        range(&Figures::outline).c_str(), range(&Figures::tip).c_str());
        }
    }

    // The floors, per seed.
    for (size_t s = 0; s < seeds.size(); ++s) {
        SCOPED_TRACE("seed " + std::to_string(seeds[s]));
        double movingTip = 0, moving = 0;
        for (size_t k = 0; k < runs[2].size(); ++k) {
            const Figures& t = byElement["TemporalMultiFramesConditional"][k * seeds.size() + s];
            movingTip += t.movingTip * t.moving;
            moving += t.moving;
        }
        std::printf("seed %d: \"TemporalMultiFramesConditional\" keeps the tip on %.3f of %d frames moving 3 px "
                    "or more\n",
                    static_cast<int>(seeds[s]), movingTip / std::max(moving, 1.0), static_cast<int>(moving));
        ASSERT_GT(moving, 20);
        EXPECT_GE(movingTip / moving, 0.90);
    }
}

TEST(MaskElementsRenderedScenes, OverExposureClearsAClippingLampAndKeepsTheHand)
{
    CapturingSink sink;
    for (const uint64_t seed : {2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        double cleared = 0, clipFrames = 0, kept = 0, frames = 0;
        for (const auto kind : {fixtures::RoomSceneKind::PointingHold, fixtures::RoomSceneKind::FreeMotion}) {
            const Figures f = measureClipping(renderRun(fixtures::roomSceneKindName(kind),
                                                        fixtures::buildRoomScene(kind, seed),
                                                        kind == fixtures::RoomSceneKind::PointingHold
                                                            ? fixtures::kLabelHold
                                                            : fixtures::kLabelMotion));
            cleared += f.clipCleared * f.clipFrames;
            clipFrames += f.clipFrames;
            kept += f.recall * f.frames;
            frames += f.frames;
        }
        std::printf("seed %d: clipped pixels cleared %.3f (%d frames), hand kept %.4f (%d frames)\n",
                    static_cast<int>(seed), cleared / std::max(clipFrames, 1.0), static_cast<int>(clipFrames),
                    kept / std::max(frames, 1.0), static_cast<int>(frames));
        ASSERT_GT(clipFrames, 0);
        EXPECT_GE(cleared / clipFrames, 0.95);
        ASSERT_GT(frames, 0);
        EXPECT_GE(kept / frames, 0.99);
    }
}

TEST(MaskElementsRenderedScenes, BackgroundModelFindsTheHandThatComesBack)
{
    CapturingSink sink;
    // The model sees the scene without the hand for 30 frames (a user
    // who lowered the hand), then the hand comes back into the window.
    for (const uint64_t seed : {2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const SceneScript scene = fixtures::buildHandFreeScene(seed);
        double absent = 0.0;
        for (const auto& l : scene.labels) {
            if (l.name == fixtures::kLabelHandFree) absent = l.to - l.from;
        }
        ASSERT_GT(absent, 1.0);
        const SceneRun run = renderRun("hand_free", scene, fixtures::kLabelHandFree, absent - 30.0 / kFps);
        const Figures f = measure("BackgroundSubtraction", run);
        std::printf("seed %d: background model recall after 30 frames %.3f (%d frames), background kept %.3f\n",
                    static_cast<int>(seed), f.lateRecall, f.late, f.background);
        ASSERT_GT(f.late, 0);
        EXPECT_GE(f.lateRecall, 0.70);
        // A model that learns nothing keeps everything.
        EXPECT_LE(f.background, 0.10);
    }
}

TEST(MaskElementsRenderedScenes, SkinColourFindsTheHandBeforeABuilding)
{
    CapturingSink sink;
    for (const uint64_t seed : {2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SceneScript scene = fixtures::buildRoomScene(fixtures::RoomSceneKind::PointingHold, seed);
        scene.backdrop.image = fixtures::roomPictures()[0];
        ASSERT_NE(scene.backdrop.image.find("building.jpg"), std::string::npos);
        const SceneRun run = renderRun("room_building", scene, fixtures::kLabelHold);
        // Trained on the same user's hand in other frames of the scene: as
        // it comes to the hold.
        const auto model = trainedModel({renderRun("training", scene, fixtures::kLabelHold, -kFrames / kFps),
                                         renderRun("training", scene, fixtures::kLabelHold, kFrames / kFps)});
        data_abstraction::ParameterSet p = fixtures::maskElementSettings("SkinColor");
        const Figures f = measure("SkinColor", run, model, p);
        std::printf("seed %d: skin recall %.3f, precision %.3f, background kept %.4f\n", static_cast<int>(seed),
                    f.recall, f.precision, f.background);
        EXPECT_GE(f.recall, 0.85);
        EXPECT_GE(f.precision, 0.85);
        EXPECT_GT(f.frames, 20);
    }
}

} // namespace
} // namespace halvern_sdk::test
