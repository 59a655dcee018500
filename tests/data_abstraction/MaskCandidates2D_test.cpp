/*
 * Tests MaskCandidates2D, a height-by-width byte mask whose nonzero cells count as 2D candidates,
 * with x as the column and y as the row. The walk helper drains any iterator into points. The
 * tests compare those points with cv::findNonZero and with the per-row iterators joined together.
 * They pin down the edge cases: an iterator that is done from the start still returns a candidate
 * at the origin, and a container without cells gives no iterator at all. Further cases cover the
 * bounds checks in add and remove with float truncation, clear, save and the names, assignment
 * from a ListCandidates2D, and copies that keep the raw cell bytes.
 */
#include "data_abstraction/MaskCandidates2D.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"

namespace halvern_sdk::data_abstraction {
namespace {

using test::CapturingSink;

using Points = std::vector<cv::Point>;

// Ownership of raw is taken at once so the iterator is freed on every return path, and a null
// iterator yields no points. Coordinates are truncated to int so the result compares directly with
// cv::Point lists.
Points walk(ICandidatesIterator<Candidate2D>* raw)
{
    std::unique_ptr<ICandidatesIterator<Candidate2D>> it(raw);
    Points seen;
    if (!it) {
        return seen;
    }
    // isDone is tested before the first candidate is used, so an iterator that is done from the
    // start adds nothing, even though first still returns a candidate.
    for (Candidate2D* c = it->first(); !it->isDone(); c = it->next()) {
        seen.emplace_back(static_cast<int>(c->x), static_cast<int>(c->y));
    }
    return seen;
}

// Only the position is set; every other field keeps the default that Candidate2D construction
// gives it.
Candidate2D at(float col, float row)
{
    Candidate2D c;
    c.x = col;
    c.y = row;
    return c;
}

// 3 rows, 4 columns, candidates at cells 2 and 4.
MaskCandidates2D smallMask()
{
    // The cells are row-major with width 4, so index 2 is row 0 column 2 and index 4 is row 1
    // column 0. The value 200 shows that any nonzero byte counts, not only 255.
    const uint8_t cells[12] = {0, 0, 1, 0, 200, 0, 0, 0, 0, 0, 0, 0};
    return MaskCandidates2D(3, 4, cells);
}

TEST(MaskCandidates2DTest, IterationFollowsFindNonZero)
{
    // The seed 7 keeps the random mask repeatable. Clearing values below 200 leaves about 56 of
    // 256 byte values, so roughly 22 percent of the cells are set.
    cv::Mat mask(37, 53, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(mask, cv::RNG::UNIFORM, 0, 256);
    mask.setTo(0, mask < 200); // sparse
    Points expected;
    // findNonZero lists points in row-major order as (column, row), and that is the order the
    // container's full iterator must match.
    cv::findNonZero(mask, expected);
    ASSERT_FALSE(expected.empty());

    const MaskCandidates2D container(37, 53, mask.data);
    EXPECT_EQ(container.size(), expected.size());
    EXPECT_EQ(walk(container.createIterator()), expected);

    // Each row iterator gives that row's share, in order.
    Points byRows;
    // Joining the iterators for rows 0 to 36 must rebuild the full scan exactly, so each row
    // iterator yields only its own row and stops at that row's end.
    for (uint32_t r = 0; r < 37; ++r) {
        const Points row = walk(container.createIterator(r));
        for (const cv::Point& p : row) {
            EXPECT_EQ(p.y, static_cast<int>(r));
        }
        byRows.insert(byRows.end(), row.begin(), row.end());
    }
    EXPECT_EQ(byRows, expected);
}

TEST(MaskCandidates2DTest, SmallMaskIteration)
{
    const MaskCandidates2D mask = smallMask();
    EXPECT_EQ(mask.size(), 2u);
    EXPECT_EQ(mask.getHeight(), 3u);
    EXPECT_EQ(mask.getWidth(), 4u);

    std::unique_ptr<ICandidatesIterator<Candidate2D>> it(mask.createIterator());
    ASSERT_NE(it, nullptr);
    EXPECT_FALSE(it->isDone()); // unlike the lists, a new iterator is not done
    Candidate2D* c = it->first();
    EXPECT_EQ(c->x, 2);
    EXPECT_EQ(c->y, 0);
    // A fresh candidate carries defaults: no template class, score 0, auxValue at float max, and a
    // template reference pointing at the invalid database instance.
    EXPECT_EQ(c->templateClass, TEMPLATE_CLASS_NOT_SET);
    EXPECT_EQ(c->score, 0.0f);
    EXPECT_EQ(c->auxValue, std::numeric_limits<float>::max());
    EXPECT_EQ(c->templateRef.database, &INVALID_DB_ENTRY_REF::InvalidDatabase::instance());

    c->x = 99; // the next step rebuilds it
    EXPECT_EQ(it->current()->x, 2);
    c = it->next();
    EXPECT_EQ(c->x, 0);
    EXPECT_EQ(c->y, 1);
    EXPECT_FALSE(it->isDone());
    // Stepping past the last nonzero cell sets done but leaves the candidate at the last position,
    // (0,1), instead of resetting it.
    c = it->next();
    EXPECT_TRUE(it->isDone());
    EXPECT_EQ(c->x, 0); // unchanged at the end
    EXPECT_EQ(c->y, 1);
    c->x = 42;
    EXPECT_EQ(it->next()->x, 42); // done: handed back as it is
    EXPECT_EQ(it->current()->x, 42);

    // Row 1 holds only cell 4 and row 0 holds only cell 2, while row 2 has no set cells.
    EXPECT_EQ(walk(mask.createIterator(1u)), (Points{{0, 1}}));
    EXPECT_EQ(walk(mask.createIterator(0u)), (Points{{2, 0}}));
    std::unique_ptr<ICandidatesIterator<Candidate2D>> emptyRow(mask.createIterator(2u));
    ASSERT_NE(emptyRow, nullptr);
    // For a row with no set cells the iterator still exists but is done at once, and first hands
    // back a candidate at the origin.
    Candidate2D* none = emptyRow->first();
    EXPECT_TRUE(emptyRow->isDone());
    EXPECT_EQ(none->x, 0);
    EXPECT_EQ(none->y, 0);
}

TEST(MaskCandidates2DTest, AllZeroMaskYieldsTheOriginAndIsDone)
{
    const MaskCandidates2D mask(2, 3); // no pixels: all 0
    EXPECT_EQ(mask.size(), 0u);
    std::unique_ptr<ICandidatesIterator<Candidate2D>> it(mask.createIterator());
    ASSERT_NE(it, nullptr);
    // With nothing set an iterator is still returned, and first gives a candidate at (0,0) while
    // isDone is already true, so callers must check isDone before using the candidate.
    const Candidate2D* c = it->first();
    EXPECT_TRUE(it->isDone());
    EXPECT_EQ(c->x, 0);
    EXPECT_EQ(c->y, 0);
}

TEST(MaskCandidates2DTest, NoIteratorWithoutCells)
{
    // A default-constructed container, one with zero columns, and a row index equal to the height
    // (3 on a 3-row mask) all make createIterator return null rather than an empty iterator.
    const MaskCandidates2D empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(std::unique_ptr<ICandidatesIterator<Candidate2D>>(empty.createIterator()), nullptr);
    EXPECT_EQ(std::unique_ptr<ICandidatesIterator<Candidate2D>>(empty.createIterator(0u)), nullptr);
    const MaskCandidates2D noColumns(3, 0);
    EXPECT_EQ(std::unique_ptr<ICandidatesIterator<Candidate2D>>(noColumns.createIterator()),
              nullptr);
    const MaskCandidates2D mask = smallMask();
    EXPECT_EQ(std::unique_ptr<ICandidatesIterator<Candidate2D>>(mask.createIterator(3u)), nullptr);
}

TEST(MaskCandidates2DTest, AddAndRemoveStayInsideTheMask)
{
    struct Case {
        const char* name;
        Candidate2D candidate;
        RESULT result;
        int cell; // -1: none changed
    };
    // Each case adds to a fresh 3-by-4 mask. Coordinates truncate toward zero, so 3.9 gives column
    // 3 and -0.5 gives column 0, and row 2.7 with column 1 lands on cell 2*4+1 = 9. Values at or
    // past an edge, negative integers, NaN and 1e20 fail without touching any cell.
    const Case cases[] = {
        {"column equal to width", at(4.0f, 0.0f), RESULT_FAILURE, -1},
        {"column 3.9 truncates to 3", at(3.9f, 0.0f), RESULT_OK, 3},
        {"row 2.7 truncates to 2", at(1.0f, 2.7f), RESULT_OK, 9},
        {"row equal to height", at(0.0f, 3.0f), RESULT_FAILURE, -1},
        {"negative column", at(-1.0f, 1.0f), RESULT_FAILURE, -1},
        {"negative fraction truncates to 0", at(-0.5f, 1.0f), RESULT_OK, 4},
        {"not a number", at(std::numeric_limits<float>::quiet_NaN(), 1.0f), RESULT_FAILURE, -1},
        {"huge", at(1e20f, 0.0f), RESULT_FAILURE, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        MaskCandidates2D mask(3, 4);
        EXPECT_EQ(mask.add(k.candidate), k.result);
        for (int i = 0; i < 12; ++i) {
            // add writes 255 into the chosen cell, whatever value a nonzero cell held before.
            EXPECT_EQ(mask.data()[i], i == k.cell ? 255 : 0) << "cell " << i;
        }
        // remove applies the same bounds rule and clears the cell that add set, so the size
        // returns to 0.
        EXPECT_EQ(mask.remove(k.candidate), k.result);
        EXPECT_EQ(mask.size(), 0u);
    }

    MaskCandidates2D mask = smallMask();
    // Removing a cell that is already zero but in range still succeeds. Failure comes only from
    // out-of-range coordinates or a container without cells.
    EXPECT_EQ(mask.remove(at(0, 0)), RESULT_OK); // already 0
    EXPECT_EQ(mask.remove(at(2, 0)), RESULT_OK);
    EXPECT_EQ(mask.size(), 1u);
    MaskCandidates2D empty;
    EXPECT_EQ(empty.add(at(0, 0)), RESULT_FAILURE);
    EXPECT_EQ(empty.remove(at(0, 0)), RESULT_FAILURE);
}

TEST(MaskCandidates2DTest, ClearSaveAndNames)
{
    MaskCandidates2D empty;
    // clear fails when there are no cells. save reports not implemented even before any cells are
    // checked.
    EXPECT_EQ(empty.clear(), RESULT_FAILURE);
    EXPECT_EQ(empty.visualize("mask"), RESULT_FAILURE); // nothing to show, no window
    EXPECT_EQ(empty.save("mask.yml"), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(empty.getName(), "MaskCandidates2D");

    MaskCandidates2D mask = smallMask();
    // clear zeroes every cell but keeps the dimensions, so the container can still be scanned and
    // refilled.
    EXPECT_EQ(mask.clear(), RESULT_OK);
    EXPECT_EQ(mask.size(), 0u);
    EXPECT_EQ(mask.getWidth(), 4u);
    EXPECT_EQ(mask.getHeight(), 3u);

    // The generic iterator is cast to the concrete type so that its own name can be read.
    std::unique_ptr<MaskCandidates2DIterator> it(
        static_cast<MaskCandidates2DIterator*>(mask.createIterator()));
    EXPECT_EQ(it->getName(), "MaskCandidates2DIterator");

    // print writes nothing to standard output for this mask.
    testing::internal::CaptureStdout();
    mask.print("mask");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MaskCandidates2DTest, AssignmentFromAList)
{
    ListCandidates2D list(3, 4); // height 3, width 4
    list.add(at(1.6f, 2.2f));
    list.add(at(10.0f, 1.0f)); // outside: skipped
    list.add(at(-2.0f, 0.0f)); // outside: skipped
    MaskCandidates2D mask(8, 8);
    mask.add(at(7, 7));
    ICandidates2D& target = mask;
    // Assigning through the base reference takes the list's 4-by-3 size in place of 8-by-8 and
    // drops (7,7). The point (1.6,2.2) truncates to column 1 row 2, which is cell 9, and points
    // outside the bounds are skipped.
    target = list;
    EXPECT_EQ(mask.getWidth(), 4u);
    EXPECT_EQ(mask.getHeight(), 3u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(mask.data()[i], i == 2 * 4 + 1 ? 255 : 0) << "cell " << i;
    }

    // An empty list of no size leaves a container without scannable cells.
    target = ListCandidates2D();
    EXPECT_EQ(mask.size(), 0u);
    EXPECT_EQ(std::unique_ptr<ICandidatesIterator<Candidate2D>>(mask.createIterator()), nullptr);
}

TEST(MaskCandidates2DTest, AssignmentAndCopiesKeepCellValues)
{
    // The nonzero values 7 and 3 are kept as they are rather than turned into 255, which the
    // checks after the copies confirm.
    const uint8_t cells[6] = {0, 7, 0, 0, 0, 3};
    const MaskCandidates2D source(2, 3, cells);
    MaskCandidates2D target;
    ICandidates2D& asInterface = target;
    // Interface assignment from another mask copies the cell bytes into separate storage, as the
    // differing data pointers show.
    asInterface = source;
    ASSERT_EQ(target.getWidth(), 3u);
    EXPECT_EQ(target.data()[1], 7);
    EXPECT_EQ(target.data()[5], 3);
    EXPECT_NE(target.data(), source.data());

    MaskCandidates2D copy(source);
    std::unique_ptr<ICandidates2D> cloned(source.clone());
    EXPECT_EQ(copy.data()[1], 7);
    EXPECT_EQ(cloned->getName(), "MaskCandidates2D");
    EXPECT_EQ(cloned->size(), 2u);
    // Clearing the copy leaves source with its two set cells, so a copy owns its own cells.
    copy.clear();
    EXPECT_EQ(source.size(), 2u);

    const MaskCandidates2D noCells;
    // Copying a container without cells gives another one without cells rather than failing.
    MaskCandidates2D fromEmpty(noCells);
    EXPECT_EQ(fromEmpty.size(), 0u);

    // Self-assignment keeps the cells.
    asInterface = target;
    EXPECT_EQ(target.data()[1], 7);
    EXPECT_EQ(target.size(), 2u);
}

} // namespace
} // namespace halvern_sdk::data_abstraction
