#pragma once
// Scores each 3-D candidate by how well it continues the previous frame: the
// distances in space and in both images, the change of the matched
// template's angle and scale and the change of the template-shaped patch
// between the previous and the current blurred image, each turned into a
// confidence in [0, 1] by a weighted exponential after a gate; a row-rank
// term favours candidates high in the image and a detection term those the
// detector was sure of. The best candidate leaves as a tracker candidate
// (status NOT_TRACKING) when its score exceeds "confidence_thres".
//
// Reads the master camera's template matcher from the frame's intermediate
// results ("master_template_matcher") and keeps it until the next reset.
//
// Output lists follow the family's rule (CandidatePrioritization.h).
// Threads: the pipeline's thread only; the feedback module is read without a
// lock, the frame cache's images are fetched under the cache's own mutex.

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data_abstraction/CandidateContainers.h"
#include "data_abstraction/Candidates.h"
#include "zarun/stereo/sparse_stereo/PatchComparer.h"
#include "zarun/tracking/CandidatePrioritization.h"

namespace halvern_sdk::zarun {

namespace linemod {
class TemplateMatcher;
}

class MultiWeightPrioritizer : public CandidatePrioritization {
public:
    // A candidate with the evidence gathered against the previous frame.
    // Every value starts at -32768.0f.
    class WeightedCandidate : public data_abstraction::Candidate3D {
    public:
        WeightedCandidate() = default;
        explicit WeightedCandidate(const data_abstraction::Candidate3D& candidate);
        WeightedCandidate(const WeightedCandidate& other) = default;
        WeightedCandidate& operator=(const WeightedCandidate& other) = default;
        ~WeightedCandidate() override;

        float rowRankConfidence = data_abstraction::UNSET_COORDINATE;
        float distance2DConfidence = data_abstraction::UNSET_COORDINATE;
        float distance3DConfidence = data_abstraction::UNSET_COORDINATE;
        float orientationConfidence = data_abstraction::UNSET_COORDINATE;
        float scaleConfidence = data_abstraction::UNSET_COORDINATE;
        float appearanceConfidence = data_abstraction::UNSET_COORDINATE;
        // The normalised differences, before the gate.
        float distance2D = data_abstraction::UNSET_COORDINATE;
        float distance3D = data_abstraction::UNSET_COORDINATE;
        float orientationDifference = data_abstraction::UNSET_COORDINATE;
        float scaleDifference = data_abstraction::UNSET_COORDINATE;
        // The combined evidence of the previous candidates.
        float posterior = data_abstraction::UNSET_COORDINATE;
    };

    MultiWeightPrioritizer(PIPELINE_STATE state, const ZarunCache& cache);
    ~MultiWeightPrioritizer() override;

    // Tests all 21 keys first (the first missing one: "Parameter <key> not
    // found!", -2), then reads them; a mistyped value also gives -2.
    RESULT init(data_abstraction::ParameterSet& params) override;
    // Forgets the candidates and the template matcher; the timing and the
    // kept images stay.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT process(const data_abstraction::ZarunFrame& frame, const data_abstraction::ICandidates3D& candidates,
                   data_abstraction::ITrackerCandidates** output, data_abstraction::ParameterSet* intermediates) override;
    // The window "CandidatePrioritizer".
    RESULT visualize(const data_abstraction::ZarunFrame& frame, data_abstraction::ParameterSet& params) override;

    // Scores the current candidates and fills the output; called by process
    // when the frame has candidates.
    virtual RESULT runPosteriorsComputation();

    // The appearance confidence of `candidate` against `reference` (the
    // template-shaped patch at the candidate in the current image against the
    // one at the reference in the previous image, both cameras). A failed
    // comparison is reported and counts as the largest cost, 1.0; its result
    // is returned after the confidence is set.
    RESULT computeCondidenceAppearance(WeightedCandidate& candidate, WeightedCandidate& reference);

    // Read access for checks and the debug view.
    const std::vector<WeightedCandidate>& currentCandidates() const { return m_current; }
    const std::vector<WeightedCandidate>& previousCandidates() const { return m_previous; }
    float timeFactor() const { return m_timeFactor; }
    int frameCounter() const { return m_frameCounter; }

protected:
    enum class Gate { No, Soft, Hard, Other };

    // The gate of "cons_type" on a normalised difference with threshold t.
    float gate(float difference, float threshold) const;
    // The five confidences of `candidate` against `reference` and their
    // product as its posterior; goes on when the appearance step fails.
    void computeConfidences(WeightedCandidate& candidate, const data_abstraction::Candidate3D& reference);
    // Row-rank confidences (field 1) and detection likelihoods (the second
    // float) of the current candidates.
    void computeRowRankConfidences();
    void computeDetectionLikelihoods();
    // Rank of each current candidate's row and the number of marked rows.
    std::vector<int> currentRowRanks(int& marked) const;
    // Sorts the current candidates by score, highest first; a score that is
    // not a number sorts last.
    void sortByScore();

    // The working copy of the input and the lists of this frame.
    data_abstraction::ListCandidates3D m_working;
    data_abstraction::ITrackerCandidates* m_outputList = nullptr;       // the caller's
    const data_abstraction::ListTrackerCandidates* m_feedback = nullptr; // the feedback module's
    std::vector<WeightedCandidate> m_current;
    std::vector<WeightedCandidate> m_previous;
    float m_timeFactor = 1.0f;
    int m_frameCounter = 0;
    // The previous frame's master time stamp, ms; 0: no previous frame.
    uint64_t m_previousFrameTime = 0;
    const linemod::TemplateMatcher* m_matcher = nullptr; // not owned
    std::array<PatchComparer, 2> m_comparers;
    // The current and the previous frame's blurred images per camera; the
    // comparers wrap them.
    std::array<cv::Mat, 2> m_blurred;
    std::array<cv::Mat, 2> m_previousBlurred;
    int m_frameRows = 0;

    std::string m_posteriorCalcMethod;
    bool m_useTrackerOutput = false;
    std::string m_consType;
    Gate m_gate = Gate::No;
    float m_wlRowRank = 0.0f;
    float m_wlDetection = 0.0f;
    float m_wpDistance2D = 0.0f;
    float m_wpDistance3D = 0.0f;
    float m_wpOrientation = 0.0f;
    float m_wpScale = 0.0f;
    float m_wpAppearance = 0.0f;
    float m_confidenceThres = 0.0f;
    float m_wLikelihood = 0.0f;
    float m_maxDistX3D = 0.0f;
    float m_maxDistY3D = 0.0f;
    float m_maxDistZ3D = 0.0f;
    int m_maxDistU2D = 0;
    int m_maxDistV2D = 0;
    int m_maxDiffOrientation = 0;
    float m_maxDiffScale = 0.0f;
    float m_maxDiffAppearance = 0.0f;
    float m_defaultSamplingPeriod = 0.0f;

private:
    RESULT appearance(WeightedCandidate& candidate, const data_abstraction::Candidate3D& reference);
    // The comparers of the appearance step: metric 1, one comparison.
    PatchComparer makeComparer() const;
    // Hands the frame's blurred images and the previous frame's to the
    // comparers.
    RESULT setPatchImages();
};

} // namespace halvern_sdk::zarun
