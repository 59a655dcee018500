#pragma once
// The steady-wave fine wave detector ("STEADY"). A frame's first candidate
// is accepted when it lies strictly within "wakeup_dist_max_xyz" of the
// running mean of the accepted candidates (any candidate while there is no
// mean); a relaxed-persistency debouncer over "accepted in this frame"
// confirms the wave, and the output holds the accepted candidate only in
// confirmed frames. A no-detection time of "hold_max_time_ms" or more
// restarts the mean and the debouncer.
//
// Threads: the calibration pipeline's frame thread; no locks.

#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "zarun/pipeline/wakeuppipeline/wavedetector/FineWaveDetector.h"
#include "zarun/scales/algos/RelaxedPersistency.h"

namespace halvern_sdk::zarun {

class SteadyWaveDetecor : public virtual FineWaveDetector {
public:
    SteadyWaveDetecor(PIPELINE_STATE state, const ZarunCache& cache);

    // "hold_max_time_ms", "wait_min_time_ms" (INT), "wakeup_dist_max_xyz"
    // (three floats) and the debouncer's "acceptance_ratio" (FLOAT).
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& in,
                   data_abstraction::ICandidates3D** out, data_abstraction::ParameterSet* interRlt) override;
    RESULT refine(const data_abstraction::ZarunFrame& frame) override;

    float getSampleCount() const { return m_sampleCount; }
    int32_t getNoDetectionTime() const { return m_noDetectionTime; }
    const algos::RelaxedPersistency& getDebouncer() const { return m_debouncer; }

private:
    void updateRoiCenter(const data_abstraction::Candidate3D& candidate);
    void restartEpisode();

    std::vector<float> m_distMax;
    int32_t m_holdMaxTime = 0;
    float m_sampleCount = 0.0f;
    data_abstraction::ListTrackerCandidates m_accepted;
    int32_t m_noDetectionTime = 0;
    algos::RelaxedPersistency m_debouncer;
};

} // namespace halvern_sdk::zarun
