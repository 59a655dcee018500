/*
 * Builds and post-processes cost volumes for the non-local matcher. computeCostVolume fills a
 * pixel-major volume line by line through freshCostLine, selectDisparities picks each pixel's
 * disparity with selectPlain's uniqueness test, and refineSubpixel then adjusts the picked values
 * in place. The view conversions re-index a volume between left and right pixel positions, and the
 * warps move a finished disparity map into the other view. The volume routines first check type
 * and size through the anonymous-namespace helpers and return -1 or nothing, without writing their
 * output, when a check fails. The similarity tables are filled by the constructor and again only
 * by initWeightTable.
 */
#include "zarun/stereo/dense_stereo/DisparityCostVolume.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace halvern_sdk::zarun {

namespace {

bool isCostType(const cv::Mat& cost)
{
    return cost.type() == CV_32FC1 || cost.type() == CV_16UC1;
}

bool isImageType(int type)
{
    return type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4;
}

// Volume rows and pixels per row that are actually there, whatever the
// caller claims.
bool volumeHolds(const cv::Mat& cost, int rows, int cols, int D)
{
    // The product is taken in 64 bits so a large cols * D cannot wrap past the int range.
    return D > 0 && rows >= 0 && cols >= 0 && cost.rows >= rows &&
           static_cast<int64_t>(cost.cols) >= static_cast<int64_t>(cols) * D;
}

// Right-view pixel x at disparity d is the left-view pixel x + d at the same disparity; where x +
// d leaves the row, the previous disparity's cost is repeated. d = 0 always reads the source
// because x < cols, so line[d - 1] is never reached with d = 0.
template <typename T>
void toRight(cv::Mat& dst, const cv::Mat& src, int rows, int cols, int D)
{
    for (int y = 0; y < rows; ++y) {
        const T* s = src.ptr<T>(y);
        T* o = dst.ptr<T>(y);
        for (int x = 0; x < cols; ++x) {
            T* line = o + static_cast<size_t>(x) * D;
            for (int d = 0; d < D; ++d)
                line[d] = (x + d < cols) ? s[static_cast<size_t>(x + d) * D + d] : line[d - 1];
        }
    }
}

// Scatters instead of gathering: left pixel x + d receives right pixel x's cost at d. The zero
// fill stays in the entries no right pixel reaches, that is, disparities above the left pixel's
// index; for example, left pixel 2 keeps 0 from d = 3 on.
template <typename T>
void toLeft(cv::Mat& dst, const cv::Mat& src, int rows, int cols, int D)
{
    dst.setTo(0);
    for (int y = 0; y < rows; ++y) {
        const T* s = src.ptr<T>(y);
        T* o = dst.ptr<T>(y);
        for (int x = 0; x < cols; ++x)
            for (int d = 0; d < D && x + d < cols; ++d)
                o[static_cast<size_t>(x + d) * D + d] = s[static_cast<size_t>(x) * D + d];
    }
}

template <typename T>
void refine(cv::Mat& disparity, const cv::Mat& cost, int rows, int cols, int D)
{
    for (int y = 0; y < rows; ++y) {
        int16_t* disp = disparity.ptr<int16_t>(y);
        const T* c = cost.ptr<T>(y);
        for (int x = 0; x < cols; ++x) {
            const int v = disp[x];
            const int k = v / 16;
            // Skips invalid values, peaks on the first or last disparity where a neighbour is
            // missing, and, below, flat or concave triples (den <= 0) that have no minimum vertex.
            if (v < 0 || k < 1 || k > D - 2)
                continue;
            const T* line = c + static_cast<size_t>(x) * D;
            const float cm = static_cast<float>(line[k - 1]);
            const float c0 = static_cast<float>(line[k]);
            const float cp = static_cast<float>(line[k + 1]);
            const float den = cm + cp - 2.0f * c0;
            if (den <= 0.0f)
                continue;
            // The vertex lies (cm - cp) / (2 den) pixels from k, which is 8 (cm - cp) / den
            // sixteenths. For example, cm = 10, c0 = 4, cp = 6 gives den = 8 and 4.5, which casts
            // to 4. The cast truncates toward zero, so -4 + 0.5 becomes -3.
            const int delta = static_cast<int>((cm - cp) * 8.0f / den + 0.5f);
            // An offset of a full pixel or more leaves the disparity as selected.
            if (delta >= -15 && delta <= 15)
                disp[x] = static_cast<int16_t>(v + delta);
        }
    }
}

void warp(cv::Mat& dst, const cv::Mat& src, int sign, int16_t invalid)
{
    if (src.type() != CV_16SC1)
        return;
    if (dst.size() != src.size() || dst.type() != src.type())
        dst.create(src.size(), src.type());
    // Clearing to the invalid value first lets any valid disparity take an empty target, since v
    // >= 0 exceeds the -16 the callers pass; after that, v > o[t] keeps the larger disparity.
    // Example: x = 20 and v = 80 with sign -1 land at column 15.
    dst.setTo(invalid);
    for (int y = 0; y < src.rows; ++y) {
        const int16_t* s = src.ptr<int16_t>(y);
        int16_t* o = dst.ptr<int16_t>(y);
        for (int x = 0; x < src.cols; ++x) {
            const int v = s[x];
            if (v < 0)
                continue;
            const int t = x + sign * (v / 16);
            if (t >= 0 && t < src.cols && v > o[t])
                o[t] = static_cast<int16_t>(v);
        }
    }
}

using VolumeReindex = void (*)(cv::Mat&, const cv::Mat&, int, int, int);

// Checks the source, gives `dst` its size and type, and runs the variant for
// the volume's element type.
void reindexVolume(cv::Mat& dst, const cv::Mat& src, int rows, int cols, int D, VolumeReindex asFloat,
                   VolumeReindex asUint16)
{
    // A failed check returns before dst is touched, so dst keeps whatever it held.
    if (!isCostType(src) || !volumeHolds(src, rows, cols, D))
        return;
    if (dst.size() != src.size() || dst.type() != src.type())
        dst.create(src.size(), src.type());
    if (src.type() == CV_32FC1)
        asFloat(dst, src, rows, cols, D);
    else
        asUint16(dst, src, rows, cols, D);
}

} // namespace

DisparityCostVolume::DisparityCostVolume()
{
    // With sigma 0.05 and limit 3, t = 0, 1 and 2 weigh 1, about 0.92 and about 0.85 (quantised 4,
    // 4 and 3); every t from 3 on is treated as 1000 and weighs 0.
    initWeightTable(0.05, 3, 0.0);
}

int DisparityCostVolume::initWeightTable(double sigma, int limit, double offset)
{
    for (int t = 0; t < 256; ++t) {
        double x = t < limit ? t / 255.0 : 1000.0;
        // The offset is subtracted before the clamp at zero, so distances up to the offset keep
        // the full weight 1.
        x -= offset / 255.0;
        const double w = std::exp(-std::max(x, 0.0) / sigma);
        m_similarity[t] = static_cast<float>(w);
        // Rounding the stored float to quarter units gives values 0..4.
        m_quantised[t] = static_cast<uint16_t>(std::trunc(4.0 * m_similarity[t] + 0.5));
    }
    return 0;
}

uint8_t DisparityCostVolume::colorDistance(const uint8_t* a, const uint8_t* b) const
{
    const int d0 = std::abs(a[0] - b[0]);
    const int d1 = std::abs(a[1] - b[1]);
    const int d2 = std::abs(a[2] - b[2]);
    return static_cast<uint8_t>(std::max(d0, std::max(d1, d2)));
}

int16_t DisparityCostVolume::selectPlain(const float* line, int D, float uniqueness,
                                         float none) const
{
    float m = line[0];
    int best = 0;
    // Strict < keeps the first index of a tied minimum.
    for (int d = 1; d < D; ++d)
        if (line[d] < m) {
            m = line[d];
            best = d;
        }
    float m2 = none;
    // The runner-up excludes best and its two neighbours, so a broad valley does not fail the
    // test. When no cost lies outside (D <= 3 around the middle), m2 stays at `none`, the largest
    // value of the volume type.
    for (int d = 0; d < D; ++d)
        if ((d < best - 1 || d > best + 1) && line[d] < m2)
            m2 = line[d];
    // Example: m = 10 with uniqueness 0.15 accepts best only if every cost outside the valley is
    // at least 11.5; the accepted value is best in sixteenths.
    return m2 >= m * (1.0f + uniqueness) ? static_cast<int16_t>(best * 16) : m_invalid;
}

int DisparityCostVolume::selectDisparities(cv::Mat& disparity, const cv::Mat& cost, int rows,
                                           int cols, int D, float uniqueness)
{
    if (!isCostType(cost) || !volumeHolds(cost, rows, cols, D) ||
        disparity.type() != CV_16SC1 || disparity.rows < rows || disparity.cols < cols)
        return -1;
    // One reused buffer widens each 16-bit line so that both element types share selectPlain;
    // 65535 is the largest 16-bit cost.
    std::vector<float> line(D);
    const bool isFloat = cost.type() == CV_32FC1;
    for (int y = 0; y < rows; ++y) {
        int16_t* disp = disparity.ptr<int16_t>(y);
        for (int x = 0; x < cols; ++x) {
            if (isFloat) {
                disp[x] = selectPlain(cost.ptr<float>(y) + static_cast<size_t>(x) * D, D,
                                      uniqueness, FLT_MAX);
            } else {
                const uint16_t* c = cost.ptr<uint16_t>(y) + static_cast<size_t>(x) * D;
                for (int d = 0; d < D; ++d)
                    line[d] = c[d];
                disp[x] = selectPlain(line.data(), D, uniqueness, 65535.0f);
            }
        }
    }
    return 0;
}

int DisparityCostVolume::aggregateMultiScale(cv::Mat&, int, const cv::Mat&, int, int, int,
                                             uint8_t, float)
{
    return -1;
}

void DisparityCostVolume::freshCostLine(float* out, const cv::Mat& left, const cv::Mat& right,
                                        int y, int col, int D, int truncation, bool rightView)
{
    const int cn = left.channels();
    const int imageCols = left.cols;
    const uint8_t* own = (rightView ? right : left).ptr<uint8_t>(y);
    const uint8_t* other = (rightView ? left : right).ptr<uint8_t>(y);
    const uint8_t* p = own + static_cast<size_t>(col) * cn;
    for (int d = 0; d < D; ++d) {
        // The left view matches column col with col - d of the right image; the right view matches
        // col with col + d of the left image.
        const int partner = rightView ? col + d : col - d;
        if (partner < 0 || partner >= imageCols) {
            // Only the right view runs past the row: it repeats the last cost.
            out[d] = d > 0 ? out[d - 1] : static_cast<float>(truncation);
            continue;
        }
        const uint8_t* q = other + static_cast<size_t>(partner) * cn;
        // Sum of absolute differences over channel 0, or over channels 0..2 for 3- and 4-channel
        // images (a fourth channel is not read), clamped to truncation. For example, (100, 50, 20)
        // against (90, 60, 20) sums to 20 and clamps to 15 with truncation 15.
        int sum = std::abs(p[0] - q[0]);
        if (cn >= 3)
            sum += std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]);
        out[d] = static_cast<float>(std::min(truncation, sum));
    }
}

int DisparityCostVolume::computeCostVolume(cv::Mat& cost, const cv::Mat& left,
                                           const cv::Mat& right, const cv::Mat*, const cv::Mat*,
                                           int cols, int rows, int D, int truncation,
                                           int firstColumn, int step, bool rightView)
{
    if (left.type() != right.type() || !isImageType(left.type()) || left.size() != right.size())
        return -1;
    if (!isCostType(cost))
        return -1;
    if (step < 1 || D < 1 || rows > left.rows || cols > left.cols || firstColumn < 0)
        return -1;
    const bool isFloat = cost.type() == CV_32FC1;
    // Volume pixels per row; columns beyond the last whole line are never written.
    const int pixels = cost.cols / D;
    std::vector<float> line(D);
    // Only image rows that are multiples of step are computed, with row y going into volume row y
    // / step. The loops stop when the volume runs out of rows or pixels instead of failing.
    for (int y = 0; y < rows; y += step) {
        const int vr = y / step;
        if (vr >= cost.rows)
            break;
        for (int x = firstColumn; x < cols; x += step) {
            // Example: firstColumn 64 and step 2 put image column 68 at volume pixel 2.
            const int p = (x - firstColumn) / step;
            if (p >= pixels)
                break;
            freshCostLine(line.data(), left, right, y, x, D, truncation, rightView);
            if (isFloat) {
                std::copy(line.begin(), line.end(), cost.ptr<float>(vr) + static_cast<size_t>(p) * D);
            } else {
                uint16_t* o = cost.ptr<uint16_t>(vr) + static_cast<size_t>(p) * D;
                for (int d = 0; d < D; ++d)
                    o[d] = static_cast<uint16_t>(line[d]);
            }
        }
    }
    return 0;
}

void DisparityCostVolume::refineSubpixel(cv::Mat& disparity, const cv::Mat& cost, int rows,
                                         int cols, int D)
{
    if (!isCostType(cost) || !volumeHolds(cost, rows, cols, D) ||
        disparity.type() != CV_16SC1 || disparity.rows < rows || disparity.cols < cols)
        return;
    if (cost.type() == CV_32FC1)
        refine<float>(disparity, cost, rows, cols, D);
    else
        refine<uint16_t>(disparity, cost, rows, cols, D);
}

void DisparityCostVolume::leftToRightVolume(cv::Mat& dst, const cv::Mat& src, int rows, int cols,
                                            int D)
{
    reindexVolume(dst, src, rows, cols, D, toRight<float>, toRight<uint16_t>);
}

void DisparityCostVolume::rightToLeftVolume(cv::Mat& dst, const cv::Mat& src, int rows, int cols,
                                            int D)
{
    reindexVolume(dst, src, rows, cols, D, toLeft<float>, toLeft<uint16_t>);
}

void DisparityCostVolume::makePlanar(cv::Mat& dst, const cv::Mat& src)
{
    const int n = src.channels();
    dst.create(src.rows * n, src.cols, CV_8UC1);
    if (src.depth() != CV_8U || (n != 3 && n != 4))
        return;
    for (int y = 0; y < src.rows; ++y) {
        const uint8_t* s = src.ptr<uint8_t>(y);
        for (int j = 0; j < n; ++j) {
            // Example: with n = 3, channel 1 of image row 2 lands in row 7.
            uint8_t* o = dst.ptr<uint8_t>(y * n + j);
            for (int x = 0; x < src.cols; ++x)
                o[x] = s[x * n + j];
        }
    }
}

void DisparityCostVolume::warpDisparityToRight(cv::Mat& dst, const cv::Mat& src) const
{
    // A left-view pixel x with disparity v matches right column x - v/16, hence sign -1.
    warp(dst, src, -1, m_invalid);
}

void DisparityCostVolume::warpDisparityToLeft(cv::Mat& dst, const cv::Mat& src) const
{
    // A right-view pixel x matches left column x + v/16, hence sign +1.
    warp(dst, src, 1, m_invalid);
}

} // namespace halvern_sdk::zarun
