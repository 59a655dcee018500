#pragma once
// Maximum-similarity spanning tree of a guide image (Kruskal over a counting
// sort of the grid edges) and its breadth-first structure from pixel 0, the
// support over which TreeFilter aggregates cost volumes.
//
// Threads: one object has one set of working arrays, so it builds one tree at
// a time; a handed-out TreeStructure is read-only and may be read by any
// number of threads while the next tree is built.

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

namespace halvern_sdk::zarun {

// A tree over pixel numbers y*cols + x. Copies share the arrays.
struct TreeStructure {
    cv::Mat order;          // 1 x N int32: breadth-first order, order[0] = 0
    cv::Mat parent;         // 1 x N int32: parent, the root its own, -1 outside
    cv::Mat childCount;     // N x 1 int32
    cv::Mat children;       // N x (max neighbours + 3) int32
    cv::Mat weightToParent; // 1 x N float
    int32_t nodeCount = 0;  // nodes reached

    // Pixels the arrays were made for (0 when never allocated).
    int pixels() const { return order.cols; }
};

class MinimumSpanningTree {
public:
    MinimumSpanningTree() = default;
    virtual ~MinimumSpanningTree() = default;

    // (Re)sizes the arrays for a rows x cols guide (connectivity 0: four
    // neighbours), clears them otherwise, and gives the working structure new
    // arrays, so a tree handed out earlier stays intact. Returns 0.
    int allocate(int rows, int cols, int connectivity);

    // Builds the tree of the 8-bit guide (3 or 4 channels) on the grid of
    // `step` (1 or 2); with attachLeaves on step 2 the three other pixels of
    // each complete 2x2 cell hang from its corner as leaves. Edge similarities
    // come from the two difference images when both are non-empty (computed
    // with computeDifferenceImage for (step, 0) and (0, step)), else from the
    // guide. similarity: 256 weights by colour distance. Returns 0, or -1
    // (nothing built, out unchanged) when the guide does not match the
    // allocated size or type, or step is not 1 or 2.
    int build(TreeStructure& out, const cv::Mat& guide, int step, bool attachLeaves,
              const float* similarity, int longEdgeLength, float longEdgeFactor,
              const cv::Mat& horizontalDifference, const cv::Mat& verticalDifference);
    int buildFromImage(TreeStructure& out, const cv::Mat& guide, int step, bool attachLeaves,
                       const float* similarity, int longEdgeLength, float longEdgeFactor);

    // out(y, x) = colour distance of image(y, x) and image(y + dy, x + dx);
    // 0 where the partner is outside.
    static void computeDifferenceImage(cv::Mat& out, const cv::Mat& image, int dx, int dy);

    // The sort key of a similarity: w * 65536 rounded half away from zero,
    // clamped to 0 .. 65535.
    static int sortKey(float w);

    int edgeCount() const { return m_edgeCount; }
    int treeEdgeCount() const { return m_treeEdges; }
    // The edges of the last build (E x 2 node numbers) and their similarities.
    const cv::Mat& edges() const { return m_edges; }
    const cv::Mat& edgeWeights() const { return m_edgeWeights; }

private:
    int findRoot(int32_t* parent, int node);

    int32_t m_rows = -1;
    int32_t m_cols = -1;
    int32_t m_connectivity = -1;
    int32_t m_edgeCount = 0;
    int32_t m_nodes = 0;
    int32_t m_treeEdges = 0;
    cv::Mat m_edges;
    cv::Mat m_sorted;
    cv::Mat m_edgeWeights;
    TreeStructure m_tree;
    int32_t m_maxNeighbours = 4;
    cv::Mat m_adjacency;
    cv::Mat m_adjacencyWeights;
    cv::Mat m_adjacencyCount;
    std::shared_ptr<std::vector<int32_t>> m_queue;
    int32_t m_queueCount = 0;
    int32_t m_queueHead = 0;
    int32_t m_queueTail = -1;
    cv::Mat m_path;
};

} // namespace halvern_sdk::zarun
