#pragma once
// Identifiers and fixed records that cross the engine's programming interface
// or travel between the engine context and its pipelines: pipeline states and
// modes, the per-frame pipeline record, events and their payloads, properties.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "data_abstraction/ErrorReport.h"

namespace halvern_sdk::zarun {

// The state a pipeline runs in. The calibration pipeline reports 4 once its
// colour model is trained; the state property reads that back as 2.
enum PIPELINE_STATE : int32_t {
    PIPELINE_STATE_NONE = -1,
    LISTENING_COARSE = 0,
    TRACKING = 1,
    LISTENING_FINE = 2,
    COLOR_CALIBRATED = 4,
};

// Offline pipelines write their intermediate results after every frame; every
// pipeline the engine builds for itself runs online.
enum PIPELINE_MODE : int32_t {
    PIPELINE_MODE_OFFLINE = 0,
    PIPELINE_MODE_ONLINE = 1,
};

// One processed frame as the top pipeline describes it; appended byte for byte
// to the recording's "zarun_log.bin", so its layout must not change.
struct PIPELINE_INFO {
    uint64_t timeStamp = 0;  // master frame, milliseconds
    int32_t state = 0;
    uint16_t masterRegion[4] = {0, 0, 0, 0};  // first row, first column, rows, columns
    uint16_t slaveRegion[4] = {0, 0, 0, 0};
    int32_t reserved[3] = {0, 0, 0};
    float masterMinScale = 0.0f;  // template scales searched by the candidate detectors
    float masterMaxScale = 0.0f;
    float slaveMinScale = 0.0f;
    float slaveMaxScale = 0.0f;
};

static_assert(sizeof(PIPELINE_INFO) == 56);
static_assert(offsetof(PIPELINE_INFO, timeStamp) == 0);
static_assert(offsetof(PIPELINE_INFO, state) == 8);
static_assert(offsetof(PIPELINE_INFO, masterRegion) == 12);
static_assert(offsetof(PIPELINE_INFO, slaveRegion) == 20);
static_assert(offsetof(PIPELINE_INFO, reserved) == 28);
static_assert(offsetof(PIPELINE_INFO, masterMinScale) == 40);
static_assert(offsetof(PIPELINE_INFO, masterMaxScale) == 44);
static_assert(offsetof(PIPELINE_INFO, slaveMinScale) == 48);
static_assert(offsetof(PIPELINE_INFO, slaveMaxScale) == 52);
static_assert(std::is_trivially_copyable_v<PIPELINE_INFO>);

enum ZARUN_EVENT : int32_t {
    GESTURE_DETECTED = 0,
    PIPELINE_STATE_CHANGED = 1,   // payload: the new PIPELINE_STATE (4 bytes)
    CAMERA_SETTINGS_CHANGED = 2,  // payload: a CAPTURE_SETTING (44 bytes)
    ACTION_DETECTED = 3,          // payload: a ZARUN_ACTION_DESCRIPTOR (28 bytes)
    FINGER_OUTSIDE_IZ = 4,        // payload: int32 side code, float magnitude (8 bytes)
    RECORDING_STOPPED = 5,        // no payload
    LISTENING_COMPLETED = 6,      // payload: the wake-up Candidate3D
    WAKEUP_FAILURE = 7,           // payload: a 32-bit failure id
    TRACK_TERMINATED = 8,         // payload: a TRACK_TERMINATION_REASON (4 bytes)
    BAD_LIGHTING = 9,             // payload: a 32-bit light condition
    INVALID_EVENT = 10,
};

// The number of notification slots, one per event 0 .. 9.
inline constexpr int ZARUN_EVENT_COUNT = 10;

// What modules and pipelines call to raise an event: the event, its payload
// and the payload's size in bytes.
using EventCallback = std::function<RESULT(ZARUN_EVENT, void*, size_t)>;

enum ZARUN_PROPERTY : int32_t {
    STATE = 0,
    FRAME_WIDTH = 1,
    FRAME_HEIGHT = 2,
    TRACKING_ROI = 3,
    PROCESSING_FPS = 5,
    STATE_SWITCHING_MODE = 6,
    DETECTION_ENABLED = 7,
    FRAME_BUFFERING = 8,
    RESERVED_FLAG = 9,
    SECONDARY_ROI = 11,
};

// Values of STATE_SWITCHING_MODE: in AUTO the engine moves between wake-up and
// tracking by itself; any other value leaves the hand-over to the host.
enum STATE_SWITCHING : int32_t {
    AUTO = 0,
    MANUAL = 1,
};

// The payload of ACTION_DETECTED.
struct ZARUN_ACTION_DESCRIPTOR {
    float x = -32768.0f;
    float y = -32768.0f;
    float z = -32768.0f;
    float row = -32768.0f;  // master image
    float col = -32768.0f;
    int32_t kind = 0;
    int32_t actionClass = 0;
};

static_assert(sizeof(ZARUN_ACTION_DESCRIPTOR) == 28);
static_assert(offsetof(ZARUN_ACTION_DESCRIPTOR, x) == 0);
static_assert(offsetof(ZARUN_ACTION_DESCRIPTOR, row) == 12);
static_assert(offsetof(ZARUN_ACTION_DESCRIPTOR, kind) == 20);
static_assert(offsetof(ZARUN_ACTION_DESCRIPTOR, actionClass) == 24);
static_assert(std::is_trivially_copyable_v<ZARUN_ACTION_DESCRIPTOR>);

// The payload of TRACK_TERMINATED; 1 is never raised.
enum TRACK_TERMINATION_REASON : int32_t {
    NO_CANDIDATE_TIMEOUT = 0,
    JUMPY_TRACK = 2,
    GO_TO_SLEEP = 3,
    HOG_NEGATIVE = 4,
    OUT_OF_LIMITS_TIMEOUT = 5,
    COLOR_NEGATIVE = 6,
};

} // namespace halvern_sdk::zarun
