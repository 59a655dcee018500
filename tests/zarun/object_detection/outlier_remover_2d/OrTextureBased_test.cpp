/*
 * Checks OrTextureBased: init reads five keys, and each frame gets a mask marking smooth pixels.
 * Each finger candidate is scored on the internal-texture features of the LineMod matcher found in
 * the frame's results, and is kept when its score reaches match_threshold. The tests also cover a
 * missing matcher or modality, which fails the frame and passes the input through unfiltered, a
 * slave camera that skips filtering, and a display image that is only drawn when the results ask
 * for it.
 */
#include "zarun/object_detection/outlier_remover_2d/OrTextureBased.h"

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/RemoverTestSupport.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using zarun::OrTextureBased;
using zarun::linemod::MODALITY_INTERNAL_TEXTURE;

// All five modality names. It is the full order given to OrderedMatcher, and the texture modality
// sits third in it.
const std::vector<std::string> kAll{"SilhouetteGradient", "SkinColor", "InternalTexture", "StereoSADSilhouette",
                                    "StereoSADInternal"};

// Without erosion and dilation the mask is the bare test: smooth where the
// pixel's strongest channel differs from its blur by less than 5.
ParameterSet textureParams(float matchThreshold, unsigned textureThreshold = 250)
{
    ParameterSet p;
    p.set("texture_threshold", textureThreshold);
    p.set("match_threshold", matchThreshold);
    // Filtering is turned on for the slave camera as well; the pass-through test turns it off
    // again.
    p.set("apply_on_slave", true);
    p.set("erosion_iterations", 0);
    p.set("dilation_iterations", 0);
    return p;
}

// The remover looks for the matcher in the frame's results under "<camera>_linemode_detector", so
// a different camera name gives a key it does not read.
ParameterSet detectorResults(const OrderedMatcher& matcher, const std::string& camera = "master")
{
    ParameterSet results;
    results.set(camera + "_linemode_detector", matcher.lineMod());
    return results;
}

TEST(OrTextureBased, InitReadsItsKeysAndKeepsTheThresholdsLowByte)
{
    CapturingSink sink;
    auto cache = makeCache();
    OrTextureBased remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = textureParams(50.0f, 300);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    // Only the low byte of 300 is kept: 300 − 256 = 44.
    EXPECT_EQ(remover.textureThreshold(), 44);
    for (const char* key :
         {"texture_threshold", "match_threshold", "apply_on_slave", "erosion_iterations", "dilation_iterations"}) {
        sink.clear();
        ParameterSet p = without(textureParams(50.0f), key);
        EXPECT_EQ(remover.init(p), RESULT_BAD_PARAMETER) << key;
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2)) << key;
    }
}

// A flat image with bright specks under 3 of the finger's 10 internal-texture
// features: it scores 70.0, kept at a threshold of 70.0 and dropped at 70.5,
// whatever place the matcher gives the modality; a finger whose features lie
// outside the image scores 0.
TEST(OrTextureBased, ScoresTheInternalTextureFeaturesWhateverTheMatchersOrder)
{
    CapturingSink sink;
    auto cache = makeCache();
    // The three orders place InternalTexture at index 2, 0 and 2, among different sets of
    // modalities. The score must not depend on the matcher's modality index.
    const std::vector<std::vector<std::string>> orders{
        kAll, {"InternalTexture", "SilhouetteGradient"}, {"SkinColor", "StereoSADInternal", "InternalTexture"}};
    for (const auto& order : orders) {
        const OrderedMatcher matcher(order);
        ASSERT_EQ(matcher.finger().features[MODALITY_INTERNAL_TEXTURE].size(), 10u);
        cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(100));
        // Specks under features 1, 4 and 8 of a finger at (160, 120) leave 7 of its 10 features on
        // smooth pixels.
        for (size_t k : {1, 4, 8}) {
            image.at<cv::Vec3b>(matcher.featureAt(160, 120, MODALITY_INTERNAL_TEXTURE, k)) = cv::Vec3b(255, 255, 255);
        }
        const ImageFrame frame(image);
        // The candidate at (160.5, 120.5) must land on the same features as the one at (160, 120).
        // The one at x = 2000 has every feature outside the 320-px image.
        const auto input = listOf({matcher.candidate(160.5f, 120.5f), matcher.candidate(160, 120, 1),
                                   matcher.candidate(2000, 120)},
                                  240, 320);
        // A threshold of 70.0 keeps the two scores of 70, so the test is ≥. A threshold of 70.5
        // keeps neither, and 0.0 keeps all three, including the finger that scores 0.
        for (const auto& [threshold, kept] : std::vector<std::pair<float, size_t>>{{70.0f, 2}, {70.5f, 0}, {0.0f, 3}}) {
            OrTextureBased remover(zarun::TRACKING, VC_MASTER, *cache);
            ParameterSet params = textureParams(threshold);
            ASSERT_EQ(remover.init(params), RESULT_OK);
            ParameterSet results = detectorResults(matcher);
            ICandidates2D* slot = nullptr;
            ASSERT_EQ(remover.process(frame.frame(), input, &slot, &results), RESULT_OK);
            EXPECT_EQ(slot->size(), kept) << threshold << " " << order.size();
            // Only the three speck pixels differ from their blur by 5 or more, so every other
            // pixel stays set: 76 800 − 3.
            EXPECT_EQ(cv::countNonZero(remover.textureMask()), 240 * 320 - 3);
        }
    }
}

TEST(OrTextureBased, WithoutTheModalityTheFrameFailsUnfilteredAndTheMatcherIsNotKept)
{
    CapturingSink sink;
    auto cache = makeCache();
    const OrderedMatcher lacking({"SilhouetteGradient", "SkinColor"});
    const OrderedMatcher full(kAll);
    const ImageFrame frame(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(100)));
    const auto input = listOf({full.candidate(2000, 120), full.candidate(160, 120)}, 240, 320);
    OrTextureBased remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = textureParams(50.0f);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ICandidates2D* slot = nullptr;

    // No matcher in the frame's results: -1 without a report.
    ParameterSet none;
    // Without a matcher under the key, process fails without a report, but the slot still gets the
    // whole input.
    EXPECT_EQ(remover.process(frame.frame(), input, &slot, &none), RESULT_FAILURE);
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_EQ(slot->size(), 2u);

    ParameterSet lackingResults = detectorResults(lacking);
    // A matcher without the texture modality fails the frame with a report and also leaves both
    // candidates in place.
    EXPECT_EQ(remover.process(frame.frame(), input, &slot, &lackingResults), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Modality not found in the loaded YAML file.", 2));
    EXPECT_EQ(slot->size(), 2u);

    ParameterSet fullResults = detectorResults(full);
    EXPECT_EQ(remover.process(frame.frame(), input, &slot, &fullResults), RESULT_OK);
    // On the flat image the centre finger scores 100 and passes 50, while the finger outside the
    // image scores 0 and is dropped.
    EXPECT_EQ(slot->size(), 1u);

    // The slave without "apply_on_slave" needs no matcher at all.
    OrTextureBased slave(zarun::TRACKING, VC_SLAVE, *cache);
    ParameterSet passing = textureParams(50.0f);
    passing.set("apply_on_slave", false);
    ASSERT_EQ(slave.init(passing), RESULT_OK);
    // This slave passes both candidates through even with no results at all.
    EXPECT_EQ(slave.process(frame.frame(), input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot->size(), 2u);
}

TEST(OrTextureBased, TheDisplayShowsTheMaskOnlyWhenAsked)
{
    CapturingSink sink;
    auto cache = makeCache();
    const OrderedMatcher matcher(kAll);
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar::all(100));
    image(cv::Rect(0, 0, 160, 240)).setTo(cv::Scalar::all(10)); // the mask stays 255 away from the edge
    const ImageFrame frame(image);
    OrTextureBased remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = textureParams(0.0f);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ParameterSet results = detectorResults(matcher);
    ICandidates2D* slot = nullptr;
    // An empty list of the frame's size is enough to build the mask and the display.
    ASSERT_EQ(remover.process(frame.frame(), listOf({}, 240, 320), &slot, &results), RESULT_OK);
    // Without "showThisModule" in the frame's results the display stays all zeros.
    EXPECT_EQ(cv::countNonZero(remover.displayImage().reshape(1)), 0);
    // The flag is read from the per-frame results, not from init's parameters.
    results.set("showThisModule", true);
    ASSERT_EQ(remover.process(frame.frame(), listOf({}, 240, 320), &slot, &results), RESULT_OK);
    const cv::Mat& shown = remover.displayImage();
    // Grey in blue and red, the mask (255) in green.
    EXPECT_EQ(shown.at<cv::Vec3b>(100, 50), cv::Vec3b(10, 255, 10));
    EXPECT_EQ(shown.at<cv::Vec3b>(100, 250), cv::Vec3b(100, 255, 100));
}

} // namespace
} // namespace halvern_sdk::test
