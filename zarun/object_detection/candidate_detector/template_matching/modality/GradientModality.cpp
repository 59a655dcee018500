/*
 * Turns an 8-bit BGR image into one quantised orientation byte per pixel for template matching.
 * Scharr gradients are taken on the green and red planes only. For each interior pixel the
 * stronger plane's direction goes into one of eight bins modulo 180 degrees. A neighbourhood vote
 * keeps the most frequent bin as a single set bit, or 0. processImpl fills the quantised image and
 * stores the mask. quantize and extractTemplate read that last result, so either one reflects the
 * most recent successful process call. extractTemplate samples it at shape points mapped into the
 * current pose.
 */
#include "zarun/object_detection/candidate_detector/template_matching/modality/GradientModality.h"

#include <array>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <set>
#include <utility>

#include <opencv2/imgproc.hpp>
#include "platform/threading/ParallelInvoke.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace halvern_sdk::zarun::linemod {

namespace {

// tan 11.25, 33.75, 56.25 and 78.75 degrees in single precision.
constexpr float kTan1 = 0.19891237f;
constexpr float kTan2 = 0.66817862f;
constexpr float kTan3 = 1.4966058f;
constexpr float kTan4 = 5.0273395f;

#if defined(__SSE2__)
// Two's-complement absolute value: sign is all ones for negatives, so xor then subtract negates
// them and leaves others unchanged.
__m128i abs32(__m128i v)
{
    const __m128i sign = _mm_srai_epi32(v, 31);
    return _mm_sub_epi32(_mm_xor_si128(v, sign), sign);
}

// Bitwise blend: lanes whose mask is all ones take whenSet, the rest take otherwise.
__m128i select32(__m128i mask, __m128i whenSet, __m128i otherwise)
{
    return _mm_or_si128(_mm_and_si128(mask, whenSet), _mm_andnot_si128(mask, otherwise));
}

// The labels of columns 1, 2, ... four at a time (the same rule as the
// scalar loop); returns the first column left for that loop.
int labelsSse2(const cv::Vec2s* gxRow, const cv::Vec2s* gyRow, uint8_t* labelRow, uint8_t* flatRow, int end)
{
    // The comparisons below yield -1 (all bits set) where true, so adding them counts downwards.
    const __m128 limits[4] = {_mm_set1_ps(kTan1), _mm_set1_ps(kTan2), _mm_set1_ps(kTan3), _mm_set1_ps(kTan4)};
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi32(1);
    const __m128i four = _mm_set1_epi32(4);
    const __m128i eight = _mm_set1_epi32(8);
    const __m128i seven = _mm_set1_epi32(7);
    int c = 1;
    // Stops while four whole pixels remain before end (cols - 1), so no load reaches the right
    // border column.
    for (; c + 4 <= end; c += 4) {
        // Four interleaved (green, red) pairs, widened to 32 bits.
        const auto split = [](const cv::Vec2s* at, __m128i& green, __m128i& red) {
            // Sixteen bytes hold four pixels of (green, red) int16. Unpacking a vector with itself
            // and shifting right by 16 sign-extends each value to 32 bits. Shuffle pattern
            // (2,0,2,0) then gathers the four greens, and (3,1,3,1) the four reds.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
            green = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(2, 0, 2, 0)));
            red = _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(lo), _mm_castsi128_ps(hi), _MM_SHUFFLE(3, 1, 3, 1)));
        };
        __m128i gx1, gx2, gy1, gy2;
        split(gxRow + c, gx1, gx2);
        split(gyRow + c, gy1, gy2);
        // Strictly greater, as in the scalar loop, so green keeps a tie.
        const __m128i red = _mm_cmpgt_epi32(_mm_add_epi32(abs32(gx2), abs32(gy2)), _mm_add_epi32(abs32(gx1), abs32(gy1)));
        const __m128i gx = select32(red, gx2, gx1);
        const __m128i gy = select32(red, gy2, gy1);
        const __m128i gxZero = _mm_cmpeq_epi32(gx, zero);
        // A zero gx is divided as 1 to avoid a division by zero; the label of those lanes is
        // forced to 4 further on.
        const __m128 ratio = _mm_div_ps(_mm_cvtepi32_ps(gy), _mm_cvtepi32_ps(select32(gxZero, one, gx)));
        __m128i up = zero;   // minus the number of limits at or below the ratio
        __m128i down = zero; // minus the number of negated limits above it
        for (const __m128& limit : limits) {
            up = _mm_add_epi32(up, _mm_castps_si128(_mm_cmpge_ps(ratio, limit)));
            down = _mm_add_epi32(down, _mm_castps_si128(_mm_cmplt_ps(ratio, _mm_sub_ps(_mm_setzero_ps(), limit))));
        }
        const __m128i sameSign = _mm_cmpeq_epi32(_mm_cmpgt_epi32(gx, zero), _mm_cmpgt_epi32(gy, zero));
        // up holds minus the count, so 0 - up is the bin 0..4 for a positive ratio. down is minus
        // the count too, so 8 + down equals 8 - count, and & 7 maps a count of 0 back to bin 0.
        const __m128i rising = _mm_sub_epi32(zero, up);
        const __m128i falling = _mm_and_si128(_mm_add_epi32(eight, down), seven);
        __m128i label = select32(gxZero, four, select32(sameSign, rising, falling));
        const __m128i flat = _mm_and_si128(gxZero, _mm_cmpeq_epi32(gy, zero));
        // Flat lanes (gx and gy both 0) get label 0, matching the scalar path.
        label = _mm_andnot_si128(flat, label);
        // The saturating packs narrow the 32-bit lanes to bytes. Values 0..7 and 0..1 pass
        // unchanged, and the low four bytes hold the four results.
        const __m128i labelBytes = _mm_packus_epi16(_mm_packs_epi32(label, zero), zero);
        const __m128i flatBytes = _mm_packus_epi16(_mm_packs_epi32(_mm_and_si128(flat, one), zero), zero);
        const int labels4 = _mm_cvtsi128_si32(labelBytes);
        const int flat4 = _mm_cvtsi128_si32(flatBytes);
        std::memcpy(labelRow + c, &labels4, 4);
        std::memcpy(flatRow + c, &flat4, 4);
    }
    // Returned so the scalar loop finishes the remaining columns, fewer than four.
    return c;
}
#endif

// Keeps features in order with pairwise distances of at least `spacing`.
std::vector<Feature> spaceOut(const std::vector<Feature>& features, int32_t spacing)
{
    std::vector<Feature> taken;
    for (const Feature& f : features) {
        bool keep = true;
        for (const Feature& t : taken) {
            const int dx = f.x - t.x;
            const int dy = f.y - t.y;
            const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
            // A candidate is dropped when the truncated distance to any kept feature is below
            // spacing. Example: spacing 3 rejects distance sqrt(8) = 2.83 (floor 2) but keeps
            // distance 3. Kept features are first come, first served.
            if (static_cast<int32_t>(std::floor(d)) < spacing) {
                keep = false;
                break;
            }
        }
        if (keep) taken.push_back(f);
    }
    return taken;
}

} // namespace

// A window of 1 votes on the pixel alone; a window of 5 uses 5 x 5.
GradientModality::GradientModality(int32_t camera, int32_t mode, const ZarunCache* cache)
    : Modality(MODALITY_SILHOUETTE_GRADIENT, camera, cache), mode(mode), modeWindow(mode == 0 ? 1 : 5)
{
}

GradientModality::~GradientModality() = default;

RESULT GradientModality::processColorCodedMask(const cv::Mat& src, const cv::Mat& colourMask,
                                               data_abstraction::ParameterSet* context)
{
    return processImpl(src, redPlaneOf(colourMask), context);
}

RESULT GradientModality::processImpl(const cv::Mat& src, const cv::Mat& newMask,
                                     data_abstraction::ParameterSet* /*context*/)
{
    // On either failure, quantized and the stored mask keep their values from the previous call.
    if (src.empty() || src.type() != CV_8UC3) {
        ZARUN_REPORT_ERROR("The gradient modality needs an 8-bit 3-channel image");
        return RESULT_FAILURE;
    }
    // quantize copies through the mask, which takes one 8-bit plane only.
    if (!newMask.empty() && (newMask.size() != src.size() || newMask.type() != CV_8UC1)) {
        ZARUN_REPORT_ERROR("The mask of the gradient modality must be an 8-bit single-channel image of the "
                           "image's size");
        return RESULT_FAILURE;
    }
    // cv::Mat assignment shares the pixel buffer and does not copy it.
    mask = newMask;

    // Blue takes no part: only the green and red planes are derived.
    cv::Mat greenRed(src.size(), CV_8UC2);
    // Source channel 1 (green in BGR order) goes to plane 0 and channel 2 (red) to plane 1; plane
    // order decides which one wins a tie.
    const int fromTo[] = {1, 0, 2, 1};
    cv::mixChannels(&src, 1, &greenRed, 1, fromTo, 2);
    // Both derivatives read the same planes and write separate outputs, so they can run at once.
    // Scharr values of 8-bit input fit in int16.
    platform::parallelInvoke(
        [&] { cv::Scharr(greenRed, m_gx, CV_16S, 1, 0, 1.0, 0.0, cv::BORDER_REPLICATE); },
        [&] { cv::Scharr(greenRed, m_gy, CV_16S, 0, 1, 1.0, 0.0, cv::BORDER_REPLICATE); });

    const int rows = src.rows;
    const int cols = src.cols;
    m_labels.create(src.size(), CV_8UC1);
    m_flat.create(src.size(), CV_8UC1);
    // The buffers may be reused from an earlier frame. Zeroing them leaves border pixels as label
    // 0, not flat, and the vote counts them that way.
    m_labels.setTo(0);
    m_flat.setTo(0);
    for (int r = 1; r < rows - 1; ++r) {
        const cv::Vec2s* gxRow = m_gx.ptr<cv::Vec2s>(r);
        const cv::Vec2s* gyRow = m_gy.ptr<cv::Vec2s>(r);
        uint8_t* labelRow = m_labels.ptr<uint8_t>(r);
        uint8_t* flatRow = m_flat.ptr<uint8_t>(r);
        // Eight bins of 22.5 degrees centred on k x 22.5, the direction taken
        // modulo 180: the ratio gy / gx counted against the bin limits
        // (without branches: edge directions are unpredictable). A purely
        // vertical gradient is 4, a purely horizontal one 0.
        int c = 1;
#if defined(__SSE2__)
        c = labelsSse2(gxRow, gyRow, labelRow, flatRow, cols - 1);
#endif
        for (; c < cols - 1; ++c) {
            const int gx1 = gxRow[c][0];
            const int gy1 = gyRow[c][0];
            const int gx2 = gxRow[c][1];
            const int gy2 = gyRow[c][1];
            // Green wins a tie.
            const bool red = std::abs(gx2) + std::abs(gy2) > std::abs(gx1) + std::abs(gy1);
            const int gx = red ? gx2 : gx1;
            const int gy = red ? gy2 : gy1;
            const float ratio = static_cast<float>(gy) / static_cast<float>(gx != 0 ? gx : 1);
            // With gy = 0 and gx positive this is false, so a horizontal gradient reaches the
            // falling branch with down 0 and gets (8 - 0) & 7 = 0. With gx negative it is true and
            // up is 0, so the result is the same.
            const bool sameSign = (gx > 0) == (gy > 0);
            const int up = (ratio >= kTan1) + (ratio >= kTan2) + (ratio >= kTan3) + (ratio >= kTan4);
            const int down = (ratio < -kTan1) + (ratio < -kTan2) + (ratio < -kTan3) + (ratio < -kTan4);
            // Example: gx 10, gy 10 gives ratio 1, which passes tan 11.25 and 33.75, so up is 2
            // (45 degrees). gx 10, gy -10 gives down 2, so (8 - 2) & 7 = 6 (135 degrees).
            const int label = gx == 0 ? 4 : (sameSign ? up : ((8 - down) & 7));
            const bool isFlat = gx == 0 && gy == 0;
            labelRow[c] = static_cast<uint8_t>(isFlat ? 0 : label);
            flatRow[c] = static_cast<uint8_t>(isFlat);
        }
    }

    // Flat pixels still carry label 0, so they add to label 0's count in their neighbours'
    // windows; they only get 0 as their own output.
    voteLabels(m_labels, m_flat, modeWindow, modeFraction, quantized);
    return RESULT_OK;
}

void GradientModality::voteLabels(const cv::Mat& labels, const cv::Mat& flat, int window, float fraction,
                                  cv::Mat& out)
{
    const int rows = labels.rows;
    const int cols = labels.cols;
    // Reallocated only when size or type differ, so the caller's buffer is reused across frames.
    if (out.size() != labels.size() || out.type() != CV_8UC1) out.create(labels.size(), CV_8UC1);
    out.setTo(0);
    const int w = window;
    const int h = (w - 1) / 2;
    // The outermost rows and columns have no orientation of their own.
    const int lo = std::max(h, 1);
    // Images too small for even one interior pixel, or windows above 15, leave the output all
    // zeros.
    if (rows - 2 * lo <= 0 || cols - 2 * lo <= 0 || w > 15) return;
    // Example: window 5 and fraction 0.33 give round(8.25) = 8 votes. Window 1 gives 0, so every
    // non-flat voted pixel passes.
    const int threshold = cvRound(static_cast<float>(w * w) * fraction);

    // Per label and column, the count over the window's rows, kept up to
    // date as the window moves down; then per pixel the sum over the
    // window's columns, its largest count and label.
    std::vector<uint8_t> columnCounts(static_cast<size_t>(8) * cols, 0);
    // Byte counts suffice because a window of at most 15 x 15 holds at most 225 pixels.
    std::vector<uint8_t> bestCount(cols, 0);
    std::vector<uint8_t> bestLabel(cols, 0);
    const auto column = [&](int l) { return columnCounts.data() + static_cast<size_t>(l) * cols; };
    // Preloads the 2h rows above the first output row. Example: window 5, lo 2 preloads rows 0..3,
    // and row 4 enters at r = 2.
    for (int r = lo - h; r < lo + h; ++r) {
        const uint8_t* row = labels.ptr<uint8_t>(r);
        for (int x = 0; x < cols; ++x) ++column(row[x] & 7)[x];
    }
    for (int r = lo; r < rows - lo; ++r) {
        const uint8_t* entering = labels.ptr<uint8_t>(r + h);
        // Each later step drops the row just above the window, keeping exactly w rows counted: r =
        // 3 adds row 5 and drops row 0.
        const uint8_t* leaving = r > lo ? labels.ptr<uint8_t>(r - h - 1) : nullptr;
        for (int x = 0; x < cols; ++x) {
            ++column(entering[x] & 7)[x];
            if (leaving != nullptr) --column(leaving[x] & 7)[x];
        }
        const int begin = lo;
        const int end = cols - lo;
        int x = begin;
#if defined(__SSE2__)
        // Sixteen output columns at once. The loads reach x - h through x + 15 + h, all inside the
        // columns, because x starts at lo >= h and x + 16 <= cols - lo.
        for (; x + 16 <= end; x += 16) {
            __m128i best = _mm_setzero_si128();
            __m128i label = _mm_setzero_si128();
            for (int l = 0; l < 8; ++l) {
                const uint8_t* c = column(l) + x - h;
                __m128i sum = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
                for (int d = 1; d < w; ++d) {
                    sum = _mm_add_epi8(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + d)));
                }
                // Strictly more: the lower label keeps a tie. Counts stay
                // below 128, so the signed comparison holds.
                const __m128i more = l == 0 ? _mm_set1_epi8(-1) : _mm_cmpgt_epi8(sum, best);
                // The unsigned max keeps best equal to the largest sum, while the signed compare
                // above decides the label.
                best = _mm_max_epu8(best, sum);
                label = _mm_or_si128(_mm_and_si128(more, _mm_set1_epi8(static_cast<char>(l))),
                                     _mm_andnot_si128(more, label));
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bestCount.data() + x), best);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bestLabel.data() + x), label);
        }
#endif
        for (; x < end; ++x) {
            // Starting at -1 makes label 0 always taken first; the strict > keeps the lower label
            // on a tie.
            int best = -1;
            int label = 0;
            for (int l = 0; l < 8; ++l) {
                int sum = 0;
                for (int d = -h; d <= h; ++d) sum += column(l)[x + d];
                if (sum > best) {
                    best = sum;
                    label = l;
                }
            }
            bestCount[x] = static_cast<uint8_t>(best);
            bestLabel[x] = static_cast<uint8_t>(label);
        }
        const uint8_t* flatRow = flat.ptr<uint8_t>(r);
        uint8_t* outRow = out.ptr<uint8_t>(r);
        for (int c = begin; c < end; ++c) {
            // The output is one-hot: bit bestLabel, e.g. label 6 gives 64.
            outRow[c] = (flatRow[c] == 0 && bestCount[c] >= threshold) ? static_cast<uint8_t>(1u << bestLabel[c]) : 0;
        }
    }
}

RESULT GradientModality::quantize(cv::Mat& dst) const
{
    // Starting from zeros means pixels outside the mask are 0, because a masked copyTo leaves them
    // untouched. An empty quantised image gives an empty dst.
    dst = cv::Mat::zeros(quantized.size(), CV_8UC1);
    if (quantized.empty()) return RESULT_OK;
    if (mask.empty()) {
        quantized.copyTo(dst);
    } else {
        quantized.copyTo(dst, mask);
    }
    return RESULT_OK;
}

void GradientModality::setTemplateShape(const GradientTemplateShape& shape) { m_shape = shape; }

RESULT GradientModality::extractTemplate(std::vector<Feature>& features, cv::Point& anchor) const
{
    const cv::Mat T = poseTransform(m_shape.templateCols, m_shape.templateRows);
    const auto map = [&T](int x, int y) { return mapPoint(T, x, y); };

    // Shared by all three point lists, so a mapped position is used once, by the first list that
    // reaches it.
    std::set<std::pair<int, int>> seen;
    std::vector<cv::Point> mappedPrimary;
    const auto sample = [&](const std::vector<cv::Point3i>& points, std::vector<cv::Point>* mapped) {
        std::vector<Feature> sampled;
        for (const cv::Point3i& p : points) {
            const cv::Point q = map(p.x, p.y);
            if (!seen.emplace(q.x, q.y).second) continue;
            // Recorded before the bounds and value checks, so the centroid also counts positions
            // outside the image or with no orientation.
            if (mapped != nullptr) mapped->push_back(q);
            // Points that leave the quantised image carry no orientation.
            if (q.x < 0 || q.y < 0 || q.x >= quantized.cols || q.y >= quantized.rows) continue;
            const uint8_t value = quantized.at<uint8_t>(q.y, q.x);
            if (value != 0) sampled.push_back(Feature{q.x, q.y, getLabel(value)});
        }
        return sampled;
    };
    const std::vector<Feature> f1 = sample(m_shape.primaryPoints, &mappedPrimary);
    const std::vector<Feature> f2 = sample(m_shape.secondaryPoints, nullptr);
    const std::vector<Feature> f3 = sample(m_shape.tertiaryPoints, nullptr);

    // Each list is thinned on its own, so features from different lists may lie closer than the
    // spacing. Tertiary points use the secondary spacing.
    std::vector<Feature> result = spaceOut(f1, m_shape.primarySpacing);
    for (const Feature& f : spaceOut(f2, m_shape.secondarySpacing)) result.push_back(f);
    for (const Feature& f : spaceOut(f3, m_shape.secondarySpacing)) result.push_back(f);
    orderFeaturesAsChain(result);

    if (m_shape.anchorFromCentroid) {
        if (mappedPrimary.empty()) {
            ZARUN_REPORT_ERROR("Contour doesn't exist!");
            return RESULT_FAILURE;
        }
        int64_t sx = 0;
        int64_t sy = 0;
        for (const cv::Point& p : mappedPrimary) {
            sx += p.x;
            sy += p.y;
        }
        const int64_t n = static_cast<int64_t>(mappedPrimary.size());
        // Integer division truncates toward zero: x values 1 and 2 give an anchor x of 1.
        anchor = cv::Point(static_cast<int>(sx / n), static_cast<int>(sy / n));
    } else {
        anchor = map(m_shape.templateAnchor.x, m_shape.templateAnchor.y);
    }
    // Appends to what the caller passed; features already in the vector are kept.
    features.insert(features.end(), result.begin(), result.end());
    return RESULT_OK;
}

void GradientModality::drawQuantized(cv::Mat& image) const
{
    constexpr double kPi = 3.14159265358979323846;
    // Starts at 7 and steps by 7, so neither row 0 nor column 0 is drawn.
    for (int y = 7; y < quantized.rows; y += 7) {
        for (int x = 7; x < quantized.cols; x += 7) {
            const uint8_t value = quantized.at<uint8_t>(y, x);
            for (int i = 0; i < 8; ++i) {
                if ((value & (1u << i)) == 0) continue;
                // Each stroke runs at right angles to its bin's gradient: bin 0 (horizontal
                // gradient) draws a vertical stroke 5 pixels upward, bin 4 a horizontal one. The y
                // term is negated because image rows grow downward.
                const double a = kPi / 2.0 - i * kPi / 8.0;
                const cv::Point end(static_cast<int>(std::nearbyint(x + 5.0 * std::cos(a))),
                                    static_cast<int>(std::nearbyint(y - 5.0 * std::sin(a))));
                // Scalar(0, 0, 255) is red in OpenCV's BGR order.
                cv::line(image, cv::Point(x, y), end, cv::Scalar(0, 0, 255), 1, cv::LINE_8);
            }
        }
    }
}

} // namespace halvern_sdk::zarun::linemod
