// Start-up and shut-down through the programming interface, calls without a
// context, and the default log sink. The data folders are read once per
// process, so cases that need other folders run in child processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "data_abstraction/ErrorReport.h"
#include "tests/zarun/api/EngineHarness.h"
#include "zarun/api/ZarunContextInternal.h"

using namespace halvern_sdk;
using namespace halvern_sdk::test;
namespace fs = std::filesystem;

namespace {

// Counts and prints failed checks inside a child process.
struct ChildChecks {
    // Starts at zero and only grows. The child hands it to _exit, so any failed check gives a
    // non-zero status and fails the ExitedWithCode(0) matcher.
    int failures = 0;
    void check(bool ok, const std::string& what)
    {
        if (!ok) {
            std::cerr << "child check failed: " << what << std::endl;
            ++failures;
        }
    }
};

// What a child may print: anything but a sanitizer's finding (its exit
// status does not show one, since the child leaves by _exit).
inline auto noSanitizerReport()
{
    // Matched against the child's whole error stream, so a check message that contains this word
    // would also fail the test.
    return ::testing::Not(::testing::HasSubstr("Sanitizer"));
}

// Runs `body` in a child process; the test passes when it exits with 0.
// _exit keeps the child from running the parent's static destructors.
#define EXPECT_IN_CHILD(...)                                                   \
    EXPECT_EXIT(                                                                \
        {                                                                       \
            int failures_ = 1;                                                  \
            try {                                                               \
                failures_ = (__VA_ARGS__)();                                           \
            } catch (const std::exception& e) {                                 \
                std::cerr << "child threw: " << e.what() << std::endl;          \
            }                                                                   \
            std::cerr.flush();                                                  \
            _exit(failures_);                                                   \
        },                                                                      \
        ::testing::ExitedWithCode(0), noSanitizerReport())

// Children start from a fresh process image: the engine's folder caches and
// threads of earlier tests in this process must not carry over.
class ZarunApiDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs each death test in a freshly started copy of the test binary
    // instead of a fork of this one. Environment changes, folder caches and seams set in one child
    // therefore never reach the parent or another child. The flag must be set before EXPECT_EXIT
    // runs.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Valid folders of the child's own.
struct ChildFolders {
    // Creates a zarun folder whose parameter file holds only the camera section of the
    // flow-control pipeline, plus a calibration folder. Both sit under one temporary root, which
    // the cases also use for a "later" folder that appears only once it is mended.
    ChildFolders()
    {
        zarun = root.path() / "zarun";
        calib = root.path() / "calib";
        fs::create_directories(zarun);
        fixtures::writeStereoCalibration(calib);
        writeFile(zarun / "ParametersFile.xml",
                  "<zarun><pipeline name=\"FLOW_CONTROL_PIPELINE\"><camera>"
                  "<default_camera_name type=\"STRING\">OV9726</default_camera_name>"
                  "<frame_height type=\"UINT\">480</frame_height>"
                  "<frame_width type=\"UINT\">640</frame_width>"
                  "<frame_rate type=\"UINT\">30</frame_rate>"
                  "</camera></pipeline></zarun>\n");
    }
    // Owns the temporary tree; zarun and calib are only paths into it and are valid while this
    // object lives.
    TempDir root;
    fs::path zarun;
    fs::path calib;
};

// Installs seams so that start-up builds scripted frame sources and pipelines, all tied to one
// Script whose counters the tests read afterwards. The 640 x 480 capture matches the frame size in
// ChildFolders' parameter file. Every test calls this before ZarunStartup.
std::shared_ptr<Script> scriptedEngine()
{
    auto script = std::make_shared<Script>();
    script->captureRows = 480;
    script->captureCols = 640;
    api::ContextSeams seams;
    // Both factories capture the same Script, so every source and pipeline made in the child
    // updates the same counters.
    seams.frameSource = [script] { return std::make_unique<ScriptedFrameSource>(script); };
    seams.topPipeline = [script] { return new ScriptedPipeline(script); };
    // A limit far longer than any child runs, so camera silence never comes into play.
    seams.cameraSilenceLimit = std::chrono::minutes(10);
    api::setContextSeams(std::move(seams));
    return script;
}

// Each case runs in its own child. The child spoils the environment or the files, expects start-up
// to fail with the given code and leave no context, then mends the fault and retries. Only "both
// the same folder" has no mend, so its retry must fail the same way.
TEST_F(ZarunApiDeathTest, StartupChecksTheDataFoldersAndRetriesLater)
{
    // How each case spoils the folders, what start-up returns, and how the
    // case is mended before the retry (null: it cannot be mended within the
    // process, so the retry fails the same way).
    struct Case {
        const char* name;
        std::function<void(ChildFolders&)> spoil;
        RESULT expected;
        std::function<void(ChildFolders&)> mend;
    };
    // Overwrite is set to 1, so a value the child inherited is replaced.
    const auto set = [](const char* variable, const fs::path& value) {
        setenv(variable, value.c_str(), 1);
    };
    // Every case sets both variables itself, because the child inherits whatever the parent's
    // environment holds.
    const std::vector<Case> cases = {
        {"CALIB_DATA unset",
         [&](ChildFolders& f) {
             set("ZARUN_DATA", f.zarun);
             unsetenv("CALIB_DATA");
         },
         RESULT_CALIB_DATA_NOT_SET, [&](ChildFolders& f) { set("CALIB_DATA", f.calib); }},
        {"CALIB_DATA not a folder",
         [&](ChildFolders& f) {
             set("ZARUN_DATA", f.zarun);
             set("CALIB_DATA", f.root.path() / "later");
         },
         RESULT_CALIB_DATA_NOT_FOLDER,
         [&](ChildFolders& f) { fixtures::writeStereoCalibration(f.root.path() / "later"); }},
        {"both the same folder",
         [&](ChildFolders& f) {
             set("ZARUN_DATA", f.calib);
             set("CALIB_DATA", f.calib);
         },
         RESULT_CALIB_DATA_NOT_FOLDER, nullptr},
        {"ZARUN_DATA unset",
         [&](ChildFolders& f) {
             unsetenv("ZARUN_DATA");
             set("CALIB_DATA", f.calib);
         },
         RESULT_ZARUN_DATA_NOT_SET, [&](ChildFolders& f) { set("ZARUN_DATA", f.zarun); }},
        {"ZARUN_DATA not a folder",
         [&](ChildFolders& f) {
             set("ZARUN_DATA", f.root.path() / "later");
             set("CALIB_DATA", f.calib);
         },
         RESULT_ZARUN_DATA_NOT_FOLDER,
         [&](ChildFolders& f) { fs::create_directories(f.root.path() / "later"); }},
        {"no calibration file",
         [&](ChildFolders& f) {
             set("ZARUN_DATA", f.zarun);
             set("CALIB_DATA", f.calib);
             // Renaming rather than deleting lets mend put back the very same calibration file.
             fs::rename(f.calib / "vusk001.xml", f.calib / "kept.xml");
         },
         RESULT_DATA_FILE_MISSING,
         [&](ChildFolders& f) { fs::rename(f.calib / "kept.xml", f.calib / "vusk001.xml"); }},
    };
    for (const Case& c : cases) {
        // Tags failures with the case name; EXPECT_EXIT reports failures in the parent, where this
        // trace applies.
        SCOPED_TRACE(c.name);
        // The lambda runs inside EXPECT_EXIT while c is still alive, so capturing it by reference
        // is enough.
        EXPECT_IN_CHILD([&] {
            ChildChecks checks;
            ChildFolders folders;
            // A host sink is in place before start-up, so failures arrive as level-2 reports
            // instead of exceptions raised by the engine's own sink.
            CapturingSink sink;
            auto script = scriptedEngine();
            c.spoil(folders);

            checks.check(api::ZarunStartup() == c.expected, "start-up result");
            checks.check(sink.has("ZARUN intialization failed", 2), "start-up failure report");
            checks.check(sink.has("Uninitialized ZARUN context.", 2), "no-context report");
            // sourcesMade may be 0 when a folder check fails first; otherwise every source made
            // must have been released.
            checks.check(script->sourcesMade == 0 || script->sourcesReleased == script->sourcesMade,
                         "camera side released");
            // No context remains: the next call tries again.
            sink.clear();
            int32_t state = 0;
            // 4 is the byte size of state. A call without a context runs start-up again; the fresh
            // failure report after clear() shows that attempt was made, and with the folders still
            // spoiled it fails.
            checks.check(api::GetProperty(zarun::STATE, &state, 4) == RESULT_FAILURE,
                         "property without context");
            checks.check(sink.has("ZARUN intialization failed", 2), "second attempt made");

            // Mended cases must now start; an unmendable case must fail with its first code, since
            // nothing changed.
            if (c.mend) c.mend(folders);
            const RESULT retried = api::ZarunStartup();
            checks.check(retried == (c.mend ? RESULT_OK : c.expected), "retry result");
            checks.check(api::ZarunShutdown() == RESULT_OK, "shut-down");
            // Checked after shut-down, so pipelines from the failed attempts, the implicit one and
            // the retry are all counted.
            checks.check(script->pipelinesMade == script->pipelinesDestroyed,
                         "every pipeline destroyed");
            return checks.failures;
        });
    }
}

// Every entry point called while start-up cannot succeed must fail and leave a level-2
// "Uninitialized ZARUN context." report whose context names the call.
TEST_F(ZarunApiDeathTest, CallsWithoutAContextReportAndFail)
{
    EXPECT_IN_CHILD([] {
        ChildChecks checks;
        CapturingSink sink;
        // With CALIB_DATA unset, ZarunStartup itself returns RESULT_CALIB_DATA_NOT_SET, so no
        // seams are installed here.
        unsetenv("CALIB_DATA");
        setenv("ZARUN_DATA", "/nonexistent", 1);

        struct Call {
            const char* name;
            std::function<RESULT()> call;
            RESULT expected;
        };
        api::Frame frame;
        std::vector<api::Point3D> points;
        int32_t value = 0;
        // Distinct values, so the last check can see that a failing to2D leaves its outputs as
        // they were.
        float row = 1.0f, col = 2.0f, disparity = 3.0f;
        // RegisterNotification appears twice, once for each callback form; the report search only
        // needs the name to appear in the context text.
        const std::vector<Call> calls = {
            {"ZarunStartup", [] { return api::ZarunStartup(); }, RESULT_CALIB_DATA_NOT_SET},
            {"PollFingers", [&] { return api::PollFingers(frame, points); }, RESULT_FAILURE},
            {"SetProperty", [&] { return api::SetProperty(zarun::STATE, &value, 4); },
             RESULT_FAILURE},
            {"GetProperty", [&] { return api::GetProperty(zarun::STATE, &value, 4); },
             RESULT_FAILURE},
            {"RegisterNotification",
             [] { return api::RegisterNotification(zarun::ACTION_DETECTED, [](void*, size_t) {}); },
             RESULT_FAILURE},
            {"RegisterNotification",
             [] { return api::RegisterNotification(zarun::ACTION_DETECTED, [] {}); },
             RESULT_FAILURE},
            {"StartRecording", [] { return api::debug::StartRecording(""); }, RESULT_FAILURE},
            {"to2D", [&] { return api::api_utils::to2D(1.0f, 2.0f, 3.0f, row, col, disparity); },
             RESULT_FAILURE},
        };
        for (const Call& c : calls) {
            sink.clear();
            checks.check(c.call() == c.expected, std::string(c.name) + " result");
            bool located = false;
            // A report counts only if it has the exact message, level 2 and the call's name
            // somewhere in its context.
            for (const Report& report : sink.reports())
                if (report.message == "Uninitialized ZARUN context." && report.level == 2 &&
                    report.context.find(c.name) != std::string::npos)
                    located = true;
            checks.check(located, std::string(c.name) + " report");
        }
        checks.check(row == 1.0f && col == 2.0f && disparity == 3.0f, "to2D outputs untouched");
        // Asked after StartRecording failed: no recording may have begun.
        checks.check(!api::debug::IsRecording(), "IsRecording");
        // Shut-down without a context still returns RESULT_OK.
        checks.check(api::ZarunShutdown() == RESULT_OK, "ZarunShutdown");
        return checks.failures;
    });
}

// The pipeline's init fails while the engine's own sink is in use. Each attempt must throw to the
// caller and release the pipeline and camera, and a later start-up with a good init must succeed.
TEST_F(ZarunApiDeathTest, AnErrorRaisedInsideStartupLeavesNoContext)
{
    EXPECT_IN_CHILD([] {
        ChildChecks checks;
        ChildFolders folders;
        setenv("ZARUN_DATA", folders.zarun.c_str(), 1);
        setenv("CALIB_DATA", folders.calib.c_str(), 1);
        auto script = scriptedEngine();
        // The exception text must carry this code, which the check below looks for as "RESULT:
        // -2".
        script->initResult = RESULT_BAD_PARAMETER;
        // No sink of the host: the engine's own raises errors as exceptions.
        data_abstraction::setLogSink({});

        // A second attempt shows the first left no context behind: each counter must equal the
        // attempt number.
        for (int attempt = 1; attempt <= 2; ++attempt) {
            bool thrown = false;
            try {
                api::ZarunStartup();
            } catch (const api::Exception& e) {
                thrown = std::string(e.what()).find("RESULT: -2") != std::string::npos;
            }
            checks.check(thrown, "start-up raised the error, attempt " + std::to_string(attempt));
            checks.check(script->pipelinesDestroyed == attempt, "pipeline released");
            checks.check(script->sourcesReleased == attempt, "camera side released");
        }
        // After the empty sink was set and both attempts failed, getLogSink still returns a
        // callable sink.
        checks.check(static_cast<bool>(data_abstraction::getLogSink()), "default sink installed");

        script->initResult = RESULT_OK;
        checks.check(api::ZarunStartup() == RESULT_OK, "a later start-up runs");
        // Three pipelines: one for each failed attempt plus this one.
        checks.check(script->pipelinesMade == 3, "a fresh pipeline");
        checks.check(api::ZarunShutdown() == RESULT_OK, "shut-down");
        return checks.failures;
    });
}

TEST_F(ZarunApiDeathTest, ErrorsOnTheEnginesThreadsDoNotEndTheProcess)
{
    // With the engine's own sink an error report raises an exception; on the
    // detection thread nobody could catch it, so its text goes to the error
    // stream and the process lives on.
    EXPECT_EXIT(
        {
            int failures = 0;
            ChildFolders folders;
            setenv("ZARUN_DATA", folders.zarun.c_str(), 1);
            setenv("CALIB_DATA", folders.calib.c_str(), 1);
            auto script = scriptedEngine();
            data_abstraction::setLogSink({});
            if (api::ZarunStartup() != RESULT_OK) ++failures;
            ScriptedPair failing;
            failing.rows = 480;
            failing.cols = 640;
            failing.throws = true;
            script->queueEncoded(failing);
            api::Frame frame;
            std::vector<api::Point3D> points;
            try {
                // The queued pair throws on the detection thread. The poll then finds detection
                // stopped, and with the engine's sink that failure reaches this thread as an
                // exception whose text is compared exactly.
                api::PollFingers(frame, points);
                ++failures;  // detection ended: the poll must fail
            } catch (const api::Exception& e) {
                if (std::string(e.what()) != "Unable to poll fingers: detection is not running.")
                    ++failures;
            }
            if (api::ZarunShutdown() != RESULT_OK) ++failures;
            std::cerr.flush();
            _exit(failures);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::HasSubstr("Detection thread: unexpected termination"),
                         noSanitizerReport()));
}

// Failures after start-up has begun building the context (no pipeline, a failing init, a refused
// callback) must return their result, report, and release the pipeline and the one camera source.
TEST_F(ZarunApiDeathTest, StartupFailuresInsideTheContextReleaseIt)
{
    struct Case {
        const char* name;
        // Changes either the script or a copy of the installed seams, which is reinstalled before
        // start-up.
        std::function<void(Script&, api::ContextSeams&)> arrange;
        RESULT expected;
        const char* report;
    };
    // A refused callback returns RESULT_NOT_IMPLEMENTED, while its report still carries the
    // script's -4.
    const std::vector<Case> cases = {
        {"no pipeline", [](Script&, api::ContextSeams& s) { s.topPipeline = [] { return nullptr; }; },
         RESULT_FAILURE, "ERROR: NULL Pointer\n"},
        {"pipeline init fails", [](Script& s, api::ContextSeams&) { s.initResult = -3; },
         static_cast<RESULT>(-3), "ERROR:\nRESULT: -3\n"},
        {"callback refused", [](Script& s, api::ContextSeams&) { s.registerResult = -4; },
         RESULT_NOT_IMPLEMENTED, "ERROR:\nRESULT: -4\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_IN_CHILD([&] {
            ChildChecks checks;
            ChildFolders folders;
            setenv("ZARUN_DATA", folders.zarun.c_str(), 1);
            setenv("CALIB_DATA", folders.calib.c_str(), 1);
            CapturingSink sink;
            auto script = scriptedEngine();
            // Copies the seams scriptedEngine installed, so only the arranged factory changes.
            api::ContextSeams seams = api::contextSeams();
            c.arrange(*script, seams);
            api::setContextSeams(seams);

            checks.check(api::ZarunStartup() == c.expected, "result");
            bool reported = false;
            for (const Report& report : sink.reports())
                if (report.level == 2 && report.message.find(c.report) == 0) reported = true;
            checks.check(reported, "report");
            checks.check(sink.has("ZARUN intialization failed", 2), "failure report");
            checks.check(script->pipelinesMade == script->pipelinesDestroyed, "pipeline released");
            // The camera side is released once in every case, including when no pipeline was made.
            checks.check(script->sourcesReleased == 1, "camera side released");
            return checks.failures;
        });
    }
}

// With the real camera layer and pipeline factory, the minimal parameter file lacks the
// flow-control keys. Start-up must fail with RESULT_BAD_PARAMETER, name the first missing key and
// release the camera.
TEST_F(ZarunApiDeathTest, ARealParameterFileFailsCleanlyUntilItsPipelineExists)
{
    EXPECT_IN_CHILD([] {
        ChildChecks checks;
        ChildFolders folders;
        setenv("ZARUN_DATA", folders.zarun.c_str(), 1);
        setenv("CALIB_DATA", folders.calib.c_str(), 1);
        CapturingSink sink;
        // The real camera layer and pipeline factory.
        api::setContextSeams({});
        // The simulated camera starts; the flow-control pipeline refuses a
        // section without its keys.
        checks.check(api::ZarunStartup() == RESULT_BAD_PARAMETER, "start-up fails");
        checks.check(sink.has("Parameter target_coarse_wakeup_fps not found!", 2), "missing key report");
        checks.check(sink.has("ZARUN intialization failed", 2), "failure report");
        // No script counts sources here, so the camera layer is asked directly.
        checks.check(!video_capture::api::HasInitialisedCamera(), "camera released");
        checks.check(api::ZarunShutdown() == RESULT_OK, "shut-down");
        return checks.failures;
    });
}

// Runs in the test process itself. Shut-down with no context succeeds repeatedly, and afterwards
// the capturing sink gets no reports while some sink stays installed.
TEST(ZarunApi, ShutdownWithoutAContextIsFine)
{
    CapturingSink sink;
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    // From now on reports are collected for enciphering, not shown.
    ZARUN_REPORT_WARNING("after the shut-down");
    // Shut-down replaced the capturing sink, so the warning is not counted here.
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_TRUE(static_cast<bool>(data_abstraction::getLogSink()));
}

// Runs in-process. A second start-up reuses the live context and makes no new pipeline or source;
// after shut-down, start-up makes a second pipeline.
TEST(ZarunApi, TwoStartupsMakeOneContext)
{
    CapturingSink sink;
    auto script = std::make_shared<Script>();
    installScriptedEngine(script);
    EXPECT_EQ(api::ZarunStartup(), RESULT_OK);
    EXPECT_EQ(api::ZarunStartup(), RESULT_OK);
    EXPECT_EQ(script->pipelinesMade, 1);
    EXPECT_EQ(script->sourcesMade, 1);
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    EXPECT_EQ(script->pipelinesDestroyed, 1);
    EXPECT_EQ(script->sourcesReleased, 1);

    // After a shut-down the next call starts a new context.
    EXPECT_EQ(api::ZarunStartup(), RESULT_OK);
    EXPECT_EQ(script->pipelinesMade, 2);
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    // Clears the seams so later in-process tests get the real factories unless they install their
    // own.
    api::setContextSeams({});
}

TEST(ZarunApi, AnErrorRaisedDuringTheShutdownDoesNotEndTheProcess)
{
    CapturingSink sink;
    auto script = std::make_shared<Script>();
    // The scripted camera release reports an error while the context is being destroyed.
    script->releaseReportsError = true;
    installScriptedEngine(script);
    ASSERT_EQ(api::ZarunStartup(), RESULT_OK);
    // The engine's own sink: the camera's error report raises an exception
    // inside the context's destruction.
    data_abstraction::setLogSink(&api::DefaultLogSink);
    // The exception's text is expected on the error stream, since it is caught inside the
    // destruction.
    testing::internal::CaptureStderr();
    EXPECT_EQ(api::ZarunShutdown(), RESULT_OK);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("camera release failed"), std::string::npos);
    // The steps after the failed one still ran.
    EXPECT_EQ(script->sourcesReleased, 1);
    EXPECT_EQ(script->pipelinesDestroyed, 1);
    api::setContextSeams({});
}

// Levels 0 and 1 print to standard output, the warning with its location; levels 3 and -1 print
// nothing. Level 2 is covered by the next test.
TEST(ZarunApi, DefaultSinkPrintsInformationAndWarningsAndRaisesErrors)
{
    struct Case {
        int level;
        const char* printed;
    };
    const Case cases[] = {
        {0, "message\n"},
        {1, "WARNING (where): message\n"},
        {3, ""},
        {-1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        testing::internal::CaptureStdout();
        api::DefaultLogSink("where", "message", c.level);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }

}

// Level 2 raises only inside a host's call that is not on an engine thread. In every other case,
// the text goes to the error stream with its location.
TEST(ZarunApi, DefaultSinkRaisesErrorsOnlyInsideAHostsCall)
{
    // Elsewhere nobody catches the exception: the error is logged and the
    // thread goes on.
    struct Case {
        const char* name;
        bool hostCall;
        bool engineThread;
        bool raises;
    };
    const Case cases[] = {
        {"inside a host's call", true, false, true},
        {"outside any call", false, false, false},
        {"an engine thread", false, true, false},
        {"a host's call made from a notification", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // optional lets each case enter neither, one or both scopes; both end when the iteration
        // ends, after the sink call.
        std::optional<api::detail::HostCallScope> call;
        std::optional<api::detail::EngineThreadMark> engine;
        if (c.hostCall) call.emplace();
        if (c.engineThread) engine.emplace();
        testing::internal::CaptureStdout();
        // Both streams are captured, so each case checks that nothing goes to standard output and
        // which text reaches the error stream.
        testing::internal::CaptureStderr();
        bool raised = false;
        try {
            api::DefaultLogSink("where", "it failed", 2);
        } catch (const std::runtime_error& e) {
            raised = true;
            // The raised error is an api::Exception, caught here through its runtime_error base.
            EXPECT_NE(dynamic_cast<const api::Exception*>(&e), nullptr);
            EXPECT_STREQ(e.what(), "it failed");
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(raised, c.raises);
        // A raised error prints nothing; one that is not raised is printed once, with its
        // location.
        EXPECT_EQ(printed, c.raises ? "" : "ERROR (where): it failed\n");
    }
}

} // namespace
