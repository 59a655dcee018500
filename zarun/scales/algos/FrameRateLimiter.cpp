#include "zarun/scales/algos/FrameRateLimiter.h"

namespace halvern_sdk::algos {

RESULT FrameRateLimiter::init(float fps)
{
    // Not a positive rate: a negative quotient would wrap to an enormous
    // unsigned period, NaN would give an undefined one.
    if (!(fps > 0.0f)) return RESULT_BAD_PARAMETER;
    const float nominal = 1000.0f / fps;
    const float slack = 30.0f / fps;
    // A rate so low that the period does not fit the counter cannot be
    // converted at all.
    if (!(nominal < 1.8e19f)) return RESULT_BAD_PARAMETER;
    const uint64_t period = static_cast<uint64_t>(nominal) - static_cast<uint64_t>(slack);
    // Above 1000 fps the period truncates to 0, which reads as "never
    // initialised" and would refuse every later pair.
    if (period == 0) return RESULT_BAD_PARAMETER;
    m_minimumPeriod = period;
    m_lastAccepted = 0;
    return RESULT_OK;
}

bool FrameRateLimiter::processThisFrame(const video_capture::CameraFrame& frame)
{
    if (m_minimumPeriod == 0) {
        ZARUN_REPORT_ERROR("called without init!");
        return false;
    }
    const uint64_t stamp = frame.timeStamp[0];
    // Unsigned on purpose: a stamp older than the last accepted one (a
    // restarted camera clock) gives a huge difference and becomes the new
    // reference instead of blocking every pair until the clock catches up.
    if (stamp - m_lastAccepted >= m_minimumPeriod) {
        m_lastAccepted = stamp;
        return true;
    }
    return false;
}

} // namespace halvern_sdk::algos
