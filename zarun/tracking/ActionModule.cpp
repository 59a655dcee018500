/*
 * Builds action modules by type string and runs a started module's processImpl on a worker thread
 * of its own. enqueue copies each input into the mailbox slot that m_slot names and wakes the
 * worker. runWorker waits for that wake-up, takes the worker mutex for the whole frame, swaps the
 * slots under the input mutex and processes the slot it took. reset holds the worker mutex, so it
 * waits for a frame in progress to finish. throwActionEvent projects the event's 3-D point to a
 * row and column, then runs the callback either inline or on a thread that joinEventThreads later
 * reaps.
 */
#include "zarun/tracking/ActionModule.h"

#include <exception>
#include <utility>

#include "zarun/pipeline/TypeFactory.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/action_module/HarlemTap.h"
#include "zarun/tracking/action_module/HogOpenHand.h"
#include "zarun/tracking/action_module/flick_detector/EmptyFlickDetector.h"
#include "zarun/tracking/action_module/flick_detector/FlickDetectorDirector.h"
#include "zarun/tracking/action_module/flick_detector/TrackerBasedFlickDetector.h"
#include "zarun/tracking/action_module/flick_detector/UnimplementedFlickDetectors.h"
#include "zarun/tracking/action_module/steady_detector/CentroidDistanceSteadyDetector.h"
#include "zarun/tracking/action_module/steady_detector/EmptySteadyDetector.h"
#include "zarun/tracking/action_module/steady_detector/SVDSteadyDetector.h"
#include "zarun/tracking/action_module/steady_detector/SpeedSteadyDetector.h"
#include "zarun/tracking/action_module/steady_detector/SteadyDetectorDirector.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidatesIterator;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::TrackerCandidate;
using data_abstraction::ZarunFrame;

namespace {

using Factory = TypeFactory<ActionModule, PIPELINE_STATE, const ZarunCache&>;

// The table is built on the first call as a function-local static, so its construction is
// thread-safe; a type string must match one of these keys exactly, character for character.
const Factory& factory()
{
    static const Factory table({
        {"HARLEM_TAP", Factory::make<HarlemTap>},
        {"STEADY_DETECTOR_DIRECTOR", Factory::make<SteadyDetectorDirector>},
        {"EMPTY_STEADY_DETECTOR", Factory::make<EmptySteadyDetector>},
        {"CENTROID_DISTANCE_STEADY_DETECTOR", Factory::make<CentroidDistanceSteadyDetector>},
        {"SPEED_STEADY_DETECTOR", Factory::make<SpeedSteadyDetector>},
        {"SVD_STEADY_DETECTOR", Factory::make<SVDSteadyDetector>},
        {"FLICK_DETECTOR_DIRECTOR", Factory::make<FlickDetectorDirector>},
        {"EMPTY_FLICK_DETECTOR", Factory::make<EmptyFlickDetector>},
        {"TRACKER_BASED_FLICK_DETECTOR", Factory::make<TrackerBasedFlickDetector>},
        {"APPEARANCE_BASED_FLICK_DETECTOR", Factory::make<AppearanceBasedFlickDetector>},
        {"OPTICAL_FLOW__BASEDFLICK_DETECTOR", Factory::make<OpticalFlowBasedFlickDetector>},
        {"HOG_OPEN_HAND", Factory::make<HogOpenHand>},
    });
    return table;
}

// Reports on the worker must never throw out of it: a sink may turn level-2
// reports into exceptions.
void reportWithoutThrowing(const std::string& location, const char* message)
{
    // Level 2 is passed to reportMessage here. Any exception is swallowed, because an exception
    // escaping a std::thread's function would call std::terminate.
    try {
        data_abstraction::reportMessage(location.c_str(), message, 2, std::cerr);
    } catch (...) {
    }
}

// Copies the candidates into the mailbox without the iterator and name
// allocations of the generic assignment, so a steady stream of frames
// reuses the list's storage.
void copyCandidates(const ITrackerCandidates& source, ListTrackerCandidates& target)
{
    // Without this guard, clearing the target would also empty the source before it is copied.
    if (&source == &target) {
        return;
    }
    // Only ListTrackerCandidates gets the element-by-element copy; any other implementation of the
    // interface falls back to the generic assignment.
    const auto* list = dynamic_cast<const ListTrackerCandidates*>(&source);
    if (list == nullptr) {
        target = source;
        return;
    }
    // Elements are added in index order 0 to count-1, so the order of the source list is kept.
    target.clear();
    const uint32_t count = list->size();
    for (uint32_t i = 0; i < count; ++i) {
        target.add((*list)[i]);
    }
}

} // namespace

std::unique_ptr<ActionModule> ActionModule::create(const std::string& type, PIPELINE_STATE state,
                                                   const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

ActionModule::ActionModule(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

ActionModule::~ActionModule()
{
    // The worker is stopped first because processImpl may call throwActionEvent and start new
    // event threads. Once the worker is joined, the final joinEventThreads(true) sees every event
    // thread there will ever be.
    stopWorker();
    joinEventThreads(true);
    // Releases the pixel buffers that enqueue cloned into both mailbox slots.
    for (Input& input : m_inputs) {
        input.frame.release();
    }
}

RESULT ActionModule::init(ParameterSet& params)
{
    const RESULT result = initImpl(params);
    if (result != RESULT_OK) {
        return result;
    }
    // A repeated init still runs initImpl again; only the thread start is skipped.
    if (m_worker.joinable()) {
        // Called once per module; a second call keeps the running worker.
        return RESULT_OK;
    }
    // m_running is set before the thread starts, so the first test in runWorker's loop sees true.
    m_running = true;
    m_worker = std::thread(&ActionModule::mainRoutine, this);
    return RESULT_OK;
}

RESULT ActionModule::reset(const PhysicalROI& roi)
{
    // On a module that was never started the lock is empty, and resetImpl runs without taking any
    // lock.
    std::unique_lock<std::mutex> lock = lockAgainstWorker();
    return resetImpl(roi);
}

RESULT ActionModule::visualize(const ZarunFrame& /*frame*/, ParameterSet& /*intermediateResults*/)
{
    return RESULT_NOT_IMPLEMENTED;
}

RESULT ActionModule::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

RESULT ActionModule::resetImpl(const PhysicalROI& roi)
{
    m_roi = roi;
    return RESULT_OK;
}

RESULT ActionModule::registerCallback(EventCallback callback)
{
    m_eventCallback = std::move(callback);
    return RESULT_OK;
}

RESULT ActionModule::enqueue(const ZarunFrame& frame, const ITrackerCandidates& candidates,
                             const ParameterSet* intermediateResults)
{
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        Input& slot = m_inputs[m_slot];
        copyCandidates(candidates, slot.candidates);
        // This guard skips a self-assignment when the caller passes the slot's own set. A null
        // argument empties the slot only when it holds something, so a stream of null inputs
        // assigns nothing.
        if (intermediateResults != &slot.intermediateResults) {
            if (intermediateResults != nullptr) {
                slot.intermediateResults = *intermediateResults;
            } else if (!slot.intermediateResults.empty()) {
                slot.intermediateResults = ParameterSet();
            }
        }
        // Copies the pixels as well, so the caller's frame can be reused as soon as enqueue
        // returns.
        frame.cloneTo(slot.frame);
        // Cleared under the input mutex, on which the worker waits: the
        // wake-up cannot fall between its test and its sleep.
        m_idle = false;
    }
    // The notify comes after the lock is released, so the woken worker does not block at once on
    // the input mutex.
    m_inputCondition.notify_one();
    return RESULT_OK;
}

std::unique_lock<std::mutex> ActionModule::lockAgainstWorker()
{
    // An empty unique_lock owns no mutex; unlocking it on destruction does nothing.
    if (!m_worker.joinable()) {
        return {};
    }
    return std::unique_lock<std::mutex>(m_workerMutex);
}

void ActionModule::stopWorker()
{
    // A second call finds the thread already joined, so it does nothing.
    if (!m_worker.joinable()) {
        return;
    }
    {
        // Both flags are written under the input mutex. This way the worker cannot test its
        // predicate, miss the change and then sleep.
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_running = false;
        m_idle = false;
    }
    m_inputCondition.notify_all();
    // Blocks until the current frame's processImpl, if any, returns.
    m_worker.join();
}

void ActionModule::mainRoutine()
{
    // Any exception ends the worker for good after the reports. The thread function then returns
    // normally, and stopWorker can still join it.
    try {
        runWorker();
    } catch (const std::exception& e) {
        reportWithoutThrowing(ZARUN_LOCATION(), e.what());
        reportWithoutThrowing(
            ZARUN_LOCATION(),
            "Cannot process action: action processing failed. Action module will be stopped.");
    } catch (...) {
        reportWithoutThrowing(
            ZARUN_LOCATION(),
            "Cannot process action: action processing failed. Action module will be stopped.");
    }
}

void ActionModule::runWorker()
{
    while (m_running) {
        {
            std::unique_lock<std::mutex> input(m_inputMutex);
            // The predicate absorbs spurious wake-ups. The worker continues only when an input is
            // pending or a stop was requested.
            m_inputCondition.wait(input, [this] { return !m_idle || !m_running; });
            if (!m_running) {
                return;
            }
        }
        // The input mutex is released before this lock is taken. If reset holds the worker mutex,
        // enqueue can still fill the mailbox while the worker waits here.
        std::unique_lock<std::mutex> work(m_workerMutex);
        Input* snapshot = nullptr;
        {
            std::lock_guard<std::mutex> input(m_inputMutex);
            // Checked again because stopWorker may have run while the worker waited for the worker
            // mutex.
            if (!m_running) {
                return;
            }
            // The newest input becomes the snapshot; enqueue now fills the
            // other one. Marked consumed here, not after processing, so an
            // input arriving during processImpl is processed next.
            snapshot = &m_inputs[m_slot];
            // For example, with m_slot 0 the worker processes m_inputs[0] and enqueue now writes
            // m_inputs[1]. On the next frame the roles swap back.
            m_slot = 1 - m_slot;
            m_idle = true;
        }
        const RESULT result =
            processImpl(snapshot->frame, snapshot->candidates, &snapshot->intermediateResults);
        // One failing frame stops the worker. Later enqueues still fill the mailbox, but nothing
        // processes them.
        if (result != RESULT_OK) {
            reportWithoutThrowing(
                ZARUN_LOCATION(),
                "Cannot process action: action processing failed. Action module will be stopped.");
            return;
        }
    }
}

RESULT ActionModule::throwActionEvent(const ZARUN_ACTION_DESCRIPTOR& descriptor, bool synchronous)
{
    if (!m_eventCallback) {
        ZARUN_REPORT_ERROR("Cannot throw event: callback function is not defined.");
        return RESULT_FAILURE;
    }
    // The copy takes the new row and col, so the caller's descriptor is left as it was.
    ZARUN_ACTION_DESCRIPTOR event = descriptor;
    data_abstraction::Candidate3D position;
    position.x = event.x;
    position.y = event.y;
    position.z = event.z;
    // Without a cache or a zone handler, no projection runs, and row and col take position's u and
    // v as the Candidate3D was constructed.
    if (m_cache != nullptr && m_cache->m_physicalRoiHandler) {
        // The detection thread may move the zone meanwhile: one consistent
        // view of calibration and zone, taken under the handler's mutex.
        m_cache->m_physicalRoiHandler->lockedGeometry().project3Dto2D(position);
    }
    // The row comes from v and the column from u.
    event.row = position.v;
    event.col = position.u;

    if (synchronous) {
        return m_eventCallback(ACTION_DETECTED, &event, sizeof(event));
    }

    // Finished threads are reaped first, so the list does not grow with every asynchronous event.
    joinEventThreads(false);
    // The flag is shared between the thread and its list entry, so it stays alive whichever of the
    // two ends first.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The callback and the event are captured by value. A later registerCallback, or a change to
    // the caller's descriptor, does not reach a thread that is already running.
    std::thread thread([callback = m_eventCallback, event, done]() mutable {
        try {
            callback(ACTION_DETECTED, &event, sizeof(event));
        } catch (...) {
            reportWithoutThrowing(ZARUN_LOCATION(), "Cannot throw event: the event callback failed.");
        }
        *done = true;
    });
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_eventThreads.push_back({std::move(thread), std::move(done)});
    return RESULT_OK;
}

void ActionModule::joinEventThreads(bool all)
{
    // Entries are moved out under the lock and joined outside it, so a slow callback does not
    // block throwActionEvent on m_eventMutex. With all set, this call waits for callbacks that are
    // still running.
    std::vector<EventThread> finished;
    {
        std::lock_guard<std::mutex> lock(m_eventMutex);
        for (auto it = m_eventThreads.begin(); it != m_eventThreads.end();) {
            if (all || *it->done) {
                finished.push_back(std::move(*it));
                it = m_eventThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (EventThread& t : finished) {
        t.thread.join();
    }
}

bool ActionModule::firstCandidate(const ITrackerCandidates& candidates, TrackerCandidate& out)
{
    // An empty list returns early, without allocating an iterator.
    if (candidates.size() == 0) {
        return false;
    }
    // The unique_ptr frees the iterator on every return path.
    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
    if (!it) {
        return false;
    }
    TrackerCandidate* first = it->first();
    // Gives false when iteration is already done or the first element is null, and leaves out
    // unchanged.
    if (it->isDone() || first == nullptr) {
        return false;
    }
    out = *first;
    return true;
}

} // namespace halvern_sdk::zarun
