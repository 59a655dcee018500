/*
 * Carries each MJPEG sample from the grab filter's streaming thread into its camera's three-slot
 * ring: MJPEGCameraCallback checks the JPEG start marker, numbers the sample from its embedded
 * frame counter, copies it into a RawFrame slot and signals the pairing thread through
 * SampleSignals. With a SourcePacing attached, the streaming thread may block before storing
 * (admit) and after signalling (awaitRequest). Those waits end when the frame requests report,
 * through requested, declined and handedOut, what the host took. The control thread uses only the
 * delivery flags of SampleSignals, and the frame requests only the pending releases. The
 * shared-buffer helpers at the end record each CameraFrame buffer's allocated size in its deleter.
 */
#include "video_capture/SampleRing.h"

#include "video_capture/CameraLog.h"

#include <algorithm>
#include <cstring>

namespace halvern_sdk::video_capture {

void RawFrame::reserve(uint64_t bytes)
{
    if (capacity < bytes) reallocate(bytes);
}

void RawFrame::reallocate(uint64_t bytes)
{
    // A zero size leaves a null array; any valid size above the new capacity is cut back to it.
    data.reset(bytes ? new uint8_t[bytes] : nullptr);
    capacity = bytes;
    size = std::min(size, capacity);
}

void RawFrame::copyFrom(const RawFrame& source)
{
    // Without this guard, assign would copy the array onto itself.
    if (&source == this) return;
    assign(source.data.get(), source.size, source.sequence);
}

void RawFrame::assign(const uint8_t* bytes, uint64_t count, int64_t sequenceNumber)
{
    // A null source stores an empty sample that still carries the given sequence.
    if (!bytes) count = 0;
    reserve(count);
    size = count;
    sequence = sequenceNumber;
    if (count) std::memcpy(data.get(), bytes, count);
}

void RawFrame::clear()
{
    size = 0;
    sequence = -1;
}

void SampleSignals::release(int camera) { release(camera, -1); }

void SampleSignals::release(int camera, int64_t sequence)
{
    // Camera numbers other than 0 and 1 are ignored rather than indexing out of bounds.
    if (camera < 0 || camera > 1) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The previous signal was never consumed, so the pairing thread will see only this newer
        // sequence; the count feeds the pairing-lag figure.
        if (m_pending[camera]) ++m_coalesced;
        m_sequence[camera] = sequence;
        m_pending[camera] = true;
        m_delivered[camera] = true;
    }
    // Notifies after unlocking, so woken waiters do not block at once on the mutex.
    m_cond.notify_all();
}

int SampleSignals::acquireEither(std::chrono::milliseconds timeout, int64_t* sequence)
{
    if (sequence) *sequence = -1;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Only interrupts arriving during this wait end it; one made before the call is already
    // counted in the snapshot.
    const uint64_t interrupts = m_interrupts;
    m_cond.wait_for(lock, timeout, [this, interrupts] {
        return m_pending[0] || m_pending[1] || m_interrupts != interrupts;
    });
    // On an interrupt, any pending release is left in place for the next call.
    if (m_interrupts != interrupts || !(m_pending[0] || m_pending[1])) return -1;
    const int camera = m_pending[0] ? 0 : 1;
    m_pending[camera] = false;
    if (sequence) *sequence = m_sequence[camera];
    return camera;
}

void SampleSignals::armDelivery()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_delivered[0] = m_delivered[1] = false;
    // Re-arming also lifts an earlier cancellation.
    m_cancelled = false;
}

bool SampleSignals::waitBothDelivered(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, timeout,
                    [this] { return m_cancelled || (m_delivered[0] && m_delivered[1]); });
    // Re-tested after the wait, so a delivery that lands right at the deadline still counts.
    return !m_cancelled && m_delivered[0] && m_delivered[1];
}

void SampleSignals::cancelDeliveryWait()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cancelled = true;
    }
    m_cond.notify_all();
}

void SampleSignals::interrupt()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_interrupts;
    }
    m_cond.notify_all();
}

uint64_t SampleSignals::coalescedReleases() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_coalesced;
}

void SampleSignals::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending[0] = m_pending[1] = false;
}

template <typename Change>
void SourcePacing::update(Change&& change)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        change();
    }
    m_cond.notify_all();
}

void SourcePacing::setHeld(int camera, bool held)
{
    if (camera < 0 || camera > 1) return;
    update([&] { m_held[camera] = held; });
}

void SourcePacing::setPairing(bool running)
{
    update([&] { m_pairing = running; });
}

void SourcePacing::setSuspended(bool suspended)
{
    update([&] {
        // Counts are snapshotted only on entering suspension, so repeating setSuspended(true) does
        // not move the baseline. For example, with 40 samples stored then, sample 41 passes unheld
        // and sample 42 is held again.
        if (suspended && !m_suspended) {
            m_storedAtSuspension[0] = m_storedCount[0];
            m_storedAtSuspension[1] = m_storedCount[1];
        }
        m_suspended = suspended;
    });
}

void SourcePacing::close()
{
    update([&] { m_closed = true; });
}

void SourcePacing::setHoldLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_limit = limit;
    // Setting only the hold limit would leave a start limit longer than the test expects.
    m_startLimit = limit;
}

void SourcePacing::setStartHoldLimit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startLimit = limit;
}

bool SourcePacing::holdsNothing(int camera) const
{
    const bool deliversForTheChange = m_suspended && m_storedCount[camera] == m_storedAtSuspension[camera];
    // Called with m_mutex held; any one of these conditions releases the camera.
    return !m_held[camera] || deliversForTheChange || m_closed || m_lapsed;
}

bool SourcePacing::mustWaitBefore(int camera, int64_t sequence) const
{
    if (holdsNothing(camera)) return false;
    // A pair the host declined counts as taken: it has that one already.
    if (m_pairing && m_formed >= 0 && m_formed < sequence && std::max(m_handedOut, m_wanted) < m_formed)
        return true;
    // For example, both cameras last stored 9 and the pairing has formed only 8: sample 10 waits
    // until pair 9 is formed.
    const int64_t both = m_stored[camera];
    return both >= 0 && both < sequence && m_stored[1 - camera] == both && m_formed < both;
}

bool SourcePacing::mustWaitAfter(int camera, int64_t sequence) const
{
    if (holdsNothing(camera)) return false;
    // For example, both stored 7 and m_wanted is 6: the camera waits until the host takes or
    // declines 7 and asks again, raising m_wanted to 7.
    return m_stored[camera] == sequence && m_stored[1 - camera] == sequence && m_wanted < sequence;
}

template <typename Condition>
bool SourcePacing::hold(std::unique_lock<std::mutex>& lock, Condition mustWait)
{
    // Snapshotted before the first check, so a clear during the wait makes the result false.
    const uint64_t epoch = m_epoch;
    if (!mustWait()) return true;
    ++m_waiting;
    const auto started = std::chrono::steady_clock::now();
    bool released = false;
    while (true) {
        // Each round lasts the full hold limit unless released. Before any pair is handed out,
        // rounds repeat until the start limit passes: with 2000 and 30000 ms, about fifteen
        // rounds.
        released = m_cond.wait_for(lock, m_limit, [&] { return m_epoch != epoch || !mustWait(); });
        // Before its first pair the host is starting, not gone.
        if (released || m_handedOut >= 0 || std::chrono::steady_clock::now() - started >= m_startLimit)
            break;
    }
    --m_waiting;
    if (!released) {
        // The host stopped asking: run free until it takes a pair again.
        // Said once as it happens: the pairs made meanwhile are lost.
        m_lapsed = true;
        // Setting m_lapsed before notifying lets every other held sample pass too, since
        // holdsNothing now returns true for them.
        ++m_runOut;
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // The warning is issued without m_mutex, because a report handler could call back into
        // this object. The caller's lock stays released.
        lock.unlock();
        m_cond.notify_all();
        try {
            VC_REPORT_WARNING("The host took no frame pair for " + std::to_string(waited.count()) +
                              " ms: the camera runs free, and the pairs it makes are lost until the host "
                              "takes one again.");
        } catch (...) {
            // A handler's failure must not end the streaming thread.
        }
        // After a timeout the sample is stored even if a clear also came.
        return true;
    }
    return m_epoch == epoch;
}

bool SourcePacing::admit(int camera, int64_t sequence)
{
    // Out-of-range cameras are never held.
    if (camera < 0 || camera > 1) return true;
    std::unique_lock<std::mutex> lock(m_mutex);
    return hold(lock, [&] { return mustWaitBefore(camera, sequence); });
}

void SourcePacing::stored(int camera, int64_t sequence)
{
    if (camera < 0 || camera > 1) return;
    update([&] {
        m_stored[camera] = sequence;
        // Increments the count that setSuspended compares against its snapshot.
        ++m_storedCount[camera];
    });
}

void SourcePacing::awaitRequest(int camera, int64_t sequence)
{
    if (camera < 0 || camera > 1) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The result is ignored: after the sample is stored, a clear has nothing left to discard.
    hold(lock, [&] { return mustWaitAfter(camera, sequence); });
}

void SourcePacing::requested()
{
    // Asking again means wanting a pair after the last one handed out.
    update([&] { m_wanted = std::max(m_wanted, m_handedOut); });
}

void SourcePacing::declined(int64_t sequence)
{
    update([&] { m_wanted = std::max(m_wanted, sequence); });
}

void SourcePacing::formed(int64_t sequence)
{
    update([&] { m_formed = sequence; });
}

void SourcePacing::handedOut(int64_t sequence)
{
    update([&] {
        m_handedOut = sequence;
        // The host is taking pairs again, so holding resumes.
        m_lapsed = false;
    });
}

void SourcePacing::clear()
{
    update([&] {
        // The new epoch makes every hold in progress return false. Held flags, suspension, pairing
        // state and counters are kept.
        ++m_epoch;
        m_stored[0] = m_stored[1] = -1;
        m_formed = -1;
        m_handedOut = -1;
        m_wanted = -1;
        m_lapsed = false;
    });
}

int SourcePacing::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waiting;
}

uint64_t SourcePacing::holdsRunOut() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_runOut;
}

MJPEGCameraCallback::MJPEGCameraCallback(int camera, SampleRing& ring, SampleSignals& signals,
                                         SourcePacing* pacing)
    : m_camera(camera), m_ring(ring), m_signals(signals), m_pacing(pacing)
{
}

void MJPEGCameraCallback::onStreamState(bool running, bool liveSource)
{
    // Only a running stream of a source that is not live is paced.
    if (m_pacing) m_pacing->setHeld(m_camera, running && !liveSource);
}

uint64_t MJPEGCameraCallback::sampleLength(const uint8_t* data, uint64_t n)
{
    uint64_t offset = 0;
    // Reads each word with memcpy to avoid unaligned access. For example, with the word at offset
    // 8 all zero in a 24-byte buffer, the length is 10.
    for (; offset + 8 < n; offset += 8) {
        uint64_t word;
        std::memcpy(&word, data + offset, sizeof(word));
        if (word == 0) break;
    }
    return std::min<uint64_t>(offset + 2, n);
}

void MJPEGCameraCallback::onSample(uint8_t*& data, int32_t size, int64_t /*endTime*/)
{
    // Samples shorter than 8 bytes or lacking the JPEG start marker (FF D8) are dropped
    // unnumbered.
    if (!data || size < 8 || data[0] != 0xFF || data[1] != 0xD8) return;
    int32_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The counter is the little-endian 16-bit value at bytes 6 and 7.
        const uint16_t counter = static_cast<uint16_t>(data[6] | (data[7] << 8));
        // A counter of 0 marks a wrap. For example, after one wrap, counter 5 gives 1 * 65536 + 5
        // = 65541.
        if (counter == 0) ++m_wrapCount;
        sequence = static_cast<int32_t>(static_cast<uint32_t>(m_wrapCount) * 65536u + counter);
        m_lastSequence = static_cast<uint64_t>(static_cast<int64_t>(sequence));
    }
    // Waits without the callback's lock, so that the counters can be read
    // and reset meanwhile; a sample held over a clear is not stored.
    if (m_pacing && !m_pacing->admit(m_camera, sequence)) return;

    const uint64_t length = sampleLength(data, static_cast<uint64_t>(size));
    {
        std::lock_guard<std::mutex> ringLock(m_ring.mutex);
        m_ring.slots[m_ring.next].assign(data, length, sequence);
        // After three samples, each slot holds one of the three newest samples and the oldest is
        // overwritten.
        m_ring.next = (m_ring.next + 1) % 3;
    }
    // The pacing records the store before the release, so a pair's formation never precedes its
    // stored state there; the wait comes after the release, so the pairing thread can form the
    // pair while this thread blocks.
    if (m_pacing) m_pacing->stored(m_camera, sequence);
    m_signals.release(m_camera, sequence);
    if (m_pacing) m_pacing->awaitRequest(m_camera, sequence);
}

void MJPEGCameraCallback::resetSequence()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastSequence = 0;
    m_wrapCount = 0;
}

uint64_t MJPEGCameraCallback::lastSequence() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastSequence;
}

uint16_t MJPEGCameraCallback::wrapCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wrapCount;
}

namespace {
// The capacity is kept in the deleter so that cameraBufferCapacity can read it back through
// std::get_deleter.
struct CapacityDeleter {
    uint64_t capacity;
    void operator()(uint8_t* p) const { delete[] p; }
};
} // namespace

std::shared_ptr<uint8_t[]> makeCameraBuffer(uint64_t bytes)
{
    // A zero size still allocates one byte for a non-null pointer, while the recorded capacity
    // stays 0.
    return std::shared_ptr<uint8_t[]>(new uint8_t[bytes ? bytes : 1], CapacityDeleter{bytes});
}

uint64_t cameraBufferCapacity(const std::shared_ptr<uint8_t[]>& buffer)
{
    if (!buffer) return 0;
    const CapacityDeleter* deleter = std::get_deleter<CapacityDeleter>(buffer);
    // Buffers made elsewhere carry another deleter and report 0.
    return deleter ? deleter->capacity : 0;
}

void allocateCameraFrame(CameraFrame& frame, int height, int width, uint64_t bytes)
{
    // Both cameras receive separate buffers of the same size.
    for (int camera = 0; camera < 2; ++camera) {
        frame.buffer[camera] = makeCameraBuffer(bytes);
        frame.size[camera] = bytes;
        frame.timeStamp[camera] = 0;
    }
    frame.rows = height;
    frame.cols = width;
}

} // namespace halvern_sdk::video_capture
