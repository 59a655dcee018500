#pragma once
// The validator that never predicts: every frame runs the detection chain.
// Still reads "prediction_frequency". Threads: as the family (pipeline's
// frame thread; no lock).

#include "zarun/prediction/PredictionValidation.h"

namespace halvern_sdk::zarun {

class EmptyPredictionValidation : public PredictionValidation {
public:
    EmptyPredictionValidation(PIPELINE_STATE state, const ZarunCache& cache);
    ~EmptyPredictionValidation() override;

    // No view: 0 and nothing drawn.
    RESULT visualize(const data_abstraction::ZarunFrame& frame,
                     data_abstraction::ParameterSet& intermediateResults) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
};

} // namespace halvern_sdk::zarun
