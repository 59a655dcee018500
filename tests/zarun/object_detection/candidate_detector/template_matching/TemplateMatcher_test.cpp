/*
 * Tests TemplateMatcher in the order the engine uses it. It is constructed from template files and
 * per-class-name thresholds, then checked with isValid, then init is called; for matching, the
 * LineMod it owns gets a thread pool, initTemplateMasks and match. Template files come from the
 * fixtures writer, a hand-written YAML string or an enciphered copy, and a CapturingSink records
 * which reports appear. Covered are threshold bounds, template counts and modalities, refusal of
 * missing or malformed files and unknown modalities, choosing files in a folder, one template's
 * hull mask and drawing, and finding a rendered finger in random clutter.
 */
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/ThreadPool.h"

namespace halvern_sdk::zarun::linemod {
namespace {

using data_abstraction::VC_MASTER;
using Thresholds = std::vector<std::pair<std::string, float>>;

// A small database: every third rotation, two scales.
fixtures::FingerTemplateOptions smallOptions()
{
    // Three rotations by two scales give the six class-0 templates the later tests count.
    fixtures::FingerTemplateOptions options;
    options.rotations = {-30, 0, 30};
    options.scales = {100, 120};
    return options;
}

std::string smallDatabase(const test::TempDir& dir, const std::string& name = "fingers.yml")
{
    // EXPECT rather than ASSERT, since gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    const auto file = dir / name;
    EXPECT_EQ(fixtures::writeFingerTemplates(file, smallOptions()), RESULT_OK);
    return file.string();
}

// A test key, set for the lifetime of the object.
class TestCipherKey {
public:
    // Sets the key and IV as environment variables, overwriting any present; the destructor
    // removes them, so later tests in the process run without a key.
    TestCipherKey()
    {
        setenv("ZARUN_CIPHER_KEY", "00112233445566778899aabbccddeeff", 1);
        setenv("ZARUN_CIPHER_IV", "0f0e0d0c0b0a09080706050403020100", 1);
    }
    ~TestCipherKey()
    {
        unsetenv("ZARUN_CIPHER_KEY");
        unsetenv("ZARUN_CIPHER_IV");
    }
};

TEST(TemplateMatcher, ThresholdsMustLieInPercent)
{
    test::CapturingSink sink;
    test::TempDir dir;
    const std::vector<std::string> files{smallDatabase(dir)};
    struct Case {
        Thresholds thresholds;
        bool valid;
    };
    // Thresholds must lie in 0 to 100 inclusive: both ends pass, while 100.5, -0.5 and NaN fail.
    const Case cases[] = {
        {{{"finger", 0.0f}, {"finger_inverted", 100.0f}}, true},
        {{{"finger", 100.5f}}, false},
        {{{"finger", 50.0f}, {"finger_inverted", -0.5f}}, false},
        {{{"finger", std::nanf("")}}, false},
    };
    for (const Case& c : cases) {
        // Cleared per case, so the report check sees only this construction.
        sink.clear();
        TemplateMatcher matcher(VC_MASTER, files, 4, c.thresholds, static_cast<const ZarunCache*>(nullptr));
        EXPECT_EQ(matcher.isValid(), c.valid);
        EXPECT_EQ(sink.has("Invalid threshold.", 2), !c.valid);
        if (c.valid) {
            // Thresholds are stored unchanged by class index: finger at 0 and finger_inverted at
            // 1.
            EXPECT_EQ(matcher.getLineMod()->getMatchThresh(0), 0.0f);
            EXPECT_EQ(matcher.getLineMod()->getMatchThresh(1), 100.0f);
        }
    }
}

TEST(TemplateMatcher, LoadsFilesAndInitialisesTheModalities)
{
    test::CapturingSink sink;
    test::TempDir dir;
    const std::vector<std::string> files{smallDatabase(dir)};
    TemplateMatcher matcher(VC_MASTER, files, 4, {{"finger", 80.0f}}, static_cast<const ZarunCache*>(nullptr));
    ASSERT_TRUE(matcher.isValid());
    EXPECT_EQ(matcher.init(), 0);
    EXPECT_EQ(matcher.getNumTemplates(0), 6);
    // smallOptions writes no inverted fingers, so class 1 exists but is empty, while class 2 is
    // out of range.
    EXPECT_EQ(matcher.getNumTemplates(1), 0);
    EXPECT_THROW(matcher.getNumTemplates(2), std::out_of_range);
    ASSERT_EQ(matcher.getModalities().size(), 5u);
    EXPECT_EQ(matcher.getModalities()[0]->name(), "SilhouetteGradient");
    EXPECT_EQ(matcher.getModalities()[4]->name(), "StereoSADInternal");
    data_abstraction::DatabaseEntryReference reference;
    // Fills the reference for class 0, template 3 with that index and a pointer to class 0's
    // database.
    matcher.getReference(reference, 0, 3);
    EXPECT_EQ(reference.index, 3u);
    EXPECT_EQ(reference.database, &matcher.getLineMod()->getDatabase(0));
    EXPECT_EQ(sink.count(), 0u);
}

TEST(TemplateMatcher, GeneratedTemplatesMeetWhatTheEngineNeeds)
{
    test::CapturingSink sink;
    test::TempDir dir;
    const auto file = dir / "fingers.yml";
    fixtures::FingerTemplateOptions withInverted;
    withInverted.invertedFingers = true;
    ASSERT_EQ(fixtures::writeFingerTemplates(file, withInverted), RESULT_OK);
    TemplateMatcher matcher(VC_MASTER, {file.string()}, 4, {{"finger", 80.0f}}, static_cast<const ZarunCache*>(nullptr));
    ASSERT_TRUE(matcher.isValid());
    // Both classes at the same poses: a fist's curled fingers are told by
    // the inverted fingers among the finger matches.
    EXPECT_EQ(matcher.getNumTemplates(1), matcher.getNumTemplates(0));
    // For each template of both classes: the same non-empty count of stereo internal features as
    // the first template, no list beyond MAX_NUM_FEATURES, at least 12 silhouette features, and an
    // anchor inside the box.
    for (int cls = 0; cls < 2; ++cls) {
        const TemplateDatabase& db = matcher.getLineMod()->getDatabase(cls);
        std::set<int> rotations;
        std::set<float> scales;
        bool upright = false;
        for (uint64_t i = 0; i < db.size(); ++i) {
            const Template& t = db.getTemplate(i);
            rotations.insert(t.rotation);
            scales.insert(t.scale);
            upright = upright || (t.rotation == 0 && t.scale == 1.0f);
            EXPECT_EQ(t.features[MODALITY_STEREO_SAD_INTERNAL].size(),
                      db.getTemplate(0).features[MODALITY_STEREO_SAD_INTERNAL].size());
            EXPECT_FALSE(t.features[MODALITY_STEREO_SAD_INTERNAL].empty());
            for (const auto& list : t.features) EXPECT_LE(list.size(), LineMod::MAX_NUM_FEATURES);
            EXPECT_GE(t.features[MODALITY_SILHOUETTE_GRADIENT].size(), 12u);
            EXPECT_TRUE(cv::Rect(0, 0, t.width, t.height).contains(t.anchor));
        }
        EXPECT_TRUE(upright) << cls;
        // Default options span rotations from -90 to 90 at two or more scales, which is what gives
        // a non-empty pose table.
        EXPECT_EQ(*rotations.begin(), -90) << cls;
        EXPECT_EQ(*rotations.rbegin(), 90) << cls;
        EXPECT_GE(rotations.size(), 2u);
        EXPECT_GE(scales.size(), 2u);
        EXPECT_GT(db.poseLutSize(), 0u);
    }
    // The tip of an upright finger is at the top of its box, that of a
    // finger pointing down at the bottom.
    const Template& up = matcher.getLineMod()->getDatabase(0).getTemplate(matcher.getLineMod()->getDatabase(0).poseIndex(0, 1.0f));
    const Template& down = matcher.getLineMod()->getDatabase(1).getTemplate(matcher.getLineMod()->getDatabase(1).poseIndex(0, 1.0f));
    ASSERT_EQ(down.rotation, 0);
    EXPECT_LT(up.anchor.y, up.height / 4);
    EXPECT_GT(down.anchor.y, down.height * 3 / 4);

    // The default database holds fingers only.
    ASSERT_EQ(fixtures::writeFingerTemplates(file), RESULT_OK);
    // Rewritten with default options: the same finger templates and no inverted ones.
    TemplateMatcher upOnly(VC_MASTER, {file.string()}, 4, {{"finger", 80.0f}}, static_cast<const ZarunCache*>(nullptr));
    ASSERT_TRUE(upOnly.isValid());
    EXPECT_EQ(upOnly.getNumTemplates(0), matcher.getNumTemplates(0));
    EXPECT_EQ(upOnly.getNumTemplates(1), 0);
}

TEST(TemplateMatcher, AFileThatDoesNotOpenDropsTheMatcher)
{
    test::CapturingSink sink;
    test::TempDir dir;
    const std::string missing = (dir / "missing.yml").string();
    TemplateMatcher matcher(VC_MASTER, {smallDatabase(dir), missing}, 4, {{"finger", 80.0f}},
                            static_cast<const ZarunCache*>(nullptr));
    // One unreadable file among several invalidates the whole matcher; the report appends the path
    // to the message.
    EXPECT_FALSE(matcher.isValid());
    EXPECT_TRUE(sink.has("The YML file does not exist." + missing, 2));
    // init on an invalid matcher returns kInitFailed and creates no modalities.
    EXPECT_EQ(matcher.init(), TemplateMatcher::kInitFailed);
    EXPECT_TRUE(matcher.getModalities().empty());

    // A malformed storage is reported the same way, without an exception.
    test::writeFile(dir / "broken.yml", "%YAML:1.0\n---\nmodalities: [ { type: \n");
    sink.clear();
    // The storage ends inside an open flow mapping; construction must return and report the
    // matcher invalid rather than throw.
    TemplateMatcher broken(VC_MASTER, {(dir / "broken.yml").string()}, 4, {}, static_cast<const ZarunCache*>(nullptr));
    EXPECT_FALSE(broken.isValid());
}

TEST(TemplateMatcher, AnUnknownModalityFailsTheInitialisation)
{
    test::CapturingSink sink;
    test::TempDir dir;
    const auto file = test::writeFile(dir / "odd.yml",
                                      "%YAML:1.0\n---\nmodalities:\n  - { type: SilhouetteGradient, numFeatures: 3 }\n"
                                      "  - { type: Depth, numFeatures: 3 }\nclasses: []\n");
    // The matcher builds no modality for Depth: its slot stays in the list as an empty pointer, so
    // the count is 2 and init then fails. An empty classes list alone does not invalidate.
    TemplateMatcher matcher(VC_MASTER, {file.string()}, 4, {}, static_cast<const ZarunCache*>(nullptr));
    ASSERT_TRUE(matcher.isValid());
    ASSERT_EQ(matcher.getModalities().size(), 2u);
    EXPECT_FALSE(matcher.getModalities()[1]);
    EXPECT_EQ(matcher.init(), TemplateMatcher::kInitFailed);
}

TEST(TemplateMatcher, AnEncipheredDatabaseLoadsLikeThePlainOne)
{
    test::CapturingSink sink;
    TestCipherKey key;
    test::TempDir dir;
    const std::string plain = smallDatabase(dir);
    const auto bin = dir / "other.bin";
    // The copy must not begin with the YAML header, so the load below cannot be reading it as
    // plain text.
    ASSERT_EQ(fixtures::encipherFile(plain, bin), RESULT_OK);
    ASSERT_NE(test::readFile(bin).substr(0, 5), "%YAML");
    TemplateMatcher fromPlain(VC_MASTER, {plain}, 4, {{"finger", 80.0f}}, static_cast<const ZarunCache*>(nullptr));
    TemplateMatcher fromBin(VC_MASTER, {bin.string()}, 4, {{"finger", 80.0f}}, static_cast<const ZarunCache*>(nullptr));
    ASSERT_TRUE(fromBin.isValid());
    ASSERT_EQ(fromBin.getNumTemplates(0), fromPlain.getNumTemplates(0));
    // Both files yield templates in the same order, compared index by index.
    for (int i = 0; i < fromBin.getNumTemplates(0); ++i) {
        EXPECT_EQ(fromBin.getLineMod()->getDatabase(0).getTemplate(i).features,
                  fromPlain.getLineMod()->getDatabase(0).getTemplate(i).features);
    }
}

TEST(TemplateMatcher, TemplateFilesOfAFolder)
{
    test::CapturingSink sink;
    test::TempDir dir;
    // The files exist but hold no template data.
    for (const char* name : {"a.yml", "a.bin", "b.bin", "notes.txt", "c.v2.bin", "c.v2.yml", "d.bin.yml"}) {
        test::writeFile(dir / name, "x");
    }
    // The names come out of order and include files the filter drops: a.bin gives way to a.yml and
    // c.v2.bin to c.v2.yml, and notes.txt has neither extension. b.bin has no .yml twin and
    // d.bin.yml ends in .yml, so both stay. The expected list keeps the order of names and
    // prefixes the folder.
    const std::vector<std::string> names{"a.bin", "notes.txt", "b.bin", "a.yml", "c.v2.bin", "c.v2.yml", "d.bin.yml"};
    EXPECT_EQ(selectTemplateFiles(dir.path().string(), names),
              (std::vector<std::string>{(dir / "b.bin").string(), (dir / "a.yml").string(),
                                        (dir / "c.v2.yml").string(), (dir / "d.bin.yml").string()}));
}

class TemplateGeometry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Two templates for class finger. The first has six features and its tip at (10, 2); the
        // second has one feature and its tip at (0, 5). Only SilhouetteGradient is declared.
        const auto file = test::writeFile(
            dir / "hull.yml",
            "%YAML:1.0\n---\nmodalities:\n  - { type: SilhouetteGradient, numFeatures: 5 }\nclasses:\n"
            "  - class_id: finger\n    modalities: [ SilhouetteGradient ]\n    template_pyramids:\n"
            "      - templates:\n          - { width: 30, height: 40, scale: 100, rotation: 0, tip: [ 10, 2 ],\n"
            "              features: [ [ 10, 2, 4 ], [ 20, 10, 0 ], [ 25, 35, 0 ], [ 4, 39, 0 ], [ 0, 20, 0 ],\n"
            "                          [ 12, 20, 3 ] ] }\n"
            "      - templates:\n          - { width: 30, height: 40, scale: 100, rotation: 0, tip: [ 0, 5 ],\n"
            "              features: [ [ 20, 30, 1 ] ] }\n");
        matcher = std::make_unique<TemplateMatcher>(VC_MASTER, std::vector<std::string>{file.string()}, 4,
                                                    Thresholds{}, static_cast<const ZarunCache*>(nullptr));
        ASSERT_TRUE(matcher->isValid());
    }
    // Template i of class 0, in file order.
    const Template& templ(int i) const { return matcher->getLineMod()->getDatabase(0).getTemplate(i); }
    cv::Mat hullAt(const cv::Point& origin, const cv::Size& size) const
    {
        std::vector<cv::Point> points;
        // Feature positions are relative to the template box, so adding origin places the hull
        // with the box's top-left corner at origin.
        for (const Feature& f : templ(0).features[0]) points.emplace_back(f.x + origin.x, f.y + origin.y);
        std::vector<cv::Point> hull;
        cv::convexHull(points, hull);
        cv::Mat expected = cv::Mat::zeros(size, CV_8UC1);
        cv::fillConvexPoly(expected, hull, cv::Scalar(255));
        return expected;
    }
    test::CapturingSink sink;
    test::TempDir dir;
    std::unique_ptr<TemplateMatcher> matcher;
};

TEST_F(TemplateGeometry, HullMaskIsTheFilledHull)
{
    const cv::Size size(100, 80);
    cv::Mat mask;
    // The point is where the tip lands: (50, 22) minus the tip (10, 2) puts the box corner at (40,
    // 20). A zero width in the last size leaves the hull uneroded.
    matcher->createTemplateHullMask(0, 0, cv::Point(50, 22), size, mask, cv::Size(0, 5));
    EXPECT_EQ(cv::countNonZero(mask != hullAt(cv::Point(40, 20), size)), 0);

    // Partly left of the image: the box starts at column 0 and keeps its width.
    matcher->createTemplateHullMask(0, 0, cv::Point(5, 22), size, mask, cv::Size(0, 0));
    EXPECT_EQ(cv::countNonZero(mask != hullAt(cv::Point(0, 20), size)), 0);

    // Outside the image: nothing.
    matcher->createTemplateHullMask(0, 0, cv::Point(500, 22), size, mask, cv::Size(0, 0));
    EXPECT_EQ(cv::countNonZero(mask), 0);

    // Eroded: inside the plain hull and smaller.
    matcher->createTemplateHullMask(0, 0, cv::Point(50, 22), size, mask, cv::Size(5, 5));
    const cv::Mat plain = hullAt(cv::Point(40, 20), size);
    EXPECT_EQ(cv::countNonZero(mask & ~plain), 0);
    EXPECT_LT(cv::countNonZero(mask), cv::countNonZero(plain));
    EXPECT_GT(cv::countNonZero(mask), 0);
}

TEST_F(TemplateGeometry, DrawnFeaturesAndAnchor)
{
    // Counts pixels exactly equal to a colour; the background (10, 20, 30) matches none of the
    // colours checked.
    const auto countColour = [](const cv::Mat& image, const cv::Vec3b& colour) {
        int n = 0;
        for (int y = 0; y < image.rows; ++y) {
            for (int x = 0; x < image.cols; ++x) n += image.at<cv::Vec3b>(y, x) == colour;
        }
        return n;
    };
    cv::Mat image(60, 60, CV_8UC3, cv::Scalar(10, 20, 30));
    TemplateMatcher::drawTemplateFeatures(templ(1), image, cv::Point(0, 0), 6, true, false, 1);
    EXPECT_GT(countColour(image, cv::Vec3b(128, 128, 128)), 0);      // entry 7 (6 + 2, capped)
    EXPECT_EQ(countColour(image, cv::Vec3b(255, 0, 0)), 0);          // anchor x 0: no circle
    // Offset (10, 10) moves the second template's anchor off column 0, and a blue circle then
    // appears, with red pixels as well.
    TemplateMatcher::drawTemplateFeatures(templ(1), image, cv::Point(10, 10), 0, true, false, 0);
    EXPECT_GT(countColour(image, cv::Vec3b(255, 0, 0)), 0);
    EXPECT_GT(countColour(image, cv::Vec3b(0, 0, 255)), 0);

    cv::Mat orientations(60, 60, CV_8UC3, cv::Scalar(10, 20, 30));
    // The feature (10, 2) with label 4, moved by (5, 5), sits at (15, 7). Rows 4 and 10 of column
    // 15, three either side, are both green, so the stroke is vertical.
    TemplateMatcher::drawTemplateFeatures(templ(0), orientations, cv::Point(5, 5), 3, false, true, 0);
    // Label 4 at (15, 7): a vertical stroke in entry 3 (green).
    EXPECT_EQ(orientations.at<cv::Vec3b>(4, 15), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(orientations.at<cv::Vec3b>(10, 15), cv::Vec3b(0, 255, 0));
}

// Random rectangles, circles and lines in many colours, with sensor noise.
cv::Mat clutter(const cv::Size& size, unsigned seed)
{
    std::mt19937 random(seed);
    // Each colour takes three draws from the same seeded generator, so the whole scene is fixed by
    // the seed.
    const auto colour = [&] { return cv::Scalar(random() % 256, random() % 256, random() % 256); };
    cv::Mat image(size, CV_8UC3, cv::Scalar(70, 80, 90));
    for (int i = 0; i < 60; ++i) {
        const cv::Point a(static_cast<int>(random() % size.width), static_cast<int>(random() % size.height));
        const cv::Point b(static_cast<int>(random() % size.width), static_cast<int>(random() % size.height));
        // Sixty shapes cycle through rectangle, circle and line; a rectangle spans only a quarter
        // of the way from a to b.
        switch (i % 3) {
        case 0: cv::rectangle(image, a, a + (b - a) / 4, colour(), cv::FILLED); break;
        case 1: cv::circle(image, a, static_cast<int>(random() % 30) + 5, colour(), cv::FILLED, cv::LINE_AA); break;
        default: cv::line(image, a, b, colour(), static_cast<int>(random() % 4) + 1, cv::LINE_AA); break;
        }
    }
    // Noise of its own seed: the image library's shared generator would make
    // the scene depend on whatever ran before in the process.
    cv::Mat noise(size, CV_8UC3);
    cv::RNG rng(seed);
    // Normal noise with standard deviation 4, from a generator seeded like the shapes.
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(4));
    image += noise;
    return image;
}

TEST(TemplateMatcher, FindsARenderedFingerInClutter)
{
    test::CapturingSink sink;
    test::TempDir dir;
    fixtures::FingerTemplateOptions options;
    options.invertedFingers = true;
    const auto file = dir / "fingers.yml";
    ASSERT_EQ(fixtures::writeFingerTemplates(file, options), RESULT_OK);
    // A threshold of 70 for both classes, so inverted fingers are reported too.
    TemplateMatcher matcher(VC_MASTER, {file.string()}, 4, {{"finger", 70.0f}, {"finger_inverted", 70.0f}},
                            static_cast<const ZarunCache*>(nullptr));
    ASSERT_TRUE(matcher.isValid());
    ASSERT_EQ(matcher.init(), 0);
    LineMod& lm = *matcher.getLineMod();
    // The pool is a local set before matching and outlives every match below.
    ThreadPool pool(4);
    lm.setThreadPool(&pool);
    // Masks are set after init and before any match.
    ASSERT_EQ(lm.initTemplateMasks(0.1f, 15), RESULT_OK);

    struct Case {
        cv::Point tip;
        float rotation;
        float scale;
        int wantRotation;
        float wantScale;
        int wantClass;
        float scaleTolerance;
    };
    // A finger pointing down (turned by more than a quarter circle) is an
    // inverted finger whose pose is the angle of its axis. Its scale is
    // known to a step only: the best of its neighbours scores within a few
    // percent.
    const Case cases[] = {
        {{320, 200}, 32.0f, 98.0f, 30, 1.0f, 0, 0.0f},
        {{150, 300}, -58.0f, 126.0f, -60, 1.2f, 0, 0.0f},
        {{480, 120}, 2.0f, 73.0f, 0, 0.8f, 0, 0.0f},
        {{320, 300}, 180.0f, 100.0f, 0, 1.0f, 1, 0.21f},
        {{200, 250}, 212.0f, 98.0f, 30, 1.0f, 1, 0.21f},
        {{450, 340}, 122.0f, 126.0f, -60, 1.2f, 1, 0.21f},
    };
    // Each case draws on clutter of its own seed, 1 to 6. A finger turned past 90 degrees is
    // inverted: 212 is 32 past 180 and snaps to rotation 30, 122 is -58 past 180 and goes to -60,
    // and 180 goes to 0. A tolerance of 0.21 admits the neighbour across the 0.2 gap between the
    // expected scales.
    unsigned seed = 1;
    for (const Case& c : cases) {
        cv::Mat image = clutter(cv::Size(640, 480), seed++);
        fixtures::drawFinger(image, c.tip, c.rotation, c.scale, options.finger, 400.0f, options.fingerColour);
        cv::GaussianBlur(image, image, cv::Size(5, 5), 0);
        std::vector<std::vector<Match>> matches(2);
        lm.match(image, matches, {}, cv::noArray(), cv::Mat(), 0, nullptr);
        // Clutter may hold finger-like shapes elsewhere; around the finger
        // the best match of either class is the finger's own class and pose.
        const Match* best = nullptr;
        for (int cls = 0; cls < 2; ++cls) {
            // Only the first match per class within 40 px of the tip is considered; between the
            // classes the higher similarity wins.
            for (const Match& m : matches[cls]) {
                const Template& t = lm.getDatabase(cls).getTemplate(m.templateId);
                // A match position is the template box's corner; adding the anchor gives the tip
                // in the image.
                if (cv::norm(cv::Point(m.x, m.y) + t.anchor - c.tip) <= 40.0) {
                    if (!best || m.similarity > best->similarity) best = &m;
                    break;
                }
            }
        }
        ASSERT_NE(best, nullptr) << c.rotation;
        EXPECT_EQ(best->classId, c.wantClass) << c.rotation;
        // The best match must score at least 90 and, below, put the tip within 6 px of the drawn
        // one.
        EXPECT_GE(best->similarity, 90.0f) << c.rotation;
        const Template& t = lm.getDatabase(best->classId).getTemplate(best->templateId);
        EXPECT_EQ(t.rotation, c.wantRotation) << c.rotation;
        if (c.scaleTolerance == 0.0f) {
            EXPECT_FLOAT_EQ(t.scale, c.wantScale) << c.rotation;
        } else {
            EXPECT_NEAR(t.scale, c.wantScale, c.scaleTolerance) << c.rotation;
        }
        const cv::Point found(best->x + t.anchor.x, best->y + t.anchor.y);
        EXPECT_LE(cv::norm(found - c.tip), 6.0) << c.rotation << " found " << found;
    }
}

} // namespace
} // namespace halvern_sdk::zarun::linemod
