// The spanning tree against exhaustive enumeration and Prim's algorithm, its
// breadth-first structure, the grid of step 2 and its attached leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/TestSink.h"
#include "zarun/stereo/dense_stereo/MinimumSpanningTree.h"
#include "zarun/stereo/dense_stereo/TreeFilter.h"

namespace halvern_sdk::zarun {
namespace {

cv::Mat randomGuide(int rows, int cols, uint64_t seed)
{
    cv::Mat g(rows, cols, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(g, cv::RNG::UNIFORM, 0, 256);
    return g;
}

// Similarities that spread over many keys.
const float* wideTable()
{
    // The filter is static, so the returned table outlives the call. Each call reinitialises it
    // with the same arguments, so every caller gets the same similarities.
    static TreeFilter filter;
    filter.initWeights(0.3, 256, 0.0);
    return filter.treeSimilarityTable();
}

int distance(const cv::Mat& g, int a, int b)
{
    // Nodes are numbered y * cols + x. The difference is the largest channel difference, and
    // gridEdges uses it to index the similarity table.
    const cv::Vec3b p = g.at<cv::Vec3b>(a / g.cols, a % g.cols);
    const cv::Vec3b q = g.at<cv::Vec3b>(b / g.cols, b % g.cols);
    return std::max({std::abs(p[0] - q[0]), std::abs(p[1] - q[1]), std::abs(p[2] - q[2])});
}

struct Edge {
    int a, b, key;
};

std::vector<Edge> gridEdges(const cv::Mat& g)
{
    // Each pixel gets an edge to its right neighbour and one to its lower neighbour, giving rows
    // (cols - 1) + (rows - 1) cols edges (24 for 4 x 4). Each edge's key is the sort key of the
    // table's similarity for that difference.
    std::vector<Edge> edges;
    const float* W = wideTable();
    for (int y = 0; y < g.rows; ++y)
        for (int x = 0; x < g.cols; ++x) {
            const int v = y * g.cols + x;
            if (x + 1 < g.cols)
                edges.push_back({v, v + 1, MinimumSpanningTree::sortKey(W[distance(g, v, v + 1)])});
            if (y + 1 < g.rows)
                edges.push_back({v, v + g.cols,
                                 MinimumSpanningTree::sortKey(W[distance(g, v, v + g.cols)])});
        }
    return edges;
}

TreeStructure buildTree(MinimumSpanningTree& mst, const cv::Mat& g, int step = 1,
                        bool leaves = false)
{
    TreeStructure t;
    mst.allocate(g.rows, g.cols, 0);
    // The builder is reallocated for the guide's size before each build, and the arguments 16 and
    // 1.0f stay the same across these tests. A failed build is reported through EXPECT, so the
    // caller still receives the structure.
    EXPECT_EQ(mst.buildFromImage(t, g, step, leaves, wideTable(), 16, 1.0f), 0);
    return t;
}

int64_t treeKey(const TreeStructure& t, std::set<std::pair<int, int>>* edges = nullptr)
{
    int64_t sum = 0;
    // Position 0 of the order is the root and is skipped. Every other node adds the key of the
    // similarity stored to its parent, so the result is the tree's total key, comparable with sums
    // of grid edge keys. Edges are stored with the smaller node first.
    for (int i = 1; i < t.nodeCount; ++i) {
        const int v = t.order.at<int32_t>(0, i);
        const int p = t.parent.at<int32_t>(0, v);
        sum += MinimumSpanningTree::sortKey(t.weightToParent.at<float>(0, v));
        if (edges)
            edges->insert({std::min(v, p), std::max(v, p)});
    }
    return sum;
}

int findRoot(std::vector<int>& parent, int v)
{
    // Path halving: each step links a node to its grandparent before moving on.
    while (parent[v] != v)
        v = parent[v] = parent[parent[v]];
    return v;
}

TEST(MinimumSpanningTree, SortKeysRoundHalvesAwayFromZero)
{
    test::CapturingSink sink;
    // sortKey scales by 65536 and rounds halves away from zero, so 2.5 / 65536 gives 3 and 2.4 /
    // 65536 gives 2. The value 1.0 would give 65536 and is held to 65535, the top of the 16-bit
    // key range.
    EXPECT_EQ(MinimumSpanningTree::sortKey(0.5f / 65536.0f), 1);
    EXPECT_EQ(MinimumSpanningTree::sortKey(2.5f / 65536.0f), 3);
    EXPECT_EQ(MinimumSpanningTree::sortKey(2.4f / 65536.0f), 2);
    EXPECT_EQ(MinimumSpanningTree::sortKey(1.0f), 65535);
    EXPECT_EQ(MinimumSpanningTree::sortKey(65535.4f / 65536.0f), 65535);
    EXPECT_EQ(MinimumSpanningTree::sortKey(0.0f), 0);
}

// A similarity table made with a zero sigma holds weights that are no
// number (0 / 0 for equal colours); the keys index the sort's bins.
TEST(MinimumSpanningTree, WeightsThatAreNoNumberSortAsTheWeakestAndTheTreeStillSpans)
{
    test::CapturingSink sink;
    // A weight that is no number keys as 0, the same as the weakest similarity.
    EXPECT_EQ(MinimumSpanningTree::sortKey(std::numeric_limits<float>::quiet_NaN()), 0);
    TreeFilter zeroSigma;
    zeroSigma.initWeights(0.0, 256, 0.0);
    cv::Mat g(24, 32, CV_8UC3);
    // Channel values 0 to 3 give many equal colours, and hence many weights that are no number.
    // The tree must still reach all 24 * 32 = 768 nodes.
    cv::randu(g, cv::Scalar::all(0), cv::Scalar::all(4));
    MinimumSpanningTree mst;
    mst.allocate(g.rows, g.cols, 0);
    TreeStructure t;
    EXPECT_EQ(mst.buildFromImage(t, g, 1, false, zeroSigma.treeSimilarityTable(), 16, 1.0f), 0);
    EXPECT_EQ(t.nodeCount, g.rows * g.cols);
}

TEST(MinimumSpanningTree, TinyGuidesMatchExhaustiveEnumeration)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    uint64_t seed = 11;
    for (auto [rows, cols] : {std::pair{3, 3}, std::pair{3, 4}, std::pair{4, 3}, std::pair{4, 4}})
        for (int trial = 0; trial < 2; ++trial) {
            const cv::Mat g = randomGuide(rows, cols, seed++);
            const std::vector<Edge> edges = gridEdges(g);
            const int E = static_cast<int>(edges.size());
            const int N = rows * cols;
            // best stays -1 until an acyclic subset is found. The strict comparison below keeps
            // the first maximal subset in enumeration order.
            int64_t best = -1;
            uint32_t bestMask = 0;
            // Every subset of N - 1 edges (Gosper's hack); spanning when acyclic.
            for (uint32_t mask = (1u << (N - 1)) - 1; mask < (1u << E);) {
                std::vector<int> parent(N);
                std::iota(parent.begin(), parent.end(), 0);
                bool acyclic = true;
                int64_t key = 0;
                for (int e = 0; e < E && acyclic; ++e)
                    if (mask & (1u << e)) {
                        // A shared root means the edge closes a cycle, which ends the scan for
                        // this mask. N - 1 acyclic edges on N nodes always form a spanning tree.
                        const int ra = findRoot(parent, edges[e].a);
                        const int rb = findRoot(parent, edges[e].b);
                        acyclic = ra != rb;
                        parent[ra] = rb;
                        key += edges[e].key;
                    }
                // The builder maximises the total key, so the largest acyclic sum is the expected
                // total.
                if (acyclic && key > best) {
                    best = key;
                    bestMask = mask;
                }
                const uint32_t c = mask & -mask;
                const uint32_t r = mask + c;
                mask = (((r ^ mask) >> 2) / c) | r;
            }
            const TreeStructure t = buildTree(mst, g);
            ASSERT_EQ(t.nodeCount, N);
            std::set<std::pair<int, int>> built;
            EXPECT_EQ(treeKey(t, &built), best) << rows << "x" << cols;
            std::set<int> keys;
            for (const Edge& e : edges)
                keys.insert(e.key);
            // When every key differs, the maximum tree is unique and its exact edge set can be
            // compared; with ties, only the total is checked.
            if (static_cast<int>(keys.size()) == E) {
                std::set<std::pair<int, int>> expected;
                for (int e = 0; e < E; ++e)
                    if (bestMask & (1u << e))
                        expected.insert({edges[e].a, edges[e].b});
                EXPECT_EQ(built, expected);
            }
        }
}

TEST(MinimumSpanningTree, LargerGuidesMatchPrim)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    for (uint64_t seed : {21u, 22u, 23u}) {
        cv::Mat g = randomGuide(24, 32, seed);
        if (seed == 22u)
            cv::GaussianBlur(g, g, cv::Size(5, 5), 2.0);  // many equal keys
        const std::vector<Edge> edges = gridEdges(g);
        const int N = g.rows * g.cols;
        std::vector<std::vector<std::pair<int, int>>> adj(N);
        for (const Edge& e : edges) {
            adj[e.a].push_back({e.b, e.key});
            adj[e.b].push_back({e.a, e.key});
        }
        // Prim's method for the largest total key: bestKey holds the strongest key linking each
        // outside node to the tree, and -1 before any link. Node 0 starts at 0, so it is taken
        // first and adds nothing.
        std::vector<int> bestKey(N, -1);
        std::vector<bool> in(N, false);
        bestKey[0] = 0;
        int64_t total = 0;
        for (int it = 0; it < N; ++it) {
            int u = -1;
            for (int v = 0; v < N; ++v)
                if (!in[v] && (u < 0 || bestKey[v] > bestKey[u]))
                    u = v;
            in[u] = true;
            total += bestKey[u];
            for (auto [v, k] : adj[u])
                if (!in[v])
                    bestKey[v] = std::max(bestKey[v], k);
        }
        const TreeStructure t = buildTree(mst, g);
        EXPECT_EQ(t.nodeCount, N);
        // A spanning tree of N nodes has exactly N - 1 edges.
        EXPECT_EQ(mst.treeEdgeCount(), N - 1);
        EXPECT_EQ(treeKey(t), total) << "seed " << seed;
    }
}

TEST(MinimumSpanningTree, BreadthFirstOrderFromNodeZero)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    const cv::Mat g = randomGuide(9, 13, 5);
    const TreeStructure t = buildTree(mst, g);
    ASSERT_EQ(t.nodeCount, 9 * 13);
    // Node 0 is the root: it comes first in the order and is its own parent. parent, order and
    // weightToParent are one-row matrices indexed by column; childCount and children are indexed
    // by node row.
    EXPECT_EQ(t.order.at<int32_t>(0, 0), 0);
    EXPECT_EQ(t.parent.at<int32_t>(0, 0), 0);
    std::vector<int> position(t.nodeCount, -1);
    for (int i = 0; i < t.nodeCount; ++i)
        position[t.order.at<int32_t>(0, i)] = i;
    for (int v = 1; v < t.nodeCount; ++v) {
        const int p = t.parent.at<int32_t>(0, v);
        ASSERT_GE(position[v], 0);
        ASSERT_LT(position[p], position[v]) << "node " << v;
        ASSERT_GE(t.weightToParent.at<float>(0, v), 0.0f);
        ASSERT_LE(t.weightToParent.at<float>(0, v), 1.0f);
        // The node is among its parent's children.
        bool found = false;
        for (int c = 0; c < t.childCount.at<int32_t>(p, 0); ++c)
            found |= t.children.at<int32_t>(p, c) == v;
        ASSERT_TRUE(found) << v;
    }
}

TEST(MinimumSpanningTree, UniformGuideGivesRowChainsJoinedByTheFirstColumn)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    const cv::Mat g(5, 6, CV_8UC3, cv::Scalar(40, 50, 60));
    const TreeStructure t = buildTree(mst, g);
    ASSERT_EQ(t.nodeCount, 30);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            const int v = y * 6 + x;
            if (v == 0)
                continue;
            // With all colours equal, every key ties. The builder links each pixel to its left
            // neighbour and each first-column pixel to the one above; for example, node 7 (row 1,
            // column 1) links to 6, and node 6 links to 0.
            const int expected = x > 0 ? v - 1 : v - 6;
            EXPECT_EQ(t.parent.at<int32_t>(0, v), expected) << y << "," << x;
        }
}

TEST(MinimumSpanningTree, GuidesOfAtMostTwoByTwoGiveNodeZeroAlone)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    for (auto [rows, cols] : {std::pair{1, 1}, std::pair{1, 2}, std::pair{2, 1}, std::pair{2, 2}}) {
        const TreeStructure t = buildTree(mst, randomGuide(rows, cols, 3));
        EXPECT_EQ(t.nodeCount, 1) << rows << "x" << cols;
        EXPECT_EQ(mst.edgeCount(), 0);
    }
}

TEST(MinimumSpanningTree, StepTwoReachesGridNodesAndAttachesCellLeaves)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    for (auto [rows, cols] : {std::pair{7, 9}, std::pair{6, 8}})
        for (bool leaves : {false, true}) {
            const cv::Mat g = randomGuide(rows, cols, 17);
            const TreeStructure t = buildTree(mst, g, 2, leaves);
            // Step 2 keeps pixels at even rows and columns. A 7 x 9 guide has 4 * 5 = 20 grid
            // nodes and 3 * 4 = 12 whole 2 x 2 cells, so 20 + 36 = 56 nodes with leaves. A 6 x 8
            // guide has 12 of each, so 48.
            const int gridNodes = ((rows + 1) / 2) * ((cols + 1) / 2);
            const int cells = (rows / 2) * (cols / 2);
            EXPECT_EQ(t.nodeCount, gridNodes + (leaves ? 3 * cells : 0));
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < cols; ++x) {
                    const int p = t.parent.at<int32_t>(0, y * cols + x);
                    const bool grid = y % 2 == 0 && x % 2 == 0;
                    // (y | 1) < rows holds when the cell whose top-left is (y & ~1, x & ~1) fits.
                    // For example, in 7 rows, y 6 fails because 7 is not below 7.
                    const bool inCell = (y | 1) < rows && (x | 1) < cols;
                    if (grid) {
                        EXPECT_GE(p, 0);
                        if (p != y * cols + x) {
                            const int py = p / cols;
                            const int px = p % cols;
                            EXPECT_TRUE(py % 2 == 0 && px % 2 == 0);
                        }
                    } else if (leaves && inCell) {
                        // A leaf hangs from its cell's top-left grid node and has no children; for
                        // example, (3, 5) in a 7 x 9 guide hangs from node 2 * 9 + 4 = 22.
                        EXPECT_EQ(p, (y & ~1) * cols + (x & ~1)) << y << "," << x;
                        EXPECT_EQ(t.childCount.at<int32_t>(y * cols + x, 0), 0);
                    } else {
                        // Parent -1 marks pixels outside the tree: odd pixels when there are no
                        // leaves, and with leaves only those in the last row or column of an odd
                        // size.
                        EXPECT_EQ(p, -1) << y << "," << x;
                    }
                }
        }
}

TEST(MinimumSpanningTree, DifferenceImagesGiveTheSameTree)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    const cv::Mat g = randomGuide(11, 14, 8);
    for (int step : {1, 2}) {
        const TreeStructure a = buildTree(mst, g, step);
        cv::Mat h, v;
        MinimumSpanningTree::computeDifferenceImage(h, g, step, 0);
        MinimumSpanningTree::computeDifferenceImage(v, g, 0, step);
        // Column 13 is the last of 14 and has no pixel step columns to its right, so its entry is
        // 0. Elsewhere the entry is the guide difference to that pixel.
        EXPECT_EQ(h.at<uint8_t>(3, 13), 0);
        EXPECT_EQ(h.at<uint8_t>(2, 4), distance(g, 2 * 14 + 4, 2 * 14 + 4 + step));
        TreeStructure b;
        mst.allocate(g.rows, g.cols, 0);
        ASSERT_EQ(mst.build(b, g, step, false, wideTable(), 16, 1.0f, h, v), 0);
        ASSERT_EQ(a.nodeCount, b.nodeCount);
        EXPECT_EQ(cv::countNonZero(a.parent != b.parent), 0) << "step " << step;
        EXPECT_EQ(cv::countNonZero(a.order != b.order), 0) << "step " << step;
    }
}

TEST(MinimumSpanningTree, EarlierTreesSurviveTheNextBuildAndMismatchesAreRefused)
{
    test::CapturingSink sink;
    MinimumSpanningTree mst;
    const cv::Mat g1 = randomGuide(6, 7, 1);
    const TreeStructure first = buildTree(mst, g1);
    // The parents are copied before a second build with the same builder; the check shows the
    // later build does not write into the earlier structure.
    const cv::Mat parents = first.parent.clone();
    buildTree(mst, randomGuide(6, 7, 2));
    EXPECT_EQ(cv::countNonZero(first.parent != parents), 0);

    TreeStructure out;
    mst.allocate(6, 7, 0);
    // Refused inputs are a guide wider than allocated, a single-channel guide, and step 3. Each
    // returns -1, and out ends with a node count of 0.
    EXPECT_EQ(mst.buildFromImage(out, randomGuide(6, 8, 3), 1, false, wideTable(), 16, 1.0f), -1);
    EXPECT_EQ(mst.buildFromImage(out, cv::Mat(6, 7, CV_8UC1, cv::Scalar(0)), 1, false, wideTable(),
                                 16, 1.0f), -1);
    EXPECT_EQ(mst.buildFromImage(out, randomGuide(6, 7, 3), 3, false, wideTable(), 16, 1.0f), -1);
    EXPECT_EQ(out.nodeCount, 0);
}

} // namespace
} // namespace halvern_sdk::zarun
