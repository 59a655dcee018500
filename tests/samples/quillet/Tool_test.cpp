// The tool's flow against a scripted engine: command line, start-up order,
// failures, callbacks, the display loop's countdown, listening request,
// wake-up end, hand-over, target tiles and the success marker.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "samples/quillet/Tool.h"
#include "samples/quillet/ToolDrawing.h"
#include "tests/samples/quillet/EngineDouble.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSink.h"

namespace halvern_sdk::test {
namespace {

namespace fs = std::filesystem;
using namespace zarun;
using quillet::runTool;

// Reads the whole file as bytes. A missing file gives an empty string rather than an exception, so
// a marker check on a missing file fails the comparison and the case goes on.
std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One run of the tool against the double, with every stand-in captured.
struct ToolRun {
    // The rows and columns size the EngineDouble's images. The default is 640 x 480, and some
    // cases pass 120 x 160 or 240 x 320.
    explicit ToolRun(int rows = 480, int cols = 640) : engine(rows, cols) {}
    EngineDouble engine;
    // The clock is built on `engine`. This relies on member order: `engine` is declared first, so
    // it exists before the clock is constructed.
    FrameClock clock{engine};
    DisplayDouble displayDouble;
    // Stays null when the tool never calls `makeDisplay`. The headless case asserts exactly that.
    DisplayDouble* display = nullptr;  // set once the tool made its window
    std::ostringstream out;
    std::vector<std::pair<std::string, std::string>> messages;
    // Each call of `consoleKey` takes the next entry. Once the list is used up, every call gets -1
    // (no key).
    std::vector<int> consoleKeys;  // returned one per frame, -1 after
    size_t consoleIndex = 0;
    int beeps = 0;
    bool headless = false;

    // Builds fresh options for each run and returns `runTool`'s exit code. The callbacks capture
    // `this`, so the `ToolRun` must stay in place (not be moved or destroyed) for the whole run.
    // `args.size()` becomes argc.
    int operator()(std::vector<const char*> args)
    {
        quillet::ToolOptions options;
        options.engine = &engine;
        options.clock = &clock;
        options.out = &out;
        options.headless = headless;
        // The title and first image are ignored. The tool gets a `ForwardingDisplay` to own and
        // destroy, while the counters and posted images stay in `displayDouble` for the assertions
        // after the run.
        options.makeDisplay = [this](const std::string&, const cv::Mat&) -> std::unique_ptr<quillet::Display> {
            display = &displayDouble;
            return std::make_unique<ForwardingDisplay>(displayDouble);
        };
        options.messageBox = [this](const std::string& caption, const std::string& text) {
            messages.emplace_back(caption, text);
        };
        // Returns at once with no key, so no step of the run can block waiting for one.
        options.waitForKey = [] { return -1; };
        options.consoleKey = [this] {
            return consoleIndex < consoleKeys.size() ? consoleKeys[consoleIndex++] : -1;
        };
        options.beep = [this] { ++beeps; };
        return runTool(static_cast<int>(args.size()), args.data(), options);
    }
};

// Ends a run by Esc after `frames` frames through the console.
void escAfter(ToolRun& run, int frames)
{
    // `frames` empty reads and then Esc (27). For example, `escAfter(run, 2)` gives {-1, -1,
    // 27`}`, so the third console read ends the run; that matches the three polls expected in the
    // call-order case.
    run.consoleKeys.assign(static_cast<size_t>(frames), -1);
    run.consoleKeys.push_back(27);
}

TEST(ToolCommandLine, BannerUsageAndArgumentTable)
{
    CapturingSink sink;
    // A rule of 53 dashes frames the banner. Every command line, bad or not, must print this
    // banner first.
    const std::string rule(53, '-');
    const std::string banner = rule + "\n\nMarrowby Tool, version 0.1.1287.0\n\n" + rule + "\n\n";
    struct Case {
        std::vector<const char*> args;
        int code;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"quillet"}, 1, "USAGE:\nquillet TimePerTileInSeconds\n"},
        {{"quillet", "1", "2"}, 1, "USAGE:\nquillet TimePerTileInSeconds\n"},
        {{"quillet", "0"}, 1, "invalid TimePerTileInSeconds given as input\n"},
        {{"quillet", "-2"}, 1, "invalid TimePerTileInSeconds given as input\n"},
        {{"quillet", "abc"}, 1, "invalid TimePerTileInSeconds given as input\n"},
        {{"quillet", ""}, 1, "invalid TimePerTileInSeconds given as input\n"},
        {{"quillet", "nan"}, 1, "invalid TimePerTileInSeconds given as input\n"},
        // Only a lone -h or --help asks for help.
        {{"quillet", "--help", "5"}, 1, "USAGE:\nquillet TimePerTileInSeconds\n"},
        {{"quillet", "-help"}, 1, "invalid TimePerTileInSeconds given as input\n"},
        {{"quillet", "--HELP"}, 1, "invalid TimePerTileInSeconds given as input\n"},
    };
    // A fresh `ToolRun` for each case keeps output and engine calls from leaking between cases. A
    // bad command line must return 1 and leave the engine untouched.
    for (const Case& c : cases) {
        ToolRun run;
        EXPECT_EQ(run(c.args), c.code) << c.args.size();
        EXPECT_EQ(run.out.str(), banner + c.text);
        EXPECT_TRUE(run.engine.calls().empty()) << "no engine call for a bad command line";
    }
    // A fractional tile time is accepted. `rfind(banner, 0) == 0` checks that the output starts
    // with the banner; the rest of the run's text is not compared.
    ToolRun accepted;
    escAfter(accepted, 0);
    EXPECT_EQ(accepted({"quillet", "1.5"}), 0);
    EXPECT_EQ(accepted.out.str().rfind(banner, 0), 0u);
}

TEST(ToolCommandLine, HelpTellsArgumentsDataAndKeysAndEndsAtOnce)
{
    CapturingSink sink;
    const std::string rule(53, '-');
    const std::string banner = rule + "\n\nMarrowby Tool, version 0.1.1287.0\n\n" + rule + "\n\n";
    // Both spellings must print usage and the topic list and return 0. `consoleIndex` staying 0
    // proves the queued Esc was never read, so no display loop ran.
    for (const char* option : {"-h", "--help"}) {
        ToolRun run;
        run.consoleKeys = {27};
        EXPECT_EQ(run({"quillet", option}), 0) << option;
        const std::string text = run.out.str();
        EXPECT_EQ(text.rfind(banner + "USAGE:\nquillet TimePerTileInSeconds\n", 0), 0u) << text;
        for (const char* told : {"TimePerTileInSeconds  how long each", "-h, --help", "ZARUN_DATA ", "CALIB_DATA ",
                                 "CALIB_DATA/Videos/", "ZARUN_SIM_SCENE ", "ZARUN_CIPHER_KEY ", "ZARUN_CIPHER_IV ",
                                 "ZARUN_CIPHER_KEY_FILE ", "Esc", "f toggles full\nscreen", "DISPLAY"})
            EXPECT_NE(text.find(told), std::string::npos) << option << ": " << told;
        EXPECT_EQ(text.find("invalid"), std::string::npos) << text;
        EXPECT_TRUE(run.engine.calls().empty()) << "no engine for help";
        EXPECT_EQ(run.consoleIndex, 0u) << "help runs no display loop";
    }
}

TEST(ToolStartup, CallOrderThenRecordingAndShutdown)
{
    CapturingSink sink;
    ToolRun run;
    escAfter(run, 2);
    ASSERT_EQ(run({"quillet", "5"}), 0);
    // The start-up calls come in this fixed order, recording starts with an empty folder argument,
    // three polls follow from `escAfter(run, 2)`, and shutdown comes last. Any reordering in the
    // tool breaks this equality.
    const std::vector<std::string> expected = {
        "startup", "get 2", "get 1", "register 1", "register 6", "set 6 1", "set 9 0", "record ''",
        "poll", "poll", "poll", "shutdown"};
    EXPECT_EQ(run.engine.calls(), expected);
    ASSERT_NE(run.display, nullptr);
    // A single toggle with no key pressed means the window was switched to full screen on opening.
    EXPECT_EQ(run.display->toggles, 1) << "the window opens full screen";
    EXPECT_NE(run.out.str().find("\nSTART RECORDING\n"), std::string::npos);
    EXPECT_NE(run.out.str().find("\nRecording finalization pending...\n"), std::string::npos);
}

// Ctrl-C and SIGTERM end the run as Esc does (the same calls, the engine
// shut down, the recording's folder marked), and the signals act as before
// once the run is over.
TEST(ToolSignals, SigintAndSigtermEndTheRunAsEscDoes)
{
    CapturingSink sink;
    TempDir calib;
    fs::create_directories(calib / "Videos" / "1");
    // The Esc run is the reference: each signal run must produce exactly the same engine call
    // sequence.
    ToolRun esc;
    escAfter(esc, 2);
    ASSERT_EQ(esc({"quillet", "5"}), 0);
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
        SCOPED_TRACE(name);
        // Removes the previous iteration's marker, so each signal proves it wrote its own.
        fs::remove(calib / "Videos" / "1" / "RecordSuccess.sta");
        ToolRun run;
        run.engine.calibFolder = calib.path().string() + "/";
        // Copies the structured binding into the lambda, since a structured binding cannot be
        // captured directly before C++20. The signal is raised during the third poll (index 2), in
        // step with the Esc run.
        run.engine.script = [signal = signal](int poll, EngineDouble&) {
            if (poll == 2)
                std::raise(signal);
        };
        ASSERT_EQ(run({"quillet", "5"}), 0);
        EXPECT_EQ(run.engine.calls(), esc.engine.calls());
        EXPECT_NE(run.out.str().find(std::string("\n") + name + " received: ending the run\n"), std::string::npos)
            << run.out.str();
        EXPECT_NE(run.out.str().find("\nRecording finalization pending...\n"), std::string::npos);
        EXPECT_EQ(readFile(calib / "Videos" / "1" / "RecordSuccess.sta"), "Video has been recorded successfully");
        // Queries the current disposition without changing it. `SIG_DFL` shows the tool put the
        // default handler back once the run ended.
        struct sigaction now {};
        ASSERT_EQ(sigaction(signal, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}

TEST(ToolStartup, AFailingStartupCallEndsWithItsResult)
{
    // Each start-up call fails in turn with -5. The run must return that value, never poll or
    // record, and log the result. Shutdown is expected only when startup itself succeeded, so it
    // happens exactly once otherwise.
    for (const std::string call : {"startup", "register 1", "register 6", "set 6 1", "set 9 0"}) {
        CapturingSink sink;
        ToolRun run;
        run.engine.results[call] = static_cast<RESULT>(-5);
        EXPECT_EQ(run({"quillet", "5"}), -5) << call;
        EXPECT_EQ(run.engine.countOf("poll"), 0) << call;
        EXPECT_EQ(run.engine.countOf("record ''"), 0) << call;
        EXPECT_TRUE(sink.contains("RESULT: -5")) << call;
        // A running engine is never left behind.
        EXPECT_EQ(run.engine.countOf("shutdown"), call == "startup" ? 0 : 1) << call;
    }
}

TEST(ToolCallbacks, ListeningCompletedTakesOnlyACandidate)
{
    CapturingSink sink;
    ToolRun run;
    // Starts true so that a script that never ran at poll 0 also fails the check.
    bool sawShort = true;
    bool sawFull = false;
    run.engine.script = [&](int poll, EngineDouble& engine) {
        if (poll == 0) {
            // A 100-byte buffer is not a candidate's size. The callback must log an error and
            // leave `listeningCompleted` unset.
            std::vector<char> bytes(100, 0);
            quillet::listeningCompletedCallback(bytes.data(), bytes.size());
            sawShort = quillet::activeShared()->listeningCompleted;
        }
        if (poll == 1) {
            // A real candidate sets the flag, and the zone's centre depth is taken from it (the
            // third argument, 400).
            data_abstraction::Candidate3D c(10, 20, 400, 0, 0, 0, 1, 0);
            engine.raiseListeningCompleted(c);
            sawFull = quillet::activeShared()->listeningCompleted;
            EXPECT_FLOAT_EQ(quillet::activeShared()->zone().centre.z, 400.0f);
        }
    };
    escAfter(run, 3);
    ASSERT_EQ(run({"quillet", "5"}), 0);
    EXPECT_FALSE(sawShort);
    EXPECT_TRUE(sink.has("something wrong happened, I should receive a candidate3D here", 2));
    EXPECT_TRUE(sawFull);
    EXPECT_EQ(run.engine.countOf("set 7 0"), 1) << "detection pauses until the hand-over";
}

TEST(ToolCallbacks, TrackingStateReadsTheZone)
{
    CapturingSink sink;
    ToolRun run;
    // Gives the zone a box. Raising state 1 must make the tool read the zone exactly once, seen as
    // "get 3".
    run.engine.zone.box3D.xRange = {-100.0f, 100.0f};
    run.engine.zone.box3D.yRange = {-80.0f, 80.0f};
    run.engine.zone.box3D.zRange = {300.0f, 500.0f};
    run.engine.script = [&](int poll, EngineDouble& engine) {
        if (poll == 0)
            engine.raiseState(1);
    };
    escAfter(run, 2);
    ASSERT_EQ(run({"quillet", "5"}), 0);
    EXPECT_EQ(run.engine.countOf("get 3"), 1);
}

TEST(ToolFailures, EngineExceptionsShutDownAndExitMinusOne)
{
    // In a call of the main thread, and in a callback on an engine thread.
    for (const bool onEngineThread : {false, true}) {
        CapturingSink sink;
        ToolRun run;
        // The callback case makes the tool's own "get 0" inside its state callback throw, and the
        // state is raised on a separate thread. The other case throws from the third poll on the
        // main thread.
        if (onEngineThread) {
            run.engine.throwOn = "get 0";
            run.engine.script = [&](int poll, EngineDouble& engine) {
                if (poll == 2)
                    std::thread([&] { engine.raiseState(0); }).join();
            };
        } else {
            run.engine.throwAtPoll = 2;
        }
        // Both paths must end with -1, exactly one message box carrying the exception's text, and
        // shutdown as the very last engine call.
        EXPECT_EQ(run({"quillet", "5"}), -1) << onEngineThread;
        ASSERT_EQ(run.messages.size(), 1u) << onEngineThread;
        EXPECT_EQ(run.messages[0].first, "ZARUN Exception");
        EXPECT_NE(run.messages[0].second.find("scripted"), std::string::npos);
        EXPECT_GE(run.engine.countOf("shutdown"), 1);
        EXPECT_EQ(run.engine.calls().back(), "shutdown");
    }
}

TEST(ToolFailures, RaisingSinksNeverEndTheToolAbnormally)
{
    // A sink that raises like the engine's default one does inside a call.
    data_abstraction::setLogSink([](const char*, const char* message, int level) {
        if (level == 2)
            throw api::Exception(message);
    });
    ToolRun run;
    run.engine.results["register 1"] = static_cast<RESULT>(-3);
    EXPECT_EQ(run({"quillet", "5"}), -3);

    ToolRun callback;
    callback.engine.script = [&](int poll, EngineDouble&) {
        if (poll == 0) {
            // The short-buffer callback logs an error through the throwing sink on another thread.
            // The run must still end normally with 0.
            std::thread([] {
                char bytes[100] = {};
                quillet::listeningCompletedCallback(bytes, sizeof(bytes));
            }).join();
        }
    };
    escAfter(callback, 2);
    EXPECT_EQ(callback({"quillet", "5"}), 0);
    // Restores the default sink so later cases log normally. EXPECT failures do not return early,
    // so this line is always reached.
    data_abstraction::setLogSink({});
}

TEST(ToolFailures, FailingPollOrListeningRequestEndsWithoutMarker)
{
    TempDir dir;
    fs::create_directories(dir.path() / "Videos" / "1");
    struct Case {
        std::string call;
        int atPoll;
    };
    // A poll failing at poll 5 ends with -1. A failing listening-request call ("set 0 0" or "set 7
    // 1") ends with its own -4. Every case must still shut the engine down and write no marker.
    // The folder is shared, so a stray marker would also fail the later cases.
    for (const Case& c : {Case{"poll", 5}, Case{"set 0 0", -1}, Case{"set 7 1", -1}}) {
        CapturingSink sink;
        ToolRun run;
        run.engine.calibFolder = dir.path().string() + "/";
        if (c.call == "poll") {
            run.engine.script = [&](int poll, EngineDouble& engine) {
                if (poll == c.atPoll)
                    engine.results["poll"] = static_cast<RESULT>(-1);
            };
        } else {
            run.engine.results[c.call] = static_cast<RESULT>(-4);
        }
        const int code = run({"quillet", "5"});
        EXPECT_EQ(code, c.call == "poll" ? -1 : -4) << c.call;
        EXPECT_EQ(run.engine.calls().back(), "shutdown") << c.call;
        EXPECT_FALSE(fs::exists(dir.path() / "Videos" / "1" / "RecordSuccess.sta")) << c.call;
    }
}

TEST(ToolMarker, GoesToThisRunsFolderElseTheUnbrokenSequence)
{
    TempDir dir;
    const fs::path videos = dir.path() / "Videos";
    fs::create_directories(videos / "1");
    fs::create_directories(videos / "3");
    const std::string calib = dir.path().string() + "/";
    // With no folder given, the marker goes to Videos/1. Videos/2 is missing, so the unbroken
    // sequence from 1 stops there, and Videos/3 stays untouched. The returned string is the path
    // written.
    EXPECT_EQ(quillet::writeRecordSuccessMarker(calib, ""), (videos / "1" / "RecordSuccess.sta").string());
    EXPECT_EQ(readFile(videos / "1" / "RecordSuccess.sta"), "Video has been recorded successfully");
    EXPECT_FALSE(fs::exists(videos / "3" / "RecordSuccess.sta"));

    // The folder this run recorded to wins over the search.
    EXPECT_EQ(quillet::writeRecordSuccessMarker(calib, (videos / "3").string() + "/"),
              (videos / "3" / "RecordSuccess.sta").string());
    EXPECT_EQ(readFile(videos / "3" / "RecordSuccess.sta"), "Video has been recorded successfully");

    TempDir empty;
    // Without a Videos folder, or with an empty one, no marker is written and the empty path is
    // returned.
    EXPECT_EQ(quillet::writeRecordSuccessMarker(empty.path().string() + "/", ""), "");
    fs::create_directories(empty.path() / "Videos");
    EXPECT_EQ(quillet::writeRecordSuccessMarker(empty.path().string() + "/", ""), "");
}

// The number shown in the countdown square of a posted image, or 0.
int countdownShown(const cv::Mat& image)
{
    // A 200 x 200 square, offset from the image centre, that covers the digit. A digit counts only
    // if it matches a freshly drawn one on black exactly: NORM_INF of zero means no pixel differs.
    const cv::Rect square(image.cols / 2 - 80, image.rows / 2 - 120, 200, 200);
    for (int n = 1; n <= 4; ++n) {
        cv::Mat expected(image.size(), CV_8UC3, cv::Scalar::all(0));
        quillet::drawText(expected, std::to_string(n), {image.cols / 2, image.rows / 2}, 3.0, quillet::kGreen);
        if (cv::norm(expected(square), image(square), cv::NORM_INF) == 0)
            return n;
    }
    return 0;
}

TEST(ToolDisplayLoop, CountdownThenListeningRequestAfterThreeSeconds)
{
    CapturingSink sink;
    ToolRun run;
    escAfter(run, 100);
    std::vector<int> shown;
    // Records only changes of the shown number, so one entry stands for all the frames showing it.
    run.displayDouble.onPost = [&](const cv::Mat& image) {
        const int n = countdownShown(image);
        if (shown.empty() || shown.back() != n)
            shown.push_back(n);
    };
    ASSERT_EQ(run({"quillet", "5"}), 0);
    ASSERT_NE(run.display, nullptr);
    // The countdown runs 4, 3, 2, 1 and then shows nothing.
    EXPECT_EQ(shown, (std::vector<int>{4, 3, 2, 1, 0}));
    // Frame k is polled at k / 30 s: the request comes with the first frame
    // at 3 s or later, detection first, then the listening state.
    EXPECT_EQ(run.engine.pollBefore("set 7 1"), 90);
    EXPECT_EQ(run.engine.pollBefore("set 0 0"), 90);
    const auto calls = run.engine.calls();
    const auto enable = std::find(calls.begin(), calls.end(), "set 7 1");
    ASSERT_NE(enable, calls.end());
    // Detection is enabled immediately before the listening state is requested, with no other call
    // between them.
    EXPECT_EQ(*(enable + 1), "set 0 0");
}

TEST(ToolDisplayLoop, PanelAndStatusByState)
{
    struct Case {
        int32_t state;
        cv::Scalar word;
        bool panel;
    };
    // Each case pairs a raised state with the colour its status word must have and whether the
    // black panel is drawn.
    for (const Case& c : {Case{0, quillet::kBlue, true}, Case{2, quillet::kBlack, true},
                          Case{-1, quillet::kWhite, false}, Case{1, quillet::kGreen, false}}) {
        CapturingSink sink;
        ToolRun run;
        // Fills the camera image with a uniform grey, so every pixel the tool does not draw over
        // reads 90, 90, 90.
        run.engine.colour = cv::Scalar(90, 90, 90);
        run.engine.script = [&](int poll, EngineDouble& engine) {
            // Past the countdown (whose square would cover part of the word)
            // and the tool's own listening request at 3 s.
            if (poll == 95)
                engine.raiseState(c.state);
        };
        escAfter(run, 100);
        ASSERT_EQ(run({"quillet", "5"}), 0);
        const cv::Mat& image = run.display->posted.back();
        const cv::Vec3b camera(90, 90, 90);
        const cv::Vec3b black(0, 0, 0);
        // Row 100 crosses no text: the panel spans columns 65 to 576 and
        // rows 47 to 430.
        EXPECT_EQ(image.at<cv::Vec3b>(100, 64), camera) << c.state;
        EXPECT_EQ(image.at<cv::Vec3b>(100, 65), c.panel ? black : camera) << c.state;
        EXPECT_EQ(image.at<cv::Vec3b>(100, 576), c.panel ? black : camera) << c.state;
        EXPECT_EQ(image.at<cv::Vec3b>(100, 577), camera) << c.state;
        EXPECT_EQ(image.at<cv::Vec3b>(46, 300), camera) << c.state;
        EXPECT_EQ(image.at<cv::Vec3b>(47, 300), c.panel ? black : camera) << c.state;
        EXPECT_EQ(image.at<cv::Vec3b>(430, 300), c.panel ? black : camera) << c.state;
        EXPECT_EQ(image.at<cv::Vec3b>(431, 300), camera) << c.state;
        // The state word in its colour.
        const cv::Mat word = image(cv::Rect(155, 145, 160, 22));
        cv::Mat hits;
        cv::inRange(word, c.word, c.word, hits);
        EXPECT_GT(cv::countNonZero(hits), 3) << c.state;
    }
}

// The engine's images are red first, the window's blue first: the camera
// image shows in its true colours, whatever is drawn on it.
TEST(ToolDisplayLoop, ShowsTheCameraImageInItsTrueColours)
{
    CapturingSink sink;
    ToolRun run;
    // Given red-first (200, 40, 10), the pixel at row 100, column 30 must read blue-first (10, 40,
    // 200): channels swapped, values kept.
    run.engine.colour = cv::Scalar(200, 40, 10);  // red, green, blue
    escAfter(run, 100);
    ASSERT_EQ(run({"quillet", "5"}), 0);
    const cv::Mat& image = run.display->posted.back();
    EXPECT_EQ(image.at<cv::Vec3b>(100, 30), cv::Vec3b(10, 40, 200));
}

TEST(ToolDisplayLoop, KeysFromConsoleOrWindow)
{
    CapturingSink sink;
    TempDir dir;
    fs::create_directories(dir.path() / "Videos" / "1");
    {
        // "f" and "F" toggle once per press; Esc from the window ends the
        // run normally with the marker.
        ToolRun run;
        run.engine.calibFolder = dir.path().string() + "/";
        // 'f' and 'F' are each one press. Together with the toggle on opening, the total is 3.
        run.consoleKeys = {-1, 'f', -1, 'F', -1};
        run.engine.script = [&](int poll, EngineDouble&) {
            // Set at poll 8, the window reports Esc at post 9, so the run ends after nine posts.
            // The window key is expected to lead to the marker just as the console key does.
            if (poll == 8)
                run.display->keysAtPost[9] = 27;
        };
        ASSERT_EQ(run({"quillet", "5"}), 0);
        EXPECT_EQ(run.display->toggles, 3);
        EXPECT_EQ(run.display->posts, 9u);
        EXPECT_TRUE(fs::exists(dir.path() / "Videos" / "1" / "RecordSuccess.sta"));
    }
}

TEST(ToolDisplayLoop, NoWakeupWithinTheTimeEndsNormally)
{
    CapturingSink sink;
    ToolRun run(120, 160);
    // No Esc and no wake-up, so the run goes on until the tool's time limit.
    ASSERT_EQ(run({"quillet", "5"}), 0);
    // Frame k comes k / 30 s after the first: frame 856 is the first past
    // 28.5 s; then the pause and the message.
    EXPECT_EQ(run.engine.countOf("poll"), 857);
    // A single 250 ms sleep is the pause before the message.
    EXPECT_EQ(run.clock.slept, (std::vector<int>{250}));
    ASSERT_EQ(run.messages.size(), 1u);
    EXPECT_EQ(run.messages[0].first, "NO TRACKNIG RECORDED");
    EXPECT_EQ(run.messages[0].second,
              "The zarun couldn't wakeup within the max time allowed... please try again!");
    // No "set 3" was called, so no hand-over happened.
    EXPECT_EQ(run.engine.countOf("set 3"), 0);
}

TEST(ToolDisplayLoop, HandOverThenTrackingThroughTheTiles)
{
    CapturingSink sink;
    TempDir dir;
    const fs::path folder = dir.path() / "Videos" / "1";
    fs::create_directories(folder);
    ToolRun run(240, 320);
    run.engine.calibFolder = dir.path().string() + "/";
    run.engine.recordFolder = folder.string() + "/";
    // 100 x 75 pixels of the 320 x 240 image at the finger's depth.
    run.engine.zone.box3D.xRange = {-40.0f, 40.0f};
    run.engine.zone.box3D.yRange = {-30.0f, 30.0f};
    run.engine.zone.box3D.zRange = {300.0f, 500.0f};
    int handOverPoll = -1;
    // The state is raised at poll 120 (4 s) and the candidate at poll 360. The first poll after
    // the tool calls "set 3" counts as the hand-over: fingers are placed there and tracking
    // begins.
    run.engine.script = [&](int poll, EngineDouble& engine) {
        if (poll == 120)
            engine.raiseState(2);
        if (poll == 360)  // 12 s
            engine.raiseListeningCompleted(data_abstraction::Candidate3D(5, 6, 420, 0, 0, 0, 1, 0));
        if (handOverPoll < 0 && engine.countOf("set 3") == 1) {
            handOverPoll = poll;
            engine.fingers = {{10.0f, 0.0f, 400.0f}};
            engine.raiseState(1);
        }
    };
    const double perTile = 0.5;
    ASSERT_EQ(run({"quillet", "0.5"}), 0);
    // Detection paused at the wake-up, resumed at 28.5 s with the hand-over.
    EXPECT_EQ(run.engine.countOf("set 7 0"), 1);
    // The hand-over comes at poll 856, the same first frame past 28.5 s as in the no-wake-up case.
    EXPECT_EQ(run.engine.pollBefore("set 3"), 856);
    EXPECT_EQ(run.engine.pollBefore("set 7 1") < run.engine.pollBefore("set 7 0"), true);
    // Tracking went on for 16 tiles, then the run ended normally.
    const int trackingFrames = run.engine.countOf("poll") - 1 - handOverPoll;
    EXPECT_NEAR(trackingFrames, 16 * perTile * 30, 2);
    EXPECT_EQ(run.beeps, 0) << "a tile lasting 0.5 s never reaches its tone at 1.5 s";
    const std::string log = readFile(folder / "tile_log.log");
    std::istringstream lines(log);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Time Stamp\txloc\tyloc\tTileW\tTileH");
    int tiles = 0;
    // Each line after the header must hold five tab-separated fields, one line per tile.
    while (std::getline(lines, line)) {
        ++tiles;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
    }
    EXPECT_EQ(tiles, 16);
    EXPECT_TRUE(fs::exists(folder / "RecordSuccess.sta"));
    // The last image asks the user to put the hand down; the finger is drawn
    // (red) where the mirrored image shows it.
    const cv::Mat& last = run.display->posted.back();
    cv::Mat red;
    // An exact-match mask for pure red, in blue-first order.
    cv::inRange(last, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    EXPECT_GT(cv::countNonZero(red), 100);
    float row = 0, col = 0, d = 0;
    run.engine.to2D(10.0f, 0.0f, 400.0f, row, col, d);
    // The finger's projected column is mirrored: for width W, column c shows at W - 1 - c.
    EXPECT_EQ(last.at<cv::Vec3b>(static_cast<int>(row), last.cols - 1 - static_cast<int>(col)),
              cv::Vec3b(0, 0, 255));
}

TEST(ToolDisplayLoop, HeadlessReportsProgressAsText)
{
    CapturingSink sink;
    ToolRun run;
    run.headless = true;
    // Given as the engine's recording folder; the tool must print it as is.
    run.engine.recordFolder = "/tmp/some/Videos/4/";
    run.engine.script = [&](int poll, EngineDouble& engine) {
        if (poll == 100)
            engine.raiseState(2);
        // The finger is placed before the candidate, so the wake-up line and the finger line both
        // report x 1, y 2, z 400.
        if (poll == 130) {
            engine.fingers = {{1.0f, 2.0f, 400.0f}};
            engine.raiseListeningCompleted(data_abstraction::Candidate3D(1, 2, 400, 0, 0, 0, 1, 0));
        }
        if (poll == 150) {
            ZARUN_ACTION_DESCRIPTOR tap;
            tap.x = 3.5f;
            tap.y = -4.0f;
            tap.z = 410.0f;
            tap.kind = 2;
            quillet::actionDetectedCallback(&tap, sizeof(tap));
            // A 12-byte buffer is not a descriptor's size and must print nothing.
            quillet::actionDetectedCallback(&tap, 12);  // not an action: no line
        }
    };
    escAfter(run, 200);
    ASSERT_EQ(run({"quillet", "5"}), 0);
    EXPECT_EQ(run.display, nullptr) << "no window without a display";
    const std::string text = run.out.str();
    for (const char* expected : {"recording to /tmp/some/Videos/4/", "state: waiting", "state: listening",
                                 "state: waking up", "wake-up completed: finger at x 1 y 2 z 400 mm",
                                 "finger at x 1 y 2 z 400 mm", "\ntap at x 3.5 y -4 z 410 mm\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    // The first and last "tap at" coincide, which proves there is exactly one tap line.
    EXPECT_EQ(text.find("tap at"), text.rfind("tap at"));
    EXPECT_EQ(run.engine.countOf("register 3"), 1) << "the actions are asked for without a window";
}

// The engine repeats "flick started" on every frame of a flick, from the
// spot the attempt started at; the text says each attempt once, and a new
// attempt (after a hold, a tap or an abandoned one) again.
TEST(ToolDisplayLoop, HeadlessSaysEachFlickAttemptOnce)
{
    CapturingSink sink;
    ToolRun run;
    run.headless = true;
    // Sends one descriptor. Kind 0 gets action class 4, every other kind gets 3.
    const auto action = [](int kind, float x) {
        ZARUN_ACTION_DESCRIPTOR a;
        a.x = x;
        a.y = -4.0f;
        a.z = 410.0f;
        a.kind = kind;
        a.actionClass = kind == 0 ? 4 : 3;
        quillet::actionDetectedCallback(&a, sizeof(a));
    };
    // One poll's worth of events at a time, as the engine's worker raises
    // them between the tool's polls.
    const std::vector<std::vector<std::pair<int, float>>> polls = {
        {{0, 1.0f}, {1, 1.0f}, {1, 1.0f}},
        {{1, 1.0f}, {1, 1.0f}, {1, 1.0f}},
        {{2, 1.5f}},                           // tap
        {{0, 2.0f}, {1, 2.0f}, {1, 2.0f}},
        {{3, 2.5f}, {0, 2.5f}},                // abandoned, the hold stands
        {{1, 2.5f}},
        {{1, 2.5f}, {2, 3.0f}},                // tap
        {{0, 4.0f}, {1, 4.0f}, {1, 4.0f}, {1, 4.0f}, {1, 4.0f}},  // the run ends inside this flick
    };
    // Polls 10 to 17 raise the groups in order. `escAfter(run, 40)` lets every group run before
    // Esc.
    run.engine.script = [&](int poll, EngineDouble&) {
        if (poll >= 10 && poll < 10 + static_cast<int>(polls.size())) {
            for (const auto& [kind, x] : polls[static_cast<size_t>(poll - 10)])
                action(kind, x);
        }
    };
    escAfter(run, 40);
    ASSERT_EQ(run({"quillet", "5"}), 0);
    std::istringstream text(run.out.str());
    std::vector<std::string> actions;
    // Keeps only action lines, leaving out the finger and wake-up lines, which share " at x ".
    for (std::string line; std::getline(text, line);) {
        if (line.find(" at x ") != std::string::npos && line.rfind("finger at", 0) != 0 &&
            line.rfind("wake-up", 0) != 0)
            actions.push_back(line);
    }
    // Traced: kind 0 says "steady", the first kind 1 of an attempt says "flick", repeats stay
    // silent, 2 says "tap" and 3 says "tap abandoned". At poll 14 the abandon line comes first,
    // then a new steady at 2.5, whose kind 1 at poll 15 is a new flick.
    const std::vector<std::string> expected = {
        "steady at x 1 y -4 z 410 mm",   "flick at x 1 y -4 z 410 mm",     "tap at x 1.5 y -4 z 410 mm",
        "steady at x 2 y -4 z 410 mm",   "flick at x 2 y -4 z 410 mm",     "tap abandoned at x 2.5 y -4 z 410 mm",
        "steady at x 2.5 y -4 z 410 mm", "flick at x 2.5 y -4 z 410 mm",   "tap at x 3 y -4 z 410 mm",
        "steady at x 4 y -4 z 410 mm",   "flick at x 4 y -4 z 410 mm",
    };
    EXPECT_EQ(actions, expected) << run.out.str();
}

TEST(ToolDrawing, BlendSaturatesAndClipsToTheImage)
{
    cv::Mat dst(4, 4, CV_8UC3, cv::Scalar(200, 10, 100));
    const cv::Mat green(3, 3, CV_8UC3, quillet::kGreen);
    // Placed at x 2, y -1, the 3 x 3 source covers columns 2 to 4 and rows -1 to 1. Clipped to the
    // 4 x 4 image, only columns 2 to 3 and rows 0 to 1 change. Green gains 0.8 of the source's
    // 255, which is 204.
    quillet::blendRect(dst, green, {2, -1}, 1.0f, 0.8f);
    EXPECT_EQ(dst.at<cv::Vec3b>(0, 2), cv::Vec3b(200, 214, 100)) << "10 + 204";
    EXPECT_EQ(dst.at<cv::Vec3b>(1, 3), cv::Vec3b(200, 214, 100));
    EXPECT_EQ(dst.at<cv::Vec3b>(2, 3), cv::Vec3b(200, 10, 100)) << "outside the source";
    EXPECT_EQ(dst.at<cv::Vec3b>(0, 1), cv::Vec3b(200, 10, 100));
    cv::Mat bright(2, 2, CV_8UC3, cv::Scalar(0, 200, 0));
    // 200 + 204 = 404 would wrap to 148 in 8 bits; the result must clamp to 255.
    quillet::blendRect(bright, green, {0, 0}, 1.0f, 0.8f);
    EXPECT_EQ(bright.at<cv::Vec3b>(0, 0)[1], 255) << "200 + 204 saturates instead of wrapping to 148";
}

TEST(ToolDrawing, TilePositionsKeepTheirSpacingAndGiveUpWhenTheyCannot)
{
    int64_t tick = 0;
    // A deterministic tick source, so the positions drawn are the same on every run.
    const auto ticks = [&] { return ++tick * 104729; };
    const cv::Rect roi(250, 180, 100, 80);
    std::vector<cv::Point> positions;
    ASSERT_EQ(quillet::generateTilePositions(640, 480, roi, positions, ticks), RESULT_OK);
    ASSERT_EQ(positions.size(), 16u);
    // Spacing is min(125, 100) = 100. Consecutive positions must differ by more than 100 pixels in
    // x or in y.
    const int spacing = std::min(static_cast<int>(1.25 * 100), static_cast<int>(1.25 * 80));
    for (size_t i = 1; i < positions.size(); ++i) {
        const cv::Point a = positions[i - 1];
        const cv::Point b = positions[i];
        EXPECT_TRUE(std::abs(a.x - b.x) > spacing || std::abs(a.y - b.y) > spacing) << i;
        EXPECT_GE(b.x, 0);
        EXPECT_GE(b.y, 0);
    }
    // Called again on the now-filled list, the function must refuse rather than append.
    EXPECT_EQ(quillet::generateTilePositions(640, 480, roi, positions, ticks), RESULT_FAILURE)
        << "a list that is not empty";
    // A zone filling the image leaves one position only: bounded, reported.
    std::vector<cv::Point> none;
    // The zone fills the whole image, so no second position can be spaced. The call must give up
    // within the 2000 bound and report failure instead of looping.
    EXPECT_EQ(quillet::generateTilePositions(100, 100, cv::Rect(0, 0, 100, 100), none, ticks, 2000),
              RESULT_FAILURE);
    // The default zone at 42 cm: a first position in the middle of the
    // column range leaves no column (and no row) far enough for a second
    // one; these ticks draw such a first position.
    tick = 5000;
    std::vector<cv::Point> wide;
    ASSERT_EQ(quillet::generateTilePositions(640, 480, cv::Rect(208, 139, 225, 203), wide, ticks), RESULT_OK);
    // 1.25 x 203 = 253.75, truncated to 253.
    const int wideSpacing = static_cast<int>(1.25 * 203);
    for (size_t i = 1; i < wide.size(); ++i) {
        EXPECT_TRUE(std::abs(wide[i - 1].x - wide[i].x) > wideSpacing ||
                    std::abs(wide[i - 1].y - wide[i].y) > wideSpacing)
            << i;
    }
}

TEST(ToolDrawing, ZoneScreenRectFromTheInnerCorners)
{
    EngineDouble engine;
    data_abstraction::PhysicalROI zone;
    zone.box3D.xRange = {-100.0f, 100.0f};
    zone.box3D.yRange = {-50.0f, 50.0f};
    cv::Rect rect;
    // The zone is 200 x 100 mm at 500 mm depth.
    ASSERT_EQ(quillet::computeRoiScreenRect(engine, zone, 500.0f, rect), RESULT_OK);
    // f 500 at 500 mm: one pixel per millimetre around the centre (320, 240).
    EXPECT_EQ(rect, cv::Rect(220, 190, 200, 100));
    // A depth of 0 cannot be projected and must be reported as a failure.
    EXPECT_EQ(quillet::computeRoiScreenRect(engine, zone, 0.0f, rect), RESULT_FAILURE);
}

} // namespace
} // namespace halvern_sdk::test
