// Per-pair overhead of the engine's detection thread with a pass-through top
// pipeline: from the camera's delivery of a pair through processing (a copy
// of both images into the frame), publishing and signalling to the host's
// PollFingers copy of two 640 x 480 colour images. The goal is well under
// 1 ms per pair.
#include <benchmark/benchmark.h>


#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/DataFolders.h"
#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/ErrorReport.h"
#include "tools/fixtures/CalibrationFixture.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/api/ContextSeams.h"
#include "zarun/api/ZarunApi.h"
#include "zarun/pipeline/DetectionPipeline.h"

namespace detection_thread_bench {

using namespace halvern_sdk;
namespace fs = std::filesystem;

// The pair's size in one place: both buffers of the source and the byte count reported at the end
// follow these three values.
constexpr int kRows = 480;
constexpr int kCols = 640;
// One 8-bit three-channel image: 480 × 640 × 3 = 921600 bytes.
constexpr size_t kBytes = kRows * kCols * 3;

// Hands out one pair per ticket the benchmark gives, with a fresh time stamp;
// without a ticket it answers "no pair in time" after a short wait, as a
// camera does.
class TicketSource : public zarun::api::FrameSource {
public:
    // A counting semaphore shared through a shared_ptr between the benchmark loop, which gives,
    // and whatever calls encodedPair on a source made by the factory, which takes.
    struct Tickets {
        std::mutex mutex;
        std::condition_variable issued;
        int count = 0;
        // The count is raised under the lock, but the notification comes after the lock is
        // released, so the woken taker does not block at once on the mutex.
        void give()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++count;
            }
            issued.notify_one();
        }
        bool take()
        {
            std::unique_lock<std::mutex> lock(mutex);
            // The predicate form returns false only if the count is still zero after 10 ms. It
            // also covers a ticket given before the wait began and spurious wake-ups.
            if (!issued.wait_for(lock, std::chrono::milliseconds(10), [this] { return count > 0; }))
                return false;
            --count;
            return true;
        }
    };

    // Each buffer is filled once, with 40 for the master and 41 for the slave. Every pair handed
    // out uses these same buffers, and only the time stamp changes.
    explicit TicketSource(std::shared_ptr<Tickets> tickets) : m_tickets(std::move(tickets))
    {
        for (int camera = 0; camera < 2; ++camera) {
            m_pair.buffer[camera] = std::shared_ptr<uint8_t[]>(new uint8_t[kBytes]);
            std::memset(m_pair.buffer[camera].get(), 40 + camera, kBytes);
            m_pair.size[camera] = kBytes;
        }
        m_pair.rows = kRows;
        m_pair.cols = kCols;
    }
    // Sets capture settings that agree with the pair this source hands out: 640 × 480 at 30 per
    // second.
    RESULT start() override
    {
        video_capture::CAPTURE_SETTING settings;
        settings.frameHeight = kRows;
        settings.frameWidth = kCols;
        settings.frameRate = 30;
        video_capture::api::SetCaptureSettings(settings);
        return RESULT_OK;
    }
    video_capture::VC_RESULT encodedPair(video_capture::CameraFrame& out) override
    {
        // Without a ticket within 10 ms the call fails, which is the "no pair in time" answer.
        if (!m_tickets->take()) return video_capture::VC_FAILURE;
        // Steps of 33 give 33, 66, 99, and so on. That is about 30 pairs per second, matching the
        // frame rate set in start, and both cameras share the same stamp.
        m_timeStamp += 33;
        m_pair.timeStamp = {m_timeStamp, m_timeStamp};
        out = m_pair;
        return video_capture::VC_OK;
    }
    video_capture::VC_RESULT decodedPair(video_capture::CameraFrame& out) override
    {
        // Both paths give the same pair, so the figure does not depend on which one the engine
        // asks for.
        return encodedPair(out);
    }
    void release() override {}

private:
    std::shared_ptr<Tickets> m_tickets;
    video_capture::CameraFrame m_pair;
    uint64_t m_timeStamp = 0;
};

// Puts the pair's pixels into the frame, as decoding would, and reports one finger.
class PassThroughPipeline : public zarun::DetectionPipeline {
public:
    PassThroughPipeline()
        : DetectionPipeline("PassThroughPipeline", zarun::PIPELINE_MODE_ONLINE, params(), "")
    {
    }
    RESULT registerCallback(zarun::EventCallback callback) override
    {
        m_eventCallback = std::move(callback);
        return RESULT_OK;
    }
    RESULT getModules(std::vector<zarun::BaseModule*>&) override { return RESULT_OK; }
    RESULT initImpl() override { return RESULT_OK; }
    RESULT resetImpl() override { return RESULT_OK; }
    RESULT getInfo(zarun::PIPELINE_INFO&) override { return RESULT_OK; }
    RESULT processImpl(const video_capture::CameraFrame& pair, data_abstraction::ZarunFrame& frame,
                       data_abstraction::ICandidates3D** output,
                       data_abstraction::ParameterSet*) override
    {
        // The frame is allocated only when its size differs from the pair's. After the first pair
        // the same 921600-byte images are reused.
        if (frame.size[0] != pair.size[0]) frame.allocate(pair.rows, pair.cols, pair.size[0]);
        for (int camera = 0; camera < 2; ++camera) {
            std::memcpy(frame.image[camera], pair.buffer[camera].get(), pair.size[camera]);
            frame.timeStamp[camera] = pair.timeStamp[camera];
        }
        // The candidate at (1, 2, 300) is created only when the caller passes a null output. A
        // non-null one is left untouched.
        if (*output == nullptr) {
            *output = new data_abstraction::ListCandidates3D();
            (*output)->add(data_abstraction::Candidate3D(1.0f, 2.0f, 300.0f, 0, 0, 0, 1.0f, 0));
        }
        return RESULT_OK;
    }

private:
    // Camera parameters with the same 480 × 640 frame as the source.
    static data_abstraction::PIPELINE_PARAMS params()
    {
        data_abstraction::PIPELINE_PARAMS p;
        p.cameraParams.set("frame_height", static_cast<unsigned>(kRows));
        p.cameraParams.set("frame_width", static_cast<unsigned>(kCols));
        return p;
    }
};

// The data folders with a calibration and a parameter file, as the start-up
// requires.
bool prepareDataFolders()
{
    const bench::DataFolders& folders = bench::dataFolders();
    // Either failure makes the benchmark skip instead of starting the engine without its files.
    if (!folders.ok || fixtures::writeStereoCalibration(folders.calib) != RESULT_OK) return false;
    // The written file's state is not checked. Its pipeline "BENCH" declares the same 480 × 640
    // frame.
    std::ofstream(folders.zarun / "ParametersFile.xml")
        << "<zarun><pipeline name=\"BENCH\"><camera>"
           "<frame_height type=\"UINT\">480</frame_height>"
           "<frame_width type=\"UINT\">640</frame_width></camera></pipeline></zarun>\n";
    return true;
}

void BM_DetectionThreadPerPair(benchmark::State& state)
{
    data_abstraction::setLogSink([](const char*, const char*, int) {});
    if (!prepareDataFolders()) {
        state.SkipWithError("no data folders");
        return;
    }
    zarun::api::ContextSeams seams;
    auto tickets = std::make_shared<TicketSource::Tickets>();
    // The factory captures the tickets, so every source it makes shares the one counter this loop
    // gives into.
    seams.frameSource = [tickets] { return std::make_unique<TicketSource>(tickets); };
    seams.topPipeline = [] { return new PassThroughPipeline(); };
    // The seams are installed before start-up and cleared again on every path out of this
    // function.
    zarun::api::setContextSeams(std::move(seams));
    if (zarun::api::ZarunStartup() != RESULT_OK) {
        state.SkipWithError("engine did not start");
        // Clearing here keeps these factories from staying in place after a failed start.
        zarun::api::setContextSeams({});
        return;
    }
    zarun::api::Frame frame;
    std::vector<zarun::api::Point3D> points;
    for (auto _ : state) {
        // One ticket per iteration, so each timed iteration covers exactly one pair from delivery
        // to PollFingers returning.
        tickets->give();  // the camera delivers the next pair
        if (zarun::api::PollFingers(frame, points) != RESULT_OK) {
            state.SkipWithError("poll failed");
            break;
        }
        benchmark::DoNotOptimize(frame.buffer[0].get());
    }
    // One item per pair. The bytes are the two images: 2 × 921600 = 1843200 per pair.
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kBytes));
    // The engine is shut down before its seams are removed.
    zarun::api::ZarunShutdown();
    zarun::api::setContextSeams({});
    data_abstraction::setLogSink([](const char*, const char*, int) {});
}
BENCHMARK(BM_DetectionThreadPerPair)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace detection_thread_bench
