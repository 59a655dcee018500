#pragma once
// The frame rings of one pipeline's cache. Each wraps a bounded circular
// buffer whose front is the newest entry and whose back the oldest; the
// producers keep them full by taking the oldest entry out and putting it back
// in as the newest.

#include <cstddef>

#include <boost/circular_buffer.hpp>

#include "data_abstraction/FrameRecords.h"

namespace halvern_sdk::zarun {

// Threads: the rings take no lock. The rectification fills and recycles
// them on the pipeline's frame thread (updateRectifiedFrame from parallel
// tasks, one entry each); the stages of a frame read their entries, the
// per-camera workers at once, and nothing recycles an entry meanwhile.

// The raw camera pairs as the camera layer delivered them. Entries share
// their bytes with the camera layer, so nothing is freed here.
struct RawFrameBuffer {
    explicit RawFrameBuffer(size_t capacity = 0);

    boost::circular_buffer<video_capture::CameraFrame> buffer;
};

// A ring of rectified frames. The ring owns the pixel buffers of its entries
// (made with ZarunFrame::allocate by the rectification) and frees them when
// it goes; copies of an entry are views that must not outlive the ring, so
// the ring itself cannot be copied.
struct ZarunFrameRing {
    explicit ZarunFrameRing(size_t capacity = 0);
    ~ZarunFrameRing();
    ZarunFrameRing(const ZarunFrameRing&) = delete;
    ZarunFrameRing& operator=(const ZarunFrameRing&) = delete;

    // Moves the oldest entry to the front as the newest; its buffers stay.
    void recycleOldest();

    boost::circular_buffer<data_abstraction::ZarunFrame> buffer;
};

// The rectified window of the interaction zone, both cameras; one entry per
// buffered frame, entry i belonging to the same frame as entry i of the raw
// ring.
struct RemappedFrameBuffer : ZarunFrameRing {
    using ZarunFrameRing::ZarunFrameRing;
};

// The rectified stereo window (the zone widened by the disparity margins);
// a single entry, replaced every frame.
struct RemappedBandedFrameBuffer : ZarunFrameRing {
    using ZarunFrameRing::ZarunFrameRing;
};

} // namespace halvern_sdk::zarun
