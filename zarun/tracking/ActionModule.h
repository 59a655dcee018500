#pragma once
// The family of gesture modules (tap, steady hold, flick, open hand). A
// top-level module runs on a worker thread of its own and is fed through a
// one-slot mailbox, so a slow gesture never holds up the frame pipeline; the
// mailbox keeps only the newest frame. Modules nested inside another action
// module are never started: their owner calls initImpl, processImpl, reset
// and visualize on its own worker.
//
// Threads and locks:
// - enqueue: the pipeline's frame thread; takes only the input mutex.
// - reset, visualize: the pipeline's frame thread; on a started module they
//   take the worker mutex, so they never overlap processImpl.
// - registerCallback / m_eventCallback: set before the first enqueue.
// - The worker holds the worker mutex for one whole frame and takes the input
//   mutex inside it only to take the newest input (order: worker, input).
// - Asynchronous events run on threads of their own that the module joins
//   when it is destroyed.
//
// Every most-derived class calls stopWorker() first in its destructor, so the
// worker never runs processImpl on a half-destroyed object.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/api/ZarunTypes.h"
#include "zarun/pipeline/BaseModule.h"

namespace halvern_sdk::zarun {

// Kinds of ZARUN_ACTION_DESCRIPTOR::kind and the classes that go with them.
enum ACTION_KIND : int32_t {
    ACTION_STEADY_HOLD = 0,
    ACTION_FLICK_STARTED = 1,
    ACTION_TAP = 2,
    ACTION_TAP_ABANDONED = 3,
    ACTION_OPEN_HAND = 4,
};
inline constexpr int32_t ACTION_CLASS_FLICK = 3;
inline constexpr int32_t ACTION_CLASS_HAND = 4;

class ActionModule : public BaseModule {
public:
    // A new module of the type string's class, or null for a string the
    // family does not know or whose class is not part of this build. The
    // caller owns the module.
    static std::unique_ptr<ActionModule> create(const std::string& type, PIPELINE_STATE state,
                                                const ZarunCache& cache);

    ActionModule(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    // Stops and joins the worker (if derived destructors have not already)
    // and the event threads.
    ~ActionModule() override;

    // initImpl, then the worker. A failing initImpl starts no worker.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT reset(const data_abstraction::PhysicalROI& roi) override;
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;

    virtual RESULT initImpl(data_abstraction::ParameterSet& params) = 0;
    virtual RESULT processImpl(const data_abstraction::ZarunFrame& frame,
                               const data_abstraction::ITrackerCandidates& candidates,
                               data_abstraction::ParameterSet* intermediateResults) = 0;

    RESULT registerCallback(EventCallback callback);

    // Copies the frame (pixels included), the candidates and the intermediate
    // results (may be null) into the mailbox, replacing an input the worker
    // has not taken yet, and wakes the worker. Never waits for the worker;
    // the mailbox's pixel buffers are reused while the image size stays.
    RESULT enqueue(const data_abstraction::ZarunFrame& frame,
                   const data_abstraction::ITrackerCandidates& candidates,
                   const data_abstraction::ParameterSet* intermediateResults);

    // Raised through by the module; the owning pipeline sets it.
    EventCallback m_eventCallback;

protected:
    // ACTION_DETECTED with `descriptor`, its row and col replaced by the
    // projection of its x, y, z. Synchronous: the callback's result.
    // Otherwise 0, and the callback runs once on another thread with a copy
    // of the descriptor as it was at the call.
    RESULT throwActionEvent(const ZARUN_ACTION_DESCRIPTOR& descriptor, bool synchronous);

    // Stops and joins the worker; idempotent. Called first by every
    // most-derived destructor.
    void stopWorker();
    bool workerStarted() const { return m_worker.joinable(); }
    // Holds the worker mutex on a started module (the pipeline thread's
    // view of the module between two frames); empty on a nested one.
    std::unique_lock<std::mutex> lockAgainstWorker();

    // The first candidate of the list, if any.
    static bool firstCandidate(const data_abstraction::ITrackerCandidates& candidates,
                               data_abstraction::TrackerCandidate& out);

    data_abstraction::PhysicalROI m_roi;

private:
    // One input of the mailbox. Two of them alternate: the worker processes
    // one while enqueue fills the other, so taking the newest input is a swap.
    struct Input {
        data_abstraction::ListTrackerCandidates candidates;
        data_abstraction::ParameterSet intermediateResults;
        data_abstraction::ZarunFrame frame;
    };

    void mainRoutine();
    void runWorker();
    void joinEventThreads(bool all);

    Input m_inputs[2];
    int m_slot = 0;  // the input enqueue writes; guarded by the input mutex
    std::thread m_worker;
    std::mutex m_inputMutex;
    std::mutex m_workerMutex;
    std::atomic<bool> m_running{false};
    std::condition_variable m_inputCondition;
    std::atomic<bool> m_idle{true};

    struct EventThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_eventMutex;
    std::vector<EventThread> m_eventThreads;
};

} // namespace halvern_sdk::zarun
