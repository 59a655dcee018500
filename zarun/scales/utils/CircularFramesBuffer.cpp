/*
 * Keeps the newest frame pairs as deep copies in four lists (master images, slave images, time
 * stamps, records) that always have the same length. configure sets the expected image size and
 * capacity and empties them; push checks a frame, appends it and trims the oldest entry; the
 * destructor waits until the reader count is zero.
 */
#include "zarun/scales/utils/CircularFramesBuffer.h"

#include <string>

namespace halvern_sdk::utils {

CircularFramesBuffer::~CircularFramesBuffer()
{
    std::unique_lock<std::mutex> lock(m_readersMutex);
    // Blocks until no reader is counted, so the lists are not freed while a reader still uses
    // them.
    m_readersReleased.wait(lock, [this] { return m_readers.load() == 0; });
}

void CircularFramesBuffer::configure(uint32_t frameWidth, uint32_t frameHeight, uint64_t capacity)
{
    m_frameWidth = frameWidth;
    m_frameHeight = frameHeight;
    m_capacity = capacity;
    clear();
}

void CircularFramesBuffer::clear()
{
    m_master.clear();
    m_slave.clear();
    m_timeStamps.clear();
    m_records.clear();
}

RESULT CircularFramesBuffer::push(const data_abstraction::ZarunFrame& frame,
                                  const zarun::PIPELINE_INFO& info)
{
    // Three bytes per pixel, computed in 64 bits: 640 x 480 expects 921600 bytes.
    const uint64_t expected = uint64_t{m_frameWidth} * m_frameHeight * 3u;
    for (int camera = 0; camera < 2; ++camera) {
        if (frame.image[camera] == nullptr || frame.size[camera] != expected) {
            ZARUN_REPORT_WARNING("Frame not buffered: " + std::to_string(frame.size[camera]) +
                                 " bytes where " + std::to_string(expected) + " are configured");
            return RESULT_FRAME_SKIPPED;
        }
    }
    // The lists must not change while a reader holds them, so the frame is dropped but still
    // reported as success.
    if (m_readers.load() > 0) return RESULT_OK;

    const int rows = static_cast<int>(m_frameHeight);
    const int cols = static_cast<int>(m_frameWidth);
    // clone copies the pixels, because this Mat only wraps the caller's buffer.
    m_master.push_back(cv::Mat(rows, cols, CV_8UC3, frame.image[0]).clone());
    m_slave.push_back(cv::Mat(rows, cols, CV_8UC3, frame.image[1]).clone());
    m_timeStamps.emplace_back(frame.timeStamp[0], frame.timeStamp[1]);
    m_records.push_back(info);

    // At most one entry is added per push, so dropping one restores the limit; with capacity 0,
    // every frame is pushed and then popped again.
    if (m_records.size() > m_capacity) {
        m_master.pop_front();
        m_slave.pop_front();
        m_timeStamps.pop_front();
        m_records.pop_front();
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::utils
