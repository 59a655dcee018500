/*
 * Tests MultiplePipeline, which takes each "additional_pipeline_N" module entry of its section,
 * builds the sub-pipeline nested in it, runs all of them on each frame and merges their
 * candidates. The fixture overrides the pipeline factory so that mode "SUB_DOUBLE" yields a
 * SubDouble. Each double reads its "sub" number and looks up, in the fixture's World, what to
 * answer, where to count resets and whether to meet the others at a barrier. The barrier passes
 * only when the sub-pipelines run at the same time, which is how the tests tell concurrent runs
 * from sequential ones.
 */
#include "zarun/pipeline/MultiplePipeline.h"
#include "zarun/pipeline/ManagedPipeline.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "zarun/pipeline/PipelineFactory.h"

namespace halvern_sdk::test {
namespace {

// Runs during static initialisation, so the data folders are installed before any test in this
// file runs.
const auto* const kFolders = installPipelineDataFolders();

using data_abstraction::ListCandidates3D;
using data_abstraction::PIPELINE_PARAMS;
using zarun::MultiplePipeline;

// What a sub-pipeline double answers, by the "sub" number in its section.
struct SubBehaviour {
    // The number of candidates processImpl writes, each with x = 100 × the sub number and y = its
    // index.
    int candidates = 0;
    // Returned by processImpl after the candidates are written.
    RESULT result = RESULT_OK;
    // Returned by resetImpl after the reset is counted.
    RESULT resetResult = RESULT_OK;
    // processImpl throws after any meeting and before touching the output.
    bool throws = false;
    bool meet = false; // waits (10 s at most) until every meeting sub-pipeline runs
};

// Sub-pipelines that meet here run at the same time, or not at all.
struct Barrier {
    std::mutex mutex;
    std::condition_variable condition;
    int arrived = 0;
    int expected = 0;
    std::atomic<int> misses{0};
    // Each arrival counts itself and wakes the waiters, then waits until the count reaches
    // expected. With expected 2 and two sub-pipelines run one after the other, the first would
    // wait the full 10 s and add a miss. The count only grows, so a test that reuses the barrier
    // sets arrived back to 0 before each frame.
    void meet()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        condition.notify_all();
        if (!condition.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= expected; })) ++misses;
    }
};

// Shared by reference between the fixture and every SubDouble it makes; every map is keyed by sub
// number.
struct World {
    std::map<int, SubBehaviour> behaviour;
    std::map<int, std::atomic<int>> resets;
    Barrier barrier;
};

class SubDouble : public zarun::ManagedPipeline {
public:
    SubDouble(const zarun::PIPELINE_MODE& mode, const PIPELINE_PARAMS& params, World& world)
        : ManagedPipeline("SubDouble", mode, params, zarun::PIPELINE_STATE_NONE), m_world(world)
    {
        // The sub number selects this double's entries in the World.
        params.params["sub"] >> m_number;
    }
    RESULT getModules(std::vector<zarun::BaseModule*>&) override { return RESULT_OK; }
    RESULT initImpl() override { return RESULT_OK; }
    RESULT resetImpl() override
    {
        ++m_world.resets[m_number];
        // operator[] here inserts a default behaviour for an unknown number, whereas processImpl
        // uses at and throws.
        return m_world.behaviour[m_number].resetResult;
    }
    RESULT processImpl(ZarunFrame&, ICandidates3D** output, ParameterSet*) override
    {
        const SubBehaviour& b = m_world.behaviour.at(m_number);
        if (b.meet) m_world.barrier.meet();
        if (b.throws) throw std::runtime_error("sub-pipeline exploded");
        // Allocates a list only when the caller passed none; a list that is passed in is reused
        // and cleared.
        if (*output == nullptr) *output = new ListCandidates3D();
        (*output)->clear();
        // Sub 1 writes x = 100 and sub 2 writes x = 200, so the merged output shows which sub each
        // candidate came from.
        for (int i = 0; i < b.candidates; ++i) (*output)->add(candidate3D(100.0f * m_number, float(i), 400.0f));
        return b.result;
    }

private:
    World& m_world;
    int m_number = 0;
};

// The section's name carries the mode string, which is how the cases below ask for unknown and
// nested modes.
PIPELINE_PARAMS subSection(const std::string& mode, int number)
{
    PIPELINE_PARAMS sub = pipelineParams();
    sub.name = mode;
    sub.params.set("sub", number);
    return sub;
}

// Drops the modules pipelineParams gives and adds one "ADDITIONAL_PIPELINE" entry per sub, with
// its section nested under "pipeline_params". For example, numbers 1 and 3 give the keys
// additional_pipeline_1 and additional_pipeline_3.
PIPELINE_PARAMS multipleSection(const std::vector<std::pair<int, PIPELINE_PARAMS>>& subs)
{
    PIPELINE_PARAMS params = pipelineParams();
    params.name = "MULTIPLE_PIPELINE";
    params.modules.clear();
    for (const auto& [number, sub] : subs) {
        ParameterSet entry;
        entry.set("pipeline_params", sub);
        const std::string key = "additional_pipeline_" + std::to_string(number);
        params.modules[key] = moduleEntry(key, "ADDITIONAL_PIPELINE", entry);
    }
    return params;
}

struct MultiplePipelineTest : ::testing::Test {
    CapturingSink sink;
    World world;
    std::vector<std::unique_ptr<OwnedFrame>> frames;

    MultiplePipelineTest()
    {
        // The lambda captures this, so the doubles it makes share the fixture's World; it returns
        // nullptr for every other mode.
        zarun::setPipelineFactoryOverride(
            [this](const std::string& mode, const zarun::PIPELINE_MODE& m, const PIPELINE_PARAMS& p,
                   zarun::PIPELINE_STATE) -> std::unique_ptr<zarun::DetectionPipeline> {
                if (mode != "SUB_DOUBLE") return nullptr;
                return std::make_unique<SubDouble>(m, p, world);
            });
    }
    // Clears the override so later tests get the plain factory.
    ~MultiplePipelineTest() override { zarun::setPipelineFactoryOverride({}); }

    // Sub-pipeline doubles numbered 1 .. behaviours.size().
    std::unique_ptr<MultiplePipeline> make(const std::vector<SubBehaviour>& behaviours)
    {
        std::vector<std::pair<int, PIPELINE_PARAMS>> subs;
        for (size_t i = 0; i < behaviours.size(); ++i) {
            // Numbers start at 1, matching the keys multipleSection writes.
            const int number = static_cast<int>(i) + 1;
            world.behaviour[number] = behaviours[i];
            subs.emplace_back(number, subSection("SUB_DOUBLE", number));
        }
        auto pipeline = std::make_unique<MultiplePipeline>(zarun::PIPELINE_MODE_ONLINE, multipleSection(subs));
        // EXPECT rather than ASSERT, so a failed init is recorded and the pipeline is still
        // returned.
        EXPECT_EQ(pipeline->initImpl(), RESULT_OK);
        return pipeline;
    }

    ZarunFrame& nextFrame()
    {
        // The fixture owns every frame, so the returned reference stays valid for the whole test.
        // For example, the third frame gets 1000 + 33 × 2 = 1066 as its third argument.
        frames.push_back(std::make_unique<OwnedFrame>(
            makeRawFrame(480, 640, 1000 + 33 * frames.size(), static_cast<int>(frames.size()))));
        return frames.back()->frame;
    }
};

TEST_F(MultiplePipelineTest, InitRefusesMissingOrUnmanagedSubPipelines)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> subs; // number, mode
        std::string message;                           // empty: no report of the multiple pipeline's
    };
    // Numbering gaps, unknown modes and nested multiple or flow-control pipelines are all refused
    // with RESULT_BAD_PARAMETER; only some of these are reported by the multiple pipeline itself.
    const std::vector<Case> cases = {
        {"no sub-pipeline", {}, "No module found!"},
        {"numbers 1 and 3", {{1, "SUB_DOUBLE"}, {3, "SUB_DOUBLE"}}, ""},
        {"unknown mode", {{1, "NO_SUCH_PIPELINE"}}, ""},
        {"nested multiple", {{1, "MULTIPLE_PIPELINE"}}, "Pipeline MULTIPLE_PIPELINE cannot run inside the multiple pipeline"},
        {"nested flow control",
         {{1, "SUB_DOUBLE"}, {2, "FLOW_CONTROL_PIPELINE"}},
         "Pipeline FLOW_CONTROL_PIPELINE cannot run inside the multiple pipeline"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        std::vector<std::pair<int, PIPELINE_PARAMS>> subs;
        for (const auto& [number, mode] : c.subs) {
            // Gives each number a default behaviour, so any double the factory makes finds its
            // entry.
            world.behaviour[number] = {};
            subs.emplace_back(number, subSection(mode, number));
        }
        MultiplePipeline pipeline(zarun::PIPELINE_MODE_ONLINE, multipleSection(subs));
        EXPECT_EQ(pipeline.initImpl(), RESULT_BAD_PARAMETER);
        if (c.message.empty()) {
            EXPECT_EQ(sink.count(), 0u);
        } else {
            ASSERT_TRUE(sink.has(c.message));
        }
    }
    // The missing-entry report carries the init's context.
    sink.clear();
    MultiplePipeline none(zarun::PIPELINE_MODE_ONLINE, multipleSection({}));
    none.initImpl();
    // An empty section yields exactly one report, with "MultiplePipeline::init" as its context.
    ASSERT_EQ(sink.reports().size(), 1u);
    EXPECT_EQ(sink.reports()[0].context, "MultiplePipeline::init");
}

TEST_F(MultiplePipelineTest, UnionHoldsEverySubPipelinesCandidatesInOrderComputedAtOnce)
{
    // Both doubles meet, so each frame passes the barrier only if they run together.
    world.barrier.expected = 2;
    auto pipeline = make({{.candidates = 2, .meet = true}, {.candidates = 3, .meet = true}});
    ICandidates3D* out = nullptr;
    for (int frame = 0; frame < 3; ++frame) {
        // The barrier's count only grows, so it starts again for each frame.
        world.barrier.arrived = 0;
        ASSERT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), RESULT_OK);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->size(), 5u);
        std::unique_ptr<data_abstraction::ICandidatesIterator<data_abstraction::Candidate3D>> it(out->createIterator());
        std::vector<float> owners;
        for (auto* c = it->first(); !it->isDone(); c = it->next()) owners.push_back(c->x);
        // On every frame, sub 1's two candidates (x 100) come before sub 2's three (x 200).
        EXPECT_EQ(owners, (std::vector<float>{100, 100, 200, 200, 200}));
    }
    // Zero misses means the two doubles met within 10 s on each of the three frames.
    EXPECT_EQ(world.barrier.misses.load(), 0) << "the sub-pipelines did not run at the same time";
}

TEST_F(MultiplePipelineTest, AFailingSubPipelineIsReportedAndLeavesTheOutputAsItWas)
{
    struct Case {
        const char* name;
        SubBehaviour second;
        RESULT expected;
    };
    const std::vector<Case> cases = {
        {"result", {.candidates = 1, .result = RESULT_NOT_IMPLEMENTED}, RESULT_NOT_IMPLEMENTED},
        {"exception", {.throws = true}, RESULT_FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        // The first sub always gives two candidates; only the second one fails.
        auto pipeline = make({{.candidates = 2}, c.second});
        ListCandidates3D previous;
        // A caller-owned list, so the check below can see that a failed frame leaves the pointer
        // where it was.
        ICandidates3D* out = &previous;
        // A thrown exception comes back as RESULT_FAILURE; a failing result comes back unchanged.
        EXPECT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), c.expected);
        EXPECT_EQ(out, &previous);
        EXPECT_TRUE(sink.has("Pipeline error"));
        // The workers stay: the next frame is answered too, and the
        // destructor ends them.
        EXPECT_EQ(pipeline->processImpl(nextFrame(), &out, nullptr), c.expected);
    }
}

TEST_F(MultiplePipelineTest, ResetGoesPastNotImplementedAndStopsAtAFailure)
{
    // Sub 1 answers RESULT_NOT_IMPLEMENTED, sub 2 answers RESULT_FAILURE and sub 3 answers
    // RESULT_OK.
    auto pipeline = make({{.resetResult = RESULT_NOT_IMPLEMENTED}, {.resetResult = RESULT_FAILURE}, {}});
    world.resets[1] = 0;
    world.resets[2] = 0;
    world.resets[3] = 0;
    // Sub 1's answer does not stop the reset, sub 2's failure is returned, and sub 3 is never
    // reset.
    EXPECT_EQ(pipeline->resetImpl(), RESULT_FAILURE);
    EXPECT_EQ(world.resets[1].load(), 1);
    EXPECT_EQ(world.resets[2].load(), 1);
    EXPECT_EQ(world.resets[3].load(), 0);
}

// Real standard pipelines over the stage doubles: each gives the candidates
// it gives alone.
TEST_F(MultiplePipelineTest, StandardSubPipelinesEachGiveTheirCandidates)
{
    Script script;
    // Installs the stage doubles for the whole test; they are removed when this object goes out of
    // scope.
    DoubleFactories factories(script);
    for (int count : {1, 2}) {
        SCOPED_TRACE(count);
        std::vector<std::pair<int, PIPELINE_PARAMS>> subs;
        // Each sub uses pipelineParams unchanged.
        for (int i = 1; i <= count; ++i) subs.emplace_back(i, pipelineParams());
        MultiplePipeline pipeline(zarun::PIPELINE_MODE_ONLINE, multipleSection(subs));
        ASSERT_EQ(pipeline.initImpl(), RESULT_OK);
        ASSERT_EQ(pipeline.resetImpl(), RESULT_OK);
        ICandidates3D* out = nullptr;
        for (int frame = 0; frame < 3; ++frame) {
            ZarunFrame& given = nextFrame();
            // Values no rectification writes.
            given.rect = {cv::Rect(1, 2, 3, 4), cv::Rect(5, 6, 7, 8)};
            given.scale = 0.25f;
            // A copy taken before processing, compared with the shared frame afterwards.
            const ZarunFrame before = given;
            ASSERT_EQ(pipeline.processImpl(given, &out, nullptr), RESULT_OK);
            // The fake detector finds one candidate per camera: one per sub-pipeline.
            ASSERT_EQ(out->size(), static_cast<uint32_t>(count));
            // The sub-pipelines' rectifications write into frames of their
            // own, never into the one they all share.
            EXPECT_EQ(given.rect, before.rect);
            EXPECT_EQ(given.scale, before.scale);
        }
    }
    // No report at level 2 anywhere in either run.
    for (const Report& r : sink.reports()) EXPECT_NE(r.level, 2) << r.message;
}

TEST(MultiplePipelineFactory, ModeStringBuildsTheMultiplePipeline)
{
    CapturingSink sink;
    // Empty parameters are enough to build it.
    std::unique_ptr<zarun::DetectionPipeline> pipeline(
        zarun::CreatePipelineByMode("MULTIPLE_PIPELINE", zarun::PIPELINE_MODE_ONLINE, {}, zarun::PIPELINE_STATE_NONE));
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->getName(), "MultiplePipeline");
    // Not managed: the flow-control pipeline cannot switch to it.
    EXPECT_EQ(dynamic_cast<zarun::ManagedPipeline*>(pipeline.get()), nullptr);
    // Built with PIPELINE_STATE_NONE, it reports -1 as its state.
    EXPECT_EQ(pipeline->getState(), -1);
}

} // namespace
} // namespace halvern_sdk::test
