/*
 * Shared helpers of the local aggregation: guide checks, pixel access, weighted line accumulation
 * and the joint upsampling template. upsample fills a full-resolution disparity map from a
 * half-resolution volume. Even pixels of even rows take their half-resolution line directly. Odd
 * pixels blend a fresh full-resolution cost with guide-weighted lines of their neighbours, and two
 * row buffers of odd-column lines let each odd row draw on the rows above and below. The T
 * overloads of addWeighted choose float or quantised weights, so one template body serves both
 * volume types.
 */
#pragma once
// Shared body of the joint upsampling, for the plain and the vectorised
// selection. Internal to the dense matcher.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace halvern_sdk::zarun::detail {

inline bool isGuide(const cv::Mat& guide, int rows, int cols)
{
    // The guide must be 8-bit, with at least three channels, and cover rows × cols.
    return guide.depth() == CV_8U && guide.channels() >= 3 && guide.rows >= rows &&
           guide.cols >= cols;
}

inline const uint8_t* guidePixel(const cv::Mat& guide, int y, int x)
{
    // Points to pixel x's first channel; channels are interleaved.
    return guide.ptr<uint8_t>(y) + static_cast<size_t>(x) * guide.channels();
}

// dst += w * src over a line: float weights on float lines; quarter-unit
// weights on 16-bit lines, wrapping modulo 65536 as the 16-bit scheme does.
inline void addWeighted(float* dst, const float* src, float w, uint16_t, int D)
{
    for (int d = 0; d < D; ++d)
        dst[d] += w * src[d];
}

// The float weight is ignored here; callers pass both so the template compiles for either T.
inline void addWeighted(uint16_t* dst, const uint16_t* src, float, uint16_t q, int D)
{
    for (int d = 0; d < D; ++d)
        dst[d] = static_cast<uint16_t>(dst[d] + q * src[d]);
}

// `Owner` gives colorDistance, similarityTable, quantisedTable and freshLine;
// `select(line, D)` turns one line into a disparity.
template <typename T, typename Owner, typename Select>
int upsample(const Owner& owner, cv::Mat& disparity, const cv::Mat& half, const cv::Mat& left,
             const cv::Mat& right, const cv::Mat& guide, int cols, int rows, int D, int truncation,
             bool rightView, Select select)
{
    // halfCols is the number of half-resolution lines per row.
    const int halfCols = half.cols / D;
    const float* W = owner.similarityTable();
    const uint16_t* Q = owner.quantisedTable();
    std::vector<float> fresh(D);
    // The two buffers hold one line per odd column of an even row, cols / 2 + 1 lines, e.g. cols =
    // 7 gives 4.
    std::vector<T> prevL(static_cast<size_t>(cols / 2 + 1) * D);
    std::vector<T> curL(prevL.size());
    std::vector<T> scratch(2 * static_cast<size_t>(D));
    auto freshInto = [&](T* out, int y, int x) {
        // Fresh costs are asked at column D + x.
        owner.freshCostLine(fresh.data(), left, right, y, D + x, D, truncation, rightView);
        for (int d = 0; d < D; ++d)
            out[d] = static_cast<T>(fresh[d]);
    };
    auto weight = [&](int y0, int x0, int y1, int x1, float& w, uint16_t& q) {
        const uint8_t t = owner.colorDistance(guidePixel(guide, y0, x0), guidePixel(guide, y1, x1));
        w = W[t];
        q = Q[t];
    };
    float w = 0.0f;
    uint16_t q = 0;
    // Each even row y maps to half row y / 2; the loop also stops when the half volume runs out of
    // rows.
    for (int y = 0; y < rows && y / 2 < half.rows; y += 2) {
        const T* H = half.ptr<T>(y / 2);
        int16_t* dispEven = disparity.ptr<int16_t>(y);
        for (int x = 0; x + 1 < cols && x / 2 < halfCols; x += 2) {
            T* L = curL.data() + static_cast<size_t>(x / 2) * D;
            // The odd pixel starts from its fresh cost and gains the half lines of its even
            // neighbours x and x + 2.
            freshInto(L, y, x + 1);
            weight(y, x, y, x + 1, w, q);
            addWeighted(L, H + static_cast<size_t>(x / 2) * D, w, q, D);
            // On even widths the pixel x + 2 lies outside the row.
            if (x + 2 < cols && x / 2 + 1 < halfCols) {
                weight(y, x + 2, y, x + 1, w, q);
                addWeighted(L, H + static_cast<size_t>(x / 2 + 1) * D, w, q, D);
            }
            // The even pixel takes its half-resolution line as it is.
            dispEven[x] = select(H + static_cast<size_t>(x / 2) * D, D);
            dispEven[x + 1] = select(L, D);
        }
        // The odd row y - 1 is handled once even row y is done, so lines from both rows above and
        // below exist.
        if (y >= 2) {
            const T* Hup = half.ptr<T>(y / 2 - 1);
            int16_t* dispOdd = disparity.ptr<int16_t>(y - 1);
            for (int x = 0; x < cols && x / 2 < halfCols; x += 2) {
                T* a = scratch.data();
                // Even columns of the odd row blend the half lines from the rows above and below.
                freshInto(a, y - 1, x);
                weight(y - 1, x, y - 2, x, w, q);
                addWeighted(a, Hup + static_cast<size_t>(x / 2) * D, w, q, D);
                weight(y - 1, x, y, x, w, q);
                addWeighted(a, H + static_cast<size_t>(x / 2) * D, w, q, D);
                dispOdd[x] = select(a, D);
                if (x + 1 < cols) {
                    T* b = scratch.data() + D;
                    freshInto(b, y - 1, x + 1);
                    weight(y - 1, x + 1, y - 2, x + 1, w, q);
                    // Odd columns of the odd row blend the odd-column lines kept for rows y - 2
                    // (prevL) and y (curL).
                    addWeighted(b, prevL.data() + static_cast<size_t>(x / 2) * D, w, q, D);
                    weight(y - 1, x + 1, y, x + 1, w, q);
                    addWeighted(b, curL.data() + static_cast<size_t>(x / 2) * D, w, q, D);
                    dispOdd[x + 1] = select(b, D);
                }
            }
        }
        // Row y's odd-column lines become the upper neighbours for the next odd row.
        std::swap(prevL, curL);
    }
    return 0;
}

} // namespace halvern_sdk::zarun::detail
