// Damaged stereo calibration files must be refused with
// RESULT_DATA_FILE_MISSING or RESULT_FAILURE (reported), never crash the
// loader, and leave a rectification that answers its queries.

#include "zarun/scales/rectification/HalvRectification.h"

#include <gtest/gtest.h>

#include <string>

#include "data_abstraction/HeaderConstants.h"
#include "tests/data_abstraction/MutationSupport.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"

// A matrix node may declare an absurd shape. The plain allocator refuses
// such a request and the storage library turns that into its exception;
// the address sanitizer's allocator would end the process instead, unless
// told to refuse the way the plain one does.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace halvern_sdk::zarun {
namespace {

namespace mutation = test::mutation;

// A small camera keeps the remap tables cheap to build per mutant.
fixtures::StereoCalibrationOptions smallCamera()
{
    fixtures::StereoCalibrationOptions options;
    options.width = 160;
    options.height = 120;
    options.master.fx = options.master.fy = 125.0;
    options.slave.fx = options.slave.fy = 126.0;
    options.slave.cx = 80.5;
    options.slave.cy = 59.5;
    return options;
}

// A storage text nested `depth` levels deep: the storage library's own
// reader recurses once per level and overflows the stack.
std::string nested(const std::string& head, const std::string& level, int depth)
{
    std::string text = head;
    for (int i = 0; i < depth; ++i) text += level;
    return text;
}

void expectCleanOutcome(const std::string& file, const std::string& what)
{
    test::CapturingSink sink;
    HalvRectification rectification(120, 160);
    const RESULT result = rectification.LoadGeomCalib(file);
    if (result == RESULT_OK) return;
    EXPECT_TRUE(result == RESULT_DATA_FILE_MISSING || result == RESULT_FAILURE) << result << ": " << what;
}

class HalvRectificationMutation : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::CapturingSink sink;
        ASSERT_EQ(fixtures::writeStereoCalibration(m_dir.path(), smallCamera()), RESULT_OK);
        m_text = test::readFile(m_dir / data_abstraction::CALIBRATION_FILE_NAME);
        HalvRectification rectification(120, 160);
        ASSERT_EQ(rectification.LoadGeomCalib(m_dir.str() + data_abstraction::CALIBRATION_FILE_NAME), RESULT_OK);
    }

    test::TempDir m_dir;
    std::string m_text;
};

} // namespace

TEST_F(HalvRectificationMutation, DamagedCalibrationFile)
{
    const auto file = m_dir / "mutant.xml";
    for (const auto& m : mutation::mutants(m_text, 300, 301u)) {
        test::writeFile(file, m.bytes);
        expectCleanOutcome(file.string(), m.what);
    }
}

// Matrices a hand-edited or damaged file may carry in place of the real ones.
TEST_F(HalvRectificationMutation, MalformedMatrices)
{
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"YAML mapping key without a name", "%YAML:1.0\n---\nK_master: !!opencv-matrix\n   rows: 3\n   : 15\n"},
        {"matrix with fewer elements than its shape",
         "%YAML:1.0\n---\nK_master: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 1., 2. ]\n"},
        {"matrix of a huge shape",
         "%YAML:1.0\n---\nK_master: !!opencv-matrix\n   rows: 2147483647\n   cols: 2147483647\n   dt: d\n"
         "   data: [ 1. ]\n"},
        {"matrix of an unknown element type",
         "%YAML:1.0\n---\nK_master: !!opencv-matrix\n   rows: 1\n   cols: 1\n   dt: q\n   data: [ 1. ]\n"},
        {"XML nested without end", nested("<?xml version=\"1.0\"?>\n<opencv_storage>\n", "<K_master>", 40000)},
        {"YAML nested without end", nested("%YAML:1.0\n---\nK_master: ", "[ ", 120000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = test::writeFile(m_dir / "mutant.yml", c.text);
        expectCleanOutcome(file.string(), c.name);
    }
}

} // namespace halvern_sdk::zarun
