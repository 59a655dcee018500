/*
 * Implements the steady-wave check. process takes each frame's first candidate and gates it
 * against the running mean that updateRoiCenter keeps. It feeds the debouncer "accepted or not"
 * with the frame interval, and emits the candidate only when the debouncer confirms it. Missed
 * frames add their interval to a no-detection time that can trigger restartEpisode. resetImpl also
 * forgets the time stamp, the idle time and the centre itself.
 */
#include "zarun/pipeline/wakeuppipeline/wavedetector/SteadyWaveDetecor.h"

#include <cmath>
#include <memory>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;

SteadyWaveDetecor::SteadyWaveDetecor(PIPELINE_STATE state, const ZarunCache& cache)
    : FineWaveDetector("STEADY", state, cache)
{
}

RESULT SteadyWaveDetecor::init(data_abstraction::ParameterSet& params)
{
    // All three keys must exist before any is read; "wait_min_time_ms" is only checked for
    // presence here.
    for (const char* key : {"hold_max_time_ms", "wait_min_time_ms", "wakeup_dist_max_xyz"}) {
        if (!params.isDefined(key)) {
            ZARUN_REPORT_ERROR(std::string("Parameter ") + key + " not found!");
            return RESULT_BAD_PARAMETER;
        }
    }
    std::vector<float> distMax;
    int holdMax = 0;
    data_abstraction::ParameterReader read(params);
    read("wakeup_dist_max_xyz", distMax)("hold_max_time_ms", holdMax);
    if (!read.ok()) return read.result();
    if (distMax.size() != 3) {
        ZARUN_REPORT_ERROR("wakeup_dist_max_xyz must be a 3 element vector<float>");
        return RESULT_FAILURE;
    }
    ZARUN_CHECK(m_debouncer.init(params));
    // Settings are stored only after the reads and the size check pass, so those failures keep the
    // old values.
    m_distMax = distMax;
    m_holdMaxTime = holdMax;
    m_sampleCount = 0.0f;
    // A zero last stamp makes the next frame's interval 0.
    m_lastTimeStamp = 0;
    m_noDetectionTime = 0;
    return RESULT_OK;
}

void SteadyWaveDetecor::restartEpisode()
{
    m_sampleCount = 0.0f;
    m_debouncer.restart();
}

RESULT SteadyWaveDetecor::resetImpl(const data_abstraction::PhysicalROI& /*roi*/)
{
    restartEpisode();
    m_lastTimeStamp = 0;
    m_noDetectionTime = 0;
    m_accepted.clear();
    m_roiCenter = Candidate3D();
    return RESULT_OK;
}

void SteadyWaveDetecor::updateRoiCenter(const Candidate3D& candidate)
{
    m_sampleCount += 1.0f;
    // The first sample replaces whatever centre was there, an unset one included.
    if (m_sampleCount == 1.0f) {
        m_roiCenter = candidate;
        return;
    }
    const float n = m_sampleCount;
    // Incremental mean: x samples of 100 and 110 give (1·100+110)/2 = 105, and a third sample of
    // 120 gives (2·105+120)/3 = 110.
    auto mean = [n](float& value, float sample) { value = ((n - 1.0f) * value + sample) / n; };
    mean(m_roiCenter.x, candidate.x);
    mean(m_roiCenter.y, candidate.y);
    mean(m_roiCenter.z, candidate.z);
    mean(m_roiCenter.u, candidate.u);
    mean(m_roiCenter.v, candidate.v);
    mean(m_roiCenter.d, candidate.d);
}

RESULT SteadyWaveDetecor::process(const data_abstraction::ZarunFrame& frame, const ICandidates3D& in,
                                  ICandidates3D** out, data_abstraction::ParameterSet* /*interRlt*/)
{
    updateFrameInterval(frame);
    if (!prepareOutput(out)) return RESULT_FAILURE;
    (*out)->clear();
    // Cleared every frame, so it holds at most this frame's one accepted candidate.
    m_accepted.clear();

    if (in.size() > 0) {
        std::unique_ptr<data_abstraction::ICandidatesIterator<Candidate3D>> it(in.createIterator());
        // Only the first candidate is considered; the rest are ignored.
        const Candidate3D& candidate = *it->first();
        // Strict limits: a candidate exactly at a limit is rejected, and so
        // is one with a coordinate that is not a number.
        // Without init there are no limits: only a first candidate passes.
        auto near = [&] {
            return m_distMax.size() == 3 && std::fabs(candidate.x - m_roiCenter.x) < m_distMax[0] &&
                   std::fabs(candidate.y - m_roiCenter.y) < m_distMax[1] &&
                   std::fabs(candidate.z - m_roiCenter.z) < m_distMax[2];
        };
        // With no mean yet, as at the start of an episode, the candidate is taken without gating.
        if (m_sampleCount == 0.0f || near()) {
            m_accepted.add(data_abstraction::TrackerCandidate(candidate));
            updateRoiCenter(candidate);
            m_noDetectionTime = 0;
        }
    }
    const bool accepted = m_accepted.size() > 0;
    if (!accepted) {
        // With "hold_max_time_ms" 500 and 33 ms frames, the 16th miss in a row reaches 528 and
        // restarts the episode. The sum is not zeroed, so every further miss restarts again until
        // a candidate is accepted.
        m_noDetectionTime += m_frameInterval;
        if (m_noDetectionTime >= m_holdMaxTime) restartEpisode();
    }

    // Runs after any restart, so a restarted debouncer already counts this frame as a miss.
    const bool confirmed = m_debouncer.process(accepted, static_cast<unsigned int>(m_frameInterval));
    // An accepted but unconfirmed candidate still moves the mean, yet nothing is output.
    if (confirmed && accepted) {
        (*out)->add(static_cast<const Candidate3D&>(m_accepted[0]));
    }
    return RESULT_OK;
}

RESULT SteadyWaveDetecor::refine(const data_abstraction::ZarunFrame& /*frame*/) { return RESULT_OK; }

} // namespace halvern_sdk::zarun
