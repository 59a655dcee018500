#pragma once
// A short list of hypotheses about where the finger is, each with a log
// posterior. Every frame each 3-D candidate gets a row-rank log prior
// (-"sigma_rowRank" ln(1 + rank / rows marked): 0 for the highest row) plus
// the best previous hypothesis's normalised log posterior with the Gaussian
// log-likelihood of the move from it ("sigma_xy", "sigma_z"); the best
// "track_max_candidates" become the new hypotheses and leave as tracker
// candidates, best first, their confidence the unnormalised log posterior
// (status NOT_TRACKING). A frame without candidates, and a reset, keep the
// hypotheses.
//
// Output lists follow the family's rule (CandidatePrioritization.h).
// Threads: the pipeline's thread only; no lock.

#include <memory>
#include <vector>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::zarun {

class BayesianDataAssociator : public CandidatePrioritization {
public:
    BayesianDataAssociator(PIPELINE_STATE state, const ZarunCache& cache);
    ~BayesianDataAssociator() override;

    // All five keys are tested first (the first missing one: "Parameter
    // <key> not found!", -2); a mistyped value also gives -2.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Keeps the hypotheses.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    // 0; 1 when no hypothesis could be kept ("track_max_candidates" 0: the
    // next frame starts from the priors alone); -1 for more candidates than
    // "track_max_list_length" (the hypotheses stay).
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates) override;

    // Log-likelihood of the move from hypothesis `from` to candidate `to`.
    float logLikelihood(const data_abstraction::Candidate3D& to, const data_abstraction::Candidate3D& from) const;

    // Read access for checks: the kept hypotheses and their normalised log
    // posteriors.
    int hypothesisCount() const { return m_numPrevious; }
    const std::vector<data_abstraction::Candidate3D>& previousHypotheses() const { return m_previous; }
    const std::vector<float>& logPosteriors() const { return m_logPosteriors; }
    float pairLogLikelihood(size_t candidate, size_t hypothesis) const
    {
        return m_pairs.at(candidate * m_maxListLength + hypothesis);
    }

private:
    std::unique_ptr<data_abstraction::ListCandidates3D> m_working;
    std::vector<data_abstraction::Candidate3D> m_current;
    std::vector<data_abstraction::Candidate3D> m_previous;
    uint32_t m_maxListLength = 0;
    uint16_t m_maxCandidates = 0;
    std::vector<float> m_logPosteriors;
    std::vector<float> m_previousLogPosteriors;
    std::vector<float> m_pairs; // candidate-major, L x L
    std::vector<float> m_selection;
    int m_kept = 0;
    bool m_restart = false;
    int m_numPrevious = 0;
    float m_sigmaXY = 0.0f;
    float m_sigmaZ = 0.0f;
    float m_sigmaRowRank = 0.0f;
};

} // namespace halvern_sdk::zarun
