#pragma once
// Compact regions of similar colour (local k-means in colour and position,
// seeds on a staggered grid moved to the lowest gradient nearby, an adaptive
// colour normaliser per cluster), and the averaging of a cost volume over
// them. Colours are the raw channel values of the image.
//
// Threads: a segmentor is made per use and used by one thread.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace halvern_sdk::zarun {

struct SuperpixelSeed {
    float c0 = 0.0f;
    float c1 = 0.0f;
    float c2 = 0.0f;
    float x = 0.0f;
    float y = 0.0f;
};

class SuperpixelSegmentor {
public:
    SuperpixelSegmentor() = default;
    virtual ~SuperpixelSegmentor() = default;

    // labels: CV_32SC1, the seed index of each pixel (-1 where no seed window
    // reached). image: 8-bit, three channels. -1 (nothing changed) when
    // desiredCount exceeds the pixel count or is below 1, or the image is not
    // 8-bit three-channel.
    int segment(cv::Mat& labels, std::vector<SuperpixelSeed>& seeds, int& count,
                const cv::Mat& image, int desiredCount);

    // Each labelled pixel gets its seed's colour (rounded, saturated);
    // unlabelled pixels are 0.
    void paintMeans(cv::Mat& out, const std::vector<SuperpixelSeed>& seeds,
                    const cv::Mat& labels) const;

    int iterations = 10;
    bool perturbSeeds = true;
    bool mergeSmallSegments = false;

private:
    void placeSeeds(std::vector<SuperpixelSeed>& seeds, int desiredCount) const;
    void computeEdgeMap(cv::Mat& edges) const;
    void perturb(std::vector<SuperpixelSeed>& seeds, const cv::Mat& edges) const;
    void clusterPixels(cv::Mat& labels, std::vector<SuperpixelSeed>& seeds, int step) const;
    void merge(cv::Mat& labels, int& count, int desiredCount) const;

    int32_t m_cols = 0;
    int32_t m_rows = 0;
    cv::Mat m_planes[3];
};

// Replaces every cost line (one D-element line per label pixel, row y of the
// volume for label row y) by the mean line of its superpixel; pixels with
// label -1 keep theirs. Returns 0, or -1 when the volume is too small, of
// another type, or a label is count or more.
int aggregateCostOverSuperpixels(cv::Mat& cost, int D, int count, const cv::Mat& labels);

} // namespace halvern_sdk::zarun
