/*
 * Drops candidates whose texture features land on smooth parts of the image. For each frame,
 * process() prepares the output from the input and fetches the camera's LineMod detector from the
 * intermediate results on first use. It then builds a mask of low-texture pixels from each
 * channel's difference to a wide blur. Only candidates whose template's internal-texture features
 * score at least match_threshold against that mask are kept. Work images are sized to the frame
 * and reused across frames. The display image is filled only while showThisModule is set, and
 * visualize() shows it.
 */
#include "zarun/object_detection/outlier_remover_2d/OrTextureBased.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "platform/threading/ParallelInvoke.h"
#include "zarun/object_detection/candidate_detector/template_matching/LineMod.h"
#include "zarun/object_detection/outlier_remover_2d/mean_shift/MeanShift.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;

namespace {

// One channel's texture: its difference from its wide blur.
void channelTexture(const cv::Mat& channel, cv::Mat& blurred, cv::Mat& response)
{
    // An 11 x 11 kernel with sigma 100 is close to a box average. Reflected borders keep the
    // frame's edge from showing false differences.
    cv::GaussianBlur(channel, blurred, cv::Size(11, 11), 100.0, 0.0, cv::BORDER_REFLECT_101);
    cv::absdiff(channel, blurred, response);
}

} // namespace

OrTextureBased::OrTextureBased(PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const ZarunCache& cache)
    : OutlierRemover2D("OrTextureBased", state, camera, cache)
{
}

OrTextureBased::~OrTextureBased() = default;

RESULT OrTextureBased::init(data_abstraction::ParameterSet& params)
{
    unsigned int textureThreshold = 0;
    float matchThreshold = 0.0f;
    bool applyOnSlave = true;
    int erosions = 0;
    int dilations = 0;
    data_abstraction::ParameterReader read(params);
    read("texture_threshold", textureThreshold)("match_threshold", matchThreshold)("apply_on_slave", applyOnSlave)(
        "erosion_iterations", erosions)("dilation_iterations", dilations);
    if (!read.ok()) return read.result();
    // Only the low byte is kept, so a configured 300 becomes 44.
    m_textureThreshold = static_cast<uint8_t>(textureThreshold & 0xFFu);
    m_matchThreshold = matchThreshold;
    m_applyOnSlave = applyOnSlave;
    m_erosionIterations = erosions;
    m_dilationIterations = dilations;
    return RESULT_OK;
}

RESULT OrTextureBased::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

void OrTextureBased::makeWorkImages(int rows, int cols)
{
    m_display = cv::Mat::zeros(rows, cols, CV_8UC3);
    // m_displayChannels gets three single-channel planes of the display's size, reused by
    // computeTextureMask() when showing.
    cv::split(m_display, m_displayChannels);
    for (int k = 0; k < 3; ++k) {
        m_response[k] = cv::Mat::zeros(rows, cols, CV_8UC1);
        m_blurred[k] = cv::Mat::zeros(rows, cols, CV_8UC1);
    }
    m_strongest = cv::Mat::zeros(rows, cols, CV_8UC1);
    m_textureMask = cv::Mat::zeros(rows, cols, CV_8UC1);
}

RESULT OrTextureBased::process(const data_abstraction::ZarunFrame& frame, const ICandidates2D& input,
                               ICandidates2D** output, data_abstraction::ParameterSet* intermediates)
{
    cv::Mat image;
    frame.getImage(image, m_camera);
    // Called before every early return below; on the slave path with apply_on_slave off, the
    // output is whatever this call made of the input.
    prepareOutput(input, output);
    if (workImagesOutdated(m_display, frame)) makeWorkImages(frame.rows, frame.cols);
    if (m_camera == data_abstraction::VC_SLAVE && !m_applyOnSlave) return RESULT_OK;
    // Read on each frame where the key is defined, so the display can be switched between frames.
    // Without the key, m_show keeps its last value.
    if (intermediates != nullptr && intermediates->isDefined("showThisModule")) {
        (*intermediates)["showThisModule"] >> m_show;
    }
    // The detector is looked up once per remover. A missing key, or a detector without the
    // "InternalTexture" modality, fails this frame and is retried on the next.
    if (m_detector == nullptr) {
        const std::string key = cameraWord() + "_linemode_detector";
        if (intermediates == nullptr || !intermediates->isDefined(key)) return RESULT_FAILURE;
        const linemod::LineMod* detector = nullptr;
        (*intermediates)[key] >> detector;
        int index = -1;
        if (detector == nullptr || detector->getModalityIdx("InternalTexture", index) != RESULT_OK) {
            data_abstraction::reportMessage("OrTextureBased::init", "Modality not found in the loaded YAML file.", 2,
                                            std::cerr);
            return RESULT_FAILURE;
        }
        m_detector = detector;
        m_modalityIndex = index;
    }
    // Fails for an empty or non-three-channel image, before any candidate is filtered.
    if (computeTextureMask(image) != RESULT_OK) return RESULT_FAILURE;
    return filterCandidates();
}

RESULT OrTextureBased::computeTextureMask(const cv::Mat& image)
{
    if (image.empty() || image.channels() != 3) return RESULT_FAILURE;
    cv::split(image, m_channels);
    // Each task reads its own channel and writes its own blur and response slots, so the three
    // tasks share no output.
    platform::parallelInvoke([&] { channelTexture(m_channels[0], m_blurred[0], m_response[0]); },
                             [&] { channelTexture(m_channels[1], m_blurred[1], m_response[1]); },
                             [&] { channelTexture(m_channels[2], m_blurred[2], m_response[2]); });
    cv::max(m_response[0], m_response[1], m_strongest);
    cv::max(m_strongest, m_response[2], m_strongest);
    // Smooth where 255 - strongest > threshold, that is strongest < 255 - threshold.
    cv::threshold(m_strongest, m_textureMask, 254.0 - m_textureThreshold, 255.0, cv::THRESH_BINARY_INV);
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    // Erosion followed by dilation with the 3 x 3 square removes smooth specks too small to
    // survive the erosions, then grows the remaining regions back.
    cv::erode(m_textureMask, m_textureMask, square, cv::Point(-1, -1), m_erosionIterations, cv::BORDER_CONSTANT,
              cv::morphologyDefaultBorderValue());
    cv::dilate(m_textureMask, m_textureMask, square, cv::Point(-1, -1), m_dilationIterations, cv::BORDER_CONSTANT,
               cv::morphologyDefaultBorderValue());
    if (m_show) {
        // The image may differ in size from the frame's rows and cols, and the display planes must
        // match the image.
        if (m_display.size() != image.size()) makeWorkImages(image.rows, image.cols);
        cv::cvtColor(image, m_displayChannels[0], cv::COLOR_BGR2GRAY);
        m_displayChannels[0].copyTo(m_displayChannels[1]);
        m_displayChannels[0].copyTo(m_displayChannels[2]);
        // The grey image fills all three planes, with the mask raised into the green one, so
        // smooth areas show green.
        cv::max(m_textureMask, m_displayChannels[1], m_displayChannels[1]);
        cv::merge(m_displayChannels, m_display);
    }
    return RESULT_OK;
}

RESULT OrTextureBased::filterCandidates()
{
    // Without an output list there is nothing to filter.
    if (m_output == nullptr) return RESULT_FAILURE;
    keepInOutput([this](const data_abstraction::Candidate2D& c) {
        const linemod::Template* t = referencedTemplate(c.templateRef);
        const float score =
            t == nullptr ? 0.0f
                         : featureCoverageScore(c, t->anchor, t->features[linemod::MODALITY_INTERNAL_TEXTURE],
                                                m_textureMask);
        // Written as not-below, so a score equal to the threshold, or a NaN score, keeps the
        // candidate.
        return !(score < m_matchThreshold);
    });
    return RESULT_OK;
}

RESULT OrTextureBased::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                 data_abstraction::ParameterSet& /*intermediateResults*/)
{
    // After the first frame, m_display holds the last drawn view, or black if no frame with
    // showThisModule set has drawn it yet.
    if (m_display.empty()) return RESULT_OK;
    cv::imshow(cameraWord() + ": texture OR", m_display);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
