// The simulated camera reads the same stereo calibration file the engine
// does: a damaged one must be refused with an error text (the calibration
// left as it was), or give intrinsics the renderer can scale.

#include "platform/capture/SceneRenderer.h"

#include <gtest/gtest.h>

#include <string>

#include "data_abstraction/HeaderConstants.h"
#include "tests/data_abstraction/MutationSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"

namespace halvern_sdk::platform {
namespace {

namespace mutation = test::mutation;

void expectCleanOutcome(const std::string& file, const std::string& what)
{
    StereoCalibration calibration = StereoCalibration::builtIn();
    const cv::Mat before = calibration.K[0].clone();
    std::string error;
    if (!StereoCalibration::load(file, calibration, error)) {
        EXPECT_FALSE(error.empty()) << what;
        EXPECT_EQ(cv::norm(calibration.K[0], before, cv::NORM_INF), 0.0) << "refused load changed it: " << what;
        return;
    }
    (void)calibration.scaledK(0, cv::Size(320, 240));
    (void)calibration.scaledK(1, cv::Size(1280, 800));
}

class SceneRendererMutation : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::CapturingSink sink;
        ASSERT_EQ(fixtures::writeStereoCalibration(m_dir.path()), RESULT_OK);
        m_text = test::readFile(m_dir / data_abstraction::CALIBRATION_FILE_NAME);
        StereoCalibration calibration;
        std::string error;
        ASSERT_TRUE(StereoCalibration::load(m_dir.str() + data_abstraction::CALIBRATION_FILE_NAME, calibration, error))
            << error;
    }

    test::TempDir m_dir;
    std::string m_text;
};

} // namespace

TEST_F(SceneRendererMutation, DamagedCalibrationFile)
{
    const auto file = (m_dir / "mutant.xml").string();
    for (const auto& m : mutation::mutants(m_text, 300, 601u)) {
        test::writeFile(file, m.bytes);
        expectCleanOutcome(file, m.what);
    }
}

// Texts that once escaped the reader, kept as regular cases, and one the
// storage guard refuses (the guard's own cases are tested with it).
TEST_F(SceneRendererMutation, MalformedStorageIsRefused)
{
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"YAML mapping key without a name", "%YAML:1.0\n---\nK_master: !!opencv-matrix\n   rows: 3\n   : 15\n"},
        {"empty file", ""},
        // The storage library's XML parser crashes on a text cut right after
        // an attribute's "=".
        {"XML cut after an attribute", "<?xml version=\"1.0\"?>\n<opencv_storage>\n<R type_id="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::writeFile(m_dir / "mutant.yml", c.text);
        StereoCalibration calibration = StereoCalibration::builtIn();
        std::string error;
        EXPECT_FALSE(StereoCalibration::load(file.string(), calibration, error));
        EXPECT_NE(error.find("calibration file"), std::string::npos) << error;
    }
}

} // namespace halvern_sdk::platform
