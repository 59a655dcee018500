/*
 * Tests FlowControlPipeline, which owns three sub-pipelines (coarse listening, fine listening and
 * tracking) and switches among them by state. The FlowControl fixture installs SubPipelineDoubles
 * so the factory hands out scripted doubles whose counters and answers each test sets. It
 * registers a callback that logs into a shared FlowEventLog and feeds stamped JPEG pairs through
 * processImpl into its own frame and output slot. Together the tests cover init's parameter checks
 * and what it shares and widens, the coarse frame-rate thinning and raw-frame ring, and the state
 * transitions. They also cover decode-window requests, JPEG decoding, output projection and the
 * intermediate-results folders.
 */
#include "zarun/pipeline/FlowControlPipeline.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/FlowControlDoubles.h"
#include "zarun/moving/RoiMover.h"

namespace halvern_sdk::test {
namespace {

// Installed once per process so the calibration and parameter data the sub-pipelines read are in
// place before any test.
const auto* const kFolders = installPipelineDataFolders();

using zarun::FlowControlPipeline;
using zarun::LISTENING_COARSE;
using zarun::LISTENING_FINE;
using zarun::TRACKING;

// Returns a copy holding every entry but key, for the cases that need a required parameter to be
// absent.
data_abstraction::ParameterSet without(const data_abstraction::ParameterSet& params, const std::string& key)
{
    data_abstraction::ParameterSet kept;
    for (const auto& [k, v] : params.entries())
        if (k != key) kept.set(k, v);
    return kept;
}

class FlowControl : public ::testing::Test {
protected:
    // 640 by 480 at 30 fps; init reads these settings, and the init test finds them in
    // getCaptureSetting and in the size of the remap tables.
    void SetUp() override { useTestCaptureSettings(); }

    std::unique_ptr<FlowControlPipeline> make(const PIPELINE_PARAMS& params,
                                              zarun::PIPELINE_MODE mode = zarun::PIPELINE_MODE_ONLINE)
    {
        // Only constructs the pipeline; configuration tests call init themselves to see its
        // result.
        return std::make_unique<FlowControlPipeline>(mode, params);
    }

    // An initialised pipeline over the doubles with a logging callback.
    std::unique_ptr<FlowControlPipeline> started(zarun::PIPELINE_MODE mode = zarun::PIPELINE_MODE_ONLINE)
    {
        // The callback is registered after init. Registering raises a camera-settings event and a
        // state event for LISTENING_COARSE, so these open every log.
        auto pipeline = make(flowControlSection(), mode);
        EXPECT_EQ(pipeline->init(), RESULT_OK);
        pipeline->registerCallback(logInto(log));
        return pipeline;
    }

    // The wake-up region the coarse double hands over.
    void scriptWakeupZone(FlowControlPipeline& pipeline, float z = 450.0f)
    {
        // The zone centres on the optical axis at depth z and is built with the coarse stage's own
        // region handler, so its image boxes fit that stage's geometry.
        doubles.coarse.trackedZone =
            zoneAround(*pipeline.getSubPipeline(LISTENING_COARSE)->getCache().m_physicalRoiHandler, 0.0f, 0.0f, z);
    }

    // Each call builds a fresh pair stamped ms, with the slave one millisecond later, and returns
    // the result unchecked so tests can expect skips and failures.
    RESULT frame(FlowControlPipeline& pipeline, uint64_t ms)
    {
        JpegPair pair = jpegPair(ms);
        return pipeline.processImpl(pair.frame, zf, &outputSlot, nullptr);
    }

    // Coarse frame that confirms the wake-up, then back to quiet.
    void toFine(FlowControlPipeline& pipeline, uint64_t ms)
    {
        scriptWakeupZone(pipeline);
        doubles.coarse.switchToFine = true;
        ASSERT_EQ(frame(pipeline, ms), RESULT_OK);
        // Cleared after the confirming frame so that a later return to coarse listening does not
        // switch to fine again at once.
        doubles.coarse.switchToFine = false;
        ASSERT_EQ(pipeline.getState(), LISTENING_FINE);
    }

    void TearDown() override
    {
        // The output list is allocated by the first processed frame and reused after that; the
        // fixture owns it and frees it here.
        delete outputSlot;
        zf.release();
    }

    CapturingSink sink;
    // Its constructor installs the factory override for the fixture's lifetime. The scripts are
    // shared by every pipeline one test makes, so counters add up across pipelines and tests take
    // snapshots before comparing.
    SubPipelineDoubles doubles;
    // Held by shared pointer so callbacks kept by a pipeline keep their log alive; tests replace
    // it with a fresh log to start a clean event list.
    std::shared_ptr<FlowEventLog> log = std::make_shared<FlowEventLog>();
    data_abstraction::ZarunFrame zf;
    ICandidates3D* outputSlot = nullptr;
};

// ------------------------------------------------------------ configuration

TEST_F(FlowControl, InitImplTable)
{
    // Builds a change that replaces the nested entries with count CALIBRATION_PIPELINE sections;
    // both two and four entries fail init.
    const auto nestedCount = [](int count) {
        return [count](PIPELINE_PARAMS& p) {
            for (int i = 1; i <= 4; ++i) p.modules.erase("additional_pipeline_" + std::to_string(i));
            for (int i = 1; i <= count; ++i) {
                auto entry = moduleEntry("additional_pipeline_" + std::to_string(i), "ADDITIONAL_PIPELINE");
                entry.params.set("pipeline_params", nestedSection("CALIBRATION_PIPELINE"));
                p.modules[entry.name] = entry;
            }
        };
    };
    const struct {
        const char* what;
        std::function<void(PIPELINE_PARAMS&)> change;
        RESULT result;
        const char* message;  // a report that must be there (null: no level-2 report)
    } cases[] = {
        {"two nested pipelines", nestedCount(2), RESULT_BAD_PARAMETER, "No pipelines found!"},
        {"four nested pipelines", nestedCount(4), RESULT_BAD_PARAMETER, "No pipelines found!"},
        {"two zone widths",
         [](PIPELINE_PARAMS& p) { p.params.set("roi_width_xyz", std::vector<float>{100.0f, 100.0f}); },
         RESULT_BAD_PARAMETER, "roi_width_xyz parameter must have 3 elements"},
        {"four tracking widths",
         [](PIPELINE_PARAMS& p) {
             // The zone handler keeps a key of its own, so only the flow control reads this one.
             p.sharedModules["interaction_zone_handler"].params.set("roi_width_tracking_xyz",
                                                                     std::vector<float>(3, 100.0f));
             p.params.set("roi_width_tracking_xyz", std::vector<float>(4, 100.0f));
         },
         RESULT_BAD_PARAMETER, "roi_width_tracking_xyz parameter must have 3 elements"},
        {"unknown mover",
         [](PIPELINE_PARAMS& p) { p.modules["roi_mover"].type = "HYSTERESIS_ROI_MOVER"; }, RESULT_OK,
         "Cannot create roi_mover: HYSTERESIS_ROI_MOVER"},
        {"no mover entry", [](PIPELINE_PARAMS& p) { p.modules.erase("roi_mover"); }, RESULT_OK,
         "Cannot create roi_mover: "},
        {"no wake-up rate", [](PIPELINE_PARAMS& p) { p.params = without(p.params, "target_coarse_wakeup_fps"); },
         RESULT_BAD_PARAMETER, "Parameter target_coarse_wakeup_fps not found!"},
        {"zero wake-up rate", [](PIPELINE_PARAMS& p) { p.params.set("target_coarse_wakeup_fps", 0.0f); },
         RESULT_BAD_PARAMETER, nullptr},
        {"negative wake-up rate", [](PIPELINE_PARAMS& p) { p.params.set("target_coarse_wakeup_fps", -15.0f); },
         RESULT_BAD_PARAMETER, nullptr},
        {"wake-up rate above 1000", [](PIPELINE_PARAMS& p) { p.params.set("target_coarse_wakeup_fps", 2000.0f); },
         RESULT_BAD_PARAMETER, nullptr},
        {"a switch missing",
         [](PIPELINE_PARAMS& p) { p.params = without(p.params, "allow_roi_shift"); },
         RESULT_BAD_PARAMETER, "Parameter allow_roi_shift not found!"},
        {"a nested entry without its pipeline",
         [](PIPELINE_PARAMS& p) { p.modules["additional_pipeline_2"].params = {}; }, RESULT_BAD_PARAMETER, nullptr},
        {"a nested flow control",
         [](PIPELINE_PARAMS& p) {
             // A full flow-control section as the second nested pipeline is refused by its mode
             // name with a report.
             PIPELINE_PARAMS inner = flowControlSection();
             p.modules["additional_pipeline_2"].params.set("pipeline_params", inner);
         },
         RESULT_BAD_PARAMETER, "Pipeline FLOW_CONTROL_PIPELINE cannot run inside the flow-control pipeline"},
        {"a mode string nobody makes",
         [](PIPELINE_PARAMS& p) {
             // A mode the doubles' factory does not map yields no sub-pipeline; with a null
             // message the loop only checks that the state stays PIPELINE_STATE_NONE.
             p.modules["additional_pipeline_3"].params.set("pipeline_params", nestedSection("NO_SUCH_PIPELINE"));
         },
         RESULT_BAD_PARAMETER, nullptr},
    };
    for (const auto& c : cases) {
        // Cleared so each case sees only its own reports.
        sink.clear();
        PIPELINE_PARAMS params = flowControlSection();
        c.change(params);
        auto pipeline = make(params);
        EXPECT_EQ(pipeline->init(), c.result) << c.what;
        if (c.message != nullptr) {
            EXPECT_TRUE(sink.has(c.message, 2)) << c.what;
            // When the expected report is missing, each captured report is added as a failure to
            // show what came instead.
            if (!sink.has(c.message, 2))
                for (const auto& r : sink.reports()) ADD_FAILURE() << r.message;
        }
        // The cases that succeed are the mover ones: init reports the mover it cannot create, goes
        // on without one and still reaches LISTENING_COARSE.
        if (c.result == RESULT_OK) {
            EXPECT_EQ(pipeline->getState(), LISTENING_COARSE) << c.what;
            EXPECT_EQ(pipeline->getRoiMover(), nullptr) << c.what;
        } else if (c.message == nullptr) {
            EXPECT_EQ(pipeline->getState(), zarun::PIPELINE_STATE_NONE) << c.what;
        }
    }

    // A sub-pipeline that fails its own initialisation.
    sink.clear();
    // A sub-pipeline that fails with RESULT_FAILURE makes the flow control's init return
    // RESULT_BAD_PARAMETER, not the sub-pipeline's code.
    doubles.tracking.initResult = RESULT_FAILURE;
    EXPECT_EQ(make(flowControlSection())->init(), RESULT_BAD_PARAMETER);
}

TEST_F(FlowControl, InitBuildsSharesAndWidens)
{
    auto pipeline = make(flowControlSection());
    ASSERT_EQ(pipeline->init(), RESULT_OK);
    EXPECT_EQ(pipeline->getState(), LISTENING_COARSE);
    // -1 means no wake-up failure has been recorded yet.
    EXPECT_EQ(pipeline->getLastWakeupFailure(), -1);
    ASSERT_NE(pipeline->getRoiMover(), nullptr);
    EXPECT_EQ(pipeline->getRoiMover()->getName(), "EmptyRoiMover");
    // One init for each of the three doubles, built through the factory seam.
    EXPECT_EQ(doubles.coarse.inits + doubles.tracking.inits + doubles.fine.inits, 3);

    // One colour model and one feedback list for all three.
    const zarun::ZarunCache& tracking = pipeline->getSubPipeline(TRACKING)->getCache();
    for (zarun::PIPELINE_STATE s : {LISTENING_COARSE, LISTENING_FINE}) {
        const zarun::ZarunCache& cache = pipeline->getSubPipeline(s)->getCache();
        // Pointer equality shows the colour model and feedback list are shared objects, while each
        // stage keeps its own region handler.
        EXPECT_EQ(cache.getColorModel(), tracking.getColorModel());
        EXPECT_EQ(cache.getFeedbackCand(), tracking.getFeedbackCand());
        EXPECT_NE(cache.m_physicalRoiHandler, tracking.m_physicalRoiHandler);
    }

    // Each sub-pipeline inherits the own keys, camera and shared modules and
    // the writer's address; only the tracking copy is widened, after init.
    ASSERT_EQ(doubles.coarse.params.size(), 1u);
    const PIPELINE_PARAMS& given = doubles.coarse.params[0];
    EXPECT_TRUE(given.params.isDefined("p_wakeup_intermediate_results_object"));
    // The writer's address is passed as a parameter value holding an InterRltWriter pointer.
    EXPECT_TRUE(given.params["p_wakeup_intermediate_results_object"].holds<data_abstraction::InterRltWriter*>());
    EXPECT_TRUE(given.params.isDefined("roi_width_xyz"));
    EXPECT_EQ(given.sharedModules.size(), flowControlSection().sharedModules.size());
    EXPECT_TRUE(given.cameraParams.isDefined("default_camera_name"));
    int near = 0;
    int far = 0;
    // The tracking double was built with the unwidened 300; after init the flow control's own copy
    // is widened by the slack of 100, giving 300 - 100 = 200 and 700 + 100 = 800.
    doubles.tracking.params[0].params["min_blob_distance"] >> near;
    EXPECT_EQ(near, 300);
    pipeline->getSubPipelineParams(TRACKING).params["min_blob_distance"] >> near;
    pipeline->getSubPipelineParams(TRACKING).params["max_blob_distance"] >> far;
    EXPECT_EQ(near, 200);
    EXPECT_EQ(far, 800);
    EXPECT_EQ(pipeline->getCaptureSetting(0).frameWidth, 640u);
    EXPECT_EQ(pipeline->getCaptureSetting(0).frameRate, 30u);

    // Remap tables at the capture size; the reset of init restarts the
    // coarse stage and the fine stage's variables.
    EXPECT_EQ(pipeline->getRemapTables()[0].size(), cv::Size(640, 480));
    // Two-channel 16-bit maps hold a source x and y per pixel, which is how decodeRequest's
    // brute-force check reads them.
    EXPECT_EQ(pipeline->getRemapTables()[1].type(), CV_16SC2);
    // The reset at the end of init restarts the coarse stage once and resets the fine stage's
    // variables once.
    EXPECT_EQ(doubles.coarse.resets, 1);
    EXPECT_EQ(doubles.fine.resetVariables, 1);
    uint32_t w = 0, h = 0, d = 0;
    // The zone size comes from the flow control itself, not from a sub-pipeline.
    EXPECT_EQ(pipeline->getRoiSize(&w, &h, &d), RESULT_OK);
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 180u);
    EXPECT_EQ(d, 160u);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(FlowControl, RegisteringRaisesCameraSettingsThenTheStateOnTheCaller)
{
    auto pipeline = make(flowControlSection());
    ASSERT_EQ(pipeline->init(), RESULT_OK);
    ASSERT_EQ(pipeline->registerCallback(logInto(log)), RESULT_OK);
    const auto events = log->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, zarun::CAMERA_SETTINGS_CHANGED);
    // The settings event carries a 44-byte payload; the state event carries a 4-byte integer.
    EXPECT_EQ(events[0].size, 44u);
    EXPECT_EQ(events[1].event, zarun::PIPELINE_STATE_CHANGED);
    EXPECT_EQ(events[1].value, LISTENING_COARSE);
    EXPECT_EQ(events[1].size, 4u);
    // Both events are raised synchronously, on the thread that registered.
    for (const auto& e : events) EXPECT_EQ(e.thread, std::this_thread::get_id());
    // Registration is forwarded to all three sub-pipelines and to the mover.
    EXPECT_TRUE(doubles.coarse.callback);
    EXPECT_TRUE(doubles.tracking.callback);
    EXPECT_TRUE(doubles.fine.callback);
    EXPECT_TRUE(pipeline->getRoiMover()->m_eventCallback);
}

// ------------------------------------------------------------ states

TEST_F(FlowControl, CoarseFramesWithinThePeriodAreSkippedUntouched)
{
    auto pipeline = started();
    // 15 fps: a period of 64 ms after the last accepted frame.
    EXPECT_EQ(frame(*pipeline, 1000), RESULT_OK);
    const auto& ring = pipeline->getSubPipeline(LISTENING_COARSE)->getCache().m_rawFrameBuffer->buffer;
    // Three entries, as the nested section's cache ring is configured with 3.
    ASSERT_EQ(ring.size(), 3u);
    EXPECT_EQ(ring[0].timeStamp[0], 1000u);
    EXPECT_EQ(zf.timeStamp[0], 1000u);
    const uint8_t* ringBytes = ring[0].buffer[0].get();

    // 1001, 1033 and 1063 all fall within 64 ms of 1000. Each is skipped and leaves the ring's
    // newest entry, its buffer and the output frame untouched, and the coarse double is not run.
    for (uint64_t t : {1001u, 1033u, 1063u}) {
        EXPECT_EQ(frame(*pipeline, t), RESULT_FRAME_SKIPPED) << t;
        EXPECT_EQ(ring[0].timeStamp[0], 1000u) << t;
        EXPECT_EQ(ring[0].buffer[0].get(), ringBytes) << t;
        EXPECT_EQ(zf.timeStamp[0], 1000u) << t;
    }
    EXPECT_EQ(doubles.coarse.processed, 1);
    // 1064 is the first stamp 64 ms after 1000 and is accepted; it becomes ring[0] and 1000 moves
    // to ring[1], so the ring is ordered newest first.
    EXPECT_EQ(frame(*pipeline, 1064), RESULT_OK);
    EXPECT_EQ(doubles.coarse.processed, 2);
    EXPECT_EQ(ring[0].timeStamp[0], 1064u);
    EXPECT_EQ(ring[1].timeStamp[0], 1000u);

    // The info of a skipped frame still carries its own stamp.
    EXPECT_EQ(frame(*pipeline, 1070), RESULT_FRAME_SKIPPED);
    zarun::PIPELINE_INFO info;
    EXPECT_EQ(pipeline->getInfo(info), RESULT_OK);
    // getInfo stamps the info with the skipped frame's 1070, while the scales come from the coarse
    // double's getInfo.
    EXPECT_EQ(info.timeStamp, 1070u);
    EXPECT_EQ(info.state, LISTENING_COARSE);
    EXPECT_EQ(info.masterMinScale, 0.5f);
    EXPECT_EQ(info.slaveMaxScale, 4.0f);
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(FlowControl, RingRecyclesItsBuffersAndOwnsItsCopies)
{
    auto pipeline = started();
    const auto& ring = pipeline->getSubPipeline(LISTENING_COARSE)->getCache().m_rawFrameBuffer->buffer;
    JpegPair pair = jpegPair(1000);
    // Stamps 100 ms apart are all past the coarse period, so every frame is accepted and stored.
    for (int i = 0; i < 3; ++i) {
        pair.frame.timeStamp[0] = 1000 + 100 * static_cast<uint64_t>(i);
        ASSERT_EQ(pipeline->processImpl(pair.frame, zf, &outputSlot, nullptr), RESULT_OK);
    }
    std::set<const uint8_t*> buffers;
    for (const auto& entry : ring) {
        buffers.insert(entry.buffer[0].get());
        // Each ring entry has its own buffer, distinct from the caller's, with the same size and
        // bytes: the ring copies samples.
        EXPECT_NE(entry.buffer[0].get(), pair.frame.buffer[0].get());
        EXPECT_EQ(entry.size[0], pair.frame.size[0]);
        EXPECT_EQ(std::memcmp(entry.buffer[0].get(), pair.frame.buffer[0].get(), entry.size[0]), 0);
    }
    EXPECT_EQ(buffers.size(), 3u);
    // Steady operation: the same three buffers go round, the newest first.
    for (int i = 3; i < 9; ++i) {
        pair.frame.timeStamp[0] = 1000 + 100 * static_cast<uint64_t>(i);
        ASSERT_EQ(pipeline->processImpl(pair.frame, zf, &outputSlot, nullptr), RESULT_OK);
        EXPECT_EQ(ring[0].timeStamp[0], pair.frame.timeStamp[0]);
        // In steady state the newest entry always reuses one of the first three buffers, so no new
        // buffers are allocated.
        EXPECT_TRUE(buffers.count(ring[0].buffer[0].get()) == 1);
    }
}

TEST_F(FlowControl, CoarseConfirmationSwitchesToFineOnTheZoneItFound)
{
    auto pipeline = started();
    scriptWakeupZone(*pipeline);
    doubles.coarse.switchToFine = true;
    // One coarse frame with the wake-up indication and a named zone moves to LISTENING_FINE,
    // resets the fine stage with a valid zone and puts its handler into window mode.
    EXPECT_EQ(frame(*pipeline, 1000), RESULT_OK);
    EXPECT_EQ(pipeline->getState(), LISTENING_FINE);
    ASSERT_FALSE(doubles.fine.resetZones.empty());
    EXPECT_TRUE(doubles.fine.resetZones.back().isValid());
    EXPECT_EQ(pipeline->getSubPipeline(LISTENING_FINE)->getCache().m_physicalRoiHandler->getState(),
              zarun::ROI_HANDLER_WINDOW);
    // 0 comes from registering in LISTENING_COARSE and 2 from the switch to LISTENING_FINE.
    EXPECT_EQ(log->values(zarun::PIPELINE_STATE_CHANGED), (std::vector<int32_t>{0, 2}));

    // Fine frames are not thinned and run the fine stage only.
    doubles.coarse.switchToFine = false;
    // 1001 and 1002 are only 1 ms apart, yet both are processed: the period applies to coarse
    // listening only.
    EXPECT_EQ(frame(*pipeline, 1001), RESULT_OK);
    EXPECT_EQ(frame(*pipeline, 1002), RESULT_OK);
    EXPECT_EQ(doubles.fine.processed, 2);
    EXPECT_EQ(doubles.coarse.processed, 1);

    // A coarse stage that cannot name its zone leaves the state as it was.
    auto other = started();
    doubles.coarse.switchToFine = true;
    doubles.coarse.trackedRoiResult = RESULT_FAILURE;
    // The coarse stage's zone query fails, and its result becomes the frame's result while the
    // state stays LISTENING_COARSE.
    EXPECT_EQ(frame(*other, 5000), RESULT_FAILURE);
    EXPECT_EQ(other->getState(), LISTENING_COARSE);
}

TEST_F(FlowControl, FineTimeOutReturnsToCoarseListening)
{
    auto pipeline = started();
    toFine(*pipeline, 1000);
    // Snapshot taken because init and toFine have already reset the coarse stage.
    const int coarseResets = doubles.coarse.resets;
    doubles.fine.timeLimit = true;
    // The fine stage's time limit sends the pipeline back to coarse. It resets the coarse stage
    // once, returns both handlers to the whole frame, raises state 0 and raises no
    // LISTENING_COMPLETED.
    EXPECT_EQ(frame(*pipeline, 1033), RESULT_OK);
    EXPECT_EQ(pipeline->getState(), LISTENING_COARSE);
    EXPECT_EQ(doubles.coarse.resets, coarseResets + 1);
    EXPECT_EQ(pipeline->getSubPipeline(LISTENING_COARSE)->getCache().m_physicalRoiHandler->getState(),
              zarun::ROI_HANDLER_WHOLE_FRAME);
    EXPECT_EQ(pipeline->getSubPipeline(LISTENING_FINE)->getCache().m_physicalRoiHandler->getState(),
              zarun::ROI_HANDLER_WHOLE_FRAME);
    EXPECT_EQ(log->values(zarun::PIPELINE_STATE_CHANGED), (std::vector<int32_t>{0, 2, 0}));
    EXPECT_EQ(log->values(zarun::LISTENING_COMPLETED).size(), 0u);
}

TEST_F(FlowControl, FineCandidatesCompleteTheListeningSynchronously)
{
    for (bool timedOut : {false, true}) {
        // A fresh log per iteration so events.back() refers to this pipeline's events only.
        log = std::make_shared<FlowEventLog>();
        auto pipeline = started();
        toFine(*pipeline, 1000);
        doubles.fine.timeLimit = timedOut;
        // Two candidates, but the event carries the first (x 5, z 430).
        doubles.fine.candidates = {point3D(5.0f, -3.0f, 430.0f), point3D(50.0f, 50.0f, 500.0f)};
        std::thread::id seenOn;
        // The reaction records the thread, proving LISTENING_COMPLETED is raised synchronously
        // inside processImpl.
        log->reaction = [&](zarun::ZARUN_EVENT e, void*) {
            if (e == zarun::LISTENING_COMPLETED) seenOn = std::this_thread::get_id();
            return RESULT_OK;
        };
        EXPECT_EQ(frame(*pipeline, 1033), RESULT_OK) << timedOut;
        const auto events = log->events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().event, zarun::LISTENING_COMPLETED) << timedOut;
        EXPECT_EQ(events.back().size, sizeof(Candidate3D));
        EXPECT_EQ(events.back().candidate.x, 5.0f);
        EXPECT_EQ(events.back().candidate.z, 430.0f);
        EXPECT_EQ(seenOn, std::this_thread::get_id());
        // No finger reported for the frame.
        ASSERT_NE(outputSlot, nullptr);
        // The fine stage's candidates are not passed on as output, so the frame reports no finger.
        EXPECT_EQ(outputSlot->size(), 0u);
        // With the time limit also reached, the listening still completes and the pipeline then
        // returns to coarse in the same frame.
        EXPECT_EQ(pipeline->getState(), timedOut ? LISTENING_COARSE : LISTENING_FINE);
        // Reset because the doubles' scripts carry over into the next iteration.
        doubles.fine.candidates.clear();
        doubles.fine.timeLimit = false;
    }

    // A receiver that fails ends the frame with its result.
    auto pipeline = started();
    toFine(*pipeline, 2000);
    doubles.fine.candidates = {point3D(5.0f, -3.0f, 430.0f)};
    // A receiver that fails LISTENING_COMPLETED makes its result the frame's result.
    log->reaction = [](zarun::ZARUN_EVENT e, void*) { return e == zarun::LISTENING_COMPLETED ? RESULT_FAILURE : RESULT_OK; };
    EXPECT_EQ(frame(*pipeline, 2033), RESULT_FAILURE);
}

TEST_F(FlowControl, WakeupInAutomaticModeTracksOrFails)
{
    // As the engine context answers LISTENING_COMPLETED in AUTO. The zone
    // is pulled into 200 .. 800 mm in depth and sideways into both views; a
    // zone deeper than that range, or one that cannot be brought into view,
    // is refused.
    const struct {
        const char* what;
        float x;
        float z;
        float trackingDepth;
        int32_t state;
        std::vector<int32_t> failures;
    } cases[] = {
        {"admissible", 0.0f, 450.0f, 160.0f, TRACKING, {}},
        {"far, pulled into range", 0.0f, 2000.0f, 160.0f, TRACKING, {}},
        {"close, pushed into range", 0.0f, 60.0f, 160.0f, TRACKING, {}},
        {"deeper than the range", 0.0f, 450.0f, 700.0f, LISTENING_COARSE, {0 /* too close */}},
        {"out of both views", 30000.0f, 450.0f, 160.0f, LISTENING_COARSE, {0 /* too close */}},
    };
    for (const auto& c : cases) {
        log = std::make_shared<FlowEventLog>();
        PIPELINE_PARAMS params = flowControlSection();
        // The handler gets its own 160 mm cube, so only the flow control's tracking width changes
        // with trackingDepth.
        params.sharedModules["interaction_zone_handler"].params.set("roi_width_tracking_xyz",
                                                                     std::vector<float>{160.0f, 160.0f, 160.0f});
        // A depth of 700 does not fit in the 600 mm between 200 and 800, so that case is refused.
        params.params.set("roi_width_tracking_xyz", std::vector<float>{160.0f, 160.0f, c.trackingDepth});
        auto pipeline = make(params);
        ASSERT_EQ(pipeline->init(), RESULT_OK) << c.what;
        pipeline->registerCallback(logInto(log));
        FlowControlPipeline* raw = pipeline.get();
        // The reaction answers LISTENING_COMPLETED by calling switchToTracking on the same
        // pipeline from inside the callback, so the switch happens within the fine frame.
        log->reaction = [raw](zarun::ZARUN_EVENT e, void* data) {
            if (e != zarun::LISTENING_COMPLETED) return RESULT_OK;
            return raw->switchToTracking(*static_cast<Candidate3D*>(data));
        };
        toFine(*pipeline, 1000);
        doubles.fine.candidates = {point3D(c.x, 0.0f, c.z)};
        EXPECT_EQ(frame(*pipeline, 1033), RESULT_OK) << c.what;
        doubles.fine.candidates.clear();
        // The events are 0 from registering and 2 from the fine switch, then the case's outcome:
        // tracking, or back to coarse listening.
        EXPECT_EQ(log->values(zarun::PIPELINE_STATE_CHANGED), (std::vector<int32_t>{0, 2, c.state})) << c.what;
        EXPECT_EQ(pipeline->getState(), c.state) << c.what;
        if (!c.failures.empty()) {
            // The failure event is awaited rather than read at once, because it may arrive after
            // the frame has returned.
            ASSERT_TRUE(log->waitFor(zarun::WAKEUP_FAILURE, 1)) << c.what;
            EXPECT_EQ(log->values(zarun::WAKEUP_FAILURE), c.failures) << c.what;
            // getLastWakeupFailure keeps the same code that the event carried.
            EXPECT_EQ(pipeline->getLastWakeupFailure(), c.failures[0]);
            // A refused wake-up leaves the fine stage's handler on the whole frame.
            EXPECT_EQ(pipeline->getSubPipeline(LISTENING_FINE)->getCache().m_physicalRoiHandler->getState(),
                      zarun::ROI_HANDLER_WHOLE_FRAME);
        } else {
            // The zone given to the tracking reset is the one getTrackedRoi returns. It lies
            // within 200 to 800 mm in depth even for the candidates at 2000 and 60 mm that were
            // pulled into range.
            EXPECT_TRUE(doubles.tracking.resetZones.back().isValid());
            data_abstraction::PhysicalROI tracked;
            EXPECT_EQ(pipeline->getTrackedRoi(tracked), RESULT_OK);
            EXPECT_TRUE(tracked == doubles.tracking.resetZones.back());
            EXPECT_GE(tracked.box3D.zRange.first, 200.0f) << c.what;
            EXPECT_LE(tracked.box3D.zRange.second, 800.0f) << c.what;
            EXPECT_EQ(pipeline->getLastWakeupFailure(), -1);
        }
    }
}

TEST_F(FlowControl, FailedSwitchToTrackingKeepsTheState)
{
    // The zone query of the fine stage fails.
    {
        auto pipeline = started();
        toFine(*pipeline, 1000);
        doubles.fine.trackedRoiResult = RESULT_FAILURE;
        Candidate3D wakeup = point3D(0.0f, 0.0f, 450.0f);
        // The fine stage's zone-query failure is returned by switchToTracking, and the state stays
        // LISTENING_FINE.
        EXPECT_EQ(pipeline->switchToTracking(wakeup), RESULT_FAILURE);
        EXPECT_EQ(pipeline->getState(), LISTENING_FINE);
        // Restored because the doubles outlive this block and the next block's pipeline uses them.
        doubles.fine.trackedRoiResult = RESULT_OK;
    }
    // The tracking stage refuses the zone.
    {
        log = std::make_shared<FlowEventLog>();
        auto pipeline = started();
        toFine(*pipeline, 1000);
        doubles.tracking.resetResult = RESULT_FAILURE;
        Candidate3D wakeup = point3D(0.0f, 0.0f, 450.0f);
        EXPECT_EQ(pipeline->switchToTracking(wakeup), RESULT_FAILURE);
        EXPECT_EQ(pipeline->getState(), LISTENING_FINE);
        // No state event follows the fine switch when the tracking reset fails.
        EXPECT_EQ(log->values(zarun::PIPELINE_STATE_CHANGED), (std::vector<int32_t>{0, 2}));
        // The next frame still runs the fine stage, not an un-reset tracking.
        const int tracked = doubles.tracking.processed;
        EXPECT_EQ(frame(*pipeline, 1033), RESULT_OK);
        // The tracking double is not run, so the next frame went to the fine stage.
        EXPECT_EQ(doubles.tracking.processed, tracked);
    }
    // Without a callback no failure is raised and the last one stays.
    {
        doubles.tracking.resetResult = RESULT_OK;
        auto pipeline = make(flowControlSection());
        ASSERT_EQ(pipeline->init(), RESULT_OK);
        Candidate3D outOfView = point3D(30000.0f, 0.0f, 450.0f);
        // The out-of-view wake-up is refused, yet the call returns RESULT_OK. Without a callback
        // no failure event is raised and getLastWakeupFailure stays -1.
        EXPECT_EQ(pipeline->switchToTracking(outOfView), RESULT_OK);
        EXPECT_EQ(pipeline->getState(), LISTENING_COARSE);
        EXPECT_EQ(pipeline->getLastWakeupFailure(), -1);
    }
}

TEST_F(FlowControl, SetStateTable)
{
    auto pipeline = started();
    const size_t raised = log->values(zarun::PIPELINE_STATE_CHANGED).size();
    // Setting the current state succeeds and raises no event.
    EXPECT_EQ(pipeline->setState(LISTENING_COARSE), RESULT_OK);
    // Online, tracking cannot be set directly and needs switchToTracking with a wake-up point.
    EXPECT_EQ(pipeline->setState(TRACKING), RESULT_NOT_IMPLEMENTED);
    // A value outside the pipeline's states and COLOR_CALIBRATED both fail without changing the
    // state.
    EXPECT_EQ(pipeline->setState(static_cast<zarun::PIPELINE_STATE>(3)), RESULT_FAILURE);
    EXPECT_EQ(pipeline->setState(zarun::COLOR_CALIBRATED), RESULT_FAILURE);
    EXPECT_EQ(pipeline->getState(), LISTENING_COARSE);
    EXPECT_EQ(log->values(zarun::PIPELINE_STATE_CHANGED).size(), raised);

    // setState(LISTENING_FINE) takes the coarse stage's tracked zone, so one is scripted first.
    scriptWakeupZone(*pipeline);
    EXPECT_EQ(pipeline->setState(LISTENING_FINE), RESULT_OK);
    EXPECT_EQ(pipeline->setState(TRACKING), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline->setState(LISTENING_COARSE), RESULT_OK);
    EXPECT_EQ(log->values(zarun::PIPELINE_STATE_CHANGED), (std::vector<int32_t>{0, 2, 0}));

    // Offline, tracking is simply entered, without zone or event.
    log = std::make_shared<FlowEventLog>();
    auto offline = started(zarun::PIPELINE_MODE_OFFLINE);
    const int trackingResets = doubles.tracking.resets;
    // Offline, TRACKING is entered directly, without resetting the tracking stage or raising an
    // event beyond registration's 0.
    EXPECT_EQ(offline->setState(TRACKING), RESULT_OK);
    EXPECT_EQ(offline->getState(), TRACKING);
    EXPECT_EQ(doubles.tracking.resets, trackingResets);
    EXPECT_EQ(log->values(zarun::PIPELINE_STATE_CHANGED), (std::vector<int32_t>{0}));
}

// ------------------------------------------------------------ decoding and output

TEST_F(FlowControl, DecodeRequestBoundsTheWindowsSourcePixels)
{
    auto pipeline = make(flowControlSection());
    ASSERT_EQ(pipeline->init(), RESULT_OK);
    // Tables built by init at 640 by 480.
    const std::array<cv::Mat, 2>& tables = pipeline->getRemapTables();

    // Brute force over the whole window, under the same unsigned rule.
    const auto bruteForce = [&](int camera, const cv::Rect& w) {
        const cv::Mat& t = tables[static_cast<size_t>(camera)];
        // The window's far edge is inclusive and clipped to the last column or row: Rect(600, 10,
        // 200, 300) stops at column 639.
        const int x1 = std::min(t.cols - 1, w.x + w.width);
        const int y1 = std::min(t.rows - 1, w.y + w.height);
        uint32_t r0 = 0xFFFFFFFFu, r1 = 0, c0 = 0xFFFFFFFFu, c1 = 0;
        for (int r = w.y; r <= y1; ++r) {
            for (int c = w.x; c <= x1; ++c) {
                const cv::Vec2s s = t.at<cv::Vec2s>(r, c);
                const auto sx = static_cast<uint32_t>(static_cast<int32_t>(s[0]));
                const auto sy = static_cast<uint32_t>(static_cast<int32_t>(s[1]));
                r0 = std::min(r0, sy);
                r1 = std::max(r1, sy);
                c0 = std::min(c0, sx);
                c1 = std::max(c1, sx);
            }
        }
        return std::array<int32_t, 4>{static_cast<int32_t>(r0), static_cast<int32_t>(r1), static_cast<int32_t>(c0),
                                      static_cast<int32_t>(c1)};
    };
    const std::array<cv::Rect, 2> windows[] = {
        {cv::Rect(200, 150, 160, 120), cv::Rect(150, 150, 160, 120)},
        {cv::Rect(0, 0, 80, 60), cv::Rect(560, 420, 80, 60)},
        {cv::Rect(0, 0, 639, 479), cv::Rect(0, 0, 640, 480)},
        {cv::Rect(320, 240, 1, 1), cv::Rect(600, 10, 200, 300)},
        {cv::Rect(5, 400, 630, 79), cv::Rect(100, 0, 20, 479)},
    };
    for (const auto& w : windows) {
        const video_capture::CAPTURE_SETTING request = FlowControlPipeline::decodeRequest(tables, w);
        // The request carries only camera regions; size and rate stay 0.
        EXPECT_EQ(request.frameHeight, 0u);
        EXPECT_EQ(request.frameWidth, 0u);
        EXPECT_EQ(request.frameRate, 0u);
        for (int camera = 0; camera < 2; ++camera) {
            const auto expected = bruteForce(camera, w[static_cast<size_t>(camera)]);
            const video_capture::CameraROI& roi = request.cameraROI[camera];
            // Row bounds come from the source y values and column bounds from the source x values
            // of each camera's own table.
            EXPECT_EQ(roi.firstRow, expected[0]) << w[static_cast<size_t>(camera)] << " camera " << camera;
            EXPECT_EQ(roi.lastRow, expected[1]) << w[static_cast<size_t>(camera)];
            EXPECT_EQ(roi.firstCol, expected[2]) << w[static_cast<size_t>(camera)];
            EXPECT_EQ(roi.lastCol, expected[3]) << w[static_cast<size_t>(camera)];
        }
    }

    // Any side of 0, in either camera: both whole.
    const std::array<cv::Rect, 2> zeroSides[] = {
        {cv::Rect(10, 10, 0, 50), cv::Rect(10, 10, 50, 50)},
        {cv::Rect(10, 10, 50, 50), cv::Rect(10, 10, 50, 0)},
        {cv::Rect(), cv::Rect()},
    };
    // One zero side in either camera sets all four bounds of both cameras to -1.
    for (const auto& w : zeroSides) {
        const video_capture::CAPTURE_SETTING request = FlowControlPipeline::decodeRequest(tables, w);
        for (const auto& roi : request.cameraROI) {
            EXPECT_EQ(roi.firstRow, -1);
            EXPECT_EQ(roi.lastRow, -1);
            EXPECT_EQ(roi.firstCol, -1);
            EXPECT_EQ(roi.lastCol, -1);
        }
    }
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(FlowControl, ListeningCoarseDecodesWholeImages)
{
    auto pipeline = started();
    JpegPair pair = jpegPair(1000, 3);
    ASSERT_EQ(pipeline->processImpl(pair.frame, zf, &outputSlot, nullptr), RESULT_OK);
    // Coarse listening decodes the whole 640 by 480 image into the output frame.
    ASSERT_EQ(zf.rows, 480);
    ASSERT_EQ(zf.cols, 640);
    EXPECT_EQ(zf.timeStamp[0], 1000u);
    // The slave stamp is the master's plus one, as jpegPair writes it.
    EXPECT_EQ(zf.timeStamp[1], 1001u);
    for (int camera = 0; camera < 2; ++camera) {
        cv::Mat decoded;
        zf.getImage(decoded, camera);
        const cv::Mat sample(1, static_cast<int>(pair.frame.size[camera]), CV_8U, pair.frame.buffer[camera].get());
        cv::Mat reference;
        // The reference is decoded by OpenCV and converted from BGR to RGB, so the frame's images
        // are compared in RGB order.
        cv::cvtColor(cv::imdecode(sample, cv::IMREAD_COLOR), reference, cv::COLOR_BGR2RGB);
        cv::Mat diff;
        cv::absdiff(decoded, reference, diff);
        // Every row decoded, the last ones too.
        EXPECT_LT(cv::mean(diff.rowRange(0, 8))[0], 1.0) << camera;
        EXPECT_LT(cv::mean(diff.rowRange(472, 480))[0], 1.0) << camera;
        EXPECT_GT(cv::mean(decoded.rowRange(472, 480))[1], 0.0) << camera;
    }

    // A damaged sample fails the frame, keeping the previous stamps.
    JpegPair broken = jpegPair(2000, 4);
    // Zeroing the slave sample's first 64 bytes damages its JPEG header.
    std::memset(broken.frame.buffer[1].get(), 0, 64);
    EXPECT_EQ(pipeline->processImpl(broken.frame, zf, &outputSlot, nullptr), RESULT_FAILURE);
    // The failed frame leaves the previous stamps in place.
    EXPECT_EQ(zf.timeStamp[0], 1000u);
}

TEST_F(FlowControl, TrackingOutputIsProjectedAndZoneRelativeUnlessAskedOtherwise)
{
    for (bool absolute : {false, true}) {
        PIPELINE_PARAMS params = flowControlSection();
        // get_xyz_from_uv set to true makes the output x and y absolute instead of relative to the
        // zone centre.
        params.params.set("get_xyz_from_uv", absolute);
        auto pipeline = make(params);
        ASSERT_EQ(pipeline->init(), RESULT_OK);
        ASSERT_EQ(pipeline->registerCallback(logInto(log)), RESULT_OK);
        scriptWakeupZone(*pipeline);
        // Tracking is reached without frames: setState to fine takes the coarse zone, then
        // switchToTracking builds the tracking zone.
        ASSERT_EQ(pipeline->setState(LISTENING_FINE), RESULT_OK);
        Candidate3D wakeup = point3D(10.0f, -20.0f, 450.0f);
        ASSERT_EQ(pipeline->switchToTracking(wakeup), RESULT_OK);
        ASSERT_EQ(pipeline->getState(), TRACKING);
        data_abstraction::PhysicalROI zone;
        ASSERT_EQ(pipeline->getTrackedRoi(zone), RESULT_OK);

        // Candidates are placed relative to the zone centre, so in relative mode the first comes
        // out at (0, 0).
        const Candidate3D atCentre = point3D(zone.centre.x, zone.centre.y, 470.0f);
        const Candidate3D aside = point3D(zone.centre.x + 30.0f, zone.centre.y - 12.0f, 440.0f);
        doubles.tracking.candidates = {atCentre, aside};
        ASSERT_EQ(frame(*pipeline, 5000), RESULT_OK) << absolute;
        ASSERT_NE(outputSlot, nullptr);
        ASSERT_EQ(outputSlot->size(), 2u);
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(outputSlot->createIterator());
        const zarun::PhysicalROIHandler& handler =
            *pipeline->getSubPipeline(TRACKING)->getCache().m_physicalRoiHandler;
        Candidate3D* cursor = it->first();
        for (const Candidate3D& sent : {atCentre, aside}) {
            ASSERT_NE(cursor, nullptr);
            const Candidate3D& got = *cursor;
            Candidate3D projected = sent;
            // u, v and d are expected from projecting the absolute point with the tracking
            // handler, in both modes.
            handler.project3Dto2D(projected);
            // Relative mode subtracts the zone centre from x and y only; z is passed through.
            EXPECT_FLOAT_EQ(got.x, absolute ? sent.x : sent.x - zone.centre.x);
            EXPECT_FLOAT_EQ(got.y, absolute ? sent.y : sent.y - zone.centre.y);
            EXPECT_FLOAT_EQ(got.z, sent.z);
            EXPECT_FLOAT_EQ(got.u, projected.u);
            EXPECT_FLOAT_EQ(got.v, projected.v);
            EXPECT_FLOAT_EQ(got.d, projected.d);
            cursor = it->next();
        }
        if (!absolute) {
            std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> first(outputSlot->createIterator());
            EXPECT_EQ(first->first()->x, 0.0f);
            EXPECT_EQ(first->first()->y, 0.0f);
        }

        // The info carries the zone's image boxes.
        zarun::PIPELINE_INFO info;
        EXPECT_EQ(pipeline->getInfo(info), RESULT_OK);
        EXPECT_EQ(info.state, TRACKING);
        EXPECT_EQ(info.timeStamp, 5000u);
        // The info's master region starts with the master box's first row, and index 3 of the
        // slave region holds the slave box's column extent.
        EXPECT_EQ(info.masterRegion[0], static_cast<uint16_t>(zone.box2D[0].rowRange.first));
        EXPECT_EQ(info.slaveRegion[3],
                  static_cast<uint16_t>(zone.box2D[1].colRange.second - zone.box2D[1].colRange.first));
        // The scales come from the tracking double's getInfo, which the flow control now forwards.
        EXPECT_EQ(info.masterMaxScale, 2.0f);
        doubles.tracking.candidates.clear();
        // Freed and nulled between iterations so the next pipeline allocates its own list and
        // TearDown does not free this one again.
        delete outputSlot;
        outputSlot = nullptr;
    }
}

// ------------------------------------------------------------ intermediate results

TEST_F(FlowControl, IntermediateResultsFolders)
{
    TempDir root;
    const std::filesystem::path file = root.path() / "plain.txt";
    // A plain file stands where a folder is expected.
    std::ofstream(file) << "not a folder";
    {
        auto pipeline = started();
        // A path that is not a directory fails with a report, and so does a path that does not
        // exist.
        EXPECT_EQ(pipeline->initIntermediateResults(file.string()), RESULT_FAILURE);
        EXPECT_TRUE(sink.has("INTERMEDIATE RESULTS DIRECTORY DOESN'T EXIST", 2));
        EXPECT_EQ(pipeline->initIntermediateResults((root.path() / "missing").string()), RESULT_FAILURE);
    }

    // Offline: the wake-up rows and one state entry per frame, fine as 0.
    sink.clear();
    {
        auto pipeline = started(zarun::PIPELINE_MODE_OFFLINE);
        // A valid folder gets listening and tracking subfolders.
        ASSERT_EQ(pipeline->initIntermediateResults(root.path().string()), RESULT_OK);
        EXPECT_TRUE(std::filesystem::is_directory(root.path() / "listening"));
        EXPECT_TRUE(std::filesystem::is_directory(root.path() / "tracking"));
        // Three frames in all: one coarse frame that confirms the wake-up, one fine frame with a
        // candidate and one fine frame without.
        toFine(*pipeline, 1000);
        doubles.fine.candidates = {point3D(5.5f, -3.7f, 430.2f)};
        EXPECT_EQ(frame(*pipeline, 1033), RESULT_OK);
        doubles.fine.candidates.clear();
        EXPECT_EQ(frame(*pipeline, 1066), RESULT_OK);
    }
    std::ifstream rows(root.path() / "listening" / "InterRltListening.csv");
    std::stringstream text;
    text << rows.rdbuf();
    // The listening CSV gets both a coarse and a fine wake-up row.
    EXPECT_NE(text.str().find("WakeupXYZuvdCoarse,0,"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("WakeupXYZuvdFine,0,"), std::string::npos) << text.str();

    // Read after the pipeline's block has ended and the pipeline is destroyed.
    cv::FileStorage states((root.path() / "PipelineStates.xml").string(), cv::FileStorage::READ);
    ASSERT_TRUE(states.isOpened());
    int entries = 0;
    // Every entry has the same name, so the loop counts top-level nodes rather than looking one up
    // by key; three frames give three entries.
    for (cv::FileNodeIterator it = states.root().begin(); it != states.root().end(); ++it) {
        EXPECT_EQ((*it).name(), "PipelineState_0");
        EXPECT_EQ(static_cast<int>(*it), 0);
        ++entries;
    }
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(sink.count(), 0u);
}

} // namespace
} // namespace halvern_sdk::test
