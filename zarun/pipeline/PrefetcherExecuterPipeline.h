#pragma once
// A managed tracking pipeline that overlaps its 3-D stages with the caller's
// next frame. Per call, both cameras' 2-D stages (segmentor, candidate
// detector, 2-D outlier remover) run at once on two prefetcher threads and
// the call waits for them; the 3-D stages (sparse stereo, 3-D outlier
// remover, prioritisation, tracker, action module, true-negative detector)
// then run on the executer thread after the call has returned. The next call
// waits for that job and hands its result over: the caller of frame N gets
// the 3-D result of frame N - 1 (the first call after construction or a
// reset gives an empty list, or leaves the caller's list as it was).
//
// Like the standard pipeline it rectifies each frame, feeds the frame cache,
// the descriptors and the feedback candidates and lets the associator
// predict, but it has no prediction validation, dense stereo or context
// support. Only the frame form of processImpl exists, so it runs as a
// sub-pipeline (flow-control or multiple), never as the top pipeline.
//
// Threads. processImpl, resetImpl, the queries and the destructor run on the
// caller's thread. The prefetchers run only inside processImpl; the executer
// runs from the end of one call to the wait at the start of the next (or of
// a reset, or of the destruction), on its own copy of the frame and of the
// 2-D lists, so the caller may rewrite its frame once a call returned. A
// failing stage stops its worker: its result is returned by that call (a
// prefetcher) or the next (the executer), and by every later call.

#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/InterRltWriter.h"
#include "zarun/pipeline/ManagedPipeline.h"
#include "zarun/pipeline/PrefetcherWorkers.h"
#include "zarun/pipeline/StageSet.h"

namespace halvern_sdk::zarun {

class PrefetcherExecuterPipeline : public ManagedPipeline {
public:
    // Starts the two prefetcher threads, which wait for their first job.
    PrefetcherExecuterPipeline(const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params,
                               PIPELINE_STATE state);
    // Stops and joins the workers, then frees the stages and the lists.
    ~PrefetcherExecuterPipeline() override;

    // Creates, configures and initialises the stages, binds them to the
    // workers and starts the executer. -2 for a missing module, a factory
    // without a class for its type, or a failing init.
    RESULT initImpl() override;
    RESULT resetImpl() override;
    // A null *output is given a new ListCandidates3D, which the caller owns;
    // `intermediateResults` is not used.
    RESULT processImpl(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;
    using DetectionPipeline::processImpl;
    RESULT registerCallback(EventCallback callback) override;
    RESULT getModules(std::vector<BaseModule*>& modules) override;
    // Fills the detector part (bytes 40 to 55) from both template matchers.
    RESULT getInfo(PIPELINE_INFO& info) override;
    RESULT initIntermediateResults(const std::string& folder) override;

private:
    // Waits for the job in flight, if any; the executer output then belongs
    // to this pipeline.
    void awaitExecuter();
    // Offline mode only: the intermediate-results rows of the executer's
    // last frame.
    RESULT exportResults();

    // Lists and workers come before the stages, so they go after them; the
    // destructor stops the threads first.
    data_abstraction::ICandidates3D* m_executerOutput = nullptr; // the executer makes it
    std::unique_ptr<data_abstraction::ICandidates3D> m_ownedExecuterOutput;
    std::array<data_abstraction::ICandidates2D*, 2> m_lists2D{}; // the 2-D removers' own
    data_abstraction::ParameterSet m_prefetchIntermediates;
    data_abstraction::ParameterSet m_executerIntermediates;
    std::array<DoneSignal, 2> m_prefetchDone;
    DoneSignal m_executerDone;
    std::unique_ptr<PrefetcherPair> m_prefetchers;
    Executer m_executer;
    RESULT m_executerResult = RESULT_OK;
    std::thread m_executerThread;
    bool m_executerPosted = false;

    // Its one action module takes slot 0.
    StageSet m_stages;

    std::array<data_abstraction::InterRltWriter, 3> m_writers; // results, template map, zone
    int32_t m_frameNumber = 0;
    int32_t m_frameRate = 0;
};

} // namespace halvern_sdk::zarun
