/*
 * Finds coloured markers in one camera's image and turns each into a finger candidate at the
 * marker's centre. process() first fills a binary mask with pixels where the chosen colour channel
 * dominates the others by the configured threshold. It then erodes and dilates the mask with
 * elliptical kernels that init() builds, and takes one candidate per contour of the result. The
 * mask is kept between calls so that visualize() can overlay the last one on the camera image. The
 * foreground mask passed as `in` only sets the output list's size; its candidates are not read.
 */
#include "zarun/object_detection/candidate_detector/ArTagCandDetector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "zarun/scales/utils/ImageOperations.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;

ArTagCandDetector::ArTagCandDetector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
                                     const ZarunCache& cache)
    : CandidateDetector("ArTagCandDetector", state, camera, cache)
{
}

RESULT ArTagCandDetector::init(ParameterSet& params)
{
    // Every key is checked before any is read, so a missing key is reported by name and no member
    // is changed.
    for (const char* key : {"selected_color", "color_threshold", "erode_size", "dilate_size", "max_area"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR("Parameter " + std::string(key) + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    int erodeSize = 0;
    int dilateSize = 0;
    data_abstraction::ParameterReader read(params);
    read("selected_color", m_selectedColor)("color_threshold", m_colorThreshold)("max_area", m_maxArea)(
        "erode_size", erodeSize)("dilate_size", dilateSize);
    if (!read.ok()) return read.result();
    // getStructuringElement needs a positive size, so kernels below 1 are rejected before they are
    // built.
    if (erodeSize < 1 || dilateSize < 1) {
        ZARUN_REPORT_ERROR("erode_size and dilate_size must be at least 1");
        return RESULT_BAD_PARAMETER;
    }
    m_erodeKernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(erodeSize, erodeSize));
    m_dilateKernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(dilateSize, dilateSize));
    return RESULT_OK;
}

RESULT ArTagCandDetector::thresholdSelectedColor(const cv::Mat& image, cv::Mat& mask, int t, int selectedColor)
{
    // The loop below walks both buffers as flat arrays, so it needs continuous 3-channel and
    // 1-channel 8-bit images of the same size.
    if (!image.isContinuous() || !mask.isContinuous() || image.rows != mask.rows || image.cols != mask.cols ||
        image.type() != CV_8UC3 || mask.type() != CV_8UC1) {
        return RESULT_FAILURE;
    }
    mask.setTo(0);
    // Pixels with every channel at or above 255 - t are skipped as near-white. For example, with t
    // = 40, low is 215 and the pixel (220, 230, 250) is never marked.
    const int low = 255 - t;
    const size_t count = image.total();
    const uint8_t* p = image.ptr<uint8_t>();
    uint8_t* m = mask.ptr<uint8_t>();
    for (size_t i = 0; i < count; ++i, p += 3) {
        // Widened to int16_t so that sums such as r + t cannot wrap at 255.
        const int16_t b = p[0];
        const int16_t g = p[1];
        const int16_t r = p[2];
        if (!(b < low || g < low || r < low)) continue;
        bool marked = false;
        switch (selectedColor) {
        // Codes 0, 1 and 2 need green, red or blue (in OpenCV's BGR order) to exceed both other
        // channels by more than t. Code 3 needs green and red both above blue by more than t. Code
        // 4 needs blue above green by t but above red only by t / 2, in integer division. Any
        // other code marks nothing.
        case 0: marked = g > r + t && g > b + t; break;
        case 1: marked = r > b + t && r > g + t; break;
        case 2: marked = b > g + t && b > r + t; break;
        case 3: marked = g > b + t && r > b + t; break;
        case 4: marked = b > g + t && b > r + t / 2; break;
        default: break;
        }
        if (marked) m[i] = 255;
    }
    return RESULT_OK;
}

void ArTagCandDetector::extractColorBlobs(const cv::Mat& mask, std::vector<ColorBlob>& blobs)
{
    blobs.clear();
    std::vector<std::vector<cv::Point>> contours;
    // Runs on a copy, so the mask that visualize() overlays is the one after erosion and dilation.
    cv::findContours(mask.clone(), contours, cv::RETR_LIST, cv::CHAIN_APPROX_NONE);
    for (const std::vector<cv::Point>& contour : contours) {
        if (contour.empty()) continue;
        const cv::Moments m = cv::moments(contour, false);
        ColorBlob blob;
        // Contour moments are computed from the outline, so they give no area for a single pixel
        // or a one-pixel-wide line.
        if (m.m00 != 0.0) {
            blob.x = m.m10 / m.m00;
            blob.y = m.m01 / m.m00;
        } else {
            // No area (a lone pixel or a line): the centroid would not be
            // finite; the mean of the outline lies on the blob.
            for (const cv::Point& p : contour) {
                blob.x += p.x;
                blob.y += p.y;
            }
            blob.x /= static_cast<double>(contour.size());
            blob.y /= static_cast<double>(contour.size());
        }
        std::vector<double> distances;
        distances.reserve(contour.size());
        for (const cv::Point& p : contour) distances.push_back(std::hypot(p.x - blob.x, p.y - blob.y));
        std::sort(distances.begin(), distances.end());
        const size_t n = distances.size();
        // The median distance of the outline points from the centre. With n = 4, distances 1 and 2
        // are averaged; with n = 5, distance 2 is used twice. Empty contours were skipped above,
        // so n is at least 1.
        blob.radius = (distances[(n - 1) / 2] + distances[n / 2]) / 2.0;
        blob.weight = 1.0;
        blobs.push_back(blob);
    }
}

RESULT ArTagCandDetector::process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates2D& in,
                                  data_abstraction::ICandidates2D** out, ParameterSet*)
{
    if (!out) {
        ZARUN_REPORT_ERROR("The candidate detector needs an output slot");
        return RESULT_BAD_PARAMETER;
    }
    // The slot is filled before the image is checked, so it holds this detector's list even when
    // the call fails.
    data_abstraction::ICandidates2D& output = outputList(in, out);
    frame.getImage(m_image, m_camera);
    if (m_image.empty()) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_FAILURE, __FILE__, __LINE__));
        return RESULT_FAILURE;
    }
    // Rebuilt every frame at the image's size, which meets thresholdSelectedColor's size and type
    // checks.
    m_colorMask = cv::Mat::zeros(m_image.rows, m_image.cols, CV_8UC1);
    ZARUN_CHECK(thresholdSelectedColor(m_image, m_colorMask, m_colorThreshold, m_selectedColor));
    // The kernels are empty only before init(). Eroding first removes specks smaller than the
    // erode kernel, and dilating then restores the size of the blobs that survive.
    if (!m_erodeKernel.empty()) {
        // A constant border with the default morphology value keeps blobs that touch the image
        // edge from being eroded by the border.
        cv::erode(m_colorMask, m_colorMask, m_erodeKernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                  cv::morphologyDefaultBorderValue());
    }
    if (!m_dilateKernel.empty()) {
        cv::dilate(m_colorMask, m_colorMask, m_dilateKernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                   cv::morphologyDefaultBorderValue());
    }
    extractColorBlobs(m_colorMask, m_blobs);
    // Cleared only after the mask is built, so a failure above leaves the previous frame's
    // candidates in the list.
    output.clear();
    for (const ColorBlob& blob : m_blobs) {
        data_abstraction::Candidate2D candidate;
        candidate.x = static_cast<float>(blob.x);
        candidate.y = static_cast<float>(blob.y);
        candidate.templateClass = data_abstraction::TEMPLATE_CLASS_FINGER;
        // Colour detection yields no match score, so the score is left unset.
        candidate.score = data_abstraction::UNSET_COORDINATE;
        output.add(candidate);
    }
    *out = &output;
    return RESULT_OK;
}

RESULT ArTagCandDetector::visualize(const data_abstraction::ZarunFrame& frame, ParameterSet&)
{
    cv::Mat image;
    frame.getImage(image, m_camera);
    // Shows nothing, and still succeeds, when the last mask is missing or differs in size from
    // this frame's image.
    if (image.empty() || m_colorMask.size() != image.size()) return RESULT_OK;
    cv::Mat view;
    if (utils::overlayMask(image, m_colorMask, view) != RESULT_OK) return RESULT_FAILURE;
    // Any camera other than master and slave uses the third name, the same rule as the outlier
    // removers' camera word.
    const int index = m_camera == data_abstraction::VC_MASTER || m_camera == data_abstraction::VC_SLAVE ? m_camera : 2;
    cv::imshow(data_abstraction::CAMERA_NAMES[index] + ":color blobs", view);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
