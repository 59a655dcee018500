#pragma once
// The three long-lived workers of the prefetcher/executer pipeline. A
// PrefetcherThread runs one camera's 2-D stages (segmentor, candidate
// detector, 2-D outlier remover) on one frame per job; the master's and the
// slave's live with their threads in a PrefetcherPair. The Executer runs the
// 3-D stages (sparse stereo, 3-D outlier remover, prioritisation, tracker,
// action module, true-negative detector) on a copy of a frame and its two
// 2-D lists and leaves the 3-D result in a slot of the pipeline.
//
// Hand-off, the same for both: post() locks the worker's own mutex (so it
// waits for a running job), stores the job, clears the done flag and wakes
// the worker; the worker holds its own mutex for the whole job and reports
// its end through a done flag, mutex and condition that the pipeline owns
// (the flag is set before the done mutex is taken, so a waiter holding that
// mutex never misses it). A failing stage (a non-zero result, or an
// exception, counted as -1) ends the worker: its running flag turns false,
// its done flag true, and its result slot keeps the failing result. A stop
// request lets a running job finish; the worker then signals done once more.
//
// Lists. The mask and the 2-D and 3-D lists a stage hands out as its own
// (segmentor, 2-D and 3-D removers, sparse stereo) are borrowed; the lists a
// stage makes for a null slot (candidate detector, prioritisation, tracker,
// true-negative detector) are owned by the worker and freed with it.

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"

namespace halvern_sdk::zarun {

class Segmentor;
class CandidateDetector;
class OutlierRemover2D;
class SparseStereo;
class OutlierRemover3D;
class CandidatePrioritization;
class ActionModule;
class Tracker;
class TrueNegativeDetector;

// The pipeline's end-of-job signal of one worker.
struct DoneSignal {
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> flag{false};
};

// The job loop both kinds of worker share: a job is posted under the lock,
// the worker thread runs it and raises the pipeline's done signal; a stop
// wakes the thread and ends the loop after the job in hand.
class JobWorker {
public:
    JobWorker() = default;
    virtual ~JobWorker() = default;
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    void requestStop();
    bool running() const { return m_running.load(); }
    void setRunning() { m_running.store(true); }

protected:
    // One job's stages; false when one failed (its result in `result`).
    virtual bool runJob(RESULT& result) = 0;
    // The thread's body: jobs until a stop or a failed job; `name` names the
    // worker in the report of an escaped exception.
    void runLoop(RESULT& result, const char* name);
    // With m_mutex held, after the job's inputs are set.
    void announceJobLocked();
    void signalDone();

    std::mutex m_mutex;
    DoneSignal* m_done = nullptr;
    std::condition_variable m_condition;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_newJob{false};
};

class PrefetcherThread : public JobWorker {
public:
    PrefetcherThread() = default;
    ~PrefetcherThread() override;

    void setModules(Segmentor* segmentor, CandidateDetector* detector, OutlierRemover2D* remover, DoneSignal* done);
    // The frame is a plain copy: it shares the caller's images, which must
    // stay until the job's done signal.
    RESULT post(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates2D** destination,
                data_abstraction::ParameterSet* intermediates);
    void operator()(RESULT& result);

    // The candidate detector's latest output (null before the first job).
    const data_abstraction::ICandidates2D* detections() const { return m_detections; }

private:
    bool runJob(RESULT& result) override;

    Segmentor* m_segmentor = nullptr;
    CandidateDetector* m_detector = nullptr;
    OutlierRemover2D* m_remover = nullptr;
    data_abstraction::ZarunFrame m_frame;
    data_abstraction::ICandidates2D** m_destination = nullptr;
    data_abstraction::ICandidates2D* m_mask = nullptr;       // the segmentor's own
    data_abstraction::ICandidates2D* m_detections = nullptr; // owned once made
    std::unique_ptr<data_abstraction::ICandidates2D> m_ownedDetections;
    data_abstraction::ParameterSet* m_intermediates = nullptr;
};

// The master (camera 0) and slave (camera 1) prefetchers with their threads,
// started by the constructor (each running flag set just before its thread
// starts) and stopped and joined, master first, by the destructor.
class PrefetcherPair {
public:
    PrefetcherPair();
    ~PrefetcherPair();
    PrefetcherPair(const PrefetcherPair&) = delete;
    PrefetcherPair& operator=(const PrefetcherPair&) = delete;

    PrefetcherThread& at(int camera) { return *m_prefetchers[static_cast<size_t>(camera)]; }
    // The camera's last stage result; read after its done signal.
    RESULT result(int camera) const { return m_results[static_cast<size_t>(camera)]; }

private:
    std::array<std::shared_ptr<PrefetcherThread>, 2> m_prefetchers;
    std::array<std::shared_ptr<std::thread>, 2> m_threads;
    std::array<RESULT, 2> m_results{RESULT_OK, RESULT_OK};
};

// Binds each camera's three modules and done signal; -2 when any of them is
// missing for a camera (the master stays bound when only the slave's are).
RESULT setPrefetcherModules(PrefetcherPair& pair, const std::array<Segmentor*, 2>& segmentors,
                            const std::array<CandidateDetector*, 2>& detectors,
                            const std::array<OutlierRemover2D*, 2>& removers, const std::array<DoneSignal*, 2>& done);

class Executer : public JobWorker {
public:
    Executer() = default;
    ~Executer() override;

    // The action module and the true-negative detector may be null.
    RESULT setModules(SparseStereo* sparseStereo, OutlierRemover3D* remover3D,
                      CandidatePrioritization* prioritization, ActionModule* actionModule, Tracker* tracker,
                      TrueNegativeDetector* trueNegativeDetector, DoneSignal* done);
    // Called on the worker with each job's prioritised list (set before the
    // thread starts): the pipeline's feedback update.
    void setPrioritizedHook(std::function<void(const data_abstraction::ITrackerCandidates&,
                                               const data_abstraction::ZarunFrame&)> hook)
    {
        m_prioritizedHook = std::move(hook);
    }
    // Copies the frame's pixels and both 2-D lists (a null entry empties
    // that camera's list), so the caller may reuse them at once.
    RESULT post(const data_abstraction::ZarunFrame& frame,
                const std::array<const data_abstraction::ICandidates2D*, 2>& lists,
                data_abstraction::ICandidates3D** output, data_abstraction::ParameterSet* intermediates);
    void operator()(RESULT& result);

    // The latest job's lists and frame, read only between jobs.
    const data_abstraction::ZarunFrame& frame() const { return m_frame; }
    const data_abstraction::ICandidates3D* sparse() const { return m_sparse; }
    const data_abstraction::ICandidates3D* filtered() const { return m_filtered; }
    const data_abstraction::ITrackerCandidates* prioritized() const { return m_prioritized; }
    const data_abstraction::ITrackerCandidates* tracked() const { return m_tracked; }

private:
    bool runJob(RESULT& result) override;

    SparseStereo* m_sparseStereo = nullptr;
    OutlierRemover3D* m_remover3D = nullptr;
    CandidatePrioritization* m_prioritization = nullptr;
    ActionModule* m_actionModule = nullptr;
    Tracker* m_tracker = nullptr;
    TrueNegativeDetector* m_trueNegativeDetector = nullptr;
    std::function<void(const data_abstraction::ITrackerCandidates&, const data_abstraction::ZarunFrame&)>
        m_prioritizedHook;

    data_abstraction::ICandidates3D* m_sparse = nullptr;   // sparse stereo's own
    data_abstraction::ICandidates3D* m_filtered = nullptr; // the 3-D remover's own
    data_abstraction::ITrackerCandidates* m_prioritized = nullptr;
    data_abstraction::ITrackerCandidates* m_tracked = nullptr;
    data_abstraction::ITrackerCandidates* m_final = nullptr;
    std::unique_ptr<data_abstraction::ITrackerCandidates> m_ownedPrioritized;
    std::unique_ptr<data_abstraction::ITrackerCandidates> m_ownedTracked;
    std::unique_ptr<data_abstraction::ITrackerCandidates> m_ownedFinal;

    data_abstraction::ZarunFrame m_frame; // owns its pixels
    std::array<data_abstraction::ListCandidates2D, 2> m_lists;
    data_abstraction::ICandidates3D** m_output = nullptr;
    data_abstraction::ParameterSet* m_intermediates = nullptr;
};

} // namespace halvern_sdk::zarun
