/*
 * Splits an 8-bit colour image into compact regions by local k-means over colour and position, and
 * averages a stereo cost volume over those regions. segment converts the image to three float
 * planes kept in members and places seeds on a staggered grid. It can nudge each seed to the
 * lowest gradient beside it, then runs clusterPixels, which alternates assigning pixels near each
 * seed with recomputing seed means. merge can then fold tiny connected pieces into a neighbour.
 * Every private step and paintMeans read the planes and sizes that segment sets, so segment must
 * run first.
 */
#include "zarun/stereo/dense_stereo/SuperpixelSegmentor.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <queue>

namespace halvern_sdk::zarun {

int SuperpixelSegmentor::segment(cv::Mat& labels, std::vector<SuperpixelSeed>& seeds, int& count,
                                 const cv::Mat& image, int desiredCount)
{
    // Rejected before any output is touched, so labels, seeds and count stay as they were.
    if (image.type() != CV_8UC3 || image.empty())
        return -1;
    const int N = image.rows * image.cols;
    if (desiredCount > N || desiredCount < 1)
        return -1;
    seeds.clear();
    m_cols = image.cols;
    m_rows = image.rows;
    cv::Mat asFloat;
    image.convertTo(asFloat, CV_32FC3);
    cv::split(asFloat, m_planes);
    labels = cv::Mat(m_rows, m_cols, CV_32SC1, cv::Scalar(-1));
    placeSeeds(seeds, desiredCount);
    if (perturbSeeds) {
        cv::Mat edges;
        computeEdgeMap(edges);
        perturb(seeds, edges);
    }
    // The search step is two more than the grid spacing used in placeSeeds. For 640x480 (N =
    // 307200) and desiredCount 1200, N/desiredCount is 256, the grid spacing is 16 and step is 18.
    const int step = static_cast<int>(std::sqrt(static_cast<double>(N) / desiredCount)) + 2;
    clusterPixels(labels, seeds, step);
    // count is the number of seeds actually placed, which can differ from desiredCount: the
    // 640x480, 1200 example gives 30 seed rows of 40 and 39 alternately, 1185 seeds.
    count = static_cast<int>(seeds.size());
    if (mergeSmallSegments)
        merge(labels, count, desiredCount);
    return 0;
}

void SuperpixelSegmentor::placeSeeds(std::vector<SuperpixelSeed>& seeds, int desiredCount) const
{
    const int N = m_rows * m_cols;
    // S is the grid spacing, the floor of sqrt(N/desiredCount); desiredCount equal to N gives S 1
    // and offset 0.
    const int S = static_cast<int>(std::sqrt(static_cast<double>(N) / desiredCount));
    const int off = S / 2;
    seeds.reserve(N);
    int r = 0;
    for (int y = off; y < m_rows; y += S, ++r) {
        // Rows alternate between starting at off and at 2*off, staggering the grid; with S 16,
        // even rows start at x 8 and odd rows at x 16.
        for (int x = off * (1 << (r % 2)); x < m_cols; x += S) {
            SuperpixelSeed s;
            s.c0 = m_planes[0].at<float>(y, x);
            s.c1 = m_planes[1].at<float>(y, x);
            s.c2 = m_planes[2].at<float>(y, x);
            s.x = static_cast<float>(x);
            s.y = static_cast<float>(y);
            seeds.push_back(s);
        }
    }
}

void SuperpixelSegmentor::computeEdgeMap(cv::Mat& edges) const
{
    // Border pixels keep 0, since the central differences need both neighbours.
    edges = cv::Mat::zeros(m_rows, m_cols, CV_64FC1);
    for (int y = 1; y <= m_rows - 2; ++y)
        for (int x = 1; x <= m_cols - 2; ++x) {
            float dx = 0.0f;
            float dy = 0.0f;
            for (const cv::Mat& p : m_planes) {
                const float h = p.at<float>(y, x - 1) - p.at<float>(y, x + 1);
                const float v = p.at<float>(y - 1, x) - p.at<float>(y + 1, x);
                dx += h * h;
                dy += v * v;
            }
            // Edge strength is the sum, over the three channels, of the squared horizontal and
            // vertical central differences.
            edges.at<double>(y, x) = static_cast<double>(dx) + static_cast<double>(dy);
        }
}

void SuperpixelSegmentor::perturb(std::vector<SuperpixelSeed>& seeds, const cv::Mat& edges) const
{
    static const int offsets[8][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1},
                                      {1, 0},  {1, 1},   {0, 1},  {-1, 1}};
    for (SuperpixelSeed& s : seeds) {
        const int cx = static_cast<int>(s.x);
        const int cy = static_cast<int>(s.y);
        int bx = cx;
        int by = cy;
        for (const auto& o : offsets) {
            const int nx = cx + o[0];
            const int ny = cy + o[1];
            if (nx < 0 || ny < 0 || nx >= m_cols || ny >= m_rows)
                continue;
            // Compared against the current best rather than the centre, so the seed moves at most
            // one pixel, to the 8-neighbour with the strictly lowest edge value; ties keep the
            // earlier one in offsets order. The zero border values draw seeds next to the border
            // onto it.
            if (edges.at<double>(by, bx) > edges.at<double>(ny, nx)) {
                bx = nx;
                by = ny;
            }
        }
        // Only a moved seed takes the colour of its new pixel; an unmoved seed keeps its grid
        // colour.
        if (bx != cx || by != cy) {
            s.x = static_cast<float>(bx);
            s.y = static_cast<float>(by);
            s.c0 = m_planes[0].at<float>(by, bx);
            s.c1 = m_planes[1].at<float>(by, bx);
            s.c2 = m_planes[2].at<float>(by, bx);
        }
    }
}

void SuperpixelSegmentor::clusterPixels(cv::Mat& labels, std::vector<SuperpixelSeed>& seeds,
                                        int step) const
{
    // Small steps widen the search window: step 6 gives offset 9, while step 18 stays 18, a 36 by
    // 36 window clamped to the image.
    const int offset = step < 10 ? static_cast<int>(1.5 * step) : step;
    // With step 18 the squared spatial distance is divided by 3240, so a pixel 18 away adds 0.1 to
    // the distance.
    const float spatialWeight = 1.0f / (10.0f * static_cast<float>(step) * static_cast<float>(step));
    const size_t K = seeds.size();
    // Each cluster's colour normaliser starts at 100 and is only ever raised, by the pass after
    // assignment.
    std::vector<float> maxColour(K, 100.0f);
    cv::Mat best(m_rows, m_cols, CV_32FC1);
    cv::Mat colourDist(m_rows, m_cols, CV_32FC1, cv::Scalar(0));
    cv::Mat spatialDist(m_rows, m_cols, CV_32FC1, cv::Scalar(0));
    std::vector<double> sums(K * 5);
    std::vector<int> counts(K);
    for (int it = 0; it < iterations; ++it) {
        // best is reset every pass but labels are not, so a pixel outside every window in this
        // pass keeps the label it had before.
        best.setTo(FLT_MAX);
        for (size_t k = 0; k < K; ++k) {
            const SuperpixelSeed& s = seeds[k];
            const int y0 = std::max(0, static_cast<int>(s.y - offset));
            const int y1 = std::min(m_rows, static_cast<int>(s.y + offset));
            const int x0 = std::max(0, static_cast<int>(s.x - offset));
            const int x1 = std::min(m_cols, static_cast<int>(s.x + offset));
            for (int y = y0; y < y1; ++y) {
                const float* p0 = m_planes[0].ptr<float>(y);
                const float* p1 = m_planes[1].ptr<float>(y);
                const float* p2 = m_planes[2].ptr<float>(y);
                float* b = best.ptr<float>(y);
                float* cd = colourDist.ptr<float>(y);
                float* sd = spatialDist.ptr<float>(y);
                int* lab = labels.ptr<int>(y);
                for (int x = x0; x < x1; ++x) {
                    const float e0 = p0[x] - s.c0;
                    const float e1 = p1[x] - s.c1;
                    const float e2 = p2[x] - s.c2;
                    const float dc = e0 * e0 + e1 * e1 + e2 * e2;
                    const float fx = static_cast<float>(x) - s.x;
                    const float fy = static_cast<float>(y) - s.y;
                    const float ds = fx * fx + fy * fy;
                    cd[x] = dc;
                    sd[x] = ds;
                    // Colour distance is scaled by the cluster's normaliser and spatial distance
                    // by the fixed weight; the smallest sum over all seeds whose windows cover the
                    // pixel wins.
                    const float dist = dc / maxColour[k] + ds * spatialWeight;
                    if (dist < b[x]) {
                        b[x] = dist;
                        lab[x] = static_cast<int>(k);
                    }
                }
            }
        }
        // Pixels that no seed window reached keep -1 and take part in no sum.
        for (int y = 0; y < m_rows; ++y) {
            const int* lab = labels.ptr<int>(y);
            const float* cd = colourDist.ptr<float>(y);
            for (int x = 0; x < m_cols; ++x)
                if (lab[x] >= 0 && cd[x] > maxColour[lab[x]])
                    maxColour[lab[x]] = cd[x];
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(counts.begin(), counts.end(), 0);
        for (int y = 0; y < m_rows; ++y) {
            const int* lab = labels.ptr<int>(y);
            for (int x = 0; x < m_cols; ++x) {
                const int k = lab[x];
                if (k < 0)
                    continue;
                double* s = sums.data() + static_cast<size_t>(k) * 5;
                s[0] += m_planes[0].at<float>(y, x);
                s[1] += m_planes[1].at<float>(y, x);
                s[2] += m_planes[2].at<float>(y, x);
                s[3] += x;
                s[4] += y;
                ++counts[k];
            }
        }
        for (size_t k = 0; k < K; ++k) {
            // A seed that lost every pixel divides zero sums by 1, so it moves to (0, 0) with
            // colour 0.
            const double n = counts[k] > 0 ? counts[k] : 1;
            const double* s = sums.data() + k * 5;
            seeds[k].c0 = static_cast<float>(s[0] / n);
            seeds[k].c1 = static_cast<float>(s[1] / n);
            seeds[k].c2 = static_cast<float>(s[2] / n);
            seeds[k].x = static_cast<float>(s[3] / n);
            seeds[k].y = static_cast<float>(s[4] / n);
        }
    }
}

void SuperpixelSegmentor::merge(cv::Mat& labels, int& count, int desiredCount) const
{
    const int N = m_rows * m_cols;
    // SUPSZ is the expected region size; pieces of at most a quarter of it are absorbed, 64 pixels
    // in the 640x480, 1200 example.
    const int SUPSZ = N / desiredCount;
    cv::Mat fresh(m_rows, m_cols, CV_32SC1, cv::Scalar(-1));
    int label = 0;
    int adjacent = 0;
    static const int dx4[4] = {-1, 0, 1, 0};
    static const int dy4[4] = {0, -1, 0, 1};
    std::vector<cv::Point> segment;
    for (int y = 0; y < m_rows; ++y)
        for (int x = 0; x < m_cols; ++x) {
            if (fresh.at<int>(y, x) >= 0)
                continue;
            fresh.at<int>(y, x) = label;
            // adjacent becomes the last already-relabelled 4-neighbour of the piece's first pixel;
            // if there is none, it keeps the value from an earlier piece, starting at 0.
            for (int n = 0; n < 4; ++n) {
                const int nx = x + dx4[n];
                const int ny = y + dy4[n];
                if (nx >= 0 && ny >= 0 && nx < m_cols && ny < m_rows && fresh.at<int>(ny, nx) >= 0)
                    adjacent = fresh.at<int>(ny, nx);
            }
            segment.clear();
            segment.emplace_back(x, y);
            // The flood fill grows through 4-connected pixels with the same old label, -1
            // included, so unlabelled pixels form pieces too.
            const int old = labels.at<int>(y, x);
            for (size_t i = 0; i < segment.size(); ++i) {
                const cv::Point p = segment[i];
                for (int n = 0; n < 4; ++n) {
                    const int nx = p.x + dx4[n];
                    const int ny = p.y + dy4[n];
                    if (nx < 0 || ny < 0 || nx >= m_cols || ny >= m_rows)
                        continue;
                    if (fresh.at<int>(ny, nx) < 0 && labels.at<int>(ny, nx) == old) {
                        fresh.at<int>(ny, nx) = label;
                        segment.emplace_back(nx, ny);
                    }
                }
            }
            // A small piece takes the neighbour's label and label is not advanced, so the next
            // piece reuses the number.
            if (static_cast<int>(segment.size()) <= SUPSZ / 4) {
                for (const cv::Point& p : segment)
                    fresh.at<int>(p.y, p.x) = adjacent;
            } else {
                ++label;
            }
        }
    labels = fresh;
    count = label;
}

void SuperpixelSegmentor::paintMeans(cv::Mat& out, const std::vector<SuperpixelSeed>& seeds,
                                     const cv::Mat& labels) const
{
    cv::Mat painted = cv::Mat::zeros(m_rows, m_cols, CV_32FC3);
    // A labels matrix of another type or size leaves the whole output black.
    if (labels.type() == CV_32SC1 && labels.rows == m_rows && labels.cols == m_cols) {
        for (int y = 0; y < m_rows; ++y) {
            const int* lab = labels.ptr<int>(y);
            cv::Vec3f* o = painted.ptr<cv::Vec3f>(y);
            for (int x = 0; x < m_cols; ++x) {
                const int k = lab[x];
                if (k < 0 || k >= static_cast<int>(seeds.size()))
                    continue;
                o[x] = cv::Vec3f(seeds[k].c0, seeds[k].c1, seeds[k].c2);
            }
        }
    }
    // convertTo rounds and saturates the float means to 8 bits.
    painted.convertTo(out, CV_8UC3);
}

int aggregateCostOverSuperpixels(cv::Mat& cost, int D, int count, const cv::Mat& labels)
{
    // All checks run before any change, so a -1 return leaves cost untouched; the volume needs at
    // least labels.cols*D columns and may have more rows and columns than are used.
    if ((cost.type() != CV_32FC1 && cost.type() != CV_16UC1) || labels.type() != CV_32SC1 ||
        D < 1 || count < 0 || cost.rows < labels.rows ||
        static_cast<int64_t>(cost.cols) < static_cast<int64_t>(labels.cols) * D)
        return -1;
    for (int y = 0; y < labels.rows; ++y) {
        const int* lab = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols; ++x)
            if (lab[x] >= count)
                return -1;
    }
    const int type = cost.type();
    cv::Mat work;
    // Summing is done in float whatever the stored type, and the result is converted back,
    // rounding and saturating for 16-bit volumes.
    cost.convertTo(work, CV_32F);
    std::vector<float> sums(static_cast<size_t>(count) * D, 0.0f);
    std::vector<int> counts(count, 0);
    for (int y = 0; y < labels.rows; ++y) {
        const int* lab = labels.ptr<int>(y);
        const float* c = work.ptr<float>(y);
        for (int x = 0; x < labels.cols; ++x) {
            if (lab[x] < 0)
                continue;
            float* s = sums.data() + static_cast<size_t>(lab[x]) * D;
            const float* line = c + static_cast<size_t>(x) * D;
            for (int d = 0; d < D; ++d)
                s[d] += line[d];
            ++counts[lab[x]];
        }
    }
    for (int k = 0; k < count; ++k) {
        // A label with no pixels keeps zero sums, and since no pixel carries it, that mean is
        // never written out.
        const float n = static_cast<float>(std::max(counts[k], 1));
        for (int d = 0; d < D; ++d)
            sums[static_cast<size_t>(k) * D + d] /= n;
    }
    for (int y = 0; y < labels.rows; ++y) {
        const int* lab = labels.ptr<int>(y);
        float* c = work.ptr<float>(y);
        for (int x = 0; x < labels.cols; ++x)
            if (lab[x] >= 0)
                std::copy_n(sums.data() + static_cast<size_t>(lab[x]) * D, D,
                            c + static_cast<size_t>(x) * D);
    }
    work.convertTo(cost, type);
    return 0;
}

} // namespace halvern_sdk::zarun
