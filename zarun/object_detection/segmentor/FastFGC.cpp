/*
 * Marks corner pixels in the third image plane and folds the resulting mask into the running mask.
 * A pixel is a corner when at least kArc contiguous pixels of its 16-pixel circle of radius 3 are
 * all brighter than the centre plus the threshold, or all darker than the centre minus it. The
 * scalar isCorner gives the answer for one pixel. fastCornerMask runs the same test on 16 columns
 * at once when SIMD is built in. The scalar loop handles the columns the vector loop leaves.
 * Border pixels whose circle leaves the image stay 0.
 */
#include "zarun/object_detection/segmentor/FastFGC.h"

#include <algorithm>
#include <array>

#include <opencv2/core/hal/intrin.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

namespace fast_fgc {

// The circle, (column, row) offsets, in the order the arcs are counted.
constexpr std::array<std::array<int, 2>, 16> kCircle{{{0, 3},
                                                     {1, 3},
                                                     {2, 2},
                                                     {3, 1},
                                                     {3, 0},
                                                     {3, -1},
                                                     {2, -2},
                                                     {1, -3},
                                                     {0, -3},
                                                     {-1, -3},
                                                     {-2, -2},
                                                     {-3, -1},
                                                     {-3, 0},
                                                     {-3, 1},
                                                     {-2, 2},
                                                     {-1, 3}}};
// The length of run that makes a corner: 9 of the 16 circle pixels, in a row.
constexpr int kArc = 9;

// Code of a circle value's difference from the centre: 1 darker, 2 brighter.
struct DifferenceCodes {
    // The table covers differences from -255 to 255, at index d + 255. With t = 20, d = -30 gives
    // 1, d = 25 gives 2 and d = 10 gives 0.
    std::array<uint8_t, 511> code{};
    explicit DifferenceCodes(int t)
    {
        for (int d = -255; d <= 255; ++d) code[d + 255] = d < -t ? 1 : (d > t ? 2 : 0);
    }
    uint8_t operator()(int difference) const { return code[difference + 255]; }
};

bool isCorner(const uint8_t* p, const std::array<int, 16>& offsets, const DifferenceCodes& codes)
{
    const int v = p[0];
    const auto at = [&](int k) { return codes(p[offsets[k]] - v); };
    // An arc of 9 covers at least one pixel of every opposite pair (k, k + 8). AND-ing the pairs'
    // codes therefore keeps only the kinds an arc could still have; a zero result means no corner.
    int both = at(0) | at(8);
    if (both == 0) return false;
    for (const auto& pair : {std::array<int, 2>{2, 10}, {4, 12}, {6, 14}, {1, 9}, {3, 11}, {5, 13}, {7, 15}}) {
        both &= at(pair[0]) | at(pair[1]);
        if (both == 0) return false;
    }
    for (const int kind : {1, 2}) {
        if ((both & kind) == 0) continue;
        int run = 0;
        // The walk goes 25 steps so arcs that wrap past position 15 are found. A run from 12
        // through 4 reaches 9 at step 20.
        for (int k = 0; k < 16 + kArc; ++k) {
            if (at(k % 16) == kind) {
                if (++run >= kArc) return true;
            } else {
                run = 0;
            }
        }
    }
    return false;
}

} // namespace fast_fgc

RESULT FastFGC::initImpl(data_abstraction::ParameterSet& params)
{
    int thresh = 0;
    data_abstraction::ParameterReader read(params);
    read("binary_thresh", thresh);
    // On a failed read, m_binaryThresh keeps its earlier value.
    if (!read.ok()) return read.result();
    m_binaryThresh = thresh;
    return RESULT_OK;
}

void FastFGC::fastCornerMask(const cv::Mat& image, cv::Mat& out, int threshold, bool vectorised)
{
    CV_Assert(image.type() == CV_8UC1);
    // The clamp keeps the threshold inside the 8-bit margin of the vector path.
    const int t = std::clamp(threshold, 0, 255);
    out = cv::Mat(image.size(), CV_8UC1, cv::Scalar(0));
    // Below 7 rows or columns no pixel has a full circle inside the image, so the mask stays all
    // 0.
    if (image.rows < 7 || image.cols < 7) return;
    const int step = static_cast<int>(image.step);
    std::array<int, 16> offsets{};
    // Byte offsets from the centre: with step 640, (1, 3) becomes 3 * 640 + 1 = 1921.
    for (int k = 0; k < 16; ++k) offsets[k] = fast_fgc::kCircle[k][1] * step + fast_fgc::kCircle[k][0];
    const fast_fgc::DifferenceCodes codes(t);
    // The last column whose circle still fits inside the row is cols - 4; rows likewise run from 3
    // to rows - 4.
    const int last = image.cols - 4;

    for (int r = 3; r <= image.rows - 4; ++r) {
        const uint8_t* row = image.ptr<uint8_t>(r);
        uint8_t* dst = out.ptr<uint8_t>(r);
        // The vector loop and the scalar loop share c, so the scalar loop picks up where the
        // vector loop stopped.
        int c = 3;
#if CV_SIMD128
        if (vectorised) {
            const cv::v_uint8x16 margin = cv::v_setall_u8(static_cast<uint8_t>(t));
            // XOR with 0x80 maps 0..255 onto -128..127 in the same order, so the signed
            // comparisons below rank pixels as unsigned bytes.
            const cv::v_uint8x16 flip = cv::v_setall_u8(0x80);
            // A best run above 8 means a run of at least 9.
            const cv::v_uint8x16 arc = cv::v_setall_u8(static_cast<uint8_t>(fast_fgc::kArc - 1));
            // A block is taken only when all 16 lanes lie at or before the last column.
            for (; c + 15 <= last; c += 16) {
                const cv::v_uint8x16 v = cv::v_load(row + c);
                // Saturating bounds (the 8-bit + and - saturate): a centre
                // near 255 (0) admits no brighter (darker) circle pixel, as
                // in the scalar test.
                const cv::v_int8x16 high = cv::v_reinterpret_as_s8((v + margin) ^ flip);
                const cv::v_int8x16 low = cv::v_reinterpret_as_s8((v - margin) ^ flip);
                std::array<cv::v_uint8x16, 16> brighter, darker;
                const auto classify = [&](int k) {
                    const cv::v_int8x16 x = cv::v_reinterpret_as_s8(cv::v_load(row + c + offsets[k]) ^ flip);
                    brighter[k] = cv::v_reinterpret_as_u8(x > high);
                    darker[k] = cv::v_reinterpret_as_u8(x < low);
                };
                // An arc of 9 holds one of positions 0 and 8 and one of 4
                // and 12: a block where no lane has them goes no further.
                for (const int k : {0, 4, 8, 12}) classify(k);
                const cv::v_uint8x16 quick = ((brighter[0] | brighter[8]) & (brighter[4] | brighter[12])) |
                                             ((darker[0] | darker[8]) & (darker[4] | darker[12]));
                // Skipping the block leaves its 16 output bytes at 0 from the fill.
                if (cv::v_check_all(cv::v_reinterpret_as_s8(quick) == cv::v_setzero_s8())) continue;
                for (int k = 0; k < 16; ++k) {
                    if (k % 4 != 0) classify(k);
                }
                cv::v_uint8x16 runB = cv::v_setzero_u8(), runD = cv::v_setzero_u8();
                cv::v_uint8x16 bestB = cv::v_setzero_u8(), bestD = cv::v_setzero_u8();
                // The walk takes 24 steps, enough for a run that starts at position 15 to reach 9
                // at step 23.
                for (int k = 0; k < 16 + fast_fgc::kArc - 1; ++k) {
                    const int i = k % 16;
                    // A lane's run grows by one while the test holds (the
                    // mask is all ones, -1) and drops to 0 where it fails.
                    runB = cv::v_sub_wrap(runB, brighter[i]) & brighter[i];
                    runD = cv::v_sub_wrap(runD, darker[i]) & darker[i];
                    bestB = cv::v_max(bestB, runB);
                    bestD = cv::v_max(bestD, runD);
                }
                // Each lane stores 0xFF or 0, the same 255 or 0 the scalar path writes.
                const cv::v_uint8x16 corner = (bestB > arc) | (bestD > arc);
                cv::v_store(dst + c, corner);
            }
        }
#else
        (void)vectorised;
#endif
        // The scalar loop handles every column when vectorised is false or SIMD is absent, and
        // otherwise only the columns left over.
        for (; c <= last; ++c) {
            if (fast_fgc::isCorner(row + c, offsets, codes)) dst[c] = 255;
        }
    }
}

RESULT FastFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                        cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                        data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    // Uses planes[2], so the image must have at least three channels.
    fastCornerMask(planes[2], m_mask, m_binaryThresh);
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
