/*
 * Builds a maximum-similarity spanning tree over the pixels of a guide image and lays it out
 * breadth-first from pixel 0. allocate sizes the working arrays for one grid and must come first,
 * since build refuses a guide whose size differs from the allocated one. build turns the colour
 * distances of neighbouring grid pixels, taken from the guide or from maps made by
 * computeDifferenceImage, into similarities through a 256-entry table. It then orders the edges
 * with a counting sort on sortKey, joins components with Kruskal and findRoot, walks the tree to
 * fill m_tree, and copies that into the caller's TreeStructure.
 */
#include "zarun/stereo/dense_stereo/MinimumSpanningTree.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace halvern_sdk::zarun {

namespace {

// Colour distance is the largest absolute difference over the first three channels; e.g.
// (10,200,30) against (20,180,35) gives max(10,20,5) = 20. The result is within 0..255, so it can
// index a 256-entry similarity table directly.
uint8_t distance3(const uint8_t* a, const uint8_t* b)
{
    return static_cast<uint8_t>(std::max(std::abs(a[0] - b[0]),
                                         std::max(std::abs(a[1] - b[1]), std::abs(a[2] - b[2]))));
}

} // namespace

// Examples: w = 0.5 gives 32768, w = 1.0 gives 65536 clamped to 65535, and any negative weight
// gives 0, so every key lands in one of build's 65536 bins.
int MinimumSpanningTree::sortKey(float w)
{
    // std::round takes halves away from zero. A weight that is no number
    // (a similarity table made with a zero sigma) sorts as the weakest: the
    // key indexes the sort's bins.
    const double key = std::round(static_cast<double>(w) * 65536.0);
    if (std::isnan(key)) return 0;
    return static_cast<int>(std::clamp(key, 0.0, 65535.0));
}

int MinimumSpanningTree::allocate(int rows, int cols, int connectivity)
{
    rows = std::max(rows, 0);
    cols = std::max(cols, 0);
    const int N = rows * cols;
    // The arrays are reallocated only when the grid or connectivity changes; otherwise the
    // existing ones are zeroed in place.
    if (rows != m_rows || cols != m_cols || connectivity != m_connectivity) {
        m_rows = rows;
        m_cols = cols;
        m_connectivity = connectivity;
        m_nodes = N;
        // Adjacency rows hold four entries for connectivity 0 and eight otherwise; the grid edges
        // build adds give a node at most four tree neighbours.
        m_maxNeighbours = connectivity == 0 ? 4 : 8;
        // Edge count of the full four-neighbour grid, e.g. rows 3, cols 4: 3*3 horizontal + 2*4
        // vertical = 17; build with step 2 fills only part of it.
        const int E = (rows <= 2 && cols <= 2)
            ? 0 : std::max(cols - 1, 0) * rows + std::max(rows - 1, 0) * cols;
        m_edgeCount = E;
        // The working matrices get at least one element, so none is empty even when E or N is 0.
        m_edges = cv::Mat::zeros(std::max(E, 1), 2, CV_32SC1);
        m_sorted = cv::Mat::zeros(1, std::max(E, 1), CV_32SC1);
        m_edgeWeights = cv::Mat::zeros(1, std::max(E, 1), CV_32FC1);
        m_adjacency = cv::Mat::zeros(std::max(N, 1), m_maxNeighbours, CV_32SC1);
        m_adjacencyWeights = cv::Mat::zeros(std::max(N, 1), m_maxNeighbours, CV_32FC1);
        m_adjacencyCount = cv::Mat::zeros(1, std::max(N, 1), CV_32SC1);
        m_path = cv::Mat::zeros(1, std::max(N, 1), CV_32SC1);
    } else {
        m_edges.setTo(0);
        m_sorted.setTo(0);
        m_edgeWeights.setTo(0);
        m_adjacency.setTo(0);
        m_adjacencyWeights.setTo(0);
        m_adjacencyCount.setTo(0);
        m_path.setTo(0);
    }
    m_treeEdges = 0;
    const int n = std::max(N, 1);
    // Fresh buffers (a matrix expression would be evaluated into the old
    // ones, which an earlier handed-out tree still shares).
    m_tree.order = cv::Mat(1, N, CV_32SC1, cv::Scalar(0));
    m_tree.parent = cv::Mat(1, n, CV_32SC1, cv::Scalar(0));
    m_tree.childCount = cv::Mat(n, 1, CV_32SC1, cv::Scalar(0));
    // The three columns beyond the neighbour count make room for the leaves build hangs from a
    // step-2 corner on top of its tree neighbours.
    m_tree.children = cv::Mat(n, m_maxNeighbours + 3, CV_32SC1, cv::Scalar(0));
    m_tree.weightToParent = cv::Mat(1, n, CV_32FC1, cv::Scalar(0));
    m_tree.nodeCount = 0;
    // Each node enters the breadth-first queue at most once, so n slots suffice.
    m_queue = std::make_shared<std::vector<int32_t>>(n, 0);
    m_queueCount = 0;
    m_queueHead = 0;
    m_queueTail = -1;
    return 0;
}

// Follows parent links to the root of node's set while recording the path in m_path, then points
// every node on that path straight at the root. This keeps later finds in build's Kruskal loop
// short. A path never exceeds the node count, which is the size of m_path.
int MinimumSpanningTree::findRoot(int32_t* parent, int node)
{
    int32_t* path = m_path.ptr<int32_t>();
    int depth = 0;
    while (parent[node] != node) {
        path[depth++] = node;
        node = parent[node];
    }
    for (int i = 0; i < depth; ++i)
        parent[path[i]] = node;
    return node;
}

// Writes a fresh 8-bit map. Input that is not 8-bit with at least three channels leaves it all
// zero. The loops stop dy rows and dx columns early, so pixels whose partner falls outside stay 0.
void MinimumSpanningTree::computeDifferenceImage(cv::Mat& out, const cv::Mat& image, int dx, int dy)
{
    out = cv::Mat::zeros(image.rows, image.cols, CV_8UC1);
    if (image.depth() != CV_8U || image.channels() < 3)
        return;
    const int cn = image.channels();
    for (int y = 0; y + dy < image.rows; ++y) {
        const uint8_t* a = image.ptr<uint8_t>(y);
        const uint8_t* b = image.ptr<uint8_t>(y + dy);
        uint8_t* o = out.ptr<uint8_t>(y);
        for (int x = 0; x + dx < image.cols; ++x)
            o[x] = distance3(a + x * cn, b + (x + dx) * cn);
    }
}

int MinimumSpanningTree::buildFromImage(TreeStructure& out, const cv::Mat& guide, int step,
                                        bool attachLeaves, const float* similarity,
                                        int longEdgeLength, float longEdgeFactor)
{
    return build(out, guide, step, attachLeaves, similarity, longEdgeLength, longEdgeFactor,
                 cv::Mat(), cv::Mat());
}

int MinimumSpanningTree::build(TreeStructure& out, const cv::Mat& guide, int step,
                               bool attachLeaves, const float* similarity, int,
                               float, const cv::Mat& horizontalDifference,
                               const cv::Mat& verticalDifference)
{
    // build uses the grid recorded by allocate, not the guide's size. It fails with -1 before
    // writing anything when allocate was not called for this size (order's width differs) or the
    // grid is empty.
    const int rows = m_rows;
    const int cols = m_cols;
    if (guide.rows != rows || guide.cols != cols || guide.depth() != CV_8U ||
        guide.channels() < 3 || (step != 1 && step != 2) || similarity == nullptr ||
        m_tree.order.cols != rows * cols || rows * cols == 0)
        return -1;
    const bool useDifferences = !horizontalDifference.empty() && !verticalDifference.empty();
    if (useDifferences &&
        (horizontalDifference.type() != CV_8UC1 || verticalDifference.type() != CV_8UC1 ||
         horizontalDifference.size() != guide.size() || verticalDifference.size() != guide.size()))
        return -1;
    const int N = rows * cols;
    const int cn = guide.channels();
    int32_t* parent = m_tree.parent.ptr<int32_t>();
    int32_t* adjCount = m_adjacencyCount.ptr<int32_t>();
    // parent first serves as the union-find forest, with each pixel its own root.
    for (int v = 0; v < N; ++v) {
        parent[v] = v;
        adjCount[v] = 0;
    }
    auto pixel = [&](int y, int x) { return guide.ptr<uint8_t>(y) + x * cn; };

    // Edge list: horizontal then vertical; the order settles ties.
    int32_t* edges = m_edges.ptr<int32_t>();
    float* weights = m_edgeWeights.ptr<float>();
    int E = 0;
    // Only pixels on the step grid get edges: with step 2, (y,x) joins (y,x+2) and (y+2,x), all
    // with even coordinates.
    if (m_edgeCount > 0) {
        for (int y = 0; y < rows; y += step)
            for (int x = 0; x + step < cols; x += step) {
                // Difference maps are read at an edge's first pixel, so they must hold the
                // distance to the partner step columns to the right or step rows below.
                const uint8_t t = useDifferences ? horizontalDifference.at<uint8_t>(y, x)
                                                 : distance3(pixel(y, x), pixel(y, x + step));
                edges[2 * E] = y * cols + x;
                edges[2 * E + 1] = y * cols + x + step;
                weights[E++] = similarity[t];
            }
        for (int x = 0; x < cols; x += step)
            for (int y = 0; y + step < rows; y += step) {
                const uint8_t t = useDifferences ? verticalDifference.at<uint8_t>(y, x)
                                                 : distance3(pixel(y, x), pixel(y + step, x));
                edges[2 * E] = y * cols + x;
                edges[2 * E + 1] = (y + step) * cols + x;
                weights[E++] = similarity[t];
            }
    }

    // Counting sort by decreasing key, stable.
    std::vector<int32_t> bins(65536, 0);
    std::vector<int32_t> keys(E);
    for (int e = 0; e < E; ++e) {
        keys[e] = sortKey(weights[e]);
        ++bins[keys[e]];
    }
    // The bins become start positions, walking from the highest key down, so stronger similarities
    // come first. E.g. keys {3,7,3} give bins[7]=0 and bins[3]=1, and sorted = {1,0,2}; equal keys
    // keep their edge order.
    int32_t next = 0;
    for (int k = 65535; k >= 0; --k) {
        const int32_t c = bins[k];
        bins[k] = next;
        next += c;
    }
    int32_t* sorted = m_sorted.ptr<int32_t>();
    for (int e = 0; e < E; ++e)
        sorted[bins[keys[e]]++] = e;

    // Kruskal.
    int32_t* adjacency = m_adjacency.ptr<int32_t>();
    float* adjacencyWeights = m_adjacencyWeights.ptr<float>();
    const int M = m_maxNeighbours;
    m_treeEdges = 0;
    // Taking edges in decreasing similarity and joining only differing roots yields a
    // maximum-similarity tree. Each accepted edge is stored in both endpoints' adjacency rows with
    // its weight, and the union links root ra under root rb.
    for (int i = 0; i < E; ++i) {
        const int e = sorted[i];
        const int a = edges[2 * e];
        const int b = edges[2 * e + 1];
        const int ra = findRoot(parent, a);
        const int rb = findRoot(parent, b);
        if (ra == rb)
            continue;
        adjacency[a * M + adjCount[a]] = b;
        adjacencyWeights[a * M + adjCount[a]++] = weights[e];
        adjacency[b * M + adjCount[b]] = a;
        adjacencyWeights[b * M + adjCount[b]++] = weights[e];
        ++m_treeEdges;
        parent[ra] = rb;
    }

    // Breadth-first traversal from node 0.
    int32_t* order = m_tree.order.ptr<int32_t>();
    int32_t* childCount = m_tree.childCount.ptr<int32_t>();
    float* toParent = m_tree.weightToParent.ptr<float>();
    const int childCols = m_tree.children.cols;
    int32_t* children = m_tree.children.ptr<int32_t>();
    // parent is reused as the tree's parent array: -1 marks an unvisited pixel, and the root 0 is
    // its own parent.
    for (int v = 0; v < N; ++v) {
        parent[v] = -1;
        childCount[v] = 0;
    }
    std::vector<int32_t>& queue = *m_queue;
    parent[0] = 0;
    order[0] = 0;
    int appended = 1;
    m_tree.nodeCount = 0;
    m_queueHead = 0;
    m_queueTail = 0;
    queue[0] = 0;
    m_queueCount = 1;
    // Each dequeued node counts towards nodeCount and adopts its unvisited neighbours as children,
    // so order lists every parent before its children. With step 2, off-grid pixels have no edges
    // and keep -1.
    while (m_queueCount > 0) {
        const int u = queue[m_queueHead++];
        --m_queueCount;
        ++m_tree.nodeCount;
        for (int j = 0; j < adjCount[u]; ++j) {
            const int v = adjacency[u * M + j];
            if (parent[v] != -1)
                continue;
            parent[v] = u;
            toParent[v] = adjacencyWeights[u * M + j];
            children[u * childCols + childCount[u]++] = v;
            order[appended++] = v;
            queue[++m_queueTail] = v;
            ++m_queueCount;
        }
    }

    // Leaves are added only to complete 2x2 cells whose corner the traversal reached. Their weight
    // comes from the guide's colour distance to the corner even when difference maps were given,
    // and they are appended to order after all grid nodes.
    if (attachLeaves && step == 2) {
        for (int y = 0; y + 1 < rows; y += 2)
            for (int x = 0; x + 1 < cols; x += 2) {
                const int corner = y * cols + x;
                if (parent[corner] == -1)
                    continue;
                const int leaves[3][2] = {{y, x + 1}, {y + 1, x}, {y + 1, x + 1}};
                for (const auto& leaf : leaves) {
                    const int q = leaf[0] * cols + leaf[1];
                    parent[q] = corner;
                    childCount[q] = 0;
                    toParent[q] = similarity[distance3(pixel(y, x), pixel(leaf[0], leaf[1]))];
                    children[corner * childCols + childCount[corner]++] = q;
                    order[appended++] = q;
                    ++m_tree.nodeCount;
                }
            }
    }
    // The copy shares the matrices with m_tree, so the caller's tree stays intact until allocate
    // gives m_tree new ones.
    out = m_tree;
    return 0;
}

} // namespace halvern_sdk::zarun
