#pragma once
// What the tracker and true-negative detector tests share: frames that carry
// only a master time stamp, tracker-candidate lists, a recorder of
// TRACK_TERMINATED from any thread, the detector keys and a prioritizer
// double that selects the first candidate.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"
#include "zarun/api/ZarunTypes.h"

namespace halvern_sdk::test {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;

inline data_abstraction::ZarunFrame tailFrame(uint64_t ms)
{
    data_abstraction::ZarunFrame frame;
    frame.timeStamp = {ms, ms};
    return frame;
}

inline TrackerCandidate trackerCandidate(float x, float y, float z = 450.0f, bool selected = true)
{
    TrackerCandidate c(x, y, z, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f);
    c.selected = selected;
    c.trackStatus = data_abstraction::ON_TRACKING;
    return c;
}

inline ListTrackerCandidates listOf(std::vector<TrackerCandidate> candidates)
{
    ListTrackerCandidates list;
    for (const auto& c : candidates) list.add(c);
    return list;
}

// Owns a list the module under test made through a null slot.
struct OutputSlot {
    data_abstraction::ITrackerCandidates* list = nullptr;
    ~OutputSlot() { delete list; }
    data_abstraction::ITrackerCandidates** operator&() { return &list; }
    OutputSlot() = default;
    OutputSlot(const OutputSlot&) = delete;
    OutputSlot& operator=(const OutputSlot&) = delete;
};

inline data_abstraction::PIPELINE_MODULE_PARAMS moduleOf(const std::string& type, const ParameterSet& params = {})
{
    data_abstraction::PIPELINE_MODULE_PARAMS entry;
    entry.name = type;
    entry.type = type;
    entry.params = params;
    return entry;
}

// The timeout keys with limits that no test candidate reaches unless it
// wants to.
inline ParameterSet timeoutParams(unsigned int noCandidateMs = 500, int outOfLimitsWaitMs = 1000)
{
    ParameterSet p;
    p.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
    p.set("nocand_timeout_ms", noCandidateMs);
    p.set("margin_fov_pollicatee", std::vector<float>{10.0f, 10.0f, 20.0f});
    p.set("PLCT_cand_first_cand_wait", outOfLimitsWaitMs);
    p.set("min_supported_distance", 200);
    p.set("max_supported_distance", 800);
    return p;
}

inline ParameterSet jumpyParams(int length = 10, float thresholdX = 30.0f, float thresholdY = 30.0f,
                                float fraction = 0.35f)
{
    ParameterSet p = timeoutParams();
    p.set("history_length_for_jump_detection", length);
    p.set("jump_th_x", thresholdX);
    p.set("jump_th_y", thresholdY);
    p.set("min_jumps_percentage_for_jumpy_trajectory", fraction);
    return p;
}

inline ParameterSet goToSleepParams(int count = 3, float maxDeltaX = 5.0f, float minDeltaY = 10.0f)
{
    ParameterSet p = jumpyParams(10, 1000.0f, 1000.0f, 1.0f);
    p.set("go_to_sleep_down_frame_count", count);
    p.set("down_motion_max_delta_x", maxDeltaX);
    p.set("down_motion_min_delta_y", minDeltaY);
    return p;
}

// Records TRACK_TERMINATED reasons from any thread; waits are bounded in
// seconds.
class TerminationRecorder {
public:
    zarun::EventCallback callback()
    {
        return [this](zarun::ZARUN_EVENT event, void* data, size_t size) {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (event == zarun::TRACK_TERMINATED && data != nullptr && size == sizeof(int32_t)) {
                int32_t reason = 0;
                std::memcpy(&reason, data, sizeof(reason));
                m_reasons.push_back(reason);
            } else {
                ++m_foreign;
            }
            m_condition.notify_all();
            return RESULT_OK;
        };
    }

    bool waitForCount(size_t count, double seconds = 10.0)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_condition.wait_for(lock, std::chrono::duration<double>(seconds),
                                    [&] { return m_reasons.size() >= count; });
    }

    // Waits until no event came for `quiet` seconds (bounded by `seconds`),
    // so that every event raised so far has arrived.
    std::vector<int32_t> settle(double quiet = 0.3, double seconds = 10.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock<std::mutex> lock(m_mutex);
        size_t seen = m_reasons.size();
        while (std::chrono::steady_clock::now() < deadline) {
            m_condition.wait_for(lock, std::chrono::duration<double>(quiet));
            if (m_reasons.size() == seen) break;
            seen = m_reasons.size();
        }
        return m_reasons;
    }

    std::vector<int32_t> reasons() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reasons;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reasons.clear();
    }
    int foreign() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_foreign;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<int32_t> m_reasons;
    int m_foreign = 0;
};

} // namespace halvern_sdk::test
