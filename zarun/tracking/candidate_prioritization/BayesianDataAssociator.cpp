/*
 * Keeps a bounded list of finger hypotheses between frames and re-scores each frame's 3-D
 * candidates against them. init reads the limits and sizes every buffer to
 * "track_max_list_length". process copies the candidates and gives each a row-rank prior. It adds
 * the best previous log posterior plus the move's likelihood, keeps the top
 * "track_max_candidates", normalises their posteriors and emits them. The hypotheses, posteriors
 * and restart flag persist across calls, so process relies on buffers that a successful init has
 * sized.
 */
#include "zarun/tracking/candidate_prioritization/BayesianDataAssociator.h"

#include <algorithm>
#include <cmath>

#include "data_abstraction/ParameterReader.h"
#include "zarun/shared_modules/ZarunCache.h"
#include "zarun/tracking/candidate_prioritization/RowRank.h"

namespace halvern_sdk::zarun {

using data_abstraction::Candidate3D;
using data_abstraction::ICandidates3D;
using data_abstraction::ITrackerCandidates;
using data_abstraction::ParameterSet;
using data_abstraction::TrackerCandidate;
using data_abstraction::ZarunFrame;

namespace {

// Two pi, used only in the constant term of the Gaussian log-likelihood.
constexpr float kTwoPi = 6.2831855f;
// The value of a candidate already selected, and the start of every search
// for a best value.
constexpr float kNone = -2147483648.0f;

} // namespace

BayesianDataAssociator::BayesianDataAssociator(PIPELINE_STATE state, const ZarunCache& cache)
    : CandidatePrioritization("BayesianDataAssociator", state, cache)
{
}

BayesianDataAssociator::~BayesianDataAssociator() = default;

RESULT BayesianDataAssociator::init(ParameterSet& params)
{
    CandidatePrioritization::init(params);
    const RESULT present = data_abstraction::ParameterReader::requirePresent(
        params, {"track_max_list_length", "track_max_candidates", "sigma_xy", "sigma_z", "sigma_rowRank"});
    if (present != RESULT_OK) return present;
    unsigned int length = 0;
    unsigned short most = 0;
    float sigmaXY = 0, sigmaZ = 0, sigmaRowRank = 0;
    data_abstraction::ParameterReader read(params);
    read("track_max_list_length", length)("track_max_candidates", most)("sigma_rowRank", sigmaRowRank);
    read("sigma_xy", sigmaXY)("sigma_z", sigmaZ);
    if (!read.ok()) return read.result();
    m_maxListLength = length;
    m_maxCandidates = most;
    m_sigmaRowRank = sigmaRowRank;
    m_sigmaXY = sigmaXY;
    m_sigmaZ = sigmaZ;
    const size_t l = m_maxListLength;
    m_current.assign(l, Candidate3D());
    m_previous.assign(l, Candidate3D());
    m_logPosteriors.assign(l, 0.0f);
    m_previousLogPosteriors.assign(l, 0.0f);
    m_selection.assign(l, 0.0f);
    m_pairs.assign(l * l, 0.0f);
    // Clamps the hypothesis count to the new buffer length, so a re-init with a shorter list never
    // leaves the j loop in process reading past m_previous.
    m_numPrevious = std::min(m_numPrevious, static_cast<int>(std::min<size_t>(l, 0x7fffffff)));
    return RESULT_OK;
}

RESULT BayesianDataAssociator::resetImpl(const data_abstraction::PhysicalROI& /*roi*/) { return RESULT_OK; }

// The exponent of an axis-aligned Gaussian with variance sigma_xy squared in x and y and sigma_z
// squared in z, plus a constant set by the sigmas alone. Example: both sigmas 1 and a move of (1,
// 0, 0) give -0.5 - 1.5 ln(2 pi), about -3.26.
float BayesianDataAssociator::logLikelihood(const Candidate3D& to, const Candidate3D& from) const
{
    const float dx = to.x - from.x, dy = to.y - from.y, dz = to.z - from.z;
    const float xy = m_sigmaXY * m_sigmaXY;
    return -((dx * dx + dy * dy) / (2.0f * xy) + dz * dz / (2.0f * m_sigmaZ * m_sigmaZ)) -
           1.5f * std::log(kTwoPi) - 0.5f * std::log(xy * m_sigmaZ);
}

RESULT BayesianDataAssociator::process(const ZarunFrame& frame, const ICandidates3D& candidates,
                                       ITrackerCandidates** output, ParameterSet* intermediates)
{
    ZARUN_CHECK(CandidatePrioritization::process(frame, candidates, output, intermediates));
    // Created on first use and reused by later frames; the input is copied into it.
    if (!m_working) m_working = std::make_unique<data_abstraction::ListCandidates3D>();
    *m_working = candidates;
    std::vector<Candidate3D> list;
    list.reserve(m_working->size());
    if (auto* it = m_working->createIterator()) {
        for (Candidate3D* c = it->first(); !it->isDone(); c = it->next()) list.push_back(*c);
        delete it;
    }
    const size_t n = list.size();
    // An empty frame returns before any hypothesis, posterior or the restart flag changes, so all
    // of them carry over to the next frame.
    if (n == 0) return RESULT_OK;
    // Checked before any buffer is written, because every per-candidate buffer holds only
    // "track_max_list_length" entries.
    if (n > m_maxListLength) {
        ZARUN_REPORT_ERROR(
            "BayesianDataAssociator::process number of candidates in input greater than the max allowed");
        return RESULT_FAILURE;
    }

    // Row-rank log priors, into the working copy's confidences.
    std::vector<float> rows;
    rows.reserve(n);
    for (const Candidate3D& c : list) rows.push_back(c.v);
    const RowRanks ranks = rankRows(rows, bandedFrameRows(getCache(), frame.rows));
    const float marked = static_cast<float>(ranks.marked);
    for (size_t i = 0; i < n; ++i) {
        // Rank 0 gives a prior of 0, and priors fall as the rank grows. Example: sigma_rowRank 1,
        // rank 3, 3 rows marked gives -ln 2, about -0.69.
        list[i].confidence = -m_sigmaRowRank * std::log(1.0f + static_cast<float>(ranks.rank[i]) / marked);
        m_current[i] = list[i];
    }

    const size_t previousCount = static_cast<size_t>(std::max(m_numPrevious, 0));
    // After a restart the old posteriors are not copied, and each score below is the prior alone.
    if (!m_restart) {
        std::copy(m_logPosteriors.begin(), m_logPosteriors.end(), m_previousLogPosteriors.begin());
    }
    for (size_t i = 0; i < n; ++i) {
        const float prior = list[i].confidence;
        if (m_restart) {
            m_selection[i] = prior;
            continue;
        }
        float best = kNone;
        for (size_t j = 0; j < previousCount; ++j) {
            const float ll = logLikelihood(list[i], m_previous[j]);
            // Stored candidate-major with stride "track_max_list_length"; pairLogLikelihood reads
            // the same layout.
            m_pairs[i * m_maxListLength + j] = ll;
            const float s = ll + m_previousLogPosteriors[j];
            if (s > best) best = s;
        }
        // With no previous hypotheses, best stays kNone and the score is the prior alone.
        m_selection[i] = best > kNone ? best + prior : prior;
    }
    m_restart = false;

    // The best candidates, best first; the lowest index wins a tie.
    const int most = static_cast<int16_t>(m_maxCandidates);
    // The number kept is capped by both the configured count and the candidate count, and never
    // falls below 0.
    const int kept = std::max(0, std::min(most, static_cast<int>(n)));
    std::vector<bool> used(n, false);
    // Selection by repeated scan: each pass takes the highest unused score, and only a strictly
    // greater score replaces, so the lower index wins a tie. Example: scores {-1, -0.5, -0.5} with
    // two kept give indices 1 then 2.
    for (int k = 0; k < kept; ++k) {
        size_t chosen = n;
        for (size_t i = 0; i < n; ++i) {
            if (!used[i] && (chosen == n || m_selection[i] > m_selection[chosen])) chosen = i;
        }
        m_current[static_cast<size_t>(k)] = list[chosen];
        // The emitted confidence is set here, before normalisation, so it stays unnormalised.
        m_current[static_cast<size_t>(k)].confidence = m_selection[chosen];
        m_logPosteriors[static_cast<size_t>(k)] = m_selection[chosen];
        used[chosen] = true;
        m_selection[chosen] = kNone;
    }
    m_kept = kept;

    float sum = 0.0f;
    for (int k = 0; k < kept; ++k) {
        const float value = m_logPosteriors[static_cast<size_t>(k)];
        // Scores at or below -103 count as 1e-8 rather than their near-zero exponential, keeping
        // very poor hypotheses in the sum.
        sum += value <= -103.0f ? 1e-8f : std::exp(value);
    }
    // With nothing kept the sum is 0 (a NaN sum also fails this test). The restart flag makes the
    // next frame use priors alone, and the old hypothesis count stays.
    if (!(sum > 0.0f)) {
        m_restart = true;
        return RESULT_NOTHING_ASSOCIATED;
    }
    // Subtracting ln(sum) makes the exponentials of the kept posteriors add up to 1. Example: {0,
    // 0} gives a sum of 2, so each becomes -0.69.
    const float norm = std::log(sum);
    for (int k = 0; k < kept; ++k) m_logPosteriors[static_cast<size_t>(k)] -= norm;

    for (int k = 0; k < kept; ++k) {
        m_previous[static_cast<size_t>(k)] = m_current[static_cast<size_t>(k)];
        m_output->add(TrackerCandidate(m_current[static_cast<size_t>(k)]));
    }
    // The survivors, best first, become the hypotheses the next frame's j loop scans.
    m_numPrevious = kept;
    return RESULT_OK;
}

} // namespace halvern_sdk::zarun
