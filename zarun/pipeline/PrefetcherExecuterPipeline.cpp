#include "zarun/pipeline/PrefetcherExecuterPipeline.h"

#include <future>
#include <iostream>
#include <utility>

#include "data_abstraction/HeaderConstants.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/pipeline/IntermediateFrameNumber.h"
#include "zarun/pipeline/StageFactories.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"
#include "zarun/stereo/OutlierRemover3D.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;

namespace {

const char* const INIT_CONTEXT = "PrefetcherExecuterPipeline::init";

enum WriterIndex : size_t { RESULTS_WRITER = 0, TEMPLATE_MAP_WRITER = 1, ZONE_WRITER = 2 };

void reportInit(const std::string& message)
{
    data_abstraction::reportMessage(INIT_CONTEXT, message.c_str(), 2, std::cerr);
}

// Waits under the signal's mutex until its flag is set.
void awaitDone(DoneSignal& done)
{
    std::unique_lock<std::mutex> lock(done.mutex);
    done.condition.wait(lock, [&] { return done.flag.load(); });
}

} // namespace

PrefetcherExecuterPipeline::PrefetcherExecuterPipeline(const PIPELINE_MODE& mode,
                                                       const data_abstraction::PIPELINE_PARAMS& params,
                                                       PIPELINE_STATE state)
    : ManagedPipeline("PrefetcherExecuterPipeline", mode, params, state),
      m_prefetchers(std::make_unique<PrefetcherPair>())
{
}

PrefetcherExecuterPipeline::~PrefetcherExecuterPipeline()
{
    if (m_executerThread.joinable()) {
        m_executer.requestStop();
        awaitDone(m_executerDone);
        m_executerThread.join();
    }
    // Stops and joins both prefetchers (a job in flight finishes first).
    m_prefetchers.reset();
}

// ---------------------------------------------------------------- initImpl

RESULT PrefetcherExecuterPipeline::initImpl()
{
    if (m_executerThread.joinable()) {
        ZARUN_REPORT_ERROR("Pipeline is already initialised");
        return RESULT_FAILURE;
    }
    if (const RESULT r = checkRequiredModules(); r != RESULT_OK) return r;
    if (const RESULT r = createStages(); r != RESULT_OK) return r;
    inheritPipelineParameters();
    if (const RESULT r = initialiseStages(); r != RESULT_OK) return r;
    for (auto& trajectory : m_trajectories) {
        if (trajectory.init(m_params.modules["visualization_param"].params) != RESULT_OK) return RESULT_BAD_PARAMETER;
    }
    if (m_params.cameraParams.isDefined("frame_rate")) {
        int frameRate = 0;
        if (utils::readFrameSetting(m_params.cameraParams, "frame_rate", frameRate) != RESULT_OK) {
            return RESULT_BAD_PARAMETER;
        }
        m_frameRate = frameRate;
    }

    for (auto& done : m_prefetchDone) done.flag.store(false);
    if (setPrefetcherModules(*m_prefetchers, {m_segmentors[0].get(), m_segmentors[1].get()},
                             {m_candidateDetectors[0].get(), m_candidateDetectors[1].get()},
                             {m_outlierRemovers2D[0].get(), m_outlierRemovers2D[1].get()},
                             {&m_prefetchDone[0], &m_prefetchDone[1]}) != RESULT_OK) {
        return RESULT_BAD_PARAMETER;
    }
    if (m_executer.setModules(m_sparseStereo.get(), m_outlierRemover3D.get(), m_candidatePrioritization.get(),
                              m_actionModule.get(), m_tracker.get(), m_trueNegativeDetector.get(),
                              &m_executerDone) != RESULT_OK) {
        return RESULT_BAD_PARAMETER;
    }
    // The feedback follows the prioritised candidates, as in the standard
    // pipeline; the executer runs it while no prefetcher reads it.
    FeedbackCand* feedback = m_cache.m_feedbackCand.get();
    m_executer.setPrioritizedHook([feedback](const ITrackerCandidates& prioritized, const ZarunFrame& frame) {
        feedback->update(prioritized, frame.timeStamp[VC_MASTER]);
    });
    m_executer.setRunning();
    m_executerThread = std::thread([this] { m_executer(m_executerResult); });
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::checkRequiredModules()
{
    static const std::pair<const char*, const char*> REQUIRED[] = {
        {"segmentor", "Module SEGMENTOR not found!"},
        {"candidate_detector", "Module candidate_detector not found!"},
        {"outlier_remover_2d", "Module outlier_remover_2d not found!"},
        {"sparse_stereo", "Module sparse_stereo not found!"},
        {"outlier_remover_3d", "Module outlier_remover_3d not found!"},
        {"candidate_prioritization", "Module candidate_prioritization not found!"},
        {"tracker", "Module tracker not found!"},
    };
    for (const auto& [key, message] : REQUIRED) {
        if (m_params.modules.count(key) == 0) {
            reportInit(message);
            return RESULT_BAD_PARAMETER;
        }
    }
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::createStages()
{
    const auto& modules = m_params.modules;
    const StageFactories make = resolvedStageFactories();
    m_tapState = make.tapState;
    const ZarunCache& cache = m_cache;
    const PIPELINE_STATE state = m_state;
    auto typeOf = [&](const std::string& key) {
        auto entry = modules.find(key);
        return entry == modules.end() ? std::string() : entry->second.type;
    };
    // Every failing module is reported before the init gives up.
    bool complete = true;
    auto created = [&](bool ok, const std::string& key, bool required = true) {
        if (!ok) {
            reportInit("Cannot create " + key + ": " + typeOf(key));
            if (required) complete = false;
        }
    };
    const data_abstraction::VC_CAMERA cameras[2] = {VC_MASTER, VC_SLAVE};

    for (int c = 0; c < 2; ++c) m_segmentors[c] = make.segmentor(typeOf("segmentor"), state, cameras[c], cache);
    created(m_segmentors[0] && m_segmentors[1], "segmentor");
    for (int c = 0; c < 2; ++c) {
        m_candidateDetectors[c] = make.candidateDetector(typeOf("candidate_detector"), state, cameras[c], cache);
    }
    created(m_candidateDetectors[0] && m_candidateDetectors[1], "candidate_detector");
    for (int c = 0; c < 2; ++c) {
        m_outlierRemovers2D[c] = make.outlierRemover2D(typeOf("outlier_remover_2d"), state, cameras[c], cache);
    }
    created(m_outlierRemovers2D[0] && m_outlierRemovers2D[1], "outlier_remover_2d");
    m_sparseStereo = make.sparseStereo(typeOf("sparse_stereo"), state, cache);
    created(m_sparseStereo != nullptr, "sparse_stereo");
    m_outlierRemover3D = make.outlierRemover3D(typeOf("outlier_remover_3d"), state, cache);
    created(m_outlierRemover3D != nullptr, "outlier_remover_3d");
    m_candidatePrioritization = make.candidatePrioritization(typeOf("candidate_prioritization"), state, cache);
    created(m_candidatePrioritization != nullptr, "candidate_prioritization");
    if (modules.count("action_module") != 0) {
        m_actionModule = make.actionModule(typeOf("action_module"), state, cache);
        created(m_actionModule != nullptr, "action_module", false);
    }
    if (modules.count("true_negative_detector") != 0) {
        m_trueNegativeDetector = make.trueNegativeDetector(typeOf("true_negative_detector"), state, cache);
        created(m_trueNegativeDetector != nullptr, "true_negative_detector", false);
    }
    m_tracker = make.tracker(typeOf("tracker"), state, cache);
    created(m_tracker != nullptr, "tracker");
    return complete ? RESULT_OK : RESULT_BAD_PARAMETER;
}

void PrefetcherExecuterPipeline::inheritPipelineParameters()
{
    // A key the map lacks gets an empty entry first.
    for (const char* key : {"segmentor", "candidate_detector", "outlier_remover_2d", "sparse_stereo",
                            "outlier_remover_3d", "candidate_prioritization", "action_module", "tracker",
                            "true_negative_detector", "visualization_param"}) {
        data_abstraction::PIPELINE_MODULE_PARAMS& entry = m_params.modules[key];
        if (entry.name.empty()) entry.name = key;
        entry.params.merge(m_params.params);
    }
}

RESULT PrefetcherExecuterPipeline::initialiseStages()
{
    auto& modules = m_params.modules;
    // The module reports its own cause.
    auto fails = [&](BaseModule* module, const char* key) {
        return module != nullptr && module->init(modules[key].params) != RESULT_OK;
    };
    for (auto& m : m_segmentors) {
        if (fails(m.get(), "segmentor")) return RESULT_BAD_PARAMETER;
    }
    for (auto& m : m_candidateDetectors) {
        if (fails(m.get(), "candidate_detector")) return RESULT_BAD_PARAMETER;
    }
    for (auto& m : m_outlierRemovers2D) {
        if (fails(m.get(), "outlier_remover_2d")) return RESULT_BAD_PARAMETER;
    }
    if (fails(m_sparseStereo.get(), "sparse_stereo") || fails(m_outlierRemover3D.get(), "outlier_remover_3d") ||
        fails(m_candidatePrioritization.get(), "candidate_prioritization") ||
        fails(m_actionModule.get(), "action_module") || fails(m_tracker.get(), "tracker") ||
        fails(m_trueNegativeDetector.get(), "true_negative_detector")) {
        return RESULT_BAD_PARAMETER;
    }
    return RESULT_OK;
}

// ---------------------------------------------------------------- processImpl

void PrefetcherExecuterPipeline::awaitExecuter()
{
    if (!m_executerPosted) return;
    awaitDone(m_executerDone);
    // A list the executer made for the null slot is owned here.
    if (m_executerOutput != nullptr && m_executerOutput != m_ownedExecuterOutput.get()) {
        m_ownedExecuterOutput.reset(m_executerOutput);
    }
}

bool PrefetcherExecuterPipeline::tapInProgress() const
{
    return m_actionModule && m_tapState && m_actionModule->getName() == "HarlemTap" &&
           m_tapState(*m_actionModule) == 1u;
}

RESULT PrefetcherExecuterPipeline::processImpl(ZarunFrame& frame, ICandidates3D** output, ParameterSet*)
{
    if (output == nullptr) {
        ZARUN_REPORT_ERROR("No output slot given");
        return RESULT_FAILURE;
    }
    if (!m_executerThread.joinable()) {
        ZARUN_REPORT_ERROR("Pipeline is not initialised");
        return RESULT_FAILURE;
    }
    // A stopped worker takes no more jobs; its failure stays the answer.
    if (!m_executer.running()) return m_executerResult;
    for (int camera = 0; camera < 2; ++camera) {
        if (!m_prefetchers->at(camera).running()) return m_prefetchers->result(camera);
    }

    awaitExecuter();
    if (m_executerPosted && m_executerResult != RESULT_OK) return m_executerResult;
    if (m_executerPosted && m_mode == PIPELINE_MODE_OFFLINE && !m_intermediateResultsFolder.empty()) {
        exportResults();
    }

    // The standard pipeline's frame steps: the stages find the rectified
    // frame, the frame cache, the descriptors and the track's prediction as
    // they do there.
    if (prepareFrame(frame) != RESULT_OK) return RESULT_FAILURE;
    m_cache.m_feedbackCand->setTapInProgress(tapInProgress());
    if (m_cache.m_descriptorBuilder->process(m_cache) != RESULT_OK) return RESULT_FAILURE;
    predictTrackState(m_candidatePrioritization.get(), frame);

    for (int camera = 0; camera < 2; ++camera) {
        m_prefetchers->at(camera).post(m_currentFrame, &m_lists2D[static_cast<size_t>(camera)],
                                       &m_prefetchIntermediates);
    }
    awaitDone(m_prefetchDone[0]);
    awaitDone(m_prefetchDone[1]);
    for (int camera = 0; camera < 2; ++camera) {
        if (!m_prefetchers->at(camera).running()) return m_prefetchers->result(camera);
    }

    if (*output == nullptr) {
        // The caller owns it.
        *output = new ListCandidates3D();
    }
    if (m_executerOutput != nullptr) **output = *m_executerOutput;

    m_frameNumber = intermediateFrameNumber().load();
    m_executerIntermediates = m_prefetchIntermediates;
    m_executer.post(m_currentFrame, {m_lists2D[0], m_lists2D[1]}, &m_executerOutput, &m_executerIntermediates);
    m_executerPosted = true;
    return RESULT_OK;
}

// ---------------------------------------------------------------- reset and queries

RESULT PrefetcherExecuterPipeline::resetImpl()
{
    // The job in flight updates the feedback candidates: it ends first.
    if (m_executerPosted) {
        awaitExecuter();
        m_ownedExecuterOutput.reset();
        m_executerOutput = nullptr;
        m_executerPosted = false;
    }
    ZARUN_CHECK(resetFeedbackCandidates(m_candidateDetectors[0].get(), m_frameRate));
    m_prefetchIntermediates = ParameterSet();

    const PhysicalROI roi = m_currentRoi;
    BaseModule* const modules[] = {m_segmentors[0].get(),         m_segmentors[1].get(),
                                   m_candidateDetectors[0].get(), m_candidateDetectors[1].get(),
                                   m_outlierRemovers2D[0].get(),  m_outlierRemovers2D[1].get(),
                                   m_sparseStereo.get(),          m_outlierRemover3D.get(),
                                   m_candidatePrioritization.get(), m_tracker.get()};
    std::vector<std::future<RESULT>> tasks;
    for (BaseModule* module : modules) {
        if (module == nullptr) continue;
        tasks.push_back(std::async(std::launch::async, [module, &roi]() -> RESULT {
            try {
                return module->reset(roi);
            } catch (...) {
                return RESULT_FAILURE;
            }
        }));
    }
    RESULT failed = RESULT_OK;
    for (auto& task : tasks) {
        const RESULT r = task.get();
        if (r != RESULT_OK) failed = r;
    }
    if (failed != RESULT_OK) return failed;
    if (m_actionModule) ZARUN_CHECK(m_actionModule->reset(roi));
    if (m_trueNegativeDetector) ZARUN_CHECK(m_trueNegativeDetector->reset(roi));
    for (auto& trajectory : m_trajectories) trajectory.candidates.clear();
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::registerCallback(EventCallback callback)
{
    if (m_actionModule) m_actionModule->registerCallback(callback);
    if (m_trueNegativeDetector) m_trueNegativeDetector->m_eventCallback = callback;
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::getModules(std::vector<BaseModule*>& modules)
{
    BaseModule* const stages[] = {m_segmentors[0].get(),         m_segmentors[1].get(),
                                  m_candidateDetectors[0].get(), m_candidateDetectors[1].get(),
                                  m_outlierRemovers2D[0].get(),  m_outlierRemovers2D[1].get(),
                                  m_sparseStereo.get(),          m_outlierRemover3D.get(),
                                  m_candidatePrioritization.get(), m_actionModule.get(),
                                  m_tracker.get(),               m_trueNegativeDetector.get()};
    for (BaseModule* stage : stages) {
        if (stage != nullptr) ZARUN_CHECK(stage->getModules(modules));
    }
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::getInfo(PIPELINE_INFO& info)
{
    if (!m_candidateDetectors[0] || !m_candidateDetectors[1]) return RESULT_FAILURE;
    if (const TemplateMatcherInterface* master = templateMatcherOf(m_candidateDetectors[0].get())) {
        std::tie(info.masterMinScale, info.masterMaxScale) = master->getScaleRange();
    } else {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_FAILURE, __FILE__, __LINE__));
    }
    const TemplateMatcherInterface* slave = templateMatcherOf(m_candidateDetectors[1].get());
    if (slave == nullptr) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(RESULT_FAILURE, __FILE__, __LINE__));
        return RESULT_FAILURE;
    }
    std::tie(info.slaveMinScale, info.slaveMaxScale) = slave->getScaleRange();
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::initIntermediateResults(const std::string& folder)
{
    m_intermediateResultsFolder = folder;
    m_writers[RESULTS_WRITER].init(folder, data_abstraction::INTER_RLT_FILE_NAME);
    m_writers[TEMPLATE_MAP_WRITER].init(folder, data_abstraction::TEMPLATE_MAP_FILE_NAME);
    m_writers[ZONE_WRITER].init(folder, data_abstraction::INTERACTION_ZONE_INFO_FILE_NAME);
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::exportResults()
{
    const PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
    data_abstraction::InterRltWriter& zone = m_writers[ZONE_WRITER];
    if (zone.isOpen()) {
        zone.insertRlt(m_currentRoi);
        const ParameterSet& camera = m_params.cameraParams;
        if (!camera.isDefined("frame_width") || !camera.isDefined("frame_height")) {
            ZARUN_REPORT_ERROR("Frame height and/ot width not found in the camera settings");
            return RESULT_FAILURE;
        }
        int width = 0;
        int height = 0;
        utils::readFrameSetting(camera, "frame_width", width);
        utils::readFrameSetting(camera, "frame_height", height);
        zone.insertRlt("frame_width", static_cast<uint64_t>(static_cast<uint32_t>(width)));
        zone.insertRlt("frame_height", static_cast<uint64_t>(static_cast<uint32_t>(height)));
        zone.close();
    }
    data_abstraction::InterRltWriter& results = m_writers[RESULTS_WRITER];
    if (!results.isOpen()) return RESULT_OK;
    const ZarunFrame& frame = m_executer.frame();
    results.insertRlt("frameNum", static_cast<uint64_t>(static_cast<uint32_t>(m_frameNumber)));
    results.insertRlt("timestamp", std::vector<int>{static_cast<int>(frame.timeStamp[VC_MASTER]),
                                                    static_cast<int>(frame.timeStamp[VC_SLAVE])});
    const char* const detectorTags[2] = {"FCD_M", "FCD_S"};
    const char* const removerTags[2] = {"OR2_M", "OR2_S"};
    const data_abstraction::VC_CAMERA cameras[2] = {VC_MASTER, VC_SLAVE};
    for (int c = 0; c < 2; ++c) {
        const ICandidates2D* detections = m_candidateDetectors[c] ? m_candidateDetectors[c]->getOutput() : nullptr;
        if (detections != nullptr) results.insertRlt(handler, detectorTags[c], *detections, cameras[c]);
    }
    for (int c = 0; c < 2; ++c) {
        if (m_lists2D[c] != nullptr) results.insertRlt(handler, removerTags[c], *m_lists2D[c], cameras[c]);
    }
    for (int c = 0; c < 2; ++c) {
        if (m_outlierRemovers2D[c]) m_outlierRemovers2D[c]->exportTaggedResults(results, removerTags[c]);
    }
    if (m_executer.sparse() != nullptr) results.insertRlt(handler, "SST", *m_executer.sparse());
    if (m_executer.filtered() != nullptr) results.insertRlt(handler, "OR3", *m_executer.filtered());
    if (m_executer.prioritized() != nullptr) results.insertRlt(handler, "PRI", *m_executer.prioritized());
    if (m_executer.tracked() != nullptr) results.insertRlt(handler, "TRK", *m_executer.tracked());
    std::vector<std::pair<std::string, double>> times;
    for (const char* name : {"FGC Builder", "Finger Candidates Det", "Outlier Remover2D", "Sparse Stereo",
                             "Outlier Remover3D", "Candidate Prioritization", "Action Module", "Tracker"}) {
        times.emplace_back(name, 0.0);
    }
    results.insertRlt("time", times);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
