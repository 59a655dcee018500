#include "video_capture/SampleRing.h"

#include <algorithm>
#include <cstring>

namespace halvern_sdk::video_capture {

void RawFrame::reserve(uint64_t bytes)
{
    if (capacity < bytes) reallocate(bytes);
}

void RawFrame::reallocate(uint64_t bytes)
{
    data.reset(bytes ? new uint8_t[bytes] : nullptr);
    capacity = bytes;
    size = std::min(size, capacity);
}

void RawFrame::copyFrom(const RawFrame& source)
{
    if (&source == this) return;
    assign(source.data.get(), source.size, source.sequence);
}

void RawFrame::assign(const uint8_t* bytes, uint64_t count, int64_t sequenceNumber)
{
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
    if (camera < 0 || camera > 1) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_pending[camera]) ++m_coalesced;
        m_sequence[camera] = sequence;
        m_pending[camera] = true;
        m_delivered[camera] = true;
    }
    m_cond.notify_all();
}

int SampleSignals::acquireEither(std::chrono::milliseconds timeout, int64_t* sequence)
{
    if (sequence) *sequence = -1;
    std::unique_lock<std::mutex> lock(m_mutex);
    const uint64_t interrupts = m_interrupts;
    m_cond.wait_for(lock, timeout, [this, interrupts] {
        return m_pending[0] || m_pending[1] || m_interrupts != interrupts;
    });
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
    m_cancelled = false;
}

bool SampleSignals::waitBothDelivered(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, timeout,
                    [this] { return m_cancelled || (m_delivered[0] && m_delivered[1]); });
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

MJPEGCameraCallback::MJPEGCameraCallback(int camera, SampleRing& ring, SampleSignals& signals)
    : m_camera(camera), m_ring(ring), m_signals(signals)
{
}

uint64_t MJPEGCameraCallback::sampleLength(const uint8_t* data, uint64_t n)
{
    uint64_t offset = 0;
    for (; offset + 8 < n; offset += 8) {
        uint64_t word;
        std::memcpy(&word, data + offset, sizeof(word));
        if (word == 0) break;
    }
    return std::min<uint64_t>(offset + 2, n);
}

void MJPEGCameraCallback::onSample(uint8_t*& data, int32_t size, int64_t /*endTime*/)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!data || size < 8 || data[0] != 0xFF || data[1] != 0xD8) return;

    const uint16_t counter = static_cast<uint16_t>(data[6] | (data[7] << 8));
    if (counter == 0) ++m_wrapCount;
    const int32_t sequence =
        static_cast<int32_t>(static_cast<uint32_t>(m_wrapCount) * 65536u + counter);
    m_lastSequence = static_cast<uint64_t>(static_cast<int64_t>(sequence));

    const uint64_t length = sampleLength(data, static_cast<uint64_t>(size));
    {
        std::lock_guard<std::mutex> ringLock(m_ring.mutex);
        m_ring.slots[m_ring.next].assign(data, length, sequence);
        m_ring.next = (m_ring.next + 1) % 3;
    }
    m_signals.release(m_camera, sequence);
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
struct CapacityDeleter {
    uint64_t capacity;
    void operator()(uint8_t* p) const { delete[] p; }
};
} // namespace

std::shared_ptr<uint8_t[]> makeCameraBuffer(uint64_t bytes)
{
    return std::shared_ptr<uint8_t[]>(new uint8_t[bytes ? bytes : 1], CapacityDeleter{bytes});
}

uint64_t cameraBufferCapacity(const std::shared_ptr<uint8_t[]>& buffer)
{
    if (!buffer) return 0;
    const CapacityDeleter* deleter = std::get_deleter<CapacityDeleter>(buffer);
    return deleter ? deleter->capacity : 0;
}

void allocateCameraFrame(CameraFrame& frame, int height, int width, uint64_t bytes)
{
    for (int camera = 0; camera < 2; ++camera) {
        frame.buffer[camera] = makeCameraBuffer(bytes);
        frame.size[camera] = bytes;
        frame.timeStamp[camera] = 0;
    }
    frame.rows = height;
    frame.cols = width;
}

} // namespace halvern_sdk::video_capture
