#pragma once
// The engine context's record of the running recording and of the moments a
// recording refers to (colour calibration, start of tracking).

#include <cstdint>
#include <fstream>
#include <string>

#include <opencv2/core/persistence.hpp>

#include "data_abstraction/Candidates.h"

namespace halvern_sdk::zarun::api::debug {

struct RECORDING_INFO {
    std::string folder;  // ends with '/'; empty while no recording was started
    data_abstraction::PhysicalROI interactionZone;  // where tracking started
    cv::FileStorage timestampsFile;                 // "timestamps.yml"
    std::ofstream logFile;                          // "zarun_log.bin"
    uint32_t frameCounter = 0;
    bool zoneValid = false;
    uint64_t recordingStartTs = 0;    // milliseconds
    uint64_t colourCalibratedTs = 0;
    uint64_t trackingStartTs = 0;
    uint64_t lastFrameTs = 0;
};

} // namespace halvern_sdk::zarun::api::debug
