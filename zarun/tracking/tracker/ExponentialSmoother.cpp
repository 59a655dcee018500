/*
 * Implements the 3-D exponential smoother. init stores the gain and the squared gate widths and
 * unsets the state. process copies the first input candidate before the base call prepares the
 * output, blends the copy's x, y, z toward m_state and stores the result as the new state.
 * resetImpl unsets the state again. visualize reads m_output back and marks the selected
 * candidates in it.
 */
#include "zarun/tracking/tracker/ExponentialSmoother.h"

#include <cmath>
#include <memory>
#include <optional>

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::ICandidatesIterator;
using data_abstraction::TrackerCandidate;
using data_abstraction::UNSET_COORDINATE;

ExponentialSmoother::ExponentialSmoother(PIPELINE_STATE state, const ZarunCache& cache)
    : Tracker("Smoother", state, cache)
{
}

ExponentialSmoother::~ExponentialSmoother() = default;

RESULT ExponentialSmoother::init(data_abstraction::ParameterSet& params)
{
    (void)Tracker::init(params); // the smoother works on x, y, z alone
    float alpha = 0.0f;
    float dx = 0.0f;
    float dy = 0.0f;
    float dz = 0.0f;
    data_abstraction::ParameterReader read(params);
    read("alpha", alpha)("dxmax", dx)("dymax", dy)("dzmax", dz);
    if (!read.ok()) return read.result();
    if (alpha > 1.0f || alpha < 0.0f) return RESULT_FAILURE;
    m_alpha = alpha;
    // Squared once here so that process can divide squared offsets directly. With dxmax 0 the term
    // becomes inf, or NaN for a zero offset; either way r < 1 is false, so the full alpha applies.
    m_dxGate = dx * dx;
    m_dyGate = dy * dy;
    m_dzGate = dz * dz;
    // All three are unset, but process tests only z for an existing state.
    m_state.x = m_state.y = m_state.z = UNSET_COORDINATE;
    return RESULT_OK;
}

RESULT ExponentialSmoother::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    m_state.x = m_state.y = m_state.z = UNSET_COORDINATE;
    return RESULT_OK;
}

RESULT ExponentialSmoother::process(const data_abstraction::ZarunFrame& frame,
                                    const data_abstraction::ITrackerCandidates& candidates,
                                    data_abstraction::ITrackerCandidates** output,
                                    data_abstraction::ParameterSet* intermediates)
{
    // Taken before the base empties the output, which may be the input.
    std::optional<TrackerCandidate> taken;
    {
        std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(candidates.createIterator());
        const TrackerCandidate* c = it ? it->first() : nullptr;
        // Only this first candidate is ever used. isDone is checked too, so an iterator that is
        // done at once yields nothing.
        if (c != nullptr && !it->isDone()) taken.emplace(*c);
    }
    ZARUN_CHECK(Tracker::process(frame, candidates, output, intermediates));
    // Without a candidate the state is kept, so a finger that returns is blended against its last
    // position.
    if (!taken) return RESULT_OK;

    TrackerCandidate& cand = *taken;
    // NaN fails this test as well; the state is dropped so the next valid finger is taken as
    // measured.
    if (!(cand.z > 0.0f)) {
        m_state.z = UNSET_COORDINATE;
        return RESULT_OK;
    }
    if (m_state.z != UNSET_COORDINATE) {
        const float dx = cand.x - m_state.x;
        const float dy = cand.y - m_state.y;
        const float dz = cand.z - m_state.z;
        // Gates from dxmax = dymax = dzmax = 10 (100 each) and offsets 3, 4, 0 give sqrt(0.09 +
        // 0.16) / 3 ≈ 0.167. With alpha 0.5 the gain becomes about 0.083.
        const float r = std::sqrt(dx * dx / m_dxGate + dy * dy / m_dyGate + dz * dz / m_dzGate) / 3.0f;
        float a = m_alpha;
        // Alpha 1 skips the shrink, so every measurement passes through unchanged.
        if (m_alpha != 1.0f && r < 1.0f) a = m_alpha * r;
        cand.x = (1.0f - a) * m_state.x + a * cand.x;
        cand.y = (1.0f - a) * m_state.y + a * cand.y;
        cand.z = (1.0f - a) * m_state.z + a * cand.z;
    }
    // Only the Candidate3D part is stored, and x, y, z are all that process reads back.
    m_state = cand;
    m_output->add(cand);
    return RESULT_OK;
}

RESULT ExponentialSmoother::visualize(const data_abstraction::ZarunFrame& frame,
                                      data_abstraction::ParameterSet& /*intermediateResults*/)
{
    if (m_output == nullptr) return RESULT_OK;
    cv::Mat master;
    frame.getImage(master, data_abstraction::VC_MASTER);
    if (master.empty()) return RESULT_OK;
    std::unique_ptr<ICandidatesIterator<TrackerCandidate>> it(m_output->createIterator());
    if (it) {
        for (TrackerCandidate* c = it->first(); !it->isDone(); c = it->next()) {
            // Unselected candidates and non-finite pixel positions are skipped; u and v are
            // truncated to ints.
            if (!c->selected || !std::isfinite(c->u) || !std::isfinite(c->v)) continue;
            cv::circle(master, cv::Point(static_cast<int>(c->u), static_cast<int>(c->v)), 3, cv::Scalar(2, 0, 0),
                       cv::FILLED);
        }
    }
    cv::imshow("Tracker", master);
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
