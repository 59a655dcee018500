/*
 * Tests the comparison functors used to sort candidates. The 2D orders look each candidate's
 * template scale up in the template database that belongs to its class. The 3D order sums the
 * scales of both camera references before it weighs confidence. The tracker order puts selected
 * candidates ahead of the rest. The distance order writes each match's squared distance into the
 * match itself. Invalid 2D candidates make the comparison return false and log a message, which
 * `CapturingSink` checks.
 */
#include "data_abstraction/CandidateOrders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "tests/data_abstraction/CandidateTestDoubles.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::utils {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::DatabaseEntryReference;
using data_abstraction::TEMPLATE_CLASS;
using data_abstraction::TrackerCandidate;
using test::CapturingSink;
using test::FakeTemplateDatabase;

// Finger templates with scales 0.9, 1.2, 1.2; inverted ones with 0.5, 2.0.
struct Databases {
    FakeTemplateDatabase finger{{0.9f, 1.2f, 1.2f}};
    FakeTemplateDatabase inverted{{0.5f, 2.0f}};
    TemplateDatabasePair pair() const { return {&finger, &inverted}; }

    // Inverted-class candidates refer to the `inverted` database and all other classes to
    // `finger`, so an out-of-range index or class can be built on purpose.
    Candidate2D candidate(TEMPLATE_CLASS cls, uint64_t index, float score) const
    {
        Candidate2D c;
        c.templateClass = cls;
        c.templateRef = DatabaseEntryReference(
            index, cls == data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED
                       ? static_cast<const data_abstraction::Database*>(&inverted)
                       : &finger);
        c.score = score;
        return c;
    }
};

constexpr TEMPLATE_CLASS FINGER = data_abstraction::TEMPLATE_CLASS_FINGER;
constexpr TEMPLATE_CLASS INVERTED = data_abstraction::TEMPLATE_CLASS_FINGER_INVERTED;

// Both 2D orders put inverted before finger whatever the scale or score. `byScale` then prefers
// the larger scale and then the higher score, while `byScore` prefers the higher score and then
// the larger scale.
TEST(CandidateOrdersTest, TwoDimensionalOrders)
{
    CapturingSink sink;
    const Databases db;
    const CompareCandidate2DByScaleAndConf byScale(db.pair());
    const CompareCandidate2DByConfidenceAndScale byScore(db.pair());
    struct Case {
        const char* name;
        Candidate2D a;
        Candidate2D b;
        bool aFirstByScale;
        bool aFirstByScore;
    };
    // In the first case, scale 1.2 with score 0.1 against scale 0.9 with score 0.9 goes first by
    // scale but second by score. Equal scale (1.2) and equal score give false both ways, as a
    // strict order needs.
    const Case cases[] = {
        {"larger scale, lower score", db.candidate(FINGER, 1, 0.1f), db.candidate(FINGER, 0, 0.9f),
         true, false},
        {"smaller scale, higher score", db.candidate(FINGER, 0, 0.9f),
         db.candidate(FINGER, 1, 0.1f), false, true},
        {"equal scales: score decides", db.candidate(FINGER, 1, 0.6f),
         db.candidate(FINGER, 2, 0.5f), true, true},
        {"equal scores: scale decides", db.candidate(FINGER, 1, 0.5f),
         db.candidate(FINGER, 0, 0.5f), true, true},
        {"inverted before finger", db.candidate(INVERTED, 0, 0.0f),
         db.candidate(FINGER, 1, 1.0f), true, true},
        {"finger after inverted", db.candidate(FINGER, 1, 1.0f),
         db.candidate(INVERTED, 0, 0.0f), false, false},
        {"equal", db.candidate(FINGER, 1, 0.5f), db.candidate(FINGER, 2, 0.5f), false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(byScale(k.a, k.b), k.aFirstByScale);
        EXPECT_EQ(byScore(k.a, k.b), k.aFirstByScore);
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(CandidateOrdersTest, TwoDimensionalOrdersRefuseCandidatesOutsideTheirDatabase)
{
    CapturingSink sink;
    const Databases db;
    const CompareCandidate2DByScaleAndConf byScale(db.pair());
    const CompareCandidate2DByConfidenceAndScale byScore(db.pair());
    const Candidate2D valid = db.candidate(FINGER, 0, 0.5f);
    struct Case {
        const char* name;
        Candidate2D bad;
        std::string message; // with the bad candidate first
    };
    Candidate2D notSet; // class 2: outside the pair
    Candidate2D wrongClass = db.candidate(INVERTED, 0, 0.5f);
    wrongClass.templateClass = static_cast<TEMPLATE_CLASS>(7);
    // The finger database has 3 entries, so index 3 is one past its end. The inverted database has
    // 2, so index 2 is out of range there too.
    const Case cases[] = {
        {"index equal to the database size", db.candidate(FINGER, 3, 0.9f),
         "Cannot compare these candidates: 0 and 0 tempids: 3 < 3 and 3 < 0"},
        {"index of the other class's database", db.candidate(INVERTED, 2, 0.9f),
         "Cannot compare these candidates: 1 and 0 tempids: 2 < 2 and 3 < 0"},
        {"class not set", notSet, "Cannot compare these candidates: 2 and 0 tempids: 0 < 0 and 3 < 0"},
        {"class beyond the pair", wrongClass,
         "Cannot compare these candidates: 7 and 0 tempids: 0 < 0 and 3 < 0"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sink.clear();
        // A refused pair returns false in both argument orders, so invalid candidates never move
        // ahead of valid ones. Each of the four calls logs once, hence the count of 4.
        EXPECT_FALSE(byScale(k.bad, valid));
        EXPECT_FALSE(byScale(valid, k.bad));
        EXPECT_FALSE(byScore(k.bad, valid));
        EXPECT_FALSE(byScore(valid, k.bad));
        EXPECT_EQ(sink.count(), 4u);
        EXPECT_TRUE(sink.has(k.message, 2));
    }

    // A pair without a database for a class refuses that class.
    sink.clear();
    // A null database for a class makes every candidate of that class refused, with the same
    // message prefix.
    const CompareCandidate2DByScaleAndConf noInverted({&db.finger, nullptr});
    EXPECT_FALSE(noInverted(db.candidate(INVERTED, 0, 1.0f), valid));
    EXPECT_TRUE(sink.contains("Cannot compare these candidates: "));
}

// The 40 candidates mix both classes, indices 0 and 1 (scales 0.9 and 1.2, or 0.5 and 2.0) and
// scores 0 to 10. The sorted result is checked pairwise against class first, then scale, then
// score, all descending, and no message may be logged.
TEST(CandidateOrdersTest, TwoDimensionalSortIsComplete)
{
    CapturingSink sink;
    const Databases db;
    std::vector<Candidate2D> list;
    for (int i = 0; i < 40; ++i) {
        list.push_back(db.candidate(i % 3 == 0 ? INVERTED : FINGER, static_cast<uint64_t>(i % 2),
                                    static_cast<float>((i * 7) % 11)));
    }
    std::sort(list.begin(), list.end(), CompareCandidate2DByScaleAndConf(db.pair()));
    for (size_t i = 1; i < list.size(); ++i) {
        const Candidate2D& prev = list[i - 1];
        const Candidate2D& next = list[i];
        ASSERT_GE(prev.templateClass, next.templateClass);
        if (prev.templateClass == next.templateClass) {
            const float sp = prev.templateRef.database->getEntry(prev.templateRef.index).scale;
            const float sn = next.templateRef.database->getEntry(next.templateRef.index).scale;
            ASSERT_GE(sp, sn);
            if (sp == sn) {
                ASSERT_GE(prev.score, next.score);
            }
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST(CandidateOrdersTest, ThreeDimensionalOrder)
{
    const FakeTemplateDatabase db({1.0f, 1.5f, 1.25f});
    auto candidate = [&](uint64_t master, uint64_t slave, float confidence) {
        Candidate3D c(0, 0, 0, 0, 0, 0, confidence, 0);
        c.templateRef[0] = DatabaseEntryReference(master, &db);
        c.templateRef[1] = DatabaseEntryReference(slave, &db);
        return c;
    };
    const CompareCandidate3DByScaleAndConf order;
    // Sums 2.5 and 2.5: confidence decides.
    EXPECT_TRUE(order(candidate(0, 1, 0.8f), candidate(2, 2, 0.3f)));
    EXPECT_FALSE(order(candidate(0, 1, 0.3f), candidate(2, 2, 0.8f)));
    // Larger sum first whatever the confidence.
    EXPECT_TRUE(order(candidate(1, 1, 0.0f), candidate(0, 0, 1.0f)));
    EXPECT_FALSE(order(candidate(0, 0, 1.0f), candidate(1, 1, 0.0f)));
    // Default candidates lead to the invalid entry: equal sums, confidence decides.
    Candidate3D a;
    Candidate3D b;
    a.confidence = 2;
    b.confidence = 1;
    EXPECT_TRUE(order(a, b));
    EXPECT_FALSE(order(b, a));
}

TEST(CandidateOrdersTest, TrackerOrderPutsTheSelectedFirst)
{
    struct Case {
        const char* name;
        std::vector<std::pair<float, bool>> input; // confidence, selected
        std::vector<float> expected;
    };
    // Selected trackers come first, ordered by confidence among themselves, and then the rest by
    // falling confidence: {0.4 selected, 0.6 selected, 0.8, 0.1} sorts to 0.6, 0.4, 0.8, 0.1.
    const Case cases[] = {
        {"selected lowest", {{0.2f, true}, {0.9f, false}, {0.5f, false}}, {0.2f, 0.9f, 0.5f}},
        {"selected last", {{0.9f, false}, {0.5f, false}, {0.1f, true}}, {0.1f, 0.9f, 0.5f}},
        {"none selected", {{0.3f, false}, {0.9f, false}, {0.5f, false}}, {0.9f, 0.5f, 0.3f}},
        {"two selected: confidence among them",
         {{0.1f, false}, {0.4f, true}, {0.8f, false}, {0.6f, true}},
         {0.6f, 0.4f, 0.8f, 0.1f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<TrackerCandidate> list;
        for (const auto& [confidence, selected] : k.input) {
            TrackerCandidate t(0, 0, 0, 0, 0, 0, confidence, 0);
            t.selected = selected;
            list.push_back(t);
        }
        std::sort(list.begin(), list.end(), CompareTrackerCandidateByConfidence());
        std::vector<float> order;
        for (const auto& t : list) order.push_back(t.confidence);
        EXPECT_EQ(order, k.expected);
    }

    // Irreflexive even for a selected candidate (a strict weak order).
    TrackerCandidate selected;
    selected.selected = true;
    EXPECT_FALSE(CompareTrackerCandidateByConfidence()(selected, selected));
}

TEST(CandidateOrdersTest, TrackerSortWithManySelectedStaysOrdered)
{
    std::vector<TrackerCandidate> list;
    for (int i = 0; i < 64; ++i) {
        // Since 37 and 64 have no common factor, `(i * 37) % 64` visits each of 0 to 63 exactly
        // once. All confidences differ, so the strict `ASSERT_GT` holds within each group, and
        // every fourth tracker is selected.
        TrackerCandidate t(0, 0, 0, 0, 0, 0, static_cast<float>((i * 37) % 64), 0);
        t.selected = i % 4 == 0;
        list.push_back(t);
    }
    std::sort(list.begin(), list.end(), CompareTrackerCandidateByConfidence());
    for (size_t i = 1; i < list.size(); ++i) {
        ASSERT_GE(list[i - 1].selected, list[i].selected);
        if (list[i - 1].selected == list[i].selected) {
            ASSERT_GT(list[i - 1].confidence, list[i].confidence);
        }
    }
}

// The template matcher's match record: column, row, similarity, class,
// template id, distance cache.
struct Match {
    int32_t x;
    int32_t y;
    float similarity;
    int32_t classId;
    int32_t templateId;
    float distanceSq;
};
// Six 4-byte fields with no padding give exactly 24 bytes.
static_assert(sizeof(Match) == 24);

// `distanceSq` starts at the float maximum until a comparison fills it in.
Match match(int32_t x, int32_t y, int32_t id)
{
    return Match{x, y, 0.0f, 0, id, std::numeric_limits<float>::max()};
}

TEST(CandidateOrdersTest, DistanceToPointCachesEachDistance)
{
    // Point (10, 20): distances 5 (3-4-5) and 3.
    std::vector<Match> matches{match(13, 24, 0), match(10, 17, 1)};
    const CompareByDistanceToPoint nearest(10, 20);
    EXPECT_TRUE(nearest(matches[1], matches[0]));
    EXPECT_EQ(matches[0].distanceSq, 25.0f);
    EXPECT_EQ(matches[1].distanceSq, 9.0f);

    std::sort(matches.begin(), matches.end(), nearest);
    EXPECT_EQ(matches[0].templateId, 1);
    EXPECT_EQ(matches[1].templateId, 0);

    // A later sort with another point reuses the cached distances.
    std::sort(matches.begin(), matches.end(), CompareByDistanceToPoint(13, 24));
    EXPECT_EQ(matches[0].templateId, 1);
    EXPECT_EQ(matches[0].distanceSq, 9.0f);
}

// For 50 scattered points around (3, -2), each stored distance must equal the squared distance
// computed in double and cast to float, and the sequence must not decrease.
TEST(CandidateOrdersTest, DistanceSortOrdersByIncreasingDistance)
{
    std::vector<Match> matches;
    for (int i = 0; i < 50; ++i) {
        matches.push_back(match((i * 13) % 41 - 20, (i * 7) % 29 - 10, i));
    }
    std::sort(matches.begin(), matches.end(), CompareByDistanceToPoint(3, -2));
    for (size_t i = 0; i < matches.size(); ++i) {
        const double dx = matches[i].x - 3.0;
        const double dy = matches[i].y + 2.0;
        ASSERT_EQ(matches[i].distanceSq, static_cast<float>(dx * dx + dy * dy));
        if (i > 0) {
            ASSERT_LE(matches[i - 1].distanceSq, matches[i].distanceSq);
        }
    }
}

} // namespace
} // namespace halvern_sdk::utils
