#include "zarun/api/ZarunContext.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>
#include <iostream>
#include <system_error>
#include <utility>

#include "data_abstraction/ConfigLoader.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/PipelineParams.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/pipeline/DetectionPipeline.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/scales/utils/Environment.h"

namespace halvern_sdk::zarun::api {

using data_abstraction::Candidate3D;
using data_abstraction::PhysicalROI;
using video_capture::CameraFrame;

namespace {

// The process-wide context and what its creation and release share.
struct Registry {
    std::mutex mutex;
    std::shared_ptr<ZarunContext> context;
    ZarunContext* object = nullptr;
    // Ready once the last holder of `context` let go.
    std::future<void> unheld;
    RESULT startupResult = RESULT_OK;
    bool releasing = false;
    // Signalled when a release has finished.
    std::condition_variable released;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// Set on threads the engine runs host code on (detection thread, event
// threads, notification threads, dispatching module threads): a release asked
// for there cannot wait for the call it is part of.
thread_local bool t_engineThread = false;

class EngineThreadMark {
public:
    EngineThreadMark() : m_previous(t_engineThread) { t_engineThread = true; }
    ~EngineThreadMark() { t_engineThread = m_previous; }
    EngineThreadMark(const EngineThreadMark&) = delete;
    EngineThreadMark& operator=(const EngineThreadMark&) = delete;

private:
    bool m_previous;
};

// Stored and returned only.
std::atomic<bool> g_reservedFlag{true};

// A report made where nobody can catch what the sink throws (the default
// sink raises Exception for errors): the text reaches the standard error
// stream instead and the thread goes on.
void reportContained(const std::string& location, const std::string& message,
                     int level = 2) noexcept
{
    try {
        data_abstraction::reportMessage(location.c_str(), message.c_str(), level, std::cerr);
    } catch (...) {
        try {
            std::cerr << "ERROR (" << location << "): " << message << std::endl;
        } catch (...) {
        }
    }
}

const char* const INVALID_EVENT_ARGUMENTS = "Cannot dispatch event: invalid event arguments.";
const char* const SET_NOT_INITIALIZED = "Unable to set property: ZARUN is not initialized.";
const char* const SET_INVALID_CONTAINER = "Unable to set property: invalid property container.";
const char* const SET_INVALID_PROPERTY = "Unable to set property: invalid property";
const char* const GET_NOT_INITIALIZED = "Unable to get property: ZARUN is not initialized.";
const char* const GET_INVALID_CONTAINER = "Unable to get property: invalid property container.";
const char* const GET_INVALID_PROPERTY = "Unable to get property: invalid property";

// Byte size of each readable property; 0 for ids that are not properties.
size_t getPropertySize(int id)
{
    switch (id) {
    case STATE:
    case FRAME_WIDTH:
    case FRAME_HEIGHT:
    case STATE_SWITCHING_MODE: return sizeof(int32_t);
    case TRACKING_ROI:
    case SECONDARY_ROI: return sizeof(PhysicalROI);
    case PROCESSING_FPS: return sizeof(double);
    case DETECTION_ENABLED:
    case FRAME_BUFFERING:
    case RESERVED_FLAG: return 1;
    default: return 0;
    }
}

int32_t readInt32(const void* data)
{
    int32_t value = 0;
    std::memcpy(&value, data, sizeof(value));
    return value;
}

void writeInt32(void* data, int32_t value) { std::memcpy(data, &value, sizeof(value)); }

// A thread cannot join itself: stopped from its own thread (a notification
// releasing the engine), it is let go instead.
void joinUnlessSelf(std::thread& thread)
{
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace

// ---------------------------------------------------------------- lifetime

std::shared_ptr<ZarunContext> ZarunContext::get()
{
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    if (reg.context) return reg.context;
    // The context of a shut-down still finishing is out of reach, and a new
    // one must not start beside it on the same camera: a host call waits for
    // the old one to be gone. On one of the engine's own threads (a
    // notification of the context being released) that wait would never end.
    if (reg.releasing) {
        if (t_engineThread) return nullptr;
        reg.released.wait(lock, [&reg] { return !reg.releasing; });
        if (reg.context) return reg.context;
    }

    auto unheld = std::make_shared<std::promise<void>>();
    auto* object = new ZarunContext();
    // Deleting is left to release(), once nobody holds the context.
    std::shared_ptr<ZarunContext> context(object,
                                          [unheld](ZarunContext*) { unheld->set_value(); });
    reg.context = context;
    reg.object = object;
    reg.unheld = unheld->get_future();

    RESULT result = RESULT_FAILURE;
    try {
        result = object->init();
    } catch (...) {
        // An error report raised as an exception (the default sink) must not
        // leave a half-started context behind as the process-wide one.
        reg.startupResult = RESULT_FAILURE;
        context.reset();
        releaseLocked(lock);
        throw;
    }
    reg.startupResult = result;
    if (result != RESULT_OK) {
        // Taken out of reach before the mutex is let go, so that no other
        // caller is handed the failed context.
        context.reset();
        releaseLocked(lock);
        ZARUN_REPORT_ERROR("ZARUN intialization failed");
        return nullptr;
    }
    return context;
}

RESULT ZarunContext::lastStartupResult()
{
    Registry& reg = registry();
    std::lock_guard<std::mutex> lock(reg.mutex);
    return reg.startupResult;
}

void ZarunContext::release()
{
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    if (!reg.context) {
        // A release begun inside a notification may still be finishing: the
        // host's shut-down returns only once the context is gone (it may
        // leave the process right after).
        if (reg.releasing && !t_engineThread)
            reg.released.wait(lock, [&reg] { return !reg.releasing; });
        return;
    }
    releaseLocked(lock);
}

void ZarunContext::releaseLocked(std::unique_lock<std::mutex>& lock)
{
    Registry& reg = registry();
    std::shared_ptr<ZarunContext> context = std::move(reg.context);
    ZarunContext* object = reg.object;
    reg.object = nullptr;
    std::future<void> unheld = std::move(reg.unheld);
    reg.releasing = true;
    lock.unlock();

    auto finish = [context = std::move(context), object, unheld = std::move(unheld)]() mutable {
        context->stopThreads();
        context.reset();
        unheld.wait();
        delete object;
        Registry& current = registry();
        {
            std::lock_guard<std::mutex> done(current.mutex);
            current.releasing = false;
        }
        current.released.notify_all();
    };
    if (!t_engineThread) {
        finish();
        return;
    }
    // Asked from inside a notification: that call still holds the context
    // (or is the thread to be joined), so the release ends on its own thread.
    try {
        std::thread([finish = std::move(finish)]() mutable {
            try {
                finish();
            } catch (...) {
                reportContained(ZARUN_LOCATION(), "release of the engine context failed");
            }
        }).detach();
    } catch (const std::system_error& e) {
        reportContained(ZARUN_LOCATION(), e.what());
    }
}

ZarunContext::ZarunContext()
{
    if (!data_abstraction::getLogSink()) data_abstraction::setLogSink(&DefaultLogSink);
    const ContextSeams& seams = contextSeams();
    m_frameSource = seams.frameSource ? seams.frameSource() : makeVideoCaptureFrameSource();
    m_clock = seams.clockMs;
}

ZarunContext::~ZarunContext()
{
    // With the default sink an error report raises an exception; none may
    // leave a destructor, and every later step must still run.
    const auto contained = [](const char* step, auto&& action) noexcept {
        try {
            action();
        } catch (const std::exception& e) {
            reportContained(step, e.what());
        } catch (...) {
            reportContained(step, "unknown exception during the shut-down");
        }
    };
    contained("ZarunContext::~ZarunContext stop", [this] { stopThreads(); });
    contained("ZarunContext::~ZarunContext recording", [this] {
        if (isRecording()) {
            std::lock_guard<std::mutex> lock(m_recordingMutex);
            video_capture::api::debug::StopRecording();
        }
    });
    contained("ZarunContext::~ZarunContext camera", [this] {
        if (m_frameSource) m_frameSource->release();
    });
    m_pipeline.reset();
    m_frame.release();
}

void ZarunContext::stopThreads()
{
    {
        std::lock_guard<std::mutex> lock(m_pollMutex);
        m_running = false;
    }
    m_newResultCondition.notify_all();
    joinUnlessSelf(m_detectionThread);
    {
        std::lock_guard<std::mutex> lock(m_stateEventMutex);
        m_stateEventStop = true;
        m_stateEvents.clear();
    }
    m_stateEventCondition.notify_all();
    joinUnlessSelf(m_stateEventThread);
}

// ---------------------------------------------------------------- start-up

RESULT ZarunContext::checkDirectories()
{
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string calib = utils::getCalibDataPath();
    if (calib.empty()) return RESULT_CALIB_DATA_NOT_SET;
    const std::string calibFolder = calib.substr(0, calib.size() - 1);
    if (!fs::is_directory(calibFolder, error)) return RESULT_CALIB_DATA_NOT_FOLDER;

    const std::string zarun = utils::getZarunDataPath();
    if (zarun.empty()) return RESULT_ZARUN_DATA_NOT_SET;
    if (!fs::is_directory(zarun.substr(0, zarun.size() - 1), error))
        return RESULT_ZARUN_DATA_NOT_FOLDER;

    if (!fs::exists(fs::path(calibFolder) / data_abstraction::CALIBRATION_FILE_NAME, error))
        return RESULT_DATA_FILE_MISSING;
    return RESULT_OK;
}

RESULT ZarunContext::initCamera()
{
    video_capture::api::SetLogger(data_abstraction::getLogSink());
    const RESULT started = m_frameSource->start();
    if (started != RESULT_OK) return started;
    const video_capture::CAPTURE_SETTING settings = video_capture::api::GetCaptureSettings();
    m_framesBuffer.configure(settings.frameWidth, settings.frameHeight, 100);
    return RESULT_OK;
}

RESULT ZarunContext::init()
{
    RESULT result = checkDirectories();
    if (result != RESULT_OK) return result;
    result = initCamera();
    if (result != RESULT_OK) return result;

    // Only a check: the pipeline factory loads the file again.
    {
        data_abstraction::PIPELINE_PARAMS scratch;
        const std::string parameterFile =
            utils::getZarunDataPath() + data_abstraction::PARAMETERS_FILE_NAME;
        if (data_abstraction::LoadConfigFile(parameterFile, scratch) != RESULT_OK)
            ZARUN_REPORT_ERROR("Invalid parameter file: " + parameterFile);
    }

    const ContextSeams& seams = contextSeams();
    m_pipeline.reset(seams.topPipeline ? seams.topPipeline() : DetectionPipeline::create());
    if (!m_pipeline) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(m_pipeline->init());
    // A top pipeline other than the flow-control one runs without a camera
    // controller: the controller kind it would be given does not exist.

    const video_capture::CAPTURE_SETTING settings = video_capture::api::GetCaptureSettings();
    m_rectification = std::make_unique<HalvRectification>(
        static_cast<int>(settings.frameHeight), static_cast<int>(settings.frameWidth),
        PIPELINE_MODE_ONLINE);
    const RESULT loaded = m_rectification->LoadGeomCalib(utils::getCalibDataPath() +
                                                         data_abstraction::CALIBRATION_FILE_NAME);
    if (loaded != RESULT_OK)
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(loaded, __FILE__, __LINE__));

    // State changes raised while the callback is registered wait for this thread.
    m_stateEventThread = std::thread([this] { stateEventLoop(); });
    const RESULT registered = m_pipeline->registerCallback(makePipelineCallback());
    if (registered != RESULT_OK)
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(registered, __FILE__, __LINE__));

    m_running = true;
    m_detectionThread = std::thread([this] { mainRoutine(); });
    return registered;
}

RESULT ZarunContext::to2D(Candidate3D& candidate)
{
    if (!m_running) {
        ZARUN_REPORT_ERROR(GET_NOT_INITIALIZED);
        return RESULT_FAILURE;
    }
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    if (!m_rectification) return RESULT_FAILURE;
    const data_abstraction::GEOMETRICAL_CALIB_DATA& calib = m_rectification->getCalibData();
    const cv::Mat& K = calib.K_master;
    const cv::Mat& P = calib.P_slave;
    if (K.rows != 3 || K.cols != 3 || K.type() != CV_64F || P.rows != 3 || P.cols != 4 ||
        P.type() != CV_64F) {
        ZARUN_REPORT_ERROR("Calibration data not loaded correctly");
        return RESULT_FAILURE;
    }
    // Rectified master-image pixels of the whole frame, then back through
    // the rectification to the raw image.
    data_abstraction::CameraGeometry(calib, data_abstraction::GeometryWindow{}).project3Dto2D(candidate);
    return m_rectification->unrectifyPoint(candidate.v, candidate.u);
}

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

    while (m_running) {
        // The pair is fetched before the frame mutex is taken: the fetch waits
        // for the camera and touches nothing the host copies, so the host's
        // copy of the last frame need not wait for the next pair to arrive.
        if (!m_detectionEnabled) {
            const video_capture::VC_RESULT fetched = m_frameSource->decodedPair(cameraFrame);
            // Waits for pairs are timed: no pair in time is no failure.
            if (fetched == video_capture::VC_FAILURE) continue;
            if (fetched < 0) return static_cast<RESULT>(fetched);
            {
                std::lock_guard<std::mutex> frameLock(m_frameMutex);
                copyRawPair(cameraFrame);
            }
            publishResult();
            continue;
        }

        PIPELINE_INFO info{};
        const video_capture::VC_RESULT fetched = m_frameSource->encodedPair(cameraFrame);
        if (fetched == video_capture::VC_FAILURE) continue;
        if (fetched < 0) return static_cast<RESULT>(fetched);
        {
            std::lock_guard<std::mutex> frameLock(m_frameMutex);

            const uint64_t gap = cameraFrame.timeStamp[0] - m_frame.timeStamp[0];
            if (lostThreshold > 0 && gap > lostThreshold) {
                const auto periods = static_cast<uint64_t>(
                    std::ceil(static_cast<float>(gap) / static_cast<float>(lostThreshold)));
                ZARUN_REPORT_WARNING(std::to_string(periods - 1) +
                                     " frames lost in pipeline state: " +
                                     std::to_string(static_cast<int>(m_pipeline->getState())));
            }
            m_newResult = false;

            std::lock_guard<std::mutex> pipelineLock(m_pipelineMutex);
            const double t0 = nowMs();
            const RESULT processed =
                m_pipeline->processImpl(cameraFrame, m_frame, &output, &m_intermediateResults);
            const double t1 = nowMs();
            if (processed == RESULT_FRAME_SKIPPED) continue;
            if (processed != RESULT_OK) return processed;

            const double elapsed = std::max(1.0, t1 - t0);
            m_processingFps = 0.5 * m_processingFps + 500.0 / elapsed;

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

void ZarunContext::recordFrame(uint64_t masterTimeStamp, const PIPELINE_INFO& /*info*/)
{
    std::lock_guard<std::mutex> lock(m_recordingMutex);
    m_recordingInfo.lastFrameTs = masterTimeStamp;
    // Time stamps and records are appended only while the camera layer
    // records, which needs its recorder.
}

RESULT ZarunContext::pollFingers(Frame& frame, std::vector<Point3D>& points)
{
    points.clear();
    std::unique_lock<std::mutex> pollLock(m_pollMutex);
    if (!m_running) {
        pollLock.unlock();
        ZARUN_REPORT_ERROR("Unable to poll fingers: detection is not running.");
        return RESULT_FAILURE;
    }
    // No time limit: the detection thread wakes every poller when it ends.
    // The flag is taken in the same step as it is seen: the detection thread
    // clears it for every new frame without this lock.
    bool published = false;
    m_newResultCondition.wait(pollLock, [this, &published] {
        published = m_newResult.exchange(false);
        return published || !m_running.load();
    });
    if (!published) {
        pollLock.unlock();
        ZARUN_REPORT_ERROR("Unable to poll fingers: detection is not running.");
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

// ---------------------------------------------------------------- events

EventCallback ZarunContext::makePipelineCallback()
{
    std::weak_ptr<ZarunContext> weak = weak_from_this();
    return [weak](ZARUN_EVENT event, void* data, size_t size) -> RESULT {
        // Once the context is being destroyed, late events find nobody.
        const std::shared_ptr<ZarunContext> self = weak.lock();
        if (!self) return RESULT_FAILURE;
        EngineThreadMark mark;
        if (event == PIPELINE_STATE_CHANGED) {
            if (data == nullptr || size != sizeof(int32_t)) {
                ZARUN_REPORT_ERROR(INVALID_EVENT_ARGUMENTS);
                return RESULT_FAILURE;
            }
            self->queueStateEvent(readInt32(data));
            return RESULT_OK;
        }
        return self->eventDispatcher(event, data, size);
    };
}

void ZarunContext::queueStateEvent(int32_t state)
{
    {
        std::lock_guard<std::mutex> lock(m_stateEventMutex);
        if (m_stateEventStop) return;
        m_stateEvents.push_back(state);
    }
    m_stateEventCondition.notify_one();
}

void ZarunContext::stateEventLoop()
{
    EngineThreadMark mark;
    for (;;) {
        int32_t state = 0;
        {
            std::unique_lock<std::mutex> lock(m_stateEventMutex);
            m_stateEventCondition.wait(lock,
                                       [this] { return m_stateEventStop || !m_stateEvents.empty(); });
            if (m_stateEventStop) return;
            state = m_stateEvents.front();
            m_stateEvents.pop_front();
        }
        try {
            // Like every asynchronous raiser, nobody is there for the result.
            (void)dispatchStateChange(state);
        } catch (const std::exception& e) {
            reportContained(ZARUN_LOCATION(), e.what());
        } catch (...) {
            reportContained(ZARUN_LOCATION(), "unknown exception while dispatching a state change");
        }
    }
}

NotificationFunction ZarunContext::notification(int event) const
{
    std::lock_guard<std::mutex> lock(m_notificationsMutex);
    return m_notifications[static_cast<size_t>(event)];
}

void ZarunContext::notifyDetached(int event, std::shared_ptr<void> payload, size_t size)
{
    NotificationFunction call = notification(event);
    if (!call) return;
    // The thread keeps the context (and so the host's registrations) alive.
    std::shared_ptr<ZarunContext> self = weak_from_this().lock();
    if (!self) return;
    try {
        std::thread([self = std::move(self), call = std::move(call), payload = std::move(payload),
                     size]() mutable {
            EngineThreadMark mark;
            try {
                call(payload.get(), size);
            } catch (const std::exception& e) {
                reportContained(ZARUN_LOCATION(), e.what());
            } catch (...) {
                reportContained(ZARUN_LOCATION(), "unknown exception in a notification");
            }
            // The host's callable and the payload go before the context is
            // let go: once it is, a waiting shut-down may return and the
            // host leave the process.
            call = nullptr;
            payload.reset();
            self.reset();
        }).detach();
    } catch (const std::system_error& e) {
        reportContained(ZARUN_LOCATION(), e.what());
    }
}

RESULT ZarunContext::eventDispatcher(ZARUN_EVENT event, void* data, size_t size)
{
    // Payloads the context reads or the host expects in a fixed form.
    const auto refused = [&](size_t expected) {
        if (data != nullptr && size == expected) return false;
        ZARUN_REPORT_ERROR(INVALID_EVENT_ARGUMENTS);
        return true;
    };
    const auto notify = [this](int id, void* payload, size_t bytes) {
        if (NotificationFunction call = notification(id)) call(payload, bytes);
    };

    switch (event) {
    case GESTURE_DETECTED:
        notify(GESTURE_DETECTED, nullptr, 0);
        return RESULT_OK;
    case PIPELINE_STATE_CHANGED:
        if (refused(sizeof(int32_t))) return RESULT_FAILURE;
        return dispatchStateChange(readInt32(data));
    case CAMERA_SETTINGS_CHANGED: {
        if (refused(sizeof(video_capture::CAPTURE_SETTING))) return RESULT_FAILURE;
        video_capture::CAPTURE_SETTING settings;
        std::memcpy(&settings, data, sizeof(settings));
        video_capture::api::SetCaptureSettings(settings);
        if (video_capture::api::HasInitialisedCamera()) {
            std::unique_ptr<video_capture::Camera>& camera = video_capture::api::GetCamera("");
            if (camera && camera->applySettings(settings) < 0) return RESULT_CAMERA_FAILURE;
        }
        return RESULT_OK;
    }
    case ACTION_DETECTED: {
        if (refused(sizeof(ZARUN_ACTION_DESCRIPTOR))) return RESULT_FAILURE;
        ZARUN_ACTION_DESCRIPTOR action;
        std::memcpy(&action, data, sizeof(action));
        m_lastActionKind = action.kind;
        notify(ACTION_DETECTED, data, size);
        return RESULT_OK;
    }
    case FINGER_OUTSIDE_IZ:
        if (refused(sizeof(int32_t) + sizeof(float))) return RESULT_FAILURE;
        notify(FINGER_OUTSIDE_IZ, data, size);
        return RESULT_OK;
    case WAKEUP_FAILURE:
    case BAD_LIGHTING:
        if (refused(sizeof(int32_t))) return RESULT_FAILURE;
        notify(event, data, size);
        return RESULT_OK;
    case LISTENING_COMPLETED: {
        if (refused(sizeof(Candidate3D))) return RESULT_FAILURE;
        auto& candidate = *static_cast<Candidate3D*>(data);
        if (notification(LISTENING_COMPLETED))
            notifyDetached(LISTENING_COMPLETED, std::make_shared<Candidate3D>(candidate), size);
        if (m_stateSwitchingMode != AUTO) return RESULT_OK;
        if (!m_pipeline) return RESULT_FAILURE;
        const RESULT switched = m_pipeline->switchToTracking(candidate);
        if (switched != RESULT_OK)
            ZARUN_REPORT_ERROR(
                data_abstraction::failedCalleeMessage(switched, __FILE__, __LINE__));
        return switched;
    }
    case TRACK_TERMINATED:
        if (refused(sizeof(int32_t))) return RESULT_FAILURE;
        return dispatchTrackTerminated(data);
    default:
        ZARUN_REPORT_ERROR("Cannot dispatch event: invalid event ID");
        return RESULT_FAILURE;
    }
}

RESULT ZarunContext::dispatchStateChange(int32_t state)
{
    m_state = state;
    if (state == TRACKING) {
        PhysicalROI zone;
        RESULT zoneResult = RESULT_FAILURE;
        {
            // Between frames, so the zone is not read half-updated.
            std::lock_guard<std::mutex> lock(m_pipelineMutex);
            if (m_pipeline) zoneResult = m_pipeline->getTrackedRoi(zone);
        }
        std::lock_guard<std::mutex> lock(m_recordingMutex);
        m_recordingInfo.interactionZone = zone;
        m_recordingInfo.zoneValid = zoneResult == RESULT_OK;
        m_recordingInfo.trackingStartTs = m_recordingInfo.lastFrameTs;
    } else if (state == COLOR_CALIBRATED) {
        std::lock_guard<std::mutex> lock(m_recordingMutex);
        m_recordingInfo.colourCalibratedTs = m_recordingInfo.lastFrameTs;
    } else {
        std::lock_guard<std::mutex> lock(m_recordingMutex);
        m_recordingInfo.zoneValid = false;
    }
    m_lastActionKind = 5;
    if (NotificationFunction call = notification(PIPELINE_STATE_CHANGED)) call(nullptr, 0);
    return RESULT_OK;
}

RESULT ZarunContext::dispatchTrackTerminated(void* data)
{
    if (m_stateSwitchingMode != AUTO) return RESULT_OK;
    const int32_t reason = readInt32(data);
    {
        // Waits for the frame in progress.
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        if (m_lastActionKind == 0 && notification(ACTION_DETECTED)) {
            // The tap that began has ended with the track.
            auto closing = std::make_shared<ZARUN_ACTION_DESCRIPTOR>();
            closing->kind = 3;
            closing->actionClass = 3;
            notifyDetached(ACTION_DETECTED, closing, sizeof(ZARUN_ACTION_DESCRIPTOR));
        }
    }
    // The host may call back into the interface, whose property calls take
    // the pipeline mutex: it is called with no lock held.
    if (reason != NO_CANDIDATE_TIMEOUT) {
        if (NotificationFunction call = notification(TRACK_TERMINATED))
            call(data, sizeof(int32_t));
    }
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    return m_pipeline ? m_pipeline->setState(LISTENING_COARSE) : RESULT_FAILURE;
}

RESULT ZarunContext::registerNotification(const ZARUN_EVENT event,
                                          NotificationFunction notification)
{
    if (event < 0 || event >= ZARUN_EVENT_COUNT) {
        ZARUN_REPORT_ERROR("Unable to register for notification: invalid event");
        return RESULT_FAILURE;
    }
    std::lock_guard<std::mutex> lock(m_notificationsMutex);
    m_notifications[static_cast<size_t>(event)] = std::move(notification);
    return RESULT_OK;
}

// ---------------------------------------------------------------- properties

RESULT ZarunContext::setProperty(const ZARUN_PROPERTY property, void* data, size_t size)
{
    if (!m_running) {
        ZARUN_REPORT_ERROR(SET_NOT_INITIALIZED);
        return RESULT_FAILURE;
    }
    if (data == nullptr) {
        ZARUN_REPORT_ERROR(SET_INVALID_CONTAINER);
        return RESULT_FAILURE;
    }
    const auto wrongSize = [&](size_t required) {
        if (size == required) return false;
        ZARUN_REPORT_ERROR(SET_INVALID_CONTAINER);
        return true;
    };
    switch (property) {
    case STATE: {
        if (wrongSize(sizeof(int32_t))) return RESULT_FAILURE;
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        return m_pipeline->setState(static_cast<PIPELINE_STATE>(readInt32(data)));
    }
    case TRACKING_ROI:
        if (size != sizeof(Candidate3D)) {
            ZARUN_REPORT_ERROR("Unable to Set property: invalid property container.");
            return RESULT_FAILURE;
        }
        if (m_stateSwitchingMode != AUTO) {
            std::lock_guard<std::mutex> lock(m_pipelineMutex);
            return m_pipeline->switchToTracking(*static_cast<Candidate3D*>(data));
        }
        ZARUN_REPORT_WARNING("Property only settable if STATE_SWITCHING_MODE != AUTO ");
        ZARUN_REPORT_ERROR(SET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    case STATE_SWITCHING_MODE: {
        if (wrongSize(sizeof(int32_t))) return RESULT_FAILURE;
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        m_stateSwitchingMode = readInt32(data);
        return RESULT_OK;
    }
    case DETECTION_ENABLED:
    case FRAME_BUFFERING:
    case RESERVED_FLAG: {
        if (wrongSize(1)) return RESULT_FAILURE;
        const bool value = *static_cast<const unsigned char*>(data) != 0;
        if (property == DETECTION_ENABLED)
            m_detectionEnabled = value;
        else if (property == FRAME_BUFFERING)
            m_frameBuffering = value;
        else
            g_reservedFlag = value;
        return RESULT_OK;
    }
    default:
        ZARUN_REPORT_ERROR(SET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    }
}

RESULT ZarunContext::getProperty(const ZARUN_PROPERTY property, void* data, size_t size)
{
    if (!m_running) {
        ZARUN_REPORT_ERROR(GET_NOT_INITIALIZED);
        return RESULT_FAILURE;
    }
    const size_t required = getPropertySize(property);
    if (required == 0) {
        ZARUN_REPORT_ERROR(GET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    }
    if (data == nullptr || size != required) {
        ZARUN_REPORT_ERROR(GET_INVALID_CONTAINER);
        return RESULT_FAILURE;
    }
    switch (property) {
    case STATE: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        const int32_t state = m_state.load();
        writeInt32(data, state == COLOR_CALIBRATED ? LISTENING_FINE : state);
        return RESULT_OK;
    }
    case FRAME_WIDTH:
        writeInt32(data, static_cast<int32_t>(video_capture::api::GetCaptureSettings().frameWidth));
        return RESULT_OK;
    case FRAME_HEIGHT:
        writeInt32(data,
                   static_cast<int32_t>(video_capture::api::GetCaptureSettings().frameHeight));
        return RESULT_OK;
    case TRACKING_ROI: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        return m_pipeline->getTrackedRoi(*static_cast<PhysicalROI*>(data));
    }
    case SECONDARY_ROI: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        return m_pipeline->getSecondaryRoi(*static_cast<PhysicalROI*>(data));
    }
    case PROCESSING_FPS: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        std::memcpy(data, &m_processingFps, sizeof(double));
        return RESULT_OK;
    }
    case STATE_SWITCHING_MODE: {
        std::lock_guard<std::mutex> lock(m_pipelineMutex);
        writeInt32(data, m_stateSwitchingMode.load());
        return RESULT_OK;
    }
    case DETECTION_ENABLED:
    case FRAME_BUFFERING:
    case RESERVED_FLAG: {
        const bool value = property == DETECTION_ENABLED   ? m_detectionEnabled.load()
                           : property == FRAME_BUFFERING ? m_frameBuffering.load()
                                                         : g_reservedFlag.load();
        *static_cast<unsigned char*>(data) = value ? 1 : 0;
        return RESULT_OK;
    }
    default:
        ZARUN_REPORT_ERROR(GET_INVALID_PROPERTY);
        return RESULT_FAILURE;
    }
}

// ---------------------------------------------------------------- recording

RESULT ZarunContext::startRecording(std::string /*folder*/)
{
    if (!m_running) {
        ZARUN_REPORT_ERROR("Unable to start recording: ZARUN is not initialized.");
        return RESULT_FAILURE;
    }
    ZARUN_REPORT_WARNING("Unable to start recording: no recorder in this build.");
    return RESULT_NOT_IMPLEMENTED;
}

bool ZarunContext::isRecording() const
{
    // The camera layer offers no recorder yet, so nothing ever records.
    return false;
}

} // namespace halvern_sdk::zarun::api
