/*
 * Builds, for each frame, a binary mask of strong vertical brightness change from the camera
 * image's second and third channels, and drops finger candidates whose pixel is off the mask. init
 * checks and normalises the four parameters. process makes the output a copy of the input and
 * reallocates the work images when the frame changes. It then calls computeGradientMask and
 * filterCandidates in that order, so the filter only runs on a mask made from the current frame.
 * The work images are members reused across frames, and each channel writes its own pair of them
 * so the two can run side by side.
 */
#include "zarun/object_detection/outlier_remover_2d/Gradient2DRejector.h"

#include <cmath>
#include <limits>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/ParameterReader.h"
#include "platform/threading/ParallelInvoke.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;

namespace {

// The blur width made odd in its integer part, as the mask expects a box
// centred on its pixel.
float oddBandwidth(float bandwidth)
{
    // Example: 4.0 truncates to 4, which is even, so it becomes 5.0 and boxSize gives 5. A value
    // of 3.0 stays 3.0 and gives 3. init bounds the value before this, so the cast to long long
    // cannot overflow.
    const auto whole = static_cast<long long>(std::trunc(bandwidth));
    return whole % 2 == 0 ? bandwidth + 1.0f : bandwidth;
}

// Example: 4 becomes 5 and 3 stays 3. A value of 2 becomes 3 and so passes init's minimum, while 1
// stays 1 and is refused.
int oddWindow(int window) { return window % 2 == 0 ? window + 1 : window; }

// One channel's absolute vertical gradient of its box blur.
void channelGradient(const cv::Mat& channel, int box, cv::Mat& blurred, cv::Mat& gradient)
{
    cv::blur(channel, blurred, cv::Size(box, box), cv::Point(-1, -1), cv::BORDER_REFLECT_101);
    // The 8-bit result holds no sign, so 127 is added and the value saturates into 0..255. A
    // derivative of -40 is stored as 87, and one of +200 saturates to 255.
    cv::Sobel(blurred, gradient, CV_8U, 0, 1, 3, 1.0, 127.0, cv::BORDER_REFLECT_101);
    // The distance from 127 restores the magnitude: 87 gives 40, and a saturated 255 gives 128.
    // Magnitudes are therefore clipped at about 128.
    cv::absdiff(gradient, cv::Scalar::all(127), gradient);
}

} // namespace

Gradient2DRejector::Gradient2DRejector(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
                                       const ZarunCache& cache)
    : OutlierRemover2D("Gradient2DRejector", state, camera, cache)
{
}

Gradient2DRejector::~Gradient2DRejector() = default;

RESULT Gradient2DRejector::init(data_abstraction::ParameterSet& params)
{
    for (const char* key : {"gradient_magnitude_thresh", "blur_filter_bandwidth", "gradient_or_adap_th_win_size",
                            "apply_on_slave"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    uint16_t threshold = 0;
    float bandwidth = 0.0f;
    int window = 0;
    bool applyOnSlave = true;
    data_abstraction::ParameterReader read(params);
    read("gradient_magnitude_thresh", threshold)("blur_filter_bandwidth", bandwidth)(
        "gradient_or_adap_th_win_size", window)("apply_on_slave", applyOnSlave);
    if (!read.ok()) return read.result();
    // The box is the bandwidth rounded up; the window must stay an int.
    const bool boxFits = std::isfinite(bandwidth) && bandwidth < static_cast<float>(1 << 20);
    const float odd = boxFits ? oddBandwidth(bandwidth) : 0.0f;
    // A small negative bandwidth still passes: -0.5 truncates to 0, gains 1.0 to give 0.5, and
    // rounds up to a box of 1.
    read.require(boxFits && std::ceil(odd) >= 1.0f,
                 "blur_filter_bandwidth must give a box of at least 1 pixel")
        .require(window < std::numeric_limits<int>::max() && oddWindow(window) >= 3,
                 "gradient_or_adap_th_win_size must be at least 3");
    if (!read.ok()) return read.result();
    // Members change only after every check has passed, so a refused init keeps the previous
    // settings.
    m_magnitudeThreshold = threshold;
    m_blurBandwidth = odd;
    m_windowSize = oddWindow(window);
    m_applyOnSlave = applyOnSlave;
    return RESULT_OK;
}

int Gradient2DRejector::boxSize() const { return static_cast<int>(std::ceil(m_blurBandwidth)); }

RESULT Gradient2DRejector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

void Gradient2DRejector::makeWorkImages(int rows, int cols)
{
    for (cv::Mat* m : {&m_blurred1, &m_blurred2, &m_magnitude, &m_gradient1, &m_gradient2, &m_opened}) {
        m->create(rows, cols, CV_8UC1);
    }
    // m_mask is also the image that workImagesOutdated compares with the frame, so it must be
    // reallocated here at the frame's size.
    m_mask = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
    m_display = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
}

RESULT Gradient2DRejector::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& input,
                                   ICandidates2D** output, data_abstraction::ParameterSet* /*intermediates*/)
{
    // The output becomes a copy of the input before any early return, so a skipped slave or a
    // failed mask leaves the candidates unfiltered.
    prepareOutput(input, output);
    // The size check comes before the slave early return, so the work images follow every change
    // of frame size.
    if (workImagesOutdated(m_mask, frame)) makeWorkImages(frame.rows, frame.cols);
    if (m_camera == data_abstraction::VC_SLAVE && !m_applyOnSlave) return RESULT_OK;
    cv::Mat image;
    frame.getImage(image, m_camera);
    if (computeGradientMask(image) != RESULT_OK) return RESULT_FAILURE;
    if (filterCandidates() != RESULT_OK) return RESULT_FAILURE;
    return RESULT_OK;
}

RESULT Gradient2DRejector::computeGradientMask(const cv::Mat& image)
{
    // Channels 1 and 2 are read below, so an image with fewer than three channels is refused
    // rather than indexed past m_channels.
    if (image.empty() || image.channels() < 3) return RESULT_FAILURE;
    cv::split(image, m_channels);
    const int box = boxSize();
    // Each lambda writes only its own blurred and gradient images, while m_channels and box are
    // only read during the parallel part.
    platform::parallelInvoke([&] { channelGradient(m_channels[1], box, m_blurred1, m_gradient1); },
                             [&] { channelGradient(m_channels[2], box, m_blurred2, m_gradient2); });
    cv::max(m_gradient1, m_gradient2, m_magnitude);
    // With C = -threshold, a pixel becomes 255 only when its magnitude exceeds the window mean
    // plus the threshold. Example: threshold 10 and mean 20 give 255 at 31 and 0 at 30.
    cv::adaptiveThreshold(m_magnitude, m_mask, 255, cv::ADAPTIVE_THRESH_MEAN_C, cv::THRESH_BINARY, m_windowSize,
                          -static_cast<double>(m_magnitudeThreshold));
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    // Erosion followed by dilation with a 3 x 3 square removes set regions narrower than three
    // pixels. The default constant border keeps the image edge from eroding or growing the mask.
    cv::erode(m_mask, m_opened, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::dilate(m_opened, m_mask, square, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    return RESULT_OK;
}

RESULT Gradient2DRejector::filterCandidates()
{
    if (m_mask.empty() || m_output == nullptr) return RESULT_FAILURE;
    keepInOutput([this](const data_abstraction::Candidate2D& c) {
        // Only fingers are judged here; candidates of other classes always stay.
        if (c.templateClass != data_abstraction::TEMPLATE_CLASS_FINGER) return true;
        const cv::Point p = candidatePixel(c);
        // A pixel off the image drops its candidate instead of being read out of bounds.
        const bool inside = p.x >= 0 && p.y >= 0 && p.x < m_mask.cols && p.y < m_mask.rows;
        return inside && m_mask.at<uint8_t>(p.y, p.x) != 0;
    });
    return RESULT_OK;
}

RESULT Gradient2DRejector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                     data_abstraction::ParameterSet& /*intermediateResults*/)
{
    if (m_display.empty()) return RESULT_OK;
    cv::imshow(cameraWord() + ": gradient OR", m_display);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
