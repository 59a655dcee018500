/*
 * Tests the environment helpers: the ZARUN_DATA and CALIB_DATA folder lookups, the variable
 * reader, directory listing, sub-module counting and lookup in a parameter set, the stage timer
 * and reading frame settings. The folder lookups cache their results for the whole process, so
 * those cases run inside death-test children and report through the exit code alone. checkPaths
 * sets or clears both variables, reads both folders, then compares the paths and the first reports
 * with what a PathCase expects.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "data_abstraction/PipelineParams.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"
#include "zarun/scales/utils/Environment.h"

using namespace halvern_sdk;
using namespace halvern_sdk::data_abstraction;
using halvern_sdk::test::CapturingSink;
using halvern_sdk::test::TempDir;

namespace {

// The folder caches live for the whole process, so each case runs in a fresh
// child process. `nullptr` leaves a variable unset.
struct PathCase {
    const char* name;
    const char* zarunData;
    const char* calibData;
    std::string expectedZarun;
    std::string expectedCalib;
    std::vector<std::string> expectedReports;  // in order
};

// A null value removes the variable, so a case can reach the branch for an unset folder.
void setOrUnset(const char* variable, const char* value)
{
    if (value)
        setenv(variable, value, 1);
    else
        unsetenv(variable);
}

// Runs in the child: 0 when everything matched, otherwise prints why.
int checkPaths(const PathCase& c)
{
    setOrUnset("ZARUN_DATA", c.zarunData);
    setOrUnset("CALIB_DATA", c.calibData);
    CapturingSink sink;
    int failures = 0;
    // Zarun is looked up before calib, and the expected report lists follow that order.
    const std::string zarun = utils::getZarunDataPath();
    const std::string calib = utils::getCalibDataPath();
    if (zarun != c.expectedZarun) {
        // Mismatches go to stderr only to explain a failure; the empty pattern given to
        // EXPECT_EXIT accepts any output.
        std::cerr << "zarun path " << zarun << '\n';
        ++failures;
    }
    if (calib != c.expectedCalib) {
        std::cerr << "calib path " << calib << '\n';
        ++failures;
    }
    std::vector<std::string> messages;
    for (const auto& report : sink.reports()) messages.push_back(report.message);
    // The expected reports come from the first lookup.
    messages.resize(std::min(messages.size(), c.expectedReports.size()));
    if (messages != c.expectedReports) {
        std::cerr << "unexpected reports\n";
        ++failures;
    }
    // Any mismatch gives exit code 1, which ExitedWithCode(0) turns into a failure of that case.
    return failures == 0 ? 0 : 1;
}

} // namespace

TEST(EnvironmentDeathTest, DataPathsFromTheEnvironment)
{
    // In the threadsafe style each child runs the test binary afresh, so its folder caches start
    // empty instead of holding the parent's values.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both lookups return this text once the folders are found equal, and also when both variables
    // are unset, since two missing folders count as the same.
    const std::string equal = utils::DATA_PATHS_EQUAL;
    const std::string clash = "ZARUN_DATA and CALIB_DATA are the same. This is not allowed!";
    // A separator is added only when missing (/data/zarun becomes /data/zarun/, /data/calib/
    // stays), and the comparison comes after that, so /data/both and /data/both/ clash; with only
    // CALIB_DATA unset, the calib path is empty and no clash is reported.
    const PathCase cases[] = {
        {"separator added once", "/data/zarun", "/data/calib/", "/data/zarun/", "/data/calib/", {}},
        {"same folder after the separator", "/data/both", "/data/both/", equal, equal, {clash}},
        {"both unset",
         nullptr,
         nullptr,
         equal,
         equal,
         {"ZARUN_DATA: Envinronment variable NOT FOUND!\n",
          "CALIB_DATA: Envinronment variable NOT FOUND!\n", clash}},
        {"one unset", "/data/zarun", nullptr, "/data/zarun/", "", {"CALIB_DATA: Envinronment variable NOT FOUND!\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(std::exit(checkPaths(c)), ::testing::ExitedWithCode(0), "");
    }
}

TEST(EnvironmentDeathTest, FoldersAreReadOncePerProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first calib lookup fixes both folders: after the variables change, the zarun lookup
    // still gives the first value even though it was never read before the change.
    EXPECT_EXIT(
        {
            CapturingSink sink;
            setenv("ZARUN_DATA", "/first/zarun", 1);
            setenv("CALIB_DATA", "/first/calib", 1);
            const std::string before = utils::getCalibDataPath();
            setenv("ZARUN_DATA", "/second/zarun", 1);
            setenv("CALIB_DATA", "/second/calib", 1);
            const bool ok = before == "/first/calib/" &&
                            utils::getZarunDataPath() == "/first/zarun/" &&
                            utils::getCalibDataPath() == "/first/calib/";
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EnvironmentDeathTest, EqualFoldersReportedToTheSinkWithContext)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The clash yields exactly one report, at level 0, whose context names the calib lookup.
    EXPECT_EXIT(
        {
            setenv("ZARUN_DATA", "/same", 1);
            setenv("CALIB_DATA", "/same/", 1);
            CapturingSink sink;
            utils::getCalibDataPath();
            const auto reports = sink.reports();
            const bool ok = reports.size() == 1 && reports[0].context == "getCalibDataPath" &&
                            reports[0].level == 0;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Environment, MissingVariableReportsAndGivesEmptyText)
{
    CapturingSink sink;
    unsetenv("HALVERN_TEST_NO_SUCH_VARIABLE");
    // A missing variable gives empty text and one level-2 report that ends in a newline.
    EXPECT_EQ(utils::getEnvironmentVar("HALVERN_TEST_NO_SUCH_VARIABLE"), "");
    EXPECT_TRUE(sink.has("HALVERN_TEST_NO_SUCH_VARIABLE: Envinronment variable NOT FOUND!\n", 2));

    sink.clear();
    setenv("HALVERN_TEST_EMPTY_VARIABLE", "", 1);
    // A variable set to empty text also gives empty text and still makes one report.
    EXPECT_EQ(utils::getEnvironmentVar("HALVERN_TEST_EMPTY_VARIABLE"), "");
    EXPECT_EQ(sink.count(), 1u);

    sink.clear();
    const std::string longValue(400, 'x');
    setenv("HALVERN_TEST_LONG_VARIABLE", longValue.c_str(), 1);
    // A 400-character value comes back whole and without a report, so the value is not cut short.
    EXPECT_EQ(utils::getEnvironmentVar("HALVERN_TEST_LONG_VARIABLE"), longValue);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(Environment, ListsOnlyPlainFiles)
{
    TempDir dir;
    test::writeFile(dir / "a.txt", "a");
    test::writeFile(dir / "b.bin", "b");
    test::writeFile(dir / "sub" / "inner.txt", "c");

    // Starting non-empty shows the listing replaces the vector's contents rather than adding to
    // them.
    std::vector<std::string> files{"stale"};
    ASSERT_EQ(utils::getFilesInDirectory(dir.path().string(), files), 0);
    std::sort(files.begin(), files.end());
    // Only top-level plain files are listed: the sub folder and the file inside it are left out.
    EXPECT_EQ(files, (std::vector<std::string>{"a.txt", "b.bin"}));

    // A missing folder gives -1 and also empties the vector instead of keeping the earlier
    // listing.
    EXPECT_EQ(utils::getFilesInDirectory((dir / "missing").string(), files), -1);
    EXPECT_TRUE(files.empty());
}

namespace {

PIPELINE_MODULE_PARAMS makeModule(const std::string& name, const std::string& type)
{
    // A sub-module with only a name and type; its own parameter set stays empty.
    PIPELINE_MODULE_PARAMS module;
    module.name = name;
    module.type = type;
    return module;
}

} // namespace

TEST(Environment, CountSubmodulesStopsAtTheFirstGap)
{
    CapturingSink sink;
    ParameterSet params;
    int count = -1;
    // With no sub-module entries the count is still set to 0, and the call fails with a report.
    EXPECT_EQ(utils::countSubmodules(params, count), RESULT_BAD_PARAMETER);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(sink.has("No module found!", 2));

    sink.clear();
    params.set("additional_module_1", makeModule("a", "A"));
    // Keys are numbered from 1; with 1 and 3 present, counting stops at the missing 2, giving 1,
    // with no report.
    params.set("additional_module_3", makeModule("c", "C"));
    EXPECT_EQ(utils::countSubmodules(params, count), RESULT_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(sink.count(), 0u);

    // Filling the gap lets the count reach 3.
    params.set("additional_module_2", makeModule("b", "B"));
    EXPECT_EQ(utils::countSubmodules(params, count), RESULT_OK);
    EXPECT_EQ(count, 3);

    // An entry that holds no module could never be read back by number.
    params.set("additional_module_2", std::string("B"));
    // A non-module entry inside the run makes the count fail with a wrong-type report.
    EXPECT_EQ(utils::countSubmodules(params, count), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("Parameter additional_module_2 has the wrong type!", 2));
}

TEST(Environment, SubmoduleInheritsParentKeysItLacks)
{
    CapturingSink sink;
    PIPELINE_MODULE_PARAMS sub = makeModule("hand", "HAND_TYPE");
    sub.params.set("x", 1);
    ParameterSet parent;
    parent.set("x", 2);
    parent.set("y", 3);
    parent.set("additional_module_1", sub);

    PIPELINE_MODULE_PARAMS out;
    // Index 0 reads additional_module_1, so indexes are one lower than the key numbers.
    ASSERT_EQ(utils::getSubmoduleParams(0, parent, out), RESULT_OK);
    EXPECT_EQ(out.name, "hand");
    EXPECT_EQ(out.type, "HAND_TYPE");
    int x = 0, y = 0;
    out.params["x"] >> x;
    out.params["y"] >> y;
    // The sub-module's own x (1) wins over the parent's 2, while y, which the sub-module lacks,
    // comes from the parent (3).
    EXPECT_EQ(x, 1);
    EXPECT_EQ(y, 3);
    EXPECT_EQ(sink.count(), 0u);

    // Absent index: -2, no report, output untouched.
    PIPELINE_MODULE_PARAMS untouched = makeModule("keep", "KEEP");
    // Index 1 would be additional_module_2, which is absent; -1 is refused in the same way.
    EXPECT_EQ(utils::getSubmoduleParams(1, parent, untouched), RESULT_BAD_PARAMETER);
    EXPECT_EQ(utils::getSubmoduleParams(-1, parent, untouched), RESULT_BAD_PARAMETER);
    EXPECT_EQ(untouched.name, "keep");
    EXPECT_TRUE(untouched.params.empty());
    EXPECT_EQ(sink.count(), 0u);

    // An entry of another type is not a sub-module: reported, -2, untouched.
    parent.set("additional_module_1", 5);
    EXPECT_EQ(utils::getSubmoduleParams(0, parent, untouched), RESULT_BAD_PARAMETER);
    EXPECT_TRUE(sink.has("couldn't read parameter, check types!", 2));
    EXPECT_TRUE(untouched.params.empty());
}

TEST(Environment, StageTimerAddsEachIntervalToTheTotal)
{
    double first = -1.0, second = -1.0;
    // Starting the timer resets the total to zero.
    utils::startStageTimer();
    EXPECT_EQ(utils::stageTimer().totalMs, 0.0);
    utils::measureElapsedTime(first);
    utils::measureElapsedTime(second);
    EXPECT_GE(first, 0.0);
    EXPECT_GE(second, 0.0);
    // Each measured interval is added to the total, so the total equals the sum of both.
    EXPECT_DOUBLE_EQ(utils::stageTimer().totalMs, first + second);

    // A timer nobody started measures from now instead of dividing by zero.
    utils::stageTimer() = utils::StageTimer{};
    double elapsed = -1.0;
    utils::measureElapsedTime(elapsed);
    EXPECT_TRUE(std::isfinite(elapsed));
    EXPECT_GE(elapsed, 0.0);
}

TEST(Environment, FrameSettingsAcceptIntOrUintInRange)
{
    CapturingSink sink;
    ParameterSet camera;
    camera.set("uint", 480u);
    camera.set("int", 640);
    camera.set("zero", 0u);
    camera.set("negative", -1);
    // 3000000000 fits in 32 unsigned bits but not in an int; it is refused for both output types.
    camera.set("huge", 3000000000u);
    camera.set("text", std::string("480"));
    camera.set("float", 30.f);

    const struct {
        const char* key;
        RESULT result;
        int value;            // when read
        const char* message;  // the report when refused
    } cases[] = {
        {"uint", RESULT_OK, 480, nullptr},
        {"int", RESULT_OK, 640, nullptr},
        {"zero", RESULT_OK, 0, nullptr},
        {"negative", RESULT_BAD_PARAMETER, 0, "Parameter negative is out of range: -1"},
        {"huge", RESULT_BAD_PARAMETER, 0, "Parameter huge is out of range: 3000000000"},
        {"text", RESULT_BAD_PARAMETER, 0, "Parameter text must be of type UINT or INT!"},
        {"float", RESULT_BAD_PARAMETER, 0, "Parameter float must be of type UINT or INT!"},
        {"frame_rate", RESULT_BAD_PARAMETER, 0, "Parameter frame_rate not found!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        sink.clear();
        // Sentinel values show that a refused read leaves the output unchanged.
        int asInt = -7;
        uint32_t asUint = 7;
        EXPECT_EQ(utils::readFrameSetting(camera, c.key, asInt), c.result);
        // The int and uint32_t reads must agree in every case, including the out-of-range and
        // wrong-type refusals.
        EXPECT_EQ(utils::readFrameSetting(camera, c.key, asUint), c.result);
        if (c.result == RESULT_OK) {
            EXPECT_EQ(asInt, c.value);
            EXPECT_EQ(asUint, static_cast<uint32_t>(c.value));
            EXPECT_EQ(sink.count(), 0u);
        } else {
            EXPECT_EQ(asInt, -7);
            EXPECT_EQ(asUint, 7u);
            EXPECT_TRUE(sink.has(c.message, 2));
        }
    }
}
