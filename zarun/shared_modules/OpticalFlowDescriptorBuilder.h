#pragma once
// The optical-flow descriptor: where a candidate's image point lies in the
// other of the last two frames of its camera, by pyramidal Lucas-Kanade
// tracking of the single point inside the interaction zone's rectangle. The
// descriptor holds the tracked position in frame coordinates (not a
// displacement) and the tracking error; the error 2147483648.0 marks a point
// that was not tracked.
//
// Threads: buildPyramid and the tracking step hold the tracker's mutex, so a
// computation on one thread never sees a half-built pyramid from the digest
// on another. reset and the "two frames yet?" test take no lock; the
// appearance-descriptor module never runs them during a computation.

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/shared_modules/DescriptorBuilder.h"
#include "zarun/shared_modules/FrameCache.h"

namespace halvern_sdk::zarun::appearance_descriptor {

// The error of a point that was not tracked.
inline constexpr float kUntrackedError = 2147483648.0f;

class OpticalFlow {
public:
    virtual ~OpticalFlow() = default;
    // Reads "of_flow_from_previous_frame"; forgets both images.
    virtual RESULT init(const data_abstraction::ParameterSet& params);
    virtual RESULT buildPyramid(const cv::Mat& image, uint64_t timestamp) = 0;
    // Leaves the outputs untouched while fewer than two frames are digested.
    virtual RESULT track(float x, float y, cv::Point2f& point, float& error) = 0;

protected:
    cv::Mat m_current;
    cv::Mat m_previous;
    bool m_flowFromPreviousFrame = false;
};

class OpticalFlowLK : public OpticalFlow {
public:
    static constexpr uint64_t kNoTimestamp = ~uint64_t{0};

    // Also reads "of_intergration_window_size" and "of_pyramid_depth".
    RESULT init(const data_abstraction::ParameterSet& params) override;
    // A frame with the stored time stamp is digested once.
    RESULT buildPyramid(const cv::Mat& image, uint64_t timestamp) override;
    RESULT track(float x, float y, cv::Point2f& point, float& error) override;
    // Forgets images and pyramids.
    RESULT reset();

    bool hasTwoFrames() const { return !m_current.empty() && !m_previous.empty(); }
    uint64_t timestamp() const { return m_timestamp; }

private:
    void buildCurrent(const cv::Mat& image);

    uint64_t m_timestamp = kNoTimestamp;
    std::mutex m_mutex;
    uint32_t m_windowSize = 0;
    uint32_t m_pyramidDepth = 0;
    std::vector<cv::Mat> m_currentPyramid;
    std::vector<cv::Mat> m_previousPyramid;
};

class OpticalFlowDescriptorBuilder : public ConcreteDescriptorBuilder {
public:
    int getType() const override { return data_abstraction::DESCRIPTOR_OPTICAL_FLOW; }
    // Takes the zone's rectangles and the tracker's keys.
    RESULT init(const data_abstraction::ParameterSet& params, const data_abstraction::PhysicalROI& roi) override;
    // Digests the camera's zone rectangle of the frame image, clipped to the
    // image; a rectangle that misses the image leaves the tracker nothing.
    RESULT process(const FrameCache& frameCache, const data_abstraction::ZarunFrame& frame,
                   const data_abstraction::VC_CAMERA camera) override;
    RESULT computeDescriptor(const FrameCache& frameCache, data_abstraction::Candidate3D& candidate,
                             const data_abstraction::VC_CAMERA camera) override;
    RESULT computeDescriptor(const FrameCache& frameCache, data_abstraction::Candidate2D& candidate,
                             const data_abstraction::VC_CAMERA camera) override;
    // New rectangles and a tracker that forgot everything.
    RESULT updateZone(const data_abstraction::PhysicalROI& zone) override;

    const std::array<cv::Rect, 2>& rectangles() const { return m_rects; }

private:
    void setRectangles(const data_abstraction::PhysicalROI& zone);
    // The flow of an image position of `camera`.
    RESULT flowOf(float column, float row, data_abstraction::VC_CAMERA camera,
                  data_abstraction::OpticalFlowDescriptor& out);

    std::array<cv::Rect, 2> m_rects{};
    // The part of each rectangle inside the last digested image.
    std::array<cv::Rect, 2> m_clipped{};
    OpticalFlowLK m_tracker;
};

} // namespace halvern_sdk::zarun::appearance_descriptor
