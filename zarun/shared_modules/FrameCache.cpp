/*
 * Holds a view of one frame and a table of derived images indexed by camera, channel and kind.
 * setFrame empties the table, getImage builds blurred and copied images on first request under the
 * mutex, and storeImage files dense stereo's results.
 */
#include "zarun/shared_modules/FrameCache.h"

#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace halvern_sdk::zarun {

FrameCache::FrameCache() = default;

RESULT FrameCache::setFrame(const data_abstraction::ZarunFrame& frame)
{
    m_frame = frame;
    // Releasing every entry makes the next getImage build from the new frame instead of handing
    // out the last frame's images.
    for (FrameDescriptor& entry : m_descriptors) {
        entry.image.release();
    }
    return RESULT_OK;
}

RESULT FrameCache::getImage(int camera, int channel, int kind, FrameDescriptor& out) const
{
    if (camera < 0 || camera >= CAMERAS || channel < 0 || channel >= CHANNELS || kind < 0 ||
        kind >= KINDS) {
        out.image.release();
        ZARUN_REPORT_ERROR("Frame cache entry out of range: camera " + std::to_string(camera) +
                           ", channel " + std::to_string(channel) + ", kind " + std::to_string(kind));
        return RESULT_BAD_PARAMETER;
    }

    std::lock_guard<std::mutex> lock(m_mutex);
    cv::Mat& entry = m_descriptors[entryIndex(camera, channel, kind)].image;
    // Only kinds 3 and 4 are built here; kinds 0..2 come only from storeImage, and the blur of
    // channels 1..3 has no branch, so those stay empty.
    if (entry.empty() && kind >= KIND_BLURRED) {
        cv::Mat image;
        m_frame.getImage(image, camera);
        if (!image.empty()) {
            if (channel == 0 && kind == KIND_BLURRED) {
                cv::GaussianBlur(image, entry, cv::Size(5, 5), 0.0, 0.0, cv::BORDER_REPLICATE);
            } else if (channel == 0 && kind == KIND_COPY) {
                entry = image.clone();
            } else if (kind == KIND_COPY) {
                // One split fills all three planes of the camera.
                std::vector<cv::Mat> planes;
                // One split gives the three planes; each lands in channel p + 1, so a later
                // request for another plane finds it already built.
                cv::split(image, planes);
                for (int p = 0; p < 3 && p < static_cast<int>(planes.size()); ++p) {
                    m_descriptors[entryIndex(camera, p + 1, KIND_COPY)].image = planes[p];
                }
            }
        }
    }
    // copyTo makes a deep copy, so a caller may write to out without touching the cached entry.
    entry.copyTo(out.image);
    return RESULT_OK;
}

RESULT FrameCache::storeImage(int camera, int kind, const cv::Mat& image)
{
    if (camera < 0 || camera >= CAMERAS || kind < 0 || kind >= KIND_BLURRED) {
        ZARUN_REPORT_ERROR("Frame cache store out of range: camera " + std::to_string(camera) +
                           ", kind " + std::to_string(kind));
        return RESULT_BAD_PARAMETER;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    image.copyTo(m_descriptors[entryIndex(camera, 0, kind)].image);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
