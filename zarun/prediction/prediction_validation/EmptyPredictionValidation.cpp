/*
 * Builds the validator under the base name "EmptyPredictor" and answers the view and reset hooks
 * with RESULT_OK, without touching the frame, the intermediate results or the region.
 */
#include "zarun/prediction/prediction_validation/EmptyPredictionValidation.h"

namespace halvern_sdk::zarun {

EmptyPredictionValidation::EmptyPredictionValidation(PIPELINE_STATE state, const ZarunCache& cache)
    : PredictionValidation("EmptyPredictor", state, cache)
{
}

EmptyPredictionValidation::~EmptyPredictionValidation() = default;

RESULT EmptyPredictionValidation::visualize(const data_abstraction::ZarunFrame& /*frame*/,
                                            data_abstraction::ParameterSet& /*intermediateResults*/)
{
    return RESULT_OK;
}

RESULT EmptyPredictionValidation::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

} // namespace halvern_sdk::zarun
