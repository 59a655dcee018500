/*
 * Manages the two per-camera pixel buffers of a frame by hand with new[] and delete[]. allocate
 * always calls release first, so allocating again frees the old buffers, and both cameras get
 * buffers of equal size. cloneTo keeps a target buffer only when its byte size already matches and
 * replaces it otherwise. getImage wraps a buffer without copying, after checking that it holds
 * rows x cols x 3 bytes.
 */
#include "data_abstraction/FrameRecords.h"

#include <algorithm>

namespace halvern_sdk::data_abstraction {

void ZarunFrame::allocate(int newRows, int newCols, size_t bytes)
{
    release();
    for (int cam = 0; cam < 2; ++cam) {
        // A byte count of zero leaves both pointers null, so getImage later returns an empty Mat.
        image[cam] = bytes ? new uint8_t[bytes] : nullptr;
        size[cam] = bytes;
        timeStamp[cam] = 0;
        rect[cam] = cv::Rect(0, 0, newCols, newRows);
    }
    rows = newRows;
    cols = newCols;
    scale = 1.0f;
}

void ZarunFrame::release()
{
    for (int cam = 0; cam < 2; ++cam) {
        delete[] image[cam];
        image[cam] = nullptr;
        size[cam] = 0;
        timeStamp[cam] = 0;
    }
    rows = 0;
    cols = 0;
    scale = 1.0f;
}

cv::Mat& ZarunFrame::getImage(cv::Mat& out, int camera) const
{
    out.release();
    if (camera != VC_MASTER && camera != VC_SLAVE)
        return out;
    if (image[camera] == nullptr || rows <= 0 || cols <= 0)
        return out;
    // A header larger than its buffer would let every reader run past it.
    const uint64_t needed = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 3u;
    // For example, 480 rows by 640 columns need 921600 bytes; any smaller buffer gives an empty
    // Mat.
    if (size[camera] < needed)
        return out;
    out = cv::Mat(rows, cols, CV_8UC3, image[camera]);
    return out;
}

void ZarunFrame::cloneTo(ZarunFrame& target) const
{
    if (&target == this)
        return;
    for (int cam = 0; cam < 2; ++cam) {
        // A camera without a buffer counts as zero bytes, so the target's buffer for that camera
        // is freed and left null.
        const uint64_t bytes = image[cam] ? size[cam] : 0;
        if (target.image[cam] == nullptr || target.size[cam] != bytes) {
            delete[] target.image[cam];
            target.image[cam] = nullptr;
            target.size[cam] = 0;
            if (bytes)
                target.image[cam] = new uint8_t[bytes];
        }
        if (bytes)
            std::copy_n(image[cam], bytes, target.image[cam]);
        target.size[cam] = bytes;
        target.timeStamp[cam] = timeStamp[cam];
        target.rect[cam] = rect[cam];
    }
    target.rows = rows;
    target.cols = cols;
    target.scale = scale;
}

} // namespace halvern_sdk::data_abstraction
