#pragma once
// The managed pipeline that runs the engine's fixed chain of detection
// stages on every frame: prediction validation, dense stereo, per camera
// segmentation, candidate detection and 2-D outlier removal, sparse stereo,
// 3-D outlier removal, candidate prioritisation, tracking, action modules and
// the true-negative detector, with the context support beside them. The
// stages form a StageSet: each is built from its type string by its
// family's factory.
//
// Threads. processImpl, resetImpl, seedTracking and the queries run on the
// caller's thread, one at a time. The per-camera stages run on six worker
// threads started by initImpl and kept until destruction (two per stage,
// master and slave at once); the context support runs on a seventh worker
// beside dense stereo. The main thread touches a worker's inputs only while
// the worker waits for its start signal and reads its results only after its
// done signal. A stage that throws on a worker counts as a failure of the
// frame (-1); the worker stays.
//
// Lists. Every list has one owner. Lists a stage hands out as its own (the
// segmentors', the 2-D and 3-D removers', sparse stereo's, the validator's)
// are only borrowed here; lists a stage makes for a null slot of families
// that hand them to the caller (candidate detectors, prioritisation, tracker,
// true-negative detector) are owned here and freed once. The prioritisation
// input is a view of either the 3-D remover's list or the prediction output;
// it never replaces either slot.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/InterRltWriter.h"
#include "platform/threading/BinarySemaphore.h"
#include "zarun/pipeline/ManagedPipeline.h"
#include "zarun/pipeline/StageSet.h"

namespace halvern_sdk::data_abstraction {
class Database;
}

namespace halvern_sdk::zarun {

class StandardDetectionPipeline : public ManagedPipeline {
public:
    StandardDetectionPipeline(const PIPELINE_MODE& mode, const data_abstraction::PIPELINE_PARAMS& params,
                              PIPELINE_STATE state);
    // Stops and joins the workers, then frees the stages and the lists.
    ~StandardDetectionPipeline() override;

    // Creates, configures and initialises the stages and starts the workers.
    // -2 for a missing module, a factory without a class for its type, or a
    // failing stage init.
    RESULT initImpl() override;
    RESULT resetImpl() override;
    // A null *output is given a new ListCandidates3D, which the caller owns.
    RESULT processImpl(data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet* intermediateResults) override;
    using DetectionPipeline::processImpl;
    RESULT registerCallback(EventCallback callback) override;
    RESULT getModules(std::vector<BaseModule*>& modules) override;
    // Fills the detector part (bytes 40 to 55) from both template matchers.
    RESULT getInfo(PIPELINE_INFO& info) override;
    data_abstraction::PhysicalROI getCurrentRoi() override;
    // Starts a track from a finger found elsewhere: one selected candidate
    // at the master point with the templates of the given angles and widths.
    RESULT seedTracking(data_abstraction::ZarunFrame& frame, cv::Point masterPoint, cv::Point slavePoint,
                        float masterWidth, float slaveWidth, float masterAngle, float slaveAngle) override;
    // Opens "InterRlt.csv", "TemplateMap.csv" and "InteractionZoneInfo.csv"
    // in `folder`; they are written only in offline mode.
    RESULT initIntermediateResults(const std::string& folder) override;

    const std::vector<std::pair<std::string, double>>& getStageTimes() const { return m_stageTimes; }
    // The frame's wait for the context support plus the track prediction, in
    // milliseconds: a mark of its own, kept out of the stage times, whose
    // names and order the results file fixes (0 before the first frame).
    double getContextWaitMs() const { return m_contextWaitMs; }
    const data_abstraction::ParameterSet& getIntermediateResults() const { return m_intermediateResults; }
    int32_t getFrameRate() const { return m_frameRate; }
    // The number of frames offline processing has written (the "frameNum"
    // of the results file).
    uint64_t getOfflineFrameCount() const { return m_offlineFrameCount; }

protected:
    // Writes the frame's intermediate results and replaces the output by the
    // selected prioritised candidates. Offline mode only.
    RESULT offlineProcessing(const data_abstraction::ZarunFrame& frame, data_abstraction::ICandidates3D** output,
                             data_abstraction::ParameterSet* intermediateResults);

    // The master detector's template database (finger class), or null when
    // the detector holds no template data.
    const data_abstraction::Database* masterTemplateDatabase() const;

    data_abstraction::ParameterSet m_intermediateResults;
    int32_t m_frameRate = 0;

    // Lists owned here come first, so the stages that keep references to
    // them are destroyed before them.
    std::array<std::unique_ptr<data_abstraction::ICandidates2D>, 2> m_ownedDetections;
    std::unique_ptr<data_abstraction::ITrackerCandidates> m_ownedPrioritized;
    std::unique_ptr<data_abstraction::ITrackerCandidates> m_ownedTracked;
    std::unique_ptr<data_abstraction::ITrackerCandidates> m_ownedTrueNegativeOutput;
    data_abstraction::ListTrackerCandidates m_previousTracked;
    data_abstraction::ListCandidates3D m_noCandidates;

    // Slots handed to the stages (borrowed or owned as above).
    data_abstraction::ICandidates3D* m_predictionOutput = nullptr;
    std::array<data_abstraction::ICandidates2D*, 2> m_masks{};
    std::array<data_abstraction::ICandidates2D*, 2> m_detections{};
    std::array<data_abstraction::ICandidates2D*, 2> m_survivors2D{};
    data_abstraction::ICandidates3D* m_sparse = nullptr;
    data_abstraction::ICandidates3D* m_survivors3D = nullptr;
    data_abstraction::ITrackerCandidates* m_prioritized = nullptr;
    data_abstraction::ITrackerCandidates* m_tracked = nullptr;
    data_abstraction::ITrackerCandidates* m_trueNegativeOutput = nullptr;
    // Views: what prioritisation read this frame, and the frame's final list.
    const data_abstraction::ICandidates3D* m_prioritizationInput = nullptr;
    const data_abstraction::ITrackerCandidates* m_final = nullptr;

    StageSet m_stages;
    // The names derived pipelines reach these two stages by.
    std::unique_ptr<DenseStereo>& m_denseStereo = m_stages.denseStereo;
    std::unique_ptr<SparseStereo>& m_sparseStereo = m_stages.sparseStereo;

    std::array<data_abstraction::InterRltWriter, 3> m_writers; // results, template map, zone
    uint64_t m_offlineFrameCount = 0;

private:
    // One long-lived worker thread: waits for its start signal, runs its job,
    // stores the result and signals done, until stopped.
    struct Worker {
        platform::BinarySemaphore start;
        platform::BinarySemaphore done;
        std::atomic<bool> stop{false};
        const char* what = "Pipeline stage"; // names the job in a failure report
        std::function<RESULT()> job;
        RESULT result = RESULT_OK;
        std::thread thread;
    };
    static void runWorker(Worker& worker);
    void startWorkers();
    void stopWorkers();
    // Runs workers `first` (master) and `first` + 1 (slave) at once and
    // waits for both; -1 when either failed.
    RESULT runStage(size_t first);
    void markStage(const char* name);
    // Moves the mark to now and returns the time since the last mark.
    double moveMark();

    // The step of initImpl after the stage set's; returns the init's result.
    RESULT readFrameRate();
    // The feedback candidates start over with the master detector's templates
    // (or the invalid database when it holds none). Init and reset.
    RESULT resetFeedbackCandidates();

    // The steps of processImpl, in order.
    bool updateTapState();
    // The context support runs on its own worker beside dense stereo, or is
    // reset here while a tap is in progress; awaitContextSupport returns its
    // result once per frame (processImpl awaits it whatever step ends the frame).
    void startContextSupport(bool tapInProgress);
    RESULT awaitContextSupport();
    void followInteractionZone();
    RESULT validatePrediction(bool& valid);
    // Without a valid prediction: dense stereo, the per-camera stages, sparse
    // stereo and the 3-D remover; the 3-D survivors feed prioritisation.
    RESULT runDetectionPath(data_abstraction::ZarunFrame& frame);
    RESULT runDenseStereo();
    void predictState(data_abstraction::ZarunFrame& frame);
    RESULT runSegmentation();
    RESULT runCandidateDetection();
    RESULT runOutlierRemoval2D();
    RESULT runSparseStereo();
    RESULT runOutlierRemoval3D();
    // With a valid prediction: the track is predicted as on a detection
    // frame and the predicted candidates feed prioritisation.
    RESULT runPredictionPath(data_abstraction::ZarunFrame& frame);
    RESULT prioritizeCandidates();
    RESULT track();
    RESULT enqueueActions();
    RESULT detectTrueNegatives();
    RESULT deliverOutput(data_abstraction::ICandidates3D** output, data_abstraction::ParameterSet* intermediateResults);

    std::array<std::unique_ptr<Worker>, 6> m_workers;
    std::unique_ptr<Worker> m_contextWorker;
    bool m_contextRunning = false; // started this frame and not yet awaited
    RESULT m_contextResult = RESULT_OK;
    double m_markMs = 0.0;
    double m_contextWaitMs = 0.0;
};

} // namespace halvern_sdk::zarun
