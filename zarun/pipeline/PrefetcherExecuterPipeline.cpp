/*
 * Runs a two-camera tracking pipeline in which each call does its frame's 2-D stages on two
 * prefetcher workers and leaves the 3-D stages to an executer worker that runs until the next
 * call. initImpl builds the stages from the STAGES recipe, binds each camera's segmentor,
 * candidate detector and 2-D remover to a prefetcher and the 3-D stages to the executer, then
 * starts the executer thread. processImpl waits for the previous executer job, runs the 2-D
 * stages, copies that job's 3-D list to the caller and posts the new 2-D lists. resetImpl waits
 * for the job in flight before it touches the shared lists.
 */
#include "zarun/pipeline/PrefetcherExecuterPipeline.h"

#include <utility>

#include "data_abstraction/HeaderConstants.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/pipeline/IntermediateFrameNumber.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"
#include "zarun/stereo/OutlierRemover3D.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;

namespace {

// Seven stages are listed; the action module and the true-negative detector are absent here, which
// matches the optional flag they carry in CREATION.
const StageRecipe::Required REQUIRED[] = {
    {"segmentor", "Module SEGMENTOR not found!"},
    {"candidate_detector", "Module candidate_detector not found!"},
    {"outlier_remover_2d", "Module outlier_remover_2d not found!"},
    {"sparse_stereo", "Module sparse_stereo not found!"},
    {"outlier_remover_3d", "Module outlier_remover_3d not found!"},
    {"candidate_prioritization", "Module candidate_prioritization not found!"},
    {"tracker", "Module tracker not found!"},
};

// The action module and the true-negative detector are optional: one that
// cannot be made leaves the pipeline without it.
const StageRecipe::Creation CREATION[] = {
    {Stage::Segmentors, "segmentor", "segmentor"},
    {Stage::CandidateDetectors, "candidate_detector", "candidate_detector"},
    {Stage::OutlierRemovers2D, "outlier_remover_2d", "outlier_remover_2d"},
    {Stage::SparseStereo, "sparse_stereo", "sparse_stereo"},
    {Stage::OutlierRemover3D, "outlier_remover_3d", "outlier_remover_3d"},
    {Stage::CandidatePrioritization, "candidate_prioritization", "candidate_prioritization"},
    {Stage::ActionModule0, "action_module", "action_module", true},
    {Stage::TrueNegativeDetector, "true_negative_detector", "true_negative_detector", true},
    {Stage::Tracker, "tracker", "tracker"},
};

const char* const INHERITING[] = {"segmentor",          "candidate_detector", "outlier_remover_2d",
                                  "sparse_stereo",      "outlier_remover_3d", "candidate_prioritization",
                                  "action_module",      "tracker",            "true_negative_detector",
                                  "visualization_param"};

// Unlike CREATION, the true-negative detector comes after the tracker here.
const StageRecipe::Initialisation INITIALISATION[] = {
    {Stage::Segmentors, "segmentor"},
    {Stage::CandidateDetectors, "candidate_detector"},
    {Stage::OutlierRemovers2D, "outlier_remover_2d"},
    {Stage::SparseStereo, "sparse_stereo"},
    {Stage::OutlierRemover3D, "outlier_remover_3d"},
    {Stage::CandidatePrioritization, "candidate_prioritization"},
    {Stage::ActionModule0, "action_module"},
    {Stage::Tracker, "tracker"},
    {Stage::TrueNegativeDetector, "true_negative_detector"},
};

const Stage LISTING[] = {Stage::Segmentors,    Stage::CandidateDetectors, Stage::OutlierRemovers2D,
                         Stage::SparseStereo,  Stage::OutlierRemover3D,   Stage::CandidatePrioritization,
                         Stage::ActionModule0, Stage::Tracker,            Stage::TrueNegativeDetector};

// One recipe for every instance, from which the constructor builds m_stages; ReportEach sets how a
// stage that cannot be made is reported.
const StageRecipe STAGES{"PrefetcherExecuterPipeline::init",
                         REQUIRED,
                         CREATION,
                         StageRecipe::OnFailedCreation::ReportEach,
                         INHERITING,
                         true,
                         INITIALISATION,
                         LISTING};

enum WriterIndex : size_t { RESULTS_WRITER = 0, TEMPLATE_MAP_WRITER = 1, ZONE_WRITER = 2 };

// Waits under the signal's mutex until its flag is set.
void awaitDone(DoneSignal& done)
{
    // The predicate returns at once when the flag is already set, so a signal raised before the
    // wait began is not lost; the flag is not cleared here but when a job is posted.
    std::unique_lock<std::mutex> lock(done.mutex);
    done.condition.wait(lock, [&] { return done.flag.load(); });
}

} // namespace

PrefetcherExecuterPipeline::PrefetcherExecuterPipeline(const PIPELINE_MODE& mode,
                                                       const data_abstraction::PIPELINE_PARAMS& params,
                                                       PIPELINE_STATE state)
    : ManagedPipeline("PrefetcherExecuterPipeline", mode, params, state),
      m_prefetchers(std::make_unique<PrefetcherPair>()),
      m_stages(STAGES)
{
}

// The prefetchers are stopped in the body, not by member destruction, because m_stages is declared
// after them and is destroyed first while their threads still hold pointers to its modules.
PrefetcherExecuterPipeline::~PrefetcherExecuterPipeline()
{
    // Joinable only once initImpl reached the thread start; the stop lets a running job finish,
    // and the wait ends because runLoop raises the done signal again on leaving.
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
    if (const RESULT r = m_stages.build(m_params, m_state, m_cache); r != RESULT_OK) return r;
    // Optional: when absent, m_frameRate stays 0 for resetFeedbackCandidates; when present but
    // unreadable, init fails.
    if (m_params.cameraParams.isDefined("frame_rate")) {
        int frameRate = 0;
        if (utils::readFrameSetting(m_params.cameraParams, "frame_rate", frameRate) != RESULT_OK) {
            return RESULT_BAD_PARAMETER;
        }
        m_frameRate = frameRate;
    }

    for (auto& done : m_prefetchDone) done.flag.store(false);
    const StageSet& s = m_stages;
    // Index 0 is the master camera and 1 the slave; a null module or signal for either fails init
    // with RESULT_BAD_PARAMETER.
    if (setPrefetcherModules(*m_prefetchers, {s.segmentors[0].get(), s.segmentors[1].get()},
                             {s.candidateDetectors[0].get(), s.candidateDetectors[1].get()},
                             {s.outlierRemovers2D[0].get(), s.outlierRemovers2D[1].get()},
                             {&m_prefetchDone[0], &m_prefetchDone[1]}) != RESULT_OK) {
        return RESULT_BAD_PARAMETER;
    }
    if (m_executer.setModules(s.sparseStereo.get(), s.outlierRemover3D.get(), s.candidatePrioritization.get(),
                              s.actionModules[0].get(), s.tracker.get(), s.trueNegativeDetector.get(),
                              &m_executerDone) != RESULT_OK) {
        return RESULT_BAD_PARAMETER;
    }
    // The feedback follows the prioritised candidates, as in the standard
    // pipeline; the executer runs it while no prefetcher reads it.
    FeedbackCand* feedback = m_cache.m_feedbackCand.get();
    // Runs on the executer thread between prioritisation and the tracker, stamped with the master
    // camera's time from the executer's own frame copy.
    m_executer.setPrioritizedHook([feedback](const ITrackerCandidates& prioritized, const ZarunFrame& frame) {
        feedback->update(prioritized, frame.timeStamp[VC_MASTER]);
    });
    // Set before the thread starts, so a stop made right after is not overwritten and
    // processImpl's running() check sees a live worker.
    m_executer.setRunning();
    m_executerThread = std::thread([this] { m_executer(m_executerResult); });
    return RESULT_OK;
}

// ---------------------------------------------------------------- processImpl

void PrefetcherExecuterPipeline::awaitExecuter()
{
    // Without a posted job the executer's done flag may still be false and the wait would not end;
    // this covers the first call and the first after a reset.
    if (!m_executerPosted) return;
    awaitDone(m_executerDone);
    // A list the executer made for the null slot is owned here.
    if (m_executerOutput != nullptr && m_executerOutput != m_ownedExecuterOutput.get()) {
        m_ownedExecuterOutput.reset(m_executerOutput);
    }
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
    // A failing job also stops the executer, so this call returns its result and later calls
    // return it from the running() check above.
    if (m_executerPosted && m_executerResult != RESULT_OK) return m_executerResult;
    // The rows are the previous frame's: m_lists2D and the executer's state are not yet
    // overwritten by this frame.
    if (m_executerPosted && m_mode == PIPELINE_MODE_OFFLINE && !m_intermediateResultsFolder.empty()) {
        exportResults();
    }

    // The standard pipeline's frame steps: the stages find the rectified
    // frame, the frame cache, the descriptors and the track's prediction as
    // they do there.
    if (prepareFrame(frame) != RESULT_OK) return RESULT_FAILURE;
    m_cache.m_feedbackCand->setTapInProgress(m_stages.tapInProgress());
    if (m_cache.m_descriptorBuilder->process(m_cache) != RESULT_OK) return RESULT_FAILURE;
    predictTrackState(m_stages.candidatePrioritization.get(), frame);

    for (int camera = 0; camera < 2; ++camera) {
        m_prefetchers->at(camera).post(m_currentFrame, &m_lists2D[static_cast<size_t>(camera)],
                                       &m_prefetchIntermediates);
    }
    // A failing prefetcher also raises its done signal when its loop ends, so these waits return;
    // the check below tells a failure from a finished job.
    awaitDone(m_prefetchDone[0]);
    awaitDone(m_prefetchDone[1]);
    for (int camera = 0; camera < 2; ++camera) {
        if (!m_prefetchers->at(camera).running()) return m_prefetchers->result(camera);
    }

    if (*output == nullptr) {
        // The caller owns it.
        *output = new ListCandidates3D();
    }
    // The caller gets the previous frame's 3-D result, so for frame 5 it receives frame 4's list;
    // on the first call after construction or a reset m_executerOutput is null and the caller's
    // list stays as it was.
    if (m_executerOutput != nullptr) **output = *m_executerOutput;

    // Read at post time, so the next call's export labels the rows with the frame the executer
    // processed.
    m_frameNumber = intermediateFrameNumber().load();
    // The executer gets its own intermediate set, seeded with this frame's 2-D intermediates.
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
        // The wait adopts any list the job made, so the reset below frees it; the null slot makes
        // the next job create a fresh list, and the first call after the reset gives the caller no
        // 3-D result.
        awaitExecuter();
        m_ownedExecuterOutput.reset();
        m_executerOutput = nullptr;
        m_executerPosted = false;
    }
    // Uses the master camera's candidate detector and the frame rate read by init.
    ZARUN_CHECK(resetFeedbackCandidates(m_stages.candidateDetectors[0].get(), m_frameRate));
    m_prefetchIntermediates = ParameterSet();

    return m_stages.reset(m_currentRoi);
}

RESULT PrefetcherExecuterPipeline::registerCallback(EventCallback callback)
{
    m_stages.registerCallback(callback);
    return RESULT_OK;
}

RESULT PrefetcherExecuterPipeline::getModules(std::vector<BaseModule*>& modules)
{
    return m_stages.getModules(modules);
}

RESULT PrefetcherExecuterPipeline::getInfo(PIPELINE_INFO& info) { return m_stages.getInfo(info, templateMatcherOf); }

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
    // The zone writer is closed after its first complete write, so the ROI and frame size go out
    // once and later exports skip this block.
    if (zone.isOpen()) {
        zone.insertRlt(m_currentRoi);
        const ParameterSet& camera = m_params.cameraParams;
        // A missing width or height returns before the zone writer is closed or any results row is
        // written.
        if (!camera.isDefined("frame_width") || !camera.isDefined("frame_height")) {
            ZARUN_REPORT_ERROR("Frame height and/ot width not found in the camera settings");
            return RESULT_FAILURE;
        }
        int width = 0;
        int height = 0;
        utils::readFrameSetting(camera, "frame_width", width);
        utils::readFrameSetting(camera, "frame_height", height);
        // Example: the double cast keeps the low 32 bits, so a width of 640 is written as 640 and
        // -1 as 4294967295.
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
    // m_lists2D still holds the 2-D lists the executer's frame was built from, since this call's
    // prefetchers have not run yet.
    m_stages.writeRows2D(results, handler, m_lists2D);
    if (m_executer.sparse() != nullptr) results.insertRlt(handler, "SST", *m_executer.sparse());
    if (m_executer.filtered() != nullptr) results.insertRlt(handler, "OR3", *m_executer.filtered());
    if (m_executer.prioritized() != nullptr) results.insertRlt(handler, "PRI", *m_executer.prioritized());
    if (m_executer.tracked() != nullptr) results.insertRlt(handler, "TRK", *m_executer.tracked());
    std::vector<std::pair<std::string, double>> times;
    // Each of the eight timing rows is written as 0.0.
    for (const char* name : {"FGC Builder", "Finger Candidates Det", "Outlier Remover2D", "Sparse Stereo",
                             "Outlier Remover3D", "Candidate Prioritization", "Action Module", "Tracker"}) {
        times.emplace_back(name, 0.0);
    }
    results.insertRlt("time", times);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
