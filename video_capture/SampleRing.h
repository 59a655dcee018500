#pragma once
// The path of one MJPEG sample from the grab filter to a camera's ring: the
// growable sample buffer, the three-slot ring, the per-camera signals, the
// pacing of a source that is not live and the callback that numbers and
// stores each sample.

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

// Keeps a source that is not live (one that produces as fast as it is
// consumed, like a file or the simulated camera in free pacing) in step with
// the pairs the host asks for, so that the host sees every frame whatever
// its own speed, and each frame is produced only once the host asked for
// it (what the host changed on the sensors before asking shows in it).
//
// After a sample is stored, the camera that completed its pair (both
// cameras then last stored the same sequence) waits until the host, having
// taken that pair (or declined it), asks for the next one; a source that
// keeps its streams in lockstep then holds the other camera with it.
// Before a sample is stored, it waits while
//  * a formed pair before it has not been handed out to the host, or
//  * both cameras last stored the same earlier sample and its pair has not
//    been formed yet (storing now could let the pairing skip it);
// these hold a source without such a lockstep once a pair formed.
// A sample dropped on one camera holds nothing back: the cameras then last
// stored different samples, and the pair before was handed out.
// While suspended (a settings change waits for both cameras to deliver),
// each camera's next sample passes unheld, once: the source then waits
// again rather than running ahead for as long as the change takes, which
// would cost the host every pair made meanwhile (how many would depend on
// the machine's load).
// Nothing is held for a live source, after close, after its stream
// stopped, or once a clear ended the wait; while the pairing is not running
// a formed pair holds nothing (a starting camera still waits with its first
// pair until the pairing runs and the host asks, rather than passing frames
// no host sees). A wait
// ends at the latest after the hold limit; after one that ran out nothing
// is held until the host takes a pair again, so a host that stops asking
// leaves the stream running free as a live one. A host that has not taken a
// pair yet is still starting (loading its data can take seconds on a busy
// machine), so until its first pair the wait ends only after the longer
// start limit: otherwise a slow start-up would lose the scene's first
// seconds.
//
// Thread safety: any thread may call any member. One mutex guards the
// state; it is taken after the pair and ring mutexes and nothing else is
// locked while it is held.
class SourcePacing {
public:
    static constexpr std::chrono::milliseconds HOLD_LIMIT{2000};
    static constexpr std::chrono::milliseconds START_HOLD_LIMIT{30000};

    // Whether the samples of `camera` come from a running stream of a source
    // that is not live (the grab filter tells when its stream starts/stops).
    void setHeld(int camera, bool held);
    void setPairing(bool running);
    void setSuspended(bool suspended);
    // For good: nothing is held any more.
    void close();
    // Sets both limits (a test that shortens the waits shortens them all);
    // the start limit can then be set apart.
    void setHoldLimit(std::chrono::milliseconds limit);
    void setStartHoldLimit(std::chrono::milliseconds limit);

    // Called before a sample of `camera` with `sequence` is stored; returns
    // once it may be. False when a clear came meanwhile: the sample belongs
    // to what was cleared and must not be stored.
    bool admit(int camera, int64_t sequence);
    // The sample was stored in the ring.
    void stored(int camera, int64_t sequence);
    // Called once the stored sample was signalled to the pairing; returns
    // once the source may produce the next one.
    void awaitRequest(int camera, int64_t sequence);
    // The pairing formed (or formed again) the pair of `sequence`.
    void formed(int64_t sequence);
    // A frame request starts: the host wants a pair after the one it took.
    void requested();
    // A waiting frame request does not take the pair of `sequence` (the
    // host has it already): the host wants a pair after it.
    void declined(int64_t sequence);
    // A frame request took the pair of `sequence`.
    void handedOut(int64_t sequence);
    // Forgets stored, formed and handed-out samples; ends every wait.
    void clear();

    // Samples waiting now, and waits that ran out since construction.
    int waiting() const;
    uint64_t holdsRunOut() const;

private:
    // Applies `change` to the state under m_mutex, then wakes every wait to
    // test its condition again.
    template <typename Change>
    void update(Change&& change);
    // With m_mutex held: whether nothing may be held now, and the two waits.
    bool holdsNothing(int camera) const;
    bool mustWaitBefore(int camera, int64_t sequence) const;
    bool mustWaitAfter(int camera, int64_t sequence) const;
    // Waits while `mustWait` holds, at most the hold limit; false when a
    // clear came meanwhile.
    template <typename Condition>
    bool hold(std::unique_lock<std::mutex>& lock, Condition mustWait);

    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_held[2] = {false, false};
    bool m_pairing = false;
    bool m_suspended = false;
    // Samples stored per camera, and their count when the suspension began.
    uint64_t m_storedCount[2] = {0, 0};
    uint64_t m_storedAtSuspension[2] = {0, 0};
    bool m_closed = false;
    bool m_lapsed = false;  // a wait ran out; nothing held until a pair is taken
    std::chrono::milliseconds m_limit{HOLD_LIMIT};
    std::chrono::milliseconds m_startLimit{START_HOLD_LIMIT};
    int64_t m_stored[2] = {-1, -1};
    int64_t m_formed = -1;
    int64_t m_handedOut = -1;
    int64_t m_wanted = -1;  // the host asks for a pair after this one
    uint64_t m_epoch = 0;
    int m_waiting = 0;
    uint64_t m_runOut = 0;
};

// Called by the grab filter for every sample, on its streaming thread.
class CallbackInterface {
public:
    virtual ~CallbackInterface() = default;
    // Setting `data` to empty asks the grab filter to end the stream.
    virtual void onSample(uint8_t*& data, int32_t size, int64_t endTime) = 0;
    // The grab filter's stream starts (`running`, with whether its source
    // is live) or stops; called on the thread that runs or stops the graph,
    // before the source starts and before it is stopped.
    virtual void onStreamState(bool /*running*/, bool /*liveSource*/) {}
};

class MJPEGCameraCallback : public CallbackInterface {
public:
    // With `pacing`, samples of a source that is not live wait there before
    // and after they are stored (see SourcePacing).
    MJPEGCameraCallback(int camera, SampleRing& ring, SampleSignals& signals,
                        SourcePacing* pacing = nullptr);

    void onSample(uint8_t*& data, int32_t size, int64_t endTime) override;
    void onStreamState(bool running, bool liveSource) override;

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
    SourcePacing* m_pacing;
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
