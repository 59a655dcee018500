// Damaged colour-model files must be refused with RESULT_DATA_FILE_MISSING
// and leave the model as it was; a file that is accepted must give a model
// that segments and updates without crashing.

#include "zarun/shared_modules/color_model/BackProjectColorModel.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "tests/data_abstraction/MutationSupport.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"

namespace halvern_sdk::zarun {
namespace {

using data_abstraction::VC_CAMERA;
using data_abstraction::VC_MASTER;
using data_abstraction::VC_SLAVE;
namespace mutation = test::mutation;

bool same(const cv::Mat& a, const cv::Mat& b)
{
    return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0.0);
}

class BackProjectColorModelMutation : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixtures::SkinPatchOptions options;
        options.count = 6;
        ASSERT_EQ(fixtures::writeBackProjectColorModel(m_file, options), RESULT_OK);
        m_text = test::readFile(m_file);
        fixtures::makeSkinPatches(options, m_images, m_masks);
    }

    // Loads `bytes` over a model loaded from the undamaged file and checks
    // the contract of the load and of the model it leaves.
    void expectCleanOutcome(const std::string& bytes, const std::string& what)
    {
        test::CapturingSink sink;
        const std::string file = (m_dir / "mutant.xml").string();
        test::writeFile(file, bytes);
        BackProjectCM model;
        ASSERT_EQ(model.loadColorModel(m_file.string()), RESULT_OK);
        const cv::Mat before = model.getTrainedHistogram();

        const RESULT result = model.loadColorModel(file);
        if (result != RESULT_OK) {
            ASSERT_EQ(result, RESULT_DATA_FILE_MISSING) << what;
            EXPECT_TRUE(same(model.getTrainedHistogram(), before)) << "refused file changed the model: " << what;
        }
        // Whatever the outcome, the model keeps working on camera images.
        for (VC_CAMERA camera : {VC_MASTER, VC_SLAVE}) {
            cv::Mat mask;
            (void)model.process(m_images[0], mask, camera);
            std::vector<cv::Point> pixels;
            cv::findNonZero(m_masks[0], pixels);
            pixels.resize(std::min<size_t>(pixels.size(), 50));
            (void)model.onlineUpdate(m_images[0], pixels, camera);
            (void)model.computeThreshold(camera);
        }
    }

    test::TempDir m_dir;
    std::filesystem::path m_file = m_dir / fixtures::kBackProjectColorModelFileName;
    std::string m_text;
    std::vector<cv::Mat> m_images, m_masks;
};

// A storage text nested `depth` levels deep: the storage library's own
// reader recurses once per level and overflows the stack.
std::string nested(const std::string& head, const std::string& level, int depth)
{
    std::string text = head;
    for (int i = 0; i < depth; ++i) text += level;
    return text;
}

// The file with the value of `node` replaced by `value`.
std::string withValue(const std::string& text, const std::string& node, const std::string& value)
{
    const std::string open = "<" + node + ">";
    const size_t from = text.find(open);
    const size_t to = text.find("</" + node + ">");
    if (from == std::string::npos || to == std::string::npos) return text;
    return text.substr(0, from + open.size()) + value + text.substr(to);
}

} // namespace

// Single values a damaged or hand-edited file may carry, each at the edge of
// what the model can take.
TEST_F(BackProjectColorModelMutation, ExtremeValues)
{
    const struct {
        const char* node;
        const char* value;
    } cases[] = {
        {"mc_erosion", "2147483647"},     {"mc_dilation", "100000"},       {"mc_erosion", "-5"},
        {"mc_pChannels0", "7"},           {"mc_pChannels1", "-1"},         {"mc_ch1_range0", "500."},
        {"mc_ch2_range1", "nan"},         {"ColorSpace", "999"},           {"mc_nChannels", "3"},
        {"mc_threshold", "-2147483648"},  {"mc_keepProbablity", "nan"},    {"mc_onlineColorContribute", "1e30"},
        {"mc_onlineHistHistoryLength", "2147483647"}, {"m_maxColorDistanceForOnlineUpdate", "-1"},
        {"Ch1Bins", "0"},                 {"mc_NIMAGES", "-1"},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.node) + " = " + c.value;
        SCOPED_TRACE(what);
        const std::string text = withValue(m_text, c.node, c.value);
        ASSERT_NE(text, m_text) << "node not found";
        expectCleanOutcome(text, what);
        if (HasFatalFailure()) return;
    }
}

// The histogram's stated size is checked before it is read: a damaged one
// is refused by name and asks for no memory.
TEST_F(BackProjectColorModelMutation, AHistogramStatedInTheBillionsIsRefusedUnread)
{
    const std::string file = (m_dir / "mutant.xml").string();
    for (const auto& [field, value, fragment] :
         {std::tuple<const char*, const char*, const char*>{"rows", "2147483647", "rows 2147483647 is outside 0..256"},
          {"cols", "100000", "cols 100000 is outside 0..256"},
          {"dt", "\"3f\"", "dt '3f' has 3 channels"},
          {"rows", "31", "data holds"}}) {
        SCOPED_TRACE(std::string(field) + " = " + value);
        test::writeFile(file, withValue(m_text, field, value)); // the histogram is the file's only matrix
        test::CapturingSink sink;
        BackProjectCM model;
        EXPECT_EQ(model.loadColorModel(file), RESULT_DATA_FILE_MISSING);
        EXPECT_TRUE(sink.contains("The color model calibration file " + file + " is refused: Histogram " + fragment))
            << (sink.count() ? sink.reports().front().message : "no report");
    }

    if (test::runsUnderShadowMemorySanitizer()) GTEST_SKIP() << "a sanitizer's shadow memory needs the address space";
    test::writeFile(file, withValue(m_text, "rows", "2147483647"));
    test::CapturingSink sink;
    const test::LimitedRun run = test::runWithAddressSpaceHeadroom(
        [&] {
            BackProjectCM model;
            if (model.loadColorModel(file) != RESULT_DATA_FILE_MISSING) return 1;
            return sink.contains("Histogram rows 2147483647") ? 0 : 2;
        },
        test::READER_HEADROOM);
    EXPECT_TRUE(run.exited && run.code == 0) << run.describe();
}

// The same kernel sizes from a parameter file: refused before anything
// changes, where they once ended the process with an allocation failure.
TEST(BackProjectColorModelParameters, OversizedKernelsAreRefused)
{
    for (const char* key : {"erosion", "dilation"}) {
        SCOPED_TRACE(key);
        test::CapturingSink sink;
        auto params = fixtures::backProjectParameters();
        params.set(key, 2147483647);
        BackProjectCM model;
        EXPECT_EQ(model.init(params), RESULT_BAD_PARAMETER);
        EXPECT_TRUE(sink.contains("must not exceed"));
        params.set(key, 4096);
        EXPECT_EQ(model.init(params), RESULT_OK);
    }
}

// The online update keeps up to the history's length of histograms, from a
// parameter file or from the model's file: a length past what the engine
// keeps is refused either way, where it was once kept growing.
TEST_F(BackProjectColorModelMutation, HistoriesLongerThanTheEngineKeepsAreRefused)
{
    test::CapturingSink sink;
    auto params = fixtures::backProjectParameters();
    params.set("online_hist_history_length", 36001u);
    BackProjectCM model;
    EXPECT_EQ(model.init(params), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.contains("Parameter online_hist_history_length exceeds 36000 frames: 36001"));
    params.set("online_hist_history_length", 36000u);
    EXPECT_EQ(model.init(params), RESULT_OK);

    const std::string file = (m_dir / "mutant.xml").string();
    test::writeFile(file, withValue(m_text, "mc_onlineHistHistoryLength", "36001"));
    EXPECT_EQ(model.loadColorModel(file), RESULT_DATA_FILE_MISSING);
    EXPECT_TRUE(sink.contains("online histogram history of the color model calibration file is too long"));
}

// Texts that once escaped the loader, kept as regular cases.
TEST_F(BackProjectColorModelMutation, MalformedStorageIsRefused)
{
    const std::string texts[] = {
        // The storage library's YAML reader fails on a mapping key without
        // a name with a standard-library exception.
        "%YAML:1.0\n---\nHistogram: !!opencv-matrix\n   rows: 1\n   : 15\n",
        "%YAML:1.0\n---\nColorSpace: { a: 1, : 3 }\n",
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n<Histogram type_id=\"opencv-matrix\"><rows>1</ro",
        nested("<?xml version=\"1.0\"?>\n<opencv_storage>\n", "<Histogram>", 40000),
        nested("%YAML:1.0\n---\nHistogram: ", "{ a: ", 120000),
        // Cut right after an attribute's "=": the library's XML reader
        // crashes on it.
        "<?xml version=",
        "<?xml version=\"1.0\"?>\n<opencv_storage>\n<Histogram type_id=",
        nested("%YAML:1.0\n---\nHistogram:\n  ", "- ", 50000) + "1\n",
        // A top level that is not a map: the library asserts on every lookup.
        "%YAML:1.0\n---\n- 1\n- 2\n",
        "%YAML:1.0\n--- 7\n",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        expectCleanOutcome(text, text);
        if (HasFatalFailure()) return;
    }
}

// A file cut anywhere before its root is closed can only be refused.
TEST_F(BackProjectColorModelMutation, CutFilesAreRefused)
{
    const size_t end = m_text.rfind("</opencv_storage>");
    ASSERT_NE(end, std::string::npos);
    const std::string file = (m_dir / "cut.xml").string();
    for (size_t length = 0; length < end + 16; length += 13) {
        test::writeFile(file, m_text.substr(0, length));
        test::CapturingSink sink;
        BackProjectCM model;
        EXPECT_EQ(model.loadColorModel(file), RESULT_DATA_FILE_MISSING) << "cut to " << length;
    }
}

// The window around the peak bin with its half-width at the integer limits
// keeps every bin (or none), exactly as a half-width beyond the bins does.
TEST_F(BackProjectColorModelMutation, ColourDistanceAtTheIntegerLimits)
{
    std::vector<cv::Point> pixels;
    cv::findNonZero(m_masks[1], pixels);
    ASSERT_FALSE(pixels.empty());
    const auto combinedAfterUpdates = [&](const char* distance) {
        test::CapturingSink sink;
        const std::string file = (m_dir / "distance.xml").string();
        test::writeFile(file, withValue(m_text, "m_maxColorDistanceForOnlineUpdate", distance));
        BackProjectCM model;
        EXPECT_EQ(model.loadColorModel(file), RESULT_OK) << distance;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(model.onlineUpdate(m_images[static_cast<size_t>(i) % m_images.size()], pixels, VC_MASTER),
                      RESULT_OK);
        }
        return std::make_pair(model.getCombinedHistogram(VC_MASTER), model.getThreshold(VC_MASTER));
    };
    const struct {
        const char* limit;
        const char* beyondTheBins;
    } cases[] = {{"2147483647", "100000"}, {"-2147483648", "-100000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        const auto atLimit = combinedAfterUpdates(c.limit);
        const auto beyond = combinedAfterUpdates(c.beyondTheBins);
        EXPECT_TRUE(same(atLimit.first, beyond.first));
        EXPECT_EQ(atLimit.second, beyond.second);
    }
    // And the window does something: keeping every bin differs from none.
    EXPECT_FALSE(same(combinedAfterUpdates("100000").first, combinedAfterUpdates("-100000").first));
}

TEST_F(BackProjectColorModelMutation, DamagedModelFile)
{
    for (const auto& m : mutation::mutants(m_text, 300, 201u)) {
        expectCleanOutcome(m.bytes, m.what);
        if (HasFatalFailure()) return;
    }
}

} // namespace halvern_sdk::zarun
