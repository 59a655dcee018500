/*
 * Implements the template-free fixed-lag smoother. process copies the first input candidate as a
 * plain Candidate3D before the base call prepares the output. It blends u, v, d against m_state,
 * each with its own gain, re-projects the result through the cache's zone handler and adds a
 * candidate rebuilt from the copy. The state is three floats with u as its set flag; init and
 * resetImpl unset it.
 */
#include "zarun/tracking/tracker/ExponentialSmootherFixedLag2dNoTemplates.h"

#include <cmath>
#include <memory>
#include <optional>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidatesIterator;
using data_abstraction::TrackerCandidate;
using data_abstraction::UNSET_COORDINATE;

ExponentialSmootherFixedLag2dNoTemplates::ExponentialSmootherFixedLag2dNoTemplates(PIPELINE_STATE state,
                                                                                   const ZarunCache& cache)
    : Tracker("SmootherFixedLag2d", state, cache)
{
    m_state.fill(UNSET_COORDINATE);
}

ExponentialSmootherFixedLag2dNoTemplates::~ExponentialSmootherFixedLag2dNoTemplates() = default;

RESULT ExponentialSmootherFixedLag2dNoTemplates::init(data_abstraction::ParameterSet& params)
{
    (void)Tracker::init(params); // the handler's calibration is the one used
    float lag = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("max_lag_pos", lag);
    if (!read.ok()) return read.result();
    m_maxLagPos = lag;
    m_state.fill(UNSET_COORDINATE);
    return RESULT_OK;
}

RESULT ExponentialSmootherFixedLag2dNoTemplates::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_state.fill(UNSET_COORDINATE);
    return RESULT_OK;
}

RESULT ExponentialSmootherFixedLag2dNoTemplates::process(const data_abstraction::ZarunFrame& frame,
                                                         const data_abstraction::ITrackerCandidates& candidates,
                                                         data_abstraction::ITrackerCandidates** output,
                                                         data_abstraction::ParameterSet* intermediates)
{
    // Copied as a Candidate3D, so fields only TrackerCandidate has are not carried into the output
    // built at the end.
    std::optional<Candidate3D> taken;
    {
        std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
        const TrackerCandidate* c = it ? it->first() : nullptr;
        if (c != nullptr && !it->isDone()) taken.emplace(*c);
    }
    ZARUN_CHECK(Tracker::process(frame, candidates, output, intermediates));
    // NaN depth fails this test too. Only m_state[0] is unset, which is the flag tested below.
    if (!taken || !(taken->z > 0.0f)) {
        m_state[0] = UNSET_COORDINATE;
        return RESULT_OK;
    }
    // Checked only when there is a candidate to reproject, so frames without a finger succeed even
    // without a handler.
    const std::shared_ptr<PhysicalROIHandler>& handler = getCache().m_physicalRoiHandler;
    if (!handler) {
        ZARUN_REPORT_ERROR("No interaction-zone handler in the pipeline cache");
        return RESULT_FAILURE;
    }

    Candidate3D& cand = *taken;
    float u = cand.u, v = cand.v, d = cand.d;
    // A max lag of 0 or no state passes the measurement through unchanged.
    if (m_state[0] != UNSET_COORDINATE && m_maxLagPos != 0.0f) {
        // A lag of 5 and a gap of 5 give a gain of 0.5; a zero gap gives an infinite ratio and a
        // gain of 0.
        const float gu = 1.0f / (m_maxLagPos / std::fabs(u - m_state[0]) + 1.0f);
        const float gv = 1.0f / (m_maxLagPos / std::fabs(v - m_state[1]) + 1.0f);
        // The disparity takes a gain of its own: with the column's, a finger
        // moving straight towards the cameras (the column still) would keep
        // its old depth.
        const float gd = 1.0f / (m_maxLagPos / std::fabs(d - m_state[2]) + 1.0f);
        u = (1.0f - gu) * m_state[0] + gu * cand.u;
        v = (1.0f - gv) * m_state[1] + gv * cand.v;
        d = (1.0f - gd) * m_state[2] + gd * cand.d;
    }
    // The smoothed values, not the measured ones, become the state.
    m_state = {u, v, d};
    cand.u = u;
    cand.v = v;
    cand.d = d;
    // In region state u, v, d are taken in the zone's image frame, otherwise in the full image.
    if (handler->isRegionState()) {
        handler->reproject2DInROIto3D(cand);
    } else {
        handler->reproject2Dto3D(cand);
    }
    // Smoothing changes the position, so the measured template references are replaced by the
    // invalid pair.
    const auto& invalid = data_abstraction::getInvalidDbEntryRefs();
    cand.templateRef = {invalid.first, invalid.second};
    m_output->add(TrackerCandidate(cand));
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
