/*
 * Tests the director that runs several 2D outlier removers as members and outputs only the
 * candidates its parallel members all kept. ScriptedRemover is a member whose filtering, order,
 * position, score and result are set by its parameters. Each process and reset call is logged with
 * the member's name and thread in the shared g_log. Tests that use scripted members first build a
 * ScriptedFactory, which clears g_log and routes the "SCRIPTED" types to ScriptedRemover until it
 * is destroyed. The tests then init a director from directorParams and check its output, worker
 * threads, failure results, reset order and exports; the last two tests use real removers only.
 */
#include "zarun/object_detection/outlier_remover_2d/OrDirector.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "data_abstraction/InterRltWriter.h"
#include "data_abstraction/ParameterReader.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/object_detection/outlier_remover_2d/RemoverTestSupport.h"
#include "zarun/pipeline/StageFactories.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::Candidate2D;
using data_abstraction::ICandidates2D;
using data_abstraction::ParameterSet;
using data_abstraction::VC_MASTER;
using zarun::OrDirector;
using zarun::OutlierRemover2D;

// Which member ran on which thread, in call order.
struct CallLog {
    // Guards both vectors, because parallel members log from worker threads while the test thread
    // reads or clears the log.
    std::mutex mutex;
    // One entry for each process call, appended before the member can throw, so throwing members
    // are counted too.
    std::vector<std::pair<std::string, std::thread::id>> processed;
    // Names of the members whose resetImpl ran, in call order; the reset check compares the whole
    // vector.
    std::vector<std::string> reset;

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        processed.clear();
        reset.clear();
    }
    // Returns the thread of each logged process call by that name, in call order; its size is the
    // number of frames the member ran, and it is empty for a name that never ran.
    std::vector<std::thread::id> threadsOf(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::thread::id> out;
        for (const auto& [n, id] : processed) {
            if (n == name) out.push_back(id);
        }
        return out;
    }
};
// Shared by every test in the file: ScriptedFactory's constructor clears it, and tests that loop
// over cases clear it between them.
CallLog g_log;

// A member that keeps the candidates whose template entries it lists ("keep",
// all without it), in the input's order or reversed ("reverse"), may move
// them ("shift", added to x) and give them a score ("score"); it can fail its
// init, process or reset ("init_result", "result", "reset_result") or throw
// ("throws"). It logs its "name" (else "member") with the thread it ran on.
class ScriptedRemover : public OutlierRemover2D {
public:
    // Built only by ScriptedFactory's factory lambda, for both scripted type strings.
    ScriptedRemover(zarun::PIPELINE_STATE state, data_abstraction::VC_CAMERA camera, const zarun::ZarunCache& cache)
        : OutlierRemover2D("Scripted", state, camera, cache)
    {
    }
    // Every script key is optional, so an empty set gives a member that keeps everything
    // unchanged. "init_result" is read as an int and cast, so a test can fail init with valid
    // parameters; if the reader reports an error, the reader's result is returned instead.
    RESULT init(ParameterSet& p) override
    {
        data_abstraction::ParameterReader read(p);
        read.optional("keep", m_keep)
            .optional("reverse", m_reverse)
            .optional("shift", m_shift)
            .optional("score", m_score)
            .optional("result", m_result)
            .optional("throws", m_throws)
            .optional("reset_result", m_resetResult)
            .optional("name", m_name);
        int initResult = RESULT_OK;
        read.optional("init_result", initResult);
        return read.ok() ? static_cast<RESULT>(initResult) : read.result();
    }
    // Logs the name before returning the scripted result, so the log also shows the member whose
    // reset failed.
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override
    {
        std::lock_guard<std::mutex> lock(g_log.mutex);
        g_log.reset.push_back(m_name);
        return static_cast<RESULT>(m_resetResult);
    }
    // Logs first, may throw, then filters the output to the kept entries and rebuilds it in the
    // scripted order with x shifted and the score replaced.
    RESULT process(const data_abstraction::ZarunFrame&, const ICandidates2D& input, ICandidates2D** output,
                   ParameterSet*) override
    {
        {
            std::lock_guard<std::mutex> lock(g_log.mutex);
            g_log.processed.emplace_back(m_name, std::this_thread::get_id());
        }
        // Throws before the output is prepared; the director turns this into RESULT_FAILURE and
        // the message reaches the sink.
        if (m_throws) throw std::runtime_error("scripted failure");
        prepareOutput(input, output);
        // An empty keep list keeps all; otherwise a candidate stays if its template index is
        // listed. Example: keep {1, 2} on abc() leaves A and B.
        keepInOutput([this](const Candidate2D& c) {
            return m_keep.empty() || std::count(m_keep.begin(), m_keep.end(), static_cast<int>(c.templateRef.index));
        });
        // A copy of what the filter left, so reversal, shift and score apply only to kept
        // candidates.
        std::vector<Candidate2D> kept = candidatesIn(*m_output);
        if (m_reverse) std::reverse(kept.begin(), kept.end());
        // Built with the output's height and width so the replacement list keeps the frame size.
        data_abstraction::ListCandidates2D changed(m_output->getHeight(), m_output->getWidth());
        for (Candidate2D c : kept) {
            c.x += m_shift;
            // The -1 default leaves each candidate's score; any score of 0 or more replaces it, as
            // in the "other scores" case with 0.9.
            if (m_score >= 0.0f) c.score = m_score;
            changed.add(c);
        }
        *m_output = changed;
        // Returned only after the output is written, so a scripted failure still leaves a filled
        // output.
        return static_cast<RESULT>(m_result);
    }

private:
    // Template indices to keep, compared as int against each candidate's templateRef.index.
    std::vector<int> m_keep;
    bool m_reverse = false;
    float m_shift = 0.0f;
    // Negative means the scores are left untouched.
    float m_score = -1.0f;
    int m_result = RESULT_OK;
    bool m_throws = false;
    int m_resetResult = RESULT_OK;
    // scripted() sets this on every member it builds; tests look members up in g_log by it.
    std::string m_name = "member";
};

// "SCRIPTED" and "SCRIPTED_SEQ" make ScriptedRemovers (two strings, so that
// one can be forced sequential); every other string the family's.
struct ScriptedFactory {
    // Only outlierRemover2D is set on a default-constructed StageFactories before it is installed.
    ScriptedFactory()
    {
        g_log.clear();
        zarun::StageFactories f;
        // Scripted types give a ScriptedRemover; every other string goes to
        // OutlierRemover2D::create. That covers real types such as "EMPTY_OUTLIER_REJECTOR" and
        // "MULTIPLE_OUTLIER_REJECTOR", and unknown ones such as "NO_SUCH_REJECTOR".
        f.outlierRemover2D = [](const std::string& type, zarun::PIPELINE_STATE state, data_abstraction::VC_CAMERA camera,
                                const zarun::ZarunCache& cache) -> std::unique_ptr<OutlierRemover2D> {
            if (type == "SCRIPTED" || type == "SCRIPTED_SEQ") {
                return std::make_unique<ScriptedRemover>(state, camera, cache);
            }
            return OutlierRemover2D::create(type, state, camera, cache);
        };
        zarun::setStageFactories(f);
    }
    // Installs empty factories again so later tests do not get scripted members.
    ~ScriptedFactory() { zarun::setStageFactories({}); }
};

// The keep vector is stored as given, so scripted({}) keeps every candidate.
ParameterSet scripted(std::vector<int> keep, const std::string& name = "member")
{
    ParameterSet p;
    p.set("keep", keep);
    p.set("name", name);
    return p;
}

// A director's parameters: its members in order, each (type, parameters).
ParameterSet directorParams(const std::vector<std::pair<std::string, ParameterSet>>& members,
                            const std::vector<std::string>& sequential = {})
{
    ParameterSet p;
    // Set only when non-empty; the tests pass {"SCRIPTED_SEQ"} to make every member of that type
    // sequential.
    if (!sequential.empty()) p.set("force_sequential", sequential);
    for (size_t i = 0; i < members.size(); ++i) {
        // Keys are numbered from 1 in member order: three members give additional_module_1 to
        // additional_module_3.
        p.set("additional_module_" + std::to_string(i + 1),
              moduleEntry("member", members[i].first, members[i].second));
    }
    return p;
}

// A (10.2, 10.7), B (20, 20), C (30, 30): template entries 1, 2, 3.
data_abstraction::ListCandidates2D abc()
{
    // A has fractional coordinates so the pixel cases can move it within its pixel. All three
    // candidates get 0.5 as their last argument, the score the keep test expects to survive.
    return listOf({candidateAt(10.2f, 10.7f, 0, 1, 0.5f), candidateAt(20, 20, 0, 2, 0.5f),
                   candidateAt(30, 30, 0, 3, 0.5f)});
}

// Template indices in the list's iteration order, so comparisons check both content and order.
std::vector<uint64_t> entriesIn(const ICandidates2D& list)
{
    std::vector<uint64_t> out;
    for (const auto& c : candidatesIn(list)) out.push_back(c.templateRef.index);
    return out;
}

TEST(OrDirector, InitBuildsTheMembersUpToTheFirstGapAndNeverItselfAgain)
{
    CapturingSink sink;
    ScriptedFactory factory;
    auto cache = makeCache();
    OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet none;
    // With no additional_module_1 key, init fails and logs "No module found!".
    EXPECT_EQ(director.init(none), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("No module found!", 2));

    ParameterSet gap = directorParams({{"SCRIPTED", scripted({})}});
    // additional_module_2 is missing, so additional_module_3 is never read and only one member is
    // built.
    gap.set("additional_module_3", moduleEntry("member", "SCRIPTED", scripted({})));
    ASSERT_EQ(director.init(gap), RESULT_OK);
    EXPECT_EQ(director.parallelCount() + director.sequentialCount(), 1u);

    // A director member finds none of the outer director's members: it has
    // none of its own.
    sink.clear();
    // The nested director member's init fails, and the outer director reports that as
    // RESULT_BAD_PARAMETER.
    ParameterSet nested = directorParams({{"MULTIPLE_OUTLIER_REJECTOR", ParameterSet{}}});
    EXPECT_EQ(director.init(nested), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("No module found!", 2));

    ParameterSet failing = scripted({});
    failing.set("init_result", static_cast<int>(RESULT_FAILURE));
    // Both an unknown type (create fails) and a member whose init returns RESULT_FAILURE give the
    // director RESULT_BAD_PARAMETER, not the member's own result.
    for (const auto& members : std::vector<std::vector<std::pair<std::string, ParameterSet>>>{
             {{"NO_SUCH_REJECTOR", ParameterSet{}}}, {{"SCRIPTED", failing}}}) {
        ParameterSet p = directorParams(members);
        EXPECT_EQ(director.init(p), RESULT_BAD_PARAMETER) << members[0].first;
    }

    // Members take the director's keys they lack.
    ParameterSet inherited = directorParams({{"SCRIPTED", scripted({})}});
    // The member's own set has no "reverse", so it takes the director's true; its output is C, B,
    // A.
    inherited.set("reverse", true);
    ASSERT_EQ(director.init(inherited), RESULT_OK);
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(director.process(sizedFrame(480, 640), abc(), &slot, nullptr), RESULT_OK);
    EXPECT_EQ(entriesIn(*slot), (std::vector<uint64_t>{3, 2, 1}));
}

TEST(OrDirector, KeepsWhatEveryParallelMemberKeptInTheOrderOfTheSmallest)
{
    CapturingSink sink;
    ScriptedFactory factory;
    auto cache = makeCache();
    // Takes the set by value and returns the modified copy, so scripted({}) passed in is left as
    // it was.
    const auto with = [](ParameterSet p, const std::string& key, auto value) {
        p.set(key, value);
        return p;
    };
    // Traces on abc(): [A,B] and [B,C] share only B. With equal sizes the first member's reversed
    // list gives 3, 2, 1. A single member keeping {3, 1} keeps input order, 1, 3. A shift of 0.3
    // takes A's x from 10.2 to 10.5 and B's from 20 to 20.3, and both still match. A shift of 1.0
    // takes them to 11.2 and 21, so no candidate survives.
    const struct {
        const char* what;
        std::vector<ParameterSet> members;
        std::vector<uint64_t> expected;
    } cases[] = {
        {"[A,B] and [B,C]", {scripted({1, 2}), scripted({2, 3})}, {2}},
        {"equal sizes: the first gives the order", {with(scripted({}), "reverse", true), scripted({})}, {3, 2, 1}},
        {"missing from the third", {scripted({}), scripted({1, 2}), scripted({2, 3})}, {2}},
        {"one member", {scripted({3, 1})}, {1, 3}},
        {"other scores, same pixel", {scripted({1, 2}), with(scripted({1, 2}), "score", 0.9f)}, {1, 2}},
        {"moved within the pixel", {scripted({1, 2}), with(scripted({1, 2}), "shift", 0.3f)}, {1, 2}},
        {"moved to the next pixel", {scripted({1, 2}), with(scripted({1, 2}), "shift", 1.0f)}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, ParameterSet>> members;
        for (const auto& m : c.members) members.emplace_back("SCRIPTED", m);
        // A new director for each case, so no members or workers carry over between cases.
        OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
        ParameterSet params = directorParams(members);
        ASSERT_EQ(director.init(params), RESULT_OK) << c.what;
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(director.process(sizedFrame(480, 640), abc(), &slot, nullptr), RESULT_OK) << c.what;
        EXPECT_EQ(entriesIn(*slot), c.expected) << c.what;
        // The surviving score is 0.5 even where the second member rescored to 0.9, so with
        // equal-sized lists the candidates come from the first member.
        if (!c.expected.empty()) {
            EXPECT_FLOAT_EQ(candidatesIn(*slot)[0].score, 0.5f) << c.what;
        }
    }
}

TEST(OrDirector, ParallelMembersRunOnThreadsStartedByInitSequentialOnesInAChain)
{
    CapturingSink sink;
    ScriptedFactory factory;
    auto cache = makeCache();

    // Only sequential members: no thread, each filters the previous result.
    {
        OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
        ParameterSet params = directorParams({{"SCRIPTED_SEQ", scripted({1, 2}, "first")},
                                              {"SCRIPTED_SEQ", scripted({2, 3}, "second")}},
                                             {"SCRIPTED_SEQ"});
        ASSERT_EQ(director.init(params), RESULT_OK);
        // No worker threads when every member is sequential.
        EXPECT_EQ(director.runningWorkers(), 0u);
        ICandidates2D* slot = nullptr;
        ASSERT_EQ(director.process(sizedFrame(480, 640), abc(), &slot, nullptr), RESULT_OK);
        // Chained on the test thread: "first" keeps {1, 2} of {1, 2, 3}, then "second" keeps {2,
        // 3} of that, leaving {2}.
        EXPECT_EQ(entriesIn(*slot), (std::vector<uint64_t>{2}));
        EXPECT_EQ(g_log.threadsOf("first"), std::vector<std::thread::id>{std::this_thread::get_id()});
        EXPECT_EQ(g_log.threadsOf("second"), std::vector<std::thread::id>{std::this_thread::get_id()});
    }

    // Two parallel members, then a sequential tail.
    g_log.clear();
    OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
    // "tail" sits between the two parallel members in the parameters but is forced sequential, so
    // only "a" and "b" get workers. The result {2} is the only entry all three keep: {1,2,3},
    // {2,3} and {1,2}.
    ParameterSet params = directorParams({{"SCRIPTED", scripted({1, 2, 3}, "a")},
                                          {"SCRIPTED_SEQ", scripted({2, 3}, "tail")},
                                          {"SCRIPTED", scripted({1, 2}, "b")}},
                                         {"SCRIPTED_SEQ"});
    ASSERT_EQ(director.init(params), RESULT_OK);
    EXPECT_EQ(director.runningWorkers(), 2u);
    ICandidates2D* slot = nullptr;
    // Three frames, to show each parallel member stays on the same worker thread from frame to
    // frame.
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(director.process(sizedFrame(480, 640), abc(), &slot, nullptr), RESULT_OK);
        EXPECT_EQ(entriesIn(*slot), (std::vector<uint64_t>{2}));
    }
    const auto a = g_log.threadsOf("a"), b = g_log.threadsOf("b");
    ASSERT_EQ(a.size(), 3u);
    ASSERT_EQ(b.size(), 3u);
    // "a" runs off the test thread and on a different thread from "b".
    EXPECT_NE(a[0], std::this_thread::get_id());
    EXPECT_NE(a[0], b[0]);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [&](auto id) { return id == a[0]; }));
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [&](auto id) { return id == b[0]; }));
    EXPECT_EQ(g_log.threadsOf("tail").size(), 3u);
}

TEST(OrDirector, AFailingMemberEndsTheFrameWithItsResult)
{
    CapturingSink sink;
    ScriptedFactory factory;
    auto cache = makeCache();
    // "fails" returns RESULT_BAD_PARAMETER from process; "throws" throws a runtime_error, which
    // the second case expects as RESULT_FAILURE.
    ParameterSet fails = scripted({}, "fails");
    fails.set("result", static_cast<int>(RESULT_BAD_PARAMETER));
    ParameterSet throws = scripted({}, "throws");
    throws.set("throws", true);
    // A parallel failure, a parallel throw and a sequential failure all end the frame before
    // "tail" runs, so tailRuns is 0 in every case.
    const struct {
        std::vector<std::pair<std::string, ParameterSet>> members;
        RESULT result;
        size_t tailRuns;
    } cases[] = {
        {{{"SCRIPTED", scripted({}, "ok")}, {"SCRIPTED", fails}, {"SCRIPTED_SEQ", scripted({}, "tail")}},
         RESULT_BAD_PARAMETER, 0},
        {{{"SCRIPTED", throws}, {"SCRIPTED", scripted({}, "ok")}, {"SCRIPTED_SEQ", scripted({}, "tail")}},
         RESULT_FAILURE, 0},
        {{{"SCRIPTED", scripted({}, "ok")}, {"SCRIPTED_SEQ", fails}, {"SCRIPTED_SEQ", scripted({}, "tail")}},
         RESULT_BAD_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        g_log.clear();
        OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
        // "SCRIPTED_SEQ" is forced sequential in all three cases, so "fails" in the third case
        // runs in the chain.
        ParameterSet params = directorParams(c.members, {"SCRIPTED_SEQ"});
        ASSERT_EQ(director.init(params), RESULT_OK);
        ICandidates2D* slot = nullptr;
        EXPECT_EQ(director.process(sizedFrame(480, 640), abc(), &slot, nullptr), c.result);
        EXPECT_EQ(g_log.threadsOf("tail").size(), c.tailRuns);
        // The workers live on: the next frame runs again.
        EXPECT_EQ(director.process(sizedFrame(480, 640), abc(), &slot, nullptr), c.result);
    }
    EXPECT_TRUE(sink.contains("scripted failure"));

    // A failing reset is reported and stops the resets that follow.
    ParameterSet refuses = scripted({}, "refuses");
    refuses.set("reset_result", static_cast<int>(RESULT_FAILURE));
    g_log.clear();
    OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = directorParams(
        {{"SCRIPTED", scripted({}, "first")}, {"SCRIPTED", refuses}, {"SCRIPTED_SEQ", scripted({}, "tail")}},
        {"SCRIPTED_SEQ"});
    ASSERT_EQ(director.init(params), RESULT_OK);
    // The director returns the failing member's reset result.
    EXPECT_EQ(director.reset(data_abstraction::PhysicalROI{}), RESULT_FAILURE);
    // "first" and "refuses" are reset in member order, and "tail" after them is never reset.
    EXPECT_EQ(g_log.reset, (std::vector<std::string>{"first", "refuses"}));
}

// A second init over running workers, one that fails halfway (its first
// members' threads started) and the destruction leave nothing behind (run
// under the address sanitizer) and hang nothing.
TEST(OrDirector, InitAgainAndDestructionJoinEveryWorker)
{
    CapturingSink sink;
    ScriptedFactory factory;
    auto cache = makeCache();
    auto director = std::make_unique<OrDirector>(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet halfway = directorParams(
        {{"SCRIPTED", scripted({1})}, {"SCRIPTED", scripted({1, 2})}, {"NO_SUCH_REJECTOR", ParameterSet{}}});
    // The unknown third type fails init, but the two scripted members' workers are already started
    // and still counted.
    EXPECT_EQ(director->init(halfway), RESULT_BAD_PARAMETER);
    EXPECT_EQ(director->runningWorkers(), 2u);
    ParameterSet two = directorParams({{"SCRIPTED", scripted({1, 2})}, {"EMPTY_OUTLIER_REJECTOR", ParameterSet{}}});
    // A successful init over the half-built members, with one scripted member and one real member.
    ASSERT_EQ(director->init(two), RESULT_OK);
    ICandidates2D* slot = nullptr;
    ASSERT_EQ(director->process(sizedFrame(480, 640), abc(), &slot, nullptr), RESULT_OK);
    // Init again with the same parameters while workers run; the count stays 2, so the old workers
    // are not left beside the new ones.
    ASSERT_EQ(director->init(two), RESULT_OK);
    EXPECT_EQ(director->runningWorkers(), 2u);
    slot = nullptr;
    ASSERT_EQ(director->process(sizedFrame(480, 640), abc(), &slot, nullptr), RESULT_OK);
    // The scripted member keeps A and B, and the empty remover keeps them too.
    EXPECT_EQ(entriesIn(*slot), (std::vector<uint64_t>{1, 2}));
    // Destroying the director here, inside the test, makes it join its workers before the cache
    // and factory go away.
    director.reset();
}

// Two real members side by side for a thousand frames (run under the thread
// sanitizer): the result every frame is what both kept.
TEST(OrDirector, AThousandFramesOfTwoParallelMembers)
{
    CapturingSink sink;
    auto cache = makeCache();
    ParameterSet grid;
    // Parameters for the morphological member only; the empty member gets an empty set.
    grid.set("neighborhood_half_size", 16);
    grid.set("min_candidates_count", 2u);
    OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params =
        directorParams({{"EMPTY_OUTLIER_REJECTOR", ParameterSet{}}, {"MORPHOLOGICAL_OUTLIER_REJECTOR", grid}});
    ASSERT_EQ(director.init(params), RESULT_OK);
    ParameterSet intermediates;
    intermediates.set("showThisModule", false);
    ICandidates2D* slot = nullptr;
    for (int frame = 0; frame < 1000; ++frame) {
        // x steps by 16 from 1 to 465 and wraps every 30 frames: frame 0 gives 1, frame 29 gives
        // 465, frame 30 gives 1 again.
        const float x = static_cast<float>(16 * (frame % 30) + 1);
        // Two neighbours and one alone.
        const auto input = listOf({candidateAt(x, 100, 0, 1), candidateAt(x + 3, 104, 0, 2), candidateAt(x, 300, 0, 3)});
        ASSERT_EQ(director.process(sizedFrame(480, 640), input, &slot, &intermediates), RESULT_OK);
        ASSERT_EQ(entriesIn(*slot), (std::vector<uint64_t>{1, 2})) << frame;
    }
}

TEST(OrDirector, ExportsItsListAndEachMembersUnderTheirTypes)
{
    CapturingSink sink;
    auto cache = makeCache();
    // The cache gets a handler covering the whole frame before the director is built.
    auto handler = std::make_shared<zarun::PhysicalROIHandler>();
    ASSERT_EQ(handler->init(handlerParams(makeTestCalibrations())), RESULT_OK);
    ASSERT_EQ(handler->update(data_abstraction::PhysicalROI{}, zarun::ROI_HANDLER_WHOLE_FRAME), RESULT_OK);
    cache->m_physicalRoiHandler = handler;
    TempDir dir;
    data_abstraction::InterRltWriter writer;
    ASSERT_EQ(writer.init(dir.str(), "InterRlt.csv"), RESULT_OK);

    ParameterSet gradient;
    gradient.set("gradient_magnitude_thresh", static_cast<uint16_t>(10));
    gradient.set("blur_filter_bandwidth", 3.0f);
    gradient.set("gradient_or_adap_th_win_size", 11);
    gradient.set("apply_on_slave", true);
    OrDirector director(zarun::TRACKING, VC_MASTER, *cache);
    ParameterSet params = directorParams({{"GRADIENT_BASED_OUTLIER_REJECTOR", gradient}});
    ASSERT_EQ(director.init(params), RESULT_OK);
    // Before any frame, the intermediate export succeeds but the tagged export fails; after a
    // frame both succeed.
    EXPECT_EQ(director.exportIntermediateResults(writer), RESULT_OK);
    EXPECT_EQ(director.exportTaggedResults(writer, "T"), RESULT_FAILURE);

    // The top 100 rows are one colour and rows 100 to 239 another. Candidate 4 sits on that edge
    // and is kept; candidate 5 at y 40 lies in the flat part and is dropped.
    cv::Mat image(240, 320, CV_8UC3, cv::Scalar(90, 60, 60));
    image.rowRange(100, 240).setTo(cv::Scalar(90, 200, 210));
    const ImageFrame frame(image);
    ICandidates2D* slot = nullptr;
    const auto input = listOf({candidateAt(150, 100, 0, 4), candidateAt(150, 40, 0, 5)}, 240, 320);
    ASSERT_EQ(director.process(frame.frame(), input, &slot, nullptr), RESULT_OK);
    EXPECT_EQ(entriesIn(*slot), (std::vector<uint64_t>{4}));
    EXPECT_EQ(director.exportIntermediateResults(writer), RESULT_OK);
    EXPECT_EQ(director.exportTaggedResults(writer, "T"), RESULT_OK);
    writer.close();
    std::ifstream in(writer.getPath());
    std::vector<std::string> tags;
    // The tag of each line is its first comma-separated field.
    for (std::string line; std::getline(in, line);) tags.push_back(line.substr(0, line.find(',')));
    // Three lines in all from the two intermediate exports and the tagged one. Member rows are
    // named with the tag, "_SUB_" and the member type.
    EXPECT_EQ(tags, (std::vector<std::string>{"OR2_M", "OR2_M_SUB_GRADIENT_BASED_OUTLIER_REJECTOR",
                                              "T_SUB_GRADIENT_BASED_OUTLIER_REJECTOR"}));
}

} // namespace
} // namespace halvern_sdk::test
