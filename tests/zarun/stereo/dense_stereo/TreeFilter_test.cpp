// The tree filter against its definition (path-product weights), the cell
// folding against attached leaves, and the 16-bit quarter-unit arithmetic.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/TestSink.h"
#include "zarun/stereo/dense_stereo/MinimumSpanningTree.h"
#include "zarun/stereo/dense_stereo/TreeFilter.h"

namespace halvern_sdk::zarun {
namespace {

// The high bound is exclusive, so a range of 40 gives channel values 0 to 39. A small range keeps
// neighbouring colours close, so the edge weights stay between 0 and 1.
cv::Mat randomGuide(int rows, int cols, uint64_t seed, int range = 256)
{
    cv::Mat g(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(g, cv::RNG::UNIFORM, 0, range);
    return g;
}

cv::Mat randomVolume(int pixels, int D, int type, uint64_t seed, double high)
{
    // Pixel p's D costs sit at columns p * D to p * D + D - 1 of a single row, which is the layout
    // that bruteForce and quarterModel index.
    cv::Mat v(1, pixels * D, type);
    cv::RNG rng(seed);
    rng.fill(v, cv::RNG::UNIFORM, 0, high);
    return v;
}

TreeStructure build(const TreeFilter& f, const cv::Mat& g, int step, bool leaves)
{
    MinimumSpanningTree mst;
    mst.allocate(g.rows, g.cols, 0);
    TreeStructure t;
    // step and leaves are passed through, and the similarity table comes from the filter itself,
    // so each filter is checked against a tree built with its own weights.
    EXPECT_EQ(mst.buildFromImage(t, g, step, leaves, f.treeSimilarityTable(), 16, 1.0f), 0);
    return t;
}

// C'(v) = sum over u of (product of the weights on the path u..v) C(u).
cv::Mat bruteForce(const cv::Mat& cost, int D, const TreeStructure& t)
{
    const int N = t.pixels();
    std::vector<std::vector<std::pair<int, double>>> adj(N);
    // Entry 0 of order is skipped because it has no parent edge. Every other entry adds its parent
    // edge to both endpoints' lists.
    for (int i = 1; i < t.nodeCount; ++i) {
        const int v = t.order.at<int32_t>(0, i);
        const int p = t.parent.at<int32_t>(0, v);
        const double w = t.weightToParent.at<float>(0, v);
        adj[v].push_back({p, w});
        adj[p].push_back({v, w});
    }
    cv::Mat out(cost.size(), CV_64FC1, cv::Scalar(0));
    for (int v = 0; v < N; ++v) {
        // -1 marks a node that has not been reached yet. For example, on a path v to a to b with
        // weights 0.5 and 0.4, b gets the factor 0.5 x 0.4 = 0.2.
        std::vector<double> product(N, -1.0);
        std::vector<int> stack{v};
        product[v] = 1.0;
        while (!stack.empty()) {
            const int u = stack.back();
            stack.pop_back();
            for (auto [n, w] : adj[u])
                if (product[n] < 0) {
                    product[n] = product[u] * w;
                    stack.push_back(n);
                }
        }
        // Pixels that were never reached keep -1 and contribute nothing to v's sum.
        for (int u = 0; u < N; ++u)
            if (product[u] >= 0)
                for (int d = 0; d < D; ++d)
                    out.at<double>(0, v * D + d) += product[u] * cost.at<float>(0, u * D + d);
    }
    return out;
}

double worstRelative(const cv::Mat& a, const cv::Mat& b)
{
    cv::Mat a64, b64;
    a.convertTo(a64, CV_64F);
    b.convertTo(b64, CV_64F);
    double worst = 0.0;
    for (int i = 0; i < static_cast<int>(a64.total()); ++i) {
        const double x = a64.at<double>(0, i);
        const double y = b64.at<double>(0, i);
        // The divisor is at least 1, so values near zero are compared by absolute difference
        // instead of by ratio.
        worst = std::max(worst, std::abs(x - y) / std::max(1.0, std::abs(y)));
    }
    return worst;
}

TEST(TreeFilter, FloatFilterEqualsThePathProductDefinition)
{
    test::CapturingSink sink;
    TreeFilter plain;
    TreeFilterSSE vector;
    // The scalar filter and the SSE filter must each match the brute-force sums.
    for (TreeFilter* f : {&plain, static_cast<TreeFilter*>(&vector)}) {
        f->initWeights(0.1, 256, 0.0);
        // Colours within a small range, so weights are neither 0 nor 1.
        const cv::Mat g = randomGuide(5, 7, 4, 40);
        const TreeStructure t = build(*f, g, 1, false);
        // With step 1, all 5 x 7 = 35 pixels are tree nodes.
        ASSERT_EQ(t.nodeCount, 35);
        const int D = 16;
        cv::Mat cost = randomVolume(35, D, CV_32FC1, 9, 30.0);
        const cv::Mat expected = bruteForce(cost, D, t);
        ASSERT_EQ(f->filter(cost, D, t), 0);
        EXPECT_LT(worstRelative(cost, expected), 1e-4);
    }
}

TEST(TreeFilter, FoldedCellsEqualAttachedLeaves)
{
    test::CapturingSink sink;
    TreeFilter plain;
    TreeFilterSSE vector;
    for (TreeFilter* f : {&plain, static_cast<TreeFilter*>(&vector)})
        for (auto [rows, cols] : {std::pair{7, 9}, std::pair{6, 8}}) {
            f->initWeights(0.1, 256, 0.0);
            const cv::Mat g = randomGuide(rows, cols, 6, 50);
            const int D = 32;
            const cv::Mat cost = randomVolume(rows * cols, D, CV_32FC1, 2, 30.0);
            cv::Mat folded = cost.clone();
            const TreeStructure grid = build(*f, g, 2, false);
            ASSERT_EQ(f->foldCells(folded, g, cols, rows, D), 0);
            ASSERT_EQ(f->filter(folded, D, grid), 0);
            // Folding, filtering the step-2 grid and then spreading must give the same result as
            // filtering the grid with the pixels attached as leaves.
            ASSERT_EQ(f->spreadCells(folded, g, cols, rows, D), 0);
            cv::Mat leaves = cost.clone();
            ASSERT_EQ(f->filter(leaves, D, build(*f, g, 2, true)), 0);
            EXPECT_LT(worstRelative(folded, leaves), 1e-5) << rows << "x" << cols;
            // Pixels outside complete cells are neither folded nor spread.
            if (rows % 2 == 1) {
                // This is row rows - 1 at column 1, and it is only checked when the row count is
                // odd.
                const int v = (rows - 1) * cols + 1;  // no grid node, in no cell
                for (int d = 0; d < D; ++d)
                    ASSERT_EQ(folded.at<float>(0, v * D + d), cost.at<float>(0, v * D + d));
            }
        }
}

// The 16-bit passes written with the quarter-unit formulas, one value at a time.
cv::Mat quarterModel(const cv::Mat& cost, int D, const TreeStructure& t)
{
    cv::Mat c = cost.clone();
    // Every partial result is capped at 65535 before it is shifted, in the same way as the 16-bit
    // passes.
    auto sat = [](int64_t v) { return static_cast<int64_t>(std::min<int64_t>(v, 65535)); };
    uint16_t* C = c.ptr<uint16_t>();
    // The upward pass walks order from its end to entry 1 and adds q/4 of each node's cost to its
    // parent. When order lists parents before children, a parent has gathered its whole subtree
    // before it is read.
    for (int i = t.nodeCount - 1; i >= 1; --i) {
        const int v = t.order.at<int32_t>(0, i);
        const int p = t.parent.at<int32_t>(0, v);
        // q is the edge weight in quarter units, rounded to the nearest quarter. For example, a
        // weight of 0.6 gives trunc(2.9) = 2.
        const int q = static_cast<int>(std::trunc(4.0f * t.weightToParent.at<float>(0, v) + 0.5f));
        for (int d = 0; d < D; ++d)
            C[p * D + d] = static_cast<uint16_t>(sat(C[p * D + d] + (sat(int64_t(C[v * D + d]) * q) >> 2)));
    }
    for (int i = 1; i < t.nodeCount; ++i) {
        const int v = t.order.at<int32_t>(0, i);
        const int p = t.parent.at<int32_t>(0, v);
        const int q = static_cast<int>(std::trunc(4.0f * t.weightToParent.at<float>(0, v) + 0.5f));
        // k is 4 - q^2/4 in integer division, that is (1 - w^2) in quarters. For q = 2, k = 3 and
        // the child becomes (3C + 2P) >> 2, using the parent's value that is already final.
        const int k = 4 - (q * q) / 4;
        for (int d = 0; d < D; ++d)
            C[v * D + d] = static_cast<uint16_t>(
                sat(sat(int64_t(C[v * D + d]) * k) + sat(int64_t(C[p * D + d]) * q)) >> 2);
    }
    return c;
}

TEST(TreeFilter, SixteenBitFilterFollowsTheQuarterUnitFormulasAndSaturates)
{
    test::CapturingSink sink;
    TreeFilter plain;
    TreeFilterSSE vector;
    // A top of 60 keeps every sum far below the 16-bit limit, while 65535 forces the upward pass
    // to saturate.
    for (double high : {60.0, 65535.0}) {
        for (TreeFilter* f : {&plain, static_cast<TreeFilter*>(&vector)}) {
            f->initWeights(0.1, 256, 0.0);
            const cv::Mat g = randomGuide(9, 11, 12, 30);
            const TreeStructure t = build(*f, g, 1, false);
            const int D = 24;  // a vector block and a scalar tail
            cv::Mat cost = randomVolume(99, D, CV_16UC1, 5, high);
            const cv::Mat expected = quarterModel(cost, D, t);
            ASSERT_EQ(f->filter(cost, D, t), 0);
            // The filter's output must match the model value for value, with no tolerance.
            EXPECT_EQ(cv::countNonZero(cost != expected), 0) << "high " << high;
            if (high > 60000.0) {
                double top = 0.0;
                cv::minMaxLoc(cost, nullptr, &top);
                // With saturating input, the largest output must sit exactly at the 16-bit
                // maximum.
                EXPECT_EQ(top, 65535.0);
            }
        }
    }
}

TEST(TreeFilter, SingleNodeChangesNothingAndOtherTypesAreRefused)
{
    test::CapturingSink sink;
    TreeFilterSSE f;
    f.initWeights(0.1, 256, 0.0);
    for (auto [rows, cols] : {std::pair{1, 1}, std::pair{2, 2}}) {
        const TreeStructure t = build(f, randomGuide(rows, cols, 1), 1, false);
        // Both guide sizes build a tree with a single node, so there is nothing to propagate and
        // the costs must be left unchanged.
        ASSERT_EQ(t.nodeCount, 1);
        cv::Mat cost = randomVolume(rows * cols, 16, CV_32FC1, 3, 30.0);
        const cv::Mat before = cost.clone();
        ASSERT_EQ(f.filter(cost, 16, t), 0);
        EXPECT_EQ(cv::norm(cost, before, cv::NORM_INF), 0.0);
    }
    const TreeStructure t = build(f, randomGuide(4, 4, 2), 1, false);
    for (TreeFilter* any : {static_cast<TreeFilter*>(&f)}) {
        cv::Mat ints(1, 16 * 16, CV_32SC1, cv::Scalar(5));
        EXPECT_EQ(any->filter(ints, 16, t), -1);
        // Integer costs are refused, and the values are left unchanged.
        EXPECT_EQ(cv::countNonZero(ints != 5), 0);
        // A tree of 16 pixels needs 16 x 16 values; one pixel's line short is refused.
        cv::Mat small(1, 16 * 15, CV_32FC1, cv::Scalar(5));
        EXPECT_EQ(any->filter(small, 16, t), -1);
        EXPECT_EQ(any->foldCells(ints, randomGuide(4, 4, 2), 4, 4, 16), -1);
    }
    TreeFilter plainFilter;
    cv::Mat ints(1, 16 * 16, CV_32SC1, cv::Scalar(5));
    // The base filter refuses integer costs in the same way as the SSE filter.
    EXPECT_EQ(plainFilter.filter(ints, 16, t), -1);
}

} // namespace
} // namespace halvern_sdk::zarun
