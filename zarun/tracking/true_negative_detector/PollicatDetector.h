#pragma once
// Ends a track, on the frames' own master time stamps, when
// - the tracker has output no candidate for longer than "nocand_timeout_ms"
//   (NO_CANDIDATE_TIMEOUT), or
// - the first tracked candidate has stayed outside the usable volume for
//   longer than "PLCT_cand_first_cand_wait" (OUT_OF_LIMITS_TIMEOUT). The
//   volume is bounded sideways and vertically by both cameras' valid
//   rectified areas shrunk by the margins of "margin_fov_pollicatee"
//   (columns, rows), and in depth by "min_supported_distance" ..
//   "max_supported_distance" shrunk by its third value.
// While a condition lasts the reason is raised again on every frame. A time
// stamp below a running timer's start (a restarted camera clock) restarts
// that timer there.
//
// Its output list is always empty. The interaction-zone handler of the
// pipeline's cache gives the calibration and the projections.
// Threads and events: see TrueNegativeDetector.h.

#include <array>
#include <cstdint>
#include <limits>

#include "zarun/tracking/TrueNegativeDetector.h"

namespace halvern_sdk::zarun {

class TimeoutDetector : public virtual TrueNegativeDetector {
public:
    TimeoutDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~TimeoutDetector() override;

    // "nocand_timeout_ms" (UINT), "margin_fov_pollicatee" (at least three
    // floats), "PLCT_cand_first_cand_wait", "min_supported_distance",
    // "max_supported_distance" (INT), all required; nothing changes unless
    // all are fine. Stops the out-of-limits timer.
    RESULT initImpl(const data_abstraction::ParameterSet& params) override;
    // Stops both timers.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& prioritized,
                       const data_abstraction::ITrackerCandidates& tracked, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* intermediates) override;

protected:
    // Whether a candidate (x, y, z set) lies in the usable volume. The
    // handler's calibration is read in place, never copied.
    bool insideLimits(const data_abstraction::Candidate3D& candidate) const;
    // Stops both timers.
    void stopTimers();

    std::array<float, 3> m_fovMargins{0.0f, 0.0f, 0.0f}; // columns, rows (pixels), depth
    int32_t m_outOfLimitsWait = std::numeric_limits<int32_t>::max();
    int32_t m_minSupportedDistance = 0;
    int32_t m_maxSupportedDistance = 0;
    uint64_t m_outOfLimitsSince = 0; // 0: stopped
    uint32_t m_noCandidateTimeout = std::numeric_limits<uint32_t>::max();
    uint64_t m_noCandidateSince = 0; // 0: stopped
};

} // namespace halvern_sdk::zarun
