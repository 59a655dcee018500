#pragma once
// Smooths the tracked finger in the images: master column u, row v,
// disparity d and, per camera, the scale and angle of the matched template.
// Each value takes the gain 1 / (L / |m - s| + 1) for its largest lag L, so
// the smoothed value s never trails the measurement m by L or more; with a
// "normalization_distance" n the u, v, d gains are scaled by n / z (nearer
// fingers move more pixels for the same motion). The smoothed position is
// re-projected to x, y, z and the templates of the smoothed angle and scale
// are picked from the measurement's databases. Only a selected first
// candidate with a positive depth is smoothed; anything else empties the
// output and the state. A new interaction zone re-seeds u, v, d from the
// last output's position.
//
// Reads "master_template_matcher" from the intermediate results once.
// Output lists follow the family's rule (Tracker.h). Threads: the
// pipeline's frame thread; no lock.

#include <array>

#include "zarun/tracking/Tracker.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

class ExponentialSmootherFixedLag2d : public virtual Tracker {
public:
    // The seven smoothed values, in this order.
    enum Value { U, V, D, MASTER_SCALE, MASTER_ANGLE, SLAVE_SCALE, SLAVE_ANGLE, VALUES };

    ExponentialSmootherFixedLag2d(PIPELINE_STATE state, const ZarunCache& cache);
    ~ExponentialSmootherFixedLag2d() override;

    // "max_lag_pos", "max_lag_angle", "max_lag_scale", "max_lag_disparity",
    // "normalization_distance" (FLOAT, required). The state starts unset.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // The state and the last output unset; the last zone and measurement stay.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Draws the output's and the last measurement's templates into the
    // frame's master image and shows it in "ExponentialSmootherFixedLag2d".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    // -1 with "No template matcher pointer found!" every frame until the
    // intermediate results hold the master camera's template matcher.
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ITrackerCandidates** output,
                   data_abstraction::ParameterSet* intermediates) override;

    const std::array<float, VALUES>& state() const { return m_state; }

private:
    const linemod::TemplateMatcher* m_templateMatcher = nullptr;
    float m_maxLagPos = 0.0f;
    float m_maxLagDisparity = 0.0f;
    float m_maxLagAngle = 0.0f;
    float m_maxLagScale = 0.0f;
    float m_normalizationDistance = 0.0f;
    // u UNSET_COORDINATE: no state.
    std::array<float, VALUES> m_state{};
    data_abstraction::TrackerCandidate m_lastOutput;
    data_abstraction::PhysicalROI m_lastRoi;
    data_abstraction::Candidate3D m_lastMeasurement;
};

} // namespace halvern_sdk::zarun
