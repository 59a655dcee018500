#pragma once
// Smooths the tracked finger's 3-D position with an exponential filter whose
// gain shrinks for small moves: a move of r gate units (the normalised
// distance over "dxmax", "dymax", "dzmax", divided by 3) below 1 takes gain
// alpha x r, a larger move alpha, and alpha 1 passes every measurement
// through. Only the first prioritised candidate is taken; the output is that
// candidate with the smoothed x, y, z (u, v, d, status and references are
// the measurement's).
//
// Output lists follow the family's rule (Tracker.h). Threads: the pipeline's
// frame thread; no lock.

#include "zarun/tracking/Tracker.h"

namespace halvern_sdk::zarun {

class ExponentialSmoother : public virtual Tracker {
public:
    ExponentialSmoother(PIPELINE_STATE state, const ZarunCache& cache);
    ~ExponentialSmoother() override;

    // "alpha", "dxmax", "dymax", "dzmax" (FLOAT, required); -1 without a
    // report for an alpha outside [0, 1]. The state starts unset.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // The state unset: the next finger is taken as measured.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Draws the selected output candidates into the frame's master image and
    // shows it in the window "Tracker".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& candidates,
                   data_abstraction::ITrackerCandidates** output,
                   data_abstraction::ParameterSet* intermediates) override;

    const data_abstraction::Candidate3D& state() const { return m_state; }

private:
    float m_dxGate = 0.0f; // squared
    float m_dyGate = 0.0f;
    float m_dzGate = 0.0f;
    float m_alpha = 0.0f;
    // The last output position; z UNSET_COORDINATE: no state.
    data_abstraction::Candidate3D m_state;
};

} // namespace halvern_sdk::zarun
