#pragma once
// The pass-through fine wave detector ("EMPTY"): reads no keys, hands its
// input on unchanged and never estimates a wake-up position.
//
// Threads: the calibration pipeline's frame thread; no locks.

#include "zarun/pipeline/wakeuppipeline/wavedetector/FineWaveDetector.h"

namespace halvern_sdk::zarun {

class EmptyWaveDector : public FineWaveDetector {
public:
    EmptyWaveDector(PIPELINE_STATE state, const ZarunCache& cache);

    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& in,
                   data_abstraction::ICandidates3D** out, data_abstraction::ParameterSet* interRlt) override;
};

} // namespace halvern_sdk::zarun
