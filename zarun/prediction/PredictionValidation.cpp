/*
 * Provides the factory and the base behaviour of the prediction-validation family. init reads the
 * prediction frequency. process, which members call first, takes both camera images, steps the
 * frame counter and hands out an emptied output list that the module owns, with the answer set to
 * not valid.
 */
#include "zarun/prediction/PredictionValidation.h"

#include <utility>

#include "data_abstraction/ParameterReader.h"
#include "zarun/prediction/prediction_validation/ConstAccelerationPredictionOFValidation.h"
#include "zarun/prediction/prediction_validation/EmptyPredictionValidation.h"

namespace halvern_sdk::zarun {

const PredictionValidation::Factory& PredictionValidation::factory()
{
    // Built once on first use; create() matches these type strings exactly.
    static const Factory table({
        {"CONST_ACCELERATION_PREDICTION_OF_VALIDATION", Factory::make<ConstAccelerationPredictionOFValidation>},
        {"EMPTY_PREDICTION_VALIDATION", Factory::make<EmptyPredictionValidation>},
    });
    return table;
}

std::unique_ptr<PredictionValidation> PredictionValidation::create(const std::string& type, PIPELINE_STATE state,
                                                                   const ZarunCache& cache)
{
    return factory().create(type, state, cache);
}

PredictionValidation::PredictionValidation(std::string name, PIPELINE_STATE state, const ZarunCache& cache)
    : BaseModule(std::move(name), state, cache)
{
}

PredictionValidation::~PredictionValidation() = default;

RESULT PredictionValidation::init(data_abstraction::ParameterSet& params)
{
    int32_t frequency = 0;
    data_abstraction::ParameterReader read(params);
    read("prediction_frequency", frequency);
    if (!read.ok()) return read.result();
    m_predictionFrequency = frequency;
    m_frameCounter = 0;
    return RESULT_OK;
}

RESULT PredictionValidation::exportIntermediateResults(data_abstraction::InterRltWriter& /*writer*/) const
{
    return RESULT_OK;
}

RESULT PredictionValidation::process(const data_abstraction::ZarunFrame& frame, bool& valid,
                                     data_abstraction::ICandidates3D** output,
                                     data_abstraction::ParameterSet* /*intermediates*/)
{
    // Created on the first call only and then reused, so the pointer handed out stays the same
    // across frames.
    if (!m_output) {
        m_output = std::make_unique<data_abstraction::ListCandidates3D>();
    }
    if (output != nullptr) {
        *output = m_output.get();
    }
    // Kept for members and for their visualisation.
    frame.getImage(m_images[0], data_abstraction::VC_MASTER);
    frame.getImage(m_images[1], data_abstraction::VC_SLAVE);
    // A frequency below 1 would divide by zero: every frame then counts as
    // the one that is never predicted.
    m_frameCounter = m_predictionFrequency > 0 ? (m_frameCounter + 1) % m_predictionFrequency : 0;
    // Members set this true only after a prediction they accept.
    valid = false;
    m_output->clear();
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
