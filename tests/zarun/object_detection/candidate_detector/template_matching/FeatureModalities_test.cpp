/*
 * Drives the skin-colour, internal-texture and stereo SAD modalities with small synthetic images
 * and colour-coded masks, then checks what each one produces. Inputs go in through setPars and
 * process, or through setTemplateImage followed by initImpl. The results checked are region masks,
 * the texture mask, point sets, and the features and anchor that extractTemplate writes. For all
 * three modalities the first setPars value is a feature or point count; for the texture modality a
 * second value is a magnitude threshold. Each test installs a CapturingSink so that logged
 * messages can be counted or matched.
 */
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/InternalTextureModality.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/SkinColorModality.h"
#include "zarun/object_detection/candidate_detector/template_matching/modality/StereoSADModalities.h"

namespace halvern_sdk::zarun::linemod {
namespace {

// INT_MIN in both coordinates, written as -2147483647 - 1 because the literal 2147483648 does not
// fit an int. A successful extractTemplate of the texture and stereo modalities writes exactly
// this value to the anchor.
const cv::Point kUnsetAnchor{-2147483647 - 1, -2147483647 - 1};

// cv::Rect::contains treats the right and bottom edges as outside, so a feature must lie strictly
// within the region's width and height.
bool inside(const Feature& f, const cv::Rect& r) { return r.contains(cv::Point(f.x, f.y)); }

TEST(SkinColorModality, OneSelectionPerColourPlaneInUse)
{
    test::CapturingSink sink;
    // The image is one uniform colour, so only the mask decides where features can fall.
    const cv::Mat image(60, 60, CV_8UC3, cv::Scalar(40, 80, 160));
    const cv::Rect green(2, 2, 26, 26);
    const cv::Rect red(32, 32, 26, 26);
    cv::Mat mask = cv::Mat::zeros(60, 60, CV_8UC3);
    // Only the red plane is set, which yields a single region mask.
    mask(red).setTo(cv::Scalar(0, 0, 255));

    SkinColorModality skin(0, nullptr);
    // A single value sets the feature count to six per region.
    ASSERT_EQ(skin.setPars({6.0f}), RESULT_OK);
    ASSERT_EQ(skin.process(image, mask, nullptr), RESULT_OK);
    EXPECT_EQ(skin.getRegionMasks().size(), 1u);
    std::vector<Feature> features;
    // Skin extraction leaves the anchor untouched, unlike the texture and stereo modalities, so
    // the value passed in comes back unchanged.
    cv::Point anchor(3, 3);
    ASSERT_EQ(skin.extractTemplate(features, anchor), RESULT_OK);
    EXPECT_EQ(features.size(), 6u);
    EXPECT_EQ(anchor, cv::Point(3, 3));

    // With the green plane added there are two regions, and their features come green first and
    // then red, six each, for twelve in total.
    mask(green).setTo(cv::Scalar(0, 255, 0));
    ASSERT_EQ(skin.process(image, mask, nullptr), RESULT_OK);
    ASSERT_EQ(skin.getRegionMasks().size(), 2u);
    features.clear();
    ASSERT_EQ(skin.extractTemplate(features, anchor), RESULT_OK);
    ASSERT_EQ(features.size(), 12u);
    for (size_t i = 0; i < 6; ++i) EXPECT_TRUE(inside(features[i], green)) << i;
    for (size_t i = 6; i < 12; ++i) EXPECT_TRUE(inside(features[i], red)) << i;
    for (const Feature& f : features) EXPECT_EQ(f.label, 0);
    // Within one region the selected features are spaced at least 5 pixels apart, which is a
    // squared distance of at least 25.
    for (size_t i = 0; i < 6; ++i) {
        for (size_t j = i + 1; j < 6; ++j) {
            const int dx = features[i].x - features[j].x;
            const int dy = features[i].y - features[j].y;
            EXPECT_GE(dx * dx + dy * dy, 25);
        }
    }

    // A count of zero still succeeds, and extraction appends nothing.
    ASSERT_EQ(skin.setPars({0.0f}), RESULT_OK);
    features.clear();
    EXPECT_EQ(skin.extractTemplate(features, anchor), RESULT_OK);
    EXPECT_TRUE(features.empty());

    // Quantizing has nothing to produce for skin colour; it reports success and leaves the output
    // empty.
    cv::Mat empty;
    EXPECT_EQ(skin.quantize(empty), RESULT_OK);
    EXPECT_TRUE(empty.empty());
}

TEST(SkinColorModality, AShortRegionStopsTheExtraction)
{
    test::CapturingSink sink;
    const cv::Mat image(40, 40, CV_8UC3, cv::Scalar(40, 80, 160));
    cv::Mat mask = cv::Mat::zeros(40, 40, CV_8UC3);
    mask(cv::Rect(2, 2, 30, 30)).setTo(cv::Scalar(255, 0, 0));   // blue: plenty
    mask(cv::Rect(34, 34, 3, 3)).setTo(cv::Scalar(0, 255, 0));   // green: 9 pixels
    mask(cv::Rect(0, 34, 30, 6)).setTo(cv::Scalar(0, 0, 255));   // red: never visited
    SkinColorModality skin(0, nullptr);
    // Regions are visited in plane order blue, green, red, with ten features wanted from each.
    // Blue gives its ten. Green has only 9 pixels, so extraction stops there with a failure, keeps
    // the ten blue features and never reaches red. No message is logged.
    skin.setPars({10.0f});
    ASSERT_EQ(skin.process(image, mask, nullptr), RESULT_OK);
    ASSERT_EQ(skin.getRegionMasks().size(), 3u);
    std::vector<Feature> features;
    cv::Point anchor;
    EXPECT_EQ(skin.extractTemplate(features, anchor), RESULT_FAILURE);
    EXPECT_EQ(features.size(), 10u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(InternalTextureModality, SmoothRegionsAndTheThreshold)
{
    test::CapturingSink sink;
    const cv::Mat grey(40, 40, CV_8UC3, cv::Scalar(128, 128, 128));
    InternalTextureModality texture(0, nullptr);
    // With default parameters every pixel of the flat grey image, all 40 x 40 of them, is set in
    // the texture mask.
    ASSERT_EQ(texture.process(grey, cv::Mat(), nullptr), RESULT_OK);
    EXPECT_EQ(cv::countNonZero(texture.getTextureMask()), 40 * 40);
    // The second value is the magnitude threshold; at 255 no pixel of the flat image is set.
    ASSERT_EQ(texture.setPars({5.0f, 255.0f}), RESULT_OK);
    ASSERT_EQ(texture.process(grey, cv::Mat(), nullptr), RESULT_OK);
    EXPECT_EQ(cv::countNonZero(texture.getTextureMask()), 0);

    // A checkerboard on the left is texture; the right half is smooth.
    cv::Mat half = grey.clone();
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 20; ++x) half.at<cv::Vec3b>(y, x) = ((x + y) % 2) ? cv::Vec3b(255, 255, 255) : cv::Vec3b(0, 0, 0);
    }
    ASSERT_EQ(texture.setPars({5.0f, 200.0f}), RESULT_OK);
    ASSERT_EQ(texture.process(half, cv::Mat(), nullptr), RESULT_OK);
    // Columns 15 to 29 straddle the checkerboard edge and are not checked. The checkerboard
    // columns 0 to 14 stay clear, while the flat columns 30 to 39 are all set.
    EXPECT_EQ(cv::countNonZero(texture.getTextureMask()(cv::Rect(0, 0, 15, 40))), 0);
    EXPECT_EQ(cv::countNonZero(texture.getTextureMask()(cv::Rect(30, 0, 10, 40))), 10 * 40);

    cv::Mat mask = cv::Mat::zeros(40, 40, CV_8UC1);
    // The mask covers columns 0 to 34. The quantized output is zero in the five columns outside
    // it, and every pixel of the flat columns 30 to 34 inside it is set.
    mask(cv::Rect(0, 0, 35, 40)).setTo(255);
    ASSERT_EQ(texture.process(half, mask, nullptr), RESULT_OK);
    cv::Mat q;
    ASSERT_EQ(texture.quantize(q), RESULT_OK);
    EXPECT_EQ(cv::countNonZero(q(cv::Rect(35, 0, 5, 40))), 0);
    EXPECT_EQ(cv::countNonZero(q(cv::Rect(30, 0, 5, 40))), 5 * 40);

    // An empty image fails rather than producing an empty mask.
    EXPECT_EQ(texture.process(cv::Mat(), cv::Mat(), nullptr), RESULT_FAILURE);
}

TEST(InternalTextureModality, ThresholdEntry)
{
    test::CapturingSink sink;
    struct Case {
        const char* entry;
        int threshold;
    };
    // The expected thresholds match reduction modulo 256: 300 - 256 = 44 and -1 + 256 = 255. The
    // value 20.7 truncates to 20, and a missing or non-numeric key leaves the default 0.
    const Case cases[] = {
        {"{ type: InternalTexture, numFeatures: 4 }", 0},
        {"{ type: InternalTexture, numFeatures: 4, m_textureMagnitudeThreshold: 300 }", 44},
        {"{ type: InternalTexture, numFeatures: 4, m_textureMagnitudeThreshold: -1 }", 255},
        {"{ type: InternalTexture, numFeatures: 4, m_textureMagnitudeThreshold: 20.7 }", 20},
        {"{ type: InternalTexture, numFeatures: 4, m_textureMagnitudeThreshold: high }", 0},
    };
    for (const Case& c : cases) {
        // Each entry becomes the value of key m in a small YAML document read from memory, so
        // fs["m"] is the modality's map.
        cv::FileStorage fs(std::string("%YAML:1.0\n---\nm: ") + c.entry + "\n",
                           cv::FileStorage::READ | cv::FileStorage::MEMORY);
        InternalTextureModality texture(0, nullptr);
        texture.read(fs["m"]);
        EXPECT_EQ(texture.getTextureMagnitudeThreshold(), c.threshold) << c.entry;
        EXPECT_EQ(texture.getNumFeatures(), 4u);
    }
    InternalTextureModality texture(0, nullptr);
    // setPars with two values sets count 3 and threshold 300, which is stored as 44 exactly as on
    // the read path.
    ASSERT_EQ(texture.setPars({3.0f, 300.0f}), RESULT_OK);
    EXPECT_EQ(texture.getTextureMagnitudeThreshold(), 44);
    ASSERT_EQ(texture.setPars({3.0f, 9.0f, 1.0f}), RESULT_OK); // three values: threshold kept
    EXPECT_EQ(texture.getTextureMagnitudeThreshold(), 44);
    // With the MEMORY flag the file name only selects YAML output. write emits the map's contents,
    // so the caller opens and closes the map around it, and the round trip returns both the
    // threshold and the type name.
    cv::FileStorage out("t.yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    out << "m" << "{";
    texture.write(out);
    out << "}";
    cv::FileStorage back(out.releaseAndGetString(), cv::FileStorage::READ | cv::FileStorage::MEMORY);
    EXPECT_EQ(static_cast<int>(back["m"]["m_textureMagnitudeThreshold"]), 44);
    EXPECT_EQ(static_cast<std::string>(back["m"]["type"]), "InternalTexture");
}

TEST(InternalTextureModality, ExtractionReplacesTheFeatures)
{
    test::CapturingSink sink;
    const cv::Mat image(40, 40, CV_8UC3, cv::Scalar(128, 128, 128));
    cv::Mat mask = cv::Mat::zeros(40, 40, CV_8UC3);
    const cv::Rect region(5, 5, 30, 30);
    mask(region).setTo(cv::Scalar(0, 0, 255));
    InternalTextureModality texture(0, nullptr);
    texture.setPars({16.0f});
    ASSERT_EQ(texture.processColorCodedMask(image, mask, nullptr), RESULT_OK);
    // The two features already in the vector are replaced, not appended to: afterwards the vector
    // holds exactly the 16 requested.
    std::vector<Feature> features{{0, 0, 0}, {1, 1, 1}};
    cv::Point anchor;
    ASSERT_EQ(texture.extractTemplate(features, anchor), RESULT_OK);
    EXPECT_EQ(features.size(), 16u);
    for (const Feature& f : features) EXPECT_TRUE(inside(f, region));
    EXPECT_EQ(anchor, kUnsetAnchor);

    // Five thousand features cannot come from the 900-pixel region. On that failure both the
    // features and the anchor keep their earlier values.
    texture.setPars({5000.0f});
    features = {{9, 9, 9}};
    anchor = cv::Point(1, 2);
    EXPECT_EQ(texture.extractTemplate(features, anchor), RESULT_FAILURE);
    EXPECT_EQ(features.size(), 1u);
    EXPECT_EQ(anchor, cv::Point(1, 2));
}

// A filled 20 x 40 bar on a black 60 x 60 template image; the mask's red
// plane covers its lower half.
struct StereoTemplate {
    cv::Mat image = cv::Mat::zeros(60, 60, CV_8UC3);
    cv::Mat mask = cv::Mat::zeros(60, 60, CV_8UC3);
    StereoTemplate()
    {
        image(cv::Rect(20, 10, 20, 40)).setTo(cv::Scalar(90, 120, 200));
        mask(cv::Rect(20, 30, 20, 20)).setTo(cv::Scalar(0, 0, 255));
        // The green plane covers the upper half; silhouette points are expected only where red is
        // set.
        mask(cv::Rect(20, 10, 20, 20)).setTo(cv::Scalar(0, 255, 0));
    }
};

TEST(StereoSADModalities, NothingToDoAtRunTime)
{
    test::CapturingSink sink;
    StereoSADInternalModality internal(0, nullptr);
    StereoSADSilhouetteModality silhouette(1, nullptr);
    for (StereoSADModality* m : {static_cast<StereoSADModality*>(&internal), static_cast<StereoSADModality*>(&silhouette)}) {
        // Without a template image, initImpl succeeds and builds no point sets. The run-time entry
        // points all report that they are not implemented.
        EXPECT_EQ(m->initImpl(), RESULT_OK);
        EXPECT_TRUE(m->getPointSets().empty());
        const cv::Mat image(10, 10, CV_8UC3);
        EXPECT_EQ(m->process(image, cv::Mat(), nullptr), RESULT_NOT_IMPLEMENTED);
        EXPECT_EQ(m->processColorCodedMask(image, cv::Mat(), nullptr), RESULT_NOT_IMPLEMENTED);
        cv::Mat q;
        EXPECT_EQ(m->quantize(q), RESULT_NOT_IMPLEMENTED);
    }
}

TEST(StereoSADModalities, SilhouettePointsAlongTheMaskedOutline)
{
    test::CapturingSink sink;
    const StereoTemplate t;
    StereoSADSilhouetteModality silhouette(0, nullptr);
    // The single value is the number of outline points wanted.
    silhouette.setPars({8.0f});
    silhouette.setTemplateImage(t.image, t.mask);
    ASSERT_EQ(silhouette.initImpl(), RESULT_OK);
    ASSERT_EQ(silhouette.getPointSets().size(), 1u);
    const std::vector<cv::Point>& set = silhouette.getPointSets()[0];
    // The outline of the bar has 2 x (20 + 40) - 4 = 116 points; those in the
    // lower half (rows 30..49) are kept: 2 x 20 + 18 = 58; step ceil(58/8) = 8.
    EXPECT_EQ(set.size(), 8u);
    for (const cv::Point& p : set) {
        EXPECT_GE(p.y, 30);
        // Every kept point lies on the bar's left column 20, its right column 39 or its bottom row
        // 49.
        EXPECT_TRUE(p.x == 20 || p.x == 39 || p.y == 49) << p;
    }

    // Angle 0 with scale 100 is the identity pose. Each feature is its point unchanged with label
    // 0, and the anchor is set to the unset marker.
    silhouette.setRotationAndScale(0, 100);
    std::vector<Feature> features;
    cv::Point anchor;
    ASSERT_EQ(silhouette.extractTemplate(features, anchor), RESULT_OK);
    ASSERT_EQ(features.size(), set.size());
    for (size_t i = 0; i < set.size(); ++i) EXPECT_EQ(features[i], (Feature{set[i].x, set[i].y, 0}));
    EXPECT_EQ(anchor, kUnsetAnchor);

    StereoSADSilhouetteModality all(0, nullptr);
    // Asking for all 58 kept outline points returns every one of them.
    all.setPars({58.0f});
    all.setTemplateImage(t.image, t.mask);
    ASSERT_EQ(all.initImpl(), RESULT_OK);
    EXPECT_EQ(all.getPointSets()[0].size(), 58u);

    StereoSADSilhouetteModality blank(0, nullptr);
    blank.setPars({8.0f});
    // A blank image and mask give no candidate points, so initImpl fails and logs the quoted
    // message.
    blank.setTemplateImage(cv::Mat::zeros(20, 20, CV_8UC3), cv::Mat::zeros(20, 20, CV_8UC3));
    EXPECT_EQ(blank.initImpl(), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Candidate features not found in current image", 2));
}

// The drawn points become the template's features: a count from a damaged
// template file beyond what a template holds is refused before it sizes the
// draw (a negative one reads as a count in the quintillions).
TEST(StereoSADModalities, InternalPointsBeyondWhatATemplateHoldsAreRefused)
{
    const StereoTemplate t;
    struct Case {
        const char* count;
        RESULT result;
    };
    for (const Case& c : {Case{"63", RESULT_OK}, Case{"64", RESULT_BAD_PARAMETER},
                          Case{"2147483647", RESULT_BAD_PARAMETER}, Case{"-1", RESULT_BAD_PARAMETER}}) {
        SCOPED_TRACE(c.count);
        test::CapturingSink sink;
        cv::FileStorage fs(std::string("%YAML:1.0\n---\nm: { type: StereoSADInternal, numFeatures: ") + c.count + " }\n",
                           cv::FileStorage::READ | cv::FileStorage::MEMORY);
        // The factory builds the modality from the entry's type and count. The static_cast holds
        // because the entry names StereoSADInternal.
        const std::shared_ptr<Modality> internal = createModality(fs["m"], 0, 1, nullptr);
        ASSERT_TRUE(internal);
        auto& stereo = static_cast<StereoSADInternalModality&>(*internal);
        stereo.setTemplateImage(t.image, t.mask);
        // A count of 63 is drawn in full. Counts of 64 and above, and -1, fail before any point
        // set is built, with a message that names the limit.
        EXPECT_EQ(stereo.initImpl(), c.result);
        if (c.result == RESULT_OK) {
            EXPECT_EQ(stereo.getPointSets()[0].size(), 63u);
            EXPECT_EQ(sink.count(), 0u);
        } else {
            EXPECT_TRUE(stereo.getPointSets().empty());
            EXPECT_TRUE(sink.contains("features a template holds"));
        }
    }
}

TEST(StereoSADModalities, InternalPointsInsideTheFinger)
{
    test::CapturingSink sink;
    const StereoTemplate t;
    StereoSADInternalModality internal(0, nullptr);
    // Thirty points are requested, and all of them must lie inside the 20 x 40 bar.
    internal.setPars({30.0f});
    internal.setTemplateImage(t.image, t.mask);
    ASSERT_EQ(internal.initImpl(), RESULT_OK);
    ASSERT_EQ(internal.getPointSets().size(), 1u);
    EXPECT_EQ(internal.getPointSets()[0].size(), 30u);
    for (const cv::Point& p : internal.getPointSets()[0]) {
        EXPECT_TRUE(cv::Rect(20, 10, 20, 40).contains(p)) << p;
    }

    // Few candidates: points are drawn with repetition.
    StereoTemplate tiny;
    tiny.image.setTo(0);
    tiny.mask.setTo(0);
    tiny.image(cv::Rect(10, 10, 3, 3)).setTo(cv::Scalar(255, 255, 255));
    tiny.mask(cv::Rect(10, 10, 3, 3)).setTo(cv::Scalar(0, 0, 255));
    StereoSADInternalModality repeated(0, nullptr);
    repeated.setPars({30.0f});
    repeated.setTemplateImage(tiny.image, tiny.mask);
    ASSERT_EQ(repeated.initImpl(), RESULT_OK);
    EXPECT_EQ(repeated.getPointSets()[0].size(), 30u);
    std::set<std::pair<int, int>> distinct;
    for (const cv::Point& p : repeated.getPointSets()[0]) distinct.emplace(p.x, p.y);
    EXPECT_LE(distinct.size(), 9u);

    // Twice the size about the template centre (30, 30).
    repeated.setRotationAndScale(0, 200);
    std::vector<Feature> features;
    cv::Point anchor;
    ASSERT_EQ(repeated.extractTemplate(features, anchor), RESULT_OK);
    ASSERT_EQ(features.size(), 30u);
    for (size_t i = 0; i < features.size(); ++i) {
        const cv::Point& p = repeated.getPointSets()[0][i];
        // Scaling by 2 about (30, 30) maps x to 30 + 2(x - 30) = 2x - 30. For example a point at
        // (11, 11) becomes (-8, -8), so features may have negative coordinates.
        EXPECT_EQ(features[i], (Feature{2 * p.x - 30, 2 * p.y - 30, 0}));
    }
}

} // namespace
} // namespace halvern_sdk::zarun::linemod
