#pragma once
// The mask element that keeps a per-pixel Gaussian-mixture background model of
// its camera's window, on a copy scaled by "subsampling_rate", and narrows
// the running mask (AND) to what the model calls foreground. When the zone
// moves, the window shows other scene points: the element starts a new model
// and trains it at once on the buffered frames of the pipeline's ring, which
// the rectification has re-rectified into the new window.
//
// Threads: the owning builder's thread. It reads the cache's ring and the
// zone handler's zone, which nothing changes while the frame's stages run.

#include <opencv2/video/background_segm.hpp>

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class BackgroundSubtraction : public ForegroundContour {
public:
    using ForegroundContour::ForegroundContour;
    ~BackgroundSubtraction() override;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "history_length", "var_thresh", "learning_rate" (negative: the
    // model's own), "subsampling_rate" (above 0). A history at or above the
    // cache's "remapped_frame_buffer_history" is reported and kept.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // A new, untrained model (none before initImpl).
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

private:
    cv::Ptr<cv::BackgroundSubtractorMOG2> newModel(int history) const;
    void shrink(const cv::Mat& image, cv::Mat& small) const;

    cv::Ptr<cv::BackgroundSubtractorMOG2> m_subtractor;
    int m_historyLength = 0;
    float m_varThresh = 16.0f;
    float m_learningRate = -1.0f;
    float m_subsamplingRate = 1.0f;
    bool m_detectShadows = false;
    // The zone the model was last trained for; a frame whose zone differs
    // starts a new model.
    data_abstraction::PhysicalROI m_lastZone;
    cv::Mat m_small;
};

} // namespace halvern_sdk::zarun
