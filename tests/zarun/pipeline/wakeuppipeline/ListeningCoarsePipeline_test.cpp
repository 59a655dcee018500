// The coarse listening pipeline's configuration, its wake-up region, its
// events and its frame steps, offline (pipeline mode 0: the "NONE"
// controller, no camera), on rendered frames of the generated rig.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/InterRltWriter.h"
#include "platform/capture/SceneRenderer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/wakeuppipeline/ListeningCoarseTestSupport.h"
#include "tools/fixtures/capture/ListeningScenes.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/scales/camera_controller/CamControllerRunner.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::HandBlobCandidate;
using data_abstraction::PhysicalROI;
using data_abstraction::PIPELINE_PARAMS;
using data_abstraction::ZarunFrame;
using zarun::WakeupHypothesis;

const auto* const kFolders = installPipelineDataFolders();

// --- configuration -----------------------------------------------------------

TEST(ListeningCoarsePipelineInit, TheFactoryBuildsItAndTheTunedSectionInitialises)
{
    CapturingSink sink;
    // The factory builds the pipeline from its type name; the check below only makes sure that the
    // object it returns is a ListeningCoarsePipeline.
    std::unique_ptr<zarun::DetectionPipeline> made(zarun::CreatePipelineByMode(
        "LISTENING_COARSE_PIPELINE", zarun::PIPELINE_MODE_OFFLINE, coarseListeningParams(), zarun::PIPELINE_STATE(0)));
    ASSERT_NE(dynamic_cast<zarun::ListeningCoarsePipeline*>(made.get()), nullptr);

    // A second pipeline is built directly from the same parameters so that its accessors can be
    // read without a cast.
    zarun::ListeningCoarsePipeline pipeline(zarun::PIPELINE_MODE_OFFLINE, coarseListeningParams());
    ASSERT_TRUE(initAndReset(pipeline));
    EXPECT_EQ(pipeline.getState(), 0);
    // Region size: base plus increase, z enlarged; depth range widened by the slack.
    EXPECT_EQ(pipeline.roiWidthXyz(), (std::vector<float>{210.0f, 200.0f, 190.0f}));
    // The pair is the nearest and farthest blob distance in mm; the expected 200 to 850 includes
    // the slack that the comment above mentions.
    EXPECT_EQ(pipeline.blobDistanceRange(), (std::pair<float, float>{200.0f, 850.0f}));
    EXPECT_EQ(pipeline.lightCondition(), zarun::LIGHT_CONDITION_UNKNOWN);
    // -1 is the id before any wake-up failure has been raised.
    EXPECT_EQ(pipeline.wakeupFailureId(), -1);

    data_abstraction::Candidate3D candidate;
    uint32_t w = 0, h = 0, d = 0;
    PhysicalROI roi;
    // The switch, the region size, the secondary region and setState are refused with
    // RESULT_NOT_IMPLEMENTED. getModules succeeds but lists nothing, and getTrackedRoi succeeds
    // with a default region because none has been found yet.
    EXPECT_EQ(pipeline.switchToTracking(candidate), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.getRoiSize(&w, &h, &d), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.getSecondaryRoi(roi), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.setState(zarun::PIPELINE_STATE(1)), RESULT_NOT_IMPLEMENTED);
    std::vector<zarun::BaseModule*> modules;
    EXPECT_EQ(pipeline.getModules(modules), RESULT_OK);
    EXPECT_TRUE(modules.empty());
    EXPECT_EQ(pipeline.getTrackedRoi(roi), RESULT_OK);
    EXPECT_TRUE(roi == PhysicalROI());
    // A report of level 2 counts as an error, so a clean initialisation may only leave reports
    // below it.
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

TEST(ListeningCoarsePipelineInit, EveryConfigurationFaultIsReportedWithItsResult)
{
    // Each case has a name for the trace, a step that spoils one part of the parameters, the
    // result that init must return and the level-2 message that must be reported.
    struct Case {
        std::string name;
        std::function<void(PIPELINE_PARAMS&)> spoil;
        RESULT result;
        std::string message;
    };
    std::vector<Case> cases;
    // One case for each required submodule, removed from the module map.
    for (const char* key : {"dense_stereo", "commonParameters", "cam_controller_runner", "segmentor",
                            "blob_detector", "blob_associator", "blob_tester"}) {
        cases.push_back({std::string("no ") + key, [key](PIPELINE_PARAMS& p) { p.modules.erase(key); },
                         RESULT_BAD_PARAMETER,
                         std::string("ListeningCorasePipeline needs the following submodules: ") + key});
    }
    // One case for each common parameter that init must find.
    for (const char* key : {"max_closest_hyp_count", "dilation_size", "y_down_shift_mm", "roi_width_xyz",
                            "roi_increase_x", "roi_increase_y", "roi_increase_z", "z_enlarge_factor",
                            "min_blob_distance", "max_blob_distance", "min_supported_distance",
                            "max_supported_distance", "min_interval_expose_event",
                            "supported_distance_tracking_slack"}) {
        cases.push_back({std::string("no ") + key,
                         [key](PIPELINE_PARAMS& p) {
                             // The common parameters are replaced by the fixture's set for `key`;
                             // the expected "not found" message shows that this set lacks it.
                             p.modules["commonParameters"].params = fixtures::coarseListeningCommonParameters(key);
                             // The pipeline's parameters must not fill the gap;
                             // dense stereo takes its band from its own entry.
                             for (const char* band : {"min_blob_distance", "max_blob_distance"}) {
                                 // The band is read from p.params before p.params is replaced at
                                 // the end of the lambda; read afterwards, it would no longer be
                                 // there.
                                 int value = 0;
                                 p.params[band] >> value;
                                 p.modules["dense_stereo"].params.set(band, value);
                             }
                             // Only the two calibration entries are kept, so no pipeline-level
                             // parameter can stand in for the missing common one.
                             data_abstraction::ParameterSet kept;
                             kept.set("calibration_data", PipelineDataFolders::rectification->getCalibData());
                             kept.set("calibration_data_half_resolution",
                                      PipelineDataFolders::rectification->getCalibDataHalf());
                             p.params = kept;
                         },
                         RESULT_BAD_PARAMETER, std::string("Parameter ") + key + " not found!"});
    }
    // The size check rejects both shorter and longer vectors; only three widths (x, y, z) are
    // accepted.
    cases.push_back({"two widths",
                     [](PIPELINE_PARAMS& p) {
                         p.modules["commonParameters"].params.set("roi_width_xyz", std::vector<float>{200.0f, 180.0f});
                     },
                     RESULT_BAD_PARAMETER, "roi_width_xyz must be a vector<float> of size 3"});
    cases.push_back({"four widths",
                     [](PIPELINE_PARAMS& p) {
                         p.modules["commonParameters"].params.set("roi_width_xyz",
                                                                  std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
                     },
                     RESULT_BAD_PARAMETER, "roi_width_xyz must be a vector<float> of size 3"});
    // An unknown type name leaves the submodule unbuilt, so init ends with RESULT_FAILURE and the
    // null-pointer message instead of RESULT_BAD_PARAMETER.
    for (const char* key : {"dense_stereo", "segmentor", "blob_detector", "blob_associator", "blob_tester"}) {
        cases.push_back({std::string("unknown type of ") + key,
                         [key](PIPELINE_PARAMS& p) { p.modules[key].type = "NO_SUCH_TYPE"; }, RESULT_FAILURE,
                         "ERROR: NULL Pointer\n"});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink per case, so the message check sees only this case's reports.
        CapturingSink sink;
        PIPELINE_PARAMS params = coarseListeningParams();
        c.spoil(params);
        zarun::ListeningCoarsePipeline pipeline(zarun::PIPELINE_MODE_OFFLINE, params);
        EXPECT_EQ(pipeline.init(), c.result);
        EXPECT_TRUE(sink.has(c.message, 2)) << c.message;
        // A pipeline that did not initialise refuses frames and resets
        // rather than using what it lacks.
        ZarunFrame frame;
        data_abstraction::ICandidates3D* out = nullptr;
        EXPECT_NE(pipeline.processImpl(frame, &out, nullptr), RESULT_OK);
        delete out;
    }
}

// --- the wake-up region --------------------------------------------------------

// A blob as the detector fills it: its rectangle in the working image and
// its disparity range (working pixels) for a hand `depth` mm away.
HandBlobCandidate blobAt(const cv::Rect& rect, float depth, float thickness = 40.0f)
{
    // k is the negated fourth entry of the half-resolution slave projection, so disparity = k /
    // depth. The front of the hand gives the larger disparity: with depth 450 and thickness 40,
    // the maximum is k/450 and the minimum k/490.
    const double k = -PipelineDataFolders::rectification->getCalibDataHalf().P_slave.at<double>(0, 3);
    HandBlobCandidate blob;
    blob.weight = 6000.0f;
    blob.rect = rect;
    blob.disparityMax = static_cast<float>(k / depth);
    blob.disparityMin = static_cast<float>(k / (depth + thickness));
    // The pixel count is the whole rectangle, for example 40 x 50 = 2000 for the blobs used below.
    blob.pixelCount = rect.area();
    return blob;
}

// Wraps a blob as a hypothesis; passing false makes a negative one, which the walk in the second
// region test passes over.
WakeupHypothesis positive(const HandBlobCandidate& blob, bool isPositive = true)
{
    WakeupHypothesis h;
    h.blob = blob;
    h.positive = isPositive;
    return h;
}

// Each depth's blob estimate is turned into a wake-up region, which must be centred on the
// estimate in x and z and lie 60 mm below its top in y.
TEST(ListeningCoarseRegion, CentredOnTheBlobBelowItsTopAndMadeAdmissibleOrDiscarded)
{
    CapturingSink sink;
    CoarseProbe pipeline(zarun::PIPELINE_MODE_OFFLINE, coarseListeningParams());
    ASSERT_TRUE(initAndReset(pipeline));
    const zarun::PhysicalROIHandler& handler = *pipeline.getCache().m_physicalRoiHandler;

    for (const float depth : {380.0f, 450.0f, 600.0f}) {
        SCOPED_TRACE(depth);
        PhysicalROI estimate;
        // The same 40 x 50 rectangle at three depths, so only the disparity range changes between
        // iterations.
        ASSERT_EQ(blobAt({140, 90, 40, 50}, depth).getROIEstimate(handler, estimate), RESULT_OK);
        PhysicalROI roi = estimate;
        ASSERT_EQ(pipeline.shiftROIonFinger(roi), RESULT_OK);
        ASSERT_TRUE(roi.isValid());
        const auto& e = estimate.box3D;
        const float cx = (e.xRange.first + e.xRange.second) / 2, cz = (e.zRange.first + e.zRange.second) / 2;
        const float cy = e.yRange.second - 60.0f;
        // Each side lies half of roiWidthXyz {210, 200, 190} from the centre: x spans cx ± 105, y
        // spans cy ± 100 and z spans cz ± 95.
        EXPECT_NEAR(roi.box3D.xRange.first, cx - 105.0f, 1e-3);
        EXPECT_NEAR(roi.box3D.xRange.second, cx + 105.0f, 1e-3);
        EXPECT_NEAR(roi.box3D.yRange.first, cy - 100.0f, 1e-3);
        EXPECT_NEAR(roi.box3D.yRange.second, cy + 100.0f, 1e-3);
        EXPECT_NEAR(roi.box3D.zRange.first, cz - 95.0f, 1e-3);
        EXPECT_NEAR(roi.box3D.zRange.second, cz + 95.0f, 1e-3);
        EXPECT_NE(roi.centre.x, data_abstraction::UNSET_COORDINATE);
    }

    // Near the left edge the region is moved into the view, not cut.
    {
        PhysicalROI roi;
        // A blob starting at column 0 of the working image gives an estimate that reaches past the
        // left edge of the view.
        ASSERT_EQ(blobAt({0, 90, 20, 50}, 400.0f).getROIEstimate(handler, roi), RESULT_OK);
        const float before = (roi.box3D.xRange.first + roi.box3D.xRange.second) / 2;
        ASSERT_EQ(pipeline.shiftROIonFinger(roi), RESULT_OK);
        ASSERT_TRUE(roi.isValid());
        // The x width stays 210 mm while the centre moves, which shows that the region was shifted
        // rather than clipped.
        EXPECT_NEAR(roi.box3D.xRange.second - roi.box3D.xRange.first, 210.0f, 1e-3);
        EXPECT_NE((roi.box3D.xRange.first + roi.box3D.xRange.second) / 2, before);
    }

    // A region deeper than the whole admissible range cannot be placed.
    PIPELINE_PARAMS deep = coarseListeningParams();
    // With the enlarge factor at 10 the z width becomes 1900 mm, as checked below, far more than
    // the 200 to 850 mm band of the default section.
    deep.modules["commonParameters"].params.set("z_enlarge_factor", 10.0f);
    CoarseProbe tooDeep(zarun::PIPELINE_MODE_OFFLINE, deep);
    ASSERT_TRUE(initAndReset(tooDeep));
    EXPECT_NEAR(tooDeep.roiWidthXyz()[2], 1900.0f, 1e-3);
    PhysicalROI roi;
    ASSERT_EQ(blobAt({140, 90, 40, 50}, 450.0f).getROIEstimate(handler, roi), RESULT_OK);
    ASSERT_EQ(tooDeep.shiftROIonFinger(roi), RESULT_OK);
    // The call still returns RESULT_OK; a region that cannot be placed comes back as a default
    // PhysicalROI rather than as an error.
    EXPECT_TRUE(roi == PhysicalROI());

    // Through the walk: the region is stored, the switch waits for the
    // controller, which has not run yet.
    tooDeep.hyps().push_back(positive(blobAt({140, 90, 40, 50}, 450.0f)));
    // The too-deep pipeline stores nothing, so m_roiFound stays false.
    ASSERT_EQ(tooDeep.checkHypothesesSwitchToFine(), RESULT_OK);
    EXPECT_FALSE(tooDeep.m_roiFound);
    pipeline.hyps().push_back(positive(blobAt({140, 90, 40, 50}, 450.0f)));
    ASSERT_EQ(pipeline.checkHypothesesSwitchToFine(), RESULT_OK);
    EXPECT_TRUE(pipeline.m_roiFound);
    // A region was found, but m_switchToFine stays false until the controller has run.
    EXPECT_FALSE(pipeline.m_switchToFine);
    // Its result is not checked; the region read back must be valid.
    pipeline.getTrackedRoi(roi);
    EXPECT_TRUE(roi.isValid());
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

TEST(ListeningCoarseRegion, OnlyTheFirstPositivesAreExaminedAndAnOutOfRangeOneEndsTheWalk)
{
    CapturingSink sink;
    TempDir folder;
    data_abstraction::InterRltWriter writer;
    // The writer collects the intermediate results that the offline pipeline writes for each
    // examined region.
    ASSERT_EQ(writer.init(folder.str() + "/", "InterRltListening.csv"), RESULT_OK);
    PIPELINE_PARAMS params = coarseListeningParams();
    // Only a raw pointer is handed over. The writer is declared before the pipeline, so it is
    // destroyed after it.
    params.params.set("p_wakeup_intermediate_results_object", &writer);
    CoarseProbe pipeline(zarun::PIPELINE_MODE_OFFLINE, params);
    ASSERT_TRUE(initAndReset(pipeline));

    // Closes the writer before reading so that all written lines are in the file; it is meant to
    // be called once.
    auto lines = [&] {
        writer.close();
        std::ifstream in(folder.path() / "InterRltListening.csv");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    };

    // Three positives (two examined, "max_closest_hyp_count" 2), with a
    // negative one between them; both examined regions are written.
    pipeline.hyps().push_back(positive(blobAt({100, 90, 40, 50}, 420.0f)));
    pipeline.hyps().push_back(positive(blobAt({60, 60, 40, 50}, 500.0f), false));
    pipeline.hyps().push_back(positive(blobAt({180, 90, 40, 50}, 520.0f)));
    pipeline.hyps().push_back(positive(blobAt({140, 120, 40, 50}, 600.0f)));
    ASSERT_EQ(pipeline.checkHypothesesSwitchToFine(), RESULT_OK);
    const std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), 2u);
    // rfind with position 0 tests whether the line starts with the prefix.
    for (const std::string& line : written) EXPECT_EQ(line.rfind("WakeupXYZuvdCoarse,", 0), 0u) << line;
    // The second region replaced the first: its centre lies about 520 mm away.
    PhysicalROI roi;
    pipeline.getTrackedRoi(roi);
    // The second examined blob lies 520 to 560 mm deep, so its region is centred near 540 mm. The
    // 600 mm blob is never examined, being a third positive.
    EXPECT_NEAR((roi.box3D.zRange.first + roi.box3D.zRange.second) / 2, 540.0f, 30.0f);

    // A too-close positive first: nothing stored after it.
    ASSERT_EQ(pipeline.reset(PhysicalROI()), RESULT_OK);
    // A blob 250 to 270 mm away is nearer than the admissible range, and it ends the walk, so the
    // valid 450 mm blob after it is never reached.
    pipeline.hyps().push_back(positive(blobAt({100, 90, 40, 50}, 250.0f, 20.0f)));
    pipeline.hyps().push_back(positive(blobAt({180, 90, 40, 50}, 450.0f)));
    ASSERT_EQ(pipeline.checkHypothesesSwitchToFine(), RESULT_OK);
    EXPECT_FALSE(pipeline.m_roiFound);

    // "max_closest_hyp_count" 0 examines nothing.
    PIPELINE_PARAMS none = coarseListeningParams();
    // With a count of 0 the walk examines no hypothesis at all.
    none.modules["commonParameters"].params.set("max_closest_hyp_count", 0);
    CoarseProbe blind(zarun::PIPELINE_MODE_OFFLINE, none);
    ASSERT_TRUE(initAndReset(blind));
    blind.hyps().push_back(positive(blobAt({140, 90, 40, 50}, 450.0f)));
    ASSERT_EQ(blind.checkHypothesesSwitchToFine(), RESULT_OK);
    EXPECT_FALSE(blind.m_roiFound);

    // Online, no lines are written.
    data_abstraction::InterRltWriter online;
    TempDir folder2;
    ASSERT_EQ(online.init(folder2.str() + "/", "InterRltListening.csv"), RESULT_OK);
    PIPELINE_PARAMS live = coarseListeningParams();
    // Online mode uses the "NONE" runner section, so no camera is needed.
    live.modules["cam_controller_runner"] = fixtures::coarseListeningRunnerSection("NONE");
    live.params.set("p_wakeup_intermediate_results_object", &online);
    CoarseProbe onlinePipeline(zarun::PIPELINE_MODE_ONLINE, live);
    ASSERT_TRUE(initAndReset(onlinePipeline));
    onlinePipeline.hyps().push_back(positive(blobAt({140, 90, 40, 50}, 450.0f)));
    ASSERT_EQ(onlinePipeline.checkHypothesesSwitchToFine(), RESULT_OK);
    EXPECT_TRUE(onlinePipeline.m_roiFound);
    online.close();
    std::ifstream in(folder2.path() / "InterRltListening.csv");
    std::string any;
    // getline fails on the empty file, which shows that no line was written online.
    EXPECT_FALSE(static_cast<bool>(std::getline(in, any)));
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

// --- events ----------------------------------------------------------------------

struct Delivered {
    // One delivered event: its id, its payload read as a 4-byte value, the payload size, the
    // calling thread and the payload address, which is checked against the pipeline's own storage.
    int id = 0;
    int32_t value = 0;
    size_t size = 0;
    std::thread::id thread;
    const void* data = nullptr;
};

class Recorder {
public:
    zarun::EventCallback callback()
    {
        return [this](zarun::ZARUN_EVENT id, void* data, size_t size) -> RESULT {
            int32_t value = 0;
            // The value is copied only for 4-byte payloads; other sizes are recorded with value 0.
            if (data != nullptr && size == 4) std::memcpy(&value, data, 4);
            // Events come from other threads, so every access to the list is under the mutex.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back({static_cast<int>(id), value, size, std::this_thread::get_id(), data});
            return RESULT_OK;
        };
    }
    // Waits (bounded) until `n` events came.
    std::vector<Delivered> await(size_t n)
    {
        // Polls up to 500 times at 10 ms, about 5 s, and then returns whatever has arrived, even
        // if fewer than `n`.
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_events.size() >= n) return m_events;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<Delivered> m_events;
};

PhysicalROI zoneAtDepth(float z)
{
    // Only the depth range is set, 40 mm deep around `z`; the failure check is driven by depth
    // alone.
    PhysicalROI roi;
    roi.box3D.zRange = {z - 20.0f, z + 20.0f};
    return roi;
}

TEST(ListeningCoarseEvents, FourByteCopiesOnDetachedThreadsOnlyWhenDue)
{
    CapturingSink sink;
    Recorder recorder;
    CoarseProbe pipeline(zarun::PIPELINE_MODE_OFFLINE, coarseListeningParams());
    ASSERT_TRUE(initAndReset(pipeline));
    // The byte range of the pipeline object, used to check that no payload points into it.
    const auto* begin = reinterpret_cast<const char*>(&pipeline);
    const auto* end = begin + sizeof(pipeline);

    // Without a callback: nothing is raised, but the sums still restart.
    pipeline.previousTime() = 1000;
    // Two 600 ms steps at 250 mm, too close each time: the close sum reaches 600, then 1200, which
    // is over 1000 and restarts it.
    for (uint64_t t : {1600ull, 2200ull}) {
        pipeline.currentTime() = t;
        bool out = false;
        ASSERT_EQ(pipeline.checkWakeupFailure(zoneAtDepth(250.0f), out), RESULT_OK);
        EXPECT_TRUE(out);
        pipeline.previousTime() = t;
    }
    EXPECT_EQ(pipeline.tooClose(), 0); // 600, then 1200 > 1000: restarted
    EXPECT_EQ(pipeline.wakeupFailureId(), -1);

    // From here on, every event raised goes to the recorder.
    pipeline.registerCallback(recorder.callback());
    // Light: a change only.
    ASSERT_EQ(pipeline.raiseLightConditionEvent(zarun::LIGHT_CONDITION_TOO_DARK, false), RESULT_OK);
    ASSERT_EQ(pipeline.raiseLightConditionEvent(zarun::LIGHT_CONDITION_TOO_DARK, true), RESULT_OK);
    EXPECT_EQ(pipeline.lightCondition(), zarun::LIGHT_CONDITION_TOO_DARK);
    ASSERT_EQ(recorder.await(1).size(), 1u);
    ASSERT_EQ(pipeline.raiseLightConditionEvent(zarun::LIGHT_CONDITION_GOOD, true), RESULT_OK);
    ASSERT_EQ(recorder.await(2).size(), 2u);

    // Too close: 500 + 500 is not above 1000, the third step is.
    struct Step {
        float depth;
        uint64_t dt;
        bool out;
        int32_t close, far;
    };
    // Close: 500, then 1000 (not above 1000), then 1500, which raises the event and zeroes the
    // sum. 450 mm is in range and clears both sums. Far: 600, then 1000, cleared, then 700, then
    // 1100, which raises the event and zeroes the sum.
    const Step steps[] = {
        {250.0f, 500, true, 500, 0},  {250.0f, 500, true, 1000, 0}, {250.0f, 500, true, 0, 0},    // raised 0
        {450.0f, 500, false, 0, 0},   {800.0f, 600, true, 0, 600},  {800.0f, 400, true, 0, 1000},
        {450.0f, 400, false, 0, 0},   {800.0f, 700, true, 0, 700},  {800.0f, 400, true, 0, 0}, // raised 1
    };
    uint64_t now = 5000;
    pipeline.previousTime() = now;
    for (const Step& s : steps) {
        now += s.dt;
        pipeline.currentTime() = now;
        bool out = false;
        ASSERT_EQ(pipeline.checkWakeupFailure(zoneAtDepth(s.depth), out), RESULT_OK);
        EXPECT_EQ(out, s.out);
        EXPECT_EQ(pipeline.tooClose(), s.close) << now;
        EXPECT_EQ(pipeline.tooFar(), s.far) << now;
        pipeline.previousTime() = now;
    }
    // The id kept is that of the last failure raised, the too-far one.
    EXPECT_EQ(pipeline.wakeupFailureId(), zarun::WAKEUP_FAILURE_TOO_FAR);

    const std::vector<Delivered> events = recorder.await(4);
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::pair<int, int32_t>> got;
    for (const Delivered& e : events) {
        got.emplace_back(e.id, e.value);
        EXPECT_EQ(e.size, 4u);
        // Each event arrives on a thread other than the test's own.
        EXPECT_NE(e.thread, std::this_thread::get_id());
        const auto* p = static_cast<const char*>(e.data);
        EXPECT_FALSE(p >= begin && p < end) << "the payload is the pipeline's own member";
    }
    // Each thread delivers on its own: the order between them is not fixed.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int, int32_t>>{{zarun::WAKEUP_FAILURE, zarun::WAKEUP_FAILURE_TOO_CLOSE},
                                                         {zarun::WAKEUP_FAILURE, zarun::WAKEUP_FAILURE_TOO_FAR},
                                                         {zarun::BAD_LIGHTING, zarun::LIGHT_CONDITION_GOOD},
                                                         {zarun::BAD_LIGHTING, zarun::LIGHT_CONDITION_TOO_DARK}}));
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

// --- frames ----------------------------------------------------------------------

class RenderedFrames {
public:
    // Loads the calibration and builds the renderer once. The frame buffer is allocated once, and
    // every call to at() writes over it.
    explicit RenderedFrames(platform::SceneScript scene)
    {
        std::string error;
        EXPECT_TRUE(platform::StereoCalibration::load(
            PipelineDataFolders::calibData.string() + "/" + data_abstraction::CALIBRATION_FILE_NAME, m_calibration,
            error))
            << error;
        m_renderer = std::make_unique<platform::SceneRenderer>(std::move(scene), m_calibration);
        m_frame.allocate(480, 640, 640u * 480u * 3u);
    }
    // The buffer is allocated by hand in the constructor, so it is released here.
    ~RenderedFrames() { m_frame.release(); }

    // Renders frame k into the shared buffer and returns a reference to it, which the next call
    // overwrites. The stamp is 1000 + t ms truncated: k = 20 at 15 fps gives t = 1.333 s and a
    // stamp of 2333.
    ZarunFrame& at(int k, double fps = 15.0)
    {
        const double t = k / fps;
        for (int view = 0; view < 2; ++view) {
            cv::Mat image;
            m_renderer->render(view, t, {640, 480}, platform::SensorResponse{}, static_cast<uint32_t>(k % 4), image);
            // Wraps the buffer of each view without a copy, so copyTo writes the rendered image
            // straight into m_frame.
            cv::Mat target(480, 640, CV_8UC3, m_frame.image[view]);
            image.copyTo(target);
            m_frame.timeStamp[view] = 1000 + static_cast<uint64_t>(t * 1000.0);
        }
        return m_frame;
    }

private:
    platform::StereoCalibration m_calibration;
    std::unique_ptr<platform::SceneRenderer> m_renderer;
    ZarunFrame m_frame;
};

TEST(ListeningCoarseFrames, AFrameThatCannotBeRectifiedIsRefusedNotReplacedByThePreviousOne)
{
    CapturingSink sink;
    CoarseProbe pipeline(zarun::PIPELINE_MODE_OFFLINE, coarseListeningParams());
    ASSERT_TRUE(initAndReset(pipeline));
    RenderedFrames frames(fixtures::buildListeningWaveScene(7));
    std::unique_ptr<data_abstraction::ICandidates3D> owned;
    data_abstraction::ICandidates3D* out = nullptr;
    // Frame 20 of the wave scene is processed normally; the candidates object it returns is owned
    // by `owned`.
    ASSERT_EQ(pipeline.processImpl(frames.at(20), &out, nullptr), RESULT_OK);
    owned.reset(out);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->size(), 0u);
    const uint64_t done = pipeline.previousTime();
    // at(20) renders the same frame again, so its stamp matches the one just processed.
    EXPECT_EQ(done, frames.at(20).timeStamp[0]);
    const size_t hypotheses = pipeline.hyps().size();

    // The slave image is missing: the frame fails with a report, the last
    // processed frame stays the last one.
    ZarunFrame broken = frames.at(21);
    // Only the copy loses its slave image; the shared buffer itself is untouched.
    broken.image[1] = nullptr;
    broken.size[1] = 0;
    sink.clear();
    EXPECT_NE(pipeline.processImpl(broken, &out, nullptr), RESULT_OK);
    const std::vector<Report> reports = sink.reports();
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const Report& r) { return r.level == 2; }));
    // Neither the stored time nor the hypotheses change, so nothing from the refused frame is
    // kept.
    EXPECT_EQ(pipeline.previousTime(), done);
    EXPECT_EQ(pipeline.hyps().size(), hypotheses);

    // The next good frame goes on.
    sink.clear();
    EXPECT_EQ(pipeline.processImpl(frames.at(22), &out, nullptr), RESULT_OK);
    EXPECT_EQ(pipeline.previousTime(), frames.at(22).timeStamp[0]);
    // The camera-pair entry is not this pipeline's.
    video_capture::CameraFrame pair;
    // The overload that takes a camera frame is refused with RESULT_NOT_IMPLEMENTED.
    EXPECT_EQ(pipeline.processImpl(pair, frames.at(23), &out, nullptr), RESULT_NOT_IMPLEMENTED);
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.message;
}

} // namespace
} // namespace halvern_sdk::test
