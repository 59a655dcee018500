#pragma once
// The path of one MJPEG sample from the grab filter to a camera's ring: the
// growable sample buffer, the three-slot ring, the per-camera signals and the
// callback that numbers and stores each sample.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "data_abstraction/FrameRecords.h"

namespace halvern_sdk::video_capture {

// One camera's buffer. Copies into it only ever grow the allocation, so after
// the first samples no allocation happens per frame.
struct RawFrame {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;      // valid bytes
    uint64_t capacity = 0;  // allocated bytes
    int64_t sequence = -1;  // -1: none

    RawFrame() = default;
    RawFrame(const RawFrame&) = delete;
    RawFrame& operator=(const RawFrame&) = delete;
    RawFrame(RawFrame&&) = default;
    RawFrame& operator=(RawFrame&&) = default;

    // Makes room for `bytes`: a smaller array is replaced by one of exactly
    // that size (its content is lost).
    void reserve(uint64_t bytes);
    // Replaces the array by one of exactly `bytes`, whatever it held.
    void reallocate(uint64_t bytes);
    // The copy used throughout the sample path: size, sequence and bytes.
    void copyFrom(const RawFrame& source);
    void assign(const uint8_t* bytes, uint64_t count, int64_t sequenceNumber);
    // No valid bytes and no sequence; the allocation stays.
    void clear();
};

struct SampleRing {
    std::array<RawFrame, 3> slots;
    int next = 0;  // slot written next
    std::mutex mutex;

    // The slot written last, (next + 2) mod 3.
    int newest() const { return (next + 2) % 3; }
};

// The two cameras' "a sample arrived" signals, each counting at most one
// pending release, together with a separate record of which cameras have
// delivered since someone last asked. The pairing thread consumes the
// pending releases; the control thread only watches deliveries, so the two
// never compete for the same signal.
class SampleSignals {
public:
    void release(int camera);
    // The same, remembering the sequence of the sample that released.
    void release(int camera, int64_t sequence);
    // Takes the pending release of either camera (the master first when both
    // are pending). Returns the camera, or -1 when the time ran out; with
    // `sequence` set, gives the sequence of the sample that released last
    // (-1 when not known).
    int acquireEither(std::chrono::milliseconds timeout, int64_t* sequence = nullptr);
    // Forgets earlier deliveries; waitBothDelivered then waits for new ones.
    void armDelivery();
    // True once both cameras delivered since armDelivery; false on timeout or
    // when cancelled.
    bool waitBothDelivered(std::chrono::milliseconds timeout);
    // Ends a waitBothDelivered in progress (and every later one until armed).
    void cancelDeliveryWait();
    // Drops pending releases.
    void clear();
    // Ends every acquireEither in progress with -1, without a release.
    void interrupt();
    // Releases that found their camera's signal still pending (the pairing
    // thread then sees only the newer sample): a measure of pairing lag.
    uint64_t coalescedReleases() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_pending[2] = {false, false};
    int64_t m_sequence[2] = {-1, -1};
    bool m_delivered[2] = {false, false};
    bool m_cancelled = false;
    uint64_t m_interrupts = 0;
    uint64_t m_coalesced = 0;
};

// Called by the grab filter for every sample, on its streaming thread.
class CallbackInterface {
public:
    virtual ~CallbackInterface() = default;
    // Setting `data` to empty asks the grab filter to end the stream.
    virtual void onSample(uint8_t*& data, int32_t size, int64_t endTime) = 0;
};

class MJPEGCameraCallback : public CallbackInterface {
public:
    MJPEGCameraCallback(int camera, SampleRing& ring, SampleSignals& signals);

    void onSample(uint8_t*& data, int32_t size, int64_t endTime) override;

    // Back to the state of construction: after a size or rate change the
    // frame counters start over.
    void resetSequence();
    uint64_t lastSequence() const;
    uint16_t wrapCount() const;

    // The length of the JPEG data in a zero-padded buffer of `n` bytes: the
    // first all-zero 8-byte word (at offsets 0, 8, 16, ... while the word
    // starts more than 8 bytes before the end) ends the data, plus the two
    // bytes of the end-of-image marker; never more than n.
    static uint64_t sampleLength(const uint8_t* data, uint64_t n);

private:
    const int m_camera;
    SampleRing& m_ring;
    SampleSignals& m_signals;
    uint64_t m_lastSequence = 0;
    uint16_t m_wrapCount = 0;
    mutable std::mutex m_mutex;
};

// Shared buffers of a CameraFrame made here remember their allocated size
// (a CameraFrame only carries the valid size).
std::shared_ptr<uint8_t[]> makeCameraBuffer(uint64_t bytes);
// Allocated size of a buffer made by makeCameraBuffer; 0 for any other.
uint64_t cameraBufferCapacity(const std::shared_ptr<uint8_t[]>& buffer);

// Gives the frame two new shared buffers of `bytes`, sizes `bytes`, time
// stamps 0, rows = height, cols = width.
void allocateCameraFrame(CameraFrame& frame, int height, int width, uint64_t bytes);

} // namespace halvern_sdk::video_capture
