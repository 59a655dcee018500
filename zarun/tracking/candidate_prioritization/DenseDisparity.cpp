/*
 * Finds a candidate's mean disparity by rasterising the matched template's rotated box, moved to
 * the candidate and scaled, into a mask. That mask is intersected with the valid pixels of the
 * cache's dense disparity image.
 */
#include "zarun/tracking/candidate_prioritization/DenseDisparity.h"

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "zarun/object_detection/candidate_detector/template_matching/Template.h"
#include "zarun/shared_modules/FrameCache.h"

namespace halvern_sdk::zarun {

bool meanDenseDisparity(const ZarunCache& cache, const linemod::Template& templ, float u, float v, float shrink,
                        float& disparity)
{
    const auto& frameCache = cache.m_frameCache;
    if (!frameCache) return false;
    FrameDescriptor image;
    if (frameCache->getImage(0, 0, 1, image) != RESULT_OK) return false;
    const cv::Mat& d = image.image;
    if (d.empty() || d.type() != CV_16SC1) return false;

    // Moves the box so the template's anchor lands on (u, v). Example: anchor (10, 5) and (100.4,
    // 50.6) give a shift of (90, 46).
    const cv::Point offset(static_cast<int>(std::nearbyint(u - static_cast<float>(templ.anchor.x))),
                           static_cast<int>(std::nearbyint(v - static_cast<float>(templ.anchor.y))));
    const linemod::RotatedBox box = linemod::scaleRotatedBox(linemod::translateRotatedBox(templ.box, offset), shrink);

    cv::Mat mask = cv::Mat::zeros(d.size(), CV_8U);
    const std::vector<std::vector<cv::Point>> polygon{{box.corners.begin(), box.corners.end()}};
    cv::fillPoly(mask, polygon, cv::Scalar(255), cv::LINE_8);
    // Inside the polygon, only pixels above -1000 remain, dropping the invalid marker.
    mask &= (d > -1000);
    if (cv::countNonZero(mask) <= 0) return false;
    // Multiplying by 0.0625 turns sixteenths of a pixel into pixels; a mean of 320 gives 20.
    disparity = static_cast<float>(cv::mean(d, mask)[0] * 0.0625);
    return true;
}

} // namespace halvern_sdk::zarun
