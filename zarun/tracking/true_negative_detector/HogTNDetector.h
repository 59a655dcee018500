#pragma once
// Ends a track when the HOG + linear-SVM finger model keeps rejecting the
// selected candidate: once per frame the master-image window of the first
// selected prioritised candidate is classified (UprightHogSvmClassifier),
// and each verdict is kept as a vote with the frame's master time stamp. A
// vote counts while it is at most "hog_timewindow_ms" old; when more than
// "hog_negative_count_to_shutdown" of the counted votes are negative,
// HOG_NEGATIVE is raised, on every frame until enough negative votes have
// aged out or the detector is reset.
//
// A selected candidate without a template (the invalid reference) casts no
// vote: its window would be cut at a meaningless angle. The output slot is
// left as it is. Threads and events: see TrueNegativeDetector.h.

#include <cstdint>
#include <deque>

#include "zarun/scales/algos/HogSvmClassifier.h"
#include "zarun/tracking/TrueNegativeDetector.h"

namespace halvern_sdk::zarun {

class HogTNDetector : public virtual TrueNegativeDetector {
public:
    HogTNDetector(PIPELINE_STATE state, const ZarunCache& cache);
    ~HogTNDetector() override;

    // "hog_timewindow_ms" and "hog_negative_count_to_shutdown" (INT, both
    // required: "The parameter <key> is not defined.", -2), then the
    // classifier's own keys and model ("model_file", "hog_svm_thresh").
    RESULT initImpl(const data_abstraction::ParameterSet& params) override;
    // Empties the votes.
    RESULT resetImpl(const data_abstraction::PhysicalROI& roi) override;
    RESULT processImpl(const data_abstraction::ZarunFrame& frame, const data_abstraction::ITrackerCandidates& prioritized,
                       const data_abstraction::ITrackerCandidates& tracked, data_abstraction::ITrackerCandidates** out,
                       data_abstraction::PhysicalROI* roi, data_abstraction::ParameterSet* intermediates) override;

    size_t voteCount() const { return m_votes.size(); }
    size_t negativeVotes() const;
    const algos::UprightHogSvmClassifier& classifier() const { return m_classifier; }

protected:
    void clearVotes() { m_votes.clear(); }

private:
    struct Vote {
        bool negative = false;
        uint64_t time = 0;
    };

    int32_t m_timeWindowMs = 0;
    int32_t m_negativeCount = 0;
    algos::UprightHogSvmClassifier m_classifier;
    std::deque<Vote> m_votes;
};

} // namespace halvern_sdk::zarun
