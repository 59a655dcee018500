/*
 * Provides SSE versions of four cost-volume operations: computing the cost, selecting disparities,
 * a multi-scale weighted aggregation and the joint upsampling. Selection reduces each pixel's cost
 * line to per-class minima over disparities modulo 4 (float) or modulo 8 (16-bit). One shared rule
 * in decide then chooses the result, and both the vector kernels and the scalar selectClasses feed
 * it. computeCostVolume takes the vector path only when D is a multiple of 16, the truncation fits
 * a byte and firstColumn ≥ D - 1; it hands every other case to the base class. The public entry
 * points check types and sizes, return -1 on bad input and 0 otherwise, and write into the
 * caller's matrices.
 */
#include "zarun/stereo/dense_stereo/DisparityCostVolumeSSE.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "zarun/stereo/dense_stereo/DenseSimd.h"
#include "zarun/stereo/dense_stereo/LocalAggregationDetail.h"

namespace halvern_sdk::zarun {

namespace {

// Accepts 8-bit images with one, three or four channels.
bool isImageType(int type)
{
    return type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4;
}

// The decision of the class rule from K class minima and the first disparity
// of each class minimum.
template <typename V>
int16_t decide(const V* mins, const int* firsts, int K, int D, float ratio, int16_t invalid)
{
    // m is the smallest class minimum and L the largest; the ratio test below compares them.
    V m = mins[0];
    V L = mins[0];
    for (int k = 1; k < K; ++k) {
        m = std::min(m, mins[k]);
        L = std::max(L, mins[k]);
    }
    int best = D;
    // Only classes whose minimum equals m compete, and the smallest first index wins, e.g. mins
    // {10,12,15,11} with firsts {8,5,2,3} gives m = 10, L = 15, best = 8.
    for (int k = 0; k < K; ++k)
        if (mins[k] == m)
            best = std::min(best, firsts[k]);
    // With the example above and ratio 1.2, 12 ≤ 15 passes and 128 is returned; ratio 1.6 gives 16
    // > 15 and the line is invalid. best ≥ D - 1 also rejects the last disparity.
    if (static_cast<float>(m) * ratio > static_cast<float>(L) || best >= D - 1)
        return invalid;
    // The result is in 1/16 units, so disparity 8 becomes 128; best * 16 fits int16 only for best
    // below 2048.
    return static_cast<int16_t>(best * 16);
}

// Reference form, for D that the vector kernels do not cover.
template <typename V>
int16_t selectClasses(const V* line, int D, int K, float ratio, int16_t invalid)
{
    // Eight slots cover both K = 4 and K = 8 as passed by selectLine.
    V mins[8] = {};
    int firsts[8] = {};
    // For D < K only D classes exist, each holding a single entry; e.g. D = 3, K = 4 fills classes
    // 0..2 and the loop below never runs.
    const int classes = std::min(K, D);
    for (int k = 0; k < classes; ++k) {
        mins[k] = line[k];
        firsts[k] = k;
    }
    for (int d = classes; d < D; ++d) {
        const int k = d % K;
        // The strict comparison keeps the earlier disparity on ties, so firsts[k] is the smallest
        // index reaching the class minimum.
        if (line[d] < mins[k]) {
            mins[k] = line[d];
            firsts[k] = d;
        }
    }
    return decide(mins, firsts, classes, D, ratio, invalid);
}

#if ZARUN_DENSE_SIMD
ZARUN_SIMD_TARGET int16_t selectFloat4(const float* line, int D, float ratio, int16_t invalid)
{
    // Lane k starts at line[k] and tracks disparities d ≡ k (mod 4); selectLine only calls this
    // with D ≥ 4 and a multiple of 4, so every load stays inside the line.
    __m128 vmin = _mm_loadu_ps(line);
    __m128i idx = _mm_setr_epi32(0, 1, 2, 3);
    __m128i best = idx;
    const __m128i four = _mm_set1_epi32(4);
    for (int d = 4; d < D; d += 4) {
        idx = _mm_add_epi32(idx, four);
        const __m128 v = _mm_loadu_ps(line + d);
        // As in selectClasses, equal costs keep the earlier index; the mask is all ones across
        // each 32-bit lane, so the byte-wise blend moves whole indices.
        const __m128 lt = _mm_cmplt_ps(v, vmin);
        vmin = _mm_blendv_ps(vmin, v, lt);
        best = _mm_blendv_epi8(best, idx, _mm_castps_si128(lt));
    }
    alignas(16) float mins[4];
    alignas(16) int firsts[4];
    _mm_store_ps(mins, vmin);
    _mm_store_si128(reinterpret_cast<__m128i*>(firsts), best);
    return decide(mins, firsts, 4, D, ratio, invalid);
}

ZARUN_SIMD_TARGET int16_t selectU16x8(const uint16_t* line, int D, float ratio, int16_t invalid)
{
    __m128i vmin = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line));
    // Indices are 16-bit lanes, so disparities up to 32767 are represented.
    __m128i idx = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
    __m128i best = idx;
    const __m128i eight = _mm_set1_epi16(8);
    const __m128i ones = _mm_set1_epi32(-1);
    for (int d = 8; d < D; d += 8) {
        idx = _mm_add_epi16(idx, eight);
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + d));
        // v < vmin (unsigned) exactly when max(v, vmin) is not v.
        const __m128i lt = _mm_xor_si128(_mm_cmpeq_epi16(_mm_max_epu16(v, vmin), v), ones);
        vmin = _mm_min_epu16(v, vmin);
        best = _mm_blendv_epi8(best, idx, lt);
    }
    alignas(16) uint16_t mins[8];
    alignas(16) int16_t firsts16[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(mins), vmin);
    _mm_store_si128(reinterpret_cast<__m128i*>(firsts16), best);
    // The indices are widened to int because decide takes int firsts.
    int firsts[8] = {};
    for (int k = 0; k < 8; ++k)
        firsts[k] = firsts16[k];
    return decide(mins, firsts, 8, D, ratio, invalid);
}

ZARUN_SIMD_TARGET inline __m128i absDiff(__m128i a, __m128i b)
{
    // One of the two saturating differences is always zero, so OR gives |a - b|; e.g. a = 10, b =
    // 30 gives 0 | 20 = 20.
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

ZARUN_SIMD_TARGET inline void store16(float* out, __m128i s)
{
    // Bytes 0-3 are widened first; the 4-, 8- and 12-byte shifts bring the next groups of four
    // down, giving 16 floats.
    _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(s)));
    _mm_storeu_ps(out + 4, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(s, 4))));
    _mm_storeu_ps(out + 8, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(s, 8))));
    _mm_storeu_ps(out + 12, _mm_cvtepi32_ps(_mm_cvtepu8_epi32(_mm_srli_si128(s, 12))));
}

ZARUN_SIMD_TARGET inline void store16(uint16_t* out, __m128i s)
{
    // Two groups of eight bytes become sixteen 16-bit values.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_cvtepu8_epi16(s));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_cvtepu8_epi16(_mm_srli_si128(s, 8)));
}

// One cost line from the pixel `own` (channels broadcast) and the other
// image's channel rows starting at `start` (the partner of the block's first
// byte). Left view: blocks are read forwards and reversed, filling D-1 down.
template <typename T>
ZARUN_SIMD_TARGET void costLine(T* out, const uint8_t* own, const uint8_t* const* rows,
                                int channels, int start, int D, uint8_t truncation, bool rightView)
{
    // The truncation fits in a byte because computeCostVolume only comes here for 0..255.
    const __m128i t = _mm_set1_epi8(static_cast<char>(truncation));
    const __m128i reverse = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    // The own pixel's channel values are broadcast to all 16 bytes, so one subtraction covers 16
    // candidate columns.
    const __m128i p0 = _mm_set1_epi8(static_cast<char>(own[0]));
    __m128i p1 = p0;
    __m128i p2 = p0;
    // Single-channel images use only p0; for four channels the fourth is ignored.
    if (channels >= 3) {
        p1 = _mm_set1_epi8(static_cast<char>(own[1]));
        p2 = _mm_set1_epi8(static_cast<char>(own[2]));
    }
    for (int b = 0; b < D / 16; ++b) {
        // Each channel row holds one channel of an image row contiguously, so 16 loaded bytes are
        // 16 consecutive columns.
        const int at = start + 16 * b;
        __m128i s = absDiff(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + at)), p0);
        if (channels >= 3) {
            // Saturating adds cap the channel sum at 255 before the truncation clamp.
            s = _mm_adds_epu8(s, absDiff(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[1] + at)), p1));
            s = _mm_adds_epu8(s, absDiff(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[2] + at)), p2));
        }
        s = _mm_min_epu8(s, t);
        if (rightView) {
            // Right view: out[d] compares with column start + d = x + d.
            store16(out + 16 * b, s);
        } else {
            // Left view: out[D-16-16b+i] = s[15-i], which is column x-D+1+16b+15-i = x - d for d =
            // D-16-16b+i; e.g. D = 16 puts column x in out[0] and column x-15 in out[15].
            store16(out + D - 16 - 16 * b, _mm_shuffle_epi8(s, reverse));
        }
    }
}

ZARUN_SIMD_TARGET void axpy(float* dst, const float* src, float w, int D)
{
    const __m128 vw = _mm_set1_ps(w);
    int d = 0;
    // The scalar tail covers D not a multiple of 4; e.g. D = 6 takes one vector step and two
    // scalar ones.
    for (; d + 4 <= D; d += 4)
        _mm_storeu_ps(dst + d, _mm_add_ps(_mm_loadu_ps(dst + d), _mm_mul_ps(vw, _mm_loadu_ps(src + d))));
    for (; d < D; ++d)
        dst[d] += w * src[d];
}
#else
void axpy(float* dst, const float* src, float w, int D)
{
    for (int d = 0; d < D; ++d)
        dst[d] += w * src[d];
}
#endif

template <typename T>
int vectorCost(const DisparityCostVolume& self, cv::Mat& cost, const cv::Mat& left,
               const cv::Mat& right, const cv::Mat* leftPlanar, const cv::Mat* rightPlanar,
               int cols, int rows, int D, int truncation, int firstColumn, int step, bool rightView)
{
#if ZARUN_DENSE_SIMD
    // right has the same type, as computeCostVolume checks before calling.
    const int cn = left.channels();
    const cv::Mat& ownImage = rightView ? right : left;
    const cv::Mat& otherImage = rightView ? left : right;
    const cv::Mat* given = rightView ? leftPlanar : rightPlanar;
    cv::Mat planar;
    // A one-channel image is already in planar form.
    if (cn == 1) {
        planar = otherImage;
    } else if (given && given->type() == CV_8UC1 && given->rows == otherImage.rows * cn &&
               given->cols == otherImage.cols) {
        planar = *given;
    } else {
        DisparityCostVolume::makePlanar(planar, otherImage);
    }
    // pixels is the number of cost lines per row; the vr and p checks stop the loops when the
    // volume is smaller than the sampled grid.
    const int pixels = cost.cols / D;
    std::vector<float> line(D);
    for (int y = 0; y < rows; y += step) {
        const int vr = y / step;
        if (vr >= cost.rows)
            break;
        const uint8_t* own = ownImage.ptr<uint8_t>(y);
        const uint8_t* channelRows[3];
        for (int j = 0; j < std::min(cn, 3); ++j)
            channelRows[j] = planar.ptr<uint8_t>(y * (cn == 1 ? 1 : cn) + j);
        for (int x = firstColumn; x < cols; x += step) {
            const int p = (x - firstColumn) / step;
            if (p >= pixels)
                break;
            T* out = cost.ptr<T>(vr) + static_cast<size_t>(p) * D;
            // firstColumn ≥ D - 1 keeps the left-view start at 0 or more, so only the right view
            // reaches the fallback, once x + D > cols.
            const int start = rightView ? x : x - D + 1;
            if (start < 0 || start + D > cols) {
                // Near the row's end (right view) the edge rule applies.
                self.freshCostLine(line.data(), left, right, y, x, D, truncation, rightView);
                // The fresh line is float and is converted to the volume's element type.
                for (int d = 0; d < D; ++d)
                    out[d] = static_cast<T>(line[d]);
                continue;
            }
            costLine(out, own + static_cast<size_t>(x) * cn, channelRows, cn, start, D,
                     static_cast<uint8_t>(truncation), rightView);
        }
    }
    return 0;
#else
    (void)self; (void)cost; (void)left; (void)right; (void)leftPlanar; (void)rightPlanar;
    (void)cols; (void)rows; (void)D; (void)truncation; (void)firstColumn; (void)step;
    (void)rightView;
    // computeCostVolume does not call this when ZARUN_DENSE_SIMD is off, because vectorForm is
    // then false.
    return 1;
#endif
}

} // namespace

int16_t DisparityCostVolumeSSE::selectLine(const float* line, int D, float uniqueness) const
{
    // E.g. u = 0.1 gives ratio 1.1: with m = 100, the largest class minimum must be at least 110
    // or the pixel is invalid.
    const float ratio = 1.0f + uniqueness;
#if ZARUN_DENSE_SIMD
    // Other D use the scalar selection over the same four classes.
    if (D >= 4 && D % 4 == 0)
        return selectFloat4(line, D, ratio, m_invalid);
#endif
    return selectClasses(line, D, 4, ratio, m_invalid);
}

int16_t DisparityCostVolumeSSE::selectLine(const uint16_t* line, int D, float uniqueness) const
{
    // The 16-bit rule uses twice the margin, e.g. u = 0.1 gives 1.2.
    const float ratio = 1.0f + 2.0f * uniqueness;
#if ZARUN_DENSE_SIMD
    if (D >= 8 && D % 8 == 0)
        return selectU16x8(line, D, ratio, m_invalid);
#endif
    return selectClasses(line, D, 8, ratio, m_invalid);
}

int DisparityCostVolumeSSE::selectDisparities(cv::Mat& disparity, const cv::Mat& cost, int rows,
                                              int cols, int D, float uniqueness)
{
    // The width is compared in 64 bits so that cols * D cannot overflow; on -1 the disparity map
    // is left untouched.
    if ((cost.type() != CV_32FC1 && cost.type() != CV_16UC1) || D < 1 || rows < 0 || cols < 0 ||
        cost.rows < rows || static_cast<int64_t>(cost.cols) < static_cast<int64_t>(cols) * D ||
        disparity.type() != CV_16SC1 || disparity.rows < rows || disparity.cols < cols)
        return -1;
    const bool isFloat = cost.type() == CV_32FC1;
    for (int y = 0; y < rows; ++y) {
        int16_t* disp = disparity.ptr<int16_t>(y);
        for (int x = 0; x < cols; ++x) {
            // Pixel x's line starts at x * D in cost row y.
            disp[x] = isFloat
                ? selectLine(cost.ptr<float>(y) + static_cast<size_t>(x) * D, D, uniqueness)
                : selectLine(cost.ptr<uint16_t>(y) + static_cast<size_t>(x) * D, D, uniqueness);
        }
    }
    return 0;
}

int DisparityCostVolumeSSE::computeCostVolume(cv::Mat& cost, const cv::Mat& left,
                                              const cv::Mat& right, const cv::Mat* leftPlanar,
                                              const cv::Mat* rightPlanar, int cols, int rows, int D,
                                              int truncation, int firstColumn, int step,
                                              bool rightView)
{
    if (left.type() != right.type() || !isImageType(left.type()) || left.size() != right.size())
        return -1;
    if (cost.type() != CV_32FC1 && cost.type() != CV_16UC1)
        return -1;
    if (step < 1 || D < 1 || rows > left.rows || cols > left.cols || firstColumn < 0)
        return -1;
    // A multiple of 16 fills whole blocks, a truncation in 0..255 fits the byte clamp, and
    // firstColumn ≥ D - 1 keeps left-view reads from starting before column 0.
    const bool vectorForm = ZARUN_DENSE_SIMD && D % 16 == 0 && truncation >= 0 &&
                            truncation <= 255 && firstColumn >= D - 1;
    if (!vectorForm)
        return DisparityCostVolume::computeCostVolume(cost, left, right, leftPlanar, rightPlanar,
                                                      cols, rows, D, truncation, firstColumn,
                                                      step, rightView);
    if (cost.type() == CV_32FC1)
        return vectorCost<float>(*this, cost, left, right, leftPlanar, rightPlanar, cols, rows, D,
                                 truncation, firstColumn, step, rightView);
    return vectorCost<uint16_t>(*this, cost, left, right, leftPlanar, rightPlanar, cols, rows, D,
                                truncation, firstColumn, step, rightView);
}

int DisparityCostVolumeSSE::aggregateMultiScale(cv::Mat& cost, int passes, const cv::Mat& guide,
                                                int cols, int rows, int D, uint8_t limit,
                                                float sigma)
{
    if (cost.type() != CV_32FC1 || D < 1 || cols < 0 || rows < 0 || cost.rows < rows ||
        static_cast<int64_t>(cost.cols) < static_cast<int64_t>(cols) * D ||
        !detail::isGuide(guide, rows, cols))
        return -1;
    // Distances up to limit get exp(-max(t-1,0)/(255 sigma)), so t = 0 and t = 1 both weigh 1;
    // e.g. sigma = 0.1, t = 26 gives exp(-25/25.5) ≈ 0.375. Larger distances get 0.
    float W5[256];
    for (int t = 0; t < 256; ++t)
        W5[t] = t <= limit ? static_cast<float>(std::exp(-std::max(t - 1, 0) / (255.0 * sigma)))
                           : 0.0f;
    const size_t rowLen = static_cast<size_t>(cols) * D;
    for (int k = 0; k < passes; ++k) {
        // Pass k uses spacing s = 1, 3, 5, ... and reads the previous pass's results in place.
        const int s = 2 * k + 1;
        // Centres x in [s, cols - s) need cols > 2s, and at least s + 1 rows are needed; s only
        // grows, so once this fails later passes would fail too.
        if (cols - s <= s || rows - s <= 0)
            break;
        // Rows y to y + s are in flight at once, and 3s ≥ s + 1 rows hold them.
        const int ringRows = 3 * s;
        std::vector<float> ring(static_cast<size_t>(ringRows) * rowLen, 0.0f);
        auto sum = [&](int y, int x) {
            return ring.data() + static_cast<size_t>(y % ringRows) * rowLen + static_cast<size_t>(x) * D;
        };
        auto C = [&](int y, int x) { return cost.ptr<float>(y) + static_cast<size_t>(x) * D; };
        // The weight is divided by the spacing, e.g. 0.375 at s = 3 becomes 0.125.
        auto weight = [&](int y0, int x0, int y1, int x1) {
            return W5[colorDistance(detail::guidePixel(guide, y0, x0),
                                    detail::guidePixel(guide, y1, x1))] / static_cast<float>(s);
        };
        for (int y = 0; y < rows - s; ++y) {
            // The ring row that row y + s reuses held a row already written
            // back; it starts empty, so no old sums leak into it.
            std::fill_n(ring.data() + static_cast<size_t>((y + s) % ringRows) * rowLen, rowLen, 0.0f);
            for (int x = s; x < cols - s; ++x) {
                const float* P = C(y, x);
                float* S = sum(y, x);
                // Only the right and the three lower neighbours are visited; each pair is also
                // added the other way below, so a centre receives its upper and left neighbours'
                // costs when those were centres.
                const float wr = weight(y, x, y, x + s);
                const float wbl = weight(y, x, y + s, x - s);
                const float wb = weight(y, x, y + s, x);
                const float wbr = weight(y, x, y + s, x + s);
                // The centre's own cost enters with weight 1.
                axpy(S, P, 1.0f, D);
                axpy(S, C(y, x + s), wr, D);
                axpy(S, C(y + s, x - s), wbl, D);
                axpy(S, C(y + s, x), wb, D);
                axpy(S, C(y + s, x + s), wbr, D);
                // Each neighbour's sum receives this centre's raw cost with the same weight.
                axpy(sum(y, x + s), P, wr, D);
                axpy(sum(y + s, x - s), P, wbl, D);
                axpy(sum(y + s, x), P, wb, D);
                axpy(sum(y + s, x + s), P, wbr, D);
            }
            // Row y has all its contributions; its own costs are read by no
            // later centre.
            std::copy_n(sum(y, s), static_cast<size_t>(cols - 2 * s) * D, C(y, s));
        }
    }
    // Returns 0 also when no pass could run.
    return 0;
}

int DisparityCostVolumeSSE::aggregateUpsampled(cv::Mat& disparity, const cv::Mat& halfCost,
                                               const cv::Mat& left, const cv::Mat& right,
                                               const cv::Mat& guide, int cols, int rows, int D,
                                               float uniqueness, int truncation, bool rightView)
{
    // left must be at least D + cols wide because upsample asks for fresh costs at column D + x.
    if (halfCost.type() != CV_32FC1 || D < 1 || cols < 0 || rows < 0 ||
        left.type() != right.type() || !isImageType(left.type()) || left.size() != right.size() ||
        left.rows < rows || left.cols < D + cols || !detail::isGuide(guide, rows, cols) ||
        disparity.type() != CV_16SC1 || disparity.rows < rows || disparity.cols < cols)
        return -1;
    // Same upsampling as the base class, but each line is decided by the class rule of selectLine.
    return detail::upsample<float>(*this, disparity, halfCost, left, right, guide, cols, rows, D,
                                   truncation, rightView, [&](const float* line, int n) {
                                       return selectLine(line, n, uniqueness);
                                   });
}

} // namespace halvern_sdk::zarun
