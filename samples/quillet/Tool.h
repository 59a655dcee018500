#pragma once
// The Marrowby Tool: starts the engine and a recording, guides the user
// through the wake-up gesture and the target tiles on the live master image,
// and marks the recording as successful at the end.
//
// Threads: the main thread runs `runTool` and its display loop; the engine's
// notification threads run the two callbacks, which exchange the values of
// ToolShared with the loop (atomics; the zone under its mutex).

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/Candidates.h"
#include "samples/quillet/EngineCalls.h"
#include "samples/quillet/RenderingThread.h"

namespace halvern_sdk::quillet {

inline constexpr const char* kToolVersion = "0.1.1287.0";
inline constexpr double kWakeupSeconds = 28.5;
inline constexpr int kTileCount = 16;

// Seconds for the wake-up and tracking clocks, and the pause before the
// wake-up failure message. Tests drive it from frame time.
class ToolClock {
public:
    virtual ~ToolClock() = default;
    virtual double seconds() = 0;
    virtual void sleepMs(int milliseconds) = 0;
    // The seed source of the tile generator.
    virtual int64_t cpuTicks() = 0;
};

class TickClock final : public ToolClock {
public:
    double seconds() override;
    void sleepMs(int milliseconds) override;
    int64_t cpuTicks() override;
};

// What the run is given; every member has a working default but the engine.
struct ToolOptions {
    EngineCalls* engine = nullptr;
    ToolClock* clock = nullptr;  // null: TickClock
    // Makes the window; null or `headless`: no window, progress as text.
    std::function<std::unique_ptr<Display>(const std::string& title, const cv::Mat& image)> makeDisplay;
    bool headless = false;
    std::ostream* out = nullptr;  // null: standard output
    std::function<void(const std::string& caption, const std::string& text)> messageBox;
    std::function<int()> waitForKey;   // the USAGE pause
    std::function<int()> consoleKey;   // non-blocking; -1 for none
    std::function<void()> beep;
    // The clock's seconds from the first frame to the hand-over. Tests whose
    // engine runs many times slower (under a sanitizer) shorten it.
    double wakeupSeconds = kWakeupSeconds;
};

// The values the engine's notification threads share with the loop.
struct ToolShared {
    std::atomic<int32_t> currentState{-1};
    std::mutex zoneMutex;
    data_abstraction::PhysicalROI trackedZone;  // under zoneMutex
    std::atomic<float> zoneDepth{0.0f};
    std::atomic<bool> zoneKnown{false};
    std::atomic<bool> listeningCompleted{false};
    // Set when a wrapped call on a notification thread met an engine
    // exception: the engine is shut down already and the run ends with -1.
    std::atomic<bool> fatal{false};

    data_abstraction::PhysicalROI zone();
};

// The program. Exit codes: 0 after a normal run or the help (-h, --help), 1
// for a bad command line, a failing engine call's result, -1 after an engine
// exception.
int runTool(int argc, const char* const argv[], const ToolOptions& options);

// The notifications the tool registers. They act on the run in progress and
// do nothing when none is.
void pipelineStateChangedCallback();
void listeningCompletedCallback(void* data, size_t size);
// Registered without a window only: the action events (tap, steady hold,
// flick, with their position) become lines of the text progress, a flick
// once per attempt however many frames the engine reports it in.
void actionDetectedCallback(void* data, size_t size);

// Puts "RecordSuccess.sta" into `recordingFolder` when given and existing,
// else into the highest folder of the unbroken sequence "Videos/1/",
// "Videos/2/", ... below `calibDataPath`. The path written, or empty.
std::string writeRecordSuccessMarker(const std::string& calibDataPath, const std::string& recordingFolder);

// The run's shared values (for tests; null when no run is in progress).
ToolShared* activeShared();

} // namespace halvern_sdk::quillet
