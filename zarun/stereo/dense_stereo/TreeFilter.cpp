/*
 * Runs the two-pass non-local aggregation of a cost volume over a spanning tree, and the 2x2 cell
 * folding and spreading around it, in float or in 16-bit quarter units. Each public entry point
 * checks sizes with fits or cellsFit, then dispatches on the volume type to templates that take a
 * line-step policy. That policy is LineOps for TreeFilter and VectorOps for TreeFilterSSE, and
 * VectorOps is LineOps itself when the SIMD build flag is off. The cell passes read the similarity
 * table built by initWeights; the tree pass takes its weights from the tree.
 */
#include "zarun/stereo/dense_stereo/TreeFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "zarun/stereo/dense_stereo/DenseSimd.h"

namespace halvern_sdk::zarun {

namespace {

uint16_t sat16(uint32_t v)
{
    // Clamps an unsigned 32-bit value to 65535 for the quarter-unit arithmetic.
    return static_cast<uint16_t>(std::min<uint32_t>(v, 65535u));
}

// The three other pixels of the cell at (y, x): right, below, below-right.
template <typename F>
void forEachCell(int cols, int rows, F f)
{
    // Only cells whose top-left corner is even and whose four pixels are all in range are visited,
    // so an odd last row or column is left alone.
    for (int y = 0; y + 1 < rows; y += 2)
        for (int x = 0; x + 1 < cols; x += 2)
            f(y, x);
}

struct LineOps {
    // Scalar line steps; the vector forms reproduce them exactly.
    static void up(float* p, const float* v, float w, int D)
    {
        for (int d = 0; d < D; ++d)
            p[d] += w * v[d];
    }
    static void down(float* v, const float* p, float w, int D)
    {
        // Computes w*final(parent) + (1 - w^2)*upward(v), from the parent's finished line and the
        // node's own leaves-to-root sum.
        const float k = 1.0f - w * w;
        for (int d = 0; d < D; ++d)
            v[d] = k * v[d] + w * p[d];
    }
    static void up(uint16_t* p, const uint16_t* v, float w, int D)
    {
        const uint16_t q = TreeFilter::quarterOf(w);
        for (int d = 0; d < D; ++d)
            p[d] = TreeFilter::quarterUp(p[d], v[d], q);
    }
    static void down(uint16_t* v, const uint16_t* p, float w, int D)
    {
        const uint16_t q = TreeFilter::quarterOf(w);
        for (int d = 0; d < D; ++d)
            v[d] = TreeFilter::quarterDown(v[d], p[d], q);
    }
};

#if ZARUN_DENSE_SIMD
struct VectorOps {
    ZARUN_SIMD_TARGET static void up(float* p, const float* v, float w, int D)
    {
        const __m128 vw = _mm_set1_ps(w);
        int d = 0;
        for (; d + 4 <= D; d += 4)
            _mm_storeu_ps(p + d, _mm_add_ps(_mm_loadu_ps(p + d), _mm_mul_ps(vw, _mm_loadu_ps(v + d))));
        for (; d < D; ++d)
            p[d] += w * v[d];
    }
    ZARUN_SIMD_TARGET static void down(float* v, const float* p, float w, int D)
    {
        const float k = 1.0f - w * w;
        const __m128 vk = _mm_set1_ps(k);
        const __m128 vw = _mm_set1_ps(w);
        int d = 0;
        for (; d + 4 <= D; d += 4)
            _mm_storeu_ps(v + d, _mm_add_ps(_mm_mul_ps(vk, _mm_loadu_ps(v + d)),
                                            _mm_mul_ps(vw, _mm_loadu_ps(p + d))));
        for (; d < D; ++d)
            v[d] = k * v[d] + w * p[d];
    }
    // a * q with 65535 wherever the product leaves 16 bits.
    ZARUN_SIMD_TARGET static __m128i mulSat(__m128i a, __m128i q)
    {
        const __m128i lo = _mm_mullo_epi16(a, q);
        const __m128i hi = _mm_mulhi_epu16(a, q);
        // Lanes are all ones where the high half of the product is nonzero; OR-ing them into the
        // low half gives 65535 there, as sat16 does.
        const __m128i overflow = _mm_xor_si128(_mm_cmpeq_epi16(hi, _mm_setzero_si128()),
                                               _mm_set1_epi32(-1));
        return _mm_or_si128(lo, overflow);
    }
    ZARUN_SIMD_TARGET static void up(uint16_t* p, const uint16_t* v, float w, int D)
    {
        const uint16_t qs = TreeFilter::quarterOf(w);
        const __m128i q = _mm_set1_epi16(static_cast<short>(qs));
        int d = 0;
        for (; d + 8 <= D; d += 8) {
            __m128i* pp = reinterpret_cast<__m128i*>(p + d);
            const __m128i vv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + d));
            // The saturated product, the shift by 2 and the saturating add follow quarterUp lane
            // by lane.
            _mm_storeu_si128(pp, _mm_adds_epu16(_mm_loadu_si128(pp), _mm_srli_epi16(mulSat(vv, q), 2)));
        }
        for (; d < D; ++d)
            p[d] = TreeFilter::quarterUp(p[d], v[d], qs);
    }
    ZARUN_SIMD_TARGET static void down(uint16_t* v, const uint16_t* p, float w, int D)
    {
        const uint16_t qs = TreeFilter::quarterOf(w);
        const __m128i q = _mm_set1_epi16(static_cast<short>(qs));
        // k is computed as in quarterDown, 4 - q*q/4 in integers.
        const __m128i k = _mm_set1_epi16(static_cast<short>(4 - (qs * qs) / 4));
        int d = 0;
        for (; d + 8 <= D; d += 8) {
            __m128i* vv = reinterpret_cast<__m128i*>(v + d);
            const __m128i pp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + d));
            _mm_storeu_si128(vv, _mm_srli_epi16(_mm_adds_epu16(mulSat(_mm_loadu_si128(vv), k),
                                                               mulSat(pp, q)), 2));
        }
        for (; d < D; ++d)
            v[d] = TreeFilter::quarterDown(v[d], p[d], qs);
    }
};
#else
using VectorOps = LineOps;
#endif

template <typename Ops, typename T>
void runFilter(cv::Mat& cost, int D, const TreeStructure& tree)
{
    T* C = cost.ptr<T>();
    const int32_t* order = tree.order.ptr<int32_t>();
    const int32_t* parent = tree.parent.ptr<int32_t>();
    const float* w = tree.weightToParent.ptr<float>();
    const int n = tree.nodeCount;
    // Leaves to root: walking order backwards adds each node's weighted line into its parent's.
    // order must list every parent before its children, so that a node holds all its children's
    // sums before it is added upwards. order[0], the root, is never added anywhere.
    for (int i = n - 1; i >= 1; --i) {
        const int v = order[i];
        Ops::up(C + static_cast<size_t>(parent[v]) * D, C + static_cast<size_t>(v) * D, w[v], D);
    }
    // Root to leaves in forward order, so each parent's line is final before its children read it.
    for (int i = 1; i < n; ++i) {
        const int v = order[i];
        Ops::down(C + static_cast<size_t>(v) * D, C + static_cast<size_t>(parent[v]) * D, w[v], D);
    }
}

template <typename Ops, typename T>
void runCells(const TreeFilter& self, cv::Mat& cost, const cv::Mat& guide, int cols, int rows,
              int D, bool fold)
{
    T* C = cost.ptr<T>();
    const float* W = self.treeSimilarityTable();
    const int cn = guide.channels();
    // Cost lines are addressed as a dense cols-wide grid of D-element lines, which the size check
    // in cellsFit covers.
    auto line = [&](int y, int x) { return C + (static_cast<size_t>(y) * cols + x) * D; };
    auto pixel = [&](int y, int x) { return guide.ptr<uint8_t>(y) + x * cn; };
    forEachCell(cols, rows, [&](int y, int x) {
        const int others[3][2] = {{y, x + 1}, {y + 1, x}, {y + 1, x + 1}};
        for (const auto& o : others) {
            // Weights come from the float table even for 16-bit volumes, where the step quantises
            // them; colorDistance is virtual, so an override applies.
            const float w = W[self.colorDistance(pixel(y, x), pixel(o[0], o[1]))];
            // Folding adds each of the three other pixels into the corner; spreading blends the
            // corner into each of them.
            if (fold)
                Ops::up(line(y, x), line(o[0], o[1]), w, D);
            else
                Ops::down(line(o[0], o[1]), line(y, x), w, D);
        }
    });
}

template <typename Ops>
int filterWith(cv::Mat& cost, int D, const TreeStructure& tree)
{
    if (cost.type() == CV_32FC1)
        runFilter<Ops, float>(cost, D, tree);
    else
        runFilter<Ops, uint16_t>(cost, D, tree);
    return 0;
}

template <typename Ops>
int cellsWith(const TreeFilter& self, cv::Mat& cost, const cv::Mat& guide, int cols, int rows,
              int D, bool fold)
{
    if (cost.type() == CV_32FC1)
        runCells<Ops, float>(self, cost, guide, cols, rows, D, fold);
    else
        runCells<Ops, uint16_t>(self, cost, guide, cols, rows, D, fold);
    return 0;
}

} // namespace

TreeFilter::TreeFilter()
{
    initWeights(0.05, 3, 0.0);
}

uint16_t TreeFilter::quarterOf(float w)
{
    // Rounds 4w to the nearest integer, halves up: w 0.925 gives 4, w 0.855 gives 3, w 0.5 gives
    // 2.
    return static_cast<uint16_t>(std::trunc(4.0f * w + 0.5f));
}

uint16_t TreeFilter::quarterUp(uint16_t parent, uint16_t child, uint16_t q)
{
    return sat16(parent + (sat16(static_cast<uint32_t>(child) * q) >> 2));
}

uint16_t TreeFilter::quarterDown(uint16_t child, uint16_t parent, uint16_t q)
{
    // With q 2 (w 0.5), k is 3, so child 100 and parent 200 give (300 + 400) >> 2 = 175, matching
    // the float step 0.75*100 + 0.5*200.
    const uint32_t k = 4u - (static_cast<uint32_t>(q) * q) / 4u;
    return static_cast<uint16_t>(
        sat16(static_cast<uint32_t>(sat16(child * k)) + sat16(static_cast<uint32_t>(parent) * q)) >> 2);
}

void TreeFilter::initWeights(double sigma, int limit, double offset)
{
    for (int t = 0; t < 256; ++t) {
        // Distances at or above limit become 1000, so their weight is effectively 0; offset then
        // lowers every distance, clamped at 0. With the constructor's sigma 0.05 and limit 3, t 0
        // gives 1, t 1 about 0.925, t 2 about 0.855, and t 3 and above 0.
        double x = t < limit ? t / 255.0 : 1000.0;
        x -= offset / 255.0;
        const float w = static_cast<float>(std::exp(-std::max(x, 0.0) / sigma));
        m_weights[t] = w;
        m_oneMinusSquare[t] = 1.0f - w * w;
        m_quantisedWeights[t] = static_cast<uint16_t>(std::trunc(4.0f * w + 0.5f));
        m_quantisedWeights[256 + t] = static_cast<uint16_t>(std::trunc(4.0f * m_oneMinusSquare[t] + 0.5f));
    }
    m_sigma = sigma;
    m_limit = limit;
    m_offset = offset;
}

uint8_t TreeFilter::colorDistance(const uint8_t* a, const uint8_t* b) const
{
    // The distance is the largest absolute difference over the first three channels, so it stays
    // in 0..255 and indexes the tables directly.
    return static_cast<uint8_t>(std::max(std::abs(a[0] - b[0]),
                                         std::max(std::abs(a[1] - b[1]), std::abs(a[2] - b[2]))));
}

bool TreeFilter::fits(const cv::Mat& cost, int D, const TreeStructure& tree)
{
    if ((cost.type() != CV_32FC1 && cost.type() != CV_16UC1) || !cost.isContinuous() || D < 1)
        return false;
    // The tree may hold fewer nodes than pixels, but the volume must hold one line for every
    // pixel.
    if (tree.nodeCount > tree.pixels() || tree.parent.empty() || tree.weightToParent.empty())
        return false;
    return cost.total() >= static_cast<size_t>(tree.pixels()) * D;
}

bool TreeFilter::cellsFit(const cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D)
{
    if ((cost.type() != CV_32FC1 && cost.type() != CV_16UC1) || !cost.isContinuous() || D < 1 ||
        cols < 0 || rows < 0)
        return false;
    if (guide.depth() != CV_8U || guide.channels() < 3 || guide.rows < rows || guide.cols < cols)
        return false;
    // rows and cols may be smaller than the guide; the product is formed in size_t.
    return cost.total() >= static_cast<size_t>(cols) * rows * D;
}

int TreeFilter::filter(cv::Mat& cost, int D, const TreeStructure& tree)
{
    if (!fits(cost, D, tree))
        return -1;
    return filterWith<LineOps>(cost, D, tree);
}

int TreeFilter::foldCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D)
{
    if (!cellsFit(cost, guide, cols, rows, D))
        return -1;
    return cellsWith<LineOps>(*this, cost, guide, cols, rows, D, true);
}

int TreeFilter::spreadCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D)
{
    if (!cellsFit(cost, guide, cols, rows, D))
        return -1;
    return cellsWith<LineOps>(*this, cost, guide, cols, rows, D, false);
}

// Same checks as the base class; only the line-step policy differs.
int TreeFilterSSE::filter(cv::Mat& cost, int D, const TreeStructure& tree)
{
    if (!fits(cost, D, tree))
        return -1;
    return filterWith<VectorOps>(cost, D, tree);
}

int TreeFilterSSE::foldCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D)
{
    if (!cellsFit(cost, guide, cols, rows, D))
        return -1;
    return cellsWith<VectorOps>(*this, cost, guide, cols, rows, D, true);
}

int TreeFilterSSE::spreadCells(cv::Mat& cost, const cv::Mat& guide, int cols, int rows, int D)
{
    if (!cellsFit(cost, guide, cols, rows, D))
        return -1;
    return cellsWith<VectorOps>(*this, cost, guide, cols, rows, D, false);
}

uint8_t TreeFilterSSE::colorDistance(const uint8_t* a, const uint8_t* b) const
{
    return TreeFilter::colorDistance(a, b);
}

} // namespace halvern_sdk::zarun
