#pragma once
// The prediction-validation family: while a finger is tracked, it may answer
// that the finger's position of this frame is predicted well enough for the
// pipeline to skip its detection chain. Members are built by type string
// through create().
//
// Output list. process() takes the address of the caller's list pointer. The
// module makes its output list on first use, keeps it, reuses it every frame
// and puts it into the slot; the list is the module's and lives until the
// module is destroyed, so the caller never frees it.
//
// Threads: init, reset and process run on the pipeline's frame thread; no lock.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/FrameRecords.h"
#include "data_abstraction/ParameterSet.h"
#include "zarun/pipeline/BaseModule.h"
#include "zarun/pipeline/TypeFactory.h"

namespace halvern_sdk::zarun {

class PredictionValidation : public BaseModule {
public:
    using Factory = TypeFactory<PredictionValidation, PIPELINE_STATE, const ZarunCache&>;

    // A new, not yet initialised member for an exact type string, or null
    // (without a report) for any other string or a member not in this build.
    static std::unique_ptr<PredictionValidation> create(const std::string& type, PIPELINE_STATE state,
                                                        const ZarunCache& cache);
    static const Factory& factory();

    PredictionValidation(std::string name, PIPELINE_STATE state, const ZarunCache& cache);
    ~PredictionValidation() override;

    // Reads "prediction_frequency" (INT); the frame counter restarts at 0.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Writes nothing.
    RESULT exportIntermediateResults(data_abstraction::InterRltWriter& writer) const override;
    // The base step: keeps views of both images, advances the frame counter
    // modulo the prediction frequency, answers not valid with the output
    // list emptied and put into *output.
    virtual RESULT process(const data_abstraction::ZarunFrame& frame, bool& valid,
                           data_abstraction::ICandidates3D** output,
                           data_abstraction::ParameterSet* intermediates);

    int32_t getPredictionFrequency() const { return m_predictionFrequency; }
    int32_t getFrameCounter() const { return m_frameCounter; }
    const data_abstraction::ICandidates3D* getOutput() const { return m_output.get(); }

protected:
    int32_t m_predictionFrequency = 1;
    int32_t m_frameCounter = 0;
    std::unique_ptr<data_abstraction::ListCandidates3D> m_output;
    std::array<cv::Mat, 2> m_images;
};

} // namespace halvern_sdk::zarun
