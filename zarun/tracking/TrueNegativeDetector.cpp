/*
 * Supplies the shared part of every true-negative detector: creation by type string, an init that
 * reads the calibration before the member's own initImpl, export and visualisation that do
 * nothing, a lookup of the selected candidate, and the raising of the termination event. The event
 * path copies the callback on the calling thread and hands that copy to a detached thread.
 * Failures inside that thread are turned into reports, and nothing is allowed to escape it.
 */
#include "zarun/tracking/TrueNegativeDetector.h"

#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "data_abstraction/ParameterReader.h"
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"
#include "zarun/tracking/true_negative_detector/HogTimeoutJumpyColorBasedTNDetector.h"
#include "zarun/tracking/true_negative_detector/HogTimeoutJumpyGestureDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyGoToSleepDetector.h"

namespace halvern_sdk::zarun {

namespace {

// Nothing may leave the event thread, not even from the report itself.
void reportFromEventThread(const std::string& message) noexcept
{
    // The function is noexcept, so an exception thrown by the report macro would call
    // std::terminate. Swallowing it keeps the event thread alive.
    try {
        ZARUN_REPORT_ERROR(message);
    } catch (...) {
    }
}

} // namespace

const TrueNegativeDetector::Factory& TrueNegativeDetector::factory()
{
    // A function-local static, built once on first use and shared by every create() call.
    static const Factory table({
        {"TIMEOUT_DETECTOR", Factory::make<TimeoutDetector>},
        {"TIMEOUT_JUMPY_DETECTOR", Factory::make<TimeoutJumpyDetector>},
        {"TIMEOUT_JUMPY_GO_TO_SLEEP_DETECTOR", Factory::make<TimeoutJumpyGoToSleepDetector>},
        {"HOG_TN_DETECTOR", Factory::make<HogTNDetector>},
        {"HOG_TIMEOUT_JUMPY_GESTURE_DETECTOR", Factory::make<HogTimeoutJumpyGestureDetector>},
        {"HOG_TIMEOUT_JUMPY_COLOR_TN_DETECTOR", Factory::make<HogTimeoutJumpyAndColorBasedGTSDetector>},
    });
    return table;
}

std::unique_ptr<TrueNegativeDetector> TrueNegativeDetector::create(const std::string& type, PIPELINE_STATE state,
                                                                   const ZarunCache& cache)
{
    // Only std::bad_alloc is caught. An allocation failure then gives null, just as an unknown
    // type does, and any other exception propagates.
    try {
        return factory().create(type, state, cache);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

TrueNegativeDetector::TrueNegativeDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule("UNKNOWN", state, cache)
{
}

TrueNegativeDetector::TrueNegativeDetector(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

TrueNegativeDetector::~TrueNegativeDetector() = default;

RESULT TrueNegativeDetector::init(data_abstraction::ParameterSet& params)
{
    data_abstraction::ParameterReader read(params);
    // If the calibration read fails, initImpl is never called and the read's result is returned.
    if (!read("calibration_data", m_calibration).ok()) return read.result();
    // Dispatched virtually, so the most-derived member's initImpl runs.
    return initImpl(params);
}

RESULT TrueNegativeDetector::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

RESULT TrueNegativeDetector::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                       const data_abstraction::ParameterSet& /*params*/)
{
    return RESULT_OK;
}

const data_abstraction::TrackerCandidate* TrueNegativeDetector::selectedCandidate() const
{
    // Scans in list order, so the first selected entry wins. An empty list, or one with no entry
    // selected, gives null.
    for (size_t i = 0; i < m_lastCandidates.size(); ++i) {
        if (m_lastCandidates[i].selected) return &m_lastCandidates[i];
    }
    return nullptr;
}

void TrueNegativeDetector::throwTerminationEvent(TRACK_TERMINATION_REASON reason)
{
    // The copy is taken here, on the caller's thread, so the new thread holds its own callable. An
    // empty callback raises nothing and starts no thread.
    EventCallback callback = m_eventCallback;
    if (!callback) return;
    try {
        // Starting a std::thread throws std::system_error when no thread can be started. That case
        // is caught below, and then no event is raised.
        std::thread([callback = std::move(callback), reason]() mutable {
            // The payload lives on the new thread's stack. Its address is valid only for the
            // length of the callback call.
            int32_t payload = static_cast<int32_t>(reason);
            try {
                // Nobody waits for the result: the event is fire and forget.
                (void)callback(TRACK_TERMINATED, &payload, sizeof(payload));
            } catch (const std::exception& e) {
                reportFromEventThread(std::string("Track termination event failed: ") + e.what());
            } catch (...) {
                reportFromEventThread("Track termination event failed");
            }
            // The callable goes here, on this thread, before the thread ends.
            callback = nullptr;
        }).detach();
    } catch (const std::system_error& e) {
        // Reported once, with no retry.
        ZARUN_REPORT_ERROR(std::string("Cannot raise TRACK_TERMINATED: ") + e.what());
    }
}

} // namespace halvern_sdk::zarun
