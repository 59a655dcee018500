// The calibration pipeline over the stage doubles: its configuration, the
// exposure gate, the state events, the colour training and hand-over, the
// failure flag's timing and the mended faults. The master detector double
// publishes a real template matcher over a generated finger database, and
// the sparse-stereo double hands out the candidates each test scripts.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineDoubles.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tests/zarun/pipeline/wakeuppipeline/CalibrationDoubles.h"
#include "tools/fixtures/zarun/CalibrationSectionFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "zarun/object_detection/candidate_detector/template_matching/TemplateMatcher.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/pipeline/wakeuppipeline/CalibrationPipeline.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/FineWaveDetector.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/SteadyWaveDetecor.h"
#include "zarun/scales/camera_controller/CamController.h"

namespace halvern_sdk::test {
namespace {

// Kept only so the call runs during static initialisation; the tests below read
// PipelineDataFolders paths, which this environment provides.
[[maybe_unused]] const ::testing::Environment* const kFolders = installPipelineDataFolders();

using data_abstraction::Candidate3D;
using data_abstraction::ListCandidates3D;
using data_abstraction::PIPELINE_PARAMS;
using zarun::CalibrationPipeline;

// The spacing step adds to the timestamp; the reset-time test counts in these units, so 31 frames
// of 33 ms (1023 ms) are the first to pass 1000 ms.
constexpr uint64_t kFrameMs = 33;

// The doubles, with the publishing detector and the fed sparse stereo in
// place of theirs.
class CalibrationDoubles {
public:
    // m_doubles is built from m_script first, by declaration order; then the resolved factories
    // are wrapped so only the PUBLISHING detector and SCRIPTED sparse-stereo types go to the
    // doubles, and every other type falls through.
    CalibrationDoubles() : m_doubles(m_script)
    {
        zarun::StageFactories f = zarun::resolvedStageFactories();
        // Copied by value before f.candidateDetector is overwritten, so the fall-through calls the
        // earlier factory rather than this lambda.
        const auto detector = f.candidateDetector;
        // The lambdas are stored in the global stage factories, so they hold a pointer to the
        // member feed, which stays valid only while this object lives.
        CandidateFeed* feed = &m_feed;
        f.candidateDetector = [detector, feed](const std::string& t, PIPELINE_STATE st, VC_CAMERA cam,
                                         const ZarunCache& c) -> std::unique_ptr<zarun::CandidateDetector> {
            if (t == "PUBLISHING") return std::make_unique<PublishingDetector>(*feed, st, cam, c);
            return detector(t, st, cam, c);
        };
        const auto sparse = f.sparseStereo;
        f.sparseStereo = [sparse, feed](const std::string& t, PIPELINE_STATE st,
                                        const ZarunCache& c) -> std::unique_ptr<zarun::SparseStereo> {
            if (t == "SCRIPTED") return std::make_unique<FedSparseStereo>(*feed, st, c);
            return sparse(t, st, c);
        };
        // Installed globally: pipelines that build their stages after this point get the doubles.
        zarun::setStageFactories(std::move(f));
    }
    CandidateFeed& feed() { return m_feed; }

private:
    Script m_script;
    DoubleFactories m_doubles;
    CandidateFeed m_feed;
};

// Starts from the FAKE stage set and points the detector and sparse stereo at the type names
// CalibrationDoubles diverts; controller sets the camController type, which the config tests vary
// to reach the unknown-controller failure.
PIPELINE_PARAMS calibrationParams(const std::string& controller = "SIMULATED")
{
    PIPELINE_PARAMS params = pipelineParams("FAKE");
    params.name = fixtures::kCalibrationPipelineMode;
    params.modules["candidate_detector"].type = "PUBLISHING";
    params.modules["sparse_stereo"].type = "SCRIPTED";
    params.modules["camController"] = moduleEntry("camController", controller);
    params.modules["fine_wave_detector"] = fixtures::fineWaveDetectorSection();
    params.modules["wakeupPipeline"] = fixtures::wakeupPipelineSection();
    // The time-out cases count 33 ms frames against a second, whatever the
    // default section's tuning.
    params.modules["wakeupPipeline"].params.set("reset_time_ms", 1000);
    return params;
}

// A finger candidate of the generated database's template `entry` in both
// cameras, in the whole-frame (half-resolution) working image.
Candidate3D finger(float x = 10.0f, float y = 20.0f, float z = 420.0f, uint64_t entry = 19,
                   data_abstraction::TEMPLATE_CLASS templateClass = data_abstraction::TEMPLATE_CLASS_FINGER)
{
    // The 160 here is what the hand-over test checks out.u no longer equals once u, v and d are
    // recomputed from x, y, z.
    Candidate3D c(x, y, z, 160.0f, 110.0f, 20.0f, 1.0f, 0.0f);
    // The same class and entry in both cameras; the bad-template test passes other classes and
    // entries to reach the unusable cases.
    c.templateClass = {templateClass, templateClass};
    c.templateRef[0].index = entry;
    c.templateRef[1].index = entry;
    return c;
}

// Collects PIPELINE_STATE_CHANGED events from their threads.
class EventLog {
public:
    zarun::EventCallback callback()
    {
        // Runs on whichever thread raises the event, so the lock guards m_events against waitFor;
        // a 4-byte payload is read as the new state, any other size is logged as -1 so the size
        // check can catch it.
        return [this](zarun::ZARUN_EVENT event, void* data, size_t size) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(
                {event, size == 4 ? *static_cast<int32_t*>(data) : -1, size, std::this_thread::get_id()});
            // Wakes waitFor to check its count again.
            m_changed.notify_all();
            return RESULT_OK;
        };
    }
    struct Event {
        zarun::ZARUN_EVENT event;
        int32_t state;
        size_t size;
        std::thread::id thread;
    };
    // Waits (at most 10 s) for `count` events.
    std::vector<Event> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Returns once the count is reached or 10 s pass, whichever comes first, so callers must
        // check the size themselves; waitFor(0) returns at once with whatever has arrived.
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// A pipeline initialised and reset with the unset zone; frames 33 ms apart.
class Bench {
public:
    // doubles and m_mode are declared before pipeline, so the factories are installed and the mode
    // set before the pipeline is constructed.
    explicit Bench(PIPELINE_PARAMS params = calibrationParams(), zarun::PIPELINE_MODE mode = zarun::PIPELINE_MODE_ONLINE)
        : m_mode(mode), pipeline(m_mode, params)
    {
        // m_time starts at 10000, so the first step stamps 10033.
        raw = makeRawFrame(480, 640, m_time);
    }
    ~Bench() { raw.release(); }

    ::testing::AssertionResult start()
    {
        const RESULT init = pipeline.init();
        if (init != RESULT_OK) return ::testing::AssertionFailure() << "init gave " << init;
        // An unset zone: these tests drive the pipeline with scripted candidates, not a rendered
        // scene.
        const RESULT reset = pipeline.reset(PhysicalROI());
        if (reset != RESULT_OK) return ::testing::AssertionFailure() << "reset gave " << reset;
        return ::testing::AssertionSuccess();
    }

    // One frame with `candidates` from sparse stereo.
    RESULT step(const std::vector<Candidate3D>& candidates)
    {
        // The fed sparse stereo copies these into its own list during this frame.
        doubles.feed().candidates = candidates;
        m_time += kFrameMs;
        // Both views share the stamp, 33 ms after the previous frame.
        raw.timeStamp = {m_time, m_time};
        // processImpl may hand back a different list through slot; only a changed pointer is taken
        // into output, which owns it from then on.
        ICandidates3D* slot = output.get();
        const RESULT r = pipeline.processImpl(raw, &slot, nullptr);
        if (slot != output.get()) output.reset(slot);
        return r;
    }
    // Frames until the controller has settled (the simulated one: four).
    void settle(const std::vector<Candidate3D>& candidates = {})
    {
        // At most ten frames; the assertion after the loop fails the test if the controller has
        // not settled by then.
        for (int i = 0; i < 10 && pipeline.getExposureSettled() == 0; ++i) ASSERT_EQ(step(candidates), RESULT_OK);
        ASSERT_EQ(pipeline.getExposureSettled(), 1);
    }
    // Zero while processImpl has never handed out a list.
    size_t outputSize() const { return output ? output->size() : 0; }

    CalibrationDoubles doubles;
    zarun::PIPELINE_MODE m_mode;
    CalibrationPipeline pipeline;
    ZarunFrame raw;
    std::unique_ptr<ICandidates3D> output;
    uint64_t m_time = 10000;
};

// --- configuration ------------------------------------------------------------

PIPELINE_PARAMS withAdditional(PIPELINE_PARAMS params, int count, bool withPipelineParams = true)
{
    // Sub-pipeline params with a tracker type no factory knows and an entry the main pipeline
    // lacks, used to check which merged entries the main pipeline keeps.
    PIPELINE_PARAMS sub;
    sub.modules["tracker"] = moduleEntry("tracker", "NO_SUCH_TRACKER");
    sub.modules["extra_entry"] = moduleEntry("extra_entry", "EXTRA");
    for (int i = 1; i <= count; ++i) {
        ParameterSet p;
        // With withPipelineParams false the additional entry carries no pipeline_params, which
        // init rejects with RESULT_BAD_PARAMETER.
        if (withPipelineParams) p.set("pipeline_params", sub);
        // Keys are numbered from 1: count 2 gives additional_pipeline_1 and additional_pipeline_2,
        // which init rejects as more than one sub-pipeline.
        const std::string key = "additional_pipeline_" + std::to_string(i);
        params.modules[key] = moduleEntry(key, "ADDITIONAL_PIPELINE", p);
    }
    return params;
}

TEST(CalibrationPipelineConfig, InitResults)
{
    struct InitCase {
        std::string name;
        PIPELINE_PARAMS params;
        zarun::PIPELINE_MODE mode;
        RESULT result;
        std::string message;  // empty: no report expected to be checked
    };
    std::vector<InitCase> cases;
    const auto online = zarun::PIPELINE_MODE_ONLINE;
    cases.push_back({"two additional pipelines", withAdditional(calibrationParams(), 2), online, RESULT_BAD_PARAMETER,
                     "FineWavePipeline only supports 1 StandardDetectionPipeline as sub-pipeline"});
    cases.push_back({"additional pipeline without its parameters", withAdditional(calibrationParams(), 1, false),
                     online, RESULT_BAD_PARAMETER, ""});
    {
        PIPELINE_PARAMS p = calibrationParams();
        // Erosion sizes must have exactly two elements; three elements and one element both give
        // RESULT_FAILURE.
        p.modules["wakeupPipeline"].params.set("exposure_erosion_size", std::vector<int>{3, 3, 3});
        cases.push_back({"three-element erosion size", p, online, RESULT_FAILURE,
                         "Erosion size must be a 2 element vector<int>"});
    }
    {
        PIPELINE_PARAMS p = calibrationParams();
        p.modules["wakeupPipeline"].params.set("color_erosion_size", std::vector<int>{7});
        cases.push_back({"one-element erosion size", p, online, RESULT_FAILURE,
                         "Erosion size must be a 2 element vector<int>"});
    }
    // For each key, a section built without it, so init reports that key as not found.
    for (const char* key : {"exposure_erosion_size", "color_erosion_size", "exposure_erosion_rotation",
                            "color_erosion_rotation", "reset_time_ms"}) {
        PIPELINE_PARAMS p = calibrationParams();
        p.modules["wakeupPipeline"] = fixtures::wakeupPipelineSection(key);
        cases.push_back({std::string("missing ") + key, p, online, RESULT_BAD_PARAMETER,
                         std::string("Parameter ") + key + " not found!"});
    }
    {
        PIPELINE_PARAMS p = calibrationParams();
        // With the whole section gone, the key reported missing is exposure_erosion_size, the
        // first of the section's keys to be read.
        p.modules.erase("wakeupPipeline");
        cases.push_back({"no wakeupPipeline entry", p, online, RESULT_BAD_PARAMETER,
                         "Parameter exposure_erosion_size not found!"});
    }
    // The test expects the generic null-pointer report rather than a message naming the unknown
    // type.
    cases.push_back({"unknown controller", calibrationParams("NO_SUCH_CONTROLLER"), online, RESULT_FAILURE,
                     "ERROR: NULL Pointer\n"});
    {
        PIPELINE_PARAMS p = calibrationParams();
        // The lower-case "steady" is expected to resolve to no detector, giving the same
        // null-pointer failure.
        p.modules["fine_wave_detector"].type = "steady";
        cases.push_back({"unknown wave detector", p, online, RESULT_FAILURE, "ERROR: NULL Pointer\n"});
    }
    {
        PIPELINE_PARAMS p = calibrationParams();
        // With an empty parameter set, hold_max_time_ms is the key the detector reports missing.
        p.modules["fine_wave_detector"].params = ParameterSet();
        cases.push_back({"wave detector without keys", p, online, RESULT_BAD_PARAMETER,
                         "Parameter hold_max_time_ms not found!"});
    }
    {
        PIPELINE_PARAMS p = calibrationParams();
        // The colour model must train on the finger alone, so acquire_closest_object set to 1 is
        // rejected.
        p.sharedModules["color_model"].params.set("acquire_closest_object", 1);
        cases.push_back({"colour model on the closest object", p, online, RESULT_BAD_PARAMETER,
                         "The calibration pipeline trains the colour model on the finger only: the colour "
                         "model's acquire_closest_object must be 0"});
    }
    // Offline mode must init even with an unknown controller name; the checks below then expect
    // the SIMULATED controller and no reports.
    cases.push_back({"offline mode ignores the configured controller", calibrationParams("NO_SUCH_CONTROLLER"),
                     zarun::PIPELINE_MODE_OFFLINE, RESULT_OK, ""});

    // Each case gets its own sink, doubles and pipeline, so reports and installed factories do not
    // carry over between cases.
    for (InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        CalibrationDoubles doubles;
        CalibrationPipeline pipeline(c.mode, c.params);
        EXPECT_EQ(pipeline.init(), c.result);
        if (!c.message.empty()) {
            // The message must have been reported at level 2.
            EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
        }
        if (c.result == RESULT_OK) {
            ASSERT_NE(pipeline.getCamController(), nullptr);
            EXPECT_EQ(pipeline.getCamController()->m_name, "SIMULATED");
            // A successful init must report nothing at all.
            EXPECT_EQ(sink.count(), 0u);
        }
    }
}

TEST(CalibrationPipelineConfig, MergedEntriesKeepThePipelinesOwnAndTheKeysAreRead)
{
    CapturingSink sink;
    CalibrationDoubles doubles;
    PIPELINE_PARAMS params = withAdditional(calibrationParams(), 1);
    // A pipeline-level key, expected to reach the module entries checked below.
    params.params.set("pipeline_only_key", 7);
    // A conflicting hold_max_time_ms in the view's entry, which must lose to the detector's own
    // value of 100.
    params.modules["visualization_param"].params.set("hold_max_time_ms", 5000);
    CalibrationPipeline pipeline(zarun::PIPELINE_MODE_ONLINE, params);
    ASSERT_EQ(pipeline.init(), RESULT_OK);
    const auto& modules = pipeline.getParams().modules;
    // The sub-pipeline's unknown tracker type does not replace the pipeline's own FAKE tracker,
    // while its extra entry, absent from the main params, is added.
    EXPECT_EQ(modules.at("tracker").type, "FAKE");
    ASSERT_EQ(modules.count("extra_entry"), 1u);
    EXPECT_EQ(modules.at("extra_entry").type, "EXTRA");
    // The detector's own keys win over the pipeline's and the view's.
    const ParameterSet& wave = modules.at("fine_wave_detector").params;
    int hold = 0;
    wave["hold_max_time_ms"] >> hold;
    EXPECT_EQ(hold, 100);
    EXPECT_TRUE(wave.isDefined("pipeline_only_key"));
    EXPECT_TRUE(modules.at("camController").params.isDefined("pipeline_only_key"));
    // The section's erosion sizes and the 1000 ms reset time set in calibrationParams.
    EXPECT_EQ(pipeline.getExposureErosionSize(), cv::Size(3, 3));
    EXPECT_EQ(pipeline.getColorErosionSize(), cv::Size(7, 7));
    EXPECT_EQ(pipeline.getResetTime(), 1000);
    // The wave detector is listed after the stages.
    std::vector<zarun::BaseModule*> listed;
    ASSERT_EQ(pipeline.getModules(listed), RESULT_OK);
    ASSERT_FALSE(listed.empty());
    // The last listed module and the detector getter must be the same object.
    EXPECT_EQ(listed.back(), static_cast<const zarun::BaseModule*>(pipeline.getFineWaveDetector()));
    EXPECT_EQ(sink.count(), 0u);
}

TEST(CalibrationPipelineConfig, IntermediateResultsFolderMustExist)
{
    CapturingSink sink;
    Bench bench;
    ASSERT_TRUE(bench.start());
    // A folder that does not exist fails with an error report; an existing temporary one succeeds.
    EXPECT_EQ(bench.pipeline.initIntermediateResults((PipelineDataFolders::root->path() / "missing").string()),
              RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Intermediate Results Directory doesn't exist", 2));
    TempDir results;
    sink.clear();
    EXPECT_EQ(bench.pipeline.initIntermediateResults(results.str()), RESULT_OK);
}

TEST(CalibrationPipelineFactory, BuildsTheCalibrationPipeline)
{
    CapturingSink sink;
    CalibrationDoubles doubles;
    // Built through the mode-name factory with LISTENING_FINE as the initial state; the
    // dynamic_cast checks the concrete type.
    std::unique_ptr<zarun::DetectionPipeline> made(zarun::CreatePipelineByMode(
        "CALIBRATION_PIPELINE", zarun::PIPELINE_MODE_ONLINE, calibrationParams(), zarun::LISTENING_FINE));
    auto* pipeline = dynamic_cast<CalibrationPipeline*>(made.get());
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(pipeline->getState(), zarun::LISTENING_FINE);
}

// --- frames --------------------------------------------------------------------

TEST(CalibrationPipeline, ExposureGateTrainingEventsAndHandOver)
{
    CapturingSink sink;
    Bench bench;
    EventLog events;
    // Registered before start so that state changes from the first frames are logged.
    ASSERT_EQ(bench.pipeline.registerCallback(events.callback()), RESULT_OK);
    ASSERT_TRUE(bench.start());
    EXPECT_EQ(bench.pipeline.getOwnState(), zarun::LISTENING_FINE);

    // Before the controller settles: a steady finger, but no training, state
    // 2, and frames without candidates never fail.
    for (int i = 0; i < 3; ++i) {
        // The first of the three frames has no candidate, the next two a finger; with the
        // controller unsettled none may train or hand anything on.
        ASSERT_EQ(bench.step(i == 0 ? std::vector<Candidate3D>{} : std::vector<Candidate3D>{finger()}), RESULT_OK);
        EXPECT_EQ(bench.pipeline.getExposureSettled(), 0);
        EXPECT_EQ(bench.pipeline.getOwnState(), zarun::LISTENING_FINE);
        EXPECT_FALSE(bench.pipeline.timeLimitReached());
        EXPECT_EQ(bench.outputSize(), 0u);
    }
    auto* model = bench.pipeline.getCache().m_colorModel.get();
    // No frame reached the colour model before the controller settled.
    EXPECT_EQ(model->getFrameCount(), 0);

    // Steady finger until the model is trained.
    int trainingFrames = 0;
    int framesUntilTrained = 0;
    for (; framesUntilTrained < 80 && bench.pipeline.getColorTrainingState() != zarun::CM_TRAINED;
         ++framesUntilTrained) {
        // x moves by 0, 0.5 and 1.0 in turn, so the finger stays steady but is not identical from
        // frame to frame.
        ASSERT_EQ(bench.step({finger(10.0f + 0.5f * (framesUntilTrained % 3))}), RESULT_OK);
        // COLOR_CALIBRATED marks a frame on which training ran, and each such frame must leave a
        // training image and a three-channel mask.
        if (bench.pipeline.getOwnState() == zarun::COLOR_CALIBRATED) {
            ++trainingFrames;
            EXPECT_FALSE(bench.pipeline.getTrainingImage().empty());
            EXPECT_EQ(bench.pipeline.getTrainingMask().type(), CV_8UC3);
        }
        // Until training completes nothing is handed on.
        if (bench.pipeline.getColorTrainingState() != zarun::CM_TRAINED) {
            EXPECT_EQ(bench.outputSize(), 0u) << "frame " << framesUntilTrained;
        }
    }
    ASSERT_EQ(bench.pipeline.getColorTrainingState(), zarun::CM_TRAINED);
    EXPECT_EQ(bench.pipeline.getExposureSettled(), 1);
    // Every training frame fed the model until it was trained.
    EXPECT_GE(trainingFrames, model->getTrainingSetSize());
    // At least one training frame per training-set slot, with at most two extra.
    EXPECT_LE(trainingFrames, model->getTrainingSetSize() + 2);

    // The hand-over: the centre, with u, v, d recomputed from x, y, z.
    ASSERT_EQ(bench.outputSize(), 1u);
    // The iterator is owned here; first() gives the single handed-over candidate.
    std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(bench.output->createIterator());
    const Candidate3D out = *it->first();
    Candidate3D centre;
    ASSERT_EQ(bench.pipeline.getFineWaveDetector()->getRoiCenter(centre), RESULT_OK);
    EXPECT_FLOAT_EQ(out.x, centre.x);
    EXPECT_FLOAT_EQ(out.z, centre.z);
    Candidate3D projected = centre;
    // Projecting the detector's centre through the ROI handler gives the u, v and d the output
    // must carry in place of the candidate's own.
    bench.pipeline.getCache().m_physicalRoiHandler->project3Dto2D(projected);
    EXPECT_FLOAT_EQ(out.u, projected.u);
    EXPECT_FLOAT_EQ(out.v, projected.v);
    EXPECT_FLOAT_EQ(out.d, projected.d);
    EXPECT_NE(out.u, 160.0f);
    PhysicalROI zone;
    // The tracked zone is centred on the same point, in both 3-D and image coordinates.
    ASSERT_EQ(bench.pipeline.getTrackedRoi(zone), RESULT_OK);
    EXPECT_FLOAT_EQ(zone.centre.x, centre.x);
    EXPECT_FLOAT_EQ(zone.centre.u, projected.u);

    // Trained, trained, not trained: states 4, 4, 2; one event each way.
    ASSERT_EQ(bench.step({finger()}), RESULT_OK);
    EXPECT_EQ(bench.pipeline.getOwnState(), zarun::COLOR_CALIBRATED);
    EXPECT_EQ(bench.outputSize(), 1u);
    // The empty frame makes the second state change; with the change into COLOR_CALIBRATED it
    // gives the two events waited for below.
    ASSERT_EQ(bench.step({}), RESULT_OK);
    EXPECT_EQ(bench.pipeline.getOwnState(), zarun::LISTENING_FINE);
    // The model stays trained: the wake-up candidate is still handed over.
    EXPECT_EQ(bench.outputSize(), 1u);

    // Waits for both events, since the callback threads may still be running when the last frame
    // returns.
    const auto log = events.waitFor(2);
    ASSERT_EQ(log.size(), 2u);
    for (const auto& e : log) {
        EXPECT_EQ(e.event, zarun::PIPELINE_STATE_CHANGED);
        EXPECT_EQ(e.size, 4u);
        // Each event arrives on a thread other than the test's.
        EXPECT_NE(e.thread, std::this_thread::get_id());
    }
    // Raised from detached threads: the order they arrive in is not fixed.
    EXPECT_EQ(log[0].state + log[1].state, zarun::COLOR_CALIBRATED + zarun::LISTENING_FINE);
    // Warnings are allowed, but nothing at level 2 or above may be reported during the whole run.
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

TEST(CalibrationPipeline, FailureFlagAfterTheResetTimeWithoutAUsableFinger)
{
    CapturingSink sink;
    // The pass-through detector makes every finger frame usable at once.
    PIPELINE_PARAMS params = calibrationParams();
    params.modules["fine_wave_detector"] = fixtures::fineWaveDetectorSection("EMPTY");
    Bench bench(params);
    ASSERT_TRUE(bench.start());
    // settle runs with no candidates, so the no-candidate count is already running while the
    // controller settles.
    bench.settle();
    // The count started with the settling frame: restart it with one
    // usable finger, then count 33 ms frames to 1000 ms.
    ASSERT_EQ(bench.step({finger()}), RESULT_OK);
    // One usable finger sets the no-candidate time back to zero.
    EXPECT_EQ(bench.pipeline.getNoCandidateTime(), 0);
    int frames = 0;
    // Capped at 100 frames so the loop ends even if the flag never rises.
    while (!bench.pipeline.timeLimitReached() && frames < 100) {
        ASSERT_EQ(bench.step({}), RESULT_OK);
        ++frames;
        // A single usable finger in between restarts the count.
        if (frames == 10) {
            // This extra step does not add to frames, so the count after the loop is the 10 empty
            // frames before the restart plus 31 after it.
            ASSERT_EQ(bench.step({finger()}), RESULT_OK);
            EXPECT_EQ(bench.pipeline.getNoCandidateTime(), 0);
            EXPECT_FALSE(bench.pipeline.timeLimitReached());
        }
    }
    // 30 x 33 = 990 ms, 31 x 33 = 1023 ms after the restart.
    EXPECT_EQ(frames, 10 + 31);
    // The flag rises once the count reaches at least 1000 ms.
    EXPECT_GE(bench.pipeline.getNoCandidateTime(), 1000);
    // The frame that raises the flag hands no candidate on.
    EXPECT_EQ(bench.outputSize(), 0u);
    // The next frame clears the flag again (and counts on).
    ASSERT_EQ(bench.step({finger()}), RESULT_OK);
    EXPECT_FALSE(bench.pipeline.timeLimitReached());

    // After a reset the first frame counts 0 ms.
    ASSERT_EQ(bench.pipeline.reset(PhysicalROI()), RESULT_OK);
    // reset zeroes the count; the first frame after it measures an interval of 0 even though its
    // stamp is 33 ms after the last one.
    EXPECT_EQ(bench.pipeline.getNoCandidateTime(), 0);
    ASSERT_EQ(bench.step({}), RESULT_OK);
    EXPECT_EQ(bench.pipeline.getFrameInterval(), 0);
}

TEST(CalibrationPipeline, CandidatesWithoutAUsableTemplateCountAsNone)
{
    // Candidates that the wave detector confirms but whose templates the
    // matcher cannot place: no training, the time-out runs, and the giving-up
    // frame hands no candidate on.
    struct BadCase {
        std::string name;
        Candidate3D candidate;
    };
    // Three unusable templates: no class, a class value of 7 outside the enum's range, and an
    // entry index far past the generated database.
    const std::vector<BadCase> cases = {
        {"class not set", finger(10, 20, 420, 19, data_abstraction::TEMPLATE_CLASS_NOT_SET)},
        {"class out of range", finger(10, 20, 420, 19, static_cast<data_abstraction::TEMPLATE_CLASS>(7))},
        {"entry outside the database", finger(10, 20, 420, 100000)},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingSink sink;
        Bench bench;
        ASSERT_TRUE(bench.start());
        // The bad candidate is fed while settling too, so the wave detector sees it from the first
        // frames.
        bench.settle({c.candidate});
        int frames = 0;
        // At most 60 frames of 33 ms, more than the 1000 ms reset time needs.
        for (; frames < 60 && !bench.pipeline.timeLimitReached(); ++frames) {
            ASSERT_EQ(bench.step({c.candidate}), RESULT_OK);
            EXPECT_EQ(bench.pipeline.getOwnState(), zarun::LISTENING_FINE);
        }
        EXPECT_TRUE(bench.pipeline.timeLimitReached());
        // The wave detector confirmed the steady candidate in that frame (its
        // output held it), yet nothing is handed on.
        const auto* steady = dynamic_cast<const zarun::SteadyWaveDetecor*>(bench.pipeline.getFineWaveDetector());
        ASSERT_NE(steady, nullptr);
        EXPECT_EQ(steady->getDebouncer().state(), 2u);
        EXPECT_EQ(bench.outputSize(), 0u);
        // No frame reached the colour model.
        EXPECT_EQ(bench.pipeline.getCache().m_colorModel->getFrameCount(), 0);
        for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
    }
}

TEST(CalibrationPipeline, TrackedFingerTakesItsClassFromItsTemplateReferences)
{
    // The tracking stages hand on the associator's track: its templates are
    // named by references into the master finger database, its class is not
    // set. That is a usable finger: it is trained on and handed over.
    CapturingSink sink;
    Bench bench;
    ASSERT_TRUE(bench.start());
    // One empty frame is stepped before the modules are looked up.
    ASSERT_EQ(bench.step({}), RESULT_OK);
    std::vector<zarun::BaseModule*> modules;
    ASSERT_EQ(bench.pipeline.getModules(modules), RESULT_OK);
    const PublishingDetector* master = nullptr;
    for (zarun::BaseModule* m : modules) {
        const auto* d = dynamic_cast<const PublishingDetector*>(m);
        // Only the master camera's detector holds the matcher whose references the track must
        // carry.
        if (d != nullptr && d->camera() == data_abstraction::VC_MASTER) master = d;
    }
    ASSERT_NE(master, nullptr);
    // Class not set, as on the associator's track; the references filled below are what must make
    // it usable.
    Candidate3D tracked = finger(10, 20, 420, 19, data_abstraction::TEMPLATE_CLASS_NOT_SET);
    for (auto& ref : tracked.templateRef) {
        // Each camera's reference is filled from the master matcher for finger entry 19, the same
        // entry finger() names by index.
        master->m_matcher.getReference(ref, data_abstraction::TEMPLATE_CLASS_FINGER, 19);
    }

    bench.settle({tracked});
    int frames = 0;
    // Up to 80 frames to train; the model must finish before the time-out flag rises.
    for (; frames < 80 && bench.pipeline.getColorTrainingState() != zarun::CM_TRAINED; ++frames) {
        ASSERT_EQ(bench.step({tracked}), RESULT_OK);
    }
    EXPECT_EQ(bench.pipeline.getColorTrainingState(), zarun::CM_TRAINED);
    EXPECT_EQ(bench.pipeline.getOwnState(), zarun::COLOR_CALIBRATED);
    EXPECT_FALSE(bench.pipeline.timeLimitReached());
    EXPECT_EQ(bench.outputSize(), 1u);
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

TEST(CalibrationPipeline, TooSmallFingerMaskEmptiesTheCandidates)
{
    CapturingSink sink;
    PIPELINE_PARAMS params = calibrationParams();
    // An erosion far wider than any finger leaves nothing of the hull.
    params.modules["wakeupPipeline"].params.set("exposure_erosion_size", std::vector<int>{60, 60});
    params.modules["wakeupPipeline"].params.set("color_erosion_size", std::vector<int>{60, 60});
    Bench bench(params);
    ASSERT_TRUE(bench.start());
    bench.settle();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(bench.step({finger()}), RESULT_OK);
        // getCandidates stays empty every frame, so the pipeline never enters COLOR_CALIBRATED.
        EXPECT_EQ(bench.pipeline.getCandidates().size(), 0u);
        EXPECT_EQ(bench.pipeline.getOwnState(), zarun::LISTENING_FINE);
    }
    EXPECT_EQ(bench.pipeline.getCache().m_colorModel->getFrameCount(), 0);
    // The no-candidate count keeps running, since none of these frames has a usable finger.
    EXPECT_GT(bench.pipeline.getNoCandidateTime(), 0);
}

TEST(CalibrationPipeline, EmptyWaveDetectorFailsEveryTrainedFrame)
{
    CapturingSink sink;
    PIPELINE_PARAMS params = calibrationParams();
    // Training still completes with the pass-through detector, but its ROI centre is never
    // estimated.
    params.modules["fine_wave_detector"] = fixtures::fineWaveDetectorSection("EMPTY");
    Bench bench(params);
    ASSERT_TRUE(bench.start());
    bench.settle();
    RESULT last = RESULT_OK;
    int frames = 0;
    for (; frames < 60 && bench.pipeline.getColorTrainingState() != zarun::CM_TRAINED; ++frames) {
        // last keeps the result of the frame on which training completed, which is checked first
        // below.
        last = bench.step({finger()});
    }
    ASSERT_EQ(bench.pipeline.getColorTrainingState(), zarun::CM_TRAINED);
    for (int i = 0; i < 3; ++i) {
        // The training frame and the two after it are checked; the step at the end of the last
        // pass is not.
        EXPECT_EQ(last, RESULT_FAILURE);
        EXPECT_TRUE(sink.has("Roi Center not yet estimated!", 2));
        EXPECT_EQ(bench.outputSize(), 0u);
        // Cleared so each pass checks its own frame's report.
        sink.clear();
        last = bench.step({finger()});
    }
}

TEST(CalibrationPipeline, ResetRestoresThePerWakeupState)
{
    CapturingSink sink;
    Bench bench;
    EventLog events;
    ASSERT_TRUE(bench.start());
    // Settling with the finger lets its steadiness count from the start; 15 more frames then reach
    // COLOR_CALIBRATED.
    bench.settle({finger()});
    for (int i = 0; i < 15; ++i) ASSERT_EQ(bench.step({finger()}), RESULT_OK);
    ASSERT_EQ(bench.pipeline.getOwnState(), zarun::COLOR_CALIBRATED);
    // reset must return each per-wake-up value to its start: state, exposure flag, training state
    // and image, controller convergence and the detector's centre.
    ASSERT_EQ(bench.pipeline.reset(PhysicalROI()), RESULT_OK);
    EXPECT_EQ(bench.pipeline.getOwnState(), zarun::LISTENING_FINE);
    EXPECT_EQ(bench.pipeline.getExposureSettled(), 0);
    EXPECT_EQ(bench.pipeline.getColorTrainingState(), 0);
    EXPECT_TRUE(bench.pipeline.getTrainingImage().empty());
    EXPECT_EQ(bench.pipeline.getCamController()->m_converged, 0);
    Candidate3D centre;
    EXPECT_EQ(bench.pipeline.getFineWaveDetector()->getRoiCenter(centre), RESULT_FAILURE);
    // Without a callback no event is raised (and nothing breaks).
    for (int i = 0; i < 6; ++i) ASSERT_EQ(bench.step({finger()}), RESULT_OK);
    // events was never registered with this pipeline, so waitFor(0) returns at once and must find
    // no events.
    EXPECT_TRUE(events.waitFor(0).empty());
}

} // namespace
} // namespace halvern_sdk::test
