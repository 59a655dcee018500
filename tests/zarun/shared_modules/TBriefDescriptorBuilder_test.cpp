/*
 * Checks the Tbrief descriptor and its builder against hand-made templates and seeded noise
 * images. FakeDatabase supplies templates whose stereo inner features sit on a fixed grid,
 * candidateAt points a candidate at one of its entries, and texturedImage gives a repeatable
 * textured frame. A pattern is built from the database before an image is set and 16 bytes are
 * computed per candidate. The tests cover the pair draw, the bit packing, the image border,
 * refused patterns and the full path through the cache's descriptor builder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/Descriptors.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/shared_modules/OpticalFlowDescriptorBuilder.h"
#include "zarun/shared_modules/TBriefDescriptorBuilder.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using zarun::appearance_descriptor::Tbrief;
using zarun::appearance_descriptor::TBriefDescriptorBuilder;
namespace lm = zarun::linemod;

// A database of hand-made templates: each with `counts[e]` inner stereo
// features on a small grid around its anchor.
class FakeDatabase : public data_abstraction::Database {
public:
    // Every template gets anchor (10, 10) and counts[e] features at x = 4 + (i*3) % 13, y = 4 +
    // (i*5) % 11. For i = 5 that is (6, 7), an offset of (-4, -3). Since 13 and 11 are coprime,
    // the first 143 features never share a point, so two different indices always name two
    // different pixels.
    explicit FakeDatabase(const std::vector<int>& counts)
    {
        for (size_t e = 0; e < counts.size(); ++e) {
            lm::Template t;
            t.anchor = cv::Point(10, 10);
            for (int i = 0; i < counts[e]; ++i) {
                t.features[lm::MODALITY_STEREO_SAD_INTERNAL].push_back({4 + (i * 3) % 13, 4 + (i * 5) % 11, 0});
            }
            m_templates.push_back(t);
            m_refs.emplace_back(e, this);
        }
    }
    // Ignores both arguments and answers entry 0; at() throws std::out_of_range for an index past
    // the last template.
    const data_abstraction::DatabaseEntry& getEntry(int32_t, float) const override { return m_templates.at(0); }
    const data_abstraction::DatabaseEntry& getEntry(uint64_t index) const override { return m_templates.at(index); }
    RESULT addEntry(const cv::FileNode&) override { return RESULT_NOT_IMPLEMENTED; }
    const data_abstraction::DatabaseEntryReference& getReference(int32_t, float) const override { return m_refs.at(0); }
    const data_abstraction::DatabaseEntryReference& getReference(uint64_t i) const override { return m_refs.at(i); }
    uint64_t size() const override { return m_templates.size(); }

private:
    std::vector<lm::Template> m_templates;
    std::vector<data_abstraction::DatabaseEntryReference> m_refs;
};

zarun::FrameDescriptor texturedImage(int rows, int cols)
{
    zarun::FrameDescriptor d;
    d.image.create(rows, cols, CV_8UC3);
    // A fixed seed gives the same uniform noise in 0..255 on every call, so computed bits are
    // repeatable.
    cv::RNG rng(7);
    rng.fill(d.image, cv::RNG::UNIFORM, 0, 256);
    return d;
}

Candidate2D candidateAt(float x, float y, const FakeDatabase& db, uint64_t entry = 0)
{
    Candidate2D c;
    c.x = x;
    c.y = y;
    c.templateRef = data_abstraction::DatabaseEntryReference(entry, &db);
    return c;
}

TEST(TBriefDescriptor, BuildersExistForBothDescriptorTypes)
{
    // Each type index yields a builder that reports that same type.
    EXPECT_EQ(zarun::createConcreteDescriptorBuilder(0)->getType(), 0);
    EXPECT_EQ(zarun::createConcreteDescriptorBuilder(1)->getType(), 1);
}

TEST(TBriefDescriptor, PatternDependsOnlyOnTheFeatureCountOfTemplateZero)
{
    CapturingSink sink;
    FakeDatabase a({20, 20});
    FakeDatabase b({20, 25, 30});
    Tbrief first;
    Tbrief second;
    ASSERT_EQ(first.buildTestPattern(a), RESULT_OK);
    std::srand(99);  // earlier use of any generator does not matter
    // The second database differs in its template count and in every template after 0, yet its
    // drawn pairs must equal the first's.
    ASSERT_EQ(second.buildTestPattern(b), RESULT_OK);
    EXPECT_EQ(first.pairs(), second.pairs());
    for (const auto& [i, j] : first.pairs()) {
        EXPECT_NE(i, j);
        EXPECT_GE(i, 0);
        // Template 0 has 20 features in both databases, so every drawn index stays below 20.
        EXPECT_LT(j, 20);
    }
    // One point set per database template, although the pairs come from template 0 alone.
    ASSERT_EQ(second.pattern().size(), 3u);
    // Points are the features minus the anchor.
    const auto [i0, j0] = second.pairs()[0];
    // Replays the grid formula for the first pair's indices and subtracts the anchor.
    EXPECT_EQ(second.pattern()[0].front()[0][0], cv::Point(4 + (i0 * 3) % 13, 4 + (i0 * 5) % 11) - cv::Point(10, 10));
    EXPECT_EQ(second.pattern()[0].front()[0][1], cv::Point(4 + (j0 * 3) % 13, 4 + (j0 * 5) % 11) - cv::Point(10, 10));
}

TEST(TBriefDescriptor, PackingPutsHighValuesFirstAndLowValuesLast)
{
    struct Case {
        int value;
        bool high;
        bool low;
    };
    for (const Case c : {Case{9, true, false}, Case{7, true, false}, Case{6, false, false}, Case{3, false, false},
                         Case{2, false, true}, Case{0, false, true}}) {
        // The first and last bit of byte 0, the first bit of byte 1, and test 63.
        for (int k : {0, 7, 8, 63}) {
            std::array<int, Tbrief::kTests> values;
            // Every other test holds 5, which sets no bit, so only test k can show up.
            values.fill(5);
            values[k] = c.value;
            Tbrief::Bytes out{};
            Tbrief::packDescriptor(values, out);
            // Bits run most significant first: k = 63 lands in byte 7 with mask 0x01, or in byte
            // 15 when low. Values 7 and 9 set the high half, 2 and 0 the low half, 3 and 6
            // neither.
            const uint8_t bit = static_cast<uint8_t>(1u << (7 - k % 8));
            for (int b = 0; b < 16; ++b) {
                const bool expected = (b == k / 8 && c.high) || (b == 8 + k / 8 && c.low);
                EXPECT_EQ(out[b], expected ? bit : 0) << "value " << c.value << " test " << k << " byte " << b;
            }
        }
    }
}

TEST(TBriefDescriptor, InteriorCandidateGetsDisjointHalves)
{
    CapturingSink sink;
    FakeDatabase db({24});
    Tbrief tbrief;
    ASSERT_EQ(tbrief.setImage(texturedImage(60, 80)), RESULT_OK);
    ASSERT_EQ(tbrief.buildTestPattern(db), RESULT_OK);
    Tbrief::Bytes out{};
    ASSERT_EQ(tbrief.compute(candidateAt(40.7f, 30.2f, db), out), RESULT_OK);
    int bits = 0;
    for (int b = 0; b < 8; ++b) {
        // A test sets its bit in the high half, in the low half or in neither, never in both.
        EXPECT_EQ(out[b] & out[b + 8], 0);
        bits += __builtin_popcount(out[b]) + __builtin_popcount(out[b + 8]);
    }
    EXPECT_GT(bits, 0);
    EXPECT_FALSE(sink.contains("Out of bound feature"));
}

TEST(TBriefDescriptor, TestPointOnTheOutermostRowOrColumnGivesZerosAndAWarning)
{
    FakeDatabase db({24});
    Tbrief tbrief;
    ASSERT_EQ(tbrief.setImage(texturedImage(60, 80)), RESULT_OK);
    ASSERT_EQ(tbrief.buildTestPattern(db), RESULT_OK);
    // The extreme offsets of the pattern.
    int minX = 1000, minY = 1000, maxX = -1000, maxY = -1000;
    for (const auto& test : tbrief.pattern()[0].front()) {
        for (const cv::Point& p : test) {
            minX = std::min(minX, p.x), minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x), maxY = std::max(maxY, p.y);
        }
    }
    struct Case {
        float x, y;
        bool inside;
    };
    // With minX = -6, for instance, x = 7 puts the leftmost point on column 1 (in bounds) and x =
    // 6 on column 0 (out). 78 - maxX and 79 - maxX do the same at the right edge of 80 columns,
    // and 59 - maxY puts the lowest point on the last of 60 rows.
    for (const Case c : {Case{static_cast<float>(1 - minX), 30.0f, true}, Case{static_cast<float>(-minX), 30.0f, false},
                         Case{40.0f, static_cast<float>(59 - maxY), false}, Case{static_cast<float>(78 - maxX), 30.0f, true},
                         Case{static_cast<float>(79 - maxX), 30.0f, false}, Case{40.0f, -50.0f, false}}) {
        CapturingSink sink;
        Tbrief::Bytes out{};
        // Pre-filled so that an out-of-bound compute must clear all 16 bytes itself while still
        // returning RESULT_OK.
        out.fill(0xAA);
        ASSERT_EQ(tbrief.compute(candidateAt(c.x, c.y, db), out), RESULT_OK);
        EXPECT_EQ(sink.has("Out of bound feature", 1), !c.inside) << c.x << "," << c.y;
        if (!c.inside) {
            EXPECT_EQ(out, Tbrief::Bytes{}) << c.x << "," << c.y;
        }
    }
}

TEST(TBriefDescriptor, UnusablePatternsAreRefusedWithoutDescriptor)
{
    CapturingSink sink;
    const zarun::FrameCache cache;
    struct Case {
        std::vector<int> counts;
        uint64_t entry;
    };
    // Template 0 with one or no feature (a draw could never end), a later
    // template with fewer features than the pairs need, an entry that the
    // pattern does not have.
    for (const Case& c : {Case{{1, 30}, 0}, Case{{0}, 0}, Case{{30, 3}, 1}, Case{{30}, 5}}) {
        // A fresh database and builder per case, so no pattern carries over.
        FakeDatabase db(c.counts);
        TBriefDescriptorBuilder builder;
        // The image is given directly: the builder's pattern and compute path is under test.
        const_cast<Tbrief&>(builder.tbrief()).setImage(texturedImage(60, 80));
        Candidate2D candidate = candidateAt(40.0f, 30.0f, db, c.entry);
        EXPECT_EQ(builder.computeDescriptor(cache, candidate, data_abstraction::VC_MASTER), RESULT_FAILURE);
        EXPECT_FALSE(candidate.descriptors.get(data_abstraction::DESCRIPTOR_TBRIEF));
    }
    EXPECT_GE(sink.count(), 4u);
}

TEST(TBriefDescriptor, ModuleComputesFromTheSmoothedFrameForBothCameras)
{
    CapturingSink sink;
    OwnedFrame owned(makeRawFrame(120, 160, 40));
    cv::RNG rng(3);
    // Both images draw from one generator in turn, so the master and slave images differ.
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat image = imageOf(owned.frame, camera);
        rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    }
    auto cache = makeCache();
    ASSERT_EQ(cache->m_frameCache->setFrame(owned.frame), RESULT_OK);
    FakeDatabase db({24});

    Candidate2D c2 = candidateAt(80.0f, 60.0f, db);
    ASSERT_EQ(cache->m_descriptorBuilder->computeDescriptor2D(*cache->m_frameCache, owned.frame, 0, c2,
                                                              data_abstraction::VC_MASTER, false),
              RESULT_OK);
    const auto d2 = std::dynamic_pointer_cast<data_abstraction::TBriefDescriptor>(c2.descriptors.get(0));
    ASSERT_TRUE(d2);

    // The 3-D candidate's slave view lies at u - d.
    data_abstraction::Candidate3D c3(0, 0, 0, 100.0f, 60.0f, 20.0f, 0, 0);
    // With u = 100 and d = 20 the slave view sits at (80, 60), where the 2-D candidate took the
    // master view. Index 1 of templateRef and descriptors belongs to the slave.
    c3.templateRef[1] = data_abstraction::DatabaseEntryReference(0, &db);
    ASSERT_EQ(cache->m_descriptorBuilder->computeDescriptor3D(*cache->m_frameCache, owned.frame, 0, c3,
                                                              data_abstraction::VC_SLAVE, false),
              RESULT_OK);
    const auto d3 = std::dynamic_pointer_cast<data_abstraction::TBriefDescriptor>(c3.descriptors[1].get(0));
    ASSERT_TRUE(d3);
    // The master of the same frame at the same position gives other bits.
    EXPECT_NE(d2->bits, d3->bits);
    EXPECT_FALSE(sink.contains("ERROR"));
}

} // namespace
} // namespace halvern_sdk::test
