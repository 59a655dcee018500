/*
 * Checks how ZarunCache::init builds its frame rings and initialises the modules named in a map of
 * module entries, and how update carries a new zone through them. The fixture loads a 480x640
 * stereo rectification from a calibration written to a temporary directory. It builds the cache
 * with a descriptor builder whose factory records zone updates and digested timestamps into a
 * shared log. The expectations fix these rules: ring sizes are checked before anything is stored,
 * a colour model is required, the first failing module stops the rest, the handler's parameters
 * gain the cache's keys without losing their own, and a refused zone stops update early.
 */
#include "zarun/shared_modules/ZarunCache.h"

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/shared_modules/CacheTestSupport.h"
#include "tests/zarun/shared_modules/DescriptorBuilderTestSupport.h"

namespace halvern_sdk::test {
namespace {

using data_abstraction::ListTrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::PhysicalROI;
using data_abstraction::PIPELINE_MODULE_PARAMS;
using data_abstraction::TrackerCandidate;
using Modules = std::map<std::string, PIPELINE_MODULE_PARAMS>;

// A loaded rectification shared by the tests of one case.
struct CacheInitTest : ::testing::Test {
    CapturingSink sink;
    TempDir dir;
    std::shared_ptr<HalvRectification> rectification = std::make_shared<HalvRectification>(480, 640);
    std::shared_ptr<BuilderLog> log = std::make_shared<BuilderLog>();
    // Every builder the recording factory makes writes to this `log`, which the update test reads
    // back.
    std::shared_ptr<ZarunCache> cache = makeCache(std::make_shared<zarun::DescriptorBuilder>(recordingFactory(log)));

    void SetUp() override
    {
        ASSERT_EQ(fixtures::writeStereoCalibration(dir.path()), RESULT_OK);
        ASSERT_EQ(rectification->LoadGeomCalib(dir.str() + data_abstraction::CALIBRATION_FILE_NAME), RESULT_OK);
    }

    // The descriptor entry carries of_pyramid_depth, so a test can tell whether that module's init
    // ran; colorParams lets a test pass a broken colour-model set.
    Modules allModules(const ParameterSet& colorParams = fixtures::backProjectParameters())
    {
        ParameterSet descriptors;
        descriptors.set("of_pyramid_depth", 3u);
        return Modules{
            {"appearance_descriptor", moduleEntry("appearance_descriptor", "", descriptors)},
            {"color_model", moduleEntry("color_model", "BACKPROJECT", colorParams)},
            {"frame_cache", moduleEntry("frame_cache", "")},
            {"feedback_cand", moduleEntry("feedback_cand", "")},
            {"interaction_zone_handler",
             moduleEntry("interaction_zone_handler", "", handlerParamsFor(*rectification))},
        };
    }

    // A feedback list that an init of the feedback module would empty.
    void fillFeedback()
    {
        ListTrackerCandidates list;
        list.add(TrackerCandidate());
        // One candidate, so a list of 0 shows that the feedback module's init ran and a list of 1
        // shows that it did not.
        cache->m_feedbackCand->update(list, 5u);
    }
};

TEST_F(CacheInitTest, BuildsTheRingsAndInitialisesEveryModule)
{
    Modules modules = allModules();
    fillFeedback();
    ASSERT_EQ(cache->init(rectification, ringParams(3, 2), modules), RESULT_OK);
    EXPECT_EQ(cache->m_rectification, rectification);
    EXPECT_EQ(cache->m_remappedFrameBufferSize, 3);
    EXPECT_EQ(cache->m_remappedFrameBufferHistory, 2);
    ASSERT_EQ(cache->m_remappedFrameBuffer->buffer.size(), 3u);
    // Capacity equals size: the ring is reserved to exactly its configured length.
    EXPECT_EQ(cache->m_remappedFrameBuffer->buffer.capacity(), 3u);
    EXPECT_EQ(cache->m_rawFrameBuffer->buffer.size(), 3u);
    // The banded ring holds one frame whatever the configured size.
    EXPECT_EQ(cache->m_remappedBandedFrameBuffer->buffer.size(), 1u);
    for (const data_abstraction::ZarunFrame& f : cache->m_remappedFrameBuffer->buffer) {
        EXPECT_EQ(f.image[0], nullptr);
        EXPECT_EQ(f.scale, 1.0f);
    }
    EXPECT_EQ(cache->getColorModel()->getName(), "BACKPROJECT");
    EXPECT_TRUE(cache->m_descriptorBuilder->getParams().isDefined("of_pyramid_depth"));
    EXPECT_EQ(cache->m_feedbackCand->getCandidates().size(), 0u);
    EXPECT_EQ(cache->m_physicalRoiHandler->getWorkingRows(), 240u);
    // The handler's set gained the cache's keys.
    EXPECT_TRUE(modules["interaction_zone_handler"].params.isDefined("remapped_frame_buffer_size"));
    EXPECT_EQ(sink.count(), 0u);
}

TEST_F(CacheInitTest, RingSizesAreRequiredAndChecked)
{
    struct Case {
        const char* name;
        ParameterSet params;
        const char* report;
    };
    ParameterSet onlySize;
    onlySize.set("remapped_frame_buffer_size", 3);
    ParameterSet onlyHistory;
    onlyHistory.set("remapped_frame_buffer_history", 1);
    ParameterSet wrongType = ringParams(3, 1);
    wrongType.set("remapped_frame_buffer_size", 3.0f);
    const Case cases[] = {
        {"empty", ParameterSet(), "Parameter remapped_frame_buffer_size not found!"},
        {"no history", onlySize, "Parameter remapped_frame_buffer_history not found!"},
        {"no size", onlyHistory, "Parameter remapped_frame_buffer_size not found!"},
        {"float size", wrongType, "Parameter remapped_frame_buffer_size has the wrong type!"},
        {"size 0", ringParams(0, 0), "remapped_frame_buffer_size must be at least 1"},
        {"history above size", ringParams(2, 3),
         "remapped_frame_buffer_history must lie between 0 and remapped_frame_buffer_size"},
    };
    // One cache serves every case; because a refused init builds nothing, each case starts from an
    // unbuilt cache.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.clear();
        Modules modules = allModules();
        EXPECT_EQ(cache->init(rectification, c.params, modules), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.has(c.report, 2));
        // Nothing was built.
        EXPECT_EQ(cache->m_remappedFrameBuffer->buffer.capacity(), 0u);
        EXPECT_FALSE(cache->m_rectification);
    }
}

// Without a usable colour model the pipeline's reset would call a missing
// one: the init fails instead, and the cache keeps its base model.
TEST_F(CacheInitTest, AMissingOrUnknownColourModelFailsTheInit)
{
    // Null stands for an absent entry; the others are an unknown type and an empty type.
    for (const char* type : {static_cast<const char*>(nullptr), "HSV_MAGIC", ""}) {
        SCOPED_TRACE(type ? type : "(no entry)");
        sink.clear();
        Modules modules = allModules();
        if (type) {
            modules["color_model"].type = type;
        } else {
            modules.erase("color_model");
        }
        fillFeedback();
        EXPECT_EQ(cache->init(rectification, ringParams(2, 1), modules), RESULT_BAD_PARAMETER);
        // Matches both "Color" and "color" in the report.
        EXPECT_TRUE(sink.contains("olor"));
        ASSERT_TRUE(cache->getColorModel());
        EXPECT_EQ(cache->getColorModel()->getName(), "UNDEFINED");
        // fillFeedback refills the list on every pass and it still holds one candidate, so the
        // feedback module never reached its init.
        EXPECT_EQ(cache->m_feedbackCand->getCandidates().size(), 1u);
    }
}

// The first failing module stops the init: the modules after it stay as
// they were.
TEST_F(CacheInitTest, TheFirstFailingModuleStopsTheRest)
{
    Modules modules = allModules(fixtures::backProjectParameters({"Ch1Bins"}));
    fillFeedback();
    // The assertions expect the modules in the sorted key order of the map: appearance_descriptor,
    // color_model, feedback_cand, frame_cache, interaction_zone_handler. The colour set built with
    // {"Ch1Bins"} fails the second of these.
    EXPECT_EQ(cache->init(rectification, ringParams(2, 1), modules), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.contains("ERROR:\nRESULT: -2\n"));
    // "appearance_descriptor" ran before the colour model ...
    EXPECT_TRUE(cache->m_descriptorBuilder->getParams().isDefined("of_pyramid_depth"));
    // ... "feedback_cand" and "interaction_zone_handler" did not.
    EXPECT_EQ(cache->m_feedbackCand->getCandidates().size(), 1u);
    EXPECT_EQ(cache->m_physicalRoiHandler->getWorkingRows(), 0u);

    // A failing handler, the last module, is reported the same way.
    sink.clear();
    Modules broken = allModules();
    ParameterSet handler = handlerParamsFor(*rectification);
    ParameterSet withoutBlock;
    // Copies every handler entry except block_size, so only the handler's own parameters are
    // broken.
    for (const auto& [key, value] : handler.entries()) {
        if (key != "block_size") {
            withoutBlock.set(key, value);
        }
    }
    // Replaces the set outright before merging, so no block_size survives from the original entry.
    broken["interaction_zone_handler"].params = ParameterSet();
    broken["interaction_zone_handler"].params.merge(withoutBlock);
    EXPECT_EQ(cache->init(rectification, ringParams(2, 1), broken), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter block_size not found!", 2));
    EXPECT_TRUE(sink.contains("ERROR:\nRESULT: -2\n"));
    // Feedback comes before the handler, so this time it did clear the list.
    EXPECT_EQ(cache->m_feedbackCand->getCandidates().size(), 0u);
}

TEST_F(CacheInitTest, OptionalModulesMayBeMissing)
{
    Modules modules = allModules();
    modules.erase("frame_cache");
    modules.erase("interaction_zone_handler");
    modules.erase("appearance_descriptor");
    ASSERT_EQ(cache->init(rectification, ringParams(2, 1), modules), RESULT_OK);
    // Without the handler's entry its working rows stay 0; without the descriptor's entry its
    // parameter set stays empty.
    EXPECT_EQ(cache->m_physicalRoiHandler->getWorkingRows(), 0u);
    EXPECT_TRUE(cache->m_descriptorBuilder->getParams().empty());
}

TEST_F(CacheInitTest, TheHandlersOwnKeysWinOverTheCaches)
{
    Modules modules = allModules();
    // The handler's own history of 7 must survive the cache's 2, while keys that only the cache's
    // set has, such as pipeline_only_key, are copied in.
    modules["interaction_zone_handler"].params.set("remapped_frame_buffer_history", 7);
    ParameterSet params = ringParams(3, 2);
    params.set("pipeline_only_key", std::string("x"));
    ASSERT_EQ(cache->init(rectification, params, modules), RESULT_OK);
    const ParameterSet& handler = modules["interaction_zone_handler"].params;
    int history = 0;
    handler["remapped_frame_buffer_history"] >> history;
    EXPECT_EQ(history, 7);
    EXPECT_TRUE(handler.isDefined("pipeline_only_key"));
    EXPECT_TRUE(handler.isDefined("remapped_frame_buffer_size"));
}

TEST_F(CacheInitTest, SharingTheColourModelAndTheFeedback)
{
    Modules modules = allModules();
    ASSERT_EQ(cache->init(rectification, ringParams(2, 1), modules), RESULT_OK);
    auto listening = makeCache();
    // The setters share the object itself: the pointers compare equal, so a change made through
    // one cache is seen by the other.
    listening->setColorModel(cache->getColorModel());
    listening->setFeedbackCand(cache->getFeedbackCand());
    EXPECT_EQ(listening->getColorModel().get(), cache->getColorModel().get());
    EXPECT_EQ(listening->m_feedbackCand.get(), cache->m_feedbackCand.get());
}

// A zone move: the handler enters the window state, the zone-dependent
// descriptor builders take the zone and digest the newest frame, the
// feedback candidates are projected into the window.
TEST_F(CacheInitTest, UpdateMovesTheZoneThroughEveryModule)
{
    Modules modules = allModules();
    ASSERT_EQ(cache->init(rectification, ringParams(2, 1), modules), RESULT_OK);
    data_abstraction::Candidate2D c;
    zarun::FrameCache frames;
    data_abstraction::ZarunFrame f;
    // This request leaves the descriptor builder holding an optical-flow builder from the
    // recording factory. That builder later reports zone updates and digested timestamps to `log`.
    ASSERT_EQ(cache->m_descriptorBuilder->computeDescriptor2D(frames, f, data_abstraction::DESCRIPTOR_OPTICAL_FLOW, c,
                                                              data_abstraction::VC_MASTER, false),
              RESULT_OK);
    ListTrackerCandidates list;
    TrackerCandidate t;
    t.x = 0.0f;
    t.y = 0.0f;
    // At x and y 0 and z 400 the candidate lies inside the zone's box, whose depth runs from 350
    // to 450.
    t.z = 400.0f;
    list.add(t);
    cache->m_feedbackCand->update(list, 1u);
    // The ring's front frame carries timestamp 77, the one update is expected to digest; clearing
    // the log leaves only what update itself digests.
    cache->m_remappedFrameBuffer->buffer.front().timeStamp = {77u, 77u};
    log->digested.clear();

    PhysicalROI zone;
    zone.box3D = box(-60.0f, 60.0f, -50.0f, 50.0f, 350.0f, 450.0f);
    ASSERT_EQ(cache->update(zone), RESULT_OK);
    EXPECT_EQ(cache->m_physicalRoiHandler->getState(), zarun::ROI_HANDLER_WINDOW);
    EXPECT_EQ(log->zoneUpdates, 1);
    EXPECT_TRUE(log->lastZone == cache->m_physicalRoiHandler->getRoi());
    EXPECT_EQ(log->digested, std::vector<uint64_t>{77});
    // The expected u comes from projecting the same tracker candidate into the handler's ROI.
    data_abstraction::Candidate3D expected = t;
    cache->m_physicalRoiHandler->project3Dto2DInROI(expected);
    EXPECT_FLOAT_EQ(cache->m_feedbackCand->getCandidates()[0].u, expected.u);

    // A zone the handler refuses stops the update before the other modules.
    sink.clear();
    log->zoneUpdates = 0;
    const float before = cache->m_feedbackCand->getCandidates()[0].u;
    // Puts the handler in the whole-frame state directly, so the update with an empty zone below
    // asks for a state change that the handler reports as invalid.
    cache->m_physicalRoiHandler->update(PhysicalROI(), zarun::ROI_HANDLER_WHOLE_FRAME);
    EXPECT_EQ(cache->update(PhysicalROI()), RESULT_FAILURE);
    EXPECT_TRUE(sink.has("Invalid new state request", 2));
    EXPECT_TRUE(sink.contains("ERROR:\nRESULT: -1\n"));
    EXPECT_EQ(log->zoneUpdates, 0);
    // The update stopped at the handler: no zone reached the descriptor builder and the feedback
    // candidate keeps its u.
    EXPECT_EQ(cache->m_feedbackCand->getCandidates()[0].u, before);
}

} // namespace
} // namespace halvern_sdk::test
