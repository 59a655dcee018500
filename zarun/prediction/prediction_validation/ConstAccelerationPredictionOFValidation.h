#pragma once
// Predicts the tracked finger's image position of this frame from its last N
// selected positions under constant acceleration (the mean, over the N - 2
// windows of three consecutive positions p0, p1, p2, of 3 p2 - 3 p1 + p0),
// and checks the prediction by optical flow: the newest position tracked
// into this frame of each camera must lie within "max_u_predictionError"
// columns and "max_v_predictionError" rows of the prediction, and the
// prediction inside both images. A valid prediction is the frame's one 3-D
// candidate (the newest position with the predicted u, v, d and x, y, z),
// and the pipeline skips its detection chain. One frame in
// "prediction_frequency" is never predicted; a frame whose previous frame
// has no selected candidate empties the history.
//
// Output list: the family's (PredictionValidation.h): the module's own, kept
// across init. Threads: the pipeline's frame thread; no lock of its own (the
// descriptor module locks its builders).

#include <array>
#include <cstdint>
#include <vector>

#include "zarun/prediction/PredictionValidation.h"

namespace halvern_sdk::zarun {

class ConstAccelerationPredictionOFValidation : public virtual PredictionValidation {
public:
    ConstAccelerationPredictionOFValidation(PIPELINE_STATE state, const ZarunCache& cache);
    ~ConstAccelerationPredictionOFValidation() override;

    // "prediction_frequency" (INT), "max_u_predictionError",
    // "max_v_predictionError" (FLOAT), "history_length_for_velocity_prediction"
    // (INT, at least 3; less is warned about and gives -2). The history
    // starts empty; the output list stays the one handed out, emptied.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Empties the history and the prediction record.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // Shows the prediction and the measurement of this frame on a copy of
    // the master image in the window "Prediction-Validation".
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, bool& valid, data_abstraction::ICandidates3D** output,
                   data_abstraction::ParameterSet* intermediates) override;

    // Master column, master row, slave column, slave row; all 0 when none.
    const std::array<float, 4>& predicted() const { return m_predicted; }
    const std::array<float, 4>& measured() const { return m_measured; }
    const std::vector<data_abstraction::TrackerCandidate>& history() const { return m_history; }

private:
    // The constant-acceleration prediction of one value over the history.
    template <typename Value>
    float predict(Value value) const;

    int32_t m_historyLength = 3;
    float m_maxUError = 0.0f;
    float m_maxVError = 0.0f;
    std::vector<data_abstraction::TrackerCandidate> m_history; // oldest first
    std::array<float, 4> m_predicted{};
    std::array<float, 4> m_measured{};
    std::vector<bool> m_predictionRecord;
};

} // namespace halvern_sdk::zarun
