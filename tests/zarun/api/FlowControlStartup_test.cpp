// The engine started on the simulated camera with the flow-control section
// over the three tuned sub-pipeline sections, in fresh data folders filled by
// the generators' own functions.

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/HeaderConstants.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/zarun/CalibrationSectionFixture.h"
#include "tools/fixtures/zarun/CoarseListeningSectionFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/FlowControlSectionFixture.h"
#include "tools/fixtures/zarun/ParameterFileWriter.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/api/ContextSeams.h"
#include "zarun/api/ZarunApi.h"

namespace halvern_sdk::test {
namespace {

namespace api = zarun::api;

// Both data folders filled as the generators fill them, with the
// flow-control section over the three tuned sub-pipeline sections.
void writeFlowControlData(const TempDir& root)
{
    const std::filesystem::path zarunData = root.path() / "zarun";
    const std::filesystem::path calibData = root.path() / "calib";
    std::filesystem::create_directories(zarunData);
    ASSERT_EQ(fixtures::writeStereoCalibration(calibData), RESULT_OK);
    ASSERT_EQ(fixtures::writeColorModels(calibData), RESULT_OK);
    ASSERT_EQ(fixtures::writeDefaultTemplates(zarunData, false), RESULT_OK);
    ASSERT_EQ(fixtures::writeParameterFile(zarunData / data_abstraction::PARAMETERS_FILE_NAME,
                                           fixtures::flowControlParameters(fixtures::coarseListeningPipelineSection(),
                                                                           fixtures::trackingPipelineSection(),
                                                                           fixtures::calibrationPipelineSection())),
              RESULT_OK);
    setenv("ZARUN_DATA", (zarunData.string() + "/").c_str(), 1);
    setenv("CALIB_DATA", (calibData.string() + "/").c_str(), 1);
    api::setContextSeams({});
}

TEST(FlowControlStartup, StartsListensAndShutsDownOnTheSimulatedCamera)
{
    CapturingSink sink;
    TempDir root;
    writeFlowControlData(root);
    if (HasFatalFailure()) return;

    const RESULT started = api::ZarunStartup();
    if (started != RESULT_OK) {
        for (const Report& r : sink.reports()) ADD_FAILURE() << r.context << "\n" << r.message;
    }
    ASSERT_EQ(started, RESULT_OK);
    int polled = 0;
    for (int i = 0; i < 10; ++i) {
        api::Frame frame;
        std::vector<api::Point3D> points;
        if (api::PollFingers(frame, points) == RESULT_OK) ++polled;
    }
    // The registration's state change has reached the context by now.
    int32_t state = -1;
    EXPECT_EQ(api::GetProperty(zarun::STATE, &state, sizeof(state)), RESULT_OK);
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    EXPECT_EQ(polled, 10);
    EXPECT_EQ(state, zarun::LISTENING_COARSE);
    for (const Report& r : sink.reports()) EXPECT_LT(r.level, 2) << r.context << "\n" << r.message;
}

} // namespace
} // namespace halvern_sdk::test
