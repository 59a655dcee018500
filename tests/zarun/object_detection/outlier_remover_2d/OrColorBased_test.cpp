/*
 * Tests OrColorBased and its finger variant OrFingerColorBased, which keep a candidate when enough
 * of its template's skin-colour features land on a response map. The response is either a skin
 * image published in the results under master_skinClassifier or the cache's colour model run
 * inside the template matcher's region, optionally dilated with a square kernel. StubColorModel
 * serves as that model, answering from a fixed response image and recording online updates, and
 * ColourCase wires it into a cache next to a matcher and region that process reads from the
 * results set. The cases cover init's parameter order, the response source, dilation, per-part
 * finger scoring, online learning from the previous frame, and the failure and offline paths.
 */
#include "zarun/object_detection/outlier_remover_2d/OrColorBased.h"

#include <memory>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/RemoverTestSupport.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_MASTER;
using zarun::OrColorBased;
using zarun::OrFingerColorBased;
using zarun::linemod::MODALITY_SKIN_COLOR;

// The five modality names the main matcher is built with; the lacking matcher further down omits
// the skin-colour one.
const std::vector<std::string> kAll{"SilhouetteGradient", "SkinColor", "InternalTexture", "StereoSADSilhouette",
                                    "StereoSADInternal"};

// A colour model that answers with a fixed full-frame response and records
// what it is asked.
class StubColorModel : public zarun::IColorModel {
public:
    StubColorModel() : IColorModel("STUB") {}
    // locateROI finds where the image view sits in its parent, so the mask is the same window of
    // response; when the remover passes only its region, the mask lines up with that part of the
    // response.
    RESULT process(const cv::Mat& image, cv::Mat& mask, data_abstraction::VC_CAMERA) override
    {
        ++processCalls;
        cv::Size whole;
        cv::Point offset;
        image.locateROI(whole, offset);
        response(cv::Rect(offset, image.size())).copyTo(mask);
        return RESULT_OK;
    }
    // Records the image and points it was taught with and returns updateResult, so a test can make
    // the update report RESULT_NOT_IMPLEMENTED.
    RESULT onlineUpdate(const cv::Mat& image, const std::vector<cv::Point>& points,
                        data_abstraction::VC_CAMERA) override
    {
        ++updateCalls;
        updatedImage = image.clone();
        updatedPoints = points;
        return updateResult;
    }

    // Starts all zero, so by default no pixel responds.
    cv::Mat response{240, 320, CV_8UC1, cv::Scalar(0)};
    int processCalls = 0;
    int updateCalls = 0;
    RESULT updateResult = RESULT_OK;
    cv::Mat updatedImage;
    std::vector<cv::Point> updatedPoints;
};

// Kernel 0 means no dilation, as the dilation test shows by dilating its expectation only when k >
// 0; online learning is off unless asked for.
ParameterSet colourParams(float matchThreshold = 50.0f, unsigned kernel = 0, bool online = false)
{
    ParameterSet p;
    p.set("dilation_kernel_size", kernel);
    p.set("match_threshold", matchThreshold);
    p.set("color_model_type", std::string("BACKPROJECT"));
    p.set("color_model_filename", std::string("unused.yml"));
    p.set("apply_on_slave", true);
    p.set("color_model_online_update", online);
    return p;
}

struct ColourCase {
    // Each case gets its own cache with the stub installed as its colour model.
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    std::shared_ptr<StubColorModel> model = std::make_shared<StubColorModel>();
    OrderedMatcher matcher{kAll};
    // The region spans x 40 to 279 and y 30 to 209; results stores a pointer to this member, so
    // the case must outlive every use of results.
    cv::Rect region{40, 30, 240, 180};
    ParameterSet results;

    ColourCase()
    {
        cache->setColorModel(model);
        results.set("master_linemode_detector", matcher.lineMod());
        results.set("master_template_matcher", static_cast<const zarun::linemod::TemplateMatcher*>(matcher.matcher.get()));
        results.set("master_template_matcher_roi", static_cast<const cv::Rect*>(&region));
    }
};

TEST(OrColorBased, InitReadsItsKeysInOrder)
{
    CapturingSink sink;
    ColourCase c;
    // Keys are dropped one at a time; each missing one fails init and is named in the logged
    // message.
    for (const char* key : {"dilation_kernel_size", "match_threshold", "color_model_type", "color_model_filename",
                            "apply_on_slave", "color_model_online_update"}) {
        sink.clear();
        OrColorBased remover(zarun::TRACKING, VC_MASTER, *c.cache);
        ParameterSet p = without(colourParams(), key);
        EXPECT_EQ(remover.init(p), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
    OrFingerColorBased finger(zarun::TRACKING, VC_MASTER, *c.cache);
    ParameterSet p = colourParams();
    sink.clear();
    // The finger variant needs everything the base reads plus fingerball_match_threshold, and
    // still reports the base class's name.
    EXPECT_EQ(finger.init(p), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter fingerball_match_threshold not found!", 2));
    p.set("fingerball_match_threshold", 60.0f);
    EXPECT_EQ(finger.init(p), RESULT_OK);
    EXPECT_EQ(finger.getName(), "OrColorBased");
}

TEST(OrColorBased, APublishedSkinImageIsTheResponseAndTheModelIsLeftAlone)
{
    CapturingSink sink;
    ColourCase c;
    OrColorBased remover(zarun::TRACKING, VC_MASTER, *c.cache);
    ParameterSet params = colourParams(50.0f, 3, true);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    auto skin = std::make_shared<cv::Mat>(240, 320, CV_8UC1, cv::Scalar(255));
    ParameterSet results;
    results.set("master_linemode_detector", c.matcher.lineMod());
    // With a published skin image in the results, the remover takes it as its response map.
    results.set("master_skinClassifier", skin);
    const ImageFrame frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(90)));
    const auto input = listOf({c.matcher.candidate(160, 120)}, 240, 320);
    ICandidates2D* slot = nullptr;
    // Two frames with online update on would give the model a chance to learn, yet it is neither
    // run nor updated while the skin image is published.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(remover.process(frame.frame(), input, &slot, &results), RESULT_OK);
    }
    EXPECT_EQ(c.model->processCalls, 0);
    EXPECT_EQ(c.model->updateCalls, 0);
    // Same data pointer: the map is the published image itself, not a copy.
    EXPECT_EQ(remover.responseMap().data, skin->data);
    EXPECT_EQ(slot->size(), 1u);

    // Without it the model answers inside the region, and the segmentation's
    // image is not written.
    ASSERT_EQ(remover.process(frame.frame(), input, &slot, &c.results), RESULT_OK);
    EXPECT_EQ(c.model->processCalls, 1);
    EXPECT_NE(remover.responseMap().data, skin->data);
    EXPECT_EQ(cv::countNonZero(*skin), 240 * 320);
    // Without the region either, the frame fails unfiltered.
    ParameterSet noRegion = without(c.results, "master_template_matcher_roi");
    EXPECT_EQ(remover.process(frame.frame(), input, &slot, &noRegion), RESULT_FAILURE);
    EXPECT_EQ(slot->size(), 1u);
}

TEST(OrColorBased, TheDilationIsASquareMaximumInsideTheRegion)
{
    CapturingSink sink;
    ColourCase c;
    // A fixed seed puts the 60 scattered 255 pixels in the same places every run; some fall
    // outside the region.
    cv::RNG rng(5);
    for (int i = 0; i < 60; ++i) c.model->response.at<uint8_t>(rng.uniform(0, 240), rng.uniform(0, 320)) = 255;
    // A 254 inside the region makes the exact comparison notice if values were thresholded instead
    // of carried through the dilation.
    c.model->response.at<uint8_t>(100, 100) = 254;
    const ImageFrame frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(90)));
    // Kernel sizes 0 for none, odd 3 and 7, and even 4.
    for (unsigned k : {0u, 3u, 4u, 7u}) {
        OrColorBased remover(zarun::TRACKING, VC_MASTER, *c.cache);
        ParameterSet params = colourParams(50.0f, k);
        ASSERT_EQ(remover.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(remover.process(frame.frame(), listOf({}, 240, 320), &slot, &c.results), RESULT_OK);
        // The expectation is dilated from a standalone copy of the region, so pixels outside it
        // cannot spread in.
        cv::Mat expected = c.model->response(c.region).clone();
        if (k > 0) {
            cv::dilate(expected, expected, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(k, k)));
        }
        EXPECT_EQ(cv::norm(remover.responseMap()(c.region), expected, cv::NORM_INF), 0.0) << k;
        cv::Mat outside = remover.responseMap().clone();
        outside(c.region).setTo(0);
        // Everything outside the region must be zero, even where the response has 255s.
        EXPECT_EQ(cv::countNonZero(outside), 0) << k;
    }
}

// Nine skin-colour features, all on full response but `uncovered`: the
// whole list scores for OrColorBased and for inverted fingers; a finger in
// the finger variant takes the better of part A (the first and last thirds)
// and part B (the last two thirds).
TEST(OrColorBased, TheFingerVariantJudgesAFingerByTheBetterOfTwoParts)
{
    CapturingSink sink;
    ColourCase c;
    // Nine skin features make each part six long: part A is features 0 to 2 plus 6 to 8, part B is
    // 3 to 8.
    ASSERT_EQ(c.matcher.finger().features[MODALITY_SKIN_COLOR].size(), 9u);
    const ImageFrame frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(90)));
    const struct {
        std::vector<size_t> uncovered;
        bool finger;       // the finger variant on a finger; else the whole list
        float threshold;   // match threshold, or finger-ball threshold for a finger
        bool kept;
    } cases[] = {
        {{0, 1, 2}, true, 100.0f, true},     // A 50, B 100
        {{3, 4, 5}, true, 100.0f, true},     // A 100, B 50
        {{0, 1, 2, 6}, true, 100.0f, false}, // A 33.3, B 83.3
        {{0, 1, 2, 6}, true, 83.0f, true},
        {{0, 1, 2}, false, 66.0f, true},     // 66.7 over the whole list
        {{0, 1, 2}, false, 67.0f, false},
    };
    // Scores are the covered share: with 0, 1, 2 and 6 uncovered, part A keeps 2 of 6 (33.3) and
    // part B 5 of 6 (83.3), so the better part clears 83 but not 100; over the whole list, 6 of 9
    // covered gives 66.7, between 66 and 67.
    for (const auto& tc : cases) {
        // Back to full response, then the uncovered features are set to 254, one below full.
        c.model->response.setTo(255);
        for (size_t k : tc.uncovered) {
            // featureAt gives the pixel of skin feature k for the template placed at (160, 120).
            c.model->response.at<uint8_t>(c.matcher.featureAt(160, 120, MODALITY_SKIN_COLOR, k)) = 254;
        }
        // The finger variant: its threshold for fingers, the match threshold
        // (which must not matter) at 100. OrColorBased: the match threshold.
        const auto input = listOf({c.matcher.candidate(160, 120, 0)}, 240, 320);
        const auto inverted = listOf({c.matcher.candidate(160, 120, 1)}, 240, 320);
        ICandidates2D* slot = nullptr;
        if (tc.finger) {
            OrFingerColorBased remover(zarun::TRACKING, VC_MASTER, *c.cache);
            ParameterSet params = colourParams(100.0f);
            params.set("fingerball_match_threshold", tc.threshold);
            ASSERT_EQ(remover.init(params), RESULT_OK);
            ASSERT_EQ(remover.process(frame.frame(), input, &slot, &c.results), RESULT_OK);
            EXPECT_EQ(slot->size(), tc.kept ? 1u : 0u) << tc.uncovered.size() << " " << tc.threshold;
        } else {
            OrFingerColorBased fingerVariant(zarun::TRACKING, VC_MASTER, *c.cache);
            ParameterSet params = colourParams(tc.threshold);
            // A finger-ball threshold of 0 would keep any finger, so the inverted candidate's
            // outcome shows it is judged by the match threshold instead.
            params.set("fingerball_match_threshold", 0.0f);
            ASSERT_EQ(fingerVariant.init(params), RESULT_OK);
            ASSERT_EQ(fingerVariant.process(frame.frame(), inverted, &slot, &c.results), RESULT_OK);
            EXPECT_EQ(slot->size(), tc.kept ? 1u : 0u) << "inverted " << tc.threshold;
            OrColorBased plain(zarun::TRACKING, VC_MASTER, *c.cache);
            ParameterSet plainParams = colourParams(tc.threshold);
            ASSERT_EQ(plain.init(plainParams), RESULT_OK);
            slot = nullptr;
            ASSERT_EQ(plain.process(frame.frame(), input, &slot, &c.results), RESULT_OK);
            EXPECT_EQ(slot->size(), tc.kept ? 1u : 0u) << "plain " << tc.threshold;
        }
    }
}

TEST(OrColorBased, TheOnlineUpdateLearnsThePreviousImageAtTheTrackedFinger)
{
    CapturingSink sink;
    ColourCase c;
    c.model->response.setTo(255);
    OrColorBased remover(zarun::TRACKING, VC_MASTER, *c.cache);
    ParameterSet params = colourParams(50.0f, 0, true);
    ASSERT_EQ(remover.init(params), RESULT_OK);

    // Last frame's candidates: the selected finger, one not selected, and a
    // selected one handed over without a template.
    data_abstraction::Candidate3D tip(0, 0, 400, 150, 110, 30, 0.9f, 0);
    // The tip is built with 150 and 110, the position the expected points are centred on below.
    tip.templateRef[0] = c.matcher.candidate(0, 0).templateRef;
    data_abstraction::TrackerCandidate selected(tip);
    selected.selected = true;
    // Same template moved to u = 60 and not selected, so its features must not be learned.
    data_abstraction::Candidate3D other = tip;
    other.u = 60;
    data_abstraction::TrackerCandidate notSelected(other);
    // Selected but with no template reference, so it gives no features to learn from.
    data_abstraction::TrackerCandidate noTemplate(data_abstraction::Candidate3D(0, 0, 400, 200, 200, 30, 0.9f, 0));
    noTemplate.selected = true;
    data_abstraction::ListTrackerCandidates last;
    last.add(selected);
    last.add(notSelected);
    last.add(noTemplate);
    // The feedback store hands these to the remover as the previous frame's candidates.
    ASSERT_EQ(c.cache->getFeedbackCand()->update(last, 900), RESULT_OK);

    const ImageFrame first(cv::Mat(240, 320, CV_8UC3, cv::Scalar(10, 20, 30)));
    const ImageFrame second(cv::Mat(240, 320, CV_8UC3, cv::Scalar(40, 50, 60)));
    const auto input = listOf({c.matcher.candidate(160, 120)}, 240, 320);
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(remover.process(first.frame(), input, &slot, &c.results), RESULT_OK);
    EXPECT_EQ(c.model->updateCalls, 0); // no previous image yet
    // The second frame triggers one update with the first frame's image.
    ASSERT_EQ(remover.process(second.frame(), input, &slot, &c.results), RESULT_OK);
    ASSERT_EQ(c.model->updateCalls, 1);
    EXPECT_EQ(c.model->updatedImage.at<cv::Vec3b>(5, 5), cv::Vec3b(10, 20, 30));
    std::vector<cv::Point> expected;
    const auto& t = c.matcher.finger();
    // Points come from the skin-colour, internal-texture and stereo-SAD-internal features in that
    // order, each shifted so the template anchor sits on (150, 110); the other two candidates add
    // none.
    for (auto kind : {zarun::linemod::MODALITY_SKIN_COLOR, zarun::linemod::MODALITY_INTERNAL_TEXTURE,
                      zarun::linemod::MODALITY_STEREO_SAD_INTERNAL}) {
        for (const auto& f : t.features[kind]) expected.emplace_back(150 - t.anchor.x + f.x, 110 - t.anchor.y + f.y);
    }
    EXPECT_EQ(c.model->updatedPoints, expected);

    // A model without online learning: a warning, and the filter goes on.
    c.model->updateResult = RESULT_NOT_IMPLEMENTED;
    sink.clear();
    // The previous image is now the second frame, so the update is tried again and reports
    // RESULT_NOT_IMPLEMENTED.
    EXPECT_EQ(remover.process(first.frame(), input, &slot, &c.results), RESULT_OK);
    EXPECT_TRUE(sink.has("Online update not implemented", 1));
    EXPECT_EQ(slot->size(), 1u);
}

TEST(OrColorBased, WithoutASkinModalityOrInOfflineModeTheFrameIsJudgedAsSaid)
{
    CapturingSink sink;
    ColourCase c;
    // A matcher without the SkinColor modality.
    const OrderedMatcher lacking({"SilhouetteGradient", "InternalTexture"});
    OrColorBased remover(zarun::TRACKING, VC_MASTER, *c.cache);
    ParameterSet params = colourParams();
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ParameterSet results = c.results;
    results.set("master_linemode_detector", lacking.lineMod());
    const ImageFrame frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(90)));
    const auto input = listOf({c.matcher.candidate(160, 120)}, 240, 320);
    ICandidates2D* slot = nullptr;
    // Without the modality there is nothing to score: the frame fails and the slot keeps every
    // candidate.
    EXPECT_EQ(remover.process(frame.frame(), input, &slot, &results), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Modality not found in the loaded YAML file.", 2));
    EXPECT_EQ(slot->size(), 1u);

    // Offline, black pixels inside the region are skin whatever the model says.
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(90));
    // Rows 80 to 99 and columns 100 to 119 lie inside the region: 400 pixels.
    image(cv::Rect(100, 80, 20, 20)).setTo(cv::Scalar::all(0));
    image(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar::all(0)); // outside the region
    const ImageFrame dark(image);
    OrColorBased offline(zarun::TRACKING, VC_MASTER, *c.cache);
    ParameterSet offlineParams = colourParams();
    // pipeline_mode is optional: the other tests leave it out and init still succeeds.
    offlineParams.set("pipeline_mode", zarun::PIPELINE_MODE_OFFLINE);
    ASSERT_EQ(offline.init(offlineParams), RESULT_OK);
    ASSERT_EQ(offline.process(dark.frame(), input, &slot, &c.results), RESULT_OK);
    // The stub answers zero everywhere in this fresh case, so the 400 set pixels are exactly the
    // black block inside the region, and the corner block adds none.
    EXPECT_EQ(cv::countNonZero(offline.responseMap()), 400);
    // Row 90, column 110 lies in the inner black block.
    EXPECT_EQ(offline.responseMap().at<uint8_t>(90, 110), 255);
}

} // namespace
} // namespace halvern_sdk::test
