// The true-negative family: its factory and how a detector raises
// TRACK_TERMINATED.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/tracking/TrackingTestSupport.h"
#include "zarun/tracking/TrueNegativeDetector.h"
#include "zarun/tracking/true_negative_detector/ColorBasedTNDetector.h"
#include "zarun/tracking/true_negative_detector/HogTNDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyDetector.h"
#include "zarun/tracking/true_negative_detector/PollicatJumpyGoToSleepDetector.h"

using namespace halvern_sdk;
using data_abstraction::ListTrackerCandidates;
using test::tailFrame;
using test::trackerCandidate;
using zarun::TrueNegativeDetector;

namespace {

// Walks the factory's entry table in order and builds each detector from its type key. For every
// row, the entry's type and the built detector's getName() must match. Lookup must be exact, and
// none of this may write to the sink.
TEST(TrueNegativeDetectorFactory, BuildsTheTableInOrderAndNothingElse)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    struct Row {
        const char* type;
        const char* name;
    };
    // Each row pairs an entry type, in factory order, with the name its detector reports. The
    // go-to-sleep type is expected to report "UNKNOWN", so it is told apart by its dynamic type
    // further down.
    const std::vector<Row> rows{
        {"TIMEOUT_DETECTOR", "PollicatDetector"},
        {"TIMEOUT_JUMPY_DETECTOR", "JumpyTrackDetector"},
        {"TIMEOUT_JUMPY_GO_TO_SLEEP_DETECTOR", "UNKNOWN"},
        {"HOG_TN_DETECTOR", "HogTNDetector"},
        {"HOG_TIMEOUT_JUMPY_GESTURE_DETECTOR", "HogTimeoutJumpyGestureDetector"},
        {"HOG_TIMEOUT_JUMPY_COLOR_TN_DETECTOR", "HogTimeoutJumpyAndColorBasedGTSDetector"},
    };
    const auto& entries = TrueNegativeDetector::factory().entries();
    ASSERT_EQ(entries.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].type);
        EXPECT_EQ(entries[i].type, rows[i].type);
        auto detector = TrueNegativeDetector::create(rows[i].type, zarun::TRACKING, *cache);
        ASSERT_NE(detector, nullptr);
        EXPECT_EQ(detector->getName(), rows[i].name);
    }
    // The name does not single out the go-to-sleep detector, so dynamic_cast checks its class
    // instead. The plain jumpy type must not be a go-to-sleep detector, so its cast yields null.
    auto gts = TrueNegativeDetector::create("TIMEOUT_JUMPY_GO_TO_SLEEP_DETECTOR", zarun::TRACKING, *cache);
    EXPECT_NE(dynamic_cast<zarun::TimeoutJumpyGoToSleepDetector*>(gts.get()), nullptr);
    auto jumpy = TrueNegativeDetector::create("TIMEOUT_JUMPY_DETECTOR", zarun::TRACKING, *cache);
    EXPECT_EQ(dynamic_cast<zarun::TimeoutJumpyGoToSleepDetector*>(jumpy.get()), nullptr);
    // The combined detectors are made of their parts over one base part.
    auto gesture = TrueNegativeDetector::create("HOG_TIMEOUT_JUMPY_GESTURE_DETECTOR", zarun::TRACKING, *cache);
    // The gesture detector must be both a go-to-sleep and a HOG detector but not colour-based. The
    // colour variant, checked next, must be all three.
    EXPECT_NE(dynamic_cast<zarun::TimeoutJumpyGoToSleepDetector*>(gesture.get()), nullptr);
    EXPECT_NE(dynamic_cast<zarun::HogTNDetector*>(gesture.get()), nullptr);
    EXPECT_EQ(dynamic_cast<zarun::ColorBasedTNDetector*>(gesture.get()), nullptr);
    auto colour = TrueNegativeDetector::create("HOG_TIMEOUT_JUMPY_COLOR_TN_DETECTOR", zarun::TRACKING, *cache);
    EXPECT_NE(dynamic_cast<zarun::TimeoutJumpyGoToSleepDetector*>(colour.get()), nullptr);
    EXPECT_NE(dynamic_cast<zarun::HogTNDetector*>(colour.get()), nullptr);
    EXPECT_NE(dynamic_cast<zarun::ColorBasedTNDetector*>(colour.get()), nullptr);
    // Only exact keys build. A lower-case key, a trailing space, a prefix of a real key and the
    // empty string each give nullptr.
    for (const char* type : {"timeout_detector", "TIMEOUT_DETECTOR ", "TIMEOUT_JUMPY", "TIMEOUT", ""}) {
        EXPECT_EQ(TrueNegativeDetector::create(type, zarun::TRACKING, *cache), nullptr) << "'" << type << "'";
    }
    EXPECT_EQ(sink.count(), 0u);
}

// Init without calibration_data must fail with RESULT_BAD_PARAMETER and log the message. The same
// detector must then init with the full set.
TEST(TrueNegativeDetector, InitWantsTheCalibrationFirst)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    zarun::TimeoutDetector detector(zarun::TRACKING, *cache);
    data_abstraction::ParameterSet params = test::timeoutParams();
    data_abstraction::ParameterSet without;
    // Copies every entry except calibration_data, so the only difference between the two sets is
    // that one key.
    for (const auto& [k, v] : params.entries()) {
        if (k != "calibration_data") without.set(k, v);
    }
    EXPECT_EQ(detector.init(without), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter calibration_data not found!", 2));
    EXPECT_EQ(detector.init(params), RESULT_OK);
    // The debug view of a plain timeout detector draws nothing.
    EXPECT_EQ(detector.visualize(tailFrame(1), static_cast<const data_abstraction::ParameterSet&>(params)), RESULT_OK);
}

// A timeout detector whose second empty frame raises NO_CANDIDATE_TIMEOUT.
std::unique_ptr<TrueNegativeDetector> raisingDetector(const zarun::ZarunCache& cache)
{
    // The helper returns a value, and gtest's ASSERT_* macros only work in functions returning
    // void. So a failed init is reported with EXPECT_EQ and the detector is still returned.
    auto detector = TrueNegativeDetector::create("TIMEOUT_DETECTOR", zarun::TRACKING, cache);
    data_abstraction::ParameterSet params = test::timeoutParams(0);
    EXPECT_EQ(detector->init(params), RESULT_OK);
    return detector;
}

// The callback blocks inside the raise until the gate opens, and the detector and its slot are
// destroyed during that wait. Both processImpl calls must return while the callback is still
// blocked, so the raise has to run off the calling thread. If it ran inline, the second call would
// stall until the 20-second wait ran out. After the detector is gone, the callback must still read
// the reason from the payload.
TEST(TrueNegativeDetectorEvents, AHeldBackCallbackReadsTheReasonAfterTheDetectorIsGone)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    struct Gate {
        std::mutex mutex;
        std::condition_variable condition;
        bool open = false;
        bool entered = false;
        std::vector<int32_t> reasons;
        std::vector<size_t> sizes;
    };
    auto gate = std::make_shared<Gate>();
    {
        auto detector = raisingDetector(*cache);
        // The callback holds gate through a shared_ptr, so the gate outlives the block that owns
        // the detector.
        detector->m_eventCallback = [gate](zarun::ZARUN_EVENT event, void* data, size_t size) {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->entered = true;
            gate->condition.notify_all();
            // The wait releases the mutex, which lets the test thread lock it, see entered and
            // later set open. The 20-second bound keeps a gate that never opens from hanging the
            // test.
            gate->condition.wait_for(lock, std::chrono::seconds(20), [&] { return gate->open; });
            EXPECT_EQ(event, zarun::TRACK_TERMINATED);
            int32_t reason = -1;
            // The payload is read only after the detector has been destroyed, so the reason's
            // storage must not belong to the detector.
            std::memcpy(&reason, data, sizeof(reason));
            gate->reasons.push_back(reason);
            gate->sizes.push_back(size);
            gate->condition.notify_all();
            return RESULT_OK;
        };
        test::OutputSlot slot;
        const ListTrackerCandidates none;
        ASSERT_EQ(detector->processImpl(tailFrame(100), none, none, &slot, nullptr, nullptr), RESULT_OK);
        ASSERT_EQ(detector->processImpl(tailFrame(101), none, none, &slot, nullptr, nullptr), RESULT_OK);
        // Locals are destroyed in reverse order, so this lock is released before the slot and the
        // detector go at the end of the block.
        std::unique_lock<std::mutex> lock(gate->mutex);
        ASSERT_TRUE(gate->condition.wait_for(lock, std::chrono::seconds(10), [&] { return gate->entered; }));
        // The detector and its slot go while the callback waits.
    }
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->open = true;
    gate->condition.notify_all();
    // Opening the gate lets the blocked callback finish. This wait ends once it has pushed its one
    // reason.
    ASSERT_TRUE(gate->condition.wait_for(lock, std::chrono::seconds(10), [&] { return !gate->reasons.empty(); }));
    EXPECT_EQ(gate->reasons, std::vector<int32_t>{zarun::NO_CANDIDATE_TIMEOUT});
    // The payload size is sizeof(int32_t), which is 4.
    EXPECT_EQ(gate->sizes, std::vector<size_t>{4u});
    EXPECT_EQ(sink.count(), 0u);
}

// After init, ten empty frames with no callback must each return RESULT_OK and log nothing.
TEST(TrueNegativeDetectorEvents, NothingIsRaisedWithoutACallbackAndTheFrameGoesOn)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    auto detector = raisingDetector(*cache);
    test::OutputSlot slot;
    const ListTrackerCandidates none;
    for (uint64_t t = 100; t < 110; ++t) {
        EXPECT_EQ(detector->processImpl(tailFrame(t), none, none, &slot, nullptr, nullptr), RESULT_OK);
    }
    EXPECT_EQ(sink.count(), 0u);
    // A callback assigned later receives the raises from then on, once per frame.
    test::TerminationRecorder recorder;
    // The recorder collects exactly two reasons, both for the frames after this assignment. So
    // nothing from the ten earlier frames is held back and delivered late.
    detector->m_eventCallback = recorder.callback();
    EXPECT_EQ(detector->processImpl(tailFrame(110), none, none, &slot, nullptr, nullptr), RESULT_OK);
    EXPECT_EQ(detector->processImpl(tailFrame(111), none, none, &slot, nullptr, nullptr), RESULT_OK);
    EXPECT_TRUE(recorder.waitForCount(2));
    // settle() waits for 0.3 s of quiet, which proves no third raise follows the two. Both are the
    // timeout reason that raisingDetector's frames produce.
    EXPECT_EQ(recorder.settle(), (std::vector<int32_t>{0, 0}));
}

// A second detector over the same virtual base, to combine with the
// go-to-sleep detector as the HOG-verified detectors do.
class CountingDetector : public virtual TrueNegativeDetector {
public:
    // TrueNegativeDetector is a virtual base, so this initializer only takes effect when
    // CountingDetector is the most-derived class. Inside Combined, Combined's own initializer is
    // used instead.
    CountingDetector(zarun::PIPELINE_STATE state, const zarun::ZarunCache& cache)
        : TrueNegativeDetector("CountingDetector", state, cache)
    {
    }
    RESULT initImpl(const data_abstraction::ParameterSet&) override { return RESULT_OK; }
    RESULT resetImpl(const data_abstraction::PhysicalROI&) override { return RESULT_OK; }
    RESULT processImpl(const data_abstraction::ZarunFrame&, const data_abstraction::ITrackerCandidates&,
                       const data_abstraction::ITrackerCandidates&, data_abstraction::ITrackerCandidates**,
                       data_abstraction::PhysicalROI*, data_abstraction::ParameterSet*) override
    {
        // m_lastCandidates belongs to the one shared virtual base, so this reads the list that the
        // go-to-sleep part stored earlier in the same frame.
        seen = m_lastCandidates.size();
        // Raises on every frame, whatever the candidates, through the shared base's callback.
        throwTerminationEvent(zarun::HOG_NEGATIVE);
        return RESULT_OK;
    }
    uint32_t seen = 0;
};

// Both parents derive virtually from TrueNegativeDetector, so a Combined holds a single base with
// one name, one callback and one candidate list.
class Combined : public zarun::TimeoutJumpyGoToSleepDetector, public CountingDetector {
public:
    // Only this initializer sets up the virtual base, which is why getName() returns "Combined".
    // The base initializers in both parent constructors are skipped.
    Combined(zarun::PIPELINE_STATE state, const zarun::ZarunCache& cache)
        : TrueNegativeDetector("Combined", state, cache), TimeoutJumpyGoToSleepDetector(state, cache),
          CountingDetector(state, cache)
    {
    }
    // Initialises the go-to-sleep part first and then the counting part, over the same parameter
    // set.
    RESULT initImpl(const data_abstraction::ParameterSet& params) override
    {
        ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::initImpl(params));
        return CountingDetector::initImpl(params);
    }
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override
    {
        ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::resetImpl(roi));
        return CountingDetector::resetImpl(roi);
    }
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& p,
                       const data_abstraction::ITrackerCandidates& t, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* i) override
    {
        // The go-to-sleep part runs first, so the candidate list is updated before
        // CountingDetector::processImpl records its size.
        ZARUN_CHECK(TimeoutJumpyGoToSleepDetector::processImpl(frame, p, t, out, roi, i));
        return CountingDetector::processImpl(frame, p, t, out, roi, i);
    }
    using TimeoutJumpyGoToSleepDetector::visualize;
};

// Calls through a TrueNegativeDetector reference, which shows that one name, one callback slot and
// one candidate list serve both parts.
TEST(TrueNegativeDetectorEvents, ACombinedObjectHasOneNameCallbackAndCandidateList)
{
    test::CapturingSink sink;
    auto cache = test::makeCache();
    Combined combined(zarun::TRACKING, *cache);
    TrueNegativeDetector& base = combined;
    EXPECT_EQ(base.getName(), "Combined");
    data_abstraction::ParameterSet params = test::goToSleepParams();
    // Passed as unsigned 0, the same type timeoutParams uses for this key, so the second empty
    // frame raises the timeout.
    params.set("nocand_timeout_ms", 0u);
    ASSERT_EQ(base.init(params), RESULT_OK);
    test::TerminationRecorder recorder;
    base.m_eventCallback = recorder.callback();

    test::OutputSlot slot;
    const ListTrackerCandidates none;
    ASSERT_EQ(base.processImpl(tailFrame(100), none, none, &slot, nullptr, nullptr), RESULT_OK);
    ASSERT_EQ(base.processImpl(tailFrame(101), none, none, &slot, nullptr, nullptr), RESULT_OK);
    // Both parts raise through the one callback: the timeout part's reason 0
    // on the second frame, the other part's reason 4 on each.
    ASSERT_TRUE(recorder.waitForCount(3));
    auto reasons = recorder.settle();
    // The parts raise independently, so arrival order is not fixed. Sorting makes the comparison
    // independent of order.
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<int32_t>{0, 4, 4}));
    // The list the timeout part copied is the one the other part reads.
    const ListTrackerCandidates two = test::listOf({trackerCandidate(1, 2, 300), trackerCandidate(3, 4, 300)});
    // Clears the shared callback, so this frame's raises are not recorded and only the candidate
    // handling is checked.
    base.m_eventCallback = nullptr;
    EXPECT_EQ(base.processImpl(tailFrame(102), two, two, &slot, nullptr, nullptr), RESULT_OK);
    EXPECT_EQ(combined.lastCandidates().size(), 2u);
    // The counting part saw two candidates, the same list the timeout part copied.
    EXPECT_EQ(combined.seen, 2u);
    EXPECT_EQ(slot.list->size(), 2u); // the go-to-sleep part passes the tracked list on
}

} // namespace
