/*
 * Runs one worker thread per "ADDITIONAL_PIPELINE" module entry, each thread owning a managed
 * sub-pipeline, and fans every frame out to them. `processImpl` gives each worker a copy of the
 * frame and releases its start semaphore. It then waits on every done semaphore before merging the
 * outputs into one union list in worker order. Workers loop on start until `stop` is set; the
 * destructor sets it, wakes them and joins them. Reset, info, module, callback and
 * intermediate-result calls are forwarded to each sub-pipeline in turn.
 */
#include "zarun/pipeline/MultiplePipeline.h"

#include <exception>
#include <utility>

#include "zarun/pipeline/ManagedPipeline.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/pipeline/StageCalls.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_PARAMS;
using data_abstraction::ZarunFrame;

namespace {

using stage_calls::reportQuietly;


const char* const SUB_PIPELINE_TYPE = "ADDITIONAL_PIPELINE";

} // namespace

MultiplePipeline::MultiplePipeline(const PIPELINE_MODE& mode, const PIPELINE_PARAMS& params)
    : DetectionPipeline("MultiplePipeline", mode, params, std::string())
{
}

MultiplePipeline::~MultiplePipeline()
{
    // A worker whose sub-pipeline failed to build never got a thread and is skipped. `stop` is
    // stored before the wake-up, so the woken worker sees it and leaves its loop.
    for (auto& worker : m_workers) {
        if (!worker->thread.joinable()) continue;
        worker->stop.store(true);
        worker->start.release();
    }
    for (auto& worker : m_workers) {
        if (worker->thread.joinable()) worker->thread.join();
    }
    // The sub-pipelines go before the lists they filled.
    for (auto& worker : m_workers) {
        worker->pipeline.reset();
        worker->ownedOutput.reset();
    }
}

void MultiplePipeline::runWorker(Worker& worker)
{
    try {
        for (;;) {
            // Blocks until `processImpl` or the destructor releases `start`.
            worker.start.acquire();
            if (worker.stop.load()) break;
            // Preset to failure, so a sub-pipeline that throws reports RESULT_FAILURE for the
            // frame while the loop carries on.
            RESULT result = RESULT_FAILURE;
            try {
                result = worker.pipeline->processImpl(worker.frame, &worker.output, &worker.intermediateResults);
            } catch (const std::exception& e) {
                reportQuietly(std::string("Sub-pipeline failed: ") + e.what());
            } catch (...) {
                reportQuietly("Sub-pipeline failed");
            }
            // The result is written before `done` is released, so the caller reads it only after
            // its `acquire` returns.
            worker.result = result;
            worker.done.release();
        }
    } catch (...) {
        reportQuietly("Sub-pipeline worker failed");
    }
    // Also reached when an exception leaves the loop, so a caller waiting on `done` is not blocked
    // for good.
    worker.done.release();
}

RESULT MultiplePipeline::initImpl()
{
    // The count only sets how many numbered entries are looked up: two "ADDITIONAL_PIPELINE"
    // entries require "additional_pipeline_1" and "additional_pipeline_2" to exist.
    size_t count = 0;
    for (const auto& [key, entry] : m_params.modules) {
        if (entry.type == SUB_PIPELINE_TYPE) ++count;
    }
    if (count == 0) {
        data_abstraction::reportMessage("MultiplePipeline::init", "No module found!", 2, std::cerr);
        return RESULT_BAD_PARAMETER;
    }
    // Set before the sub-pipelines are built, so the merge in `createSubPipeline` hands it to each
    // of them.
    m_params.params.set("calibration_data", m_params.calibData);
    for (size_t i = 1; i <= count; ++i) {
        auto worker = std::make_unique<Worker>();
        Worker& w = *worker;
        // The worker is stored before its sub-pipeline is built, so the destructor still frees it
        // when `createSubPipeline` fails. Its thread starts only on success, which leaves a failed
        // worker non-joinable. The lambda's reference stays valid while the vector grows, because
        // each Worker lives on the heap.
        m_workers.push_back(std::move(worker));
        if (const RESULT r = createSubPipeline(w, static_cast<int>(i)); r != RESULT_OK) return r;
        w.thread = std::thread([&w] { runWorker(w); });
    }
    return RESULT_OK;
}

RESULT MultiplePipeline::createSubPipeline(Worker& worker, int number)
{
    const std::string key = "additional_pipeline_" + std::to_string(number);
    auto entry = m_params.modules.find(key);
    if (entry == m_params.modules.end() || !entry->second.params.isDefined("pipeline_params") ||
        !entry->second.params["pipeline_params"].holds<PIPELINE_PARAMS>()) {
        return RESULT_BAD_PARAMETER;
    }
    PIPELINE_PARAMS& sub = worker.params;
    // The configured parameters come first; the parent's parameters and camera settings are merged
    // in, and the calibration data is always the parent's.
    entry->second.params["pipeline_params"] >> sub;
    sub.params.merge(m_params.params);
    sub.cameraParams.merge(m_params.cameraParams);
    sub.calibData = m_params.calibData;

    std::unique_ptr<DetectionPipeline> created(CreatePipelineByMode(sub.name, m_mode, sub, PIPELINE_STATE_NONE));
    if (!created) return RESULT_BAD_PARAMETER;
    // A sub-pipeline runs with a cache of its own; a multiple or flow-control
    // pipeline has none and would nest workers without end.
    auto* managed = dynamic_cast<ManagedPipeline*>(created.get());
    if (managed == nullptr) {
        ZARUN_REPORT_ERROR("Pipeline " + sub.name + " cannot run inside the multiple pipeline");
        return RESULT_BAD_PARAMETER;
    }
    // Ownership moves from `created` to the worker's pointer: the same object, now held under its
    // managed type.
    created.release();
    worker.pipeline.reset(managed);
    // Any failure of the sub-pipeline's `init` is turned into RESULT_BAD_PARAMETER.
    if (managed->init() != RESULT_OK) return RESULT_BAD_PARAMETER;
    return RESULT_OK;
}

RESULT MultiplePipeline::processImpl(ZarunFrame& frame, ICandidates3D** output, ParameterSet* intermediateResults)
{
    if (output == nullptr) {
        ZARUN_REPORT_ERROR("No output slot given");
        return RESULT_FAILURE;
    }
    // Every worker is checked before any is started, so a partly initialised pipeline refuses the
    // frame without waking a single worker.
    for (auto& worker : m_workers) {
        if (!worker->thread.joinable()) {
            ZARUN_REPORT_ERROR("Pipeline is not initialised");
            return RESULT_FAILURE;
        }
    }
    for (auto& worker : m_workers) {
        worker->frame = frame;
        if (intermediateResults != nullptr) worker->intermediateResults = *intermediateResults;
        worker->start.release();
    }
    for (auto& worker : m_workers) {
        // Every worker is waited for before any output is read, even when an earlier one failed.
        worker->done.acquire();
        // A list a sub-pipeline made for its null slot is owned here.
        if (worker->output != nullptr && worker->output != worker->ownedOutput.get()) {
            worker->ownedOutput.reset(worker->output);
        }
    }

    // Made once and cleared each frame; an output pointer from an earlier frame points at the same
    // list and sees the new contents.
    if (!m_union) m_union = std::make_unique<ListCandidates3D>();
    m_union->clear();
    for (auto& worker : m_workers) {
        // The first failing worker, in worker order, ends the merge; later workers' candidates are
        // not added.
        if (worker->result != RESULT_OK) {
            ZARUN_REPORT_ERROR("Pipeline error");
            return worker->result;
        }
        if (worker->output == nullptr) continue;
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(
            worker->output->createIterator());
        for (data_abstraction::Candidate3D* c = it->first(); !it->isDone(); c = it->next()) m_union->add(*c);
    }
    *output = m_union.get();
    return RESULT_OK;
}

RESULT MultiplePipeline::resetImpl()
{
    RESULT result = RESULT_OK;
    for (auto& worker : m_workers) {
        if (!worker->pipeline) continue;
        // RESULT_NOT_IMPLEMENTED does not stop the loop. The value returned is the last worker's,
        // so it can be RESULT_NOT_IMPLEMENTED even when other workers reset fine.
        result = worker->pipeline->reset(m_currentRoi);
        if (result != RESULT_OK && result != RESULT_NOT_IMPLEMENTED) return result;
    }
    return result;
}

RESULT MultiplePipeline::getInfo(PIPELINE_INFO& info)
{
    RESULT result = RESULT_OK;
    for (auto& worker : m_workers) {
        if (!worker->pipeline) continue;
        // Each sub-pipeline writes into the same `info`, in worker order, under the same result
        // rule as `resetImpl`.
        result = worker->pipeline->getInfo(info);
        if (result != RESULT_OK && result != RESULT_NOT_IMPLEMENTED) return result;
    }
    return result;
}

RESULT MultiplePipeline::getModules(std::vector<BaseModule*>& modules)
{
    for (auto& worker : m_workers) {
        if (worker->pipeline) ZARUN_CHECK(worker->pipeline->getModules(modules));
    }
    return RESULT_OK;
}

RESULT MultiplePipeline::registerCallback(EventCallback callback)
{
    for (auto& worker : m_workers) {
        // The sub-pipelines' results are not checked; RESULT_OK is returned either way.
        if (worker->pipeline) worker->pipeline->registerCallback(callback);
    }
    return RESULT_OK;
}

RESULT MultiplePipeline::initIntermediateResults(const std::string& folder)
{
    for (auto& worker : m_workers) {
        if (worker->pipeline) worker->pipeline->initIntermediateResults(folder);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
