#pragma once
// Mask elements that mark what moved.
//
// "TemporalMultiFramesConditional" keeps the blurred planes of a few past
// frames and compares the current frame with them, newest first, adding the
// changed pixels of each comparison until more than "min_ratio" of the
// window is marked, so that a slow movement is still caught against an older
// frame; when more than "max_foreground_ratio" changed (a global change of
// light) it marks nothing. Past frames are first brought into the current
// window's geometry, since the window follows the zone.
//
// "TemporalMultiKeepLatest" also keeps the last change mask that covered more
// than "min_ratio" and adds it to every later one, so that a finger that
// stops stays marked.
//
// Both narrow the running mask (AND). Threads: the owning builder's thread;
// the re-projection forks one task per past frame and joins them.

#include <cstdint>
#include <list>

#include "zarun/object_detection/segmentor/ForegroundContour.h"

namespace halvern_sdk::zarun {

class TemporalMultiFramesConditionalFGC : public ForegroundContour {
public:
    // One past frame: the blurred selected planes (0 for the others), its
    // time stamp (ms), the frame's scale and the camera's window of the full
    // image that the planes show now.
    struct imageWithTime {
        std::vector<cv::Mat> images;
        uint64_t time = 0;
        float scale = 1.0f;
        cv::Rect roi;
    };

    TemporalMultiFramesConditionalFGC(const std::string& type, data_abstraction::VC_CAMERA camera,
                                      const ZarunCache& cache);
    ~TemporalMultiFramesConditionalFGC() override;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // "max_past_frames" (0 or more), "min_ratio", "min_diff",
    // "max_foreground_ratio", "max_past_time_ms"; all or none are taken.
    RESULT initImpl(data_abstraction::ParameterSet& params) override;
    // Forgets the past frames; the last foreground ratio stays.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    // Brings one past frame into the geometry of `frame` (window `window`,
    // current image size `size`): the part of the new window that the old
    // one did not cover becomes 0.
    static void reprojectPastFrame(imageWithTime& entry, float scale, const cv::Rect& window, const cv::Size& size);

    float foregroundRatio() const { return m_foregroundRatio; }
    size_t pastFrames() const { return m_pastFrames.size(); }

protected:
    // The change mask of the frame into m_mask (history, ratio and the new
    // entry updated), before it meets the running mask.
    void computeChangeMask(const data_abstraction::ZarunFrame& frame, const std::vector<cv::Mat>& planes);

    std::list<imageWithTime> m_pastFrames;
    int64_t m_maxPastFrames = 0;
    int64_t m_maxPastTimeMs = 0;
    float m_minRatio = 0.0f;
    int m_minDiff = 0;
    float m_maxForegroundRatio = 1.0f;
    float m_foregroundRatio = 1.0f;
};

class TemporalMultiKeepLatestFGC : public TemporalMultiFramesConditionalFGC {
public:
    using TemporalMultiFramesConditionalFGC::TemporalMultiFramesConditionalFGC;

    RESULT process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                   data_abstraction::ListTrackerCandidates& feedback,
                   data_abstraction::ParameterSet& intermediateResults) override;
    // Drops the kept mask and the past frames.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

private:
    cv::Mat m_latestMask;
};

} // namespace halvern_sdk::zarun
