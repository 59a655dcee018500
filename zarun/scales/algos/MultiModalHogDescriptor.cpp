/*
 * Scores HOG windows over several same-sized images against one linear detector that holds one
 * slice of weights per image, then the bias. detect builds a HOGCache for each image (the
 * gradients of the padded image and a per-pixel table of cell weights). It then walks the window
 * positions, either a raster grid or the given locations, adding for every block of every image
 * the dot product of the block histogram with the next slice of weights. HOGCache::getBlock serves
 * those histograms, from a cyclic cache of block rows when scanning the grid or computed into a
 * buffer otherwise; computeBlock fills them from the table built by init, and
 * normalizeBlockHistogram applies L2-Hys. init must run on a cache before getBlock.
 */
#include "zarun/scales/algos/MultiModalHogDescriptor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include <opencv2/core/hal/intrin.hpp>

namespace halvern_sdk::zarun {

// Any depth and shape is accepted: the values are flattened into one row in storage order and
// converted to float. An empty input clears the detector, so detect then returns no hits.
void MultiModalHogDescriptor::setMultiModalSVMDetector(cv::InputArray detector)
{
    cv::Mat values = detector.getMat();
    if (values.empty()) {
        svmDetector.clear();
        return;
    }
    cv::Mat floats;
    values.reshape(1, 1).convertTo(floats, CV_32F);
    svmDetector.assign(floats.ptr<float>(), floats.ptr<float>() + floats.total());
}

void MultiModalHogDescriptor::detect(const std::vector<cv::Mat>& imgs, std::vector<cv::Point>& hits,
                                     std::vector<double>& weights, double hitThreshold, cv::Size winStride,
                                     cv::Size padding, const std::vector<cv::Point>& locations) const
{
    // Only hits is cleared; weights keeps what it held and gets one score appended per hit below.
    hits.clear();
    if (svmDetector.empty() || imgs.empty()) return;
    // All images are read through the geometry of image 0 (its size for the grid and the block
    // bounds), hence the same size and type for each.
    for (size_t i = 1; i < imgs.size(); ++i) {
        CV_Assert(imgs[i].size() == imgs[i - 1].size() && imgs[i].type() == imgs[i-1].type());
    }
    const size_t n = imgs.size();
    const size_t dsize = getDescriptorSize();
    // Each window reads n x D weights; one entry past them, if present, is the bias.
    if (svmDetector.size() < n * dsize) {
        CV_Error(cv::Error::StsBadArg, "The detector is shorter than the descriptors of all images");
    }

    if (winStride == cv::Size()) winStride = cellSize;
    // Every window origin is a multiple of winStride and every block offset a multiple of
    // blockStride, so their gcd is the step of every block position the scan can reach: winStride
    // 12 and blockStride 8 give 4, and both 8 give 8.
    const cv::Size cacheStride(std::gcd(winStride.width, blockStride.width),
                               std::gcd(winStride.height, blockStride.height));
    // Padding is clamped at 0 and rounded up to that step (10 becomes 16 with step 8), so a grid
    // origin k x winStride - padding plus the padding lands on the cache grid; the assertion in
    // the loop checks this.
    padding.width = static_cast<int>(cv::alignSize(std::max(padding.width, 0), cacheStride.width));
    padding.height = static_cast<int>(cv::alignSize(std::max(padding.height, 0), cacheStride.height));
    const cv::Size paddedImgSize(imgs[0].cols + padding.width * 2, imgs[0].rows + padding.height * 2);

    // The gradient images and block caches are a few hundred kilobytes per
    // image; made afresh on every call, two or more of them make the
    // allocator hand the memory back and fault it in again each time, which
    // costs more than the detection. Each thread keeps its caches between
    // calls instead (only their memory: every call initialises them anew).
    thread_local std::vector<HOGCache> kept;
    // The vector only grows; with fewer images than before, the extra caches keep their memory
    // unused.
    if (kept.size() < n) kept.resize(n);
    const std::vector<HOGCache>::iterator caches = kept.begin();
    // The block cache is used only for the grid scan: given locations need not lie on the cache
    // step, which getBlock asserts when caching.
    for (size_t i = 0; i < n; ++i) caches[static_cast<long>(i)].init(this, imgs[i], padding, padding, locations.empty(), cacheStride);

    size_t nwindows = locations.size();
    int nx = 0;
    if (locations.empty()) {
        // Window positions per row: a 64-wide image with padding 16 is 96 wide, so (96 - 64) / 8 +
        // 1 = 5 with stride 8.
        nx = (paddedImgSize.width - winSize.width) / winStride.width + 1;
        const int ny = (paddedImgSize.height - winSize.height) / winStride.height + 1;
        if (nx <= 0 || ny <= 0) return;
        nwindows = static_cast<size_t>(nx) * static_cast<size_t>(ny);
    }
    // Every cache is built from the same descriptor parameters, so image 0's block list and
    // histogram size serve all images.
    const std::vector<HOGCache::BlockData>& blockData = caches[0].blocks();
    const size_t nblocks = blockData.size();
    const int blockHistogramSize = caches[0].histogramSize();
    const double rho = svmDetector.size() > n * dsize ? svmDetector[n * dsize] : 0.0;
    std::vector<float> blockHist(static_cast<size_t>(blockHistogramSize));

    for (size_t i = 0; i < nwindows; ++i) {
        cv::Point pt0;
        if (!locations.empty()) {
            pt0 = locations[i];
            // A location must leave the whole window inside the padded image, else getBlock's
            // bounds assertion would fire.
            if (pt0.x < -padding.width || pt0.x > imgs[0].cols + padding.width - winSize.width ||
                pt0.y < -padding.height || pt0.y > imgs[0].rows + padding.height - winSize.height) {
                continue;
            }
        } else {
            const int k = static_cast<int>(i);
            // Raster order, row by row downwards, which the cyclic block cache relies on: with nx
            // = 5, stride 8 and padding 16, i = 7 is column 2, row 1, giving (0, -8).
            pt0 = cv::Point(winStride.width * (k % nx) - padding.width, winStride.height * (k / nx) - padding.height);
            CV_Assert(pt0.x % cacheStride.width == 0 && pt0.y % cacheStride.height == 0);
        }
        double s = rho;
        const float* svmVec = svmDetector.data();
        // svmVec runs once over the detector per window, block by block within an image and image
        // after image, matching the layout of n slices.
        for (size_t c = 0; c < n; ++c) {
            HOGCache& cache = caches[static_cast<long>(c)];
            for (size_t j = 0; j < nblocks; ++j, svmVec += blockHistogramSize) {
                const float* vec = cache.getBlock(pt0 + blockData[j].imgOffset, blockHist.data());
                // Products summed four lanes at a time in single precision,
                // the lanes then added to s in double precision.
                int k = 0;
                if (blockHistogramSize >= 4) {
                    // The first product starts the sum, the loop adds the remaining full groups of
                    // four, and the scalar loop below takes the rest: 36 bins make nine groups and
                    // no rest, 38 leave two.
                    cv::v_float32x4 sum = cv::v_load(vec) * cv::v_load(svmVec);
                    for (k = 4; k <= blockHistogramSize - 4; k += 4) {
                        sum = cv::v_fma(cv::v_load(vec + k), cv::v_load(svmVec + k), sum);
                    }
                    float lanes[4];
                    cv::v_store(lanes, sum);
                    s += static_cast<double>(lanes[0] + lanes[1]) + static_cast<double>(lanes[2] + lanes[3]);
                }
                for (; k < blockHistogramSize; ++k) s += vec[k] * svmVec[k];
            }
        }
        // A score equal to the threshold counts as a hit.
        if (s >= hitThreshold) {
            hits.push_back(pt0);
            weights.push_back(s);
        }
    }
}

// ---------------------------------------------------------------- HOGCache

MultiModalHogDescriptor::HOGCache::HOGCache(const MultiModalHogDescriptor* owner, const cv::Mat& img,
                                            const cv::Size& paddingTL, const cv::Size& paddingBR, bool use,
                                            const cv::Size& stride)
{
    init(owner, img, paddingTL, paddingBR, use, stride);
}

void MultiModalHogDescriptor::HOGCache::init(const MultiModalHogDescriptor* owner, const cv::Mat& img,
                                             const cv::Size& paddingTL, const cv::Size& paddingBR, bool use,
                                             const cv::Size& stride)
{
    CV_Assert(owner != nullptr);
    descriptor = owner;
    cacheStride = stride;
    useCache = use;
    // The gradient of the padded image holds two magnitudes and two orientation bins per pixel,
    // which is why every offset below is doubled.
    descriptor->computeGradient(img, grad, qangle, paddingTL, paddingBR);
    // imgoffset turns image coordinates, negative inside the padding, into padded-image
    // coordinates in getBlock.
    imgoffset = cv::Point(paddingTL.width, paddingTL.height);

    winSize = descriptor->winSize;
    blockSize = descriptor->blockSize;
    const cv::Size blockStride = descriptor->blockStride;
    const cv::Size cellSize = descriptor->cellSize;
    const int nbins = descriptor->nbins;
    const int rawBlockSize = blockSize.width * blockSize.height;

    // With the default geometry: (64 - 16) / 8 + 1 = 7 blocks across, (128 - 16) / 8 + 1 = 15
    // down, 2 x 2 cells per block and 2 x 2 x 9 = 36 values per block histogram.
    nblocks = cv::Size((winSize.width - blockSize.width) / blockStride.width + 1,
                       (winSize.height - blockSize.height) / blockStride.height + 1);
    ncells = cv::Size(blockSize.width / cellSize.width, blockSize.height / cellSize.height);
    blockHistogramSize = ncells.width * ncells.height * nbins;

    if (useCache) {
        // Columns cover every block position across the padded image, rows one window height plus
        // one: a padded width of 96, block 16 and step 8 give 11 columns, and a window 128 high
        // gives 128 / 8 + 1 = 17 rows of 11 x 36 floats.
        const cv::Size cacheSize((grad.cols - blockSize.width) / cacheStride.width + 1,
                                 winSize.height / cacheStride.height + 1);
        blockCache.create(cacheSize.height, cacheSize.width * blockHistogramSize);
        blockCacheFlags.create(cacheSize);
        // -1 marks a cache row that holds no y position yet, so its flags are cleared on first
        // use.
        ymaxCached.assign(static_cast<size_t>(blockCache.rows), -1);
    }

    // Gaussian weights centred on the block, exp(-(di + dj) / (2 sigma^2)), which lower the share
    // of pixels near the block edges.
    cv::Mat_<float> weights(blockSize);
    const float sigma = static_cast<float>(descriptor->getWinSigma());
    const float scale = 1.0f / (sigma * sigma * 2.0f);
    {
        std::vector<float> di(static_cast<size_t>(blockSize.height)), dj(static_cast<size_t>(blockSize.width));
        const float bh = static_cast<float>(blockSize.height) * 0.5f;
        const float bw = static_cast<float>(blockSize.width) * 0.5f;
        for (int i = 0; i < blockSize.height; ++i) {
            di[static_cast<size_t>(i)] = (static_cast<float>(i) - bh) * (static_cast<float>(i) - bh);
        }
        for (int j = 0; j < blockSize.width; ++j) {
            dj[static_cast<size_t>(j)] = (static_cast<float>(j) - bw) * (static_cast<float>(j) - bw);
        }
        for (int i = 0; i < blockSize.height; ++i) {
            for (int j = 0; j < blockSize.width; ++j) {
                weights(i, j) = std::exp(-(di[static_cast<size_t>(i)] + dj[static_cast<size_t>(j)]) * scale);
            }
        }
    }

    blockData.resize(static_cast<size_t>(nblocks.width * nblocks.height));
    // Three scratch regions, each one block's pixel count long, for the pixels that feed one, two
    // and four cells; they are compacted to the front below.
    pixData.assign(static_cast<size_t>(rawBlockSize * 3), PixData());

    // Each block pixel feeds one, two or four cells with bilinear weights;
    // the table groups the pixels by that count so getBlock runs three
    // branch-free loops.
    count1 = count2 = count4 = 0;
    for (int j = 0; j < blockSize.width; ++j) {
        for (int i = 0; i < blockSize.height; ++i) {
            PixData* data = nullptr;
            // Pixel centre in cell units, shifted so whole numbers fall on cell centres: with
            // 8-wide cells, j = 4 gives 0.0625 (cells 0 and 1, cell 0 weighted 0.9375), while j =
            // 0 gives -0.4375 and feeds only cell 0, with weight 0.5625.
            float cellX = (static_cast<float>(j) + 0.5f) / static_cast<float>(cellSize.width) - 0.5f;
            float cellY = (static_cast<float>(i) + 0.5f) / static_cast<float>(cellSize.height) - 0.5f;
            const int icellX0 = cvFloor(cellX);
            const int icellY0 = cvFloor(cellY);
            int icellX1 = icellX0 + 1;
            int icellY1 = icellY0 + 1;
            cellX -= static_cast<float>(icellX0);
            cellY -= static_cast<float>(icellY0);
            // The unsigned cast folds the c >= 0 test into the one comparison, since a negative
            // index wraps to a large value.
            const auto inX = [&](int c) { return static_cast<unsigned>(c) < static_cast<unsigned>(ncells.width); };
            const auto inY = [&](int c) { return static_cast<unsigned>(c) < static_cast<unsigned>(ncells.height); };

            if (inX(icellX0) && inX(icellX1)) {
                if (inY(icellY0) && inY(icellY1)) {
                    data = &pixData[static_cast<size_t>(rawBlockSize * 2 + count4++)];
                    // Cells are numbered column by column, each owning nbins consecutive values.
                    data->histOfs[0] = (icellX0 * ncells.height + icellY0) * nbins;
                    data->histWeights[0] = (1.0f - cellX) * (1.0f - cellY);
                    data->histOfs[1] = (icellX1 * ncells.height + icellY0) * nbins;
                    data->histWeights[1] = cellX * (1.0f - cellY);
                    data->histOfs[2] = (icellX0 * ncells.height + icellY1) * nbins;
                    data->histWeights[2] = (1.0f - cellX) * cellY;
                    data->histOfs[3] = (icellX1 * ncells.height + icellY1) * nbins;
                    data->histWeights[3] = cellX * cellY;
                } else {
                    data = &pixData[static_cast<size_t>(rawBlockSize + count2++)];
                    if (inY(icellY0)) {
                        icellY1 = icellY0;
                        cellY = 1.0f - cellY;
                    }
                    data->histOfs[0] = (icellX0 * ncells.height + icellY1) * nbins;
                    data->histWeights[0] = (1.0f - cellX) * cellY;
                    data->histOfs[1] = (icellX1 * ncells.height + icellY1) * nbins;
                    data->histWeights[1] = cellX * cellY;
                    data->histOfs[2] = data->histOfs[3] = 0;
                    data->histWeights[2] = data->histWeights[3] = 0.0f;
                }
            } else {
                // Only one x cell exists; if it is the lower one it takes the upper one's place
                // and the fraction is mirrored, so pixels at both borders weigh alike: j = 15 with
                // 8-wide cells gives cell 1 with weight 0.5625.
                if (inX(icellX0)) {
                    icellX1 = icellX0;
                    cellX = 1.0f - cellX;
                }
                if (inY(icellY0) && inY(icellY1)) {
                    data = &pixData[static_cast<size_t>(rawBlockSize + count2++)];
                    data->histOfs[0] = (icellX1 * ncells.height + icellY0) * nbins;
                    data->histWeights[0] = cellX * (1.0f - cellY);
                    data->histOfs[1] = (icellX1 * ncells.height + icellY1) * nbins;
                    data->histWeights[1] = cellX * cellY;
                    data->histOfs[2] = data->histOfs[3] = 0;
                    data->histWeights[2] = data->histWeights[3] = 0.0f;
                } else {
                    data = &pixData[static_cast<size_t>(count1++)];
                    if (inY(icellY0)) {
                        icellY1 = icellY0;
                        cellY = 1.0f - cellY;
                    }
                    data->histOfs[0] = (icellX1 * ncells.height + icellY1) * nbins;
                    data->histWeights[0] = cellX * cellY;
                    data->histOfs[1] = data->histOfs[2] = data->histOfs[3] = 0;
                    data->histWeights[1] = data->histWeights[2] = data->histWeights[3] = 0.0f;
                }
            }
            // Offsets from the block's top-left corner, two values per pixel and grad.cols
            // (qangle.cols) pixels per row.
            data->gradOfs = (static_cast<size_t>(grad.cols) * static_cast<size_t>(i) + static_cast<size_t>(j)) * 2;
            data->qangleOfs =
                (static_cast<size_t>(qangle.cols) * static_cast<size_t>(i) + static_cast<size_t>(j)) * 2;
            data->gradWeight = weights(i, j);
        }
    }
    CV_Assert(count1 + count2 + count4 == rawBlockSize);
    for (int j = 0; j < count2; ++j) {
        pixData[static_cast<size_t>(j + count1)] = pixData[static_cast<size_t>(j + rawBlockSize)];
    }
    for (int j = 0; j < count4; ++j) {
        pixData[static_cast<size_t>(j + count1 + count2)] = pixData[static_cast<size_t>(j + rawBlockSize * 2)];
    }
    // From here count1, count2 and count4 are the end indices of the three groups, which bound
    // computeBlock's three loops.
    count2 += count1;
    count4 += count2;

    for (int j = 0; j < nblocks.width; ++j) {
        for (int i = 0; i < nblocks.height; ++i) {
            // Blocks are also numbered column by column, matching the order of the detector's
            // weights.
            BlockData& data = blockData[static_cast<size_t>(j * nblocks.height + i)];
            data.histOfs = (j * nblocks.height + i) * blockHistogramSize;
            data.imgOffset = cv::Point(j * blockStride.width, i * blockStride.height);
        }
    }
}

const float* MultiModalHogDescriptor::HOGCache::getBlock(cv::Point pt, float* buffer)
{
    pt += imgoffset;
    // The unsigned cast also rejects negative positions, that is, a block starting left of or
    // above the padded image.
    CV_Assert(static_cast<unsigned>(pt.x) <= static_cast<unsigned>(grad.cols - blockSize.width) &&
              static_cast<unsigned>(pt.y) <= static_cast<unsigned>(grad.rows - blockSize.height));
    if (!useCache) {
        computeBlock(pt, buffer);
        return buffer;
    }
    CV_Assert(pt.x % cacheStride.width == 0 && pt.y % cacheStride.height == 0);
    // Rows are reused cyclically: with 17 rows and step 8, padded y 0 and 136 share row 0. A
    // window's blocks span fewer y positions than there are rows, so they never collide within one
    // window.
    const cv::Point cacheIdx(pt.x / cacheStride.width, (pt.y / cacheStride.height) % blockCache.rows);
    int& cachedRow = ymaxCached[static_cast<size_t>(cacheIdx.y)];
    // ymaxCached records which y each row holds; a new y makes the row's flags stale, and its
    // blocks are then recomputed one by one as asked for.
    if (pt.y != cachedRow) {
        blockCacheFlags.row(cacheIdx.y).setTo(0);
        cachedRow = pt.y;
    }
    // The pointer stays valid only until this cache row is taken over by another y.
    float* blockHist = &blockCache(cacheIdx.y, cacheIdx.x * blockHistogramSize);
    uchar& computed = blockCacheFlags(cacheIdx.y, cacheIdx.x);
    if (computed == 0) {
        computed = 1;
        computeBlock(pt, blockHist);
    }
    return blockHist;
}

void MultiModalHogDescriptor::HOGCache::computeBlock(cv::Point pt, float* blockHist) const
{
    const float* gradPtr = grad.ptr<float>(pt.y) + pt.x * 2;
    const uchar* qanglePtr = qangle.ptr<uchar>(pt.y) + pt.x * 2;
    // Zeroed first, since every pixel adds into it.
    std::memset(blockHist, 0, sizeof(float) * static_cast<size_t>(blockHistogramSize));
    const PixData* pix = pixData.data();

    int k = 0;
    // Pixels that feed one cell: that cell's weight times the Gaussian weight scales both
    // magnitudes.
    for (; k < count1; ++k) {
        const PixData& pk = pix[k];
        const float* a = gradPtr + pk.gradOfs;
        const float w = pk.gradWeight * pk.histWeights[0];
        const uchar* h = qanglePtr + pk.qangleOfs;
        float* hist = blockHist + pk.histOfs[0];
        const float t0 = hist[h[0]] + a[0] * w;
        const float t1 = hist[h[1]] + a[1] * w;
        hist[h[0]] = t0;
        hist[h[1]] = t1;
    }
    // Each pixel adds its two magnitudes to its two angle bins of every cell
    // it feeds; the cell loops are written out (the compiler keeps short
    // loops rolled at this optimisation level).
    const auto add = [blockHist](int histOfs, int h0, int h1, float m0, float m1) {
        float* hist = blockHist + histOfs;
        const float t0 = hist[h0] + m0;
        const float t1 = hist[h1] + m1;
        hist[h0] = t0;
        hist[h1] = t1;
    };
    for (; k < count2; ++k) {
        const PixData& pk = pix[k];
        const float* a = gradPtr + pk.gradOfs;
        const float a0 = a[0], a1 = a[1];
        const uchar* h = qanglePtr + pk.qangleOfs;
        const int h0 = h[0], h1 = h[1];
        const float w0 = pk.gradWeight * pk.histWeights[0];
        const float w1 = pk.gradWeight * pk.histWeights[1];
        add(pk.histOfs[0], h0, h1, a0 * w0, a1 * w0);
        add(pk.histOfs[1], h0, h1, a0 * w1, a1 * w1);
    }
    // Pixels that feed four cells: the four weighted magnitudes of each of
    // the two angle bins at once.
    float parts0[4], parts1[4];
    for (; k < count4; ++k) {
        const PixData& pk = pix[k];
        const float* a = gradPtr + pk.gradOfs;
        const uchar* h = qanglePtr + pk.qangleOfs;
        const int h0 = h[0], h1 = h[1];
        // The Gaussian weight times the four bilinear cell weights, one lane per cell.
        const cv::v_float32x4 w = cv::v_setall_f32(pk.gradWeight) * cv::v_load(pk.histWeights);
        cv::v_store(parts0, cv::v_setall_f32(a[0]) * w);
        cv::v_store(parts1, cv::v_setall_f32(a[1]) * w);
        add(pk.histOfs[0], h0, h1, parts0[0], parts1[0]);
        add(pk.histOfs[1], h0, h1, parts0[1], parts1[1]);
        add(pk.histOfs[2], h0, h1, parts0[2], parts1[2]);
        add(pk.histOfs[3], h0, h1, parts0[3], parts1[3]);
    }
    normalizeBlockHistogram(blockHist);
}

void MultiModalHogDescriptor::HOGCache::normalizeBlockHistogram(float* hist) const
{
    const size_t sz = static_cast<size_t>(blockHistogramSize);
    float sum = 0.0f;
    for (size_t i = 0; i < sz; ++i) sum += hist[i] * hist[i];
    // The first scaling adds 0.1 per value to the norm (3.6 for 36 values), so an all-zero
    // histogram stays zero. The values are then clipped at the threshold (0.2 by default) and
    // rescaled to unit norm, with 1e-3 added to the norm.
    float scale = 1.0f / (std::sqrt(sum) + static_cast<float>(sz) * 0.1f);
    const float thresh = static_cast<float>(descriptor->L2HysThreshold);
    sum = 0.0f;
    for (size_t i = 0; i < sz; ++i) {
        hist[i] = std::min(hist[i] * scale, thresh);
        sum += hist[i] * hist[i];
    }
    scale = 1.0f / (std::sqrt(sum) + 1e-3f);
    for (size_t i = 0; i < sz; ++i) hist[i] *= scale;
}

} // namespace halvern_sdk::zarun
