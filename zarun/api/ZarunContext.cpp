#include "zarun/api/ZarunContext.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "data_abstraction/ConfigLoader.h"
#include "data_abstraction/GeometricalCalibData.h"
#include "data_abstraction/HeaderConstants.h"
#include "data_abstraction/PipelineParams.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/scales/camera_controller/CamController.h"
#include "zarun/api/ZarunContextInternal.h"
#include "zarun/pipeline/DetectionPipeline.h"
#include "zarun/scales/rectification/HalvRectification.h"
#include "zarun/scales/utils/Environment.h"

// Lifetime and start-up of the context. The detection thread, the events and
// the properties live in ZarunContextDetection.cpp, ZarunContextEvents.cpp
// and ZarunContextProperties.cpp.

namespace halvern_sdk::zarun::api {

using data_abstraction::Candidate3D;
using video_capture::CameraFrame;

namespace detail {

namespace {
thread_local bool t_engineThread = false;
thread_local bool t_hostCall = false;
} // namespace

bool isEngineThread() noexcept { return t_engineThread; }

HostCallScope::HostCallScope() : m_previous(t_hostCall) { t_hostCall = true; }

HostCallScope::~HostCallScope() { t_hostCall = m_previous; }

bool mayRaiseReports() noexcept { return t_hostCall && !t_engineThread; }

EngineThreadMark::EngineThreadMark() : m_previous(t_engineThread) { t_engineThread = true; }

EngineThreadMark::~EngineThreadMark() { t_engineThread = m_previous; }

void reportContained(const std::string& location, const std::string& message, int level) noexcept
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

void joinUnlessSelf(std::thread& thread)
{
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

} // namespace detail

using namespace detail;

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
    // What runs once the release in progress has finished.
    std::vector<std::function<void()>> afterRelease;
};

void runAfterRelease(std::vector<std::function<void()>>& actions) noexcept
{
    for (std::function<void()>& action : actions) {
        try {
            if (action) action();
        } catch (const std::exception& e) {
            reportContained(ZARUN_LOCATION(), e.what());
        } catch (...) {
            reportContained(ZARUN_LOCATION(), "unknown exception after the release");
        }
    }
    actions.clear();
}

Registry& registry()
{
    static Registry instance;
    return instance;
}

// The camera-controller step of a top pipeline that has no listening stage
// of its own to drive the camera. The file's default kind ("FIXED") names no
// controller, which would refuse every such pipeline; it gets the controller
// that leaves the camera as the parameter file set it.
RESULT runCameraControllerStep()
{
    std::unique_ptr<video_capture::ICamController> controller(video_capture::CreateCamController("NONE"));
    if (!controller) {
        ZARUN_REPORT_ERROR("ERROR: NULL Pointer\n");
        return RESULT_FAILURE;
    }
    video_capture::VC_RESULT result = controller->init();
    if (result >= 0) result = controller->process(cv::Mat(), cv::Mat());
    if (result < 0) {
        ZARUN_REPORT_ERROR(data_abstraction::failedCalleeMessage(result, __FILE__, __LINE__));
        return RESULT_CAMERA_FAILURE;
    }
    return RESULT_OK;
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
        if (isEngineThread()) return nullptr;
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

void ZarunContext::release(std::function<void()> afterRelease)
{
    Registry& reg = registry();
    std::unique_lock<std::mutex> lock(reg.mutex);
    if (!reg.context) {
        if (reg.releasing && isEngineThread()) {
            // Inside a notification of the context a release is finishing
            // for: that release runs the action once its threads stopped.
            if (afterRelease) reg.afterRelease.push_back(std::move(afterRelease));
            return;
        }
        // A release begun inside a notification may still be finishing: the
        // host's shut-down returns only once the context is gone (it may
        // leave the process right after).
        reg.released.wait(lock, [&reg] { return !reg.releasing; });
        lock.unlock();
        std::vector<std::function<void()>> actions;
        if (afterRelease) actions.push_back(std::move(afterRelease));
        runAfterRelease(actions);
        return;
    }
    if (afterRelease) reg.afterRelease.push_back(std::move(afterRelease));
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
    // The host's calls on the context fail from now on, before a release
    // handed to a thread of its own has even begun: a poll in progress must
    // not be answered by the engine it shut down.
    context->refuseCalls();

    auto finish = [context = std::move(context), object, unheld = std::move(unheld)]() mutable {
        context->stopThreads();
        context.reset();
        unheld.wait();
        unheld = {};
        delete object;
        // Every engine thread has stopped: what waited for that runs before
        // anyone sees the release finished.
        Registry& current = registry();
        for (;;) {
            std::vector<std::function<void()>> actions;
            {
                std::lock_guard<std::mutex> done(current.mutex);
                if (current.afterRelease.empty()) {
                    current.releasing = false;
                    // Signalled under the mutex: a host whose shut-down sees
                    // the release finished may leave the process at once, and
                    // a release on a thread of its own must not touch the
                    // registry after that.
                    current.released.notify_all();
                    break;
                }
                actions.swap(current.afterRelease);
            }
            runAfterRelease(actions);
        }
    };
    if (!isEngineThread()) {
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
    if (seams.cameraSilenceLimit > std::chrono::milliseconds::zero())
        m_silenceLimit = seams.cameraSilenceLimit;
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
        // The camera layer was given a copy of the sink in use at start-up,
        // which may refer to what the host frees once it shut down.
        video_capture::api::SetLogger({});
    });
    m_pipeline.reset();
    m_frame.release();
}

void ZarunContext::refuseCalls() noexcept
{
    // Without m_pollMutex: the notifying thread may hold the frame or
    // pipeline mutex, which a poller takes under it. A poller that misses
    // this wake-up is woken by stopThreads, which the release runs next
    // without waiting for anything before.
    m_running = false;
    m_newResultCondition.notify_all();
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
    if (m_pipeline->getName() != "FlowControlPipeline") {
        result = runCameraControllerStep();
        if (result != RESULT_OK) return result;
    }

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
    // The projection goes through the rectified master camera (P_master),
    // the frame the engine reports its positions in.
    const cv::Mat& K = calib.P_master;
    const cv::Mat& P = calib.P_slave;
    if (K.rows != 3 || K.cols != 4 || K.type() != CV_64F || P.rows != 3 || P.cols != 4 ||
        P.type() != CV_64F) {
        ZARUN_REPORT_ERROR("Calibration data not loaded correctly");
        return RESULT_FAILURE;
    }
    // Rectified master-image pixels of the whole frame, then back through
    // the rectification to the raw image.
    data_abstraction::CameraGeometry(calib, data_abstraction::GeometryWindow{}).project3Dto2D(candidate);
    return m_rectification->unrectifyPoint(candidate.v, candidate.u);
}

} // namespace halvern_sdk::zarun::api
