/*
 * Keeps an OpenCV MOG2 background model of the camera window on a downscaled copy and ANDs its
 * foreground into the running mask. initImpl builds the model and clears the remembered zone.
 * process compares the handler's zone with that zone, and when they differ it rebuilds the model
 * and replays the buffered frames before applying the current one. resetImpl replaces the model
 * only when one exists.
 */
#include "zarun/object_detection/segmentor/BackgroundSubtraction.h"

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

BackgroundSubtraction::~BackgroundSubtraction() = default;

cv::Ptr<cv::BackgroundSubtractorMOG2> BackgroundSubtraction::newModel(int history) const
{
    // Shadow detection follows m_detectShadows, false by default, so the output holds no shadow
    // grey level.
    return cv::createBackgroundSubtractorMOG2(history, m_varThresh, m_detectShadows);
}

void BackgroundSubtraction::shrink(const cv::Mat& image, cv::Mat& small) const
{
    // Area interpolation averages source pixels; a rate of 0.5 turns a 640x480 window into
    // 320x240.
    cv::resize(image, small, cv::Size(), m_subsamplingRate, m_subsamplingRate, cv::INTER_AREA);
}

RESULT BackgroundSubtraction::initImpl(data_abstraction::ParameterSet& params)
{
    int history = 0;
    float varThresh = 0.0f, learningRate = 0.0f, subsampling = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("history_length", history)("var_thresh", varThresh)("learning_rate", learningRate)(
        "subsampling_rate", subsampling)
        .require(subsampling > 0.0f, "subsampling_rate must be above 0");
    if (!read.ok()) return read.result();
    m_historyLength = history;
    m_varThresh = varThresh;
    m_learningRate = learningRate;
    m_subsamplingRate = subsampling;
    // Only reported: init still succeeds with this history.
    if (m_historyLength >= m_context->m_remappedFrameBufferHistory) {
        ZARUN_REPORT_ERROR("history_length cannot be greater or equal than cache remapped_frame_buffer_history");
    }
    m_subtractor = newModel(m_historyLength);
    // A default zone, so the first process call rebuilds and replays unless the handler's zone
    // equals it.
    m_lastZone = data_abstraction::PhysicalROI();
    return RESULT_OK;
}

RESULT BackgroundSubtraction::resetImpl(const data_abstraction::PhysicalROI&)
{
    // m_lastZone is left as it was, so process still rebuilds when the handler's zone differs from
    // the one the model last saw.
    if (m_subtractor) m_subtractor = newModel(m_historyLength);
    return RESULT_OK;
}

RESULT BackgroundSubtraction::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>&,
                                      cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                                      data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    if (!m_subtractor) {
        ZARUN_REPORT_ERROR("The background model is not initialised");
        return RESULT_FAILURE;
    }
    cv::Mat image;
    frame.getImage(image, m_camera);
    shrink(image, m_small);

    // Compared with the zone this model last saw, not with the handler's
    // zone before its last update: the latter stays different after one move,
    // and the model would be rebuilt and replayed on every later frame.
    const data_abstraction::PhysicalROI& zone = m_context->m_physicalRoiHandler->getRoi();
    if (!(zone == m_lastZone)) {
        // The replay model gets a history of 1000, not history_length.
        m_subtractor = newModel(1000);
        const auto& ring = m_context->m_remappedFrameBuffer->buffer;
        cv::Mat past, pastSmall;
        // Oldest first, so the model learns in time order; indices at or past the ring's size and
        // empty images are skipped. With history_length 5 and a ring of 4, only entries 3, 2 and 1
        // are applied, and m_mask serves as scratch output.
        for (int k = m_historyLength; k >= 1; --k) {
            if (static_cast<size_t>(k) >= ring.size()) continue;
            ring[static_cast<size_t>(k)].getImage(past, m_camera);
            if (past.empty()) continue;
            shrink(past, pastSmall);
            m_subtractor->apply(pastSmall, m_mask, m_learningRate);
        }
        m_lastZone = zone;
    }
    cv::Mat small;
    m_subtractor->apply(m_small, small, m_learningRate);
    // Nearest-neighbour scaling keeps the model's mask values instead of blending them.
    cv::resize(small, m_mask, image.size(), 0.0, 0.0, cv::INTER_NEAREST);
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
