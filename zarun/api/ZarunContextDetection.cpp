#include "zarun/api/ZarunContext.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>

#include "video_capture/VideoCaptureApi.h"
#include "zarun/api/ZarunContextInternal.h"
#include "zarun/pipeline/DetectionPipeline.h"

// The detection thread and the host's poll of its results.

namespace halvern_sdk::zarun::api {

using namespace detail;

using data_abstraction::Candidate3D;
using video_capture::CameraFrame;

namespace {

// What the host's poll waits beyond the camera's silence limit: the
// detection thread notices the silence within one more fetch (the camera
// layer's own wait), so a poll that waited this long finds a thread that
// runs but publishes nothing.
constexpr std::chrono::milliseconds POLL_GRACE{3000};

// True for a fetch that brought no usable pair but may be followed by one.
bool missedPair(video_capture::VC_RESULT fetched)
{
    return fetched == video_capture::VC_NO_PAIR_IN_TIME || fetched == video_capture::VC_FAILURE ||
           fetched == video_capture::VC_NOT_DECODABLE;
}

} // namespace

// Watches the camera from the detection thread: a run of missed pairs is
// reported once per kind (none in time, not decodable), and a silence longer
// than the limit ends detection.
class ZarunContext::CameraWatch {
public:
    explicit CameraWatch(std::chrono::milliseconds limit)
        : m_limit(limit), m_lastPair(std::chrono::steady_clock::now())
    {
    }

    void pairArrived()
    {
        m_lastPair = std::chrono::steady_clock::now();
        if (m_timeoutsReported || m_decodeFailuresReported)
            ZARUN_REPORT_INFO("Frame pairs from the camera arrive again.");
        m_timeoutsReported = false;
        m_decodeFailuresReported = false;
    }

    // After a fetch without a usable pair: false once the silence is too long
    // (reported; detection then ends).
    bool goOn(video_capture::VC_RESULT fetched)
    {
        const bool timeout = fetched == video_capture::VC_NO_PAIR_IN_TIME;
        bool& reported = timeout ? m_timeoutsReported : m_decodeFailuresReported;
        if (!reported) {
            reported = true;
            ZARUN_REPORT_WARNING(timeout ? "No frame pair from the camera in time; waiting for the "
                                           "camera."
                                         : "A frame pair from the camera could not be decoded; "
                                           "waiting for the next one.");
        }
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - m_lastPair);
        if (silent < m_limit) return true;
        ZARUN_REPORT_ERROR("No usable frame pair from the camera for " +
                           std::to_string(silent.count()) + " ms (camera result " +
                           std::to_string(static_cast<int>(fetched)) + "): detection stops.");
        return false;
    }

private:
    std::chrono::milliseconds m_limit;
    std::chrono::steady_clock::time_point m_lastPair;
    bool m_timeoutsReported = false;
    bool m_decodeFailuresReported = false;
};

// ---------------------------------------------------------------- detection

double ZarunContext::nowMs() const
{
    if (m_clock) return m_clock();
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

void ZarunContext::mainRoutine()
{
    EngineThreadMark mark;
    CameraFrame cameraFrame;
    data_abstraction::ICandidates3D* output = nullptr;
    RESULT last = RESULT_OK;
    try {
        last = detectionLoop(cameraFrame, output);
    } catch (const std::exception& e) {
        last = RESULT_FAILURE;
        reportContained(ZARUN_LOCATION(), e.what());
    } catch (...) {
        last = RESULT_FAILURE;
        reportContained(ZARUN_LOCATION(), "unknown exception in the detection thread");
    }
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
        m_running = false;
    }
    m_newResultCondition.notify_all();
    delete output;
    if (last < 0) reportContained(ZARUN_LOCATION(), "Detection thread: unexpected termination");
}

RESULT ZarunContext::detectionLoop(CameraFrame& cameraFrame,
                                   data_abstraction::ICandidates3D*& output)
{
    const uint16_t frameRate = video_capture::api::GetCaptureSettings().frameRate;
    // Without a frame rate there is no frame period to compare gaps with.
    const uint64_t lostThreshold =
        frameRate ? static_cast<uint64_t>((1000.0 / frameRate) * 1.05) : 0;

    // Waits for pairs are timed: a pair missed is no failure, but a camera
    // silent for too long ends detection rather than keeping the host's poll
    // waiting for ever.
    CameraWatch watch(m_silenceLimit);

    while (m_running) {
        // The pair is fetched before the frame mutex is taken: the fetch waits
        // for the camera and touches nothing the host copies, so the host's
        // copy of the last frame need not wait for the next pair to arrive.
        if (!m_detectionEnabled) {
            const video_capture::VC_RESULT fetched = m_frameSource->decodedPair(cameraFrame);
            if (missedPair(fetched)) {
                if (!m_running || watch.goOn(fetched)) continue;
                return RESULT_CAMERA_FAILURE;
            }
            if (fetched < 0) return static_cast<RESULT>(fetched);
            watch.pairArrived();
            m_lastPairTimeStamp = cameraFrame.timeStamp[0];
            {
                std::lock_guard<std::mutex> frameLock(m_frameMutex);
                copyRawPair(cameraFrame);
            }
            publishResult();
            continue;
        }

        PIPELINE_INFO info{};
        const video_capture::VC_RESULT fetched = m_frameSource->encodedPair(cameraFrame);
        if (missedPair(fetched)) {
            if (!m_running || watch.goOn(fetched)) continue;
            return RESULT_CAMERA_FAILURE;
        }
        if (fetched < 0) return static_cast<RESULT>(fetched);
        watch.pairArrived();
        {
            std::lock_guard<std::mutex> frameLock(m_frameMutex);

            // Against the pair taken before, not the frame processed last: a
            // pair the coarse listening thins out was not lost.
            const uint64_t gap = cameraFrame.timeStamp[0] - m_lastPairTimeStamp;
            m_lastPairTimeStamp = cameraFrame.timeStamp[0];
            if (lostThreshold > 0 && gap > lostThreshold) {
                const auto periods = static_cast<uint64_t>(
                    std::ceil(static_cast<float>(gap) / static_cast<float>(lostThreshold)));
                // The host changes the pipeline's state under the pipeline
                // lock; the report is made outside it, so that a sink may
                // call the engine.
                PIPELINE_STATE state = PIPELINE_STATE_NONE;
                {
                    std::lock_guard<std::mutex> pipelineLock(m_pipelineMutex);
                    state = m_pipeline->getState();
                }
                ZARUN_REPORT_WARNING(std::to_string(periods - 1) +
                                     " frames lost in pipeline state: " + std::to_string(static_cast<int>(state)));
            }
            m_newResult = false;

            std::lock_guard<std::mutex> pipelineLock(m_pipelineMutex);
            const double t0 = nowMs();
            const RESULT processed =
                m_pipeline->processImpl(cameraFrame, m_frame, &output, &m_intermediateResults);
            const double t1 = nowMs();
            if (processed == RESULT_FRAME_SKIPPED) continue;
            if (processed != RESULT_OK) return processed;

            // Frame times are averaged, not rates: an average of rates reads
            // low as soon as frame times vary. The first frame starts it.
            const double elapsed = std::max(1.0, t1 - t0);
            m_averageFrameMs = m_averageFrameMs > 0.0 ? 0.5 * m_averageFrameMs + 0.5 * elapsed : elapsed;
            m_processingFps = 1000.0 / m_averageFrameMs;

            const RESULT described = m_pipeline->getInfo(info);
            if (described != RESULT_OK) return described;
            info.state = m_state.load();
        }

        if (m_frameBuffering) {
            // A frame the buffer refuses (RESULT_FRAME_SKIPPED) is not kept;
            // detection goes on.
            const RESULT pushed = m_framesBuffer.push(m_frame, info);
            if (pushed < 0) return pushed;
        }
        recordFrame(cameraFrame.timeStamp[0], info);
        {
            std::lock_guard<std::mutex> lock(m_fingersMutex);
            if (output) m_fingers = *output;
        }
        publishResult();
    }
    return RESULT_OK;
}

void ZarunContext::copyRawPair(const CameraFrame& cameraFrame)
{
    for (int camera = 0; camera < 2; ++camera) {
        const uint8_t* source = cameraFrame.buffer[camera].get();
        const uint64_t bytes = source ? cameraFrame.size[camera] : 0;
        if (m_frame.image[camera] == nullptr || m_frame.size[camera] != bytes) {
            delete[] m_frame.image[camera];
            m_frame.image[camera] = bytes ? new uint8_t[bytes] : nullptr;
        }
        if (bytes) std::memcpy(m_frame.image[camera], source, bytes);
        m_frame.size[camera] = bytes;
        m_frame.timeStamp[camera] = cameraFrame.timeStamp[camera];
    }
    m_frame.rows = cameraFrame.rows;
    m_frame.cols = cameraFrame.cols;
    m_frame.scale = 1.0f;
}

void ZarunContext::publishResult()
{
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
        m_newResult = true;
    }
    m_newResultCondition.notify_one();
}

// recordFrame: with the rest of the recording (ZarunContextRecording.cpp).

RESULT ZarunContext::pollFingers(Frame& frame, std::vector<Point3D>& points)
{
    points.clear();
    std::unique_lock<std::mutex> pollLock(m_pollMutex);
    if (!m_running) {
        pollLock.unlock();
        ZARUN_REPORT_ERROR("Unable to poll fingers: detection is not running.");
        return RESULT_FAILURE;
    }
    // The detection thread wakes every poller when it ends, and it ends
    // once the camera stays silent beyond its limit; the wait is bounded all
    // the same, for a thread that runs but publishes nothing.
    // The flag is taken in the same step as it is seen: the detection thread
    // clears it for every new frame without this lock. A result published
    // once the engine was shut down is not handed out: the shut-down may
    // have been asked on another thread, without this lock, while the last
    // frame was still being processed.
    bool published = false;
    const bool woken =
        m_newResultCondition.wait_for(pollLock, m_silenceLimit + POLL_GRACE, [this, &published] {
            if (!m_running.load()) return true;
            published = m_newResult.exchange(false);
            return published;
        });
    if (!published) {
        pollLock.unlock();
        ZARUN_REPORT_ERROR(woken ? "Unable to poll fingers: detection is not running."
                                 : "Unable to poll fingers: no result in time.");
        return RESULT_FAILURE;
    }
    {
        std::lock_guard<std::mutex> frameLock(m_frameMutex);
        copyLatestFrame(frame);
    }
    std::lock_guard<std::mutex> fingersLock(m_fingersMutex);
    data_abstraction::ICandidatesIterator<Candidate3D>* it = m_fingers.createIterator();
    if (it) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next())
            points.push_back(Point3D{c->x, c->y, c->z});
        delete it;
    }
    return RESULT_OK;
}

void ZarunContext::copyLatestFrame(Frame& frame)
{
    for (int camera = 0; camera < 2; ++camera) {
        const uint8_t* source = m_frame.image[camera];
        const uint64_t bytes = source ? m_frame.size[camera] : 0;
        if (frame.size[camera] != bytes || (bytes && !frame.buffer[camera])) {
            frame.buffer[camera] =
                bytes ? std::shared_ptr<uint8_t[]>(new uint8_t[bytes]) : std::shared_ptr<uint8_t[]>();
        }
        frame.size[camera] = bytes;
        frame.timeStamp[camera] = m_frame.timeStamp[camera];
        if (bytes) std::memcpy(frame.buffer[camera].get(), source, bytes);
    }
    frame.rows = m_frame.rows;
    frame.cols = m_frame.cols;
}

} // namespace halvern_sdk::zarun::api
