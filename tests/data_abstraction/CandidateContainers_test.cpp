/*
 * Tests the list containers for 3D, 2D and tracker candidates through their iterators, covering
 * insertion order, removal by position or by index, per-row 2D iteration, assignment and cloning
 * between containers, and console dumps. The `walk` helper drives the iterator protocol (`first`,
 * then `next` until `isDone`) and copies each visited candidate, so most tests compare plain
 * vectors. Iterators come from `createIterator` as raw pointers that the caller must delete, which
 * is why they are wrapped in `unique_ptr` throughout. Assignment is checked through the interface
 * types, both from lists of the same kind and from other implementations such as a mask.
 */
#include "data_abstraction/CandidateContainers.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "data_abstraction/MaskCandidates2D.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

// Runs the iteration protocol and returns what it visited.
template <class T>
std::vector<T> walk(ICandidatesIterator<T>* raw)
{
    // Taking ownership here deletes the iterator on every return path; a null iterator gives an
    // empty vector instead of a crash.
    std::unique_ptr<ICandidatesIterator<T>> it(raw);
    std::vector<T> seen;
    if (!it) {
        return seen;
    }
    // The loop stops on `isDone()` rather than on a null pointer, because `next()` past the last
    // candidate returns that last candidate again while switching to done. A null pointer before
    // then is a test failure, and the loop breaks so it is never dereferenced.
    for (T* c = it->first(); !it->isDone(); c = it->next()) {
        EXPECT_NE(c, nullptr);
        if (c == nullptr) {
            break;
        }
        seen.push_back(*c);
    }
    return seen;
}

// The arguments follow the constructor order x, y, z, u, v, d, confidence, auxiliary value, so u,
// v, d, confidence and the auxiliary value are all zero here.
Candidate3D at3D(float x, float y = 0, float z = 0)
{
    return Candidate3D(x, y, z, 0, 0, 0, 0, 0);
}

Candidate2D at2D(float col, float row)
{
    Candidate2D c;
    c.x = col;
    c.y = row;
    return c;
}

// Only x and confidence vary; the other six constructor arguments are zero, so trackers built here
// differ by x alone unless changed afterwards.
TrackerCandidate tracker(float x, float confidence = 0)
{
    return TrackerCandidate(x, 0, 0, 0, 0, 0, confidence, 0);
}

// A list of another implementation as far as the name tells: assignment from
// it must walk it with its iterator.
class RenamedCandidates3D : public ListCandidates3D {
public:
    std::string getName() const override { return "RenamedCandidates3D"; }
};

// `save` is not implemented for any of the three lists, while `visualize` returns `RESULT_OK` for
// the 3D and tracker lists.
TEST(CandidateContainersTest, NamesAndUnimplementedSave)
{
    ListCandidates3D l3;
    ListCandidates2D l2;
    ListTrackerCandidates lt;
    EXPECT_EQ(l3.getName(), "ListCandidates3D");
    EXPECT_EQ(l2.getName(), "ListCandidates2D");
    EXPECT_EQ(lt.getName(), "ListTrackerCandidates");
    EXPECT_EQ(l3.save("x.yml"), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(l2.save("x.yml"), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(lt.save("x.yml"), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(l3.visualize("w"), RESULT_OK);
    EXPECT_EQ(lt.visualize("w"), RESULT_OK);

    // The `static_cast` is valid only because `createIterator` returns these concrete iterator
    // types, which `getName` then confirms.
    std::unique_ptr<ListCandidates3DIterator> i3(
        static_cast<ListCandidates3DIterator*>(l3.createIterator()));
    std::unique_ptr<ListCandidates2DIterator> i2(
        static_cast<ListCandidates2DIterator*>(l2.createIterator()));
    std::unique_ptr<ListTrackerCandidatesIterator> it(
        static_cast<ListTrackerCandidatesIterator*>(lt.createIterator()));
    EXPECT_EQ(i3->getName(), "ListCandidates3DIterator");
    EXPECT_EQ(i2->getName(), "ListCandidates2DIterator");
    EXPECT_EQ(it->getName(), "ListTrackerCandidatesIterator");
}

TEST(CandidateContainersTest, IterationProtocolVisitsEachCandidateOnceInOrder)
{
    ListCandidates3D list;
    for (float x : {1.0f, 2.0f, 3.0f}) {
        ASSERT_EQ(list.add(at3D(x)), RESULT_OK);
    }
    // A fresh iterator reports done until `first()` is called, so every walk has to begin with
    // `first()`.
    std::unique_ptr<ICandidatesIterator<Candidate3D>> it(list.createIterator());
    EXPECT_TRUE(it->isDone()); // done until first()
    Candidate3D* c = it->first();
    EXPECT_FALSE(it->isDone());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->x, 1);
    EXPECT_EQ(it->current(), c);
    c = it->next();
    EXPECT_EQ(c->x, 2);
    c = it->next();
    EXPECT_EQ(c->x, 3);
    EXPECT_FALSE(it->isDone());
    c = it->next(); // past the last: the last once more, now done
    EXPECT_TRUE(it->isDone());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->x, 3);
    it->next();
    EXPECT_TRUE(it->isDone());

    // first() restarts the walk.
    EXPECT_EQ(it->first()->x, 1);
    EXPECT_FALSE(it->isDone());

    // Candidates are the list's own: changes through the iterator stay.
    it->current()->confidence = 0.5f;
    const std::vector<Candidate3D> seen = walk(list.createIterator());
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].confidence, 0.5f);
    EXPECT_EQ(seen[2].x, 3);
}

// An empty list still gives an iterator. Its `first()` and `current()` return null and it is done
// at once.
TEST(CandidateContainersTest, EmptyListsGiveNothing)
{
    ListCandidates3D l3;
    ListCandidates2D l2(10, 10);
    ListTrackerCandidates lt;
    std::unique_ptr<ICandidatesIterator<Candidate3D>> i3(l3.createIterator());
    std::unique_ptr<ICandidatesIterator<Candidate2D>> i2(l2.createIterator());
    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(lt.createIterator());
    EXPECT_EQ(i3->first(), nullptr);
    EXPECT_TRUE(i3->isDone());
    EXPECT_EQ(i3->current(), nullptr);
    EXPECT_EQ(i2->first(), nullptr);
    EXPECT_TRUE(i2->isDone());
    EXPECT_EQ(it->first(), nullptr);
    EXPECT_TRUE(it->isDone());
}

TEST(CandidateContainersTest, RemoveMatchesByPosition)
{
    {
        ListCandidates3D list;
        EXPECT_EQ(list.remove(at3D(1)), RESULT_FAILURE); // empty
        Candidate3D stored(1, 2, 3, 4, 5, 6, 0.1f, 0);
        list.add(at3D(9));
        list.add(stored);
        list.add(stored);
        Candidate3D probe(1, 2, 3, 40, 50, 60, 0.9f, 7); // only x, y, z compared
        EXPECT_EQ(list.remove(probe), RESULT_OK);
        EXPECT_EQ(list.size(), 2u); // only the first match goes
        // The same x and y with z 4 instead of 3 is no match, so removal fails and the size stays
        // 2.
        EXPECT_EQ(list.remove(at3D(1, 2, 4)), RESULT_FAILURE);
        EXPECT_EQ(list.size(), 2u);
        const auto seen = walk(list.createIterator());
        EXPECT_EQ(seen[0].x, 9);
        EXPECT_EQ(seen[1].x, 1);
    }
    {
        ListTrackerCandidates list;
        list.add(tracker(1, 0.3f));
        list.add(tracker(2));
        // A stored confidence of 0.3 against a probe of 0.8 still matches, since only the position
        // is compared.
        EXPECT_EQ(list.remove(tracker(1, 0.8f)), RESULT_OK);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].x, 2);
        EXPECT_EQ(list.remove(tracker(5)), RESULT_FAILURE);
    }
}

// 2D removal compares x and y after truncation toward zero, so any two points in the same pixel
// match.
TEST(CandidateContainersTest, Remove2DMatchesTruncatedPixels)
{
    struct Case {
        const char* name;
        Candidate2D stored;
        Candidate2D probe;
        RESULT result;
    };
    // The stored point (10.1, 20.9) and the probe (10.7, 20.2) both truncate to (10, 20). Column
    // 10.9 truncates to 10 but 11.0 stays 11, so that pair fails. A column of -0.5 truncates to 0,
    // the same as 0.4. Rows of 3e9, which lie above the 32-bit int range, still match each other.
    const Case cases[] = {
        {"same truncated pixel", at2D(10.1f, 20.9f), at2D(10.7f, 20.2f), RESULT_OK},
        {"next column", at2D(10.9f, 20.0f), at2D(11.0f, 20.0f), RESULT_FAILURE},
        {"toward zero for negatives", at2D(-0.5f, 3.0f), at2D(0.4f, 3.5f), RESULT_OK},
        {"rows beyond the int range", at2D(1.0f, 3e9f), at2D(1.5f, 3e9f), RESULT_OK},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ListCandidates2D list(100, 100);
        list.add(k.stored);
        EXPECT_EQ(list.remove(k.probe), k.result);
        EXPECT_EQ(list.size(), k.result == RESULT_OK ? 0u : 1u);
    }
}

TEST(CandidateContainersTest, RemoveAtByIndex)
{
    struct Case {
        const char* name;
        int count;
        uint32_t index;
        RESULT result;
        std::vector<float> left;
    };
    // An index equal to the size, or any index into an empty list, fails and leaves the list
    // unchanged. Removing from the middle closes the gap, so removing index 1 from {0, 1, 2}
    // leaves {0, 2}.
    const Case cases[] = {
        {"index equal to size", 2, 2, RESULT_FAILURE, {0, 1}},
        {"empty", 0, 0, RESULT_FAILURE, {}},
        {"only one", 1, 0, RESULT_OK, {}},
        {"middle moves the later ones up", 3, 1, RESULT_OK, {0, 2}},
        {"last", 3, 2, RESULT_OK, {0, 1}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ListCandidates3D l3;
        ListCandidates2D l2(10, 10);
        ListTrackerCandidates lt;
        for (int i = 0; i < k.count; ++i) {
            l3.add(at3D(static_cast<float>(i)));
            l2.add(at2D(static_cast<float>(i), 0));
            lt.add(tracker(static_cast<float>(i)));
        }
        EXPECT_EQ(l3.removeAt(k.index), k.result);
        EXPECT_EQ(l2.removeAt(k.index), k.result);
        EXPECT_EQ(lt.removeAt(k.index), k.result);
        std::vector<float> left3;
        std::vector<float> left2;
        std::vector<float> leftT;
        for (const auto& c : walk(l3.createIterator())) left3.push_back(c.x);
        for (const auto& c : walk(l2.createIterator())) left2.push_back(c.x);
        for (const auto& c : walk(lt.createIterator())) leftT.push_back(c.x);
        EXPECT_EQ(left3, k.left);
        EXPECT_EQ(left2, k.left);
        EXPECT_EQ(leftT, k.left);
    }
}

// `createIterator(row)` yields only the candidates whose y truncates to that row, in insertion
// order.
TEST(CandidateContainersTest, RowIteratorYieldsOneRowInOrder)
{
    ListCandidates2D list(10, 20);
    list.add(at2D(1, 4.0f));
    list.add(at2D(2, 5.2f));
    list.add(at2D(3, 5.9f));
    list.add(at2D(4, 6.0f));

    // The y values 5.2 and 5.9 both truncate to 5, so row 5 holds columns 2 and 3; y 6.0 falls in
    // row 6 and nowhere else.
    const auto row5 = walk(list.createIterator(5u));
    ASSERT_EQ(row5.size(), 2u);
    EXPECT_EQ(row5[0].x, 2);
    EXPECT_EQ(row5[1].x, 3);

    const auto row4 = walk(list.createIterator(4u));
    ASSERT_EQ(row4.size(), 1u);
    EXPECT_EQ(row4[0].x, 1);
    const auto row6 = walk(list.createIterator(6u));
    ASSERT_EQ(row6.size(), 1u);
    EXPECT_EQ(row6[0].x, 4);

    // Row 7 lies inside the 10-row image but holds no candidate, so it gives a non-null iterator
    // that is done at once.
    std::unique_ptr<ICandidatesIterator<Candidate2D>> none(list.createIterator(7u));
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->first(), nullptr);
    EXPECT_TRUE(none->isDone());

    // Row 10 equals the height and is outside the image, so no iterator is made. A default-built
    // list gives none even for row 0.
    std::unique_ptr<ICandidatesIterator<Candidate2D>> outside(list.createIterator(10u));
    EXPECT_EQ(outside, nullptr);
    EXPECT_EQ(std::unique_ptr<ICandidatesIterator<Candidate2D>>(ListCandidates2D().createIterator(0u)),
              nullptr);
}

TEST(CandidateContainersTest, AssignmentBetweenLists)
{
    ListCandidates2D source(3, 4);
    source.add(at2D(1, 2));
    source.add(at2D(3, 0));
    ListCandidates2D target(100, 200);
    target.add(at2D(50, 50));

    // Assigning through the interface reference replaces both the image size and the candidates,
    // so the old candidate at (50, 50) is gone.
    ICandidates2D& asInterface = target;
    asInterface = source;
    EXPECT_EQ(target.getHeight(), 3u);
    EXPECT_EQ(target.getWidth(), 4u);
    const auto seen = walk(target.createIterator());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].x, 1);
    EXPECT_EQ(seen[1].x, 3);

    ListCandidates2D copy(source);
    EXPECT_EQ(copy.getHeight(), 3u);
    EXPECT_EQ(copy.size(), 2u);
    std::unique_ptr<ICandidates2D> cloned(source.clone());
    EXPECT_EQ(cloned->getName(), "ListCandidates2D");
    EXPECT_EQ(cloned->getWidth(), 4u);
    EXPECT_EQ(cloned->size(), 2u);
    // `clear` empties the candidates but keeps the height and width, and the clone keeps its own
    // copy of the two candidates.
    source.clear();
    EXPECT_EQ(cloned->size(), 2u); // independent of its source
    EXPECT_EQ(source.getWidth(), 4u); // clear keeps the image size
}

TEST(CandidateContainersTest, AssignmentFromAnotherImplementationWalksIt)
{
    RenamedCandidates3D other;
    other.add(at3D(7));
    other.add(at3D(8));
    ListCandidates3D target;
    target.add(at3D(1));
    ICandidates3D& asInterface = target;
    // `other` reports a different name, so the assignment walks it with its iterator and replaces
    // the single candidate in `target`.
    asInterface = other;
    const auto seen = walk(target.createIterator());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].x, 7);
    EXPECT_EQ(seen[1].x, 8);

    // A mask becomes one candidate per set cell, in the mask's order.
    const uint8_t cells[] = {0, 0, 9, 0, 1, 0, 0, 0, 0, 0, 0, 255};
    // The 3 by 4 cells are read row by row. The nonzero values at positions 2, 4 and 11 become
    // (column 2, row 0), (column 0, row 1) and (column 3, row 2); 9, 1 and 255 all count as set.
    const MaskCandidates2D mask(3, 4, cells);
    ListCandidates2D list;
    ICandidates2D& list2 = list;
    list2 = mask;
    EXPECT_EQ(list.getHeight(), 3u);
    EXPECT_EQ(list.getWidth(), 4u);
    const auto fromMask = walk(list.createIterator());
    ASSERT_EQ(fromMask.size(), 3u);
    EXPECT_EQ(fromMask[0].x, 2);
    EXPECT_EQ(fromMask[0].y, 0);
    EXPECT_EQ(fromMask[1].x, 0);
    EXPECT_EQ(fromMask[1].y, 1);
    EXPECT_EQ(fromMask[2].x, 3);
    EXPECT_EQ(fromMask[2].y, 2);

    // A mask without cells has no iterator: the list ends up empty.
    list2 = MaskCandidates2D();
    EXPECT_EQ(list.size(), 0u);
}

// Assigning a list to itself, whether through its interface or directly, leaves its candidates and
// its image width in place.
TEST(CandidateContainersTest, SelfAssignmentKeepsTheCandidates)
{
    ListCandidates3D l3;
    l3.add(at3D(1));
    ListCandidates2D l2(5, 6);
    l2.add(at2D(1, 1));
    ListTrackerCandidates lt;
    lt.add(tracker(1));

    ICandidates3D& i3 = l3;
    ICandidates2D& i2 = l2;
    ITrackerCandidates& it = lt;
    i3 = l3;
    i2 = l2;
    it = lt;
    EXPECT_EQ(l3.size(), 1u);
    EXPECT_EQ(l2.size(), 1u);
    EXPECT_EQ(l2.getWidth(), 6u);
    EXPECT_EQ(lt.size(), 1u);

    ListCandidates3D& same = l3;
    l3 = same;
    EXPECT_EQ(l3.size(), 1u);
}

TEST(CandidateContainersTest, TrackerListAssignmentAndClone)
{
    ListTrackerCandidates source;
    TrackerCandidate t = tracker(1, 0.4f);
    t.selected = true;
    t.missedFrames = 2;
    source.add(t);
    ListTrackerCandidates target;
    target.add(tracker(9));
    ITrackerCandidates& asInterface = target;
    // Assignment copies the tracker-only fields `selected` and `missedFrames`, not just the 3D
    // position.
    asInterface = source;
    ASSERT_EQ(target.size(), 1u);
    EXPECT_TRUE(target[0].selected);
    EXPECT_EQ(target[0].missedFrames, 2u);

    std::unique_ptr<ListTrackerCandidates> cloned(source.clone());
    EXPECT_EQ((*cloned)[0].confidence, 0.4f);
}

// `toCandidates3D` replaces the output's three candidates with one per tracker, keeping confidence
// and template class. The TBrief descriptor pointer is shared rather than copied.
TEST(CandidateContainersTest, TrackerCandidatesTo3D)
{
    ListTrackerCandidates trackers;
    TrackerCandidate a = tracker(1, 0.5f);
    a.templateClass[1] = TEMPLATE_CLASS_FINGER;
    TBriefDescriptor brief;
    a.descriptors[0].set(brief);
    trackers.add(a);
    trackers.add(tracker(2));

    ListCandidates3D out;
    out.add(at3D(100));
    out.add(at3D(200));
    out.add(at3D(300));
    EXPECT_EQ(trackers.toCandidates3D(out), RESULT_OK);
    const auto seen = walk(out.createIterator());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].x, 1);
    EXPECT_EQ(seen[0].confidence, 0.5f);
    EXPECT_EQ(seen[0].templateClass[1], TEMPLATE_CLASS_FINGER);
    EXPECT_EQ(seen[0].descriptors[0].get(DESCRIPTOR_TBRIEF),
              trackers[0].descriptors[0].get(DESCRIPTOR_TBRIEF));
    EXPECT_EQ(seen[1].x, 2);
}

// Both the const and the non-const `operator[]` throw `std::out_of_range` on a bad index and
// report once to the sink per throw. That is why exactly two messages follow the two bad accesses.
TEST(CandidateContainersTest, TrackerIndexing)
{
    CapturingSink sink;
    ListTrackerCandidates list;
    EXPECT_THROW(list[0], std::out_of_range);
    EXPECT_TRUE(sink.has("Index out of bounds", 2));

    list.add(tracker(1));
    list.add(tracker(2));
    list[1].confidence = 0.25f;
    const ListTrackerCandidates& constList = list;
    EXPECT_EQ(constList[1].confidence, 0.25f);
    EXPECT_EQ(constList[0].x, 1);
    sink.clear();
    EXPECT_THROW(list[2], std::out_of_range);
    // An index far above 32 bits is refused as well.
    EXPECT_THROW(constList[uint64_t{1} << 40], std::out_of_range);
    EXPECT_EQ(sink.count(), 2u);
}

TEST(CandidateContainersTest, TrackerDumpFormat)
{
    ListTrackerCandidates list;
    list.add(TrackerCandidate(12.5f, -3.0f, 450.0f, 320.0f, 240.0f, 10.0f, 0.75f, 0));
    list.add(TrackerCandidate(-1.25f, 0.0f, 1.0f, 5.5f, 7.0f, 0.0f, 1.0f, 0));
    list.add(TrackerCandidate());

    testing::internal::CaptureStdout();
    list.print("tracks");
    const std::string out = testing::internal::GetCapturedStdout();
    // Each line holds the index, a tab, x, y and z with a sign, u and v, then the confidence with
    // three decimals. -1.25 prints as -001.2. The default tracker shows its unset value of -32768
    // in every field.
    EXPECT_EQ(out,
              "tracks:\n"
              "0\t: [+012.5, -003.0, +450.0]\t[320.0 240.0]\t[0.750]\n"
              "1\t: [-001.2, +000.0, +001.0]\t[005.5 007.0]\t[1.000]\n"
              "2\t: [-32768.0, -32768.0, -32768.0]\t[-32768.0 -32768.0]\t[-32768.000]\n");

    testing::internal::CaptureStdout();
    ListTrackerCandidates().print("empty");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "empty:\n");

    // `print` on the 3D and 2D lists writes nothing to stdout, even when a candidate is present.
    testing::internal::CaptureStdout();
    ListCandidates3D l3;
    l3.add(at3D(1));
    l3.print("nothing");
    ListCandidates2D().print("nothing");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
} // namespace halvern_sdk::data_abstraction
