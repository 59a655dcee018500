// Blob association and blob testing over frames: the factories, the
// associator's ordering, duplicate merge, matching and new hypotheses, and
// the tester's scoring, dropping and ordering with a scripted gesture
// detector behind the gesture-detector contract.

#include <list>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobAssociator.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/BlobTester.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultipleDescriptorsBlobTester.h"
#include "zarun/pipeline/wakeuppipeline/listeningcoarsepipeline/MultipleHypothesisBlobAssociator.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::HandBlobCandidate;
using data_abstraction::ParameterSet;
using data_abstraction::PIPELINE_MODULE_PARAMS;
using data_abstraction::ZarunFrame;
using zarun::BlobAssociator;
using zarun::BlobTester;
using zarun::PIPELINE_STATE;
using zarun::WakeupHypothesis;

// Builds a blob whose centre is (x, y, z) with `u` equal to x. `high` goes into `disparityMax`,
// which the associator sorts by: the larger value counts as nearer and is taken first. The
// three-point outline is on by default because the tester scores only hypotheses whose last blob
// has an outline.
HandBlobCandidate blob(float x, float y, float z, float high, bool outline = true)
{
    HandBlobCandidate b;
    b.centre.x = x;
    b.centre.y = y;
    b.centre.z = z;
    b.centre.u = x;
    b.disparityMax = high;
    b.weight = 1.0f;
    if (outline) b.outline = {{0, 0}, {1, 0}, {1, 1}};
    return b;
}

// Both views carry the same stamp. The associator takes its frame step from the difference between
// successive frames, so 1000 then 1040 gives 40 ms.
ZarunFrame at(uint64_t ms)
{
    ZarunFrame f;
    f.timeStamp = {ms, ms};
    return f;
}

// `init` needs exactly three elements here. A missing key gives RESULT_BAD_PARAMETER and a
// two-element vector gives RESULT_FAILURE. With 50 in each element, two centres 40 apart share a
// gate and two centres 120 apart do not.
ParameterSet gate(std::vector<float> g)
{
    ParameterSet p;
    p.set("max_centroid_distance", g);
    return p;
}

// Type strings are matched exactly, case included, and each factory knows only its own strings.
// "EMPTY_BLOB_TESTER" fails in the associator factory, "EMPTY" fails in the tester factory, and an
// empty string fails in both.
TEST(BlobFactories, TypeStringsInOrderAndModuleNames)
{
    CapturingSink sink;
    RectifiedCache rc;
    const auto& a = BlobAssociator::factory().entries();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].type, "MULTIPLE_HYP_BLOB_ASSOCIATOR");
    EXPECT_EQ(a[1].type, "EMPTY");
    const auto& t = BlobTester::factory().entries();
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].type, "DECISION_TREE_BLOB_TESTER");
    EXPECT_EQ(t[1].type, "EMPTY_BLOB_TESTER");

    auto hyp = BlobAssociator::create("MULTIPLE_HYP_BLOB_ASSOCIATOR", PIPELINE_STATE(0), *rc.cache);
    EXPECT_NE(dynamic_cast<zarun::MultipleHypothesisBlobAssociator*>(hyp.get()), nullptr);
    auto empty = BlobAssociator::create("EMPTY", PIPELINE_STATE(0), *rc.cache);
    EXPECT_NE(dynamic_cast<zarun::EmptyCWD*>(empty.get()), nullptr);
    EXPECT_EQ(hyp->getName(), "CoarseWaveDetector");
    EXPECT_EQ(empty->getName(), "CoarseWaveDetector");
    auto tester = BlobTester::create("DECISION_TREE_BLOB_TESTER", PIPELINE_STATE(0), *rc.cache);
    EXPECT_NE(dynamic_cast<zarun::MultipleDescriptorsBlobTester*>(tester.get()), nullptr);
    auto emptyTester = BlobTester::create("EMPTY_BLOB_TESTER", PIPELINE_STATE(0), *rc.cache);
    EXPECT_NE(dynamic_cast<zarun::EmptyBlobTester*>(emptyTester.get()), nullptr);
    EXPECT_EQ(tester->getName(), "BlobTester");
    for (const char* type : {"empty", "Empty", "multiple_hyp_blob_associator", "EMPTY_BLOB_TESTER"}) {
        EXPECT_EQ(BlobAssociator::create(type, PIPELINE_STATE(0), *rc.cache), nullptr) << type;
    }
    for (const char* type : {"EMPTY", "decision_tree_blob_tester", ""}) {
        EXPECT_EQ(BlobTester::create(type, PIPELINE_STATE(0), *rc.cache), nullptr) << type;
    }

    // The empty members touch nothing.
    std::list<WakeupHypothesis> list(1);
    // A list of one default hypothesis, fed through both empty members, must come back still one
    // long and without any report.
    ParameterSet none;
    EXPECT_EQ(empty->init(none), RESULT_OK);
    EXPECT_EQ(empty->process(at(10), cv::Mat(), {blob(0, 0, 400, 10)}, list), RESULT_OK);
    EXPECT_EQ(emptyTester->process(at(10), cv::Mat(), list), RESULT_OK);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultipleHypothesisBlobAssociator, InitReports)
{
    RectifiedCache rc;
    zarun::MultipleHypothesisBlobAssociator a(PIPELINE_STATE(0), *rc.cache);
    {
        // This sink sits in its own scope, so the second case's report is checked against a fresh
        // sink.
        CapturingSink sink;
        ParameterSet none;
        EXPECT_EQ(a.init(none), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has("Parameter max_centroid_distance not found!", 2));
    }
    CapturingSink sink;
    ParameterSet two = gate({1, 2});
    EXPECT_EQ(a.init(two), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("max_centroid_distance must be a 3 element vector<float>", 2));
}

TEST(MultipleHypothesisBlobAssociator, FollowsBlobsOverFrames)
{
    CapturingSink sink;
    RectifiedCache rc;
    zarun::MultipleHypothesisBlobAssociator a(PIPELINE_STATE(0), *rc.cache);
    ParameterSet p = gate({50, 50, 50});
    ASSERT_EQ(a.init(p), RESULT_OK);
    std::list<WakeupHypothesis> hyps;

    // Frame 1: two blobs within each other's gate start one hypothesis from
    // the nearer (larger high disparity); a third far away starts another;
    // the first frame has no time step.
    ASSERT_EQ(a.process(at(1000), cv::Mat(), {blob(0, 0, 400, 20), blob(30, 0, 400, 25), blob(200, 0, 400, 25)}, hyps),
              RESULT_OK);
    // On the very first frame there is no earlier stamp, so the step is 0 and the new hypotheses
    // have an `aliveTime` of 0. Sorted nearest first, the blobs run 30 (25), 200 (25), 0 (20). 30
    // opens a hypothesis and claims 0, which lies 30 away, and 200 lies outside every gate.
    EXPECT_EQ(a.frameDeltaMs(), 0u);
    ASSERT_EQ(hyps.size(), 2u);
    EXPECT_EQ(hyps.front().position.x, 30.0f);
    EXPECT_EQ(hyps.front().sampleCount, 1.0f);
    EXPECT_EQ(hyps.front().aliveTime, 0u);
    EXPECT_EQ(hyps.back().position.x, 200.0f);

    // A tie keeps the earlier; the gate moves with the best: 60 is out of
    // reach of 0 but within reach of 30 once 30 is best.
    {
        // A second associator gives a clean list and a first frame. Blob -500 lies outside every
        // gate, and 30, 75 and 0 all end up in the one hypothesis at 30, so only two hypotheses
        // come out.
        std::list<WakeupHypothesis> fresh;
        zarun::MultipleHypothesisBlobAssociator b(PIPELINE_STATE(0), *rc.cache);
        ASSERT_EQ(b.init(p), RESULT_OK);
        ASSERT_EQ(b.process(at(1), cv::Mat(), {blob(-500, 0, 400, 5), blob(0, 0, 400, 25), blob(30, 0, 400, 30), blob(75, 0, 400, 30)},
                            fresh),
                  RESULT_OK);
        ASSERT_EQ(fresh.size(), 2u);
        EXPECT_EQ(fresh.back().position.x, 30.0f);  // 75 ties with 30: the earlier stays
        // 75 lies 75 from 0 but 45 from the moved centre 30: claimed.
    }

    // Frame 2, 40 ms later: a blob in the gate of the first hypothesis only.
    ASSERT_EQ(a.process(at(1040), cv::Mat(), {blob(20, 0, 400, 22)}, hyps), RESULT_OK);
    // The step is 1040 - 1000 = 40. The hypothesis at 30 takes blob 20, so its position becomes
    // the mean of its two samples, 25, and its `aliveTime` grows by 40. The one at 200 gets no
    // blob, so its `missingTime` grows by 40 instead.
    EXPECT_EQ(a.frameDeltaMs(), 40u);
    EXPECT_EQ(hyps.front().aliveTime, 40u);
    EXPECT_EQ(hyps.front().missingTime, 0u);
    EXPECT_EQ(hyps.front().position.x, 25.0f);  // mean of 30 and 20
    EXPECT_EQ(hyps.front().meanCopy.x, 25.0f);
    EXPECT_EQ(hyps.front().blob.centre.x, 20.0f);
    EXPECT_EQ(hyps.back().missingTime, 40u);
    EXPECT_EQ(hyps.back().aliveTime, 0u);

    // No blobs: every hypothesis ages, nothing new. The far-off one now
    // sorts first (its last blob is the nearer).
    ASSERT_EQ(a.process(at(1070), cv::Mat(), {}, hyps), RESULT_OK);
    // The step is 30 ms. The order comes from each hypothesis's last blob: 200's blob had 25 and
    // the other's blob had 22, so 200 moves to the front with 40 + 30 = 70 missing. The other has
    // 30 missing.
    ASSERT_EQ(hyps.size(), 2u);
    EXPECT_EQ(hyps.front().position.x, 200.0f);
    EXPECT_EQ(hyps.front().missingTime, 70u);
    EXPECT_EQ(hyps.back().missingTime, 30u);

    // After a reset the first frame has no time step.
    ASSERT_EQ(a.reset(data_abstraction::PhysicalROI()), RESULT_OK);
    // Reset clears the previous stamp but not the caller's list. The zero step after it adds
    // nothing, so the back hypothesis still shows 30.
    ASSERT_EQ(a.process(at(5000), cv::Mat(), {}, hyps), RESULT_OK);
    EXPECT_EQ(a.frameDeltaMs(), 0u);
    EXPECT_EQ(hyps.back().missingTime, 30u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(MultipleHypothesisBlobAssociator, SortsDropsDuplicatesAndSharesBlobs)
{
    CapturingSink sink;
    RectifiedCache rc;
    zarun::MultipleHypothesisBlobAssociator a(PIPELINE_STATE(0), *rc.cache);
    ParameterSet p = gate({50, 50, 50});
    ASSERT_EQ(a.init(p), RESULT_OK);

    // `aliveTime` is used only as a tag, so the order can be read back after `process`. Because
    // the blob list is empty and this is the associator's first frame, no time is added to the
    // tags.
    const auto hypothesis = [](float x, float lastBlobX, float high, int tag) {
        WakeupHypothesis h;
        h.position.x = x;
        h.position.y = 0;
        h.position.z = 400;
        h.blob = blob(lastBlobX, 0, 400, high);
        h.sampleCount = 1.0f;
        h.aliveTime = static_cast<uint32_t>(tag);
        return h;
    };
    // Stable sort by high disparity, nearest first: tags 2 and 3 tie.
    std::list<WakeupHypothesis> hyps{hypothesis(-300, -300, 10, 1), hypothesis(0, 0, 30, 2),
                                     hypothesis(300, 300, 30, 3), hypothesis(60, 40, 20, 4)};
    // Sorted by disparity, nearest first, the tags run 2 (30), 3 (30), 4 (20), 1 (10). A stable
    // sort keeps 2 before 3 on their tie.
    ASSERT_EQ(a.process(at(10), cv::Mat(), {}, hyps), RESULT_OK);
    std::vector<uint32_t> tags;
    for (const auto& h : hyps) tags.push_back(h.aliveTime);
    // Tag 4's last blob (40) lies in the gate of tag 2's position (0): dropped.
    EXPECT_EQ(tags, (std::vector<uint32_t>{2, 3, 1}));

    // One blob in the gates of two hypotheses becomes the last blob of both.
    std::list<WakeupHypothesis> two{hypothesis(0, 0, 30, 1), hypothesis(80, 120, 30, 2)};
    // Neither hypothesis is dropped as a duplicate, because the last blob of the one at 80 lies
    // 120 from 0. Blob 40 is 40 from 0 and 40 from 80, so it lands in both gates.
    ASSERT_EQ(a.process(at(20), cv::Mat(), {blob(40, 0, 400, 30)}, two), RESULT_OK);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two.front().blob.centre.x, 40.0f);
    EXPECT_EQ(two.back().blob.centre.x, 40.0f);
    EXPECT_EQ(sink.count(), 0u);
}

// A gesture detector that answers from a script.
struct ScriptedDetector : algos::GestureDetector {
    // The answers are handed out in call order across all hypotheses of a run, and 0 is returned
    // once they are used up. `next` therefore doubles as a call count.
    std::vector<float> answers;
    size_t next = 0;
    // This counts `prepare` calls. The tests expect one per `process` call that receives a
    // non-empty list.
    int prepared = 0;
    RESULT failWith = RESULT_OK;
    RESULT init(ParameterSet&) override { return RESULT_OK; }
    RESULT prepare(const ZarunFrame&, const cv::Mat&) override
    {
        ++prepared;
        return RESULT_OK;
    }
    RESULT computeDescriptorAndConfidence(const ZarunFrame&, WakeupHypothesis&, const cv::Mat&, float& c) override
    {
        // When set, this result is returned before any answer is taken, so the tester's own return
        // value can be checked.
        if (failWith != RESULT_OK) return failWith;
        c = next < answers.size() ? answers[next++] : 0.0f;
        return RESULT_OK;
    }
};

PIPELINE_MODULE_PARAMS entry(const std::string& name, const std::string& type, ParameterSet params = {})
{
    PIPELINE_MODULE_PARAMS e;
    e.name = name;
    e.type = type;
    e.params = std::move(params);
    return e;
}

TEST(MultipleDescriptorsBlobTester, InitReports)
{
    RectifiedCache rc;
    struct Case {
        const char* name;
        std::function<void(ParameterSet&)> configure;
        RESULT expected;
        const char* report;
    };
    // Every case starts from a hold time of 100 and then edits the set. The first case wipes the
    // set instead. In each case `init` must fail with the given report at level 2 and leave no
    // detectors behind.
    const Case cases[] = {
        {"no hold time", [](ParameterSet& p) { p = ParameterSet(); }, RESULT_BAD_PARAMETER,
         "Parameter hold_max_time_ms not found!"},
        {"another module key",
         [](ParameterSet& p) { p.set("additional_module_1", entry("tracker", "OF_WAKEUP_DETECTOR")); },
         RESULT_BAD_PARAMETER, "only gesture detector is supported"},
        {"an unknown detector",
         [](ParameterSet& p) { p.set("additional_module_1", entry("gesture_detector", "of_wakeup_detector")); },
         RESULT_BAD_PARAMETER, "ERROR: NULL Pointer\n"},
        {"a HOG detector without its keys",
         [](ParameterSet& p) { p.set("additional_module_1", entry("gesture_detector", "HOG_WAKEUP_DETECTOR")); },
         RESULT_BAD_PARAMETER, "Parameter shift_x_min_mm not found!"},
        {"a detector whose init fails",
         [](ParameterSet& p) { p.set("additional_module_1", entry("gesture_detector", "OF_WAKEUP_DETECTOR")); },
         RESULT_BAD_PARAMETER, "The parameter of_orientation_th is not defined."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        ParameterSet p;
        p.set("hold_max_time_ms", 100);
        c.configure(p);
        zarun::MultipleDescriptorsBlobTester tester(PIPELINE_STATE(0), *rc.cache);
        EXPECT_EQ(tester.init(p), c.expected);
        EXPECT_TRUE(sink.has(c.report, 2));
        EXPECT_TRUE(tester.detectors().empty());
    }
    // Entries are read up to the first gap.
    CapturingSink sink;
    ParameterSet p;
    p.set("hold_max_time_ms", 100);
    // Entries are read as additional_module_1, _2 and so on, stopping at the first gap. This entry
    // follows a gap, so it is never read, and its "tracker" name causes no error.
    p.set("additional_module_2", entry("tracker", "X"));
    zarun::MultipleDescriptorsBlobTester tester(PIPELINE_STATE(0), *rc.cache);
    EXPECT_EQ(tester.init(p), RESULT_OK);
    EXPECT_TRUE(tester.detectors().empty());
}

// The tester with scripted detectors put in place of the configured ones.
class TestableTester : public zarun::MultipleDescriptorsBlobTester {
public:
    using MultipleDescriptorsBlobTester::MultipleDescriptorsBlobTester;
    // This swaps the tester's detector list through the const reference that `detectors()`
    // returns. The tests call it only after `init`.
    void use(std::vector<std::shared_ptr<algos::GestureDetector>> detectors)
    {
        const_cast<std::vector<std::shared_ptr<algos::GestureDetector>>&>(this->detectors()) = std::move(detectors);
    }
};

TEST(MultipleDescriptorsBlobTester, ScoresMatchedHypothesesDropsMissingOnesAndSortsByDepth)
{
    CapturingSink sink;
    RectifiedCache rc;
    // Every blob gets disparity 10, so only `position.z` decides the output order. Passing
    // `outline` false gives a blob without an outline.
    const auto hyp = [](float z, uint32_t missing, bool outline = true) {
        WakeupHypothesis h;
        h.position.z = z;
        h.missingTime = missing;
        h.blob = blob(0, 0, z, 10, outline);
        return h;
    };
    struct Case {
        const char* name;
        int holdMax;
        std::vector<float> first, second;  // the two detectors' answers in call order
        std::vector<WakeupHypothesis> in;
        std::vector<float> zOut;
        std::vector<bool> positiveOut;
        int calls;  // of the first detector
    };
    const Case cases[] = {
        {"only exactly 1.0 counts", 1000, {0.999f, 1.0f}, {0.0f, 0.0f}, {hyp(500, 0), hyp(400, 0)}, {400, 500},
         {true, false}, 2},
        {"any detector suffices", 1000, {0.0f}, {1.0f}, {hyp(500, 0)}, {500}, {true}, 1},
        {"unmatched and outline-less are not scored", 1000, {1.0f}, {0.0f},
         {hyp(500, 40), hyp(450, 0, false), hyp(400, 0)}, {400, 450, 500}, {true, false, false}, 1},
        {"hold time 0 drops everything", 0, {1.0f, 1.0f}, {}, {hyp(500, 0), hyp(400, 30)}, {}, {}, 1},
        {"missing as long as the hold time is dropped", 40, {}, {}, {hyp(500, 40), hyp(400, 39)}, {400}, {false}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestableTester tester(PIPELINE_STATE(0), *rc.cache);
        ParameterSet p;
        p.set("hold_max_time_ms", c.holdMax);
        ASSERT_EQ(tester.init(p), RESULT_OK);
        auto d1 = std::make_shared<ScriptedDetector>();
        auto d2 = std::make_shared<ScriptedDetector>();
        d1->answers = c.first;
        d2->answers = c.second;
        tester.use({d1, d2});
        std::list<WakeupHypothesis> list(c.in.begin(), c.in.end());
        ASSERT_EQ(tester.process(at(10), cv::Mat(), list), RESULT_OK);
        std::vector<float> z;
        std::vector<bool> positive;
        for (const auto& h : list) {
            z.push_back(h.position.z);
            positive.push_back(h.positive);
        }
        EXPECT_EQ(z, c.zOut);
        EXPECT_EQ(positive, c.positiveOut);
        EXPECT_EQ(static_cast<int>(d1->next), c.calls);
        // Each case checks that `prepare` ran exactly once per `process` call.
        EXPECT_EQ(d1->prepared, 1);
    }
    // An unmatched hypothesis keeps its flag; an empty list is not prepared.
    TestableTester tester(PIPELINE_STATE(0), *rc.cache);
    ParameterSet p;
    p.set("hold_max_time_ms", 1000);
    ASSERT_EQ(tester.init(p), RESULT_OK);
    auto d = std::make_shared<ScriptedDetector>();
    tester.use({d});
    // With 10 ms missing, this hypothesis is unmatched and is not rescored, so its `positive` flag
    // stays true.
    std::list<WakeupHypothesis> list{hyp(400, 10)};
    list.front().positive = true;
    ASSERT_EQ(tester.process(at(10), cv::Mat(), list), RESULT_OK);
    EXPECT_TRUE(list.front().positive);
    std::list<WakeupHypothesis> none;
    ASSERT_EQ(tester.process(at(20), cv::Mat(), none), RESULT_OK);
    // Still 1 from the call above: the empty list skipped `prepare`.
    EXPECT_EQ(d->prepared, 1);
    // A failing detector's result comes back.
    d->failWith = RESULT_NO_IMAGE;
    std::list<WakeupHypothesis> one{hyp(400, 0)};
    // The failure set on the detector comes back as the tester's own result.
    EXPECT_EQ(tester.process(at(30), cv::Mat(), one), RESULT_NO_IMAGE);
}

} // namespace
} // namespace halvern_sdk::test
