#pragma once
// A centre-surround blob detector with star-shaped filters: at every pixel
// and scale the mean of an inner star minus the mean of the ring between it
// and an outer star twice its size, both read from integral images (an
// upright one for the squares, one over the 45-degree turned grid for the
// diamonds). The strongest scale per pixel wins; keypoints are the local
// extrema of that response above the threshold that do not lie on a line or
// an edge.
//
// A star of half-size n is the square |dx|, |dy| <= n plus the diamond
// |dx| + |dy| <= round(n * sqrt(2)), overlap counted twice. Responses are in
// grey levels: a bright disc on a dark ground gives about its contrast at
// the scale that fits it (positive), a dark disc the negative.
//
// Threads: one instance per thread; detect keeps its work images between
// calls.

#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

namespace halvern_sdk::zarun {

class StarDetector : public cv::Feature2D {
public:
    // One scale of the filter bank: inner and outer star half-sizes with
    // their diamond radii.
    struct Scale {
        int inner = 0;
        int outer = 0;
        int innerDiamond = 0;
        int outerDiamond = 0;
        // Pixels the outer star reaches from its centre.
        int reach() const { return outer > outerDiamond ? outer : outerDiamond; }
    };

    // maxSize: largest keypoint size (the outer square's side, 2 * outer + 1);
    // responseThreshold: smallest |response| of a keypoint, in grey levels;
    // lineThresholdProjected: largest (trace^2 / determinant) of the
    // response's gradient structure around a keypoint;
    // lineThresholdBinarized: the same for the outline of the keypoint's
    // peak region (where the response keeps half of the keypoint's);
    // suppressNonmaxSize: side of the non-maximum window (at least 3x3).
    explicit StarDetector(int maxSize = 45, int responseThreshold = 30, int lineThresholdProjected = 10,
                          int lineThresholdBinarized = 8, int suppressNonmaxSize = 5);
    static cv::Ptr<StarDetector> create(int maxSize = 45, int responseThreshold = 30,
                                        int lineThresholdProjected = 10, int lineThresholdBinarized = 8,
                                        int suppressNonmaxSize = 5);

    using cv::Feature2D::detect;
    // Keypoints of an 8-bit image (grey, or BGR converted to grey) where the
    // 8-bit mask, when given, is non-zero. Sizes are 2 * outer + 1, responses
    // |response|, angles -1.
    void detect(cv::InputArray image, std::vector<cv::KeyPoint>& keypoints,
                cv::InputArray mask = cv::noArray()) override;
    cv::String getDefaultName() const override { return "Feature2D.HalvernStar"; }

    // The scales used for a largest keypoint size: inner half-sizes 1, 2, 3,
    // 4, 6, 8, 11, 16, 22, 32, 45, 64, outer twice the inner, while
    // 2 * outer + 1 <= maxSize (at least the first scale).
    static std::vector<Scale> scalesFor(int maxSize);
    // Per pixel of a grey 8-bit image: the response of the strongest scale
    // (`response`, float) and that scale's index (`scaleIndex`, int32, -1
    // where no scale fits: within the largest scale's reach of the border).
    void computeResponses(const cv::Mat& gray, cv::Mat& response, cv::Mat& scaleIndex);

    int maxSize() const { return m_maxSize; }
    int responseThreshold() const { return m_responseThreshold; }
    void setResponseThreshold(int threshold);

private:
    // Sums of the response's squared gradients, for the line test.
    void computeGradientSums(const cv::Mat& response);
    bool isOnLine(const cv::Mat& response, int x, int y, int radius) const;

    int m_maxSize;
    int m_responseThreshold;
    int m_lineThresholdProjected;
    int m_lineThresholdBinarized;
    int m_suppressNonmaxSize;
    std::vector<Scale> m_scales;
    // Work images, kept so that their memory is reused.
    cv::Mat m_upright, m_turned, m_turnedSums, m_response, m_scaleIndex;
    cv::Mat m_products[3], m_productSums[3];
};

} // namespace halvern_sdk::zarun
