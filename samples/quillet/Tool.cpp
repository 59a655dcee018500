#include "samples/quillet/Tool.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "platform/console/Console.h"
#include "samples/quillet/ToolDrawing.h"

namespace halvern_sdk::quillet {

namespace api = zarun::api;
using namespace zarun;  // property, event and state names
namespace fs = std::filesystem;
using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;

double TickClock::seconds()
{
    return static_cast<double>(cv::getTickCount()) / cv::getTickFrequency();
}

void TickClock::sleepMs(int milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int64_t TickClock::cpuTicks()
{
    return cv::getCPUTickCount();
}

PhysicalROI ToolShared::zone()
{
    std::lock_guard<std::mutex> lock(zoneMutex);
    return trackedZone;
}

namespace {

// Ends the run from deep inside the main thread's calls (an engine
// exception), after the engine was shut down.
struct ToolExit {
    int code;
};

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

class Session {
public:
    explicit Session(const ToolOptions& options)
        : engine(*options.engine), clock(options.clock ? *options.clock : m_tickClock),
          out(options.out ? *options.out : std::cout), m_options(options),
          m_mainThread(std::this_thread::get_id())
    {
    }

    int run(int argc, const char* const argv[]);
    void onStateChanged();
    void onListeningCompleted(void* data, size_t size);

    ToolShared shared;
    EngineCalls& engine;
    ToolClock& clock;
    std::ostream& out;

private:
    enum class LoopEnd { Normal, Failed };

    RESULT safeCall(const std::function<RESULT()>& call);
    void reportResult(RESULT result, const char* where, int line);
    void messageBox(const std::string& caption, const std::string& text);
    LoopEnd displayLoop(Display& display, double secondsPerTile, RESULT& failure);
    std::string runFolder();
    void headlessLine(const std::string& text);

    TickClock m_tickClock;
    const ToolOptions& m_options;
    const std::thread::id m_mainThread;
    int32_t m_width = 0;
    int32_t m_height = 0;
    std::string m_recordingFolder;
};

std::mutex g_sessionMutex;
std::shared_ptr<Session> g_session;

std::shared_ptr<Session> currentSession()
{
    std::lock_guard<std::mutex> lock(g_sessionMutex);
    return g_session;
}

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

void Session::messageBox(const std::string& caption, const std::string& text)
{
    if (m_options.messageBox)
        m_options.messageBox(caption, text);
    else
        platform::showMessage(caption, text);
}

void Session::headlessLine(const std::string& text)
{
    if (m_options.headless || !m_options.makeDisplay)
        out << text << std::endl;
}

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

int Session::run(int argc, const char* const argv[])
{
    const std::string rule(53, '-');
    out << rule << "\n\n" << "Marrowby Tool, version " << kToolVersion << "\n\n" << rule << "\n\n";
    out.flush();
    if (argc != 2) {
        out << "USAGE:\n" << (argc > 0 && argv[0] ? argv[0] : "quillet") << " TimePerTileInSeconds" << std::endl;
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

    try {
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
        safeCall([&] { return engine.getProperty(FRAME_HEIGHT, &m_height, sizeof(m_height)); });
        safeCall([&] { return engine.getProperty(FRAME_WIDTH, &m_width, sizeof(m_width)); });
        if ((r = safeCall([&] { return engine.registerNotification(PIPELINE_STATE_CHANGED,
                                                                    &pipelineStateChangedCallback); })) != RESULT_OK)
            return failStartup(r);
        if ((r = safeCall([&] { return engine.registerNotification(LISTENING_COMPLETED,
                                                                    &listeningCompletedCallback); })) != RESULT_OK)
            return failStartup(r);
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
        if (m_options.makeDisplay && !m_options.headless)
            display = m_options.makeDisplay(std::string("ZARUN Gesture Interface - v. ") + kToolVersion, displayImage);
        if (!display)
            display = std::make_unique<HeadlessDisplay>();
        display->toggleFullscreen();

        out << "\nSTART RECORDING" << std::endl;
        safeCall([&] { return engine.startRecording(""); });
        runFolder();

        RESULT failure = RESULT_OK;
        const LoopEnd how = displayLoop(*display, secondsPerTile, failure);
        if (how == LoopEnd::Failed) {
            reportResult(failure, "main", __LINE__);
            safeCall([&] { return engine.shutdown(); });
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
        const std::string marker = writeRecordSuccessMarker(engine.calibDataPath(), runFolder());
        if (!marker.empty())
            headlessLine("recording marked successful: " + marker);
        display.reset();
        return 0;
    } catch (const ToolExit& exit) {
        return exit.code;
    }
}

Session::LoopEnd Session::displayLoop(Display& display, double secondsPerTile, RESULT& failure)
{
    api::Frame frame;
    std::vector<api::Point3D> points;
    cv::Mat working;
    cv::Mat shown;
    bool started = false;
    double wakeStart = 0.0;
    double countdown = 3.0;
    bool listeningRequested = false;
    bool handedOver = false;
    bool trackingClockRuns = false;
    double trackingStart = 0.0;
    // Tiles.
    std::vector<cv::Point> positions;
    bool positionsTried = false;
    int tileIndex = -1;
    double tileShownAt = 0.0;
    bool toneSounded = false;
    cv::Rect tile;
    std::ofstream tileLog;
    // Text progress.
    int32_t printedState = -2;
    bool printedWakeup = false;
    double lastFingerPrint = -1e9;

    platform::ConsoleKeys consoleKeys;
    const double trackingSeconds = kTileCount * secondsPerTile;

    while (true) {
        if (shared.fatal)
            throw ToolExit{-1};
        RESULT r = safeCall([&] { return engine.pollFingers(frame, points); });
        if (shared.fatal)
            throw ToolExit{-1};
        if (r != RESULT_OK) {
            failure = r;
            return LoopEnd::Failed;
        }
        if (!frame.buffer[0] || frame.rows <= 0 || frame.cols <= 0 ||
            frame.size[0] < static_cast<uint64_t>(frame.rows) * frame.cols * 3)
            continue;
        const cv::Mat camera(frame.rows, frame.cols, CV_8UC3, frame.buffer[0].get());
        const int width = m_width > 0 ? m_width : camera.cols;
        const int height = m_height > 0 ? m_height : camera.rows;

        const double now = clock.seconds();
        if (!started) {
            started = true;
            wakeStart = now;
        }
        const double w = now - wakeStart;
        const int32_t state = shared.currentState;
        runFolder();
        if (state == TRACKING && !trackingClockRuns) {
            // Normally the hand-over started it; an engine switching on its
            // own starts it here.
            trackingClockRuns = true;
            trackingStart = now;
        }
        const double t = trackingClockRuns ? now - trackingStart : 0.0;

        if (!handedOver && w > kWakeupSeconds) {
            if (!shared.listeningCompleted) {
                headlessLine("wake-up failed: no wake-up within the time allowed");
                clock.sleepMs(250);
                messageBox("NO TRACKNIG RECORDED",
                           "The zarun couldn't wakeup within the max time allowed... please try again!");
                return LoopEnd::Normal;
            }
            bool enabled = true;
            r = safeCall([&] { return engine.setProperty(DETECTION_ENABLED, &enabled, sizeof(enabled)); });
            if (r != RESULT_OK)
                reportResult(r, "hand-over", __LINE__);
            Candidate3D candidate = shared.zone().centre;
            r = safeCall([&] { return engine.setProperty(TRACKING_ROI, &candidate, sizeof(candidate)); });
            if (r != RESULT_OK)
                reportResult(r, "hand-over", __LINE__);
            handedOver = true;
            if (!trackingClockRuns) {
                trackingClockRuns = true;
                trackingStart = now;
            }
        }

        cv::resize(camera, working, cv::Size(width, height), 0.0, 0.0, cv::INTER_LINEAR);
        cv::flip(working, shown, 1);
        drawStatus(shown, state, camera.rows, camera.cols);

        const int textX = static_cast<int>(std::lround(0.1 * width));
        bool finished = false;
        if (state == TRACKING && trackingClockRuns) {
            if (!points.empty())
                shared.zoneDepth = points.front().z;
            cv::Rect roi;
            const bool roiKnown = shared.zoneKnown &&
                                  computeRoiScreenRect(engine, shared.zone(), shared.zoneDepth, roi) == RESULT_OK;
            if (roiKnown && !positionsTried) {
                positionsTried = true;
                r = generateTilePositions(camera.cols, camera.rows, roi, positions,
                                          [this] { return clock.cpuTicks(); });
                if (r != RESULT_OK) {
                    failure = r;
                    return LoopEnd::Failed;
                }
            }
            if (roiKnown && positions.size() == kTileCount &&
                (tileIndex < 0 || t - tileShownAt > secondsPerTile)) {
                tileIndex = std::min(tileIndex + 1, kTileCount - 1);
                const int tileW = static_cast<int>(0.4f * static_cast<float>(roi.width));
                const int tileH = static_cast<int>(0.4f * static_cast<float>(roi.height));
                const int64_t ticks = clock.cpuTicks();
                cv::RNG rng(ticks == 0 ? 0xFFFFFFFFu : static_cast<uint64_t>(ticks));
                const int offX = uniformOrLower(rng, 0, roi.width - tileW);
                const int offY = uniformOrLower(rng, 0, roi.height - tileH);
                tile = cv::Rect(positions[tileIndex].x + offX, positions[tileIndex].y + offY, tileW, tileH);
                tileShownAt = t;
                toneSounded = false;
                const std::string folder = runFolder();
                if (!tileLog.is_open() && !folder.empty()) {
                    tileLog.open(folder + "tile_log.log", std::ios::trunc);
                    tileLog << "Time Stamp\txloc\tyloc\tTileW\tTileH\n";
                }
                if (tileLog.is_open()) {
                    tileLog << frame.timeStamp[0] << '\t' << tile.x << '\t' << tile.y << '\t' << tile.width << '\t'
                            << tile.height << '\n';
                    tileLog.flush();
                }
            }
            if (tileIndex >= 0 && !toneSounded && t - tileShownAt > 1.5) {
                toneSounded = true;
                if (m_options.beep)
                    m_options.beep();
                else
                    platform::beep();
            }
            if (tileIndex >= 0 && t < trackingSeconds) {
                const cv::Rect onScreen(camera.cols - tile.x - tile.width, tile.y, tile.width, tile.height);
                cv::rectangle(shown, onScreen, toneSounded ? kGreen : kBlue, toneSounded ? 6 : 2, cv::LINE_8);
                blendRect(shown, cv::Mat(tile.height, tile.width, CV_8UC3, kGreen), onScreen.tl(), 1.0f, 0.8f);
            }
        } else if (countdown > 0.0) {
            cv::rectangle(shown, cv::Rect(width / 2 - 80, height / 2 - 120, 200, 200), kBlack, cv::FILLED);
            drawText(shown, std::to_string(static_cast<int>(countdown) + 1), {width / 2, height / 2}, 3.0, kGreen);
        } else if (!handedOver) {
            drawText(shown, "Please wake up system", {textX, height / 2}, 3.0, kGreen);
        }
        if (handedOver && t >= trackingSeconds) {
            drawText(shown, "Please put your hand down. Thank you!", {textX, height / 2}, 2.0, kGreen);
            finished = true;
        }
        countdown = 3.0 - w;

        // The fingers where the user sees them: projected into the camera
        // image, scaled to the display and mirrored like it.
        if (!points.empty()) {
            const float z0 = points.front().z;
            const int radius = static_cast<int>((800.0f - z0) * 30.0f / 800.0f + 17.0f);
            for (const api::Point3D& p : points) {
                float row = 0.0f;
                float col = 0.0f;
                float disparity = 0.0f;
                if (radius < 1 || engine.to2D(p.x, p.y, p.z, row, col, disparity) != RESULT_OK)
                    continue;
                const double sx = static_cast<double>(width) / camera.cols;
                const double sy = static_cast<double>(height) / camera.rows;
                const cv::Point at(static_cast<int>(std::lround(width - 1 - col * sx)),
                                   static_cast<int>(std::lround(row * sy)));
                cv::circle(shown, at, radius, cv::Scalar(0, 0, 255), cv::FILLED, cv::LINE_8);
            }
            if (now - lastFingerPrint >= 1.0) {
                lastFingerPrint = now;
                std::ostringstream line;
                line << "finger at x " << points.front().x << " y " << points.front().y << " z "
                     << points.front().z << " mm";
                headlessLine(line.str());
            }
        }
        if (state != printedState) {
            printedState = state;
            headlessLine(std::string("state: ") + stateWord(state));
        }
        if (shared.listeningCompleted && !printedWakeup) {
            printedWakeup = true;
            const Candidate3D c = shared.zone().centre;
            std::ostringstream line;
            line << "wake-up completed: finger at x " << c.x << " y " << c.y << " z " << c.z << " mm";
            headlessLine(line.str());
        }

        display.notify(shown);
        if (finished)
            return LoopEnd::Normal;

        if (countdown <= 0.0 && !listeningRequested) {
            bool enabled = true;
            r = safeCall([&] { return engine.setProperty(DETECTION_ENABLED, &enabled, sizeof(enabled)); });
            if (r == RESULT_OK) {
                shared.currentState = LISTENING_COARSE;
                int32_t listening = LISTENING_COARSE;
                r = safeCall([&] { return engine.setProperty(STATE, &listening, sizeof(listening)); });
            }
            listeningRequested = true;
            if (r != RESULT_OK) {
                failure = r;
                return LoopEnd::Failed;
            }
        }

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
            return LoopEnd::Normal;
        if (key == 'f')
            display.toggleFullscreen();
    }
}

} // namespace

ToolShared* activeShared()
{
    const auto session = currentSession();
    return session ? &session->shared : nullptr;
}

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

int runTool(int argc, const char* const argv[], const ToolOptions& options)
{
    if (options.engine == nullptr)
        return RESULT_FAILURE;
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
