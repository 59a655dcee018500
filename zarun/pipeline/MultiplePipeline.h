#pragma once
// Runs several complete managed pipelines side by side on the same frame,
// each on a worker thread of its own, and hands back the union of their 3-D
// candidates (the first sub-pipeline's first). The sub-pipelines are the
// module entries "additional_pipeline_1" .. N of type "ADDITIONAL_PIPELINE";
// each owns its cache, lists and intermediate set. This pipeline is not
// managed itself: it has no cache and cannot be the flow-control pipeline's
// sub-pipeline, and it refuses a sub-pipeline that is not managed (another
// multiple or a flow-control pipeline).
//
// Threads. processImpl, resetImpl and the queries run on the caller's thread.
// Each sub-pipeline works on its own copy of the caller's frame record (the
// images shared, only read), since a managed pipeline's rectification writes
// the regions and scale of the frame it is given.
// A worker touches its sub-pipeline only between its start signal and its
// done signal, and the caller waits for every done signal before it reads
// any result or output. A sub-pipeline that throws on its worker counts as
// a failure of the frame (-1); the worker stays.
//
// Lists. The sub-pipelines' output lists (made by each on its first frame)
// and the union list are owned here; the caller's output pointer borrows the
// union list.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ParameterSet.h"
#include "data_abstraction/PipelineParams.h"
#include "platform/threading/BinarySemaphore.h"
#include "zarun/pipeline/DetectionPipeline.h"

namespace halvern_sdk::zarun {

class ManagedPipeline;

class MultiplePipeline : public DetectionPipeline {
public:
    MultiplePipeline(const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params);
    // Stops and joins every worker, then frees the sub-pipelines and lists.
    ~MultiplePipeline() override;

    // "No module found!" and -2 without an "ADDITIONAL_PIPELINE" entry; -2
    // for a missing numbered entry, a missing configuration or a
    // sub-pipeline that cannot be built or initialised.
    RESULT initImpl() override;
    RESULT resetImpl() override;
    // `*output` borrows the union list, which this pipeline owns. A failing
    // sub-pipeline is reported ("Pipeline error"), its result returned and
    // `*output` left as it was.
    RESULT processImpl(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;
    using DetectionPipeline::processImpl;
    RESULT getInfo(PIPELINE_INFO& info) override;
    RESULT getModules(std::vector<BaseModule*>& modules) override;
    RESULT registerCallback(EventCallback callback) override;
    RESULT initIntermediateResults(const std::string& folder) override;

    size_t subPipelineCount() const { return m_workers.size(); }

private:
    struct Worker {
        std::unique_ptr<ManagedPipeline> pipeline;
        data_abstraction::PIPELINE_PARAMS params;
        data_abstraction::ICandidates3D* output = nullptr; // owned: made by the sub-pipeline
        std::unique_ptr<data_abstraction::ICandidates3D> ownedOutput;
        data_abstraction::ParameterSet intermediateResults;
        // A plain copy of the caller's frame: it shares the caller's images,
        // which the sub-pipeline only reads, while the record itself is the
        // sub-pipeline's (its rectification writes the frame's regions and
        // scale into it).
        data_abstraction::ZarunFrame frame;
        platform::BinarySemaphore start;
        platform::BinarySemaphore done;
        std::atomic<bool> stop{false};
        RESULT result = RESULT_OK;
        std::thread thread;
    };
    static void runWorker(Worker& worker);
    RESULT createSubPipeline(Worker& worker, int number);

    std::vector<std::unique_ptr<Worker>> m_workers;
    std::unique_ptr<data_abstraction::ListCandidates3D> m_union;
};

} // namespace halvern_sdk::zarun
