#pragma once
// Smooths the tracked finger's master column u, row v and disparity d, each
// with the fixed-lag gain 1 / (L / |m - s| + 1) of "max_lag_pos",
// re-projects the result to x, y, z and outputs it as a new, unselected
// NOT_TRACKING candidate without template references.
// The first candidate is smoothed whether or not it is selected; an empty
// input or a depth not above 0 empties the output and the state.
//
// Output lists follow the family's rule (Tracker.h). Threads: the pipeline's
// frame thread; no lock.

#include <array>

#include "zarun/tracking/Tracker.h"

namespace halvern_sdk::zarun {

class ExponentialSmootherFixedLag2dNoTemplates : public virtual Tracker {
public:
    ExponentialSmootherFixedLag2dNoTemplates(PIPELINE_STATE state, const ZarunCache& cache);
    ~ExponentialSmootherFixedLag2dNoTemplates() override;

    // "max_lag_pos" (FLOAT, required). The state starts unset.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ITrackerCandidates** output,
                   data_abstraction::ParameterSet* intermediates) override;

    // u, v, d; u UNSET_COORDINATE: no state.
    const std::array<float, 3>& state() const { return m_state; }

private:
    float m_maxLagPos = 0.0f;
    std::array<float, 3> m_state{};
};

} // namespace halvern_sdk::zarun
