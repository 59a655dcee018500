#pragma once
// The multi-weight prioritizer's evidence in an odds-form Bayesian update: a
// prior from the candidate's row rank on a parabola through (0, "p_rank_0"),
// (0.5, "priorFingertipProb") and (1, "p_rank_1"), a likelihood from the
// best-matching previous candidate, and
//   odds(score) = odds(q) * odds(prior) / odds(P),
// q the likelihood-weighted score of that previous candidate. Every candidate
// whose score reaches "confidence_thres" leaves, best first (status
// NOT_TRACKING). The module name stays "MULTI_WEIGHT_PRIORITIZER".
//
// Output lists, threads: as the multi-weight prioritizer.

#include "zarun/tracking/candidate_prioritization/MultiWeightPrioritizer.h"

namespace halvern_sdk::zarun {

class NewBayesianPrioritizer : public MultiWeightPrioritizer {
public:
    NewBayesianPrioritizer(PIPELINE_STATE state, const ZarunCache& cache);
    ~NewBayesianPrioritizer() override;

    // The multi-weight keys, then this prioritizer's five, which are read
    // even when a multi-weight key is missing; that failure is returned
    // afterwards.
    RESULT init(data_abstraction::ParameterSet& params) override;
    RESULT runPosteriorsComputation() override;

private:
    // Field 1 of every current candidate: the prior of its row rank.
    void computeRowRankPriors();

    float m_priorFingertipProb = 0.0f;
    float m_beta = 0.0f;
    float m_theta = 0.0f;
    float m_pRank0 = 0.0f;
    float m_pRank1 = 0.0f;
};

} // namespace halvern_sdk::zarun
