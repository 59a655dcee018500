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

// Events, with the payload a module raises each with and what the host's
// notification (RegisterNotification) receives as (data, size). A payload
// named as a record is that object, not bytes of some layout: read it
// through a pointer to the record type (Candidate3D and PhysicalROI from
// data_abstraction/Candidates.h) and copy it with its copy operation, never
// with memcpy. The data lives only until the notification returns.
enum ZARUN_EVENT : int32_t {
    GESTURE_DETECTED = 0,         // no payload; the host receives (null, 0)
    PIPELINE_STATE_CHANGED = 1,   // raised with the new PIPELINE_STATE (int32, 4 bytes); the
                                  // host receives (null, 0) and reads the STATE property
    CAMERA_SETTINGS_CHANGED = 2,  // raised with a video_capture::CAPTURE_SETTING (44 bytes);
                                  // the engine applies it, no notification
    ACTION_DETECTED = 3,          // a ZARUN_ACTION_DESCRIPTOR (28 bytes), passed on as is
    FINGER_OUTSIDE_IZ = 4,        // int32 side code, then a float magnitude (8 bytes)
    RECORDING_STOPPED = 5,        // no payload
    LISTENING_COMPLETED = 6,      // a data_abstraction::Candidate3D object, the wake-up
                                  // candidate (sizeof(Candidate3D), 240 bytes); the host
                                  // receives a copy on a thread of its own
    WAKEUP_FAILURE = 7,           // an int32 failure id (4 bytes)
    TRACK_TERMINATED = 8,         // a TRACK_TERMINATION_REASON (int32, 4 bytes); the host is
                                  // not told of NO_CANDIDATE_TIMEOUT
    BAD_LIGHTING = 9,             // an int32 light condition (4 bytes)
    INVALID_EVENT = 10,
};

// The number of notification slots, one per event 0 .. 9.
inline constexpr int ZARUN_EVENT_COUNT = 10;

// What modules and pipelines call to raise an event: the event, its payload
// and the payload's size in bytes.
using EventCallback = std::function<RESULT(ZARUN_EVENT, void*, size_t)>;

// Properties, with the record each carries in GetProperty and SetProperty;
// the size passed must be that record's exact size. A record type named
// here is that object (data_abstraction/Candidates.h), not raw bytes.
enum ZARUN_PROPERTY : int32_t {
    STATE = 0,                 // get and set: a PIPELINE_STATE (int32)
    FRAME_WIDTH = 1,           // get: int32 pixels
    FRAME_HEIGHT = 2,          // get: int32 pixels
    TRACKING_ROI = 3,          // get: a data_abstraction::PhysicalROI object, the
                               // interaction zone (sizeof(PhysicalROI), 296 bytes);
                               // set (only when STATE_SWITCHING_MODE is not AUTO): a
                               // data_abstraction::Candidate3D object to track
                               // (sizeof(Candidate3D), 240 bytes)
    PROCESSING_FPS = 5,        // get: double
    STATE_SWITCHING_MODE = 6,  // get and set: a STATE_SWITCHING (int32)
    DETECTION_ENABLED = 7,     // get and set: one byte, 0 or 1
    FRAME_BUFFERING = 8,       // get and set: one byte, 0 or 1
    RESERVED_FLAG = 9,         // get and set: one byte, 0 or 1
    SECONDARY_ROI = 11,        // get: a data_abstraction::PhysicalROI object
                               // (sizeof(PhysicalROI), 296 bytes)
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
