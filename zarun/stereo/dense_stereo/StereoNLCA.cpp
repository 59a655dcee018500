/*
 * Computes a non-local disparity map for a rectified pair. compute checks the images and the
 * disparity count, prepares both views side by side, sizes the cost volume, builds trees and
 * volumes, then aggregates and post-processes into the valid columns of a zeroed output. Images,
 * volumes, trees and disparity maps stay in members between calls; prepareCostVolume reallocates
 * the geometry-bound ones only when rows, width or D change. The slave guide, tree, volume and the
 * left-right check exist only when leftRightTolerance is at least 1. Parallel work goes through
 * inBands and inParallel, which hold exceptions until every task has ended.
 */
#include "zarun/stereo/dense_stereo/StereoNLCA.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "platform/threading/ParallelInvoke.h"
#include "zarun/stereo/dense_stereo/BlockMatchPrefilters.h"
#include "zarun/stereo/dense_stereo/SuperpixelSegmentor.h"

namespace halvern_sdk::zarun {

namespace {

constexpr int kBandRows = 32;

// Runs body(row range) over bands of 32 rows in parallel; the first exception
// of a band is passed on once all bands have ended.
void inBands(int rows, const std::function<void(const cv::Range&)>& body)
{
    // Ceiling division, so the last band may be short: 100 rows give 4 bands, and the last covers
    // rows 96 to 99 through the min below.
    const int bands = (rows + kBandRows - 1) / kBandRows;
    // Bands run on several threads, so the capture is guarded by the mutex and only the first
    // exception is kept; the rethrow waits until parallelFor returns, so no band still uses the
    // captured locals while the stack unwinds.
    std::exception_ptr failure;
    std::mutex lock;
    platform::parallelFor(0, bands, [&](int begin, int end) {
        for (int b = begin; b < end; ++b) {
            try {
                body(cv::Range(b * kBandRows, std::min(rows, (b + 1) * kBandRows)));
            } catch (...) {
                std::lock_guard<std::mutex> guard(lock);
                if (!failure)
                    failure = std::current_exception();
            }
        }
    });
    if (failure)
        std::rethrow_exception(failure);
}

// Runs both tasks and passes on the first exception. Kept on OpenCV's loop,
// which runs them one after the other whenever it is called inside another of
// its loops or while one runs elsewhere, as it is inside the hierarchical
// matcher: run truly side by side (as the project's helper would), the
// wake-up on the default data finds its candidate far off the held finger,
// so something the two share is not yet safe to share.
void inParallel(const std::function<void()>& a, const std::function<void()>& b)
{
    // Each slot is written only by its own task index, so no lock is needed; if both tasks fail,
    // the loop below rethrows a's exception.
    std::exception_ptr failures[2];
    platform::parallelForOnOpenCV(0, 2, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            try {
                (i == 0 ? a : b)();
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    });
    for (const auto& f : failures)
        if (f)
            std::rethrow_exception(f);
}

// Filters each channel of each band on its own (prefilter 0 or 1).
void prefilterChannels(cv::Mat& image, int type, int window, int cap)
{
    // The band is a view of the image's rows, and merge writes the filtered channels back into it,
    // so the image is filtered in place band by band.
    inBands(image.rows, [&](const cv::Range& rows) {
        cv::Mat band = image.rowRange(rows);
        std::vector<cv::Mat> channels;
        cv::split(band, channels);
        for (cv::Mat& c : channels) {
            if (type == 0)
                prefilterNormalisedResponse(c, c, window, cap);
            else
                prefilterXSobel(c, c, cap);
        }
        cv::merge(channels, band);
    });
}

// Grey is replicated and BGRA loses its alpha; a three-channel image is cloned, so the result
// never shares data with the input.
cv::Mat asThreeChannels(const cv::Mat& image)
{
    cv::Mat out;
    if (image.channels() == 1)
        cv::cvtColor(image, out, cv::COLOR_GRAY2BGR);
    else if (image.channels() == 4)
        cv::cvtColor(image, out, cv::COLOR_BGRA2BGR);
    else
        out = image.clone();
    return out;
}

} // namespace

// The int is ignored; only sigma is stored.
StereoNLCA::StereoNLCA(int, double sigma) : similaritySigma(sigma) {}

uint8_t StereoNLCA::colorDistance(const uint8_t* a, const uint8_t* b) const
{
    return DisparityCostVolumeSSE::colorDistance(a, b);
}

RESULT StereoNLCA::compute(const cv::Mat& master, const cv::Mat& slave, cv::Mat& disparity)
{
    const int D = numberOfDisparities;
    const int type = master.type();
    if (master.empty() || slave.empty() || master.size() != slave.size() || type != slave.type() ||
        (type != CV_8UC1 && type != CV_8UC3 && type != CV_8UC4)) {
        ZARUN_REPORT_ERROR("Non-local stereo: the two images must be non-empty 8-bit images of "
                           "one size and type with 1, 3 or 4 channels");
        return RESULT_FAILURE;
    }
    // For example D = 96 passes with a 640-column image, while D = 100 (not a multiple of 16) or a
    // width of 96 fails.
    if (D < 16 || D % 16 != 0 || master.cols <= D) {
        ZARUN_REPORT_ERROR("Non-local stereo: " + std::to_string(D) +
                           " disparities do not fit images " + std::to_string(master.cols) +
                           " columns wide (a positive multiple of 16 below the width is needed)");
        return RESULT_FAILURE;
    }
    if (costVolumeType != CV_32FC1 && costVolumeType != CV_16UC1) {
        ZARUN_REPORT_ERROR("Non-local stereo: unsupported cost-volume type " +
                           std::to_string(costVolumeType));
        return RESULT_FAILURE;
    }
    // Only columns D onwards are matched; the first D columns of the output stay 0.
    m_valid = cv::Rect(D, 0, master.cols - D, master.rows);
    const bool check = leftRightTolerance >= 1;
    // The slave guide is only needed for the slave tree of the left-right check.
    inParallel([&] { prepareImage(master, m_master, &m_masterGuide); },
               [&] { prepareImage(slave, m_slave, check ? &m_slaveGuide : nullptr); });
    // The guides are cut to the valid rectangle, so the volume width is cols - D: 640 columns with
    // D = 96 give 544.
    prepareCostVolume(m_masterGuide.rows, m_masterGuide.cols, D);
    buildTreesAndVolumes();
    // The output is assigned only at the end, so an exception in the steps above leaves the
    // caller's disparity untouched.
    cv::Mat out = cv::Mat::zeros(master.size(), CV_16SC1);
    cv::Mat view = out(m_valid);
    postProcess(view);
    disparity = out;
    return RESULT_OK;
}

// Four channels: the colour channels are prepared alone, a one-channel result is repeated to
// three, and the original fourth channel is appended again.
void StereoNLCA::prepareImage(const cv::Mat& input, cv::Mat& image, cv::Mat* guide) const
{
    if (input.channels() == 4) {
        std::vector<cv::Mat> channels;
        cv::split(input, channels);
        cv::Mat three;
        cv::merge(std::vector<cv::Mat>(channels.begin(), channels.begin() + 3), three);
        cv::Mat prepared;
        prepareColour(three, prepared, guide);
        std::vector<cv::Mat> out;
        cv::split(prepared, out);
        if (out.size() == 1)
            out.assign(3, out[0]);
        out.resize(3);
        out.push_back(channels[3]);
        cv::merge(out, image);
        return;
    }
    prepareColour(input, image, guide);
}

void StereoNLCA::prepareColour(const cv::Mat& input, cv::Mat& image, cv::Mat* guide) const
{
    // The grey route equalises and prefilters one channel and repeats it three times; its guide
    // comes from the unfiltered input.
    if (colorModel == 0) {
        cv::Mat grey;
        if (input.channels() == 1)
            grey = input.clone();
        else
            cv::cvtColor(input, grey, cv::COLOR_RGB2GRAY);
        cv::equalizeHist(grey, grey);
        if (prefilterType == 0)
            prefilterNormalisedResponse(grey, grey, prefilterWindow, prefilterCap);
        else if (prefilterType == 1)
            prefilterXSobel(grey, grey, prefilterCap);
        cv::merge(std::vector<cv::Mat>(3, grey), image);
        if (guide)
            *guide = asThreeChannels(input(m_valid));
        return;
    }
    if (colorModel == 2) {
        // A grey input has no colour to convert; it is taken as three equal
        // channels.
        const cv::Mat colour = input.channels() == 1 ? asThreeChannels(input) : input;
        // lab is allocated up front so that each band's conversion writes into its own rows of it.
        cv::Mat lab(colour.size(), CV_8UC3);
        inBands(colour.rows, [&](const cv::Range& rows) {
            cv::Mat band = lab.rowRange(rows);
            cv::cvtColor(colour.rowRange(rows), band, cv::COLOR_RGB2Lab);
        });
        if (guide)
            *guide = lab(m_valid).clone();
        if (prefilterType == 0 || prefilterType == 1) {
            prefilterChannels(lab, prefilterType, prefilterWindow, prefilterCap);
        } else if (prefilterType == 2) {
            std::vector<cv::Mat> channels;
            cv::split(lab, channels);
            // Type 2 equalises only the lightness channel.
            cv::equalizeHist(channels[0], channels[0]);
            cv::merge(channels, lab);
        }
        image = lab;
        return;
    }
    // Any other colour model keeps the input's channels; the guide is again taken before
    // prefiltering.
    if (guide)
        *guide = asThreeChannels(input(m_valid));
    image = input.clone();
    if (prefilterType == 0 || prefilterType == 1)
        prefilterChannels(image, prefilterType, prefilterWindow, prefilterCap);
}

void StereoNLCA::prepareCostVolume(int rows, int width, int D)
{
    const int s = step();
    // One row holds D costs per pixel. With step 2, 480 rows, width 544 and D = 96 this gives 240
    // rows of 96 * 272 = 26112 values. create reallocates only when that size or type changes.
    m_masterCost.create(rows / s, D * (width / s), costVolumeType);
    // Both similarity tables follow the configuration every frame, so a new
    // sigma or limit takes effect without a change of geometry.
    initWeightTable(similaritySigma, similarityLimit, similarityOffset);
    initWeights(similaritySigma, similarityLimit, similarityOffset);
    // With unchanged geometry the disparity map and tree allocation are reused; only a new size,
    // width or D rebuilds them.
    if (rows == m_rows && width == m_width && D == m_D)
        return;
    m_rows = rows;
    m_width = width;
    m_D = D;
    m_masterDisparity = cv::Mat::zeros(rows, width, CV_16SC1);
    m_mst.allocate(rows, width, 0);
}

bool StereoNLCA::treeFits(const TreeStructure& tree) const
{
    const int s = step();
    // A tree fits only when it has nodes and one node per cell of the volume grid, so a tree left
    // from another size is refused.
    return tree.nodeCount > 0 && tree.pixels() == (m_rows / s) * (m_width / s);
}

void StereoNLCA::superpixelGuide(cv::Mat& guide) const
{
    SuperpixelSegmentor segmentor;
    segmentor.iterations = 10;
    segmentor.perturbSeeds = true;
    segmentor.mergeSmallSegments = false;
    cv::Mat labels;
    std::vector<SuperpixelSeed> seeds;
    int count = 0;
    // If segmentation fails, the guide is left as it was and only a warning is reported.
    if (segmentor.segment(labels, seeds, count, guide, superpixelCount) != 0) {
        ZARUN_REPORT_WARNING("Non-local stereo: superpixel count " +
                             std::to_string(superpixelCount) + " does not fit the guide");
        return;
    }
    cv::Mat means;
    segmentor.paintMeans(means, seeds, labels);
    // Half guide and half segment means blends each pixel toward its superpixel's mean colour.
    cv::addWeighted(guide, 0.5, means, 0.5, 0.0, guide);
}

void StereoNLCA::buildTree(cv::Mat& guide, TreeStructure& tree)
{
    // Mode 7 halves the guide by resizing and builds with step 1; modes 1 to 6 build with step 2
    // on the full guide.
    const int s = aggregationMode == 0 || aggregationMode == 7 ? 1 : 2;
    const bool leaves = aggregationMode == 1;
    // g shares the guide's data unless the mode 7 resize gives it a new buffer, so the median and
    // the superpixel or bilateral steps below change the stored guide that aggregate later reads.
    cv::Mat g = guide;
    if (aggregationMode == 7)
        cv::resize(guide, g, cv::Size(guide.cols / 2, guide.rows / 2), 0, 0, cv::INTER_NEAREST);
    cv::medianBlur(g, g, 3);
    // An unknown support type returns before allocation, leaving the previous tree, which treeFits
    // then judges.
    if (supportType < 0 || supportType > 3)
        return;
    if (supportType == 1)
        superpixelGuide(g);
    if (supportType == 2) {
        cv::Mat smooth;
        cv::bilateralFilter(g, smooth, 9, 150, 150, cv::BORDER_REFLECT_101);
        smooth.copyTo(g);
    }
    m_mst.allocate(g.rows, g.cols, 0);
    const float* W = treeSimilarityTable();
    // Type 0 builds from the image directly; types 1 to 3 build from horizontal and vertical
    // difference images at the same step.
    if (supportType == 0) {
        m_mst.buildFromImage(tree, g, s, leaves, W, longEdgeLength, longEdgeFactor);
        return;
    }
    cv::Mat horizontal;
    cv::Mat vertical;
    MinimumSpanningTree::computeDifferenceImage(horizontal, g, s, 0);
    MinimumSpanningTree::computeDifferenceImage(vertical, g, 0, s);
    m_mst.build(tree, g, s, leaves, W, longEdgeLength, longEdgeFactor, horizontal, vertical);
}

void StereoNLCA::buildTreesAndVolumes()
{
    const bool check = leftRightTolerance >= 1;
    // Planar copies exist only for three- or four-channel views; the master's is needed only for
    // the slave volume.
    const auto planarOf = [](cv::Mat& dst, const cv::Mat& src) {
        if (src.channels() == 3 || src.channels() == 4)
            makePlanar(dst, src);
        else
            dst.release();
    };
    planarOf(m_slavePlanar, m_slave);
    if (check)
        planarOf(m_masterPlanar, m_master);
    else
        m_masterPlanar.release();
    const int D = m_D;
    const int s = step();
    const int cols = m_master.cols;
    const int rows = m_master.rows;
    const cv::Mat* masterPlanar = m_masterPlanar.empty() ? nullptr : &m_masterPlanar;
    const cv::Mat* slavePlanar = m_slavePlanar.empty() ? nullptr : &m_slavePlanar;
    // The master tree (and slave tree when checking) is built beside the master cost volume; the
    // slave volume follows, with the last argument true.
    inParallel(
        [&] {
            buildTree(m_masterGuide, m_masterTree);
            if (check)
                buildTree(m_slaveGuide, m_slaveTree);
        },
        [&] {
            computeCostVolume(m_masterCost, m_master, m_slave, masterPlanar, slavePlanar, cols,
                              rows, D, costTruncation, D, s, false);
        });
    if (check) {
        m_slaveCost.create(m_masterCost.size(), m_masterCost.type());
        computeCostVolume(m_slaveCost, m_master, m_slave, masterPlanar, slavePlanar, cols, rows, D,
                          costTruncation, D, s, true);
    }
}

void StereoNLCA::aggregate(cv::Mat& cost, cv::Mat& disparity, const TreeStructure& tree,
                           cv::Mat& guide, bool rightView)
{
    const int rows = m_rows;
    const int width = m_width;
    const int D = m_D;
    switch (aggregationMode) {
    // Modes 4, 5 and 6 aggregate without a tree and select disparities at once; the similarity
    // limit is clamped to 0..255 for the multi-scale form.
    case 4:
        aggregateBox(cost, 5, width, rows, D);
        selectDisparities(disparity, cost, rows, width, D, uniquenessRatio);
        return;
    case 5:
        aggregateMultiScale(cost, 9, guide, width, rows, D,
                            static_cast<uint8_t>(std::clamp(similarityLimit, 0, 255)),
                            static_cast<float>(similaritySigma));
        selectDisparities(disparity, cost, rows, width, D, uniquenessRatio);
        return;
    case 6: {
        SuperpixelSegmentor segmentor;
        segmentor.iterations = 10;
        segmentor.perturbSeeds = true;
        segmentor.mergeSmallSegments = false;
        cv::Mat labels;
        std::vector<SuperpixelSeed> seeds;
        int count = 0;
        // On segmentation failure the disparities are selected from the unaggregated cost.
        if (segmentor.segment(labels, seeds, count, guide, superpixelCount) == 0)
            aggregateCostOverSuperpixels(cost, D, count, labels);
        else
            ZARUN_REPORT_WARNING("Non-local stereo: superpixel count " +
                                 std::to_string(superpixelCount) + " does not fit the guide");
        selectDisparities(disparity, cost, rows, width, D, uniquenessRatio);
        return;
    }
    default:
        break;
    }
    // A view without a tree of its own size (support type outside 0..3 from
    // the first frame on, or a tree of an earlier size) aggregates nothing.
    if (treeFits(tree)) {
        // Mode 2 folds the volume into cells before the tree filter and spreads it back
        // afterwards.
        if (aggregationMode == 2)
            foldCells(cost, guide, width, rows, D);
        filter(cost, D, tree);
        if (aggregationMode == 2)
            spreadCells(cost, guide, width, rows, D);
    }
    // Mode 3 selects disparities inside its neighbour aggregation.
    if (aggregationMode == 3) {
        aggregateNeighbours(disparity, cost, guide, width, rows, D, uniquenessRatio);
    } else if (aggregationMode == 7) {
        // The vectorised upsampling takes float volumes only; a 16-bit volume
        // goes through the plain form rather than leaving the map unwritten.
        if (aggregateUpsampled(disparity, cost, m_master, m_slave, guide, width, rows, D,
                               uniquenessRatio, costTruncation, rightView) != 0)
            DisparityCostVolume::aggregateUpsampled(disparity, cost, m_master, m_slave, guide,
                                                    width, rows, D, uniquenessRatio,
                                                    costTruncation, rightView);
    } else {
        selectDisparities(disparity, cost, rows, width, D, uniquenessRatio);
    }
}

void StereoNLCA::postProcess(cv::Mat& outView)
{
    // The master is aggregated first; the slave gets a freshly zeroed map each call.
    aggregate(m_masterCost, m_masterDisparity, m_masterTree, m_masterGuide, false);
    if (leftRightTolerance >= 1) {
        m_slaveDisparity = cv::Mat::zeros(m_rows, m_width, CV_16SC1);
        aggregate(m_slaveCost, m_slaveDisparity, m_slaveTree, m_slaveGuide, true);
        cv::Mat warped;
        warpDisparityToLeft(warped, m_slaveDisparity);
        // Disparities are in sixteenths, so tolerance 1 allows 16: master 320 against warped 340
        // differs by 20 and becomes invalid.
        const int limit = 16 * leftRightTolerance;
        for (int y = 0; y < m_rows; ++y) {
            int16_t* m = m_masterDisparity.ptr<int16_t>(y);
            const int16_t* w = warped.ptr<int16_t>(y);
            for (int x = 0; x < m_width; ++x)
                if (std::abs(m[x] - w[x]) > limit)
                    m[x] = m_invalid;
        }
    }
    // filterSpeckles sets blobs of at most speckleWindow pixels, whose neighbours differ by at
    // most speckleRange, to 0.
    if (speckleRange > 0)
        cv::filterSpeckles(m_masterDisparity, 0, speckleWindow, speckleRange);
    // The half-size volume of the upsampling mode has no line per pixel.
    if (subpixel && aggregationMode != 7)
        refineSubpixel(m_masterDisparity, m_masterCost, m_rows, m_width, m_D);
    // The kernel is 2h + 1, so h = 2 gives a 5 x 5 median; otherwise the map is copied unchanged
    // into the view.
    if (medianHalfSize >= 1)
        cv::medianBlur(m_masterDisparity, outView, 2 * medianHalfSize + 1);
    else
        m_masterDisparity.copyTo(outView);
}

} // namespace halvern_sdk::zarun
