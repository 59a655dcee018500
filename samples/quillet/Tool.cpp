/*
 * Runs one recording session with the engine: it checks the seconds-per-tile argument, starts the
 * engine, registers its notifications, switches it to manual state control, opens a window or runs
 * headless, starts recording and then loops once per polled frame until the run ends. The engine's
 * notification threads reach the Session only through the global g_session, taken under
 * g_sessionMutex. They write the ToolShared flags and zone and queue progress lines, and the main
 * thread reads these each frame. An engine exception shuts the engine down inside safeCall. On the
 * main thread it unwinds to run as ToolExit, and on other threads it sets shared.fatal, which the
 * next poll turns into the same exit.
 */
#include "samples/quillet/Tool.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/console/Console.h"
#include "samples/quillet/InterruptSignals.h"
#include "samples/quillet/ToolDrawing.h"

namespace halvern_sdk::quillet {

namespace api = zarun::api;
using namespace zarun;  // property, event and state names
namespace fs = std::filesystem;
using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;

// Only differences of this value are used (wake-up and tracking clocks), so the arbitrary origin
// of the tick count does not matter.
double TickClock::seconds()
{
    return static_cast<double>(cv::getTickCount()) / cv::getTickFrequency();
}

// Blocks the calling thread; the loop uses it once, before the wake-up failure message.
void TickClock::sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Seeds the random tile placement, both in generateTilePositions and in showNextTile.
int64_t TickClock::cpuTicks()
{
    return cv::getCPUTickCount();
}

// Returns a copy taken under zoneMutex because the notification threads overwrite trackedZone
// while the main loop reads it.
PhysicalROI ToolShared::zone()
{
    std::lock_guard<std::mutex> lock(zoneMutex);
    return trackedZone;
}

namespace {

// Ends the run from deep inside the main thread's calls (an engine
// exception), after the engine was shut down.
struct ToolExit {
    // Returned by Session::run when the exception reaches its catch.
    int code;
};

// What --help adds to the usage line.
const char* const kHelpText =
    "\n"
    "  TimePerTileInSeconds  how long each of the 16 target tiles is shown, in seconds (a number above 0;\n"
    "                        ./run.sh gives 5)\n"
    "  -h, --help            this text\n"
    "\n"
    "The engine finds its data through the environment (./run.sh sets them):\n"
    "  ZARUN_DATA             folder of the parameter file, the template databases and the models\n"
    "  CALIB_DATA             folder of the stereo calibration and the colour model; recordings go to\n"
    "                         CALIB_DATA/Videos/<n>/\n"
    "  ZARUN_SIM_SCENE        scene file the simulated stereo camera films (else its built-in scene)\n"
    "  ZARUN_CIPHER_KEY       key and initialisation vector of the enciphered data files, 32 hex digits each;\n"
    "  ZARUN_CIPHER_IV        or instead\n"
    "  ZARUN_CIPHER_KEY_FILE  a file with the key on its first line and the vector on its second\n"
    "\n"
    "With a display the tool opens its window: Esc (or closing the window) ends the run, f toggles full\n"
    "screen. Without one (no DISPLAY) it runs headless and prints its progress; Esc on the console or\n"
    "Ctrl+C ends the run.\n";

// Turns a state value into the word printed on a state change; -1 is the loop's starting value,
// and any value not listed, such as 3, prints "unknown".
const char* stateWord(int32_t state)
{
    switch (state) {
    case 0: return "listening";
    case 1: return "tracking";
    case 2: return "waking up";
    case 4: return "colour calibrated";
    case -1: return "waiting";
    default: return "unknown";
    }
}

// Holds one run: run and its loop steps execute on the main thread, and the on* handlers are
// entered from the engine's notification threads through the free callbacks.
class Session {
public:
    // A null clock or out in the options falls back to the own tick clock and std::cout. The
    // engine pointer must be set, which runTool checks. The constructing thread is recorded as the
    // main thread, so it must be the thread that later calls run.
    explicit Session(const ToolOptions& options)
        : engine(*options.engine), clock(options.clock ? *options.clock : m_tickClock),
          out(options.out ? *options.out : std::cout), m_options(options),
          m_mainThread(std::this_thread::get_id())
    {
    }

    int run(int argc, const char* const argv[]);
    void onStateChanged();
    void onListeningCompleted(void* data, size_t size);
    void onActionDetected(void* data, size_t size);

    // Written by notification threads and read by the loop each frame.
    ToolShared shared;
    EngineCalls& engine;
    ToolClock& clock;
    std::ostream& out;

private:
    // Normal covers Esc, a signal, a wake-up timeout and a completed run; Failed leaves the engine
    // result in the failure argument.
    enum class LoopEnd { Normal, Failed };
    // What a poll gave: a frame to use, none (poll again), or the end.
    enum class FrameStep { Use, Skip, EndFailed };

    // The display loop's values from frame to frame (main thread only).
    struct LoopState {
        double secondsPerTile = 0.0;
        // The whole tracking phase, kTileCount times secondsPerTile; the run finishes once t
        // reaches it.
        double trackingSeconds = 0.0;
        api::Frame frame;
        std::vector<api::Point3D> points;
        cv::Mat camera;  // the frame's master image, in place
        // The camera image resized to the display size and converted to blue-first; shown is its
        // mirrored copy that gets drawn on and posted.
        cv::Mat working;
        cv::Mat shown;
        int width = 0;
        int height = 0;
        int32_t state = -1;
        // Clocks.
        double now = 0.0;
        bool started = false;
        double wakeStart = 0.0;
        // Seconds since the first usable frame; drives the countdown and the wake-up deadline.
        double w = 0.0;
        // Set to 3.0 - w at the end of each frame, so a frame draws the previous frame's value; w
        // = 1.2 gives 1.8, drawn as "2".
        double countdown = 3.0;
        bool listeningRequested = false;
        bool handedOver = false;
        bool trackingClockRuns = false;
        double trackingStart = 0.0;
        // Seconds since the tracking clock started, 0.0 until it does.
        double t = 0.0;
        // Tiles.
        std::vector<cv::Point> positions;
        bool positionsTried = false;
        // -1 until the first tile is shown; afterwards it stops at kTileCount - 1.
        int tileIndex = -1;
        double tileShownAt = 0.0;
        bool toneSounded = false;
        cv::Rect tile;
        std::ofstream tileLog;
        // Text progress.
        int32_t printedState = -2;
        bool printedWakeup = false;
        // Far in the past so the first finger line prints on the first frame with fingers.
        double lastFingerPrint = -1e9;
    };

    RESULT safeCall(const std::function<RESULT()>& call);
    void reportResult(RESULT result, const char* where, int line);
    void messageBox(const std::string& caption, const std::string& text);
    LoopEnd displayLoop(Display& display, double secondsPerTile, RESULT& failure);
    // The loop's steps, once per frame in this order. Those returning bool
    // end the loop with false.
    FrameStep pollFrame(LoopState& loop, RESULT& failure);
    void advanceClocks(LoopState& loop);
    bool handOverAtWakeupEnd(LoopState& loop);
    void mirrorCameraImage(LoopState& loop);
    bool showTrackingTiles(LoopState& loop, RESULT& failure);
    void showNextTile(LoopState& loop, const cv::Rect& roi);
    bool drawWakeupTexts(LoopState& loop);  // true: the run's last frame
    void drawFingers(LoopState& loop);
    void printProgress(LoopState& loop);
    bool requestListening(LoopState& loop, RESULT& failure);
    bool handleKeys(Display& display, platform::ConsoleKeys& consoleKeys);
    // SIGINT or SIGTERM end the run as Esc does.
    bool continueAfterSignals();
    std::string runFolder();
    bool textProgress() const { return m_options.headless || !m_options.makeDisplay; }
    void headlessLine(const std::string& text);

    TickClock m_tickClock;
    const ToolOptions& m_options;
    const std::thread::id m_mainThread;
    // Stay 0 when the size properties cannot be read; the loop then uses the camera frame's size.
    int32_t m_width = 0;
    int32_t m_height = 0;
    // Empty until the engine names a folder, then kept for the rest of the run.
    std::string m_recordingFolder;
    // Lines of the notification threads, printed by the main thread.
    std::mutex m_eventLinesMutex;
    std::vector<std::string> m_eventLines;
    // Kind of the previous action notification, used to fold repeated flick reports into one line.
    int32_t m_lastActionKind = -1;  // under m_eventLinesMutex
};

// Guards g_session, which runTool sets and clears while notification threads read it.
std::mutex g_sessionMutex;
std::shared_ptr<Session> g_session;

// Hands out a copy of the pointer so the session stays alive for the whole callback; runTool's
// use_count wait depends on these copies.
std::shared_ptr<Session> currentSession()
{
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    return g_session;
}

// Only api::Exception is caught; other exceptions pass through. After the message box the engine
// is shut down, and a failing shutdown is only printed. On the main thread the run unwinds as
// ToolExit{-1}. On any other thread the call returns RESULT_FAILURE and sets fatal, which
// pollFrame turns into the same exit on its next frame.
RESULT Session::safeCall(const std::function<RESULT()>& call)
{
    try {
        return call();
    } catch (const api::Exception& e) {
        messageBox("ZARUN Exception", e.what());
        try {
            engine.shutdown();
        } catch (const std::exception& inner) {
            std::cerr << inner.what() << std::endl;
        }
        shared.fatal = true;
        if (std::this_thread::get_id() == m_mainThread)
            throw ToolExit{-1};
        // A notification thread cannot end the run: the loop sees the flag.
        return RESULT_FAILURE;
    }
}

// The message names this file with the caller's line, so the report points at the failing call
// here.
void Session::reportResult(RESULT result, const char* where, int line)
{
    // The engine's own sink raises on a report made inside an engine call;
    // the tool's reports are made outside one, but whatever a sink throws
    // must not end the tool abnormally.
    try {
        data_abstraction::reportMessage(where, data_abstraction::failedCalleeMessage(result, __FILE__, line).c_str(),
                                        2, std::cerr);
    } catch (const std::exception& e) {
        std::cerr << "ERROR (" << where << "): " << e.what() << std::endl;
    }
}

// The options may replace the platform dialog with their own function.
void Session::messageBox(const std::string& caption, const std::string& text)
{
    if (m_options.messageBox)
        m_options.messageBox(caption, text);
    else
        platform::showMessage(caption, text);
}

// Prints only in text mode, that is headless or with no display factory; with a window these lines
// are dropped.
void Session::headlessLine(const std::string& text)
{
    if (textProgress())
        out << text << std::endl;
}

// The action kind the engine raises while a flick is under way.
constexpr int32_t kFlickStarted = 1;

const char* actionWord(int32_t kind)
{
    switch (kind) {
    case 0: return "steady";
    case 1: return "flick";
    case 2: return "tap";
    case 3: return "tap abandoned";
    case 4: return "open hand";
    default: return "action";
    }
}

// A missing or wrongly sized payload is ignored. The descriptor is copied into a local so its
// fields are read from an aligned object. The kinds 0, 1, 1, 1, 2 in a row give three lines:
// steady, flick and tap.
void Session::onActionDetected(void* data, size_t size)
{
    if (data == nullptr || size != sizeof(ZARUN_ACTION_DESCRIPTOR))
        return;
    ZARUN_ACTION_DESCRIPTOR action;
    std::memcpy(&action, data, sizeof(action));
    std::lock_guard<std::mutex> lock(m_eventLinesMutex);
    // The engine says a flick has started on every frame until it ends in a
    // tap or is abandoned, always at the spot the attempt started from: one
    // line per attempt.
    const bool sameFlick = action.kind == kFlickStarted && m_lastActionKind == kFlickStarted;
    m_lastActionKind = action.kind;
    if (sameFlick)
        return;
    std::ostringstream line;
    line << actionWord(action.kind) << " at x " << action.x << " y " << action.y << " z " << action.z << " mm";
    m_eventLines.push_back(line.str());
}

// Runs on a notification thread. If the state cannot be read, nothing is updated. For tracking it
// also reads the zone. Its depth is the middle of the zone's z range, so a range of 300 to 500
// gives 400, and zoneKnown records whether the read succeeded. The loop places tiles only when it
// is true.
void Session::onStateChanged()
{
    int32_t state = -1;
    if (safeCall([&] { return engine.getProperty(STATE, &state, sizeof(state)); }) != RESULT_OK)
        return;
    shared.currentState = state;
    if (state != TRACKING)
        return;
    PhysicalROI zone;
    const RESULT r = safeCall([&] { return engine.getProperty(TRACKING_ROI, &zone, sizeof(zone)); });
    {
        std::lock_guard<std::mutex> lock(shared.zoneMutex);
        shared.trackedZone = zone;
    }
    shared.zoneDepth = 0.5f * zone.box3D.zRange.first + 0.5f * zone.box3D.zRange.second;
    shared.zoneKnown = r == RESULT_OK;
}

// Stores the wake-up candidate as the zone centre and raises listeningCompleted for the hand-over;
// then turns detection off until handOverAtWakeupEnd turns it on again. A failed report macro must
// not escape the notification thread, hence the catch.
void Session::onListeningCompleted(void* data, size_t size)
{
    if (size != sizeof(Candidate3D) || data == nullptr) {
        try {
            ZARUN_REPORT_ERROR("something wrong happened, I should receive a candidate3D here");
        } catch (const std::exception& e) {
            std::cerr << e.what() << std::endl;
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(shared.zoneMutex);
        shared.trackedZone.centre = *static_cast<const Candidate3D*>(data);
    }
    shared.listeningCompleted = true;
    bool enabled = false;
    const RESULT r = safeCall([&] { return engine.setProperty(DETECTION_ENABLED, &enabled, sizeof(enabled)); });
    if (r != RESULT_OK)
        reportResult(r, "listeningCompletedCallback", __LINE__);
}

// Prints the folder once, on the first call that gets a non-empty answer.
std::string Session::runFolder()
{
    // The engine may start the recording with its next frame: ask until it
    // tells.
    if (m_recordingFolder.empty()) {
        m_recordingFolder = engine.recordingFolder();
        if (!m_recordingFolder.empty())
            headlessLine("recording to " + m_recordingFolder);
    }
    return m_recordingFolder;
}

// Help prints the usage and returns 0. A wrong argument count waits for a key and returns 1. The
// number must use the whole argument: "5" passes, while "5s", "", "0", "-2", "nan" and "inf" are
// rejected with 1.
int Session::run(int argc, const char* const argv[])
{
    const std::string rule(53, '-');
    out << rule << "\n\n" << "Marrowby Tool, version " << kToolVersion << "\n\n" << rule << "\n\n";
    out.flush();
    const char* program = argc > 0 && argv[0] ? argv[0] : "quillet";
    if (argc == 2 && argv[1] && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        out << "USAGE:\n" << program << " TimePerTileInSeconds\n" << kHelpText << std::flush;
        return 0;
    }
    if (argc != 2) {
        out << "USAGE:\n" << program << " TimePerTileInSeconds" << std::endl;
        if (m_options.waitForKey)
            m_options.waitForKey();
        else
            platform::waitForKey();
        return 1;
    }
    const std::string argument = argv[1];
    char* end = nullptr;
    const double secondsPerTile = std::strtod(argument.c_str(), &end);
    if (argument.empty() || end != argument.c_str() + argument.size() || !std::isfinite(secondsPerTile) ||
        !(secondsPerTile > 0.0)) {
        out << "invalid TimePerTileInSeconds given as input" << std::endl;
        return 1;
    }

    // Catches the ToolExit that safeCall throws on this thread, after it has already shut the
    // engine down.
    try {
        // A failed startup leaves no context to shut down, so it returns the engine's result
        // directly.
        RESULT r = safeCall([&] { return engine.startup(); });
        if (r != RESULT_OK) {
            reportResult(r, "main", __LINE__);
            return r;
        }
        // From here an engine context runs: every way out shuts it down.
        auto failStartup = [&](RESULT failed) {
            reportResult(failed, "main", __LINE__);
            safeCall([&] { return engine.shutdown(); });
            return static_cast<int>(failed);
        };
        // Failures here are not fatal: zero sizes fall back to 640 by 480 for the window and to
        // the frame's size in the loop.
        safeCall([&] { return engine.getProperty(FRAME_HEIGHT, &m_height, sizeof(m_height)); });
        safeCall([&] { return engine.getProperty(FRAME_WIDTH, &m_width, sizeof(m_width)); });
        if ((r = safeCall([&] { return engine.registerNotification(PIPELINE_STATE_CHANGED,
                                                                    &pipelineStateChangedCallback); })) != RESULT_OK)
            return failStartup(r);
        if ((r = safeCall([&] { return engine.registerNotification(LISTENING_COMPLETED,
                                                                    &listeningCompletedCallback); })) != RESULT_OK)
            return failStartup(r);
        // Action lines are printed only in text mode, so the notification is only needed there.
        if (textProgress()) {
            // The user sees the taps as text; without them the run goes on.
            r = safeCall([&] { return engine.registerNotification(ACTION_DETECTED, &actionDetectedCallback); });
            if (r != RESULT_OK)
                reportResult(r, "main", __LINE__);
        }
        // With manual switching the tool itself requests listening once the countdown ends
        // (requestListening).
        int32_t manual = MANUAL;
        if ((r = safeCall([&] { return engine.setProperty(STATE_SWITCHING_MODE, &manual, sizeof(manual)); })) !=
            RESULT_OK)
            return failStartup(r);
        bool reserved = false;
        if ((r = safeCall([&] { return engine.setProperty(RESERVED_FLAG, &reserved, sizeof(reserved)); })) !=
            RESULT_OK)
            return failStartup(r);

        const int width = m_width > 0 ? m_width : 640;
        const int height = m_height > 0 ? m_height : 480;
        cv::Mat displayImage(height, width, CV_8UC3, cv::Scalar::all(0));
        std::unique_ptr<Display> display;
        // A factory that returns nothing also leads to the headless display.
        if (m_options.makeDisplay && !m_options.headless)
            display = m_options.makeDisplay(std::string("ZARUN Gesture Interface - v. ") + kToolVersion, displayImage);
        if (!display)
            display = std::make_unique<HeadlessDisplay>();
        // A RenderingThread starts windowed, so this single toggle opens it in full screen.
        display->toggleFullscreen();

        out << "\nSTART RECORDING" << std::endl;
        // The result is not checked; whether recording runs shows later through runFolder and
        // isRecording.
        safeCall([&] { return engine.startRecording(""); });
        runFolder();

        RESULT failure = RESULT_OK;
        const LoopEnd how = displayLoop(*display, secondsPerTile, failure);
        if (how == LoopEnd::Failed) {
            reportResult(failure, "main", __LINE__);
            safeCall([&] { return engine.shutdown(); });
            // Destroying the display joins a RenderingThread's window thread.
            display.reset();
            return failure;
        }
        if (engine.isRecording())
            out << "\nRecording finalization pending..." << std::endl;
        r = safeCall([&] { return engine.shutdown(); });
        if (r != RESULT_OK) {
            reportResult(r, "main", __LINE__);
            return r;
        }
        // The marker is written only after a clean shutdown and an ordinary loop end, using the
        // folder cached during the run.
        const std::string marker = writeRecordSuccessMarker(engine.calibDataPath(), runFolder());
        if (!marker.empty())
            headlessLine("recording marked successful: " + marker);
        display.reset();
        return 0;
    } catch (const ToolExit& exit) {
        return exit.code;
    }
}

// The steps run in the order declared. A skipped poll returns to the top without touching clocks
// or drawing. The finished frame is still posted before the loop returns, so the closing text is
// shown. Keys and signals are checked last, after listening may have been requested.
Session::LoopEnd Session::displayLoop(Display& display, double secondsPerTile, RESULT& failure)
{
    LoopState loop;
    loop.secondsPerTile = secondsPerTile;
    loop.trackingSeconds = kTileCount * secondsPerTile;
    platform::ConsoleKeys consoleKeys;

    while (true) {
        const FrameStep polled = pollFrame(loop, failure);
        if (polled == FrameStep::EndFailed)
            return LoopEnd::Failed;
        if (polled == FrameStep::Skip)
            continue;
        advanceClocks(loop);
        if (!handOverAtWakeupEnd(loop))
            return LoopEnd::Normal;
        mirrorCameraImage(loop);
        if (!showTrackingTiles(loop, failure))
            return LoopEnd::Failed;
        const bool finished = drawWakeupTexts(loop);
        drawFingers(loop);
        printProgress(loop);
        display.notify(loop.shown);
        if (finished)
            return LoopEnd::Normal;
        if (!requestListening(loop, failure))
            return LoopEnd::Failed;
        if (!handleKeys(display, consoleKeys) || !continueAfterSignals())
            return LoopEnd::Normal;
    }
}

// fatal is checked before and after the poll because a notification thread may set it at any time.
// A frame is used only if its first buffer holds rows × cols × 3 bytes; 480 × 640 needs 921600.
Session::FrameStep Session::pollFrame(LoopState& loop, RESULT& failure)
{
    if (shared.fatal)
        throw ToolExit{-1};
    const RESULT r = safeCall([&] { return engine.pollFingers(loop.frame, loop.points); });
    if (shared.fatal)
        throw ToolExit{-1};
    if (r != RESULT_OK) {
        failure = r;
        return FrameStep::EndFailed;
    }
    const api::Frame& frame = loop.frame;
    if (!frame.buffer[0] || frame.rows <= 0 || frame.cols <= 0 ||
        frame.size[0] < static_cast<uint64_t>(frame.rows) * frame.cols * 3)
        return FrameStep::Skip;
    loop.camera = cv::Mat(frame.rows, frame.cols, CV_8UC3, frame.buffer[0].get());
    loop.width = m_width > 0 ? m_width : loop.camera.cols;
    loop.height = m_height > 0 ? m_height : loop.camera.rows;
    return FrameStep::Use;
}

// The wake-up clock starts at the first usable frame, not at engine startup.
void Session::advanceClocks(LoopState& loop)
{
    loop.now = clock.seconds();
    if (!loop.started) {
        loop.started = true;
        loop.wakeStart = loop.now;
    }
    loop.w = loop.now - loop.wakeStart;
    loop.state = shared.currentState;
    runFolder();
    if (loop.state == TRACKING && !loop.trackingClockRuns) {
        // Normally the hand-over started it; an engine switching on its
        // own starts it here.
        loop.trackingClockRuns = true;
        loop.trackingStart = loop.now;
    }
    loop.t = loop.trackingClockRuns ? loop.now - loop.trackingStart : 0.0;
}

// Returns true until w passes wakeupSeconds. After that, without a completed wake-up, the run ends
// normally with a message. Otherwise detection is enabled again and the candidate becomes the
// tracking zone; a failure of either is reported but the run continues. The tracking clock starts
// here unless an earlier tracking state already started it.
bool Session::handOverAtWakeupEnd(LoopState& loop)
{
    if (loop.handedOver || loop.w <= m_options.wakeupSeconds)
        return true;
    if (!shared.listeningCompleted) {
        headlessLine("wake-up failed: no wake-up within the time allowed");
        clock.sleepMs(250);
        messageBox("NO TRACKNIG RECORDED", "The zarun couldn't wakeup within the max time allowed... please try again!");
        return false;
    }
    bool enabled = true;
    RESULT r = safeCall([&] { return engine.setProperty(DETECTION_ENABLED, &enabled, sizeof(enabled)); });
    if (r != RESULT_OK)
        reportResult(r, "hand-over", __LINE__);
    Candidate3D candidate = shared.zone().centre;
    r = safeCall([&] { return engine.setProperty(TRACKING_ROI, &candidate, sizeof(candidate)); });
    if (r != RESULT_OK)
        reportResult(r, "hand-over", __LINE__);
    loop.handedOver = true;
    if (!loop.trackingClockRuns) {
        loop.trackingClockRuns = true;
        loop.trackingStart = loop.now;
    }
    return true;
}

// The display is resized to the engine's frame size, converted and mirrored left to right (flip
// code 1) so the user sees themselves as in a mirror.
void Session::mirrorCameraImage(LoopState& loop)
{
    cv::resize(loop.camera, loop.working, cv::Size(loop.width, loop.height), 0.0, 0.0, cv::INTER_LINEAR);
    // The engine's images are red first; the window and the drawings are
    // blue first.
    cv::cvtColor(loop.working, loop.working, cv::COLOR_RGB2BGR);
    cv::flip(loop.working, loop.shown, 1);
    drawStatus(loop.shown, loop.state, loop.camera.rows, loop.camera.cols);
}

// Works only while tracking with the clock running. The first finger's z replaces the zone depth
// each frame. Tile positions are generated once, on the first frame with a known zone rectangle,
// and a generation failure ends the run. A tile is replaced after secondsPerTile, and the tone
// sounds 1.5 s after it appears. The tile's x is mirrored like the image: with 640 columns, x 100
// and width 50 it is drawn at 490.
bool Session::showTrackingTiles(LoopState& loop, RESULT& failure)
{
    if (loop.state != TRACKING || !loop.trackingClockRuns)
        return true;
    const cv::Mat& camera = loop.camera;
    if (!loop.points.empty())
        shared.zoneDepth = loop.points.front().z;
    cv::Rect roi;
    const bool roiKnown =
        shared.zoneKnown && computeRoiScreenRect(engine, shared.zone(), shared.zoneDepth, roi) == RESULT_OK;
    if (roiKnown && !loop.positionsTried) {
        loop.positionsTried = true;
        const RESULT r = generateTilePositions(camera.cols, camera.rows, roi, loop.positions,
                                               [this] { return clock.cpuTicks(); });
        if (r != RESULT_OK) {
            failure = r;
            return false;
        }
    }
    if (roiKnown && loop.positions.size() == kTileCount &&
        (loop.tileIndex < 0 || loop.t - loop.tileShownAt > loop.secondsPerTile))
        showNextTile(loop, roi);
    if (loop.tileIndex >= 0 && !loop.toneSounded && loop.t - loop.tileShownAt > 1.5) {
        loop.toneSounded = true;
        if (m_options.beep)
            m_options.beep();
        else
            platform::beep();
    }
    if (loop.tileIndex >= 0 && loop.t < loop.trackingSeconds) {
        const cv::Rect& tile = loop.tile;
        const cv::Rect onScreen(camera.cols - tile.x - tile.width, tile.y, tile.width, tile.height);
        cv::rectangle(loop.shown, onScreen, loop.toneSounded ? kGreen : kBlue, loop.toneSounded ? 6 : 2, cv::LINE_8);
        blendRect(loop.shown, cv::Mat(tile.height, tile.width, CV_8UC3, kGreen), onScreen.tl(), 1.0f, 0.8f);
    }
    return true;
}

// The tile is 40% of the zone rectangle, placed at a random offset inside it: a 200 × 100 zone
// gives an 80 × 40 tile with offX from 0 to 120 and offY from 0 to 60. A zero tick count is
// replaced by a fixed non-zero seed. The log opens with the first tile once the recording folder
// is known, with its name appended directly to the folder string. Each line is flushed at once.
void Session::showNextTile(LoopState& loop, const cv::Rect& roi)
{
    loop.tileIndex = std::min(loop.tileIndex + 1, kTileCount - 1);
    const int tileW = static_cast<int>(0.4f * static_cast<float>(roi.width));
    const int tileH = static_cast<int>(0.4f * static_cast<float>(roi.height));
    const int64_t ticks = clock.cpuTicks();
    cv::RNG rng(ticks == 0 ? 0xFFFFFFFFu : static_cast<uint64_t>(ticks));
    const int offX = uniformOrLower(rng, 0, roi.width - tileW);
    const int offY = uniformOrLower(rng, 0, roi.height - tileH);
    const cv::Point& at = loop.positions[loop.tileIndex];
    loop.tile = cv::Rect(at.x + offX, at.y + offY, tileW, tileH);
    loop.tileShownAt = loop.t;
    loop.toneSounded = false;
    const std::string folder = runFolder();
    if (!loop.tileLog.is_open() && !folder.empty()) {
        loop.tileLog.open(folder + "tile_log.log", std::ios::trunc);
        loop.tileLog << "Time Stamp\txloc\tyloc\tTileW\tTileH\n";
    }
    if (loop.tileLog.is_open()) {
        const cv::Rect& tile = loop.tile;
        loop.tileLog << loop.frame.timeStamp[0] << '\t' << tile.x << '\t' << tile.y << '\t' << tile.width << '\t'
                     << tile.height << '\n';
        loop.tileLog.flush();
    }
}

bool Session::drawWakeupTexts(LoopState& loop)
{
    const int width = loop.width;
    const int height = loop.height;
    const int textX = static_cast<int>(std::lround(0.1 * width));
    if (loop.state == TRACKING && loop.trackingClockRuns) {
        // The tiles are the tracking frame's drawing.
    } else if (loop.countdown > 0.0) {
        cv::rectangle(loop.shown, cv::Rect(width / 2 - 80, height / 2 - 120, 200, 200), kBlack, cv::FILLED);
        drawText(loop.shown, std::to_string(static_cast<int>(loop.countdown) + 1), {width / 2, height / 2}, 3.0,
                 kGreen);
    } else if (!loop.handedOver) {
        drawText(loop.shown, "Please wake up system", {textX, height / 2}, 3.0, kGreen);
    }
    bool finished = false;
    if (loop.handedOver && loop.t >= loop.trackingSeconds) {
        drawText(loop.shown, "Please put your hand down. Thank you!", {textX, height / 2}, 2.0, kGreen);
        finished = true;
    }
    loop.countdown = 3.0 - loop.w;
    return finished;
}

// The dot radius follows the first finger's depth: z0 = 400 gives 32, z0 = 800 gives 17. Above
// about 1227 the radius falls below 1 and no dot is drawn. Points the engine cannot project are
// skipped. The column is mirrored as width - 1 - col × sx. A finger line is printed at most once a
// second.
void Session::drawFingers(LoopState& loop)
{
    // The fingers where the user sees them: projected into the camera
    // image, scaled to the display and mirrored like it.
    if (loop.points.empty())
        return;
    const int width = loop.width;
    const int height = loop.height;
    const float z0 = loop.points.front().z;
    const int radius = static_cast<int>((800.0f - z0) * 30.0f / 800.0f + 17.0f);
    for (const api::Point3D& p : loop.points) {
        float row = 0.0f;
        float col = 0.0f;
        float disparity = 0.0f;
        if (radius < 1 || engine.to2D(p.x, p.y, p.z, row, col, disparity) != RESULT_OK)
            continue;
        const double sx = static_cast<double>(width) / loop.camera.cols;
        const double sy = static_cast<double>(height) / loop.camera.rows;
        const cv::Point at(static_cast<int>(std::lround(width - 1 - col * sx)), static_cast<int>(std::lround(row * sy)));
        cv::circle(loop.shown, at, radius, cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_8);
    }
    if (loop.now - loop.lastFingerPrint >= 1.0) {
        loop.lastFingerPrint = loop.now;
        const api::Point3D& first = loop.points.front();
        std::ostringstream line;
        line << "finger at x " << first.x << " y " << first.y << " z " << first.z << " mm";
        headlessLine(line.str());
    }
}

// The queued lines are swapped out under the lock and printed after it, so notification threads
// never wait on the output stream.
void Session::printProgress(LoopState& loop)
{
    std::vector<std::string> events;
    {
        std::lock_guard<std::mutex> lock(m_eventLinesMutex);
        events.swap(m_eventLines);
    }
    for (const std::string& line : events)
        headlessLine(line);
    if (loop.state != loop.printedState) {
        loop.printedState = loop.state;
        headlessLine(std::string("state: ") + stateWord(loop.state));
    }
    if (shared.listeningCompleted && !loop.printedWakeup) {
        loop.printedWakeup = true;
        const Candidate3D c = shared.zone().centre;
        std::ostringstream line;
        line << "wake-up completed: finger at x " << c.x << " y " << c.y << " z " << c.z << " mm";
        headlessLine(line.str());
    }
}

// Runs once, on the first frame whose countdown is no longer positive. currentState is set before
// the engine call so the loop shows listening at once. listeningRequested is set even on failure,
// and a failure ends the loop.
bool Session::requestListening(LoopState& loop, RESULT& failure)
{
    if (loop.countdown > 0.0 || loop.listeningRequested)
        return true;
    bool enabled = true;
    RESULT r = safeCall([&] { return engine.setProperty(DETECTION_ENABLED, &enabled, sizeof(enabled)); });
    if (r == RESULT_OK) {
        shared.currentState = LISTENING_COARSE;
        int32_t listening = LISTENING_COARSE;
        r = safeCall([&] { return engine.setProperty(STATE, &listening, sizeof(listening)); });
    }
    loop.listeningRequested = true;
    if (r != RESULT_OK) {
        failure = r;
        return false;
    }
    return true;
}

// The console, or the options' key function, has priority; the window's key is read only when the
// console gave none. Capitals are folded, so "F" also toggles full screen, and 27 (Esc) ends the
// run.
bool Session::handleKeys(Display& display, platform::ConsoleKeys& consoleKeys)
{
    int key = -1;
    if (m_options.consoleKey)
        key = m_options.consoleKey();
    else if (consoleKeys.keyWaiting())
        key = consoleKeys.readKey();
    if (key == -1)
        key = display.getKey();
    if (key >= 'A' && key <= 'Z')
        key += 'a' - 'A';
    if (key == 27)
        return false;
    if (key == 'f')
        display.toggleFullscreen();
    return true;
}

bool Session::continueAfterSignals()
{
    const int signal = InterruptSignals::received();
    if (signal == 0)
        return true;
    out << "\n" << (signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal")
        << " received: ending the run" << std::endl;
    return false;
}

} // namespace

// Null when no run is active.
ToolShared* activeShared()
{
    const auto session = currentSession();
    return session ? &session->shared : nullptr;
}

// Each callback does nothing outside a run.
void pipelineStateChangedCallback()
{
    if (const auto session = currentSession())
        session->onStateChanged();
}

void listeningCompletedCallback(void* data, size_t size)
{
    if (const auto session = currentSession())
        session->onListeningCompleted(data, size);
}

void actionDetectedCallback(void* data, size_t size)
{
    if (const auto session = currentSession())
        session->onActionDetected(data, size);
}

// Marks the given folder when it exists. Otherwise it takes the last of the consecutively numbered
// CALIB_DATA/Videos/n folders: with 1, 2, 3 and 5 present it picks 3. Returns the marker's path,
// or an empty string when no folder is found or the write fails.
std::string writeRecordSuccessMarker(const std::string& calibDataPath, const std::string& recordingFolder)
{
    std::error_code ec;
    fs::path folder;
    if (!recordingFolder.empty() && fs::is_directory(recordingFolder, ec)) {
        folder = recordingFolder;
    } else {
        const fs::path videos = fs::path(calibDataPath) / "Videos";
        if (calibDataPath.empty() || !fs::is_directory(videos, ec))
            return {};
        int n = 1;
        while (fs::is_directory(videos / std::to_string(n), ec))
            ++n;
        if (n - 1 < 1)
            return {};
        folder = videos / std::to_string(n - 1);
    }
    const fs::path marker = folder / "RecordSuccess.sta";
    std::ofstream file(marker, std::ios::binary | std::ios::trunc);
    file << "Video has been recorded successfully";
    file.close();
    return file ? marker.string() : std::string();
}

// The signal handlers stay installed for the whole run. After the session is unpublished, the loop
// waits up to about 5 seconds (5000 × 1 ms) for notification calls that still hold it.
int runTool(int argc, const char* const argv[], const ToolOptions& options)
{
    if (options.engine == nullptr)
        return RESULT_FAILURE;
    const InterruptSignals signals;
    auto session = std::make_shared<Session>(options);
    {
        std::lock_guard<std::mutex> lock(g_sessionMutex);
        g_session = session;
    }
    const int code = session->run(argc, argv);
    {
        std::lock_guard<std::mutex> lock(g_sessionMutex);
        g_session.reset();
    }
    // A notification already running holds the session (and calls the
    // engine): let it finish before the caller may free the engine.
    for (int i = 0; i < 5000 && session.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return code;
}

} // namespace halvern_sdk::quillet
