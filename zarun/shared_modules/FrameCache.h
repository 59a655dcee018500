#pragma once
// The pipeline's current rectified frame and the images derived from it, so
// that stages asking for the same derived image (a blurred camera image, one
// colour plane) compute it once per frame. Dense stereo also leaves its
// per-camera results here for the later stages.

#include <array>
#include <mutex>

#include <opencv2/core.hpp>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "zarun/shared_modules/SharedModule.h"

namespace halvern_sdk::zarun {

// One derived image.
struct FrameDescriptor {
    virtual ~FrameDescriptor() = default;
    cv::Mat image;
};

// Threads: setFrame runs on the frame thread before any stage of the frame
// and takes no lock. getImage and storeImage are called by the per-camera
// workers at once; both take m_mutex, which getImage holds while it builds a
// missing image, so each derived image is built once. getFrame hands out a
// reference that nothing changes until the next setFrame.
class FrameCache : public SharedModule {
public:
    static constexpr int CAMERAS = 2;
    // 0: the whole 3-channel image; 1..3: its planes 0..2 in storage order.
    static constexpr int CHANNELS = 4;
    // 0..2: dense stereo's results (channel 0 only); 3: 5 x 5 Gaussian blur
    // (channel 0 only); 4: a copy of the image or of the plane.
    static constexpr int KINDS = 5;
    static constexpr int KIND_BLURRED = 3;
    static constexpr int KIND_COPY = 4;

    FrameCache();
    ~FrameCache() override = default;

    // Keeps a view of `frame` (no pixel copy: the frame's buffers must stay
    // valid while the stages of the frame run) and empties every entry. Not
    // locked: called on the frame thread before any stage asks for an image.
    RESULT setFrame(const data_abstraction::ZarunFrame& frame);

    // A deep copy of entry [camera][channel][kind] in `out`, building it
    // first when it is empty and the cache can build it; an entry nobody
    // built or stored gives an empty image. RESULT_BAD_PARAMETER (reported,
    // `out` emptied) for an index outside the table.
    RESULT getImage(int camera, int channel, int kind, FrameDescriptor& out) const;

    // Stores a copy of `image` as entry [camera][0][kind] (kinds 0..2, dense
    // stereo's results); it lives until the next setFrame.
    // RESULT_BAD_PARAMETER (reported) for an index outside that range.
    RESULT storeImage(int camera, int kind, const cv::Mat& image);

    const data_abstraction::ZarunFrame& getFrame() const { return m_frame; }

private:
    static int entryIndex(int camera, int channel, int kind) { return (camera * CHANNELS + channel) * KINDS + kind; }

    mutable std::mutex m_mutex;
    data_abstraction::ZarunFrame m_frame;
    mutable std::array<FrameDescriptor, CAMERAS * CHANNELS * KINDS> m_descriptors;
};

} // namespace halvern_sdk::zarun
