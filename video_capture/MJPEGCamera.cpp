/*
 * Paired capture from two MJPEG cameras. Each camera's callback writes samples into its own ring
 * and raises a shared signal. The pairing thread matches the newest sample of the signalling
 * camera with the same sequence in the other ring and copies both into m_pairs. requestPair waits
 * for a pair the caller has not yet seen, optionally decodes both halves in parallel, and copies
 * the result out. applySettings resets the device while a control thread waits for both cameras to
 * deliver and then pulses registers. The reset gate and SourcePacing coordinate request callers
 * with held sources.
 */
#include "video_capture/MJPEGCamera.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "platform/threading/ParallelInvoke.h"

#include "video_capture/CameraLog.h"

namespace halvern_sdk::video_capture {

namespace {

constexpr uint32_t BRIDGE_PULSE_A = 0x182801;
constexpr uint32_t BRIDGE_PULSE_B = 0x182808;
// Pause between the successive register writes of the pulse.
constexpr std::chrono::milliseconds PULSE_STEP{40};
// The pairing thread looks at its running flag at least this often.
constexpr std::chrono::milliseconds PAIRING_POLL{100};

// Copies `count` bytes into the frame's buffer of `camera`, replacing a
// buffer that is too small (or whose allocated size is not known).
void copyIntoFrame(CameraFrame& out, int camera, const uint8_t* bytes, uint64_t count)
{
    // A buffer is replaced when it is null or too small. A large enough buffer is reused, even if
    // it is larger than needed.
    if (cameraBufferCapacity(out.buffer[camera]) < count || !out.buffer[camera])
        out.buffer[camera] = makeCameraBuffer(count);
    if (count) std::memcpy(out.buffer[camera].get(), bytes, count);
}

} // namespace

MJPEGCamera::MJPEGCamera(std::string name) : Camera(std::move(name))
{
    // Both callbacks share m_signals and m_pacing; each writes only its own ring.
    for (int camera = 0; camera < 2; ++camera)
        m_callbacks[camera] =
            std::make_shared<MJPEGCameraCallback>(camera, m_rings[camera], m_signals, &m_pacing);
}

MJPEGCamera::~MJPEGCamera()
{
    m_closing.store(true);
    m_pacing.close();
    {
        // Each empty lock makes a waiter that is between testing its predicate and sleeping see
        // m_closing before the notify, so the wakeup cannot be lost.
        std::lock_guard<std::mutex> lock(m_pairMutex);
    }
    m_pairCond.notify_all();
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
    }
    m_gateCond.notify_all();
    // Frees any waitBothDelivered wait before the pairing thread is joined.
    m_signals.cancelDeliveryWait();
    stopPairing();
}

std::shared_ptr<MJPEGCameraCallback> MJPEGCamera::sampleCallback(int camera) const
{
    // Any index other than 0 or 1 gives null.
    return camera == 0 || camera == 1 ? m_callbacks[camera] : nullptr;
}

VC_RESULT MJPEGCamera::init(CAPTURE_SETTING& settings)
{
    const VC_RESULT result = initImpl(settings);
    if (result != VC_OK) return result;
    return applySettings(settings);
}

VC_RESULT MJPEGCamera::applySettings(CAPTURE_SETTING& settings)
{
    const CAPTURE_SETTING current = this->settings();
    // Only a change in rate or size triggers a full rebuild; all other settings are applied by the
    // reset alone.
    const bool changed = settings.frameRate != current.frameRate ||
                         settings.frameHeight != current.frameHeight ||
                         settings.frameWidth != current.frameWidth;
    // With the pairing running, a held source would deliver nothing new
    // until the host asks again: each camera's next sample passes unheld
    // until both cameras delivered (the control thread waits for that). A
    // rebuild clears everything, and a source that starts afresh delivers
    // its first frames whether held or not.
    // The control thread watches for deliveries made from now on (it never
    // takes the pairing thread's signals); armed before the suspension, so
    // the one sample a camera passes then cannot slip by unwatched.
    if (!changed) m_signals.armDelivery();
    // Resumes pacing on every exit, including exceptions, even though the control thread may
    // already have resumed it.
    struct Suspension {
        SourcePacing& pacing;
        bool on;
        Suspension(SourcePacing& p, bool suspend) : pacing(p), on(suspend)
        {
            if (on) pacing.setSuspended(true);
        }
        ~Suspension()
        {
            if (on) pacing.setSuspended(false);
        }
    } suspension(m_pacing, !changed);
    if (changed) {
        // Pairing stops before the rings are cleared, so no thread is reading them during the
        // clear.
        stopPairing();
        clearSampleState();
        std::lock_guard<std::mutex> lock(m_decodeMutex);
        // Example: a 640 x 480 session gives 921600 bytes per decoded frame. The decode mutex is
        // held so that no decoding uses these buffers while they are resized.
        const uint64_t bytes =
            static_cast<uint64_t>(settings.frameWidth) * settings.frameHeight * 3u;
        for (RawFrame& decoded : m_decoded) {
            decoded.reallocate(bytes);
            decoded.clear();
        }
    }

    // Armed only now, after clearSampleState has cleared the signals, so that clear cannot discard
    // the arming.
    if (changed) m_signals.armDelivery();
    VC_RESULT pulse = VC_OK;
    // `pulse` is written only by this thread and read only after join.
    std::thread control([this, &pulse] { pulseControlRegisters(pulse); });

    VC_RESULT result = VC_FAILURE;
    try {
        result = resetImpl(settings);
    } catch (...) {
        m_signals.cancelDeliveryWait();
        // The wait is cancelled so the control thread can return. It must be joined before
        // rethrowing, because destroying a joinable std::thread terminates the program.
        control.join();
        throw;
    }
    // Settings are stored only on success, so a failed change is detected again next time.
    if (result == VC_OK) storeSettings(settings);
    // After a failed reset no sample may ever come: end the wait now.
    if (result != VC_OK) m_signals.cancelDeliveryWait();
    control.join();
    // The pulse result is kept separately; the call returns the reset's result.
    m_lastPulse.store(pulse);

    // Pairing restarts only after a successful rebuild; unchanged settings keep the running
    // thread.
    if (result == VC_OK && changed) startPairing();
    return result;
}

void MJPEGCamera::clearSampleState()
{
    m_pacing.clear();
    for (auto& callback : m_callbacks) callback->resetSequence();
    for (SampleRing& ring : m_rings) {
        std::lock_guard<std::mutex> lock(ring.mutex);
        for (RawFrame& slot : ring.slots) slot.clear();
        // The write position restarts at slot 0.
        ring.next = 0;
    }
    m_signals.clear();
    std::lock_guard<std::mutex> lock(m_pairMutex);
    for (RawFrame& pair : m_pairs) pair.clear();
}

void MJPEGCamera::startPairing()
{
    // Calling again while the thread exists does nothing.
    if (m_pairingThread.joinable()) return;
    m_running.store(true);
    m_pacing.setPairing(true);
    m_pairingThread = std::thread([this] { pairFrames(); });
}

void MJPEGCamera::stopPairing()
{
    m_running.store(false);
    m_pacing.setPairing(false);
    // Wakes acquireEither so the join does not wait out a full poll.
    m_signals.interrupt();
    if (m_pairingThread.joinable()) m_pairingThread.join();
}

void MJPEGCamera::pairFrames()
{
    try {
        while (m_running.load()) {
            int64_t signalled = -1;
            // Gives the camera index, or a negative value on timeout or interrupt; `signalled`
            // receives the sequence that was signalled.
            const int i = m_signals.acquireEither(PAIRING_POLL, &signalled);
            if (i < 0) continue;
            const int j = (i + 1) % 2;
            bool paired = false;
            {
                // Only this thread holds both rings; a fixed order keeps that
                // obviously free of deadlock whichever camera signalled.
                std::scoped_lock rings(m_rings[0].mutex, m_rings[1].mutex);
                const RawFrame& newest = m_rings[i].slots[m_rings[i].newest()];
                const int64_t sequence = newest.sequence;
                // -1 marks an empty slot.
                if (sequence == -1) continue;
                // A newest sequence different from the signalled one means a later sample
                // overwrote it before pairing.
                if (signalled != -1 && signalled != sequence) m_superseded.fetch_add(1);
                for (const RawFrame& candidate : m_rings[j].slots) {
                    if (candidate.sequence != sequence) continue;
                    std::lock_guard<std::mutex> lockPair(m_pairMutex);
                    // Re-pairing the same sequence is not counted again.
                    if (m_pairs[i].sequence != sequence) m_pairsFormed.fetch_add(1);
                    m_pairs[i].copyFrom(newest);
                    m_pairs[j].copyFrom(candidate);
                    m_pacing.formed(sequence);
                    paired = true;
                    break;
                }
            }
            // Notified after every mutex is released.
            if (paired) m_pairCond.notify_all();
        }
    } catch (const std::exception& error) {
        try {
            VC_REPORT_ERROR(std::string("Frame pairing stopped: ") + error.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            VC_REPORT_ERROR("Frame pairing stopped: unknown exception");
        } catch (...) {
        }
    }
    // Reached on stop or on an exception; pacing stops treating the pairing thread as active.
    m_running.store(false);
    m_pacing.setPairing(false);
}

void MJPEGCamera::pulseControlRegisters(VC_RESULT& result)
{
    try {
        // Suspension ends whether or not both cameras delivered in time.
        const bool delivered = m_signals.waitBothDelivered(m_deliveryWaitLimit);
        m_pacing.setSuspended(false);
        if (!delivered) {
            result = VC_FAILURE;
            return;
        }
        uint32_t value = 0;
        // Each register is read, written with some bits inverted (XOR), then written back to its
        // value after PULSE_STEP. Any failing access ends the sequence with VC_FAILURE.
        if (m_sensor.ReadRegister(BRIDGE_PULSE_A, &value, OV_Ext::BRIDGE) < 0 ||
            m_sensor.WriteRegister(BRIDGE_PULSE_A, value ^ 0x03u, OV_Ext::BRIDGE) < 0) {
            result = VC_FAILURE;
            return;
        }
        std::this_thread::sleep_for(PULSE_STEP);
        if (m_sensor.WriteRegister(BRIDGE_PULSE_A, value, OV_Ext::BRIDGE) < 0 ||
            m_sensor.ReadRegister(BRIDGE_PULSE_B, &value, OV_Ext::BRIDGE) < 0) {
            result = VC_FAILURE;
            return;
        }
        std::this_thread::sleep_for(PULSE_STEP);
        if (m_sensor.WriteRegister(BRIDGE_PULSE_B, value ^ 0xFFu, OV_Ext::BRIDGE) < 0) {
            result = VC_FAILURE;
            return;
        }
        std::this_thread::sleep_for(PULSE_STEP);
        if (m_sensor.WriteRegister(BRIDGE_PULSE_B, value, OV_Ext::BRIDGE) < 0) {
            result = VC_FAILURE;
            return;
        }
        result = VC_OK;
    } catch (...) {
        // A report handler may throw; nothing leaves this thread.
        result = VC_FAILURE;
    }
}

void MJPEGCamera::raiseResetGate()
{
    std::lock_guard<std::mutex> lock(m_gateMutex);
    // Set under the mutex so requestPair's wait predicate cannot miss it.
    m_resetInProgress.store(true);
}

void MJPEGCamera::lowerResetGate()
{
    {
        std::lock_guard<std::mutex> lock(m_gateMutex);
        m_resetInProgress.store(false);
    }
    // Notified after unlocking so woken waiters can take the mutex at once.
    m_gateCond.notify_all();
}

int64_t MJPEGCamera::previousSequence(const CameraFrame* previous, uint16_t rate)
{
    if (!previous) return 0;
    const uint64_t product = static_cast<uint64_t>(rate) * previous->timeStamp[VC_MASTER];
    // Inverts timeStampOf. Example at 30 fps: timestamp 233 gives 6.99 + 0.5, truncated to 7.
    return static_cast<int64_t>(std::trunc(static_cast<double>(product) / 1000.0 + 0.5));
}

uint64_t MJPEGCamera::timeStampOf(int64_t sequence, uint16_t rate)
{
    if (rate == 0) return 0;
    // Example at 30 fps: sequence 7 gives 233.33, truncated to 233 ms.
    return static_cast<uint64_t>(
        std::trunc(1000.0 / rate * static_cast<double>(static_cast<uint64_t>(sequence))));
}

VC_RESULT MJPEGCamera::requestPair(CameraFrame& out, const CameraFrame* previous, bool decode, bool paced)
{
    // One deadline covers both the gate wait and the pair wait, so the total wait stays within
    // m_pairWaitLimit.
    const auto deadline = std::chrono::steady_clock::now() + m_pairWaitLimit;
    {
        std::unique_lock<std::mutex> gate(m_gateMutex);
        if (!m_gateCond.wait_until(gate, deadline,
                                   [this] { return !m_resetInProgress.load() || m_closing.load(); }))
            return VC_NO_PAIR_IN_TIME;
    }
    // Closing is checked again, because the gate also opens on close.
    if (m_closing.load()) return VC_NOT_INITIALISED;
    if (paced) m_pacing.requested();

    const CAPTURE_SETTING settings = this->settings();
    const int64_t notAgain = previousSequence(previous, settings.frameRate);
    // Allocated only when a buffer is missing, at height x width x 3 bytes for each camera.
    if (!out.buffer[VC_MASTER] || !out.buffer[VC_SLAVE])
        allocateCameraFrame(out, static_cast<int>(settings.frameHeight),
                            static_cast<int>(settings.frameWidth),
                            static_cast<uint64_t>(settings.frameHeight) * settings.frameWidth * 3u);

    {
        std::unique_lock<std::mutex> pair(m_pairMutex);
        const bool fresh = m_pairCond.wait_until(pair, deadline, [&] {
            if (m_closing.load()) return true;
            const int64_t newest = m_pairs[VC_MASTER].sequence;
            if (newest == -1) return false;
            // A pair whose sequence matches the caller's previous frame is not handed out again.
            if (newest != notAgain) return true;
            // The caller has this pair: a held source must make the next.
            if (paced) m_pacing.declined(newest);
            return false;
        });
        if (m_closing.load()) return VC_NOT_INITIALISED;
        if (!fresh) return VC_NO_PAIR_IN_TIME;
        // Taken, whatever its decoding gives: a held source may go on.
        if (paced) m_pacing.handedOut(m_pairs[VC_MASTER].sequence);

        // Both halves are decoded while m_pairMutex is held, so the pairing thread cannot replace
        // the pair during decoding.
        std::unique_lock<std::mutex> decoding(m_decodeMutex, std::defer_lock);
        if (decode) {
            decoding.lock();
            VC_RESULT results[2] = {VC_FAILURE, VC_FAILURE};
            platform::parallelInvoke(
                [&] { results[0] = m_decoder(settings, VC_MASTER, m_pairs[0], m_decoded[0]); },
                [&] { results[1] = m_decoder(settings, VC_SLAVE, m_pairs[1], m_decoded[1]); });
            // If either camera fails, the whole request fails and `out` is left unchanged.
            if (results[0] < 0 || results[1] < 0) return VC_FAILURE;
        }
        const std::array<RawFrame, 2>& source = decode ? m_decoded : m_pairs;
        for (int camera = 0; camera < 2; ++camera) {
            copyIntoFrame(out, camera, source[camera].data.get(), source[camera].size);
            // Timestamps are derived from sequences, so both halves of a pair carry the same
            // timestamp.
            out.timeStamp[camera] = timeStampOf(source[camera].sequence, settings.frameRate);
            out.size[camera] = source[camera].size;
        }
    }
    out.rows = static_cast<int32_t>(settings.frameHeight);
    out.cols = static_cast<int32_t>(settings.frameWidth);
    return VC_OK;
}

} // namespace halvern_sdk::video_capture
