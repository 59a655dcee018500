/*
 * Tests the prefetcher/executer pipeline built over the stage doubles: how init and reset handle
 * missing, unknown and failing stages, how each stage's parameters are assembled, the one-frame
 * lag of its output, and how the executer and the prefetcher pair stop. The fixture wraps the
 * sparse-stereo factory so that the type "STAMPING" yields a double that writes each frame's
 * master time stamp into its candidates, which lets a test tell which frame a returned list came
 * from. Script records each role's calls, threads and scripted results, and the stage doubles
 * report to it. Most tests build a pipeline with make() and feed it frames from nextFrame(), whose
 * storage lives until the test ends.
 */
#include "zarun/pipeline/PrefetcherExecuterPipeline.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "zarun/pipeline/PipelineFactory.h"

namespace halvern_sdk::test {
namespace {

// Set at namespace scope so the environment is registered before the tests run. Every
// pipelineParams() call reads its rectification, which exists only after the environment's SetUp
// has run.
const auto* const kFolders = installPipelineDataFolders();

using data_abstraction::ListCandidates3D;
using data_abstraction::PIPELINE_PARAMS;
using zarun::PrefetcherExecuterPipeline;

// Tells apart the 3-D results of different frames: sparse stereo's
// candidates carry the master time stamp of the frame they came from.
class StampingSparseStereo : public FakeSparseStereo {
public:
    using FakeSparseStereo::FakeSparseStereo;
    // Delegates to the base double, then overwrites y of every candidate in m_list with the
    // frame's master stamp, so a frame stamped 1033 gives y = 1033.0f. The base's result is
    // returned unchanged, including a failure.
    RESULT process(const ZarunFrame& frame, const ICandidates2D& master, const ICandidates2D& slave,
                   ICandidates3D** out, ParameterSet* ir) override
    {
        const RESULT r = FakeSparseStereo::process(frame, master, slave, out, ir);
        // The iterator is owned here and freed at scope end; the loop uses the first/isDone/next
        // protocol.
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(m_list.createIterator());
        for (auto* c = it->first(); !it->isDone(); c = it->next()) c->y = static_cast<float>(frame.timeStamp[0]);
        return r;
    }
};

// Members are built in declaration order, so script exists before factories binds to it. params is
// filled by pipelineParams(), which needs the installed data folders.
struct PrefetcherTest : ::testing::Test {
    CapturingSink sink;
    Script script;
    DoubleFactories factories{script};
    PIPELINE_PARAMS params = pipelineParams();
    std::vector<std::unique_ptr<OwnedFrame>> frames;

    PrefetcherTest()
    {
        params.name = "PREFETCHER_EXECUTER_PIPELINE";
        // The wrapped factory captures the previous sparse-stereo factory by value, so every type
        // other than "STAMPING" still resolves as it did before.
        zarun::StageFactories f = zarun::resolvedStageFactories();
        Script* s = &script;
        auto fallback = f.sparseStereo;
        f.sparseStereo = [s, fallback](const std::string& t, PIPELINE_STATE st,
                                       const ZarunCache& c) -> std::unique_ptr<zarun::SparseStereo> {
            if (t == "STAMPING") return std::make_unique<StampingSparseStereo>(*s, st, c);
            return fallback(t, st, c);
        };
        // The factories are installed from the constructor, so they are in place before any test
        // body builds a pipeline.
        zarun::setStageFactories(f);
        // Points the fixture's sparse-stereo entry at the stamping double; tests that call
        // pipelineParams() themselves get plain "FAKE" stages instead.
        params.modules["sparse_stereo"] = moduleEntry("sparse_stereo", "STAMPING");
    }

    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; a failed
    // init or reset is recorded, and the pipeline is still returned.
    std::unique_ptr<PrefetcherExecuterPipeline> make()
    {
        auto pipeline = std::make_unique<PrefetcherExecuterPipeline>(zarun::PIPELINE_MODE_ONLINE, params,
                                                                     zarun::TRACKING);
        EXPECT_EQ(pipeline->init(), RESULT_OK);
        EXPECT_EQ(pipeline->reset(PhysicalROI()), RESULT_OK);
        return pipeline;
    }

    // A new raw pair each call with master time stamp 1000 + 33 n.
    ZarunFrame& nextFrame()
    {
        // The size is read before the push, so the first frame gets stamp 1000 and index 0 and the
        // second 1033 and index 1. Frames sit behind unique_ptr, so references handed out earlier
        // stay valid when the vector grows.
        frames.push_back(std::make_unique<OwnedFrame>(
            makeRawFrame(480, 640, 1000 + 33 * frames.size(), static_cast<int>(frames.size()))));
        return frames.back()->frame;
    }

    // Collects the y of every candidate, which StampingSparseStereo set to the source frame's
    // master stamp.
    static std::vector<float> stamps(const ICandidates3D& list)
    {
        std::vector<float> out;
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(list.createIterator());
        for (auto* c = it->first(); !it->isDone(); c = it->next()) out.push_back(c->y);
        return out;
    }

    // Waits (10 s at most) until the role ran `runs` times and returned.
    static bool ranTimes(Role& role, int runs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Both conditions are needed: a run count reached while the stage is still inside its call
        // does not count until finished is set. Polls every 1 ms.
        while (!(role.runs.load() >= runs && role.finished.load())) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
};

// For each case the pipeline is built from a modified copy of params. The case then checks init's
// result and the exact sequence of level-2 reports, each of which must come from kInit. Removing
// segmentor and tracker reports only the segmentor, so init stops at the first missing required
// module. Both unknown types are reported, so creation failures are gathered before init returns.
// Unknown optional modules are reported too, yet init still succeeds.
TEST_F(PrefetcherTest, InitRefusesMissingModulesAndReportsEveryUnknownType)
{
    const std::string kInit = "PrefetcherExecuterPipeline::init";
    struct Case {
        const char* name;
        std::vector<std::string> remove;
        std::vector<std::pair<std::string, std::string>> types;
        std::vector<std::string> messages;
        RESULT expected;
    };
    const std::vector<Case> cases = {
        {"segmentor first", {"segmentor", "tracker"}, {}, {"Module SEGMENTOR not found!"}, RESULT_BAD_PARAMETER},
        {"detector", {"candidate_detector"}, {}, {"Module candidate_detector not found!"}, RESULT_BAD_PARAMETER},
        {"remover 2d", {"outlier_remover_2d"}, {}, {"Module outlier_remover_2d not found!"}, RESULT_BAD_PARAMETER},
        {"sparse", {"sparse_stereo"}, {}, {"Module sparse_stereo not found!"}, RESULT_BAD_PARAMETER},
        {"remover 3d", {"outlier_remover_3d"}, {}, {"Module outlier_remover_3d not found!"}, RESULT_BAD_PARAMETER},
        {"prioritization",
         {"candidate_prioritization"},
         {},
         {"Module candidate_prioritization not found!"},
         RESULT_BAD_PARAMETER},
        {"tracker last", {"tracker"}, {}, {"Module tracker not found!"}, RESULT_BAD_PARAMETER},
        {"two unknown types",
         {},
         {{"sparse_stereo", "BOGUS"}, {"tracker", "ALSO_BOGUS"}},
         {"Cannot create sparse_stereo: BOGUS", "Cannot create tracker: ALSO_BOGUS"},
         RESULT_BAD_PARAMETER},
        {"unknown optional modules",
         {},
         {{"action_module", "BOGUS"}, {"true_negative_detector", "BOGUS"}},
         {"Cannot create action_module: BOGUS", "Cannot create true_negative_detector: BOGUS"},
         RESULT_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the sink so that reports from the previous case do not count.
        sink.clear();
        PIPELINE_PARAMS p = params;
        for (const std::string& key : c.remove) p.modules.erase(key);
        // Replaces an entry, or adds one, with the case's type.
        for (const auto& [key, type] : c.types) p.modules[key] = moduleEntry(key, type);
        PrefetcherExecuterPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, p, zarun::TRACKING);
        EXPECT_EQ(pipeline.init(), c.expected);
        std::vector<std::string> seen;
        for (const Report& r : sink.reports()) {
            // Only level-2 reports take part in the comparison.
            if (r.level != 2) continue;
            seen.push_back(r.message);
            EXPECT_EQ(r.context, kInit);
        }
        EXPECT_EQ(seen, c.messages);
    }
}

// Every stage must see its own entry's keys and also the pipeline's keys beneath them. The entry's
// shared_key = 2 must win over the pipeline's shared_key = 1, and only_pipeline must come through
// from the pipeline. Stages run per camera appear as role/0 and role/1.
TEST_F(PrefetcherTest, EachStageIsInitialisedFromItsOwnEntryWithThePipelinesKeysBeneath)
{
    const std::vector<std::pair<std::string, std::string>> stages = {
        {"segmentor/0", "segmentor"},
        {"segmentor/1", "segmentor"},
        {"candidate_detector/0", "candidate_detector"},
        {"candidate_detector/1", "candidate_detector"},
        {"outlier_remover_2d/0", "outlier_remover_2d"},
        {"outlier_remover_2d/1", "outlier_remover_2d"},
        {"sparse_stereo", "sparse_stereo"},
        {"outlier_remover_3d", "outlier_remover_3d"},
        {"candidate_prioritization", "candidate_prioritization"},
        {"action_module/0", "action_module"},
        {"tracker", "tracker"},
        {"true_negative_detector", "true_negative_detector"},
    };
    params.params.set("only_pipeline", 7);
    params.params.set("shared_key", 1);
    for (const auto& [role, key] : stages) {
        // pipelineParams() has no action_module or true_negative_detector entry, so both are added
        // here as FAKE.
        if (params.modules.count(key) == 0) params.modules[key] = moduleEntry(key, "FAKE");
        params.modules[key].params.set("own_key", key);
        params.modules[key].params.set("shared_key", 2);
    }
    auto pipeline = make();
    for (const auto& [role, key] : stages) {
        SCOPED_TRACE(role);
        ASSERT_TRUE(script.role(role).initialised);
        const ParameterSet& seen = script.role(role).initParams;
        std::string own;
        int shared = 0;
        seen["own_key"] >> own;
        seen["shared_key"] >> shared;
        EXPECT_EQ(own, key);
        EXPECT_EQ(shared, 2);
        EXPECT_TRUE(seen.isDefined("only_pipeline"));
    }
    // The standard pipeline's own stages are neither made nor initialised.
    for (const char* role : {"prediction_validator", "dense_stereo", "context_support"}) {
        // Guarded by has(), so a role that was never created passes.
        EXPECT_FALSE(script.has(role) && script.role(role).initialised) << role;
    }
    std::vector<zarun::BaseModule*> modules;
    ASSERT_EQ(pipeline->getModules(modules), RESULT_OK);
    std::vector<std::string> names;
    for (auto* m : modules) names.push_back(m->getName());
    // getModules lists the stages in this order, one per camera for the 2-D stages, then the
    // single 3-D stages, the action module, the tracker and the true-negative detector.
    EXPECT_EQ(names, (std::vector<std::string>{"FakeSegmentor", "FakeSegmentor", "FakeDetector", "FakeDetector",
                                               "FakeRemover2D", "FakeRemover2D", "FakeSparseStereo",
                                               "FakeRemover3D", "FakePrioritizer", "FakeAction", "FakeTracker",
                                               "FakeTrueNegative"}));
}

// Without the optional modules the map still gains an entry for every key
// that inherits the pipeline's parameters, named by its key.
TEST_F(PrefetcherTest, TheMapGainsAnEntryForEveryInheritingKey)
{
    // Set on the pipeline's parameters only, so that every inheriting entry of the resulting map
    // can be checked for it.
    params.params.set("only_pipeline", 7);
    auto pipeline = make();
    const auto& modules = pipeline->getParams().modules;
    for (const char* key : {"segmentor", "candidate_detector", "outlier_remover_2d", "sparse_stereo",
                            "outlier_remover_3d", "candidate_prioritization", "action_module", "tracker",
                            "true_negative_detector", "visualization_param"}) {
        SCOPED_TRACE(key);
        auto entry = modules.find(key);
        ASSERT_NE(entry, modules.end());
        EXPECT_EQ(entry->second.name, key);
        EXPECT_TRUE(entry->second.params.isDefined("only_pipeline"));
    }
    // context_support is in the map, from pipelineParams(), yet does not inherit the pipeline's
    // keys.
    EXPECT_FALSE(modules.at("context_support").params.isDefined("only_pipeline"));
}

// Each case first runs a reset that passes, to record the action module's baseline reset count,
// then scripts failures and resets again. When several stages fail in parallel, the result is the
// one from the last stage in start order: segmentor/0 gives BAD_PARAMETER and tracker gives
// FAILURE, so the answer is FAILURE, with nothing reported. A thrown reset becomes FAILURE with a
// report. The action module is reset only after the parallel resets pass, so its count grows only
// in the last case.
TEST_F(PrefetcherTest, StageResetFailuresGiveTheLastInOrderAndTheActionModuleComesAfterThem)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, RESULT>> resetResults;
        std::string throwing;
        RESULT expected;
        const char* report; // a part of the one error report; null: none
        int actionResets;
    };
    const std::vector<Case> cases = {
        // The last failure in start order is the answer; nothing is reported.
        {"parallel failures", {{"segmentor/0", RESULT_BAD_PARAMETER}, {"tracker", RESULT_FAILURE}}, "",
         RESULT_FAILURE, nullptr, 0},
        {"one parallel failure", {{"outlier_remover_3d", RESULT_BAD_PARAMETER}}, "", RESULT_BAD_PARAMETER, nullptr,
         0},
        {"a thrown reset", {}, "candidate_detector/1", RESULT_FAILURE,
         "Candidate detector reset failed: reset exploded", 0},
        // Reset after the parallel ones passed, its failure reported.
        {"the action module", {{"action_module/0", RESULT_NOT_IMPLEMENTED}}, "", RESULT_NOT_IMPLEMENTED,
         "RESULT: -4", 1},
    };
    PIPELINE_PARAMS p = pipelineParams();
    // The action module is added so that its reset, which follows the others, can be observed.
    p.modules["action_module"] = moduleEntry("action_module", "FAKE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case's doubles report to a fresh Script, so scripted results do not carry over
        // between cases.
        Script local;
        DoubleFactories doubles(local);
        PrefetcherExecuterPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, p, zarun::TRACKING);
        ASSERT_EQ(pipeline.init(), RESULT_OK);
        ASSERT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
        const int actionResets = local.role("action_module/0").resets.load();
        for (const auto& [role, result] : c.resetResults) local.role(role).resetResult = result;
        if (!c.throwing.empty()) local.role(c.throwing).resetThrows = true;
        sink.clear();
        EXPECT_EQ(pipeline.reset(PhysicalROI()), c.expected);
        std::vector<std::string> reports;
        for (const Report& r : sink.reports()) {
            if (r.level == 2) reports.push_back(r.message);
        }
        if (c.report == nullptr) {
            EXPECT_TRUE(reports.empty());
        } else {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_NE(reports[0].find(c.report), std::string::npos) << reports[0];
        }
        // Zero extra resets in the failing cases shows that the action module is skipped when a
        // parallel reset fails.
        EXPECT_EQ(local.role("action_module/0").resets.load(), actionResets + c.actionResets);
    }
}

// The first call returns an empty list because no job has finished yet. Call n returns the
// candidates of frame n - 1: n = 1 gives stamp 1000 and n = 4 gives 1099. owned frees the list
// allocated on the first call; later calls fill the same list through out.
TEST_F(PrefetcherTest, EachCallGivesTheResultOfTheFrameBefore)
{
    auto pipeline = make();
    ICandidates3D* out = nullptr;
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
    std::unique_ptr<ICandidates3D> owned(out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), 0u);
    for (int n = 1; n < 5; ++n) {
        ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
        EXPECT_EQ(stamps(*out), std::vector<float>{static_cast<float>(1000 + 33 * (n - 1))}) << n;
    }
    // Both cameras' 2-D stages ran on their own threads, the 3-D stages on a third.
    for (const char* role : {"segmentor/0", "segmentor/1", "tracker"}) {
        // One recorded thread per role, and never the test's own thread, shows that the stages ran
        // on workers.
        EXPECT_EQ(script.role(role).threads.size(), 1u) << role;
        EXPECT_EQ(script.role(role).threads.count(std::this_thread::get_id()), 0u) << role;
    }
    EXPECT_NE(*script.role("segmentor/0").threads.begin(), *script.role("segmentor/1").threads.begin());
    // No stage of the standard pipeline that this one leaves out runs.
    for (const char* role : {"prediction_validator", "dense_stereo", "context_support"}) {
        EXPECT_FALSE(script.has(role) && script.role(role).runs.load() > 0) << role;
    }
}

// The pipeline fills the list the caller passes in. The second call writes frame 0's stamp, 1000,
// into mine. The job for frame 1 is still in flight at the reset and is dropped, so the next call
// leaves mine untouched: it still holds the hand-made candidate with y = 2. The call after that
// returns the third frame's stamp, 1000 + 66.
TEST_F(PrefetcherTest, AfterAResetTheCallerKeepsItsListAndTheJobInFlightIsDropped)
{
    auto pipeline = make();
    ListCandidates3D mine;
    mine.add(candidate3D(1.0f, 2.0f, 3.0f));
    ICandidates3D* out = &mine;
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
    EXPECT_EQ(stamps(mine), std::vector<float>{1000.0f});
    mine.clear();
    mine.add(candidate3D(1.0f, 2.0f, 3.0f));
    ASSERT_EQ(pipeline->reset(PhysicalROI()), RESULT_OK);
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
    EXPECT_EQ(out, &mine);
    EXPECT_EQ(stamps(mine), std::vector<float>{2.0f});
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
    EXPECT_EQ(stamps(mine), std::vector<float>{1000.0f + 66.0f});
}

// The 2-D stages fail on call 0. The tracker and sparse stereo fail only on call 1, because 3-D
// results come back one call late. Once a stage has failed, every later call returns its result,
// also after a reset, without running the stage again.
TEST_F(PrefetcherTest, AFailingStageStopsItsWorkerAndItsResultIsReturnedFromThenOn)
{
    struct Case {
        const char* role;
        RESULT result;
        bool throws;
        int failingCall; // the call that returns the failure first (0-based)
    };
    const std::vector<Case> cases = {
        {"segmentor/1", RESULT_BAD_PARAMETER, false, 0},
        {"candidate_detector/0", RESULT_FAILURE, true, 0},
        {"tracker", RESULT_NOT_IMPLEMENTED, false, 1},
        {"sparse_stereo", RESULT_FAILURE, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        Script local;
        DoubleFactories doubles(local);
        local.role(c.role).result = c.result;
        local.role(c.role).throws = c.throws;
        PIPELINE_PARAMS p = pipelineParams();
        PrefetcherExecuterPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, p, zarun::TRACKING);
        ASSERT_EQ(pipeline.init(), RESULT_OK);
        ASSERT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
        ICandidates3D* out = nullptr;
        std::unique_ptr<ICandidates3D> owned;
        for (int call = 0; call < c.failingCall; ++call) {
            ASSERT_EQ(pipeline.processImpl(nextFrame(), &out, nullptr), RESULT_OK);
            owned.reset(out);
        }
        EXPECT_EQ(pipeline.processImpl(nextFrame(), &out, nullptr), c.result);
        const int runs = local.role(c.role).runs.load();
        // Every later call answers at once, also after a reset, and runs nothing.
        EXPECT_EQ(pipeline.processImpl(nextFrame(), &out, nullptr), c.result);
        // The reset's own result is ignored; only the next call's answer and the unchanged run
        // count are checked.
        pipeline.reset(PhysicalROI());
        EXPECT_EQ(pipeline.processImpl(nextFrame(), &out, nullptr), c.result);
        EXPECT_EQ(local.role(c.role).runs.load(), runs);
        // Takes ownership of the list out points at last, unless owned already holds it, so that
        // it is freed exactly once.
        if (out != owned.get()) owned.reset(out);
    }
}

TEST_F(PrefetcherTest, ActionModuleOnlyUnderItsOwnKeyAndWithoutTrueNegativeDetectorTheTrackerGivesTheOutput)
{
    // An entry under "action_module_0" is not picked up: only the ten default stages are listed.
    params.modules["action_module_0"] = moduleEntry("action_module_0", "FAKE");
    {
        auto pipeline = make();
        std::vector<zarun::BaseModule*> modules;
        ASSERT_EQ(pipeline->getModules(modules), RESULT_OK);
        EXPECT_EQ(modules.size(), 10u);
    }
    params.modules["action_module"] = moduleEntry("action_module", "FAKE");
    params.modules["true_negative_detector"] = moduleEntry("true_negative_detector", "FAKE");
    auto pipeline = make();
    std::vector<zarun::BaseModule*> modules;
    ASSERT_EQ(pipeline->getModules(modules), RESULT_OK);
    EXPECT_EQ(modules.size(), 12u);
    ICandidates3D* out = nullptr;
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
    std::unique_ptr<ICandidates3D> owned(out);
    // The second call returns frame 0's result. The true-negative detector may still be running
    // when the call returns, so ranTimes waits for it.
    ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
    EXPECT_EQ(out->size(), 1u);
    EXPECT_TRUE(ranTimes(script.role("true_negative_detector"), 1));
}

TEST_F(PrefetcherTest, FramesReachTheStagesRectifiedAndTheCacheFollowsThem)
{
    auto pipeline = make();
    ICandidates3D* out = nullptr;
    ZarunFrame& raw = nextFrame();
    ASSERT_EQ(pipeline->processImpl(raw, &out, nullptr), RESULT_OK);
    std::unique_ptr<ICandidates3D> owned(out);
    zarun::ZarunCache& cache = pipeline->getCache();
    // The cache keeps the frames the stages received. The front frame has the caller's master
    // stamp but a different image buffer, so the stages saw a rectified copy rather than the
    // caller's pixels.
    ASSERT_FALSE(cache.m_remappedFrameBuffer->buffer.empty());
    const ZarunFrame& rectified = cache.m_remappedFrameBuffer->buffer.front();
    EXPECT_EQ(rectified.timeStamp[0], raw.timeStamp[0]);
    EXPECT_NE(rectified.image[0], raw.image[0]);
}

TEST_F(PrefetcherTest, AStopDuringAJobLetsItFinishAndSignalDone)
{
    // The pipeline is built only for its cache; the executer below is run directly with its own
    // doubles.
    auto pipeline = make(); // for a cache the stages can hold
    const ZarunCache& cache = pipeline->getCache();
    FakeSparseStereo sparse(script, zarun::TRACKING, cache);
    FakeRemover3D remover(script, zarun::TRACKING, cache);
    FakePrioritizer prioritizer(script, zarun::TRACKING, cache);
    FakeTracker tracker(script, zarun::TRACKING, cache);
    ParameterSet none;
    remover.init(none);
    prioritizer.init(none);
    // The 300 ms delay keeps sparse stereo busy long enough for the stop to arrive during the job.
    script.role("sparse_stereo").delay = std::chrono::milliseconds(300);
    const int trackerRuns = script.role("tracker").runs.load();
    const int sparseRuns = script.role("sparse_stereo").runs.load();

    zarun::DoneSignal done;
    zarun::Executer executer;
    ASSERT_EQ(executer.setModules(&sparse, &remover, &prioritizer, nullptr, &tracker, nullptr, &done), RESULT_OK);
    RESULT result = RESULT_OK;
    // Set before the worker thread starts; after the stop the test expects running() to be false.
    executer.setRunning();
    std::thread worker([&] { executer(result); });
    data_abstraction::ListCandidates2D master;
    master.add(candidate2D(10.0f, 20.0f));
    ICandidates3D* output = nullptr;
    ParameterSet intermediates;
    ZarunFrame& frame = nextFrame();
    // Posts only a master list, with one candidate and no slave list.
    executer.post(frame, {&master, nullptr}, &output, &intermediates);
    // The stop comes while sparse stereo works on the job.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits until sparse stereo's run count changes, or 10 s have passed, before stopping.
    while (script.role("sparse_stereo").runs.load() == sparseRuns && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    executer.requestStop(); // waits for the job in flight
    worker.join();
    std::unique_ptr<ICandidates3D> owned(output);
    // The job in flight completed through the tracker, gave one candidate and set done, even
    // though a stop was requested.
    EXPECT_EQ(script.role("tracker").runs.load(), trackerRuns + 1);
    EXPECT_EQ(result, RESULT_OK);
    EXPECT_FALSE(executer.running());
    EXPECT_TRUE(done.flag.load());
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->size(), 1u);
}

// The stages are built by hand over the pipeline's cache, and the master's detector is scripted to
// fail.
TEST_F(PrefetcherTest, AFailingStageEndsItsPrefetcherWithDoneSetAndItsResultKept)
{
    auto pipeline = make(); // for a cache the stages can hold
    const ZarunCache& cache = pipeline->getCache();
    std::array<std::unique_ptr<FakeSegmentor>, 2> segmentors;
    std::array<std::unique_ptr<FakeDetector>, 2> detectors;
    std::array<std::unique_ptr<FakeRemover2D>, 2> removers;
    for (int c = 0; c < 2; ++c) {
        const auto camera = static_cast<data_abstraction::VC_CAMERA>(c);
        segmentors[c] = std::make_unique<FakeSegmentor>(script, zarun::TRACKING, camera, cache);
        detectors[c] = std::make_unique<FakeDetector>(script, zarun::TRACKING, camera, cache);
        removers[c] = std::make_unique<FakeRemover2D>(script, zarun::TRACKING, camera, cache);
    }
    script.role("candidate_detector/0").result = RESULT_BAD_PARAMETER;
    std::array<zarun::DoneSignal, 2> done;
    zarun::PrefetcherPair pair;
    // Fails with BAD_PARAMETER because the slave's segmentor is null.
    EXPECT_EQ(zarun::setPrefetcherModules(pair, {segmentors[0].get(), nullptr}, {detectors[0].get(), detectors[1].get()},
                                          {removers[0].get(), removers[1].get()}, {&done[0], &done[1]}),
              RESULT_BAD_PARAMETER);
    ASSERT_EQ(zarun::setPrefetcherModules(pair, {segmentors[0].get(), segmentors[1].get()},
                                          {detectors[0].get(), detectors[1].get()},
                                          {removers[0].get(), removers[1].get()}, {&done[0], &done[1]}),
              RESULT_OK);
    ICandidates2D* lists[2] = {nullptr, nullptr};
    ParameterSet intermediates;
    ZarunFrame& frame = nextFrame();
    // Posts the same frame to both workers, each writing into its own list.
    for (int c = 0; c < 2; ++c) pair.at(c).post(frame, &lists[c], &intermediates);
    for (auto& signal : done) {
        std::unique_lock<std::mutex> lock(signal.mutex);
        // wait_for with a predicate checks the flag before blocking, so a signal set before the
        // wait is not missed, and spurious wakeups are absorbed.
        ASSERT_TRUE(signal.condition.wait_for(lock, std::chrono::seconds(10), [&] { return signal.flag.load(); }));
    }
    // The master's detector failed: its worker ended; the slave's goes on.
    ASSERT_TRUE(ranTimes(script.role("candidate_detector/0"), 1));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The master's worker may still be winding down after done is set, so the test polls until it
    // stops running.
    while (pair.at(0).running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(pair.at(0).running());
    EXPECT_TRUE(done[0].flag.load());
    EXPECT_EQ(pair.result(0), RESULT_BAD_PARAMETER);
    // The remover never ran, so the detector's failure ended the master's job before the next
    // stage.
    EXPECT_EQ(script.role("outlier_remover_2d/0").runs.load(), 0);
    EXPECT_TRUE(pair.at(1).running());
    EXPECT_EQ(pair.result(1), RESULT_OK);
    ASSERT_NE(lists[1], nullptr);
    EXPECT_EQ(lists[1]->size(), 1u);
}

TEST_F(PrefetcherTest, ModeStringBuildsAManagedPipelineWithoutTheTopPipelinesEntry)
{
    // The mode string alone selects the pipeline; the returned object is checked to be a
    // ManagedPipeline.
    std::unique_ptr<zarun::DetectionPipeline> pipeline(zarun::CreatePipelineByMode(
        "PREFETCHER_EXECUTER_PIPELINE", zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING));
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->getName(), "PrefetcherExecuterPipeline");
    EXPECT_NE(dynamic_cast<zarun::ManagedPipeline*>(pipeline.get()), nullptr);
    EXPECT_EQ(pipeline->getState(), zarun::TRACKING);
    video_capture::CameraFrame camera;
    ZarunFrame frame;
    ICandidates3D* out = nullptr;
    // The camera-frame overload of processImpl is not implemented for this pipeline and returns at
    // once.
    EXPECT_EQ(pipeline->processImpl(camera, frame, &out, nullptr), RESULT_NOT_IMPLEMENTED);
    // Destroyed without init: the prefetchers stop and join.
}

} // namespace
} // namespace halvern_sdk::test
