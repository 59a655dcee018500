/*
 * Turns the multi-weight prioritizer's pairwise posteriors into one score per current candidate.
 * init stores five numbers after the base init. Each frame, runPosteriorsComputation first fills
 * every candidate's row-rank prior and lets the base compute detection likelihoods. It then scores
 * each candidate against every previous candidate and combines the best match with the prior. The
 * candidates are sorted, and those that reach the threshold are added to the output list.
 */
#include "zarun/tracking/candidate_prioritization/NewBayesianPrioritizer.h"

#include <cmath>

#include "data_abstraction/ParameterReader.h"

namespace halvern_sdk::zarun {

using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;

NewBayesianPrioritizer::NewBayesianPrioritizer(PIPELINE_STATE state, const ZarunCache& cache)
    : MultiWeightPrioritizer(state, cache)
{
}

NewBayesianPrioritizer::~NewBayesianPrioritizer() = default;

RESULT NewBayesianPrioritizer::init(ParameterSet& params)
{
    const RESULT base = MultiWeightPrioritizer::init(params);
    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        params, {"priorFingertipProb", "beta", "theta", "p_rank_0", "p_rank_1"});
    if (present != RESULT_OK) return present;
    // The members are assigned only after all five reads succeed, so a failed read leaves the
    // previous values in place.
    float prior = 0, beta = 0, theta = 0, rank0 = 0, rank1 = 0;
    data_abstraction::ParameterReader read(params);
    read("priorFingertipProb", prior)("beta", beta)("theta", theta)("p_rank_0", rank0)("p_rank_1", rank1);
    if (!read.ok()) return read.result();
    m_priorFingertipProb = prior;
    m_beta = beta;
    m_theta = theta;
    m_pRank0 = rank0;
    m_pRank1 = rank1;
    return base;
}

void NewBayesianPrioritizer::computeRowRankPriors()
{
    const float p = m_priorFingertipProb;
    // With one candidate there is no rank spread to place on the parabola, so it gets the middle
    // value "priorFingertipProb"; with none, nothing is written.
    if (m_current.size() < 2) {
        if (!m_current.empty()) m_current.front().rowRankConfidence = p;
        return;
    }
    int marked = 0;
    const std::vector<int> ranks = currentRowRanks(marked);
    // A zero count of marked rows divides by 1 instead of 0.
    const float m = static_cast<float>(marked > 0 ? marked : 1);
    // These are the coefficients of a·x² + b·x + "p_rank_0". For p_rank_0 0.8, prior 0.5 and
    // p_rank_1 0.2 they give a = 0 and b = −0.6, and x = 0.5 then yields 0.5.
    const float a = 2.0f * (m_pRank0 + m_pRank1 - 2.0f * p);
    const float b = 4.0f * p - 3.0f * m_pRank0 - m_pRank1;
    for (size_t i = 0; i < m_current.size(); ++i) {
        const float x = static_cast<float>(ranks[i]) / m;
        m_current[i].rowRankConfidence = a * x * x + b * x + m_pRank0;
    }
}

RESULT NewBayesianPrioritizer::runPosteriorsComputation()
{
    computeRowRankPriors();
    computeDetectionLikelihoods();
    const float p = m_priorFingertipProb;

    if (m_previous.empty()) {
        for (WeightedCandidate& c : m_current) c.confidence = c.rowRankConfidence;
    } else {
        for (WeightedCandidate& c : m_current) {
            float best = 0.0f;
            const WeightedCandidate* chosen = nullptr;
            for (const WeightedCandidate& previous : m_previous) {
                computeConfidences(c, previous);
                // The comparison is strict: only a positive posterior picks a previous candidate,
                // and among equal maxima the first one stays.
                if (c.posterior > best) {
                    best = c.posterior;
                    chosen = &previous;
                }
            }
            const float likelihood = best > 0.0f ? m_theta * std::pow(best, m_beta) : 0.0f;
            // Overwrites the pairwise posterior left by computeConfidences with the share of the
            // prior that the match does not explain.
            c.posterior = (1.0f - likelihood) * p;
            const float q = chosen != nullptr ? likelihood * chosen->confidence + (1.0f - likelihood) * p : p;
            const float prior = c.rowRankConfidence;
            // With p 0.5 (odds 1), q 0.8 (odds 4) and prior 0.5 (odds 1), the score is 4 / (1 + 4)
            // = 0.8.
            c.confidence = 1.0f / (1.0f + (1.0f / q - 1.0f) * (1.0f / prior - 1.0f) / (1.0f / p - 1.0f));
        }
    }

    sortByScore();
    // A score that is not a number never reaches the threshold.
    for (const WeightedCandidate& c : m_current) {
        // The sort must leave the highest scores first, so that this break keeps every candidate
        // that reaches the threshold.
        if (!(c.confidence >= m_confidenceThres)) break;
        m_outputList->add(TrackerCandidate(c));
    }
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
