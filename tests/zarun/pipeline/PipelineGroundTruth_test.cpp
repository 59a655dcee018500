// The tracking pipeline's fingers against the renderer's ground truth: the
// default scene's pointing segment as the simulated stereo camera delivers
// it (640 x 480, the generated calibration), decoded whole, through the
// default configuration in the tracking state, reset with the zone the flow
// control builds around the first tip at the switch to tracking. On the
// frames whose tip lies in the zone a finger must be reported on 90 % of them,
// its 3-D RMS error must stay within 15 mm and its mean error on each axis
// within 4 mm. The same run with the image-based 2-D removers side by side
// before the mean shift (the removers' measured check's best, not the
// default) prints its figures beside the default's; it must process every
// frame. The figures are printed,
// with where each stage stands on those frames (the depth mask against the
// rendered hand, the dense disparity at the tip, the share of frames on which
// each stage still holds the tip, sparse stereo's verdicts on the pairs at
// the tip's rows), so that a loss shows where it happens. Then the same
// frames through the pipeline with each prioritiser of the table in turn,
// where the real clutter (background templates where the depth mask is open,
// knuckles) lives.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/MaskCandidates2D.h"
#include "tests/support/Sanitizer.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/GroundTruthStreams.h"
#include "tools/fixtures/capture/RoomScenes.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "tools/fixtures/zarun/TrackingTailSectionFixture.h"
#include "tools/fixtures/zarun/PointingSegmentFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/capture/SceneBuilders.h"
#include "zarun/pipeline/StandardDetectionPipeline.h"
#include "zarun/prediction/prediction_validation/ConstAccelerationPredictionOFValidation.h"
#include "zarun/shared_modules/FrameCache.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"
#include "zarun/stereo/sparse_stereo/TemplateBasedSparseStereo.h"
#include "zarun/tracking/ContextSupport.h"
#include "zarun/tracking/context_support/KeypointBasedContextSupport.h"

namespace halvern_sdk::test {
namespace {

const auto* const kFolders = installPipelineDataFolders();

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::PhysicalROI;
using data_abstraction::TrackerCandidate;
using fixtures::PointingSegment;

// The pipeline's per-frame lists, for telling which stage lost the finger.
class ObservedPipeline : public zarun::StandardDetectionPipeline {
public:
    using StandardDetectionPipeline::StandardDetectionPipeline;
    const ICandidates2D* mask(int c) const { return m_masks[static_cast<size_t>(c)]; }
    const ICandidates2D* detections(int c) const { return m_detections[static_cast<size_t>(c)]; }
    const ICandidates2D* survivors2D(int c) const { return m_survivors2D[static_cast<size_t>(c)]; }
    const ICandidates3D* sparse() const { return m_sparse; }
    const ICandidates3D* survivors3D() const { return m_survivors3D; }
    const ITrackerCandidates* prioritized() const { return m_prioritized; }
    const zarun::SparseStereo* sparseStage() const { return m_sparseStereo.get(); }
};

// The default configuration as the pipeline factory hands it on: the
// calibration records added to the pipeline's parameters; `replacement`,
// when given, in place of the default module of its name (a 2-D outlier
// remover, a prioritiser).
data_abstraction::PIPELINE_PARAMS defaultConfiguration(
    const data_abstraction::PIPELINE_MODULE_PARAMS* replacement = nullptr,
    const data_abstraction::PIPELINE_MODULE_PARAMS* segmentor = nullptr)
{
    data_abstraction::PIPELINE_PARAMS params = fixtures::trackingPipelineSection();
    if (replacement != nullptr) params.modules[replacement->name] = *replacement;
    if (segmentor != nullptr) params.modules[segmentor->name] = *segmentor;
    params.params.set("pipeline_mode", zarun::PIPELINE_MODE_ONLINE);
    params.calibData = PipelineDataFolders::rectification->getCalibData();
    params.calibDataHalf = PipelineDataFolders::rectification->getCalibDataHalf();
    params.params.set("calibration_data", params.calibData);
    params.params.set("calibration_data_half_resolution", params.calibDataHalf);
    return params;
}

// The zone switchToTracking builds around a wake-up tip: the zone's size
// about it, shifted into the tracking pipeline's widened depth range.
::testing::AssertionResult trackingZone(const zarun::PhysicalROIHandler& handler, const cv::Point3d& tip,
                                        PhysicalROI& zone)
{
    std::vector<float> width;
    fixtures::trackingSharedModules()["interaction_zone_handler"].params["roi_width_xyz"] >> width;
    if (width.size() != 3) return ::testing::AssertionFailure() << "no zone size";
    BoundingBox3D around;
    around.xRange = {static_cast<float>(tip.x - width[0] / 2), static_cast<float>(tip.x + width[0] / 2)};
    around.yRange = {static_cast<float>(tip.y - width[1] / 2), static_cast<float>(tip.y + width[1] / 2)};
    around.zRange = {static_cast<float>(tip.z - width[2] / 2), static_cast<float>(tip.z + width[2] / 2)};
    utils::boundingBox3D2PhysicalROI(handler, around, zone);
    int near = 0, far = 0, slack = 0;
    const data_abstraction::ParameterSet params = fixtures::trackingPipelineParams();
    params["min_blob_distance"] >> near;
    params["max_blob_distance"] >> far;
    params["supported_distance_tracking_slack"] >> slack;
    int side = 0;
    if (utils::shiftPhysicalROIToAdmissible(handler, zone, side,
                                            {static_cast<float>(near - slack), static_cast<float>(far + slack)},
                                            false, {}) != RESULT_OK) {
        return ::testing::AssertionFailure() << "the zone is not admissible (" << side << ")";
    }
    return ::testing::AssertionSuccess();
}

bool inside(const BoundingBox3D& b, const cv::Point3d& p)
{
    return p.x >= b.xRange.first && p.x <= b.xRange.second && p.y >= b.yRange.first && p.y <= b.yRange.second &&
           p.z >= b.zRange.first && p.z <= b.zRange.second;
}

template <typename Candidate, typename List>
std::vector<Candidate> listed(const List* list)
{
    std::vector<Candidate> out;
    if (list == nullptr) return out;
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate>> it(list->createIterator());
    for (Candidate* c = it ? it->first() : nullptr; it && !it->isDone(); c = it->next()) out.push_back(*c);
    return out;
}

template <typename Candidate>
bool within(const std::vector<Candidate>& list, const cv::Point3d& p, double mm)
{
    return std::any_of(list.begin(), list.end(), [&](const Candidate& c) {
        return std::sqrt((c.x - p.x) * (c.x - p.x) + (c.y - p.y) * (c.y - p.y) + (c.z - p.z) * (c.z - p.z)) <= mm;
    });
}

// Class-0 detections farther than `radius` from the tip.
int fingersAway(const ICandidates2D* list, const cv::Point2d& at, double radius)
{
    int n = 0;
    for (const Candidate2D& d : listed<Candidate2D>(list)) {
        if (d.templateClass == data_abstraction::TEMPLATE_CLASS_FINGER && std::hypot(d.x - at.x, d.y - at.y) > radius) {
            ++n;
        }
    }
    return n;
}

bool fingerNear(const ICandidates2D* list, const cv::Point2d& at, double radius)
{
    for (const Candidate2D& d : listed<Candidate2D>(list)) {
        if (d.templateClass == data_abstraction::TEMPLATE_CLASS_FINGER && std::hypot(d.x - at.x, d.y - at.y) <= radius) {
            return true;
        }
    }
    return false;
}

// Where the stages stand over the frames with the tip in the zone.
struct Diagnosis {
    std::vector<std::string> order;
    std::map<std::string, int> hits;
    double handShare = 0.0, maskOnHand = 0.0, maskOnBackground = 0.0;
    double disparityError = 0.0;
    int disparityFrames = 0;
    std::map<int, int> tipRowVerdicts;
    std::map<std::string, double> stageMs;
    int falseFingers = 0; // class-0 detections away from the tip, both cameras

    void count(const std::string& stage, bool hit)
    {
        if (hits.count(stage) == 0) order.push_back(stage);
        hits[stage] += hit ? 1 : 0;
    }
};

// The master's depth mask against the rendered hand, rectified into the
// window as the engine rectifies the image.
void compareMaskWithHand(const data_abstraction::MaskCandidates2D& mask, const cv::Mat& rawHand, const cv::Mat& mapX,
                         const cv::Mat& mapY, const cv::Rect& window, Diagnosis& d)
{
    cv::Mat rectified, hand;
    cv::remap(rawHand, rectified, mapX, mapY, cv::INTER_NEAREST);
    const cv::Size cells(static_cast<int>(mask.getWidth()), static_cast<int>(mask.getHeight()));
    cv::resize(rectified(window & cv::Rect(0, 0, rectified.cols, rectified.rows)), hand, cells, 0, 0,
               cv::INTER_NEAREST);
    const cv::Mat masked(cells, CV_8UC1, const_cast<uint8_t*>(mask.data()));
    const double handCells = cv::countNonZero(hand);
    const double backgroundCells = static_cast<double>(hand.total()) - handCells;
    d.handShare += handCells / static_cast<double>(hand.total());
    if (handCells > 0) d.maskOnHand += cv::countNonZero(masked & hand) / handCells;
    if (backgroundCells > 0) d.maskOnBackground += cv::countNonZero(masked & ~hand) / backgroundCells;
}

const char* verdictName(int verdict)
{
    static const char* const names[] = {"too low confidence", "outside the active area", "not shape compatible",
                                        "similarity below threshold", "scale/angle incompatible",
                                        "left-right rejection", "TBRIEF rejection", "valid match"};
    return verdict >= 0 && verdict < 8 ? names[verdict] : "?";
}

// What a run of the segment gives, for setting segmentors side by side.
struct SegmentFigures {
    double fingerRate = 0.0, rms = 0.0, maskOnHand = 0.0, maskOnBackground = 0.0, falsePerFrame = 0.0;
    std::array<double, 2> tipDetected{};
    double segmentorMs = 0.0;
};

// A builder scene's stretch filmed in place of the default scene's
// pointing segment.
struct SegmentScene {
    std::string name;
    platform::SceneScript script;
    double from = 0.0, to = 0.0;
};

// A user pointing in a furnished room: from half a second before the hold
// (the approach) to a third of a second after it.
SegmentScene roomHold(uint64_t seed)
{
    SegmentScene s{"room_pointing_hold " + std::to_string(seed),
                   fixtures::buildRoomScene(fixtures::RoomSceneKind::PointingHold, seed)};
    for (const auto& label : s.script.labels) {
        if (label.name == fixtures::kLabelHold) {
            s.from = std::max(0.1, label.from - 0.5);
            s.to = label.to + 0.33;
        }
    }
    return s;
}

// With `remover2D` in place of the default's 2-D remover and `segmentor` in
// place of its segmentor, on `scene` in place of the default scene's
// segment; `floors`: the default's floors apply.
void followTheRenderedTip(const data_abstraction::PIPELINE_MODULE_PARAMS* remover2D, bool floors,
                          const data_abstraction::PIPELINE_MODULE_PARAMS* segmentor = nullptr,
                          SegmentFigures* figures = nullptr, const SegmentScene* scene = nullptr)
{
    CapturingSink sink;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(calibData / fixtures::kBackProjectColorModelFileName), RESULT_OK);

    PointingSegment segment;
    const std::string calibrationFile = (calibData / data_abstraction::CALIBRATION_FILE_NAME).string();
    ASSERT_EQ(scene == nullptr ? segment.open(calibrationFile)
                               : segment.open(calibrationFile, scene->script, scene->from, scene->to),
              RESULT_OK);
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = PipelineDataFolders::rectification->getCalibData();

    ObservedPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, defaultConfiguration(remover2D, segmentor),
                              zarun::TRACKING);
    ASSERT_EQ(pipeline.init(), RESULT_OK) << [&] { std::string all; for (const auto& r : sink.reports()) all += r.message + "\n"; return all; }();
    ASSERT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
    const zarun::PhysicalROIHandler& handler = *pipeline.getCache().m_physicalRoiHandler;
    const platform::GroundTruthRecord first = segment.truth(segment.firstFrame());
    ASSERT_TRUE(first.handPresent);
    PhysicalROI zone;
    ASSERT_TRUE(trackingZone(handler, first.engineTip, zone));
    ASSERT_EQ(pipeline.reset(zone), RESULT_OK);
    zone = pipeline.getCurrentRoi();

    const cv::Size size(PointingSegment::kCols, PointingSegment::kRows);
    cv::Mat mapX, mapY;
    cv::initUndistortRectifyMap(calib.K_master, calib.D_master, calib.R_master, calib.P_master, size, CV_32FC1, mapX,
                                mapY);
    // Before tracking the wake-up trains the shared colour model on the
    // user's hand: here inside the rendered hand, on the segment's first
    // frames rectified.
    {
        zarun::IColorModel& model = *pipeline.getCache().m_colorModel;
        data_abstraction::ZarunFrame raw;
        std::array<std::vector<uint8_t>, 2> jpeg;
        for (int64_t f = segment.firstFrame(); model.getTrainingState() != zarun::CM_TRAINED; ++f) {
            ASSERT_LE(f, segment.lastFrame()) << "the colour model does not train";
            ASSERT_EQ(segment.samples(f, jpeg), RESULT_OK);
            ASSERT_EQ(PointingSegment::decode(jpeg, f, raw), RESULT_OK);
            cv::Mat image, rectified, mask;
            raw.getImage(image, data_abstraction::VC_MASTER);
            cv::remap(image, rectified, mapX, mapY, cv::INTER_LINEAR);
            const platform::GroundTruthRecord truth = segment.renderer().groundTruth(
                static_cast<double>(f) / PointingSegment::kFps, size, platform::GroundTruthImages::HandMaskAndDepth);
            cv::remap(truth.handMask[0], mask, mapX, mapY, cv::INTER_NEAREST);
            ASSERT_EQ(model.train(rectified, mask), RESULT_OK);
        }
        raw.release();
    }
    ASSERT_EQ(pipeline.reset(zone), RESULT_OK);
    zone = pipeline.getCurrentRoi();
    const double fingerRadius = segment.renderer().scene().fingerRadius;

    std::unique_ptr<ICandidates3D> output;
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    int inZone = 0, withFinger = 0, failed = 0, several = 0;
    double squared = 0.0;
    cv::Point3d bias(0, 0, 0);
    Diagnosis diagnosis;
    for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
        ASSERT_EQ(segment.samples(f, jpeg), RESULT_OK);
        ASSERT_EQ(PointingSegment::decode(jpeg, f, raw), RESULT_OK);
        ICandidates3D* out = output.get();
        const RESULT result = pipeline.processImpl(raw, &out, nullptr);
        if (!output) output.reset(out);
        if (result != RESULT_OK) ++failed;
        for (const auto& [name, ms] : pipeline.getStageTimes()) diagnosis.stageMs[name] += ms;

        const platform::GroundTruthRecord truth =
            segment.renderer().groundTruth(static_cast<double>(f) / PointingSegment::kFps, size,
                                           platform::GroundTruthImages::HandMaskAndDepth);
        if (!truth.inEngineFrame) continue;
        const cv::Point3d tip = truth.engineTip;
        if (!inside(zone.box3D, tip)) continue;
        ++inZone;

        const float scale = handler.getScale();
        for (int c = 0; c < 2; ++c) {
            const cv::Rect window = handler.getRoiRects()[static_cast<size_t>(c)];
            const cv::Point2d at((truth.rectified[c].x - window.x) * scale, (truth.rectified[c].y - window.y) * scale);
            // A candidate names the tip within a third of the finger's width.
            const double radius =
                std::max(5.0, 2.0 * fingerRadius * calib.P_master.at<double>(0, 0) / tip.z * scale / 3.0);
            const std::string cam = c == 0 ? " master" : " slave";
            bool masked = false;
            const auto* mask = dynamic_cast<const data_abstraction::MaskCandidates2D*>(pipeline.mask(c));
            if (mask != nullptr && mask->data() != nullptr) {
                const int x = static_cast<int>(std::lround(at.x)), y = static_cast<int>(std::lround(at.y));
                masked = x >= 0 && y >= 0 && x < static_cast<int>(mask->getWidth()) &&
                         y < static_cast<int>(mask->getHeight()) &&
                         mask->data()[static_cast<size_t>(y) * mask->getWidth() + static_cast<size_t>(x)] != 0;
                if (c == 0) compareMaskWithHand(*mask, truth.handMask[0], mapX, mapY, window, diagnosis);
            }
            diagnosis.count("depth mask at the tip" + cam, masked);
            diagnosis.count("detection at the tip" + cam, fingerNear(pipeline.detections(c), at, radius));
            diagnosis.falseFingers += fingersAway(pipeline.detections(c), at, radius);
            diagnosis.count("2-D survivor at the tip" + cam, fingerNear(pipeline.survivors2D(c), at, radius));
            if (c != 0) continue;
            zarun::FrameDescriptor dense;
            if (pipeline.getCache().m_frameCache->getImage(data_abstraction::VC_MASTER, 0, 0, dense) == RESULT_OK &&
                dense.image.type() == CV_16SC1 && at.x >= 0 && at.y >= 0 && at.x < dense.image.cols - 0.5 &&
                at.y < dense.image.rows - 0.5) {
                const cv::Point p(static_cast<int>(std::lround(at.x)), static_cast<int>(std::lround(at.y)));
                diagnosis.disparityError +=
                    std::abs(dense.image.at<int16_t>(p) / 16.0 - handler.depth2Disparity(static_cast<float>(tip.z)));
                ++diagnosis.disparityFrames;
            }
            if (const auto* stereo = dynamic_cast<const zarun::TemplateBasedSparseStereo*>(pipeline.sparseStage())) {
                for (const auto& pair : stereo->getTestedPairs()) {
                    if (std::abs(pair.row - at.y) <= 6.0) ++diagnosis.tipRowVerdicts[pair.verdict];
                }
            }
        }
        diagnosis.count("sparse 3-D within 15 mm", within(listed<Candidate3D>(pipeline.sparse()), tip, 15.0));
        diagnosis.count("3-D survivor within 15 mm", within(listed<Candidate3D>(pipeline.survivors3D()), tip, 15.0));
        std::vector<TrackerCandidate> selected;
        for (const TrackerCandidate& c : listed<TrackerCandidate>(pipeline.prioritized())) {
            if (c.selected) selected.push_back(c);
        }
        diagnosis.count("selected prioritised within 15 mm", within(selected, tip, 15.0));

        const std::vector<Candidate3D> fingers = listed<Candidate3D>(output.get());
        diagnosis.count("tracked finger within 15 mm", within(fingers, tip, 15.0));
        if (fingers.empty()) continue;
        several += fingers.size() > 1 ? 1 : 0;
        ++withFinger;
        const Candidate3D& finger = fingers.front();
        const cv::Point3d error(finger.x - tip.x, finger.y - tip.y, finger.z - tip.z);
        squared += error.dot(error);
        bias += error;
    }
    raw.release();

    const int frames = static_cast<int>(segment.lastFrame() - segment.firstFrame() + 1);
    const double rate = inZone > 0 ? static_cast<double>(withFinger) / inZone : 0.0;
    const double rms = withFinger > 0 ? std::sqrt(squared / withFinger) : NAN;
    if (withFinger > 0) bias *= 1.0 / withFinger;
    std::printf("pointing segment: %d frames, %d with the tip in the zone, %d failed\n", frames, inZone, failed);
    std::printf("finger on %d of %d (%.1f %%), more than one on %d\n", withFinger, inZone, 100.0 * rate, several);
    std::printf("3-D RMS error %.2f mm, bias x %.2f y %.2f z %.2f mm\n", rms, bias.x, bias.y, bias.z);
    if (inZone > 0) {
        std::printf("master window: the hand covers %.1f %%; the depth mask covers %.1f %% of the hand and %.1f %% of "
                    "the background\n",
                    100.0 * diagnosis.handShare / inZone, 100.0 * diagnosis.maskOnHand / inZone,
                    100.0 * diagnosis.maskOnBackground / inZone);
    }
    if (diagnosis.disparityFrames > 0) {
        std::printf("dense disparity at the tip: mean error %.2f px\n",
                    diagnosis.disparityError / diagnosis.disparityFrames);
    }
    std::printf("frames on which the stage holds the tip:\n");
    for (const std::string& name : diagnosis.order) {
        std::printf("  %-40s %5.1f %%\n", name.c_str(), inZone > 0 ? 100.0 * diagnosis.hits[name] / inZone : 0.0);
    }
    std::printf("sparse stereo's verdicts on the pairs at the tip's rows:\n");
    for (const auto& [verdict, n] : diagnosis.tipRowVerdicts) std::printf("  %-30s %d\n", verdictName(verdict), n);
    for (const auto& [name, ms] : diagnosis.stageMs) {
        std::printf("  stage %-28s %7.2f ms per frame\n", name.c_str(), ms / frames);
    }
    if (inZone > 0) {
        std::printf("false class-0 detections (away from the tip, both cameras): %.2f per frame\n",
                    static_cast<double>(diagnosis.falseFingers) / inZone);
    }
    if (figures != nullptr && inZone > 0) {
        figures->fingerRate = rate;
        figures->rms = rms;
        figures->maskOnHand = diagnosis.maskOnHand / inZone;
        figures->maskOnBackground = diagnosis.maskOnBackground / inZone;
        figures->falsePerFrame = static_cast<double>(diagnosis.falseFingers) / inZone;
        figures->tipDetected = {static_cast<double>(diagnosis.hits["detection at the tip master"]) / inZone,
                                static_cast<double>(diagnosis.hits["detection at the tip slave"]) / inZone};
        for (const auto& [name, ms] : diagnosis.stageMs) {
            if (name == "Segmentor") figures->segmentorMs += ms / frames;
        }
    }

    EXPECT_EQ(failed, 0);
    ASSERT_GT(inZone, 0);
    if (!floors) return;
    EXPECT_GE(rate, 0.9);
    EXPECT_LE(rms, 15.0);
    // A stage that biases the tip shows in the mean error before the RMS
    // floor (one pixel of disparity is about 7 mm here).
    EXPECT_LE(std::abs(bias.x), 4.0);
    EXPECT_LE(std::abs(bias.y), 4.0);
    EXPECT_LE(std::abs(bias.z), 4.0);
}

// What one run of a segment through a configuration gave, over the frames
// with the tip in the zone.
struct SegmentRun {
    int frames = 0, inZone = 0, withFinger = 0, predicted = 0;
    double squared = 0.0;
    double stageMs = 0.0;
    // How far each predicted master position lies from the rendered tip,
    // window pixels.
    std::vector<double> predictedOff;
    // Per frame from the start: the rendered tip (when in the zone) and the
    // first finger reported.
    std::vector<std::optional<cv::Point3d>> tips, fingers;

    // The shift (frames) that best aligns the fingers with earlier tips.
    int lag() const
    {
        int best = -1;
        double bestCost = 1e300;
        for (int shift = 0; shift <= 4; ++shift) {
            double cost = 0.0;
            int n = 0;
            for (size_t k = static_cast<size_t>(shift); k < fingers.size(); ++k) {
                const auto& past = tips[k - static_cast<size_t>(shift)];
                if (!fingers[k] || !past) continue;
                const cv::Point3d e = *fingers[k] - *past;
                cost += e.dot(e);
                ++n;
            }
            if (n > 10 && cost / n < bestCost) {
                bestCost = cost / n;
                best = shift;
            }
        }
        return best;
    }

    double rms() const { return withFinger > 0 ? std::sqrt(squared / withFinger) : NAN; }
    double rate() const { return inZone > 0 ? static_cast<double>(withFinger) / inZone : 0.0; }
};

SegmentRun runSegment(PointingSegment& segment, const data_abstraction::PIPELINE_PARAMS& params)
{
    SegmentRun run;
    ObservedPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING);
    EXPECT_EQ(pipeline.init(), RESULT_OK);
    EXPECT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
    const zarun::PhysicalROIHandler& handler = *pipeline.getCache().m_physicalRoiHandler;
    int64_t start = segment.firstFrame();
    while (start < segment.lastFrame() && !segment.truth(start).inEngineFrame) ++start;
    PhysicalROI zone;
    EXPECT_TRUE(trackingZone(handler, segment.truth(start).engineTip, zone));
    EXPECT_EQ(pipeline.reset(zone), RESULT_OK);
    zone = pipeline.getCurrentRoi();
    std::vector<zarun::BaseModule*> modules;
    EXPECT_EQ(pipeline.getModules(modules), RESULT_OK);
    const auto* validator = modules.empty() ? nullptr : dynamic_cast<const zarun::PredictionValidation*>(modules[0]);
    const auto* predicting = dynamic_cast<const zarun::ConstAccelerationPredictionOFValidation*>(validator);

    std::unique_ptr<ICandidates3D> output;
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    for (int64_t f = start; f <= segment.lastFrame(); ++f) {
        EXPECT_EQ(segment.samples(f, jpeg), RESULT_OK);
        EXPECT_EQ(PointingSegment::decode(jpeg, f, raw), RESULT_OK);
        ICandidates3D* out = output.get();
        EXPECT_EQ(pipeline.processImpl(raw, &out, nullptr), RESULT_OK) << "frame " << f;
        if (!output) output.reset(out);
        ++run.frames;
        for (const auto& [name, ms] : pipeline.getStageTimes()) run.stageMs += ms;
        const platform::GroundTruthRecord truth = segment.truth(f);
        if (!truth.inEngineFrame) continue;
        const bool predicted = validator != nullptr && validator->getOutput() != nullptr &&
                               validator->getOutput()->size() > 0;
        if (predicted && predicting != nullptr && !predicting->history().empty() &&
            segment.truth(f - 1).inEngineFrame) {
            ++run.predicted;
            // The prediction's error on the motion of the point the track
            // follows: the track's own offset from the tip in the previous
            // frame (detection's error) is not the prediction's.
            const cv::Rect window = handler.getRoiRects()[0];
            const float scale = handler.getScale();
            const auto inWindow = [&](const platform::GroundTruthRecord& g) {
                return cv::Point2d((g.rectified[0].x - window.x) * scale, (g.rectified[0].y - window.y) * scale);
            };
            const TrackerCandidate& newest = predicting->history().back();
            const cv::Point2d predictedMove(predicting->predicted()[0] - newest.u, predicting->predicted()[1] - newest.v);
            const cv::Point2d trueMove = inWindow(truth) - inWindow(segment.truth(f - 1));
            run.predictedOff.push_back(cv::norm(predictedMove - trueMove));
        }
        const cv::Point3d tip = truth.engineTip;
        const std::vector<Candidate3D> fingers = listed<Candidate3D>(output.get());
        run.tips.resize(run.frames);
        run.fingers.resize(run.frames);
        if (!fingers.empty()) run.fingers.back() = cv::Point3d(fingers[0].x, fingers[0].y, fingers[0].z);
        if (!inside(zone.box3D, tip)) continue;
        run.tips.back() = tip;
        ++run.inZone;
        if (fingers.empty()) continue;
        ++run.withFinger;
        const cv::Point3d error(fingers[0].x - tip.x, fingers[0].y - tip.y, fingers[0].z - tip.z);
        run.squared += error.dot(error);
    }
    raw.release();
    return run;
}

// The constant-acceleration prediction on the same rendered frames as the
// default (never predicting) validator: it replaces detection on part of
// the frames, tracks the pointing segment as well (the floors of the default)
// and never lets a wrong prediction through across the quick taps of a
// flick: no predicted move of the tracked point is further from the rendered
// tip's move than the largest accepted error and 2 px.
TEST(PipelineGroundTruth, APredictionReplacesDetectionWhereTheFlowConfirmsIt)
{
    CapturingSink sink;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(calibData / fixtures::kBackProjectColorModelFileName), RESULT_OK);
    const std::string calibration = (calibData / data_abstraction::CALIBRATION_FILE_NAME).string();

    const data_abstraction::PIPELINE_PARAMS detecting = defaultConfiguration();
    data_abstraction::PIPELINE_PARAMS predicting = detecting;
    const data_abstraction::PIPELINE_MODULE_PARAMS validator = fixtures::constAccelerationValidatorSection();
    predicting.modules[validator.name] = validator;
    // The validator measures the flow from the previous frame into this one.
    predicting.sharedModules["appearance_descriptor"].params.set("of_flow_from_previous_frame", true);
    float maxError = 0.0f;
    validator.params["max_u_predictionError"] >> maxError;

    PointingSegment pointing;
    ASSERT_EQ(pointing.open(calibration), RESULT_OK);
    const SegmentRun before = runSegment(pointing, detecting);
    const SegmentRun after = runSegment(pointing, predicting);
    for (const auto& [name, run] : {std::pair<const char*, const SegmentRun&>{"detecting every frame", before},
                                    std::pair<const char*, const SegmentRun&>{"predicting", after}}) {
        std::printf("pointing, %-22s finger on %5.1f %% of %d frames in the zone, RMS %.2f mm, %d of %d frames "
                    "predicted, stages %.2f ms a frame\n",
                    name, 100.0 * run.rate(), run.inZone, run.rms(), run.predicted, run.frames,
                    run.frames > 0 ? run.stageMs / run.frames : 0.0);
    }
    EXPECT_GT(after.predicted, 0);
    EXPECT_GE(after.rate(), 0.9);
    EXPECT_LE(after.rms(), 15.0);

    // Quick taps towards the cameras: the flick of a tap.
    const platform::SceneScript taps = fixtures::buildTapsScene(3402);
    PointingSegment flick;
    ASSERT_EQ(flick.open(calibration, taps, 0.0, taps.duration()), RESULT_OK);
    const SegmentRun tapped = runSegment(flick, predicting);
    const double worst =
        tapped.predictedOff.empty() ? 0.0 : *std::max_element(tapped.predictedOff.begin(), tapped.predictedOff.end());
    std::printf("taps: finger on %5.1f %% of %d frames in the zone, %d of %d frames predicted, farthest predicted "
                "move %.2f px from the tip's\n",
                100.0 * tapped.rate(), tapped.inZone, tapped.predicted, tapped.frames, worst);
    EXPECT_GT(tapped.predicted, 0);
    EXPECT_LE(worst, maxError + 2.0);
}

// The smoothers run before the tracker logic on the same rendered frames as
// the tracker logic alone: the share of frames with a finger and the RMS
// error are printed beside the tracker logic's; none lags the rendered tip
// by more than one frame.
TEST(PipelineGroundTruth, SmoothedTrackersFollowTheRenderedTip)
{
    CapturingSink sink;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(calibData / fixtures::kBackProjectColorModelFileName), RESULT_OK);
    PointingSegment pointing;
    ASSERT_EQ(pointing.open((calibData / data_abstraction::CALIBRATION_FILE_NAME).string()), RESULT_OK);
    const struct {
        const char* name;
        data_abstraction::PIPELINE_MODULE_PARAMS tracker;
    } trackers[] = {
        {"TRACKER_LOGIC alone", fixtures::trackerSection()},
        {"EXPONENTIAL_SMOOTHER", fixtures::exponentialSmootherTrackerSection()},
        {"SMOOTHER_FIXEDLAG_2D", fixtures::fixedLagSmootherTrackerSection()},
        {"SMOOTHER_FIXEDLAG_2D_NO_TEMPLATES", fixtures::fixedLagNoTemplatesSmootherTrackerSection()},
    };
    for (const auto& t : trackers) {
        data_abstraction::PIPELINE_PARAMS params = defaultConfiguration();
        params.modules[t.tracker.name] = t.tracker;
        const SegmentRun run = runSegment(pointing, params);
        std::printf("%-34s finger on %5.1f %% of %d frames in the zone, RMS %.2f mm, lag %d frames\n", t.name,
                    100.0 * run.rate(), run.inZone, run.rms(), run.lag());
        EXPECT_GE(run.lag(), 0) << t.name << ": too few frames to align";
        EXPECT_LE(run.lag(), 1) << t.name;
    }
}

TEST(PipelineGroundTruth, TheTrackedFingerFollowsTheRenderedTip) { followTheRenderedTip(nullptr, true); }

TEST(PipelineGroundTruth, WithTheImageBasedRemoversBeforeTheMeanShift)
{
    const data_abstraction::PIPELINE_MODULE_PARAMS removers = fixtures::imageRemoversSection();
    followTheRenderedTip(&removers, false);
}

// Each prioritiser of the table on the segment's frames: the first
// prioritised candidate keeps the track when it lies within 8 px of the tip
// in the master window, sits on clutter when it lies within 8 px of another
// candidate of the frame (the 3-D remover's survivors) and nearer to it than
// to the tip; a move from the tip to clutter is a switch. The 3-D error of kept frames is
// taken against the rotated tip. Printed for the table; the floors are those
// of the scene checks.
class PipelinePrioritizers : public ::testing::TestWithParam<size_t> {};

TEST_P(PipelinePrioritizers, TheFirstPrioritisedCandidateFollowsTheTip)
{
    CapturingSink sink;
    const PrioritizerMember& member = prioritizerMembers().at(GetParam());
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(calibData / fixtures::kBackProjectColorModelFileName), RESULT_OK);
    PointingSegment segment;
    ASSERT_EQ(segment.open((calibData / data_abstraction::CALIBRATION_FILE_NAME).string()), RESULT_OK);
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = PipelineDataFolders::rectification->getCalibData();
    auto engineTip = [&](const platform::GroundTruthRecord& g) {
        const cv::Mat r = calib.R_master * (cv::Mat_<double>(3, 1) << g.tip.x, g.tip.y, g.tip.z);
        return cv::Point3d(-r.at<double>(0), -r.at<double>(1), r.at<double>(2));
    };

    const data_abstraction::PIPELINE_MODULE_PARAMS section = member.section();
    ObservedPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, defaultConfiguration(&section), zarun::TRACKING);
    ASSERT_EQ(pipeline.init(), RESULT_OK) << member.name;
    ASSERT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
    const zarun::PhysicalROIHandler& handler = *pipeline.getCache().m_physicalRoiHandler;
    const platform::GroundTruthRecord first = segment.truth(segment.firstFrame());
    PhysicalROI zone;
    ASSERT_TRUE(trackingZone(handler, engineTip(first), zone));
    ASSERT_EQ(pipeline.reset(zone), RESULT_OK);
    zone = pipeline.getCurrentRoi();

    const cv::Size size(PointingSegment::kCols, PointingSegment::kRows);
    std::unique_ptr<ICandidates3D> output;
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    StreamScore score;
    bool lastOnTip = false; // where the first candidate last was: the tip or clutter
    for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
        ASSERT_EQ(segment.samples(f, jpeg), RESULT_OK);
        ASSERT_EQ(PointingSegment::decode(jpeg, f, raw), RESULT_OK);
        ICandidates3D* out = output.get();
        const RESULT result = pipeline.processImpl(raw, &out, nullptr);
        if (!output) output.reset(out);
        if (result != RESULT_OK) ++score.failedFrames;

        const platform::GroundTruthRecord truth =
            segment.renderer().groundTruth(static_cast<double>(f) / PointingSegment::kFps, size);
        if (!truth.inEngineFrame) continue;
        const cv::Point3d tip = engineTip(truth);
        if (!inside(zone.box3D, tip)) continue;
        ++score.framesInZone;
        const float scale = handler.getScale();
        const cv::Rect window = handler.getRoiRects()[0];
        const cv::Point2d at((truth.rectified[0].x - window.x) * scale, (truth.rectified[0].y - window.y) * scale);
        const std::vector<TrackerCandidate> prioritised = listed<TrackerCandidate>(pipeline.prioritized());
        bool kept = false, onClutter = false;
        if (!prioritised.empty()) {
            const TrackerCandidate& best = prioritised.front();
            const double toTip = std::hypot(best.u - at.x, best.v - at.y);
            kept = toTip <= GroundTruthStreams::kKeptPixels;
            double toOther = 1e9;
            for (const Candidate3D& c : listed<Candidate3D>(pipeline.survivors3D())) {
                if (std::hypot(c.u - at.x, c.v - at.y) > GroundTruthStreams::kKeptPixels) {
                    toOther = std::min(toOther, static_cast<double>(std::hypot(best.u - c.u, best.v - c.v)));
                }
            }
            onClutter = !kept && toOther <= GroundTruthStreams::kKeptPixels && toOther < toTip;
            if (kept) {
                const cv::Point3d e(best.x - tip.x, best.y - tip.y, best.z - tip.z);
                score.squaredError += e.dot(e);
            }
        }
        score.kept += kept ? 1 : 0;
        if (onClutter && lastOnTip) ++score.switches;
        if (kept || onClutter) lastOnTip = kept;
    }
    raw.release();

    std::printf("| pipeline | %-30s | kept %5.1f %% of %d | switches %2d (%5.2f / min) | 3-D RMS %6.2f |\n",
                member.name, 100.0 * score.keptShare(), score.framesInZone, score.switches,
                score.switchesPerMinute(), score.rms());
    EXPECT_EQ(score.failedFrames, 0);
    ASSERT_GT(score.framesInZone, 0);
}

INSTANTIATE_TEST_SUITE_P(Members, PipelinePrioritizers, ::testing::Range<size_t>(0, prioritizerMembers().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             for (const char* c = prioritizerMembers()[info.param].name; *c; ++c) {
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// The keypoint context on the same rendered frames, rectified into the
// zone's windows by the tracking pipeline, with the finger the data
// association would have left: the previous frame's true tip. On frames whose
// tip moves by 3 pixels or more the context must land nearer the new tip
// than the move (median error at most 0.8 of the move; the goal is 0.5), and
// it must hold an opinion (confidence above 0) on 90 % of the frames after
// its history has filled.
TEST(PipelineGroundTruth, TheKeypointContextFollowsTheRenderedTip)
{
    CapturingSink sink;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(calibData / fixtures::kBackProjectColorModelFileName), RESULT_OK);
    PointingSegment segment;
    ASSERT_EQ(segment.open((calibData / data_abstraction::CALIBRATION_FILE_NAME).string()), RESULT_OK);
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = PipelineDataFolders::rectification->getCalibData();
    auto engineTip = [&](const platform::GroundTruthRecord& g) {
        const cv::Mat r = calib.R_master * (cv::Mat_<double>(3, 1) << g.tip.x, g.tip.y, g.tip.z);
        return cv::Point3d(-r.at<double>(0), -r.at<double>(1), r.at<double>(2));
    };

    ObservedPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, defaultConfiguration(), zarun::TRACKING);
    ASSERT_EQ(pipeline.init(), RESULT_OK);
    ASSERT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
    const zarun::ZarunCache& cache = pipeline.getCache();
    const zarun::PhysicalROIHandler& handler = *cache.m_physicalRoiHandler;
    PhysicalROI zone;
    ASSERT_TRUE(trackingZone(handler, engineTip(segment.truth(segment.firstFrame())), zone));
    ASSERT_EQ(pipeline.reset(zone), RESULT_OK);

    auto context = zarun::ContextSupport::create("KEYPOINT_BASED_CONTEXT_SUPPORT", zarun::TRACKING, cache);
    ASSERT_NE(context, nullptr);
    data_abstraction::ParameterSet params = fixtures::keypointContextSupportSection().params;
    ASSERT_EQ(context->init(params), RESULT_OK);

    const cv::Size size(PointingSegment::kCols, PointingSegment::kRows);
    // The true tip in the working images (the zone's windows) with its 3-D
    // position, as the data association's output candidate carries it.
    auto windowTip = [&](const platform::GroundTruthRecord& truth) {
        const float scale = handler.getScale();
        const cv::Rect master = handler.getRoiRects()[0], slave = handler.getRoiRects()[1];
        TrackerCandidate c;
        c.u = static_cast<float>((truth.rectified[0].x - master.x) * scale);
        c.v = static_cast<float>((truth.rectified[0].y - master.y) * scale);
        c.d = c.u - static_cast<float>((truth.rectified[1].x - slave.x) * scale);
        const cv::Point3d tip = engineTip(truth);
        c.x = static_cast<float>(tip.x);
        c.y = static_cast<float>(tip.y);
        c.z = static_cast<float>(tip.z);
        return c;
    };

    std::unique_ptr<ICandidates3D> output;
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    std::vector<double> ratios;
    int afterHistory = 0, withOpinion = 0, frames = 0;
    bool havePrevious = false;
    TrackerCandidate previous;
    for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
        ASSERT_EQ(segment.samples(f, jpeg), RESULT_OK);
        ASSERT_EQ(PointingSegment::decode(jpeg, f, raw), RESULT_OK);
        ICandidates3D* out = output.get();
        ASSERT_EQ(pipeline.processImpl(raw, &out, nullptr), RESULT_OK);
        if (!output) output.reset(out);
        const platform::GroundTruthRecord truth =
            segment.renderer().groundTruth(static_cast<double>(f) / PointingSegment::kFps, size);
        if (!truth.inEngineFrame) {
            havePrevious = false;
            continue;
        }
        const TrackerCandidate now = windowTip(truth);
        cache.m_feedbackCand->setTrackedCandidate(havePrevious ? previous : TrackerCandidate());
        ASSERT_EQ(context->process(cache.m_remappedFrameBuffer->buffer.front()), RESULT_OK) << f;
        Candidate3D published;
        cache.m_feedbackCand->getContextCandidate(published);
        ++frames;
        if (frames > static_cast<int>(zarun::KeypointBasedContextSupport::kHistoryLength)) {
            ++afterHistory;
            withOpinion += published.confidence > 0.0f ? 1 : 0;
        }
        if (havePrevious && published.confidence > 0.0f) {
            const double moved = std::hypot(now.u - previous.u, now.v - previous.v);
            if (moved >= 3.0) ratios.push_back(std::hypot(published.u - now.u, published.v - now.v) / moved);
        }
        previous = now;
        havePrevious = true;
    }
    raw.release();

    ASSERT_GT(afterHistory, 0);
    ASSERT_FALSE(ratios.empty());
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    const double opinion = static_cast<double>(withOpinion) / afterHistory;
    std::printf("context: %d frames, opinion on %.1f %% after the history filled, %zu frames moving 3 px or more, "
                "median error %.2f of the move\n",
                frames, 100.0 * opinion, ratios.size(), median);
    EXPECT_LE(median, 0.8);
    EXPECT_GE(opinion, 0.9);
}


// What a user sees of one context member on the pointing segment: frames
// with a track while the tip is in the zone, runs of the track on something
// other than the tip (more than 30 mm off: knuckles, background), 3-D RMS.
struct RoadFigures {
    int inZone = 0;
    int withFinger = 0;
    int clutterRuns = 0;
    int frames = 0;
    int failed = 0;
    double rms = NAN;
};

RoadFigures runPointingRoad(const std::string& contextType)
{
    RoadFigures figures;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    PointingSegment segment;
    if (segment.open((calibData / data_abstraction::CALIBRATION_FILE_NAME).string()) != RESULT_OK) return figures;
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = PipelineDataFolders::rectification->getCalibData();
    auto engineTip = [&](const platform::GroundTruthRecord& g) {
        const cv::Mat r = calib.R_master * (cv::Mat_<double>(3, 1) << g.tip.x, g.tip.y, g.tip.z);
        return cv::Point3d(-r.at<double>(0), -r.at<double>(1), r.at<double>(2));
    };
    data_abstraction::PIPELINE_PARAMS configuration = defaultConfiguration();
    configuration.modules["context_support"] = contextType == "EMPTY_CONTEXT_SUPPORT"
                                                   ? fixtures::contextSupportSection()
                                                   : fixtures::keypointContextSupportSection();
    zarun::StandardDetectionPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, configuration, zarun::TRACKING);
    if (pipeline.init() != RESULT_OK || pipeline.reset(PhysicalROI()) != RESULT_OK) return figures;
    PhysicalROI zone;
    if (!trackingZone(*pipeline.getCache().m_physicalRoiHandler, engineTip(segment.truth(segment.firstFrame())), zone))
        return figures;
    if (pipeline.reset(zone) != RESULT_OK) return figures;
    zone = pipeline.getCurrentRoi();

    const cv::Size size(PointingSegment::kCols, PointingSegment::kRows);
    std::unique_ptr<ICandidates3D> output;
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    double squared = 0.0;
    bool onClutter = false;
    for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
        if (segment.samples(f, jpeg) != RESULT_OK || PointingSegment::decode(jpeg, f, raw) != RESULT_OK) break;
        ICandidates3D* out = output.get();
        figures.failed += pipeline.processImpl(raw, &out, nullptr) != RESULT_OK ? 1 : 0;
        if (!output) output.reset(out);
        ++figures.frames;
        const platform::GroundTruthRecord truth =
            segment.renderer().groundTruth(static_cast<double>(f) / PointingSegment::kFps, size);
        if (!truth.inEngineFrame) continue;
        const cv::Point3d tip = engineTip(truth);
        if (!inside(zone.box3D, tip)) continue;
        ++figures.inZone;
        const std::vector<Candidate3D> fingers = listed<Candidate3D>(output.get());
        if (fingers.empty()) {
            onClutter = false;
            continue;
        }
        ++figures.withFinger;
        const cv::Point3d error(fingers.front().x - tip.x, fingers.front().y - tip.y, fingers.front().z - tip.z);
        squared += error.dot(error);
        const bool off = std::sqrt(error.dot(error)) > 30.0;
        figures.clutterRuns += off && !onClutter ? 1 : 0;
        onClutter = off;
    }
    raw.release();
    if (figures.withFinger > 0) figures.rms = std::sqrt(squared / figures.withFinger);
    return figures;
}

// Today's default member and the keypoint context on the same frames, with
// the default data association, printed for the comparison. Neither may fail
// a frame: the first tracking frame has no output candidate yet, and the
// context then has no finger to rate its points against.
TEST(PipelineGroundTruth, KeypointContextAgainstTheDefaultOnTheSameFrames)
{
    CapturingSink sink;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeBackProjectColorModel(PipelineDataFolders::calibData /
                                                   fixtures::kBackProjectColorModelFileName),
              RESULT_OK);
    std::printf("| member | frames with a track | runs on clutter per minute | 3-D RMS |\n|---|---|---|---|\n");
    for (const char* type : {"EMPTY_CONTEXT_SUPPORT", "KEYPOINT_BASED_CONTEXT_SUPPORT"}) {
        const RoadFigures f = runPointingRoad(type);
        ASSERT_GT(f.inZone, 0) << type;
        EXPECT_EQ(f.failed, 0) << type;
        std::printf("| %s | %.1f %% (%d/%d) | %.1f (%d in %.1f s) | %.2f mm |\n", type,
                    100.0 * f.withFinger / f.inZone, f.withFinger, f.inZone,
                    f.clutterRuns * 60.0 * PointingSegment::kFps / f.frames, f.clutterRuns,
                    static_cast<double>(f.frames) / PointingSegment::kFps, f.rms);
    }
}

// The default's lone depth element beside chains of the depth element and
// more elements (the fixture's settings), on the same frames: the default
// scene's pointing segment and a user pointing in three furnished rooms.
// Per chain: the mask on the hand and the background (master window), the
// detection at the tip per camera, the false class-0 detections per frame,
// the tracked finger's share and error, the segmentor's time. The false
// detections decide among the chains whose tip detection stays within a
// point of the depth element's, then the cost. A comparison to run by hand
// (about a minute per scene): --gtest_also_run_disabled_tests.
TEST(PipelineGroundTruth, DISABLED_MaskChainsBesideTheDepthElement)
{
    const std::vector<std::vector<std::string>> chains{{},
                                                       {"NoOverExposed"},
                                                       {"SkinColor"},
                                                       {"AdaptiveThreshold"},
                                                       {"Magnitude"},
                                                       {"SpatialDifference"},
                                                       {"TemporalMultiKeepLatest"},
                                                       {"BackgroundSubtraction"},
                                                       {"PredictedCandidatePositionMask"},
                                                       {"FeedbackMask"},
                                                       {"SkinColor", "Magnitude"},
                                                       {"Magnitude", "FeedbackMask"}};
    std::vector<std::unique_ptr<SegmentScene>> scenes;
    scenes.push_back(nullptr);
    for (uint64_t seed : {1u, 2u, 3u}) scenes.push_back(std::make_unique<SegmentScene>(roomHold(seed)));
    for (const auto& scene : scenes) {
        std::vector<SegmentFigures> figures(chains.size());
        for (size_t i = 0; i < chains.size(); ++i) {
            const data_abstraction::PIPELINE_MODULE_PARAMS segmentor = fixtures::segmentorChainSection(chains[i]);
            followTheRenderedTip(nullptr, false, &segmentor, &figures[i], scene.get());
        }
        std::printf("--- %s\n", scene ? scene->name.c_str() : "default scene's pointing segment");
        std::printf("%-40s %7s %7s %7s %7s %8s %7s %7s %7s\n", "chain", "hand", "backgr", "tip M", "tip S",
                    "false/f", "finger", "rms mm", "seg ms");
        for (size_t i = 0; i < chains.size(); ++i) {
            const SegmentFigures& f = figures[i];
            std::string name = "DepthBasedFGC";
            for (const std::string& e : chains[i]) name += " + " + e;
            std::printf("%-40s %7.3f %7.3f %7.3f %7.3f %8.2f %7.3f %7.2f %7.2f\n", name.c_str(), f.maskOnHand,
                        f.maskOnBackground, f.tipDetected[0], f.tipDetected[1], f.falsePerFrame, f.fingerRate, f.rms,
                        f.segmentorMs);
        }
    }
}


// The depth of the tracked tip against the rendered one, per depth band,
// over the default scene's pointing segment and users pointing in furnished
// rooms. A stage that shifts the disparity by a constant shows here first:
// a tenth of a pixel is about 0.3 mm of depth at 300 mm and 1 mm at 600 mm.
struct DepthBand {
    double from, to;  // true depth, mm
    double window;    // the largest mean depth error accepted either way, mm
};

struct DepthErrors {
    std::vector<double> sum, count;
    int frames = 0, onTip = 0;
    explicit DepthErrors(size_t bands) : sum(bands, 0.0), count(bands, 0.0) {}
    double mean(size_t band) const { return count[band] > 0 ? sum[band] / count[band] : NAN; }
};

// Films `scene` (the default segment when null) through the default
// configuration in the tracking state, the zone built around the tip at
// `zoneAt` seconds (the segment's first frame when negative), and adds the
// depth error of every frame whose tracked finger lies on the rendered tip
// (within `lateral` mm across the line of sight and 25 mm along it) to its
// band.
void addTipDepthErrors(const SegmentScene* scene, double zoneAt, const std::vector<DepthBand>& bands,
                       DepthErrors& errors, DepthErrors* sceneErrors = nullptr)
{
    constexpr double lateral = 10.0, along = 25.0;
    const std::filesystem::path& calibData = PipelineDataFolders::calibData;
    PointingSegment segment;
    const std::string calibrationFile = (calibData / data_abstraction::CALIBRATION_FILE_NAME).string();
    ASSERT_EQ(scene == nullptr ? segment.open(calibrationFile)
                               : segment.open(calibrationFile, scene->script, scene->from, scene->to),
              RESULT_OK);
    zarun::StandardDetectionPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, defaultConfiguration(), zarun::TRACKING);
    ASSERT_EQ(pipeline.init(), RESULT_OK);
    ASSERT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
    const int64_t zoneFrame =
        zoneAt < 0.0 ? segment.firstFrame() : static_cast<int64_t>(std::lround(zoneAt * PointingSegment::kFps));
    const platform::GroundTruthRecord first = segment.truth(zoneFrame);
    ASSERT_TRUE(first.inEngineFrame);
    PhysicalROI zone;
    ASSERT_TRUE(trackingZone(*pipeline.getCache().m_physicalRoiHandler, first.engineTip, zone));
    ASSERT_EQ(pipeline.reset(zone), RESULT_OK);
    zone = pipeline.getCurrentRoi();

    std::unique_ptr<ICandidates3D> output;
    data_abstraction::ZarunFrame raw;
    std::array<std::vector<uint8_t>, 2> jpeg;
    for (int64_t f = segment.firstFrame(); f <= segment.lastFrame(); ++f) {
        ASSERT_EQ(segment.samples(f, jpeg), RESULT_OK);
        ASSERT_EQ(PointingSegment::decode(jpeg, f, raw), RESULT_OK);
        ICandidates3D* out = output.get();
        ASSERT_EQ(pipeline.processImpl(raw, &out, nullptr), RESULT_OK) << "frame " << f;
        if (!output) output.reset(out);
        const platform::GroundTruthRecord truth = segment.truth(f);
        if (!truth.inEngineFrame || !inside(zone.box3D, truth.engineTip)) continue;
        ++errors.frames;
        const std::vector<Candidate3D> fingers = listed<Candidate3D>(output.get());
        if (fingers.empty()) continue;
        const cv::Point3d tip = truth.engineTip;
        const double dz = fingers.front().z - tip.z;
        if (std::hypot(fingers.front().x - tip.x, fingers.front().y - tip.y) > lateral || std::abs(dz) > along) {
            continue;
        }
        ++errors.onTip;
        for (size_t b = 0; b < bands.size(); ++b) {
            if (tip.z < bands[b].from || tip.z >= bands[b].to) continue;
            errors.sum[b] += dz;
            errors.count[b] += 1.0;
            if (sceneErrors != nullptr) {
                sceneErrors->sum[b] += dz;
                sceneErrors->count[b] += 1.0;
            }
        }
    }
    raw.release();
}

// A user pointing in a furnished room, with the time at which the hold
// starts: the zone is built around the tip there, as the flow control builds
// it where the user holds still to wake the engine.
SegmentScene roomHoldFor(uint64_t seed, double& zoneAt)
{
    SegmentScene scene = roomHold(seed);
    zoneAt = scene.from;
    for (const auto& label : scene.script.labels) {
        if (label.name == fixtures::kLabelHold) zoneAt = label.from;
    }
    return scene;
}

// The tracked tip's depth error per band of true depth, over the default
// scene's pointing segment and ten users pointing in furnished rooms (seeds
// 1 to 10): its mean must lie within each band's window about zero. A
// constant slip of the disparity moves the means by about 4.5 mm (near
// band), 7 mm (middle) and 9 mm (far) per pixel.
//
// The windows come from the same measure over three sets of scenes (the
// default segment with room seeds 1-10, 11-20 and 21-30): the band means
// were near (250-400 mm) +1.8, +5.0, +8.6 mm; middle (400-500 mm) +3.0,
// +3.4, +4.4 mm; far (500-650 mm) +3.9, +4.4, +6.3 mm (the far band holds
// 20 to 138 frames, the others 138 to 447). Each window is the largest of
// those by a sixth or more. Today's tip is measured deeper than it is in
// every band, by about 0.4 px of disparity: a finger that leans towards the
// cameras is deeper along its body than at its tip, and the slave column
// search moves the master's whole shape by one column. So the windows
// catch slips of -0.5 px and +1.5 px of disparity (on these scenes +4.1,
// +6.5, +8.4 mm and -5.0, -7.7, -9.6 mm: the middle and far bands fail)
// but not -0.2 px (+2.7, +4.4, +5.6 mm) nor +0.8 px (-2.0, -2.6, -3.2 mm);
// they narrow with the bias.
TEST(PipelineGroundTruth, TheTipDepthHasNoBiasInAnyDepthBand)
{
    // The windows hold for the whole set of eleven scenes, which a sanitizer
    // would take over ten minutes to run; the single-segment check above
    // runs the same engine there.
    if (test::kUnderSanitizer) GTEST_SKIP() << "a measure over eleven scenes; too long under a sanitizer";
    CapturingSink sink;
    ASSERT_EQ(fixtures::writeDefaultTemplates(PipelineDataFolders::zarunData, false), RESULT_OK);
    const std::vector<DepthBand> bands{{250.0, 400.0, 10.0}, {400.0, 500.0, 5.5}, {500.0, 650.0, 7.5}};
    DepthErrors all(bands.size());
    std::printf("| scene | 250-400 mm | 400-500 mm | 500-650 mm |\n|---|---|---|---|\n");
    const auto row = [&](const std::string& name, const DepthErrors& one) {
        std::printf("| %s |", name.c_str());
        for (size_t b = 0; b < bands.size(); ++b) {
            if (one.count[b] > 0) {
                std::printf(" %+.2f mm (%.0f) |", one.mean(b), one.count[b]);
            } else {
                std::printf(" - |");
            }
        }
        std::printf("\n");
    };
    {
        DepthErrors one(bands.size());
        addTipDepthErrors(nullptr, -1.0, bands, all, &one);
        row("default pointing segment", one);
    }
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        double zoneAt = 0.0;
        const SegmentScene scene = roomHoldFor(seed, zoneAt);
        DepthErrors one(bands.size());
        addTipDepthErrors(&scene, zoneAt, bands, all, &one);
        row(scene.name, one);
    }
    row("all", all);
    std::printf("tracked finger on the tip on %d of %d frames with the tip in the zone\n", all.onTip, all.frames);
    for (size_t b = 0; b < bands.size(); ++b) {
        // A band with few frames says nothing about a bias.
        ASSERT_GE(all.count[b], 50.0) << "band " << bands[b].from << "-" << bands[b].to << " mm";
        EXPECT_LE(std::abs(all.mean(b)), bands[b].window)
            << "band " << bands[b].from << "-" << bands[b].to << " mm: mean depth error " << all.mean(b) << " mm";
    }
}

} // namespace
} // namespace halvern_sdk::test
