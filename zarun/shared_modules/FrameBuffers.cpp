/*
 * Fills each ring to capacity with default entries when it is built, frees the rectified frames'
 * buffers when a ring goes, and rotates the oldest entry to the front for reuse.
 */
#include "zarun/shared_modules/FrameBuffers.h"

namespace halvern_sdk::zarun {

RawFrameBuffer::RawFrameBuffer(size_t capacity) : buffer(capacity)
{
    for (size_t i = 0; i < capacity; ++i) {
        buffer.push_back(video_capture::CameraFrame{});
    }
}

ZarunFrameRing::ZarunFrameRing(size_t capacity) : buffer(capacity)
{
    for (size_t i = 0; i < capacity; ++i) {
        buffer.push_back(data_abstraction::ZarunFrame{});
    }
}

ZarunFrameRing::~ZarunFrameRing()
{
    for (data_abstraction::ZarunFrame& frame : buffer) {
        frame.release();
    }
}

void ZarunFrameRing::recycleOldest()
{
    if (buffer.empty()) {
        return;
    }
    // Copied before pop_back, which would otherwise remove the entry a reference names.
    const data_abstraction::ZarunFrame oldest = buffer.back();
    buffer.pop_back();
    buffer.push_front(oldest);
}

} // namespace halvern_sdk::zarun
