// A parameter file whose sizes are damaged: every size that would decide an
// allocation, a kernel or a ring is refused when the engine starts, with a
// report naming its key, before anything is made from it. Each case starts
// the engine afresh in a child process of this test whose address space may
// grow by two gibibytes only, so a size that asks for more fails there
// instead of taking the machine's memory.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data_abstraction/HeaderConstants.h"
#include "platform/capture/SimulatedStereoCamera.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "tools/fixtures/capture/SessionScenes.h"
#include "tools/fixtures/zarun/CalibrationSectionFixture.h"
#include "tools/fixtures/zarun/CoarseListeningSectionFixture.h"
#include "tools/fixtures/zarun/ColorModelFixture.h"
#include "tools/fixtures/zarun/FlowControlSectionFixture.h"
#include "tools/fixtures/zarun/ParameterFileWriter.h"
#include "tools/fixtures/zarun/TemplateDatabaseFixture.h"
#include "tools/fixtures/zarun/TrackingSectionFixture.h"
#include "zarun/api/ZarunApi.h"

namespace halvern_sdk::test {
namespace {

namespace api = zarun::api;

// Set by a case for the child it starts: the key whose damage the child's
// start-up must refuse by name, or empty for the undamaged file.
constexpr const char* kDamagedKeyVariable = "ZARUN_TEST_DAMAGED_KEY";
constexpr const char* kChildCase = "DamagedParameterSizes.DISABLED_ChildStartsTheEngine";

struct Damage {
    const char* name;   // the case's name
    const char* key;    // every entry of this key in the file ...
    const char* value;  // ... gets this value
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.key << " = " << damage.value; }

// The sizes that asked for gigabytes, stalled a frame or crashed before they
// were checked, each at a value a damaged file can hold.
const Damage kDamages[] = {
    {"FrameWidth", "frame_width", "100000"},                                 // rectification tables
    {"CoarseOpeningKernel", "dilation_size", "100000"},                      // a 10 GB kernel
    {"DepthMaskKernel", "dilation_size_short", "100000"},
    {"DepthMaskKernelHeight", "dilation_vert_increment_short", "100000"},     // a frame per minutes
    {"PropagationDilation", "bmh_alpha", "100000"},
    {"PyramidLevels", "bmh_pyr_levels", "100000"},
    {"LocalizationSearch", "max_col_localization_error", "100000"},          // pairs of positions
    {"FrameRingLength", "remapped_frame_buffer_size", "100000"},
    {"FrameRingBytes", "remapped_frame_buffer_size", "1000"},                // 1.7 GiB of frames at 640 x 480
    {"JumpHistory", "history_length_for_jump_detection", "2147483647"},
    {"OnlineColourHistory", "online_hist_history_length", "4294967295"},
    {"NonLocalSigma", "bmh_nlca_sigma", "0"},                                 // weights that are no number
    {"DisparityResolution", "disparity_resolution", "1e+30"},                 // an endless walk over depths
};

// Both data folders as the generators fill them, with `damage` applied to
// the parameter file; the number of entries changed.
int writeData(const std::filesystem::path& root, const Damage* damage)
{
    const std::filesystem::path zarunData = root / "zarun";
    const std::filesystem::path calibData = root / "calib";
    std::filesystem::create_directories(zarunData);
    EXPECT_EQ(fixtures::writeStereoCalibration(calibData), RESULT_OK);
    EXPECT_EQ(fixtures::writeColorModels(calibData), RESULT_OK);
    EXPECT_EQ(fixtures::writeDefaultTemplates(zarunData, false), RESULT_OK);
    const data_abstraction::PIPELINE_PARAMS parameters = fixtures::flowControlParameters(
        fixtures::coarseListeningPipelineSection(), fixtures::trackingPipelineSection(),
        fixtures::calibrationPipelineSection());
    const std::filesystem::path file = zarunData / data_abstraction::PARAMETERS_FILE_NAME;
    EXPECT_EQ(fixtures::writeParameterFile(file, parameters), RESULT_OK);
    setenv("ZARUN_DATA", (zarunData.string() + "/").c_str(), 1);
    setenv("CALIB_DATA", (calibData.string() + "/").c_str(), 1);
    if (damage == nullptr) return 0;

    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::regex entry("(<" + std::string(damage->key) + " type=\"[A-Z]+\">)[^<]*(</" + damage->key + ">)");
    // Spliced by hand: a value's leading digits would read as part of a "$1".
    std::string damaged;
    int count = 0;
    auto rest = text.cbegin();
    for (std::sregex_iterator m(text.begin(), text.end(), entry), end; m != end; ++m, ++count) {
        damaged.append(rest, (*m)[1].second).append(damage->value);
        rest = (*m)[2].first;
    }
    damaged.append(rest, text.cend());
    std::ofstream(file, std::ios::trunc) << damaged;
    return count;
}

// Starts this test program again as the child case, in a process whose
// address space may grow by two gibibytes.
LimitedRun startChild(const std::string& damagedKey)
{
    setenv(kDamagedKeyVariable, damagedKey.c_str(), 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") + kChildCase;
    const uint64_t headroom = runsUnderShadowMemorySanitizer() ? 0 : uint64_t{2} << 30;
    const auto exec = [&] {
        std::vector<char*> argv{const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                                const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
        execv(self.c_str(), argv.data());
        return 119;
    };
    if (headroom == 0) {
        // A sanitizer's shadow memory takes the address space: the child runs
        // without the limit, and the refusals are checked all the same.
        const pid_t child = fork();
        if (child == 0) _exit(exec());
        LimitedRun run;
        int status = 0;
        if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
            run.exited = true;
            run.code = WEXITSTATUS(status);
        }
        return run;
    }
    return runWithAddressSpaceHeadroom(exec, headroom, std::chrono::seconds(600));
}

class DamagedParameterSizes : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedParameterSizes, AreRefusedAtStartUpNamingTheKey)
{
    const TempDir root;
    const Damage& damage = GetParam();
    ASSERT_GT(writeData(root.path(), &damage), 0) << "no entry " << damage.key << " in the parameter file";
    const LimitedRun run = startChild(damage.key);
    ASSERT_NE(run.code, LIMITED_RUN_NO_LIMIT) << "the address-space limit could not be set";
    EXPECT_TRUE(run.exited && run.code == 0) << damage.key << " = " << damage.value << ": the child "
                                             << run.describe();
}

INSTANTIATE_TEST_SUITE_P(Sizes, DamagedParameterSizes, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// The same child with the undamaged file starts within the same limit: the
// refusals above are the checks', not the limit's.
TEST(DamagedParameterSizesControl, TheUndamagedFileStartsWithinTheSameLimit)
{
    const TempDir root;
    writeData(root.path(), nullptr);
    const LimitedRun run = startChild("");
    ASSERT_NE(run.code, LIMITED_RUN_NO_LIMIT) << "the address-space limit could not be set";
    EXPECT_TRUE(run.exited && run.code == 0) << "the child " << run.describe();
}

// Run only as the child of the cases above (the data folders and the key
// come from the parent's environment).
TEST(DamagedParameterSizes, DISABLED_ChildStartsTheEngine)
{
    const char* variable = std::getenv(kDamagedKeyVariable);
    ASSERT_NE(variable, nullptr) << "run by the cases above only";
    const std::string key = variable;
    CapturingSink sink;
    platform::SimulatedCameraConfig config = platform::SimulatedCameraConfig::fromEnvironment();
    config.scene = fixtures::buildSessionScene(fixtures::SessionKind::HandFree, 2026, 500.0);
    platform::ScopedSimulatedCamera sim(config);

    const RESULT started = api::ZarunStartup();
    api::ZarunShutdown();
    std::ostringstream reports;
    bool named = false;
    for (const Report& r : sink.reports()) {
        reports << r.level << " " << r.context << ": " << r.message << "\n";
        if (r.level >= 2 && !key.empty() && r.message.find(key) != std::string::npos) named = true;
    }
    if (key.empty()) {
        EXPECT_EQ(started, RESULT_OK) << reports.str();
    } else {
        EXPECT_NE(started, RESULT_OK) << key << " was not refused";
        EXPECT_TRUE(named) << "no report names " << key << ":\n" << reports.str();
    }
}

} // namespace
} // namespace halvern_sdk::test
