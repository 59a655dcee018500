/*
 * Tests the DetectionPipeline base and the factory that builds pipelines from the parameter file.
 * BarePipeline overrides only the abstract hooks and records the order in which init calls
 * initImpl and resetImpl. Through it the tests check that init builds the rectification first,
 * then initialises, and resets only after a successful initImpl. Before each case the parameter
 * XML and the stereo calibration are written to, or removed from, the per-process data folders.
 * create() reads both files: an unusable file gives null with exactly one level-2 report, while a
 * mode string it does not build gives null silently.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "data_abstraction/HeaderConstants.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tests/zarun/pipeline/PipelineTestSupport.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "zarun/pipeline/DetectionPipeline.h"
#include "zarun/pipeline/PipelineFactory.h"
#include "zarun/scales/utils/Environment.h"

using namespace halvern_sdk;
using data_abstraction::PIPELINE_PARAMS;
using zarun::DetectionPipeline;

namespace {

// The data folders are read once per process: the executable's one pair.
using DataFolders = test::PipelineDataFolders;
// Installed once as a namespace-scope constant, so every test in the executable shares one folder
// pair; the path helpers below are built from its static members.
const auto* const kFolders = test::installPipelineDataFolders();

std::filesystem::path parameterFile()
{
    return DataFolders::zarunData / data_abstraction::PARAMETERS_FILE_NAME;
}

std::filesystem::path calibrationFile()
{
    return DataFolders::calibData / data_abstraction::CALIBRATION_FILE_NAME;
}

// The camera text is inserted verbatim, so a case can leave out frame_height or frame_width;
// pipeline_mode is always 0.
void writeParameterFile(const std::string& mode, const std::string& camera)
{
    test::writeFile(parameterFile(), "<zarun><pipeline name=\"" + mode + "\">"
                                     "<parameters><pipeline_mode type=\"INT\">0</pipeline_mode>"
                                     "</parameters><camera>" + camera +
                                     "</camera></pipeline></zarun>\n");
}

// Both dimensions of the camera resolution, 480 by 640, which create needs before it builds
// anything.
const std::string kResolution = "<frame_height type=\"UINT\">480</frame_height>"
                                "<frame_width type=\"UINT\">640</frame_width>";

void writeCalibration()
{
    // ASSERT inside a void helper only returns from this helper on failure; the calling test goes
    // on running.
    ASSERT_EQ(fixtures::writeStereoCalibration(DataFolders::calibData), RESULT_OK);
}

// Overrides only what the base leaves abstract, and counts the calls init makes.
class BarePipeline : public DetectionPipeline {
public:
    // The base constructor takes the name, mode, parameters and "results/" as the
    // intermediate-results folder, which the first test reads back.
    explicit BarePipeline(const PIPELINE_PARAMS& params = {},
                          zarun::PIPELINE_MODE mode = zarun::PIPELINE_MODE_ONLINE)
        : DetectionPipeline("BarePipeline", mode, params, "results/")
    {
    }
    RESULT getModules(std::vector<zarun::BaseModule*>&) override { return RESULT_OK; }
    RESULT initImpl() override
    {
        calls.push_back("initImpl");
        return initResult;
    }
    RESULT resetImpl() override
    {
        calls.push_back("resetImpl");
        return resetResult;
    }
    // m_rectification is set by the base init; it stays null when init stops before building it,
    // as in the missing frame height case.
    bool hasRectification() const { return m_rectification != nullptr; }

    RESULT initResult = RESULT_OK;
    RESULT resetResult = RESULT_OK;
    std::vector<std::string> calls;
};

// init reads frame_height and frame_width from cameraParams; the name is set so the getters test
// can see it copied.
PIPELINE_PARAMS paramsWithResolution()
{
    PIPELINE_PARAMS params;
    params.name = "TEST";
    params.cameraParams.set("frame_height", 480u);
    params.cameraParams.set("frame_width", 640u);
    return params;
}

// Every optional query of the base returns RESULT_NOT_IMPLEMENTED without writing its outputs or
// raising a report.
TEST(DetectionPipeline, BaseAnswersEveryOptionalQueryAsNotImplemented)
{
    test::CapturingSink sink;
    PIPELINE_PARAMS params = paramsWithResolution();
    params.params.set("key", 7);
    BarePipeline pipeline(params, zarun::PIPELINE_MODE_OFFLINE);

    EXPECT_EQ(pipeline.getName(), "BarePipeline");
    EXPECT_EQ(pipeline.getMode(), zarun::PIPELINE_MODE_OFFLINE);
    EXPECT_EQ(pipeline.getParams().name, "TEST");
    EXPECT_TRUE(pipeline.getParams().params.isDefined("key"));
    EXPECT_EQ(pipeline.getIntermediateResultsFolder(), "results/");

    bool called = false;
    // The callback would set called; since the base refuses registration, the check at the end
    // confirms it is never invoked.
    EXPECT_EQ(pipeline.registerCallback([&](zarun::ZARUN_EVENT, void*, size_t) {
        called = true;
        return RESULT_OK;
    }),
              RESULT_NOT_IMPLEMENTED);
    zarun::PIPELINE_INFO info;
    data_abstraction::PhysicalROI roi;
    data_abstraction::Candidate3D candidate;
    data_abstraction::ZarunFrame frame;
    video_capture::CameraFrame pair;
    // output starts null and must still be null after both processImpl overloads, so the base
    // allocates no candidate list.
    data_abstraction::ICandidates3D* output = nullptr;
    uint32_t w = 0, h = 0, d = 0;
    EXPECT_EQ(pipeline.getInfo(info), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.getTrackedRoi(roi), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.switchToTracking(candidate), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.getRoiSize(&w, &h, &d), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.getSecondaryRoi(roi), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.seedTracking(frame, {1, 2}, {3, 4}, 5.0f, 6.0f, 7.0f, 8.0f),
              RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.getState(), zarun::PIPELINE_STATE_NONE);
    // A refused setState leaves the state at PIPELINE_STATE_NONE.
    EXPECT_EQ(pipeline.setState(zarun::TRACKING), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.getState(), zarun::PIPELINE_STATE_NONE);
    EXPECT_EQ(pipeline.processImpl(frame, &output, nullptr), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(pipeline.processImpl(pair, frame, &output, nullptr), RESULT_NOT_IMPLEMENTED);
    EXPECT_EQ(output, nullptr);
    EXPECT_FALSE(called);

    // The only operation the base carries out: it replaces the folder given to the constructor.
    EXPECT_EQ(pipeline.initIntermediateResults("elsewhere/"), RESULT_OK);
    EXPECT_EQ(pipeline.getIntermediateResultsFolder(), "elsewhere/");
    EXPECT_EQ(sink.count(), 0u);
}

TEST(DetectionPipeline, InitBuildsTheRectificationThenInitialisesAndResets)
{
    PIPELINE_PARAMS noHeight;
    noHeight.cameraParams.set("frame_width", 640u);
    const std::vector<std::string> both{"initImpl", "resetImpl"};
    struct Case {
        const char* name;
        bool calibration;
        PIPELINE_PARAMS params;
        RESULT initResult;
        RESULT resetResult;
        RESULT expected;
        std::vector<std::string> calls;
        bool rectification;
        const char* report;  // a fragment of the one report expected; null: none
    };
    // In the first case resetImpl's RESULT_NOTHING_ASSOCIATED becomes init's result. When initImpl
    // fails, init returns its code and skips the reset. A missing calibration is reported but init
    // still succeeds. A missing frame_height stops init before the rectification and before either
    // hook runs.
    const Case cases[] = {
        {"the reset's result is init's", true, paramsWithResolution(), RESULT_OK, RESULT_NOTHING_ASSOCIATED,
         RESULT_NOTHING_ASSOCIATED, both, true, nullptr},
        {"a failed initImpl is reported and not reset", true, paramsWithResolution(), RESULT_BAD_PARAMETER,
         RESULT_OK, RESULT_BAD_PARAMETER, {"initImpl"}, true, "ERROR:\nRESULT: -2\n"},
        // Stages that need the calibration find it missing themselves.
        {"no calibration is reported and init goes on", false, paramsWithResolution(), RESULT_OK, RESULT_OK,
         RESULT_OK, both, true, "ERROR:\nRESULT: "},
        {"no frame size fails with a report, not an exception", true, noHeight, RESULT_OK, RESULT_OK,
         RESULT_BAD_PARAMETER, {}, false, "Parameter frame_height not found!"},
    };
    // The folders are shared by all cases and tests, so each case writes or removes the
    // calibration file before it runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.calibration)
            writeCalibration();
        else
            std::filesystem::remove(calibrationFile());
        test::CapturingSink sink;
        BarePipeline pipeline(c.params);
        pipeline.initResult = c.initResult;
        pipeline.resetResult = c.resetResult;
        RESULT result = RESULT_OK;
        // The assignment sits inside EXPECT_NO_THROW so that a missing frame size must come back
        // as a result code and report, not as an exception.
        EXPECT_NO_THROW(result = pipeline.init());
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(pipeline.calls, c.calls);
        EXPECT_EQ(pipeline.hasRectification(), c.rectification);
        // With no expected report the sink must be empty; otherwise the one expected report only
        // has to contain the fragment.
        if (c.report) {
            EXPECT_TRUE(sink.contains(c.report));
        } else {
            EXPECT_EQ(sink.count(), 0u);
        }
    }
}

TEST(DetectionPipeline, CreateRefusesUnusableFilesWithTheirReports)
{
    struct Case {
        const char* name;
        bool parameterFile;
        std::string camera;
        bool calibration;
        std::string expected;
    };
    const Case cases[] = {
        {"no parameter file", false, kResolution, true,
         "Invalid parameter file: " + parameterFile().string()},
        {"no frame height", true, "<frame_width type=\"UINT\">640</frame_width>", true,
         "Camera resolution is not defined"},
        {"no frame width", true, "<frame_height type=\"UINT\">480</frame_height>", true,
         "Camera resolution is not defined"},
        {"no calibration", true, kResolution, false, "Invalid calibration file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed at the start of every case so that the no-parameter-file case really has none
        // from an earlier case.
        std::filesystem::remove(parameterFile());
        if (c.parameterFile) writeParameterFile("FLOW_CONTROL_PIPELINE", c.camera);
        if (c.calibration)
            writeCalibration();
        else
            std::filesystem::remove(calibrationFile());
        test::CapturingSink sink;
        // create() takes no arguments; it reads the parameter and calibration files from the data
        // folders.
        std::unique_ptr<DetectionPipeline> pipeline(DetectionPipeline::create());
        EXPECT_EQ(pipeline, nullptr);
        EXPECT_TRUE(sink.has(c.expected, 2));
        int errors = 0;
        // Counting level-2 reports shows create stops at the first unusable file: exactly one
        // error per case.
        for (const test::Report& report : sink.reports()) errors += report.level == 2 ? 1 : 0;
        EXPECT_EQ(errors, 1);
    }
}

TEST(DetectionPipeline, CreateGivesNothingSilentlyForAModeStringItDoesNotBuild)
{
    // The calibration is written once; only the mode string changes between iterations, and the
    // resolution is valid.
    writeCalibration();
    // A trailing space, lower case and NONE are all unknown to the factory, which gives null with
    // no report at all.
    for (const std::string mode : {"FLOW_CONTROL_PIPELINE ", "flow_control_pipeline", "NONE"}) {
        SCOPED_TRACE(mode);
        writeParameterFile(mode, kResolution);
        test::CapturingSink sink;
        std::unique_ptr<DetectionPipeline> pipeline(DetectionPipeline::create());
        EXPECT_EQ(pipeline, nullptr);
        EXPECT_EQ(sink.count(), 0u);
    }
}

TEST(PipelineFactory, ComparesModeStringsExactly)
{
    // The order matters: pipelineModeIndex must return each name's position in this list.
    const std::vector<std::string> modes = {
        "STANDARD_DETECTION_PIPELINE", "MULTIPLE_PIPELINE",         "PREFETCHER_EXECUTER_PIPELINE",
        "FLOW_CONTROL_PIPELINE",       "LISTENING_COARSE_PIPELINE", "CALIBRATION_PIPELINE"};
    for (size_t i = 0; i < modes.size(); ++i) {
        SCOPED_TRACE(modes[i]);
        EXPECT_EQ(zarun::pipelineModeIndex(modes[i]), static_cast<int>(i));
        std::string lower = modes[i];
        for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
        // Near misses cover padding on either side, lower case, the last character dropped, and an
        // embedded trailing NUL that std::string keeps in its length. Each must give -1 and a null
        // pipeline, so names only match on their full length and case.
        for (const std::string& near : {modes[i] + " ", " " + modes[i], lower,
                                        modes[i].substr(0, modes[i].size() - 1),
                                        modes[i] + std::string(1, '\0')}) {
            EXPECT_EQ(zarun::pipelineModeIndex(near), -1);
            EXPECT_EQ(zarun::CreatePipelineByMode(near, zarun::PIPELINE_MODE_ONLINE, {},
                                                  zarun::PIPELINE_STATE_NONE),
                      nullptr);
        }
    }
    // The empty string names no mode either.
    EXPECT_EQ(zarun::pipelineModeIndex(""), -1);
}

} // namespace
