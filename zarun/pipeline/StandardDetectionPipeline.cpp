/*
 * Runs the engine's detection stages on every frame and, in offline mode, writes their
 * intermediate results to CSV files. The recipe tables below tell the StageSet which modules must
 * exist, how each stage is created and which parameters it inherits, and give the init and listing
 * orders. The per-camera stages run as master/slave pairs on six worker threads, and the context
 * support runs on a seventh. Each side waits on two binary semaphores per worker, so the main
 * thread touches a worker's slots only between its done and its next start. processImpl prepares
 * the frame and starts the context support. It then takes either the prediction path or the
 * detection path, and then prioritises, tracks, enqueues actions and checks true negatives. Each
 * stage writes its list into a slot held here, and adopt settles who owns each list.
 */
#include "zarun/pipeline/StandardDetectionPipeline.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <utility>

#include "data_abstraction/DatabaseReference.h"
#include "data_abstraction/HeaderConstants.h"
#include "zarun/object_detection/OutlierRemover2D.h"
#include "zarun/object_detection/CandidateDetector.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/object_detection/Segmentor.h"
#include "zarun/prediction/PredictionValidation.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/shared_modules/PhysicalROIUtils.h"
#include "zarun/stereo/OutlierRemover3D.h"
#include "zarun/stereo/SparseStereo.h"
#include "zarun/stereo/dense_stereo/DenseStereo.h"
#include "zarun/tracking/CandidatePrioritization.h"
#include "zarun/tracking/ContextSupport.h"
#include "zarun/tracking/Tracker.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/ActionModule.h"
#include "zarun/tracking/candidate_prioritization/ProbabilisticDataAssociator.h"
#include "zarun/pipeline/StageCalls.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidates2D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ListCandidates3D;
using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
using data_abstraction::ZarunFrame;

namespace {

using stage_calls::adopt;
using stage_calls::guarded;
using stage_calls::reportQuietly;


// Each entry pairs a parameter entry with the message reported when it is absent; the context
// support, the true-negative detector and the action modules have no entry here.
const StageRecipe::Required REQUIRED[] = {
    {"prediction_validator", "Module Prediction Validator not found!"},
    {"segmentor", "Module Segmentor not found!"},
    {"candidate_detector", "Module candidate_detector not found!"},
    {"outlier_remover_2d", "Module outlier_remover_2d not found!"},
    {"dense_stereo", "Module dense_stereo not found!"},
    {"sparse_stereo", "Module sparse_stereo not found!"},
    {"outlier_remover_3d", "Module outlier_remover_3d not found!"},
    {"candidate_prioritization", "Module candidate_prioritization not found!"},
    {"tracker", "Module tracker not found!"},
};

// The context support is not required, but a missing entry still fails its
// creation.
const StageRecipe::Creation CREATION[] = {
    {Stage::PredictionValidator, "prediction_validator", "PredictionValidator", false,
     "standardDetectionPipeline::init"},
    {Stage::Segmentors, "segmentor", "Segmentor"},
    {Stage::CandidateDetectors, "candidate_detector", "candidate_detector"},
    {Stage::OutlierRemovers2D, "outlier_remover_2d", "outlier_remover_2d"},
    {Stage::DenseStereo, "dense_stereo", "dense_stereo"},
    {Stage::SparseStereo, "sparse_stereo", "sparse_stereo"},
    {Stage::OutlierRemover3D, "outlier_remover_3d", "outlier_remover_3d"},
    {Stage::CandidatePrioritization, "candidate_prioritization", "candidate_prioritization"},
    {Stage::ContextSupport, "context_support", "context_support"},
    {Stage::Tracker, "tracker", "tracker"},
    {Stage::TrueNegativeDetector, "true_negative_detector", "true_negative_detector", true},
    {Stage::ActionModule0, "action_module_0", "action_module", true},
    {Stage::ActionModule1, "action_module_1", "action_module", true},
};

// The context support inherits nothing.
const char* const INHERITING[] = {"prediction_validator", "segmentor", "candidate_detector", "outlier_remover_2d",
                                  "dense_stereo", "sparse_stereo", "outlier_remover_3d", "candidate_prioritization",
                                  "tracker", "true_negative_detector", "action_module_0", "action_module_1",
                                  "visualization_param"};

// Dense stereo comes second here, right after the prediction validator and ahead of the
// segmentors, whereas CREATION lists it after the 2-D outlier removers.
const StageRecipe::Initialisation INITIALISATION[] = {
    {Stage::PredictionValidator, "prediction_validator"},
    {Stage::DenseStereo, "dense_stereo"},
    {Stage::Segmentors, "segmentor"},
    {Stage::CandidateDetectors, "candidate_detector"},
    {Stage::OutlierRemovers2D, "outlier_remover_2d"},
    {Stage::SparseStereo, "sparse_stereo"},
    {Stage::OutlierRemover3D, "outlier_remover_3d"},
    {Stage::CandidatePrioritization, "candidate_prioritization"},
    {Stage::ContextSupport, "context_support"},
    {Stage::Tracker, "tracker"},
    {Stage::TrueNegativeDetector, "true_negative_detector"},
    {Stage::ActionModule0, "action_module_0"},
    {Stage::ActionModule1, "action_module_1"},
};

// Dense stereo is not listed.
const Stage LISTING[] = {Stage::PredictionValidator,     Stage::Segmentors,    Stage::CandidateDetectors,
                         Stage::OutlierRemovers2D,       Stage::SparseStereo,  Stage::OutlierRemover3D,
                         Stage::CandidatePrioritization, Stage::Tracker,       Stage::ContextSupport,
                         Stage::ActionModule0,           Stage::ActionModule1, Stage::TrueNegativeDetector};

// The recipe m_stages is built from; a stage whose creation fails ends the init.
const StageRecipe STAGES{"StandardDetectionPipeline::init",
                         REQUIRED,
                         CREATION,
                         StageRecipe::OnFailedCreation::EndInit,
                         INHERITING,
                         false,
                         INITIALISATION,
                         LISTING};

// Indices into m_writers, in the order initIntermediateResults opens the three files.
enum WriterIndex : size_t { RESULTS_WRITER = 0, TEMPLATE_MAP_WRITER = 1, ZONE_WRITER = 2 };

// Steady-clock time in milliseconds; the clock's epoch is unspecified, so only differences between
// two calls mean anything.
double nowMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The template map as the results writer reads it: per template its angle
// and the size of its rotated box.
class TemplateMapSource : public data_abstraction::ITemplateMapSource {
public:
    // Holds a reference only, so the database must outlive this source; offlineProcessing uses it
    // as a temporary within a single call.
    explicit TemplateMapSource(const linemod::TemplateDatabase& database) : m_database(database) {}
    uint64_t templateCount() const override { return m_database.size(); }
    int templateAngle(uint64_t index) const override { return m_database.getTemplate(index).getRotation(); }
    cv::Size templateBoxSize(uint64_t index) const override
    {
        const linemod::RotatedBox& box = m_database.getTemplate(index).box;
        return cv::Size(box.width, box.height);
    }

private:
    const linemod::TemplateDatabase& m_database;
};

} // namespace

// Only hands the recipe to m_stages; no stage exists and no worker runs until initImpl.
StandardDetectionPipeline::StandardDetectionPipeline(const PIPELINE_MODE& mode,
                                                     const data_abstraction::PIPELINE_PARAMS& params,
                                                     PIPELINE_STATE state)
    : ManagedPipeline("StandardDetectionPipeline", mode, params, state), m_stages(STAGES)
{
}

// The workers are stopped first because their jobs capture this and read members that are
// destroyed after this body.
StandardDetectionPipeline::~StandardDetectionPipeline() { stopWorkers(); }

// ---------------------------------------------------------------- workers

void StandardDetectionPipeline::runWorker(Worker& worker)
{
    try {
        for (;;) {
            // Blocks until runStage, startContextSupport or stopWorkers signals start; stop is
            // checked after waking because stopWorkers sets it before releasing start.
            worker.start.acquire();
            if (worker.stop.load()) break;
            // The result is stored before done is released, so the thread that acquires done reads
            // this frame's value.
            worker.result = guarded(worker.what, worker.job);
            worker.done.release();
        }
    } catch (...) {
        reportQuietly("Pipeline worker failed");
    }
    // Also reached when the loop ends by stop or by an exception escaping guarded, so any waiter
    // on done still wakes.
    worker.done.release();
}

void StandardDetectionPipeline::startWorkers()
{
    // A second initialisation replaces the workers rather than abandoning
    // running threads.
    stopWorkers();
    // Camera 0 is the master and camera 1 the slave. The workers are laid out in pairs,
    // segmentation at 0–1, detection at 2–3 and removal at 4–5, and runStage(0), (2) and (4)
    // depend on that layout.
    for (size_t camera = 0; camera < 2; ++camera) {
        auto segmentation = std::make_unique<Worker>();
        segmentation->job = [this, camera] {
            return m_stages.segmentors[camera]->process(m_currentFrame, &m_masks[camera], &m_intermediateResults,
                                                        true);
        };
        auto detection = std::make_unique<Worker>();
        detection->job = [this, camera]() -> RESULT {
            // A camera whose segmentation left no mask fails its detection job instead of
            // dereferencing null, which makes the whole runStage fail.
            if (m_masks[camera] == nullptr) {
                reportQuietly("No foreground mask to detect candidates in");
                return RESULT_FAILURE;
            }
            return m_stages.candidateDetectors[camera]->process(m_currentFrame, *m_masks[camera],
                                                                &m_detections[camera], &m_intermediateResults);
        };
        auto removal = std::make_unique<Worker>();
        removal->job = [this, camera]() -> RESULT {
            // The same guard as for the masks: without detections the 2-D remover is not called.
            if (m_detections[camera] == nullptr) {
                reportQuietly("No candidates to remove outliers from");
                return RESULT_FAILURE;
            }
            return m_stages.outlierRemovers2D[camera]->process(m_currentFrame, *m_detections[camera],
                                                               &m_survivors2D[camera], &m_intermediateResults);
        };
        m_workers[0 + camera] = std::move(segmentation);
        m_workers[2 + camera] = std::move(detection);
        m_workers[4 + camera] = std::move(removal);
    }
    m_contextWorker = std::make_unique<Worker>();
    m_contextWorker->what = "Context support";
    m_contextWorker->job = [this] { return m_stages.contextSupport->process(m_currentFrame); };
    // Threads start only after every Worker is in place; each lambda captures a reference to a
    // heap Worker, which stays put because it sits behind a unique_ptr.
    for (auto& worker : m_workers) {
        Worker& w = *worker;
        w.thread = std::thread([&w] { runWorker(w); });
    }
    Worker& context = *m_contextWorker;
    context.thread = std::thread([&context] { runWorker(context); });
}

void StandardDetectionPipeline::stopWorkers()
{
    // stop is set before start is released so that the woken worker leaves its loop instead of
    // running its job.
    auto stop = [](std::unique_ptr<Worker>& worker) {
        if (!worker) return;
        worker->stop.store(true);
        worker->start.release();
    };
    auto join = [](std::unique_ptr<Worker>& worker) {
        if (worker && worker->thread.joinable()) worker->thread.join();
        worker.reset();
    };
    // Every worker is signalled before any is joined, so all of them wind down at once rather than
    // one after another.
    for (auto& worker : m_workers) stop(worker);
    stop(m_contextWorker);
    for (auto& worker : m_workers) join(worker);
    join(m_contextWorker);
    // Cleared so that awaitContextSupport never waits on the context worker just destroyed.
    m_contextRunning = false;
}

// Both workers are released before either is awaited, so master and slave run together. Both are
// always awaited, even when one fails, so neither is still writing slots afterwards.
RESULT StandardDetectionPipeline::runStage(size_t first)
{
    Worker& master = *m_workers[first];
    Worker& slave = *m_workers[first + 1];
    master.start.release();
    slave.start.release();
    master.done.acquire();
    slave.done.acquire();
    // Either failure fails the stage; for example, master RESULT_OK and slave RESULT_FAILURE gives
    // RESULT_FAILURE.
    return master.result != RESULT_OK || slave.result != RESULT_OK ? RESULT_FAILURE : RESULT_OK;
}

// Example: with the mark at 100.0 and now at 112.5, this returns 12.5 and moves the mark to 112.5.
double StandardDetectionPipeline::moveMark()
{
    const double now = nowMs();
    const double elapsed = now - m_markMs;
    m_markMs = now;
    return elapsed;
}

// Records the time since the previous mark, so a stage's time includes everything done since the
// preceding mark.
void StandardDetectionPipeline::markStage(const char* name) { m_stageTimes.emplace_back(name, moveMark()); }

// ---------------------------------------------------------------- initImpl

RESULT StandardDetectionPipeline::initImpl()
{
    // If the build fails, no worker starts; processImpl then sees m_workers[0] null and refuses
    // every frame.
    if (const RESULT r = m_stages.build(m_params, m_state, m_cache); r != RESULT_OK) return r;
    startWorkers();
    // A failure here returns with the workers already running; they are stopped by the next init
    // or by the destructor.
    if (const RESULT r = readFrameRate(); r != RESULT_OK) return r;
    // Its result is not the init's.
    resetFeedbackCandidates();
    return RESULT_OK;
}

// m_frameRate changes only when the read succeeds; otherwise it keeps its previous value.
RESULT StandardDetectionPipeline::readFrameRate()
{
    int frameRate = 0;
    if (const RESULT r = utils::readFrameSetting(m_params.cameraParams, "frame_rate", frameRate); r != RESULT_OK) {
        return r;
    }
    m_frameRate = frameRate;
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::resetFeedbackCandidates()
{
    // Uses the master detector (index 0) and the frame rate readFrameRate has just stored.
    return ManagedPipeline::resetFeedbackCandidates(m_stages.candidateDetectors[0].get(), m_frameRate);
}

const data_abstraction::Database* StandardDetectionPipeline::masterTemplateDatabase() const
{
    return templateDatabaseOf(m_stages.candidateDetectors[0].get());
}

// ---------------------------------------------------------------- processImpl

RESULT StandardDetectionPipeline::processImpl(ZarunFrame& frame, ICandidates3D** output,
                                              ParameterSet* intermediateResults)
{
    // The slot itself must exist; a null *output is filled below.
    if (output == nullptr) {
        ZARUN_REPORT_ERROR("No output slot given");
        return RESULT_FAILURE;
    }
    // m_workers[0] is set only by startWorkers after a successful build, so it serves as the
    // initialised marker.
    if (!m_workers[0]) {
        ZARUN_REPORT_ERROR("Pipeline is not initialised");
        return RESULT_FAILURE;
    }
    if (*output == nullptr) {
        // The caller owns it.
        *output = new ListCandidates3D();
    }

    // A failure here ends the frame before the context support starts, so there is nothing to
    // await yet.
    if (prepareFrame(frame) != RESULT_OK) return RESULT_FAILURE;

    // Read first because it decides whether the context support runs on its worker or is reset.
    const bool tapInProgress = updateTapState();
    // Declared before the context support starts, so that it is awaited
    // whatever step ends the frame (the worker reads the current frame).
    struct ContextAwait {
        StandardDetectionPipeline& pipeline;
        // awaitContextSupport waits only while the flag is set, so this runs safely even after a
        // path has already awaited.
        ~ContextAwait() { pipeline.awaitContextSupport(); }
    } contextAwait{*this};
    startContextSupport(tapInProgress);

    // Any early return from here on still waits for the context worker, through contextAwait's
    // destructor.
    if (m_cache.m_descriptorBuilder->process(m_cache) != RESULT_OK) return RESULT_FAILURE;
    followInteractionZone();

    bool valid = false;
    if (validatePrediction(valid) != RESULT_OK) return RESULT_FAILURE;

    // The timing starts after prediction validation, so the validator's time is not part of the
    // stage times.
    m_stageTimes.clear();
    m_contextWaitMs = 0.0;
    m_markMs = nowMs();

    // A valid prediction skips dense stereo, the per-camera stages, sparse stereo and the 3-D
    // remover.
    if (const RESULT r = valid ? runPredictionPath(frame) : runDetectionPath(frame); r != RESULT_OK) return r;
    // Keeps the previous frame's tracks before prioritisation and tracking replace m_tracked.
    if (m_tracked != nullptr) m_previousTracked = *m_tracked;
    // Evaluated left to right, so the first step that fails skips all the later ones.
    if (prioritizeCandidates() != RESULT_OK || track() != RESULT_OK || enqueueActions() != RESULT_OK ||
        detectTrueNegatives() != RESULT_OK) {
        return RESULT_FAILURE;
    }
    return deliverOutput(output, intermediateResults);
}

bool StandardDetectionPipeline::updateTapState()
{
    const bool tapInProgress = m_stages.tapInProgress();
    // The feedback candidates learn the tap state on every frame before anything reads them.
    m_cache.m_feedbackCand->setTapInProgress(tapInProgress);
    return tapInProgress;
}

void StandardDetectionPipeline::startContextSupport(bool tapInProgress)
{
    // While a tap is in progress the context support is reset on this thread with a default ROI
    // instead of running. Its reset result becomes the one awaitContextSupport returns.
    if (tapInProgress) {
        m_contextResult = m_stages.contextSupport->reset(PhysicalROI());
        return;
    }
    // Set before the release so that an early return from processImpl still waits for the worker.
    m_contextRunning = true;
    m_contextWorker->start.release();
}

RESULT StandardDetectionPipeline::awaitContextSupport()
{
    // Only the first call in a frame acquires done; later calls return the stored result without
    // blocking again.
    if (m_contextRunning) {
        m_contextWorker->done.acquire();
        m_contextRunning = false;
        m_contextResult = m_contextWorker->result;
    }
    return m_contextResult;
}

void StandardDetectionPipeline::followInteractionZone()
{
    // The ROI is copied only when the handler's differs from the current one.
    if (!(m_currentRoi == m_cache.m_physicalRoiHandler->getRoi())) {
        m_currentRoi = m_cache.m_physicalRoiHandler->getRoi();
    }
}

RESULT StandardDetectionPipeline::validatePrediction(bool& valid)
{
    valid = false;
    // Outside TRACKING no prediction is checked, so valid stays false and the frame takes the
    // detection path.
    if (m_state != TRACKING) return RESULT_OK;
    if (m_stages.predictionValidator->process(m_currentFrame, valid, &m_predictionOutput, &m_intermediateResults) !=
        RESULT_OK) {
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::runDetectionPath(ZarunFrame& frame)
{
    // Dense stereo runs here while the context worker runs beside it; the context support is
    // awaited only afterwards, so the two overlap.
    if (const RESULT r = runDenseStereo(); r != RESULT_OK) return r;
    const RESULT context = awaitContextSupport();
    // The track is predicted only when the context support succeeded.
    if (context == RESULT_OK) predictState(frame);
    // The wait is measured from dense stereo's mark and includes the prediction. It is stored
    // before the context's result is checked, so it is recorded even when that result ends the
    // frame.
    m_contextWaitMs = moveMark();
    ZARUN_CHECK(context);
    // The order matters because each stage reads the slots the previous one filled.
    if (runSegmentation() != RESULT_OK || runCandidateDetection() != RESULT_OK ||
        runOutlierRemoval2D() != RESULT_OK || runSparseStereo() != RESULT_OK || runOutlierRemoval3D() != RESULT_OK) {
        return RESULT_FAILURE;
    }
    // A view only; the 3-D remover's list stays in m_survivors3D.
    m_prioritizationInput = m_survivors3D;
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::runDenseStereo()
{
    // Dense stereo reads the banded frame, whereas the other stages read m_currentFrame.
    ZARUN_CHECK(m_stages.denseStereo->process(m_bandedFrame));
    markStage("dense_stereo");
    return RESULT_OK;
}

void StandardDetectionPipeline::predictState(ZarunFrame& frame)
{
    predictTrackState(m_stages.candidatePrioritization.get(), frame);
}

RESULT StandardDetectionPipeline::runSegmentation()
{
    const RESULT stage = runStage(0);
    markStage("Segmentor");
    return stage;
}

RESULT StandardDetectionPipeline::runCandidateDetection()
{
    // The slots are snapshotted so that adopt can compare before and after and take ownership of a
    // list a detector made for a null slot. adopt runs even when the stage fails.
    const std::array<ICandidates2D*, 2> before = m_detections;
    const RESULT stage = runStage(2);
    for (size_t c = 0; c < 2; ++c) adopt(before[c], m_detections[c], m_ownedDetections[c]);
    markStage("Finger Candidates Det");
    return stage;
}

RESULT StandardDetectionPipeline::runOutlierRemoval2D()
{
    const RESULT stage = runStage(4);
    markStage("Outlier Remover2D");
    return stage;
}

RESULT StandardDetectionPipeline::runSparseStereo()
{
    // Both cameras' survivors are needed; a null on either side fails the frame without calling
    // sparse stereo.
    if (m_survivors2D[0] == nullptr || m_survivors2D[1] == nullptr) return RESULT_FAILURE;
    // A null output counts as failure, and markStage runs only on success, so a failed frame
    // records no sparse stereo time.
    if (m_stages.sparseStereo->process(m_currentFrame, *m_survivors2D[0], *m_survivors2D[1], &m_sparse,
                                       &m_intermediateResults) != RESULT_OK ||
        m_sparse == nullptr) {
        return RESULT_FAILURE;
    }
    markStage("Sparse Stereo");
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::runOutlierRemoval3D()
{
    // m_sparse is non-null here because the short-circuit chain calls this step only after
    // runSparseStereo succeeded.
    if (m_stages.outlierRemover3D->process(m_currentFrame, *m_sparse, &m_survivors3D, &m_intermediateResults) !=
            RESULT_OK ||
        m_survivors3D == nullptr) {
        return RESULT_FAILURE;
    }
    markStage("Outlier Remover3D");
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::runPredictionPath(ZarunFrame& frame)
{
    // No dense stereo runs on this path, so the wait is measured from the mark processImpl set.
    const RESULT context = awaitContextSupport();
    m_contextWaitMs = moveMark();
    ZARUN_CHECK(context);
    // A predicted candidate is gated like a detected one: against this
    // frame's prediction of the track, with the context support's hand.
    predictState(frame);
    // A view only: the 3-D remover keeps its own list in its slot.
    m_prioritizationInput = m_predictionOutput;
    // The skipped stages are recorded at 0 so that their names appear just as on a detection
    // frame.
    for (const char* name :
         {"Segmentor", "Finger Candidates Det", "Outlier Remover2D", "Sparse Stereo", "Outlier Remover3D"}) {
        m_stageTimes.emplace_back(name, 0.0);
    }
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::prioritizeCandidates()
{
    // A null input, for example a validator that produced no list, is replaced by the empty
    // m_noCandidates, so prioritisation always receives a list.
    if (m_prioritizationInput == nullptr) m_prioritizationInput = &m_noCandidates;
    ITrackerCandidates* before = m_prioritized;
    const RESULT r = m_stages.candidatePrioritization->process(m_currentFrame, *m_prioritizationInput,
                                                               &m_prioritized, &m_intermediateResults);
    // Ownership is settled before the result is checked, so a list made during a failing call is
    // not lost.
    adopt(before, m_prioritized, m_ownedPrioritized);
    if (r != RESULT_OK || m_prioritized == nullptr) return RESULT_FAILURE;
    markStage("Candidate Prioritization");
    // Its result does not end the frame.
    m_cache.m_feedbackCand->update(*m_prioritized, m_currentFrame.timeStamp[VC_MASTER]);
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::track()
{
    ITrackerCandidates* before = m_tracked;
    // m_prioritized is non-null here because prioritizeCandidates fails on a null output.
    const RESULT r = m_stages.tracker->process(m_currentFrame, *m_prioritized, &m_tracked, &m_intermediateResults);
    adopt(before, m_tracked, m_ownedTracked);
    if (r != RESULT_OK || m_tracked == nullptr) return RESULT_FAILURE;
    markStage("Tracker");
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::enqueueActions()
{
    // Slot 0 receives the tracked candidates and slot 1 the prioritised ones. Missing action
    // modules, which are optional at creation, are skipped, and the stage is marked even when
    // neither exists.
    for (int slot = 0; slot < 2; ++slot) {
        if (!m_stages.actionModules[slot]) continue;
        const ITrackerCandidates& input = slot == 0 ? *m_tracked : *m_prioritized;
        if (m_stages.actionModules[slot]->enqueue(m_currentFrame, input, &m_intermediateResults) != RESULT_OK) {
            return RESULT_FAILURE;
        }
    }
    markStage("Action Module");
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::detectTrueNegatives()
{
    // Without a true-negative detector, the tracked list is the frame's final list.
    if (!m_stages.trueNegativeDetector) {
        m_final = m_tracked;
        return RESULT_OK;
    }
    // The detector receives a local copy of the default ROI, so any change it makes stays inside
    // this call.
    PhysicalROI roi = getDefaultRoi();
    ITrackerCandidates* before = m_trueNegativeOutput;
    const RESULT r = m_stages.trueNegativeDetector->processImpl(m_currentFrame, *m_prioritized, *m_tracked,
                                                                &m_trueNegativeOutput, &roi, &m_intermediateResults);
    adopt(before, m_trueNegativeOutput, m_ownedTrueNegativeOutput);
    if (r != RESULT_OK) return RESULT_FAILURE;
    m_final = m_trueNegativeOutput;
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::deliverOutput(ICandidates3D** output, ParameterSet* intermediateResults)
{
    // The caller's list is filled from the tracker's candidates; in offline mode,
    // offlineProcessing then replaces them.
    m_tracked->toCandidates3D(**output);
    // Merged only when the caller passed a set to receive them.
    if (intermediateResults != nullptr) intermediateResults->merge(m_intermediateResults);
    if (m_mode == PIPELINE_MODE_OFFLINE) {
        ZARUN_CHECK(offlineProcessing(m_currentFrame, output, intermediateResults));
    }
    return RESULT_OK;
}

// ---------------------------------------------------------------- reset and queries

RESULT StandardDetectionPipeline::resetImpl()
{
    ZARUN_CHECK(resetFeedbackCandidates());

    // Lists are cleared, not freed, so every slot keeps its list and the stages keep their own.
    auto empty = [](auto* list) {
        if (list != nullptr) list->clear();
    };
    empty(m_predictionOutput);
    for (auto* list : m_detections) empty(list);
    for (auto* list : m_survivors2D) empty(list);
    empty(m_sparse);
    empty(m_survivors3D);
    empty(m_prioritized);
    empty(m_tracked);
    m_previousTracked.clear();

    // Starts the intermediate results over from an empty set.
    m_intermediateResults = ParameterSet();

    // The stages are reset against the current interaction zone.
    return m_stages.reset(m_currentRoi);
}

RESULT StandardDetectionPipeline::registerCallback(EventCallback callback)
{
    m_stages.registerCallback(callback);
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::getModules(std::vector<BaseModule*>& modules)
{
    return m_stages.getModules(modules);
}

RESULT StandardDetectionPipeline::getInfo(PIPELINE_INFO& info) { return m_stages.getInfo(info, templateMatcherOf); }

PhysicalROI StandardDetectionPipeline::getCurrentRoi() { return m_currentRoi; }

RESULT StandardDetectionPipeline::seedTracking(ZarunFrame& frame, cv::Point masterPoint, cv::Point slavePoint,
                                               float masterWidth, float slaveWidth, float masterAngle,
                                               float slaveAngle)
{
    // Checked before anything changes, so a refused seed loses nothing.
    const data_abstraction::Database* database = masterTemplateDatabase();
    if (database == nullptr) {
        ZARUN_REPORT_ERROR("Cannot seed tracking: the candidate detector holds no template data");
        return RESULT_FAILURE;
    }
    float baseWidth = 0.0f;
    // Scans every entry, and the last entry with rotation 0 and a positive scale wins. Example:
    // width 80 at scale 2.0 gives a base width of 40 pixels at scale 1.
    for (uint64_t i = 0; i < database->size(); ++i) {
        const data_abstraction::DatabaseEntry& entry = database->getEntry(i);
        if (entry.getRotation() == 0 && entry.getScale() > 0.0f) {
            baseWidth = static_cast<float>(entry.getWidth()) / entry.getScale();
        }
    }
    // Written as a negated comparison so that a NaN width is refused as well as 0.
    if (!(baseWidth > 0.0f)) {
        ZARUN_REPORT_ERROR("Cannot seed tracking: no template of rotation 0");
        return RESULT_FAILURE;
    }
    if (!m_stages.candidatePrioritization || !m_stages.tracker) {
        ZARUN_REPORT_ERROR("Pipeline is not initialised");
        return RESULT_FAILURE;
    }

    // The lists are emptied and m_final points at the empty tracked list, so no old candidate
    // outlives the seed.
    if (m_sparse != nullptr) m_sparse->clear();
    if (m_survivors3D != nullptr) m_survivors3D->clear();
    if (m_tracked != nullptr) m_tracked->clear();
    m_final = m_tracked;

    m_stages.candidatePrioritization->reset(PhysicalROI());
    m_stages.tracker->reset(PhysicalROI());

    // Prioritisation may never have run, so a list is made and owned here to hold the seed.
    if (m_prioritized == nullptr) {
        m_ownedPrioritized = std::make_unique<ListTrackerCandidates>();
        m_prioritized = m_ownedPrioritized.get();
    }
    m_prioritized->clear();

    data_abstraction::TrackerCandidate candidate;
    candidate.u = static_cast<float>(masterPoint.x);
    candidate.v = static_cast<float>(masterPoint.y);
    // The disparity is the master x minus the slave x; for example, 320 and 300 give 20.
    candidate.d = static_cast<float>(masterPoint.x - slavePoint.x);
    const PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;
    // The z read below to convert the physical widths comes from this reprojection.
    handler.reproject2Dto3D(candidate);

    const float widths[2] = {masterWidth, slaveWidth};
    const float angles[2] = {masterAngle, slaveAngle};
    for (int camera = 0; camera < 2; ++camera) {
        // Each angle is rounded to the nearest integer rotation; for example, 14.6 becomes 15.
        const auto rotation = static_cast<int32_t>(std::lround(angles[camera]));
        // The scale is the width in pixels at this depth over the base width; for example, 60
        // pixels over a base of 40 gives 1.5.
        const float scale = handler.physicalWidth2Pixels(widths[camera], candidate.z) / baseWidth;
        candidate.templateRef[camera] = database->getReference(rotation, scale);
    }
    // The seed is marked selected and fed to the feedback candidates with the frame's master
    // timestamp.
    candidate.selected = true;
    m_prioritized->add(candidate);

    m_cache.m_feedbackCand->update(*m_prioritized, frame.timeStamp[VC_MASTER]);
    return RESULT_OK;
}

// ---------------------------------------------------------------- intermediate results

RESULT StandardDetectionPipeline::initIntermediateResults(const std::string& folder)
{
    // The return value is RESULT_OK whatever the writers' init does.
    m_writers[RESULTS_WRITER].init(folder, data_abstraction::INTER_RLT_FILE_NAME);
    m_writers[TEMPLATE_MAP_WRITER].init(folder, data_abstraction::TEMPLATE_MAP_FILE_NAME);
    m_writers[ZONE_WRITER].init(folder, data_abstraction::INTERACTION_ZONE_INFO_FILE_NAME);
    return RESULT_OK;
}

RESULT StandardDetectionPipeline::offlineProcessing(const ZarunFrame& frame, ICandidates3D** output,
                                                    ParameterSet* /*intermediateResults*/)
{
    // Incremented before anything is written, so the first offline frame is numbered 1.
    ++m_offlineFrameCount;
    const PhysicalROIHandler& handler = *m_cache.m_physicalRoiHandler;

    data_abstraction::InterRltWriter& zone = m_writers[ZONE_WRITER];
    // The zone file is closed after its first complete write, so later frames skip this block.
    if (zone.isOpen()) {
        PhysicalROI roi;
        utils::boundingBox3D2PhysicalROI(handler, m_currentRoi.box3D, roi);
        zone.insertRlt(roi);
        const ParameterSet& camera = m_params.cameraParams;
        if (camera.isDefined("frame_width") && camera.isDefined("frame_height")) {
            int width = 0;
            int height = 0;
            utils::readFrameSetting(camera, "frame_width", width);
            utils::readFrameSetting(camera, "frame_height", height);
            // The width is cast through uint32_t; for example, -1 would be written as 4294967295.
            zone.insertRlt("frame_width", static_cast<uint64_t>(static_cast<uint32_t>(width)));
            zone.insertRlt("frame_height", static_cast<uint64_t>(static_cast<uint32_t>(height)));
            zone.close();
        } else {
            ZARUN_REPORT_ERROR("Frame height and/ot width not found in the camera settings");
        }
    }

    data_abstraction::InterRltWriter& templateMap = m_writers[TEMPLATE_MAP_WRITER];
    if (templateMap.isOpen()) {
        const std::string key = data_abstraction::CAMERA_NAMES[VC_MASTER] + "_linemode_detector";
        const linemod::LineMod* detector = nullptr;
        // The detector is read only when the key is set and holds that pointer type; otherwise it
        // stays null.
        if (m_intermediateResults.isDefined(key) &&
            m_intermediateResults[key].holds<const linemod::LineMod*>()) {
            m_intermediateResults[key] >> detector;
        }
        if (detector == nullptr) {
            ZARUN_REPORT_ERROR("Impossible to get the template map info");
        } else {
            // Only the first database is written, and the file is closed after the first success,
            // so the map is written once.
            templateMap.insertTemplateMap(TemplateMapSource(detector->getDatabase(0)));
            templateMap.close();
        }
    }

    // Unlike the other two files, the results file receives a row set on every offline frame.
    data_abstraction::InterRltWriter& results = m_writers[RESULTS_WRITER];
    if (results.isOpen()) {
        results.insertRlt("frameNum", m_offlineFrameCount);
        results.insertRlt("timestamp", std::vector<int>{static_cast<int>(frame.timeStamp[VC_MASTER]),
                                                        static_cast<int>(frame.timeStamp[VC_SLAVE])});
        m_stages.writeRows2D(results, handler, m_survivors2D);
        if (m_sparse != nullptr) results.insertRlt(handler, "SST", *m_sparse);
        // On a prediction frame this is the prediction output, since the prioritisation input is a
        // view of whichever list fed it.
        if (m_prioritizationInput != nullptr) results.insertRlt(handler, "OR3", *m_prioritizationInput);
        if (m_prioritized != nullptr) results.insertRlt(handler, "PRI", *m_prioritized);
        if (m_tracked != nullptr) results.insertRlt(handler, "TRK", *m_tracked);
        results.insertRlt("time", m_stageTimes);
    }

    // Replaces what deliverOutput wrote with only the selected prioritised candidates.
    if (output != nullptr && *output != nullptr && m_prioritized != nullptr) {
        ICandidates3D& out = **output;
        out.clear();
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::TrackerCandidate>> it(
            m_prioritized->createIterator());
        for (data_abstraction::TrackerCandidate* c = it->first(); !it->isDone(); c = it->next()) {
            if (c->selected) out.add(*c);
        }
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
