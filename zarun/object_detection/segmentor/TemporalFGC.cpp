/*
 * Builds a motion mask for one camera by comparing the current frame's blurred planes with a short
 * history of earlier ones. process calls computeChangeMask, which first re-projects every stored
 * frame into the current window. It then ORs the eroded change mask of each stored frame, newest
 * first, until enough of the window is marked, and finally pushes the current blurred planes onto
 * the front of the history. The history, the last foreground ratio and m_mask persist between
 * calls, and resetImpl empties only the history. The keep-latest variant adds a remembered mask
 * before the result narrows the running mask.
 */
#include "zarun/object_detection/segmentor/TemporalFGC.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"
#include "platform/threading/ParallelInvoke.h"

namespace halvern_sdk::zarun {

TemporalMultiFramesConditionalFGC::TemporalMultiFramesConditionalFGC(const std::string& type,
                                                                     data_abstraction::VC_CAMERA camera,
                                                                     const ZarunCache& cache)
    : ForegroundContour(type, camera, cache)
{
}

TemporalMultiFramesConditionalFGC::~TemporalMultiFramesConditionalFGC() = default;

RESULT TemporalMultiFramesConditionalFGC::initImpl(data_abstraction::ParameterSet& params)
{
    int maxPastFrames = 0, minDiff = 0, maxPastTime = 0;
    float minRatio = 0.0f, maxForeground = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("max_past_frames", maxPastFrames)("min_ratio", minRatio)("min_diff", minDiff)(
        "max_foreground_ratio", maxForeground)("max_past_time_ms", maxPastTime)
        .require(maxPastFrames >= 0, "max_past_frames cannot be negative");
    if (!read.ok()) return read.result();
    m_maxPastFrames = maxPastFrames;
    m_minRatio = minRatio;
    m_minDiff = minDiff;
    m_maxForegroundRatio = maxForeground;
    m_maxPastTimeMs = maxPastTime;
    // Until a past frame is compared, computeChangeMask leaves the ratio at this value, so the
    // first frame after init is judged with a ratio of 1 against max_foreground_ratio and
    // min_ratio.
    m_foregroundRatio = 1.0f;
    return RESULT_OK;
}

RESULT TemporalMultiFramesConditionalFGC::resetImpl(const data_abstraction::PhysicalROI&)
{
    m_pastFrames.clear();
    return RESULT_OK;
}

void TemporalMultiFramesConditionalFGC::reprojectPastFrame(imageWithTime& entry, float scale, const cv::Rect& window,
                                                           const cv::Size& size)
{
    bool sized = true;
    for (const cv::Mat& image : entry.images) sized = sized && image.size() == size;
    if (entry.scale == scale && entry.roi == window && sized) return;
    const cv::Rect& p = entry.roi;
    // Entries always get three planes, so the per-plane loops of computeChangeMask can index 0 to
    // 2.
    entry.images.resize(3);
    for (cv::Mat& channel : entry.images) {
        const cv::Rect overlap = p & window;
        // A plane with no data, or windows that do not overlap, cannot be carried over, so the
        // plane becomes all 0.
        if (channel.empty() || p.empty() || window.empty() || overlap.empty()) {
            channel = cv::Mat(size, CV_8UC1, cv::Scalar(0));
            continue;
        }
        cv::Mat inOwnUnits;
        // The stored plane is first stretched back to its old window's full-image size, so both
        // rectangles share one unit. Example: old window (100, 50, 200x100) and new window (150,
        // 50, 200x100) overlap in (150, 50, 150x100); that part is cut at (50, 0) of the old plane
        // and pasted at (0, 0) of the new one, which leaves the right 50 columns at 0.
        cv::resize(channel, inOwnUnits, p.size(), 0.0, 0.0, cv::INTER_NEAREST);
        cv::Mat placed(window.size(), channel.type(), cv::Scalar(0));
        inOwnUnits(overlap - p.tl()).copyTo(placed(overlap - window.tl()));
        // Nearest-neighbour resizing keeps stored values rather than blending them with the zero
        // border.
        cv::resize(placed, channel, size, 0.0, 0.0, cv::INTER_NEAREST);
    }
    // Records the window the planes show now; the next re-projection measures its overlap from it.
    entry.roi = window;
}

void TemporalMultiFramesConditionalFGC::computeChangeMask(const data_abstraction::ZarunFrame& frame,
                                                          const std::vector<cv::Mat>& planes)
{
    cv::Mat image;
    frame.getImage(image, m_camera);
    const cv::Size size = image.size();
    // Both images are reused when size and type match and reallocated otherwise, so only a change
    // of window size allocates.
    for (cv::Mat* m : {&m_mask, &m_workImage}) {
        if (m->size() == size && m->type() == CV_8UC1) {
            m->setTo(0);
        } else {
            *m = cv::Mat(size, CV_8UC1, cv::Scalar(0));
        }
    }
    int selected = 0;
    for (int k = 0; k < 3; ++k) selected += usesPlane(k) ? 1 : 0;
    // The threshold grows with the number of planes summed: min_diff 10 with two selected planes
    // marks a pixel whose summed difference exceeds 20.
    const int threshold = m_minDiff * selected;
    // The frame holds one window per camera, and index 1 is the slave's.
    const cv::Rect window = frame.rect[m_camera == data_abstraction::VC_SLAVE ? 1 : 0];

    std::vector<imageWithTime*> entries;
    for (imageWithTime& entry : m_pastFrames) entries.push_back(&entry);
    // Each task re-projects its own range of entries, so no two tasks touch the same record; the
    // pointers are gathered first because a list cannot be split by index.
    platform::parallelFor(0, static_cast<int>(entries.size()), [&](int begin, int end) {
        for (int i = begin; i < end; ++i) reprojectPastFrame(*entries[i], frame.scale, window, size);
    });

    std::vector<cv::Mat> blurred(3);
    for (int k = 0; k < 3; ++k) {
        // Only selected planes are blurred; the others stay empty and are never read below. Stored
        // entries hold blurred planes too, so both sides of each difference are smoothed alike.
        if (usesPlane(k)) cv::GaussianBlur(planes[k], blurred[k], cv::Size(3, 3), 1.0, 1.0, cv::BORDER_REFLECT_101);
    }

    const uint64_t now = frame.timeStamp[0];
    const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    cv::Mat difference;
    for (const imageWithTime& entry : m_pastFrames) {
        // The subtraction is unsigned: an entry stamped later than the current frame wraps to a
        // huge age and is skipped, like one older than max_past_time_ms.
        if (now - entry.time > static_cast<uint64_t>(m_maxPastTimeMs)) continue;
        m_workImage.setTo(0);
        for (int k = 0; k < 3; ++k) {
            if (!usesPlane(k)) continue;
            cv::absdiff(blurred[k], entry.images[k], difference);
            // cv::add saturates 8-bit sums at 255, so a sum over several planes cannot wrap
            // around.
            cv::add(m_workImage, difference, m_workImage);
        }
        // compare yields 255 where the sum exceeds the threshold and 0 elsewhere; the 3x3 erosion
        // then removes changed regions narrower than three pixels.
        cv::compare(m_workImage, cv::Scalar::all(threshold), m_workImage, cv::CMP_GT);
        cv::erode(m_workImage, m_workImage, square);
        cv::bitwise_or(m_mask, m_workImage, m_mask);
        // The ratio is taken over the accumulated mask, so older entries can only add to it. If no
        // entry passes the age test, the ratio keeps its value from the previous frame.
        m_foregroundRatio = static_cast<float>(cv::countNonZero(m_mask)) / static_cast<float>(m_mask.total());
        // Example: with min_ratio 0.01 in a 100x100 window, the loop stops once more than 100
        // pixels are marked.
        if (m_foregroundRatio > m_minRatio) break;
    }
    // One dilation after the loop restores the width that the per-entry erosions removed from the
    // surviving regions.
    cv::dilate(m_mask, m_mask, square);
    // The test uses the ratio accumulated before the dilation.
    if (m_foregroundRatio > m_maxForegroundRatio) m_mask.setTo(0);

    imageWithTime entry;
    entry.images.resize(3);
    for (int k = 0; k < 3; ++k) {
        // Unselected planes are stored as 0, so the entry still has three planes of the plane
        // size.
        entry.images[k] = usesPlane(k) ? blurred[k] : cv::Mat(planes[k].size(), CV_8UC1, cv::Scalar(0));
    }
    entry.time = now;
    entry.scale = frame.scale;
    entry.roi = window;
    m_pastFrames.push_front(std::move(entry));
    // One pop is enough because exactly one entry was added. With max_past_frames 0 the new entry
    // is dropped at once and the history stays empty.
    if (static_cast<int64_t>(m_pastFrames.size()) > m_maxPastFrames) m_pastFrames.pop_back();
}

RESULT TemporalMultiFramesConditionalFGC::process(const data_abstraction::ZarunFrame& frame,
                                                  std::vector<cv::Mat>& planes, cv::Mat& runningMask,
                                                  data_abstraction::ListTrackerCandidates&,
                                                  data_abstraction::ParameterSet&)
{
    // Without both camera images the element fails before touching the history, so the frame never
    // enters it.
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    computeChangeMask(frame, planes);
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

RESULT TemporalMultiKeepLatestFGC::process(const data_abstraction::ZarunFrame& frame, std::vector<cv::Mat>& planes,
                                           cv::Mat& runningMask, data_abstraction::ListTrackerCandidates&,
                                           data_abstraction::ParameterSet&)
{
    if (!hasBothImages(frame)) return RESULT_FAILURE;
    computeChangeMask(frame, planes);
    // A mask kept from a window of another size shows other scene points.
    if (!m_latestMask.empty() && m_latestMask.size() != m_mask.size()) m_latestMask.release();
    // A change large enough becomes the kept mask. A small change is replaced by all 0 while
    // nothing is kept, and otherwise grows by the kept mask.
    if (m_foregroundRatio > m_minRatio) {
        // Cloned, because computeChangeMask overwrites m_mask's buffer on the next frame.
        m_latestMask = m_mask.clone();
    } else if (m_latestMask.empty()) {
        m_mask.setTo(0);
    } else {
        cv::bitwise_or(m_mask, m_latestMask, m_mask);
    }
    andIntoRunningMask(runningMask);
    return RESULT_OK;
}

RESULT TemporalMultiKeepLatestFGC::resetImpl(const data_abstraction::PhysicalROI& roi)
{
    m_latestMask.release();
    // The base reset then clears the past frames.
    return TemporalMultiFramesConditionalFGC::resetImpl(roi);
}

} // namespace halvern_sdk::zarun
