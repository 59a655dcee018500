#pragma once
// OpenCV's HOG descriptor extended to score one window position over several
// images of the same size at once (its modalities: the grey image and,
// optionally, an 8-bit depth image of the same region). Everything about a
// single image (parameters, their storage form, compute, computeGradient,
// read) is the base class's.
//
// Detector layout for n images: n x D weights, then the bias, where D is one
// image's descriptor length (getDescriptorSize()). The first D weights belong
// to image 0, the next D to image 1, and so on; inside each slice the weights
// follow the descriptor's own order (blocks column by column, then cells,
// then bins). Without an entry at n x D the bias is 0.
//
// Threads: detect is const and keeps its working data per thread (each
// thread keeps the memory of its block caches between calls, a few hundred
// kilobytes per image), so detections may run at once on one descriptor
// while nobody changes its parameters or detector.

#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

namespace halvern_sdk::zarun {

class MultiModalHogDescriptor : public cv::HOGDescriptor {
public:
    // OpenCV's default geometry: window 64 x 128, block 16 x 16, stride 8 x 8,
    // cell 8 x 8, 9 bins, L2-Hys 0.2, gamma correction, 64 levels, no detector.
    MultiModalHogDescriptor() = default;
    using cv::HOGDescriptor::HOGDescriptor;
    ~MultiModalHogDescriptor() override = default;

    using cv::HOGDescriptor::detect;

    // The detector, as 32-bit floats, replaces svmDetector without the base
    // class's length check (a multi-image detector is longer than one
    // image's descriptor); detect checks the length against its images.
    virtual void setMultiModalSVMDetector(cv::InputArray detector);

    // The window positions (top-left corners) whose score over all images
    // reaches hitThreshold, with their scores appended to `weights` (which is
    // not cleared). A winStride of (0, 0) means the cell size. The images must
    // share size and type (else the library's assertion failure), and the
    // detector must hold at least images x D weights (else a cv::Exception
    // with StsBadArg): a shorter one would be read past its end. An empty
    // detector or image list gives no hits. Locations outside the padded
    // image are skipped, as OpenCV's single-image detection skips them.
    void detect(const std::vector<cv::Mat>& imgs, std::vector<cv::Point>& hits, std::vector<double>& weights,
                double hitThreshold, cv::Size winStride, cv::Size padding,
                const std::vector<cv::Point>& locations) const;

    // The block histograms of one image during one detection: the gradient
    // and orientation images of the padded image, the per-pixel weights of
    // one block and, with the block cache in use, the histograms of one
    // window height of block rows, reused cyclically as windows move down.
    class HOGCache {
    public:
        struct BlockData {
            int histOfs = 0;
            cv::Point imgOffset;
        };
        struct PixData {
            size_t gradOfs = 0;
            size_t qangleOfs = 0;
            int histOfs[4] = {0, 0, 0, 0};
            float histWeights[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            float gradWeight = 0.0f;
        };

        HOGCache() = default;
        HOGCache(const MultiModalHogDescriptor* descriptor, const cv::Mat& img, const cv::Size& paddingTL,
                 const cv::Size& paddingBR, bool useCache, const cv::Size& cacheStride);
        HOGCache(const HOGCache&) = default;
        HOGCache& operator=(const HOGCache&) = default;
        virtual ~HOGCache() = default;

        virtual void init(const MultiModalHogDescriptor* descriptor, const cv::Mat& img, const cv::Size& paddingTL,
                          const cv::Size& paddingBR, bool useCache, const cv::Size& cacheStride);
        // L2-Hys: clip at the descriptor's threshold between two L2 scalings.
        virtual void normalizeBlockHistogram(float* histogram) const;
        // The normalised histogram of the block whose top-left corner is `pt`
        // in image coordinates (the padding is added here). With the block
        // cache the answer points into the cache, else into `buffer`.
        const float* getBlock(cv::Point pt, float* buffer);

        const std::vector<BlockData>& blocks() const { return blockData; }
        int histogramSize() const { return blockHistogramSize; }

    private:
        // The block at `pt` (padded-image coordinates) into `histogram`.
        void computeBlock(cv::Point pt, float* histogram) const;

        std::vector<PixData> pixData;
        std::vector<BlockData> blockData;
        bool useCache = false;
        std::vector<int> ymaxCached;
        cv::Size winSize;
        cv::Size blockSize;
        cv::Size cacheStride;
        cv::Size nblocks;
        cv::Size ncells;
        int blockHistogramSize = 0;
        int count1 = 0;
        int count2 = 0;
        int count4 = 0;
        cv::Point imgoffset;
        cv::Mat_<float> blockCache;
        cv::Mat_<uchar> blockCacheFlags;
        cv::Mat grad;
        cv::Mat qangle;
        const MultiModalHogDescriptor* descriptor = nullptr;
    };
};

} // namespace halvern_sdk::zarun
