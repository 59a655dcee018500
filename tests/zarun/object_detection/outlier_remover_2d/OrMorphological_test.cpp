/*
 * Checks how OrMorphological cuts a frame into square cells and votes for them. Each candidate
 * inside the frame adds one vote to its own cell and to each neighbouring cell in a 3 x 3 block of
 * a uint8 grid, and candidates are kept when their own cell has at least min_candidates_count
 * votes. The tests also cover cell sizes the frame cannot take, missing init keys, and the size of
 * the vote view.
 */
#include "zarun/object_detection/outlier_remover_2d/OrMorphological.h"

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/RemoverTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_MASTER;
using zarun::OrMorphological;

// Builds the two keys that init reads: the cell side in pixels and the minimum vote count for
// keeping a candidate.
ParameterSet gridParams(int cell, unsigned minCount)
{
    ParameterSet p;
    p.set("neighborhood_half_size", cell);
    p.set("min_candidates_count", minCount);
    return p;
}

TEST(OrMorphological, CutsTheFrameIntoCellsOrRefusesACellThatDoesNotFit)
{
    CapturingSink sink;
    auto cache = makeCache();
    OrMorphological remover(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = gridParams(16, 1);
    // A valid init says nothing about the frame yet; the cell size is only checked against the
    // frame in process.
    ASSERT_EQ(remover.init(params), RESULT_OK);
    // The cache's zone is the unset one: the first frame still gets its grid.
    const auto input = listOf({candidateAt(47.2f, 33.9f), candidateAt(-5.0f, 10.0f), candidateAt(700.0f, 10.0f)});
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(remover.process(sizedFrame(480, 640), input, &slot, nullptr), RESULT_OK);
    // A 480 x 640 frame in 16-px cells gives 640/16 = 40 columns and 480/16 = 30 rows, and
    // cv::Size takes the width first.
    EXPECT_EQ(remover.voteGrid().size(), cv::Size(40, 30));
    // The candidate at (47.2, 33.9) falls in column 47.2/16 → 2 and row 33.9/16 → 2, and cv::Point
    // takes the column first.
    EXPECT_EQ(remover.candidateCells()[0], cv::Point(2, 2));
    // Candidates outside the frame vote for nothing and never stay.
    EXPECT_EQ(cv::sum(remover.voteGrid())[0], 9.0);
    // With a minimum of 1 only the in-frame candidate stays, and it keeps its exact coordinates.
    EXPECT_EQ(positionsIn(*slot), std::vector<cv::Point2f>{cv::Point2f(47.2f, 33.9f)});

    const struct {
        int cell;
        const char* message;
    } refused[] = {
        {0, "neighborhood_half_size cannot be smaller than 0 or bigger than num of rows or cols in the frame"},
        {480, "neighborhood_half_size cannot be smaller than 0 or bigger than num of rows or cols in the frame"},
        {100, "Frame width and height are not divisible by neighborhood_half_size"},
    };
    // Every refused size still passes init and fails in process. A cell of 0 and a cell of 480,
    // the frame's row count, are out of range; 100 does not divide 640 or 480.
    for (const auto& c : refused) {
        sink.clear();
        OrMorphological bad(zarun::TRACKING, VC_MASTER, *cache);
        ParameterSet p = gridParams(c.cell, 1);
        ASSERT_EQ(bad.init(p), RESULT_OK);
        // The output list already holds a candidate, so the test can see that a refused frame
        // empties the caller's list rather than leaving it as it was.
        data_abstraction::ListCandidates2D callers = listOf({candidateAt(1, 1)});
        ICandidates2D* filled = &callers;
        EXPECT_EQ(bad.process(sizedFrame(480, 640), input, &filled, nullptr), RESULT_BAD_PARAMETER) << c.cell;
        EXPECT_TRUE(sink.has(c.message, 2)) << c.cell;
        EXPECT_EQ(callers.size(), 0u) << c.cell;
    }
    // A missing key makes init fail and report that key by name, even on a remover that an earlier
    // init set up.
    for (const char* key : {"neighborhood_half_size", "min_candidates_count"}) {
        sink.clear();
        ParameterSet p = without(gridParams(16, 1), key);
        EXPECT_EQ(remover.init(p), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(std::string("Parameter ") + key + " not found!", 2));
    }
}

// Each seed: clusters and strays over a 240 x 320 frame in 8-px cells, the
// minimum count 1..4; one seed piles 300 candidates into one cell. The grid
// and what stays must equal a direct count over the 3 x 3 cells around each
// candidate's own (saturated at 255), in the input's order.
TEST(OrMorphological, VotesEqualABruteForceCountOfTheNeighbouringCells)
{
    CapturingSink sink;
    auto cache = makeCache();
    constexpr int kCell = 8, kRows = 240, kCols = 320;
    for (int seed = 1; seed <= 20; ++seed) {
        cv::RNG rng(static_cast<uint64_t>(seed));
        // cv::RNG::uniform on ints excludes the upper bound, so the minimum count is 1 to 4 and
        // there are 1 to 5 clusters.
        const unsigned minCount = static_cast<unsigned>(rng.uniform(1, 5));
        std::vector<Candidate2D> candidates;
        const int clusters = rng.uniform(1, 6);
        for (int k = 0; k < clusters; ++k) {
            const float cx = rng.uniform(0.0f, 320.0f), cy = rng.uniform(0.0f, 240.0f);
            // Seed 7's first cluster has 300 candidates within ±2 px, so at least one cell gets
            // more than 255 votes and must saturate.
            const int n = seed == 7 && k == 0 ? 300 : rng.uniform(1, 8);
            const float spread = seed == 7 && k == 0 ? 2.0f : 20.0f;
            for (int i = 0; i < n; ++i) {
                // Clamping keeps every candidate inside the frame, so each has a cell in the 40 x
                // 30 grid (319.9/8 → column 39).
                const float x = std::clamp(cx + rng.uniform(-spread, spread), 0.0f, 319.9f);
                const float y = std::clamp(cy + rng.uniform(-spread, spread), 0.0f, 239.9f);
                candidates.push_back(candidateAt(x, y, i % 2, static_cast<uint64_t>(i)));
            }
        }
        for (int i = rng.uniform(0, 10); i > 0; --i) {
            candidates.push_back(candidateAt(rng.uniform(0.0f, 319.9f), rng.uniform(0.0f, 239.9f)));
        }

        OrMorphological remover(zarun::TRACKING, VC_MASTER, *cache);
        ParameterSet params = gridParams(kCell, minCount);
        ASSERT_EQ(remover.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(remover.process(sizedFrame(kRows, kCols), listOf(candidates, kRows, kCols), &slot, nullptr),
                  RESULT_OK);

        std::vector<cv::Point2f> expected;
        for (const Candidate2D& c : candidates) {
            // Coordinates are non-negative, so truncation by the cast is the same as floor
            // division into cells.
            const int col = static_cast<int>(c.x) / kCell, row = static_cast<int>(c.y) / kCell;
            int votes = 0;
            for (const Candidate2D& o : candidates) {
                const int oc = static_cast<int>(o.x) / kCell, orow = static_cast<int>(o.y) / kCell;
                // The candidate counts itself, because its own cell lies in its 3 x 3 block.
                votes += std::abs(oc - col) <= 1 && std::abs(orow - row) <= 1;
            }
            votes = std::min(votes, 255);
            ASSERT_EQ(remover.voteGrid().at<uint8_t>(row, col), votes) << "seed " << seed;
            // Kept candidates are expected in the input's order, with duplicates left in.
            if (votes >= static_cast<int>(minCount)) expected.emplace_back(c.x, c.y);
        }
        EXPECT_EQ(positionsIn(*slot), expected) << "seed " << seed;
    }
}

TEST(OrMorphological, TheVoteViewNeedsNoMinimumCount)
{
    CapturingSink sink;
    auto cache = makeCache();
    OrMorphological remover(zarun::TRACKING, VC_MASTER, *cache);
    // A minimum of 0 passes init, and the single candidate is then kept.
    ParameterSet params = gridParams(16, 0);
    ASSERT_EQ(remover.init(params), RESULT_OK);
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(remover.process(sizedFrame(480, 640), listOf({candidateAt(100, 100)}), &slot, nullptr), RESULT_OK);
    EXPECT_EQ(slot->size(), 1u);
    // An empty frame ring: the view takes the frame's size.
    const cv::Mat view = remover.voteView(sizedFrame(480, 640));
    // The view has the frame's 640 columns but is 50 rows taller than its 480.
    ASSERT_EQ(view.size(), cv::Size(640, 530));
    EXPECT_EQ(view.at<cv::Vec3b>(300, 300), cv::Vec3b(255, 255, 255));
}

} // namespace
} // namespace halvern_sdk::test
