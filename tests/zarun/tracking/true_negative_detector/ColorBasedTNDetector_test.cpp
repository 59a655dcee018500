// The colour check: its response map (the colour model inside the matcher's
// window, dilated; or the published skin image), the vote of the selected
// candidate's skin features, the window of votes, and what ends a frame.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/tracking/true_negative_detector/HogDetectorTestSupport.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/tracking/true_negative_detector/ColorBasedTNDetector.h"
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using test::listOf;
using test::raised;
using test::runFrame;

namespace {

// Skin is where the red channel is above 128: 255 there, else 0. Online
// updates are recorded and answered with `update`.
class RedColorModel : public zarun::IColorModel {
public:
    // The name "RED" goes to the IColorModel base; the model is installed through the cache.
    RedColorModel() : IColorModel("RED") {}
    RESULT process(const cv::Mat& image, cv::Mat& mask, data_abstraction::VC_CAMERA) override
    {
        ++calls;
        cv::Mat red;
        // Channel 2 is red in OpenCV's BGR order.
        cv::extractChannel(image, red, 2);
        // THRESH_BINARY maps red values above 128 to 255 and the rest to 0.
        cv::threshold(red, mask, 128, 255, cv::THRESH_BINARY);
        return RESULT_OK;
    }
    // Each call records the pixel list. The default return of RESULT_NOT_IMPLEMENTED is reported,
    // and the frame still succeeds; the online test shows this.
    RESULT onlineUpdate(const cv::Mat&, const std::vector<cv::Point>& pixels, data_abstraction::VC_CAMERA) override
    {
        updates.push_back(pixels);
        return update;
    }
    RESULT update = RESULT_NOT_IMPLEMENTED;
    int calls = 0;
    // One entry per onlineUpdate call, in order, so tests can compare the exact coordinates
    // passed.
    std::vector<std::vector<cv::Point>> updates;
};

// One finger template 20 x 30 with its anchor at (10, 2): four skin
// features, two texture features, one stereo-internal feature.
std::string templateFile(bool withSkin)
{
    // SilhouetteGradient is always declared. With skin, three more modalities follow, and their
    // feature lists are appended in the same order as the declarations.
    std::string modalities = "[ SilhouetteGradient";
    std::string lists = "          - { width: 20, height: 30, scale: 100, rotation: 0, tip: [ 10, 2 ], features: "
                        "[ [ 2, 5, 1 ], [ 17, 5, 3 ] ] }\n";
    std::string declared = "  - { type: SilhouetteGradient, numFeatures: 2 }\n";
    if (withSkin) {
        modalities += ", SkinColor, InternalTexture, StereoSADInternal";
        declared += "  - { type: SkinColor, numFeatures: 4 }\n  - { type: InternalTexture, numFeatures: 2 }\n"
                    "  - { type: StereoSADInternal, numFeatures: 1 }\n";
        // Offsets are relative to the template's top-left corner. Less the tip (10, 2), the skin
        // features sit at (-2, 8), (2, 8), (-2, 18) and (2, 18) from the anchor.
        lists += "          - { features: [ [ 8, 10, 0 ], [ 12, 10, 0 ], [ 8, 20, 0 ], [ 12, 20, 0 ] ] }\n"
                 "          - { features: [ [ 10, 15, 0 ], [ 10, 25, 0 ] ] }\n"
                 "          - { features: [ [ 9, 12, 0 ] ] }\n";
    }
    modalities += " ]";
    // The string is read by cv::FileStorage in MEMORY mode, so no file is written.
    return "%YAML:1.0\n---\nmodalities:\n" + declared + "classes:\n  - class_id: finger\n    modalities: " +
           modalities + "\n    template_pyramids:\n      - templates:\n" + lists;
}

// The colour part's world: a cache with the red colour model, the matcher's
// links in the intermediate results, and candidates on the template.
struct ColourWorld {
    test::TrackingHandlerCache handlerCache;
    // Shared with the cache and kept here, so tests can inspect calls and updates and change the
    // update result.
    std::shared_ptr<RedColorModel> model = std::make_shared<RedColorModel>();
    zarun::linemod::LineMod lineMod{data_abstraction::VC_MASTER, {4}, nullptr};
    // The matcher's search window, 20..119 by 10..89 in a 160 x 120 frame; tests may replace it
    // before creating the detector.
    cv::Rect window{20, 10, 100, 80};
    ParameterSet intermediates;

    explicit ColourWorld(bool withSkin = true)
    {
        // Set before any detector is built on this cache, so the detector uses the red model.
        handlerCache.cache->m_colorModel = model;
        cv::FileStorage fs(templateFile(withSkin), cv::FileStorage::READ | cv::FileStorage::MEMORY);
        lineMod.read(fs.root());
        EXPECT_EQ(lineMod.readClass(fs["classes"][0], data_abstraction::TEMPLATE_CLASS_NOT_SET),
                  data_abstraction::TEMPLATE_CLASS_FINGER);
        // Raw pointers to members go into the intermediate results. The world must therefore
        // outlive every process call that reads them.
        intermediates.set("master_linemode_detector", static_cast<const zarun::linemod::LineMod*>(&lineMod));
        intermediates.set("master_template_matcher_roi", static_cast<const cv::Rect*>(&window));
    }
    const zarun::ZarunCache& cache() const { return *handlerCache.cache; }

    // A selected candidate whose template's anchor lies on (u, v).
    data_abstraction::TrackerCandidate at(float u, float v, bool selected = true) const
    {
        // Only u and v vary; the other constructor values are fixed for every candidate.
        data_abstraction::TrackerCandidate c(0.0f, 0.0f, 450.0f, u, v, 40.0f, 1.0f, 0.0f);
        // Reference 0 of database 0, the one template that templateFile writes.
        c.templateRef[0] = lineMod.getDatabase(0).getReference(uint64_t{0});
        c.selected = selected;
        return c;
    }
};

ParameterSet colourParams(unsigned kernel = 0, float threshold = 0.5f, int count = 0, bool online = false)
{
    ParameterSet p;
    p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
    p.set("color_dilation_kernel_size", kernel);
    p.set("color_threshold", threshold);
    p.set("color_online_update", online);
    // The time window is fixed at 1000 ms in every test.
    p.set("color_check_timewindow_ms", 1000);
    p.set("color_check_negative_count_to_shutdown", count);
    return p;
}

// A 160 x 120 frame, dark, with a red (skin) square.
cv::Mat frameImage(const cv::Rect& skin)
{
    // Grey 40 has red below 128 (not skin); the square's red of 200 is skin.
    cv::Mat image(120, 160, CV_8UC3, cv::Scalar(40, 40, 40));
    image(skin).setTo(cv::Scalar(60, 90, 200));
    return image;
}

// Calls processImpl once, with a termination recorder as the event callback, and detaches it
// afterwards. The colour detector must leave the output pointer null. The prioritized list is
// passed as both candidate lists.
RESULT process(zarun::ColorBasedTNDetector& detector, ColourWorld& world, uint64_t t, const cv::Mat& image,
               const ListTrackerCandidates& prioritized, std::vector<int32_t>* reasons = nullptr)
{
    test::TerminationRecorder recorder;
    detector.m_eventCallback = recorder.callback();
    test::ImageFrame frame(image, t);
    data_abstraction::ITrackerCandidates* out = nullptr;
    const RESULT r = detector.processImpl(frame.frame, prioritized, prioritized, &out, nullptr, &world.intermediates);
    detector.m_eventCallback = nullptr;
    EXPECT_TRUE(recorder.drain());
    EXPECT_EQ(out, nullptr);
    // Hands back the termination reasons raised during this call, such as COLOR_NEGATIVE.
    if (reasons) *reasons = recorder.reasons();
    return r;
}

TEST(ColorBasedTNDetector, TheDilationIsARectangleOfTheKernelSize)
{
    test::CapturingSink sink;
    // A fixed seed keeps the scattered red pixels the same on every run.
    cv::RNG rng(5);
    cv::Mat image(120, 160, CV_8UC3, cv::Scalar(40, 40, 40));
    for (int k = 0; k < 25; ++k) image.at<cv::Vec3b>(rng.uniform(0, 120), rng.uniform(0, 160)) = {0, 0, 255};
    // Skin on the frame's and the window's borders.
    image.at<cv::Vec3b>(0, 0) = image.at<cv::Vec3b>(119, 159) = image.at<cv::Vec3b>(10, 20) = {0, 0, 255};
    // Two windows, the default one and the whole frame, each with kernels 0 (no dilation), 1, 3
    // and 5.
    for (const cv::Rect window : {cv::Rect(20, 10, 100, 80), cv::Rect(0, 0, 160, 120)}) {
        for (const unsigned k : {0u, 1u, 3u, 5u}) {
            SCOPED_TRACE("kernel " + std::to_string(k) + ", window " + std::to_string(window.width));
            ColourWorld world;
            world.window = window;
            zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
            ParameterSet params = colourParams(k);
            ASSERT_EQ(detector.init(params), RESULT_OK);
            ASSERT_EQ(process(detector, world, 1000, image, ListTrackerCandidates()), RESULT_OK);
            cv::Mat response, expected;
            world.model->process(image(window), response, data_abstraction::VC_MASTER);
            if (k == 0) {
                expected = response;
            } else {
                // The expected map is the model's response on the window alone, dilated with a k
                // by k rectangle.
                cv::dilate(response, expected, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(int(k), int(k))));
            }
            const cv::Mat& map = detector.responseMap();
            ASSERT_EQ(map.size(), image.size());
            // An infinity norm of 0 means the window part of the map matches exactly.
            EXPECT_EQ(cv::norm(map(window), expected, cv::NORM_INF), 0.0);
            // Outside the window nothing is computed.
            cv::Mat outside = map.clone();
            // Blanking the window leaves the rest of the map, which must be all zero.
            outside(window).setTo(0);
            EXPECT_EQ(cv::countNonZero(outside), 0);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ColorBasedTNDetector, AVoteIsNegativeWhenTooFewSkinFeaturesLieOnSkin)
{
    test::CapturingSink sink;
    // The template's skin features land at (u - 2, v + 8), (u + 2, v + 8),
    // (u - 2, v + 18), (u + 2, v + 18).
    struct Case {
        const char* name;
        cv::Rect skin;
        float u, v;
        float threshold;
        bool negative;
    };
    const std::vector<Case> cases{
        {"all four on skin", {50, 40, 30, 40}, 60.0f, 40.0f, 0.5f, false},
        {"none on skin", {100, 10, 20, 20}, 60.0f, 40.0f, 0.5f, true},
        {"half on skin: not below the threshold", {40, 40, 22, 40}, 60.0f, 40.0f, 0.5f, false},
        {"half on skin below a stricter threshold", {40, 40, 22, 40}, 60.0f, 40.0f, 0.75f, true},
        // (60.9, 40.9) places the features as (60, 40) does; rounded, two
        // of them would fall off this skin.
        {"truncated position", {58, 48, 5, 11}, 60.9f, 40.9f, 0.75f, false},
        {"features outside the window: no verdict", {0, 0, 10, 10}, 150.0f, 100.0f, 0.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ColourWorld world;
        zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
        ParameterSet params = colourParams(0, c.threshold, 0);
        ASSERT_EQ(detector.init(params), RESULT_OK);
        std::vector<int32_t> reasons;
        ASSERT_EQ(process(detector, world, 1000, frameImage(c.skin), listOf({world.at(c.u, c.v)}), &reasons),
                  RESULT_OK);
        // Every case adds exactly one vote to the window.
        EXPECT_EQ(detector.voteCount(), 1u);
        EXPECT_EQ(detector.negativeVotes(), c.negative ? 1u : 0u);
        // Count 0: the first negative vote ends the track.
        EXPECT_EQ(raised(reasons, zarun::COLOR_NEGATIVE), c.negative);
    }
    // A candidate without a template, or none selected: no negative vote.
    ColourWorld world;
    zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
    ParameterSet params = colourParams();
    ASSERT_EQ(detector.init(params), RESULT_OK);
    data_abstraction::TrackerCandidate plain = world.at(60.0f, 40.0f);
    // An empty reference stands for a candidate with no template.
    plain.templateRef[0] = data_abstraction::DatabaseEntryReference();
    ASSERT_EQ(process(detector, world, 1000, frameImage({0, 0, 1, 1}), listOf({plain})), RESULT_OK);
    // Over the template-less frame and the unselected frame, exactly one vote is recorded, and it
    // is not negative.
    ASSERT_EQ(process(detector, world, 1100, frameImage({0, 0, 1, 1}), listOf({world.at(60, 40, false)})), RESULT_OK);
    EXPECT_EQ(detector.voteCount(), 1u);
    EXPECT_EQ(detector.negativeVotes(), 0u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ColorBasedTNDetector, VotesAgeOutOfTheWindowAndAResetForgetsThem)
{
    test::CapturingSink sink;
    ColourWorld world;
    zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
    // Negative count 1 with a 1000 ms window: a single negative vote does not end the track.
    ParameterSet params = colourParams(0, 0.5f, 1);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    const cv::Mat offSkin = frameImage({0, 0, 1, 1});
    const ListTrackerCandidates candidate = listOf({world.at(60.0f, 40.0f)});
    std::vector<int32_t> reasons;
    ASSERT_EQ(process(detector, world, 1000, offSkin, candidate, &reasons), RESULT_OK);
    EXPECT_TRUE(reasons.empty());
    // Two negatives within the window exceed the count of 1, so the track ends. With count 0, one
    // is enough, as the previous test shows.
    ASSERT_EQ(process(detector, world, 2000, offSkin, candidate, &reasons), RESULT_OK); // 1000 old: still counts
    EXPECT_TRUE(raised(reasons, zarun::COLOR_NEGATIVE));
    // At 2001 the vote from 1000 is 1001 ms old and drops out. An unselected candidate adds no
    // vote, so only the 2000 vote remains and nothing is raised.
    ASSERT_EQ(process(detector, world, 2001, offSkin, listOf({world.at(60, 40, false)}), &reasons), RESULT_OK);
    EXPECT_EQ(detector.voteCount(), 1u);
    EXPECT_TRUE(reasons.empty());
    // A reset clears the vote window.
    ASSERT_EQ(detector.reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(detector.voteCount(), 0u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ColorBasedTNDetector, TheMapFollowsZoneChangesAndThePublishedSkinImage)
{
    test::CapturingSink sink;
    ColourWorld world;
    zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
    ParameterSet params = colourParams();
    ASSERT_EQ(detector.init(params), RESULT_OK);
    const cv::Mat image = frameImage({30, 20, 60, 50});
    ASSERT_EQ(process(detector, world, 1000, image, ListTrackerCandidates()), RESULT_OK);
    // The default window covers part of the skin square, so the map has skin in it.
    ASSERT_GT(cv::countNonZero(detector.responseMap()), 0);

    // The window pointer is kept until the zone changes: a new window value
    // behind the same key is not read.
    const cv::Rect moved(125, 95, 30, 20); // apart from the first window
    // A distinct rectangle behind the same key; the detector still reads the window pointer it
    // kept.
    cv::Rect other = moved;
    world.intermediates.set("master_template_matcher_roi", static_cast<const cv::Rect*>(&other));
    ASSERT_EQ(process(detector, world, 1033, frameImage({0, 0, 1, 1}), ListTrackerCandidates()), RESULT_OK);
    // Nothing is computed in the moved area, so the old window is still in use.
    EXPECT_EQ(cv::countNonZero(detector.responseMap()(moved)), 0);
    data_abstraction::PhysicalROI zone;
    zone.box3D = test::box(-50.0f, 70.0f, -40.0f, 60.0f, 360.0f, 460.0f);
    // A zone update through the physical ROI handler makes the next frame read the window from the
    // intermediate results again.
    ASSERT_EQ(world.handlerCache.cache->m_physicalRoiHandler->update(zone, zarun::ROI_HANDLER_WINDOW), RESULT_OK);
    ASSERT_EQ(process(detector, world, 1066, frameImage(moved), ListTrackerCandidates()), RESULT_OK);
    // Re-zeroed, then only the new window computed.
    EXPECT_EQ(cv::countNonZero(detector.responseMap()), moved.area());

    // A published skin image is the map; no window is needed then.
    const int callsBefore = world.model->calls;
    cv::Mat skin(60, 80, CV_8UC1, cv::Scalar(255));
    // Replaces the intermediate results with a published skin image and no window key.
    world.intermediates = [&] {
        ParameterSet p;
        p.set("master_linemode_detector", static_cast<const zarun::linemod::LineMod*>(&world.lineMod));
        p.set("master_skinClassifier", skin);
        return p;
    }();
    ASSERT_EQ(process(detector, world, 1100, image, ListTrackerCandidates()), RESULT_OK);
    // The map shares the published image's data, and the colour model is not called for this
    // frame.
    EXPECT_EQ(detector.responseMap().data, skin.data);
    EXPECT_EQ(world.model->calls, callsBefore);
    // Without it again, the map is the frame's own again, not the skin
    // image of another size, and the skin image is left as it was.
    ParameterSet again;
    again.set("master_linemode_detector", static_cast<const zarun::linemod::LineMod*>(&world.lineMod));
    again.set("master_template_matcher_roi", static_cast<const cv::Rect*>(&world.window));
    world.intermediates = again;
    ASSERT_EQ(process(detector, world, 1133, image, ListTrackerCandidates()), RESULT_OK);
    // The map goes back to the frame's 160 x 120 size, not the 80 x 60 of the skin image.
    EXPECT_EQ(detector.responseMap().size(), image.size());
    // The published image is still all 255, so clearing the map did not write through into the
    // image it had shared.
    EXPECT_EQ(static_cast<size_t>(cv::countNonZero(skin)), skin.total());
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ColorBasedTNDetector, AWindowPastTheFrameIsClipped)
{
    test::CapturingSink sink;
    ColourWorld world;
    // The window 120..219 by 90..189 is clipped to 120..159 by 90..119, which is 40 by 30.
    world.window = cv::Rect(120, 90, 100, 100); // reaches past the 160 x 120 frame
    zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
    ParameterSet params = colourParams(3);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    ASSERT_EQ(process(detector, world, 1000, frameImage({100, 80, 60, 40}), ListTrackerCandidates()), RESULT_OK);
    // The skin square covers the whole clipped window, so even with a kernel of 3 the map holds
    // exactly 40 * 30 nonzero pixels.
    EXPECT_EQ(cv::countNonZero(detector.responseMap()), 40 * 30);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ColorBasedTNDetector, OnlineUpdatesFromTheTrackedFingersInternalFeatures)
{
    test::CapturingSink sink;
    ColourWorld world;
    zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
    // Negative count 5 keeps the track alive while online updates are exercised.
    ParameterSet params = colourParams(0, 0.5f, 5, true);
    ASSERT_EQ(detector.init(params), RESULT_OK);
    // The feedback candidates: a selected one at (60.7, 40.2), one not
    // selected, one selected but missed.
    data_abstraction::TrackerCandidate missed = world.at(10.0f, 10.0f);
    missed.missedFrames = 1;
    const ListTrackerCandidates feedback = listOf({world.at(30.0f, 30.0f, false), world.at(60.7f, 40.2f), missed});
    // The internal features are taken from the feedback candidates stored in the cache at this
    // timestamp.
    ASSERT_EQ(world.cache().m_feedbackCand->update(feedback, 1000), RESULT_OK);
    std::vector<cv::Point> points;
    // Only the selected candidate that was not missed counts. Its anchor (60.7, 40.2) truncates to
    // (60, 40); for example, skin feature (8, 10) gives 60 + 8 - 10 = 58 and 40 + 10 - 2 = 48.
    ASSERT_EQ(detector.getInternalFeaturesCoordinates(points), RESULT_OK);
    // Skin, texture, stereo-internal features at (60, 40) - (10, 2).
    const std::vector<cv::Point> expected{{58, 48}, {62, 48}, {58, 58}, {62, 58}, {60, 53}, {60, 63}, {59, 50}};
    EXPECT_EQ(points, expected);

    const cv::Mat image = frameImage({50, 40, 30, 40});
    ASSERT_EQ(process(detector, world, 1000, image, ListTrackerCandidates()), RESULT_OK);
    // An update needs a previous image, so the first frame sends none.
    EXPECT_TRUE(world.model->updates.empty()); // no previous image yet
    ASSERT_EQ(process(detector, world, 1033, image, ListTrackerCandidates()), RESULT_OK);
    // The second frame sends one update with the same seven coordinates.
    ASSERT_EQ(world.model->updates.size(), 1u);
    EXPECT_EQ(world.model->updates[0], expected);
    // A not-implemented result is only reported, and the frame still returns OK.
    EXPECT_TRUE(sink.has("Online update not implemented", 1));
    // Any other failure of the model ends the frame.
    world.model->update = RESULT_FAILURE;
    sink.clear();
    // RESULT_FAILURE from the model is passed on as the frame's result, with a report.
    EXPECT_EQ(process(detector, world, 1066, image, ListTrackerCandidates()), RESULT_FAILURE);
    EXPECT_GT(sink.count(), 0u);
}

// Each case drops matcher links or the skin modality. The frame must then fail without counting a
// vote, and a report is expected only for the missing modality.
TEST(ColorBasedTNDetector, WithoutTheMatchersLinksTheFrameFails)
{
    struct Case {
        const char* name;
        bool withSkin;
        std::vector<std::string> keys; // intermediate results present
        std::string report;            // "": none
    };
    const std::vector<Case> cases{
        {"no LINE-MOD link", true, {"master_template_matcher_roi"}, ""},
        {"no search window", true, {"master_linemode_detector"}, ""},
        {"no skin modality", false, {"master_linemode_detector", "master_template_matcher_roi"},
         "Modality not found in the loaded YAML file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingSink sink;
        ColourWorld world(c.withSkin);
        ParameterSet present;
        // Copies only the listed keys from the full intermediate results.
        for (const std::string& key : c.keys) present.set(key, world.intermediates[key].value());
        world.intermediates = present;
        zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
        ParameterSet params = colourParams();
        ASSERT_EQ(detector.init(params), RESULT_OK);
        const cv::Mat image = frameImage({50, 40, 30, 40});
        EXPECT_EQ(process(detector, world, 1000, image, listOf({world.at(60.0f, 40.0f)})), RESULT_FAILURE);
        EXPECT_EQ(detector.voteCount(), 0u);
        if (c.report.empty()) {
            // A missing link fails the frame without any report.
            EXPECT_EQ(sink.count(), 0u);
        } else {
            ASSERT_EQ(sink.count(), 1u);
            EXPECT_EQ(sink.reports()[0].message, c.report);
            EXPECT_EQ(sink.reports()[0].context, "ColorbasedTNDetector::init");
            // Reported once: the link stays, later frames go on without skin features.
            EXPECT_EQ(process(detector, world, 1033, image, listOf({world.at(60.0f, 40.0f)})), RESULT_OK);
            EXPECT_EQ(sink.count(), 1u);
        }
    }
}

TEST(ColorBasedTNDetector, TheKeysAreRequired)
{
    for (const char* key : {"color_dilation_kernel_size", "color_threshold", "color_online_update",
                            "color_check_timewindow_ms", "color_check_negative_count_to_shutdown"}) {
        SCOPED_TRACE(key);
        test::CapturingSink sink;
        ColourWorld world;
        zarun::ColorBasedTNDetector detector(zarun::TRACKING, world.cache());
        // Each of the five colour keys is removed in turn; init must fail and name the missing
        // key.
        ParameterSet params = test::without(colourParams(), key);
        EXPECT_EQ(detector.init(params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2));
    }
}

TEST(ColorBasedTNDetector, TheCombinedDetectorResetsItsColourVotesToo)
{
    test::CapturingSink sink;
    test::HogSpots spots;
    ColourWorld world;
    // The red model is installed on the HOG setup's cache, which is the one the combined detector
    // is built on.
    spots.handlerCache.cache->m_colorModel = world.model;
    auto detector = zarun::TrueNegativeDetector::create("HOG_TIMEOUT_JUMPY_COLOR_TN_DETECTOR", zarun::TRACKING,
                                                        *spots.cache);
    ParameterSet params = test::goToSleepParams();
    params.merge(spots.hogParams(100, 1000));
    // Negative count 100 keeps the colour check from ending the track during the frame.
    params.merge(colourParams(0, 0.5f, 100));
    ASSERT_EQ(detector->init(params), RESULT_OK);
    // The combined detector is both a ColorBasedTNDetector and a HogTNDetector, so both casts
    // reach the same object.
    auto& colour = dynamic_cast<zarun::ColorBasedTNDetector&>(*detector);
    auto& hog = dynamic_cast<zarun::HogTNDetector&>(*detector);
    const ListTrackerCandidates prioritized = listOf({world.at(60.0f, 40.0f)});
    data_abstraction::ITrackerCandidates* out = nullptr;
    test::ImageFrame frame(spots.image, 1000);
    ASSERT_EQ(detector->processImpl(frame.frame, prioritized, prioritized, &out, nullptr, &world.intermediates),
              RESULT_OK);
    // The test deletes whatever list the combined detector hands back.
    delete out;
    EXPECT_EQ(colour.voteCount(), 1u);
    EXPECT_EQ(hog.voteCount(), 1u);
    // One reset of the combined detector clears both the colour votes and the HOG votes.
    ASSERT_EQ(detector->reset(data_abstraction::PhysicalROI()), RESULT_OK);
    EXPECT_EQ(colour.voteCount(), 0u);
    EXPECT_EQ(hog.voteCount(), 0u);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
