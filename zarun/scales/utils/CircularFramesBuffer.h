#pragma once
// The most recent processed frame pairs of the engine, each with its time
// stamps and pipeline record, up to a fixed number; the oldest goes first.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <utility>

#include <opencv2/core.hpp>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "zarun/api/ZarunTypes.h"

namespace halvern_sdk::utils {

class CircularFramesBuffer {
public:
    CircularFramesBuffer() = default;
    // Waits until no reader holds entries, then frees them.
    ~CircularFramesBuffer();

    CircularFramesBuffer(const CircularFramesBuffer&) = delete;
    CircularFramesBuffer& operator=(const CircularFramesBuffer&) = delete;

    // Sets the size every pushed image must have and the number of entries
    // kept, and empties the buffer.
    void configure(uint32_t frameWidth, uint32_t frameHeight, uint64_t capacity);

    // Appends deep copies of both images with the frame's time stamps and
    // `info`, dropping the oldest entry beyond the capacity. 0, also when a
    // reader holds the entries (the frame is then not kept); a frame whose
    // images are not exactly the configured size is not kept either: it is
    // reported and RESULT_FRAME_SKIPPED returned, so the caller can go on.
    RESULT push(const data_abstraction::ZarunFrame& frame, const zarun::PIPELINE_INFO& info);

    size_t size() const { return m_records.size(); }
    uint64_t capacity() const { return m_capacity; }
    const std::list<cv::Mat>& masterImages() const { return m_master; }
    const std::list<cv::Mat>& slaveImages() const { return m_slave; }
    const std::list<std::pair<uint64_t, uint64_t>>& timeStamps() const { return m_timeStamps; }
    const std::list<zarun::PIPELINE_INFO>& records() const { return m_records; }

private:
    void clear();

    std::list<cv::Mat> m_master;
    std::list<cv::Mat> m_slave;
    std::list<std::pair<uint64_t, uint64_t>> m_timeStamps;  // master, slave
    std::list<zarun::PIPELINE_INFO> m_records;
    uint64_t m_capacity = 0;
    std::atomic<int32_t> m_readers{0};
    std::mutex m_readersMutex;
    std::condition_variable m_readersReleased;
    uint32_t m_frameWidth = 0;
    uint32_t m_frameHeight = 0;
};

} // namespace halvern_sdk::utils
