/*
 * Finds centre-surround blobs with star filters for the context support's keypoints.
 * computeResponses builds the integral images through StarSums, sums each distinct star once per
 * row and keeps, per pixel, the scale whose inner-minus-ring mean has the largest magnitude.
 * detect then cuts the image down to the mask's neighbourhood and takes the thresholded local
 * maxima of |response|. It drops those that isOnLine rates as lines, using the gradient sums from
 * computeGradientSums. It refines the survivors to sub-pixel positions. The work images are
 * members, so one detect must finish before the next starts on the same instance.
 */
#include "zarun/tracking/context_support/StarDetector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <opencv2/imgproc.hpp>

namespace halvern_sdk::zarun {

namespace {

// Example: half-size 1 gives round(1.41) = 1, 2 gives 3, 22 gives 31.
int diamondFor(int halfSize) { return static_cast<int>(std::lround(halfSize * std::sqrt(2.0))); }

double squareArea(int n) { return static_cast<double>(2 * n + 1) * (2 * n + 1); }
// Counts the lattice points with |dx| + |dy| <= m: m = 1 gives 5, m = 3 gives 25.
double diamondArea(int m) { return 2.0 * m * m + 2.0 * m + 1.0; }

// Sums of the upright squares and the diamonds of one grey image. The
// diamond |dx| + |dy| <= m is the square |p - pc|, |q - qc| <= m on the grid
// p = x + y, q = x - y + rows - 1, whose other points hold zeros.
class StarSums {
public:
    // The sums go to the caller's buffers, which keep their memory from call
    // to call.
    StarSums(const cv::Mat& gray, cv::Mat& upright, cv::Mat& turned, cv::Mat& turnedSums)
        : m_rows(gray.rows), m_upright(upright), m_turned(turnedSums)
    {
        // 32-bit sums of 8-bit pixels hold any star these scales build; the integral image has one
        // more row and column than the image.
        cv::integral(gray, m_upright, CV_32S);
        const int n = gray.rows + gray.cols - 1;
        turned.create(n, n, CV_8UC1);
        // Needed because the turned buffer keeps its memory from earlier calls, while the grid
        // points that no pixel maps to must read as zero.
        turned.setTo(0);
        for (int y = 0; y < gray.rows; ++y) {
            const uint8_t* src = gray.ptr<uint8_t>(y);
            // Maps pixel (x, y) to row p = x + y and column q = x - y + rows - 1, both in [0, rows
            // + cols - 2].
            for (int x = 0; x < gray.cols; ++x) turned.at<uint8_t>(x + y, x - y + gray.rows - 1) = src[x];
        }
        cv::integral(turned, m_turned, CV_32S);
    }

    // Integral coordinates are exclusive at the far end, hence the + 1; the caller keeps the
    // square inside the image.
    double square(int y, int x, int n) const { return boxSum(m_upright, y - n, x - n, y + n + 1, x + n + 1); }
    double diamond(int y, int x, int m) const
    {
        const int p = x + y;
        const int q = x - y + m_rows - 1;
        return boxSum(m_turned, p - m, q - m, p + m + 1, q + m + 1);
    }

    // The star sums of one image row from column `from` on: the i-th call of
    // sum() gives the star of half-size n and diamond m at column from + i.
    // The diamond's box moves one step along both axes of the turned grid
    // per column.
    struct Row {
        const int32_t *s00, *s01, *s10, *s11; // upright square corners
        const int32_t *d00, *d01, *d10, *d11; // turned square corners
        ptrdiff_t diagonal;
        int32_t sum(int i) const
        {
            const ptrdiff_t t = diagonal * i;
            // Square plus diamond sum at column from + i; the upright corners move one element per
            // column and the turned ones move by `diagonal`.
            return (s11[i] - s01[i] - s10[i] + s00[i]) + (d11[t] - d01[t] - d10[t] + d00[t]);
        }
    };
    Row row(int y, int n, int m, int from) const
    {
        Row r{};
        r.s00 = m_upright.ptr<int32_t>(y - n) + (from - n);
        r.s01 = m_upright.ptr<int32_t>(y - n) + (from + n + 1);
        r.s10 = m_upright.ptr<int32_t>(y + n + 1) + (from - n);
        r.s11 = m_upright.ptr<int32_t>(y + n + 1) + (from + n + 1);
        const int p = from + y;
        const int q = from - y + m_rows - 1;
        r.d00 = m_turned.ptr<int32_t>(p - m) + (q - m);
        r.d01 = m_turned.ptr<int32_t>(p - m) + (q + m + 1);
        r.d10 = m_turned.ptr<int32_t>(p + m + 1) + (q - m);
        r.d11 = m_turned.ptr<int32_t>(p + m + 1) + (q + m + 1);
        // One row plus one column of the turned integral image, since p and q both grow by one per
        // image column.
        r.diagonal = static_cast<ptrdiff_t>(m_turned.step1()) + 1;
        return r;
    }

private:
    static double boxSum(const cv::Mat& sum, int r0, int c0, int r1, int c1)
    {
        return static_cast<double>(sum.at<int32_t>(r1, c1)) - sum.at<int32_t>(r0, c1) - sum.at<int32_t>(r1, c0) +
               sum.at<int32_t>(r0, c0);
    }

    int m_rows;
    cv::Mat& m_upright;
    cv::Mat& m_turned;
};

// (trace^2 / determinant) test of a 2x2 structure tensor: true when the
// gradients run mostly one way (a line or an edge).
bool elongated(double sxx, double syy, double sxy, int threshold)
{
    const double trace = sxx + syy;
    const double det = sxx * syy - sxy * sxy;
    // Example with threshold 10: sxx = syy = 4, sxy = 0 gives 64 against 160, so not elongated.
    // sxx = 9, syy = 1 gives 100 against 90, so elongated. All-zero sums never count as elongated.
    return trace * trace > static_cast<double>(threshold) * det;
}

float peakOffset(float left, float centre, float right)
{
    const float denom = left - 2.0f * centre + right;
    // A parabola through the three samples; a non-negative curvature has no peak at the centre, so
    // there is no shift. Example: 1, 3, 2 gives a curvature of -3 and an offset of +1/6 toward the
    // right.
    if (denom >= 0.0f) return 0.0f;
    return std::clamp(0.5f * (left - right) / denom, -0.5f, 0.5f);
}

} // namespace

StarDetector::StarDetector(int maxSize, int responseThreshold, int lineThresholdProjected,
                           int lineThresholdBinarized, int suppressNonmaxSize)
    : m_maxSize(maxSize),
      m_responseThreshold(responseThreshold),
      m_lineThresholdProjected(lineThresholdProjected),
      m_lineThresholdBinarized(lineThresholdBinarized),
      m_suppressNonmaxSize(suppressNonmaxSize),
      m_scales(scalesFor(maxSize))
{
}

void StarDetector::setResponseThreshold(int threshold) { m_responseThreshold = threshold; }

cv::Ptr<StarDetector> StarDetector::create(int maxSize, int responseThreshold, int lineThresholdProjected,
                                           int lineThresholdBinarized, int suppressNonmaxSize)
{
    return cv::makePtr<StarDetector>(maxSize, responseThreshold, lineThresholdProjected, lineThresholdBinarized,
                                     suppressNonmaxSize);
}

std::vector<StarDetector::Scale> StarDetector::scalesFor(int maxSize)
{
    static constexpr int kInner[] = {1, 2, 3, 4, 6, 8, 11, 16, 22, 32, 45, 64};
    std::vector<Scale> scales;
    for (int inner : kInner) {
        const int outer = 2 * inner;
        // The inner list grows, so the first scale too big ends the bank. With maxSize 45 the
        // sizes are 5, 9, 13, 17, 25, 33 and 45: seven scales, the last with outer 22 and diamond
        // 31, so its reach is 31.
        if (!scales.empty() && 2 * outer + 1 > maxSize) break;
        scales.push_back(Scale{inner, outer, diamondFor(inner), diamondFor(outer)});
    }
    return scales;
}

void StarDetector::computeResponses(const cv::Mat& gray, cv::Mat& response, cv::Mat& scaleIndex)
{
    CV_Assert(gray.type() == CV_8UC1);
    response.create(gray.size(), CV_32F);
    response.setTo(0.0f);
    scaleIndex.create(gray.size(), CV_32S);
    scaleIndex.setTo(-1);
    const int reach = m_scales.back().reach();
    // An image without a pixel at the largest scale's reach from every border keeps zero responses
    // and index -1 everywhere.
    if (gray.rows <= 2 * reach || gray.cols <= 2 * reach) return;

    // Stars of each distinct half-size, summed once per row: the outer star
    // of one scale is the inner star of another.
    std::vector<std::pair<int, int>> stars; // half-size, diamond radius
    // Looks up stars by half-size alone, because the diamond radius follows from it through
    // diamondFor.
    auto starIndex = [&](int n, int m) {
        for (size_t i = 0; i < stars.size(); ++i)
            if (stars[i].first == n) return static_cast<int>(i);
        stars.emplace_back(n, m);
        return static_cast<int>(stars.size() - 1);
    };
    struct Weights {
        int inner, outer;
        float invInnerArea, invRingArea;
    };
    std::vector<Weights> weights;
    for (const Scale& s : m_scales) {
        const double innerArea = squareArea(s.inner) + diamondArea(s.innerDiamond);
        const double outerArea = squareArea(s.outer) + diamondArea(s.outerDiamond);
        // Both areas count the square and the diamond overlap twice, as the sums do, so value =
        // inner mean minus ring mean.
        weights.push_back({starIndex(s.inner, s.innerDiamond), starIndex(s.outer, s.outerDiamond),
                           static_cast<float>(1.0 / innerArea), static_cast<float>(1.0 / (outerArea - innerArea))});
    }

    const StarSums sums(gray, m_upright, m_turned, m_turnedSums);
    const int width = gray.cols - 2 * reach;
    std::vector<std::vector<int32_t>> rowSums(stars.size(), std::vector<int32_t>(static_cast<size_t>(width)));
    // Only the rows and columns at least `reach` from the border are filled; rowSums[k][i] belongs
    // to column reach + i.
    for (int y = reach; y < gray.rows - reach; ++y) {
        for (size_t k = 0; k < stars.size(); ++k) {
            const StarSums::Row row = sums.row(y, stars[k].first, stars[k].second, reach);
            int32_t* out = rowSums[k].data();
            for (int i = 0; i < width; ++i) out[i] = row.sum(i);
        }
        float* out = response.ptr<float>(y) + reach;
        int32_t* index = scaleIndex.ptr<int32_t>(y) + reach;
        for (size_t k = 0; k < weights.size(); ++k) {
            const Weights& w = weights[k];
            const int32_t* inner = rowSums[static_cast<size_t>(w.inner)].data();
            const int32_t* outer = rowSums[static_cast<size_t>(w.outer)].data();
            for (int i = 0; i < width; ++i) {
                const float value = static_cast<float>(inner[i]) * w.invInnerArea -
                                    static_cast<float>(outer[i] - inner[i]) * w.invRingArea;
                // A later scale wins only with a strictly larger magnitude, so ties keep the
                // smaller scale.
                if (k == 0 || std::abs(value) > std::abs(out[i])) {
                    out[i] = value;
                    index[i] = static_cast<int32_t>(k);
                }
            }
        }
    }
}

void StarDetector::computeGradientSums(const cv::Mat& response)
{
    // Central differences where both neighbours carry a response, so the cut
    // at the border of the computed area never looks like the end of a line.
    const int reach = m_scales.back().reach();
    cv::Mat& dxx = m_products[0];
    cv::Mat& dyy = m_products[1];
    cv::Mat& dxy = m_products[2];
    for (cv::Mat& m : m_products) {
        m.create(response.size(), CV_32F);
        m.setTo(0.0f);
    }
    // Rows and columns from reach + 1 to the opposite reach + 2, so both neighbours lie in the
    // computed area; all other products stay zero.
    for (int y = reach + 1; y < response.rows - reach - 1; ++y) {
        const float* up = response.ptr<float>(y - 1);
        const float* row = response.ptr<float>(y);
        const float* down = response.ptr<float>(y + 1);
        float* pxx = dxx.ptr<float>(y);
        float* pyy = dyy.ptr<float>(y);
        float* pxy = dxy.ptr<float>(y);
        for (int x = reach + 1; x < response.cols - reach - 1; ++x) {
            const float gx = row[x + 1] - row[x - 1];
            const float gy = down[x] - up[x];
            pxx[x] = gx * gx;
            pyy[x] = gy * gy;
            pxy[x] = gx * gy;
        }
    }
    // Double sums, so that summing squared float gradients over large windows keeps its precision.
    for (int k = 0; k < 3; ++k) cv::integral(m_products[k], m_productSums[k], CV_64F);
}

bool StarDetector::isOnLine(const cv::Mat& response, int x, int y, int radius) const
{
    const int reach = m_scales.back().reach();
    // The window is clipped to the area where the products are set. An empty clip means no line.
    const int x0 = std::max(x - radius, reach + 1), x1 = std::min(x + radius, response.cols - reach - 2);
    const int y0 = std::max(y - radius, reach + 1), y1 = std::min(y + radius, response.rows - reach - 2);
    if (x0 > x1 || y0 > y1) return false;
    auto windowSum = [&](const cv::Mat& sum) {
        return sum.at<double>(y1 + 1, x1 + 1) - sum.at<double>(y0, x1 + 1) - sum.at<double>(y1 + 1, x0) +
               sum.at<double>(y0, x0);
    };
    if (elongated(windowSum(m_productSums[0]), windowSum(m_productSums[1]), windowSum(m_productSums[2]),
                  m_lineThresholdProjected))
        return true;

    // The outline of the peak region: where the response keeps half of the
    // keypoint's value with its sign.
    const float peak = response.at<float>(y, x);
    const float sign = peak < 0.0f ? -1.0f : 1.0f;
    const float half = 0.5f * std::abs(peak);
    // Returns 1.0 or 0.0, so each difference below lies in {-1, 0, 1}. Neighbours at xx ± 1 and yy
    // ± 1 stay inside the response because the window lies at least reach + 1 from each border.
    auto inPeak = [&](int yy, int xx) { return response.at<float>(yy, xx) * sign >= half ? 1.0 : 0.0; };
    double bxx = 0, byy = 0, bxy = 0;
    for (int yy = y0; yy <= y1; ++yy) {
        for (int xx = x0; xx <= x1; ++xx) {
            const double bx = inPeak(yy, xx + 1) - inPeak(yy, xx - 1);
            const double by = inPeak(yy + 1, xx) - inPeak(yy - 1, xx);
            bxx += bx * bx;
            byy += by * by;
            bxy += bx * by;
        }
    }
    return elongated(bxx, byy, bxy, m_lineThresholdBinarized);
}

void StarDetector::detect(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints, cv::InputArray maskArray)
{
    keypoints.clear();
    cv::Mat input = image.getMat();
    if (input.empty()) return;
    CV_Assert(input.depth() == CV_8U && (input.channels() == 1 || input.channels() == 3));
    cv::Mat gray;
    if (input.channels() == 3)
        cv::cvtColor(input, gray, cv::COLOR_BGR2GRAY);
    else
        gray = input;
    const cv::Mat fullMask = maskArray.getMat();
    CV_Assert(fullMask.empty() || (fullMask.type() == CV_8UC1 && fullMask.size() == gray.size()));
    const int reach = m_scales.back().reach();
    // suppressNonmaxSize 5 gives delta 2, a 5x5 window; any size below 4 gives delta 1, a 3x3
    // window.
    const int delta = std::max(1, m_suppressNonmaxSize / 2);

    // Under a mask only its box, grown by all that a keypoint's tests read
    // around it, is filtered: the keypoints are those of the whole image.
    cv::Rect area(0, 0, gray.cols, gray.rows);
    if (!fullMask.empty()) {
        // Bounding box of the mask's non-zero pixels; an all-zero mask yields no keypoints.
        const cv::Rect box = cv::boundingRect(fullMask);
        if (box.area() == 0) return;
        // Covers the response reach, the line-test window of the largest outer half-size with its
        // one-pixel neighbours, and the non-maximum window. The crop is then clipped to the image.
        const int margin = reach + 2 + m_scales.back().outer + delta;
        area &= cv::Rect(box.x - margin, box.y - margin, box.width + 2 * margin, box.height + 2 * margin);
    }
    const cv::Point origin = area.tl();
    const cv::Mat whole = gray;
    gray = whole(area);
    const cv::Mat mask = fullMask.empty() ? cv::Mat() : fullMask(area);

    cv::Mat& response = m_response;
    cv::Mat& scaleIndex = m_scaleIndex;
    computeResponses(gray, response, scaleIndex);
    // Keypoints need both neighbours inside the computed area; with maxSize 45, either side must
    // exceed 64 pixels.
    if (gray.rows <= 2 * reach + 2 || gray.cols <= 2 * reach + 2) return;
    computeGradientSums(response);
    const int from = reach + 1;
    const float threshold = static_cast<float>(m_responseThreshold);

    for (int y = from; y < gray.rows - from; ++y) {
        const float* row = response.ptr<float>(y);
        for (int x = from; x < gray.cols - from; ++x) {
            const float value = std::abs(row[x]);
            // The zero test keeps a threshold of 0 from turning flat, uncomputed pixels into
            // keypoints.
            if (value < threshold || value == 0.0f) continue;
            if (!mask.empty() && mask.at<uint8_t>(y, x) == 0) continue;
            // Equal neighbours: the first in row order keeps the peak.
            bool peak = true;
            for (int dy = -delta; dy <= delta && peak; ++dy) {
                const int yy = y + dy;
                if (yy < 0 || yy >= gray.rows) continue;
                const float* other = response.ptr<float>(yy);
                for (int dx = -delta; dx <= delta; ++dx) {
                    const int xx = x + dx;
                    if ((dx == 0 && dy == 0) || xx < 0 || xx >= gray.cols) continue;
                    const float neighbour = std::abs(other[xx]);
                    const bool before = dy < 0 || (dy == 0 && dx < 0);
                    // An earlier neighbour in row order suppresses on equality; a later one
                    // suppresses only when strictly larger.
                    if (before ? neighbour >= value : neighbour > value) {
                        peak = false;
                        break;
                    }
                }
            }
            if (!peak) continue;
            // Always at least 0 here, because candidates lie inside the computed area.
            const Scale& scale = m_scales[static_cast<size_t>(scaleIndex.at<int32_t>(y, x))];
            if (isOnLine(response, x, y, scale.outer)) continue;
            // Sub-pixel shifts of at most half a pixel along each axis, fitted to the neighbouring
            // magnitudes.
            const float ox = peakOffset(std::abs(row[x - 1]), value, std::abs(row[x + 1]));
            const float oy = peakOffset(std::abs(response.at<float>(y - 1, x)), value,
                                        std::abs(response.at<float>(y + 1, x)));
            // Position back in full-image coordinates, octave 0, and class_id holding the winning
            // scale's index.
            keypoints.emplace_back(cv::Point2f(static_cast<float>(x + origin.x) + ox, static_cast<float>(y + origin.y) + oy),
                                   static_cast<float>(2 * scale.outer + 1), -1.0f, value, 0,
                                   scaleIndex.at<int32_t>(y, x));
        }
    }
}

} // namespace halvern_sdk::zarun
