/*
 * Reimplements the block matcher's two prefilters on single-channel 8-bit images, row by row and
 * without state. The normalised response keeps running column sums of a window-by-window box with
 * the edge rows and columns repeated. It slides a horizontal sum over those column sums and
 * subtracts the scaled box sum from a weighted 3x3 cross around each pixel. The Sobel filter takes
 * the horizontal derivative with mirrored rows. Both pass every value through clipShift, so the
 * output lies in 0 .. 2 cap, with cap standing for zero.
 */
#include "zarun/stereo/dense_stereo/BlockMatchPrefilters.h"

#include <algorithm>
#include <vector>

namespace halvern_sdk::zarun {

namespace {

// 0 below -cap, 2 cap above cap, value + cap between.
inline uint8_t clipShift(int value, int cap)
{
    // With cap 31: -40 gives 0, 50 gives 62 and 5 gives 36.
    return static_cast<uint8_t>(value < -cap ? 0 : value > cap ? cap * 2 : value + cap);
}

} // namespace

void prefilterNormalisedResponse(const cv::Mat& src, cv::Mat& dst, int window, int cap)
{
    CV_Assert(src.type() == CV_8UC1 && window >= 3 && window % 2 == 1);
    const int rows = src.rows;
    const int cols = src.cols;
    cv::Mat out(rows, cols, CV_8UC1);
    if (rows == 0 || cols == 0) {
        dst = out;
        return;
    }
    const int half = window / 2;
    // scaleG and scaleS balance the cross's total weight of 8 against the window's pixel count.
    // For window 9: scaleG = 81/8 = 10, scaleS = 1034/20 = 51, and scaleG becomes 510. A flat
    // image of 100 then gives (800*510 - 8100*51) >> 10 = -5, which cap 31 maps to 26.
    int scaleG = window * window / 8;
    const int scaleS = (1024 + scaleG) / (scaleG * 2);
    scaleG *= scaleS;
    // Column sums of `window` rows with the top and bottom rows repeated.
    std::vector<int> buffer(cols + 2 * (half + 1));
    int* vsum = buffer.data() + half + 1;
    // Row 0 counts half+2 times and rows 1 .. half-1 count once, which is window rows in all. The
    // first step of the row loop then adds row half and drops one copy of row 0, leaving rows
    // -half .. half with row 0 repeated. With window 5 that is 4*r0 + r1, then 3*r0 + r1 + r2.
    for (int x = 0; x < cols; ++x)
        vsum[x] = src.at<uint8_t>(0, x) * (half + 2);
    for (int y = 1; y < half; ++y)
        for (int x = 0; x < cols; ++x)
            vsum[x] += src.at<uint8_t>(std::min(y, rows - 1), x);
    for (int y = 0; y < rows; ++y) {
        const uint8_t* top = src.ptr<uint8_t>(std::max(y - half - 1, 0));
        const uint8_t* bottom = src.ptr<uint8_t>(std::min(y + half, rows - 1));
        const uint8_t* prev = src.ptr<uint8_t>(std::max(y - 1, 0));
        const uint8_t* curr = src.ptr<uint8_t>(y);
        const uint8_t* next = src.ptr<uint8_t>(std::min(y + 1, rows - 1));
        uint8_t* o = out.ptr<uint8_t>(y);
        for (int x = 0; x < cols; ++x)
            vsum[x] += bottom[x] - top[x];
        for (int x = 0; x <= half; ++x) {
            // The half+1 padding slots on each side repeat the edge sums, so the sliding sum can
            // read vsum[x-half-1] and vsum[x+half] at either end without a bounds check.
            vsum[-x - 1] = vsum[0];
            vsum[cols + x] = vsum[cols - 1];
        }
        // A window centred on column 0, with column 0 repeated for the half columns to its left.
        int sum = vsum[0] * (half + 1);
        for (int x = 1; x <= half; ++x)
            sum += vsum[x];
        if (cols == 1) {
            const int val = ((curr[0] * 6 + prev[0] + next[0]) * scaleG - sum * scaleS) >> 10;
            o[0] = clipShift(val, cap);
            continue;
        }
        // At the edges the missing horizontal neighbour is replaced by the pixel itself. The
        // centre weight grows to 5 (to 6 for a single column), so the cross still sums to 8.
        int val = ((curr[0] * 5 + curr[1] + prev[0] + next[0]) * scaleG - sum * scaleS) >> 10;
        o[0] = clipShift(val, cap);
        int x = 1;
        for (; x < cols - 1; ++x) {
            sum += vsum[x + half] - vsum[x - half - 1];
            val = ((curr[x] * 4 + curr[x - 1] + curr[x + 1] + prev[x] + next[x]) * scaleG -
                   sum * scaleS) >> 10;
            o[x] = clipShift(val, cap);
        }
        sum += vsum[x + half] - vsum[x - half - 1];
        val = ((curr[x] * 5 + curr[x - 1] + prev[x] + next[x]) * scaleG - sum * scaleS) >> 10;
        o[x] = clipShift(val, cap);
    }
    dst = out;
}

void prefilterXSobel(const cv::Mat& src, cv::Mat& dst, int cap)
{
    CV_Assert(src.type() == CV_8UC1);
    const int rows = src.rows;
    const int cols = src.cols;
    cv::Mat out(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y) {
        // Rows beyond the image mirror without repeating the edge row.
        const int ya = y > 0 ? y - 1 : (rows > 1 ? 1 : 0);
        const int yb = y < rows - 1 ? y + 1 : (rows > 1 ? rows - 2 : 0);
        const uint8_t* r0 = src.ptr<uint8_t>(ya);
        const uint8_t* r1 = src.ptr<uint8_t>(y);
        const uint8_t* r2 = src.ptr<uint8_t>(yb);
        uint8_t* o = out.ptr<uint8_t>(y);
        // Only interior columns get a derivative; a single row uses itself for both vertical
        // neighbours.
        for (int x = 1; x < cols - 1; ++x) {
            const int v = (r0[x + 1] - r0[x - 1]) + 2 * (r1[x + 1] - r1[x - 1]) + (r2[x + 1] - r2[x - 1]);
            o[x] = clipShift(v, cap);
        }
        if (cols > 0) {
            // Edge columns get cap, the value that stands for no gradient.
            o[0] = clipShift(0, cap);
            o[cols - 1] = clipShift(0, cap);
        }
    }
    dst = out;
}

} // namespace halvern_sdk::zarun
