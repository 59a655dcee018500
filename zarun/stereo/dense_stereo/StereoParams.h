#pragma once
// The settings record of the non-local aggregation matcher, as the dense-stereo
// stage reads it from its parameter file and hands it to the matchers.

#include <opencv2/core.hpp>

namespace halvern_sdk::zarun {

struct STEREO_NLCA_PARAMS {
    int speckleRange = 0;
    int speckleWindowSize = 0;
    int preFilterType = 0;
    int preFilterCap = 0;
    float uniquenessRatio = 0.05f;
    int maxSADScore = 170;
    float sigma = 0.1f;
    int leftRightCheck = 0;
    int neighborDistThresh = 3;
    // Passed through to the matcher as its similarity offset.
    double similarityOffset = 0.0;
    // 1 at construction; the stage sets 2 before it builds a matcher.
    int aggregationMode = 1;
    // An OpenCV matrix type code: CV_32F (5) or CV_16U (2).
    int costVolumeType = CV_32F;
    int postFilterSize = 5;
    int supportType = 0;
    int superpixelNum = 0;
};

// The settings record of OpenCV's block matcher and of its semi-global
// matcher, as the dense-stereo stage reads them (block-matching defaults; the
// stage gives the semi-global record its own).
struct STEREO_BM_PARAMS {
    int speckleRange = 0;
    int speckleWindowSize = 0;
    int preFilterCap = 31;
    float uniquenessRatio = 5.0f;
    int SADWindowSize = 5;
    int textureThreshold = 0;
};

// A matching region in level-0 pixels of the hierarchical matcher.
struct STEREO_REGION {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int minDisparity = 0;
    int numDisparities = 0;
};

} // namespace halvern_sdk::zarun
