#pragma once
// The engine context's record of the running recording and of the moments a
// recording refers to (colour calibration, start of tracking).

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "data_abstraction/Candidates.h"
#include "data_abstraction/ErrorReport.h"
#include "zarun/api/TimestampsFile.h"

namespace halvern_sdk::zarun {
class IColorModel;
}

namespace halvern_sdk::zarun::api::debug {

// "zarun_log.bin": this version text padded with zero bytes to 64 bytes, the
// 32-bit record size, then one PIPELINE_INFO per processed frame.
inline const std::string ENGINE_LOG_VERSION = "0.1.1287.0";
inline constexpr size_t ENGINE_LOG_VERSION_BYTES = 64;
inline constexpr int32_t ENGINE_LOG_RECORD_SIZE = 56;
inline constexpr size_t ENGINE_LOG_HEADER_BYTES = ENGINE_LOG_VERSION_BYTES + sizeof(int32_t);

inline const std::string CALIBRATION_COPY_FOLDER = "CalibrationFile/";
inline const std::string TIMESTAMPS_FILE_NAME = "timestamps.yml";
inline const std::string INTERACTION_ZONE_FILE_NAME = "interactionzone.yml";
inline const std::string RECORDED_COLOR_MODEL_FILE_NAME = "BackProjectCM.xml";
// The largest recording number tried under CALIB_DATA's "Videos/".
inline constexpr int MAX_RECORDING_NUMBER = 2500;

struct RECORDING_INFO {
    std::string folder;  // ends with '/'; empty while no recording was started
    data_abstraction::PhysicalROI interactionZone;  // where tracking started
    // Both written out frame by frame, so that a killed process leaves them
    // readable up to its last frame.
    TimestampsFile timestampsFile;                  // "timestamps.yml"
    std::ofstream logFile;                          // "zarun_log.bin"
    uint32_t frameCounter = 0;
    bool zoneValid = false;
    uint64_t recordingStartTs = 0;    // milliseconds
    uint64_t colourCalibratedTs = 0;
    uint64_t trackingStartTs = 0;
    uint64_t lastFrameTs = 0;
};

// Prepares a recording folder (`folder`, or the first free "Videos/N/"
// under CALIB_DATA when empty): the calibration copies, the colour model
// (null: refused like a model that cannot save itself), the light-meter
// files when present, "timestamps.yml" and "zarun_log.bin" open in `record`;
// then starts the camera layer's recording. 0; -8 when "Videos/" cannot be
// made; -1 for the other failures (each reported); -2 when the video
// recording did not start (the files stay open, nothing is appended to
// them while no video records).
// Threads: the caller serialises every use of `record`.
RESULT StartRecording(IColorModel* colourModel, RECORDING_INFO& record, const std::string folder);

// Writes `record`'s zone and moments into folder + "interactionzone.yml";
// -1 when no folder is set or the file cannot be written.
RESULT writeInteractionZoneFile(RECORDING_INFO& record);

// The folder of the last recording started in this process (with a
// trailing '/'); empty before the first. Any thread.
std::string recordingFolder();

} // namespace halvern_sdk::zarun::api::debug
