/*
 * Tests the reporting helpers. With a sink installed every report goes to it and nothing is
 * printed; without one, reportMessage writes a fallback line to the given stream, prefixed by
 * level. Also checks the location and failed-callee texts, the check macro returning a callee's
 * nonzero result, and the fixed RESULT values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "data_abstraction/ErrorReport.h"
#include "tests/support/TestSink.h"

using namespace halvern_sdk::data_abstraction;

namespace {

// Runs `fn` with no sink installed and stdin at end of input, so the error
// form's wait for a key returns at once.
template <typename Fn>
void withoutSink(Fn fn)
{
    LogSink saved = getLogSink();
    setLogSink(nullptr);
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    fn();
    // Puts the previous sink back so later tests keep their reporting.
    setLogSink(saved);
}

RESULT failingCallee(RESULT r) { return r; }

RESULT checkingCaller(RESULT r)
{
    // On a nonzero callee result the macro reports it and returns that result from checkingCaller;
    // on zero it passes through to return RESULT_OK.
    ZARUN_CHECK(failingCallee(r));
    return RESULT_OK;
}

} // namespace

TEST(ErrorReport, FallbackFormByLevel)
{
    struct Case {
        int level;
        const char* expected;
    } cases[] = {
        {0, "msg\n"},
        {1, "WARNING (ctx): msg\n"},
        {2, "ERROR (ctx): msg\n"},
        {7, "ERROR (ctx): msg\n"},
        {-1, "ERROR (ctx): msg\n"},
    };
    withoutSink([&] {
        for (const auto& c : cases) {
            std::ostringstream out;
            reportMessage("ctx", "msg", c.level, out);
            EXPECT_EQ(out.str(), c.expected) << "level " << c.level;
        }
    });
}

TEST(ErrorReport, SinkReceivesEverythingAndNothingIsPrinted)
{
    halvern_sdk::test::CapturingSink sink;
    std::ostringstream out;
    reportMessage("c0", "m0", 0, out);
    reportError("c2", "m2", out);
    EXPECT_EQ(out.str(), "");
    auto r = sink.reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].context, "c0");
    EXPECT_EQ(r[0].level, 0);
    EXPECT_EQ(r[1].message, "m2");
    EXPECT_EQ(r[1].level, 2);
}

TEST(ErrorReport, SetAndGetSink)
{
    LogSink saved = getLogSink();
    setLogSink(nullptr);
    EXPECT_FALSE(static_cast<bool>(getLogSink()));
    int calls = 0;
    setLogSink([&](const char*, const char*, int) { ++calls; });
    getLogSink()("a", "b", 0);
    EXPECT_EQ(calls, 1);
    setLogSink(saved);
}

TEST(ErrorReport, LocationAndFailedCalleeTexts)
{
    EXPECT_EQ(makeLocation("int f(int)", "/src/a.cpp", 42), "int f(int)\n@/src/a.cpp:42");
    // The failed-callee text puts the result, the file, the word "line" and the number each on its
    // own line.
    EXPECT_EQ(failedCalleeMessage(-3, "/src/a.cpp", 7), "ERROR:\nRESULT: -3\n/src/a.cpp\nline\n7\n");
    const std::string here = ZARUN_LOCATION();
    EXPECT_NE(here.find("TestBody()\n@"), std::string::npos) << here;
    EXPECT_NE(here.find("ErrorReport_test.cpp:"), std::string::npos) << here;
}

TEST(ErrorReport, CheckPassesOnNonZeroResultsIncludingPositiveOnes)
{
    halvern_sdk::test::CapturingSink sink;
    for (RESULT r : {RESULT_NOTHING_ASSOCIATED, RESULT_FRAME_SKIPPED, RESULT_FAILURE, RESULT_CAMERA_FAILURE}) {
        sink.clear();
        EXPECT_EQ(checkingCaller(r), r);
        ASSERT_EQ(sink.count(), 1u);
        auto rep = sink.reports()[0];
        EXPECT_EQ(rep.level, 2);
        // The report's message starts with the failed-callee text for r, and its context names the
        // calling function.
        EXPECT_EQ(rep.message.rfind("ERROR:\nRESULT: " + std::to_string(int(r)) + "\n", 0), 0u);
        EXPECT_NE(rep.context.find("checkingCaller"), std::string::npos);
    }
    sink.clear();
    EXPECT_EQ(checkingCaller(RESULT_OK), RESULT_OK);
    EXPECT_EQ(sink.count(), 0u);
}

TEST(ErrorReport, ResultValues)
{
    EXPECT_EQ(RESULT_FRAME_SKIPPED, 3);
    EXPECT_EQ(RESULT_CONFIG_NOT_LOADABLE, -3);
    EXPECT_EQ(RESULT_DATA_FILE_MISSING, -9);
    EXPECT_EQ(RESULT_CAMERA_FAILURE, -11);
    static_assert(sizeof(RESULT) == 4);
}
