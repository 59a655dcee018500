/*
 * Tests PatchComparer, which searches displacements of a master and a slave candidate within a
 * localization error and moves both to the lowest-cost pair. The fixture fills a stub database
 * with hand-made templates and random colour and gradient images for both views. make() builds a
 * comparer, attaches the images and then the matcher, and each test passes candidates to
 * processWarpedGADTAD. The checks cover costs against pixel-by-pixel formulas, tie order, a known
 * image shift cross-checked with cv::matchTemplate, TBRIEF Hamming gating, the image border, and
 * the failures reported before any candidate is read.
 */
#include "zarun/stereo/sparse_stereo/PatchComparer.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "tests/zarun/stereo/sparse_stereo/SparseStereoTestSupport.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::DatabaseEntry;
using data_abstraction::DatabaseEntryReference;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;
using zarun::PatchComparer;
using zarun::linemod::Feature;
using zarun::linemod::Template;

// Indices into Template::features for the two stereo modalities; features[kSil] and features[kInt]
// are the lists each metric reads.
constexpr int kSil = zarun::linemod::MODALITY_STEREO_SAD_SILHOUETTE;
constexpr int kInt = zarun::linemod::MODALITY_STEREO_SAD_INTERNAL;

// Templates made by hand, so that the features of each comparison are known.
class HandDatabase : public data_abstraction::Database {
public:
    // getEntry(uint64_t) reads this vector with at(), so an index past its size throws
    // std::out_of_range rather than reading garbage.
    std::vector<Template> templates;
    // Ignores both arguments and always answers template 0.
    const DatabaseEntry& getEntry(int32_t, float) const override { return templates.at(0); }
    const DatabaseEntry& getEntry(uint64_t index) const override { return templates.at(index); }
    // Always fails, so templates reach this database only through the vector.
    RESULT addEntry(const cv::FileNode&) override { return RESULT_FAILURE; }
    // Both reference lookups return the same default-constructed member.
    const DatabaseEntryReference& getReference(int32_t, float) const override { return m_ref; }
    const DatabaseEntryReference& getReference(uint64_t) const override { return m_ref; }
    uint64_t size() const override { return templates.size(); }

private:
    DatabaseEntryReference m_ref;
};

// A 21 x 31 template with its anchor at (10, 4) and random features.
Template handTemplate(int nSil, int nInt, unsigned seed)
{
    // Only the fields the comparer reads are set; the box of a candidate at (x, y) spans x - 10 ..
    // x + 10 and y - 4 .. y + 26.
    Template t;
    t.width = 21;
    t.height = 31;
    t.scale = 1.0f;
    t.rotation = 0;
    t.anchor = {10, 4};
    cv::RNG rng(seed);
    // Silhouette features are drawn first and internal ones after, so equal seeds and counts give
    // identical lists; x lies in [0, 21) and y in [0, 31).
    for (int k = 0; k < nSil; ++k) t.features[kSil].push_back({rng.uniform(0, 21), rng.uniform(0, 31), 0});
    for (int k = 0; k < nInt; ++k) t.features[kInt].push_back({rng.uniform(0, 21), rng.uniform(0, 31), 0});
    return t;
}

struct ComparerTest : ::testing::Test {
    CapturingSink sink;
    MatcherFixture fixture;
    std::shared_ptr<zarun::ZarunCache> cache = makeCache();
    HandDatabase db;
    ZarunFrame frame;
    std::array<cv::Mat, 2> colour;
    std::array<cv::Mat, 2> gradient;
    ZarunFrame gradients;

    ComparerTest()
    {
        // Templates 0 and 1 share seed 1, so feature k of the master lands on the same template
        // point as feature k of the slave.
        db.templates.push_back(handTemplate(16, 24, 1));
        db.templates.push_back(handTemplate(16, 24, 1)); // the same features as template 0
        // 80 rows by 100 columns, three bytes per pixel; later tests edit colour[k] in place
        // (setTo, same-size copyTo) and rely on the comparer seeing the change.
        frame.allocate(80, 100, 80 * 100 * 3);
        for (int k = 0; k < 2; ++k) {
            frame.getImage(colour[k], k);
            cv::randu(colour[k], 0, 256);
            gradient[k] = cv::Mat(80, 100, CV_8UC1);
            cv::randu(gradient[k], 0, 256);
            // The gradient frame only points at gradient[k]'s buffer, so gradient[k] must stay
            // alive and keep its size and type, or the pointer dangles.
            gradients.image[k] = gradient[k].data;
        }
        gradients.rows = 80;
        gradients.cols = 100;
    }
    ~ComparerTest() override { frame.release(); }

    // A finger candidate at (x, y) whose template is entry templ of the hand database.
    Candidate2D at(float x, float y, uint64_t templ = 0) const
    {
        Candidate2D c;
        c.x = x;
        c.y = y;
        c.templateRef = DatabaseEntryReference(templ, &db);
        c.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
        return c;
    }
    PatchComparer make(int metric, cv::Size error = {0, 0}, bool slaveOnly = false, float g = 0.5f,
                       float hamming = 0.25f)
    {
        // The patch is always 9 x 7; error is the half-range of the search in columns and rows.
        PatchComparer comparer(cache.get(), metric, cv::Size(9, 7), error, slaveOnly, g, hamming);
        comparer.setImages(frame, gradients);
        // EXPECT rather than ASSERT because a fatal assertion cannot return from a function that
        // returns a value.
        EXPECT_EQ(comparer.setTemplateMatcher(fixture.matcher.get()), RESULT_OK);
        return comparer;
    }
};

TEST_F(ComparerTest, OffsetsRunRowByRowAndTheTablesAreSizedOnce)
{
    // Error (2, 1) gives (2·2+1)·(2·1+1) = 15 offsets, so master and slave pairs make 15 · 15 =
    // 225 table cells.
    PatchComparer both(cache.get(), 1, cv::Size(9, 7), cv::Size(2, 1), false, 0.5f, 0.25f);
    ASSERT_EQ(both.getOffsets().size(), 15u);
    for (int k = 0; k < 15; ++k) {
        // Columns vary fastest: k = 0 is (-2, -1), k = 4 is (2, -1), k = 5 is (-2, 0).
        EXPECT_EQ(both.getOffsets()[k], cv::Point(k % 5 - 2, k / 5 - 1)) << k;
    }
    EXPECT_EQ(both.getCostTableSize(), 225u);
    EXPECT_EQ(both.getHalfPatchWidth(), 4);
    EXPECT_EQ(both.getHalfPatchHeight(), 3);
    // 0.25 of a 128-bit descriptor gives 32 bits.
    EXPECT_EQ(both.getHammingLimit(), 32);
    PatchComparer slaveOnly(cache.get(), 1, cv::Size(0, 0), cv::Size(2, 1), true, 0.5f, 0.25f);
    // With the master fixed only the 15 slave offsets are costed; a zero patch size gives a
    // half-width of 0.
    EXPECT_EQ(slaveOnly.getCostTableSize(), 15u);
    EXPECT_EQ(slaveOnly.getHalfPatchWidth(), 0);
    PatchComparer single(cache.get(), 1, cv::Size(9, 7), cv::Size(0, 0), false, 0.5f, 0.25f);
    EXPECT_EQ(single.getOffsets(), std::vector<cv::Point>{cv::Point(0, 0)});
}

// The formulas of each metric, computed pixel by pixel.
float bruteForce(int metric, const std::array<cv::Mat, 2>& colour, const std::array<cv::Mat, 2>& gradient,
                 const Template& a, const Template& b, cv::Point pm, cv::Point ps, float g)
{
    // Feature k of the master is paired with feature k of the slave at candidate + feature -
    // anchor, so b needs at least as many features as a. tad sums three colour channels over
    // internal features; gad sums gradients over both lists.
    double tad = 0, gad = 0;
    for (size_t k = 0; k < a.features[kInt].size(); ++k) {
        const cv::Point p = pm + cv::Point(a.features[kInt][k].x, a.features[kInt][k].y) - a.anchor;
        const cv::Point q = ps + cv::Point(b.features[kInt][k].x, b.features[kInt][k].y) - b.anchor;
        for (int c = 0; c < 3; ++c) tad += std::abs(colour[0].at<cv::Vec3b>(p)[c] - colour[1].at<cv::Vec3b>(q)[c]);
        gad += std::abs(gradient[0].at<uint8_t>(p) - gradient[1].at<uint8_t>(q));
    }
    for (size_t k = 0; k < a.features[kSil].size(); ++k) {
        const cv::Point p = pm + cv::Point(a.features[kSil][k].x, a.features[kSil][k].y) - a.anchor;
        const cv::Point q = ps + cv::Point(b.features[kSil][k].x, b.features[kSil][k].y) - b.anchor;
        gad += std::abs(gradient[0].at<uint8_t>(p) - gradient[1].at<uint8_t>(q));
    }
    const double nInt = static_cast<double>(a.features[kInt].size());
    const double nSil = static_cast<double>(a.features[kSil].size());
    switch (metric) {
    // Each metric is divided by its largest possible sum, so costs lie in [0, 1]; metric 3 blends
    // the per-feature gradient mean and the per-channel colour mean, with g = 0.5 giving equal
    // weight.
    case 1: return static_cast<float>(tad / (nInt * 3 * 255));
    case 2: return static_cast<float>(gad / ((nInt + nSil) * 255));
    default: return static_cast<float>(((1 - g) * gad / (nSil + nInt) + g * tad / (3 * nInt)) / 255);
    }
}

// The comparer holds a pair for every two search positions, so an error
// read from a file is checked before one is built; sides in the billions
// must not overflow the count on the way.
TEST(PatchComparerLocalizationError, SearchesOfMoreThan1024PositionsAreRefused)
{
    // A side pair (w, h) covers (2w+1)(2h+1) positions: (16, 15) gives 33 · 31 = 1023 and passes,
    // (16, 16) gives 1089 and fails; (0, 511) gives 1023 and (0, 512) gives 1025.
    const struct {
        cv::Size error;
        bool refused;
    } cases[] = {
        {{4, 2}, false},        {{16, 15}, false},      {{0, 511}, false},          {{-7, -7}, false},
        {{16, 16}, true},       {{0, 512}, true},       {{100000, 0}, true},        {{0, 2147483647}, true},
        {{2147483647, 2147483647}, true},
    };
    for (const auto& c : cases) {
        const std::string problem = PatchComparer::localizationErrorProblem(c.error);
        // An empty problem string means the error is accepted.
        EXPECT_EQ(!problem.empty(), c.refused) << c.error << ": " << problem;
        if (c.refused) {
            // Refusals name the configuration key so the message points at the setting to change.
            EXPECT_NE(problem.find("max_col_localization_error"), std::string::npos);
        }
    }
}

TEST_F(ComparerTest, EachMetricsCostIsItsFormula)
{
    // Seed 2 gives the slave other feature positions with the same counts (16 and 24), so
    // mispaired features would show in the cost.
    db.templates[1] = handTemplate(16, 24, 2); // other features for the slave
    for (int metric : {1, 2, 3}) {
        for (float g : {0.0f, 0.3f, 1.0f}) {
            PatchComparer comparer = make(metric, {0, 0}, false, g);
            // Both boxes lie inside the 100 x 80 image: the master spans x 20..40, y 16..46; the
            // slave spans x 42..62, y 29..59.
            Candidate2D m = at(30, 20), s = at(52, 33, 1);
            float cost = -1;
            ASSERT_EQ(comparer.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {0, 0}, cost), RESULT_OK);
            EXPECT_NEAR(cost, bruteForce(metric, colour, gradient, db.templates[0], db.templates[1], {30, 20},
                                         {52, 33}, g),
                        1e-5)
                << metric << " " << g;
        }
    }
    // Metric 0: the colour SAD of the rectangle below the row.
    PatchComparer patch = make(0);
    // Metric 0 needs the working size; without it the pair costs 1, as a later test shows.
    patch.setWorkingImageSize(100, 80);
    Candidate2D m = at(30, 20), s = at(52, 33);
    float cost = -1;
    ASSERT_EQ(patch.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {0, 0}, cost), RESULT_OK);
    double sad = 0;
    // The rectangle is the three rows starting at the candidate's row and the eight columns from x
    // - 4 to x + 3.
    for (int r = 0; r < 3; ++r) {
        for (int c = -4; c < 4; ++c) {
            for (int ch = 0; ch < 3; ++ch) {
                sad += std::abs(colour[0].at<cv::Vec3b>(20 + r, 30 + c)[ch] - colour[1].at<cv::Vec3b>(33 + r, 52 + c)[ch]);
            }
        }
    }
    EXPECT_NEAR(cost, sad / 3 / 7 / 3 / 255, 1e-5);
}

TEST_F(ComparerTest, TiesGoToTheLowestFlatIndex)
{
    // Flat images make every displacement cost 0, so only the scan order picks the winner.
    for (int k = 0; k < 2; ++k) {
        colour[k].setTo(cv::Scalar::all(90));
        gradient[k].setTo(40);
    }
    // Every displacement costs 0: pair 0 (both at offset (-2, -1)) wins.
    PatchComparer both = make(3, {2, 1});
    Candidate2D m = at(40, 30), s = at(50, 30);
    float cost = -1;
    ASSERT_EQ(both.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {2, 1}, cost), RESULT_OK);
    EXPECT_EQ(cost, 0.0f);
    // Candidates are moved in place: master (40, 30) plus offset (-2, -1) gives (38, 29), and the
    // slave (50, 30) gives (48, 29).
    EXPECT_EQ(cv::Point2f(m.x, m.y), cv::Point2f(38, 29));
    EXPECT_EQ(cv::Point2f(s.x, s.y), cv::Point2f(48, 29));
    // Slave-only refinement never moves the master.
    PatchComparer slaveOnly = make(3, {2, 1}, true);
    m = at(40, 30);
    s = at(50, 30);
    ASSERT_EQ(slaveOnly.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {2, 1}, cost), RESULT_OK);
    EXPECT_EQ(cv::Point2f(m.x, m.y), cv::Point2f(40, 30));
    EXPECT_EQ(cv::Point2f(s.x, s.y), cv::Point2f(48, 29));
}

TEST_F(ComparerTest, ASlaveShiftedWithinTheSearchIsFoundWhereMatchTemplateFindsIt)
{
    // slave(p + (1, -1)) = master(p).
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 1, 0, 1, -1);
    cv::Mat shifted;
    cv::warpAffine(colour[0], shifted, shift, colour[0].size(), cv::INTER_NEAREST, cv::BORDER_REPLICATE);
    shifted.copyTo(colour[1]);
    // Metric 1 reads colour only, since the gradients were not shifted; the slave alone searches
    // ±2 in each direction.
    PatchComparer comparer = make(1, {2, 2}, true);
    Candidate2D m = at(40, 30), s = at(40, 30);
    float cost = -1;
    ASSERT_EQ(comparer.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {2, 2}, cost), RESULT_OK);
    EXPECT_EQ(cost, 0.0f);
    EXPECT_EQ(cv::Point2f(m.x, m.y), cv::Point2f(40, 30));
    EXPECT_EQ(cv::Point2f(s.x, s.y), cv::Point2f(41, 29));

    const Template& t = db.templates[0];
    // The rectangle the master template covers: x 30..50, y 26..56.
    const cv::Rect box(40 - t.anchor.x, 30 - t.anchor.y, t.width, t.height);
    cv::Mat scores;
    // The slave region is the box grown by 2 on each side, giving a 5 x 5 score map whose minimum
    // marks the displacement found independently of the comparer.
    cv::matchTemplate(colour[1](box + cv::Point(-2, -2) + cv::Size(4, 4)), colour[0](box), scores, cv::TM_SQDIFF);
    cv::Point best;
    double minimum = 0;
    cv::minMaxLoc(scores, &minimum, nullptr, &best);
    EXPECT_EQ(minimum, 0.0);
    EXPECT_EQ(best - cv::Point(2, 2), cv::Point(1, -1));
}

TEST_F(ComparerTest, TBriefMetricsUseTheHammingDistance)
{
    data_abstraction::TBriefDescriptor a, b;
    a.bits.fill(0);
    b.bits.fill(0);
    // Four full bytes give a Hamming distance of 32 between the two descriptors.
    b.bits[0] = b.bits[1] = b.bits[2] = b.bits[3] = 0xff; // 32 differing bits
    // Identical views make every pixel cost 0, so only the descriptors can raise the cost.
    colour[0].copyTo(colour[1]);
    gradient[0].copyTo(gradient[1]);
    // Fresh candidates for each call, because processing moves them.
    const auto pair = [&](const data_abstraction::TBriefDescriptor& slaveBits) {
        std::pair<Candidate2D, Candidate2D> p{at(40, 30), at(40, 30)};
        p.first.descriptors.set(a);
        p.second.descriptors.set(slaveBits);
        return p;
    };
    auto [m, s] = pair(b);
    float cost = -1;
    PatchComparer four = make(4, {1, 1});
    ASSERT_EQ(four.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {1, 1}, cost), RESULT_OK);
    // Metric 4 scores the Hamming distance over 128 bits: 32 / 128 = 0.25.
    EXPECT_FLOAT_EQ(cost, 32.0f / 128.0f);
    EXPECT_EQ(cv::Point2f(m.x, m.y), cv::Point2f(40, 30));
    // Metric 5 gates at the limit: 32 bits of 0.25 x 128.
    PatchComparer five = make(5, {1, 1});
    std::tie(m, s) = pair(b);
    ASSERT_EQ(five.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {1, 1}, cost), RESULT_OK);
    // At exactly the 32-bit limit metric 5 rejects the pair with cost 1 and leaves the slave in
    // place.
    EXPECT_EQ(cost, 1.0f);
    EXPECT_EQ(cv::Point2f(s.x, s.y), cv::Point2f(40, 30));
    data_abstraction::TBriefDescriptor closer = b;
    // Clearing one bit gives 31 differing bits.
    closer.bits[3] = 0xfe; // 31 bits: below the gate, scored as metric 3
    std::tie(m, s) = pair(closer);
    ASSERT_EQ(five.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {1, 1}, cost), RESULT_OK);
    EXPECT_EQ(cost, 0.0f);
}

TEST_F(ComparerTest, TheOnePixelBorderAppliesToTheTBriefMetricsOnly)
{
    colour[0].copyTo(colour[1]);
    gradient[0].copyTo(gradient[1]);
    const Template& t = db.templates[0];
    // The box's left edge on column 0.
    const float x = static_cast<float>(t.anchor.x);
    data_abstraction::TBriefDescriptor same;
    for (int metric : {1, 2, 3, 4, 5}) {
        PatchComparer comparer = make(metric);
        Candidate2D m = at(x, 30), s = at(x, 30);
        m.descriptors.set(same);
        s.descriptors.set(same);
        float cost = -1;
        ASSERT_EQ(comparer.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {0, 0}, cost), RESULT_OK);
        // On column 0 only the TBRIEF metrics 4 and 5 refuse the pair; metrics 1 to 3 still
        // compare and get 0 on identical views.
        EXPECT_EQ(cost, metric >= 4 ? 1.0f : 0.0f) << metric;
        // One column further in, every metric compares.
        m = at(x + 1, 30);
        s = at(x + 1, 30);
        m.descriptors.set(same);
        s.descriptors.set(same);
        ASSERT_EQ(comparer.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {0, 0}, cost), RESULT_OK);
        EXPECT_EQ(cost, 0.0f) << metric;
    }
}

TEST_F(ComparerTest, PairsThatCannotBeComparedCostOneAndStayInPlace)
{
    // Template 2 has 20 internal features against the master's 24.
    db.templates.push_back(handTemplate(16, 20, 3)); // 2: fewer internal features than 0
    db.templates.push_back(handTemplate(0, 0, 4));   // 3: no stereo features at all
    struct Case {
        const char* name;
        int metric;
        uint64_t masterTemplate;
        uint64_t slaveTemplate;
        bool workingSize;
    };
    for (const Case& c : std::vector<Case>{{"metric 0 without working size", 0, 0, 0, false},
                                           {"slave with fewer features", 3, 0, 2, true},
                                           {"slave with fewer features, colour only", 1, 0, 2, true},
                                           {"no features in the lists used", 3, 3, 3, true},
                                           {"a template outside the image", 1, 0, 0, true}}) {
        PatchComparer comparer = make(c.metric, {1, 1});
        if (c.workingSize) comparer.setWorkingImageSize(100, 80);
        const float y = std::string(c.name) == "a template outside the image" ? 76.0f : 30.0f;
        Candidate2D m = at(40, y, c.masterTemplate), s = at(45, y, c.slaveTemplate);
        float cost = -1;
        ASSERT_EQ(comparer.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {1, 1}, cost), RESULT_OK) << c.name;
        EXPECT_EQ(cost, 1.0f) << c.name;
        EXPECT_EQ(cv::Point2f(m.x, m.y), cv::Point2f(40, y)) << c.name;
        EXPECT_EQ(cv::Point2f(s.x, s.y), cv::Point2f(45, y)) << c.name;
    }
    // None of these refusals writes to the log.
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(ComparerTest, MissingDetectorOrImagesAreReportedBeforeAnyCandidateIsRead)
{
    // A reference to nothing: reading it would fail.
    Candidate2D m, s;
    // Entry 99 is past the two-template database, so any read of it would throw; failure must come
    // first.
    m.templateRef = DatabaseEntryReference(99, &db);
    s.templateRef = m.templateRef;
    float cost = -7;
    // No matcher is ever attached to this comparer.
    PatchComparer noDetector(cache.get(), 3, cv::Size(9, 7), cv::Size(0, 0), false, 0.5f, 0.25f);
    EXPECT_EQ(noDetector.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {0, 0}, cost), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("linemod detector and hence template matcher has not been defined", 2));

    PatchComparer noImages(cache.get(), 1, cv::Size(9, 7), cv::Size(0, 0), false, 0.5f, 0.25f);
    ASSERT_EQ(noImages.setTemplateMatcher(fixture.matcher.get()), RESULT_OK);
    EXPECT_EQ(noImages.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {0, 0}, cost), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("m_Img has not been set", 2));

    PatchComparer noGradients(cache.get(), 2, cv::Size(9, 7), cv::Size(0, 0), false, 0.5f, 0.25f);
    ASSERT_EQ(noGradients.setTemplateMatcher(fixture.matcher.get()), RESULT_OK);
    // An empty frame stands for the gradients, which metric 2 reads.
    noGradients.setImages(frame, ZarunFrame{});
    EXPECT_EQ(noGradients.processWarpedGADTAD(m, s, VC_MASTER, VC_SLAVE, {0, 0}, cost), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("m_gradientImg has not been set", 2));
    // A failed call leaves the cost argument untouched.
    EXPECT_EQ(cost, -7.0f);
}

} // namespace
} // namespace halvern_sdk::test
