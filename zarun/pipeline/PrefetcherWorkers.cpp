/*
 * Implements the worker loop and the stage chains of the prefetcher/executer pipeline. Each
 * worker's thread stays in runLoop, which waits for a posted job, calls the subclass's runJob and
 * raises the pipeline's done signal. runJob calls the stages in order, each through guarded, and
 * returns false at the first failure, which ends the loop. PrefetcherPair creates and joins the
 * two prefetcher threads. Executer::post copies its inputs, so its job can run after the caller
 * has moved on.
 */
#include "zarun/pipeline/PrefetcherWorkers.h"

#include <exception>
#include <string>
#include <utility>

#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/stereo/OutlierRemover3D.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/pipeline/StageCalls.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::ZarunFrame;

namespace {

using stage_calls::adopt;
using stage_calls::guarded;
using stage_calls::reportQuietly;


// A null signal does nothing, as when a worker stops before setModules has bound one.
void signal(DoneSignal* done)
{
    if (done == nullptr) return;
    done->flag.store(true);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->condition.notify_all();
}

} // namespace

// ---------------------------------------------------------------- JobWorker

void JobWorker::requestStop()
{
    // A job in progress holds m_mutex, so the stop waits for it; setting m_newJob as well wakes an
    // idle worker, which then finds running false and leaves.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running.store(false);
    m_newJob.store(true);
    m_condition.notify_all();
}

// Post holds m_mutex, which the worker keeps through a job and its done signal, so the flag
// cleared here is the previous job's and the pipeline's next wait blocks until this job ends.
void JobWorker::announceJobLocked()
{
    if (m_done != nullptr) m_done->flag.store(false);
    m_newJob.store(true);
    m_condition.notify_all();
}

void JobWorker::signalDone() { signal(m_done); }

void JobWorker::runLoop(RESULT& result, const char* name)
{
    try {
        while (m_running.load()) {
            // Held to the end of the iteration, through runJob and signalDone.
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate lets a job posted before the worker began waiting run at once.
            m_condition.wait(lock, [this] { return m_newJob.load(); });
            m_newJob.store(false);
            if (!m_running.load()) break;
            // A failed job leaves the loop without signalling here; the signal after the loop
            // covers it.
            if (!runJob(result)) break;
            signalDone();
        }
    } catch (...) {
        result = RESULT_FAILURE;
        reportQuietly(std::string(name) + " failed");
    }
    // Every way out clears running and raises done, so the pipeline's checks see the stop and its
    // waits end.
    m_running.store(false);
    signalDone();
}

// ---------------------------------------------------------------- PrefetcherThread

PrefetcherThread::~PrefetcherThread() = default;

void PrefetcherThread::setModules(Segmentor* segmentor, CandidateDetector* detector, OutlierRemover2D* remover,
                                  DoneSignal* done)
{
    m_segmentor = segmentor;
    m_detector = detector;
    m_remover = remover;
    m_done = done;
}

RESULT PrefetcherThread::post(const ZarunFrame& frame, ICandidates2D** destination, ParameterSet* intermediates)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frame = frame;
    m_destination = destination;
    m_intermediates = intermediates;
    announceJobLocked();
    return RESULT_OK;
}

bool PrefetcherThread::runJob(RESULT& result)
{
    result = guarded("Segmentor", [&] { return m_segmentor->process(m_frame, &m_mask, m_intermediates, true); });
    // An OK answer without a mask still counts as a failure.
    if (result == RESULT_OK && m_mask == nullptr) result = RESULT_FAILURE;
    if (result != RESULT_OK) return false;

    ICandidates2D* before = m_detections;
    result = guarded("Candidate detector",
                   [&] { return m_detector->process(m_frame, *m_mask, &m_detections, m_intermediates); });
    // adopt is given the pointer from before the call, so a list the detector made for a null slot
    // is kept in m_ownedDetections.
    adopt(before, m_detections, m_ownedDetections);
    if (result == RESULT_OK && m_detections == nullptr) result = RESULT_FAILURE;
    if (result != RESULT_OK) return false;

    // The remover writes into the pipeline's m_lists2D slot, and its result decides the job.
    result = guarded("2-D outlier remover",
                   [&] { return m_remover->process(m_frame, *m_detections, m_destination, m_intermediates); });
    return result == RESULT_OK;
}

void PrefetcherThread::operator()(RESULT& result) { runLoop(result, "Prefetcher"); }

// ---------------------------------------------------------------- PrefetcherPair

PrefetcherPair::PrefetcherPair()
{
    m_prefetchers[0] = std::make_shared<PrefetcherThread>();
    m_prefetchers[1] = std::make_shared<PrefetcherThread>();
    for (size_t camera = 0; camera < 2; ++camera) {
        PrefetcherThread* prefetcher = m_prefetchers[camera].get();
        RESULT* slot = &m_results[camera];
        // Set before the start, so a stop right after it is not lost.
        prefetcher->setRunning();
        // The thread holds raw pointers; the prefetcher and its result slot outlive it because the
        // destructor joins it.
        m_threads[camera] = std::make_shared<std::thread>([prefetcher, slot] { (*prefetcher)(*slot); });
    }
}

PrefetcherPair::~PrefetcherPair()
{
    // Both are asked to stop before either is joined, so they finish their jobs side by side.
    for (auto& prefetcher : m_prefetchers) prefetcher->requestStop();
    for (auto& thread : m_threads) {
        if (thread && thread->joinable()) thread->join();
    }
}

RESULT setPrefetcherModules(PrefetcherPair& pair, const std::array<Segmentor*, 2>& segmentors,
                            const std::array<CandidateDetector*, 2>& detectors,
                            const std::array<OutlierRemover2D*, 2>& removers, const std::array<DoneSignal*, 2>& done)
{
    for (int camera = 0; camera < 2; ++camera) {
        const auto c = static_cast<size_t>(camera);
        // Checked camera by camera, so the master is already bound when a gap in the slave's
        // modules fails the call.
        if (segmentors[c] == nullptr || detectors[c] == nullptr || removers[c] == nullptr || done[c] == nullptr) {
            return RESULT_BAD_PARAMETER;
        }
        pair.at(camera).setModules(segmentors[c], detectors[c], removers[c], done[c]);
    }
    return RESULT_OK;
}

// ---------------------------------------------------------------- Executer

Executer::~Executer()
{
    // release frees the pixels that post cloned.
    requestStop();
    m_frame.release();
}

RESULT Executer::setModules(SparseStereo* sparseStereo, OutlierRemover3D* remover3D,
                            CandidatePrioritization* prioritization, ActionModule* actionModule, Tracker* tracker,
                            TrueNegativeDetector* trueNegativeDetector, DoneSignal* done)
{
    m_sparseStereo = sparseStereo;
    m_remover3D = remover3D;
    m_prioritization = prioritization;
    m_actionModule = actionModule;
    m_tracker = tracker;
    m_trueNegativeDetector = trueNegativeDetector;
    m_done = done;
    return RESULT_OK;
}

RESULT Executer::post(const ZarunFrame& frame, const std::array<const ICandidates2D*, 2>& lists,
                      ICandidates3D** output, ParameterSet* intermediates)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // cloneTo gives the executer its own pixels; the lists are copied by value into m_lists.
    frame.cloneTo(m_frame);
    for (size_t camera = 0; camera < 2; ++camera) {
        if (lists[camera] != nullptr) {
            m_lists[camera] = *lists[camera];
        } else {
            m_lists[camera].clear();
        }
    }
    m_output = output;
    m_intermediates = intermediates;
    announceJobLocked();
    return RESULT_OK;
}

bool Executer::runJob(RESULT& result)
{
    // A null output slot fails the job and stops the worker.
    if (m_output == nullptr) {
        result = RESULT_FAILURE;
        return false;
    }
    // The pipeline owns the output list.
    if (*m_output == nullptr) *m_output = new ListCandidates3D();

    result = guarded("Sparse stereo", [&] {
        return m_sparseStereo->process(m_frame, m_lists[0], m_lists[1], &m_sparse, m_intermediates);
    });
    if (result == RESULT_OK && m_sparse == nullptr) result = RESULT_FAILURE;
    if (result != RESULT_OK) return false;

    result = guarded("3-D outlier remover",
                   [&] { return m_remover3D->process(m_frame, *m_sparse, &m_filtered, m_intermediates); });
    if (result == RESULT_OK && m_filtered == nullptr) result = RESULT_FAILURE;
    if (result != RESULT_OK) return false;

    ITrackerCandidates* before = m_prioritized;
    result = guarded("Candidate prioritization", [&] {
        return m_prioritization->process(m_frame, *m_filtered, &m_prioritized, m_intermediates);
    });
    adopt(before, m_prioritized, m_ownedPrioritized);
    if (result == RESULT_OK && m_prioritized == nullptr) result = RESULT_FAILURE;
    if (result != RESULT_OK) return false;
    // The hook runs between prioritisation and the tracker; an exception from it counts as a
    // failure, as a stage's does.
    if (m_prioritizedHook) {
        result = guarded("Feedback update", [&] {
            m_prioritizedHook(*m_prioritized, m_frame);
            return RESULT_OK;
        });
        if (result != RESULT_OK) return false;
    }

    before = m_tracked;
    result = guarded("Tracker", [&] { return m_tracker->process(m_frame, *m_prioritized, &m_tracked, m_intermediates); });
    adopt(before, m_tracked, m_ownedTracked);
    if (result == RESULT_OK && m_tracked == nullptr) result = RESULT_FAILURE;
    if (result != RESULT_OK) return false;

    if (m_actionModule != nullptr) {
        result = guarded("Action module", [&] { return m_actionModule->enqueue(m_frame, *m_tracked, m_intermediates); });
        if (result != RESULT_OK) return false;
    }

    // The output is the tracker's list unless a true-negative detector is bound; that detector
    // takes both the prioritised and the tracked lists and supplies the final list.
    const ITrackerCandidates* final = m_tracked;
    if (m_trueNegativeDetector != nullptr) {
        before = m_final;
        result = guarded("True-negative detector", [&] {
            return m_trueNegativeDetector->processImpl(m_frame, *m_prioritized, *m_tracked, &m_final, nullptr,
                                                       m_intermediates);
        });
        adopt(before, m_final, m_ownedFinal);
        if (result == RESULT_OK && m_final == nullptr) result = RESULT_FAILURE;
        if (result != RESULT_OK) return false;
        final = m_final;
    }
    // Its result is not the job's.
    guarded("Output", [&] { return final->toCandidates3D(**m_output); });
    return true;
}

void Executer::operator()(RESULT& result) { runLoop(result, "Executer"); }

} // namespace halvern_sdk::zarun
