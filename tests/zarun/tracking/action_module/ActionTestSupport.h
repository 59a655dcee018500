/*
 * Supports the action-module tests with image-less frames at a given time, one-candidate lists and
 * nested module entries. withEntries places those entries into a parameter set under numbered
 * additional_module keys. EventRecorder hands out callbacks that copy each ACTION_DETECTED
 * descriptor under its mutex and count every other event as foreign. Tests then block through
 * waitUntil, which bounds each wait in seconds.
 */
#pragma once
// What the action-module tests share: frames that carry only a time stamp,
// candidate lists, nested module entries, an event recorder and a bounded
// wait.

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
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

// A frame without images at master time `ms`.
inline data_abstraction::ZarunFrame frameAt(uint64_t ms)
{
    data_abstraction::ZarunFrame frame;
    frame.timeStamp = {ms, ms};
    return frame;
}

inline data_abstraction::ListTrackerCandidates candidatesAt(float x, float y, float z)
{
    data_abstraction::ListTrackerCandidates list;
    // Only x, y and z are set. Every other candidate field keeps its default-constructed value.
    data_abstraction::TrackerCandidate c;
    c.x = x;
    c.y = y;
    c.z = z;
    list.add(c);
    return list;
}

inline data_abstraction::PIPELINE_MODULE_PARAMS nested(const std::string& type,
                                                       const data_abstraction::ParameterSet& params = {})
{
    data_abstraction::PIPELINE_MODULE_PARAMS entry;
    entry.name = type;
    entry.type = type;
    entry.params = params;
    return entry;
}

// "additional_module_1", "_2", ... of `entries`, on top of `base`.
inline data_abstraction::ParameterSet withEntries(std::vector<data_abstraction::PIPELINE_MODULE_PARAMS> entries,
                                                  data_abstraction::ParameterSet base = {})
{
    // Numbering starts at 1. For example, three entries are stored under additional_module_1,
    // additional_module_2 and additional_module_3.
    for (size_t i = 0; i < entries.size(); ++i) {
        base.set("additional_module_" + std::to_string(i + 1), entries[i]);
    }
    return base;
}

// Waits up to `seconds` for `done` under `mutex`, woken by `condition`.
inline bool waitUntil(std::mutex& mutex, std::condition_variable& condition, const std::function<bool()>& done,
                      double seconds = 10.0)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false if done is still false when the time runs out. done is evaluated with mutex
    // held.
    return condition.wait_for(lock, std::chrono::duration<double>(seconds), done);
}

// Records the action events a module raises, from any thread.
class EventRecorder {
public:
    zarun::EventCallback callback(RESULT result = RESULT_OK)
    {
        // The callback captures this rather than shared state. So the recorder must outlive every
        // copy of the callback that a module still holds or may still call.
        return [this, result](zarun::ZARUN_EVENT event, void* data, size_t size) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A descriptor is copied only when the size matches exactly. An ACTION_DETECTED event
            // of any other size counts as foreign.
            if (event == zarun::ACTION_DETECTED && size == sizeof(zarun::ZARUN_ACTION_DESCRIPTOR)) {
                zarun::ZARUN_ACTION_DESCRIPTOR d;
                std::memcpy(&d, data, sizeof(d));
                m_events.push_back(d);
            } else {
                ++m_foreign;
            }
            m_condition.notify_all();
            // Every call returns the RESULT chosen when the callback was made, whether the event
            // was recorded or not.
            return result;
        };
    }

    std::vector<zarun::ZARUN_ACTION_DESCRIPTOR> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<int> kinds() const
    {
        std::vector<int> out;
        // events() takes a copy under the lock, so this loop runs unlocked over a snapshot.
        for (const auto& e : events()) out.push_back(e.kind);
        return out;
    }
    bool waitForCount(size_t count, double seconds = 10.0)
    {
        // waitUntil holds m_mutex while it evaluates this predicate, so reading m_events here is
        // guarded.
        return waitUntil(m_mutex, m_condition, [&] { return m_events.size() >= count; }, seconds);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    int foreign() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_foreign;
    }

private:
    // The mutex is mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<zarun::ZARUN_ACTION_DESCRIPTOR> m_events;
    int m_foreign = 0;
};

} // namespace halvern_sdk::test
