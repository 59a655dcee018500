/*
 * Unit tests for TemplateDatabase reading and lookup. Small helpers build YAML class nodes as
 * strings, which are parsed from memory. The tests then check the fields and per-modality feature
 * lists each Template receives, which templates are refused, and how the pose table maps any
 * rotation and scale to a stored template. Each test installs a CapturingSink so reports can be
 * counted or matched. Also covered: the class-name map, modality names, the rotated-box helpers
 * and the Template copy constructor.
 */
#include "zarun/object_detection/candidate_detector/template_matching/TemplateDatabase.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"

namespace halvern_sdk::zarun::linemod {
namespace {

// One element of a class's template list, written as a YAML flow map.
std::string templateEntry(const std::string& firstElementKeys, const std::string& features,
                          const std::string& moreElements = "")
{
    // The first element carries the template's keys and its first feature list. Each line in
    // moreElements must be indented as a further element of the same templates sequence; element i
    // receives the feature list of the class's i-th modality name.
    return "      - templates:\n          - { " + firstElementKeys + ", features: [ " + features + " ] }\n" +
           moreElements;
}

// One valid 20 by 20 template at the given pose. The scale is in percent (100 reads as 1.0), the
// tip lies inside the box, and the single feature [1, 1, 0] passes every bound checked in
// UnsafeTemplatesAreRefused.
std::string poseEntry(int rotation, int scale)
{
    return templateEntry("width: 20, height: 20, scale: " + std::to_string(scale) +
                             ", rotation: " + std::to_string(rotation) + ", tip: [ 5, 1 ]",
                         "[ 1, 1, 0 ]");
}

// listKey picks which of the two list keys the reader sees; modalities names, in order, the
// modality each template element's features belong to.
std::string classNode(const std::string& entries, const std::string& listKey = "template_pyramids",
                      const std::string& modalities = "[ SilhouetteGradient ]")
{
    return "%YAML:1.0\n---\nclass_id: finger\nmodalities: " + modalities + "\n" + listKey + ":\n" + entries;
}


RESULT readInto(TemplateDatabase& db, const std::string& text)
{
    // MEMORY makes the string the document itself rather than a file name, so no file is written;
    // the root handed to read is the class node.
    cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
    return db.read(fs.root());
}

TEST(Template, ReadsTheFirstElementAndEveryFeatureList)
{
    test::CapturingSink sink;
    TemplateDatabase db;
    const std::string entry = templateEntry(
        "width: 40, height: 48, scale: 85, rotation: -30, tip: [ 7, 3 ], anchor_point: [ 1, 1 ]",
        "[ 0, 0, 1 ], [ 39, 47, 7 ]",
        "          - { features: [ [ 2, 3, 0 ] ] }\n"
        "          - { features: [ [ 9, 9, 0 ] ] }\n");
    // Two modality names, so the second element's list goes to SkinColor.
    ASSERT_EQ(readInto(db, classNode(entry, "template_pyramids", "[ SilhouetteGradient, SkinColor ]")),
              RESULT_OK);
    ASSERT_EQ(db.size(), 1u);
    const Template& t = db.getTemplate(0);
    EXPECT_EQ(t.width, 40);
    EXPECT_EQ(t.height, 48);
    // Scale is stored in percent: 85 reads as 0.85.
    EXPECT_FLOAT_EQ(t.scale, 0.85f);
    EXPECT_EQ(t.rotation, -30);
    EXPECT_EQ(t.anchor, cv::Point(7, 3)); // "tip" wins over "anchor_point"
    EXPECT_EQ(t.features[MODALITY_SILHOUETTE_GRADIENT],
              (std::vector<Feature>{{0, 0, 1}, {39, 47, 7}}));
    EXPECT_EQ(t.features[MODALITY_SKIN_COLOR], (std::vector<Feature>{{2, 3, 0}}));
    // The third element has no modality name and is not read.
    EXPECT_TRUE(t.features[MODALITY_INTERNAL_TEXTURE].empty());
    EXPECT_EQ(sink.count(), 0u);
}

TEST(Template, AModalityNameTheSystemLacksHasNoFeatures)
{
    test::CapturingSink sink;
    TemplateDatabase db;
    const std::string entry = templateEntry("width: 10, height: 10", "[ 1, 1, 0 ]",
                                            "          - { features: [ [ 2, 3, 0 ] ] }\n"
                                            "          - { features: [ [ 4, 4, 0 ] ] }\n");
    // The reader maps Depth to no modality, so the second element's [2, 3, 0] lands in no list.
    // SkinColor, third in the list, gets the third element's [4, 4, 0].
    ASSERT_EQ(readInto(db, classNode(entry, "database", "[ SilhouetteGradient, Depth, SkinColor ]")), RESULT_OK);
    const Template& t = db.getTemplate(0);
    EXPECT_EQ(t.features[MODALITY_SILHOUETTE_GRADIENT].size(), 1u);
    EXPECT_EQ(t.features[MODALITY_SKIN_COLOR], (std::vector<Feature>{{4, 4, 0}}));
    for (int m : {2, 3, 4}) EXPECT_TRUE(t.features[m].empty());
}

TEST(Template, AnchorAndScaleDefaults)
{
    struct Case {
        const char* keys;
        cv::Point anchor;
        float scale;
    };
    // A one-value anchor fills x and leaves y at 0, and no scale key gives scale 0. 120.4 reads as
    // 1.2, so the fraction of a percent is dropped (1.204 would fail the float comparison). A tip
    // with three values keeps the first two.
    const Case cases[] = {
        {"width: 9, height: 9, scale: 100, anchor_point: [ 12 ]", {12, 0}, 1.0f},
        {"width: 9, height: 9, scale: 100", {0, 0}, 1.0f},
        {"width: 9, height: 9, anchor_point: [ 3, 4 ]", {3, 4}, 0.0f},
        {"width: 9, height: 9, scale: 120.4, tip: [ 2, 2, 9 ]", {2, 2}, 1.2f},
    };
    for (const Case& c : cases) {
        test::CapturingSink sink;
        TemplateDatabase db;
        ASSERT_EQ(readInto(db, classNode(templateEntry(c.keys, "[ 1, 1, 0 ]"))), RESULT_OK) << c.keys;
        EXPECT_EQ(db.getTemplate(0).anchor, c.anchor) << c.keys;
        EXPECT_FLOAT_EQ(db.getTemplate(0).scale, c.scale) << c.keys;
    }
}

TEST(Template, UnsafeTemplatesAreRefused)
{
    std::string many;
    // 64 features with x cycling 0 to 7, y 0 and label 0, all inside an 8 by 8 box, so only the
    // count can refuse them; maximum is the same list one shorter.
    for (int i = 0; i < 64; ++i) many += (i ? ", " : "") + std::string("[ ") + std::to_string(i % 8) + ", 0, 0 ]";
    std::string maximum;
    for (int i = 0; i < 63; ++i) maximum += (i ? ", " : "") + std::string("[ ") + std::to_string(i % 8) + ", 0, 0 ]";
    struct Case {
        const char* what;
        std::string keys;
        std::string features;
        bool valid;
    };
    // Bounds the reader keeps: labels 0 to 7, x below width and y below height, both non-negative,
    // width and height present as numbers, and fewer than 64 features.
    const Case cases[] = {
        {"label above 7", "width: 8, height: 8", "[ 1, 1, 8 ]", false},
        {"negative label", "width: 8, height: 8", "[ 1, 1, -1 ]", false},
        {"x at the box width", "width: 8, height: 8", "[ 8, 1, 0 ]", false},
        {"negative y", "width: 8, height: 8", "[ 1, -1, 0 ]", false},
        {"y at the box height", "width: 8, height: 8", "[ 1, 8, 0 ]", false},
        {"width missing", "height: 8", "[ 0, 0, 0 ]", false},
        {"height unset", "width: 8, height: unset", "[ 0, 0, 0 ]", false},
        {"64 features", "width: 8, height: 8", many, false},
        {"63 features", "width: 8, height: 8", maximum, true},
        {"last cell of the box", "width: 8, height: 8", "[ 7, 7, 7 ]", true},
    };
    for (const Case& c : cases) {
        test::CapturingSink sink;
        TemplateDatabase db;
        // A valid pose entry goes first, so each case tells refusing the second template (size 1)
        // from accepting it (size 2).
        const RESULT result = readInto(db, classNode(poseEntry(0, 100) + templateEntry(c.keys, c.features)));
        if (c.valid) {
            EXPECT_EQ(result, RESULT_OK) << c.what;
            EXPECT_EQ(db.size(), 2u) << c.what;
        } else {
            EXPECT_EQ(result, RESULT_FAILURE) << c.what;
            EXPECT_TRUE(sink.has("YML parsing failed: invalid template section.", 2)) << c.what;
            EXPECT_EQ(db.size(), 1u) << c.what; // the templates read before stay
        }
    }
}

TEST(TemplateDatabase, TemplatePyramidsWinOverDatabase)
{
    test::CapturingSink sink;
    TemplateDatabase db;
    // No class_id and both list keys: template_pyramids, though written after database, supplies
    // the two templates.
    const std::string text = "%YAML:1.0\n---\nmodalities: [ SilhouetteGradient ]\n"
                             "database:\n" + poseEntry(10, 100) + "template_pyramids:\n" + poseEntry(20, 100) +
                             poseEntry(30, 100);
    ASSERT_EQ(readInto(db, text), RESULT_OK);
    ASSERT_EQ(db.size(), 2u);
    EXPECT_EQ(db.getTemplate(0).rotation, 20);

    TemplateDatabase onlyDatabase;
    ASSERT_EQ(readInto(onlyDatabase, classNode(poseEntry(10, 100), "database")), RESULT_OK);
    ASSERT_EQ(onlyDatabase.size(), 1u);
    EXPECT_EQ(onlyDatabase.getTemplate(0).rotation, 10);
}

TEST(TemplateDatabase, ReadingAgainReplacesTheTemplates)
{
    test::CapturingSink sink;
    TemplateDatabase db;
    ASSERT_EQ(readInto(db, classNode(poseEntry(0, 100) + poseEntry(10, 100) + poseEntry(20, 100))), RESULT_OK);
    // The second read drops the three earlier templates instead of appending, and references and
    // entries are then indexed against the new list of one.
    ASSERT_EQ(readInto(db, classNode(poseEntry(40, 100))), RESULT_OK);
    ASSERT_EQ(db.size(), 1u);
    EXPECT_EQ(db.getTemplate(0).rotation, 40);
    EXPECT_EQ(db.getReference(uint64_t{0}).index, 0u);
    EXPECT_EQ(db.getReference(uint64_t{0}).database, &db);
    EXPECT_THROW(db.getReference(uint64_t{1}), std::out_of_range);
    EXPECT_THROW(db.getEntry(uint64_t{1}), std::out_of_range);
}

class PoseGrid : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string entries;
        // Rotation outer, scale inner, so a template's index is 3 × rotation row + scale column:
        // rotation 0 (row 1) at scale 100 (column 1) is index 4, as checked in
        // StepsBinsAndTheLookupExample.
        for (int rotation : {-30, 0, 30}) {
            for (int scale : {80, 100, 120}) entries += poseEntry(rotation, scale);
        }
        ASSERT_EQ(readInto(db, classNode(entries)), RESULT_OK);
    }
    const Template& byPose(int rotation, float scale)
    {
        return static_cast<const Template&>(db.getEntry(rotation, scale));
    }
    test::CapturingSink sink;
    TemplateDatabase db;
};

TEST_F(PoseGrid, StepsBinsAndTheLookupExample)
{
    // The steps follow the grid: 30 degrees between rotations and 1.0 - 0.8 between scales.
    EXPECT_EQ(db.poseKeyHash().rotationStep, 30);
    EXPECT_FLOAT_EQ(db.poseKeyHash().scaleStep, 1.0f - 0.8f);
    EXPECT_EQ(db.poseKeyHash().scaleBins, 11u);
    EXPECT_EQ(db.poseKeyHash().bin(PoseKey{0, 1.0f}), 37);
    EXPECT_EQ(db.poseLutSize(), 7u * 10u);
    const Template& t = byPose(0, 1.0f);
    EXPECT_EQ(t.rotation, 0);
    EXPECT_FLOAT_EQ(t.scale, 1.0f);
    EXPECT_EQ(db.getReference(0, 1.0f).index, 4u);
}

TEST_F(PoseGrid, PosesSnapToTheNearestTemplate)
{
    struct Case {
        int rotation;
        float scale;
        int wantRotation;
        float wantScale;
    };
    // Poses snap to the nearest stored pose: (25, 1.15) is 5 degrees and 0.05 from (30, 1.2), and
    // (12, 0.95) goes to (0, 1.0). Rotations beyond the grid clamp to an end row, so 90 and 170
    // both use 30, and a NaN scale takes the smallest scale, 0.8.
    const Case cases[] = {
        {25, 1.15f, 30, 1.2f},
        {-80, 0.8f, -30, 0.8f},
        {12, 0.95f, 0, 1.0f},
        // Outside the grid the pose keeps to its own rotation row.
        {30, 2.6f, 30, 1.2f},
        {-30, 0.05f, -30, 0.8f},
        {90, 0.01f, 30, 0.8f},
        {170, 1.0f, 30, 1.0f},
        // Poses no template file holds still find a template.
        {std::numeric_limits<int32_t>::max(), std::numeric_limits<float>::infinity(), 30, 1.2f},
        {std::numeric_limits<int32_t>::min(), -std::numeric_limits<float>::max(), -30, 0.8f},
        {0, std::numeric_limits<float>::quiet_NaN(), 0, 0.8f},
    };
    for (const Case& c : cases) {
        const Template& t = byPose(c.rotation, c.scale);
        EXPECT_EQ(t.rotation, c.wantRotation) << c.rotation << " " << c.scale;
        EXPECT_FLOAT_EQ(t.scale, c.wantScale) << c.rotation << " " << c.scale;
    }
}

TEST(TemplateDatabase, OneScaleFallsBackToTheNearestTemplate)
{
    test::CapturingSink sink;
    TemplateDatabase db;
    // Three rotations at one scale leave no pose table, so lookups search the templates directly:
    // 25 is nearest 30, and (-20, 0.7) nearest the first template at -30.
    ASSERT_EQ(readInto(db, classNode(poseEntry(-30, 100) + poseEntry(0, 100) + poseEntry(30, 100))), RESULT_OK);
    EXPECT_EQ(db.poseLutSize(), 0u);
    EXPECT_EQ(static_cast<const Template&>(db.getEntry(25, 1.0f)).rotation, 30);
    EXPECT_EQ(db.getReference(-20, 0.7f).index, 0u);

    TemplateDatabase empty;
    // With no templates there is nothing to fall back to, so the lookup throws.
    EXPECT_THROW(empty.getEntry(0, 1.0f), std::out_of_range);
}

TEST(TemplateDatabase, ClassNames)
{
    test::CapturingSink sink;
    EXPECT_EQ(TEMPLATE_CLASS_NAME_MAP::get("finger"), data_abstraction::TEMPLATE_CLASS_FINGER);
    EXPECT_EQ(TEMPLATE_CLASS_NAME_MAP::get("finger_inverted"), data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED);
    EXPECT_EQ(sink.count(), 0u);
    // An unknown class name maps to NOT_SET and is reported, while the two known names raised no
    // report.
    EXPECT_EQ(TEMPLATE_CLASS_NAME_MAP::get("thumb"), data_abstraction::TEMPLATE_CLASS_NOT_SET);
    EXPECT_TRUE(sink.has("The name of the query class ID doesn't match any enum class", 2));
    EXPECT_EQ(modalityFromName("StereoSADInternal"), MODALITY_STEREO_SAD_INTERNAL);
    EXPECT_EQ(modalityFromName("StereoSADSilhouette"), MODALITY_STEREO_SAD_SILHOUETTE);
    // Modality names match case-sensitively: the lower-case spelling is invalid.
    EXPECT_EQ(modalityFromName("silhouettegradient"), MODALITY_INVALID);
}

TEST(RotatedBox, FromPointsMoveAndScale)
{
    const std::vector<Feature> corners{{0, 0, 0}, {10, 0, 0}, {10, 20, 0}, {0, 20, 0}};
    // Corners of a 10 by 20 rectangle: the centre is their midpoint (5, 10), and every input point
    // appears among the box corners.
    const RotatedBox box = rotatedBoxFromPoints(corners);
    EXPECT_EQ(box.centre, cv::Point(5, 10));
    for (const Feature& f : corners) {
        EXPECT_NE(std::find(box.corners.begin(), box.corners.end(), cv::Point(f.x, f.y)), box.corners.end());
    }
    // Translating by (3, -2) shifts the centre and every corner alike and keeps size and angle.
    const RotatedBox moved = translateRotatedBox(box, cv::Point(3, -2));
    EXPECT_EQ(moved.centre, cv::Point(8, 8));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(moved.corners[i], box.corners[i] + cv::Point(3, -2));
    EXPECT_EQ(moved.width, box.width);
    EXPECT_EQ(moved.height, box.height);
    EXPECT_EQ(moved.angle, box.angle);

    RotatedBox wide = box;
    wide.width = 21;
    wide.height = 10;
    // Scaling halves width and height about an unchanged centre: 21 gives 10 and 10 gives 5.
    const RotatedBox half = scaleRotatedBox(wide, 0.5f);
    EXPECT_EQ(half.width, 10); // 10.5 rounds to even
    EXPECT_EQ(half.height, 5);
    EXPECT_EQ(half.centre, wide.centre);

    // An empty point list yields a zero box rather than throwing.
    const RotatedBox none = rotatedBoxFromPoints({});
    EXPECT_EQ(none.width, 0);
    EXPECT_EQ(none.centre, cv::Point(0, 0));
    EXPECT_EQ(none.angle, 0.0f);
}

TEST(Template, CopiesRecomputeTheBox)
{
    Template t;
    t.width = 30;
    t.height = 30;
    t.features[MODALITY_SILHOUETTE_GRADIENT] = {{0, 0, 0}, {10, 0, 0}, {10, 20, 0}, {0, 20, 0}};
    t.box = RotatedBox(); // stale
    // The box was reset before the copy, so a centre of (5, 10) shows the copy constructor rebuilt
    // it from the silhouette-gradient features instead of copying the stale box.
    const Template copy(t);
    EXPECT_EQ(copy.box.centre, cv::Point(5, 10));
    EXPECT_EQ(copy.features, t.features);
    EXPECT_EQ(copy.width, 30);
}

} // namespace
} // namespace halvern_sdk::zarun::linemod
