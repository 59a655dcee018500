#pragma once
// Thins a stream of frame pairs to a target rate by the master time stamps:
// a pair is let through when at least the minimum period has passed since
// the last pair let through. The period is 97 % of the nominal one, so a
// camera whose stamps jitter around the nominal period loses no pair to it.
//
// Threads: not synchronised; one thread (the flow-control pipeline's frame
// thread) owns it.

#include <cstdint>

#include "data_abstraction/ErrorReport.h"
#include "data_abstraction/FrameRecords.h"

namespace halvern_sdk::algos {

class FrameRateLimiter {
public:
    // Minimum period trunc(1000 / fps) - trunc(30 / fps) ms, each quotient in
    // single precision; restarts the limiter (last accepted 0). A rate that
    // is not a positive number, or one so high that the period would be 0 ms
    // (above 1000 fps), is refused with -2 and nothing changes.
    RESULT init(float fps);

    // True when the pair is to be processed. Before a successful init every
    // pair is refused with the report "called without init!".
    bool processThisFrame(const video_capture::CameraFrame& frame);

    uint64_t getMinimumPeriod() const { return m_minimumPeriod; }
    uint64_t getLastAccepted() const { return m_lastAccepted; }

private:
    uint64_t m_minimumPeriod = 0;  // ms; 0: not initialised
    uint64_t m_lastAccepted = 0;   // master time stamp, ms
};

} // namespace halvern_sdk::algos
