/*
 * Tests the standard detection pipeline against scripted doubles: how init checks the module table
 * and passes parameters to each stage, the order and threading of a frame's stages, the prediction
 * and tap paths, how failures propagate, reset, the queries, seeding from a template matcher, and
 * offline result files. The fixture builds a pipeline from pipelineParams() through make(), which
 * runs init and then a whole-frame reset, and run() feeds it a new raw frame each time. The Script
 * shared with DoubleFactories does two jobs. It sets how each role's double behaves (result,
 * throw, delay, reset result) and records what the double saw (runs, threads, resets, zones, init
 * parameters). Tests therefore set it before a frame and read it after.
 */
#include "zarun/pipeline/StandardDetectionPipeline.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tests/zarun/tracking/candidate_prioritization/PdaTestSupport.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/TemplateMatcherInterface.h"
#include "zarun/pipeline/PipelineFactory.h"

namespace halvern_sdk::test {
namespace {

// Runs during static initialisation, so the data folders are in place before any test;
// templateMatcherParams below writes under PipelineDataFolders::zarunData.
const auto* const kFolders = installPipelineDataFolders();

using data_abstraction::ListCandidates3D;
using data_abstraction::PIPELINE_PARAMS;
using zarun::StandardDetectionPipeline;

// A pipeline over the doubles, brought to the whole-frame zone.
struct PipelineTest : ::testing::Test {
    // Collects every report the pipeline and its modules emit; tests clear it before the step
    // whose reports they count.
    CapturingSink sink;
    // Each role's knobs and counters live here; a test sets a knob and the double reads it when
    // its method is called.
    Script script;
    // Declared after script, so script is constructed first and the factories can hold it from the
    // start.
    DoubleFactories factories{script};
    // Tests edit this before calling make(), so each pipeline is built from the edited copy.
    PIPELINE_PARAMS params = pipelineParams();
    // Owns every frame handed out by nextFrame(). The unique_ptr keeps each frame at a fixed
    // address when the vector grows, so a returned reference stays valid for the whole test.
    std::vector<std::unique_ptr<OwnedFrame>> frames;

    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    std::unique_ptr<StandardDetectionPipeline> make(PIPELINE_STATE state = zarun::TRACKING,
                                                    zarun::PIPELINE_MODE mode = zarun::PIPELINE_MODE_ONLINE)
    {
        auto pipeline = std::make_unique<StandardDetectionPipeline>(mode, params, state);
        EXPECT_EQ(pipeline->init(), RESULT_OK);
        // A default PhysicalROI is the whole-frame zone that the comment on the fixture refers to.
        EXPECT_EQ(pipeline->reset(PhysicalROI()), RESULT_OK);
        return pipeline;
    }

    // A new raw pair each call, so the rectification never skips it.
    ZarunFrame& nextFrame()
    {
        // The third argument grows by 33 per frame and the fourth is the frame's index, so the
        // first three calls pass 1000/0, 1033/1 and 1066/2.
        frames.push_back(std::make_unique<OwnedFrame>(
            makeRawFrame(480, 640, 1000 + 33 * frames.size(), static_cast<int>(frames.size()))));
        return frames.back()->frame;
    }

    // Passes the address of a non-null list, so the pipeline fills the caller's list rather than
    // allocating one; the null case is covered separately below.
    RESULT run(StandardDetectionPipeline& pipeline, ICandidates3D* out)
    {
        return pipeline.processImpl(nextFrame(), &out, nullptr);
    }

    // Keeps only the names from getStageTimes(), in the pipeline's own order, so tests can compare
    // the stage order as one vector.
    static std::vector<std::string> stageNames(const StandardDetectionPipeline& pipeline)
    {
        std::vector<std::string> names;
        for (const auto& [name, ms] : pipeline.getStageTimes()) names.push_back(name);
        return names;
    }
};

// ------------------------------------------------------------------ init

struct InitCase {
    // Label for SCOPED_TRACE.
    const char* name;
    // Module keys erased from the table before init.
    std::vector<std::string> remove;
    // When non-empty, this key's entry is replaced by one of changeType, to provoke an
    // unknown-type refusal.
    std::string changeKey;
    std::string changeType;
    // The exact report text that must appear exactly once.
    std::string message;
    // The context the matching report must carry.
    std::string context;
};

// Every case must make init return RESULT_BAD_PARAMETER and emit its message exactly once at level
// 2.
TEST_F(PipelineTest, InitRefusesEachMissingOrUnknownModuleWithItsMessage)
{
    const std::string kInit = "StandardDetectionPipeline::init";
    // The "unknown validator" case lists its context string explicitly because it differs from
    // kInit.
    const std::vector<InitCase> cases = {
        {"validator", {"prediction_validator"}, "", "", "Module Prediction Validator not found!", kInit},
        {"segmentor first of the rest", {"segmentor", "tracker"}, "", "", "Module Segmentor not found!", kInit},
        {"detector", {"candidate_detector"}, "", "", "Module candidate_detector not found!", kInit},
        {"remover 2d", {"outlier_remover_2d"}, "", "", "Module outlier_remover_2d not found!", kInit},
        {"sparse", {"sparse_stereo"}, "", "", "Module sparse_stereo not found!", kInit},
        {"remover 3d", {"outlier_remover_3d"}, "", "", "Module outlier_remover_3d not found!", kInit},
        {"prioritization", {"candidate_prioritization"}, "", "", "Module candidate_prioritization not found!", kInit},
        {"tracker", {"tracker"}, "", "", "Module tracker not found!", kInit},
        {"no context support", {"context_support"}, "", "", "Cannot create context_support: ", kInit},
        {"unknown segmentor", {}, "segmentor", "BOGUS", "Cannot create Segmentor: BOGUS", kInit},
        {"unknown validator", {}, "prediction_validator", "BOGUS", "Cannot create PredictionValidator: BOGUS",
         "standardDetectionPipeline::init"},
        {"unknown tracker", {}, "tracker", "BOGUS", "Cannot create tracker: BOGUS", kInit},
        {"unknown action module", {}, "action_module_1", "BOGUS", "Cannot create action_module: BOGUS", kInit},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        // A fresh table for each case, so removals from an earlier case do not carry over.
        PIPELINE_PARAMS p = pipelineParams();
        for (const std::string& key : c.remove) p.modules.erase(key);
        // Assigning through operator[] also adds the key if the default table lacks it.
        if (!c.changeKey.empty()) p.modules[c.changeKey] = moduleEntry(c.changeKey, c.changeType);
        StandardDetectionPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, p, zarun::TRACKING);
        EXPECT_EQ(pipeline.init(), RESULT_BAD_PARAMETER);
        int matching = 0;
        // Counts exact-text matches only, so other reports the failing init emits do not disturb
        // the count.
        for (const Report& r : sink.reports()) {
            if (r.message == c.message) {
                ++matching;
                EXPECT_EQ(r.context, c.context);
                EXPECT_EQ(r.level, 2);
            }
        }
        // One report covers both cameras of a per-camera stage.
        EXPECT_EQ(matching, 1);
    }
}

// A pipeline-level key reaches every stage's init parameters except the context support's, and a
// module's own value for the same key wins.
TEST_F(PipelineTest, PipelineKeysReachEveryModuleButTheContextSupportAndOwnKeysWin)
{
    // Set only at pipeline level, so finding it in a stage's init parameters proves the merge.
    params.params.set("only_pipeline", 7);
    params.params.set("shared_key", 1);
    // The pipeline says 1 and the tracker's own entry says 2; the tracker must end up with 2.
    params.modules["tracker"].params.set("shared_key", 2);
    // The optional stages are added so they are checked too.
    params.modules["action_module_0"] = moduleEntry("action_module_0", "FAKE");
    params.modules["true_negative_detector"] = moduleEntry("true_negative_detector", "FAKE");
    auto pipeline = make();

    // Per-camera stages show up as two roles, "/0" and "/1", built from one module entry.
    for (const char* role : {"prediction_validator", "segmentor/0", "segmentor/1", "candidate_detector/0",
                             "candidate_detector/1", "outlier_remover_2d/0", "outlier_remover_2d/1", "dense_stereo",
                             "sparse_stereo", "outlier_remover_3d", "candidate_prioritization", "tracker",
                             "true_negative_detector", "action_module/0"}) {
        SCOPED_TRACE(role);
        ASSERT_TRUE(script.role(role).initialised);
        EXPECT_TRUE(script.role(role).initParams.isDefined("only_pipeline"));
    }
    EXPECT_TRUE(script.role("context_support").initialised);
    // The context support is initialised, but without the pipeline's keys.
    EXPECT_FALSE(script.role("context_support").initParams.isDefined("only_pipeline"));
    int own = 0;
    script.role("tracker").initParams["shared_key"] >> own;
    EXPECT_EQ(own, 2);
    // The frame rate is checked against the value the default test parameters lead to.
    EXPECT_EQ(pipeline->getFrameRate(), 30);
}

// A stage initialised from another key's entry would still see the
// pipeline's keys: each entry here carries its own key.
TEST_F(PipelineTest, EachStageIsInitialisedFromItsOwnEntryAndTheMapGainsNoEntry)
{
    // Role names on the left, module-table keys on the right. The two action modules come from
    // keys ending in _0 and _1 but report as action_module/0 and /1.
    const std::vector<std::pair<std::string, std::string>> stages = {
        {"prediction_validator", "prediction_validator"},
        {"segmentor/0", "segmentor"},
        {"segmentor/1", "segmentor"},
        {"candidate_detector/0", "candidate_detector"},
        {"candidate_detector/1", "candidate_detector"},
        {"outlier_remover_2d/0", "outlier_remover_2d"},
        {"outlier_remover_2d/1", "outlier_remover_2d"},
        {"dense_stereo", "dense_stereo"},
        {"sparse_stereo", "sparse_stereo"},
        {"outlier_remover_3d", "outlier_remover_3d"},
        {"candidate_prioritization", "candidate_prioritization"},
        {"context_support", "context_support"},
        {"tracker", "tracker"},
        {"true_negative_detector", "true_negative_detector"},
        {"action_module/0", "action_module_0"},
        {"action_module/1", "action_module_1"},
    };
    for (const auto& [role, key] : stages) {
        params.modules[key].type = "FAKE";
        // Each entry is tagged with its own key, so a stage initialised from the wrong entry shows
        // the wrong tag.
        params.modules[key].params.set("own_key", key);
    }
    auto pipeline = make();
    for (const auto& [role, key] : stages) {
        SCOPED_TRACE(role);
        ASSERT_TRUE(script.role(role).initialised);
        std::string own;
        script.role(role).initParams["own_key"] >> own;
        EXPECT_EQ(own, key);
    }

    // Absent optional modules stay absent, so a second init makes none.
    const PIPELINE_PARAMS bare = pipelineParams();
    StandardDetectionPipeline plain(zarun::PIPELINE_MODE_ONLINE, bare, zarun::TRACKING);
    ASSERT_EQ(plain.init(), RESULT_OK);
    std::vector<std::string> before;
    std::vector<std::string> after;
    for (const auto& [key, entry] : bare.modules) before.push_back(key);
    for (const auto& [key, entry] : plain.getParams().modules) after.push_back(key);
    // Equal key lists mean init added no entries to the module table, not even for optional
    // modules it left out.
    EXPECT_EQ(after, before);
}

// Init fails early because the tracker is missing. After that, processImpl must return
// RESULT_FAILURE without touching the output, and destruction must still complete.
TEST_F(PipelineTest, DestroyingAfterAnEarlyInitFailureReturnsAtOnce)
{
    params.modules.erase("tracker");
    auto pipeline = std::make_unique<StandardDetectionPipeline>(zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING);
    EXPECT_EQ(pipeline->init(), RESULT_BAD_PARAMETER);
    ICandidates3D* out = nullptr;
    EXPECT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_FAILURE);
    EXPECT_EQ(out, nullptr);
    // This is std::unique_ptr::reset, which destroys the pipeline; it is not the pipeline's own
    // reset(PhysicalROI).
    pipeline.reset();
}

TEST_F(PipelineTest, TheFactoryBuildsTheStandardPipeline)
{
    // The caller owns the returned pointer, so it is wrapped in a unique_ptr at once.
    std::unique_ptr<zarun::DetectionPipeline> pipeline(
        zarun::CreatePipelineByMode("STANDARD_DETECTION_PIPELINE", zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING));
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->getName(), "StandardDetectionPipeline");
    EXPECT_EQ(pipeline->getState(), zarun::TRACKING);
}

// ------------------------------------------------------------------ frames

TEST_F(PipelineTest, DetectionFrameRunsEveryStageInOrderWithBothCamerasAtOnce)
{
    // A detection frame runs nine timed stages in a fixed order. The per-camera stages run on
    // workers kept alive across frames, and the context support runs on a worker of its own.
    auto pipeline = make();
    // With the barrier on, the doubles record barrier misses; the test expects none over three
    // frames, which the test name ties to both cameras' stages running at the same time.
    script.barrier = true;
    ListCandidates3D out;
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    }
    EXPECT_EQ(script.barrierMisses.load(), 0);
    EXPECT_EQ(stageNames(*pipeline),
              (std::vector<std::string>{"dense_stereo", "Segmentor", "Finger Candidates Det", "Outlier Remover2D",
                                        "Sparse Stereo", "Outlier Remover3D", "Candidate Prioritization", "Tracker",
                                        "Action Module"}));
    // A stage time below zero would show a broken timer, so every stage is checked.
    for (const auto& [name, ms] : pipeline->getStageTimes()) EXPECT_GE(ms, 0.0) << name;
    // Each camera's stage ran on one long-lived worker, different per camera.
    std::set<std::thread::id> all;
    for (const char* role : {"segmentor/0", "segmentor/1", "candidate_detector/0", "candidate_detector/1",
                             "outlier_remover_2d/0", "outlier_remover_2d/1"}) {
        SCOPED_TRACE(role);
        EXPECT_EQ(script.role(role).runs.load(), 3);
        // One thread id across three runs means the same worker served this role on every frame.
        EXPECT_EQ(script.role(role).threads.size(), 1u);
        all.insert(*script.role(role).threads.begin());
    }
    // Six distinct ids means no two per-camera roles shared a worker, and none of them ran on the
    // test's own thread.
    EXPECT_EQ(all.size(), 6u);
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
    // One candidate per camera detection made it to the output.
    EXPECT_EQ(out.size(), 1u);
    // The context support too ran on one long-lived worker of its own.
    const Role& context = script.role("context_support");
    EXPECT_EQ(context.runs.load(), 3);
    ASSERT_EQ(context.threads.size(), 1u);
    EXPECT_EQ(all.count(*context.threads.begin()), 0u);
    EXPECT_NE(*context.threads.begin(), std::this_thread::get_id());
}

// The wait for a slow context support is not counted as segmentation, on
// either path.
TEST_F(PipelineTest, TheWaitForTheContextSupportHasAMarkOfItsOwn)
{
    // The context support is slowed by 500 ms, so if its wait were counted in the Segmentor time,
    // that time would exceed the reported wait.
    auto pipeline = make(zarun::TRACKING);
    script.role("context_support").delay = std::chrono::milliseconds(500);
    ListCandidates3D out;
    // The same check runs on a detection frame and then on a prediction frame, on one pipeline.
    for (bool predicted : {false, true}) {
        SCOPED_TRACE(predicted ? "prediction path" : "detection path");
        script.predictionValid = predicted;
        ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
        const auto& times = pipeline->getStageTimes();
        ASSERT_FALSE(times.empty());
        const auto segmentor = std::find_if(times.begin(), times.end(),
                                            [](const auto& stage) { return stage.first == "Segmentor"; });
        ASSERT_NE(segmentor, times.end());
        // A strict less-than: the Segmentor's time must stay below the context wait, which would
        // fail if the wait were counted in it.
        EXPECT_LT(segmentor->second, pipeline->getContextWaitMs());
    }
}

// When one camera's stage fails or throws, the frame fails only after the other camera has
// finished, and the same workers serve the next frame.
TEST_F(PipelineTest, AFailingOrThrowingCameraStageFailsTheFrameAfterBothEndedAndTheWorkersStay)
{
    struct Case {
        const char* role;
        bool throws;
    };
    // Covers a plain failure and two throws, on both camera indices and on different stages.
    for (const Case& c : {Case{"segmentor/1", false}, Case{"candidate_detector/1", true},
                          Case{"outlier_remover_2d/0", true}}) {
        SCOPED_TRACE(c.role);
        // A fresh script for each case, so run counts start at zero. The pipeline built below
        // takes its doubles from local, as the role checks rely on.
        Script local;
        DoubleFactories localFactories(local);
        auto pipeline = std::make_unique<StandardDetectionPipeline>(zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING);
        ASSERT_EQ(pipeline->init(), RESULT_OK);
        ASSERT_EQ(pipeline->reset(PhysicalROI()), RESULT_OK);
        Role& failing = local.role(c.role);
        // Swaps the trailing camera digit to name the partner role: "segmentor/1" gives
        // "segmentor/0", and "outlier_remover_2d/0" gives "outlier_remover_2d/1".
        const std::string other = std::string(c.role).substr(0, std::string(c.role).size() - 1) +
                                  (c.role[std::string(c.role).size() - 1] == '0' ? "1" : "0");
        // The other camera is still busy when this one fails.
        local.role(other).delay = std::chrono::milliseconds(200);
        // Only the throwing cases expect the "stage exploded" report; the plain failure just
        // returns this result.
        failing.result = RESULT_BAD_PARAMETER;
        failing.throws = c.throws;
        ListCandidates3D out;
        EXPECT_EQ(run(*pipeline, &out), RESULT_FAILURE);
        // The frame returned only after the slowed partner had finished, so no stage is still
        // running once processImpl returns.
        EXPECT_TRUE(local.role(other).finished.load());
        if (c.throws) {
            EXPECT_TRUE(sink.contains("stage exploded"));
        }

        failing.result = RESULT_OK;
        failing.throws = false;
        local.role(other).delay = std::chrono::milliseconds(0);
        EXPECT_EQ(run(*pipeline, &out), RESULT_OK);
        // Two runs of the failing role, the failed one and the good one, show that its worker
        // survived the failure.
        EXPECT_EQ(failing.runs.load(), 2);
        pipeline.reset();
    }
}

// A valid prediction in tracking state skips the detection stages. Their times are still listed as
// zero, the predicted candidate is still prioritised and tracked, and a later detection frame
// works from its own list.
TEST_F(PipelineTest, AValidPredictionSkipsTheDetectionChain)
{
    auto pipeline = make(zarun::TRACKING);
    ListCandidates3D out;
    // The first frame is a detection frame, so each detection stage has run exactly once before
    // the prediction takes over.
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    script.predictionValid = true;
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    EXPECT_EQ(script.role("dense_stereo").runs.load(), 1);
    EXPECT_EQ(script.role("segmentor/0").runs.load(), 1);
    EXPECT_EQ(script.role("sparse_stereo").runs.load(), 1);
    EXPECT_EQ(script.role("outlier_remover_3d").runs.load(), 1);
    const auto& times = pipeline->getStageTimes();
    // Eight entries, not nine: dense_stereo is not listed on the prediction path, while the five
    // skipped detection stages are listed with zero time.
    ASSERT_EQ(times.size(), 8u);
    const char* zero[] = {"Segmentor", "Finger Candidates Det", "Outlier Remover2D", "Sparse Stereo",
                          "Outlier Remover3D"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(times[i].first, zero[i]);
        EXPECT_EQ(times[i].second, 0.0);
    }
    EXPECT_EQ(times[5].first, "Candidate Prioritization");
    // The predicted candidate went through prioritisation and tracking.
    ASSERT_EQ(out.size(), 1u);
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(out.createIterator());
    // 400 is the depth the doubles give a predicted candidate, and 420 the depth of a detected
    // one, so z shows which path produced the output.
    EXPECT_EQ(it->first()->z, 400.0f);

    // The next detection frame fills the 3-D remover's own list again; the
    // validator keeps its own (each list freed once, see the sanitizer runs).
    script.predictionValid = false;
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    EXPECT_EQ(script.role("outlier_remover_3d").runs.load(), 2);
    ASSERT_EQ(out.size(), 1u);
    std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> again(out.createIterator());
    EXPECT_EQ(again->first()->z, 420.0f);
    std::vector<zarun::BaseModule*> modules;
    ASSERT_EQ(pipeline->getModules(modules), RESULT_OK);
    // Indices follow the getModules order: validator first, then two segmentors, two detectors,
    // two 2-D removers, sparse stereo, and the 3-D remover at index 8.
    const auto* validator = dynamic_cast<zarun::PredictionValidation*>(modules[0]);
    const auto* remover = dynamic_cast<zarun::OutlierRemover3D*>(modules[8]);
    ASSERT_NE(validator, nullptr);
    ASSERT_NE(remover, nullptr);
    // The remover and the validator must hand out different list objects, so no list is freed
    // twice when the pipeline is destroyed.
    EXPECT_NE(static_cast<const void*>(remover->getLastOutput()), static_cast<const void*>(validator->getOutput()));
    script.predictionValid = true;
    // One more prediction frame after a detection frame, then the pipeline is destroyed, which
    // exercises the cleanup of both lists.
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    pipeline.reset();
}

// The data association gates a predicted candidate as it gates the same
// candidate detected: against this frame's prediction of the track.
TEST_F(PipelineTest, APredictedCandidateIsAssociatedLikeTheSameDetectedOne)
{
    // The real probabilistic data associator replaces the fake prioritiser, so the association
    // gating is actually computed.
    params.modules["candidate_prioritization"] =
        moduleEntry("candidate_prioritization", "PROBABILISTIC_DATA_ASSOCIATOR", pdaParams());
    // A one-pose database: rotation 0 at scale 1.0, referenced by both cameras of every candidate.
    const PoseDatabase templates({{0, 1.0f}});
    // A finger moving 3 px a frame to the right, whether detected or
    // predicted.
    int frame = 0;
    // Each call moves the finger 3 px to the right: u is 100 on the first call, 103 on the second
    // and 115 on the sixth.
    script.finger = [&](const data_abstraction::Candidate3D&) {
        data_abstraction::Candidate3D c = candidate3D(0.0f, 5.0f, 420.0f);
        c.u = 100.0f + 3.0f * static_cast<float>(frame++);
        c.templateRef = {templates.getReference(uint64_t{0}), templates.getReference(uint64_t{0})};
        c.templateClass = {data_abstraction::TEMPLATE_CLASS_FINGER, data_abstraction::TEMPLATE_CLASS_FINGER};
        return c;
    };
    // Builds a new pipeline, runs five detection frames and then a sixth that is either predicted
    // or detected, and returns the first prioritised candidate as fed back to the next frame.
    const auto associated = [&](bool predictLast) {
        // The counter is reset, so both runs see the same sequence of u values.
        frame = 0;
        auto pipeline = make(zarun::TRACKING);
        ListCandidates3D out;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(run(*pipeline, &out), RESULT_OK);
        script.predictionValid = predictLast;
        EXPECT_EQ(run(*pipeline, &out), RESULT_OK);
        script.predictionValid = false;
        // The prioritised list as the next frame will see it.
        const auto& list = pipeline->getCache().m_feedbackCand->getCandidates();
        EXPECT_GE(list.size(), 1u);
        // An empty list already failed the EXPECT above; a default candidate is returned so the
        // comparisons can still run.
        return list.size() > 0 ? list[0] : data_abstraction::TrackerCandidate();
    };
    const data_abstraction::TrackerCandidate detected = associated(false);
    const data_abstraction::TrackerCandidate predicted = associated(true);
    // Status, selection, posterior, position and every uncertainty term must match, so the
    // prediction is gated exactly like a detection.
    EXPECT_EQ(predicted.trackStatus, detected.trackStatus);
    EXPECT_EQ(predicted.selected, detected.selected);
    EXPECT_FLOAT_EQ(predicted.posterior, detected.posterior);
    EXPECT_FLOAT_EQ(predicted.u, detected.u);
    EXPECT_FLOAT_EQ(predicted.uncertainty.ellipseWidth, detected.uncertainty.ellipseWidth);
    EXPECT_FLOAT_EQ(predicted.uncertainty.ellipseHeight, detected.uncertainty.ellipseHeight);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(predicted.uncertainty.stateSpread[i], detected.uncertainty.stateSpread[i]) << i;
    }
}

// In LISTENING_COARSE state a valid prediction is ignored: the validator never runs and the
// detection chain runs instead.
TEST_F(PipelineTest, OutsideTrackingTheValidatorDoesNotRun)
{
    auto pipeline = make(zarun::LISTENING_COARSE);
    script.predictionValid = true;
    ListCandidates3D out;
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    EXPECT_EQ(script.role("prediction_validator").runs.load(), 0);
    EXPECT_EQ(script.role("dense_stereo").runs.load(), 1);
}

// While the tap module reports a tap in progress, each frame resets the context support with the
// default zone instead of running it. The feedback carries the tap flag until the tap ends.
TEST_F(PipelineTest, ATapInProgressResetsTheContextSupportInsteadOfRunningIt)
{
    // FAKE_TAP makes this action module report script.tapState to the pipeline.
    params.modules["action_module_1"] = moduleEntry("action_module_1", "FAKE_TAP");
    auto pipeline = make();
    Role& context = script.role("context_support");
    // The count is read after make(), so the reset done by make() is not counted.
    const int resetsBefore = context.resets.load();
    script.tapState = 1;
    ListCandidates3D out;
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    EXPECT_EQ(context.runs.load(), 0);
    // One reset per frame, over two frames, and zero runs.
    EXPECT_EQ(context.resets.load(), resetsBefore + 2);
    EXPECT_EQ(context.resetZones.back(), PhysicalROI());
    EXPECT_TRUE(pipeline->getCache().m_feedbackCand->isTapInProgress());

    script.tapState = 0;
    // Once the tap ends, the context support runs again on the next frame and the flag clears.
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    EXPECT_EQ(context.runs.load(), 1);
    EXPECT_FALSE(pipeline->getCache().m_feedbackCand->isTapInProgress());
}

// A context-support failure fails the frame: a returned error is passed through unchanged, while a
// throw becomes RESULT_FAILURE. The next good frame succeeds.
TEST_F(PipelineTest, AFailingContextSupportFailsTheFrameWithItsResult)
{
    auto pipeline = make();
    script.role("context_support").result = RESULT_BAD_PARAMETER;
    ListCandidates3D out;
    EXPECT_EQ(run(*pipeline, &out), RESULT_BAD_PARAMETER);
    script.role("context_support").throws = true;
    EXPECT_EQ(run(*pipeline, &out), RESULT_FAILURE);
    script.role("context_support").throws = false;
    script.role("context_support").result = RESULT_OK;
    EXPECT_EQ(run(*pipeline, &out), RESULT_OK);
}

// With a null output pointer the pipeline allocates the list and the caller takes ownership. The
// caller's parameter set keeps its own key after the frame.
TEST_F(PipelineTest, ANullOutputGetsANewListOfTheTrackedFingersAndTheCallerSetIsMerged)
{
    params.modules["true_negative_detector"] = moduleEntry("true_negative_detector", "FAKE");
    auto pipeline = make();
    ICandidates3D* raw = nullptr;
    ParameterSet callers;
    callers.set("segmentor_key", 99);
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &raw, &callers), RESULT_OK);
    // Taken into a unique_ptr straight away so the list is freed even if a check below stops the
    // test.
    std::unique_ptr<ICandidates3D> out(raw);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), 1u);
    int kept = 0;
    callers["segmentor_key"] >> kept;
    EXPECT_EQ(kept, 99);
    EXPECT_EQ(script.role("true_negative_detector").runs.load(), 1);
}

// ------------------------------------------------------------------ reset and queries

TEST_F(PipelineTest, StageResetFailuresGiveTheLastInStartOrderAndSkipTheActionModules)
{
    params.modules["action_module_0"] = moduleEntry("action_module_0", "FAKE");
    auto pipeline = make();
    Role& action = script.role("action_module/0");
    const int actionResets = action.resets.load();
    // Two failures at once: segmentor/0 gives BAD_PARAMETER and the later tracker gives FAILURE,
    // so FAILURE is expected.
    script.role("segmentor/0").resetResult = RESULT_BAD_PARAMETER;
    script.role("tracker").resetResult = RESULT_FAILURE;
    EXPECT_EQ(pipeline->reset(PhysicalROI()), RESULT_FAILURE);
    // Some stage failed, so the action modules were not reset.
    EXPECT_EQ(action.resets.load(), actionResets);
    // The validator is never reset; the stages got the pipeline's zone.
    EXPECT_EQ(script.role("prediction_validator").resets.load(), 0);
    // Stages are reset with the pipeline's current zone, which is not necessarily the argument
    // passed in.
    EXPECT_EQ(script.role("dense_stereo").resetZones.back(), pipeline->getCurrentRoi());

    script.role("tracker").resetResult = RESULT_OK;
    // With the tracker fixed, only the segmentor fails, so its result comes through.
    EXPECT_EQ(pipeline->reset(PhysicalROI()), RESULT_BAD_PARAMETER);
    script.role("segmentor/0").resetResult = RESULT_OK;
    EXPECT_EQ(pipeline->reset(PhysicalROI()), RESULT_OK);
    // With every stage succeeding, the action modules are reset once more.
    EXPECT_EQ(action.resets.load(), actionResets + 1);
}

// After reset with a bounded zone, the ROI handler is in window state. The pipeline's current zone
// is the handler's ROI, not the zone passed in, and the stages receive that zone.
TEST_F(PipelineTest, TheCurrentZoneIsTheHandlersAfterAResetAndFramesRunInTheWindow)
{
    auto pipeline = make();
    PhysicalROI zone;
    // A box bounded on all three axes.
    zone.box3D = box(-60.0f, 60.0f, -50.0f, 50.0f, 350.0f, 450.0f);
    ASSERT_EQ(pipeline->reset(zone), RESULT_OK);
    EXPECT_EQ(pipeline->getCache().m_physicalRoiHandler->getState(), zarun::ROI_HANDLER_WINDOW);
    EXPECT_EQ(pipeline->getCurrentRoi(), pipeline->getCache().m_physicalRoiHandler->getRoi());
    // The handler derives its own ROI from the box, so it differs from the argument.
    EXPECT_FALSE(pipeline->getCurrentRoi() == zone);
    EXPECT_EQ(script.role("tracker").resetZones.back(), pipeline->getCurrentRoi());
    ListCandidates3D out;
    // A frame still runs inside the window.
    EXPECT_EQ(run(*pipeline, &out), RESULT_OK);
}

// A frame fills the intermediate results, reset clears them, and the next frame works from the
// cleared state.
TEST_F(PipelineTest, ResetEmptiesTheListsAndTheIntermediateResults)
{
    auto pipeline = make();
    ListCandidates3D out;
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    EXPECT_FALSE(pipeline->getIntermediateResults().empty());
    ASSERT_EQ(pipeline->reset(PhysicalROI()), RESULT_OK);
    EXPECT_TRUE(pipeline->getIntermediateResults().empty());
    ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
    EXPECT_EQ(out.size(), 1u);
}

// getModules lists the stages in start order, one entry per camera for the per-camera stages,
// without dense stereo, and with the optional modules at the end when present.
TEST_F(PipelineTest, GetModulesListsTheStagesInOrderWithoutDenseStereo)
{
    params.modules["action_module_0"] = moduleEntry("action_module_0", "FAKE");
    params.modules["true_negative_detector"] = moduleEntry("true_negative_detector", "FAKE");
    auto pipeline = make();
    std::vector<zarun::BaseModule*> modules;
    ASSERT_EQ(pipeline->getModules(modules), RESULT_OK);
    std::vector<std::string> names;
    for (auto* m : modules) names.push_back(m->getName());
    EXPECT_EQ(names, (std::vector<std::string>{"FakeValidator", "FakeSegmentor", "FakeSegmentor", "FakeDetector",
                                               "FakeDetector", "FakeRemover2D", "FakeRemover2D", "FakeSparseStereo",
                                               "FakeRemover3D", "FakePrioritizer", "FakeTracker", "FakeContextSupport",
                                               "FakeAction", "FakeTrueNegative"}));
}

// The fake detectors have no template data. getInfo therefore fails and leaves the info untouched,
// and seeding fails but still resets the feedback.
TEST_F(PipelineTest, DetectorsWithoutTemplateDataRefuseInfoAndSeedButResetTheFeedback)
{
    auto pipeline = make();
    zarun::PIPELINE_INFO info{};
    // A sentinel value: it must survive the failed call.
    info.masterMinScale = 7.0f;
    sink.clear();
    EXPECT_EQ(pipeline->getInfo(info), RESULT_FAILURE);
    EXPECT_EQ(info.masterMinScale, 7.0f);
    // The failed getInfo emits exactly two reports.
    EXPECT_EQ(sink.count(), 2u);

    sink.clear();
    // Arguments: a point for each camera, two widths and two angles.
    EXPECT_EQ(pipeline->seedTracking(nextFrame(), {100, 80}, {80, 80}, 15.0f, 15.0f, 0.0f, 0.0f), RESULT_FAILURE);
    EXPECT_TRUE(sink.contains("no template data"));
    // The feedback was reset with a usable period.
    EXPECT_GT(pipeline->getCache().m_feedbackCand->getFramePeriod(), 0.0f);
}

// registerCallback passes the callback on to the action modules and the true-negative detector.
TEST_F(PipelineTest, RegisterCallbackReachesTheActionModulesAndTheTrueNegativeDetector)
{
    params.modules["action_module_1"] = moduleEntry("action_module_1", "FAKE");
    params.modules["true_negative_detector"] = moduleEntry("true_negative_detector", "FAKE");
    auto pipeline = make();
    EXPECT_EQ(pipeline->registerCallback([](zarun::ZARUN_EVENT, void*, size_t) { return RESULT_OK; }), RESULT_OK);
    std::vector<zarun::BaseModule*> modules;
    ASSERT_EQ(pipeline->getModules(modules), RESULT_OK);
    // With only action_module_1 and the true-negative detector added, the list has twelve base
    // stages, the action module at index 12 and the detector at 13.
    auto* action = dynamic_cast<zarun::ActionModule*>(modules[12]);
    auto* tn = dynamic_cast<zarun::TrueNegativeDetector*>(modules[13]);
    ASSERT_NE(action, nullptr);
    ASSERT_NE(tn, nullptr);
    EXPECT_TRUE(static_cast<bool>(action->m_eventCallback));
    EXPECT_TRUE(static_cast<bool>(tn->m_eventCallback));
}

// The real template matcher as candidate detector: a small generated
// database (rotations -30, 0, 30 at scale 100) in ZARUN_DATA.
data_abstraction::ParameterSet templateMatcherParams()
{
    const std::filesystem::path file = PipelineDataFolders::zarunData / "seed_templates" / "fingers.yml";
    if (!std::filesystem::exists(file)) {
        fixtures::FingerTemplateOptions options;
        options.rotations = {-30, 0, 30};
        options.scales = {100};
        EXPECT_EQ(fixtures::writeFingerTemplates(file, options), RESULT_OK);
    }
    data_abstraction::ParameterSet p;
    p.set("block_size", 4);
    // Relative folder name; the same name is used under zarunData above.
    p.set("template_folder_path", std::string("seed_templates"));
    p.set("template_modalities", std::vector<std::string>{"SilhouetteGradient"});
    p.set("match_thresh_names", std::vector<std::string>{"finger"});
    p.set("match_thresh_values", std::vector<float>{80.0f});
    p.set("min_finger_width", 5);
    p.set("max_finger_width", 40);
    p.set("max_num_matches", -1);
    p.set("tm_crop_margin", 4);
    p.set("tm_feedback_max_scale_delta", 0.3f);
    p.set("tm_feedback_max_rot_delta", 30);
    p.set("tm_feedback_max_num_candidates", 1);
    p.set("crop_image_based_on_prediction", false);
    p.set("sort_using_tip_proximity", false);
    return p;
}

// With template matchers as the two detectors, getInfo reports each matcher's scale range and
// seedTracking builds one selected candidate whose templates come from the matchers' database.
TEST_F(PipelineTest, TemplateMatchersFillTheInfoAndSeedATrackFromTheirDatabase)
{
    params.modules["candidate_detector"] = moduleEntry("candidate_detector", "TEMPLATE_MATCHER", templateMatcherParams());
    auto pipeline = make();
    std::vector<zarun::BaseModule*> modules;
    ASSERT_EQ(pipeline->getModules(modules), RESULT_OK);
    // Indices 3 and 4 are the two per-camera detectors, in getModules order.
    auto* master = dynamic_cast<zarun::TemplateMatcherInterface*>(modules[3]);
    auto* slave = dynamic_cast<zarun::TemplateMatcherInterface*>(modules[4]);
    ASSERT_NE(master, nullptr);
    ASSERT_NE(slave, nullptr);

    zarun::PIPELINE_INFO info{};
    // Set only to check that getInfo leaves the timestamp alone.
    info.timeStamp = 77;
    ASSERT_EQ(pipeline->getInfo(info), RESULT_OK);
    EXPECT_EQ(info.masterMinScale, master->getScaleRange().first);
    EXPECT_EQ(info.masterMaxScale, master->getScaleRange().second);
    EXPECT_EQ(info.slaveMinScale, slave->getScaleRange().first);
    EXPECT_EQ(info.slaveMaxScale, slave->getScaleRange().second);
    EXPECT_EQ(info.timeStamp, 77u);

    ZarunFrame& frame = nextFrame();
    // Both points share nearly the same row. The angles 29.6 and -0.4 are expected to land on the
    // database's 30 and 0 rotations.
    ASSERT_EQ(pipeline->seedTracking(frame, {320, 200}, {300, 204}, 15.0f, 15.0f, 29.6f, -0.4f), RESULT_OK);
    const auto& seeded = pipeline->getCache().m_feedbackCand->getCandidates();
    ASSERT_EQ(seeded.size(), 1u);
    const data_abstraction::TrackerCandidate& c = seeded[0];
    EXPECT_TRUE(c.selected);
    EXPECT_EQ(c.u, 320.0f);
    EXPECT_EQ(c.v, 200.0f);
    // 20 equals the difference of the two u coordinates, 320 - 300.
    EXPECT_EQ(c.d, 20.0f);
    data_abstraction::Candidate3D expected;
    expected.u = 320.0f;
    expected.v = 200.0f;
    expected.d = 20.0f;
    // The expected 3-D position comes from the same handler's reprojection of (320, 200, 20).
    pipeline->getCache().m_physicalRoiHandler->reproject2Dto3D(expected);
    EXPECT_FLOAT_EQ(c.x, expected.x);
    EXPECT_FLOAT_EQ(c.z, expected.z);
    // The feedback takes the timestamp of the first camera of the seeding frame.
    EXPECT_EQ(pipeline->getCache().m_feedbackCand->getTimestamp(), frame.timeStamp[0]);

    const auto& database = master->getMatcher()->getLineMod()->getDatabase(0);
    const float baseWidth = static_cast<float>(database.getEntry(database.poseIndex(0, 1.0f)).getWidth());
    // The expected template scale: 15 physical units converted to pixels at the candidate's depth,
    // divided by the pixel width of the rotation-0, scale-1.0 template.
    const float scale = pipeline->getCache().m_physicalRoiHandler->physicalWidth2Pixels(15.0f, c.z) / baseWidth;
    for (int camera = 0; camera < 2; ++camera) {
        SCOPED_TRACE(camera);
        EXPECT_EQ(c.templateRef[camera].getDatabase(), &database);
        // Camera 0 gets rotation 30, from 29.6; camera 1 gets rotation 0, from -0.4.
        const int rotation = camera == 0 ? 30 : 0;
        EXPECT_EQ(c.templateRef[camera].getIndex(), database.poseIndex(rotation, scale));
        EXPECT_EQ(database.getEntry(c.templateRef[camera].getIndex()).getRotation(), rotation);
    }
    // The next frame starts from the seed: prioritisation and the tracker were reset.
    EXPECT_GE(script.role("candidate_prioritization").resets.load(), 2);
    EXPECT_GE(script.role("tracker").resets.load(), 2);
}

// ------------------------------------------------------------------ offline

TEST_F(PipelineTest, OfflineModeWritesOneResultsRecordPerFrameAndTheOtherFilesOnce)
{
    // The same run in both modes: only offline mode writes the three files, and online mode leaves
    // all three empty.
    for (zarun::PIPELINE_MODE mode : {zarun::PIPELINE_MODE_OFFLINE, zarun::PIPELINE_MODE_ONLINE}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        auto pipeline = make(zarun::TRACKING, mode);
        // The files are set up in a temporary folder owned by this iteration.
        ASSERT_EQ(pipeline->initIntermediateResults(dir.str()), RESULT_OK);
        ListCandidates3D out;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(run(*pipeline, &out), RESULT_OK);
        // Destroying the pipeline before reading, so the files are read only after it is gone.
        pipeline.reset();
        const std::string results = readFile(dir / "InterRlt.csv");
        const std::string zone = readFile(dir / "InteractionZoneInfo.csv");
        const std::string templates = readFile(dir / "TemplateMap.csv");
        if (mode == zarun::PIPELINE_MODE_ONLINE) {
            EXPECT_TRUE(results.empty());
            EXPECT_TRUE(zone.empty());
            EXPECT_TRUE(templates.empty());
            continue;
        }
        // One record per frame, numbered from 1; the check for 4 below makes sure no extra record
        // was written.
        for (const char* line : {"frameNum,1", "frameNum,2", "frameNum,3"}) {
            EXPECT_NE(results.find(line), std::string::npos) << line << "\n" << results;
        }
        EXPECT_EQ(results.find("frameNum,4"), std::string::npos);
        for (const char* tag : {"timestamp,", "SST,", "OR3,", "PRI,", "time,"}) {
            EXPECT_NE(results.find(tag), std::string::npos) << tag;
        }
        EXPECT_NE(zone.find("frame_width,640"), std::string::npos) << zone;
        // find and rfind agreeing means "frame_width" appears once, so the zone info was written
        // once, not per frame.
        EXPECT_EQ(zone.find("frame_width"), zone.rfind("frame_width"));
        // Without a template matcher there is no template map to write.
        EXPECT_TRUE(templates.empty());
        // No template matcher exists, so the template map is reported as unavailable and left
        // empty.
        EXPECT_TRUE(sink.contains("Impossible to get the template map info"));
    }
}

} // namespace
} // namespace halvern_sdk::test
