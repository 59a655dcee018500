/*
 * Keeps the last two grayscale images of a camera's zone with their Lucas-Kanade pyramids and
 * tracks single points between them. process cuts the zone rectangle, clipped to the image, out of
 * each frame and hands it to buildPyramid, which moves the current image to previous unless the
 * time stamp repeats. computeDescriptor turns a candidate's position into coordinates of the
 * clipped cut, tracks it, and shifts the result back to frame coordinates. A new zone resets the
 * tracker, as does a change of the clipped cut.
 */
#include "zarun/shared_modules/OpticalFlowDescriptorBuilder.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun::appearance_descriptor {

using data_abstraction::Candidate2D;
using data_abstraction::Candidate3D;
using data_abstraction::OpticalFlowDescriptor;
using data_abstraction::ParameterReader;
using data_abstraction::ParameterSet;
using data_abstraction::VC_CAMERA;

// The flag is read into a local and kept only when the read succeeds; a failed read returns before
// the setting or the images change.
RESULT OpticalFlow::init(const ParameterSet& params)
{
    bool fromPrevious = false;
    ParameterReader read(params);
    read("of_flow_from_previous_frame", fromPrevious);
    if (!read.ok()) return read.result();
    m_flowFromPreviousFrame = fromPrevious;
    m_current.release();
    m_previous.release();
    return RESULT_OK;
}

// Base keys first; a failure there returns before the window size and pyramid depth are read.
RESULT OpticalFlowLK::init(const ParameterSet& params)
{
    ZARUN_CHECK(OpticalFlow::init(params));
    unsigned int window = 0;
    unsigned int depth = 0;
    ParameterReader read(params);
    read("of_intergration_window_size", window)("of_pyramid_depth", depth);
    if (!read.ok()) return read.result();
    m_windowSize = window;
    m_pyramidDepth = depth;
    m_currentPyramid.clear();
    m_previousPyramid.clear();
    return RESULT_OK;
}

void OpticalFlowLK::buildCurrent(const cv::Mat& image)
{
    // COLOR_BGR2GRAY needs a 3-channel image. The pyramid is built with derivatives and padded for
    // the same window size that track passes to calcOpticalFlowPyrLK.
    cv::cvtColor(image, m_current, cv::COLOR_BGR2GRAY);
    const int w = static_cast<int>(m_windowSize);
    cv::buildOpticalFlowPyramid(m_current, m_currentPyramid, cv::Size(w, w), static_cast<int>(m_pyramidDepth), true,
                                cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
}

RESULT OpticalFlowLK::buildPyramid(const cv::Mat& image, uint64_t timestamp)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Three cases: no current image yet, so just build; the stored time stamp again (and not
    // kNoTimestamp), so the frame is already digested and the call returns once a previous image
    // exists, otherwise it rebuilds current in place; any other stamp moves current to previous.
    // Example: stamps 10, 10, 20 leave previous 10 and current 20.
    if (!m_current.empty()) {
        if (timestamp != kNoTimestamp && timestamp == m_timestamp) {
            if (!m_previous.empty()) return RESULT_OK;
        } else {
            // Cloned because buildCurrent writes cvtColor's output into m_current next and would
            // otherwise overwrite the previous image's pixels.
            m_previous = m_current.clone();
            std::swap(m_currentPyramid, m_previousPyramid);
        }
    }
    buildCurrent(image);
    m_timestamp = timestamp;
    return RESULT_OK;
}

RESULT OpticalFlowLK::track(float x, float y, cv::Point2f& point, float& error)
{
    if (m_current.empty() || m_previous.empty()) return RESULT_OK;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::vector<cv::Point2f> from{cv::Point2f(x, y)};
    std::vector<cv::Point2f> to{cv::Point2f(0.0f, 0.0f)};
    std::vector<uint8_t> status;
    std::vector<float> errors;
    const int w = static_cast<int>(m_windowSize);
    // At most 30 iterations or a step under 0.01 pixels; flags 0 means `to` gives no initial
    // guess, and 0.0001 is the minimum eigenvalue below which the point is dropped.
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 0.01);
    // The flag picks the direction: from the previous frame into the current one, or back from the
    // current frame into the previous one.
    if (m_flowFromPreviousFrame) {
        cv::calcOpticalFlowPyrLK(m_previousPyramid, m_currentPyramid, from, to, status, errors, cv::Size(w, w),
                                 static_cast<int>(m_pyramidDepth), criteria, 0, 0.0001);
    } else {
        cv::calcOpticalFlowPyrLK(m_currentPyramid, m_previousPyramid, from, to, status, errors, cv::Size(w, w),
                                 static_cast<int>(m_pyramidDepth), criteria, 0, 0.0001);
    }
    // A result exactly at the origin, or no error value, counts as untracked: the input point
    // comes back with kUntrackedError.
    if (to.empty() || to[0] == cv::Point2f(0.0f, 0.0f) || errors.empty()) {
        point = cv::Point2f(x, y);
        error = kUntrackedError;
    } else {
        point = to[0];
        error = errors[0];
    }
    return RESULT_OK;
}

RESULT OpticalFlowLK::reset()
{
    m_current.release();
    m_previous.release();
    m_currentPyramid.clear();
    m_previousPyramid.clear();
    // kNoTimestamp so the next buildPyramid is never taken for a repeat of the stored frame.
    m_timestamp = kNoTimestamp;
    return RESULT_OK;
}

void OpticalFlowDescriptorBuilder::setRectangles(const data_abstraction::PhysicalROI& zone)
{
    // Width and height are second minus first of each range. m_clipped is emptied so the next
    // process takes its cut without resetting the tracker again.
    for (int camera = 0; camera < 2; ++camera) {
        const BoundingBox2D& box = zone.box2D[camera];
        m_rects[camera] = cv::Rect(box.colRange.first, box.rowRange.first, box.colRange.second - box.colRange.first,
                                   box.rowRange.second - box.rowRange.first);
        m_clipped[camera] = cv::Rect();
    }
}

RESULT OpticalFlowDescriptorBuilder::init(const ParameterSet& params, const data_abstraction::PhysicalROI& roi)
{
    setRectangles(roi);
    return m_tracker.init(params);
}

RESULT OpticalFlowDescriptorBuilder::updateZone(const data_abstraction::PhysicalROI& zone)
{
    setRectangles(zone);
    return m_tracker.reset();
}

RESULT OpticalFlowDescriptorBuilder::process(const FrameCache&, const data_abstraction::ZarunFrame& frame,
                                             const VC_CAMERA camera)
{
    if (camera != data_abstraction::VC_MASTER && camera != data_abstraction::VC_SLAVE) {
        ZARUN_REPORT_ERROR("An optical-flow descriptor needs the master or the slave camera");
        return RESULT_BAD_PARAMETER;
    }
    cv::Mat image;
    frame.getImage(image, camera);
    if (image.empty()) {
        ZARUN_REPORT_ERROR("No image of the camera to track in");
        return RESULT_NO_IMAGE;
    }
    // An unset zone is (-1, -1, 0, 0) and a moved one may reach past the
    // window: the tracker sees only the part inside the image.
    const cv::Rect clipped = m_rects[camera] & cv::Rect(0, 0, image.cols, image.rows);
    if (clipped.empty()) {
        m_clipped[camera] = cv::Rect();
        return m_tracker.reset();
    }
    // The first cut after an empty one is taken without a reset, since the tracker was reset when
    // the cut became empty or the zone was set.
    if (clipped != m_clipped[camera] && !m_clipped[camera].empty()) {
        // A different cut is a different image: start again from it.
        m_tracker.reset();
    }
    m_clipped[camera] = clipped;
    // image(clipped) is a view into the frame's pixels; buildCurrent converts it into the
    // tracker's own grayscale image. The per-camera time stamp lets a repeated frame be digested
    // once.
    return m_tracker.buildPyramid(image(clipped), frame.timeStamp[camera]);
}

RESULT OpticalFlowDescriptorBuilder::flowOf(float column, float row, VC_CAMERA camera, OpticalFlowDescriptor& out)
{
    const cv::Rect& rect = m_clipped[camera];
    // Frame coordinates into the clipped cut. Example: cut at (100, 50), candidate at (130, 70) is
    // tracked from (30, 20); a result of (32, 21) returns as (132, 71).
    const float px = column - static_cast<float>(rect.x);
    const float py = row - static_cast<float>(rect.y);
    out.flow = {0.0f, 0.0f};
    out.error = kUntrackedError;
    // Outside the cut, or with no cut, the descriptor keeps flow (0, 0) and kUntrackedError.
    if (!rect.empty() && px >= 0.0f && py >= 0.0f && px < static_cast<float>(rect.width) &&
        py < static_cast<float>(rect.height)) {
        cv::Point2f point(0.0f, 0.0f);
        float error = 0.0f;
        ZARUN_CHECK(m_tracker.track(px, py, point, error));
        // point is still the origin only when track left it untouched (fewer than two frames); it
        // then stays (0, 0) with error 0.
        if (point != cv::Point2f(0.0f, 0.0f)) {
            point += cv::Point2f(static_cast<float>(rect.x), static_cast<float>(rect.y));
        }
        out.flow = {point.x, point.y};
        out.error = error;
    }
    return RESULT_OK;
}

RESULT OpticalFlowDescriptorBuilder::computeDescriptor(const FrameCache&, Candidate2D& candidate,
                                                       const VC_CAMERA camera)
{
    if (camera != data_abstraction::VC_MASTER && camera != data_abstraction::VC_SLAVE) {
        ZARUN_REPORT_ERROR("An optical-flow descriptor needs the master or the slave camera");
        return RESULT_BAD_PARAMETER;
    }
    OpticalFlowDescriptor descriptor;
    if (const RESULT r = flowOf(candidate.x, candidate.y, camera, descriptor); r != RESULT_OK) return r;
    return candidate.descriptors.set(descriptor);
}

RESULT OpticalFlowDescriptorBuilder::computeDescriptor(const FrameCache&, Candidate3D& candidate,
                                                       const VC_CAMERA camera)
{
    if (camera != data_abstraction::VC_MASTER && camera != data_abstraction::VC_SLAVE) {
        ZARUN_REPORT_ERROR("An optical-flow descriptor needs the master or the slave camera");
        return RESULT_BAD_PARAMETER;
    }
    // The slave camera's column is the master column u minus the disparity d. Example: u 200, d 30
    // is tracked at column 170 of the slave image.
    const float column = camera == data_abstraction::VC_SLAVE ? candidate.u - candidate.d : candidate.u;
    OpticalFlowDescriptor descriptor;
    if (const RESULT r = flowOf(column, candidate.v, camera, descriptor); r != RESULT_OK) return r;
    return candidate.descriptors[camera].set(descriptor);
}

} // namespace halvern_sdk::zarun::appearance_descriptor
