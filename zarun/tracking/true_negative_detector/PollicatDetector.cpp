/*
 * Watches a tracked hand over time and raises termination events through two timers kept on the
 * frames' time stamps. One timer runs while the tracked list is empty; the other runs while the
 * first tracked candidate lies outside the usable volume. initImpl reads the limits, resetImpl and
 * stopTimers clear both timers, and processImpl advances or stops them on each frame. processImpl
 * relies on insideLimits, which projects the candidate to pixels and back with the pipeline
 * cache's interaction-zone handler.
 */
#include "zarun/tracking/true_negative_detector/PollicatDetector.h"

#include <algorithm>
#include <string>
#include <vector>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ListTrackerCandidates;

namespace {

// Starts a stopped timer at `now`, and restarts it there when `now` lies
// before its start (a restarted clock). Gives the time since the start.
uint64_t runTimer(uint64_t& since, uint64_t now)
{
    // A start of 0 means stopped. Example: with since 0, a now of 1000 sets since to 1000 and
    // gives 0; a later now of 1600 gives 600; a now of 900 after that restarts the timer at 900.
    if (since == 0 || now < since) since = now;
    return now - since;
}

} // namespace

TimeoutDetector::TimeoutDetector(PIPELINE_STATE state, const ZarunCache& cache)
    : TrueNegativeDetector("PollicatDetector", state, cache)
{
}

TimeoutDetector::~TimeoutDetector() = default;

RESULT TimeoutDetector::initImpl(const data_abstraction::ParameterSet& params)
{
    unsigned int noCandidateTimeout = 0;
    std::vector<float> margins;
    int outOfLimitsWait = 0;
    int minDistance = 0;
    int maxDistance = 0;
    data_abstraction::ParameterReader read(params);
    for (const char* key : {"nocand_timeout_ms", "margin_fov_pollicatee", "PLCT_cand_first_cand_wait",
                            "min_supported_distance", "max_supported_distance"}) {
        // Each key is checked before any value is read; members are only written after read.ok(),
        // so any failure leaves them as they were.
        read.require(params.isDefined(key), std::string("Parameter ") + key + " not found!");
    }
    read("nocand_timeout_ms", noCandidateTimeout)("margin_fov_pollicatee", margins)(
        "PLCT_cand_first_cand_wait", outOfLimitsWait)("min_supported_distance", minDistance)(
        "max_supported_distance", maxDistance);
    // Columns, rows and depth: a shorter list would leave margins unread.
    read.require(margins.size() >= 3, "Parameter margin_fov_pollicatee needs 3 values (columns, rows, distance)!");
    if (!read.ok()) return read.result();

    m_noCandidateTimeout = noCandidateTimeout;
    // Only the first three values are used; any further ones are ignored.
    std::copy_n(margins.begin(), 3, m_fovMargins.begin());
    m_outOfLimitsWait = outOfLimitsWait;
    m_minSupportedDistance = minDistance;
    m_maxSupportedDistance = maxDistance;
    m_outOfLimitsSince = 0;
    return RESULT_OK;
}

void TimeoutDetector::stopTimers()
{
    m_outOfLimitsSince = 0;
    m_noCandidateSince = 0;
}

RESULT TimeoutDetector::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    stopTimers();
    return RESULT_OK;
}

bool TimeoutDetector::insideLimits(const Candidate3D& candidate) const
{
    const PhysicalROIHandler& handler = *getCache().m_physicalRoiHandler;
    const data_abstraction::CameraGeometry geometry = handler.geometry();
    float u = 0.0f, v = 0.0f, d = 0.0f;
    // d is the candidate's disparity, used below both to shift slave columns and to reproject
    // every corner.
    geometry.project(candidate.x, candidate.y, candidate.z, u, v, d);

    const auto& box = handler.getCalibData().ValidBox;
    const auto at = [&box](data_abstraction::VALID_BOX_INDEX i) {
        return static_cast<float>(static_cast<uint32_t>(box[static_cast<size_t>(i)]));
    };
    const float mc = m_fovMargins[0];
    const float mr = m_fovMargins[1];
    const float md = m_fovMargins[2];

    // The corners at the candidate's own disparity; slave columns are moved
    // into master columns by it.
    struct Corner {
        float u, v, x, y, z;
    };
    // The margins move each corner inward: start corners by +margin, end corners by -margin.
    Corner pMaster{at(data_abstraction::VALID_BOX_MASTER_COL_START) + mc,
                   at(data_abstraction::VALID_BOX_MASTER_ROW_START) + mr, 0.0f, 0.0f, 0.0f};
    Corner qMaster{at(data_abstraction::VALID_BOX_MASTER_COL_END) - mc,
                   at(data_abstraction::VALID_BOX_MASTER_ROW_END) - mr, 0.0f, 0.0f, 0.0f};
    Corner pSlave{at(data_abstraction::VALID_BOX_SLAVE_COL_START) + d + mc,
                  at(data_abstraction::VALID_BOX_SLAVE_ROW_START) + mr, 0.0f, 0.0f, 0.0f};
    Corner qSlave{at(data_abstraction::VALID_BOX_SLAVE_COL_END) + d - mc,
                  at(data_abstraction::VALID_BOX_SLAVE_ROW_END) - mr, 0.0f, 0.0f, 0.0f};
    for (Corner* corner : {&pMaster, &qMaster, &pSlave, &qSlave}) {
        // Each corner is turned back into 3D at the candidate's disparity, so the bounds hold at
        // the candidate's own depth.
        geometry.reproject(corner->u, corner->v, d, corner->x, corner->y, corner->z);
    }

    // x falls as the column grows and y as the row grows: the start corners
    // bound from above, the end corners from below.
    const float x = candidate.x, y = candidate.y, z = candidate.z;
    const bool insideX = std::max(qMaster.x, qSlave.x) < x && x < std::min(pMaster.x, pSlave.x);
    const bool insideY = std::max(qMaster.y, qSlave.y) < y && y < std::min(pMaster.y, pSlave.y);
    // Half open in depth: with distances 200 and 1000 and a depth margin of 50, z passes from 250
    // up to but not including 950.
    const bool insideZ = static_cast<float>(m_minSupportedDistance) + md <= z &&
                         z < static_cast<float>(m_maxSupportedDistance) - md;
    return insideX && insideY && insideZ;
}

RESULT TimeoutDetector::processImpl(const data_abstraction::ZarunFrame& frame,
                                    const data_abstraction::ITrackerCandidates& /*prioritized*/,
                                    const data_abstraction::ITrackerCandidates& tracked,
                                    data_abstraction::ITrackerCandidates** out, data_abstraction::PhysicalROI* /*roi*/,
                                    data_abstraction::ParameterSet* /*intermediates*/)
{
    if (out == nullptr) {
        ZARUN_REPORT_ERROR("No output list slot given");
        return RESULT_FAILURE;
    }
    const uint64_t now = frame.timeStamp[0];
    // Copied before *out is cleared, since the slot may be the tracked list itself and clearing it
    // first would lose the candidates.
    m_lastCandidates = tracked;
    if (*out == nullptr) {
        // Handed to the owner, who frees it.
        *out = new ListTrackerCandidates();
    }
    (*out)->clear();

    if (m_lastCandidates.size() == 0) {
        // The timeout must be strictly exceeded: with a timeout of 500 and an empty list since
        // stamp 1000, stamp 1500 passes and 1501 raises.
        if (runTimer(m_noCandidateSince, now) > m_noCandidateTimeout) {
            throwTerminationEvent(NO_CANDIDATE_TIMEOUT);
        }
        // With no candidate there is nothing to test, so the out-of-limits timer stops rather than
        // keep counting.
        m_outOfLimitsSince = 0;
        return RESULT_OK;
    }
    m_noCandidateSince = 0;

    if (!getCache().m_physicalRoiHandler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }
    // Only the first tracked candidate is tested; stepping back inside stops the timer.
    if (insideLimits(m_lastCandidates[0])) {
        m_outOfLimitsSince = 0;
    } else if (runTimer(m_outOfLimitsSince, now) >
               static_cast<uint64_t>(static_cast<int64_t>(m_outOfLimitsWait))) {
        throwTerminationEvent(OUT_OF_LIMITS_TIMEOUT);
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
