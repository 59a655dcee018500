#pragma once
// What the tracker and true-negative detector tests share: frames that carry
// only a master time stamp, tracker-candidate lists, a recorder of
// TRACK_TERMINATED from any thread and the detector keys.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
// seconds. Every callback it hands out shares its record, so once the
// detector's own copy is cleared, drain() knows when every event thread has
// run: none holds a share any more.
class TerminationRecorder {
public:
    // `tag` goes with every reason the callback records (a frame index, say).
    zarun::EventCallback callback(int tag = -1)
    {
        return [state = m_state, tag](zarun::ZARUN_EVENT event, void* data, size_t size) {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (event == zarun::TRACK_TERMINATED && data != nullptr && size == sizeof(int32_t)) {
                int32_t reason = 0;
                std::memcpy(&reason, data, sizeof(reason));
                state->reasons.push_back(reason);
                state->tagged.emplace_back(tag, reason);
            } else {
                ++state->foreign;
            }
            state->condition.notify_all();
            return RESULT_OK;
        };
    }

    bool waitForCount(size_t count, double seconds = 10.0)
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->condition.wait_for(lock, std::chrono::duration<double>(seconds),
                                           [&] { return m_state->reasons.size() >= count; });
    }

    // Waits until no event came for `quiet` seconds (bounded by `seconds`).
    std::vector<int32_t> settle(double quiet = 0.3, double seconds = 10.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::unique_lock<std::mutex> lock(m_state->mutex);
        size_t seen = m_state->reasons.size();
        while (std::chrono::steady_clock::now() < deadline) {
            m_state->condition.wait_for(lock, std::chrono::duration<double>(quiet));
            if (m_state->reasons.size() == seen) break;
            seen = m_state->reasons.size();
        }
        return m_state->reasons;
    }

    // Waits until every callback handed out is gone but the ones the caller
    // still holds (`held`): with the detector's callback cleared, until every
    // event raised so far has arrived. False when that takes longer than
    // `seconds`.
    bool drain(long held = 0, double seconds = 10.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (m_state.use_count() > 1 + held) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    std::vector<int32_t> reasons() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->reasons;
    }
    // (tag, reason) in arrival order.
    std::vector<std::pair<int, int32_t>> tagged() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->tagged;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->reasons.clear();
        m_state->tagged.clear();
    }
    int foreign() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->foreign;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable condition;
        std::vector<int32_t> reasons;
        std::vector<std::pair<int, int32_t>> tagged;
        int foreign = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

} // namespace halvern_sdk::test
