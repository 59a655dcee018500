// The local aggregation schemes of the cost-volume class: box sums, neighbour
// aggregation on alternating rows and joint upsampling (plain selection).

#include <algorithm>
#include <cfloat>
#include <functional>
#include <vector>

#include "zarun/stereo/dense_stereo/DisparityCostVolume.h"
#include "zarun/stereo/dense_stereo/LocalAggregationDetail.h"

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

// Refines a volume in place: odd columns of even rows gain their two horizontal neighbours, then
// each pixel of the odd row between two even rows gains the pixels above and below. selectRow is
// called for rows only after their lines are final.
template <typename T>
void neighbours(const DisparityCostVolume& self, cv::Mat& cost, const cv::Mat& guide, int cols,
                int rows, int D, const std::function<void(int)>& selectRow)
{
    // W gives float weights and Q 16-bit ones, both indexed by the guide colour distance.
    const float* W = self.similarityTable();
    const uint16_t* Q = self.quantisedTable();
    auto line = [&](int y, int x) { return cost.ptr<T>(y) + static_cast<size_t>(x) * D; };
    auto dist = [&](int y0, int x0, int y1, int x1) {
        return self.colorDistance(detail::guidePixel(guide, y0, x0), detail::guidePixel(guide, y1, x1));
    };
    // Only even rows run the horizontal step; odd rows are updated below once the even rows on
    // both sides are done.
    for (int r = 0; r < rows; r += 2) {
        for (int x = 0; x + 1 < cols; x += 2) {
            uint8_t t = dist(r, x, r, x + 1);
            // The odd pixel x + 1 gains its left neighbour x, weighted by their colour distance.
            detail::addWeighted(line(r, x + 1), line(r, x), W[t], Q[t], D);
            // On even widths the pixel x + 2 lies outside the row.
            if (x + 2 < cols) {
                t = dist(r, x + 2, r, x + 1);
                detail::addWeighted(line(r, x + 1), line(r, x + 2), W[t], Q[t], D);
            }
        }
        // Row r - 1 uses row r - 2 and row r, whose odd columns have already gained their
        // horizontal neighbours.
        if (r >= 2) {
            for (int x = 0; x < cols; ++x) {
                uint8_t t = dist(r - 1, x, r - 2, x);
                detail::addWeighted(line(r - 1, x), line(r - 2, x), W[t], Q[t], D);
                t = dist(r - 1, x, r, x);
                detail::addWeighted(line(r - 1, x), line(r, x), W[t], Q[t], D);
            }
            // Row r - 2 can no longer change either, so both rows are final and can be selected.
            selectRow(r - 1);
            selectRow(r - 2);
        }
    }
}

} // namespace

int DisparityCostVolume::aggregateBox(cv::Mat& cost, int window, int cols, int rows, int D)
{
    if (window < 1 || D < 1 || cols < 0 || rows < 0 ||
        static_cast<int64_t>(cost.cols) < static_cast<int64_t>(cols) * D || cost.rows < rows)
        return -1;
    // E.g. cols = 10, window = 3: r = 1, nx = 7, so pixels 1..7 each gain the pixels at offsets -1
    // and +1.
    const int r = window / 2;
    // Centres r .. r + n - 1 with n = size - window: one short of the last
    // complete window; everything else keeps its partial sums.
    const int nx = cols - window;
    if (nx > 0) {
        // The clone makes every add read the values from before this step; centres is a view
        // sharing cost's data, so += writes into cost. For 16-bit volumes OpenCV's addition
        // saturates.
        const cv::Mat copy = cost.clone();
        cv::Mat centres = cost(cv::Rect(r * D, 0, nx * D, cost.rows));
        // Rect columns count matrix elements, so pixel offsets are scaled by D.
        for (int k = -r; k <= r; ++k)
            if (k != 0)
                centres += copy(cv::Rect((r + k) * D, 0, nx * D, cost.rows));
    }
    const int ny = rows - window;
    // The vertical step runs on the horizontally summed values, giving a separable box sum; it
    // spans all cost.cols columns.
    if (ny > 0) {
        const cv::Mat copy = cost.clone();
        cv::Mat centres = cost(cv::Rect(0, r, cost.cols, ny));
        for (int k = -r; k <= r; ++k)
            if (k != 0)
                centres += copy(cv::Rect(0, r + k, cost.cols, ny));
    }
    return 0;
}

int DisparityCostVolume::aggregateNeighbours(cv::Mat& disparity, cv::Mat& cost,
                                             const cv::Mat& guide, int cols, int rows, int D,
                                             float uniqueness)
{
    if (!isCostType(cost) || D < 1 || cols < 0 || rows < 0 || cost.rows < rows ||
        static_cast<int64_t>(cost.cols) < static_cast<int64_t>(cols) * D ||
        !detail::isGuide(guide, rows, cols) || disparity.type() != CV_16SC1 ||
        disparity.rows < rows || disparity.cols < cols)
        return -1;
    // One float buffer, sized once, is reused for every 16-bit line.
    std::vector<float> widened(D);
    if (cost.type() == CV_32FC1) {
        neighbours<float>(*this, cost, guide, cols, rows, D, [&](int y) {
            int16_t* disp = disparity.ptr<int16_t>(y);
            for (int x = 0; x < cols; ++x)
                disp[x] = selectPlain(cost.ptr<float>(y) + static_cast<size_t>(x) * D, D,
                                      uniqueness, FLT_MAX);
        });
    } else {
        neighbours<uint16_t>(*this, cost, guide, cols, rows, D, [&](int y) {
            int16_t* disp = disparity.ptr<int16_t>(y);
            for (int x = 0; x < cols; ++x) {
                const uint16_t* c = cost.ptr<uint16_t>(y) + static_cast<size_t>(x) * D;
                // 16-bit lines are widened to float because selectPlain takes float lines.
                std::copy(c, c + D, widened.begin());
                disp[x] = selectPlain(widened.data(), D, uniqueness, 65535.0f);
            }
        });
    }
    return 0;
}

int DisparityCostVolume::aggregateUpsampled(cv::Mat& disparity, const cv::Mat& halfCost,
                                            const cv::Mat& left, const cv::Mat& right,
                                            const cv::Mat& guide, int cols, int rows, int D,
                                            float uniqueness, int truncation, bool rightView)
{
    if (!isCostType(halfCost) || D < 1 || cols < 0 || rows < 0 || left.type() != right.type() ||
        !isImageType(left.type()) || left.size() != right.size() || left.rows < rows ||
        left.cols < D + cols || !detail::isGuide(guide, rows, cols) ||
        disparity.type() != CV_16SC1 || disparity.rows < rows || disparity.cols < cols)
        return -1;
    if (halfCost.type() == CV_32FC1) {
        return detail::upsample<float>(*this, disparity, halfCost, left, right, guide, cols, rows,
                                       D, truncation, rightView, [&](const float* line, int n) {
                                           return selectPlain(line, n, uniqueness, FLT_MAX);
                                       });
    }
    // The buffer is captured by reference and reused for each line the upsampling selects.
    std::vector<float> widened(D);
    return detail::upsample<uint16_t>(*this, disparity, halfCost, left, right, guide, cols, rows,
                                      D, truncation, rightView, [&](const uint16_t* line, int n) {
                                          std::copy(line, line + n, widened.begin());
                                          return selectPlain(widened.data(), n, uniqueness,
                                                             65535.0f);
                                      });
}

} // namespace halvern_sdk::zarun
