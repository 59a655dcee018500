/*
 * Checks ManagedPipeline's init and reset through BareManaged, a subclass that supplies only the
 * abstract hooks and counts how often the base class calls them. Init must refuse a camera
 * parameter set that lacks either frame size before it builds rectification or reaches initImpl.
 * It must accept the sizes as int or unsigned, and hand the pipeline's calibration and
 * pipeline-only parameters to each shared module, while a module's own value of a shared key
 * stays. Reset must put the ROI handler in its window state only when all six box bounds are set.
 */
#include "zarun/pipeline/ManagedPipeline.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"

namespace halvern_sdk::test {
namespace {

// Runs during static initialisation, so the data folders are installed before any test in this
// file runs.
const auto* const kFolders = installPipelineDataFolders();

using data_abstraction::PIPELINE_PARAMS;
using data_abstraction::PhysicalROI;

// Only what ManagedPipeline leaves abstract; counts the calls it makes.
class BareManaged : public zarun::ManagedPipeline {
public:
    explicit BareManaged(const PIPELINE_PARAMS& params)
        : ManagedPipeline("BareManaged", zarun::PIPELINE_MODE_ONLINE, params, zarun::TRACKING)
    {
    }
    // Adds no modules of its own.
    RESULT getModules(std::vector<zarun::BaseModule*>&) override { return RESULT_OK; }
    RESULT initImpl() override
    {
        ++initImplCalls;
        return RESULT_OK;
    }
    RESULT resetImpl() override
    {
        ++resetImplCalls;
        return RESULT_OK;
    }
    // Lets tests see whether init got as far as building the rectification.
    bool hasRectification() const { return m_rectification != nullptr; }
    // A copy of the ROI the base class stored on its last reset.
    PhysicalROI currentRoi() const { return m_currentRoi; }

    // Tests read these to check whether, and how often, the base class reached each hook.
    int initImplCalls = 0;
    int resetImplCalls = 0;
};

TEST(ManagedPipeline, AMissingFrameSizeIsRefusedBeforeAnythingIsCreated)
{
    CapturingSink sink;
    // Each pass leaves out one of the two sizes.
    for (const char* missing : {"frame_width", "frame_height"}) {
        SCOPED_TRACE(missing);
        sink.clear();
        PIPELINE_PARAMS params = pipelineParams();
        // Starts from an empty set, so only the size written below is present.
        params.cameraParams = data_abstraction::ParameterSet();
        // With "frame_width" missing, only frame_height (480) is written; with "frame_height"
        // missing, only frame_width (640).
        if (std::string(missing) != "frame_height") params.cameraParams.set("frame_height", 480u);
        if (std::string(missing) != "frame_width") params.cameraParams.set("frame_width", 640u);
        BareManaged pipeline(params);
        EXPECT_EQ(pipeline.init(), RESULT_BAD_PARAMETER);
        // The report must name the missing key, at level 2.
        EXPECT_TRUE(sink.has(std::string("Parameter ") + missing + " not found!", 2));
        // Both checks fail if anything was built or initImpl ran before the refusal.
        EXPECT_FALSE(pipeline.hasRectification());
        EXPECT_EQ(pipeline.initImplCalls, 0);
    }
}

TEST(ManagedPipeline, FrameSizeAsIntOrUintInitialisesTheSharedModulesAndThenInitImpl)
{
    CapturingSink sink;
    // false keeps the sizes pipelineParams gives; true overwrites them with int values.
    for (bool asInt : {false, true}) {
        SCOPED_TRACE(asInt);
        PIPELINE_PARAMS params = pipelineParams();
        if (asInt) {
            params.cameraParams.set("frame_height", 480);
            params.cameraParams.set("frame_width", 640);
        }
        // pipeline_only exists only at pipeline level and must reach every shared module.
        // finger_height_mm is also set here (99), but the interaction zone handler must keep its
        // own 20.
        params.params.set("pipeline_only", 5);
        params.params.set("finger_height_mm", 99.0f);
        // A shared module's own calibration is replaced by the pipeline's.
        params.sharedModules["frame_cache"].params.set("calibration_data", data_abstraction::GEOMETRICAL_CALIB_DATA());
        BareManaged pipeline(params);
        ASSERT_EQ(pipeline.init(), RESULT_OK);
        EXPECT_TRUE(pipeline.hasRectification());
        EXPECT_EQ(pipeline.initImplCalls, 1);
        // The handler's input width follows frame_width.
        EXPECT_EQ(pipeline.getCache().m_physicalRoiHandler->getInputCols(), 640u);

        for (const auto& [key, entry] : pipeline.getParams().sharedModules) {
            SCOPED_TRACE(key);
            EXPECT_TRUE(entry.params.isDefined("pipeline_only"));
            data_abstraction::GEOMETRICAL_CALIB_DATA calib;
            entry.params["calibration_data"] >> calib;
            // A zero infinity norm of the difference means every element of K_master matches the
            // pipeline's calibration.
            EXPECT_EQ(cv::norm(calib.K_master, params.calibData.K_master, cv::NORM_INF), 0.0);
        }
        float own = 0.0f;
        pipeline.getParams().sharedModules.at("interaction_zone_handler").params["finger_height_mm"] >> own;
        EXPECT_EQ(own, 20.0f);
    }
}

TEST(ManagedPipeline, ResetEntersTheWindowStateOnlyWithAllSixBoundsAndKeepsTheHandlersZone)
{
    CapturingSink sink;
    BareManaged pipeline(pipelineParams());
    ASSERT_EQ(pipeline.init(), RESULT_OK);

    PhysicalROI zone;
    zone.box3D = box(-60.0f, 60.0f, -50.0f, 50.0f, 350.0f, 450.0f);
    // This box has all six bounds set.
    ASSERT_EQ(pipeline.reset(zone), RESULT_OK);
    EXPECT_EQ(pipeline.getCache().m_physicalRoiHandler->getState(), zarun::ROI_HANDLER_WINDOW);
    // The pipeline keeps the handler's ROI, which differs from the zone it was given.
    EXPECT_EQ(pipeline.currentRoi(), pipeline.getCache().m_physicalRoiHandler->getRoi());
    EXPECT_FALSE(pipeline.currentRoi() == zone);
    EXPECT_EQ(pipeline.resetImplCalls, 1);

    PhysicalROI partial = zone;
    // One unset bound is enough to fall back to the whole frame, even with a 2D row range given.
    partial.box3D.zRange.second = data_abstraction::UNSET_COORDINATE;
    partial.box2D[0].rowRange = {10, 100};
    ASSERT_EQ(pipeline.reset(partial), RESULT_OK);
    EXPECT_EQ(pipeline.getCache().m_physicalRoiHandler->getState(), zarun::ROI_HANDLER_WHOLE_FRAME);
    EXPECT_EQ(pipeline.resetImplCalls, 2);
    // Reset leaves the default ROI empty and the state at TRACKING.
    EXPECT_EQ(pipeline.getDefaultRoi(), PhysicalROI());
    EXPECT_EQ(pipeline.getState(), zarun::TRACKING);
}

} // namespace
} // namespace halvern_sdk::test
