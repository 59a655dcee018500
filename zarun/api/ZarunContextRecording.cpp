/*
 * Records the engine's state alongside the captured video. In debug, StartRecording picks or makes
 * the folder, copies the calibration files and the tracking colour model, opens the time-stamp
 * file and the binary log, and starts the video recorder. writeInteractionZoneFile stores the
 * tracked zone and start offsets. startRecording and stopRecording check the state, then run the
 * work on detached threads that keep the context alive; m_recordingStopping refuses a start while
 * a stop is pending. recordFrame, called for each frame, appends a time stamp and a PIPELINE_INFO
 * record while the video records. m_recordingInfo is guarded by m_recordingMutex.
 */
#include "zarun/api/ZarunContext.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>

#include <opencv2/core.hpp>

#include "data_abstraction/HeaderConstants.h"
#include "video_capture/VideoCaptureApi.h"
#include "zarun/api/ZarunContextInternal.h"
#include "zarun/pipeline/DetectionPipeline.h"
#include "zarun/pipeline/FlowControlPipeline.h"
#include "zarun/pipeline/ManagedPipeline.h"
#include "zarun/scales/utils/Environment.h"
#include "zarun/shared_modules/color_model/ColorModel.h"

// Recording of the engine's state: the recording folder and its files, the
// start and stop tasks, and the per-frame time stamps and records.

namespace halvern_sdk::zarun::api {

using namespace detail;

namespace fs = std::filesystem;

namespace debug {

namespace {

// This function-local static is one per process, shared by every context, and created on first
// use.
std::mutex& folderMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& lastFolder()
{
    static std::string folder;
    return folder;
}

// A '/' is appended only to a non-empty name that lacks one; for example, "rec" becomes "rec/". An
// empty name stays empty, which StartRecording reads as "use a numbered folder".
std::string withSeparator(std::string folder)
{
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

// Creates `folder`: 1 made, 0 already there, -1 any other failure.
int makeFolder(const std::string& folder)
{
    // create_directory returns false both when the folder exists and on error, so the is_directory
    // check tells the two apart. A plain file with that name gives -1.
    std::error_code error;
    if (fs::create_directory(folder, error)) return 1;
    if (!error && fs::is_directory(folder, error)) return 0;
    return -1;
}

bool copyInto(const std::string& source, const std::string& target)
{
    std::error_code error;
    // Copy errors arrive through `error`, not as exceptions.
    return fs::copy_file(source, target, fs::copy_options::overwrite_existing, error) && !error;
}

// The light-meter files a calibration folder may hold, in copy order.
const char* const LIGHT_METER_FILES[] = {"luxMeter000.csv", "luxMeterImgAutoMaster.jpg",
                                         "luxMeterImgAutoSlave.jpg", "luxMeterImgE0824Master.jpg",
                                         "luxMeterImgE0824Slave.jpg"};
// These are required: a missing one refuses the start, unlike the light-meter files.
const char* const CALIBRATION_FILES[] = {"vusk000.xml", "vusk001.xml"};

// The numbered folder of a new recording: -8, -1 or 0.
RESULT numberedFolder(std::string& folder)
{
    // Looks under the calibration data path for the first number whose folder can be newly made;
    // for example, with 1/ and 2/ present it picks 3/. If every number up to MAX_RECORDING_NUMBER
    // exists, the base folder itself is used.
    const std::string base =
        withSeparator(utils::getCalibDataPath() + data_abstraction::RECORDINGS_FOLDER_NAME);
    if (makeFolder(base) < 0) {
        ZARUN_REPORT_WARNING("unable to create recording folder");
        return RESULT_CALIB_DATA_NOT_FOLDER;
    }
    folder = base;
    for (int number = 1; number <= MAX_RECORDING_NUMBER; ++number) {
        const std::string candidate = base + std::to_string(number) + "/";
        const int made = makeFolder(candidate);
        // Any failure other than "already there" ends the search, without trying later numbers.
        if (made < 0) return RESULT_FAILURE;
        if (made > 0) {
            folder = candidate;
            break;
        }
    }
    return makeFolder(folder) < 0 ? RESULT_FAILURE : RESULT_OK;
}

} // namespace

// Returns the folder of the last start that got its log open. It is kept after a stop and is empty
// before any start.
std::string recordingFolder()
{
    std::lock_guard<std::mutex> lock(folderMutex());
    return lastFolder();
}

RESULT StartRecording(IColorModel* colourModel, RECORDING_INFO& record, const std::string folder)
{
    // Until this start succeeds, nothing may be written into the folder of
    // an earlier recording.
    record.folder.clear();
    // An empty argument selects a numbered folder.
    std::string target = withSeparator(folder);
    if (target.empty()) {
        const RESULT made = numberedFolder(target);
        if (made != RESULT_OK) return made;
    }

    const std::string copies = target + CALIBRATION_COPY_FOLDER;
    // The copy folder must be newly made, so a second recording into the same explicit folder is
    // refused here.
    if (makeFolder(copies) <= 0) {
        ZARUN_REPORT_ERROR("Cannot start recording: cannot create calibration folder.");
        return RESULT_FAILURE;
    }
    const std::string calibData = utils::getCalibDataPath();
    for (const char* name : CALIBRATION_FILES) {
        if (!copyInto(calibData + name, copies + name)) {
            ZARUN_REPORT_ERROR("Cannot start recording: calibration file missing.");
            return RESULT_FAILURE;
        }
    }
    // A missing colour model refuses the start; this includes the case where no tracking pipeline
    // was found.
    if (colourModel == nullptr ||
        colourModel->saveColorModel(copies + RECORDED_COLOR_MODEL_FILE_NAME) != RESULT_OK) {
        ZARUN_REPORT_ERROR("Cannot start recording: color calibration file is missing.");
        return RESULT_FAILURE;
    }
    // The light-meter files are optional. The first missing one stops the copying with a single
    // warning; for example, if the second is missing, only the first is copied.
    for (const char* name : LIGHT_METER_FILES) {
        if (!copyInto(calibData + name, copies + name)) {
            data_abstraction::reportMessage("", "Warning, luxMeter files are missing", 0, std::cerr);
            break;
        }
    }

    // Left closed when it cannot be written: no time stamps are written.
    (void)record.timestampsFile.open(target + TIMESTAMPS_FILE_NAME);
    // A log left open by a start whose video failed is closed first, or the
    // new one would never open and stay empty.
    if (record.logFile.is_open()) record.logFile.close();
    record.logFile.clear();
    record.logFile.open(target + data_abstraction::ENGINE_LOG_FILE_NAME,
                        std::ios::binary | std::ios::out | std::ios::trunc);
    if (!record.logFile.is_open()) return RESULT_FAILURE;
    // The header is the version string zero-padded to ENGINE_LOG_VERSION_BYTES, followed by the
    // record size as an int32 in host byte order.
    char version[ENGINE_LOG_VERSION_BYTES] = {};
    std::memcpy(version, ENGINE_LOG_VERSION.data(), ENGINE_LOG_VERSION.size());
    const int32_t recordSize = ENGINE_LOG_RECORD_SIZE;
    record.logFile.write(version, sizeof(version));
    record.logFile.write(reinterpret_cast<const char*>(&recordSize), sizeof(recordSize));
    record.logFile.flush();

    // Set only once the log is open, so an earlier failure leaves the folder empty and
    // writeInteractionZoneFile refuses to write.
    record.folder = target;
    {
        std::lock_guard<std::mutex> lock(folderMutex());
        lastFolder() = target;
    }
    // If the video fails to start, the result is RESULT_BAD_PARAMETER, but the folder and files
    // are already in place.
    return video_capture::api::debug::StartRecording(target) < 0 ? RESULT_BAD_PARAMETER : RESULT_OK;
}

// Writes a 2x3 float matrix: the zone's centre as the first row and the box's extents as the
// second. For example, an xRange of (-0.1, 0.1) gives 0.2. The two start offsets follow under the
// keys shown.
RESULT writeInteractionZoneFile(RECORDING_INFO& record)
{
    if (record.folder.empty()) return RESULT_FAILURE;
    try {
        cv::FileStorage file(record.folder + INTERACTION_ZONE_FILE_NAME, cv::FileStorage::WRITE);
        if (!file.isOpened()) return RESULT_FAILURE;
        const data_abstraction::PhysicalROI& zone = record.interactionZone;
        const BoundingBox3D& box = zone.box3D;
        const cv::Mat centre = (cv::Mat_<float>(2, 3) << zone.centre.x, zone.centre.y, zone.centre.z,
                                box.xRange.second - box.xRange.first,
                                box.yRange.second - box.yRange.first,
                                box.zRange.second - box.zRange.first);
        file << "interaction_center" << centre;
        file << "remote_random_markov_chain"
             << static_cast<int32_t>(record.colourCalibratedTs - record.recordingStartTs);
        file << "hand_mesh_dead_reckoning"
             << static_cast<int32_t>(record.trackingStartTs - record.recordingStartTs);
        file.release();
    } catch (const cv::Exception&) {
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

} // namespace debug

// ---------------------------------------------------------------- context

bool ZarunContext::isRecording() const
{
    // This follows the video recorder's state, not whether the files are open.
    return video_capture::api::debug::IsRecording();
}

// Returns the model of a ManagedPipeline, or of a FlowControlPipeline's TRACKING sub-pipeline;
// otherwise null, which makes StartRecording fail.
std::shared_ptr<IColorModel> ZarunContext::trackingColorModel()
{
    std::lock_guard<std::mutex> lock(m_pipelineMutex);
    ManagedPipeline* tracking = dynamic_cast<ManagedPipeline*>(m_pipeline.get());
    if (auto* flowControl = dynamic_cast<FlowControlPipeline*>(m_pipeline.get()))
        tracking = flowControl->getSubPipeline(TRACKING);
    return tracking ? tracking->getCache().getColorModel() : nullptr;
}

// RESULT_OK means only that the task was started. A start that fails later is reported from the
// task and never returned.
RESULT ZarunContext::startRecording(std::string folder)
{
    if (!m_running) {
        ZARUN_REPORT_ERROR("Unable to start recording: ZARUN is not initialized.");
        return RESULT_FAILURE;
    }
    if (isRecording()) {
        ZARUN_REPORT_WARNING("Unable to start recording: a recording is already running.");
        return RESULT_FAILURE;
    }
    if (m_recordingStopping) {
        ZARUN_REPORT_WARNING("Unable to start recording: a previous recording is being finalized");
        return RESULT_FAILURE;
    }
    // The task keeps the context alive until it ends.
    std::shared_ptr<ZarunContext> self = shared_from_this();
    try {
        std::thread([self = std::move(self), folder = std::move(folder)]() mutable {
            EngineThreadMark mark;
            try {
                self->startRecordingTask(folder);
            } catch (const std::exception& e) {
                reportContained(ZARUN_LOCATION(), e.what());
            } catch (...) {
                reportContained(ZARUN_LOCATION(), "unknown exception while starting a recording");
            }
            self.reset();
        }).detach();
    } catch (const std::system_error& e) {
        reportContained(ZARUN_LOCATION(), e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

void ZarunContext::startRecordingTask(const std::string& folder)
{
    // Taken before the recording mutex, which is never held with the frame
    // or the pipeline mutex.
    uint64_t newest = 0;
    {
        std::lock_guard<std::mutex> lock(m_frameMutex);
        newest = m_frame.timeStamp[0];
    }
    const std::shared_ptr<IColorModel> colourModel = trackingColorModel();

    std::lock_guard<std::mutex> lock(m_recordingMutex);
    // Two starts accepted at once: the second would take the files away
    // from the running recording.
    if (isRecording() || m_recordingStopping) {
        ZARUN_REPORT_WARNING("Unable to start recording: a recording is already running.");
        return;
    }
    m_recordingInfo.recordingStartTs = newest;
    // The counter is reset, so the first recorded frame writes timestamp_1.
    m_recordingInfo.frameCounter = 0;
    // A failed start is reported where it failed and leaves no video running.
    (void)debug::StartRecording(colourModel.get(), m_recordingInfo, folder);
    // If tracking began before the start, both offsets become 0 and the zone file is written at
    // once.
    if (m_recordingInfo.zoneValid) {
        m_recordingInfo.trackingStartTs = m_recordingInfo.recordingStartTs;
        m_recordingInfo.colourCalibratedTs = m_recordingInfo.recordingStartTs;
        (void)debug::writeInteractionZoneFile(m_recordingInfo);
    }
}

// Returns once the stop task is started. The files are closed, and RECORDING_STOPPED is sent,
// later from that task.
RESULT ZarunContext::stopRecording()
{
    if (!m_running) {
        ZARUN_REPORT_ERROR("Unable to stop recording: ZARUN is not initialized.");
        return RESULT_FAILURE;
    }
    if (!isRecording()) {
        ZARUN_REPORT_WARNING("Unable to stop recording: no recording");
        return RESULT_FAILURE;
    }
    if (m_recordingStopping) {
        ZARUN_REPORT_WARNING("Unable to stop recording: already stopping");
        return RESULT_FAILURE;
    }
    // Set here, not only by the task, so that a start right after this call
    // is refused as "being finalized".
    m_recordingStopping = true;
    std::shared_ptr<ZarunContext> self = shared_from_this();
    try {
        std::thread([self = std::move(self)]() mutable {
            EngineThreadMark mark;
            try {
                self->stopRecordingTask();
            } catch (const std::exception& e) {
                self->m_recordingStopping = false;
                reportContained(ZARUN_LOCATION(), e.what());
            } catch (...) {
                self->m_recordingStopping = false;
                reportContained(ZARUN_LOCATION(), "unknown exception while stopping a recording");
            }
            self.reset();
        }).detach();
    } catch (const std::system_error& e) {
        m_recordingStopping = false;
        reportContained(ZARUN_LOCATION(), e.what());
        return RESULT_FAILURE;
    }
    return RESULT_OK;
}

void ZarunContext::stopRecordingTask()
{
    m_recordingStopping = true;
    // The video stop waits for the recorder to write what it queued; the
    // detection thread goes on meanwhile and keeps appending while the
    // video records, so the files are closed only once it stopped.
    const bool wasRecording = isRecording();
    // The recording mutex is not held here, so recordFrame can still take it while the recorder
    // drains its queue.
    if (wasRecording) (void)video_capture::api::debug::StopRecording();
    {
        std::lock_guard<std::mutex> lock(m_recordingMutex);
        if (wasRecording) {
            // Releasing the FileStorage is what writes and closes the time-stamp file.
            m_recordingInfo.timestampsFile.release();
            if (m_recordingInfo.logFile.is_open()) m_recordingInfo.logFile.close();
        }
        // Cleared under the lock, so a start task that takes the lock later sees neither a
        // recording nor a pending stop.
        m_recordingStopping = false;
    }
    // The host is told only after the files are closed, on its own thread, so this task does not
    // wait for the host.
    notifyDetached(RECORDING_STOPPED, nullptr, 0);
}

void ZarunContext::recordFrame(uint64_t masterTimeStamp, const PIPELINE_INFO& info)
{
    std::lock_guard<std::mutex> lock(m_recordingMutex);
    // Updated even when nothing records, because dispatchStateChange uses it as the start of
    // tracking or calibration.
    m_recordingInfo.lastFrameTs = masterTimeStamp;
    if (!isRecording()) return;
    debug::RECORDING_INFO& record = m_recordingInfo;
    if (record.timestampsFile.isOpened()) {
        ++record.frameCounter;
        // The low 32 bits are subtracted with wrap-around. For example, a start of 4294967290 and
        // a frame of 4 give (4 − 4294967290) mod 2^32 = 10.
        const auto elapsed = static_cast<int32_t>(static_cast<uint32_t>(masterTimeStamp) -
                                                  static_cast<uint32_t>(record.recordingStartTs));
        record.timestampsFile.write("timestamp_" + std::to_string(record.frameCounter), elapsed);
    }
    if (record.logFile.is_open()) {
        // Each record is the raw bytes of PIPELINE_INFO, flushed every frame, so the file holds
        // every frame written so far.
        record.logFile.write(reinterpret_cast<const char*>(&info), sizeof(info));
        record.logFile.flush();
    }
}

} // namespace halvern_sdk::zarun::api
